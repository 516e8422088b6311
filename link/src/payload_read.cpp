// Readers of the payload records, each a table of its fields for the generic record reader.
#include <zeltocal_link/payload.h>

#include "record_read.h"

namespace zeltocal_link::payload {

using namespace record_read;

// Found by the record reader beside the nested records.
Fault read(Json const& v, Source& out);
Fault read(Json const& v, Attachment& out);
Fault read(Json const& v, Person& out);

namespace {

// The number in the type is the count of fields listed and has to follow when one is added or
// removed. Only kind has to be present.
Record<Source, 4> const SOURCE { "Source",
    { ZC_FIELD(Source, kind, Required), ZC_FIELD(Source, link, Optional), ZC_FIELD(Source, label, Optional),
        ZC_FIELD(Source, date, Optional) } };
// Both path and uri may be missing as far as this table goes, so code using an attachment has to
// be ready for either to be absent.
Record<Attachment, 5> const ATTACHMENT { "Attachment",
    { ZC_FIELD(Attachment, name, Required), ZC_FIELD(Attachment, mime, Required),
        ZC_FIELD(Attachment, path, Optional), ZC_FIELD(Attachment, uri, Optional),
        ZC_FIELD(Attachment, size, Optional) } };
// The name is a plain value with a default, not an optional, so a missing name and an empty one
// look the same after reading.
Record<Person, 2> const PERSON { "Person", { ZC_FIELD(Person, email, Required), ZC_FIELD(Person, name, Default) } };
Record<AppOpen, 1> const APP_OPEN { "AppOpen", { ZC_FIELD(AppOpen, link, Optional) } };
Record<StickyPut, 4> const STICKY_PUT { "StickyPut",
    { ZC_FIELD(StickyPut, id, Required), ZC_FIELD(StickyPut, text, Required), ZC_FIELD(StickyPut, color, Optional),
        ZC_FIELD(StickyPut, base_rev, Optional) } };
// A delete has to carry base_rev, while a put may leave it out.
Record<StickyDelete, 2> const STICKY_DELETE { "StickyDelete",
    { ZC_FIELD(StickyDelete, id, Required), ZC_FIELD(StickyDelete, base_rev, Required) } };
// The source and the attachments are records of their own, read through the read overloads for
// those types.
Record<NoteCreate, 5> const NOTE_CREATE { "NoteCreate",
    { ZC_FIELD(NoteCreate, title, Required), ZC_FIELD(NoteCreate, body_md, Default),
        ZC_FIELD(NoteCreate, source, Optional), ZC_FIELD(NoteCreate, attachments, Default),
        ZC_FIELD(NoteCreate, kind, Optional) } };
Record<NoteSearch, 2> const NOTE_SEARCH { "NoteSearch",
    { ZC_FIELD(NoteSearch, q, Required), ZC_FIELD(NoteSearch, limit, Optional) } };
Record<NoteExport, 2> const NOTE_EXPORT { "NoteExport",
    { ZC_FIELD(NoteExport, link, Required), ZC_FIELD(NoteExport, format, Optional) } };
// Only title and start are required. A missing end, tzid, url or source can be told from an empty
// one, but a missing location, description or attendees list can't. A field added here also needs
// a line in to_json below, or it is lost when the event is written.
Record<CalendarCreate, 10> const CALENDAR_CREATE { "CalendarCreate",
    { ZC_FIELD(CalendarCreate, title, Required), ZC_FIELD(CalendarCreate, start, Required),
        ZC_FIELD(CalendarCreate, end, Optional), ZC_FIELD(CalendarCreate, all_day, Default),
        ZC_FIELD(CalendarCreate, tzid, Optional), ZC_FIELD(CalendarCreate, location, Default),
        ZC_FIELD(CalendarCreate, description, Default), ZC_FIELD(CalendarCreate, url, Optional),
        ZC_FIELD(CalendarCreate, attendees, Default), ZC_FIELD(CalendarCreate, source, Optional) } };
// With all three fields optional an empty object reads without a fault, so the table alone doesn't
// ensure that there is anything to import.
Record<CalendarImportIcs, 3> const CALENDAR_IMPORT_ICS { "CalendarImportIcs",
    { ZC_FIELD(CalendarImportIcs, ics, Optional), ZC_FIELD(CalendarImportIcs, file, Optional),
        ZC_FIELD(CalendarImportIcs, source, Optional) } };
// No field is required: an empty object gives a message with no recipients, subject or text.
Record<MailCompose, 8> const MAIL_COMPOSE { "MailCompose",
    { ZC_FIELD(MailCompose, to, Default), ZC_FIELD(MailCompose, cc, Default), ZC_FIELD(MailCompose, subject, Default),
        ZC_FIELD(MailCompose, body_text, Default), ZC_FIELD(MailCompose, in_reply_to, Optional),
        ZC_FIELD(MailCompose, from_address, Optional), ZC_FIELD(MailCompose, attachments, Default),
        ZC_FIELD(MailCompose, source, Optional) } };
// As with MailCompose, an empty object is accepted.
Record<TalkShare, 6> const TALK_SHARE { "TalkShare",
    { ZC_FIELD(TalkShare, text, Default), ZC_FIELD(TalkShare, title, Optional), ZC_FIELD(TalkShare, format, Optional),
        ZC_FIELD(TalkShare, link, Optional), ZC_FIELD(TalkShare, attachments, Default),
        ZC_FIELD(TalkShare, source, Optional) } };

#undef ZC_FIELD

// The common path of the decoders below: parse the text, then fill the record from its table.
// Either fault is returned as the error, and a record fault gets no position added, unlike in the
// manifest reader. Of repeated keys the last one counts.
template<typename R, size_t N>
Decoded<R> decode(std::string_view json, Record<R, N> const& record)
{
    auto parsed = json_read::parse_json(json, json_read::Duplicates::LastWins);
    if (!parsed)
        return parsed.release_error();
    // The braces give plain members such as numbers and flags a definite value, so a field that is
    // missing from the text is never left uninitialised.
    R out {};
    if (auto fault = read_record(parsed->value, out, record))
        return *fault;
    return out;
}

} // namespace

// Entry points for a record nested in another: they take a value already parsed, so the text is
// parsed once for the whole tree.
Fault read(Json const& v, Source& out) { return read_record(v, out, SOURCE); }
Fault read(Json const& v, Attachment& out) { return read_record(v, out, ATTACHMENT); }
Fault read(Json const& v, Person& out) { return read_record(v, out, PERSON); }

// In this group the record type is deduced from the table, so the table passed has to be the one
// for the type returned.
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

// Gives a Json value and not text so that it can be placed inside a larger object; text would end
// up there as a quoted string. Absent members are left out, not written as null.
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
    // Left out when empty; PERSON supplies the default on reading, so the value comes back the
    // same.
    if (!p.name.empty())
        out["name"] = p.name;
    return out;
}

} // namespace

std::string to_json(Source const& source) { return json_read::dump(source_json(source)); }
std::string to_json(Person const& person) { return json_read::dump(person_json(person)); }

// Title, start and all_day are written even when empty or false; the rest only when there is
// something to say. The order of the assignments doesn't show in the text, because the object
// sorts its keys: all_day comes out before start and title.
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
    // Nested as an object through source_json; the to_json overload for Source would give a string
    // here.
    if (e.source)
        out["source"] = source_json(*e.source);
    if (!e.location.empty())
        out["location"] = e.location;
    if (!e.description.empty())
        out["description"] = e.description;
    // No attendees means no member at all, and CALENDAR_CREATE takes the missing member as its
    // default.
    if (!e.attendees.empty()) {
        Json list = Json::array();
        for (auto const& p : e.attendees)
            list.push_back(person_json(p));
        // Moved because the list isn't needed again and a copy would duplicate each person.
        out["attendees"] = std::move(list);
    }
    return json_read::dump(out);
}

} // namespace zeltocal_link::payload
