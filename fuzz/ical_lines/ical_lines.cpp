// The content-line reader and writer: whatever the reader accepts, the writer's text reads back to
// a tree with the same names, and writing that tree again gives the same bytes. Also a single line
// through parse_line and the TEXT escapes.

#include "fuzz_target.h"
#include "lines_check.h"

#include <zeltocal_core/ical.h>

#include <algorithm>
#include <string>

namespace ical = zeltocal_core::ical;

namespace {

// The names of a tree in document order: what a reader of the text will take each line to be.
void names_of(ical::Component const& c, std::string& out)
{
    out += "BEGIN " + c.name + '\n';
    for (auto const& prop : c.properties) {
        out += prop.name;
        for (auto const& param : prop.params)
            out += ';' + param.name;
        out += '\n';
    }
    for (auto const& child : c.components)
        names_of(child, out);
    out += "END\n";
}

std::string names_of(ical::Component const& c)
{
    std::string out;
    names_of(c, out);
    return out;
}

} // namespace

ZC_FUZZ_TARGET(ical_lines)
{
    std::string_view const text = zeltocal_fuzz::as_text(data, size);

    if (auto const line = ical::parse_line(text)) {
        ZC_FUZZ_CHECK(line->name.find('\r') == std::string::npos);
        std::string folded;
        ical::fold_line(text, folded);
        zeltocal_fuzz::check_folded_text(folded);
    }

    std::string without_cr(text);
    std::erase(without_cr, '\r');
    ZC_FUZZ_CHECK(ical::unescape_text(ical::escape_text(text)) == without_cr);

    auto first = ical::parse(text);
    if (first.is_error())
        return 0;
    std::string const written = ical::write(first.value());
    zeltocal_fuzz::check_folded_text(written);

    auto second = ical::parse(written);
    ZC_FUZZ_CHECK(second.has_value());
    ZC_FUZZ_CHECK(names_of(second.value()) == names_of(first.value()));
    ZC_FUZZ_CHECK(ical::write(second.value()) == written);
    return 0;
}
