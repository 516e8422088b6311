#pragma once

// The bodies of the commands that reach the sibling applications over the link: writing a note,
// composing mail, listing and opening the siblings, and taking the requests they sent. The four that
// call a sibling run on the command pool, since a sibling may take the link's whole time limit to
// answer; the others are quick and run on the main thread.

#include "commands/command_args.h"
#include "commands/command_result.h"

namespace zeltocal_desktop_lib::commands {

// note.create to "note": {title, body_md, source {kind "event", link, label}}. Null, or the link's
// error text ("{code}: {message}").
CommandResult send_to_note(SendToNoteArgs const& args);
// mail.compose to "mail": {to as given, subject, source {kind "event", link}}. Null or the error text.
CommandResult mail_attendees(MailAttendeesArgs const& args);
// mail.compose to "mail": {to [{email: organizer}], subject, body_text, source {kind "event"}} with the
// reply attached as "respuesta.ics". Null or the error text.
CommandResult reply_via_mail(ReplyViaMailArgs const& args);
// The installed siblings with the calendar's own entry. Never fails.
CommandResult link_apps(LinkAppsArgs const& args);
// app.open to the sibling. Null or the error text.
CommandResult link_open(LinkOpenArgs const& args);
// The requests kept for the person, oldest first; they stay kept. Never fails.
CommandResult link_pending(LinkPendingArgs const& args);
// Removes and answers the kept request with that id, or null. Never fails.
CommandResult link_take(LinkTakeArgs const& args);

} // namespace zeltocal_desktop_lib::commands
