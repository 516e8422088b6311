#include <zeltocal_core/ical.h>

#include "ical/written.h"

#include <zeltocal/text.h>

#include <array>
#include <bit>
#include <cstring>
#include <cstdint>

namespace zeltocal_core::ical {

namespace text = zeltocal::text;

namespace {

// A byte that is neither white space nor part of a UTF-8 sequence: the common case, decided
// without decoding.
inline bool plain_ascii(char c)
{
    auto const b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x80;
}

inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Unicode trim with a shortcut for text that starts and ends with a plain ASCII character.
std::string_view trim_fast(std::string_view s)
{
    if (!s.empty() && plain_ascii(s.front()) && plain_ascii(s.back()))
        return s;
    return text::trim(s);
}

bool is_blank(std::string_view line)
{
    if (line.empty())
        return true;
    if (plain_ascii(line.front()))
        return false;
    return text::trim(line).empty();
}

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// ASCII upper case of a word of bytes at once: a byte gets 0x20 cleared exactly when it is 'a'..'z'
// (bytes with the high bit set, UTF-8 included, are left alone). No carry crosses a byte.
template<typename Word>
inline Word upper_word(Word w)
{
    constexpr Word ones = static_cast<Word>(~Word(0)) / 0xFF;
    constexpr Word high = ones * 0x80;
    Word const low7 = w & ~high;
    Word const at_least_a = low7 + ones * (0x80 - 'a');
    Word const above_z = low7 + ones * (0x80 - 'z' - 1);
    Word const lower = at_least_a & ~above_z & ~w & high;
    return w ^ (lower >> 2);
}

template<typename Word>
inline void upper_at(char* p)
{
    Word w;
    std::memcpy(&w, p, sizeof w);
    w = upper_word(w);
    std::memcpy(p, &w, sizeof w);
}

// Upper-cases whole words; the last word is placed to end with the text and may overlap the one
// before it, which is harmless because upper-casing twice changes nothing. Names are mostly shorter
// than eight bytes, so they take two four-byte words and no loop at all.
void upper_in_place(std::string& s)
{
    char* const p = s.data();
    size_t const n = s.size();
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            upper_at<uint64_t>(p + i);
        upper_at<uint64_t>(p + n - 8);
    } else if (n >= 4) {
        upper_at<uint32_t>(p);
        upper_at<uint32_t>(p + n - 4);
    } else {
        for (size_t i = 0; i < n; ++i)
            p[i] = upper(p[i]);
    }
}

// Whether `name` is `keyword` (upper-case ASCII) in any case.
inline bool is_keyword(std::string_view name, std::string_view keyword)
{
    if (name.size() != keyword.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (upper(name[i]) != keyword[i])
            return false;
    return true;
}

std::string upper_copy(std::string_view s)
{
    std::string out(s);
    upper_in_place(out);
    return out;
}

// One content line cut into views of the line, before anything is copied. The vectors are reused
// from line to line so that scanning allocates nothing once they have grown.
struct LineView {
    struct ParamView {
        std::string_view name; // trimmed, case as written
        uint32_t first = 0;    // index into `values`
        uint32_t count = 0;
    };
    std::string_view name; // trimmed, case as written
    std::vector<ParamView> params;
    std::vector<std::string_view> values;
    std::string_view value;
};

// Character classes of the content-line grammar, looked up once per byte while scanning.
enum : uint8_t { colon = 1, semicolon = 2, equals = 4, comma = 8 };

constexpr auto delimiter_classes = [] {
    std::array<uint8_t, 256> table {};
    table[static_cast<unsigned char>(':')] = colon;
    table[static_cast<unsigned char>(';')] = semicolon;
    table[static_cast<unsigned char>('=')] = equals;
    table[static_cast<unsigned char>(',')] = comma;
    return table;
}();

// The high bit of each byte of `x` that is zero, and no other bit.
inline uint64_t zero_bytes(uint64_t x)
{
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((x & low7) + low7) | x | low7);
}

inline uint64_t bytes_equal(uint64_t word, char c)
{
    return zero_bytes(word ^ (0x0101010101010101ULL * static_cast<unsigned char>(c)));
}

// The position of the first byte at or after `pos` whose class is in `mask`, or `n`. Eight bytes
// are tested at once; the lowest-addressed hit of a word gives the position.
template<uint8_t mask>
size_t scan_to(char const* p, size_t pos, size_t n)
{
    for (; pos + 8 <= n; pos += 8) {
        uint64_t word;
        std::memcpy(&word, p + pos, 8);
        uint64_t hits = 0;
        if constexpr ((mask & colon) != 0)
            hits |= bytes_equal(word, ':');
        if constexpr ((mask & semicolon) != 0)
            hits |= bytes_equal(word, ';');
        if constexpr ((mask & equals) != 0)
            hits |= bytes_equal(word, '=');
        if constexpr ((mask & comma) != 0)
            hits |= bytes_equal(word, ',');
        if (hits != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return pos + static_cast<size_t>(std::countr_zero(hits)) / 8;
            else
                return pos + static_cast<size_t>(std::countl_zero(hits)) / 8;
        }
    }
    while (pos < n && !(delimiter_classes[static_cast<unsigned char>(p[pos])] & mask))
        ++pos;
    return pos;
}

// A name holding a CR. The writer drops a CR from every name, so a name read with one would be
// written as another name: "BEGIN:VEVEN\rT" would be an unknown component to this reading and an
// event to the next. A line whose property, parameter or component name holds a CR is therefore
// refused like any line that does not parse, and every name read is exactly what the writer
// writes. (A CR at either end of a name is white space and trimmed away before this test.)
inline bool holds_cr(std::string_view name) { return name.find('\r') != std::string_view::npos; }

// The content-line grammar: NAME *(";" PARAM ["=" VALUE *("," VALUE)]) ":" VALUE. False when the
// line does not parse (no ':' or ';' in it, parameters that run to the end of the line, an
// unterminated quoted value, a character other than ',', ';' or ':' after a closing quote, or a CR
// inside the property name or a parameter name).
bool scan_line(std::string_view line, LineView& out)
{
    out.params.clear();
    out.values.clear();
    size_t const n = line.size();
    char const* const p = line.data();

    size_t pos = scan_to<colon | semicolon>(p, 0, n);
    if (pos == n)
        return false;
    out.name = trim_fast(line.substr(0, pos));
    if (holds_cr(out.name))
        return false;

    while (p[pos] == ';') {
        size_t const name_start = pos + 1;
        pos = scan_to<colon | semicolon | equals>(p, name_start, n);
        if (pos == n)
            return false;
        LineView::ParamView param;
        param.name = trim_fast(line.substr(name_start, pos - name_start));
        if (holds_cr(param.name))
            return false;
        param.first = static_cast<uint32_t>(out.values.size());
        if (p[pos] == '=') {
            do {
                ++pos; // past '=' or ','
                if (pos < n && p[pos] == '"') {
                    auto const* close = static_cast<char const*>(std::memchr(p + pos + 1, '"', n - pos - 1));
                    if (!close)
                        return false;
                    size_t const end = static_cast<size_t>(close - p);
                    out.values.emplace_back(p + pos + 1, end - pos - 1);
                    pos = end + 1;
                    if (pos == n || !(delimiter_classes[static_cast<unsigned char>(p[pos])] & (colon | semicolon | comma)))
                        return false;
                } else {
                    size_t const start = pos;
                    pos = scan_to<colon | semicolon | comma>(p, start, n);
                    if (pos == n)
                        return false;
                    out.values.emplace_back(p + start, pos - start);
                }
            } while (p[pos] == ',');
        }
        param.count = static_cast<uint32_t>(out.values.size()) - param.first;
        if (param.name.empty())
            out.values.resize(param.first);
        else
            out.params.push_back(param);
    }
    // Here p[pos] is ':'.
    out.value = line.substr(pos + 1);
    return true;
}

// Adds the parameters of a scanned line to its property, each name and value built once in its final
// place.
void add_params(LineView const& v, Property& prop)
{
    if (v.params.empty())
        return;
    prop.params.reserve(v.params.size());
    for (auto const& pv : v.params) {
        Param& param = prop.params.emplace_back();
        param.name = upper_copy(pv.name);
        param.values.reserve(pv.count);
        for (uint32_t i = 0; i < pv.count; ++i)
            param.values.emplace_back(v.values[pv.first + i]);
    }
}

// The property of a scanned line, constructed at the end of `properties`: the upper-cased name is
// built directly in the member, and the value is copied once into an allocation of exactly its size.
void add_property(LineView const& v, std::vector<Property>& properties)
{
    add_params(v, properties.emplace_back(v.name, std::string(v.value)));
}

// Turns logical lines into components: a stack of open components and the finished top-level
// ones. Lines arrive one at a time from the unfolding loop. A reader made for a whole document
// (`for_document`) gathers the top-level components into one root as they end instead, and offers
// each child of the root to the sink before keeping it.
class Reader {
public:
    Reader() = default;

