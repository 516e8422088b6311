#include <zeltocal_core/store.h>

#include "store/store_impl.h"

namespace zeltocal_core::store {

using sqlite::Row;
using zeltocal::Result;

// Reading a row without taking it lets a caller delete it only after acting on it, so a failure in
// between does not lose the row.

namespace {

struct RawJournal {
    std::string label;
    std::string entries;
};

Result<RawJournal> read_raw(Row const& row)
{
    auto label = ZC_TRY(row.text(0));
    return RawJournal { std::move(label), ZC_TRY(row.text(1)) };
}

Result<TakenTrash> read_trash(Row const& row)
{
    auto calendar_id = ZC_TRY(row.text(0));
    return TakenTrash { std::move(calendar_id), ZC_TRY(row.text(1)) };
}

} // namespace

Result<std::optional<TakenTrash>> Store::peek_trash(int64_t id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_optional("SELECT calendar_id, ics FROM trash WHERE id=?", { id }, read_trash);
}

Result<std::optional<TakenJournal>> Store::peek_journal(int64_t id)
{
    auto& impl = *m_impl;
    std::unique_lock lock(impl.conn_mutex);
    auto raw = ZC_TRY(impl.conn.query_optional("SELECT label, entries FROM journal WHERE id=?", { id }, read_raw));
    lock.unlock();
    if (!raw)
        return std::optional<TakenJournal> {};
    auto entries = ZC_TRY(read_journal_entries(raw->entries));
    return std::optional<TakenJournal> { TakenJournal { std::move(raw->label), std::move(entries) } };
}

} // namespace zeltocal_core::store
