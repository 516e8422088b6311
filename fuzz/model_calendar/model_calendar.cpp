// The calendar reader and writer: a document read, written, read and written again gives the same
// text both times, keeps its events and their addresses, and each document of split_by_uid does the
// same on its own.

#include "fuzz_target.h"
#include "lines_check.h"

#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/zone.h>

#include <string>

namespace model = zeltocal_core::model;

namespace {

// The same instance: kind and instance key. A TZID's text may change in writing (a line break in a
// parameter value becomes a blank), never the zone it resolves to.
bool same_instance(model::When const& a, model::When const& b)
{
    static model::Zone const fallback = model::find_zone("Europe/Madrid").value_or(model::utc_zone());
    return a.kind == b.kind && a.timestamp(fallback) == b.timestamp(fallback);
}

// What a second reading must give back: the events, each at the same instance, and their people.
void check_same_events(model::VCalendar const& before, model::VCalendar const& after)
{
    ZC_FUZZ_CHECK(after.events.size() == before.events.size());
    for (size_t i = 0; i < before.events.size(); ++i) {
        auto const& b = before.events[i];
        auto const& a = after.events[i];
        ZC_FUZZ_CHECK(same_instance(a.dtstart, b.dtstart));
        ZC_FUZZ_CHECK(a.recurrence_id.has_value() == b.recurrence_id.has_value());
        if (b.recurrence_id)
            ZC_FUZZ_CHECK(same_instance(*a.recurrence_id, *b.recurrence_id));
        ZC_FUZZ_CHECK(a.organizer.has_value() == b.organizer.has_value());
        if (b.organizer)
            ZC_FUZZ_CHECK(a.organizer->email == b.organizer->email);
        ZC_FUZZ_CHECK(a.attendees.size() == b.attendees.size());
        for (size_t j = 0; j < b.attendees.size(); ++j)
            ZC_FUZZ_CHECK(a.attendees[j].email == b.attendees[j].email);
    }
}

// Written once from a reading, the text is a fixed point of read and write.
std::string check_round_trip(model::VCalendar const& calendar)
{
    std::string const written = model::write(calendar);
    zeltocal_fuzz::check_folded_text(written);
    auto again = model::parse(written);
    ZC_FUZZ_CHECK(again.has_value());
    check_same_events(calendar, again.value());
    ZC_FUZZ_CHECK(model::write(again.value()) == written);
    return written;
}

} // namespace

ZC_FUZZ_TARGET(model_calendar)
{
    auto first = model::parse(zeltocal_fuzz::as_text(data, size));
    if (first.is_error())
        return 0;
    std::string const written = check_round_trip(first.value());

    auto second = model::parse(written);
    ZC_FUZZ_CHECK(second.has_value());
    size_t events = 0;
    for (auto const& part : model::split_by_uid(second.release_value())) {
        ZC_FUZZ_CHECK(!part.events.empty());
        events += part.events.size();
        check_round_trip(part);
    }
    ZC_FUZZ_CHECK(events == first.value().events.size());
    return 0;
}
