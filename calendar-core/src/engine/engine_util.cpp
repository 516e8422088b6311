#include "engine/engine_util.h"

#include "json/json_text.h"

#include <zeltocal/text.h>
#include <zeltocal_core/engine/engine.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zeltocal_core::engine {

std::string valid_text(std::string_view text)
{
    if (zeltocal::text::is_valid_utf8(text))
        return std::string(text);
    return zeltocal::text::decode_utf8_lossy(text);
}

std::optional<std::string> property_value(model::Event const& event, std::string_view name)
{
    for (auto const& p : event.properties) {
        if (p.name == name)
            return p.value;
    }
    return std::nullopt;
}

std::string unicode_lower(std::string_view text)
{
    std::string valid = valid_text(text);
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), int32_t(valid.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::optional<std::string> config_string(std::string_view config_json, std::string_view key)
{
    return json_string_member(config_json, key);
}

} // namespace zeltocal_core::engine
