// The cutting is a scan over markup constructs only (tags, comments, CDATA sections, processing
// instructions, declarations), enough to know where each child of the root ends; whether the markup
// is well formed, its references and its namespaces are left to the ordinary reader, which reads each
// batch whole. Character data never holds a raw "<", so a construct starts at each "<"; a ">" may
// stand in text, in an attribute value and inside comments and CDATA sections, each of which the scan
// steps over as a whole.
//
// A construct that is not all there when a piece ends is not scanned again from its "<": the search
// for its end goes on from where it stopped, with what it learnt (an open quote, open brackets) kept,
// so the scan stays linear in the answer's size however it arrives. Memory is bounded by the limits:
// markup is kept only until the child of the root it belongs to is complete, and a child larger than
// MultistatusLimits::max_child_bytes, or with more elements than max_child_elements, ends the answer
// before it is read.

#include "provider/multistatus_reader.h"

#include <zeltocal/text.h>

#include <algorithm>
#include <utility>

namespace zeltocal_core::provider::caldav {

using zeltocal::Result;

MultistatusReader::MultistatusReader(
    std::function<void(std::vector<MultistatusEntry>)> on_entries, size_t batch_bytes, MultistatusLimits limits)
    : m_on_entries(std::move(on_entries))
    , m_batch_bytes(batch_bytes)
    , m_limits(limits)
{
}

Result<void> MultistatusReader::refuse(std::string message)
{
    m_failed = true;
    return zeltocal::fail(std::move(message)).set_code(std::string(multistatus_limit_code));
}

bool MultistatusReader::start_construct()
{
    std::string_view const rest = std::string_view(m_pending).substr(m_scanned);
    size_t const lt = m_scanned;
    if (rest.size() < 2)
        return false;
    m_quote = 0;
    m_brackets = 0;
    m_inner = Construct::None;
    if (rest.starts_with("<?")) {
        m_construct = Construct::Instruction;
        m_cursor = lt + 2;
    } else if (rest.starts_with("<!--")) {
        m_construct = Construct::Comment;
        m_cursor = lt + 4;
    } else if (rest.starts_with("<![CDATA[")) {
        m_construct = Construct::Cdata;
        m_cursor = lt + 9;
    } else if (rest.starts_with("<!")) {
        if (rest.size() < 9) // might still become a comment or a CDATA section
            return false;
        m_construct = Construct::Declaration;
        m_cursor = lt + 2;
    } else {
        m_construct = rest[1] == '/' ? Construct::EndTag : Construct::StartTag;
        m_cursor = lt + 1;
    }
    return true;
}

size_t MultistatusReader::end_of(std::string_view close)
{
    std::string const& text = m_pending;
    size_t const at = text.find(close, m_cursor);
    if (at == std::string::npos) {
        // The next piece may complete a closing sequence begun at the end of this one.
        size_t const keep = std::min(text.size(), close.size() - 1);
        m_examined += text.size() - m_cursor;
        m_cursor = std::max(m_cursor, text.size() - keep);
        return std::string::npos;
    }
    m_examined += at + close.size() - m_cursor;
    return at + close.size() - 1;
}

size_t MultistatusReader::construct_end()
{
    std::string const& text = m_pending;
    switch (m_construct) {
    case Construct::Instruction:
        return end_of("?>");
    case Construct::Comment:
        return end_of("-->");
    case Construct::Cdata:
        return end_of("]]>");
    case Construct::Declaration:
        return declaration_end();
    case Construct::StartTag:
    case Construct::EndTag:
        // Quoted attribute values may hold ">".
        for (size_t i = m_cursor; i < text.size(); ++i) {
            char const c = text[i];
            if (m_quote) {
                if (c == m_quote)
                    m_quote = 0;
            } else if (c == '"' || c == '\'') {
                m_quote = c;
            } else if (c == '>') {
                m_examined += i + 1 - m_cursor;
                return i;
            }
        }
        break;
    case Construct::None:
        break;
    }
    m_examined += text.size() - m_cursor;
    m_cursor = text.size();
    return std::string::npos;
}

size_t MultistatusReader::declaration_end()
{
    // An internal subset in brackets may hold ">", and its quoted literals, comments and processing
    // instructions may hold anything but their own end: <!ENTITY open "["> opens no bracket, and a
    // quote in a comment opens no literal.
    std::string const& text = m_pending;
    size_t i = m_cursor;
    while (i < text.size()) {
        if (m_quote) {
            size_t const close = text.find(m_quote, i);
            if (close == std::string::npos) {
                i = text.size();
                break;
            }
            m_quote = 0;
            i = close + 1;
            continue;
        }
        if (m_inner != Construct::None) {
            std::string_view const close = m_inner == Construct::Comment ? "-->" : "?>";
            size_t const at = text.find(close, i);
            if (at == std::string::npos) {
                // The next piece may complete a closing sequence begun at the end of this one.
                m_examined += text.size() - m_cursor;
                m_cursor = std::max(i, text.size() - std::min(text.size(), close.size() - 1));
                return std::string::npos;
            }
            m_inner = Construct::None;
            i = at + close.size();
            continue;
        }
        char const c = text[i];
        if (c == '"' || c == '\'') {
            m_quote = c;
        } else if (c == '[') {
            ++m_brackets;
        } else if (c == ']') {
            --m_brackets;
        } else if (c == '>' && m_brackets <= 0) {
            m_examined += i + 1 - m_cursor;
            return i;
        } else if (c == '<') {
            std::string_view const rest = std::string_view(text).substr(i);
            if (rest.starts_with("<?")) {
                m_inner = Construct::Instruction;
                i += 2;
                continue;
            }
            if (rest.starts_with("<!--")) {
                m_inner = Construct::Comment;
                i += 4;
                continue;
            }
            if (std::string_view("<!--").starts_with(rest)) {
                // Too little to tell whether a comment or an instruction opens here.
                m_examined += text.size() - m_cursor;
                m_cursor = i;
                return std::string::npos;
            }
        }
        ++i;
    }
    m_examined += text.size() - m_cursor;
    m_cursor = i;
    return std::string::npos;
}

bool MultistatusReader::scan_one()
{
    std::string& text = m_pending;
    if (m_construct == Construct::None) {
        size_t const lt = text.find('<', m_scanned);
        m_examined += (lt == std::string::npos ? text.size() : lt + 1) - m_scanned;
        if (lt == std::string::npos) {
            m_scanned = text.size();
            return false;
        }
        // Text between children of the root is complete once the next construct begins.
        if (m_depth == 1)
            m_complete = lt;
        m_scanned = lt;
        if (!start_construct())
            return false;
    }
    size_t const lt = m_scanned;
    size_t const end = construct_end();
    if (end == std::string::npos)
        return false;
    Construct const construct = std::exchange(m_construct, Construct::None);
    m_scanned = end + 1;

    if (construct == Construct::EndTag) {
        if (--m_depth == 1)
            m_complete = m_scanned;
        else if (m_depth == 0)
            m_root_closed = true;
        return true;
    }
    if (construct != Construct::StartTag) {
        if (m_depth == 1)
            m_complete = m_scanned;
        return true;
    }

    bool const empty = text[end - 1] == '/';
    if (m_depth == 0) {
        // The root: kept aside, with what came before it dropped.
        m_root_open = text.substr(lt, end + 1 - lt);
        size_t const name_end = m_root_open.find_first_of(" \t\r\n/>", 1);
        m_root_close = "</" + m_root_open.substr(1, name_end - 1) + ">";
        if (empty) {
            m_root_open.erase(m_root_open.size() - 2, 1); // "<a/>" becomes "<a>"
            m_root_closed = true;
        }
        text.erase(0, end + 1);
        m_scanned = 0;
        m_complete = 0;
        m_depth = empty ? 0 : 1;
        return true;
    }
    m_child_elements = m_depth == 1 ? 1 : m_child_elements + 1;
    if (!empty)
        ++m_depth;
    else if (m_depth == 1)
        m_complete = m_scanned;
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
    if (m_construct != Construct::None)
        m_cursor -= end;
    m_complete = 0;

    auto parsed = xml::parse(document);
    if (!parsed) {
        m_failed = true;
        return parsed.release_error();
    }
    document = std::string();
    xml::Element const root = parsed.release_value();
    // A 207 of some other document (an HTML page that happens to be well-formed) is no answer: taken
    // for an empty one, it would make a full listing delete what it does not name.
    if (!root.is(ns_dav, "multistatus")) {
        m_failed = true;
        return zeltocal::fail("respuesta 207 sin DAV:multistatus");
    }
    if (!m_sync_token) {
        for (auto const& child : root.children) {
            if (child.is(ns_dav, "sync-token")) {
                m_sync_token = std::string(zeltocal::text::trim(child.text));
                break;
            }
        }
    }
    auto entries = parse_multistatus(root);
    m_responses += entries.size();
    if (m_responses > m_limits.max_responses)
        return refuse("respuesta multistatus con más de " + std::to_string(m_limits.max_responses) + " respuestas");
    if (!entries.empty())
        m_on_entries(std::move(entries));
    return {};
}

Result<void> MultistatusReader::feed(std::string_view bytes)
{
    if (m_failed)
        return zeltocal::fail("respuesta multistatus ya rechazada");
    if (m_root_closed)
        return {};
    m_pending.append(bytes);
    while (!m_root_closed && scan_one()) {
        if (m_child_elements > m_limits.max_child_elements)
            return refuse("respuesta multistatus con una respuesta de más de "
                + std::to_string(m_limits.max_child_elements) + " elementos");
    }
    if (m_complete >= m_batch_bytes)
        ZC_TRY(read_batch(m_complete));
    // What is kept beyond the complete markup is one unfinished child of the root (or what comes
    // before the root).
    if (m_pending.size() - m_complete > m_limits.max_child_bytes)
        return refuse("respuesta multistatus con una respuesta de más de " + std::to_string(m_limits.max_child_bytes)
            + " bytes");
    return {};
}

Result<void> MultistatusReader::finish()
{
    if (m_failed)
        return zeltocal::fail("respuesta multistatus ya rechazada");
    if (m_root_open.empty())
        return zeltocal::fail("XML vacío");
    if (!m_root_closed)
        return zeltocal::fail("XML sin cerrar");
    return read_batch(m_complete);
}

Result<void> MultistatusReader::read_arrived()
{
    if (m_complete == 0)
        return {};
    return read_batch(m_complete);
}

MultistatusSink::MultistatusSink(
    std::function<void(std::vector<MultistatusEntry>)> on_entries, size_t max_bytes, MultistatusLimits limits)
    : m_reader(std::move(on_entries), multistatus_batch_bytes, limits)
    , m_max_bytes(max_bytes)
{
}

Result<void> MultistatusSink::begin(http::Response const& head)
{
    if (head.status == 207)
        m_decoder.emplace(head.header("Content-Type").value_or(""));
    m_url = http::redact_url(head.url);
    return {};
}

Result<void> MultistatusSink::write(std::string_view bytes)
{
    if (!m_decoder)
        return {};
    return feed(m_decoder->decode(bytes));
}

Result<void> MultistatusSink::finish()
{
    if (m_decoder)
        ZC_TRY(feed(m_decoder->finish()));
    return note(m_reader.finish());
}

Result<void> MultistatusSink::read_arrived()
{
    if (!m_decoder)
        return {};
    return m_reader.read_arrived();
}

Result<void> MultistatusSink::feed(std::string text)
{
    m_text_bytes += text.size();
    if (m_text_bytes > m_max_bytes) {
        return zeltocal::fail("respuesta demasiado grande: más de " + std::to_string(m_max_bytes) + " bytes (" + m_url + ")")
            .set_code(http::TOO_LARGE_CODE);
    }
    return note(m_reader.feed(text));
}

Result<void> MultistatusSink::note(Result<void> result)
{
    if (!result && result.error().code() != multistatus_limit_code)
        m_unreadable = true;
    return result;
}

} // namespace zeltocal_core::provider::caldav
