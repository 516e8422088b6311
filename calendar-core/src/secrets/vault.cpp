#include <zeltocal_core/secrets/vault.h>

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal_core/share/lock_files.h>
#include <zeltocal_platform/files.h>
#include <zeltocal_platform/thread_name.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

namespace zeltocal_core::secrets {

namespace {

zeltocal::log::Logger const& logger()
{
    static zeltocal::log::Logger const log("zeltocal_core::secrets");
    return log;
}

constexpr char const* main_store_label = "llavero del sistema";

// Wakes a sleeping retry thread when its vault goes away, so that it ends at once instead of after its
// interval.
struct RetryWake {
    std::mutex mutex;
    std::condition_variable cv;
    bool closing = false; // guarded by mutex
};

struct Candidate {
    std::string label;
    MasterKey key {};
};

std::string join(std::vector<std::string> const& parts, std::string_view separator)
{
    std::string out;
    for (auto const& p : parts) {
        if (!out.empty())
            out += separator;
        out += p;
    }
    return out;
}

int64_t unix_millis(zeltocal::Clock const& clock)
{
    auto const now = clock.now();
    auto const ms = zeltocal::checked_mul(now.seconds, 1000);
    if (!ms)
        return now.seconds < 0 ? 0 : std::numeric_limits<int64_t>::max();
    return zeltocal::checked_add(*ms, int64_t(now.nanos / 1'000'000)).value_or(std::numeric_limits<int64_t>::max());
}

std::filesystem::path lock_path_of(std::filesystem::path const& vault_file)
{
    return vault_file.parent_path() / "vault.lock";
}

void wipe(MasterKey& key) { OPENSSL_cleanse(key.data(), key.size()); }

VaultLoad opened(Entries entries, MasterKey const& key)
{
    VaultLoad load;
    load.kind = VaultLoad::Kind::Opened;
    load.entries = std::move(entries);
    load.key = key;
    return load;
}

VaultLoad locked(std::vector<std::string> const& reasons)
{
    VaultLoad load;
    load.kind = VaultLoad::Kind::Locked;
    load.reason = join(reasons, "; ");
    return load;
}

// One load: everything it learns while it runs.
class Loader {
public:
    Loader(std::filesystem::path data_folder, std::filesystem::path vault_file,
        std::shared_ptr<CredentialStoreSetup const> setup, zeltocal::Clock const& clock)
        : m_data_folder(std::move(data_folder))
        , m_vault_file(std::move(vault_file))
        , m_setup(std::move(setup))
        , m_clock(clock)
    {
    }
    ~Loader()
    {
        for (auto& c : m_candidates)
            wipe(c.key);
        if (m_store_key)
            wipe(*m_store_key);
        if (m_file_key)
            wipe(*m_file_key);
    }

    zeltocal::Result<VaultLoad> run();

private:
    void read_key_file();
    void ask_main_store();
    void ask_extra_stores();
    std::optional<std::pair<Candidate, Entries>> try_candidates(std::string_view bytes);
    zeltocal::Result<void> set_aside();
    zeltocal::Result<std::optional<MasterKey>> choose_new_key();
    zeltocal::Result<VaultLoad> recovery_scan(MasterKey const& chosen);

    std::filesystem::path m_data_folder;
    std::filesystem::path m_vault_file;
    std::shared_ptr<CredentialStoreSetup const> m_setup;
    zeltocal::Clock const& m_clock;

