#pragma once

#include "cloud_fixture.h"
#include "support/graph_server.h"

#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/provider/graph.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace graph_test {

namespace core = zeltocal_core;
using nlohmann::json;

// A single Graph event as a delta page gives it, times in UTC with seven decimals.
inline json single_event(std::string const& subject, int day, int hour = 8)
{
    auto at = [&](int h) {
        char text[40];
        std::snprintf(text, sizeof text, "2025-06-%02dT%02d:00:00.0000000", day, h);
        return json { { "dateTime", text }, { "timeZone", "UTC" } };
    };
    return json { { "type", "singleInstance" }, { "subject", subject }, { "iCalUId", "uid-" + subject },
        { "start", at(hour) }, { "end", at(hour + 1) }, { "isAllDay", false }, { "showAs", "busy" },
        { "attendees", json::array() } };
}

// "Nueva", 24 June 2025 10:00-11:00 in Madrid, in the Microsoft calendar.
inline core::engine::EventDraft new_event()
{
    core::engine::EventDraft draft;
    draft.calendar_id = "ms-1:0";
    draft.summary = "Nueva";
    draft.start = zeltocal::LocalDateTime::make(2025, 6, 24, 10);
    draft.end = zeltocal::LocalDateTime::make(2025, 6, 24, 11);
    draft.tzid = "Europe/Madrid";
    return draft;
}

// An engine on a temporary folder (in-memory keyring, fixed clock) whose Microsoft client renews tokens
// at the scripted Graph server and whose Graph base is that server; one Microsoft account "ms-1" with
// the calendar "ms-1:0" (Graph id "cal-1"), and valid tokens for it in the vault. Its listings keep to
// `limits`.
class GraphTest : public cloud_test::CloudTest<zeltocal_test::GraphServer> {
protected:
    static constexpr int64_t now = 1'750'000'000; // 2025-06-15T15:06:40Z

    explicit GraphTest(core::provider::ListingLimits limits = {})
        : CloudTest("ms-1", now, 7)
    {
        core::oauth::OAuthClient client;
        client.client_id = "client-id";
        client.token_url = server.token_url();
        client.scopes = { "offline_access", "Calendars.ReadWrite" };
        client.is_microsoft = true;
        auto options = engine_options();
        options.microsoft_api_base = server.base_url() + "//";
        options.listing_limits = limits;
        open_engine(std::nullopt, client, std::move(options), "microsoft", "cal-1", "Calendario");
        server.add_calendar(json { { "id", "cal-1" }, { "name", "Calendario" }, { "isDefaultCalendar", true } });
    }
};

} // namespace graph_test
