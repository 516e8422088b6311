#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/provider/provider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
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
// redirects, no authentication. Tests shorten the limits or add a certificate.
http::ClientOptions client_options();

class IcsProvider final : public Provider {
public:
    // Normalises the address and builds the client; fails only when the client can't be built
    // ("cliente HTTP"). No network traffic.
    static zeltocal::Result<std::unique_ptr<IcsProvider>> open(
        std::string_view url, http::ClientOptions options = client_options());

    std::string const& url() const { return m_url; }
    http::Client const& client() const { return m_client; }

    std::string kind() const override { return "ics"; }
    ProviderFamily family() const override { return ProviderFamily::Other; }
    // The probe: one unconditional GET; 401 and 403 give Auth. One read-only calendar whose remote id
    // is the feed address, named by X-WR-CALNAME, else the address's host, else "Calendar".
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
    IcsProvider(std::string url, http::Client client);

    std::string m_url;
    http::Client m_client;
};

} // namespace zeltocal_core::provider::ics
