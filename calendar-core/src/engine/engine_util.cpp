#include "engine/engine_util.h"

#include "json/json_text.h"

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal_core/engine/engine.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zeltocal_core::engine {

std::string valid_text(std::string_view text)
{
    if (zeltocal::text::is_valid_utf8(text))
        return std::string(text);
    return zeltocal::text::decode_utf8_lossy(text);
}

std::optional<std::string> property_value(model::Event const& event, std::string_view name)
{
    for (auto const& p : event.properties) {
        if (p.name == name)
            return p.value;
    }
    return std::nullopt;
}

bool uses_default_reminders(model::Event const& event)
{
    return event.alarms.empty() && property_value(event, kDefaultRemindersMark).has_value();
}

std::string unicode_lower(std::string_view text)
{
    std::string valid = valid_text(text);
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), int32_t(valid.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::optional<std::string> config_string(std::string_view config_json, std::string_view key)
{
    return json_string_member(config_json, key);
}

model::Event const* master_of(model::VCalendar const& calendar)
{
    if (auto const at = model::master_index(calendar.events))
        return &calendar.events[*at];
    return calendar.events.empty() ? nullptr : &calendar.events.front();
}

zeltocal::Instant add_seconds(zeltocal::Instant instant, int64_t seconds)
{
    auto sum = zeltocal::checked_add(instant.seconds, seconds);
    return sum ? zeltocal::Instant { *sum, instant.nanos } : instant;
}

model::When shifted(model::When const& value, int64_t seconds, model::Zone const& zone)
{
    constexpr int64_t day = 86'400;
    if (value.is_date()) {
        int64_t days = (seconds >= 0 ? seconds + day / 2 : seconds - day / 2) / day;
        auto date = zeltocal::add_days(value.date, days);
        return date ? model::When::make_date(*date) : value;
    }
    return value.at_instant(add_seconds(value.to_utc(zone), seconds), zone);
}

void warn_dropped(std::string_view what, zeltocal::Error const& error)
{
    warn_left_out(std::string(what) + ": " + error.to_string());
}

void warn_left_out(std::string_view message)
{
    static zeltocal::log::Logger const logger("zeltocal_core::engine");
    logger.warn(message);
}

bool same_organizer(model::Event const& a, model::Event const& b)
{
    return a.organizer && b.organizer && !a.organizer->email.empty()
        && zeltocal::text::iequals_ascii(a.organizer->email, b.organizer->email);
}

size_t keep_only_uid(model::VCalendar& calendar, std::string_view uid)
{
    return size_t(std::erase_if(calendar.events, [&](model::Event const& e) { return e.uid != uid; }));
}

} // namespace zeltocal_core::engine
