// The decoding of answer bodies and the judgement of redirects. The first byte chooses; the rest is
// cut at LF into the pieces each function takes. A decoded body is always UTF-8, and a redirect
// that is allowed leads to http or https, never from https down to http with credentials.

#include "fuzz_target.h"

#include <zeltocal/text.h>
#include <zeltocal_core/http.h>

#include <string>

namespace http = zeltocal_core::http;

namespace {

std::pair<std::string_view, std::string_view> split_at_lf(std::string_view text)
{
    size_t const lf = text.find('\n');
    if (lf == std::string_view::npos)
        return { text, {} };
    return { text.substr(0, lf), text.substr(lf + 1) };
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && zeltocal::text::iequals_ascii(s.substr(0, prefix.size()), prefix);
}

void check_redirect(std::string_view text, http::Credentials credentials)
{
    auto const [from, location] = split_at_lf(text);
    auto const target = http::redirect_target(from, location, credentials);
    if (target.is_error())
        return;
    auto const& to = target.value();
    ZC_FUZZ_CHECK(starts_with_ascii_ci(to, "http://") || starts_with_ascii_ci(to, "https://"));
    if (credentials == http::Credentials::Sent && starts_with_ascii_ci(from, "https:"))
        ZC_FUZZ_CHECK(starts_with_ascii_ci(to, "https://"));
}

} // namespace

ZC_FUZZ_TARGET(http_body)
{
    if (size == 0)
        return 0;
    std::string_view const text = zeltocal_fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        auto const [content_type, body] = split_at_lf(text);
        ZC_FUZZ_CHECK(zeltocal::text::is_valid_utf8(http::decode_body(body, content_type)));
        break;
    }
    case 1:
        check_redirect(text, http::Credentials::Sent);
        break;
    case 2:
        check_redirect(text, http::Credentials::None);
        break;
    default: {
        auto const [base, reference] = split_at_lf(text);
        if (auto const joined = http::join_url(base, reference); joined.has_value())
            ZC_FUZZ_CHECK(!joined.value().empty());
        http::redact_url(text);
        break;
    }
    }
    return 0;
}
