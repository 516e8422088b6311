/*
 * Keeps running totals for one paged listing and turns a passed limit into an Other error. An
 * object serves a single listing, since its clock, totals and set of links are never reset. follow
 * comes before each further page, hold or hold_calendars after a page was read. hold relies on the
 * lists in `out` only being appended to between calls.
 */
#include "provider/listing_bounds.h"

#include <functional>

namespace zeltocal_core::provider {

using zeltocal::fail;
using zeltocal::Result;

ListingBounds::ListingBounds(ListingLimits const& limits, std::string_view service)
    : m_limits(limits)
    , m_service(service)
    , m_start(std::chrono::steady_clock::now())
{
}

Result<void, ProviderError> ListingBounds::too_much(std::string what) const
{
    return ProviderError::other(fail(m_service + ": el listado no termina: " + what));
}

Result<void, ProviderError> ListingBounds::follow(std::string_view link)
{
    if (link.size() > m_limits.max_link_bytes)
        return too_much("enlace de página de " + std::to_string(link.size()) + " bytes");
    // The first page is already counted, so max_pages 3 lets two links through and refuses the
    // third.
    if (m_pages >= m_limits.max_pages)
        return too_much("más de " + std::to_string(m_limits.max_pages) + " páginas");
    // Time is checked only between pages, so a page being read is not interrupted here.
    if (std::chrono::steady_clock::now() - m_start > m_limits.max_duration)
        return too_much("más de " + std::to_string(m_limits.max_duration.count()) + " s");
    // A hash collision ends a listing early, as a repeated link would: harmless, and no server can
    // make the set grow past max_pages.
    if (!m_seen.insert(std::hash<std::string_view> {}(link)).second)
        return too_much("el servidor repite una página");
    ++m_pages;
    return {};
}

Result<void, ProviderError> ListingBounds::hold(RemoteChanges const& out, size_t waiting, size_t waiting_bytes)
{
    // Goes on from the entry where the last call stopped: with 10 entries before and 25 now, only
    // the 15 new ones add their bytes.
    for (; m_changed < out.changed.size(); ++m_changed) {
        auto const& object = out.changed[m_changed];
        m_bytes += object.remote_id.size() + object.ics.size() + (object.etag ? object.etag->size() : 0);
    }
    for (; m_removed < out.removed.size(); ++m_removed)
        m_bytes += out.removed[m_removed].size();
    size_t const present = out.present ? out.present->size() : 0;
    for (; m_present < present; ++m_present)
        m_bytes += (*out.present)[m_present].size();
    // Waiting items are passed anew on each call and never added to the running totals, so one
    // that later moves into `out` is not counted twice.
    size_t const items = out.changed.size() + out.removed.size() + present + waiting;
    if (items > m_limits.max_items)
        return too_much("más de " + std::to_string(m_limits.max_items) + " elementos");
    // The first test keeps the unsigned subtraction from wrapping. With max_bytes 100 and m_bytes
    // 90, 10 waiting bytes pass and 11 do not.
    if (m_bytes > m_limits.max_bytes || waiting_bytes > m_limits.max_bytes - m_bytes)
        return too_much("más de " + std::to_string(m_limits.max_bytes) + " bytes");
    return {};
}

Result<void, ProviderError> ListingBounds::hold_calendars(size_t count, size_t bytes)
{
    m_bytes += bytes;
    if (count > m_limits.max_items)
        return too_much("más de " + std::to_string(m_limits.max_items) + " elementos");
    if (m_bytes > m_limits.max_bytes)
        return too_much("más de " + std::to_string(m_limits.max_bytes) + " bytes");
    return {};
}

} // namespace zeltocal_core::provider
