#pragma once

// The table of the 47 commands the page may call, and the reading of one call's arguments into the
// command's own record. A call's arguments are read in the order of its table row; the first one that
// cannot be read ends the reading with the text the page receives ("invalid args `{key}` for command
// `{name}`: {why}"). Nothing here runs a command's body. Any thread; no state.

#include "commands/arg_readers.h"
#include "shell/shell.h"

#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/scoped.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/model/when.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zeltocal_desktop_lib::commands {

// Where a command runs: inside the dispatcher on the calling (main) thread, or as a detached task that
// reads its own arguments and answers the page itself.
enum class Runs : uint8_t { Sync, Async };

// What the shell supplies beside the JSON arguments: the application handle (`app`), the shared state
// (`st`) and the calling window (`window`), in that order.
struct Receives {
    bool app = false;
    bool state = false;
    bool window = false;
};

// The JSON kinds of arguments.
enum class ArgKind : uint8_t {
    Text,
    Integer,
    Boolean,
    Instant,    // an RFC 3339 text
    AnyArray,   // any JSON array, passed on unchanged
    TextPair,   // an array of exactly two strings
    Any,        // any JSON value, null included
    When,
    EventDraft,
    EventDrafts, // an array of EventDraft
    Integers,    // an array of integers
    Scope,
    PartStat,
    PickReq,
    SuggestReq,
};

struct ArgSpec {
    std::string_view key; // the camelCase key of the arguments object
    ArgKind kind;
    bool optional; // a missing key and null both mean absent
};

struct CommandSpec {
    std::string_view name;
    Runs runs;
    Receives receives;
    std::span<ArgSpec const> args; // in reading order
};

// Every command, sorted by name.
std::span<CommandSpec const> command_table();

// The command of exactly this name (bytes compared, case-sensitive); null for any other. Names outside
// 4 to 18 bytes are refused before any comparison.
CommandSpec const* find_command(std::string_view name);

// ---- The argument record of each command ----

struct AccountsArgs { };
struct AddCaldavArgs {
    std::string kind;
    std::string url;
    std::string user;
    std::string password;
    std::string name;
};
struct AddIcsArgs {
    std::string url;
    std::string name;
};
struct AddLocalCalendarArgs {
    std::string name;
};
struct AdminConsentUrlArgs {
    std::optional<std::string> email;
};
struct AppInfoArgs { };
struct CalendarUpdateArgs {
    std::string id;
    nlohmann::ordered_json patch;
};
struct DetailArgs {
    int64_t object_id = 0;
    std::optional<zeltocal_core::model::When> rid;
};
struct DismissInviteArgs {
    std::string invite_id;
};
struct EventCreateArgs {
    zeltocal_core::engine::EventDraft draft;
};
struct EventDeleteArgs {
    int64_t object_id = 0;
    std::optional<zeltocal_core::model::When> rid;
    zeltocal_core::engine::EditScope scope {};
};
struct EventUpdateArgs {
    int64_t object_id = 0;
    std::optional<zeltocal_core::model::When> rid;
    zeltocal_core::engine::EditScope scope {};
    zeltocal_core::engine::EventDraft draft;
};
struct ExportEventArgs {
    int64_t object_id = 0;
};
struct ImportAddArgs {
    std::vector<zeltocal_core::engine::EventDraft> drafts;
    std::string calendar_id;
    // The preview the drafts come from and the place of each draft in it, which name their sources.
    std::optional<int64_t> preview_id;
    std::optional<std::vector<int64_t>> indexes;
};
struct ImportEndArgs {
    int64_t preview_id = 0;
};
struct ImportIcsFileArgs {
    std::string path;
};
struct ImportIcsTextArgs {
    std::string text;
    std::string source;
};
struct InstancesArgs {
    zeltocal::Instant from {};
    zeltocal::Instant to {};
};
struct InvitationsArgs {
    bool include_answered = false;
};
struct LinkAppsArgs { };
struct LinkOpenArgs {
    std::string app; // an application code (a JSON key, not the application handle)
};
struct LinkPendingArgs { };
struct LinkTakeArgs {
    std::string id;
};
// `to` is whatever array the page sent (the page sends {email, name} objects), passed on unchanged.
struct MailAttendeesArgs {
    nlohmann::ordered_json to;
    std::string subject;
    std::string link;
};
struct OauthCancelArgs { };
struct OauthStartArgs {
    std::string kind;
    std::pair<std::string, std::string> texts;
    std::optional<std::string> login_hint;
};
struct OpenUrlArgs {
    std::string url;
};
struct PickPathsArgs {
    PickReq req;
};
struct RemoveAccountArgs {
    std::string id;
};
struct ReplyViaMailArgs {
    std::string organizer;
    std::string subject;
    std::string body;
    std::string ics;
};
struct RespondArgs {
    std::string invite_id;
    zeltocal_core::model::PartStat partstat;
    std::string comment;
    std::optional<std::string> add_to;
};
struct RespondEventArgs {
    int64_t object_id = 0;
    std::optional<zeltocal_core::model::When> rid;
    zeltocal_core::model::PartStat partstat;
};
struct SearchArgs {
    std::string q;
};
struct SendToNoteArgs {
    std::string title;
    std::string body_md;
    std::string link;
    std::string label;
};
struct SetPasswordArgs {
    std::string id;
    std::string password;
};
struct SettingsGetArgs { };
struct SettingsSetArgs {
    nlohmann::ordered_json patch;
};
struct SuggestInfoArgs { };
struct SuggestSendArgs {
    SuggestReq req;
};
struct SyncNowArgs {
    std::optional<std::string> account_id;
};
struct TrashListArgs { };
struct TrashRestoreArgs {
    int64_t id = 0;
};
struct UiReadyArgs { };
struct UndoArgs {
    int64_t journal = 0;
};
struct UpdateCheckArgs {
    std::string lang;
};
struct UpdateInstallArgs { };
struct UpdateStateArgs { };
struct VaultRetryArgs { };

