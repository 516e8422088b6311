#pragma once

#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/model/when.h>
#include <zeltocal_core/model/zone.h>

#include <cstdint>
#include <map>
#include <memory>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small helpers shared by the engine's source files.
namespace zeltocal_core::engine {

// The raw value of the event's first property named exactly `name` (upper case), read from the
// parsed event, so folding never splits it; nothing when the event has none.
std::optional<std::string> property_value(model::Event const& event, std::string_view name);

// The mark of a Google event that takes its calendar's default reminders.
inline constexpr std::string_view kDefaultRemindersMark = "X-ZELTO-GOOGLE-DEFAULT-REMINDERS";

// Whether an event without alarms of its own reminds as its calendar's defaults say: it carries the
// mark, whatever its value (the Google writer asks for the defaults on the same terms).
bool uses_default_reminders(model::Event const& event);

// Full Unicode lower-casing (root locale) of UTF-8 text; invalid bytes become U+FFFD first.
std::string unicode_lower(std::string_view text);

// The member `key` of a JSON object text when it is a JSON string; nothing for any other JSON value,
// a missing member or text that is not JSON.
std::optional<std::string> config_string(std::string_view config_json, std::string_view key);

// The master event of a document: its first event without RECURRENCE-ID, else its first event; null
// for a document without events.
model::Event const* master_of(model::VCalendar const& calendar);

// The instant moved by the seconds; one that would leave the 64-bit range stays where it was.
zeltocal::Instant add_seconds(zeltocal::Instant instant, int64_t seconds);

// The wall-clock date and time of the value in the zone: its own local time when it is floating or
// written in that zone (a time that does not exist or exists twice stays as written), else the local
// time of its instant there. A date counts from its midnight.
zeltocal::LocalDateTime local_in_zone(model::When const& value, model::Zone const& zone, model::Zone const& fallback);

// How far a series moves from `from` to `to`: the difference of their wall-clock dates and times in
// the series' zone, in seconds as if every day had 86,400 of them. Moved by it, every occurrence keeps
// its clock time across a change of daylight-saving time.
int64_t local_difference(model::When const& from, model::When const& to, model::Zone const& series_zone,
    model::Zone const& fallback);

// The value moved by a local difference in the series' zone, in its own kind: its wall-clock time
// there moves, and the value names the instant that time has. Dates move by whole days, the difference
// rounded to the nearest day.
model::When shifted(model::When const& value, int64_t local_seconds, model::Zone const& series_zone,
    model::Zone const& fallback);

// Moves with the series the values that name its occurrences: EXDATE, RDATE and the RDATE periods
// (their ends too), each by `shifted`.
void shift_dates(model::Event& master, int64_t local_seconds, model::Zone const& series_zone, model::Zone const& fallback);

// The rule with its UNTIL moved likewise: a UTC UNTIL is read in the series' zone, moved there and
// written back in UTC; a floating UNTIL moves as written, a date by whole days. Unreadable values and
// the other parts stay as they are.
std::string shift_until(std::string const& rrule, int64_t local_seconds, model::Zone const& series_zone);

// Moves a whole series by a local difference in its zone, all but the master's own times: the values
// that name its occurrences (shift_dates), the UNTIL of the master's rule (shift_until), and the
// RECURRENCE-ID of every override in `events`, whose own times and changes stay. Moved so, an excluded
// occurrence stays excluded, the last one stays listed and an occurrence the person moved stays where
// it was put. `master` is the series' master, an element of `events` or apart from them.
void shift_series(std::vector<model::Event>& events, model::Event& master, int64_t local_seconds,
    model::Zone const& series_zone, model::Zone const& fallback);

// The parts of a rule between its semicolons, and back.
std::vector<std::string> rule_parts(std::string_view rrule);
std::string join_parts(std::vector<std::string> const& parts);

// Logs at WARN (target zeltocal_core::engine) an error the caller goes on without: "{what}: {error}".
void warn_dropped(std::string_view what, zeltocal::Error const& error);

// Logs the message at WARN (target zeltocal_core::engine): something received was left out.
void warn_left_out(std::string_view message);

// Whether both events name an organizer and it is the same, non-empty address (ASCII letters without
// case). An event without an organizer's address has the same organizer as no other: nobody may speak
// for it.
bool same_organizer(model::Event const& a, model::Event const& b);

// Keeps only the events whose UID is exactly `uid`, in their order; returns how many were removed.
size_t keep_only_uid(model::VCalendar& calendar, std::string_view uid);

// Whether the server's version of an object remembers only a create whose answer never came: the
// "delete" row that withdraws such an object carries the object's text as its payload, by which the
// push finds what that create made and removes it. False when the object is on the server as far as
// this device knows, or was never sent: such an object is withdrawn as usual.
bool unanswered_create(std::optional<std::string> const& server_version);

// The journal label of a change of a whole Microsoft series made while nothing of that series was
// queued: its undo withdraws the queued write when it has not gone out.
inline constexpr std::string_view series_update_label = "update-series";

// The journal label of the deletion of a whole Microsoft series: its first entry names the series'
// object, the others the occurrences deleted with their texts.
inline constexpr std::string_view series_delete_label = "delete-series";

// Providers built before a transaction for the commits made inside it on this thread: building one may
// wait for the vault, and no holder of the store's write lock may wait. While it lives, a commit on
// this thread takes its account's provider from it; one never added is built by the commit itself.
class CommitProviders {
public:
    CommitProviders();
    ~CommitProviders();
    CommitProviders(CommitProviders const&) = delete;
    CommitProviders& operator=(CommitProviders const&) = delete;

    // Builds the account's provider now, once per account. A failure is left for the commit to meet.
    void add(Engine& engine, store::Account const& account);
    // The provider built for the account by this thread's living holder (null for a local account),
    // or nothing when none was.
    static std::optional<provider::Provider*> held(std::string const& account_id);

private:
    std::map<std::string, std::unique_ptr<provider::Provider>> m_built;
    CommitProviders* m_outer = nullptr;
};

// The refusals of the event writers, with the codes callers tell them apart by.
inline zeltocal::Error readonly_refusal() { return zeltocal::fail("readonly").set_code(std::string(readonly_code)); }
inline zeltocal::Error empty_refusal() { return zeltocal::fail("vacío").set_code(std::string(empty_code)); }
inline zeltocal::Error unsupported_change(std::string text)
{
    return zeltocal::fail(std::move(text)).set_code(std::string(unsupported_change_code));
}

} // namespace zeltocal_core::engine
