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
#include <set>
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
constexpr char const* account_prefix = "acc/";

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

// One reason of a locked vault: its cause for the page, its text for the log.
struct Reason {
    LockCause cause = LockCause::Keyring;
    std::string text;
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

// Under this lock one process at a time chooses the key of a new vault. It is not vault.lock, because
// the choice asks the keyring, which may wait for a person: writers of vault.bin never wait for that.
std::filesystem::path key_lock_path_of(std::filesystem::path const& vault_file)
{
    return vault_file.parent_path() / "vault.key.lock";
}

std::string taken_elsewhere(std::filesystem::path const& lock)
{
    return lock.filename().string() + ": otro proceso lo tiene tomado";
}

// The account of an entry "acc/<id>/...": nothing for any other key.
std::optional<std::string_view> account_of(std::string_view key)
{
    if (!key.starts_with(account_prefix))
        return std::nullopt;
    key.remove_prefix(std::string_view(account_prefix).size());
    auto const slash = key.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    return key.substr(0, slash);
}

// The set-aside vaults of a folder, newest first and at most `max_set_aside_files` of them, and the
// files an earlier version kept once it had merged them. A listing error ends the listing.
struct VaultFiles {
    std::vector<QuarantineFile> set_aside;
    std::vector<std::filesystem::path> recovered;
};

VaultFiles list_vault_files(std::filesystem::path const& folder)
{
    VaultFiles out;
    auto const newest_first = [](auto const& a, auto const& b) { return a.number > b.number; };
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto q = is_quarantine_name(it->path()))
            out.set_aside.push_back(std::move(*q));
        else if (is_recovered_name(it->path()) && out.recovered.size() < max_set_aside_files)
            out.recovered.push_back(it->path());
        if (out.set_aside.size() >= 2 * max_set_aside_files) {
            std::stable_sort(out.set_aside.begin(), out.set_aside.end(), newest_first);
            out.set_aside.resize(max_set_aside_files);
        }
    }
    std::stable_sort(out.set_aside.begin(), out.set_aside.end(), newest_first);
    if (out.set_aside.size() > max_set_aside_files)
        out.set_aside.resize(max_set_aside_files);
    return out;
}

// Deletes a set-aside file whose entries are in the vault now (or were, for a recovered one): it held
// the old passwords of every account, removed ones included.
void delete_merged(std::filesystem::path const& path, std::string const& what)
{
    std::error_code ec;
    if (std::filesystem::remove(path, ec) || !ec)
        logger().info(what + "; se borra " + path.string());
    else
        logger().warn(what + "; no se pudo borrar " + path.string() + ": " + ec.message());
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

VaultLoad locked(std::vector<Reason> const& reasons)
{
    VaultLoad load;
    load.kind = VaultLoad::Kind::Locked;
    std::vector<std::string> texts;
    for (auto const& r : reasons) {
        texts.push_back(r.text);
        load.cause = texts.size() == 1 ? r.cause : std::min(load.cause, r.cause);
    }
    load.reason = join(texts, "; ");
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

// What a failed key read means for the page.
LockCause cause_of(KeyRead const& read, std::string_view label)
{
    if (label != main_store_label)
        return LockCause::KeyFile;
    return read.kind == KeyRead::Kind::Damaged ? LockCause::KeyringKey : LockCause::Keyring;
}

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
        std::shared_ptr<CredentialStoreSetup const> setup, VaultOptions const& options)
        : m_data_folder(std::move(data_folder))
        , m_vault_file(std::move(vault_file))
        , m_setup(std::move(setup))
        , m_options(options)
        , m_clock(options.clock ? *options.clock : zeltocal::system_clock())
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
    enum class SetAside { Moved, Changed, Busy };
    zeltocal::Result<SetAside> set_aside(std::string const& bytes_read);
    std::optional<MasterKey> key_at_hand() const;
    bool key_stands() const;
    void lock_stays_taken(std::filesystem::path const& lock);
    VaultLoad locked_load() const;
    zeltocal::Result<std::optional<MasterKey>> choose_new_key();
    zeltocal::Result<VaultLoad> recovery_scan(MasterKey const& chosen, Entries current, std::optional<FileTime> stamp);
    Entries merge(Entries base, std::vector<std::pair<std::filesystem::path, Entries>> const& found,
        std::set<std::string> const* known) const;

    std::filesystem::path m_data_folder;
    std::filesystem::path m_vault_file;
    std::shared_ptr<CredentialStoreSetup const> m_setup;
    VaultOptions const& m_options;
    zeltocal::Clock const& m_clock;

    std::vector<Reason> m_reasons;
    bool m_lock_taken_elsewhere = false; // a lock wait ended the load: the vault is locked as busy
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
        if (std::any_of(m_reasons.begin(), m_reasons.end(), [&](auto const& r) { return r.text == read.reason; }))
            return;
        if (read.kind == KeyRead::Kind::Damaged) {
            logger().warn(label == main_store_label
                    ? "la llave del llavero del sistema no es válida; no se sustituye"
                    : std::string(key_file_name) + " no contiene una llave válida; no se sustituye");
        }
        m_reasons.push_back(Reason { cause_of(read, label), read.reason });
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
            m_reasons.push_back(Reason { LockCause::Keyring, name + ": " + error });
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
        m_reasons.push_back(Reason { LockCause::VaultFile, vault_bytes.error().to_string() });
    m_file = read_key_file();
    if (has_main_store())
        m_store = ask_main_store();
    take(m_store, main_store_label);
    take(m_file, std::string(key_file_name));

    // A vault.bin that exists but cannot be read is never set aside or replaced: it stays locked until
    // a retry can read it.
    if (vault_bytes.is_error())
        return std::optional(locked_load());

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
                m_reasons.push_back(
                    Reason { LockCause::Keyring, std::string(main_store_label) + ": desactivado con ZELTOCAL_KEYRING=off" });
            else if (!m_setup->main_store)
                m_reasons.push_back(Reason { LockCause::Keyring, std::string(main_store_label) + ": no hay ninguno" });
            if (!m_reasons.empty())
                return std::optional(locked_load());
            auto const aside = ZC_TRY(set_aside(*bytes));
            if (aside == SetAside::Changed)
                return std::optional<VaultLoad> {};
            if (aside == SetAside::Busy)
                return std::optional(locked_load());
            // then on as if there had been no vault file
        }
    }
    if (!chosen) {
        chosen = ZC_TRY(choose_new_key());
        if (!chosen)
            return std::optional(locked_load());
    }
    auto result = recovery_scan(*chosen, std::move(current), current_stamp);
    wipe(*chosen);
    if (result.is_error())
        return result.release_error();
    return std::optional(result.release_value());
}

