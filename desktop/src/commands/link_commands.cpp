#include "commands/link_commands.h"

#include "commands/import_previews.h"

#include "link/link.h"

namespace zeltocal_desktop_lib::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The sibling's result is not passed on: the page only learns that the call went through.
CommandResult call(std::string_view app, std::string_view action, json payload,
    std::vector<link::OutgoingAttachment> const& attachments = {})
{
    ZC_TRY(link::call_app(app, action, std::move(payload), attachments));
    return ordered_json(nullptr);
}

} // namespace

CommandResult send_to_note(SendToNoteArgs const& args)
{
    return call("note", "note.create",
        { { "title", args.title }, { "body_md", args.body_md },
            { "source", { { "kind", "event" }, { "link", args.link }, { "label", args.label } } } });
}

CommandResult mail_attendees(MailAttendeesArgs const& args)
{
    return call("mail", "mail.compose",
        { { "to", json::parse(args.to.dump()) }, { "subject", args.subject },
            { "source", { { "kind", "event" }, { "link", args.link } } } });
}

CommandResult reply_via_mail(ReplyViaMailArgs const& args)
{
    return call("mail", "mail.compose",
        { { "to", json::array({ { { "email", args.organizer } } }) }, { "subject", args.subject },
            { "body_text", args.body }, { "source", { { "kind", "event" } } } },
        { { "respuesta.ics", "text/calendar; method=REPLY", args.ics } });
}

CommandResult link_apps(LinkAppsArgs const&) { return link::linked_apps(); }

CommandResult link_open(LinkOpenArgs const& args)
{
    ZC_TRY(link::open_app(args.app));
    return ordered_json(nullptr);
}

CommandResult link_pending(LinkPendingArgs const&)
{
    // An import's sources never go to the page, and its preview goes only with link_take: the list
    // names the requests the page then takes one by one.
    auto out = ordered_json::array();
    for (auto& request : link::pending().summaries())
        out.push_back(std::move(request));
    return out;
}

CommandResult link_take(LinkTakeArgs const& args)
{
    auto taken = link::pending().take(args.id);
    if (!taken)
        return ordered_json(nullptr);
    // An import's sources stay in the program for the life of the preview the page now shows.
    auto& request = *taken;
    if (auto found = request.find("sources"); found != request.end() && found->is_array()) {
        std::vector<std::optional<std::string>> sources;
        sources.reserve(found->size());
        for (auto& source : *found)
            sources.push_back(source.is_string() ? std::optional(std::move(source.get_ref<std::string&>())) : std::nullopt);
        request.erase(found);
        // An import without events opens no preview: the one the page may be showing stays open.
        auto preview = request.find("preview");
        if (!sources.empty() && preview != request.end() && preview->is_object()) {
            auto started = start_import_preview(std::move(sources));
            if (started) {
                (*preview)["previewId"] = *started;
            } else {
                // Too many previews wait: the page tells the person so instead of showing this one.
                request.erase(preview);
                request["error"] = started.error().code();
            }
        }
    }
    return std::move(request);
}

} // namespace zeltocal_desktop_lib::commands
