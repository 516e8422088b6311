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
        { "http://localhost/feed.json", true },
        { "http://127.0.0.1:8080/feed.json", true },
        { "http://localhost:/x", true },
        { "http://LOCALHOST:9/x", true },
        { "ftp://localhost/x", true }, // any scheme on the loopback names
        { "http://example.com/feed.json", false },
        { "http://127.0.0.2/", false },
        { "http://127.0.0.1.example.com/", false },
        { "http://localhost.evil.example/", false },
        { "http://[::1]/", false },
        { "http://[::1]:8080/feed.json", false },
        { "no es una dirección", false },
        { "", false },
        { "feed.json", false },
        { "/calendar/feed.json", false },
        { "https:updates.example.com", false }, // without "//" readers disagree
        { "https://", false },
        { "https://host:65536/", false },
        { "https://host:8a/", false },
        // Addresses that one reader sends to another host than another reader would.
        { "http://127.0.0.1@evil.example/", false },
        { "http://localhost@example.com/", false },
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

TEST(LinkUrl, TakesAnAddressApartAsTheHttpClientWould)
{
    struct Case {
        char const* url;
        char const* scheme; // nullptr when the address is refused
        char const* host;
        char const* port;
        char const* rest;
    };
    Case const cases[] = {
        { "http://localhost:8080/api/x?a=1#f", "http", "localhost", "8080", "/api/x?a=1#f" },
        { "HTTPS://Example.COM", "HTTPS", "Example.COM", "", "" },
        { "http://127.0.0.1:/x", "http", "127.0.0.1", "", "/x" },
        { "http://[::1]:9/", "http", "[::1]", "9", "/" },
        { "http://localhost:1#@127.0.0.2:2/", "http", "localhost", "1", "#@127.0.0.2:2/" },
        { "http://localhost:1?@127.0.0.2:2/", "http", "localhost", "1", "?@127.0.0.2:2/" },
        { "http://localhost:@127.0.0.2:9/api", nullptr, nullptr, nullptr, nullptr },
        { "http://user:pw@localhost:9/", nullptr, nullptr, nullptr, nullptr },
        { "http://localhost:9\\@127.0.0.2/", nullptr, nullptr, nullptr, nullptr },
        { "http://localhost:9:9/", nullptr, nullptr, nullptr, nullptr },
        { "http://[::1/", nullptr, nullptr, nullptr, nullptr },
        { "http://[::1]x/", nullptr, nullptr, nullptr, nullptr },
        { "http:/localhost:9/", nullptr, nullptr, nullptr, nullptr },
    };
    for (auto const& c : cases) {
        auto const read = zeltocal_link::read_url(c.url);
        ASSERT_EQ(read.has_value(), c.scheme != nullptr) << c.url;
        if (!read)
            continue;
        EXPECT_EQ(read->scheme, c.scheme) << c.url;
        EXPECT_EQ(read->host, c.host) << c.url;
        EXPECT_EQ(read->port, c.port) << c.url;
        EXPECT_EQ(read->rest, c.rest) << c.url;
    }
}

} // namespace