    std::vector<std::string> m_reasons;
    std::vector<Candidate> m_candidates;
    std::optional<MasterKey> m_store_key;
    std::optional<MasterKey> m_file_key;
    bool m_main_answered = false;
    bool m_key_file_unreadable = false;
    bool m_extras_asked = false;
};

void Loader::read_key_file()
{
    auto text = zeltocal_platform::read_file(m_data_folder / key_file_name);
    if (text.is_error()) {
        // A vault.key that exists but cannot be read may hold the only key of this vault: it must
        // neither be replaced nor be taken as absent, so it keeps the vault locked.
        m_key_file_unreadable = true;
        m_reasons.push_back(text.error().to_string());
        return;
    }
    if (!*text)
        return;
    auto& value = **text;
    if (zeltocal::text::is_valid_utf8(value))
        m_file_key = decode_master_key(value);
    OPENSSL_cleanse(value.data(), value.size());
}

void Loader::ask_main_store()
{
    if (!m_setup || !m_setup->main_store)
        return;
    auto answer = m_setup->main_store->get(key_service, key_user);
    if (answer.is_error()) {
        auto const error = answer.error().to_string();
        logger().warn("llavero del sistema no disponible: " + error);
        m_reasons.push_back(std::string(main_store_label) + ": " + error);
        return;
    }
    m_main_answered = true;
    if (!*answer)
        return;
    auto& text = **answer;
    auto key = decode_master_key(text);
    OPENSSL_cleanse(text.data(), text.size());
    if (!key) {
        logger().warn("la llave del llavero del sistema no es válida");
        return;
    }
    m_candidates.push_back(Candidate { main_store_label, *key });
    m_store_key = *key;
    wipe(*key);
}

void Loader::ask_extra_stores()
{
    if (m_extras_asked || !m_setup || !m_setup->extra_stores)
        return;
    m_extras_asked = true;
    for (auto const& store : m_setup->extra_stores()) {
        if (!store)
            continue;
        auto const name = store->name();
        auto answer = store->get(key_service, key_user);
        if (answer.is_error()) {
            auto const error = answer.error().to_string();
            logger().warn(name + " no responde: " + error);
            m_reasons.push_back(name + ": " + error);
            continue;
        }
        if (!*answer) {
            logger().info(name + " responde y no tiene la llave");
            continue;
        }
        auto& text = **answer;
        auto key = decode_master_key(text);
        OPENSSL_cleanse(text.data(), text.size());
        if (!key) {
            logger().warn("la llave de " + name + " no es válida");
            continue;
        }
        m_candidates.push_back(Candidate { name, *key });
        wipe(*key);
    }
}

std::optional<std::pair<Candidate, Entries>> Loader::try_candidates(std::string_view bytes)
{
    for (auto const& candidate : m_candidates) {
        auto entries = decrypt_vault(candidate.key, bytes);
        if (entries.has_value())
            return std::pair { candidate, entries.release_value() };
    }
    return std::nullopt;
}

zeltocal::Result<VaultLoad> Loader::run()
{
    auto vault_bytes = zeltocal_platform::read_file(m_vault_file);
    if (vault_bytes.is_error())
        m_reasons.push_back(vault_bytes.error().to_string());
    read_key_file();
    ask_main_store();
    if (m_file_key)
        m_candidates.push_back(Candidate { std::string(key_file_name), *m_file_key });

    // A vault.bin that exists but cannot be read is never set aside or replaced: it stays locked until
    // a retry can read it.
    if (vault_bytes.is_error())
        return locked(m_reasons);

    std::optional<MasterKey> chosen;
    if (auto const& bytes = *vault_bytes) {
        auto found = try_candidates(*bytes);
        if (!found) {
            ask_extra_stores();
            found = try_candidates(*bytes);
            if (found)
                logger().info("bóveda abierta con la llave de " + found->first.label);
        }
        if (found) {
            if (!found->second.empty())
                return opened(std::move(found->second), found->first.key);
            chosen = found->first.key;
        } else if (!m_reasons.empty()) {
            return locked(m_reasons);
        } else {
            ZC_TRY(set_aside()); // then on as if there had been no vault file
        }
    }
    if (!chosen) {
        chosen = ZC_TRY(choose_new_key());
        if (!chosen)
            return locked(m_reasons);
    }
    auto result = recovery_scan(*chosen);
    wipe(*chosen);
    return result;
}

zeltocal::Result<void> Loader::set_aside()
{
    auto const aside = m_data_folder / quarantine_name(unix_millis(m_clock));
    logger().warn("ninguna llave abre la bóveda (todos los llaveros responden y no la tienen); se guarda aparte en "
        + aside.string());
    auto held = ZC_TRY(share::lock_exclusive(lock_path_of(m_vault_file)));
    std::error_code ec;
    std::filesystem::rename(m_vault_file, aside, ec);
    if (ec)
        return zeltocal::fail(ec.message()).context("renombrar " + m_vault_file.string() + " a " + aside.string());
    return {};
}

// The key of a new vault; nothing when a vault.key that cannot be read stands where a new key would be
// written or where the key may have been.
zeltocal::Result<std::optional<MasterKey>> Loader::choose_new_key()
{
    if (m_store_key)
        return std::optional<MasterKey>(*m_store_key);
    if (m_file_key)
        return std::optional<MasterKey>(*m_file_key);
    if (m_key_file_unreadable)
        return std::optional<MasterKey> {};

    auto write_key_file_locked = [&]() -> zeltocal::Result<std::optional<MasterKey>> {
        // vault.key and vault.bin share vault.tmp: take turns with writers of vault.bin.
        auto held = ZC_TRY(share::lock_exclusive(lock_path_of(m_vault_file)));
        auto key = ZC_TRY(write_key_file(m_data_folder));
        return std::optional<MasterKey>(key);
    };

    if (m_setup && m_setup->main_store && m_main_answered) {
        MasterKey key = new_master_key();
        std::string text = encode_master_key(key);
        auto stored = m_setup->main_store->set(key_service, key_user, text);
        OPENSSL_cleanse(text.data(), text.size());
        if (stored.has_value())
            return std::optional<MasterKey>(key);
        wipe(key);
        logger().warn("no se pudo guardar la llave en el llavero (" + stored.error().to_string()
            + "); va a vault.key (0600)");
        return write_key_file_locked();
    }
    return write_key_file_locked();
}

zeltocal::Result<VaultLoad> Loader::recovery_scan(MasterKey const& chosen)
{
    std::vector<QuarantineFile> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(m_data_folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto q = is_quarantine_name(it->path()))
            files.push_back(std::move(*q));
    }
    if (files.empty())
        return opened({}, chosen);
    std::stable_sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.number < b.number; });

    ask_extra_stores();
    std::vector<MasterKey const*> keys { &chosen };
    for (auto const& c : m_candidates)
        keys.push_back(&c.key);

    for (auto const& file : files) {
        auto bytes = zeltocal_platform::read_file(file.path);
        if (bytes.is_error() || !*bytes)
            continue;
        for (auto const* key : keys) {
            auto entries = decrypt_vault(*key, **bytes);
            if (entries.is_error() || entries->empty())
                continue;
            auto held = ZC_TRY(share::lock_exclusive(lock_path_of(m_vault_file)));
            ZC_TRY(write_vault(m_vault_file, chosen, *entries));
            auto const renamed = recovered_path(file.path);
            std::error_code rename_error;
            std::filesystem::rename(file.path, renamed, rename_error); // a failure here loses nothing
            logger().info("bóveda recuperada de " + file.path.string() + " (" + std::to_string(entries->size())
                + " entradas); queda como " + renamed.string());
            return opened(entries.release_value(), chosen);
        }
    }
    return opened({}, chosen);
}

} // namespace

