/*
 * Takes addresses apart and rebuilds them through libcurl's URL API. Each address function parses
 * its text afresh into a handle of its own, and load is the common gate that turns away text
 * without a host before a part is read or replaced. The helpers at the end work on plain bytes and
 * parse nothing.
 */
#include "provider/url.h"

#include <zeltocal_core/http.h>

#include "http/url_handle.h"

#include <curl/curl.h>

namespace zeltocal_core::provider::url {

namespace {

using Handle = http::UrlHandle;
using http::take_curl_string;

zeltocal::Error bad(std::string_view text) { return zeltocal::fail("dirección no válida: " + http::redact_url(text)); }

zeltocal::Result<void> load(Handle& h, std::string_view text)
{
    if (!h.handle)
        return zeltocal::fail("sin memoria para analizar una dirección");
    // The string_view need not end in a NUL, which libcurl expects, hence the temporary string.
    if (curl_url_set(h.handle, CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return bad(text);
    char* host = nullptr;
    if (curl_url_get(h.handle, CURLUPART_HOST, &host, 0) != CURLUE_OK || take_curl_string(host).empty())
        return bad(text);
    return {};
}

} // namespace

zeltocal::Result<std::string> parse(std::string_view text)
{
    Handle h;
    ZC_TRY(load(h, text));
    char* out = nullptr;
    if (curl_url_get(h.handle, CURLUPART_URL, &out, 0) != CURLUE_OK)
        return bad(text);
    return take_curl_string(out);
}

zeltocal::Result<std::string> path(std::string_view text)
{
    Handle h;
    ZC_TRY(load(h, text));
    char* out = nullptr;
    if (curl_url_get(h.handle, CURLUPART_PATH, &out, 0) != CURLUE_OK)
        return bad(text);
    std::string p = take_curl_string(out);
    return p.empty() ? std::string("/") : p;
}

std::optional<std::string> host(std::string_view text)
{
    Handle h;
    if (!load(h, text))
        return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(h.handle, CURLUPART_HOST, &out, 0) != CURLUE_OK)
        return std::nullopt;
    return take_curl_string(out);
}

zeltocal::Result<std::string> with_path(std::string_view text, std::string_view new_path)
{
    Handle h;
    ZC_TRY(load(h, text));
    // Without CURLU_URLENCODE the path is taken as given, so new_path must already be
    // percent-escaped. A query in the address stays.
    if (curl_url_set(h.handle, CURLUPART_PATH, std::string(new_path).c_str(), 0) != CURLUE_OK)
        return bad(text);
    char* out = nullptr;
    if (curl_url_get(h.handle, CURLUPART_URL, &out, 0) != CURLUE_OK)
        return bad(text);
    return take_curl_string(out);
}

std::string_view strip_trailing_slashes(std::string_view text)
{
    // Text made of slashes alone ends up empty. The result still points into the caller's text.
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

bool is_usable_header_value(std::string_view value)
{
    // CR and LF fail here, so a value cannot end its header line early; an empty value passes.
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E)))
            return false;
    return true;
}

std::string first_characters(std::string_view text, size_t n)
{
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only bytes that begin a character are counted. For "añb" and n = 2, a and ñ bring count
        // to 2, then b finds count equal to n, so the cut falls after both bytes of ñ.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == n)
            return std::string(text.substr(0, i));
    }
    return std::string(text);
}

} // namespace zeltocal_core::provider::url
