// Status phrases, body decoding and URL helpers of the HTTP client: everything that needs no socket.

#include <zeltocal_core/http.h>
#include <zeltocal_core/http_form.h>

#include "http/url_handle.h"

#include <zeltocal/text.h>

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <memory>

namespace zeltocal_core::http {

namespace text = zeltocal::text;

std::string_view reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}

std::string status_line(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

std::optional<std::string> Response::header(std::string_view name) const
{
    for (auto const& [n, v] : headers)
        if (text::iequals_ascii(n, name))
            return v;
    return std::nullopt;
}

std::string Response::status_line() const { return http::status_line(status); }

namespace {

// Code points of windows-1252 bytes 0x80-0x9F; the five bytes the code page leaves undefined map to
// the C1 control of the same value, as browsers decode them.
constexpr std::array<char16_t, 32> windows_1252_high = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152,
    0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122,
    0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decode_windows_1252(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (char ch : bytes) {
        auto const b = static_cast<unsigned char>(ch);
        if (b < 0x80)
            out += ch;
        else if (b < 0xA0)
            text::append_utf8(out, windows_1252_high[b - 0x80]);
        else
            text::append_utf8(out, b);
    }
    return out;
}

enum class Endian { Little, Big };

std::string decode_utf16(std::string_view bytes, Endian endian)
{
    std::string out;
    out.reserve(bytes.size());
    auto unit_at = [&](size_t i) -> char16_t {
        auto const a = static_cast<unsigned char>(bytes[i]);
        auto const b = static_cast<unsigned char>(bytes[i + 1]);
        return endian == Endian::Little ? char16_t(a | (b << 8)) : char16_t((a << 8) | b);
    };
    size_t i = 0;
    while (i + 1 < bytes.size()) {
        char16_t const u = unit_at(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < bytes.size()) {
                char16_t const low = unit_at(i);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    i += 2;
                    text::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                    continue;
                }
            }
            text::append_utf8(out, 0xFFFD);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            text::append_utf8(out, 0xFFFD);
        } else {
            text::append_utf8(out, u);
        }
    }
    if (i < bytes.size()) // an odd byte at the end
        text::append_utf8(out, 0xFFFD);
    return out;
}

bool is_western_single_byte(std::string_view label)
{
    static constexpr std::string_view labels[] = {
        "us-ascii", "ascii", "ansi_x3.4-1968", "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1",
        "windows-1252", "cp1252", "x-cp1252", "cp819", "ibm819", "iso-ir-100", "csisolatin1",
    };
    for (auto l : labels)
        if (label == l)
            return true;
    return false;
}

// Whether the first bytes of a body are a start of `whole` that it does not hold all of yet.
bool could_become(std::string_view head, std::string_view whole)
{
    return head.size() < whole.size() && whole.starts_with(head);
}

// Whether a Content-Type names an XML media type (application/xml, text/xml, or any "+xml" type).
bool is_xml_media_type(std::string_view content_type)
{
    std::string const type = text::to_ascii_lower(text::trim(content_type.substr(0, content_type.find(';'))));
    return type == "application/xml" || type == "text/xml" || type.ends_with("+xml");
}

// The longest XML declaration looked for at the start of a body; one that does not end within it
// names no encoding.
constexpr size_t max_xml_declaration = 1024;

// The value of the encoding pseudo-attribute of an XML declaration ("<?xml version="1.0"
// encoding="ISO-8859-1"?>"), lower-cased; empty when it names none.
std::string declared_encoding(std::string_view declaration)
{
    size_t at = 5; // past "<?xml"
    for (;;) {
        at = declaration.find("encoding", at);
        if (at == std::string_view::npos)
            return {};
        // A whole pseudo-attribute name: white space before it, then "=" and a quoted value.
        bool const whole = at > 0 && std::string_view(" \t\r\n").find(declaration[at - 1]) != std::string_view::npos;
        at += 8;
        if (!whole)
            continue;
        std::string_view rest = text::trim_start(declaration.substr(at));
        if (!rest.starts_with('='))
            return {};
        rest = text::trim_start(rest.substr(1));
        if (rest.empty() || (rest.front() != '"' && rest.front() != '\''))
            return {};
        size_t const close = rest.find(rest.front(), 1);
        if (close == std::string_view::npos)
            return {};
        return text::to_ascii_lower(rest.substr(1, close - 1));
    }
}

} // namespace

std::string charset_of(std::string_view content_type)
{
    for (auto param : text::split(content_type, ';')) {
        param = text::trim(param);
        auto const eq = param.find('=');
        if (eq == std::string_view::npos)
            continue;
        if (!text::iequals_ascii(text::trim(param.substr(0, eq)), "charset"))
            continue;
        auto value = text::trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return text::to_ascii_lower(text::trim(value));
    }
    return {};
}

BodyDecoder::BodyDecoder(std::string_view content_type)
    : m_label(charset_of(content_type))
    , m_sniff_xml(m_label.empty() && is_xml_media_type(content_type))
{
}

