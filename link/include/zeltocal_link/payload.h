#pragma once

#include <zeltocal_link/error.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The payload records of the link actions, their readers and the rules a payload must pass. Readers
// take a payload as JSON text and give the record or one English error text without a position
// ("missing field `title`"); checks give success or bad_payload with a Spanish text. No state, any
// thread.
namespace zeltocal_link::payload {

inline constexpr uint64_t MAX_ATTACHMENT_BYTES = 52'428'800;

struct Source {
    std::string kind;
    std::optional<std::string> link;
    std::optional<std::string> label;
    std::optional<std::string> date;
    bool operator==(Source const&) const = default;
};

struct Attachment {
    std::string name;
    std::string mime;
    std::optional<std::string> path;
    std::optional<std::string> uri;
    std::optional<uint64_t> size;
    bool operator==(Attachment const&) const = default;
};

struct Person {
    std::string email;
    std::string name;
    bool operator==(Person const&) const = default;
};

struct AppOpen {
    std::optional<std::string> link;
};

struct StickyPut {
    std::string id;
    std::string text;
    std::optional<std::string> color;
    std::optional<int64_t> base_rev;
};

struct StickyDelete {
    std::string id;
    int64_t base_rev = 0;
};

struct NoteCreate {
    std::string title;
    std::string body_md;
    std::optional<Source> source;
    std::vector<Attachment> attachments;
    std::optional<std::string> kind;
};

struct NoteSearch {
    std::string q;
    std::optional<uint32_t> limit;
};

struct NoteExport {
    std::string link;
    std::optional<std::string> format;
};

struct CalendarCreate {
    std::string title;
    std::string start;
    std::optional<std::string> end;
    bool all_day = false;
    std::optional<std::string> tzid;
    std::string location;
    std::string description;
    std::optional<std::string> url;
    std::vector<Person> attendees;
    std::optional<Source> source;
    bool operator==(CalendarCreate const&) const = default;
};

struct CalendarImportIcs {
    std::optional<std::string> ics;
    std::optional<Attachment> file;
    std::optional<Source> source;
};

struct MailCompose {
    std::vector<Person> to;
    std::vector<Person> cc;
    std::string subject;
    std::string body_text;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> from_address;
    std::vector<Attachment> attachments;
    std::optional<Source> source;
};

struct TalkShare {
    std::string text;
    std::optional<std::string> title;
    std::optional<std::string> format;
    std::optional<std::string> link;
    std::vector<Attachment> attachments;
    std::optional<Source> source;
};

template<typename R>
using Decoded = zeltocal::Result<R, std::string>;

// Readers: an object (keys in ascending byte order, unknown keys refused) or an array of the fields in
// their declared order.
Decoded<Source> decode_source(std::string_view json);
Decoded<Attachment> decode_attachment(std::string_view json);
Decoded<Person> decode_person(std::string_view json);
Decoded<AppOpen> decode_app_open(std::string_view json);
Decoded<StickyPut> decode_sticky_put(std::string_view json);
Decoded<StickyDelete> decode_sticky_delete(std::string_view json);
Decoded<NoteCreate> decode_note_create(std::string_view json);
Decoded<NoteSearch> decode_note_search(std::string_view json);
Decoded<NoteExport> decode_note_export(std::string_view json);
Decoded<CalendarCreate> decode_calendar_create(std::string_view json);
Decoded<CalendarImportIcs> decode_calendar_import_ics(std::string_view json);
Decoded<MailCompose> decode_mail_compose(std::string_view json);
Decoded<TalkShare> decode_talk_share(std::string_view json);

// Written forms: absent optional fields left out, and the fields that are empty by default left out
// when empty; keys in ascending byte order.
std::string to_json(Source const& source);
std::string to_json(Person const& person);
std::string to_json(CalendarCreate const& event);

// The payload rules of an action; `payload_json` is an object. Actions without rules pass.
LinkResult<void> validate(std::string_view action, std::string_view payload_json);

LinkResult<void> check_source(std::optional<Source> const& source);
LinkResult<void> check_attachment(Attachment const& attachment);
LinkResult<void> check_attachments(std::vector<Attachment> const& attachments);
LinkResult<void> check_people(std::vector<Person> const& people, std::string_view field);
LinkResult<void> check_note_create(NoteCreate const& p);
LinkResult<void> check_note_search(NoteSearch const& p);
LinkResult<void> check_note_export(NoteExport const& p);
LinkResult<void> check_sticky_put(StickyPut const& p);
LinkResult<void> check_sticky_delete(StickyDelete const& p);
LinkResult<void> check_calendar_create(CalendarCreate const& p);
LinkResult<void> check_import_ics(CalendarImportIcs const& p);
LinkResult<void> check_mail_compose(MailCompose const& p);
LinkResult<void> check_talk_share(TalkShare const& p);

bool valid_email(std::string_view text);
// "AAAA-MM-DDTHH:MM:SS[.fraction]" with a zone ("Z" or "+HH:MM"), or a bare date when allowed; shape
// only, never ranges.
bool valid_date_time(std::string_view text, bool bare_date_allowed);
bool valid_file_name(std::string_view name);
// A sticky id: 8 to 64 of A-Z, a-z, 0-9 and "-".
bool valid_id(std::string_view id);
LinkError bad_payload(std::string text);

} // namespace zeltocal_link::payload
