#pragma once

// Readers of the JSON values the page sends as command arguments: the plain kinds (text, integer,
// boolean, list of texts, pair of texts, any JSON, RFC 3339 instant), the records When, EventDraft and
// Attendee, the value sets PartStat and Scope, and the picker and suggestion requests. Each reader takes
// one JSON value and answers the record or an ArgError whose text becomes the end of the dispatcher's
// "invalid args" answer. A failed reading yields no partial record. Readers have no side effects and
// may run on any thread.
//
// Records are read from an object (entries walked in order: a known key given twice is refused, an
// unknown key skipped, a required field never seen refused, the others defaulted) or from an array of
// their values in declaration order (it may stop once every required field is given).

#include "pickers/pickers.h"
#include "update/suggest.h"
#include "wire/json_value.h"

#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/scoped.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/model/when.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeltocal_desktop_lib::commands {

// Why an argument value was refused: "missing field `start`", "invalid type: floating point `3.0`,
// expected i64", "unknown variant `Date`, expected one of `date`, `floating`, `utc`, `zoned`", ...
struct ArgError {
    std::string text;

    bool operator==(ArgError const&) const = default;
};

template<typename T>
using ArgResult = zeltocal::Result<T, ArgError>;

// The request of the file dialog command (pickers/pickers.h).
using pickers::PickReq;

// A suggestion or fault report written by the person.
using suggest::SuggestReq;

// ---- Plain kinds ----

ArgResult<std::string> read_text(JsonValue const& value);
// A JSON integer within signed 64 bits; 3.0, 1.5, 1e3 and strings are refused.
ArgResult<int64_t> read_integer(JsonValue const& value);
ArgResult<bool> read_boolean(JsonValue const& value);
ArgResult<std::vector<std::string>> read_texts(JsonValue const& value);
ArgResult<std::vector<int64_t>> read_integers(JsonValue const& value);
// Exactly two strings.
ArgResult<std::pair<std::string, std::string>> read_text_pair(JsonValue const& value);
// Any value, null included, as a tree for the command body (of a repeated key the last value counts).
ArgResult<nlohmann::ordered_json> read_any(JsonValue const& value);
// Any array; its elements are passed on unchanged.
ArgResult<nlohmann::ordered_json> read_any_array(JsonValue const& value);
// An RFC 3339 date and time with an offset, as a UTC instant.
ArgResult<zeltocal::Instant> read_instant(JsonValue const& value);

// ---- Date and time texts ----

// "YYYY-MM-DD".
ArgResult<zeltocal::Date> parse_date_text(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS" with an optional fraction of a second, which is dropped (wall-clock times are
// kept to the second).
ArgResult<zeltocal::LocalDateTime> parse_local_text(std::string_view text);
// The wall-clock form followed by "Z" or a signed "HH:MM" offset.
ArgResult<zeltocal::Instant> parse_instant_text(std::string_view text);

// ---- Records and value sets ----

ArgResult<zeltocal_core::model::When> when_from_json(JsonValue const& value);
ArgResult<zeltocal_core::model::PartStat> partstat_from_json(JsonValue const& value);
ArgResult<zeltocal_core::engine::EditScope> scope_from_json(JsonValue const& value);
// email required; name, role empty, partstat needs-action and rsvp false by default; no parameters.
ArgResult<zeltocal_core::model::Attendee> attendee_from_json(JsonValue const& value);
// Besides the twelve editable fields, an object may carry `source` (text or null): the whole object an
// import preview was made from, written by event_draft_json and sent back with the draft.
ArgResult<zeltocal_core::engine::EventDraft> event_draft_from_json(JsonValue const& value);
ArgResult<std::vector<zeltocal_core::engine::EventDraft>> event_drafts_from_json(JsonValue const& value);
ArgResult<PickReq> pick_req_from_json(JsonValue const& value);
ArgResult<SuggestReq> suggest_req_from_json(JsonValue const& value);

} // namespace zeltocal_desktop_lib::commands
