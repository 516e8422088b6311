#pragma once

// The payloads the background work sends with its events, built from the command layer's result writers.

#include "wire/results.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zeltocal_desktop_lib::lib {

using commands::due_reminder_json;
using commands::sync_report_json;

nlohmann::ordered_json sync_reports_json(std::vector<zeltocal_core::engine::SyncReport> const& reports);

// The compact JSON text of an event payload. Never throws: bytes that are not UTF-8 become U+FFFD.
std::string payload_text(nlohmann::ordered_json const& payload);

} // namespace zeltocal_desktop_lib::lib