    static Reader for_document(ChildSink const& sink, std::optional<ComponentLimit> limit = std::nullopt)
    {
        Reader reader;
        reader.m_document = true;
        reader.m_sink = sink ? &sink : nullptr;
        reader.m_limit = limit;
        return reader;
    }

    std::optional<ParseError> line(std::string_view logical)
    {
        if (is_blank(logical))
            return std::nullopt;
        ++m_number;
        if (!scan_line(logical, m_view))
            return refused();
        if (is_keyword(m_view.name, "BEGIN")) {
            std::string_view const name = trim_fast(m_view.value);
            if (holds_cr(name))
                return refused();
            Component& opened = m_stack.emplace_back(name);
            if (m_limit && opened.name == m_limit->name && ++m_limited_opened > m_limit->most)
                return ParseError { ParseError::Kind::TooMany, m_number, opened.name };
            opened.properties.reserve(expected_properties(opened.name));
            return std::nullopt;
        }
        if (is_keyword(m_view.name, "END")) {
            std::string_view const name = trim_fast(m_view.value);
            if (holds_cr(name))
                return refused();
            return end(name);
        }
        if (!m_stack.empty())
            add_property(m_view, m_stack.back().properties);
        return std::nullopt;
    }

    zeltocal::Result<std::vector<Component>, ParseError> finish()
    {
        if (!m_stack.empty())
            return ParseError { ParseError::Kind::Unclosed, 0, m_stack.front().name };
        if (m_top.empty())
            return ParseError { ParseError::Kind::Empty, 0, {} };
        return std::move(m_top);
    }

