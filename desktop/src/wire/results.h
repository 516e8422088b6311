#pragma once

// Room wire/: values to and from the page's JSON: the JSON values the page sends, the writers of
// command results and the payloads of the background work's events. It may include the rooms below it
// (shell/, pickers/, assets/, update/); never state/, which sits beside it, nor a room above.
//
// The JSON the page receives: command results and event payloads. Every writer gives camelCase keys in
// a fixed order, each key always present (an absent value is null); instants are RFC 3339 UTC texts
// ending in "Z" (with 3, 6 or 9 fraction digits only when the fraction is not zero), stored instants
// (last sync, deletion time) plain integers of Unix seconds. Writing never fails and never throws; any
// thread. json_text (json_value.h) turns a tree into the text for the page.

#include <zeltocal/time.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/engine/invitations.h>
#include <zeltocal_core/engine/occurrences.h>
#include <zeltocal_core/engine/reminders.h>
#include <zeltocal_core/engine/sync.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/model/when.h>
#include <zeltocal_core/store.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeltocal_desktop_lib::commands {

using OrderedJson = nlohmann::ordered_json;

// ---- Texts of dates and times ----

// "2025-03-01T09:30:00Z", "2025-03-01T09:30:00.250Z". Years 0 to 9999 take four digits, others a sign
// and at least four; instants beyond the years -9999 to 9999 are written as the nearest end of that span.
std::string instant_text(zeltocal::Instant instant);
// "2025-03-01T09:30:00".
std::string local_text(zeltocal::LocalDateTime const& local);
// "2025-03-01".
std::string date_text(zeltocal::Date date);

// ---- Values ----

// {kind, then the variant's keys}: the same form the argument readers take back.
OrderedJson when_json(zeltocal_core::model::When const& when);
// "needs-action", "accepted", "declined", "tentative" or "delegated".
OrderedJson partstat_json(zeltocal_core::model::PartStat partstat);
OrderedJson person_json(zeltocal_core::model::Person const& person);
OrderedJson attendee_json(zeltocal_core::model::Attendee const& attendee);
// A JSON text kept in the store as a tree; null when the text is not JSON.
OrderedJson stored_json(std::string_view text);

// ---- Records ----

OrderedJson account_json(zeltocal_core::store::Account const& account);
OrderedJson calendar_json(zeltocal_core::store::Calendar const& calendar);
// The calendar as the accounts listing sends it: without `syncState`, with `pending` (queued outbox rows
// of the calendar) last.
OrderedJson calendar_listing_json(zeltocal_core::store::Calendar const& calendar, int64_t pending);
OrderedJson trash_item_json(zeltocal_core::store::TrashItem const& item);
OrderedJson sync_report_json(zeltocal_core::engine::SyncReport const& report);
// The twelve editable fields (a blank rule written as null); a draft made from an imported object adds
// `source` (that object's text) last, which the readers take back with the draft.
OrderedJson event_draft_json(zeltocal_core::engine::EventDraft const& draft);
OrderedJson instance_json(zeltocal_core::engine::Instance const& instance);
OrderedJson event_detail_json(zeltocal_core::engine::EventDetail const& detail);
OrderedJson conflicting_event_json(zeltocal_core::engine::ConflictingEvent const& conflict);
OrderedJson invitation_json(zeltocal_core::engine::Invitation const& invitation);
OrderedJson respond_outcome_json(zeltocal_core::engine::RespondOutcome const& outcome);
OrderedJson due_reminder_json(zeltocal_core::engine::DueReminder const& reminder);
// The drafts are written without their sources, which stay in the program (commands/import_previews.h);
// `previewId` last: the id the program keeps them under, or null. Also the `preview` of the `import` event.
OrderedJson import_outcome_json(zeltocal_core::engine::ImportOutcome const& outcome,
    std::optional<uint64_t> preview_id = std::nullopt);

// A JSON array of the items, each through the writer, in the given order.
template<typename T, typename Writer>
OrderedJson json_array(std::vector<T> const& items, Writer writer)
{
    OrderedJson out = OrderedJson::array();
    for (auto const& item : items)
        out.push_back(writer(item));
    return out;
}

} // namespace zeltocal_desktop_lib::commands
