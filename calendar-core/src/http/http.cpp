// The HTTP client over libcurl. Redirects are never followed by libcurl itself: with
// RedirectPolicy::Client this file follows them hop by hop, so every target passes the same judge
// (redirect_target) that the CalDAV code uses, and credentials never leave the origin they were
// given for.

#include <zeltocal_core/http.h>

#include <zeltocal/text.h>

#include "http/url_handle.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <mutex>
#include <thread>

#ifndef ZC_PRODUCT_URL
#    define ZC_PRODUCT_URL "https://karvonix.com/zelto-calendar"
#endif

namespace zeltocal_core::http {

namespace text = zeltocal::text;
using zeltocal::Error;
using zeltocal::Result;

std::string const& default_user_agent()
{
    static std::string const agent = std::string("ZeltoCalendar/0.1.11 (+") + ZC_PRODUCT_URL + ")";
    return agent;
}

namespace {

using Clock = std::chrono::steady_clock;

// The deadline of the innermost DeadlineScope of this thread.
thread_local std::optional<Clock::time_point> thread_deadline;

bool global_init()
{
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return code == CURLE_OK;
}

HttpError failure(FailureKind kind, std::string message)
{
    return HttpError { kind, zeltocal::fail(std::move(message)) };
}

// RFC 9110 token characters: a method name and a header name are made of these only.
bool is_token(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s) {
        auto const b = static_cast<unsigned char>(c);
        bool const ok = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')
            || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

// A value that could end its header line early and start another one is refused outright.
bool is_safe_header_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

bool has_header(Headers const& headers, std::string_view name)
{
    for (auto const& h : headers)
        if (text::iequals_ascii(h.first, name))
            return true;
    return false;
}

void remove_header(Headers& headers, std::string_view name)
{
    std::erase_if(headers, [&](auto const& h) { return text::iequals_ascii(h.first, name); });
}

std::string scheme_of(std::string_view url)
{
    auto const colon = url.find(':');
    return colon == url.npos ? std::string() : text::to_ascii_lower(url.substr(0, colon));
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

FailureKind classify(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return FailureKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return FailureKind::Connect;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    // The server answered with something that is no HTTP answer (libcurl reports a reply without a
    // status line as HTTP/0.9, which it does not take: the scheme was checked before sending), or
    // with a body it could not decode: nothing usable came back, as after a cut.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return FailureKind::Interrupted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
        return FailureKind::Tls;
    default:
        return FailureKind::Other;
    }
}

std::string_view summary_of(FailureKind kind, CURLcode code)
{
    switch (kind) {
    case FailureKind::Timeout:
        return "tiempo de espera agotado";
    case FailureKind::Connect:
        return code == CURLE_COULDNT_CONNECT ? "no se pudo conectar" : "no se encontró el servidor";
    case FailureKind::Tls:
        return code == CURLE_PEER_FAILED_VERIFICATION ? "certificado del servidor rechazado"
                                                      : "fallo en la conexión segura";
    case FailureKind::Interrupted:
        return "la conexión se cortó sin respuesta completa";
    case FailureKind::Other:
        break;
    }
    return "fallo de la petición HTTP";
}

// How fast an answer must come (ClientOptions::first_byte_timeout and stall_timeout), judged by the
// transfer's progress calls, which libcurl makes at least once a second.
struct Pace {
    Clock::duration first_byte {};
    Clock::duration stall {};
    uint64_t least_bytes = 1; // of the answer in each span of `stall`
    Clock::time_point last_sent {};
    curl_off_t sent = 0;
    bool answer_began = false;
    uint64_t received = 0; // bytes of the answer, headers included
    Clock::time_point span_start {};
    uint64_t received_at_span_start = 0;
    bool too_slow = false;

    void note_received(size_t n)
    {
        if (!answer_began) {
            answer_began = true;
            span_start = Clock::now();
        }
        received += n;
    }
};

struct Exchange {
    Response response;
    Pace pace;
    // send(): the body's text, decoded from its charset as it arrives; download(): the raw body of
    // an answer that does not go to the sink.
    std::string body;
    std::optional<BodyDecoder> decoder;
    size_t max_body = 0;
    size_t received = 0; // body bytes of the current answer, kept or handed to the sink
    bool too_large = false;
    // Whether the last answer's header block reached its blank line. libcurl takes a connection that
    // closes part way through the headers for the end of them and reports success.
    bool headers_ended = false;
    // RedirectLimits::Feed: the address connected to, and whether it must be a public one. When it
    // is none of the addresses the host was resolved to (and pinned to), a proxy was connected to,
    // and the host was judged by those addresses instead.
    std::function<bool(std::string_view)> const* is_public = nullptr;
    bool require_public = false;
    std::vector<std::string> const* host_addresses = nullptr;
    std::string connected_ip;
    bool through_proxy = false;
    bool address_refused = false;
    // download(): the sink, whether the current answer goes to it, and the error it gave.
    BodySink* sink = nullptr;
    int status = 0; // of the status line last read
    bool to_sink = false;
    std::optional<Error> sink_error;
};

// libcurl hands over the body already decoded from its content coding (send() asks for every coding
// it can undo), so the limit counts what would be kept, and a small compressed answer that unpacks
// to gigabytes stops at the limit too.
size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* exchange = static_cast<Exchange*>(user);
    size_t const n = size * count;
    exchange->pace.note_received(n);
    if (n > exchange->max_body - exchange->received) {
        exchange->too_large = true;
        return 0; // libcurl ends the transfer
    }
    exchange->received += n;
    if (!exchange->to_sink && exchange->sink) {
        exchange->body.append(data, n);
        return n;
    }
    if (!exchange->to_sink) {
        // A single-byte charset can triple a body in UTF-8: the limit holds for the text kept, and is
        // checked before more than one piece of it is decoded past the limit.
        if (!exchange->decoder)
            exchange->decoder.emplace(exchange->response.header("Content-Type").value_or(""));
        exchange->body += exchange->decoder->decode(std::string_view(data, n));
        if (exchange->body.size() > exchange->max_body) {
            exchange->too_large = true;
            return 0;
        }
        return n;
    }
    auto written = exchange->sink->write(std::string_view(data, n));
    if (!written) {
        exchange->sink_error = written.release_error();
        return 0;
    }
    return n;
}

HttpError too_large(size_t limit, std::string const& shown_url)
{
    HttpError error = failure(FailureKind::Other,
        "respuesta demasiado grande: más de " + std::to_string(limit) + " bytes (" + shown_url + ")");
    error.error.set_code(TOO_LARGE_CODE);
    return error;
}

// The status of a status line ("HTTP/1.1 200 OK"), or 0.
int status_of_line(std::string_view line)
{
    auto const space = line.find(' ');
    if (space == line.npos || line.size() < space + 4)
        return 0;
    int status = 0;
    for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9')
            return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

// The end of a final 2xx answer's headers: the sink learns of it before the body comes.
bool begin_sink(Exchange& exchange, std::string const& url)
{
    if (!exchange.sink || exchange.to_sink || exchange.status < 200 || exchange.status > 299)
        return true;
    Response head;
    head.status = exchange.status;
    head.reason = std::string(reason_phrase(exchange.status));
    head.headers = exchange.response.headers;
    head.url = url;
    auto begun = exchange.sink->begin(head);
    if (!begun) {
        exchange.sink_error = begun.release_error();
        return false;
    }
    exchange.to_sink = true;
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* exchange = static_cast<Exchange*>(user);
    exchange->pace.note_received(size * count);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // A status line opens a new answer (after a 100 Continue, say): only the last one's headers count.
    if (line.starts_with("HTTP/")) {
        exchange->response.headers.clear();
        exchange->headers_ended = false;
        exchange->status = status_of_line(line);
        return size * count;
    }
    if (line.empty()) {
        exchange->headers_ended = true;
        return begin_sink(*exchange, exchange->response.url) ? size * count : 0;
    }
    auto const colon = line.find(':');
    if (colon != line.npos && colon > 0)
        exchange->response.headers.emplace_back(
            std::string(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1))));
    return size * count;
}

// Ends a request whose server thinks longer than it may before the first byte of its answer, or
// whose answer then comes slower than the least rate.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent)
{
    auto& pace = static_cast<Exchange*>(user)->pace;
    auto const now = Clock::now();
    if (sent != pace.sent) {
        pace.sent = sent;
        pace.last_sent = now;
    }
    if (!pace.answer_began) {
        pace.too_slow = pace.first_byte.count() > 0 && now - pace.last_sent > pace.first_byte;
        return pace.too_slow ? 1 : 0;
    }
    if (pace.stall.count() == 0 || now - pace.span_start < pace.stall)
        return 0;
    if (pace.received - pace.received_at_span_start < pace.least_bytes) {
        pace.too_slow = true;
        return 1;
    }
    pace.span_start = now;
    pace.received_at_span_start = pace.received;
    return 0;
}

// Called once the connection is made or taken from the cache, before any byte of the request.
int on_connected(void* user, char* primary_ip, char*, int, int)
{
    auto* exchange = static_cast<Exchange*>(user);
    exchange->connected_ip = primary_ip ? primary_ip : "";
    auto const& addresses = *exchange->host_addresses;
    exchange->through_proxy = !addresses.empty()
        && std::find(addresses.begin(), addresses.end(), exchange->connected_ip) == addresses.end();
    if (exchange->require_public && !exchange->through_proxy && !(*exchange->is_public)(exchange->connected_ip)) {
        exchange->address_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// A host's addresses as text ("203.0.113.5", "2001:db8::1"), and for a host given by name the
// CURLOPT_RESOLVE entry that makes libcurl connect to those very addresses (so it resolves nothing
// itself). No addresses when the address does not parse or the name does not resolve.
struct HostAddresses {
    std::vector<std::string> addresses;
    std::string pin;
};

using Resolver = std::function<std::vector<std::string>(std::string const&, std::string const&)>;

std::vector<std::string> system_resolve(std::string const& name, std::string const& port)
{
    std::vector<std::string> out;
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), port.c_str(), &hints, &found) != 0)
        return out;
    for (addrinfo const* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        void const* raw = nullptr;
        if (a->ai_family == AF_INET)
            raw = &reinterpret_cast<sockaddr_in const*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6)
            raw = &reinterpret_cast<sockaddr_in6 const*>(a->ai_addr)->sin6_addr;
        if (raw && inet_ntop(a->ai_family, raw, text, sizeof text))
            out.emplace_back(text);
    }
    freeaddrinfo(found);
    return out;
}

