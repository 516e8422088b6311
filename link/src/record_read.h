#pragma once

// Reading records from JSON values. A record is described once by a table of its fields (name,
// presence, reader), and one generic routine reads any record from an object or from an array of its
// field values, so that every record reports its faults with the same texts: "missing field `{}`",
// "unknown field `{}`, expected {}", "invalid type: {}, expected {}", "invalid value: {}, expected {}"
// and "invalid length {}, expected {}". A record type R of another namespace is read through a
// function read(Json const&, R&) found beside R.

#include "json_read.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zeltocal_link::record_read {

using json_read::Json;
using Fault = std::optional<std::string>;

inline std::string type_error(Json const& v, std::string_view expected)
{
    return "invalid type: " + json_read::describe(v) + ", expected " + std::string(expected);
}

inline std::string value_error(Json const& v, std::string_view expected)
{
    return "invalid value: " + json_read::describe(v) + ", expected " + std::string(expected);
}

inline Fault read(Json const& v, std::string& out)
{
    if (!v.is_string())
        return type_error(v, "a string");
    out = v.get<std::string>();
    return {};
}

inline Fault read(Json const& v, bool& out)
{
    if (!v.is_boolean())
        return type_error(v, "a boolean");
    out = v.get<bool>();
    return {};
}

// Integers of a width: an integer out of range is a value fault, anything else that is not an
// integer (a floating-point number included) a type fault.
template<typename Int>
Fault read_integer(Json const& v, Int& out, std::string_view expected)
{
    if (v.type() == Json::value_t::number_unsigned) {
        auto const n = v.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
            return value_error(v, expected);
        out = static_cast<Int>(n);
        return {};
    }
    if (v.type() == Json::value_t::number_integer) {
        auto const n = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<Int>)
            return value_error(v, expected);
        else
            out = static_cast<Int>(n);
        return {};
    }
    return type_error(v, expected);
}

inline Fault read(Json const& v, uint32_t& out) { return read_integer(v, out, "u32"); }
inline Fault read(Json const& v, uint64_t& out) { return read_integer(v, out, "u64"); }
inline Fault read(Json const& v, int64_t& out) { return read_integer(v, out, "i64"); }

template<typename T>
Fault read(Json const& v, std::vector<T>& out)
{
    if (!v.is_array())
        return type_error(v, "a sequence");
    out.clear();
    for (auto const& element : v) {
        T item {};
        if (auto fault = read(element, item))
            return fault;
        out.push_back(std::move(item));
    }
    return {};
}

template<typename T>
Fault read(Json const& v, std::optional<T>& out)
{
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T item {};
    if (auto fault = read(v, item))
        return fault;
    out = std::move(item);
    return {};
}

enum class Presence { Required, Optional, Default };

template<typename R>
struct Field {
    std::string_view name;
    Presence presence;
    Fault (*read)(Json const&, R&);
};

template<typename R, auto Member>
Fault read_member(Json const& v, R& record)
{
    return read(v, record.*Member);
}

#define ZC_FIELD(R, member, presence) Field<R> { #member, Presence::presence, &read_member<R, &R::member> }

enum class UnknownKeys { Refuse, Ignore };

template<typename R, size_t N>
struct Record {
    std::string_view name;
    std::array<Field<R>, N> fields;
    UnknownKeys unknown_keys = UnknownKeys::Refuse;
};

template<typename R, size_t N>
std::string field_list(Record<R, N> const& record)
{
    std::vector<std::string_view> names;
    for (auto const& f : record.fields)
        names.push_back(f.name);
    return json_read::expected_fields(names);
}

template<typename R, size_t N>
Fault read_object(Json const& v, R& out, Record<R, N> const& record)
{
    std::array<bool, N> seen {};
    // The object keeps its keys in ascending byte order, which is the order they are read in.
    for (auto const& [key, value] : v.items()) {
        size_t i = 0;
        while (i < N && record.fields[i].name != key)
            ++i;
        if (i == N && record.unknown_keys == UnknownKeys::Ignore)
            continue;
        if (i == N)
            return "unknown field `" + key + "`, expected " + field_list(record);
        if (auto fault = record.fields[i].read(value, out))
            return fault;
        seen[i] = true;
    }
    for (size_t i = 0; i < N; ++i)
        if (!seen[i] && record.fields[i].presence == Presence::Required)
            return "missing field `" + std::string(record.fields[i].name) + "`";
    return {};
}

template<typename R, size_t N>
Fault read_array(Json const& v, R& out, Record<R, N> const& record)
{
    size_t const length = v.size();
    for (size_t i = 0; i < N; ++i) {
        if (i < length) {
            if (auto fault = record.fields[i].read(v[i], out))
                return fault;
        } else if (record.fields[i].presence == Presence::Required) {
            return "invalid length " + std::to_string(length) + ", expected struct " + std::string(record.name)
                + " with " + std::to_string(N) + " elements";
        }
    }
    if (length > N)
        return "invalid length " + std::to_string(length) + ", expected fewer elements in array";
    return {};
}

template<typename R, size_t N>
Fault read_record(Json const& v, R& out, Record<R, N> const& record)
{
    out = R {};
    if (v.is_object())
        return read_object(v, out, record);
    if (v.is_array())
        return read_array(v, out, record);
    return type_error(v, "struct " + std::string(record.name));
}

} // namespace zeltocal_link::record_read
