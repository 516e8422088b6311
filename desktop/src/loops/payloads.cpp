/*
 * Turns the engine's sync reports and due reminders into ordered JSON values, and a finished value
 * into text. The record writers only build values, so a caller can nest them in a larger object,
 * as the sync pass does with its reports, and call payload_text last.
 */
#include "loops/payloads.h"

#include <zeltocal/time.h>

namespace zeltocal_desktop_lib::lib {

namespace {

nlohmann::ordered_json optional_text(std::optional<std::string> const& text)
{
    // Only a missing text becomes null; an empty one stays "".
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

} // namespace

nlohmann::ordered_json sync_report_json(zeltocal_core::engine::SyncReport const& report)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["accountId"] = report.account_id;
    out["pushed"] = report.pushed;
    out["pulled"] = report.pulled;
    out["deleted"] = report.deleted;
    out["conflicts"] = report.conflicts;
    out["error"] = optional_text(report.error);
    out["errorKind"] = optional_text(report.error_kind);
    return out;
}

nlohmann::ordered_json sync_reports_json(std::vector<zeltocal_core::engine::SyncReport> const& reports)
{
    // Starting from an array makes a pass without reports send [] rather than null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& report : reports)
        out.push_back(sync_report_json(report));
    return out;
}

nlohmann::ordered_json due_reminder_json(zeltocal_core::engine::DueReminder const& reminder)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["key"] = reminder.key;
    out["summary"] = reminder.summary;
    out["start"] = zeltocal::format_rfc3339_utc(reminder.start);
    out["allDay"] = reminder.all_day;
    out["location"] = reminder.location;
    out["join"] = optional_text(reminder.join);
    out["at"] = zeltocal::format_rfc3339_utc(reminder.at);
    return out;
}

std::string payload_text(nlohmann::ordered_json const& payload)
{
    // The -1 puts everything on one line, and false leaves letters such as "ñ" unescaped. The
    // default error handler would throw on a malformed byte.
    return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace zeltocal_desktop_lib::lib