// The resolver's answer, or nothing when it gave none within `limit`. It runs on a thread of its own,
// left to finish by itself when it takes longer: getaddrinfo cannot be interrupted, and a resolver
// that hangs must not hold the request past its limits.
std::optional<std::vector<std::string>> resolve_within(
    Resolver const& resolver, std::string const& name, std::string const& port, Clock::duration limit)
{
    auto task = std::make_shared<std::packaged_task<std::vector<std::string>()>>(
        [resolver, name, port] { return resolver(name, port); });
    auto answer = task->get_future();
    try {
        std::thread([task] { (*task)(); }).detach();
    } catch (std::system_error const&) {
        return std::nullopt;
    }
    if (answer.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return answer.get();
}

// Nothing when the name was not resolved within `limit`.
std::optional<HostAddresses> resolve_host(std::string const& url, Resolver const& resolver, Clock::duration limit)
{
    HostAddresses out;
    UrlHandle u;
    if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return out;
    auto host = u.get(CURLUPART_HOST);
    auto const port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!host || host->empty() || !port)
        return out;
    bool const bracketed = host->size() > 2 && host->front() == '[' && host->back() == ']';
    std::string const name = bracketed ? host->substr(1, host->size() - 2) : *host;
    unsigned char literal[16];
    bool const is_literal = inet_pton(AF_INET, name.c_str(), literal) == 1 || inet_pton(AF_INET6, name.c_str(), literal) == 1;
    auto found = is_literal ? std::optional(std::vector<std::string> { name }) : resolve_within(resolver, name, *port, limit);
    if (!found)
        return std::nullopt;
    for (auto& address : *found)
        if (std::find(out.addresses.begin(), out.addresses.end(), address) == out.addresses.end())
            out.addresses.push_back(std::move(address));
    if (!is_literal && !out.addresses.empty()) {
        out.pin = text::to_ascii_lower(name) + ":" + *port + ":";
        for (size_t i = 0; i < out.addresses.size(); ++i) {
            bool const v6 = out.addresses[i].find(':') != std::string::npos;
            out.pin += (i ? "," : "") + (v6 ? "[" + out.addresses[i] + "]" : out.addresses[i]);
        }
    }
    return out;
}

