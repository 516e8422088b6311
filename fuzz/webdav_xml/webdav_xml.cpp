// The WebDAV XML reader: any body gives a tree no deeper than max_depth or an error, and a text put
// into a request body through xml::escape reads back as itself.

#include "fuzz_target.h"

#include <zeltocal/text.h>
#include <zeltocal_core/provider/xml.h>

#include <algorithm>
#include <string>

namespace xml = zeltocal_core::provider::xml;

namespace {

size_t depth_of(xml::Element const& e)
{
    size_t deepest = 0;
    for (auto const& child : e.children)
        deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
}

} // namespace

ZC_FUZZ_TARGET(webdav_xml)
{
    std::string_view const body = zeltocal_fuzz::as_text(data, size);
    auto const tree = xml::parse(body);
    if (tree.has_value()) {
        auto const& root = tree.value();
        ZC_FUZZ_CHECK(depth_of(root) <= xml::max_depth);
        ZC_FUZZ_CHECK(zeltocal::text::is_valid_utf8(root.text));
        root.find("DAV:", "href");
        root.find_text("DAV:", "sync-token");
    }

    // Characters XML allows in text, apart from CR, which readers turn into LF.
    bool const plain = zeltocal::text::is_valid_utf8(body)
        && std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t'; });
    if (plain) {
        auto const escaped = xml::parse("<d:x xmlns:d=\"DAV:\">" + xml::escape(body) + "</d:x>");
        ZC_FUZZ_CHECK(escaped.has_value());
        ZC_FUZZ_CHECK(escaped.value().is("DAV:", "x") && escaped.value().text == body);
    }
    return 0;
}
