#include "update/package.h"

#include <zeltocal/random.h>
#include <zeltocal/text.h>
#include <zeltocal_core/http.h>
#include <zeltocal_platform/descriptor.h>
#include <zeltocal_platform/files.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltocal_desktop_lib::update {

namespace http = zeltocal_core::http;
namespace fs = std::filesystem;
using zeltocal::Result;

std::string to_hex(std::span<uint8_t const> bytes) { return zeltocal::hex_lower(bytes); }

std::string sanitize_file_name(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto const b = static_cast<unsigned char>(text[i]);
        bool const plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '.'
            || b == '-' || b == '_';
        out += plain ? char(b) : '_';
        // One "_" for a whole UTF-8 sequence; a stray byte counts as a character of its own.
        size_t length = 1;
        if (b >= 0xC0 && b < 0xF8) {
            size_t const wanted = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            size_t k = 1;
            while (k < wanted && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80)
                ++k;
            if (k == wanted)
                length = wanted;
        }
        i += length;
    }
    return out;
}

std::string package_file_name(std::string_view url)
{
    auto const slash = url.rfind('/');
    std::string_view name = slash == url.npos ? url : url.substr(slash + 1);
    name = name.substr(0, name.find('?'));
    std::string const clean = sanitize_file_name(name);
    if (clean.empty() || clean.starts_with('.'))
        return "update" + clean;
    return clean;
}

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Sha256 {
public:
    Sha256()
        : m_ctx(EVP_MD_CTX_new())
    {
        if (m_ctx)
            EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr);
    }
    void update(std::string_view bytes) { EVP_DigestUpdate(m_ctx.get(), bytes.data(), bytes.size()); }
    std::string hex()
    {
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        if (!m_ctx || EVP_DigestFinal_ex(m_ctx.get(), digest, &length) != 1)
            return {};
        return to_hex(std::span<uint8_t const>(digest, length));
    }

private:
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> m_ctx;
};

zeltocal::Error os_error(std::string what, int code)
{
    return zeltocal::fail(std::move(what)).caused_by(std::generic_category().message(code));
}

// Writes the package as it arrives: created at the first byte's answer, counted against the signed
// size before anything is hashed or written, with progress at most once per interval.
class PackageSink : public http::BodySink {
public:
    PackageSink(Updater& updater, fs::path target, std::string version, uint64_t size)
        : m_updater(updater)
        , m_target(std::move(target))
        , m_version(std::move(version))
        , m_size(size)
    {
    }

    Result<void> begin(http::Response const&) override
    {
        // Owner-only and not executable: nothing may run or read this file before it is verified.
        m_fd = zeltocal_platform::open_descriptor(m_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (!m_fd)
            return os_error("crear " + m_target.string(), errno);
        m_created = true;
        if (::fchmod(m_fd.get(), 0600) != 0)
            return os_error("crear " + m_target.string(), errno);
        m_last_report = std::chrono::steady_clock::now();
        m_updater.set_state(states::Downloading { m_version, 0, m_size });
        return {};
    }

    Result<void> write(std::string_view bytes) override
    {
        if (bytes.size() > m_size - m_done)
            return zeltocal::fail("el paquete es más grande de lo firmado");
        m_done += bytes.size();
        m_digest.update(bytes);
        if (!zeltocal_platform::write_all(m_fd.get(), bytes))
            return os_error("escribir " + m_target.string(), errno);
        auto const now = std::chrono::steady_clock::now();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - m_last_report)
            > m_updater.options().progress_interval) {
            m_last_report = now;
            m_updater.set_state(states::Downloading { m_version, m_done, m_size });
        }
        return {};
    }

    bool created() const { return m_created; }
    uint64_t done() const { return m_done; }

    // Flushes and closes the file and answers its digest.
    Result<std::string> finish()
    {
        if (::fsync(m_fd.get()) != 0)
            return os_error("escribir " + m_target.string(), errno);
        if (m_fd.close() != 0)
            return os_error("escribir " + m_target.string(), errno);
        return m_digest.hex();
    }

    void close() { m_fd.reset(); }

private:
    Updater& m_updater;
    fs::path m_target;
    std::string m_version;
    uint64_t m_size;
    uint64_t m_done = 0;
    zeltocal_platform::Descriptor m_fd;
    bool m_created = false;
    Sha256 m_digest;
    std::chrono::steady_clock::time_point m_last_report;
};

} // namespace

bool digest_matches(std::string_view hex, std::string_view signed_hex)
{
    return zeltocal::text::iequals_ascii(hex, signed_hex);
}

Result<FileDigest> read_digest(int fd, fs::path const& path)
{
    Sha256 digest;
    FileDigest out;
    std::string buffer(size_t { 1 } << 16, '\0');
    while (true) {
        int64_t const n = zeltocal_platform::read_some(fd, buffer.data(), buffer.size());
        if (n < 0)
            return os_error("leer " + path.string(), errno);
        if (n == 0)
            break;
        out.length += uint64_t(n);
        digest.update(std::string_view(buffer.data(), size_t(n)));
    }
    out.sha256 = digest.hex();
    return out;
}

