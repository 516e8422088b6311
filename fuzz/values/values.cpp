// The value readers. The first byte chooses one; the rest is its text, cut at LF where a reader
// takes more than one piece. What a reader accepts, its writer writes so that it reads back equal.

#include "fuzz_target.h"

#include <zeltocal_core/ical.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/when.h>

#include <optional>
#include <string>
#include <vector>

namespace ical = zeltocal_core::ical;
namespace model = zeltocal_core::model;

namespace {

std::vector<std::string_view> pieces(std::string_view text, size_t most)
{
    std::vector<std::string_view> out;
    while (out.size() + 1 < most) {
        size_t const lf = text.find('\n');
        if (lf == std::string_view::npos)
            break;
        out.push_back(text.substr(0, lf));
        text.remove_prefix(lf + 1);
    }
    out.push_back(text);
    return out;
}

std::optional<std::string_view> piece(std::vector<std::string_view> const& p, size_t i)
{
    if (i < p.size())
        return p[i];
    return std::nullopt;
}

// A value's own text and parameters read it back as the same value.
void check_when(model::When const& w)
{
    auto const again = model::When::from_property(w.to_property("DTSTART"));
    ZC_FUZZ_CHECK(again && *again == w);
}

void dates(std::string_view text)
{
    auto const p = pieces(text, 3);
    auto const w = model::When::parse(p[0], piece(p, 1), piece(p, 2));
    if (w)
        check_when(*w);
    model::parse_datetime(p[0]);
}

void durations(std::string_view text)
{
    auto const d = model::parse_duration(text);
    if (!d)
        return;
    ZC_FUZZ_CHECK(d->nanos == 0);
    auto const again = model::parse_duration(model::format_duration(*d));
    ZC_FUZZ_CHECK(again && *again == *d);
}

void date_lists(std::string_view text)
{
    auto const line = ical::parse_line(text);
    if (!line)
        return;
    for (auto const& w : model::dates_from_property(*line))
        check_when(w);
}

// An address read from a calendar-user value is written into an event, as organizer and as
// attendee, and read back from the document's text: the same address, not one decoded further.
void addresses(std::string_view text)
{
    std::string const email = model::strip_mailto(text);
    auto const day = model::When::make_date(zeltocal::make_date(2024, 1, 5));
    auto event = model::Event::make("fuzz@example.com", "s", day, day);
    event.organizer = model::Person { email, "" };
    model::Attendee attendee;
    attendee.email = email;
    event.attendees.push_back(std::move(attendee));
    auto const read = model::parse(model::write(model::VCalendar::from_event(std::move(event))));
    ZC_FUZZ_CHECK(read.has_value() && read.value().events.size() == 1);
    auto const& e = read.value().events.front();
    ZC_FUZZ_CHECK(e.organizer && e.organizer->email == email);
    ZC_FUZZ_CHECK(e.attendees.size() == 1 && e.attendees.front().email == email);
}

} // namespace

ZC_FUZZ_TARGET(values)
{
    if (size == 0)
        return 0;
    std::string_view const text = zeltocal_fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        dates(text);
        break;
    case 1:
        durations(text);
        break;
    case 2:
        date_lists(text);
        break;
    default:
        addresses(text);
        break;
    }
    return 0;
}
