#pragma once

#include <zeltocal_link/error.h>

#include <zeltocal/random.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The request and reply records of the link, their one-line JSON form and the checks a request passes
// before any handler sees it. Functions of their arguments only: any thread may call them.
namespace zeltocal_link::message {

// The longest request or reply line, without its line end.
inline constexpr size_t MAX_LINE = 262'144;

// A request. `payload` is a JSON value held as its compact text (object keys in ascending byte
// order); after reading a request it is always an object.
struct Message {
    uint64_t v = 1;
    std::string id;
    std::string from;
    std::string action;
    std::string payload = "{}";

    // A request with v 1 and a fresh random id (a version-4 UUID, lower case, hyphenated).
    static Message make(std::string from, std::string action, std::string payload_json,
        zeltocal::Random& random = zeltocal::system_random());

    bool operator==(Message const&) const = default;
};

struct ErrorBody {
    std::string code;
    std::string msg;
    bool operator==(ErrorBody const&) const = default;
};

// A reply. `result`, when present, is a JSON value held as its compact text ("null" included).
// `ok` is true exactly when `error` is absent.
struct Reply {
    uint64_t v = 1;
    std::string re;
    bool ok = false;
    std::optional<std::string> result;
    std::optional<ErrorBody> error;
    bool operator==(Reply const&) const = default;
};

// The compact JSON line of a record, without a line end. Never fails: a payload or result text that
// is not JSON is written as null.
std::string message_line(Message const& message);
std::string reply_line(Reply const& reply);

// Reads a request line (or a hand-off file): size, JSON, "v", the record, then validate(); a `from`
// given as an app id comes back as its app code.
LinkResult<Message> parse_message(std::string_view text);
// The request checks: version, id rule, known sender, known action, payload object, payload rules.
LinkResult<void> validate(Message const& message);
// validate(), then the app's table row must list the action.
LinkResult<void> validate_for_app(Message const& message, std::string_view app_code);
// Reads a reply line: size, the record (strict: no unknown or repeated keys), version, ok/error.
LinkResult<Reply> parse_reply(std::string_view text);

Reply ok_reply(std::string_view id, std::optional<std::string> result_json);
Reply error_reply(std::string_view id, LinkError const& error);

// The id an error reply carries for a request text that failed to read: the "id" member when the text
// is a JSON object whose "id" is a string (taken verbatim), else the empty text.
std::string salvage_id(std::string_view text);

// Whether a text follows the request id rule: 8 to 64 of A-Z, a-z, 0-9 and "-".
bool valid_id(std::string_view id);

} // namespace zeltocal_link::message
