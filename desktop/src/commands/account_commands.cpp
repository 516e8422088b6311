/*
 * Answers the page's requests about accounts and calendars by reading or writing the engine's
 * store and turning the result into JSON. A failed store or engine call wrapped in ZC_TRY ends the
 * command at once, so nothing after it is written or announced. Commands that alter calendars,
 * accounts or passwords finish their write first and then call after_local_change. A requested
 * sync instead emits its own "changed" event, while listing and the vault retry announce nothing.
 */
#include "commands/account_commands.h"

#include "wire/results.h"
#include "state/app_handle.h"
#include "state/change_tail.h"
#include "wire/payloads.h"

#include <zeltocal/text.h>
#include <zeltocal_core/engine/sync.h>
#include <zeltocal_core/secrets/vault.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace zeltocal_desktop_lib::commands {

namespace {

namespace engine = zeltocal_core::engine;
using zeltocal_core::store::Calendar;

constexpr size_t calendar_name_limit = 80; // characters

// The first `limit` characters (code points) of UTF-8 text; a stray byte counts as one.
std::string first_characters(std::string_view text, size_t limit)
{
    // Steps from lead byte to lead byte, so a character is never split: "año" with limit 2 ends at
    // byte 3, after the two-byte ñ. The std::min keeps a sequence cut short at the end of the text
    // from carrying the position past it.
    size_t end = 0;
    for (size_t count = 0; end < text.size() && count < limit; ++count)
        end += std::min(zeltocal::text::utf8_sequence_length(static_cast<unsigned char>(text[end])), text.size() - end);
    return std::string(text.substr(0, end));
}

// "local:" and the last 12 hex digits of the nanoseconds since the epoch (the low 48 bits).
std::string local_calendar_id(uint64_t low48)
{
    // Twelve digits and the terminating zero; the mask keeps the number from needing more. Small
    // values are padded, so 255 gives "local:0000000000ff".
    char digits[13];
    std::snprintf(digits, sizeof digits, "%012llx", static_cast<unsigned long long>(low48 & 0xffff'ffff'ffffULL));
    return std::string("local:") + digits;
}

uint64_t nanos_since_epoch(zeltocal::Instant now)
{
    return static_cast<uint64_t>(now.seconds) * 1'000'000'000ULL + now.nanos;
}

} // namespace

CommandResult accounts(lib::AppState const& state, AccountsArgs const&)
{
    auto& store = state.engine->store();
    // All four reads come before the answer is built, so a failure in one returns an error and
    // never a partial list.
    auto const stored_accounts = ZC_TRY(store.accounts());
    auto const calendars = ZC_TRY(store.calendars());
    auto const outbox = ZC_TRY(store.outbox());
    auto default_calendar = ZC_TRY(engine::default_calendar(*state.engine));

    // Queued outbox rows per calendar id. A calendar without rows has no entry here and is listed
    // with 0.
    std::map<std::string, int64_t, std::less<>> pending;
    for (auto const& row : outbox)
        ++pending[row.calendar_id];

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["accounts"] = json_array(stored_accounts, account_json);
    out["calendars"] = json_array(calendars, [&](Calendar const& calendar) {
        auto const found = pending.find(calendar.id);
        return calendar_listing_json(calendar, found == pending.end() ? 0 : found->second);
    });
    out["defaultCalendar"] = std::move(default_calendar);
    out["myEmails"] = engine::identities(*state.engine);
    return out;
}