    // The root of a reader made with for_document.
    zeltocal::Result<Component, ParseError> finish_document()
    {
        if (!m_stack.empty())
            return ParseError { ParseError::Kind::Unclosed, 0, m_stack.front().name };
        if (!m_root)
            return ParseError { ParseError::Kind::Empty, 0, {} };
        return std::move(*m_root);
    }

private:
    // A line that is not a content line: skipped inside a component, an error outside any.
    std::optional<ParseError> refused() const
    {
        if (m_stack.empty())
            return ParseError { ParseError::Kind::NoColon, m_number, {} };
        return std::nullopt;
    }

    std::optional<ParseError> end(std::string_view raw_name)
    {
        size_t found = m_stack.size();
        while (found > 0) {
            if (is_keyword(raw_name, m_stack[found - 1].name))
                break;
            --found;
        }
        if (found == 0)
            return ParseError { ParseError::Kind::UnexpectedEnd, m_number, upper_copy(raw_name) };
        // Components opened after the one being closed are closed implicitly, innermost first.
        size_t const index = found - 1;
        while (m_stack.size() > index + 1)
            close_top();
        close_top();
        return std::nullopt;
    }

    // Moves the innermost open component into its parent (or among the top-level ones) once, without
    // a stop in a local.
    void close_top()
    {
        Component& done = m_stack.back();
        size_t const count = done.properties.size();
        remember_properties(done.name, count);
        if (m_document && m_stack.size() == 2 && m_stack.front().name == "VCALENDAR" && offer(done)) {
            m_stack.pop_back();
            return;
        }
        if (too_roomy(done.properties.capacity(), count))
            done.properties.shrink_to_fit();
        if (m_document && m_stack.size() == 1)
            add_to_root(std::move(done));
        else
            (m_stack.size() == 1 ? m_top : m_stack[m_stack.size() - 2].components).push_back(std::move(done));
        m_stack.pop_back();
    }

