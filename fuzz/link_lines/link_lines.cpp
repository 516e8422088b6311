// The link's readers: request lines, reply lines, payload records and manifests. What a reader
// accepts, its writer writes in one form that reads back equal and writes again byte for byte; a
// request that fails still gets an error reply that reads back; no reader throws or crashes.

#include "fuzz_target.h"

#include <zeltocal_link/apps.h>
#include <zeltocal_link/manifest.h>
#include <zeltocal_link/message.h>
#include <zeltocal_link/payload.h>

#include <cstdint>
#include <string>

using namespace zeltocal_link;

namespace {

// What a reader accepted is written, read back equal and written again byte for byte. Texts longer
// than `limit` are not read back: numbers may be written longer than they were read.
template<typename T, typename Write, typename Read>
void check_round_trip(T const& value, Write write, Read read, size_t limit = SIZE_MAX)
{
    auto const written = write(value);
    if (written.size() > limit)
        return;
    auto const again = read(written);
    ZC_FUZZ_CHECK(again.has_value());
    ZC_FUZZ_CHECK(again.value() == value);
    ZC_FUZZ_CHECK(write(again.value()) == written);
}

bool one_line(std::string const& text) { return text.find('\n') == std::string::npos; }

void check_request(std::string_view text)
{
    auto const m = message::parse_message(text);
    if (m.is_error()) {
        // The reply to a failed line carries the id found in it and must itself be one readable line.
        auto const reply = message::reply_line(message::error_reply(message::salvage_id(text), m.error()));
        ZC_FUZZ_CHECK(one_line(reply));
        if (reply.size() <= message::MAX_LINE)
            ZC_FUZZ_CHECK(message::parse_reply(reply).has_value());
        return;
    }
    ZC_FUZZ_CHECK(one_line(message::message_line(m.value())));
    check_round_trip(m.value(), message::message_line, message::parse_message, message::MAX_LINE);
}

void check_reply(std::string_view text)
{
    auto const r = message::parse_reply(text);
    if (r.is_error())
        return;
    ZC_FUZZ_CHECK(r.value().ok == !r.value().error.has_value());
    ZC_FUZZ_CHECK(one_line(message::reply_line(r.value())));
    check_round_trip(r.value(), message::reply_line, message::parse_reply, message::MAX_LINE);
}

void check_payload(std::string_view text)
{
    for (auto const& row : apps::ACTIONS) {
        auto const verdict = payload::validate(row.action, text);
        ZC_FUZZ_CHECK(verdict.has_value() || verdict.error().kind == LinkErrorKind::BadPayload);
    }
    auto const event = payload::decode_calendar_create(text);
    if (event.has_value())
        check_round_trip(event.value(), [](auto const& e) { return payload::to_json(e); },
            payload::decode_calendar_create);
}

void check_manifest(std::string_view text)
{
    auto const m = manifest::parse(text);
    if (m.is_error())
        return;
    ZC_FUZZ_CHECK(manifest::render(m.value()).find('\r') == std::string::npos);
    check_round_trip(m.value(), manifest::render, manifest::parse);
}

} // namespace

ZC_FUZZ_TARGET(link_lines)
{
    auto const text = zeltocal_fuzz::as_text(data, size);
    check_request(text);
    check_reply(text);
    check_payload(text);
    check_manifest(text);
    return 0;
}