zeltocal::Error VaultLocked::error() { return zeltocal::fail(text).set_code(code); }

bool VaultLocked::matches(zeltocal::Error const& error) { return error.code() == code; }

struct VaultState {
    MasterKey key {}; // all zero while locked
    Entries entries;  // empty while locked
    bool locked = false;
};

class Vault {
public:
    Vault(std::filesystem::path folder, std::shared_ptr<CredentialStoreSetup const> store_setup,
        VaultOptions const& options)
        : data_folder(std::move(folder))
        , vault_file(data_folder / vault_file_name)
        , setup(std::move(store_setup))
        , clock(options.clock ? options.clock : &zeltocal::system_clock())
        , start_retry_thread(options.start_retry_thread)
        , retry_interval(options.retry_interval)
        , retry_limit(options.retry_limit)
    {
    }
    ~Vault()
    {
        {
            std::lock_guard lock(wake->mutex);
            wake->closing = true;
        }
        wake->cv.notify_all();
        wipe(state.key);
    }

    // Fixed at open.
    std::filesystem::path const data_folder;
    std::filesystem::path const vault_file;
    std::shared_ptr<CredentialStoreSetup const> const setup;
    zeltocal::Clock const* const clock;
    std::function<void(std::function<void()>)> const start_retry_thread; // empty: a std::thread

    // Lock order: vault.lock (the file), then state_mutex, then recorded_mutex. listeners_mutex is
    // taken only while state_mutex is not held; retry_mutex only to copy the two durations.
    std::mutex state_mutex;
    VaultState state; // guarded by state_mutex

    std::mutex recorded_mutex;
    std::optional<FileTime> recorded; // guarded by recorded_mutex

    std::mutex listeners_mutex;
    std::vector<std::shared_ptr<UnlockListener const>> listeners; // guarded by listeners_mutex

