// The Google event mapping. The first byte chooses; the rest is the JSON text of an event resource,
// an iCalendar text, or an id. What the reader writes is always one well-formed iCalendar object
// whose names, parameters and kept values hold no control character but tab, the same bytes every
// time, and whose start survives the way to Google and back; every stored event gives a body that
// can be written out and read again; path segments hold only unreserved bytes and escapes.

#include "fuzz_target.h"
#include "lines_check.h"

#include "provider/google_map.h"

#include <zeltocal_core/ical.h>
#include <zeltocal_core/model/calendar.h>

#include <algorithm>
#include <string>

namespace google = zeltocal_core::provider::google;
namespace ical = zeltocal_core::ical;
namespace model = zeltocal_core::model;

namespace {

bool clean(std::string_view s)
{
    return std::none_of(s.begin(), s.end(), [](char c) {
        auto const b = static_cast<unsigned char>(c);
        return (b < 0x20 && c != '\t') || b == 0x7F;
    });
}

// Escaped text values may carry what Google wrote; everything else must be clean.
void check_properties(ical::Component const& component)
{
    for (auto const& p : component.properties) {
        ZC_FUZZ_CHECK(clean(p.name));
        for (auto const& param : p.params)
            for (auto const& v : param.values)
                ZC_FUZZ_CHECK(clean(v));
        if (p.name != "SUMMARY" && p.name != "DESCRIPTION" && p.name != "LOCATION")
            ZC_FUZZ_CHECK(clean(p.value));
    }
    for (auto const& child : component.components)
        check_properties(child);
}

void check_event(std::string_view json_text)
{
    auto const text = google::event_text_to_ics(json_text);
    if (!text)
        return;
    zeltocal_fuzz::check_folded_text(*text);
    ZC_FUZZ_CHECK(google::event_text_to_ics(json_text) == text);
    auto const tree = ical::parse(*text);
    ZC_FUZZ_CHECK(tree.has_value());
    check_properties(*tree);
    auto const calendar = model::parse(*text);
    ZC_FUZZ_CHECK(calendar.has_value());
    ZC_FUZZ_CHECK(calendar->events.size() == 1);

    // The start goes to Google as it came from there.
    auto const& event = calendar->events.front();
    auto const fallback = *model::find_zone("America/New_York");
    auto const sent = google::write_start_end(event.dtstart, fallback);
    ZC_FUZZ_CHECK(google::read_start_end(sent) == event.dtstart);
}

// Every stored event gives a body that can be written out and read back as an event.
void check_body(std::string_view ics)
{
    auto calendar = model::parse(ics);
    if (!calendar)
        return;
    auto const fallback = *model::find_zone("Europe/Madrid");
    for (auto const& event : calendar->events) {
        auto body = google::ics_to_event(event, fallback);
        ZC_FUZZ_CHECK(body.is_object() && body.contains("start") && body.contains("end"));
        ZC_FUZZ_CHECK(body["reminders"].value("overrides", nlohmann::json::array()).size()
            <= google::kMaxReminderOverrides);
        std::string dumped;
        try {
            dumped = body.dump();
        } catch (nlohmann::json::exception const&) {
            ZC_FUZZ_CHECK(false);
        }
        body["id"] = "x";
        ZC_FUZZ_CHECK(google::event_to_ics(body).has_value());
        if (event.recurrence_id)
            ZC_FUZZ_CHECK(google::instance_id("s", *event.recurrence_id).starts_with("s_"));
    }
}

int hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void check_segment(std::string_view text)
{
    auto const encoded = google::encode_segment(text);
    std::string decoded;
    for (size_t i = 0; i < encoded.size(); ++i) {
        char const c = encoded[i];
        if (c == '%') {
            ZC_FUZZ_CHECK(i + 2 < encoded.size());
            int const hi = hex(encoded[i + 1]);
            int const lo = hex(encoded[i + 2]);
            ZC_FUZZ_CHECK(hi >= 0 && lo >= 0);
            decoded.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            bool const plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
                || c == '.' || c == '_' || c == '~';
            ZC_FUZZ_CHECK(plain);
            decoded.push_back(c);
        }
    }
    ZC_FUZZ_CHECK(decoded == text);
}

} // namespace

ZC_FUZZ_TARGET(google_event)
{
    if (size == 0)
        return 0;
    std::string_view const text = zeltocal_fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
    case 1:
        check_body(text);
        break;
    case 2:
        check_segment(text);
        break;
    default:
        check_event(text);
        break;
    }
    return 0;
}