// How long the resolution of a request's host may take: what is left of the request's time, and no
// more than connecting may take (libcurl's own default of five minutes when no limit is set).
Clock::duration resolve_limit(Clock::time_point deadline, bool has_deadline, std::chrono::milliseconds connect_timeout)
{
    Clock::duration limit = connect_timeout.count() > 0 ? Clock::duration(connect_timeout) : std::chrono::minutes(5);
    if (has_deadline)
        limit = std::min(limit, deadline - Clock::now());
    return std::max(limit, Clock::duration::zero());
}

struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    bool append(std::string const& line)
    {
        auto* next = curl_slist_append(list, line.c_str());
        if (!next)
            return false;
        list = next;
        return true;
    }
};

} // namespace

struct Client::State {
    ClientOptions options;
    std::mutex mutex; // guards handle; one request at a time per client
    CURL* handle = nullptr;

    ~State()
    {
        if (handle)
            curl_easy_cleanup(handle);
    }

    // With RedirectLimits::Feed: the judge of public addresses, the resolver of host names, and what
    // one request must meet.
    std::function<bool(std::string_view)> is_public;
    Resolver resolver;
    struct Hop {
        bool require_public = false; // refuse a connection to an address that is not public
        HostAddresses host;          // the host's own addresses, which the connection is pinned to
        std::string connected_ip;    // out: the address the request was sent to
        bool through_proxy = false;  // out: whether that address was a proxy's
        // Whether the hop went to a public address: the one connected to, or through a proxy, every
        // address of the host.
        bool is_public(std::function<bool(std::string_view)> const& judge) const
        {
            if (!through_proxy)
                return judge(connected_ip);
            return std::all_of(host.addresses.begin(), host.addresses.end(), judge);
        }
    };

