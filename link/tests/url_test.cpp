#include <zeltocal_link/url.h>

#include <gtest/gtest.h>

namespace {

TEST(LinkUrl, AllowsHttpsAndTheLoopbackHostsOnly)
{
    struct Case {
        char const* url;
        bool allowed;
    };
    Case const cases[] = {
        { "https://updates.example.com/calendar/stable.json", true },
        { "HTTPS://updates.example.com", true },
        { "https://[2001:db8::1]:8443/x", true },
        { "http://127.0.0.1/feed.json", true },
        { "http://127.0.0.1:8080/feed.json", true },
        { "http://localhost:/x", true },
        { "http://LOCALHOST:9/x", true },
        { "ftp://localhost/x", true }, // any scheme on the loopback names
        { "http://example.com/feed.json", false },
        { "http://127.0.0.2/", false },
        { "http://127.0.0.1.example.com/", false },
        { "http://localhost.evil.example/", false },
        { "http://[::1]/", false },
        { "", false },
        { "feed.json", false },
        { "/calendar/feed.json", false },
        { "https:updates.example.com", false }, // without "//" readers disagree
        { "https://", false },
        { "https://host:65536/", false },
        { "https://host:8a/", false },
        // Addresses that one reader sends to another host than another reader would.
        { "http://127.0.0.1@evil.example/", false },
        { "http://evil.example#@127.0.0.1/", false },
        { "http://127.0.0.1\\@evil.example/", false },
        { "http://127.0.0.%31/", false },
        { "http://127.0.0.1/ x", false },
        { " https://example.com/", false },
        { "https://ex\xC3\xA1mple.com/", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(zeltocal_link::url_allowed(c.url), c.allowed) << c.url;
}

} // namespace
