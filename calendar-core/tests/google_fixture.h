#pragma once

#include "cloud_fixture.h"
#include "support/google_server.h"

#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/provider/google.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace google_test {

namespace core = zeltocal_core;
using nlohmann::json;

// A timed Google event as the API lists it: 2024-01-<day> <hour>:30 for an hour in Madrid.
inline json timed_event(std::string const& summary, int day, int hour = 9)
{
    auto at = [&](int h) {
        char text[40];
        std::snprintf(text, sizeof text, "2024-01-%02dT%02d:30:00+01:00", day, h);
        return json { { "dateTime", text }, { "timeZone", "Europe/Madrid" } };
    };
    return json { { "summary", summary }, { "start", at(hour) }, { "end", at(hour + 1) } };
}

// A weekly series from Wednesday 17 January 2024, 09:30 in Madrid (08:30 UTC).
inline json weekly_series(std::string const& summary)
{
    json event = timed_event(summary, 17);
    event["recurrence"] = json::array({ "RRULE:FREQ=WEEKLY;COUNT=10" });
    return event;
}

// "Nueva", 24 January 2024 10:00-11:00 in Madrid, in the Google calendar.
inline core::engine::EventDraft new_event()
{
    core::engine::EventDraft draft;
    draft.calendar_id = "g-1:0";
    draft.summary = "Nueva";
    draft.start = zeltocal::LocalDateTime::make(2024, 1, 24, 10);
    draft.end = zeltocal::LocalDateTime::make(2024, 1, 24, 11);
    draft.tzid = "Europe/Madrid";
    return draft;
}

// An engine on a temporary folder (in-memory keyring, fixed clock) whose Google client renews tokens
// at the scripted Google server and whose Google API base is that server; one Google account "g-1"
// (ana@example.com) with the calendar "g-1:0" (Google id "ana@example.com"), and valid tokens for it
// in the vault. Its listings keep to `limits`.
class GoogleTest : public cloud_test::CloudTest<zeltocal_test::GoogleServer> {
protected:
    static constexpr int64_t now = 1'705'000'000; // 2024-01-11T19:06:40Z
    static constexpr char const* calendar_id = "ana@example.com";

    explicit GoogleTest(core::provider::ListingLimits limits = {})
        : CloudTest("g-1", now, 11)
    {
        core::oauth::OAuthClient client;
        client.client_id = "client-id";
        client.client_secret = "secret";
        client.token_url = server.token_url();
        client.scopes = { "openid", "email" };
        auto options = engine_options();
        options.google_api_base = server.base_url() + "///";
        options.listing_limits = limits;
        open_engine(client, std::nullopt, std::move(options), "google", calendar_id, "Ana");
        server.add_calendar(json { { "id", calendar_id }, { "summary", "Ana" }, { "accessRole", "owner" },
            { "primary", true }, { "backgroundColor", "#9fe1e7" } });
    }

    // "/calendar/v3/calendars/ana%40example.com/events".
    static std::string events_path() { return "/calendar/v3/calendars/ana%40example.com/events"; }
};

} // namespace google_test