    bool offer(Component& child) const { return m_sink && (*m_sink)(child); }

    // One document of the top-level components: the first VCALENDAR is the root; a further one gives
    // only its components, its own properties dropped; any other component is a child of the root,
    // which is an empty VCALENDAR when such a component comes first.
    void add_to_root(Component&& top)
    {
        if (top.name == "VCALENDAR") {
            if (!m_root) {
                m_root = std::move(top);
                return;
            }
            for (auto& child : top.components)
                m_root->components.push_back(std::move(child));
            return;
        }
        if (!m_root)
            m_root.emplace("VCALENDAR");
        if (!offer(top))
            m_root->components.push_back(std::move(top));
    }

    // Whether a finished list keeps so much unused room that it is worth reallocating.
    static bool too_roomy(size_t capacity, size_t count) { return capacity > count + count / 2 + 4; }

    // Components of one name tend to have about as many properties as the previous ones: a new
    // component reserves the largest recent count, so that its list is allocated once instead of
    // growing step by step. The hint falls back to the last count when keeping it would leave a list
    // too roomy. Only a few names are remembered, so that a text full of made-up names costs no more
    // than that.
    struct SizeHint {
        std::string name;
        size_t properties = 0;
    };
    static constexpr size_t max_hints = 16;

    size_t expected_properties(std::string const& name) const
    {
        for (auto const& hint : m_hints)
            if (hint.name == name)
                return hint.properties;
        return 0;
    }

    void remember_properties(std::string const& name, size_t count)
    {
        for (auto& hint : m_hints) {
            if (hint.name == name) {
                if (count > hint.properties || too_roomy(hint.properties, count))
                    hint.properties = count;
                return;
            }
        }
        if (m_hints.size() < max_hints)
            m_hints.push_back(SizeHint { name, count });
    }

