#include "assets/app_config.h"

#include <array>

namespace zeltocal_desktop_lib::assets {

namespace {

struct Directive {
    std::string_view name;
    std::string_view sources;
};

// Calls from the page reach the program through WebKit's script message handler, which is no network
// request, and the interface fetches nothing itself: every call to the outside goes through our
// commands. So there is no IPC address to allow, and connect-src allows nothing at all.
// style-src keeps 'unsafe-inline' for the style attributes and elements the interface sets from
// script; no hash or nonce is ever added to it, since either would make browsers ignore that keyword.
constexpr std::array<Directive, 10> directives { {
    { "base-uri", "'none'" },
    { "connect-src", "'none'" },
    { "default-src", "'self'" },
    { "font-src", "'self' data:" },
    { "form-action", "'none'" },
    { "frame-src", "'none'" },
    { "img-src", "'self' data:" },
    { "object-src", "'none'" },
    { "script-src", "'self'" },
    { "style-src", "'self' 'unsafe-inline'" },
} };

std::string join_directives()
{
    std::string text;
    for (Directive const& directive : directives) {
        if (!text.empty())
            text += "; ";
        text.append(directive.name).append(" ").append(directive.sources);
    }
    return text;
}

} // namespace

std::string const& content_security_policy()
{
    static std::string const text = join_directives();
    return text;
}

} // namespace zeltocal_desktop_lib::assets
