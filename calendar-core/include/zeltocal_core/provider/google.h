#pragma once

#include <zeltocal/error.h>
#include <zeltocal/random.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/oauth/token_source.h>
#include <zeltocal_core/provider/oauth_provider.h>
#include <zeltocal_core/provider/provider.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The provider of Google accounts, whose calendars are reached through the Google Calendar API v3:
// the paged calendar list, event listings paged with page tokens and resumed with sync tokens, inserts
// and PATCH writes with etags (a duplicate iCalendar UID and a first write of an occurrence find the
// series' own event first), reads of one event, and deletes. Every call goes through google::request (see
// src/provider/google_request.h), which adds the bearer token, sends once more with renewed tokens
// after a first 401 and maps Google's answers to ProviderError kinds; rate limits are Offline, so a
// pass ends and nothing counts against a queued change. Operations block and send their requests one
// after another; nothing here logs. The sync state is {"syncToken": text|null}.
namespace zeltocal_core::provider::google {

// The Google Calendar API v3, used unless the engine is given another base.
inline constexpr std::string_view default_base_url = "https://www.googleapis.com/calendar/v3";

// The client settings of the provider: oauth_client_options().
http::ClientOptions client_options();

struct GoogleOptions {
    http::ClientOptions client = client_options();
    // The source of new remote ids; the system source when null. Must outlive the provider.
    zeltocal::Random* random = nullptr;
    ListingLimits listing;
};

class GoogleProvider final : public OAuthProvider {
public:
    // Removes every trailing "/" from the base and builds the client; fails ("cliente HTTP") only when
    // the HTTP stack cannot start. `email` is the signed-in address, which decides whether the user
    // organises an event. No network traffic.
    static zeltocal::Result<std::unique_ptr<GoogleProvider>> open(std::string_view base_url,
        std::shared_ptr<oauth::TokenSource> token_source, std::string email, GoogleOptions options = {});

    std::string kind() const override { return "google"; }
    ProviderFamily family() const override { return ProviderFamily::Google; }
    zeltocal::Result<std::vector<RemoteCalendar>, ProviderError> list_calendars() override;
    zeltocal::Result<RemoteChanges, ProviderError> sync(
        std::string const& calendar_remote_id, std::string const& state, KnownObjects const& known) override;
    zeltocal::Result<PutOutcome, ProviderError> put(std::string const& calendar_remote_id,
        std::string const& remote_id, std::optional<std::string> const& etag, std::string const& ics,
        bool is_new) override;
    zeltocal::Result<void, ProviderError> delete_object(std::string const& calendar_remote_id,
        std::string const& remote_id, std::optional<std::string> const& etag) override;
    // POST .../events/{id}/move?destination={target}&sendUpdates=none.
    zeltocal::Result<std::optional<PutOutcome>, ProviderError> move_object(std::string const& calendar_remote_id,
        std::string const& remote_id, std::string const& target_calendar_remote_id) override;
    // GET of the single event; nothing for a 404 or 410 and for a deleted (cancelled) event that is no
    // occurrence.
    zeltocal::Result<std::optional<RemoteObject>, ProviderError> get_object(
        std::string const& calendar_remote_id, std::string const& remote_id) override;
    // The event found by the UID of the text's first event; an occurrence by its id.
    zeltocal::Result<std::optional<RemoteObject>, ProviderError> find_created(
        std::string const& calendar_remote_id, std::string const& remote_id, std::string const& ics) override;
    // The fields a write sends, as google::written_form gives them in the system's zone.
    std::string written_form(std::string const& ics) const override;
    std::string new_remote_id(std::string const& calendar_remote_id, std::string const& uid) const override;
    // The series id, "_" and the occurrence: YYYYMMDD for a date, else its UTC instant YYYYMMDDTHHMMSSZ.
    std::string instance_remote_id(std::string const& series_remote_id, model::When const& recurrence_id) const override;

private:
    GoogleProvider(std::string_view base_url, std::shared_ptr<oauth::TokenSource> token_source, std::string email,
        std::unique_ptr<http::Client> client, zeltocal::Random* random, ListingLimits limits);
};

// 32 lower-case hexadecimal digits of a fresh version-4 UUID: the provisional id of an object not yet
// on the server; the first write gives the server's id.
std::string new_remote_id(zeltocal::Random& random);

} // namespace zeltocal_core::provider::google
