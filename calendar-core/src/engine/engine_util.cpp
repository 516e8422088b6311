/*
 * Moves a recurring series by a wall-clock difference and keeps the values that name its
 * occurrences in step, next to small helpers for text, lookup, logging and providers. A move
 * begins as the seconds from local_difference; shift_series hands them to shifted for single
 * values and to shift_until for the rule. Both add the seconds to clock time in the series' zone
 * and convert to an instant last, if at all. A sum that overflows leaves its value unchanged
 * instead of failing. CommitProviders objects form a per-thread stack, so they must be destroyed
 * in reverse order of construction.
 */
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
    // The root locale keeps the result independent of the machine's language: under Turkish rules
    // "I" would become a dotless i.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::optional<std::string> config_string(std::string_view config_json, std::string_view key)
{
    return json_string_member(config_json, key);
}

// The pointer leads into calendar.events, so adding or removing events there can invalidate it.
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

namespace {

constexpr int64_t kDay = 86'400;

// Whole days nearest to the seconds.
int64_t rounded_days(int64_t seconds) { return (seconds >= 0 ? seconds + kDay / 2 : seconds - kDay / 2) / kDay; }

std::optional<zeltocal::LocalDateTime> moved_local(zeltocal::LocalDateTime const& local, int64_t seconds)
{
    // The clock time is counted as if it were UTC, so no zone offset enters the sum.
    auto sum = zeltocal::checked_add(local.as_utc_seconds(), seconds);
    if (!sum)
        return std::nullopt;
    return zeltocal::LocalDateTime::from_utc_seconds(*sum);
}

} // namespace

zeltocal::LocalDateTime local_in_zone(model::When const& value, model::Zone const& zone, model::Zone const& fallback)
{
    switch (value.kind) {
    case model::When::Kind::Date:
        return zeltocal::LocalDateTime { value.date, 0 };
    case model::When::Kind::Floating:
        return value.local;
    case model::When::Kind::Zoned:
        // Going through an instant here could change a clock time that the zone skips or repeats.
        if (value.zone(fallback) == zone)
            return value.local;
        break;
    case model::When::Kind::Utc:
        break;
    }
    // The empty floating value is only a carrier: at_instant fills its local field with the clock
    // time in the zone.
    return model::When::make_floating({}).at_instant(value.to_utc(fallback), zone).local;
}

int64_t local_difference(model::When const& from, model::When const& to, model::Zone const& series_zone,
    model::Zone const& fallback)
{
    // Positive when the series moves later: Monday 09:00 to Tuesday 10:30 gives 86,400 + 5,400 =
    // 91,800. An overflow gives 0, which shift_series takes as no move.
    auto const difference = zeltocal::checked_sub(local_in_zone(to, series_zone, fallback).as_utc_seconds(),
        local_in_zone(from, series_zone, fallback).as_utc_seconds());
    return difference ? *difference : 0;
}

model::When shifted(model::When const& value, int64_t local_seconds, model::Zone const& series_zone,
    model::Zone const& fallback)
{
    if (value.is_date()) {
        // Half a day is added away from zero before the truncating division: 82,800 seconds (23
        // hours) become 126,000 / 86,400 = 1 day, and -50,000 become -93,200 / 86,400 = -1 day.
        auto date = zeltocal::add_days(value.date, rounded_days(local_seconds));
        return date ? model::When::make_date(*date) : value;
    }
    auto const moved = moved_local(local_in_zone(value, series_zone, fallback), local_seconds);
    if (!moved)
        return value;
    bool const written_there = value.kind == model::When::Kind::Floating
        || (value.kind == model::When::Kind::Zoned && value.zone(fallback) == series_zone);
    // Changing only the clock time in a copy keeps the value's kind and zone.
    if (written_there) {
        model::When out = value;
        out.local = *moved;
        return out;
    }
    // A UTC value of 08:00 that reads 09:00 in the series' zone, moved one day across a spring
    // clock change, becomes 07:00 UTC, because 09:00 there is then two hours ahead.
    return value.at_instant(model::local_to_utc(*moved, series_zone), fallback);
}

void shift_dates(model::Event& master, int64_t local_seconds, model::Zone const& series_zone, model::Zone const& fallback)
{
    for (auto& value : master.exdate)
        value = shifted(value, local_seconds, series_zone, fallback);
    for (auto& value : master.rdate)
        value = shifted(value, local_seconds, series_zone, fallback);
    for (auto& period : master.rdate_periods) {
        period.start = shifted(period.start, local_seconds, series_zone, fallback);
        if (period.end)
            period.end = shifted(*period.end, local_seconds, series_zone, fallback);
    }
}

