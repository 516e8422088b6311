/*
 * Supplies the credential stores that the vault asks for its master key: one passes calls to the
 * platform keyring, another keeps entries in memory under a mutex and can be told to fail.
 * select_keyring bundles a main store with a factory for extra ones, and the vault loader queries
 * that bundle. A store given to install_override_store takes the place of the platform keyring
 * only in setups selected afterwards, so it must be installed first.
 */
#include <zeltocal_core/secrets/credential_store.h>

#include <zeltocal_platform/keyring.h>

#include <algorithm>
#include <cstdlib>

namespace zeltocal_core::secrets {

zeltocal::Result<std::optional<std::string>> OsCredentialStore::get(std::string const& service, std::string const& user)
{
    return zeltocal_platform::keyring::lookup(service, user);
}

zeltocal::Result<void> OsCredentialStore::set(std::string const& service, std::string const& user, std::string const& value)
{
    return zeltocal_platform::keyring::store(service, user, value);
}

zeltocal::Result<std::optional<std::string>> MemoryCredentialStore::get(std::string const& service, std::string const& user)
{
    std::lock_guard lock(m_mutex);
    // Counted before the failure check, so a get that fails counts too.
    ++m_get_calls;
    if (m_failure)
        return zeltocal::fail(*m_failure);
    for (auto const& [id, value] : m_entries) {
        if (id.first == service && id.second == user)
            return std::optional<std::string>(value);
    }
    // No entry is a success holding an empty optional, not an error: the vault loader may set
    // aside a vault no key opens after this answer, but keeps it locked after an error.
    return std::optional<std::string> {};
}

zeltocal::Result<void> MemoryCredentialStore::set(std::string const& service, std::string const& user, std::string const& value)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return zeltocal::fail(*m_failure);
    if (m_write_failure)
        return zeltocal::fail(*m_write_failure);
    // Overwriting in place keeps one entry per service and user pair, which lets get and peek stop
    // at the first match.
    for (auto& [id, stored] : m_entries) {
        if (id.first == service && id.second == user) {
            stored = value;
            return {};
        }
    }
    m_entries.push_back({ { service, user }, value });
    return {};
}

void MemoryCredentialStore::set_failure(std::optional<std::string> message)
{
    std::lock_guard lock(m_mutex);
    // This message fails both get and set until nullopt clears it; the write failure stops set
    // alone.
    m_failure = std::move(message);
}

void MemoryCredentialStore::set_write_failure(std::optional<std::string> message)
{
    std::lock_guard lock(m_mutex);
    m_write_failure = std::move(message);
}

void MemoryCredentialStore::erase(std::string const& service, std::string const& user)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [&](auto const& e) { return e.first.first == service && e.first.second == user; });
}

// Reads past a set failure and leaves the get count unchanged.
std::optional<std::string> MemoryCredentialStore::peek(std::string const& service, std::string const& user) const
{
    std::lock_guard lock(m_mutex);
    for (auto const& [id, value] : m_entries) {
        if (id.first == service && id.second == user)
            return value;
    }
    return std::nullopt;
}

int MemoryCredentialStore::get_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_get_calls;
}

namespace {

struct OverrideSlot {
    std::mutex mutex;
    std::shared_ptr<CredentialStore> store; // guarded by mutex; set at most once
};

OverrideSlot& override_slot()
{
    static OverrideSlot slot;
    return slot;
}

} // namespace

bool install_override_store(std::shared_ptr<CredentialStore> store)
{
    auto& slot = override_slot();
    std::lock_guard lock(slot.mutex);
    // The first store wins. A null one is refused without using up the slot, so a later call can
    // still succeed.
    if (slot.store || !store)
        return false;
    slot.store = std::move(store);
    return true;
}

std::shared_ptr<CredentialStoreSetup const> select_keyring()
{
    char const* value = std::getenv("ZELTOCAL_KEYRING");
    // Only the exact text "off" matches; "OFF" or an empty value still selects a store. With a
    // null setup the vault loader relies on vault.key alone.
    if (value && std::string_view(value) == "off")
        return nullptr;
    auto setup = std::make_shared<CredentialStoreSetup>();
    setup->extra_stores = probe_keyrings_factory;
    auto& slot = override_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.store)
        setup->main_store = std::make_shared<OverrideCredentialStore>(slot.store);
    else
        setup->main_store = std::make_shared<OsCredentialStore>();
    return setup;
}

std::vector<std::unique_ptr<CredentialStore>> probe_keyrings_factory()
{
    std::vector<std::unique_ptr<CredentialStore>> stores;
    // One read-only store per probed name; with no names the list is empty and the loader gains no
    // further keys.
    for (auto& name : probe_keyrings())
        stores.push_back(std::make_unique<ReadOnlyCredentialStore>(std::move(name)));
    return stores;
}

std::vector<std::string> probe_keyrings()
{
    // The hook for probing further stores; none exists on this system.
    return {};
}

} // namespace zeltocal_core::secrets
