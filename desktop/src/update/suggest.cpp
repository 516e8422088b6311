/*
 * Checks a suggestion, stores it in a JSON outbox file and posts it to the service, keeping it for
 * a later pass when the post does not get through. `submit` saves the new record before the first
 * attempt, so a crash or a dead network leaves it on disk for `flush_outbox`. Both hold
 * `outbox_lock` from load to last save, while `load_outbox` and `save_outbox` take no lock
 * themselves. The network sits behind the `SuggestSender` argument, whose shape `post` has;
 * `send_one` joins address, body and sender and turns the status into an outcome.
 */
#include "update/suggest.h"

#include <zeltocal/random.h>
#include <zeltocal/text.h>
#include <zeltocal_core/http.h>
#include <zeltocal_link/url.h>
#include <zeltocal_platform/files.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>

#ifndef ZC_SUGGEST_HOST
#define ZC_SUGGEST_HOST "karvonix.com"
#endif

namespace zeltocal_desktop_lib::suggest {

namespace {

namespace http = zeltocal_core::http;
using json = nlohmann::ordered_json;

// Limits ending in CHARS count code points and those ending in BYTES count UTF-8 bytes, so an
// accented letter weighs one in the first kind and two in the second.
constexpr size_t MIN_TEXT_CHARS = 3;
constexpr size_t MAX_TEXT_CHARS = 4000;
constexpr size_t MAX_EMAIL_BYTES = 254;
constexpr size_t MAX_LOCAL_BYTES = 64;
constexpr size_t MAX_VERSION_CHARS = 32;
constexpr size_t MAX_LANG_CHARS = 12;
constexpr size_t MAX_OS_CHARS = 60;
constexpr int MAX_REDIRECTS = 5;

// Characters (code points) of UTF-8 text; an undecodable byte counts as one.
size_t char_count(std::string_view text)
{
    size_t count = 0;
    // A successful decode moves `pos` itself; the extra step is for a bad byte, which would
    // otherwise hold the loop in place forever.
    for (size_t pos = 0; pos < text.size(); ++count)
        if (!zeltocal::text::decode_utf8_at(text, pos))
            ++pos;
    return count;
}

// The first `limit` characters.
std::string first_chars(std::string_view text, size_t limit)
{
    // `pos` stops only between characters, so the cut never splits one: limit 2 on "añb" gives
    // "añ", which is three bytes.
    size_t pos = 0;
    for (size_t count = 0; count < limit && pos < text.size(); ++count)
        if (!zeltocal::text::decode_utf8_at(text, pos))
            ++pos;
    return std::string(text.substr(0, pos));
}

bool has_space_or_bracket(std::string_view text)
{
    for (size_t pos = 0; pos < text.size();) {
        size_t const start = pos;
        auto c = zeltocal::text::decode_utf8_at(text, pos);
        if (!c) {
            // Bytes that do not decode are stepped over one at a time and are not themselves a
            // reason to answer true.
            pos = start + 1;
            continue;
        }
        if (zeltocal::text::is_unicode_space(*c) || *c == U',' || *c == U'<' || *c == U'>')
            return true;
    }
    return false;
}

bool valid_email(std::string_view address)
{
    if (address.size() > MAX_EMAIL_BYTES)
        return false;
    auto const at = address.find('@');
    // `at` is also the length of the part before the first "@", so 64 bytes there still pass and
    // 65 do not.
    if (at == std::string_view::npos || at == 0 || at > MAX_LOCAL_BYTES)
        return false;
    auto const domain = address.substr(at + 1);
    if (domain.find('.') == std::string_view::npos || domain.starts_with('.') || address.ends_with('.'))
        return false;
    return !has_space_or_bracket(address);
}

// A blank field becomes no address at all, so `validate` accepts it instead of answering
// "bad_email", and `submit` stores exactly the form that was checked.
std::optional<std::string> trimmed_email(std::optional<std::string> const& email)
{
    if (!email)
        return std::nullopt;
    auto const trimmed = zeltocal::text::trim(*email);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// Sixteen random bytes become 32 digits, high half first, so the byte 0xA7 adds "a7". `submit`
// later removes its record by this id, which relies on ids not repeating.
std::string new_id()
{
    uint8_t bytes[16];
    zeltocal::SystemRandom().fill(bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (uint8_t b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

bool test_flag()
{
    char const* value = std::getenv("ZELTO_SUGGEST_TEST");
    return value && std::string_view(value) == "1";
}

// The JSON type keeps insertion order, so the order of these lines is the key order in the file.
// It matches the positions `read_record` uses for the array form.
json record_value(Pending const& r)
{
    json out = json::object();
    out["id"] = r.id;
    out["tipo"] = r.tipo;
    out["version"] = r.version;
    out["texto"] = r.texto;
    if (r.correo)
        out["correo"] = *r.correo;
    out["idioma"] = r.idioma;
    out["so"] = r.so;
    out["prueba"] = r.prueba;
    out["at"] = r.at;
    return out;
}

// Reads one record, as an object or as the nine values in order; nothing when it does not read.
std::optional<Pending> read_record(json const& value)
{
    auto text = [](json const& v) -> std::optional<std::string> {
        if (!v.is_string())
            return std::nullopt;
        return v.get<std::string>();
    };
    Pending r;
    // Both accepted shapes are reduced to one pointer per position in `keys`, and a pointer left
    // null means the key was absent. The checks below then need not know which shape was read.
    json const* fields[9] = {};
    static constexpr char const* keys[9] = { "id", "tipo", "version", "texto", "correo", "idioma", "so", "prueba", "at" };
    if (value.is_object()) {
        for (size_t i = 0; i < 9; ++i)
            if (auto it = value.find(keys[i]); it != value.end())
                fields[i] = &*it;
    } else if (value.is_array() && value.size() == 9) {
        for (size_t i = 0; i < 9; ++i)
            fields[i] = &value[i];
    } else {
        return std::nullopt;
    }
    // Position 4, `correo`, is null here because it may be missing; the loop skips it and it is
    // read separately below. The other six texts are required.
    std::string* texts[] = { &r.id, &r.tipo, &r.version, &r.texto, nullptr, &r.idioma, &r.so };
    for (size_t i = 0; i < 7; ++i) {
        if (!texts[i])
            continue;
        if (!fields[i])
            return std::nullopt;
        auto got = text(*fields[i]);
        if (!got)
            return std::nullopt;
        *texts[i] = std::move(*got);
    }
    // An absent key and an explicit null both mean no address, but a value of another type, such
    // as a number, drops the whole record.
    if (fields[4] && !fields[4]->is_null()) {
        auto got = text(*fields[4]);
        if (!got)
            return std::nullopt;
        r.correo = std::move(*got);
    }
    // A missing `prueba` keeps the default false, while one that is not a boolean refuses the
    // record.
    if (fields[7]) {
        if (!fields[7]->is_boolean())
            return std::nullopt;
        r.prueba = fields[7]->get<bool>();
    }
    // Negative numbers and fractions are refused as well as a missing value, since the age in
    // `flush_outbox` is worked out with unsigned arithmetic.
    if (!fields[8] || !fields[8]->is_number_unsigned())
        return std::nullopt;
    r.at = fields[8]->get<uint64_t>();
    return r;
}

// Finds the elements of the top-level array that are objects with a key given twice: the parsed
// value keeps only one of them, so they are found on a pass of their own.
class RepeatedKeys : public nlohmann::json_sax<json> {
public:
    // Positions in the top-level array, counted the same way as the indexes of the parsed value,
    // which lets `load_outbox` compare the two directly.
    std::set<size_t> elements;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, string_t const&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override
    {
        open();
        m_keys.emplace_back();
        return true;
    }
    bool key(string_t& name) override
    {
        // Depth 2 is the inside of an element, so keys of objects nested deeper are not compared.
        // For [{"id":"a","id":"b"}] the array brings the depth to 1 and the object to 2; the
        // second "id" is already in the set, and element 0 is marked.
        if (m_depth == 2 && !m_keys.back().insert(name).second)
            elements.insert(m_index);
        return true;
    }
    bool end_object() override
    {
        m_keys.pop_back();
        close();
        return true;
    }
    bool start_array(std::size_t) override
    {
        open();
        // An array holds no keys, but it gets a set too, so that each end callback has exactly one
        // to pop.
        m_keys.emplace_back();
        return true;
    }
    bool end_array() override
    {
        m_keys.pop_back();
        close();
        return true;
    }
    // Returning false ends the parse and makes `sax_parse` report failure.
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }

private:
    // Every value directly in the top-level array starts an element of its own.
    bool value()
    {
        if (m_depth == 1)
            ++m_count;
        return true;
    }
    void open()
    {
        // Containers take the current count as their index before raising it, and plain values
        // only raise it. In [1, {...}] the number makes the count 1, so the object gets index 1.
        if (m_depth == 1)
            m_index = m_count++;
        ++m_depth;
    }
    void close() { --m_depth; }

    std::vector<std::set<std::string>> m_keys;
    size_t m_depth = 0;
    size_t m_index = 0; // the element being read
    size_t m_count = 0; // elements started so far
};

// Retry is kept for answers that may change with time. The rest, including a redirect that `post`
// did not follow, count as final, and the record leaves the outbox.
SendOutcome outcome_of(uint16_t status)
{
    if (status == 200 || status == 201)
        return SendOutcome::Sent;
    if (status == 408 || status == 429 || (status >= 500 && status <= 599))
        return SendOutcome::Retry;
    return SendOutcome::Refused;
}

// Removes every record with the id.
void remove_id(std::vector<Pending>& records, std::string const& id)
{
    std::erase_if(records, [&](Pending const& r) { return r.id == id; });
}

std::string_view architecture()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv)
    return "riscv64";
#else
    return "unknown";
#endif
}

// PRETTY_NAME of an os-release text: the value unquoted (double or single quotes, backslash escapes
// inside double quotes); nothing when the line is missing or empty.
std::optional<std::string> pretty_name(std::string_view text)
{
    for (auto line : zeltocal::text::split(text, '\n')) {
        if (!line.starts_with("PRETTY_NAME="))
            continue;
        // 12 is the length of "PRETTY_NAME=". The first such line decides: if its value turns out
        // unusable, later lines are not tried.
        auto value = zeltocal::text::trim(line.substr(12));
        std::string out;
        // The size check keeps a value of one lone quote from being taken as both the opening and
        // the closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            char const quote = value.front();
            value = value.substr(1, value.size() - 2);
            for (size_t i = 0; i < value.size(); ++i) {
                // The backslash is dropped and the character after it is copied as it is, so \"
                // gives a plain quote. A backslash in the last position has nothing to escape and
                // stays.
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size())
                    ++i;
                out += value[i];
            }
        } else {
            out = std::string(value);
        }
        // The name ends up in records written with `dump`, which throws on text that is not UTF-8,
        // so such a name is given up here and `os_info_from` falls back to "Linux".
        if (out.empty() || !zeltocal::text::is_valid_utf8(out))
            return std::nullopt;
        return out;
    }
    return std::nullopt;
}

} // namespace