    size_t m_number = 0;
    LineView m_view;
    std::vector<Component> m_stack;
    std::vector<Component> m_top;
    std::vector<SizeHint> m_hints;
    bool m_document = false;
    std::optional<Component> m_root;      // for_document
    ChildSink const* m_sink = nullptr;    // for_document; null when none
    std::optional<ComponentLimit> m_limit; // for_document; none when unbounded
    uint64_t m_limited_opened = 0;         // components of m_limit's name opened so far
};

// What a parameter value's characters ask of the writer.
enum : uint8_t { needs_quotes = 1, needs_rewrite = 2 };

constexpr auto param_value_classes = [] {
    std::array<uint8_t, 256> table {};
    for (char c : { ':', ';', ',' })
        table[static_cast<unsigned char>(c)] = needs_quotes;
    for (char c : { '"', '\r', '\n' })
        table[static_cast<unsigned char>(c)] = needs_rewrite;
    return table;
}();

// A parameter value with each '"' made '\'' and each line break (CR LF, CR or LF) one space.
void rewrite_param_value(std::string_view v, std::string& out)
{
    for (size_t i = 0; i < v.size(); ++i) {
        char const c = v[i];
        if (c == '"') {
            out.push_back('\'');
        } else if (c == '\r') {
            out.push_back(' ');
            if (i + 1 < v.size() && v[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
}

// Appends one content line piece by piece, folding as it goes: a fold goes before the first
// character that would bring the physical line above 75 octets, and never inside a UTF-8 sequence.
// Every piece is written so that no CR or LF reaches the output before the line's own CRLF.
//
// Where a fold goes depends only on the bytes written, never on how they were handed over in
// pieces: a value "a\r\x80\x80" is written from two pieces and, read back without its CR, from
// one, and both must fold alike or the second writing would differ from the first.
class LineWriter {
public:
    explicit LineWriter(std::string& out)
        : m_out(out)
        , m_line_start(out.size())
    {
    }

    // Text known to hold no CR or LF.
    void put(std::string_view s)
    {
        while (s.size() > limit - m_count) {
            // Fill the line, then fold before the first byte that does not fit or, when that byte
            // continues a UTF-8 sequence, before the byte of this line that began the sequence.
            // Only a run of stray continuation bytes longer than a line has no such byte; it is cut
            // at the limit so that writing always advances.
            size_t const room = limit - m_count;
            append(s.substr(0, room));
            s.remove_prefix(room);
            fold(is_continuation(s.front()) && m_boundary != no_boundary ? m_boundary : m_out.size());
        }
        append(s);
    }

    void put(char c)
    {
        if (m_count >= limit) {
            put(std::string_view(&c, 1));
            return;
        }
        // Fits on the line: what append does for one byte, without the general path.
        size_t const at = m_out.size();
        m_out.push_back(c);
        ++m_count;
        if (!is_continuation(c) && at > m_line_start)
            m_boundary = at;
    }

    // A name: CR and LF cannot belong to one and are dropped.
    void put_name(std::string_view s)
    {
        size_t i;
        while ((i = find_line_break(s)) != std::string_view::npos) {
            put(s.substr(0, i));
            s.remove_prefix(i + 1);
        }
        put(s);
    }

    // A raw value: a LF is written as the TEXT escape "\n" and a CR is dropped, as escape_text does,
    // so a multi-line text keeps its lines and nothing after a line break becomes a line of its own.
    void put_value(std::string_view s)
    {
        size_t i;
        while ((i = find_line_break(s)) != std::string_view::npos) {
            put(s.substr(0, i));
            if (s[i] == '\n')
                put(std::string_view("\\n", 2));
            s.remove_prefix(i + 1);
        }
        put(s);
    }

    // One parameter value: '"' becomes '\'' (a quoted value cannot hold one), each line break (CR LF,
    // CR or LF) becomes one space, and the result is quoted when it holds ':', ';' or ',' or begins
    // with a space. An empty value writes nothing.
    void put_param_value(std::string_view v)
    {
        if (v.empty())
            return;
        uint8_t seen = 0;
        for (char c : v)
            seen |= param_value_classes[static_cast<unsigned char>(c)];
        bool const quote = (seen & needs_quotes) || v.front() == ' ' || v.front() == '\r' || v.front() == '\n';
        bool const rewrite = seen & needs_rewrite;
        if (quote)
            put('"');
        if (!rewrite) {
            put(v);
        } else {
            m_scratch.clear();
            rewrite_param_value(v, m_scratch);
            put(m_scratch);
        }
        if (quote)
            put('"');
    }

    void end()
    {
        m_out.append("\r\n", 2);
        m_count = 0;
        m_line_start = m_out.size();
        m_boundary = no_boundary;
    }

private:
    static constexpr size_t limit = 75;
    static constexpr size_t no_boundary = std::string::npos;

    void append(std::string_view piece)
    {
        size_t const at = m_out.size();
        m_out.append(piece);
        m_count += piece.size();
        // The last byte that is not a continuation byte, unless it is the line's first: folding
        // before that one would leave an empty line.
        for (size_t i = piece.size(); i-- > 0;) {
            if (!is_continuation(piece[i])) {
                if (at + i > m_line_start)
                    m_boundary = at + i;
                break;
            }
        }
    }

    // Folds before the byte at `at` of the output, moving the bytes after it (less than a line) to
    // the new physical line.
    void fold(size_t at)
    {
        m_tail.assign(m_out, at);
        m_out.resize(at);
        m_out.append("\r\n ", 3);
        m_count = 1;
        m_line_start = m_out.size();
        m_boundary = no_boundary;
        append(m_tail);
    }

    // The first CR or LF. Eight bytes at a time are let through when none of them is below 0x0E
    // (the test is exact for that), so only a word holding such a byte is looked at byte by byte.
    static size_t find_line_break(std::string_view s)
    {
        constexpr uint64_t ones = 0x0101010101010101ULL;
        constexpr uint64_t highs = 0x8080808080808080ULL;
        size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if (((word - 0x0E * ones) & ~word & highs) == 0)
                continue;
            for (size_t j = i; j < i + 8; ++j)
                if (s[j] == '\r' || s[j] == '\n')
                    return j;
        }
        for (; i < s.size(); ++i)
            if (s[i] == '\r' || s[i] == '\n')
                return i;
        return std::string_view::npos;
    }

    std::string& m_out;
    size_t m_count = 0;      // octets on the current physical line
    size_t m_line_start = 0; // offset in m_out of the line's first content byte
    size_t m_boundary = no_boundary; // offset of the line's last byte a fold may go before
    std::string m_scratch;
    std::string m_tail;
};

void write_property(Property const& prop, LineWriter& w)
{
    w.put_name(prop.name);
    for (auto const& param : prop.params) {
        w.put(';');
        w.put_name(param.name);
        w.put('=');
        bool first = true;
        for (auto const& value : param.values) {
            if (!first)
                w.put(',');
            first = false;
            w.put_param_value(value);
        }
    }
    w.put(':');
    w.put_value(prop.value);
    w.end();
}

void write_with(Component const& component, LineWriter& w)
{
    w.put(std::string_view("BEGIN:"));
    w.put_name(component.name);
    w.end();
    for (auto const& prop : component.properties)
        write_property(prop, w);
    for (auto const& child : component.components)
        write_with(child, w);
    w.put(std::string_view("END:"));
    w.put_name(component.name);
    w.end();
}

// Rough size of the written text, so that the output grows once instead of doubling its way up.
// Only the property arrays are read (parameters count at a typical size), which keeps the walk cheap
// beside the writing itself.
size_t estimate_size(Component const& component)
{
    size_t size = 2 * (component.name.size() + 8);
    for (auto const& prop : component.properties)
        size += prop.name.size() + prop.value.size() + 3 + 24 * prop.params.size();
    for (auto const& child : component.components)
        size += estimate_size(child);
    return size + size / 8;
}

} // namespace

std::string upper_name(std::string_view name) { return upper_copy(name); }

void Property::set_param(std::string_view name_, std::string value_)
{
    for (auto& param : params) {
        if (text::iequals_ascii(param.name, name_)) {
            param.values.clear();
            param.values.push_back(std::move(value_));
            return;
        }
    }
    Param& param = params.emplace_back();
    param.name = upper_copy(name_);
    param.values.push_back(std::move(value_));
}

Param const* Property::find_param(std::string_view name_) const
{
    for (auto const& param : params)
        if (text::iequals_ascii(param.name, name_))
            return &param;
    return nullptr;
}

std::optional<std::string_view> Property::param(std::string_view name_) const
{
    Param const* found = find_param(name_);
    if (!found || found->values.empty())
        return std::nullopt;
    return std::string_view(found->values.front());
}

Property const* Component::property(std::string_view name_) const
{
    for (auto const& prop : properties)
        if (text::iequals_ascii(prop.name, name_))
            return &prop;
    return nullptr;
}

Property* Component::property(std::string_view name_)
{
    for (auto& prop : properties)
        if (text::iequals_ascii(prop.name, name_))
            return &prop;
    return nullptr;
}

std::optional<std::string> Component::text(std::string_view name_) const
{
    Property const* prop = property(name_);
    if (!prop)
        return std::nullopt;
    return unescape_text(prop->value);
}

std::vector<Property const*> Component::all(std::string_view name_) const
{
    std::vector<Property const*> out;
    for (auto const& prop : properties)
        if (text::iequals_ascii(prop.name, name_))
            out.push_back(&prop);
    return out;
}

std::string ParseError::to_string() const
{
    switch (kind) {
    case Kind::NoColon:
        return "línea " + std::to_string(line) + ": sin «:»";
    case Kind::UnexpectedEnd:
        return "línea " + std::to_string(line) + ": END:" + component + " sin BEGIN";
    case Kind::Unclosed:
        return "faltan END para " + component;
    case Kind::TooMany:
        return "línea " + std::to_string(line) + ": demasiados " + component;
    case Kind::Empty:
        break;
    }
    return "no hay ningún componente";
}

namespace {

// Unfolds the text into logical lines and hands them to the reader; the first error stops it.
std::optional<ParseError> read_lines(std::string_view text_, Reader& reader)
{
    std::string_view rest = text_;
    if (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);

    // The logical line being gathered: a view of the text while it is one physical line, copied
    // into `joined` only when a continuation line follows.
    std::string joined;
    std::string_view pending;
    bool have_pending = false;
    bool pending_joined = false;

    while (true) {
        size_t const lf = rest.find('\n');
        std::string_view physical = lf == std::string_view::npos ? rest : rest.substr(0, lf);
        if (!physical.empty() && physical.back() == '\r')
            physical.remove_suffix(1);

        if (have_pending && !physical.empty() && (physical.front() == ' ' || physical.front() == '\t')) {
            if (!pending_joined) {
                joined.assign(pending);
                pending_joined = true;
            }
            joined.append(physical.substr(1));
        } else {
            if (have_pending) {
                if (auto err = reader.line(pending_joined ? std::string_view(joined) : pending))
                    return err;
            }
            pending = physical;
            have_pending = true;
            pending_joined = false;
        }

        if (lf == std::string_view::npos)
            break;
        rest.remove_prefix(lf + 1);
    }
    if (have_pending)
        return reader.line(pending_joined ? std::string_view(joined) : pending);
    return std::nullopt;
}

} // namespace

zeltocal::Result<std::vector<Component>, ParseError> parse_components(std::string_view text_)
{
    Reader reader;
    if (auto err = read_lines(text_, reader))
        return std::move(*err);
    return reader.finish();
}

zeltocal::Result<Component, ParseError> parse(std::string_view text_) { return parse(text_, ChildSink()); }

zeltocal::Result<Component, ParseError> parse(std::string_view text_, ChildSink const& take_child)
{
    Reader reader = Reader::for_document(take_child);
    if (auto err = read_lines(text_, reader))
        return std::move(*err);
    return reader.finish_document();
}

zeltocal::Result<Component, ParseError> parse(std::string_view text_, ChildSink const& take_child, ComponentLimit limit)
{
    Reader reader = Reader::for_document(take_child, limit);
    if (auto err = read_lines(text_, reader))
        return std::move(*err);
    return reader.finish_document();
}

std::optional<Property> parse_line(std::string_view line)
{
    LineView view;
    if (!scan_line(line, view))
        return std::nullopt;
    std::optional<Property> prop(std::in_place, view.name, std::string(view.value));
    add_params(view, *prop);
    return prop;
}

std::string write(Component const& component)
{
    std::string out;
    out.reserve(estimate_size(component));
    write_component(component, out);
    return out;
}

std::string written_value(std::string_view value)
{
    // As LineWriter::put_value writes it.
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\n')
            out += "\\n";
        else if (c != '\r')
            out += c;
    }
    return out;
}

std::string written_param_value(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    rewrite_param_value(value, out);
    return out;
}

void write_component(Component const& component, std::string& out)
{
    LineWriter w(out);
    write_with(component, w);
}

void fold_line(std::string_view line, std::string& out)
{
    LineWriter w(out);
    w.put_name(line);
    w.end();
}

std::string escape_text(std::string_view text_)
{
    std::string out;
    out.reserve(text_.size() + text_.size() / 16 + 2);
    for (char c : text_) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            break;
        case ',':
            out += "\\,";
            break;
        case ';':
            out += "\\;";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string unescape_text(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char const c = raw[i];
        if (c != '\\' || i + 1 == raw.size()) {
            out.push_back(c);
            continue;
        }
        char const next = raw[++i];
        out.push_back(next == 'n' || next == 'N' ? '\n' : next);
    }
    return out;
}

std::vector<std::string> split_list(std::string_view raw)
{
    std::vector<std::string> out;
    std::string piece;
    for (size_t i = 0; i < raw.size(); ++i) {
        char const c = raw[i];
        if (c == '\\') {
            // An escape stays whole so that "\," never splits; a lone backslash at the end is dropped.
            if (i + 1 < raw.size()) {
                piece.push_back(c);
                piece.push_back(raw[++i]);
            }
        } else if (c == ',') {
            out.push_back(unescape_text(piece));
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty() || !out.empty())
        out.push_back(unescape_text(piece));
    return out;
}

} // namespace zeltocal_core::ical
