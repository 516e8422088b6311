#pragma once

// The one owner of libcurl's address parser in the core: the HTTP client's helpers and the providers
// take addresses apart with it.

#include <curl/curl.h>

#include <optional>
#include <string>

namespace zeltocal_core::http {

// A parser handle, freed when it goes; `handle` is null when libcurl had no memory for it.
struct UrlHandle {
    CURLU* handle = curl_url();
    UrlHandle() = default;
    ~UrlHandle() { curl_url_cleanup(handle); }
    UrlHandle(UrlHandle const&) = delete;
    UrlHandle& operator=(UrlHandle const&) = delete;

    // The part, or nothing when the address has none.
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const
    {
        char* out = nullptr;
        if (!handle || curl_url_get(handle, part, &out, flags) != CURLUE_OK || !out)
            return std::nullopt;
        std::string text = out;
        curl_free(out);
        return text;
    }
};

// A string libcurl allocated, as a std::string (empty for null), freed.
inline std::string take_curl_string(char* s)
{
    std::string out = s ? s : "";
    curl_free(s);
    return out;
}

} // namespace zeltocal_core::http
