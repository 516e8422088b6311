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

// Bounds that no folder's contents can move: names tried for one set-aside file, set-aside files looked
// at in one load (the newest), and loads started again because vault.bin changed under them.
constexpr int max_set_aside_names = 1000;
constexpr size_t max_set_aside_files = 64;
constexpr int max_load_attempts = 3;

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

VaultLoad opened(Entries entries, MasterKey const& key, std::optional<FileTime> stamp)
{
    VaultLoad load;
    load.kind = VaultLoad::Kind::Opened;
    load.entries = std::move(entries);
    load.key = key;
    load.stamp = stamp;
    return load;
}

VaultLoad locked(std::vector<std::string> const& reasons)
{
    VaultLoad load;
    load.kind = VaultLoad::Kind::Locked;
    load.reason = join(reasons, "; ");
    return load;
}

// What one place that may hold the master key gave. A key that is there but cannot be read (Failed) or
// does not decode (Damaged) may be the only key of this vault or of a set-aside one: it is never
// replaced, and no new key is made while it stands.
struct KeyRead {
    enum class Kind { Absent, Key, Damaged, Failed };
    Kind kind = Kind::Absent;
    MasterKey key {}; // Key
    std::string reason; // Damaged, Failed: for the log and the reasons of a locked vault
};

KeyRead key_from_text(std::string& text, std::string reason_if_damaged)
{
    KeyRead read;
    std::optional<MasterKey> key;
    if (zeltocal::text::is_valid_utf8(text))
        key = decode_master_key(text);
    OPENSSL_cleanse(text.data(), text.size());
    if (!key) {
        read.kind = KeyRead::Kind::Damaged;
        read.reason = std::move(reason_if_damaged);
        return read;
    }
    read.kind = KeyRead::Kind::Key;
    read.key = *key;
    wipe(*key);
    return read;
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
        wipe(m_store.key);
        wipe(m_file.key);
    }

    // The load's result; nothing when vault.bin changed under this load and it must start again.
    zeltocal::Result<std::optional<VaultLoad>> run();

private:
    bool has_main_store() const { return m_setup && m_setup->main_store; }
    KeyRead read_key_file() const;
    KeyRead ask_main_store() const;
    void take(KeyRead const& read, std::string const& label);
    void ask_extra_stores();
    std::optional<std::pair<Candidate, Entries>> try_candidates(std::string_view bytes);
    zeltocal::Result<bool> set_aside(std::string const& bytes_read);
    zeltocal::Result<std::optional<MasterKey>> choose_new_key();
    zeltocal::Result<VaultLoad> recovery_scan(MasterKey const& chosen, Entries current, std::optional<FileTime> stamp);

    std::filesystem::path m_data_folder;
    std::filesystem::path m_vault_file;
    std::shared_ptr<CredentialStoreSetup const> m_setup;
    zeltocal::Clock const& m_clock;

    std::vector<std::string> m_reasons;
    std::vector<Candidate> m_candidates;
    KeyRead m_store; // the main store's first answer
    KeyRead m_file;  // vault.key as first read
    bool m_extras_asked = false;
};

KeyRead Loader::read_key_file() const
{
    auto text = zeltocal_platform::read_file(m_data_folder / key_file_name);
    if (text.is_error())
        return KeyRead { KeyRead::Kind::Failed, {}, text.error().to_string() };
    if (!*text)
        return {};
    return key_from_text(**text, std::string(key_file_name) + ": no contiene una llave válida");
}

KeyRead Loader::ask_main_store() const
{
    auto answer = m_setup->main_store->get(key_service, key_user);
    if (answer.is_error()) {
        auto const error = answer.error().to_string();
        logger().warn("llavero del sistema no disponible: " + error);
        return KeyRead { KeyRead::Kind::Failed, {}, std::string(main_store_label) + ": " + error };
    }
    if (!*answer)
        return {};
    return key_from_text(**answer, std::string(main_store_label) + ": la llave guardada no es válida");
}