    std::mutex retry_mutex;
    std::chrono::milliseconds retry_interval; // guarded by retry_mutex
    std::chrono::milliseconds retry_limit;    // guarded by retry_mutex

    std::atomic<bool> retry_running { false };
    std::shared_ptr<RetryWake> const wake = std::make_shared<RetryWake>();
};

namespace {

// Runs the load on a thread of its own and waits for it; when no thread can be started, runs it here.
zeltocal::Result<VaultLoad> run_load(std::filesystem::path const& data_folder, std::filesystem::path const& vault_file,
    std::shared_ptr<CredentialStoreSetup const> const& setup, zeltocal::Clock const& clock)
{
    std::optional<zeltocal::Result<VaultLoad>> result;
    auto body = [&] {
        try {
            result.emplace(load_vault(data_folder, vault_file, setup, clock));
        } catch (std::exception const& e) {
            result.emplace(zeltocal::fail(e.what()).context("cargar la bóveda"));
        } catch (...) {
            result.emplace(zeltocal::fail("error inesperado").context("cargar la bóveda"));
        }
    };
    try {
        std::thread thread(body);
        thread.join();
    } catch (std::system_error const&) {
        if (!result)
            body();
    }
    return std::move(*result);
}

// Called with the state lock held. Replaces the entries with those on disk when the file changed since
// this process last read or wrote it (or always, when forced); keeps them when it cannot be read.
void reload_if_changed(Vault& vault, VaultState& state, bool forced)
{
    if (state.locked)
        return;
    auto const now = file_mtime(vault.vault_file);
    std::lock_guard lock(vault.recorded_mutex);
    if (!now)
        return;
    if (vault.recorded && *vault.recorded == *now && !forced)
        return;
    auto bytes = zeltocal_platform::read_file(vault.vault_file);
    if (bytes.is_error()) {
        logger().warn("releer la bóveda: " + bytes.error().to_string());
        return;
    }
    if (!*bytes)
        return;
    auto entries = decrypt_vault(state.key, **bytes);
    if (entries.is_error()) {
        logger().warn("releer la bóveda: " + entries.error().to_string());
        return;
    }
    state.entries = entries.release_value();
    vault.recorded = now;
}

template<typename Change>
zeltocal::Result<void> change_and_write(Vault& vault, Change&& change)
{
    if (is_locked(vault))
        return VaultLocked::error();
    auto held = ZC_TRY(share::lock_exclusive(lock_path_of(vault.vault_file)));
    std::lock_guard state_lock(vault.state_mutex);
    if (vault.state.locked)
        return VaultLocked::error();
    reload_if_changed(vault, vault.state, true);
    change(vault.state.entries);
    ZC_TRY(write_vault(vault.vault_file, vault.state.key, vault.state.entries));
    std::lock_guard recorded_lock(vault.recorded_mutex);
    vault.recorded = file_mtime(vault.vault_file);
    return {};
}

void retry_loop(std::weak_ptr<Vault> weak)
{
    zeltocal_platform::set_current_thread_name("zeltocal-vault-retry");
    auto const start = std::chrono::steady_clock::now();
    for (;;) {
        std::shared_ptr<RetryWake> wake;
        std::chrono::milliseconds interval;
        std::chrono::milliseconds limit;
        {
            auto vault = weak.lock();
            if (!vault)
                return;
            std::lock_guard lock(vault->retry_mutex);
            interval = vault->retry_interval;
            limit = vault->retry_limit;
            wake = vault->wake;
        }
        {
            std::unique_lock lock(wake->mutex);
            wake->cv.wait_for(lock, interval, [&] { return wake->closing; });
            if (wake->closing)
                return;
        }
        auto vault = weak.lock();
        if (!vault)
            return;
        if (!retry_open(vault) || std::chrono::steady_clock::now() - start >= limit) {
            vault->retry_running = false;
            return;
        }
    }
}

void spawn_retry_thread(std::shared_ptr<Vault> const& vault)
{
    if (!is_locked(*vault))
        return;
    bool expected = false;
    if (!vault->retry_running.compare_exchange_strong(expected, true))
        return;
    std::weak_ptr<Vault> weak = vault;
    auto body = [weak] {
        try {
            retry_loop(weak);
        } catch (...) {
            logger().error("reintentar la bóveda: error inesperado");
            if (auto v = weak.lock())
                v->retry_running = false;
        }
    };
    try {
        if (vault->start_retry_thread)
            vault->start_retry_thread(body);
        else
            std::thread(body).detach();
    } catch (std::system_error const& error) {
        // Without a thread only an explicit retry can unlock the vault.
        logger().warn(std::string("no se pudo iniciar el reintento de la bóveda: ") + error.what());
        vault->retry_running = false;
    }
}

} // namespace

