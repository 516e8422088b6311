#include <zeltocal_core/ical.h>

#include <zeltocal/text.h>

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

void upper_in_place(std::string& s)
{
    for (auto& c : s)
        c = text::ascii_upper(c);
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

// The content-line grammar: NAME *(";" PARAM ["=" VALUE *("," VALUE)]) ":" VALUE. False when the
// line does not parse (no ':' or ';' in it, parameters that run to the end of the line, an
// unterminated quoted value or a character other than ',', ';' or ':' after a closing quote).
bool scan_line(std::string_view line, LineView& out)
{
    out.params.clear();
    out.values.clear();
    size_t const n = line.size();
    char const* const p = line.data();

    size_t pos = 0;
    while (pos < n && p[pos] != ':' && p[pos] != ';')
        ++pos;
    if (pos == n)
        return false;
    out.name = trim_fast(line.substr(0, pos));

    while (p[pos] == ';') {
        ++pos;
        size_t const name_start = pos;
        while (pos < n && p[pos] != ':' && p[pos] != ';' && p[pos] != '=')
            ++pos;
        if (pos == n)
            return false;
        LineView::ParamView param;
        param.name = trim_fast(line.substr(name_start, pos - name_start));
        param.first = static_cast<uint32_t>(out.values.size());
        if (p[pos] == '=') {
            while (true) {
                ++pos; // past '=' or ','
                if (pos < n && p[pos] == '"') {
                    size_t const close = line.find('"', pos + 1);
                    if (close == std::string_view::npos)
                        return false;
                    out.values.push_back(line.substr(pos + 1, close - pos - 1));
                    pos = close + 1;
                    if (pos == n || (p[pos] != ',' && p[pos] != ';' && p[pos] != ':'))
                        return false;
                } else {
                    size_t const start = pos;
                    while (pos < n && p[pos] != ',' && p[pos] != ':' && p[pos] != ';')
                        ++pos;
                    if (pos == n)
                        return false;
                    out.values.push_back(line.substr(start, pos - start));
                }
                if (p[pos] != ',')
                    break;
            }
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

void fill_property(LineView const& v, Property& prop)
{
    prop.name.assign(v.name);
    upper_in_place(prop.name);
    prop.params.reserve(v.params.size());
    for (auto const& pv : v.params) {
        Param& param = prop.params.emplace_back();
        param.name.assign(pv.name);
        upper_in_place(param.name);
        param.values.reserve(pv.count);
        for (uint32_t i = 0; i < pv.count; ++i)
            param.values.emplace_back(v.values[pv.first + i]);
    }
    prop.value.assign(v.value);
}

// Turns logical lines into components: a stack of open components and the finished top-level
// ones. Lines arrive one at a time from the unfolding loop.
class Reader {
public:
    std::optional<ParseError> line(std::string_view logical)
    {
        if (is_blank(logical))
            return std::nullopt;
        ++m_number;
        if (!scan_line(logical, m_view)) {
            if (m_stack.empty())
                return ParseError { ParseError::Kind::NoColon, m_number, {} };
            return std::nullopt;
        }
        if (text::iequals_ascii(m_view.name, "BEGIN")) {
            m_stack.emplace_back(trim_fast(m_view.value));
            return std::nullopt;
        }
        if (text::iequals_ascii(m_view.name, "END"))
            return end(trim_fast(m_view.value));
        if (!m_stack.empty())
            fill_property(m_view, m_stack.back().properties.emplace_back());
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

private:
    std::optional<ParseError> end(std::string_view raw_name)
    {
        std::string name = upper_copy(raw_name);
        size_t found = m_stack.size();
        while (found > 0) {
            if (m_stack[found - 1].name == name)
                break;
            --found;
        }
        if (found == 0)
            return ParseError { ParseError::Kind::UnexpectedEnd, m_number, std::move(name) };
        // Components opened after the one being closed are closed implicitly, innermost first.
        size_t const index = found - 1;
        while (m_stack.size() > index + 1)
            close_top();
        close_top();
        return std::nullopt;
    }

    void close_top()
    {
        Component done = std::move(m_stack.back());
        m_stack.pop_back();
        if (m_stack.empty())
            m_top.push_back(std::move(done));
        else
            m_stack.back().components.push_back(std::move(done));
    }

    size_t m_number = 0;
    LineView m_view;
    std::vector<Component> m_stack;
    std::vector<Component> m_top;
};

// Appends one content line piece by piece, folding as it goes: a fold goes before the first
// character that would bring the physical line above 75 octets, and never inside a UTF-8 sequence.
// Every piece is written so that no CR or LF reaches the output before the line's own CRLF.
class LineWriter {
public:
    explicit LineWriter(std::string& out)
        : m_out(out)
    {
    }

    // Text known to hold no CR or LF.
    void put(std::string_view s)
    {
        while (true) {
            size_t const room = limit - m_count;
            if (s.size() <= room) {
                m_out.append(s);
                m_count += s.size();
                return;
            }
            size_t cut = room;
            while (cut > 0 && is_continuation(s[cut]))
                --cut;
            // Only a run of stray continuation bytes longer than a line gets here with nothing to
            // keep whole; it is cut at the limit so that writing always advances.
            if (cut == 0 && m_count <= 1)
                cut = room;
            m_out.append(s.data(), cut);
            s.remove_prefix(cut);
            m_out.append("\r\n ", 3);
            m_count = 1;
        }
    }

    void put(char c)
    {
        if (m_count + 1 > limit) {
            m_out.append("\r\n ", 3);
            m_count = 1;
        }
        m_out.push_back(c);
        ++m_count;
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
        bool quote = v.front() == ' ' || v.front() == '\r' || v.front() == '\n';
        bool rewrite = false;
        for (char c : v) {
            if (c == ':' || c == ';' || c == ',')
                quote = true;
            else if (c == '"' || c == '\r' || c == '\n')
                rewrite = true;
        }
        if (quote)
            put('"');
        if (!rewrite) {
            put(v);
        } else {
            m_scratch.clear();
            for (size_t i = 0; i < v.size(); ++i) {
                char const c = v[i];
                if (c == '"') {
                    m_scratch.push_back('\'');
                } else if (c == '\r') {
                    m_scratch.push_back(' ');
                    if (i + 1 < v.size() && v[i + 1] == '\n')
                        ++i;
                } else if (c == '\n') {
                    m_scratch.push_back(' ');
                } else {
                    m_scratch.push_back(c);
                }
            }
            put(m_scratch);
        }
        if (quote)
            put('"');
    }

    void end()
    {
        m_out.append("\r\n", 2);
        m_count = 0;
    }

private:
    static constexpr size_t limit = 75;

    static size_t find_line_break(std::string_view s)
    {
        for (size_t i = 0; i < s.size(); ++i) {
            auto const b = static_cast<unsigned char>(s[i]);
            if (b <= '\r' && (b == '\r' || b == '\n'))
                return i;
        }
        return std::string_view::npos;
    }

    std::string& m_out;
    size_t m_count = 0;
    std::string m_scratch;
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
size_t estimate_size(Component const& component)
{
    size_t size = 2 * (component.name.size() + 8);
    for (auto const& prop : component.properties) {
        size += prop.name.size() + prop.value.size() + 3;
        for (auto const& param : prop.params) {
            size += param.name.size() + 2;
            for (auto const& value : param.values)
                size += value.size() + 3;
        }
    }
    for (auto const& child : component.components)
        size += estimate_size(child);
    return size + size / 70 * 3;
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
    case Kind::Empty:
        break;
    }
    return "no hay ningún componente";
}

zeltocal::Result<std::vector<Component>, ParseError> parse_components(std::string_view text_)
{
    std::string_view rest = text_;
    if (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);

    Reader reader;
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
                    return std::move(*err);
            }
            pending = physical;
            have_pending = true;
            pending_joined = false;
        }

        if (lf == std::string_view::npos)
            break;
        rest.remove_prefix(lf + 1);
    }
    if (have_pending) {
        if (auto err = reader.line(pending_joined ? std::string_view(joined) : pending))
            return std::move(*err);
    }
    return reader.finish();
}

zeltocal::Result<Component, ParseError> parse(std::string_view text_)
{
    auto tops = parse_components(text_);
    if (tops.is_error())
        return tops.release_error();

    std::optional<Component> root;
    for (auto& top : tops.value()) {
        if (top.name == "VCALENDAR") {
            if (!root) {
                root = std::move(top);
                continue;
            }
            // A further calendar gives only its components; its own properties are dropped.
            for (auto& child : top.components)
                root->components.push_back(std::move(child));
            continue;
        }
        if (!root)
            root.emplace("VCALENDAR");
        root->components.push_back(std::move(top));
    }
    return std::move(*root);
}

std::optional<Property> parse_line(std::string_view line)
{
    LineView view;
    if (!scan_line(line, view))
        return std::nullopt;
    Property prop;
    fill_property(view, prop);
    return prop;
}

std::string write(Component const& component)
{
    std::string out;
    out.reserve(estimate_size(component));
    write_component(component, out);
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