// Adds what a key source gave to the candidates or, once per reason, to the reasons of a locked vault.
void Loader::take(KeyRead const& read, std::string const& label)
{
    switch (read.kind) {
    case KeyRead::Kind::Absent:
        return;
    case KeyRead::Kind::Key:
        if (std::none_of(m_candidates.begin(), m_candidates.end(), [&](auto const& c) { return c.label == label; }))
            m_candidates.push_back(Candidate { label, read.key });
        return;
    case KeyRead::Kind::Damaged:
    case KeyRead::Kind::Failed:
        if (std::find(m_reasons.begin(), m_reasons.end(), read.reason) != m_reasons.end())
            return;
        if (read.kind == KeyRead::Kind::Damaged) {
            logger().warn(label == main_store_label
                    ? "la llave del llavero del sistema no es válida; no se sustituye"
                    : std::string(key_file_name) + " no contiene una llave válida; no se sustituye");
        }
        m_reasons.push_back(read.reason);
        return;
    }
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

zeltocal::Result<std::optional<VaultLoad>> Loader::run()
{
    // Taken before the read: should the file change in between, the next access sees another stamp and
    // reads it again.
    auto const stamp = file_mtime(m_vault_file);
    auto vault_bytes = zeltocal_platform::read_file(m_vault_file);
    if (vault_bytes.is_error())
        m_reasons.push_back(vault_bytes.error().to_string());
    m_file = read_key_file();
    if (has_main_store())
        m_store = ask_main_store();
    take(m_store, main_store_label);
    take(m_file, std::string(key_file_name));

    // A vault.bin that exists but cannot be read is never set aside or replaced: it stays locked until
    // a retry can read it.
    if (vault_bytes.is_error())
        return std::optional(locked(m_reasons));

    std::optional<MasterKey> chosen;
    Entries current;
    std::optional<FileTime> current_stamp;
    if (auto const& bytes = *vault_bytes) {
        auto found = try_candidates(*bytes);
        if (!found) {
            ask_extra_stores();
            found = try_candidates(*bytes);
            if (found)
                logger().info("bóveda abierta con la llave de " + found->first.label);
        }
        if (found) {
            chosen = found->first.key;
            current = std::move(found->second);
            current_stamp = stamp;
        } else {
            // A store that was not asked may hold the key: only stores that answered without it let the
            // vault be set aside.
            if (!m_setup)
                m_reasons.push_back(std::string(main_store_label) + ": desactivado con ZELTOCAL_KEYRING=off");
            else if (!m_setup->main_store)
                m_reasons.push_back(std::string(main_store_label) + ": no hay ninguno");
            if (!m_reasons.empty())
                return std::optional(locked(m_reasons));
            if (!ZC_TRY(set_aside(*bytes)))
                return std::optional<VaultLoad> {};
            // then on as if there had been no vault file
        }
    }
    if (!chosen) {
        chosen = ZC_TRY(choose_new_key());
        if (!chosen)
            return std::optional(locked(m_reasons));
    }
    auto result = recovery_scan(*chosen, std::move(current), current_stamp);
    wipe(*chosen);
    if (result.is_error())
        return result.release_error();
    return std::optional(result.release_value());
}

// Moves vault.bin aside under a name no other file holds, set aside or recovered; false when vault.bin is
// no longer the file this load read (another process replaced or moved it).
zeltocal::Result<bool> Loader::set_aside(std::string const& bytes_read)
{
    auto held = ZC_TRY(share::lock_exclusive(lock_path_of(m_vault_file)));
    auto now = ZC_TRY(zeltocal_platform::read_file(m_vault_file));
    if (!now || *now != bytes_read)
        return false;
    int64_t number = std::max<int64_t>(unix_millis(m_clock), 0);
    for (int attempt = 0; attempt < max_set_aside_names; ++attempt) {
        auto const aside = m_data_folder / quarantine_name(number);
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(recovered_path(aside), ec))) {
            auto const moved = ZC_TRY(zeltocal_platform::rename_no_replace(m_vault_file, aside));
            if (moved) {
                logger().warn(
                    "ninguna llave abre la bóveda (todos los llaveros responden y no la tienen); se guarda aparte en "
                    + aside.string());
                return true;
            }
        }
        auto const next = zeltocal::checked_add(number, 1);
        if (!next)
            break;
        number = *next;
    }
    return zeltocal::fail("no queda ningún nombre libre para guardar aparte " + m_vault_file.string());
}