// An XML document whose media type names no charset names its encoding itself: UTF-16 by the
// pattern of its first characters, else its declaration's encoding, of which the single-byte
// Western ones are taken (any other, or none, is UTF-8: a declaration written in single bytes cannot
// be in UTF-16). False while the declaration may still be incomplete and more bytes may come.
bool BodyDecoder::choose_by_declaration(bool more_coming)
{
    std::string_view const head = m_carry;
    std::string_view const little = { "<\0?\0", 4 };
    std::string_view const big = { "\0<\0?", 4 };
    std::string_view const open = "<?xml";
    if (more_coming && (could_become(head, little) || could_become(head, big) || could_become(head, open)))
        return false;
    if (head.starts_with(little)) {
        m_kind = Kind::Utf16Little;
        return true;
    }
    if (head.starts_with(big)) {
        m_kind = Kind::Utf16Big;
        return true;
    }
    if (head.starts_with(open)) {
        size_t const end = head.substr(0, max_xml_declaration).find("?>");
        if (end == std::string_view::npos && more_coming && head.size() < max_xml_declaration)
            return false;
        if (end != std::string_view::npos) {
            std::string encoding = declared_encoding(head.substr(0, end));
            if (is_western_single_byte(encoding))
                m_label = std::move(encoding);
        }
    }
    m_kind = kind_of_label();
    return true;
}

// Which decoder the body needs: a byte-order mark decides first (and is dropped), else the charset,
// else (for XML without one) the document itself. False while the first bytes may still become a
// mark or a declaration.
bool BodyDecoder::choose(bool more_coming)
{
    std::string_view const head = m_carry;
    if (more_coming
        && (could_become(head, "\xEF\xBB\xBF") || could_become(head, "\xFF\xFE") || could_become(head, "\xFE\xFF")))
        return false;
    if (head.starts_with("\xEF\xBB\xBF")) {
        m_kind = Kind::Utf8;
        m_carry.erase(0, 3);
    } else if (head.starts_with("\xFF\xFE")) {
        m_kind = Kind::Utf16Little;
        m_carry.erase(0, 2);
    } else if (head.starts_with("\xFE\xFF")) {
        m_kind = Kind::Utf16Big;
        m_carry.erase(0, 2);
    } else if (m_sniff_xml) {
        return choose_by_declaration(more_coming);
    } else {
        m_kind = kind_of_label();
    }
    return true;
}

std::string BodyDecoder::decode(std::string_view bytes)
{
    m_carry.append(bytes);
    if (m_kind == Kind::Undecided && !choose(true))
        return {};
    std::string_view const all = m_carry;
    // How much of the carry decodes now: a sequence cut by the end of the piece waits for the rest.
    size_t ready = all.size();
    switch (m_kind) {
    case Kind::Undecided:
    case Kind::Western:
        break;
    case Kind::Utf8:
        // The last lead byte, when the bytes after it are fewer than its sequence needs. Everything
        // before a lead byte decodes alike whatever follows it.
        for (size_t back = 1; back <= std::min<size_t>(3, all.size()); ++back) {
            auto const b = static_cast<unsigned char>(all[all.size() - back]);
            if (b < 0x80)
                break;
            if (b >= 0xC0) {
                size_t const length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
                if (length > back)
                    ready = all.size() - back;
                break;
            }
        }
        break;
    case Kind::Utf16Little:
    case Kind::Utf16Big: {
        ready = all.size() - all.size() % 2;
        if (ready >= 2) {
            auto const a = static_cast<unsigned char>(all[ready - 2]);
            auto const b = static_cast<unsigned char>(all[ready - 1]);
            unsigned const unit = m_kind == Kind::Utf16Little ? unsigned(a | (b << 8)) : unsigned((a << 8) | b);
            if (unit >= 0xD800 && unit <= 0xDBFF) // a high surrogate waits for its partner
                ready -= 2;
        }
        break;
    }
    }
    std::string out = decode_ready(all.substr(0, ready));
    m_carry.erase(0, ready);
    return out;
}

std::string BodyDecoder::finish()
{
    if (m_kind == Kind::Undecided) // too short for a mark or a whole declaration: what is there decides
        choose(false);
    std::string out = decode_ready(m_carry);
    m_carry.clear();
    return out;
}

BodyDecoder::Kind BodyDecoder::kind_of_label() const
{
    if (is_western_single_byte(m_label))
        return Kind::Western;
    if (m_label == "utf-16le" || m_label == "utf-16")
        return Kind::Utf16Little;
    if (m_label == "utf-16be")
        return Kind::Utf16Big;
    return Kind::Utf8;
}

std::string BodyDecoder::decode_ready(std::string_view bytes) const
{
    switch (m_kind) {
    case Kind::Western:
        return decode_windows_1252(bytes);
    case Kind::Utf16Little:
        return decode_utf16(bytes, Endian::Little);
    case Kind::Utf16Big:
        return decode_utf16(bytes, Endian::Big);
    case Kind::Undecided:
    case Kind::Utf8:
        break;
    }
    return text::decode_utf8_lossy(bytes);
}

