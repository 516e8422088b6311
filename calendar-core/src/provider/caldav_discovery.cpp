/*
 * Finds an account's calendars starting from its base address alone. list_calendars first has
 * find_home try a few likely addresses until one answer leads to the calendar home, directly,
 * through the user's principal or because the address is itself a calendar. It then lists the home
 * and keeps the entries that are real calendars. Hrefs are resolved against the address that gave
 * the answer, after redirects, because the server may have sent the request to another path or
 * host.
 */
#include <zeltocal_core/provider/caldav.h>

#include "provider/url.h"

namespace zeltocal_core::provider::caldav {

using zeltocal::fail;
using zeltocal::Result;

namespace {

Result<std::string, ProviderError> resolve(std::string const& base, std::string_view reference)
{
    auto joined = http::join_url(base, reference);
    if (!joined)
        return ProviderError::other(joined.release_error());
    return joined.release_value();
}

// The text of the first DAV:href below the first element of that name among the props.
std::optional<std::string> href_below(xml::Element const& props, std::string_view ns, std::string_view name)
{
    auto const* element = props.find(ns, name);
    if (!element)
        return std::nullopt;
    return element->find_text(ns_dav, "href");
}

// The home named by the first entry of a principal's answer that has one.
Result<std::optional<std::string>, ProviderError> home_of_principal(
    CalDavProvider const& provider, std::string const& principal)
{
    // Depth "0" asks about the principal alone, not about what lies below it.
    auto [entries, final_url] = ZC_TRY(propfind(provider, principal, "0", principal_props));
    for (auto const& entry : entries)
        if (auto home = href_below(entry.props, ns_caldav, "calendar-home-set"))
            return std::optional<std::string>(ZC_TRY(resolve(final_url, *home)));
    return std::optional<std::string> {};
}

// The calendar home as one candidate's answer shows it; nothing when the answer names none.
Result<std::optional<std::string>, ProviderError> home_from(
    CalDavProvider const& provider, std::vector<MultistatusEntry> const& entries, std::string const& final_url)
{
    // The order saves requests: a home named directly needs no further one, while a principal
    // costs another PROPFIND. When the principal names no home, the entry is still tested for
    // being a calendar.
    for (auto const& entry : entries) {
        if (auto home = href_below(entry.props, ns_caldav, "calendar-home-set"))
            return std::optional<std::string>(ZC_TRY(resolve(final_url, *home)));
        if (auto principal = href_below(entry.props, ns_dav, "current-user-principal")) {
            auto principal_url = ZC_TRY(resolve(final_url, *principal));
            auto home = ZC_TRY(home_of_principal(provider, principal_url));
            if (home)
                return home;
        }
        // The address is a calendar itself: its parent is the home.
        if (entry.props.find(ns_caldav, "calendar"))
            return std::optional<std::string>(ZC_TRY(resolve(final_url, "..")));
    }
    return std::optional<std::string> {};
}

Result<std::string, ProviderError> find_home(CalDavProvider const& provider)
{
    std::vector<std::string> candidates { provider.base_url() };
    // Both references start with a slash and so replace the whole path of the base address. The
    // first is the standard discovery address for CalDAV, the second the server's root.
    for (char const* reference : { "/.well-known/caldav", "/" })
        if (auto joined = http::join_url(provider.base_url(), reference))
            candidates.push_back(joined.release_value());

    // Stays as the result when the candidates answer but none leads to a home. If any request for
    // a candidate failed, the latest such failure is reported instead.
    ProviderError last = ProviderError::other(fail("no se encontró el servidor CalDAV"));
    for (auto const& candidate : candidates) {
        auto answer = propfind(provider, candidate, "0", discovery_props);
        if (!answer) {
            // Every candidate gets the same credentials, so a refused sign-in ends the search.
            // Going on could replace it with a less useful error from a later address.
            if (answer.error().kind == ProviderErrorKind::Auth)
                return answer.release_error();
            last = answer.release_error();
            continue;
        }
        // An error in here, for instance from the request for the principal, ends the search; only
        // a failed request to the candidate itself moves on to the next.
        auto home = ZC_TRY(home_from(provider, answer->first, answer->second));
        if (home)
            return *home;
    }
    return last;
}

// The name of a calendar without a display name: the last segment of its href.
std::string name_from_href(std::string_view href)
{
    // The slashes go first, as "/cal/work/" would otherwise give an empty name instead of "work".
    auto stripped = url::strip_trailing_slashes(href);
    auto slash = stripped.rfind('/');
    return std::string(slash == std::string_view::npos ? stripped : stripped.substr(slash + 1));
}

bool is_calendar(xml::Element const& props)
{
    auto const* type = props.find(ns_dav, "resourcetype");
    if (!type)
        return false;
    // The loop goes on after finding the calendar type, because a "subscribed" sibling rules the
    // entry out wherever it stands.
    bool calendar = false;
    for (auto const& child : type->children) {
        if (child.is(ns_calendarserver, "subscribed"))
            return false;
        if (child.is(ns_caldav, "calendar"))
            calendar = true;
    }
    return calendar;
}

bool is_read_only(xml::Element const& props)
{
    auto const* privileges = props.find(ns_dav, "current-user-privilege-set");
    // A server that reports no privileges leaves the question open, and the calendar counts as
    // writable. It is read-only only when the set is present and grants none of the three
    // privileges tested below.
    if (!privileges)
        return false;
    return !privileges->find(ns_dav, "write") && !privileges->find(ns_dav, "write-content")
        && !privileges->find(ns_dav, "all");
}

} // namespace

Result<std::vector<RemoteCalendar>, ProviderError> list_calendars(CalDavProvider const& provider)
{
    auto home = ZC_TRY(find_home(provider));
    // Depth "1" returns the home and its direct children. The home is dropped by is_calendar
    // unless it is a calendar itself.
    auto [entries, listing_url] = ZC_TRY(propfind(provider, home, "1", listing_props));

    std::vector<RemoteCalendar> out;
    for (auto const& entry : entries) {
        if (!is_calendar(entry.props))
            continue;
        RemoteCalendar calendar;
        calendar.readonly = is_read_only(entry.props);
        // The entry's href may be a bare path, so this restores scheme and host. One href that
        // cannot be resolved fails the whole listing.
        calendar.remote_id = ZC_TRY(resolve(listing_url, entry.href));
        auto name = entry.props.find_text(ns_dav, "displayname");
        calendar.name = name ? *name : name_from_href(entry.href);
        // Colours often come with an alpha part: "#FF2968FF" is cut to "#FF2968".
        if (auto color = entry.props.find_text(ns_apple_ical, "calendar-color"))
            calendar.color = url::first_characters(*color, 7);
        // Must be set before the push_back below: the list is empty only for the first calendar
        // kept, which becomes the default.
        calendar.is_default = out.empty();
        out.push_back(std::move(calendar));
    }
    return out;
}

} // namespace zeltocal_core::provider::caldav