// The key of a new vault. Another process may be choosing the key of this folder at the same moment: the
// choice is made under vault.lock, from what vault.key and the store hold by then, and a key is made only
// when neither holds one. Nothing when a key that is there but cannot be read or decoded stands where the
// key may be.
zeltocal::Result<std::optional<MasterKey>> Loader::choose_new_key()
{
    // vault.key and vault.bin share vault.tmp as well: writers of vault.bin wait.
    auto held = ZC_TRY(share::lock_exclusive(lock_path_of(m_vault_file)));
    if (m_store.kind == KeyRead::Kind::Absent && has_main_store()) {
        wipe(m_store.key);
        m_store = ask_main_store();
        take(m_store, main_store_label);
    }
    wipe(m_file.key);
    m_file = read_key_file();
    take(m_file, std::string(key_file_name));

    if (m_store.kind == KeyRead::Kind::Key)
        return std::optional<MasterKey>(m_store.key);
    if (m_file.kind == KeyRead::Kind::Key)
        return std::optional<MasterKey>(m_file.key);
    if (m_file.kind != KeyRead::Kind::Absent || m_store.kind == KeyRead::Kind::Damaged)
        return std::optional<MasterKey> {};

    if (m_store.kind == KeyRead::Kind::Absent && has_main_store()) {
        MasterKey key = new_master_key();
        std::string text = encode_master_key(key);
        auto stored = m_setup->main_store->set(key_service, key_user, text);
        OPENSSL_cleanse(text.data(), text.size());
        if (stored.has_value())
            return std::optional<MasterKey>(key);
        wipe(key);
        logger().warn("no se pudo guardar la llave en el llavero (" + stored.error().to_string()
            + "); va a vault.key (0600)");
    }
    return std::optional<MasterKey>(ZC_TRY(write_key_file(m_data_folder)));
}