std::string shift_until(std::string const& rrule, int64_t local_seconds, model::Zone const& series_zone)
{
    auto parts = rule_parts(rrule);
    for (auto& part : parts) {
        auto eq = part.find('=');
        if (eq == std::string::npos || !zeltocal::text::iequals_ascii(std::string_view(part).substr(0, eq), "UNTIL"))
            continue;
        std::string_view value = std::string_view(part).substr(eq + 1);
        // The Z is taken off so that UTC and floating times pass the same 15-character test; a
        // date followed by Z matches neither form and stays as it is.
        bool const utc = !value.empty() && value.back() == 'Z';
        if (utc)
            value.remove_suffix(1);
        std::string moved;
        if (value.size() == 8 && !utc) {
            auto date = model::When::parse(value, "DATE", std::nullopt);
            auto shifted_date = date ? zeltocal::add_days(date->date, rounded_days(local_seconds)) : std::nullopt;
            if (!shifted_date)
                continue;
            moved = zeltocal::format_compact_date(*shifted_date);
        } else if (value.size() == 15 && value[8] == 'T') {
            auto written = model::parse_datetime(value);
            if (!written)
                continue;
            // A UTC UNTIL is an instant: its clock time in the series' zone is what moves.
            zeltocal::LocalDateTime const local = utc
                ? local_in_zone(model::When::make_utc({ written->as_utc_seconds(), 0 }), series_zone, series_zone)
                : *written;
            auto shifted_local = moved_local(local, local_seconds);
            if (!shifted_local)
                continue;
            if (utc) {
                moved = zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(
                            model::local_to_utc(*shifted_local, series_zone).seconds))
                    + "Z";
            } else {
                moved = zeltocal::format_compact_datetime(*shifted_local);
            }
        } else {
            continue;
        }
        // This assignment has to come last, because `value` is a view into `part`.
        part = "UNTIL=" + moved;
    }
    return join_parts(parts);
}

void shift_series(std::vector<model::Event>& events, model::Event& master, int64_t local_seconds,
    model::Zone const& series_zone, model::Zone const& fallback)
{
    // Without a move the rule is not even rewritten, so its text stays exactly as it was.
    if (local_seconds == 0)
        return;
    shift_dates(master, local_seconds, series_zone, fallback);
    if (master.rrule)
        master.rrule = shift_until(*master.rrule, local_seconds, series_zone);
    // Only RECURRENCE-ID moves here, so a master that is itself in `events` does not have its
    // EXDATE and RDATE moved twice.
    for (auto& event : events) {
        if (event.recurrence_id)
            event.recurrence_id = shifted(*event.recurrence_id, local_seconds, series_zone, fallback);
    }
}

std::vector<std::string> rule_parts(std::string_view rrule)
{
    std::vector<std::string> parts;
    for (auto piece : zeltocal::text::split(rrule, ';'))
        parts.emplace_back(piece);
    return parts;
}

std::string join_parts(std::vector<std::string> const& parts)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += ';';
        out += parts[i];
    }
    return out;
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
    // Two empty addresses would compare equal, so one side is tested for emptiness first.
    return a.organizer && b.organizer && !a.organizer->email.empty()
        && zeltocal::text::iequals_ascii(a.organizer->email, b.organizer->email);
}

size_t keep_only_uid(model::VCalendar& calendar, std::string_view uid)
{
    // `uid` must not view a UID held in this calendar, since erasing moves events while the view
    // is still being read.
    return size_t(std::erase_if(calendar.events, [&](model::Event const& e) { return e.uid != uid; }));
}

namespace {
// The innermost living holder on this thread; null when there is none.
thread_local CommitProviders* current_providers = nullptr;
} // namespace

CommitProviders::CommitProviders()
    : m_outer(current_providers)
{
    current_providers = this;
}

CommitProviders::~CommitProviders() { current_providers = m_outer; }

void CommitProviders::add(Engine& engine, store::Account const& account)
{
    // A local account is stored with a null provider and counts as built too.
    if (m_built.contains(account.id))
        return;
    // A failed build stores nothing, so held() finds no entry and a later add tries again.
    if (auto built = provider_for(engine, account))
        m_built.emplace(account.id, built.release_value());
}

std::optional<provider::Provider*> CommitProviders::held(std::string const& account_id)
{
    // The search runs from the innermost holder outwards, so a nested holder's provider wins over
    // an outer one's.
    for (auto* holder = current_providers; holder; holder = holder->m_outer) {
        // The holder keeps ownership: the pointer is good only while that holder lives. A null
        // pointer inside the optional means a known local account, unlike the empty optional
        // below.
        if (auto found = holder->m_built.find(account_id); found != holder->m_built.end())
            return found->second.get();
    }
    return std::nullopt;
}

} // namespace zeltocal_core::engine
