#pragma once

// Suggestions and fault reports written by the person: checked, kept in an outbox file in the data
// folder ("suggestions/outbox.json", 0600 in a 0700 folder: it holds e-mail addresses) and posted to
// the suggestions service, once at once and later by the background sender (loops/suggest_loop.h).

#include <zeltocal/error.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeltocal_desktop_lib::suggest {

// A suggestion as the page sends it.
struct SuggestReq {
    std::string kind; // "sugerencia" or "fallo"; validate refuses other values
    std::string text;
    std::optional<std::string> email;
    std::string lang;

    bool operator==(SuggestReq const&) const = default;
};

// One queued suggestion, one element of the outbox; written with its keys in this order.
struct Pending {
    std::string id;      // 32 lowercase hexadecimal digits
    std::string tipo;    // the request's kind
    std::string version; // at most 32 characters
    std::string texto;   // trimmed
    std::optional<std::string> correo; // trimmed; none when empty, and then no key in the file
    std::string idioma;  // the request's lang, at most 12 characters
    std::string so;      // os_info()
    bool prueba = false; // ZELTO_SUGGEST_TEST is exactly "1"
    uint64_t at = 0;     // Unix milliseconds of the submission

    bool operator==(Pending const&) const = default;
};

struct SuggestInfo {
    std::string version;
    std::string os;
};

enum class SendOutcome { Sent, Retry, Refused };

// Posts one body to one address: the status of the answer, or an error when none came.
using SuggestSender = std::function<zeltocal::Result<uint16_t>(std::string const& url, std::string const& body)>;

inline constexpr uint64_t MAX_AGE_MS = 2'592'000'000; // 30 days
inline constexpr int POST_TIMEOUT_SECONDS = 20;
inline constexpr char const* ENDPOINT_PATH = "/api/app/v1/sugerencias";

// The validation codes: "bad_kind", "too_short", "too_long", "bad_email"; nothing when acceptable.
std::optional<std::string_view> validate(SuggestReq const& req);

// The one lock over every load, change, send and save of the outbox in this process.
std::mutex& outbox_lock();

// "<data folder>/suggestions/outbox.json". Creates nothing.
std::filesystem::path outbox_path(std::filesystem::path const& data_folder);

// The records of the file in order. A missing or unreadable file, or text that is not a JSON array,
// gives none; a single record that cannot be read (a repeated key, a missing field) is left out alone.
std::vector<Pending> load_outbox(std::filesystem::path const& data_folder);

// Writes the list (indented JSON through "outbox.tmp" and a rename; file 0600, folder 0700); an empty
// list deletes the file, a failure to delete ignored.
zeltocal::Result<void> save_outbox(std::filesystem::path const& data_folder, std::vector<Pending> const& records);

// The JSON texts of a record: as kept in the file, and the body posted to the service (compact, keys
// in alphabetical order, `correo` null when none, no `at`).
std::string record_json(Pending const& record);
std::string request_body(Pending const& record);

// The address posted to: ZELTO_SUGGEST_URL when link's read_url takes it apart (no user information,
// nothing two readers could take for different hosts) and it is https, or plain http to the host
// 127.0.0.1 or localhost (as written) with a port; else the default endpoint on this build's
// suggestions host. Read on every call.
std::string endpoint();

// One delivery attempt. 200 and 201 are Sent; no answer, 408, 429 and 5xx are Retry; any other status
// is Refused.
SendOutcome send_one(Pending const& record, SuggestSender const& sender);

// One pass over the outbox under the lock at the time `now_ms`: records older than MAX_AGE_MS leave
// untried, the others are posted in order until the first Retry, which keeps that record and every
// later one untried; Sent and Refused leave. Saves what is left (a failed save ignored) and gives
// its count.
uint64_t flush_outbox(std::filesystem::path const& data_folder, SuggestSender const& sender, uint64_t now_ms);
uint64_t flush_outbox(std::filesystem::path const& data_folder, SuggestSender const& sender);

// The body of suggest_send: validates (the code as the error text), appends a new record to the
// outbox, tries one delivery and answers "sent" or "queued". A suggestion the service refused has
// left the outbox but is answered with the error text "el servicio rechazó la sugerencia",
// so that the page keeps it on screen. Blocks on the file and the network; any thread.
zeltocal::Result<std::string> submit(SuggestReq const& req, std::string_view version,
    std::filesystem::path const& data_folder, SuggestSender const& sender);

// The POST of the running program, on the calling thread: user agent "Zelto Calendar", JSON content
// type, 20 seconds over the whole exchange, redirects followed only within the address's own origin
// (scheme, host and port). The status, or the client's error text.
zeltocal::Result<uint16_t> post(std::string const& url, std::string const& body);

// "<system name> (<architecture>)", at most 60 characters. On Linux the name is PRETTY_NAME of
// os-release, else "Linux". Read on every call.
std::string os_info();
// The same from the text of an os-release file (nothing: no file).
std::string os_info_from(std::optional<std::string> const& os_release);

SuggestInfo info(std::string_view version);

// The system clock in Unix milliseconds, 0 before 1970.
uint64_t now_ms();

} // namespace zeltocal_desktop_lib::suggest
