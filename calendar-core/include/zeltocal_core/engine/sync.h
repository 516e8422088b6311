#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/engine/engine.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Account synchronisation: pushes an account's queued local changes to its server, refreshes its list
// of calendars and pulls the changes of every enabled calendar into the store. No transaction spans
// the steps: the outbox, the objects' dirty flags and etags and each calendar's sync state carry what
// one synchronisation leaves to the next. Log target zeltocal_core::engine.
namespace zeltocal_core::engine {

// The outcome of one account's synchronisation.
struct SyncReport {
    std::string account_id;
    uint64_t pushed = 0;    // outbox rows the server accepted (put or delete)
    uint64_t pulled = 0;    // changed remote objects stored locally
    uint64_t deleted = 0;   // local objects deleted because the server no longer has them
    uint64_t conflicts = 0; // rows answered Conflict, put rows answered NotFound, and refused changes
    std::optional<std::string> error;      // the failure with its causes; absent on success
    std::optional<std::string> error_kind; // "vault-locked", "busy", "auth", "offline" or "other"
    // Objects left out because each alone passes what one answer may bring, by names a person
    // recognises (the stored event's title, else the file name of its address); later passes try them
    // again.
    std::vector<std::string> left_out {};
    // Of `conflicts`: the person's changes that the server refused outright (a refusal no retry mends),
    // each withdrawn and kept in the trash as a refusal of the calendar.
    uint64_t refused = 0;
    // Names of the calendars whose pull failed this pass while the account itself answered; `error`
    // names the first.
    std::vector<std::string> failed_calendars {};

    bool operator==(SyncReport const&) const = default;
};

// How long a synchronisation waits for sync.lock while another handle holds it: one attempt every
// `poll_interval`, giving up with "busy" once `limit` has passed since the first attempt.
struct SyncLockWait {
    std::chrono::milliseconds poll_interval { 200 };
    std::chrono::milliseconds limit { 120'000 };
};

// Synchronises every account but the local one, one after the other in store order, and returns their
// reports in that order. An unreadable account list gives an empty list. Blocks on the providers.
std::vector<SyncReport> sync_all(Engine& engine, SyncLockWait const& wait = {});

// Synchronises one account. Never fails: every failure is written into the report, and into the
// account's stored status as its kind ("vault-locked" and "busy" leave the status untouched). When
// only calendars failed while the account itself synced, the kind is that of the first one's failure
// (never "auth": a calendar's refusal asks for no password) and the last sync time is set as well.
// Holds the account's sync lock for the whole run and sync.lock of the data folder while the account
// is synchronised; blocks while either is held elsewhere (sync.lock at most `wait.limit`). The requests
// of the run end at the engine's sync_pass_limit after it began.
SyncReport sync_account(Engine& engine, std::string_view account_id, SyncLockWait const& wait = {});

// The body of one synchronisation: push, calendar list refresh, pull. Raises the report's counters as
// it goes, so a run that ends early still shows what it did. The first error that ends the run is
// returned; a provider failure keeps its kind (provider::error_kind_of). A calendar whose pull fails
// ends nothing: the other calendars are pulled, what the failed pull stored stays (its sync state does
// not move), each failure is logged and named in `report.failed_calendars`, and the first is returned
// at the end with the calendar's name ("calendario {name}: ..."); one of an address the account's
// credentials may not reach (code http::CREDENTIALS_REFUSED_CODE) only when no other failed. A
// calendar's refused sign-in (Auth) is the account's and ends the run, as does the end of the pass's
// time (sync_pass_limit). Called by sync_account with both locks held.
zeltocal::Result<void> run_account_sync(Engine& engine, std::string_view account_id, SyncReport& report);

// The text to store for a pulled object: when it carries "X-ZELTO-GOOGLE-SERIES:" naming a series
// stored in the same calendar and its first event's UID is its remote id, the text rewritten with the
// series' UID in every event; otherwise the text unchanged. Never fails.
std::string attach_google_override(Engine& engine, std::string_view calendar_id, std::string_view remote_id,
    std::string const& text);

} // namespace zeltocal_core::engine
