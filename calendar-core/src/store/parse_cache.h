#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

namespace zeltocal_core::model {
struct VCalendar;
}

namespace zeltocal_core::store {

// The store's cache of parsed objects: object id to (text hash, shared read-only document), bounded
// by an estimate of the bytes the documents hold. When an insert takes it past its limit, the least
// recently used entries leave until it fits again; a document a caller still holds stays alive for
// that caller. A miss costs a parse, never a wrong answer. Not thread-safe: the store guards it with
// its cache lock.
class ParseCache {
public:
    using Document = std::shared_ptr<model::VCalendar const>;

    explicit ParseCache(size_t limit_bytes);

    // The document of the entry for `id` when it was parsed from a text with this hash (the entry
    // becomes the most recently used); null otherwise.
    Document find(int64_t id, uint64_t hash);
    // Stores the entry as the most recently used, replacing any entry of that id, then evicts down to
    // the limit. A document larger than the whole limit is not kept.
    void put(int64_t id, uint64_t hash, Document document, size_t bytes);
    void erase(int64_t id);
    void clear();

    // Evicts down to the new limit at once.
    void set_limit(size_t limit_bytes);
    size_t limit() const { return m_limit; }
    // The estimated bytes of the documents held now; never above limit().
    size_t bytes() const { return m_bytes; }
    size_t size() const { return m_index.size(); }

private:
    struct Entry {
        int64_t id;
        uint64_t hash;
        Document document;
        size_t bytes;
    };
    using Order = std::list<Entry>; // most recently used first

    void remove(Order::iterator entry);
    void evict_to_limit();

    size_t m_limit;
    size_t m_bytes = 0;
    Order m_order;
    std::unordered_map<int64_t, Order::iterator> m_index;
};

} // namespace zeltocal_core::store