// Moves vault.bin aside under a name no other file holds, set aside or recovered. Changed when vault.bin
// is no longer the file this load read (another process replaced or moved it); Busy, with the reason
// added, when vault.lock stays taken.
zeltocal::Result<Loader::SetAside> Loader::set_aside(std::string const& bytes_read)
{
    auto held = ZC_TRY(share::lock_exclusive_within(lock_path_of(m_vault_file), m_options.lock_wait));
    if (!held) {
        lock_stays_taken(lock_path_of(m_vault_file));
        return SetAside::Busy;
    }
    auto now = ZC_TRY(zeltocal_platform::read_file(m_vault_file));
    if (!now || *now != bytes_read)
        return SetAside::Changed;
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
                return SetAside::Moved;
            }
        }
        auto const next = zeltocal::checked_add(number, 1);
        if (!next)
            break;
        number = *next;
    }
    return zeltocal::fail("no queda ningún nombre libre para guardar aparte " + m_vault_file.string());
}

// A lock that stays taken past the wait ends the load: whatever else it found, the vault is locked
// because of that lock.
void Loader::lock_stays_taken(std::filesystem::path const& lock)
{
    logger().warn("bóveda: " + taken_elsewhere(lock) + "; se reintenta más tarde");
    m_reasons.push_back(Reason { LockCause::Busy, taken_elsewhere(lock) });
    m_lock_taken_elsewhere = true;
}

VaultLoad Loader::locked_load() const
{
    auto load = locked(m_reasons);
    if (m_lock_taken_elsewhere)
        load.cause = LockCause::Busy;
    return load;
}

// A key that the store or vault.key gave, the store's first.
std::optional<MasterKey> Loader::key_at_hand() const
{
    if (m_store.kind == KeyRead::Kind::Key)
        return m_store.key;
    if (m_file.kind == KeyRead::Kind::Key)
        return m_file.key;
    return std::nullopt;
}

// Whether a key that is there but cannot be read or decoded stands where the key may be: then no new
// key is made.
bool Loader::key_stands() const
{
    return m_file.kind != KeyRead::Kind::Absent || m_store.kind == KeyRead::Kind::Damaged;
}

