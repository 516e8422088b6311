#pragma once

#include <zeltocal/clock.h>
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

// The provider of Microsoft accounts, whose calendars are reached through Microsoft Graph v1.0: the
// calendar list, calendar-view delta passes over a window of time, writes with etags and invitation
// answers. Every call goes through graph::request (see src/provider/graph_request.h), which adds the
// bearer token, asks Graph for UTC times and pages of 100, sends once more with renewed tokens after a
// first 401 and maps the answer to a ProviderError kind. Operations block and send their requests one
// after another; nothing here logs. The sync state is {"deltaLink": text|null, "windowStart": integer}.
namespace zeltocal_core::provider::graph {

// Microsoft Graph v1.0, used unless the engine is given another base.
inline constexpr std::string_view default_base_url = "https://graph.microsoft.com/v1.0";

// The full pass asks for events from this long before now to this long after it.
inline constexpr int64_t window_before_seconds = 15'552'000; // 180 days
inline constexpr int64_t window_after_seconds = 47'088'000;  // 545 days
// A stored delta link is used while the window it was asked for started less than this long ago.
inline constexpr int64_t delta_max_age_seconds = 18'230'400; // 211 days

// The header value that makes Graph give times in UTC and pages of at most 100 items.
inline constexpr std::string_view prefer_header = R"(outlook.timezone="UTC", odata.maxpagesize=100)";

// The client settings of the provider: oauth_client_options().
http::ClientOptions client_options();

struct GraphOptions {
    http::ClientOptions client = client_options();
    // The clock of the sync window; the system clock when null. Must outlive the provider.
    zeltocal::Clock const* clock = nullptr;
    // The source of new remote ids; the system source when null. Must outlive the provider.
    zeltocal::Random* random = nullptr;
    ListingLimits listing;
};

class GraphProvider final : public OAuthProvider {
public:
    // Removes every trailing "/" from the base and builds the client; fails ("cliente HTTP") only when
    // the HTTP stack cannot start. The token source is shared with the requests in flight. No network
    // traffic.
    static zeltocal::Result<std::unique_ptr<GraphProvider>> open(std::string_view base_url,
        std::shared_ptr<oauth::TokenSource> token_source, std::string email, GraphOptions options = {});

    zeltocal::Clock const& clock() const { return *m_clock; }
    std::string kind() const override { return "microsoft"; }
    ProviderFamily family() const override { return ProviderFamily::Microsoft; }
    zeltocal::Result<std::vector<RemoteCalendar>, ProviderError> list_calendars() override;
    zeltocal::Result<RemoteChanges, ProviderError> sync(
        std::string const& calendar_remote_id, std::string const& state, KnownObjects const& known) override;
    zeltocal::Result<PutOutcome, ProviderError> put(std::string const& calendar_remote_id,
        std::string const& remote_id, std::optional<std::string> const& etag, std::string const& ics,
        bool is_new) override;
    zeltocal::Result<void, ProviderError> delete_object(std::string const& calendar_remote_id,
        std::string const& remote_id, std::optional<std::string> const& etag) override;
    // GET of the event (a "series:" id reads its series master); nothing for a 404 and for a
    // "pending:" id, which Graph never knew.
    zeltocal::Result<std::optional<RemoteObject>, ProviderError> get_object(
        std::string const& calendar_remote_id, std::string const& remote_id) override;
    // A "pending:" create sent again with its transactionId; else get_object.
    zeltocal::Result<std::optional<RemoteObject>, ProviderError> find_created(
        std::string const& calendar_remote_id, std::string const& remote_id, std::string const& ics) override;
    // The fields a write sends, as graph::written_form gives them in the system's zone.
    std::string written_form(std::string const& ics) const override;
    std::string new_remote_id(std::string const& calendar_remote_id, std::string const& uid) const override;
    zeltocal::Result<RespondStatus, ProviderError> respond(std::string const& calendar_remote_id,
        std::string const& remote_id, model::PartStat const& partstat, std::string const& comment) override;

private:
    GraphProvider(std::string_view base_url, std::shared_ptr<oauth::TokenSource> token_source, std::string email,
        std::unique_ptr<http::Client> client, zeltocal::Clock const* clock, zeltocal::Random* random,
        ListingLimits limits);

    zeltocal::Clock const* m_clock;
};

// "pending:" and a fresh version-4 UUID (44 characters): the id of an object not yet on the server.
std::string new_remote_id(zeltocal::Random& random);

// The text as one URL path segment: ASCII letters, digits, "-", ".", "_" and "~" stay, every other
// byte becomes "%" and two upper-case hexadecimal digits;
// "." and ".." have their dots encoded too (http::percent_encode).
std::string encode_segment(std::string_view text);

// No header without an etag, else exactly one: If-Match with the etag verbatim.
http::Headers if_match(std::optional<std::string> const& etag);

// Whether a link that Graph handed back (a next page, a delta link) lies on the base's own origin
// (scheme, host and port): only there does the bearer token go.
bool same_origin(std::string_view base_url, std::string_view link);

} // namespace zeltocal_core::provider::graph
