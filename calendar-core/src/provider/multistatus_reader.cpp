// The cutting is a scan over markup constructs only (tags, comments, CDATA sections, processing
// instructions, declarations), enough to know where each child of the root ends; whether the markup
// is well formed, its references and its namespaces are left to the ordinary reader, which reads each
// batch whole. Character data never holds a raw "<", so a construct starts at each "<"; a ">" may
// stand in text, in an attribute value and inside comments and CDATA sections, each of which the scan
// steps over as a whole.

#include "provider/multistatus_reader.h"

#include <zeltocal/text.h>

#include <utility>

namespace zeltocal_core::provider::caldav {

using zeltocal::Result;

namespace {

// The end of the start or end tag opening at `at` (the index of its ">"), stepping over quoted
// attribute values; npos when it is not all there yet.
size_t tag_end(std::string const& text, size_t at)
{
    char quote = 0;
    for (size_t i = at + 1; i < text.size(); ++i) {
        char const c = text[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string::npos;
}

// The end of a "<!" declaration opening at `at`, stepping over an internal subset in brackets.
size_t declaration_end(std::string const& text, size_t at)
{
    int brackets = 0;
    for (size_t i = at + 2; i < text.size(); ++i) {
        if (text[i] == '[')
            ++brackets;
        else if (text[i] == ']')
            --brackets;
        else if (text[i] == '>' && brackets <= 0)
            return i;
    }
    return std::string::npos;
}

// The index just past `close` found from `from`, or npos.
size_t past(std::string const& text, size_t from, std::string_view close)
{
    size_t const at = text.find(close, from);
    return at == std::string::npos ? at : at + close.size();
}

} // namespace

MultistatusReader::MultistatusReader(std::function<void(std::vector<MultistatusEntry>)> on_entries, size_t batch_bytes)
    : m_on_entries(std::move(on_entries))
    , m_batch_bytes(batch_bytes)
{
}

bool MultistatusReader::scan_one()
{
    std::string const& text = m_pending;
    size_t const lt = text.find('<', m_scanned);
    if (lt == std::string::npos) {
        m_scanned = text.size();
        return false;
    }
    m_scanned = lt;
    std::string_view const rest = std::string_view(text).substr(lt);
    size_t end;
    if (rest.starts_with("<?")) {
        end = past(text, lt + 2, "?>");
    } else if (rest.starts_with("<!--")) {
        end = past(text, lt + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
        end = past(text, lt + 9, "]]>");
    } else if (rest.starts_with("<!")) {
        if (rest.size() < 9) // might still become a comment or a CDATA section
            return false;
        end = declaration_end(text, lt);
        end = end == std::string::npos ? end : end + 1;
    } else if (rest.size() < 2) {
        return false;
    } else if (rest[1] == '/') {
        end = tag_end(text, lt);
        if (end == std::string::npos)
            return false;
        m_scanned = end + 1;
        if (--m_depth == 1)
            m_complete = m_scanned;
        else if (m_depth == 0)
            m_root_closed = true;
        return true;
    } else {
        end = tag_end(text, lt);
        if (end == std::string::npos)
            return false;
        bool const empty = text[end - 1] == '/';
        if (m_depth == 0) {
            // The root: kept aside, with what came before it dropped.
            m_root_open = text.substr(lt, end + 1 - lt);
            size_t name_end = m_root_open.find_first_of(" \t\r\n/>", 1);
            m_root_close = "</" + m_root_open.substr(1, name_end - 1) + ">";
            if (empty) {
                m_root_open.erase(m_root_open.size() - 2, 1); // "<a/>" becomes "<a>"
                m_root_closed = true;
            }
            m_pending.erase(0, end + 1);
            m_scanned = 0;
            m_complete = 0;
            m_depth = empty ? 0 : 1;
            return true;
        }
        m_scanned = end + 1;
        if (!empty)
            ++m_depth;
        else if (m_depth == 1)
            m_complete = m_scanned;
        return true;
    }
    if (end == std::string::npos)
        return false;
    m_scanned = end;
    return true;
}

Result<void> MultistatusReader::read_batch(size_t end)
{
    std::string_view const markup = std::string_view(m_pending).substr(0, end);
    std::string document;
    document.reserve(m_root_open.size() + markup.size() + m_root_close.size());
    document += m_root_open;
    if (zeltocal::text::is_valid_utf8(markup))
        document += markup;
    else
        document += zeltocal::text::decode_utf8_lossy(markup);
    document += m_root_close;
    m_pending.erase(0, end);
    m_scanned -= end;
    m_complete = 0;

    auto root = ZC_TRY(xml::parse(document));
    document = std::string();
    auto entries = parse_multistatus(root);
    if (!entries.empty())
        m_on_entries(std::move(entries));
    return {};
}

Result<void> MultistatusReader::feed(std::string_view bytes)
{
    if (m_root_closed)
        return {};
    m_pending.append(bytes);
    while (!m_root_closed && scan_one()) {
    }
    if (m_complete >= m_batch_bytes)
        return read_batch(m_complete);
    return {};
}

Result<void> MultistatusReader::finish()
{
    if (m_root_open.empty())
        return zeltocal::fail("XML vacío");
    if (!m_root_closed)
        return zeltocal::fail("XML sin cerrar");
    return read_batch(m_complete);
}

} // namespace zeltocal_core::provider::caldav
