// The WebDAV element tree. pugixml tokenises the markup; namespaces, references and the shape of the
// tree are ours. pugixml runs without its own escape handling, so the text it hands over still holds
// every reference as written and each is resolved here by the reader's own rules (unknown entities
// are dropped, not kept as "&name;"), and without its end-of-line normalisation: a lone CR becomes a
// LF here, as XML reads it, but a CR LF stays, so calendar data keeps its CRLF line ends.

#include <zeltocal_core/provider/xml.h>

#include <zeltocal/text.h>

#include <pugixml.hpp>

#include <cstdint>
#include <utility>

namespace zeltocal_core::provider::xml {

namespace text = zeltocal::text;
using zeltocal::Result;

namespace {

constexpr std::string_view xml_namespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view xmlns_namespace = "http://www.w3.org/2000/xmlns/";
constexpr unsigned parse_options = pugi::parse_cdata | pugi::parse_ws_pcdata;

zeltocal::Error xml_error(std::string description) { return zeltocal::fail("XML: " + std::move(description)); }

pugi::xml_parse_result read_markup(pugi::xml_document& doc, std::string_view body)
{
    return doc.load_buffer(body.data(), body.size(), parse_options, pugi::encoding_utf8);
}

std::string_view describe(pugi::xml_parse_status status)
{
    switch (status) {
    case pugi::status_out_of_memory: return "sin memoria";
    case pugi::status_unrecognized_tag: return "etiqueta no reconocida";
    case pugi::status_bad_pi: return "instrucción de proceso mal formada";
    case pugi::status_bad_comment: return "comentario mal formado";
    case pugi::status_bad_cdata: return "sección CDATA mal formada";
    case pugi::status_bad_doctype: return "declaración de tipo de documento mal formada";
    case pugi::status_bad_pcdata: return "texto mal formado";
    case pugi::status_bad_start_element: return "etiqueta de apertura mal formada";
    case pugi::status_bad_attribute: return "atributo mal formado";
    case pugi::status_bad_end_element: return "etiqueta de cierre mal formada";
    case pugi::status_end_element_mismatch: return "la etiqueta de cierre no corresponde a la abierta";
    default: return "documento mal formado";
    }
}

// Why pugixml refused the body, in the reader's terms.
zeltocal::Error markup_error(std::string_view body, pugi::xml_parse_result const& result)
{
    if (result.status == pugi::status_no_document_element)
        return zeltocal::fail("XML vacío");
    if (result.status == pugi::status_end_element_mismatch) {
        auto const at = static_cast<size_t>(result.offset);
        bool const in_end_tag = at >= 2 && body.substr(at - 2, 2) == "</";
        // Not at an end tag: the input ran out while elements were still open.
        if (!in_end_tag)
            return zeltocal::fail("XML sin cerrar");
        // An end tag that fits no open element: when everything before it is complete on its own,
        // nothing was open at all.
        pugi::xml_document before;
        auto const prefix = read_markup(before, body.substr(0, at - 2));
        if (prefix.status == pugi::status_ok || prefix.status == pugi::status_no_document_element)
            return zeltocal::fail("XML mal cerrado");
    }
    return xml_error(std::string(describe(result.status)) + " (posición " + std::to_string(result.offset) + ")");
}

// The character of a reference name: the five predefined entities and numeric references with an
// optional "+" before the digits, within 32 bits and a Unicode scalar value. Anything else gives
// nothing and is dropped.
std::optional<char32_t> resolve_reference(std::string_view name)
{
    if (name == "lt")
        return U'<';
    if (name == "gt")
        return U'>';
    if (name == "amp")
        return U'&';
    if (name == "quot")
        return U'"';
    if (name == "apos")
        return U'\'';
    if (!name.starts_with('#'))
        return std::nullopt;
    name.remove_prefix(1);
    unsigned base = 10;
    if (name.starts_with('x') || name.starts_with('X')) {
        base = 16;
        name.remove_prefix(1);
    }
    if (name.starts_with('+'))
        name.remove_prefix(1);
    if (name.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : name) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * base + digit;
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return static_cast<char32_t>(value);
}

// Appends markup text with each CR that no LF follows made a LF, as XML reads line ends; a CR LF
// stays as it is, so that calendar data keeps the line ends it was written with. (A CR written as a
// reference is a character of the text and never reaches here.)
void append_line_ends(std::string_view raw, std::string& out)
{
    size_t cr;
    while ((cr = raw.find('\r')) != raw.npos) {
        out.append(raw.substr(0, cr + 1));
        if (cr + 1 == raw.size() || raw[cr + 1] != '\n')
            out.back() = '\n';
        raw.remove_prefix(cr + 1);
    }
    out.append(raw);
}

// Appends character data with its references resolved and its line ends read as above. The data
// must be UTF-8; a "&" must open a reference that a ";" closes.
Result<void> append_character_data(std::string_view raw, std::string& out)
{
    if (!text::is_valid_utf8(raw))
        return xml_error("el texto no es UTF-8 válido");
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t const amp = raw.find('&', pos);
        if (amp == raw.npos) {
            append_line_ends(raw.substr(pos), out);
            break;
        }
        append_line_ends(raw.substr(pos, amp - pos), out);
        size_t const semi = raw.find(';', amp + 1);
        if (semi == raw.npos)
            return xml_error("referencia sin terminar");
        std::string_view const name = raw.substr(amp + 1, semi - amp - 1);
        if (name.empty() || name.find_first_of(" \t\r\n<&") != name.npos)
            return xml_error("referencia no válida");
        if (auto c = resolve_reference(name))
            text::append_utf8(out, *c);
        pos = semi + 1;
    }
    return {};
}

// Prefix bindings in scope, innermost last. The empty prefix is the default namespace.
class Namespaces {
public:
    size_t mark() const { return m_bindings.size(); }
    void release(size_t mark) { m_bindings.resize(mark); }

