// The content rules of the payload records. Each check runs its rules in a fixed order and the first
// that fails names the fault; nothing is repaired or cut short.
#include <zeltocal_link/apps.h>
#include <zeltocal_link/payload.h>

#include <zeltocal/text.h>

#include "json_read.h"

#include <algorithm>

namespace zeltocal_link::payload {

namespace {

// Code points of UTF-8 text: every byte that does not continue a sequence starts one.
size_t chars(std::string_view s)
{
    // The top two bits of a continuation byte are 10, so masking with 0xc0 leaves 0x80. "ñ" is the
    // bytes 0xC3 0xB1: the first counts, the second does not, which gives 1.
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// This needs decoded code points, not bytes: values 0x80 to 0x9f also occur as continuation bytes
// inside ordinary letters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Whether any code point of the text satisfies the test; text that does not decode counts as failing.
template<typename Test>
bool any_char(std::string_view s, Test test)
{
    // The loop has no step of its own; it relies on decode_utf8_at to move pos past the code point
    // it returns.
    for (size_t pos = 0; pos < s.size();) {
        auto const c = zeltocal::text::decode_utf8_at(s, pos);
        // The callers use a true result to refuse the text, so malformed UTF-8 is turned away here
        // without a check of its own.
        if (!c || test(*c))
            return true;
    }
    return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True for empty text, so callers that need at least one character test the length first, as
// valid_id and check_note_export do.
bool all_of(std::string_view s, bool (*test)(char)) { return std::all_of(s.begin(), s.end(), test); }

// Whether the text holds digits where the pattern has 'd' and the pattern's own byte elsewhere.
bool shaped(std::string_view s, std::string_view pattern)
{
    // Only the front of the text is compared: "2024-05-01T09" fits "dddd-dd-dd". Callers must
    // check the length themselves where nothing may follow. This test also keeps s[i] within
    // bounds in the loop.
    if (s.size() < pattern.size())
        return false;
    for (size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] == 'd' ? !is_digit(s[i]) : s[i] != pattern[i])
            return false;
    return true;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed)
{
    // The comparison is exact, so "Email" does not match "email".
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Joins a decoder to its rule check. The rules see a record only after it decoded in full, and a
// decoding fault keeps its own text inside the bad_payload error.
template<typename R>
LinkResult<void> checked(Decoded<R> decoded, LinkResult<void> (*check)(R const&))
{
    if (!decoded)
        return bad_payload(decoded.error());
    return check(decoded.value());
}

LinkResult<void> check_app_open(AppOpen const& p)
{
    if (p.link && !apps::link_valid(*p.link))
        return bad_payload("link no válido");
    return {};
}

} // namespace

LinkError bad_payload(std::string text) { return LinkError::bad_payload(std::move(text)); }

// Judges the trimmed text, so blanks around the address are tolerated, but the caller's string
// keeps them. The length limit counts code points, not bytes.
bool valid_email(std::string_view text)
{
    auto const t = zeltocal::text::trim(text);
    if (chars(t) > 254)
        return false;
    // Refusing spaces, commas and angle brackets means that neither a comma-separated list nor a
    // display name with a bracketed address passes as a single address.
    if (any_char(t, [](char32_t c) {
            return zeltocal::text::is_unicode_space(c) || is_control(c) || c == ',' || c == '<' || c == '>';
        }))
        return false;
    auto const at = t.find('@');
    // Exactly one '@' with something on both sides. For "x@", at is 1 and 2 < 2 is false, so it is
    // refused.
    return at != std::string_view::npos && at != 0 && at + 1 < t.size() && t.find('@', at + 1) == std::string_view::npos;
}

// Accepts a bare date only when the caller allows it; a full date-time must carry a zone. The
// digits are checked for their places, not for calendar ranges.
bool valid_date_time(std::string_view s, bool bare_date_allowed)
{
    if (!shaped(s, "dddd-dd-dd"))
        return false;
    // shaped looked at the first ten bytes only, so a length of exactly ten means nothing follows
    // the date.
    if (s.size() == 10)
        return bare_date_allowed;
    // Twenty is the shortest full form: ten for the date, one for the 'T', eight for the time and
    // one for 'Z'. Testing the length first keeps s[10] and s[19] in range.
    if (s.size() < 20 || (s[10] != 'T' && s[10] != 't') || !shaped(s.substr(11), "dd:dd:dd"))
        return false;
    // Index 19 is the first byte after the seconds, where either a fraction or the zone begins.
    size_t pos = 19;
    if (s[pos] == '.') {
        ++pos;
        while (pos < s.size() && is_digit(s[pos]))
            ++pos;
    }
    // Everything left must be the zone, so trailing text fails. In "2024-05-01T09:30:00.25+02:00"
    // the fraction moves pos from 19 to 22 and zone becomes "+02:00".
    auto const zone = s.substr(pos);
    if (zone == "Z" || zone == "z")
        return true;
    // The exact size is needed because shaped would accept "+02:00x" by its front.
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && shaped(zone.substr(1), "dd:dd");
}

// Accepts a single path component: with separators, "." and ".." refused, the name cannot lead to
// another folder. The limit of 255 is in bytes.
bool valid_file_name(std::string_view name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    // Both separators are refused on every platform, so a name means the same on the sending and
    // receiving side.
    return !any_char(name, [](char32_t c) { return c == '/' || c == '\\' || is_control(c); });
}

// "note-001" has eight characters and passes, "note-01" has seven and does not. An underscore is
// refused here, although page ids in check_note_export may hold one.
bool valid_id(std::string_view id)
{
    return id.size() >= 8 && id.size() <= 64
        && all_of(id, [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// A record without a source passes. Once there is a source, its kind must be a known one, while
// link and label stay optional.
LinkResult<void> check_source(std::optional<Source> const& source)
{
    if (!source)
        return {};
    if (!one_of(source->kind, { "email", "event", "recording", "scan", "meeting", "web", "other" }))
        return bad_payload("source.kind desconocido");
    if (source->link && !apps::link_valid(*source->link))
        return bad_payload("source.link no válido");
    if (source->label && chars(*source->label) > 300)
        return bad_payload("source.label demasiado largo");
    return {};
}

LinkResult<void> check_attachment(Attachment const& a)
{
    if (!valid_file_name(a.name))
        return bad_payload("nombre de adjunto no válido");
    if (a.mime.empty() || a.mime.size() > 127 || a.mime.find('/') == std::string::npos)
        return bad_payload("mime no válido");
    // Each flag requires the other field to be absent, so giving both path and uri makes both
    // flags false, just as giving neither does.
    bool const path_ok = a.path && !a.uri && !a.path->empty() && a.path->size() <= 4096;
    bool const uri_ok = !a.path && a.uri && a.uri->size() >= 10 && a.uri->size() <= 4096 && a.uri->starts_with("content://");
    if (!path_ok && !uri_ok)
        return bad_payload("el adjunto lleva path (escritorio) o uri content:// (Android), uno de los dos");
    // The size is optional, and the limit applies to the size the record states.
    if (a.size && *a.size > MAX_ATTACHMENT_BYTES)
        return bad_payload("adjunto demasiado grande");
    return {};
}

// The count is tested first, so an overlong list is refused before its entries are looked at. An
// empty list passes.
LinkResult<void> check_attachments(std::vector<Attachment> const& attachments)
{
    if (attachments.size() > 20)
        return bad_payload("demasiados adjuntos");
    for (auto const& a : attachments)
        ZC_TRY(check_attachment(a));
    return {};
}

// The field name goes into each fault text, so a caller with several lists can tell which one
// failed, as in "cc: dirección no válida". An empty list passes.
LinkResult<void> check_people(std::vector<Person> const& people, std::string_view field)
{
    std::string const name(field);
    if (people.size() > 100)
        return bad_payload("demasiados en " + name);
    for (auto const& p : people) {
        if (!valid_email(p.email))
            return bad_payload(name + ": dirección no válida");
        if (chars(p.name) > 300)
            return bad_payload(name + ": nombre demasiado largo");
    }
    return {};
}

// The title is measured in code points after trimming, so one made of blanks counts as empty. The
// body is limited in bytes: 204'800 is 200 × 1024.
LinkResult<void> check_note_create(NoteCreate const& p)
{
    if (auto const n = chars(zeltocal::text::trim(p.title)); n < 1 || n > 300)
        return bad_payload("title vacío o demasiado largo");
    if (p.body_md.size() > 204'800)
        return bad_payload("body_md demasiado largo");
    ZC_TRY(check_source(p.source));
    ZC_TRY(check_attachments(p.attachments));
    if (p.kind && !one_of(*p.kind, { "page", "checklist" }))
        return bad_payload("kind desconocido");
    return {};
}

LinkResult<void> check_note_search(NoteSearch const& p)
{
    if (auto const n = chars(zeltocal::text::trim(p.q)); n < 1 || n > 200)
        return bad_payload("q vacía o demasiado larga");
    // Without a limit the search passes; a given one must lie between 1 and 50, both included.
    if (p.limit && (*p.limit < 1 || *p.limit > 50))
        return bad_payload("limit fuera de 1–50");
    return {};
}

LinkResult<void> check_note_export(NoteExport const& p)
{
    constexpr std::string_view prefix = "zeltonote:page/";
    if (!p.link.starts_with(prefix))
        return bad_payload("link debe ser zeltonote:page/<id>");
    // The prefix was matched above, so this cut cannot start past the end. It may yield an empty
    // id, which the next test must refuse because all_of would accept it.
    auto const page = std::string_view(p.link).substr(prefix.size());
    if (page.empty() || page.size() > 64 || !all_of(page, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }))
        return bad_payload("id de página no válido");
    if (p.format && *p.format != "md")
        return bad_payload("format desconocido");
    return {};
}

// Color and base_rev may be missing, and empty text passes. The text limit of 65'536 is in bytes.
LinkResult<void> check_sticky_put(StickyPut const& p)
{
    if (!valid_id(p.id))
        return bad_payload("id no válido");
    if (p.text.size() > 65'536)
        return bad_payload("text demasiado largo");
    if (p.color && !one_of(*p.color, { "yellow", "pink", "green", "blue", "purple", "glass" }))
        return bad_payload("color desconocido");
    if (p.base_rev && *p.base_rev < 0)
        return bad_payload("base_rev no válido");
    return {};
}

// Unlike in check_sticky_put, base_rev is a plain value here and is always tested; zero is
// accepted.
LinkResult<void> check_sticky_delete(StickyDelete const& p)
{
    if (!valid_id(p.id))
        return bad_payload("id no válido");
    if (p.base_rev < 0)
        return bad_payload("base_rev no válido");
    return {};
}

LinkResult<void> check_calendar_create(CalendarCreate const& p)
{
    if (auto const n = chars(zeltocal::text::trim(p.title)); n < 1 || n > 300)
        return bad_payload("title vacío o demasiado largo");
    // all_day is passed as bare_date_allowed: "2024-05-01" passes only for an all-day event, while
    // a full date-time with zone passes either way. The end follows the same rule, and its order
    // relative to the start is not compared.
    if (!valid_date_time(p.start, p.all_day))
        return bad_payload("start no válido (RFC 3339 con zona, o AAAA-MM-DD si all_day)");
    if (p.end && !valid_date_time(*p.end, p.all_day))
        return bad_payload("end no válido");
    // The zone name is checked for form only: not empty, at most 64 bytes, without spaces or
    // control characters.
    if (p.tzid
        && (p.tzid->empty() || p.tzid->size() > 64
            || any_char(*p.tzid, [](char32_t c) { return zeltocal::text::is_unicode_space(c) || is_control(c); })))
        return bad_payload("tzid no válido");
    if (chars(p.location) > 300)
        return bad_payload("location demasiado largo");
    if (p.description.size() > 204'800)
        return bad_payload("description demasiado largo");
    if (p.url && !apps::link_valid(*p.url))
        return bad_payload("url no válido");
    ZC_TRY(check_people(p.attendees, "attendees"));
    return check_source(p.source);
}

LinkResult<void> check_import_ics(CalendarImportIcs const& p)
{
    // Equal flags mean both fields are present or both are missing, and either case is refused.
    // Below this line exactly one of them is set.
    if (p.ics.has_value() == p.file.has_value())
        return bad_payload("lleva ics (texto) o file (adjunto), uno de los dos");
    if (p.ics && (p.ics->size() > 204'800 || p.ics->find("BEGIN:VCALENDAR") == std::string::npos))
        return bad_payload("ics vacío, demasiado largo o sin VCALENDAR");
    if (p.file) {
        ZC_TRY(check_attachment(*p.file));
        // A case-insensitive prefix test, so "text/calendar; charset=utf-8" passes as well. It
        // comes after the general attachment rules.
        if (!zeltocal::text::istarts_with_ascii(p.file->mime, "text/calendar"))
            return bad_payload("file debe ser text/calendar");
    }
    return check_source(p.source);
}

// Both recipient lists may be empty, and so may subject and body, so an unfinished draft passes.
LinkResult<void> check_mail_compose(MailCompose const& p)
{
    ZC_TRY(check_people(p.to, "to"));
    ZC_TRY(check_people(p.cc, "cc"));
    // A line break would end the subject header early in a mail message, so CR and LF are refused
    // outright.
    if (chars(p.subject) > 998 || p.subject.find_first_of("\r\n") != std::string::npos)
        return bad_payload("subject no válido");
    if (p.body_text.size() > 204'800)
        return bad_payload("body_text demasiado largo");
    // The emptiness test must stay first: front() and back() are undefined on an empty string.
    if (auto const& r = p.in_reply_to; r
        && (r->empty() || r->front() != '<' || r->back() != '>' || r->size() > 998
            || any_char(*r, [](char32_t c) { return zeltocal::text::is_unicode_space(c); })))
        return bad_payload("in_reply_to debe ser un Message-ID con <>");
    if (p.from_address && !valid_email(*p.from_address))
        return bad_payload("from_address no válido");
    ZC_TRY(check_attachments(p.attachments));
    return check_source(p.source);
}

LinkResult<void> check_talk_share(TalkShare const& p)
{
    // Blank text is accepted as long as at least one attachment comes with it.
    if (zeltocal::text::trim(p.text).empty() && p.attachments.empty())
        return bad_payload("text vacío y sin adjuntos");
    if (p.text.size() > 65'536)
        return bad_payload("text demasiado largo");
    if (p.title && chars(*p.title) > 300)
        return bad_payload("title demasiado largo");
    if (p.format && !one_of(*p.format, { "markdown", "plain" }))
        return bad_payload("format desconocido");
    if (p.link && !apps::link_valid(*p.link))
        return bad_payload("link no válido");
    ZC_TRY(check_attachments(p.attachments));
    return check_source(p.source);
}

// Picks the decoder and the rule check by the exact action name. A new action with a payload needs
// its own branch here: a name that matches none reaches the final return and succeeds with its
// payload unread.
LinkResult<void> validate(std::string_view action, std::string_view payload_json)
{
    if (action == "note.create")
        return checked(decode_note_create(payload_json), check_note_create);
    if (action == "note.search")
        return checked(decode_note_search(payload_json), check_note_search);
    if (action == "note.export")
        return checked(decode_note_export(payload_json), check_note_export);
    if (action == "note.sticky.put")
        return checked(decode_sticky_put(payload_json), check_sticky_put);
    if (action == "note.sticky.delete")
        return checked(decode_sticky_delete(payload_json), check_sticky_delete);
    if (action == "calendar.create")
        return checked(decode_calendar_create(payload_json), check_calendar_create);
    if (action == "calendar.import_ics")
        return checked(decode_calendar_import_ics(payload_json), check_import_ics);
    if (action == "mail.compose")
        return checked(decode_mail_compose(payload_json), check_mail_compose);
    if (action == "talk.share")
        return checked(decode_talk_share(payload_json), check_talk_share);
    if (action == "app.open")
        return checked(decode_app_open(payload_json), check_app_open);
    // These actions take no arguments, so the payload must parse to an object without members.
    // Both {"limit":5} and an array are refused.
    if (one_of(action, { "note.pinned", "note.sticky.list", "calendar.agenda", "mail.unread" })) {
        auto parsed = json_read::parse_json(payload_json, json_read::Duplicates::LastWins);
        if (!parsed || !parsed->value.is_object() || !parsed->value.empty())
            return bad_payload("las lecturas van sin payload");
    }
    return {};
}

} // namespace zeltocal_link::payload