CommandResult add_local_calendar(lib::AppState const& state, AddLocalCalendarArgs const& args)
{
    auto& store = state.engine->store();
    auto const calendars = ZC_TRY(store.calendars());
    auto const local_count = std::count_if(calendars.begin(), calendars.end(),
        [](Calendar const& c) { return c.account_id == engine::local_account_id; });

    // Two calendars added within one tick of the clock would get one id, and the second would replace
    // the first: step past every id already taken.
    uint64_t stamp = nanos_since_epoch(state.engine->clock().now());
    std::string id = local_calendar_id(stamp);
    // The 48 bits kept come round about every 78 hours, so an id can also match a much older
    // calendar, not just one from the same tick.
    while (std::any_of(calendars.begin(), calendars.end(), [&](Calendar const& c) { return c.id == id; }))
        id = local_calendar_id(++stamp);

    Calendar calendar;
    calendar.id = id;
    calendar.account_id = engine::local_account_id;
    calendar.remote_id = id;
    // Trimmed before the cut, so leading blanks don't use up the 80 characters.
    calendar.name = first_characters(zeltocal::text::trim(args.name), calendar_name_limit);
    calendar.color = std::nullopt;
    // The index before the modulo is 2 for the first local calendar and 3 for the second; the
    // modulo keeps it inside the palette.
    calendar.ink = engine::ink_palette[static_cast<size_t>(local_count + 2) % std::size(engine::ink_palette)];
    calendar.readonly = false;
    calendar.enabled = true;
    calendar.is_default = false;
    calendar.sync_state = "{}";
    calendar.position = local_count;
    ZC_TRY(store.upsert_calendar(calendar));

    after_local_change(state);
    return nlohmann::ordered_json(id);
}

CommandResult calendar_update(lib::AppState const& state, CalendarUpdateArgs const& args)
{
    auto& store = state.engine->store();
    auto found = ZC_TRY(store.calendar(args.id));
    // An unknown id must stop here, because the upsert below writes a whole record and needs the
    // stored one to start from.
    if (!found)
        return zeltocal::fail("no existe");
    Calendar calendar = std::move(*found);

    // Keys that are absent or of the wrong type leave their field as stored; the record is written
    // back and announced even when nothing in it changed.
    if (auto const& patch = args.patch; patch.is_object()) {
        // Of a key sent twice the reader kept the last value.
        if (auto ink = patch.find("ink"); ink != patch.end() && ink->is_string())
            calendar.ink = ink->get<std::string>();
        if (auto enabled = patch.find("enabled"); enabled != patch.end() && enabled->is_boolean())
            calendar.enabled = enabled->get<bool>();
        if (auto name = patch.find("name"); name != patch.end() && name->is_string()) {
            auto const trimmed = zeltocal::text::trim(name->get_ref<std::string const&>());
            // A blank name keeps the old one.
            if (!trimmed.empty())
                calendar.name = std::string(trimmed);
        }
    }
    ZC_TRY(store.upsert_calendar(calendar));

    after_local_change(state);
    return nullptr;
}

CommandResult remove_account(lib::AppState const& state, RemoveAccountArgs const& args)
{
    ZC_TRY(engine::remove_account(*state.engine, args.id));
    after_local_change(state);
    return nullptr;
}

CommandResult sync_now(lib::AppState const& state, SyncNowArgs const& args)
{
    std::vector<engine::SyncReport> reports;
    // One account still gives a list, of one report, so the page reads the same shape either way.
    if (args.account_id)
        reports.push_back(engine::sync_account(*state.engine, *args.account_id));
    else
        reports = engine::sync_all(*state.engine);
    // The page shows its own progress while it waits for this answer: no `sync` event, and the sync
    // loop is not woken for a pass of its own.
    lib::emit("changed", lib::payload_text({ { "why", "sync" } }));
    lib::refresh_dock_share(state);
    return lib::sync_reports_json(reports);
}

CommandResult set_password(lib::AppState const& state, SetPasswordArgs const& args)
{
    ZC_TRY(engine::set_password(*state.engine, args.id, args.password));
    // Runs after the password is stored, and its report is the answer; the password stays stored
    // whatever the report says.
    auto const report = engine::sync_account(*state.engine, args.id);
    after_local_change(state);
    return sync_report_json(report);
}

CommandResult vault_retry(lib::AppState const& state, VaultRetryArgs const&)
{
    return nlohmann::ordered_json(zeltocal_core::secrets::retry_open(state.engine->shared_vault()));
}

} // namespace zeltocal_desktop_lib::commands
