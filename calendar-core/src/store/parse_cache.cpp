/*
 * Keeps parsed documents in a list ordered by use, with an index from id to list position. Lookups
 * move an entry to the front and eviction takes from the back. The list, index and byte total must
 * change together.
 */
#include "store/parse_cache.h"

#include <utility>

namespace zeltocal_core::store {

ParseCache::ParseCache(size_t limit_bytes)
    : m_limit(limit_bytes)
{
}

ParseCache::Document ParseCache::find(int64_t id, uint64_t hash)
{
    auto it = m_index.find(id);
    if (it == m_index.end() || it->second->hash != hash)
        return nullptr;
    // Splicing relinks the node without copying, so the iterator in the index stays valid.
    m_order.splice(m_order.begin(), m_order, it->second);
    return it->second->document;
}

void ParseCache::put(int64_t id, uint64_t hash, Document document, size_t bytes)
{
    // Without this, emplace would keep the old index entry and the old bytes would stay counted.
    erase(id);
    if (bytes > m_limit)
        return;
    m_order.push_front(Entry { id, hash, std::move(document), bytes });
    m_index.emplace(id, m_order.begin());
    m_bytes += bytes;
    evict_to_limit();
}

void ParseCache::erase(int64_t id)
{
    if (auto it = m_index.find(id); it != m_index.end())
        remove(it->second);
}

void ParseCache::clear()
{
    m_index.clear();
    m_order.clear();
    m_bytes = 0;
}

void ParseCache::set_limit(size_t limit_bytes)
{
    m_limit = limit_bytes;
    evict_to_limit();
}

void ParseCache::remove(Order::iterator entry)
{
    m_bytes -= entry->bytes;
    // Must precede the list erase, which destroys the entry holding the id.
    m_index.erase(entry->id);
    m_order.erase(entry);
}

void ParseCache::evict_to_limit()
{
    while (m_bytes > m_limit)
        remove(std::prev(m_order.end()));
}

} // namespace zeltocal_core::store
