#pragma once

#include <zeltocal/error.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTP(S) client of the remote providers. Every request is limited to the schemes http and https
// (also after a redirect), TLS certificates and host names are always verified, and transport
// failures come back classified so the providers can tell an offline machine from a broken server.
// Nothing here logs.
namespace zeltocal_core::http {

// "ZeltoCalendar/0.1.11 (+<product page>)": the user agent of every provider client.
std::string const& default_user_agent();

// Who follows redirects. Caller: a 3xx answer comes back as it is, with its Location header.
// Client: the client follows up to ClientOptions::max_redirects of them itself, within the same
// origin only when the request carries a body that the redirect would repeat (307, 308, or 301 and
// 302 of any method but POST): a body never travels to another origin.
enum class RedirectPolicy { Caller, Client };

// Ordinary: a redirect may lead anywhere on http or https (never to plain http with credentials).
// Feed: for addresses that anyone may publish and that bring data into the calendar, also no
// redirect from https to plain http at all, and none from a public address to one that is not
// (loopback, link-local, private, unique-local, ...), judged before any byte of the request is sent
// there: by every address the host resolves to (the connection is held to those), and by the address
// actually connected to unless that is a proxy's (from the environment, as libcurl reads it).
enum class RedirectLimits { Ordinary, Feed };

// Whether an IP address (text) is a public one: not unspecified, loopback, link-local, private,
// shared (100.64/10), unique-local, multicast or reserved; an IPv4 address mapped into IPv6 is judged
// as itself. Text that is not an IP address is not public.
bool is_public_address(std::string_view ip);

enum class AddressInErrors { Whole, SchemeAndHost };

struct ClientOptions {
    // The whole request, redirects followed by the client included; zero means no limit.
    std::chrono::milliseconds timeout { std::chrono::seconds(60) };
    // Establishing the connection (TCP and TLS); zero means the library's default.
    std::chrono::milliseconds connect_timeout { 0 };
    // Once the answer has begun: how long it may bring fewer than `stall_bytes_per_second` bytes a
    // second (counted over each span of this length) before it ends as a time-out: a stalled link, a
    // server that stopped answering or one that trickles its answer a byte at a time. Zero means no
    // such limit. Unlike `timeout`, it lets a long answer on a slow link arrive.
    std::chrono::milliseconds stall_timeout { 0 };
    size_t stall_bytes_per_second = 1;
    // How long a server may think before the first byte of its answer, counted from the last byte of
    // the request that went out; zero: `stall_timeout`. A server that builds a large answer whole
    // before it sends any of it needs more than a stalled link is given.
    std::chrono::milliseconds first_byte_timeout { 0 };
    std::string user_agent = default_user_agent();
    RedirectPolicy redirects = RedirectPolicy::Caller;
    // With RedirectPolicy::Client: how many redirects one request may follow.
    int max_redirects = 10;
    // The most bytes of one answer's body that a request accepts, counted as they arrive and after
    // any content coding is undone, and again once send() has decoded its charset (which can triple
    // a single-byte text); a longer body ends the request with an error (FailureKind::Other, code
    // TOO_LARGE_CODE) once the limit is passed, so a broken or hostile server cannot fill the memory.
    // Far above any real calendar; tests lower it, and Request::max_body_bytes lowers it for one
    // request.
    size_t max_body_bytes = size_t { 256 } * 1024 * 1024;
    // A PEM file of certificates to trust instead of the system's roots (tests use a certificate of
    // their own). Verification stays on either way.
    std::string ca_file;
    // With RedirectPolicy::Client, what a followed redirect may not do besides carrying credentials
    // away (RedirectLimits).
    RedirectLimits redirect_limits = RedirectLimits::Ordinary;
    // How error texts name the address of a request: whole (without user information), or by its
    // scheme and host alone, for addresses whose path is a secret of its own (a private feed's).
    AddressInErrors address_in_errors = AddressInErrors::Whole;
    // Which connected addresses (text, as "203.0.113.5" or "2001:db8::1") count as public for
    // RedirectLimits::Feed; empty: is_public_address. Tests name a loopback address public here.
    std::function<bool(std::string_view)> is_public_address;
    // With RedirectLimits::Feed: the host names' resolver (host, port) -> addresses as text; empty:
    // the system's. Tests put a resolver of their own here. It runs on a thread of its own, so a
    // resolver that hangs holds no request past its limits.
    std::function<std::vector<std::string>(std::string const&, std::string const&)> resolve;
};

// Bounds every request that the calling thread makes while it lives: none runs past `deadline`, and
// one begun after it fails at once as a time-out. For a piece of work made of many requests (one
// account's synchronisation) whose whole must end in time. Scopes nest: the earliest deadline holds.
class DeadlineScope {
public:
    explicit DeadlineScope(std::chrono::steady_clock::time_point deadline);
    ~DeadlineScope();
    DeadlineScope(DeadlineScope const&) = delete;
    DeadlineScope& operator=(DeadlineScope const&) = delete;