// The key of a new vault. A key that is there is taken as this load read it, without any lock. Otherwise
// another process may be choosing the key of this folder at the same moment: the choice is made under
// vault.key.lock, from what vault.key and the store hold by then, and a key is made only when neither
// holds one. Nothing, with the reason added, when a key that is there cannot be read or decoded, or when
// a lock stays taken past the wait.
zeltocal::Result<std::optional<MasterKey>> Loader::choose_new_key()
{
    if (auto key = key_at_hand())
        return key;
    if (key_stands())
        return std::optional<MasterKey> {};

    auto choosing = ZC_TRY(share::lock_exclusive_within(key_lock_path_of(m_vault_file), m_options.lock_wait));
    if (!choosing) {
        lock_stays_taken(key_lock_path_of(m_vault_file));
        return std::optional<MasterKey> {};
    }
    if (m_store.kind == KeyRead::Kind::Absent && has_main_store()) {
        wipe(m_store.key);
        m_store = ask_main_store();
        take(m_store, main_store_label);
    }
    wipe(m_file.key);
    m_file = read_key_file();
    take(m_file, std::string(key_file_name));
    if (auto key = key_at_hand())
        return key;
    if (key_stands())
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
    // vault.key and vault.bin share vault.tmp: the key file is written under vault.lock, which no store
    // is asked under.
    auto held = ZC_TRY(share::lock_exclusive_within(lock_path_of(m_vault_file), m_options.lock_wait));
    if (!held) {
        lock_stays_taken(lock_path_of(m_vault_file));
        return std::optional<MasterKey> {};
    }
    return std::optional<MasterKey>(ZC_TRY(write_key_file(m_data_folder)));
}

// `base` with what the set-aside files hold, newest first: a value already there (from the vault itself
// or a newer file) stays, and an entry of an account that no longer exists is left out (`known` null:
// none is).
Entries Loader::merge(Entries base, std::vector<std::pair<std::filesystem::path, Entries>> const& found,
    std::set<std::string> const* known) const
{
    for (auto const& [path, entries] : found) {
        for (auto const& [key, value] : entries) {
            auto const account = account_of(key);
            if (known && account && !known->contains(std::string(*account)))
                continue;
            base.try_emplace(key, value);
        }
    }
    return base;
}

// Takes into the vault what the set-aside files that a known key opens hold (see merge), then deletes
// those files, and the files an earlier version kept as recovered. `current` and `stamp` are the
// entries of vault.bin as this load read it. The set-aside files, the accounts and vault.bin are read
// under vault.lock, where every removal of an account's secrets takes its turn: a removal that came
// first has left its secrets in none of them, one that comes later finds them merged and removes them
// again. Files stay for a later load when the accounts cannot be read, vault.lock stays taken, or the
// merged vault cannot be written (a full disk): the vault then opens as vault.bin holds it.
zeltocal::Result<VaultLoad> Loader::recovery_scan(MasterKey const& chosen, Entries current,
    std::optional<FileTime> stamp)
{
    auto const listed = list_vault_files(m_data_folder);
    for (auto const& path : listed.recovered)
        delete_merged(path, "bóveda ya recuperada");
    if (listed.set_aside.empty())
        return opened(std::move(current), chosen, stamp);

    // Stores may wait for a person: they are asked before vault.lock is taken.
    ask_extra_stores();
    std::vector<MasterKey const*> keys { &chosen };
    for (auto const& c : m_candidates)
        keys.push_back(&c.key);

    if (m_options.before_merge_lock)
        m_options.before_merge_lock();
    auto const lock = lock_path_of(m_vault_file);
    auto held = ZC_TRY(share::lock_exclusive_within(lock, m_options.lock_wait));
    if (!held) {
        logger().warn("no se recuperan los archivos guardados aparte por ahora: " + taken_elsewhere(lock));
        return opened(std::move(current), chosen, stamp);
    }
    std::vector<std::pair<std::filesystem::path, Entries>> found;
    for (auto const& file : list_vault_files(m_data_folder).set_aside) {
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

    std::optional<std::set<std::string>> known;
    if (m_options.known_accounts) {
        auto accounts = m_options.known_accounts();
        if (accounts.is_error()) {
            logger().warn("no se recuperan los archivos guardados aparte: no se pueden leer las cuentas ("
                + accounts.error().to_string() + ")");
            return opened(std::move(current), chosen, stamp);
        }
        known = accounts.release_value();
    }
    // Another process may have written vault.bin since this load read it: what is there now is the base.
    auto const base_stamp = file_mtime(m_vault_file);
    auto on_disk = ZC_TRY(zeltocal_platform::read_file(m_vault_file));
    Entries base = std::move(current);
    if (on_disk) {
        auto entries = decrypt_vault(chosen, *on_disk);
        if (entries.is_error()) {
            logger().warn("no se recuperan los archivos guardados aparte: la bóveda cambió y no se puede leer ("
                + entries.error().to_string() + ")");
            return opened(std::move(base), chosen, stamp);
        }
        base = entries.release_value();
        stamp = base_stamp;
    }
    Entries merged = merge(base, found, known ? &*known : nullptr);
    if (auto written = write_vault(m_vault_file, chosen, merged); written.is_error()) {
        logger().warn("no se recuperan los archivos guardados aparte por ahora: " + written.error().to_string());
        return opened(std::move(base), chosen, stamp);
    }
    auto const written = file_mtime(m_vault_file);
    // The merged vault is on disk, flushed: the files go, with the old passwords they held.
    for (auto const& [path, entries] : found)
        delete_merged(path, "bóveda recuperada de " + path.string() + " (" + std::to_string(entries.size()) + " entradas)");
    return opened(std::move(merged), chosen, written);
}

} // namespace