    // An address as error texts name it (ClientOptions::address_in_errors).
    std::string shown(std::string_view url) const
    {
        return options.address_in_errors == AddressInErrors::SchemeAndHost ? scheme_and_host(url) : redact_url(url);
    }

    // One request and its answer, no redirect followed. Caller holds mutex.
    Result<Response, HttpError> perform(
        Request const& request, std::chrono::milliseconds time_left, BodySink* sink, Hop& hop);
    // send() and download(): the request with the redirects the options allow. Caller holds mutex.
    Result<Response, HttpError> run(Request const& request, BodySink* sink);
};

Result<Response, HttpError> Client::State::perform(Request const& request, std::chrono::milliseconds time_left,
    BodySink* sink, Hop& hop)
{
    std::string const shown_url = shown(request.url);
    if (!is_token(request.method))
        return failure(FailureKind::Other, "método HTTP no válido: " + request.method);
    std::string const scheme = scheme_of(request.url);
    if (scheme != "http" && scheme != "https")
        return failure(FailureKind::Other, "esquema no admitido: " + shown_url);

    SList headers;
    for (auto const& [name, value] : request.headers) {
        if (!is_token(name) || !is_safe_header_value(value))
            return failure(FailureKind::Other, "cabecera HTTP no válida: " + name);
        // libcurl sends "Name;" as a header with an empty value; "Name:" would remove the header.
        if (!headers.append(value.empty() ? name + ";" : name + ": " + value))
            return failure(FailureKind::Other, "sin memoria para la petición");
    }
    // libcurl's own defaults that the caller did not ask for: a form content type on every body and
    // "Expect: 100-continue" on large ones.
    if (request.body && !has_header(request.headers, "Content-Type"))
        headers.append("Content-Type:");
    if (!has_header(request.headers, "Expect"))
        headers.append("Expect:");
    if (request.auth.kind != Authorization::Kind::None
        && (!is_safe_header_value(request.auth.user) || !is_safe_header_value(request.auth.secret)))
        return failure(FailureKind::Other, "credenciales no válidas para una cabecera HTTP");

    CURL* h = handle;
    curl_easy_reset(h);
    // Every option's result counts: libcurl refuses a string past its length limit (a token of
    // megabytes, say), and the request would otherwise go out without it, an Authorization header
    // among them. The first refusal ends the request before anything is sent.
    CURLcode refused = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (refused == CURLE_OK)
            refused = curl_easy_setopt(h, option, value);
    };
    char error_buffer[CURL_ERROR_SIZE] = {};
    size_t const max_body = std::min(options.max_body_bytes, request.max_body_bytes.value_or(options.max_body_bytes));
    Exchange exchange;
    exchange.max_body = max_body;
    exchange.sink = sink;
    exchange.response.url = request.url;

    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty())
        set(CURLOPT_CAINFO, options.ca_file.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_USERAGENT, options.user_agent.c_str());
    // send(): every encoding libcurl can undo. download() asks for none and undoes none unless the
    // request allows them, so the sink gets the bytes as the server sent them.
    if (!sink || request.coding == ContentCoding::Any)
        set(CURLOPT_ACCEPT_ENCODING, "");
    // A proxy's "200 Connection established" must not pass for the answer whose body the sink takes.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An announced length over the limit is refused before any of the body is read.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
    if (time_left.count() > 0)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(time_left.count()));
    if (options.connect_timeout.count() > 0)
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // libcurl's own low-speed limit counts the server's thinking before its first byte as a stall, and
    // lets a byte every second go on for ever: the pace is judged here instead.
    auto const first_byte = options.first_byte_timeout.count() > 0 ? options.first_byte_timeout : options.stall_timeout;
    if (first_byte.count() > 0 || options.stall_timeout.count() > 0) {
        exchange.pace.first_byte = first_byte;
        exchange.pace.stall = options.stall_timeout;
        auto const seconds = std::max<uint64_t>(1, uint64_t(std::chrono::ceil<std::chrono::seconds>(options.stall_timeout).count()));
        exchange.pace.least_bytes = std::max<uint64_t>(1, seconds * options.stall_bytes_per_second);
        exchange.pace.last_sent = Clock::now();
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, on_progress);
        set(CURLOPT_XFERINFODATA, &exchange);
    }

    if (request.method == "GET" && !request.body) {
        set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD" && !request.body) {
        set(CURLOPT_NOBODY, 1L);
    } else if (request.body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        set(CURLOPT_POSTFIELDS, request.body->data());
        if (request.method != "POST")
            set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    set(CURLOPT_HTTPHEADER, headers.list);

    switch (request.auth.kind) {
    case Authorization::Kind::None:
        break;
    case Authorization::Kind::Basic:
        set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        set(CURLOPT_USERNAME, request.auth.user.c_str());
        set(CURLOPT_PASSWORD, request.auth.secret.c_str());
        break;
    case Authorization::Kind::Bearer:
        set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
        set(CURLOPT_XOAUTH2_BEARER, request.auth.secret.c_str());
        break;
    }

    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &exchange);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &exchange);
    SList pins;
    if (options.redirect_limits == RedirectLimits::Feed) {
        exchange.is_public = &is_public;
        exchange.require_public = hop.require_public;
        exchange.host_addresses = &hop.host.addresses;
        set(CURLOPT_PREREQFUNCTION, on_connected);
        set(CURLOPT_PREREQDATA, &exchange);
        if (!hop.host.pin.empty()) {
            if (!pins.append(hop.host.pin))
                return failure(FailureKind::Other, "sin memoria para la petición");
            set(CURLOPT_RESOLVE, pins.list);
        }
    }
    if (refused != CURLE_OK) {
        (void)curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        (void)curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        (void)curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
        return failure(FailureKind::Other,
            "petición HTTP no válida (" + shown_url + "): " + std::string(curl_easy_strerror(refused)));
    }

    CURLcode const code = curl_easy_perform(h);
    hop.connected_ip = exchange.connected_ip;
    hop.through_proxy = exchange.through_proxy;
    // Nothing of this request may leak into the next one on this handle: the buffers above die here.
    (void)curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    (void)curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    (void)curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    if (code != CURLE_OK) {
        if (exchange.address_refused)
            return failure(FailureKind::Other,
                "redirección de una dirección pública a una de la red local rechazada (" + shown_url + ")");
        if (exchange.sink_error)
            return HttpError { FailureKind::Other, std::move(*exchange.sink_error), Delivery::MaybeReceived };
        if (exchange.too_large || code == CURLE_FILESIZE_EXCEEDED)
            return too_large(max_body, shown_url);
        long sent = 0; // bytes of the request that went out
        curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
        auto const delivery = sent > 0 ? Delivery::MaybeReceived : Delivery::NotSent;
        if (exchange.pace.too_slow) {
            Error error = zeltocal::fail(std::string(summary_of(FailureKind::Timeout, code)) + " (" + shown_url + ")");
            error.caused_by(exchange.pace.answer_began ? "la respuesta se detuvo o llega demasiado despacio"
                                                       : "el servidor no empezó a responder a tiempo");
            return HttpError { FailureKind::Timeout, std::move(error), delivery };
        }
        FailureKind const kind = classify(code);
        std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
        Error error = zeltocal::fail(std::string(summary_of(kind, code)) + " (" + shown_url + ")");
        error.caused_by(redact_url(detail));
        return HttpError { kind, std::move(error), delivery };
    }

    if (!exchange.headers_ended) {
        // The server went away while writing its headers: whatever it said so far is no answer, and
        // it may have acted on the request.
        Error error = zeltocal::fail(std::string(summary_of(FailureKind::Interrupted, code)) + " (" + shown_url + ")");
        error.caused_by("cabeceras de la respuesta incompletas");
        return HttpError { FailureKind::Interrupted, std::move(error), Delivery::MaybeReceived };
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.status = static_cast<int>(status);
    exchange.response.reason = std::string(reason_phrase(exchange.response.status));
    // A 2xx answer whose headers never ended in a blank line (HTTP/0.9, say) still reaches the sink.
    if (!begin_sink(exchange, request.url))
        return HttpError { FailureKind::Other, std::move(*exchange.sink_error), Delivery::MaybeReceived };
    if (exchange.decoder)
        exchange.body += exchange.decoder->finish();
    if (exchange.body.size() > max_body)
        return too_large(max_body, shown_url);
    exchange.response.body = std::move(exchange.body);
    return std::move(exchange.response);
}

