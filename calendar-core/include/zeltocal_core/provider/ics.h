#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/provider/provider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The provider of ICS subscriptions: one read-only calendar that mirrors an iCalendar file published
// at an http(s) or webcal(s) address. Each pass fetches the whole file (conditionally when the
// calendar already holds objects), cuts it into one object per UID, tags each object with the hash
// of its text and lists every UID, so the engine drops what the feed no longer holds. Its sync state
// is {"etag": text|null, "lastModified": text|null}.
namespace zeltocal_core::provider::ics {

// The most bytes of text a feed may bring (after any content coding and charset are undone): reading
// a feed takes many times its size, and a longer one fails with code http::TOO_LARGE_CODE.
inline constexpr size_t max_feed_bytes = size_t { 32 } << 20;
// A feed of more events than an imported file may hold (engine::MAX_IMPORT_EVENTS) fails with this
// code before it is read.
inline constexpr std::string_view too_many_events_code = "ics/too-many-events";
// The most properties (content lines, a folded line counting once) and parameters a feed may hold
// together. Each one read costs a few hundred bytes, so a feed of short ones would otherwise take
// tens of times its size; a feed with more fails with too_many_properties_code before it is read.
inline constexpr uint64_t max_feed_properties = 750'000;
inline constexpr std::string_view too_many_properties_code = "ics/too-many-properties";

// The feed address to fetch: trimmed; "webcal://" and "webcals://" become "https://"; any other
// text with "://" stays; text without it gets "https://" in front.
std::string normalize_url(std::string_view url);

// The client settings of a feed: 60 s per request, 15 s to connect, the client following up to ten
// redirects under RedirectLimits::Feed (never from https to http, never from a public address into
// the local network), errors naming the feed by scheme and host only. Tests shorten the limits, add
// a certificate or name a loopback address public.
http::ClientOptions client_options();

// A feed address taken apart: the address without user information (as the URL parser writes it),
// and that information as it was written ("user:password", percent-escapes kept), or nothing. The
// user information is the feed's password: it is kept in the vault, never in the account's settings.
struct FeedAddress {
    std::string url;
    std::optional<std::string> user_info;
};
// The normalised address (normalize_url) taken apart. Text that does not parse as an address with a
// host comes back as it is, without user information (its request then fails as any bad address).
FeedAddress split_address(std::string_view url);

class IcsProvider final : public Provider {
public:
    // Normalises the address, takes any user information out of it (split_address) and builds the
    // client; `user_info` ("user:password", percent-escaped as in an address), when given, is used in
    // place of the address's own. Requests carry it as Basic authentication. Fails only when the
    // client can't be built ("cliente HTTP"). No network traffic.
    static zeltocal::Result<std::unique_ptr<IcsProvider>> open(std::string_view url,
        http::ClientOptions options = client_options(), std::optional<std::string> user_info = std::nullopt);

    // The address without user information: the calendar's remote id.
    std::string const& url() const { return m_url; }
    std::optional<std::string> const& user_info() const { return m_user_info; }
    http::Client const& client() const { return m_client; }

    std::string kind() const override { return "ics"; }
    ProviderFamily family() const override { return ProviderFamily::Other; }
    // The probe: one unconditional GET; 401 and 403 give Auth. One read-only calendar whose remote id
    // is the feed address (url()), named by X-WR-CALNAME, else the address's host, else "Calendar".
    // Errors name the feed by scheme and host alone.
    zeltocal::Result<std::vector<RemoteCalendar>, ProviderError> list_calendars() override;
    // One pass over the feed (the calendar id is not used): 304 changes nothing; 200 gives every
    // object whose text hash differs from its known etag and the full listing.
    zeltocal::Result<RemoteChanges, ProviderError> sync(
        std::string const& calendar_remote_id, std::string const& state, KnownObjects const& known) override;
    // Always ReadOnly, without a request.
    zeltocal::Result<PutOutcome, ProviderError> put(std::string const& calendar_remote_id,
        std::string const& remote_id, std::optional<std::string> const& etag, std::string const& ics,
        bool is_new) override;
    zeltocal::Result<void, ProviderError> delete_object(std::string const& calendar_remote_id,
        std::string const& remote_id, std::optional<std::string> const& etag) override;
    // The UID itself.
    std::string new_remote_id(std::string const& calendar_remote_id, std::string const& uid) const override;

private:
    IcsProvider(std::string url, std::optional<std::string> user_info, http::Client client);

    // The GET of the feed, with its credentials when it has any.
    http::Request feed_request() const;

    std::string m_url;
    std::optional<std::string> m_user_info;
    http::Client m_client;
};

} // namespace zeltocal_core::provider::ics
