/*
 * Turns an update state into three forms: a short tag, a JSON object and a one-line debugging text
 * in the style of Rust's Debug output. The state is a variant, and both long forms visit it with
 * one lambda for each alternative, so adding an alternative without extending them does not
 * compile. The tag is looked up by the variant's index instead, and that table has to be kept in
 * step by hand.
 */
#include "update/update_state.h"

#include <cstdio>

namespace zeltocal_desktop_lib::update {

namespace {

// Inherits the call operators of several lambdas, so that together they form one visitor and
// overload resolution picks the one for the state held.
template<typename... F>
struct Overload : F... {
    using F::operator()...;
};
// Spelled out: clang 14 cannot deduce an aggregate's template arguments by itself.
template<typename... F>
Overload(F...) -> Overload<F...>;

// A missing text becomes an explicit null, so its key stays in the object.
nlohmann::ordered_json optional_json(std::optional<std::string> const& text)
{
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::string debug_number(std::optional<uint64_t> n) { return n ? "Some(" + std::to_string(*n) + ")" : "None"; }

} // namespace

std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        // `char` may be signed; without the cast, the bytes of an accented letter could be
        // negative, pass the `< 0x20` test and be escaped.
        auto const b = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (b < 0x20 || b == 0x7F) {
                char escape[12];
                std::snprintf(escape, sizeof escape, "\\u{%x}", unsigned(b));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string debug_optional(std::optional<std::string> const& text)
{
    return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

std::string_view UpdateState::tag() const
{
    // Must follow the order of the variant's alternatives, with one entry for each: the index is
    // used unchecked, so a short table would be read past its end.
    static constexpr std::string_view tags[] = { "idle", "checking", "upToDate", "available", "downloading", "ready",
        "failed" };
    return tags[value.index()];
}

nlohmann::ordered_json UpdateState::to_json() const
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Added first so that it also comes first in the output, as this JSON type keeps insertion
    // order. Idle and Checking add nothing more and give just this one key.
    out["state"] = std::string(tag());
    std::visit(Overload {
                   [](states::Idle const&) {},
                   [](states::Checking const&) {},
                   [&](states::UpToDate const& s) { out["at"] = s.at; },
                   [&](states::Available const& s) {
                       out["version"] = s.version;
                       out["notes"] = s.notes;
                       out["kind"] = optional_json(s.kind);
                       out["page"] = optional_json(s.page);
                       out["size"] = s.size ? nlohmann::ordered_json(*s.size) : nlohmann::ordered_json(nullptr);
                   },
                   [&](states::Downloading const& s) {
                       out["version"] = s.version;
                       out["done"] = s.done;
                       out["total"] = s.total;
                   },
                   [&](states::Ready const& s) {
                       out["version"] = s.version;
                       out["path"] = s.path;
                   },
                   [&](states::Failed const& s) { out["error"] = s.error; },
               },
        value);
    return out;
}

// The result is one compact line. Replacement happens only in this output: `to_json` keeps the raw
// bytes, and dumping its value with default settings throws on them.
std::string UpdateState::write_json() const
{
    // Texts that are not UTF-8 (a path, say) are written with U+FFFD rather than failing.
    return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string UpdateState::debug_text() const
{
    return std::visit(Overload {
                          [](states::Idle const&) -> std::string { return "Idle"; },
                          [](states::Checking const&) -> std::string { return "Checking"; },
                          [](states::UpToDate const& s) { return "UpToDate { at: " + std::to_string(s.at) + " }"; },
                          [](states::Available const& s) {
                              return "Available { version: " + debug_quoted(s.version) + ", notes: " + debug_quoted(s.notes)
                                  + ", kind: " + debug_optional(s.kind) + ", page: " + debug_optional(s.page)
                                  + ", size: " + debug_number(s.size) + " }";
                          },
                          [](states::Downloading const& s) {
                              return "Downloading { version: " + debug_quoted(s.version) + ", done: " + std::to_string(s.done)
                                  + ", total: " + std::to_string(s.total) + " }";
                          },
                          [](states::Ready const& s) {
                              return "Ready { version: " + debug_quoted(s.version) + ", path: " + debug_quoted(s.path) + " }";
                          },
                          [](states::Failed const& s) { return "Failed { error: " + debug_quoted(s.error) + " }"; },
                      },
        value);
}

} // namespace zeltocal_desktop_lib::update