Result<void> offers_newer(Updater const& updater, UpdateCheck const& check)
{
    // A signed feed never expires, so a genuine older one, kept or replayed, still verifies: the
    // version is what keeps it from installing a downgrade.
    if (compare_versions(check.version, updater.version()) == std::strong_ordering::greater)
        return {};
    return zeltocal::fail("la versión " + check.version + " no es más nueva que " + updater.version());
}

Result<fs::path> download_package(Updater& updater, UpdateCheck const& check, Download const& download,
    std::string const& url)
{
    fs::path const dir = updater.data_folder() / "updates";
    std::error_code ec;
    fs::remove_all(dir, ec); // a folder that is not there, or will not go, is no reason to stop
    // Made private, with any missing parent: this may be the first thing made in the data folder.
    if (auto made = zeltocal_platform::create_private_directories(dir); !made)
        return made.error();
    fs::path const target = dir / package_file_name(url);

    http::ClientOptions options;
    options.timeout = updater.options().package_timeout;
    options.user_agent = UPDATE_USER_AGENT;
    options.redirects = http::RedirectPolicy::Client;
    options.max_redirects = 10;
    options.ca_file = updater.options().ca_file;
    // The sink refuses the first byte past the signed size; the client's own limit only has to lie
    // beyond it, so that the sink's refusal is the one that speaks.
    constexpr uint64_t margin = uint64_t { 1 } << 20;
    options.max_body_bytes = download.size > SIZE_MAX - margin ? SIZE_MAX : size_t(download.size + margin);
    auto client = http::Client::open(std::move(options));
    if (!client)
        return client.release_error();

    PackageSink sink(updater, target, check.version, download.size);
    auto answer = client->download({ "GET", url, {}, std::nullopt, {} }, sink);
    auto result = [&]() -> Result<fs::path> {
        if (!answer)
            return answer.release_error().error;
        if (!answer->is_success())
            return zeltocal::fail("HTTP " + answer->status_line());
        auto digest = sink.finish();
        if (!digest)
            return digest.release_error();
        if (sink.done() != download.size || !digest_matches(*digest, download.sha256))
            return zeltocal::fail("el paquete no coincide con lo firmado");
        return target;
    }();
    if (!result && sink.created()) {
        sink.close();
        fs::remove(target, ec);
    }
    return result;
}

Result<OfferedPackage> offered_package(Updater const& updater)
{
    auto check = updater.last_check();
    if (!check)
        return zeltocal::fail("primero buscar");
    ZC_TRY(offers_newer(updater, *check));
    // package_kind answers a kind only when the check has both a download and an address for it.
    auto kind = package_kind(updater.install_kind(), *check);
    if (!kind)
        return zeltocal::fail("sin paquete para este equipo");
    Download download = check->downloads.at(*kind);
    return OfferedPackage { std::move(*check), std::move(*kind), std::move(download) };
}

Result<fs::path> download_and_install(Updater& updater)
{
    std::lock_guard guard(updater.check_guard());
    auto const offer = ZC_TRY(offered_package(updater));
    // Read under the check guard, so it is the feed `offer` came from.
    std::string const feed = updater.last_signed_feed();
    auto path = download_package(updater, offer.check, offer.download, offer.check.urls.at(offer.kind));
    if (path) {
        if (auto kept = zeltocal_platform::create_private_file(path->parent_path() / FEED_FILE_NAME, feed); !kept) {
            std::error_code ec;
            fs::remove(*path, ec);
            path = kept.release_error();
        }
    }
    if (!path) {
        updater.set_state(states::Failed { path.error().to_string() });
        return path;
    }
    updater.set_state(states::Ready { offer.check.version, zeltocal::text::decode_utf8_lossy(path->string()) });
    return path;
}

Result<VerifiedPackage> verify_package(Updater const& updater, fs::path const& path)
{
    auto const offer = ZC_TRY(offered_package(updater));
    auto const& signed_package = offer.download;

    auto fd = zeltocal_platform::open_descriptor(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (!fd)
        return os_error("leer " + path.string(), errno);
    auto const read = ZC_TRY(read_digest(fd.get(), path));
    bool const matches = read.length == signed_package.size && digest_matches(read.sha256, signed_package.sha256);
    // Executable only once its bytes are known to be the signed ones; through the descriptor that was
    // read, so a file put in its place meanwhile is not the one made executable.
    bool const made_executable = matches && ::fchmod(fd.get(), 0700) == 0;
    int const chmod_error = errno;
    fd.reset();
    if (!matches) {
        std::error_code ec;
        fs::remove(path, ec);
        return zeltocal::fail("el paquete no coincide con lo firmado");
    }
    if (!made_executable)
        return os_error("preparar " + path.string(), chmod_error);
    return VerifiedPackage(path, offer.kind, signed_package.sha256, signed_package.size);
}

} // namespace zeltocal_desktop_lib::update
