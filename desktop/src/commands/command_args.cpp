/*
 * Turns one call from the page, a command name plus a payload, into the typed record of that
 * command. A caller gets a row from find_command and passes it to read_command_args, which finds
 * the position of that row in the table and jumps through an array of function pointers to the
 * reader for the same position. That reader sets up an ArgSource over the payload, lets the
 * matching read overload fill the record key by key, and wraps it as the variant alternative of
 * that position. One index therefore ties together table row, reader and variant alternative, so
 * their orders must stay equal. The table and the reader array are compile-time constants; what
 * changes during a call lives in its own ArgSource.
 */
#include "commands/command_args.h"

#include <array>

namespace zeltocal_desktop_lib::commands {

namespace {

// ---- The table ----

constexpr bool opt = true;
// Both words fill ArgSpec::optional and must agree with the reading side: a req entry is read with
// take, an opt entry with take_optional. ArgSource::next refuses the call when they differ.
constexpr bool req = false;

// Members not named in the braces keep their default of false, so each constant grants just what
// it lists.
constexpr Receives none {};
constexpr Receives h { .app = true };
constexpr Receives s { .state = true };
constexpr Receives w { .window = true };
constexpr Receives hs { .app = true, .state = true };

using K = ArgKind;

// The order inside a row is a contract with the read overload of the command, which takes the
// values by position and names no keys. It also decides which argument is blamed when several are
// bad: the first one in the row.
constexpr ArgSpec add_caldav_args[]
    = { { "kind", K::Text, req }, { "url", K::Text, req }, { "user", K::Text, req }, { "password", K::Text, req },
          { "name", K::Text, req } };
constexpr ArgSpec add_ics_args[] = { { "url", K::Text, req }, { "name", K::Text, req } };
constexpr ArgSpec name_arg[] = { { "name", K::Text, req } };
// With its only key optional, this row accepts a call with no arguments object at all, and the
// record then holds no email.
constexpr ArgSpec email_arg[] = { { "email", K::Text, opt } };
constexpr ArgSpec calendar_update_args[] = { { "id", K::Text, req }, { "patch", K::Any, req } };
// An object id alone is enough here: for {"objectId":7} the rid is read as absent, and
// {"objectId":7,"rid":null} gives the same record.
constexpr ArgSpec detail_args[] = { { "objectId", K::Integer, req }, { "rid", K::When, opt } };
constexpr ArgSpec invite_id_arg[] = { { "inviteId", K::Text, req } };
constexpr ArgSpec draft_arg[] = { { "draft", K::EventDraft, req } };
constexpr ArgSpec event_delete_args[]
    = { { "objectId", K::Integer, req }, { "rid", K::When, opt }, { "scope", K::Scope, req } };
constexpr ArgSpec event_update_args[] = { { "objectId", K::Integer, req }, { "rid", K::When, opt },
    { "scope", K::Scope, req }, { "draft", K::EventDraft, req } };
constexpr ArgSpec object_id_arg[] = { { "objectId", K::Integer, req } };
// The two optional keys stand last but are still read on each call, in this order, since the
// reading must use up the whole row.
constexpr ArgSpec import_add_args[] = { { "drafts", K::EventDrafts, req }, { "calendarId", K::Text, req },
    { "previewId", K::Integer, opt }, { "indexes", K::Integers, opt } };
constexpr ArgSpec preview_id_arg[] = { { "previewId", K::Integer, req } };
constexpr ArgSpec path_arg[] = { { "path", K::Text, req } };
constexpr ArgSpec import_ics_text_args[] = { { "text", K::Text, req }, { "source", K::Text, req } };
constexpr ArgSpec instances_args[] = { { "from", K::Instant, req }, { "to", K::Instant, req } };
constexpr ArgSpec include_answered_arg[] = { { "includeAnswered", K::Boolean, req } };
constexpr ArgSpec app_arg[] = { { "app", K::Text, req } };
constexpr ArgSpec id_text_arg[] = { { "id", K::Text, req } };
constexpr ArgSpec mail_attendees_args[]
    = { { "to", K::AnyArray, req }, { "subject", K::Text, req }, { "link", K::Text, req } };
constexpr ArgSpec oauth_start_args[]
    = { { "kind", K::Text, req }, { "texts", K::TextPair, req }, { "loginHint", K::Text, opt } };
constexpr ArgSpec url_arg[] = { { "url", K::Text, req } };
constexpr ArgSpec pick_req_arg[] = { { "req", K::PickReq, req } };
constexpr ArgSpec reply_via_mail_args[] = { { "organizer", K::Text, req }, { "subject", K::Text, req },
    { "body", K::Text, req }, { "ics", K::Text, req } };
constexpr ArgSpec respond_args[] = { { "inviteId", K::Text, req }, { "partstat", K::PartStat, req },
    { "comment", K::Text, req }, { "addTo", K::Text, opt } };
constexpr ArgSpec respond_event_args[]
    = { { "objectId", K::Integer, req }, { "rid", K::When, opt }, { "partstat", K::PartStat, req } };
constexpr ArgSpec q_arg[] = { { "q", K::Text, req } };
constexpr ArgSpec send_to_note_args[] = { { "title", K::Text, req }, { "bodyMd", K::Text, req },
    { "link", K::Text, req }, { "label", K::Text, req } };
constexpr ArgSpec set_password_args[] = { { "id", K::Text, req }, { "password", K::Text, req } };
constexpr ArgSpec patch_arg[] = { { "patch", K::Any, req } };
constexpr ArgSpec suggest_req_arg[] = { { "req", K::SuggestReq, req } };
// An empty payload is a valid call for this row. Text that is no JSON is still refused, although
// the key is optional.
constexpr ArgSpec account_id_arg[] = { { "accountId", K::Text, opt } };
constexpr ArgSpec id_integer_arg[] = { { "id", K::Integer, req } };
constexpr ArgSpec journal_arg[] = { { "journal", K::Integer, req } };
constexpr ArgSpec lang_arg[] = { { "lang", K::Text, req } };

using R = Runs;

// In the order of the alternatives of CommandArgs.
constexpr CommandSpec table[] = {
    { "accounts", R::Sync, s, {} },
    { "add_caldav", R::Async, hs, add_caldav_args },
    { "add_ics", R::Async, hs, add_ics_args },
    { "add_local_calendar", R::Sync, hs, name_arg },
    { "admin_consent_url", R::Sync, s, email_arg },
    { "app_info", R::Sync, s, {} },
    { "calendar_update", R::Sync, hs, calendar_update_args },
    { "detail", R::Sync, s, detail_args },
    { "dismiss_invite", R::Sync, hs, invite_id_arg },
    { "event_create", R::Sync, hs, draft_arg },
    { "event_delete", R::Sync, hs, event_delete_args },
    { "event_update", R::Sync, hs, event_update_args },
    { "export_event", R::Sync, s, object_id_arg },
    { "import_add", R::Sync, hs, import_add_args },
    { "import_end", R::Sync, none, preview_id_arg },
    { "import_ics_file", R::Sync, hs, path_arg },
    { "import_ics_text", R::Sync, hs, import_ics_text_args },
    { "instances", R::Sync, s, instances_args },
    { "invitations", R::Sync, s, include_answered_arg },
    { "link_apps", R::Sync, none, {} },
    { "link_open", R::Async, none, app_arg },
    { "link_pending", R::Sync, none, {} },
    { "link_take", R::Sync, none, id_text_arg },
    { "mail_attendees", R::Async, none, mail_attendees_args },
    { "oauth_cancel", R::Sync, s, {} },
    { "oauth_start", R::Async, hs, oauth_start_args },
    { "open_url", R::Sync, h, url_arg },
    { "pick_paths", R::Async, w, pick_req_arg },
    { "remove_account", R::Sync, hs, id_text_arg },
    { "reply_via_mail", R::Async, none, reply_via_mail_args },
    { "respond", R::Async, hs, respond_args },
    { "respond_event", R::Async, hs, respond_event_args },
    { "search", R::Sync, s, q_arg },
    { "send_to_note", R::Async, none, send_to_note_args },
    { "set_password", R::Async, hs, set_password_args },
    { "settings_get", R::Sync, s, {} },
    { "settings_set", R::Sync, hs, patch_arg },
    { "suggest_info", R::Sync, h, {} },
    { "suggest_send", R::Async, h, suggest_req_arg },
    { "sync_now", R::Async, hs, account_id_arg },
    { "trash_list", R::Sync, s, {} },
    { "trash_restore", R::Sync, hs, id_integer_arg },
    { "ui_ready", R::Sync, h, {} },
    { "undo", R::Sync, hs, journal_arg },
    { "update_check", R::Async, s, lang_arg },
    { "update_install", R::Async, hs, {} },
    { "update_state", R::Sync, s, {} },
    { "vault_retry", R::Async, s, {} },
};

// Adding a command means a new row, a new alternative in CommandArgs at the same position, a read
// overload and this number. The second assertion compares the counts only; the matching order has
// to be kept by hand. For example, "add_ics" is row 2 counted from 0, and AddIcsArgs is
// alternative 2.
static_assert(std::size(table) == 48);
static_assert(std::variant_size_v<CommandArgs> == std::size(table));

// Both bounds are inclusive and come from the table: "undo" has 4 bytes and "add_local_calendar"
// has 18. A shorter or longer new name needs them widened.
constexpr size_t shortest_name = 4;
constexpr size_t longest_name = 18;

// Runs at compile time through the assertion below. Without it, a row whose name lies outside the
// bounds would build and yet never be found, because find_command turns such lengths away before
// it looks at the table.
constexpr bool names_fit()
{
    for (auto const& c : table) {
        if (c.name.size() < shortest_name || c.name.size() > longest_name)
            return false;
    }
    return true;
}
static_assert(names_fit());

// ---- Reading one call ----

// Hands out the JSON arguments of one call in table order: finds each key, tells a missing required key
// from an absent optional one, and turns a reader's refusal into the page's text.
class ArgSource {
public:
    // Reads the payload once and keeps what it learned. A constructor has no result to return and
    // no key to blame yet, so a bytes payload or a parse fault is only noted here and reported by
    // the first next. That is also why a command without arguments accepts any payload: it never
    // calls next.
    ArgSource(CommandSpec const& command, shell::Payload const& payload)
        : m_command(command)
    {
        if (std::holds_alternative<shell::BytesPayload>(payload)) {
            m_bytes = true;
            return;
        }
        auto const& text = std::get<shell::JsonPayload>(payload).text;
        // No text at all counts as no arguments object; text that is no JSON is refused at the first key,
        // naming the fault.
        if (command.args.empty() || text.find_first_not_of(" \t\r\n") == std::string::npos)
            return;
        // Reached only when the row has arguments and the text holds more than blanks. For a text
        // such as " \n" the object stays as constructed, and each key then counts as missing.
        auto parsed = parse_json(text);
        if (parsed.has_value())
            m_object = parsed.release_value();
        else
            m_parse_fault = parsed.error().to_string();
    }