zeltocal::Result<VaultLoad> load_vault(std::filesystem::path const& data_folder, std::filesystem::path const& vault_file,
    std::shared_ptr<CredentialStoreSetup const> const& setup, zeltocal::Clock const& clock)
{
    Loader loader(data_folder, vault_file, setup, clock);
    return loader.run();
}

zeltocal::Result<std::shared_ptr<Vault>> open_vault(std::filesystem::path const& data_folder,
    std::shared_ptr<CredentialStoreSetup const> setup, VaultOptions const& options)
{
    // The folder holds the vault and its key file: private to this user.
    ZC_TRY(zeltocal_platform::create_private_directories(data_folder));
    auto vault = std::make_shared<Vault>(data_folder, std::move(setup), options);
    auto load = ZC_TRY(run_load(vault->data_folder, vault->vault_file, vault->setup, *vault->clock));
    {
        std::lock_guard lock(vault->state_mutex);
        if (load.kind == VaultLoad::Kind::Locked) {
            logger().warn("bóveda BLOQUEADA hasta que responda el llavero (" + load.reason + "); vault.bin no se toca");
            vault->state.locked = true;
        } else {
            vault->state.key = load.key;
            vault->state.entries = std::move(load.entries);
        }
        wipe(load.key);
    }
    {
        std::lock_guard lock(vault->recorded_mutex);
        vault->recorded = file_mtime(vault->vault_file);
    }
    spawn_retry_thread(vault);
    return vault;
}

bool is_locked(Vault& vault)
{
    std::lock_guard lock(vault.state_mutex);
    return vault.state.locked;
}

std::optional<std::string> get_secret(Vault& vault, std::string const& key)
{
    std::lock_guard lock(vault.state_mutex);
    reload_if_changed(vault, vault.state, false);
    auto it = vault.state.entries.find(key);
    if (it == vault.state.entries.end())
        return std::nullopt;
    return it->second;
}

zeltocal::Result<void> set_secret(Vault& vault, std::string const& key, std::string const& value)
{
    return change_and_write(vault, [&](Entries& entries) { entries.insert_or_assign(key, value); });
}

zeltocal::Result<void> remove_prefix(Vault& vault, std::string const& prefix)
{
    return change_and_write(vault, [&](Entries& entries) {
        std::erase_if(entries, [&](auto const& e) { return e.first.starts_with(prefix); });
    });
}

bool retry_open(std::shared_ptr<Vault> const& vault)
{
    if (!is_locked(*vault))
        return false;
    auto load = run_load(vault->data_folder, vault->vault_file, vault->setup, *vault->clock);
    if (load.is_error()) {
        logger().warn("reintentar la bóveda: " + load.error().to_string());
        return true;
    }
    if (load->kind == VaultLoad::Kind::Locked) {
        logger().info("la bóveda sigue bloqueada: " + load->reason);
        return true;
    }
    {
        std::lock_guard lock(vault->state_mutex);
        if (!vault->state.locked) {
            // Another retry opened it first; this result is dropped.
            wipe(load->key);
            return false;
        }
        vault->state.key = load->key;
        vault->state.entries = std::move(load->entries);
        vault->state.locked = false;
        wipe(load->key);
        std::lock_guard recorded_lock(vault->recorded_mutex);
        vault->recorded = file_mtime(vault->vault_file);
    }
    logger().info("el llavero responde: bóveda abierta");
    // Copies, called with no lock held: a listener may register another or use the vault.
    std::vector<std::shared_ptr<UnlockListener const>> listeners;
    {
        std::lock_guard lock(vault->listeners_mutex);
        listeners = vault->listeners;
    }
    for (auto const& listener : listeners)
        (*listener)(false);
    return false;
}

void add_unlock_listener(Vault& vault, UnlockListener listener)
{
    auto shared = std::make_shared<UnlockListener const>(std::move(listener));
    std::lock_guard lock(vault.listeners_mutex);
    vault.listeners.push_back(std::move(shared));
}

bool retry_running(Vault& vault) { return vault.retry_running.load(); }

} // namespace zeltocal_core::secrets
