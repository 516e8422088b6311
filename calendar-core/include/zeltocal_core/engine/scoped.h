#pragma once

#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/model/when.h>
#include <zeltocal_core/model/zone.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Changes and deletes of stored events with a scope: one occurrence of a repeating series, that
// occurrence and every later one, or the whole series. Each operation works out the new state of the
// series in memory and hands it to engine::commit; a "following" change cuts the series in two,
// written as one change with one journal row. Microsoft series, whose occurrences the provider stores
// as objects of their own, are changed through a separate "series:" object. Every function runs on the caller's
// thread and holds no lock across its store calls.
namespace zeltocal_core::engine {

// Code of a change refused because it would leave occurrences the person changed one by one (the
// series' overrides) without an occurrence of the changed series to stand for; the text names them.
inline constexpr std::string_view overrides_left_code = "engine/overrides-left";

// Which occurrences a change concerns.
enum class EditScope : uint8_t { This = 0, Following = 1, All = 2 };

// "this", "following" or "all" (exactly); nothing for any other text.
std::optional<EditScope> parse_edit_scope(std::string_view text);

// Changes the event of the stored object as the scope says and returns the id of the journal row
// written. `occurrence` is the RECURRENCE-ID of the chosen occurrence, absent for an event that
// does not repeat or when the whole object is meant. Errors: "evento no encontrado" (no such object),
// "readonly" (read-only calendar), "vacío" (nothing to change); on a Microsoft account a move of an
// occurrence of a series to another calendar, a change of an occurrence and the following ones, and a
// change of the whole series' time, guests or free/busy state are refused (code
// unsupported_change_code), and a single event moves as on every other account;
// those of the store, of parsing, of the calendar look-up and of the commit are passed on. A split
// whose second half fails writes neither half.
// A series moved by "all", and the new series of a "following" change, take along the values that
// name their occurrences (EXDATE, RDATE, UNTIL) and their overrides, each RECURRENCE-ID moved as the
// starts are and each override's own times kept; the new series takes the overrides from the
// occurrence on. A change after which an override that named an occurrence names none (a new rule
// without it) is refused with overrides_left_code, and nothing is written.
zeltocal::Result<int64_t> update_event(Engine& engine, int64_t object_id, std::optional<model::When> const& occurrence,
    EditScope scope, EventDraft const& draft);

// Deletes the occurrence, the occurrence and the later ones, or the whole series, and returns the
// journal id. A whole series goes to the trash first (the copy stays there when the commit then
// fails). Errors as for update_event.
zeltocal::Result<int64_t> delete_event(Engine& engine, int64_t object_id, std::optional<model::When> const& occurrence,
    EditScope scope);

// The rule with its COUNT and UNTIL parts replaced by an UNTIL that ends the series just before the
// cut: the day before the cut's local date in the zone for a date DTSTART, else the second before
// the cut in UTC. Never fails.
std::string until_before(std::string_view rrule, model::When const& dtstart, zeltocal::Instant cut,
    model::Zone const& zone);

// "series:" followed by the Microsoft series id: the remote id of the local object that carries
// changes of a whole Microsoft series.
std::string series_remote_id(std::string_view series_id);

} // namespace zeltocal_core::engine
