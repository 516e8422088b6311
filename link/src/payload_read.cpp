// Readers of the payload records. Each record is described once by a table of its fields (name,
// presence, reader), and one generic routine reads any record from an object or from an array of its
// field values, so that every record reports its faults with the same texts.
#include <zeltocal_link/payload.h>

#include "json_read.h"

#include <array>
#include <limits>

namespace zeltocal_link::payload {

using json_read::Json;
using Fault = std::optional<std::string>;

namespace {

std::string type_error(Json const& v, std::string_view expected)
{
    return "invalid type: " + json_read::describe(v) + ", expected " + std::string(expected);
}

std::string value_error(Json const& v, std::string_view expected)
{
    return "invalid value: " + json_read::describe(v) + ", expected " + std::string(expected);
}

Fault read(Json const& v, std::string& out)
{
    if (!v.is_string())
        return type_error(v, "a string");
    out = v.get<std::string>();
    return {};
}

Fault read(Json const& v, bool& out)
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

Fault read(Json const& v, uint32_t& out) { return read_integer(v, out, "u32"); }
Fault read(Json const& v, uint64_t& out) { return read_integer(v, out, "u64"); }
Fault read(Json const& v, int64_t& out) { return read_integer(v, out, "i64"); }

Fault read(Json const& v, Source& out);
Fault read(Json const& v, Attachment& out);
Fault read(Json const& v, Person& out);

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

template<typename R, size_t N>
struct Record {
    std::string_view name;
    std::array<Field<R>, N> fields;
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

Record<Source, 4> const SOURCE { "Source",
    { ZC_FIELD(Source, kind, Required), ZC_FIELD(Source, link, Optional), ZC_FIELD(Source, label, Optional),
        ZC_FIELD(Source, date, Optional) } };
Record<Attachment, 5> const ATTACHMENT { "Attachment",
    { ZC_FIELD(Attachment, name, Required), ZC_FIELD(Attachment, mime, Required),
        ZC_FIELD(Attachment, path, Optional), ZC_FIELD(Attachment, uri, Optional),
        ZC_FIELD(Attachment, size, Optional) } };
Record<Person, 2> const PERSON { "Person", { ZC_FIELD(Person, email, Required), ZC_FIELD(Person, name, Default) } };
Record<AppOpen, 1> const APP_OPEN { "AppOpen", { ZC_FIELD(AppOpen, link, Optional) } };
Record<StickyPut, 4> const STICKY_PUT { "StickyPut",
    { ZC_FIELD(StickyPut, id, Required), ZC_FIELD(StickyPut, text, Required), ZC_FIELD(StickyPut, color, Optional),
        ZC_FIELD(StickyPut, base_rev, Optional) } };
Record<StickyDelete, 2> const STICKY_DELETE { "StickyDelete",
    { ZC_FIELD(StickyDelete, id, Required), ZC_FIELD(StickyDelete, base_rev, Required) } };
Record<NoteCreate, 5> const NOTE_CREATE { "NoteCreate",
    { ZC_FIELD(NoteCreate, title, Required), ZC_FIELD(NoteCreate, body_md, Default),
        ZC_FIELD(NoteCreate, source, Optional), ZC_FIELD(NoteCreate, attachments, Default),
        ZC_FIELD(NoteCreate, kind, Optional) } };
Record<NoteSearch, 2> const NOTE_SEARCH { "NoteSearch",
    { ZC_FIELD(NoteSearch, q, Required), ZC_FIELD(NoteSearch, limit, Optional) } };
Record<NoteExport, 2> const NOTE_EXPORT { "NoteExport",
    { ZC_FIELD(NoteExport, link, Required), ZC_FIELD(NoteExport, format, Optional) } };
Record<CalendarCreate, 10> const CALENDAR_CREATE { "CalendarCreate",
    { ZC_FIELD(CalendarCreate, title, Required), ZC_FIELD(CalendarCreate, start, Required),
        ZC_FIELD(CalendarCreate, end, Optional), ZC_FIELD(CalendarCreate, all_day, Default),
        ZC_FIELD(CalendarCreate, tzid, Optional), ZC_FIELD(CalendarCreate, location, Default),
        ZC_FIELD(CalendarCreate, description, Default), ZC_FIELD(CalendarCreate, url, Optional),
        ZC_FIELD(CalendarCreate, attendees, Default), ZC_FIELD(CalendarCreate, source, Optional) } };
Record<CalendarImportIcs, 3> const CALENDAR_IMPORT_ICS { "CalendarImportIcs",
    { ZC_FIELD(CalendarImportIcs, ics, Optional), ZC_FIELD(CalendarImportIcs, file, Optional),
        ZC_FIELD(CalendarImportIcs, source, Optional) } };
Record<MailCompose, 8> const MAIL_COMPOSE { "MailCompose",
    { ZC_FIELD(MailCompose, to, Default), ZC_FIELD(MailCompose, cc, Default), ZC_FIELD(MailCompose, subject, Default),
        ZC_FIELD(MailCompose, body_text, Default), ZC_FIELD(MailCompose, in_reply_to, Optional),
        ZC_FIELD(MailCompose, from_address, Optional), ZC_FIELD(MailCompose, attachments, Default),
        ZC_FIELD(MailCompose, source, Optional) } };
Record<TalkShare, 6> const TALK_SHARE { "TalkShare",
    { ZC_FIELD(TalkShare, text, Default), ZC_FIELD(TalkShare, title, Optional), ZC_FIELD(TalkShare, format, Optional),
        ZC_FIELD(TalkShare, link, Optional), ZC_FIELD(TalkShare, attachments, Default),
        ZC_FIELD(TalkShare, source, Optional) } };

#undef ZC_FIELD

Fault read(Json const& v, Source& out) { return read_record(v, out, SOURCE); }
Fault read(Json const& v, Attachment& out) { return read_record(v, out, ATTACHMENT); }
Fault read(Json const& v, Person& out) { return read_record(v, out, PERSON); }

template<typename R, size_t N>
Decoded<R> decode(std::string_view json, Record<R, N> const& record)
{
    auto parsed = json_read::parse_json(json, json_read::Duplicates::LastWins);
    if (!parsed)
        return parsed.release_error();
    R out {};
    if (auto fault = read_record(parsed->value, out, record))
        return *fault;
    return out;
}

} // namespace

Decoded<Source> decode_source(std::string_view json) { return decode(json, SOURCE); }
Decoded<Attachment> decode_attachment(std::string_view json) { return decode(json, ATTACHMENT); }
Decoded<Person> decode_person(std::string_view json) { return decode(json, PERSON); }
Decoded<AppOpen> decode_app_open(std::string_view json) { return decode(json, APP_OPEN); }
Decoded<StickyPut> decode_sticky_put(std::string_view json) { return decode(json, STICKY_PUT); }
Decoded<StickyDelete> decode_sticky_delete(std::string_view json) { return decode(json, STICKY_DELETE); }
Decoded<NoteCreate> decode_note_create(std::string_view json) { return decode(json, NOTE_CREATE); }
Decoded<NoteSearch> decode_note_search(std::string_view json) { return decode(json, NOTE_SEARCH); }
Decoded<NoteExport> decode_note_export(std::string_view json) { return decode(json, NOTE_EXPORT); }
Decoded<CalendarCreate> decode_calendar_create(std::string_view json) { return decode(json, CALENDAR_CREATE); }
Decoded<CalendarImportIcs> decode_calendar_import_ics(std::string_view json)
{
    return decode(json, CALENDAR_IMPORT_ICS);
}
Decoded<MailCompose> decode_mail_compose(std::string_view json) { return decode(json, MAIL_COMPOSE); }
Decoded<TalkShare> decode_talk_share(std::string_view json) { return decode(json, TALK_SHARE); }

namespace {

Json source_json(Source const& s)
{
    Json out = Json::object();
    out["kind"] = s.kind;
    if (s.link)
        out["link"] = *s.link;
    if (s.label)
        out["label"] = *s.label;
    if (s.date)
        out["date"] = *s.date;
    return out;
}

Json person_json(Person const& p)
{
    Json out = Json::object();
    out["email"] = p.email;
    if (!p.name.empty())
        out["name"] = p.name;
    return out;
}

} // namespace

std::string to_json(Source const& source) { return json_read::dump(source_json(source)); }
std::string to_json(Person const& person) { return json_read::dump(person_json(person)); }

std::string to_json(CalendarCreate const& e)
{
    Json out = Json::object();
    out["title"] = e.title;
    out["start"] = e.start;
    out["all_day"] = e.all_day;
    if (e.end)
        out["end"] = *e.end;
    if (e.tzid)
        out["tzid"] = *e.tzid;
    if (e.url)
        out["url"] = *e.url;
    if (e.source)
        out["source"] = source_json(*e.source);
    if (!e.location.empty())
        out["location"] = e.location;
    if (!e.description.empty())
        out["description"] = e.description;
    if (!e.attendees.empty()) {
        Json list = Json::array();
        for (auto const& p : e.attendees)
            list.push_back(person_json(p));
        out["attendees"] = std::move(list);
    }
    return json_read::dump(out);
}

} // namespace zeltocal_link::payload