zeltocal::Error VaultLocked::error() { return zeltocal::fail(text).set_code(code); }

zeltocal::Error VaultLocked::error(LockCause cause) { return zeltocal::fail(text_of(cause)).set_code(code); }

std::string VaultLocked::text_of(LockCause cause)
{
    switch (cause) {
    case LockCause::KeyFile:
        return "la bóveda está bloqueada: vault.key no tiene una llave que se pueda leer";
    case LockCause::KeyringKey:
        return "la bóveda está bloqueada: la llave del llavero del sistema no es válida";
    case LockCause::VaultFile:
        return "la bóveda está bloqueada: no se puede leer vault.bin";
    case LockCause::Keyring:
        return text;
    case LockCause::Busy:
        return "la bóveda está bloqueada: otro proceso la tiene tomada";
    }
    return text;
}

std::string_view lock_cause_code(LockCause cause)
{
    switch (cause) {
    case LockCause::KeyFile:
        return "key-file";
    case LockCause::KeyringKey:
        return "keyring-key";
    case LockCause::VaultFile:
        return "vault-file";
    case LockCause::Keyring:
        return "keyring";
    case LockCause::Busy:
        return "busy";
    }
    return "keyring";
}

bool VaultLocked::matches(zeltocal::Error const& error) { return error.code() == code; }

struct VaultState {
    MasterKey key {}; // all zero while locked
    Entries entries;  // empty while locked
    bool locked = false;
    LockCause cause = LockCause::Keyring; // while locked: why, as the last load found
};

