#pragma once

// The bodies of the commands that read and change calendar data: occurrences, detail, search, create,
// change, delete, undo, the trash, export, import, invitations and their answers. Each takes the
// arguments the dispatcher has read, calls one engine operation, and after a successful change runs
// the change tail (commands::after_local_change). An engine error is answered as its text
// (error_string); a file error as the system's own words. Every body may run on any thread (the
// dispatcher runs `respond` and `respond_event` on the command pool, the others on the main thread) and
// takes no lock of its own.

#include "commands/command_result.h"
#include "commands/command_args.h"
#include "state/app_state.h"

#include <string>
#include <string_view>

namespace zeltocal_desktop_lib::commands {

CommandResult instances(lib::AppState const& app, InstancesArgs const& args);
CommandResult detail(lib::AppState const& app, DetailArgs const& args);
// A query shorter than two bytes once trimmed answers [] without asking the engine.
CommandResult search(lib::AppState const& app, SearchArgs const& args);
// {journal, objectId}.
CommandResult event_create(lib::AppState const& app, EventCreateArgs const& args);
// The journal id.
CommandResult event_update(lib::AppState const& app, EventUpdateArgs const& args);
CommandResult event_delete(lib::AppState const& app, EventDeleteArgs const& args);
CommandResult undo(lib::AppState const& app, UndoArgs const& args);
CommandResult trash_list(lib::AppState const& app);
CommandResult trash_restore(lib::AppState const& app, TrashRestoreArgs const& args);
// Writes the object's stored text into the Downloads folder (replacing a file of that name) and
// answers the file's path; "no existe" for an unknown object.
CommandResult export_event(lib::AppState const& app, ExportEventArgs const& args);
// engine::import_ics_file with the source "file", answered as import_ics_text.
CommandResult import_ics_file(lib::AppState const& app, ImportIcsFileArgs const& args);
// The ImportOutcome in the page's form (commands::page_import_outcome: no sources, a `previewId`);
// emits `changed` {why: "import"} after the engine took the text. A document over
// the import limits is refused as "too_big|{reason}" (the engine's code, then its Spanish text), one that
// would open a preview while as many wait as are kept as "too_many|{reason}".
CommandResult import_ics_text(lib::AppState const& app, ImportIcsTextArgs const& args);
// Creates each draft, moved into `calendarId`, from the whole object it was previewed from: with
// `previewId`, the source kept for that preview at the draft's place in `indexes` (one for each draft; "la
// vista previa ya no está abierta" once another preview started or it ended); without, the draft's own
// `source` when it carries one. Answers the number created. The change tail runs when at least one event
// was created (or the list was empty), also when a later draft failed, whose error is then the answer.
CommandResult import_add(lib::AppState const& app, ImportAddArgs const& args);
// Ends the preview: the sources kept for it are freed. Answers null, also for a preview no longer kept.
CommandResult import_end(ImportEndArgs const& args);
CommandResult invitations(lib::AppState const& app, InvitationsArgs const& args);
// {outcome, mailInstalled}. Blocks on the provider: run it off the main thread.
CommandResult respond(lib::AppState const& app, RespondArgs const& args);
// The RespondOutcome. Blocks on the provider: run it off the main thread.
CommandResult respond_event(lib::AppState const& app, RespondEventArgs const& args);
CommandResult dismiss_invite(lib::AppState const& app, DismissInviteArgs const& args);

// The file name export_event writes for a UID: its ASCII letters, digits and dashes, at most 40, then
// ".ics"; "evento.ics" when none is left.
std::string export_file_name(std::string_view uid);

} // namespace zeltocal_desktop_lib::commands