    // Whether the calling thread is inside a scope whose deadline has passed.
    static bool expired();

private:
    std::optional<std::chrono::steady_clock::time_point> m_outer;
};

struct Authorization {
    enum class Kind { None, Basic, Bearer };
    Kind kind = Kind::None;
    std::string user;   // Basic
    std::string secret; // Basic: the password; Bearer: the token

    static Authorization basic(std::string user, std::string password)
    {
        return { Kind::Basic, std::move(user), std::move(password) };
    }
    static Authorization bearer(std::string token) { return { Kind::Bearer, {}, std::move(token) }; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// download() only: whether the server may compress the body. With Any the client asks for every
// coding it can undo and the sink gets the body undone; Identity asks for none and hands over the
// bytes as sent (what a signature was made over). send() always takes Any.
enum class ContentCoding { Identity, Any };

struct Request {
    std::string method = "GET"; // any token: GET, PUT, PROPFIND, REPORT, ...
    std::string url;
    Headers headers;            // sent in this order; names and values must hold no CR, LF or NUL
    std::optional<std::string> body;
    Authorization auth;
    // A lower limit than ClientOptions::max_body_bytes for this request's answer (the smaller one
    // holds), for callers that know how large a real answer of this kind can be.
    std::optional<size_t> max_body_bytes = std::nullopt;
    ContentCoding coding = ContentCoding::Identity;
};

struct Response {
    int status = 0;
    std::string reason; // the standard reason phrase of the status (reason_phrase)
    Headers headers;    // of the last answer, in the order received, names as sent by the server
    std::string body;   // decoded to UTF-8 by the charset of Content-Type (decode_body)
    std::string url;    // the address that gave this answer (differs from the request's after redirects)

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // "404 Not Found": the status and its reason phrase.
    std::string status_line() const;
    bool is_success() const { return status >= 200 && status < 300; }
};

// How a request failed without an answer.
enum class FailureKind {
    Timeout,     // the whole-request, connect or stall time-out ran out
    Connect,     // no connection: name not resolved, refused, unreachable
    Tls,         // the TLS handshake failed or the server's certificate was refused
    Interrupted, // the connection broke after the request went out: reset, closed with no or half an
                 // answer, or an answer that is no HTTP or whose body does not decode
    Other,       // anything else: bad request, redirect refused or too many, an answer over the size limit
};

// Whether the server may have received a request that got no answer, and so may have acted on it.
enum class Delivery { NotSent, MaybeReceived };

// A transport failure: its kind and a Spanish description (the URL in it carries no user
// information). `delivery` is MaybeReceived once any byte of the request left, so a caller can tell a
// write that never reached the server from one whose answer was lost.
struct HttpError {
    FailureKind kind = FailureKind::Other;
    zeltocal::Error error;
    Delivery delivery = Delivery::NotSent;

    std::string to_string() const { return error.to_string(); }
};

// Where download() puts the body of a successful answer, piece by piece as it arrives. Runs on the
// thread that called download().
class BodySink {
public:
    virtual ~BodySink() = default;
    // Called once the status (200 to 299) and the headers of the final answer are in, before any of
    // its body, also when the body is empty. An error ends the request with that error.
    virtual zeltocal::Result<void> begin(Response const& head) = 0;
    // The next bytes of the body exactly as they came over the wire. An error ends the request.
    virtual zeltocal::Result<void> write(std::string_view bytes) = 0;
};

// The code of the error that ends a request whose body passed ClientOptions::max_body_bytes.
inline constexpr char const* TOO_LARGE_CODE = "http/too_large";

// A client with fixed options. One connection cache per client; requests on one client run one at
// a time (a second caller waits for the first), clients on different threads run in parallel.
class Client {
public:
    // Fails only when the options are unusable (the TLS library refuses to start, a negative limit).
    static zeltocal::Result<Client> open(ClientOptions options);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends the request and reads the whole answer. Any status, 4xx and 5xx included, is a Response;
    // an HttpError only when no answer could be had.
    zeltocal::Result<Response, HttpError> send(Request const& request) const;

    // Sends the request like send(), but asks for a content coding only as Request::coding says
    // (undoing the one it asked for), and hands the body of a 2xx answer to `sink` as it arrives instead of keeping it (Response::body stays
    // empty). Other answers keep their raw body in Response::body. max_body_bytes counts the bytes
    // as they arrive. A failure of the sink ends the request as an HttpError of kind Other carrying
    // the sink's error; a transport failure after begin() leaves the sink with part of the body.
    zeltocal::Result<Response, HttpError> download(Request const& request, BodySink& sink) const;

    ClientOptions const& options() const;

private:
    struct State;
    explicit Client(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Whether credentials travel with a request; a redirect that would carry them to plain http is refused.
enum class Credentials { None, Sent };

// How far from an account's own address its password or token may travel. Origin: to that origin
// only (scheme, host and port). Site: also over https to any host of the same registrable domain (by
// the public suffix list: "caldav.example.com" and "p2.example.com" are one site, "a.github.io" and
// "b.github.io" are not), for providers that move an account to other hosts of their own. Plain
// http never goes beyond the account's own origin, and an address given by its IP is a site alone.
enum class CredentialReach { Origin, Site };

// The code of the error that refuses to send an account's credentials to an address.
inline constexpr char const* CREDENTIALS_REFUSED_CODE = "http/credentials_refused";

// The one rule for every request that carries an account's credentials: whether `target` (an
// absolute address) is within `reach` of the account's own address. Fails with code
// CREDENTIALS_REFUSED_CODE, naming the target by its origin alone (no path, no user information).
zeltocal::Result<void> check_credential_target(
    std::string_view account_url, std::string_view target, CredentialReach reach);

// The absolute address a redirect leads to: the Location value resolved against the address that
// answered. Fails when the target is not http or https, or when it leaves https for http while
// credentials are sent ("redirección de https a http rechazada"). The CalDAV code, which follows
// its redirects itself, judges each one with this.
zeltocal::Result<std::string> redirect_target(std::string_view from_url, std::string_view location,
    Credentials credentials);

// Resolves a reference (absolute, or relative like "../x" or "/x") against a base address.
zeltocal::Result<std::string> join_url(std::string_view base, std::string_view reference);

// "scheme://host:port" of an absolute address (scheme and host lower-cased, the scheme's default port
// filled in), the unit to which credentials belong; empty for text that is not such an address.
std::string origin_of(std::string_view url);

// "scheme://host" of an absolute address, with ":port" when the address writes one: how an address
// whose path may be a secret is named in errors and logs. Empty for text that is not such an address.
std::string scheme_and_host(std::string_view url);

// The address with any "user:password@" removed, for log lines and error texts. Text that is not an
// address comes back unchanged.
std::string redact_url(std::string_view url);

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(int status);
// "404 Not Found".
std::string status_line(int status);

// The charset parameter of a Content-Type value, lower-cased, quotes removed; empty when none.
std::string charset_of(std::string_view content_type);

// Decodes a body by the charset named in a Content-Type value (UTF-8 when none). A byte-order mark
// decides first and is removed. An XML media type (application/xml, text/xml, "+xml") without a
// charset is read as the document says: UTF-16 by its first characters, else the encoding of its
// XML declaration. UTF-8, UTF-16 and the single-byte Western encodings (us-ascii, iso-8859-1 and
// latin1 read as windows-1252, as browsers do) have decoders of their own; any other charset is read
// as UTF-8. Undecodable bytes become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// decode_body piece by piece, for a body read as it arrives: the texts that decode() and finish()
// give, joined, are decode_body of the pieces joined. What it keeps between pieces is a sequence cut
// by a piece's end (at most a few bytes), or the first bytes while they may still be a byte-order mark
// or an XML declaration (at most 1024 bytes).
class BodyDecoder {
public:
    explicit BodyDecoder(std::string_view content_type);
    // The text of the next bytes, as far as it can be decoded yet.
    std::string decode(std::string_view bytes);
    // The text of what is left at the end of the body.
    std::string finish();

private:
    enum class Kind { Undecided, Utf8, Western, Utf16Little, Utf16Big };
    bool choose(bool more_coming);
    bool choose_by_declaration(bool more_coming);
    Kind kind_of_label() const;
    std::string decode_ready(std::string_view bytes) const;

    std::string m_label;
    bool m_sniff_xml = false;
    Kind m_kind = Kind::Undecided;
    std::string m_carry;
};

// Percent-encodes every byte except ASCII letters, digits, "-", ".", "_" and "~"; the text "." or ".."
// has its dots encoded as well, so that as a path segment it is no dot segment.
std::string percent_encode(std::string_view text);
// An application/x-www-form-urlencoded body of the pairs, in order.
std::string form_encode(std::vector<std::pair<std::string, std::string>> const& fields);

} // namespace zeltocal_core::http
