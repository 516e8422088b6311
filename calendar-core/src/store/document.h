#pragma once

#include <zeltocal/clock.h>
#include <zeltocal/error.h>
#include <zeltocal_core/model/zone.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zeltocal_core::model {
struct VCalendar;
}

// The store's one seam to the event model: parsing a stored text and deriving the columns kept
// beside it.
namespace zeltocal_core::store {

// The text as a shared read-only document; the error is the parse error's own text.
zeltocal::Result<std::shared_ptr<model::VCalendar const>> parse_document(std::string_view ics);

// An estimate of the memory the parsed document holds: the records themselves and every block
// their texts and lists allocate, with the allocator's own overhead. What the parse cache counts
// against its limit.
size_t document_bytes(model::VCalendar const& document);

// UID of the first event, and the SUMMARY of the first event without RECURRENCE-ID (else of the
// first event); empty texts when there is nothing to take.
struct Identity {
    std::string uid;
    std::string summary;
};
Identity identity_of(model::VCalendar const& document);

// The columns the range query and the search need.
struct DerivedColumns {
    Identity identity;
    int64_t first_start = 0;
    std::optional<int64_t> last_end;
    bool recurring = false;
};
// The span is computed in `tz`; a document without events starts at the clock's current time and
// has no end.
DerivedColumns derive_columns(model::VCalendar const& document, model::Zone const& tz, zeltocal::Clock const& clock);

} // namespace zeltocal_core::store
