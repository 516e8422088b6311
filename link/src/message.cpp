/*
 * Turns requests and replies into one-line JSON and back, refusing what breaks the protocol. A
 * request passes through size, syntax, version, field and content checks in that order, and its
 * sender is then replaced by the app's code; validate_for_app adds the question whether the
 * receiving app serves the action. Payloads and results travel inside the structs as JSON text and
 * are parsed again where they are checked or written. For a request that fails to parse,
 * salvage_id can still supply the id that error_reply needs.
 */
#include <zeltocal_link/message.h>

#include <zeltocal_link/apps.h>
#include <zeltocal_link/payload.h>

#include "json_read.h"

namespace zeltocal_link::message {

using json_read::Json;

namespace {

// The payload or result text as written: itself when it reads as JSON, re-dumped so that the line
// stays compact and one value.
std::string normalised(std::string_view json_text)
{
    // Text that doesn't parse becomes null, so a bad payload can't break the line around it. Of
    // equal keys the last stays: {"a":1, "a":2} is written as {"a":2}.
    auto parsed = json_read::parse_json(json_text, json_read::Duplicates::LastWins);
    if (!parsed)
        return "null";
    return json_read::dump(parsed->value);
}

// Going through a Json string gives the quotes and the escapes, so a line break in the text can't
// split the line.
std::string json_string(std::string_view text) { return json_read::dump(Json(std::string(text))); }

// Independent of the locale, and false for bytes above 127 whether char is signed or not.
bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Step 5 of reading a request: the object as a Message, keys taken in ascending byte order.
LinkResult<Message> read_record(Json const& object)
{
    Message m;
    // The caller has to have checked that "v" is there and unsigned; at() and get() would throw
    // otherwise.
    m.v = object.at("v").get<uint64_t>();
    bool has_id = false, has_from = false, has_action = false;
    // The fault reported doesn't depend on the order of the text: {"zz":1,"id":5} complains about
    // the type of id before it reaches zz.
    for (auto const& [key, value] : object.items()) {
        std::string* target = nullptr;
        if (key == "v") {
            continue;
        } else if (key == "payload") {
            // A value of another type passes here and is refused by validate, which wants an
            // object. A missing payload is no fault at this point; the member keeps its default.
            m.payload = json_read::dump(value);
            continue;
        } else if (key == "id") {
            target = &m.id;
            has_id = true;
        } else if (key == "from") {
            target = &m.from;
            has_from = true;
        } else if (key == "action") {
            target = &m.action;
            has_action = true;
        } else {
            return LinkError::bad_json("unknown field `" + key + "`, expected "
                + json_read::expected_fields({ "v", "id", "from", "action", "payload" }));
        }
        if (!value.is_string())
            return LinkError::bad_json("invalid type: " + json_read::describe(value) + ", expected a string");
        *target = value.get<std::string>();
    }
    // Reached only when the fields present are known and well typed, so those faults are reported
    // before a missing field.
    if (!has_id)
        return LinkError::bad_json("missing field `id`");
    if (!has_from)
        return LinkError::bad_json("missing field `from`");
    if (!has_action)
        return LinkError::bad_json("missing field `action`");
    return m;
}

// Only code is required; without msg the text stays empty. The where argument is the position text
// added to each fault.
LinkResult<ErrorBody> read_error_body(Json const& value, std::string const& where)
{
    if (!value.is_object())
        return LinkError::bad_json("invalid type: " + json_read::describe(value) + ", expected struct ErrorBody" + where);
    ErrorBody body;
    bool has_code = false;
    for (auto const& [key, member] : value.items()) {
        if (key != "code" && key != "msg")
            return LinkError::bad_json("unknown field `" + key + "`, expected `code` or `msg`" + where);
        if (!member.is_string())
            return LinkError::bad_json("invalid type: " + json_read::describe(member) + ", expected a string" + where);
        (key == "code" ? body.code : body.msg) = member.get<std::string>();
        has_code = has_code || key == "code";
    }
    if (!has_code)
        return LinkError::bad_json("missing field `code`" + where);
    return body;
}

} // namespace

Message Message::make(std::string from, std::string action, std::string payload_json, zeltocal::Random& random)
{
    Message m;
    // The usual text form of a UUID has 36 characters, hex digits and hyphens, which valid_id
    // accepts.
    m.id = zeltocal::uuid_v4(random);
    m.from = std::move(from);
    m.action = std::move(action);
    m.payload = std::move(payload_json);
    return m;
}

// Written by hand to keep the order v, id, from, action, payload, since a Json object would sort
// its keys. No line break is added at the end.
std::string message_line(Message const& m)
{
    std::string out;
    out.reserve(128);
    out += "{\"v\":" + std::to_string(m.v);
    out += ",\"id\":" + json_string(m.id);
    out += ",\"from\":" + json_string(m.from);
    out += ",\"action\":" + json_string(m.action);
    out += ",\"payload\":" + normalised(m.payload);
    out += "}";
    return out;
}

std::string reply_line(Reply const& r)
{
    std::string out;
    out.reserve(128);
    out += "{\"v\":" + std::to_string(r.v);
    out += ",\"re\":" + json_string(r.re);
    out += r.ok ? ",\"ok\":true" : ",\"ok\":false";
    // A result that isn't valid JSON is written as null, which parse_reply reads as no result.
    if (r.result)
        out += ",\"result\":" + normalised(*r.result);
    if (r.error) {
        out += ",\"error\":{\"code\":" + json_string(r.error->code);
        // An empty msg is left out, and read_error_body takes a missing one as empty, so it
        // survives the round trip.
        if (!r.error->msg.empty())
            out += ",\"msg\":" + json_string(r.error->msg);
        out += "}";
    }
    out += "}";
    return out;
}

// Both bounds are inclusive: 8 and 64 characters pass, 7 and 65 don't. An underscore is refused.
bool valid_id(std::string_view id)
{
    if (id.size() < 8 || id.size() > 64)
        return false;
    for (char c : id)
        if (!is_ascii_alnum(c) && c != '-')
            return false;
    return true;
}

LinkResult<Message> parse_message(std::string_view text)
{
    // Tested before parsing, so an oversized text costs no parsing work; exactly MAX_LINE bytes
    // still pass.
    if (text.size() > MAX_LINE)
        return LinkError::too_big(text.size());
    auto parsed = json_read::parse_json(text, json_read::Duplicates::LastWins);
    if (!parsed)
        return LinkError::bad_json(parsed.error());
    Json const& value = parsed->value;
    // The JSON reader stores only integers without a minus sign as unsigned, so -1, 1.0 and "1"
    // get the same error as a missing v.
    if (!value.is_object() || !value.contains("v") || !value.at("v").is_number_unsigned())
        return LinkError::bad_json("falta v");
    // Comes before the field checks, so a message of another version is reported as such and not
    // as one with unknown fields.
    if (auto const v = value.at("v").get<uint64_t>(); v != 1)
        return LinkError::unsupported_version(v);
    auto message = ZC_TRY(read_record(value));
    ZC_TRY(validate(message));
    // The sender may be given by code or by id; from here on it is the code. The pointer can't be
    // null because validate has just found the same row.
    message.from = std::string(apps::by_code_or_id(message.from)->code);
    return message;
}

// Checks v again because messages also reach it without passing through parse_message, such as
// those built by make.
LinkResult<void> validate(Message const& m)
{
    if (m.v != 1)
        return LinkError::unsupported_version(m.v);
    if (!valid_id(m.id))
        return LinkError::bad_id();
    if (!apps::by_code_or_id(m.from))
        return LinkError::unknown_app(m.from);
    if (!apps::action(m.action))
        return LinkError::unknown_action(m.action);
    // Parsed here only to learn that it is an object; [] and null are refused. The action's own
    // rules are then applied to the text.
    auto payload = json_read::parse_json(m.payload, json_read::Duplicates::LastWins);
    if (!payload || !payload->value.is_object())
        return LinkError::bad_payload("payload debe ser un objeto");
    return payload::validate(m.action, m.payload);
}

LinkResult<void> validate_for_app(Message const& m, std::string_view app_code)
{
    // Runs first, so an action that no app knows is reported as unknown and not as one this app
    // doesn't serve.
    ZC_TRY(validate(m));
    auto const* row = apps::by_code(app_code);
    if (!row)
        return LinkError::unknown_app(std::string(app_code));
    if (!row->serves(m.action))
        return LinkError::not_served(m.action);
    return {};
}

// Stricter than parse_message about repeated keys, which are refused here outside the result
// value.
LinkResult<Reply> parse_reply(std::string_view text)
{
    if (text.size() > MAX_LINE)
        return LinkError::too_big(text.size());
    auto parsed = json_read::parse_json(text, json_read::Duplicates::Refuse);
    if (!parsed)
        return LinkError::bad_json(parsed.error());
    Json const& value = parsed->value;
    // Made once for all field faults: they name the end of the document, not the place of the
    // field.
    std::string const where = json_read::position_text(text, parsed->end);
    if (!value.is_object())
        return LinkError::bad_json("invalid type: " + json_read::describe(value) + ", expected struct Reply" + where);

    Reply reply;
    bool has_v = false, has_re = false, has_ok = false;
    for (auto const& [key, member] : value.items()) {
        if (key == "v") {
            if (!member.is_number_unsigned())
                return LinkError::bad_json("invalid type: " + json_read::describe(member) + ", expected u64" + where);
            reply.v = member.get<uint64_t>();
            has_v = true;
        } else if (key == "re") {
            if (!member.is_string())
                return LinkError::bad_json("invalid type: " + json_read::describe(member) + ", expected a string" + where);
            reply.re = member.get<std::string>();
            has_re = true;
        } else if (key == "ok") {
            if (!member.is_boolean())
                return LinkError::bad_json("invalid type: " + json_read::describe(member) + ", expected a boolean" + where);
            reply.ok = member.get<bool>();
            has_ok = true;
        } else if (key == "result") {
            // An explicit null counts as absent, here and for error below, so "ok":true with
            // "error":null is accepted.
            if (!member.is_null())
                reply.result = json_read::dump(member);
        } else if (key == "error") {
            if (!member.is_null())
                reply.error = ZC_TRY(read_error_body(member, where));
        } else {
            return LinkError::bad_json("unknown field `" + key + "`, expected "
                + json_read::expected_fields({ "v", "re", "ok", "result", "error" }) + where);
        }
    }
    for (auto [present, name] : { std::pair { has_v, "v" }, { has_re, "re" }, { has_ok, "ok" } })
        if (!present)
            return LinkError::bad_json(std::string("missing field `") + name + "`" + where);
    // Unlike in parse_message this comes after the field checks, so a reply with v 2 and an
    // unknown field is reported as bad JSON.
    if (reply.v != 1)
        return LinkError::unsupported_version(reply.v);
    // Equal values are the contradiction: true and true is a success with an error, false and
    // false a failure without one. A result beside an error is not refused.
    if (reply.ok == reply.error.has_value())
        return LinkError::bad_json("ok y error no cuadran");
    return reply;
}

// The result text is taken unchecked; reply_line parses it when the reply is written.
Reply ok_reply(std::string_view id, std::optional<std::string> result_json)
{
    return Reply { 1, std::string(id), true, std::move(result_json), std::nullopt };
}

Reply error_reply(std::string_view id, LinkError const& error)
{
    return Reply { 1, std::string(id), false, std::nullopt, ErrorBody { error.code(), error.message() } };
}

// Asks only for a JSON object with a string id, whatever its version or other fields, and returns
// the id without applying valid_id. An empty string means none was found.
std::string salvage_id(std::string_view text)
{
    auto parsed = json_read::parse_json(text, json_read::Duplicates::LastWins);
    if (!parsed || !parsed->value.is_object())
        return {};
    auto it = parsed->value.find("id");
    if (it == parsed->value.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

} // namespace zeltocal_link::message