    // T follows from the reader passed in, so read_text yields a string and read_integer an
    // integer. A null under a required key is not treated as missing: it goes to the reader, which
    // decides. This is how a key of kind Any can carry null.
    template<typename T>
    ArgResult<T> take(ArgKind kind, ArgResult<T> (*reader)(JsonValue const&))
    {
        // Must come first: next moves m_spec to the current key, and both error paths below take
        // the key for their text from it.
        auto const* value = ZC_TRY(next(kind, false));
        // The missing-key text is wrapped once more by fault. For add_ics without "url" the page
        // gets: invalid args `url` for command `add_ics`: command add_ics missing required key
        // url.
        if (!value)
            return fault(missing_key_text(m_command.name, m_spec->key));
        return wrap(reader(*value));
    }

    // Absent and null both give an empty optional. A value that is present but unreadable is an
    // error, not an absent one, so a mistyped argument is not silently dropped.
    template<typename T>
    ArgResult<std::optional<T>> take_optional(ArgKind kind, ArgResult<T> (*reader)(JsonValue const&))
    {
        auto const* value = ZC_TRY(next(kind, true));
        if (!value || value->is_null())
            return std::optional<T> {};
        return std::optional<T> { ZC_TRY(wrap(reader(*value))) };
    }

    // Every argument of the row was taken.
    bool done() const { return m_index == m_command.args.size(); }

private:
    // The value under the next key of the row; null when the key is absent.
    ArgResult<JsonValue const*> next(ArgKind kind, bool optional)
    {
        // Guards against a read overload that takes more values than its row lists. It builds the
        // error directly instead of through fault, because m_spec would still be at the previous
        // key, or null for an empty row.
        if (m_index >= m_command.args.size())
            return ArgError { "internal: command " + std::string(m_command.name) + " has no further argument" };
        // The index moves on before anything can fail, and m_spec is set before the first use of
        // fault below.
        m_spec = &m_command.args[m_index++];
        // Compares kind and optionality, not the key. Neighbours of the same kind, such as "url"
        // and "name" of add_ics, look alike here, so the assignments in a read overload must
        // follow the row by hand.
        if (m_spec->kind != kind || m_spec->optional != optional)
            return ArgError { "internal: command " + std::string(m_command.name) + " reads " + std::string(m_spec->key)
                + " unlike its table row" };
        if (m_bytes)
            return fault(bytes_payload_text(m_command.name, m_spec->key));
        // The fault found in the constructor surfaces under the first key of the row, as reading
        // stops there.
        if (m_parse_fault)
            return fault(*m_parse_fault);
        // Valid JSON that is no object, for instance [1], counts as having no keys: required ones
        // are then reported missing and optional ones are absent. The cast gives the null the
        // pointer type the result carries.
        if (!m_object.is_object())
            return static_cast<JsonValue const*>(nullptr);
        // The pointer leads into m_object and is valid only while this ArgSource lives; the
        // callers read the value at once. Of {"id":"a","id":"b"} the "b" is taken.
        return m_object.find_last(m_spec->key);
    }

