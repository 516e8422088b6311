#include "commands/event_commands.h"

#include "commands/import_previews.h"

#include "wire/results.h"
#include "state/app_handle.h"
#include "link/link.h"
#include "state/change_tail.h"
#include "pickers/pickers.h"

#include <zeltocal/text.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/engine/restore.h>
#include <zeltocal_core/engine/invitations.h>
#include <zeltocal_core/engine/occurrences.h>
#include <zeltocal_core/engine/scoped.h>
#include <zeltocal_platform/files.h>

namespace zeltocal_desktop_lib::commands {

namespace engine = zeltocal_core::engine;

namespace {

constexpr size_t EXPORT_NAME_LIMIT = 40;

// The system's own words for a file error, without the "leer {path}" the file layer puts around them.
zeltocal::Error file_error(zeltocal::Error const& error)
{
    return zeltocal::fail(error.causes().empty() ? error.message() : error.causes().back());
}

// The page's answer to an import: the outcome in the page's form (its sources kept here), after
// `changed` {why: "import"}; a document too big to preview, or a preview refused while too many wait,
// as its code, "|" and the reason, which the page reads by the code.
CommandResult import_answer(zeltocal::Result<engine::ImportOutcome> outcome)
{
    if (!outcome) {
        auto const& error = outcome.error();
        if (error.code() == engine::import_too_big_code)
            return zeltocal::Error(std::string(engine::import_too_big_code) + "|" + error.to_string());
        return error;
    }
    lib::emit("changed", json_text({ { "why", "import" } }));
    auto answer = page_import_outcome(outcome.release_value());
    if (!answer)
        return zeltocal::Error(std::string(import_too_many_code) + "|" + answer.error().to_string());
    return answer.release_value();
}

// A change refused for what the event is reaches the page as a short code, "|" and the engine's words,
// so that the page says it in the person's language: one the account's server cannot take (an Outlook
// series changed as a whole) as "unsupported", one that would leave an occurrence the person moved
// behind as "overrides".
zeltocal::Error change_error(zeltocal::Error const& error)
{
    if (error.code() == engine::unsupported_change_code)
        return zeltocal::Error("unsupported|" + error.to_string());
    if (error.code() == engine::overrides_left_code)
        return zeltocal::Error("overrides|" + error.to_string());
    return error;
}

template<typename T>
CommandResult with_tail(lib::AppState const& app, zeltocal::Result<T> result, nlohmann::ordered_json (*answer)(T const&))
{
    if (!result)
        return change_error(result.error());
    after_local_change(app);
    return answer(result.value());
}

CommandResult done_with_tail(lib::AppState const& app, zeltocal::Result<void> result)
{
    if (!result)
        return change_error(result.error());
    after_local_change(app);
    return nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json journal_json(int64_t const& journal) { return journal; }

} // namespace

std::string export_file_name(std::string_view uid)
{
    std::string base;
    for (char c : uid) {
        if (base.size() == EXPORT_NAME_LIMIT)
            break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
            base += c;
    }
    return (base.empty() ? std::string("evento") : base) + ".ics";
}

CommandResult instances(lib::AppState const& app, InstancesArgs const& args)
{
    auto found = engine::instances(*app.engine, args.from, args.to);
    if (!found)
        return found.error();
    return json_array(found.value(), instance_json);
}

CommandResult detail(lib::AppState const& app, DetailArgs const& args)
{
    auto found = engine::detail(*app.engine, args.object_id, args.rid);
    if (!found)
        return found.error();
    return event_detail_json(found.value());
}

CommandResult search(lib::AppState const& app, SearchArgs const& args)
{
    if (zeltocal::text::trim(args.q).size() < 2)
        return nlohmann::ordered_json::array();
    auto found = engine::search(*app.engine, args.q);
    if (!found)
        return found.error();
    return json_array(found.value(), instance_json);
}

CommandResult event_create(lib::AppState const& app, EventCreateArgs const& args)
{
    return with_tail<engine::CreatedEvent>(app, engine::create_event(*app.engine, args.draft),
        [](engine::CreatedEvent const& created) {
            return nlohmann::ordered_json { { "journal", created.journal_id }, { "objectId", created.object_id } };
        });
}

CommandResult event_update(lib::AppState const& app, EventUpdateArgs const& args)
{
    return with_tail<int64_t>(app,
        engine::update_event(*app.engine, args.object_id, args.rid, args.scope, args.draft), journal_json);
}

CommandResult event_delete(lib::AppState const& app, EventDeleteArgs const& args)
{
    return with_tail<int64_t>(app, engine::delete_event(*app.engine, args.object_id, args.rid, args.scope),
        journal_json);
}

CommandResult undo(lib::AppState const& app, UndoArgs const& args)
{
    return done_with_tail(app, engine::undo(*app.engine, args.journal));
}

CommandResult trash_list(lib::AppState const& app)
{
    auto items = app.engine->store().trash_items();
    if (!items)
        return items.error();
    return json_array(items.value(), trash_item_json);
}

CommandResult trash_restore(lib::AppState const& app, TrashRestoreArgs const& args)
{
    auto restored = engine::restore_from_trash(*app.engine, args.id);
    // The event was in its calendar as the row held it: only the stale row went, no calendar data
    // changed, and the page is told so.
    if (!restored && restored.error().code() == engine::already_there_code)
        return nlohmann::ordered_json("already_there");
    return done_with_tail(app, std::move(restored));
}

CommandResult export_event(lib::AppState const& app, ExportEventArgs const& args)
{
    auto object = app.engine->store().object(args.object_id);
    if (!object)
        return object.error();
    if (!object.value())
        return zeltocal::fail("no existe");
    // Neither created nor checked: a missing folder fails the write with the system's words.
    auto const folder = pickers::downloads_dir();
    auto const name = export_file_name(object.value()->uid);
    auto const target = folder / name;
    // Through a temporary name and a rename, so that a replaced export is never left half-written.
    auto written = zeltocal_platform::write_file_atomic(target, folder / ("." + name + ".tmp"), object.value()->ics,
        zeltocal_platform::FileMode::Normal);
    if (!written)
        return file_error(written.error());
    return zeltocal::text::decode_utf8_lossy(target.string());
}

CommandResult import_ics_file(lib::AppState const& app, ImportIcsFileArgs const& args)
{
    return import_answer(engine::import_ics_file(*app.engine, args.path, "file"));
}

CommandResult import_ics_text(lib::AppState const& app, ImportIcsTextArgs const& args)
{
    return import_answer(engine::import_ics(*app.engine, args.text, args.source));
}

CommandResult import_add(lib::AppState const& app, ImportAddArgs const& args)
{
    // The sources of a preview's drafts are those kept for it, named by each draft's place in it.
    std::vector<std::optional<std::string>> kept;
    if (args.preview_id) {
        if (!args.indexes || args.indexes->size() != args.drafts.size())
            return zeltocal::fail("los eventos no corresponden a la vista previa");
        kept = ZC_TRY(import_preview_sources(static_cast<uint64_t>(std::max<int64_t>(*args.preview_id, 0)), *args.indexes));
    }
    std::vector<engine::DraftAndSource> items;
    items.reserve(args.drafts.size());
    for (size_t i = 0; i < args.drafts.size(); ++i) {
        auto const& draft = args.drafts[i];
        engine::DraftAndSource item { draft, args.preview_id ? std::move(kept[i]) : draft.source };
        item.draft.source.reset();
        item.draft.calendar_id = args.calendar_id;
        items.push_back(std::move(item));
    }
    auto batch = engine::create_events(*app.engine, items);
    // Events made before a failing draft stay stored, so the page and the sync loop hear of them even
    // though the call answers the error.
    if (!batch.created.empty() || !batch.error)
        after_local_change(app);
    if (batch.error)
        return *batch.error;
    return nlohmann::ordered_json(batch.created.size());
}

CommandResult import_end(ImportEndArgs const& args)
{
    end_import_preview(static_cast<uint64_t>(std::max<int64_t>(args.preview_id, 0)));
    return nlohmann::ordered_json(nullptr);
}

CommandResult invitations(lib::AppState const& app, InvitationsArgs const& args)
{
    auto found = engine::invitations(*app.engine,
        args.include_answered ? engine::IncludeAnswered::Yes : engine::IncludeAnswered::No);
    if (!found)
        return found.error();
    return json_array(found.value(), invitation_json);
}

CommandResult respond(lib::AppState const& app, RespondArgs const& args)
{
    auto outcome = engine::respond(*app.engine, args.invite_id, args.partstat, args.comment, args.add_to);
    if (!outcome)
        return outcome.error();
    after_local_change(app);
    return nlohmann::ordered_json { { "outcome", respond_outcome_json(outcome.value()) },
        { "mailInstalled", link::app_serves("mail", "mail.compose") } };
}

CommandResult respond_event(lib::AppState const& app, RespondEventArgs const& args)
{
    return with_tail<engine::RespondOutcome>(app,
        engine::respond_event(*app.engine, args.object_id, args.rid, args.partstat, ""), respond_outcome_json);
}

CommandResult dismiss_invite(lib::AppState const& app, DismissInviteArgs const& args)
{
    return done_with_tail(app, engine::dismiss_invite(*app.engine, args.invite_id));
}

} // namespace zeltocal_desktop_lib::commands