Client::Client(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

ClientOptions const& Client::options() const { return m_state->options; }

Result<Client> Client::open(ClientOptions options)
{
    if (options.timeout.count() < 0 || options.connect_timeout.count() < 0 || options.stall_timeout.count() < 0
        || options.max_redirects < 0
        || options.max_body_bytes == 0)
        return zeltocal::fail("opciones del cliente HTTP no válidas");
    if (!global_init())
        return zeltocal::fail("no se pudo iniciar la biblioteca HTTP");
    auto state = std::make_unique<State>();
    state->is_public = options.is_public_address ? options.is_public_address
                                                 : std::function<bool(std::string_view)>(is_public_address);
    state->resolver = options.resolve ? options.resolve : Resolver(system_resolve);
    state->options = std::move(options);
    state->handle = curl_easy_init();
    if (!state->handle)
        return zeltocal::fail("no se pudo iniciar la biblioteca HTTP");
    return Client(std::move(state));
}

Result<Response, HttpError> Client::send(Request const& request) const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->run(request, nullptr);
}

Result<Response, HttpError> Client::download(Request const& request, BodySink& sink) const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->run(request, &sink);
}

Result<Response, HttpError> Client::State::run(Request const& request, BodySink* sink)
{
    bool const has_deadline = options.timeout.count() > 0 || thread_deadline;
    auto deadline = options.timeout.count() > 0 ? Clock::now() + options.timeout : Clock::time_point::max();
    if (thread_deadline)
        deadline = std::min(deadline, *thread_deadline);

    bool const feed = options.redirect_limits == RedirectLimits::Feed;
    // Feeds: whether the first address connected to was public, which binds every redirect after it.
    std::optional<bool> started_public;
    Request current = request;
    for (int redirects = 0;; ++redirects) {
        std::chrono::milliseconds time_left { 0 };
        if (has_deadline) {
            time_left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (time_left.count() <= 0)
                return failure(FailureKind::Timeout, "tiempo de espera agotado (" + shown(current.url) + ")");
        }
        Hop hop;
        hop.require_public = started_public.value_or(false);
        if (feed) {
            // A proxy (named by the environment, as libcurl reads it) is what the connection reaches
            // then, never the host: the host is judged by its own addresses, before anything is sent.
            auto resolved = resolve_host(current.url, resolver, resolve_limit(deadline, has_deadline, options.connect_timeout));
            if (!resolved)
                return failure(FailureKind::Timeout,
                    "tiempo de espera agotado (" + shown(current.url) + "): el nombre del servidor no se resolvió a tiempo");
            hop.host = std::move(*resolved);
            bool const all_public = !hop.host.addresses.empty()
                && std::all_of(hop.host.addresses.begin(), hop.host.addresses.end(), is_public);
            if (hop.require_public && !all_public)
                return failure(FailureKind::Other,
                    "redirección de una dirección pública a una de la red local rechazada (" + shown(current.url) + ")");
        }
        auto answer = perform(current, time_left, sink, hop);
        if (!answer)
            return answer;
        if (feed && !started_public)
            started_public = hop.is_public(is_public);
        if (options.redirects == RedirectPolicy::Caller || !is_redirect(answer->status))
            return answer;
        auto const location = answer->header("Location");
        if (!location)
            return answer;
        if (redirects >= options.max_redirects)
            return failure(FailureKind::Other, "demasiadas redirecciones");

        // A user and password written into the address are credentials too: libcurl sends them.
        bool const credentials = current.auth.kind != Authorization::Kind::None
            || has_header(current.headers, "Authorization") || redact_url(current.url) != current.url;
        auto target = redirect_target(current.url, *location,
            credentials ? Credentials::Sent : Credentials::None);
        if (!target) {
            // Its causes name the target whole.
            if (options.address_in_errors == AddressInErrors::SchemeAndHost)
                return failure(FailureKind::Other, target.error().message() + " (" + shown(current.url) + ")");
            return HttpError { FailureKind::Other, target.release_error() };
        }
        // Whoever sits on a plain leg could put anything into the calendar that the feed fills.
        if (feed && scheme_of(current.url) == "https" && scheme_of(*target) != "https")
            return failure(FailureKind::Other, "redirección de https a http rechazada (" + shown(current.url) + ")");

        // 303 turns every method but HEAD into GET; 301 and 302 do so for POST, as browsers do.
        // 307 and 308 repeat the request as it was.
        int const status = answer->status;
        if ((status == 303 && current.method != "HEAD") || ((status == 301 || status == 302) && current.method == "POST")) {
            current.method = "GET";
            current.body.reset();
            remove_header(current.headers, "Content-Type");
            remove_header(current.headers, "Content-Length");
        }
        bool const same_origin = static_cast<bool>(check_credential_target(current.url, *target, CredentialReach::Origin));
        // A body repeated elsewhere (an event's text under a 307 or 308) would hand what the person
        // wrote to a host nobody chose: the redirect is not followed.
        if (current.body && !same_origin)
            return failure(FailureKind::Other,
                "redirección a otro origen con el cuerpo de la petición rechazada (" + shown(current.url) + ")");
        // Credentials belong to the origin they were given for.
        if (!same_origin) {
            current.auth = {};
            remove_header(current.headers, "Authorization");
            remove_header(current.headers, "Cookie");
        }
        current.url = target.release_value();
    }
}

