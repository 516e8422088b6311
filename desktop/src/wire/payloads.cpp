/*
 * Builds the payload for a list of sync reports, one object per report in the given order, and
 * turns a payload into text through `json_text`.
 */
#include "wire/payloads.h"

#include "wire/json_value.h"

namespace zeltocal_desktop_lib::lib {

nlohmann::ordered_json sync_reports_json(std::vector<zeltocal_core::engine::SyncReport> const& reports)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& report : reports)
        out.push_back(sync_report_json(report));
    return out;
}

std::string payload_text(nlohmann::ordered_json const& payload)
{
    return commands::json_text(payload);
}

} // namespace zeltocal_desktop_lib::lib