std::string decode_body(std::string_view bytes, std::string_view content_type)
{
    BodyDecoder decoder(content_type);
    std::string out = decoder.decode(bytes);
    out += decoder.finish();
    return out;
}

std::string percent_encode(std::string_view input)
{
    // "." and ".." would be dot segments, which libcurl and servers remove from a path: an id ".."
    // would name the collection above the object.
    if (input == "." || input == "..")
        return input.size() == 1 ? "%2E" : "%2E%2E";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(input.size());
    for (char ch : input) {
        auto const b = static_cast<unsigned char>(ch);
        bool const keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-'
            || b == '.' || b == '_' || b == '~';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

std::string form_encode(std::vector<std::pair<std::string, std::string>> const& fields)
{
    // The application/x-www-form-urlencoded serializer of the URL standard: letters, digits and
    // "*-._" stay, a space becomes "+", every other byte "%XX".
    static constexpr char hex[] = "0123456789ABCDEF";
    auto append = [](std::string& out, std::string_view text) {
        for (char ch : text) {
            auto const b = static_cast<unsigned char>(ch);
            bool const keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')
                || b == '*' || b == '-' || b == '.' || b == '_';
            if (keep) {
                out += ch;
            } else if (b == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[b >> 4];
                out += hex[b & 0xF];
            }
        }
    };
    std::string out;
    for (auto const& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        append(out, name);
        out += '=';
        append(out, value);
    }
    return out;
}

namespace {

// "+" as a space and "%XX" as its byte; a "%" without two hex digits stays as it is. Then UTF-8 with
// every invalid sequence replaced.
std::string form_unescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && text::hex_digit_value(text[i + 1]) >= 0 && text::hex_digit_value(text[i + 2]) >= 0) {
            out += char(text::hex_digit_value(text[i + 1]) * 16 + text::hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return text::decode_utf8_lossy(out);
}

} // namespace

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (auto piece : text::split(text, '&')) {
        if (piece.empty())
            continue;
        auto const eq = piece.find('=');
        auto const name = piece.substr(0, eq);
        auto const value = eq == std::string_view::npos ? std::string_view {} : piece.substr(eq + 1);
        out.emplace_back(form_unescape(name), form_unescape(value));
    }
    return out;
}

std::string redact_url(std::string_view url)
{
    auto const scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(url);
    size_t const authority = scheme_end + 3;
    size_t const authority_end = url.find_first_of("/?#", authority);
    auto const host_part = url.substr(authority, authority_end == std::string_view::npos ? url.npos
                                                                                      : authority_end - authority);
    auto const at = host_part.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    std::string out(url.substr(0, authority));
    out += url.substr(authority + at + 1);
    return out;
}

namespace {

// Resolves a reference against a base; the scheme of the result lower-cased in `scheme`.
zeltocal::Result<std::string> resolve(std::string_view base, std::string_view reference, std::string* scheme)
{
    UrlHandle url;
    if (!url.handle)
        return zeltocal::fail("sin memoria para analizar una dirección");
    // Schemes libcurl does not know must still parse, so that they are refused by name below rather
    // than by a vaguer parse failure.
    unsigned const flags = CURLU_NON_SUPPORT_SCHEME;
    if (curl_url_set(url.handle, CURLUPART_URL, std::string(base).c_str(), flags) != CURLUE_OK)
        return zeltocal::fail("dirección no válida: " + redact_url(base));
    if (curl_url_set(url.handle, CURLUPART_URL, std::string(reference).c_str(), flags) != CURLUE_OK)
        return zeltocal::fail("dirección no válida: " + redact_url(reference));
    char* out = nullptr;
    if (curl_url_get(url.handle, CURLUPART_URL, &out, 0) != CURLUE_OK)
        return zeltocal::fail("dirección no válida: " + redact_url(reference));
    std::string joined = take_curl_string(out);
    if (scheme) {
        char* s = nullptr;
        if (curl_url_get(url.handle, CURLUPART_SCHEME, &s, 0) != CURLUE_OK)
            return zeltocal::fail("dirección no válida: " + redact_url(reference));
        *scheme = text::to_ascii_lower(take_curl_string(s));
    }
    return joined;
}

} // namespace

zeltocal::Result<std::string> join_url(std::string_view base, std::string_view reference)
{
    return resolve(base, reference, nullptr);
}

zeltocal::Result<std::string> redirect_target(std::string_view from_url, std::string_view location,
    Credentials credentials)
{
    std::string scheme;
    auto target = resolve(from_url, text::trim(location), &scheme);
    if (!target)
        return zeltocal::fail("redirección no válida").caused_by(target.error().to_string());
    if (scheme != "http" && scheme != "https")
        return zeltocal::fail("redirección a un esquema no admitido").caused_by(scheme);
    bool const from_https = text::istarts_with_ascii(text::trim(from_url), "https:");
    if (from_https && scheme == "http" && credentials == Credentials::Sent)
        return zeltocal::fail("redirección de https a http rechazada").caused_by(redact_url(*target));
    return target;
}

} // namespace zeltocal_core::http