class Vault {
    static VaultOptions load_options_of(VaultOptions const& given, zeltocal::Clock const& load_clock)
    {
        VaultOptions o;
        o.clock = &load_clock;
        o.lock_wait = given.lock_wait;
        o.known_accounts = given.known_accounts;
        o.before_merge_lock = given.before_merge_lock;
        return o;
    }

public:
    Vault(std::filesystem::path folder, std::shared_ptr<CredentialStoreSetup const> store_setup,
        VaultOptions const& options)
        : data_folder(std::move(folder))
        , vault_file(data_folder / vault_file_name)
        , setup(std::move(store_setup))
        , clock(options.clock ? options.clock : &zeltocal::system_clock())
        , load_options(load_options_of(options, *clock))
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
    VaultOptions const load_options; // what every load of this vault is given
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

// What a locked vault waits for, by its cause, for the log.
std::string awaited(LockCause cause)
{
    switch (cause) {
    case LockCause::KeyFile:
        return "vault.key tenga una llave que se pueda leer";
    case LockCause::KeyringKey:
        return "el llavero del sistema tenga una llave válida";
    case LockCause::VaultFile:
        return "se pueda leer vault.bin";
    case LockCause::Keyring:
        return "responda el llavero";
    case LockCause::Busy:
        return "otro proceso suelte los candados de la bóveda";
    }
    return "responda el llavero";
}

// Runs the load on a thread of its own and waits for it; when no thread can be started, runs it here.
zeltocal::Result<VaultLoad> run_load(Vault const& vault)
{
    std::optional<zeltocal::Result<VaultLoad>> result;
    auto body = [&] {
        try {
            result.emplace(load_vault(vault.data_folder, vault.vault_file, vault.setup, vault.load_options));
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
    if (auto const cause = lock_cause(vault))
        return VaultLocked::error(*cause);
    auto held = ZC_TRY(share::lock_exclusive(lock_path_of(vault.vault_file)));
    std::lock_guard state_lock(vault.state_mutex);
    if (vault.state.locked)
        return VaultLocked::error(vault.state.cause);
    // A vault.bin that this process cannot read holds what another process wrote under another key, or
    // is damaged: written over, it would be lost.
    if (auto reloaded = reload_if_changed(vault, vault.state, true); reloaded.is_error())
        return reloaded.release_error().context("no se sobrescribe una bóveda que esta sesión no puede leer");
    // The change reaches memory only once it is on disk: a failed write leaves the entries as the file
    // holds them, and the caller, which has the error, may try again.
    Entries changed = vault.state.entries;
    change(changed);
    ZC_TRY(write_vault(vault.vault_file, vault.state.key, changed));
    vault.state.entries = std::move(changed);
    std::lock_guard recorded_lock(vault.recorded_mutex);
    vault.recorded = file_mtime(vault.vault_file);
    return {};
}

// Takes the entries beginning with `prefix` out of the set-aside files that this vault's key opens,
// deleting a file left empty, so that a removed account's secrets do not wait there for the next merge.
// Files under other keys keep theirs until a load that knows their key merges them. Logs what fails.
void remove_from_set_aside(Vault& vault, std::string const& prefix)
{
    auto const files = list_vault_files(vault.data_folder);
    if (files.set_aside.empty())
        return;
    auto held = share::lock_exclusive(lock_path_of(vault.vault_file));
    if (held.is_error()) {
        logger().warn("borrar " + prefix + " de los archivos guardados aparte: " + held.error().to_string());
        return;
    }
    MasterKey key {};
    {
        std::lock_guard lock(vault.state_mutex);
        key = vault.state.key;
    }
    for (auto const& file : files.set_aside) {
        auto bytes = zeltocal_platform::read_file(file.path);
        if (bytes.is_error() || !*bytes)
            continue;
        auto entries = decrypt_vault(key, **bytes);
        if (entries.is_error()
            || std::erase_if(*entries, [&](auto const& e) { return e.first.starts_with(prefix); }) == 0)
            continue;
        if (entries->empty()) {
            delete_merged(file.path, "sin entradas tras borrar " + prefix);
            continue;
        }
        if (auto written = write_vault(file.path, key, *entries); written.is_error())
            logger().warn("borrar " + prefix + " de " + file.path.string() + ": " + written.error().to_string());
    }
    wipe(key);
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
    std::shared_ptr<CredentialStoreSetup const> const& setup, VaultOptions const& options)
{
    // A load that finds vault.bin replaced by another process just before it sets the file aside starts
    // again from what is there now.
    for (int attempt = 0; attempt < max_load_attempts; ++attempt) {
        Loader loader(data_folder, vault_file, setup, options);
        auto load = ZC_TRY(loader.run());
        if (load)
            return std::move(*load);
    }
    return locked({ Reason { LockCause::Busy, vault_file.string() + " cambia mientras se abre" } });
}

zeltocal::Result<std::shared_ptr<Vault>> open_vault(std::filesystem::path const& data_folder,
    std::shared_ptr<CredentialStoreSetup const> setup, VaultOptions const& options)
{
    // The folder holds the vault and its key file: private to this user.
    ZC_TRY(zeltocal_platform::create_private_directories(data_folder));
    auto vault = std::make_shared<Vault>(data_folder, std::move(setup), options);
    auto load = ZC_TRY(run_load(*vault));
    {
        std::lock_guard lock(vault->state_mutex);
        if (load.kind == VaultLoad::Kind::Locked) {
            logger().warn("bóveda BLOQUEADA hasta que " + awaited(load.cause) + " (" + load.reason + "); vault.bin no se toca");
            vault->state.locked = true;
            vault->state.cause = load.cause;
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

std::optional<LockCause> lock_cause(Vault& vault)
{
    std::lock_guard lock(vault.state_mutex);
    if (!vault.state.locked)
        return std::nullopt;
    return vault.state.cause;
}

std::optional<std::string> locked_text(Vault& vault)
{
    auto const cause = lock_cause(vault);
    if (!cause)
        return std::nullopt;
    return VaultLocked::text_of(*cause);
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
    ZC_TRY(change_and_write(vault, [&](Entries& entries) {
        std::erase_if(entries, [&](auto const& e) { return e.first.starts_with(prefix); });
    }));
    remove_from_set_aside(vault, prefix);
    return {};
}

bool retry_open(std::shared_ptr<Vault> const& vault)
{
    if (!is_locked(*vault))
        return false;
    auto load = run_load(*vault);
    if (load.is_error()) {
        logger().warn("reintentar la bóveda: " + load.error().to_string());
        return true;
    }
    if (load->kind == VaultLoad::Kind::Locked) {
        logger().info("la bóveda sigue bloqueada: " + load->reason);
        std::lock_guard lock(vault->state_mutex);
        if (vault->state.locked)
            vault->state.cause = load->cause;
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
