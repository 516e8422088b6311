#pragma once

// The JSON forms of the engine records that the background work sends with its events: camelCase
// keys, every key present, absent values as null, instants as RFC 3339 UTC texts.
// FIXME: the command layer's result writers take these over once they exist.

#include <zeltocal_core/engine/reminders.h>
#include <zeltocal_core/engine/sync.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zeltocal_desktop_lib::lib {

// {accountId, pushed, pulled, deleted, conflicts, error, errorKind}
nlohmann::ordered_json sync_report_json(zeltocal_core::engine::SyncReport const& report);
nlohmann::ordered_json sync_reports_json(std::vector<zeltocal_core::engine::SyncReport> const& reports);
// {key, summary, start, allDay, location, join, at}
nlohmann::ordered_json due_reminder_json(zeltocal_core::engine::DueReminder const& reminder);

// The compact JSON text of an event payload. Never throws: bytes that are not UTF-8 become U+FFFD.
std::string payload_text(nlohmann::ordered_json const& payload);

} // namespace zeltocal_desktop_lib::lib
