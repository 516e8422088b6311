#pragma once

#include <zeltocal/error.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Credential stores that may hold the vault's master key, and the choice among them at start.
namespace zeltocal_core::secrets {

// Entry of the master key in a credential store.
inline constexpr char const* key_service = "Zelto Calendar";
inline constexpr char const* key_user = "vault-master-key";

// A place that keeps named secrets outside the program's files. Implementations accept calls from
// several threads at once.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored text; nothing when the store has no such entry; an error when the store cannot be
    // asked or fails.
    virtual zeltocal::Result<std::optional<std::string>> get(std::string const& service, std::string const& user) = 0;
    // Creates or replaces the entry.
    virtual zeltocal::Result<void> set(std::string const& service, std::string const& user, std::string const& value) = 0;
    // A short name for log lines and for the reasons of a locked vault.
    virtual std::string name() const = 0;
};

// The operating system's store (the Secret Service on Linux). When none answers, every call is an
// error with the platform's message.
class OsCredentialStore final : public CredentialStore {
public:
    zeltocal::Result<std::optional<std::string>> get(std::string const& service, std::string const& user) override;
    zeltocal::Result<void> set(std::string const& service, std::string const& user, std::string const& value) override;
    std::string name() const override { return "llavero del sistema"; }
};

// Forwards every call to the store installed in the process-wide override slot.
class OverrideCredentialStore final : public CredentialStore {
public:
    explicit OverrideCredentialStore(std::shared_ptr<CredentialStore> installed)
        : m_installed(std::move(installed))
    {
    }
    zeltocal::Result<std::optional<std::string>> get(std::string const& service, std::string const& user) override
    {
        return m_installed->get(service, user);
    }
    zeltocal::Result<void> set(std::string const& service, std::string const& user, std::string const& value) override
    {
        return m_installed->set(service, user, value);
    }
    std::string name() const override { return "llavero del sistema"; }

private:
    std::shared_ptr<CredentialStore> m_installed;
};

// A store that never has an entry and refuses every write with "solo lectura".
class ReadOnlyCredentialStore final : public CredentialStore {
public:
    explicit ReadOnlyCredentialStore(std::string name)
        : m_name(std::move(name))
    {
    }
    zeltocal::Result<std::optional<std::string>> get(std::string const&, std::string const&) override
    {
        return std::optional<std::string> {};
    }
    zeltocal::Result<void> set(std::string const&, std::string const&, std::string const&) override
    {
        return zeltocal::fail("solo lectura");
    }
    std::string name() const override { return m_name; }

private:
    std::string m_name;
};

// A store in memory, for tests and for the override slot. It can be told to fail like a store that
// does not answer.
class MemoryCredentialStore final : public CredentialStore {
public:
    explicit MemoryCredentialStore(std::string name = "llavero del sistema")
        : m_name(std::move(name))
    {
    }
    zeltocal::Result<std::optional<std::string>> get(std::string const& service, std::string const& user) override;
    zeltocal::Result<void> set(std::string const& service, std::string const& user, std::string const& value) override;
    std::string name() const override { return m_name; }

    // While a failure is set, get fails with it; set_failure(nothing) makes the store answer again.
    void set_failure(std::optional<std::string> message);
    // While set, writes fail with this message (reads go on).
    void set_write_failure(std::optional<std::string> message);
    void erase(std::string const& service, std::string const& user);
    std::optional<std::string> peek(std::string const& service, std::string const& user) const;
    int get_calls() const;

private:
    std::string m_name;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> m_entries; // guarded by m_mutex
    std::optional<std::string> m_failure;                                              // guarded by m_mutex
    std::optional<std::string> m_write_failure;                                        // guarded by m_mutex
    int m_get_calls = 0;                                                               // guarded by m_mutex
};

// What the vault may ask for its master key: a main store (none: not any) and a source of extra stores
// to ask when the main store's key does not open the vault.
struct CredentialStoreSetup {
    std::function<std::vector<std::unique_ptr<CredentialStore>>()> extra_stores;
    std::shared_ptr<CredentialStore> main_store;
};

// Fills the process-wide override slot; only the first call fills it (the answer says whether this one
// did). The slot is consulted by select_keyring only.
bool install_override_store(std::shared_ptr<CredentialStore> store);

// The setup for this process: none when ZELTOCAL_KEYRING is exactly "off"; otherwise the override when
// the slot is filled, else the operating system's store, with probe_keyrings_factory for extra stores.
std::shared_ptr<CredentialStoreSetup const> select_keyring();

// One read-only placeholder per name probe_keyrings gives.
std::vector<std::unique_ptr<CredentialStore>> probe_keyrings_factory();

// Names of further stores to ask: none on this system.
std::vector<std::string> probe_keyrings();

} // namespace zeltocal_core::secrets
