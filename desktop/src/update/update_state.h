#pragma once

// The values of the update machinery: the state the interface shows and the content of the last
// verified feed. Plain values; copying copies every text.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zeltocal_desktop_lib::update {

// One signed package description: its SHA-256 as hexadecimal digits and its length in bytes.
struct Download {
    std::string sha256;
    uint64_t size = 0;
    bool operator==(Download const&) const = default;
};

// What a verified feed offers. The maps are ordered by the bytes of their keys.
struct UpdateCheck {
    std::string version;
    std::map<std::string, std::string> notes;  // language tag -> release notes
    std::map<std::string, Download> downloads; // package kind -> package
    std::map<std::string, std::string> urls;   // package kind -> absolute address
    std::optional<std::string> released;
    std::optional<std::string> page;
    bool operator==(UpdateCheck const&) const = default;
};

namespace states {

struct Idle {
    bool operator==(Idle const&) const = default;
};
struct Checking {
    bool operator==(Checking const&) const = default;
};
struct UpToDate {
    int64_t at = 0; // Unix milliseconds of the check
    bool operator==(UpToDate const&) const = default;
};
struct Available {
    std::string version;
    std::string notes;
    std::optional<std::string> kind; // the package kind this installation can install itself
    std::optional<std::string> page;
    std::optional<uint64_t> size; // of the package of `kind`
    bool operator==(Available const&) const = default;
};
struct Downloading {
    std::string version;
    uint64_t done = 0;
    uint64_t total = 0;
    bool operator==(Downloading const&) const = default;
};
struct Ready {
    std::string version;
    std::string path; // the verified package
    bool operator==(Ready const&) const = default;
};
struct Failed {
    std::string error; // message, then ": " and each cause
    bool operator==(Failed const&) const = default;
};

} // namespace states

// The update state: one of seven variants, tagged in JSON by "state".
struct UpdateState {
    using Value = std::variant<states::Idle, states::Checking, states::UpToDate, states::Available,
        states::Downloading, states::Ready, states::Failed>;
    Value value;

    UpdateState() = default;
    template<typename T>
        requires std::is_constructible_v<Value, T&&>
    UpdateState(T&& state)
        : value(std::forward<T>(state))
    {
    }

    template<typename T>
    T const* get() const
    {
        return std::get_if<T>(&value);
    }
    template<typename T>
    bool is() const
    {
        return std::holds_alternative<T>(value);
    }

    // "idle", "checking", "upToDate", "available", "downloading", "ready" or "failed".
    std::string_view tag() const;
    // {"state": tag, then the variant's fields in order}; an absent optional is null.
    nlohmann::ordered_json to_json() const;
    // to_json() as compact text, the payload of the `update` event.
    std::string write_json() const;
    // `Failed { error: "HTTP 404 Not Found" }`: the variant's name and its fields, texts quoted and
    // escaped, optionals as None or Some(...).
    std::string debug_text() const;

    bool operator==(UpdateState const&) const = default;
};

// A text in double quotation marks with '"', '\' and control characters escaped by backslashes.
std::string debug_quoted(std::string_view text);
// None, or Some("text").
std::string debug_optional(std::optional<std::string> const& text);

} // namespace zeltocal_desktop_lib::update
