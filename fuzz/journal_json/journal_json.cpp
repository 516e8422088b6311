// The undo journal's JSON reader: what it accepts, the writer writes in one form that reads back
// equal and writes again byte for byte.

#include "fuzz_target.h"

#include <zeltocal_core/store.h>

namespace store = zeltocal_core::store;

ZC_FUZZ_TARGET(journal_json)
{
    auto const entries = store::read_journal_entries(zeltocal_fuzz::as_text(data, size));
    if (entries.is_error())
        return 0;
    std::string const written = store::write_journal_entries(entries.value());
    auto const again = store::read_journal_entries(written);
    ZC_FUZZ_CHECK(again.has_value());
    ZC_FUZZ_CHECK(again.value() == entries.value());
    ZC_FUZZ_CHECK(store::write_journal_entries(again.value()) == written);
    return 0;
}