DeadlineScope::DeadlineScope(std::chrono::steady_clock::time_point deadline)
    : m_outer(thread_deadline)
{
    thread_deadline = m_outer ? std::min(*m_outer, deadline) : deadline;
}

DeadlineScope::~DeadlineScope() { thread_deadline = m_outer; }

bool DeadlineScope::expired() { return thread_deadline && Clock::now() >= *thread_deadline; }

std::string scheme_and_host(std::string_view url)
{
    UrlHandle u;
    if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {};
    auto const scheme = u.get(CURLUPART_SCHEME);
    auto const host = u.get(CURLUPART_HOST);
    if (!scheme || !host)
        return {};
    std::string out = text::to_ascii_lower(*scheme) + "://" + text::to_ascii_lower(*host);
    if (auto const port = u.get(CURLUPART_PORT))
        out += ":" + *port;
    return out;
}

bool is_public_address(std::string_view ip)
{
    std::string const text(ip);
    unsigned char a[16];
    auto v4_public = [](unsigned char const* b) {
        uint32_t const x = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        struct Range {
            uint32_t net, mask;
        };
        static constexpr Range closed[] = {
            { 0x00000000, 0xFF000000 }, // 0/8 "this network"
            { 0x0A000000, 0xFF000000 }, // 10/8
            { 0x64400000, 0xFFC00000 }, // 100.64/10 shared
            { 0x7F000000, 0xFF000000 }, // 127/8 loopback
            { 0xA9FE0000, 0xFFFF0000 }, // 169.254/16 link-local
            { 0xAC100000, 0xFFF00000 }, // 172.16/12
            { 0xC0000000, 0xFFFFFF00 }, // 192.0.0/24 protocol assignments
            { 0xC0A80000, 0xFFFF0000 }, // 192.168/16
            { 0xC6120000, 0xFFFE0000 }, // 198.18/15 benchmarking
            { 0xE0000000, 0xE0000000 }, // 224/3 multicast, reserved and broadcast
        };
        for (auto const& r : closed)
            if ((x & r.mask) == r.net)
                return false;
        return true;
    };
    if (inet_pton(AF_INET, text.c_str(), a) == 1)
        return v4_public(a);
    if (inet_pton(AF_INET6, text.c_str(), a) != 1)
        return false;
    static constexpr unsigned char mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF };
    static constexpr unsigned char nat64[12] = { 0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0 };
    if (std::equal(mapped, mapped + 12, a) || std::equal(nat64, nat64 + 12, a))
        return v4_public(a + 12);
    bool const zero_prefix = std::all_of(a, a + 15, [](unsigned char b) { return b == 0; });
    if (zero_prefix)
        return false; // :: and ::1
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80)
        return false; // fe80::/10 link-local
    if ((a[0] & 0xFE) == 0xFC)
        return false; // fc00::/7 unique local
    if (a[0] == 0xFF)
        return false; // multicast
    return true;
}

std::string origin_of(std::string_view url)
{
    UrlHandle u;
    if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return {};
    std::string host = text::to_ascii_lower(u.get(CURLUPART_HOST).value_or(""));
    // libcurl hands an IPv6 address's zone apart from the host: "[fe80::1%25a0]" and "[fe80::1%25b0]"
    // are neighbours on two different links, and so two origins. The zone's own spelling is kept as
    // written (interface names are case-sensitive); "%25" is how an address writes the "%".
    if (auto const zone = u.get(CURLUPART_ZONEID); zone && !zone->empty() && host.ends_with(']'))
        host.insert(host.size() - 1, "%25" + *zone);
    return u.get(CURLUPART_SCHEME).value_or("") + "://" + host + ":" + u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}

} // namespace zeltocal_core::http