// One alternative per command, in the order of command_table().
using CommandArgs = std::variant<AccountsArgs, AddCaldavArgs, AddIcsArgs, AddLocalCalendarArgs, AdminConsentUrlArgs,
    AppInfoArgs, CalendarUpdateArgs, DetailArgs, DismissInviteArgs, EventCreateArgs, EventDeleteArgs, EventUpdateArgs,
    ExportEventArgs, ImportAddArgs, ImportEndArgs, ImportIcsFileArgs, ImportIcsTextArgs, InstancesArgs, InvitationsArgs, LinkAppsArgs,
    LinkOpenArgs, LinkPendingArgs, LinkTakeArgs, MailAttendeesArgs, OauthCancelArgs, OauthStartArgs, OpenUrlArgs,
    PickPathsArgs, RemoveAccountArgs, ReplyViaMailArgs, RespondArgs, RespondEventArgs, SearchArgs, SendToNoteArgs,
    SetPasswordArgs, SettingsGetArgs, SettingsSetArgs, SuggestInfoArgs, SuggestSendArgs, SyncNowArgs, TrashListArgs,
    TrashRestoreArgs, UiReadyArgs, UndoArgs, UpdateCheckArgs, UpdateInstallArgs, UpdateStateArgs, VaultRetryArgs>;

// Reads the JSON arguments of the command from the call's payload, in table order, into the command's
// record; the first argument that cannot be read ends the reading, and the error is the whole text for
// the page. A key is looked up exactly (of a key sent twice the last value counts) and other keys are
// ignored. An empty text or one that is no JSON object leaves every key missing; text that is no JSON is
// refused at the first key with the reader's fault; a bytes payload is refused at the first key. A
// command without JSON arguments ignores the payload.
ArgResult<CommandArgs> read_command_args(CommandSpec const& command, shell::Payload const& payload);

// ---- Texts for the page ----

// "invalid args `{key}` for command `{command}`: {why}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view why);
// "command {command} missing required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload".
std::string bytes_payload_text(std::string_view command, std::string_view key);
// "Command {name} not found".
std::string not_found_text(std::string_view name);
// "state not managed for field `{field}` on command `{command}`. You must call `.manage()` before using
// this command".
std::string state_not_managed_text(std::string_view field, std::string_view command);

// The error as the page is told it: the message, then ": " and each cause in order, on one line.
std::string error_string(zeltocal::Error const& error);

} // namespace zeltocal_desktop_lib::commands