    Result<void> declare(std::string prefix, std::string uri)
    {
        if (prefix == "xmlns")
            return xml_error("el prefijo xmlns no se puede declarar");
        if (prefix == "xml" ? uri != xml_namespace : uri == xml_namespace)
            return xml_error("el prefijo xml solo puede ser " + std::string(xml_namespace));
        if (uri == xmlns_namespace)
            return xml_error("el espacio de nombres de xmlns no se puede declarar");
        if (!prefix.empty() && uri.empty())
            return xml_error("el prefijo " + prefix + " se declara sin espacio de nombres");
        m_bindings.emplace_back(std::move(prefix), std::move(uri));
        return {};
    }

    // The namespace a prefix stands for; empty when undeclared (or the default one undeclared).
    std::string_view resolve(std::string_view prefix) const
    {
        for (auto it = m_bindings.rbegin(); it != m_bindings.rend(); ++it)
            if (it->first == prefix)
                return it->second;
        if (prefix == "xml")
            return xml_namespace;
        return {};
    }

private:
    std::vector<std::pair<std::string, std::string>> m_bindings;
};

Result<void> build(pugi::xml_node node, Element& out, Namespaces& namespaces, size_t depth)
{
    if (depth > max_depth)
        return xml_error("anidamiento de más de " + std::to_string(max_depth) + " elementos");
    size_t const mark = namespaces.mark();
    for (auto attribute : node.attributes()) {
        std::string_view const name = attribute.name();
        std::optional<std::string> prefix;
        if (name == "xmlns")
            prefix = "";
        else if (name.starts_with("xmlns:"))
            prefix = std::string(name.substr(6));
        if (!prefix)
            continue;
        std::string uri;
        ZC_TRY(append_character_data(attribute.value(), uri));
        ZC_TRY(namespaces.declare(std::move(*prefix), std::move(uri)));
    }

    std::string_view const qualified = node.name();
    size_t const colon = qualified.find(':');
    std::string_view const prefix = colon == qualified.npos ? std::string_view() : qualified.substr(0, colon);
    std::string_view const local = colon == qualified.npos ? qualified : qualified.substr(colon + 1);
    out.ns = text::decode_utf8_lossy(namespaces.resolve(prefix));
    out.name = text::decode_utf8_lossy(local);

    for (auto child : node.children()) {
        switch (child.type()) {
        case pugi::node_pcdata:
            ZC_TRY(append_character_data(child.value(), out.text));
            break;
        case pugi::node_cdata:
            append_line_ends(text::decode_utf8_lossy(child.value()), out.text);
            break;
        case pugi::node_element: {
            Element element;
            ZC_TRY(build(child, element, namespaces, depth + 1));
            out.children.push_back(std::move(element));
            break;
        }
        default:
            break;
        }
    }
    namespaces.release(mark);
    return {};
}

Element const* find_in(Element const& element, std::string_view ns, std::string_view name)
{
    for (auto const& child : element.children) {
        if (child.is(ns, name))
            return &child;
        if (auto const* found = find_in(child, ns, name))
            return found;
    }
    return nullptr;
}

} // namespace

Element const* Element::find(std::string_view ns_, std::string_view name_) const { return find_in(*this, ns_, name_); }

std::optional<std::string> Element::find_text(std::string_view ns_, std::string_view name_) const
{
    auto const* found = find(ns_, name_);
    if (!found)
        return std::nullopt;
    auto const trimmed = text::trim(found->text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

Result<Element> parse(std::string_view body)
{
    pugi::xml_document doc;
    auto const result = read_markup(doc, body);
    if (!result)
        return markup_error(body, result);

    // Several top-level elements give the last, though each must read cleanly; text outside them is
    // not kept.
    std::optional<Element> last;
    for (auto child : doc.children()) {
        if (child.type() != pugi::node_element)
            continue;
        Element element;
        Namespaces namespaces;
        ZC_TRY(build(child, element, namespaces, 1));
        last = std::move(element);
    }
    if (!last)
        return zeltocal::fail("XML vacío");
    Element root = std::move(*last);
    return root;
}

std::string escape(std::string_view input)
{
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace zeltocal_core::provider::xml
