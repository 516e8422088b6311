/*
 * Takes one call from the page to its answer: looks up the command, picks the thread, reads the
 * arguments into a variant of typed structs and lets overload resolution choose the body.
 * invoke_dispatch decides whether run_command runs at once or in a pool task; run_command is the
 * same for both, so errors look alike to the page. Each run ends in one resolve or reject, and the
 * try block around it turns exceptions into a reject. A pool task holds its own share of the
 * state, because it may outlast the call that posted it.
 */
#include "commands/dispatch.h"

#include "commands/account_commands.h"
#include "commands/app_commands.h"
#include "commands/command_args.h"
#include "commands/command_result.h"
#include "commands/connect_commands.h"
#include "commands/event_commands.h"
#include "commands/link_commands.h"
#include "wire/json_value.h"
#include "commands/pick_commands.h"
#include "commands/settings_commands.h"
#include "commands/update_commands.h"
#include "commands/args.h"
#include "commands/task_pool.h"

#include <zeltocal_platform/memory.h>

#include <exception>
#include <utility>
#include <variant>

namespace zeltocal_desktop_lib::lib {

namespace {

namespace cmd = commands;
using cmd::CommandResult;

// Answers of at least this many bytes hand the memory freed meanwhile back to the system.
constexpr size_t RELEASE_AFTER_BYTES = 4 * 1024 * 1024;

// What a body may use beside its arguments.
struct Call {
    // The members are references and a view, so a Call must not outlive the run_command that
    // builds it.
    AppState const& state;
    std::string_view command;
    // Read by the pick_paths body alone, which is told which window asked.
    std::string const& window_label;
};

// One overload for each argument struct: std::visit in run_command selects by type, not by name. A
// new command therefore needs its struct among the variant's alternatives and an overload here;
// without the overload the visit does not compile. Bodies that need no state or no arguments leave
// those parameters unnamed.
CommandResult body(Call const& c, cmd::AccountsArgs const& a) { return cmd::accounts(c.state, a); }
CommandResult body(Call const& c, cmd::AddCaldavArgs const& a) { return cmd::add_caldav(c.state, a); }
CommandResult body(Call const& c, cmd::AddIcsArgs const& a) { return cmd::add_ics(c.state, a); }
CommandResult body(Call const& c, cmd::AdminConsentUrlArgs const& a) { return cmd::admin_consent_url(c.state, a); }
CommandResult body(Call const& c, cmd::OauthCancelArgs const& a) { return cmd::oauth_cancel(c.state, a); }
CommandResult body(Call const& c, cmd::OauthStartArgs const& a)
{
    // The browser is the system's default handler for web addresses, started with one argument.
    return cmd::oauth_start(c.state, a, [](std::string const& url) { return shell::open_address_with_system_handler(url); });
}
CommandResult body(Call const& c, cmd::AddLocalCalendarArgs const& a) { return cmd::add_local_calendar(c.state, a); }
CommandResult body(Call const& c, cmd::AppInfoArgs const& a) { return cmd::app_info(c.state, a); }
CommandResult body(Call const& c, cmd::CalendarUpdateArgs const& a) { return cmd::calendar_update(c.state, a); }
CommandResult body(Call const&, cmd::OpenUrlArgs const& a) { return cmd::open_url(a); }
CommandResult body(Call const& c, cmd::PickPathsArgs const& a) { return cmd::pick_paths(c.state, c.window_label, a); }
CommandResult body(Call const& c, cmd::RemoveAccountArgs const& a) { return cmd::remove_account(c.state, a); }
CommandResult body(Call const& c, cmd::SetPasswordArgs const& a) { return cmd::set_password(c.state, a); }
CommandResult body(Call const& c, cmd::SyncNowArgs const& a) { return cmd::sync_now(c.state, a); }
CommandResult body(Call const& c, cmd::VaultRetryArgs const& a) { return cmd::vault_retry(c.state, a); }
CommandResult body(Call const& c, cmd::DetailArgs const& a) { return cmd::detail(c.state, a); }
CommandResult body(Call const& c, cmd::DismissInviteArgs const& a) { return cmd::dismiss_invite(c.state, a); }
CommandResult body(Call const& c, cmd::EventCreateArgs const& a) { return cmd::event_create(c.state, a); }
CommandResult body(Call const& c, cmd::EventDeleteArgs const& a) { return cmd::event_delete(c.state, a); }
CommandResult body(Call const& c, cmd::EventUpdateArgs const& a) { return cmd::event_update(c.state, a); }
CommandResult body(Call const& c, cmd::ExportEventArgs const& a) { return cmd::export_event(c.state, a); }
CommandResult body(Call const& c, cmd::ImportAddArgs const& a) { return cmd::import_add(c.state, a); }
CommandResult body(Call const&, cmd::ImportEndArgs const& a) { return cmd::import_end(a); }
CommandResult body(Call const& c, cmd::ImportIcsFileArgs const& a) { return cmd::import_ics_file(c.state, a); }
CommandResult body(Call const& c, cmd::ImportIcsTextArgs const& a) { return cmd::import_ics_text(c.state, a); }
CommandResult body(Call const& c, cmd::InstancesArgs const& a) { return cmd::instances(c.state, a); }
CommandResult body(Call const& c, cmd::InvitationsArgs const& a) { return cmd::invitations(c.state, a); }
CommandResult body(Call const& c, cmd::RespondArgs const& a) { return cmd::respond(c.state, a); }
CommandResult body(Call const& c, cmd::RespondEventArgs const& a) { return cmd::respond_event(c.state, a); }
CommandResult body(Call const& c, cmd::SearchArgs const& a) { return cmd::search(c.state, a); }
CommandResult body(Call const& c, cmd::SettingsGetArgs const&) { return cmd::settings_get(c.state); }
CommandResult body(Call const& c, cmd::SettingsSetArgs const& a) { return cmd::settings_set(c.state, a); }
CommandResult body(Call const& c, cmd::TrashListArgs const&) { return cmd::trash_list(c.state); }
CommandResult body(Call const& c, cmd::TrashRestoreArgs const& a) { return cmd::trash_restore(c.state, a); }
CommandResult body(Call const& c, cmd::UndoArgs const& a) { return cmd::undo(c.state, a); }
CommandResult body(Call const&, cmd::SendToNoteArgs const& a) { return cmd::send_to_note(a); }
CommandResult body(Call const&, cmd::MailAttendeesArgs const& a) { return cmd::mail_attendees(a); }
CommandResult body(Call const&, cmd::ReplyViaMailArgs const& a) { return cmd::reply_via_mail(a); }
CommandResult body(Call const&, cmd::LinkAppsArgs const& a) { return cmd::link_apps(a); }
CommandResult body(Call const&, cmd::LinkOpenArgs const& a) { return cmd::link_open(a); }
CommandResult body(Call const&, cmd::LinkPendingArgs const& a) { return cmd::link_pending(a); }
CommandResult body(Call const&, cmd::LinkTakeArgs const& a) { return cmd::link_take(a); }
CommandResult body(Call const& c, cmd::UpdateCheckArgs const& a) { return cmd::update_check(c.state, a); }
CommandResult body(Call const& c, cmd::UpdateInstallArgs const&) { return cmd::update_install(c.state); }
CommandResult body(Call const& c, cmd::UpdateStateArgs const&) { return cmd::update_state(c.state); }
CommandResult body(Call const& c, cmd::SuggestSendArgs const& a) { return cmd::suggest_send(c.state, a); }
CommandResult body(Call const&, cmd::SuggestInfoArgs const&) { return cmd::suggest_info(); }
// The one command answered here without a function from the commands namespace: it calls ui_ready
// and always answers null.
CommandResult body(Call const& c, cmd::UiReadyArgs const&)
{
    ui_ready(c.state);
    return nlohmann::ordered_json(nullptr);
}

// Reads the arguments, runs the body and answers. Any thread: the main thread for synchronous
// commands, a pool thread for the others.
void run_command(AppState const& state, cmd::CommandSpec const& command, shell::Payload const& payload,
    std::string const& window_label, shell::Responder const& responder)
{
    // The edge of every command: nothing a body throws may end the program or leave the page waiting.
    try {
        // Inside the try block, so that a throw while reading the arguments is answered too.
        // Arguments that do not fit the command are refused here, before any body runs.
        auto args = cmd::read_command_args(command, payload);
        if (!args) {
            responder.reject(args.error().text);
            return;
        }
        Call const call { state, command.name, window_label };
        // Declared outside the inner block so that the text outlives the JSON value it is made
        // from. That value is destroyed at the block's closing brace, which must come before
        // release_free_memory for its memory to count as free.
        std::string text;
        {
            // The visitor hands the struct held by the variant to the matching body overload; all
            // overloads return CommandResult, as std::visit needs one common return type.
            auto answer = std::visit([&](auto const& typed) { return body(call, typed); }, args.value());
            if (!answer) {
                responder.reject(cmd::error_string(answer.error()));
                return;
            }
            text = cmd::json_text(answer.value());
        }
        // Measured before the move below, after which the size of text can no longer be relied on.
        // The limit is 4 * 1024 * 1024 = 4194304 bytes: an answer of exactly that size counts as
        // large, one byte less does not.
        bool const large = text.size() >= RELEASE_AFTER_BYTES;
        // The page gets its answer before the memory is handed back, so it does not wait for that
        // step.
        responder.resolve(std::move(text));
        // A large answer (an import preview of tens of thousands of drafts) was built of many small
        // pieces, now freed; without this the process would keep their pages as long as it runs.
        if (large)
            zeltocal_platform::release_free_memory();
    } catch (std::exception const& e) {
        // The exception's own words follow the prefix, so a thrown "bad" reaches the page as
        // "error interno: bad". Something thrown that is not a std::exception has no text to add
        // and gets the bare prefix below.
        responder.reject(std::string("error interno: ") + e.what());
    } catch (...) {
        responder.reject("error interno");
    }
}

} // namespace

bool invoke_dispatch(std::shared_ptr<AppState> const& state, shell::Invocation& invocation)
{
    // The task below captures this pointer as it is, so the entry it points to has to stay valid
    // until the task has run.
    auto const* command = cmd::find_command(invocation.command);
    if (!command)
        return false;
    // Tested after the name, so an unknown command returns false even when there is no state, and
    // the refusal can name the command.
    if (!state) {
        invocation.responder.reject(cmd::state_not_managed_text("st", command->name));
        return true;
    }
    // A synchronous command is finished when run_command returns, so plain references into the
    // invocation are enough. The result is true even if the command was refused, since true means
    // the name was known.
    if (command->runs == cmd::Runs::Sync) {
        run_command(*state, *command, invocation.args, invocation.window_label, invocation.responder);
        return true;
    }
    // The task owns everything it needs: the arguments are read there, so that an argument error
    // reaches the page the same way as a synchronous one, only later.
    command_pool().post([state, command, payload = std::move(invocation.args),
                            label = std::move(invocation.window_label),
                            responder = std::move(invocation.responder)] {
        // Runs on a pool thread with the captured copies. The captured shared_ptr keeps the state
        // alive until the task is destroyed, even if the caller has let go of its own by then.
        run_command(*state, *command, payload, label, responder);
    });
    // Reached without waiting for the task, so the page may still be unanswered. The arguments,
    // label and responder have been moved out of the invocation, and the caller must not answer
    // through it any more.
    return true;
}

} // namespace zeltocal_desktop_lib::lib