// Checks run in order and the first failure is the answer. The length is taken after trimming, as
// `submit` stores it, so "  ab  " counts 2 and is "too_short". The codes are string literals, so
// the returned view stays valid.
std::optional<std::string_view> validate(SuggestReq const& req)
{
    if (req.kind != "sugerencia" && req.kind != "fallo")
        return "bad_kind";
    auto const chars = char_count(zeltocal::text::trim(req.text));
    if (chars < MIN_TEXT_CHARS)
        return "too_short";
    if (chars > MAX_TEXT_CHARS)
        return "too_long";
    if (auto email = trimmed_email(req.email); email && !valid_email(*email))
        return "bad_email";
    return std::nullopt;
}

// The mutex is created on first use and is not recursive: code already holding it must not call
// `submit` or `flush_outbox`, which lock it again.
std::mutex& outbox_lock()
{
    static std::mutex lock;
    return lock;
}

std::filesystem::path outbox_path(std::filesystem::path const& data_folder)
{
    return data_folder / "suggestions" / "outbox.json";
}

std::vector<Pending> load_outbox(std::filesystem::path const& data_folder)
{
    auto read = zeltocal_platform::read_file(outbox_path(data_folder));
    // A failed read and a successful one that carries no content are treated alike, as an empty
    // outbox.
    if (!read || !read.value())
        return {};
    std::string const& bytes = **read;
    // The last argument turns exceptions off; malformed text comes back as a discarded value
    // instead.
    json parsed = json::parse(bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return {};
    RepeatedKeys repeated;
    if (!json::sax_parse(bytes, &repeated))
        return {};
    std::vector<Pending> records;
    for (size_t i = 0; i < parsed.size(); ++i) {
        // An element passed over here is also gone from the file after the next `save_outbox`,
        // which writes only the records it is given.
        if (repeated.elements.contains(i))
            continue;
        if (auto record = read_record(parsed[i]))
            records.push_back(std::move(*record));
    }
    return records;
}

zeltocal::Result<void> save_outbox(std::filesystem::path const& data_folder, std::vector<Pending> const& records)
{
    auto const path = outbox_path(data_folder);
    // No records means no file, so addresses do not linger on disk once everything has been
    // delivered.
    if (records.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return {};
    }
    // The folder has to exist first, because the temporary file is written beside the target.
    ZC_TRY(zeltocal_platform::create_private_directories(path.parent_path()));
    json list = json::array();
    for (auto const& r : records)
        list.push_back(record_value(r));
    return zeltocal_platform::write_file_atomic(path, path.parent_path() / "outbox.tmp", list.dump(2),
        zeltocal_platform::FileMode::Private);
}

std::string record_json(Pending const& record) { return record_value(record).dump(2); }

std::string request_body(Pending const& r)
{
    json out = json::object();
    out["app"] = "calendar";
    // Unlike in the file, the key is always present here, with null for no address.
    out["correo"] = r.correo ? json(*r.correo) : json(nullptr);
    out["id"] = r.id;
    out["idioma"] = r.idioma;
    out["prueba"] = r.prueba;
    out["so"] = r.so;
    out["texto"] = r.texto;
    out["tipo"] = r.tipo;
    out["version"] = r.version;
    return out.dump();
}

namespace {

bool override_allowed(std::string_view url)
{
    // Judged on the address taken apart, never on its text: "http://localhost:@other.host:80/" begins
    // like a local address and is sent to another host.
    auto const read = zeltocal_link::read_url(url);
    if (!read)
        return false;
    if (read->scheme == "https")
        return true;
    return read->scheme == "http" && (read->host == "127.0.0.1" || read->host == "localhost") && !read->port.empty();
}

} // namespace

std::string endpoint()
{
    // A value that is not accepted is passed over silently and the default address is used.
    if (char const* value = std::getenv("ZELTO_SUGGEST_URL"); value && zeltocal::text::is_valid_utf8(value)) {
        std::string_view const url(value);
        if (override_allowed(url))
            return std::string(url);
    }
    return std::string("https://") + ZC_SUGGEST_HOST + ENDPOINT_PATH;
}

SendOutcome send_one(Pending const& record, SuggestSender const& sender)
{
    auto status = sender(endpoint(), request_body(record));
    if (!status)
        return SendOutcome::Retry;
    return outcome_of(*status);
}

uint64_t flush_outbox(std::filesystem::path const& data_folder, SuggestSender const& sender, uint64_t now)
{
    std::lock_guard lock(outbox_lock());
    std::vector<Pending> kept;
    bool stop = false;
    for (auto& record : load_outbox(data_folder)) {
        // A record dated after `now`, for instance when the clock was set back, gets age 0; the
        // plain subtraction would wrap to a huge number and discard it.
        uint64_t const age = record.at > now ? 0 : now - record.at;
        if (age > MAX_AGE_MS)
            continue;
        // This comes after the age check, so expired records are dropped even once sending has
        // stopped.
        if (stop) {
            kept.push_back(std::move(record));
            continue;
        }
        // Sent and Refused fall through without being kept. The file is rewritten only after the
        // loop, so a pass cut short leaves delivered records in it, to be posted again under the
        // same id.
        if (send_one(record, sender) == SendOutcome::Retry) {
            stop = true;
            kept.push_back(std::move(record));
        }
    }
    (void)save_outbox(data_folder, kept);
    return kept.size();
}

uint64_t flush_outbox(std::filesystem::path const& data_folder, SuggestSender const& sender)
{
    return flush_outbox(data_folder, sender, now_ms());
}

zeltocal::Result<std::string> submit(SuggestReq const& req, std::string_view version,
    std::filesystem::path const& data_folder, SuggestSender const& sender)
{
    if (auto code = validate(req))
        return zeltocal::fail(std::string(*code));
    Pending record;
    record.id = new_id();
    record.tipo = req.kind;
    // Version and language are cut to their limits without complaint, whereas the text needs no
    // cut because `validate` has already bounded it.
    record.version = first_chars(version, MAX_VERSION_CHARS);
    record.texto = std::string(zeltocal::text::trim(req.text));
    record.correo = trimmed_email(req.email);
    record.idioma = first_chars(req.lang, MAX_LANG_CHARS);
    record.so = os_info();
    record.prueba = test_flag();
    record.at = now_ms();

    // Held during the post as well, so a background pass cannot send the same record at the same
    // moment; the price is that other users of the outbox wait for the network.
    std::lock_guard lock(outbox_lock());
    auto records = load_outbox(data_folder);
    records.push_back(record);
    // If the record cannot be stored, nothing is sent and the error goes back to the caller.
    ZC_TRY(save_outbox(data_folder, records));
    auto const outcome = send_one(record, sender);
    if (outcome == SendOutcome::Retry)
        return std::string("queued");
    // The list in memory still matches the file, since the lock was never released, so it can be
    // changed and saved without loading again.
    remove_id(records, record.id);
    ZC_TRY(save_outbox(data_folder, records));
    if (outcome == SendOutcome::Refused)
        return zeltocal::fail("el servicio rechazó la sugerencia");
    return std::string("sent");
}

zeltocal::Result<uint16_t> post(std::string const& url, std::string const& body)
{
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(POST_TIMEOUT_SECONDS);
    options.user_agent = "Zelto Calendar";
    // Redirects are judged here: the person's text and address never leave the endpoint's origin.
    options.redirects = http::RedirectPolicy::Caller;
    options.max_body_bytes = 64 * 1024;
    auto client = http::Client::open(std::move(options));
    if (!client)
        return client.release_error();
    std::string target = url;
    auto const origin = http::origin_of(url);
    // `hops` counts redirects already followed. With a limit of 5 there are at most six posts, and
    // a sixth redirect is returned as the answer.
    for (int hops = 0;; ++hops) {
        auto answer = client->send({ "POST", target, { { "Content-Type", "application/json" } }, body, {} });
        if (!answer)
            return answer.release_error().error;
        int const status = answer->status;
        auto const location = answer->header("Location");
        // Only 307 and 308 keep the method and body; other redirects are answers like any other.
        if ((status != 307 && status != 308) || !location || hops >= MAX_REDIRECTS)
            return uint16_t(status);
        auto next = http::redirect_target(answer->url, *location, http::Credentials::Sent);
        // The comparison is with the origin of the first address. The empty check matters because
        // two addresses without a readable origin would otherwise compare equal.
        if (!next || origin.empty() || http::origin_of(*next) != origin)
            return uint16_t(status);
        target = std::move(*next);
    }
}

std::string os_info_from(std::optional<std::string> const& os_release)
{
    std::string name = "Linux";
    if (os_release)
        if (auto pretty = pretty_name(*os_release))
            name = std::move(*pretty);
    // The cut applies to the finished text, for example "Linux (x86_64)", so a very long name
    // shortens the architecture part first.
    return first_chars(name + " (" + std::string(architecture()) + ")", MAX_OS_CHARS);
}

std::string os_info()
{
    for (char const* path : { "/etc/os-release", "/usr/lib/os-release" }) {
        auto read = zeltocal_platform::read_file_limited(path, 64 * 1024);
        // A file over the limit is skipped like one that cannot be read. The first one accepted
        // decides, even if it has no usable name.
        if (read && !read->over_limit)
            return os_info_from(read->bytes);
    }
    return os_info_from(std::nullopt);
}

SuggestInfo info(std::string_view version) { return { std::string(version), os_info() }; }

uint64_t now_ms()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // The sign is checked before the cast, which would turn a negative count into a huge time.
    return millis < 0 ? 0 : uint64_t(millis);
}

} // namespace zeltocal_desktop_lib::suggest