    // Precondition: next has set m_spec, which is null before the first key.
    ArgError fault(std::string_view why) const
    {
        return ArgError { invalid_args_text(m_spec->key, m_command.name, why) };
    }

    // Passes a success through untouched and puts key and command in front of a reader's own error
    // text, so the readers need not know which argument they serve.
    template<typename T>
    ArgResult<T> wrap(ArgResult<T> read) const
    {
        if (read.is_error())
            return fault(read.error().text);
        return read;
    }

    // Held by reference, so the row must outlive this object. read_command_args passes rows of the
    // static table.
    CommandSpec const& m_command;
    JsonValue m_object;
    bool m_bytes = false;
    // Set only when there was text to parse and parsing failed; m_object is then left as
    // constructed.
    std::optional<std::string> m_parse_fault;
    // Position of the next key to hand out, and so also the number of keys taken so far.
    size_t m_index = 0;
    ArgSpec const* m_spec = nullptr;
};

// The readers of each record, one overload per command, taking the keys in table order.
ArgResult<void> read(ArgSource&, AccountsArgs&) { return {}; }
// Like the overloads below, it returns at the first failing take. Fields set before that stay
// filled, but read_alternative then drops the record.
ArgResult<void> read(ArgSource& in, AddCaldavArgs& a)
{
    a.kind = ZC_TRY(in.take(K::Text, read_text));
    a.url = ZC_TRY(in.take(K::Text, read_text));
    a.user = ZC_TRY(in.take(K::Text, read_text));
    a.password = ZC_TRY(in.take(K::Text, read_text));
    a.name = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource& in, AddIcsArgs& a)
{
    a.url = ZC_TRY(in.take(K::Text, read_text));
    a.name = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource& in, AddLocalCalendarArgs& a)
{
    a.name = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource& in, AdminConsentUrlArgs& a)
{
    a.email = ZC_TRY(in.take_optional(K::Text, read_text));
    return {};
}
// A command without arguments still needs its overload, since read_alternative calls read for each
// alternative. The empty row counts as done at once, as 0 equals 0.
ArgResult<void> read(ArgSource&, AppInfoArgs&) { return {}; }
// The patch must be present, yet its content is not judged here: {"id":"x","patch":null} is read,
// while {"id":"x"} is refused.
ArgResult<void> read(ArgSource& in, CalendarUpdateArgs& a)
{
    a.id = ZC_TRY(in.take(K::Text, read_text));
    a.patch = ZC_TRY(in.take(K::Any, read_any));
    return {};
}
ArgResult<void> read(ArgSource& in, DetailArgs& a)
{
    a.object_id = ZC_TRY(in.take(K::Integer, read_integer));
    a.rid = ZC_TRY(in.take_optional(K::When, when_from_json));
    return {};
}
ArgResult<void> read(ArgSource& in, DismissInviteArgs& a)
{
    a.invite_id = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource& in, EventCreateArgs& a)
{
    a.draft = ZC_TRY(in.take(K::EventDraft, event_draft_from_json));
    return {};
}
ArgResult<void> read(ArgSource& in, EventDeleteArgs& a)
{
    a.object_id = ZC_TRY(in.take(K::Integer, read_integer));
    a.rid = ZC_TRY(in.take_optional(K::When, when_from_json));
    a.scope = ZC_TRY(in.take(K::Scope, scope_from_json));
    return {};
}
ArgResult<void> read(ArgSource& in, EventUpdateArgs& a)
{
    a.object_id = ZC_TRY(in.take(K::Integer, read_integer));
    a.rid = ZC_TRY(in.take_optional(K::When, when_from_json));
    a.scope = ZC_TRY(in.take(K::Scope, scope_from_json));
    a.draft = ZC_TRY(in.take(K::EventDraft, event_draft_from_json));
    return {};
}
ArgResult<void> read(ArgSource& in, ExportEventArgs& a)
{
    a.object_id = ZC_TRY(in.take(K::Integer, read_integer));
    return {};
}
// The drafts are read first, so a bad draft is reported before a missing calendarId. Preview id
// and indexes are read independently, and either may arrive without the other.
ArgResult<void> read(ArgSource& in, ImportAddArgs& a)
{
    a.drafts = ZC_TRY(in.take(K::EventDrafts, event_drafts_from_json));
    a.calendar_id = ZC_TRY(in.take(K::Text, read_text));
    a.preview_id = ZC_TRY(in.take_optional(K::Integer, read_integer));
    a.indexes = ZC_TRY(in.take_optional(K::Integers, read_integers));
    return {};
}
ArgResult<void> read(ArgSource& in, ImportEndArgs& a)
{
    a.preview_id = ZC_TRY(in.take(K::Integer, read_integer));
    return {};
}
ArgResult<void> read(ArgSource& in, ImportIcsFileArgs& a)
{
    a.path = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource& in, ImportIcsTextArgs& a)
{
    a.text = ZC_TRY(in.take(K::Text, read_text));
    a.source = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
// The two instants are read separately; their order relative to each other is not part of the
// reading.
ArgResult<void> read(ArgSource& in, InstancesArgs& a)
{
    a.from = ZC_TRY(in.take(K::Instant, read_instant));
    a.to = ZC_TRY(in.take(K::Instant, read_instant));
    return {};
}
ArgResult<void> read(ArgSource& in, InvitationsArgs& a)
{
    a.include_answered = ZC_TRY(in.take(K::Boolean, read_boolean));
    return {};
}
ArgResult<void> read(ArgSource&, LinkAppsArgs&) { return {}; }
ArgResult<void> read(ArgSource& in, LinkOpenArgs& a)
{
    a.app = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource&, LinkPendingArgs&) { return {}; }
ArgResult<void> read(ArgSource& in, LinkTakeArgs& a)
{
    a.id = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource& in, MailAttendeesArgs& a)
{
    a.to = ZC_TRY(in.take(K::AnyArray, read_any_array));
    a.subject = ZC_TRY(in.take(K::Text, read_text));
    a.link = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource&, OauthCancelArgs&) { return {}; }
ArgResult<void> read(ArgSource& in, OauthStartArgs& a)
{
    a.kind = ZC_TRY(in.take(K::Text, read_text));
    a.texts = ZC_TRY(in.take(K::TextPair, read_text_pair));
    a.login_hint = ZC_TRY(in.take_optional(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource& in, OpenUrlArgs& a)
{
    a.url = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource& in, PickPathsArgs& a)
{
    a.req = ZC_TRY(in.take(K::PickReq, pick_req_from_json));
    return {};
}
ArgResult<void> read(ArgSource& in, RemoveAccountArgs& a)
{
    a.id = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource& in, ReplyViaMailArgs& a)
{
    a.organizer = ZC_TRY(in.take(K::Text, read_text));
    a.subject = ZC_TRY(in.take(K::Text, read_text));
    a.body = ZC_TRY(in.take(K::Text, read_text));
    a.ics = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
// An unreadable partstat ends the reading before comment and addTo are looked at.
ArgResult<void> read(ArgSource& in, RespondArgs& a)
{
    a.invite_id = ZC_TRY(in.take(K::Text, read_text));
    a.partstat = ZC_TRY(in.take(K::PartStat, partstat_from_json));
    a.comment = ZC_TRY(in.take(K::Text, read_text));
    a.add_to = ZC_TRY(in.take_optional(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource& in, RespondEventArgs& a)
{
    a.object_id = ZC_TRY(in.take(K::Integer, read_integer));
    a.rid = ZC_TRY(in.take_optional(K::When, when_from_json));
    a.partstat = ZC_TRY(in.take(K::PartStat, partstat_from_json));
    return {};
}
ArgResult<void> read(ArgSource& in, SearchArgs& a)
{
    a.q = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource& in, SendToNoteArgs& a)
{
    a.title = ZC_TRY(in.take(K::Text, read_text));
    a.body_md = ZC_TRY(in.take(K::Text, read_text));
    a.link = ZC_TRY(in.take(K::Text, read_text));
    a.label = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource& in, SetPasswordArgs& a)
{
    a.id = ZC_TRY(in.take(K::Text, read_text));
    a.password = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource&, SettingsGetArgs&) { return {}; }
ArgResult<void> read(ArgSource& in, SettingsSetArgs& a)
{
    a.patch = ZC_TRY(in.take(K::Any, read_any));
    return {};
}
ArgResult<void> read(ArgSource&, SuggestInfoArgs&) { return {}; }
ArgResult<void> read(ArgSource& in, SuggestSendArgs& a)
{
    a.req = ZC_TRY(in.take(K::SuggestReq, suggest_req_from_json));
    return {};
}
// With no required key, a missing or null accountId gives an empty optional and the call goes on.
ArgResult<void> read(ArgSource& in, SyncNowArgs& a)
{
    a.account_id = ZC_TRY(in.take_optional(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource&, TrashListArgs&) { return {}; }
ArgResult<void> read(ArgSource& in, TrashRestoreArgs& a)
{
    a.id = ZC_TRY(in.take(K::Integer, read_integer));
    return {};
}
ArgResult<void> read(ArgSource&, UiReadyArgs&) { return {}; }
ArgResult<void> read(ArgSource& in, UndoArgs& a)
{
    a.journal = ZC_TRY(in.take(K::Integer, read_integer));
    return {};
}
ArgResult<void> read(ArgSource& in, UpdateCheckArgs& a)
{
    a.lang = ZC_TRY(in.take(K::Text, read_text));
    return {};
}
ArgResult<void> read(ArgSource&, UpdateInstallArgs&) { return {}; }
ArgResult<void> read(ArgSource&, UpdateStateArgs&) { return {}; }
ArgResult<void> read(ArgSource&, VaultRetryArgs&) { return {}; }

template<size_t I>
ArgResult<CommandArgs> read_alternative(CommandSpec const& command, shell::Payload const& payload)
{
    ArgSource in(command, payload);
    std::variant_alternative_t<I, CommandArgs> args;
    ZC_TRY(read(in, args));
    // The counterpart of the exhaustion check in next: together they demand that a row of n
    // arguments is read with exactly n takes. It catches a key added to a row but not to its read
    // overload.
    if (!in.done())
        return ArgError { "internal: command " + std::string(command.name) + " leaves arguments of its row unread" };
    // Building by index rather than by type keeps the variant's index() equal to the table
    // position.
    return CommandArgs(std::in_place_index<I>, std::move(args));
}

using AlternativeReader = ArgResult<CommandArgs> (*)(CommandSpec const&, shell::Payload const&);

// Expands the index pack into one function pointer per position, 0 to 47 for the present table.
template<size_t... I>
constexpr std::array<AlternativeReader, sizeof...(I)> make_readers(std::index_sequence<I...>)
{
    return { &read_alternative<I>... };
}

// Entry i reads row i. The length comes from the table, and the assertion on the variant size
// ensures that each index has an alternative.
constexpr auto readers = make_readers(std::make_index_sequence<std::size(table)>());

} // namespace

// The span refers to static data, so it and the rows reached through it stay valid for the whole
// run.
std::span<CommandSpec const> command_table() { return table; }

// A plain walk over the rows that does not rely on their being sorted. "Undo" passes the length
// test with 4 bytes but equals no row, so the result is null. A non-null result points into the
// static table.
CommandSpec const* find_command(std::string_view name)
{
    if (name.size() < shortest_name || name.size() > longest_name)
        return nullptr;
    for (auto const& command : table) {
        if (command.name.size() == name.size() && command.name == name)
            return &command;
    }
    return nullptr;
}

// Matches by name, not by address, so a copied CommandSpec works too. The reader gets the table's
// own row rather than the caller's, which keeps the reference inside ArgSource on static data and
// the arguments those of the table.
ArgResult<CommandArgs> read_command_args(CommandSpec const& command, shell::Payload const& payload)
{
    for (size_t i = 0; i < std::size(table); ++i) {
        if (table[i].name == command.name)
            return readers[i](table[i], payload);
    }
    return ArgError { not_found_text(command.name) };
}

// Key first, then command, whereas missing_key_text and bytes_payload_text take the command first.
// All are string views, so a swapped call would compile and produce a misleading text.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view why)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

std::string missing_key_text(std::string_view command, std::string_view key)
{
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

// Used as the reason inside fault, so the page sees it behind the "invalid args" prefix, with key
// and command named in both parts.
std::string bytes_payload_text(std::string_view command, std::string_view key)
{
    return "command " + std::string(command) + " expected a value for key " + std::string(key)
        + " but the IPC call used a bytes payload";
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Takes the field before the command, in the order in which they appear in the text.
std::string state_not_managed_text(std::string_view field, std::string_view command)
{
    return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command)
        + "`. You must call `.manage()` before using this command";
}

std::string error_string(zeltocal::Error const& error) { return error.to_string(); }

} // namespace zeltocal_desktop_lib::commands
