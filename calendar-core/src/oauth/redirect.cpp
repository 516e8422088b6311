/*
 * Waits on a loopback listener for the browser to come back from the provider and turns that
 * request into an authorization code or an error. Connections are handled one at a time: the raw
 * bytes yield a target, the target yields decoded query parameters, and these are judged against
 * the expected state. A request without state, code or error gets a not-found reply and the wait
 * goes on under the same deadline; the first one that has any of them is answered with a page and
 * ends the wait.
 */
#include <zeltocal_core/oauth/redirect.h>

#include <zeltocal_core/http.h>
#include <zeltocal_core/http_form.h>
#include <zeltocal_core/oauth/signin.h>
#include <zeltocal_core/oauth/token_source.h>
#include <zeltocal_core/oauth/token_form.h>

#include <zeltocal/text.h>

#include <algorithm>

namespace zeltocal_core::oauth {

namespace {

using zeltocal::fail;
using zeltocal::Result;
using zeltocal_platform::LoopbackConnection;
using zeltocal_platform::LoopbackListener;

// Whether "http://localhost" + target has a port part that no address can hold.
bool has_bad_port(std::string_view target)
{
    if (!target.starts_with(':'))
        return false;
    // The position counts the colon, hence the minus one: in ":80/x" the slash is at 3 and two
    // digits are taken. Without a delimiter the length is huge and substr stops at the end.
    auto const digits = target.substr(1, target.find_first_of("/?#\\") - 1);
    if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    // At most five digits get here, so stoul cannot overflow. An empty port is accepted, 65535
    // passes and 65536 does not.
    return !digits.empty() && std::stoul(std::string(digits)) > 65535;
}

struct RedirectParams {
    std::optional<std::string> state;
    std::optional<std::string> code;
    std::optional<std::string> error;
    std::optional<std::string> description;
};

// The outcome of a request that carries at least one of state, code and error.
Result<std::string> judge(RedirectParams const& params, std::string_view expected_state)
{
    // Checked before anything else, so neither a code nor an error is taken from a response that
    // does not belong to this sign-in. A missing state fails too.
    if (!params.state || !state_matches(expected_state, *params.state))
        return fail("respuesta con otro «state»");
    if (params.error) {
        std::string const description = params.description.value_or("");
        // Looked up before access_denied is read as a cancel: a description holding AADSTS65001
        // means that an administrator must consent, not that the user backed out.
        bool const admin = names_admin_consent(description);
        if (*params.error == "access_denied" && !admin)
            return OAuthError { OAuthErrorKind::Cancelled, {} }.to_error();
        if (admin)
            return OAuthError::admin_consent(description).to_error();
        return OAuthError::denied(*params.error + ": " + description).to_error();
    }
    if (params.code)
        return *params.code;
    return fail("sin código");
}

// Answers the browser with the page and closes; write failures change nothing.
void answer_with_page(LoopbackConnection& connection, bool success, PageTexts const& texts)
{
    auto const reply = page_reply(result_page(success, success ? texts.success : texts.failure));
    (void)connection.write_all(reply);
    connection.shutdown_write();
    connection.close();
}

} // namespace

std::string page_reply(std::string_view page)
{
    // Content-Length is in bytes, which is what size() gives for UTF-8 text. The status is 200 for
    // the failure page as well.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        + std::to_string(page.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
    reply += page;
    return reply;
}

std::string request_target(std::string_view request)
{
    // The views below point into this string, so it has to outlive them; the result is copied out
    // at the end.
    std::string const text = zeltocal::text::decode_utf8_lossy(request);
    std::string_view rest = text;
    // Skips white space, then gives the token that follows (empty at the end).
    auto next_token = [&rest]() -> std::string_view {
        size_t pos = 0;
        size_t token_start = std::string_view::npos;
        while (pos < rest.size()) {
            size_t const at = pos;
            auto const c = zeltocal::text::decode_utf8_at(rest, pos);
            bool const space = c && zeltocal::text::is_unicode_space(*c);
            // A byte that does not decode is stepped over singly and counts as part of a token, so
            // the loop always advances.
            if (!c)
                pos = at + 1;
            if (space && token_start != std::string_view::npos) {
                auto token = rest.substr(token_start, at - token_start);
                rest.remove_prefix(pos);
                return token;
            }
            if (!space && token_start == std::string_view::npos)
                token_start = at;
        }
        auto token = token_start == std::string_view::npos ? std::string_view {} : rest.substr(token_start);
        rest = {};
        return token;
    };
    next_token(); // the method
    auto const target = next_token();
    // "GET /?code=a HTTP/1.1" gives "/?code=a". An empty read gives "/", which has no parameters
    // and so ends in the not-found reply.
    return target.empty() ? std::string("/") : std::string(target);
}

std::optional<std::string> query_param(std::string_view target, std::string_view name)
{
    if (has_bad_port(target))
        return std::nullopt;
    // The fragment goes first, so a question mark after "#" does not start a query: "/#?code=a"
    // has no code.
    auto const fragment = target.find('#');
    if (fragment != std::string_view::npos)
        target = target.substr(0, fragment);
    auto const question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    for (auto& [key, value] : http::form_decode(target.substr(question + 1)))
        if (key == name)
            return std::move(value);
    return std::nullopt;
}

Result<std::string> wait_for_redirect(LoopbackListener& listener, std::string_view expected_state,
    PageTexts const& texts, zeltocal_platform::LoopbackDeadline deadline, RedirectOptions const& options)
{
    auto const cancelled = [] { return OAuthError { OAuthErrorKind::Cancelled, {} }.to_error(); };
    auto const timed_out = [] { return OAuthError { OAuthErrorKind::Timeout, {} }.to_error(); };
    for (;;) {
        auto accepted = listener.accept(deadline);
        if (accepted.is_error())
            return accepted.release_error();
        if (accepted->outcome == LoopbackListener::Wait::Interrupted)
            return cancelled();
        if (accepted->outcome == LoopbackListener::Wait::TimedOut)
            return timed_out();
        auto& connection = accepted->connection;

        // Each connection gets its own shorter limit, so a browser connection that stays silent
        // cannot use up the whole wait.
        auto const read_until = std::min(deadline, std::chrono::steady_clock::now() + options.read_limit);
        auto read = connection.read_once(options.read_bytes, read_until);
        if (read.interrupted)
            return cancelled();
        // An empty read before the deadline is no time-out: it falls through as target "/" and the
        // loop accepts the next connection.
        if (read.bytes.empty() && std::chrono::steady_clock::now() >= deadline)
            return timed_out();

        auto const target = request_target(read.bytes);
        RedirectParams params { query_param(target, "state"), query_param(target, "code"), query_param(target, "error"),
            query_param(target, "error_description") };
        // Browsers also ask for things such as /favicon.ico; those requests must not end the
        // sign-in.
        if (!params.state && !params.code && !params.error) {
            (void)connection.write_all(not_found_reply);
            connection.close();
            continue;
        }
        // Judged before answering because the page depends on the outcome. Any outcome ends the
        // wait, a mismatched state included.
        auto outcome = judge(params, expected_state);
        answer_with_page(connection, outcome.has_value(), texts);
        return outcome;
    }
}

} // namespace zeltocal_core::oauth
