/*
 * Plays a browser against the loopback redirect wait: the tests bind a listener, run
 * wait_for_redirect on another thread through std::async and send raw HTTP requests over real
 * sockets. In the table of cases each reply is checked as it arrives, and the future then gives
 * what the wait itself returned, so both the page shown and the code or error are covered. The
 * waits share one expected state value and one pair of page texts. The second test uses a single
 * listener for several waits in turn, ending them by a redirect, a deadline and an interrupt.
 */
#include <zeltocal_core/oauth/redirect.h>
#include <zeltocal_core/oauth/signin.h>
#include <zeltocal_core/oauth/token_source.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oauth = zeltocal_core::oauth;
using zeltocal_platform::LoopbackListener;
using namespace std::chrono_literals;

namespace {

constexpr char const* state = "StAtE-0123456789abcdef";
// The texts hold characters of several bytes each, so a Content-Length that counted characters
// instead of bytes would fail in expect_reply.
oauth::PageTexts const texts { "¡Listo! 完了", "Algo falló — 失敗" };

// Connects to the listener over IPv4 (or IPv6), sends the bytes (nothing at all for an empty text)
// and reads the answer until the listener closes.
std::string exchange(uint16_t port, std::string const& request, int family = AF_INET)
{
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The fatal ASSERT macros need a function that returns void, so failures in here are recorded
    // and the exchange goes on.
    EXPECT_GE(fd, 0);
    int connected = -1;
    if (family == AF_INET) {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    EXPECT_EQ(connected, 0);
    if (!request.empty()) {
        // MSG_NOSIGNAL makes a send to a connection the listener has already closed fail with an
        // error instead of ending the test process with SIGPIPE.
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    }
    std::string reply;
    char buffer[4096];
    // Stops at 0, when the listener has closed the connection, or at -1 on an error. It relies on
    // the close and not on Content-Length, so a wrong length still reaches expect_reply.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, size_t(got));
    ::close(fd);
    return reply;
}

// The target goes into the request line unescaped, so a case can send one that no browser would,
// such as ":99999/?...".
std::string get(std::string const& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

enum class Page { NotFound, Success, Failure };

// Checks one answer's framing: the exact 404, or a 200 whose Content-Length counts the page's bytes
// and whose page carries the expected text.
void expect_reply(std::string const& reply, Page page, std::string const& context)
{
    if (page == Page::NotFound) {
        EXPECT_EQ(reply, oauth::not_found_reply) << context;
        // The comparison above would still pass if the constant itself changed; the fixed length
        // notices a change of its size.
        EXPECT_EQ(reply.size(), 64u);
        return;
    }
    auto const head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << context << reply;
    // The separator is four bytes: + 2 keeps the line end of the last header in the head, and + 4
    // starts the body after the empty line.
    auto const head = reply.substr(0, head_end + 2);
    auto const body = reply.substr(head_end + 4);
    EXPECT_EQ(head,
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\nCache-Control: no-store\r\n")
        << context;
    EXPECT_EQ(body, oauth::result_page(page == Page::Success, page == Page::Success ? texts.success : texts.failure))
        << context;
}

// What a wait ends with: the code, a plain message, or an OAuth error.
using Outcome = std::variant<std::string, zeltocal::Error, oauth::OAuthError>;

void expect_outcome(zeltocal::Result<std::string> const& got, Outcome const& want, std::string const& context)
{
    if (auto const* code = std::get_if<std::string>(&want)) {
        // A streamed message is evaluated only when its assertion fails, so error() is reached
        // only on a result that holds an error, and *got further down only on one that holds a
        // code.
        ASSERT_TRUE(got.has_value()) << context << ": " << got.error().to_string();
        EXPECT_EQ(*got, *code) << context;
        return;
    }
    ASSERT_FALSE(got.has_value()) << context << ": got the code " << *got;
    if (auto const* error = std::get_if<oauth::OAuthError>(&want)) {
        auto const kind = oauth::OAuthError::from_error(got.error());
        ASSERT_TRUE(kind) << context << ": " << got.error().to_string();
        // The debug form carries both the kind and its text, so one comparison covers the two.
        EXPECT_EQ(kind->debug_string(), error->debug_string()) << context;
    } else {
        // A plain error must not pass for an OAuthError too, or callers that branch on the kind
        // would take a wrong state for a refusal.
        EXPECT_FALSE(oauth::OAuthError::from_error(got.error())) << context;
        EXPECT_EQ(got.error().to_string(), std::get<zeltocal::Error>(want).to_string()) << context;
    }
}

oauth::OAuthError cancelled() { return { oauth::OAuthErrorKind::Cancelled, {} }; }

} // namespace

TEST(OAuthRedirect, ServesConnectionsUntilOneCarriesTheSignInParameters)
{
    struct Exchange {
        // Sent one after another on separate connections; the page is the answer expected for that
        // request alone.
        std::string request; // "" sends nothing at all
        Page page;
    };
    struct Case {
        char const* name;
        std::vector<Exchange> exchanges;
        Outcome outcome;
    };
    std::string const s = std::string("state=") + state;
    // In each case only the last exchange ends the wait, and those before it get a 404. A code
    // alone or a state alone is enough to end it, while "/?foo=1" is not. Values are form-decoded:
    // "a%2Fb+c%2B" comes out as "a/b c+". The same access_denied means Cancelled or admin consent
    // depending on the description, and an error wins over a code in the same query.
    std::vector<Case> const cases = {
        { "site icon, a stray query and an unusable target, then the redirect",
            { { get("/favicon.ico"), Page::NotFound }, { get("/?foo=1"), Page::NotFound },
                { get(":99999/?" + s + "&code=c0"), Page::NotFound }, { get("/?code=abc&" + s), Page::Success } },
            std::string("abc") },
        { "any path", { { get("/some/where/else?" + s + "&code=c1"), Page::Success } }, std::string("c1") },
        { "code without state", { { get("/?code=c2"), Page::Failure } },
            zeltocal::Error("respuesta con otro «state»") },
        { "the first of two states is wrong", { { get("/?state=nope&" + s + "&code=c3"), Page::Failure } },
            zeltocal::Error("respuesta con otro «state»") },
        { "no code and no error", { { get("/?" + s), Page::Failure } }, zeltocal::Error("sin código") },
        { "the person refused", { { get("/?error=access_denied&error_description=no+gracias&" + s), Page::Failure } },
            cancelled() },
        { "an administrator must consent",
            { { get("/?error=access_denied&error_description=AADSTS65001%3A+ask+an+admin&" + s), Page::Failure } },
            oauth::OAuthError::admin_consent("AADSTS65001: ask an admin") },
        { "another error without description", { { get("/?error=server_error&" + s), Page::Failure } },
            oauth::OAuthError::denied("server_error: ") },
        { "error beats code", { { get("/?" + s + "&code=c4&error=invalid_scope&error_description=x"), Page::Failure } },
            oauth::OAuthError::denied("invalid_scope: x") },
        { "escapes in the code", { { get("/?" + s + "&code=a%2Fb+c%2B"), Page::Success } }, std::string("a/b c+") },
        { "silence, then the redirect", { { "", Page::NotFound }, { get("/?" + s + "&code=c5"), Page::Success } },
            std::string("c5") },
        { "a request cut short after the query", { { "GET /?" + s + "&code=c6", Page::Success } }, std::string("c6") },
    };
    for (auto const& c : cases) {
        // A listener for each case keeps connections of one case out of the next.
        auto listener = LoopbackListener::bind();
        ASSERT_TRUE(listener) << listener.error().to_string();
        oauth::RedirectOptions options;
        options.read_limit = 500ms; // only the silent connection waits it out
        // The task uses the listener and the options by reference. The future of std::async waits
        // for its task when destroyed, and it is declared after both, so they outlive the task
        // however the loop body is left.
        auto waiting = std::async(std::launch::async, [&] {
            return oauth::wait_for_redirect(*listener, state, texts, std::chrono::steady_clock::now() + 120s, options);
        });
        // exchange() returns once the listener has closed the connection, so the next request
        // starts only after the previous one was dealt with.
        for (size_t i = 0; i < c.exchanges.size(); ++i)
            expect_reply(exchange(listener->port(), c.exchanges[i].request), c.exchanges[i].page,
                std::string(c.name) + " #" + std::to_string(i));
        expect_outcome(waiting.get(), c.outcome, c.name);
    }
}

TEST(OAuthRedirect, ListensOnBothLoopbackAddressesAndEndsOnInterruptOrDeadline)
{
    auto listener = LoopbackListener::bind();
    ASSERT_TRUE(listener) << listener.error().to_string();
    std::string const s = std::string("state=") + state;
    // A host without an IPv6 loopback skips this part; the rest of the test needs IPv4 only.
    if (listener->listens_on_ipv6()) {
        auto waiting = std::async(std::launch::async,
            [&] { return oauth::wait_for_redirect(*listener, state, texts, std::chrono::steady_clock::now() + 120s); });
        expect_reply(exchange(listener->port(), get("/?" + s + "&code=v6"), AF_INET6), Page::Success, "::1");
        expect_outcome(waiting.get(), std::string("v6"), "::1");
    }

    // A deadline that has passed ends the wait with Timeout.
    expect_outcome(oauth::wait_for_redirect(*listener, state, texts, std::chrono::steady_clock::now()),
        oauth::OAuthError { oauth::OAuthErrorKind::Timeout, {} }, "deadline");

    // An interrupt ends the wait with Cancelled, also while a connection is waiting or being read: it
    // is closed without an answer.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake for a listening socket, so this connects although no wait
    // is running yet.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto waiting = std::async(std::launch::async, [&] {
        oauth::RedirectOptions slow;
        // Far longer than the test should take, so the silent connection cannot end by its read
        // limit and Cancelled can only come from the interrupt.
        slow.read_limit = 120s;
        return oauth::wait_for_redirect(*listener, state, texts, std::chrono::steady_clock::now() + 120s, slow);
    });
    // May come before the task has begun to wait, or while it reads from the open connection; the
    // outcome has to be the same, so the test does not synchronise the two.
    listener->interrupt();
    expect_outcome(waiting.get(), cancelled(), "interrupt");
    // Needed before the recv below: if the wait never accepted the connection, closing the
    // listening socket is what resets it, and recv would otherwise block.
    listener->close();
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0); // closed or reset, nothing written
    ::close(fd);
}
