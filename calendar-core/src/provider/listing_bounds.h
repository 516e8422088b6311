#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/provider/oauth_provider.h>
#include <zeltocal_core/provider/provider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

// The bounds of one paged listing of the Google and Graph providers (ListingLimits). A server that
// hands out a new page token or link on every page, or the same one again, would otherwise keep the
// pass reading, and holding what it read, for ever.
namespace zeltocal_core::provider {

class ListingBounds {
public:
    // `service` names the source in the errors ("Google", "Graph"). The time runs from here.
    ListingBounds(ListingLimits const& limits, std::string_view service);

    // Before the page named by `link` (a page token or a next link) is asked for: Other when the link
    // is longer than the limit, was followed before in this listing, or the listing has read its most
    // pages or run its longest time. Only a 64-bit hash of each link is kept.
    zeltocal::Result<void, ProviderError> follow(std::string_view link);

    // After a page was read into `out` (and `waiting` items of `waiting_bytes` of text are held
    // besides): Other when the listing holds more items or bytes of text than allowed. Counts only
    // what `out` gained since the last call.
    zeltocal::Result<void, ProviderError> hold(RemoteChanges const& out, size_t waiting = 0, size_t waiting_bytes = 0);
    // The same for a listing of calendars: `count` held so far, `bytes` added by the last page.
    zeltocal::Result<void, ProviderError> hold_calendars(size_t count, size_t bytes);

private:
    zeltocal::Result<void, ProviderError> too_much(std::string what) const;

    ListingLimits m_limits;
    std::string m_service;
    std::chrono::steady_clock::time_point m_start;
    std::unordered_set<uint64_t> m_seen; // hashes of the links followed; at most max_pages of them
    size_t m_pages = 1;                  // the first page needs no link
    size_t m_bytes = 0;
    size_t m_changed = 0; // entries of `out` counted so far
    size_t m_removed = 0;
    size_t m_present = 0;
};

} // namespace zeltocal_core::provider