// Takes into the vault what the set-aside files that a known key opens hold: newest first, a value
// already there (from the vault itself or a newer file) staying. Each file that gave entries is then
// renamed as recovered. `current` and `stamp` are the entries of vault.bin as this load read it.
zeltocal::Result<VaultLoad> Loader::recovery_scan(MasterKey const& chosen, Entries current,
    std::optional<FileTime> stamp)
{
    std::vector<QuarantineFile> files;
    auto const newest_first = [](auto const& a, auto const& b) { return a.number > b.number; };
    std::error_code ec;
    for (std::filesystem::directory_iterator it(m_data_folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto q = is_quarantine_name(it->path()))
            files.push_back(std::move(*q));
        if (files.size() >= 2 * max_set_aside_files) {
            std::stable_sort(files.begin(), files.end(), newest_first);
            files.resize(max_set_aside_files);
        }
    }
    std::stable_sort(files.begin(), files.end(), newest_first);
    if (files.size() > max_set_aside_files)
        files.resize(max_set_aside_files);
    if (files.empty())
        return opened(std::move(current), chosen, stamp);

    ask_extra_stores();
    std::vector<MasterKey const*> keys { &chosen };
    for (auto const& c : m_candidates)
        keys.push_back(&c.key);
    std::vector<std::pair<std::filesystem::path, Entries>> found;
    for (auto const& file : files) {
        auto bytes = zeltocal_platform::read_file(file.path);
        if (bytes.is_error() || !*bytes)
            continue;
        for (auto const* key : keys) {
            auto entries = decrypt_vault(*key, **bytes);
            if (entries.is_error() || entries->empty())
                continue;
            found.emplace_back(file.path, entries.release_value());
            break;
        }
    }
    if (found.empty())
        return opened(std::move(current), chosen, stamp);

    auto held = ZC_TRY(share::lock_exclusive(lock_path_of(m_vault_file)));
    // Another process may have written vault.bin since this load read it: what is there now is the base.
    auto on_disk = ZC_TRY(zeltocal_platform::read_file(m_vault_file));
    Entries merged = std::move(current);
    if (on_disk) {
        auto entries = decrypt_vault(chosen, *on_disk);
        if (entries.is_error()) {
            logger().warn("no se recuperan los archivos guardados aparte: la bóveda cambió y no se puede leer ("
                + entries.error().to_string() + ")");
            return opened(std::move(merged), chosen, stamp);
        }
        merged = entries.release_value();
    }
    for (auto const& [path, entries] : found)
        for (auto const& [key, value] : entries)
            merged.try_emplace(key, value);
    ZC_TRY(write_vault(m_vault_file, chosen, merged));
    auto const written = file_mtime(m_vault_file);
    for (auto const& [path, entries] : found) {
        auto const renamed = recovered_path(path);
        // A file left under its name is merged again by a later load; that loses nothing.
        auto const moved = zeltocal_platform::rename_no_replace(path, renamed);
        if (moved.has_value() && *moved) {
            logger().info("bóveda recuperada de " + path.string() + " (" + std::to_string(entries.size())
                + " entradas); queda como " + renamed.string());
        } else {
            logger().warn("bóveda recuperada de " + path.string() + " (" + std::to_string(entries.size())
                + " entradas); no se pudo renombrar a " + renamed.string()
                + (moved.has_value() ? std::string(": ya existe") : ": " + moved.error().to_string()));
        }
    }
    return opened(std::move(merged), chosen, written);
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
// this process last read or wrote it (or always, when forced); keeps them, logs and answers the error
// when it cannot be read or this process's key does not open it.
zeltocal::Result<void> reload_if_changed(Vault& vault, VaultState& state, bool forced)
{
    if (state.locked)
        return {};
    auto const now = file_mtime(vault.vault_file);
    std::lock_guard lock(vault.recorded_mutex);
    if (!now)
        return {};
    if (vault.recorded && *vault.recorded == *now && !forced)
        return {};
    auto bytes = zeltocal_platform::read_file(vault.vault_file);
    if (bytes.is_error()) {
        logger().warn("releer la bóveda: " + bytes.error().to_string());
        return bytes.release_error();
    }
    if (!*bytes)
        return {};
    auto entries = decrypt_vault(state.key, **bytes);
    if (entries.is_error()) {
        logger().warn("releer la bóveda: " + entries.error().to_string());
        return entries.release_error();
    }
    state.entries = entries.release_value();
    vault.recorded = now;
    return {};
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
    // A vault.bin that this process cannot read holds what another process wrote under another key, or
    // is damaged: written over, it would be lost.
    if (auto reloaded = reload_if_changed(vault, vault.state, true); reloaded.is_error())
        return reloaded.release_error().context("no se sobrescribe una bóveda que esta sesión no puede leer");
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
    // A load that finds vault.bin replaced by another process just before it sets the file aside starts
    // again from what is there now.
    for (int attempt = 0; attempt < max_load_attempts; ++attempt) {
        Loader loader(data_folder, vault_file, setup, clock);
        auto load = ZC_TRY(loader.run());
        if (load)
            return std::move(*load);
    }
    return locked({ vault_file.string() + " cambia mientras se abre" });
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
        // The stamp of the file the entries came from: a file written since then is read again.
        std::lock_guard lock(vault->recorded_mutex);
        vault->recorded = load.stamp;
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
    (void)reload_if_changed(vault, vault.state, false); // logged; the entries in memory stay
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
        vault->recorded = load->stamp;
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
