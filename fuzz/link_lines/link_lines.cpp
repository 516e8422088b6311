// The link's readers: request lines, reply lines, payload records and manifests. What a reader
// accepts, its writer writes in one form that reads back equal and writes again byte for byte; a
// request that fails still gets an error reply that reads back; no reader throws or crashes.

#include "fuzz_target.h"

#include <zeltocal_link/apps.h>
#include <zeltocal_link/manifest.h>
#include <zeltocal_link/message.h>
#include <zeltocal_link/payload.h>

#include <string>

using namespace zeltocal_link;

namespace {

void check_request(std::string_view text)
{
    auto const m = message::parse_message(text);
    if (m.is_error()) {
        // The reply to a failed line carries the id found in it and must itself be one readable line.
        auto const reply = message::reply_line(message::error_reply(message::salvage_id(text), m.error()));
        ZC_FUZZ_CHECK(reply.find('\n') == std::string::npos);
        if (reply.size() <= message::MAX_LINE)
            ZC_FUZZ_CHECK(message::parse_reply(reply).has_value());
        return;
    }
    auto const line = message::message_line(m.value());
    ZC_FUZZ_CHECK(line.find('\n') == std::string::npos);
    if (line.size() > message::MAX_LINE)
        return; // numbers may be written longer than they were read
    auto const again = message::parse_message(line);
    ZC_FUZZ_CHECK(again.has_value());
    ZC_FUZZ_CHECK(again.value() == m.value());
    ZC_FUZZ_CHECK(message::message_line(again.value()) == line);
}

void check_reply(std::string_view text)
{
    auto const r = message::parse_reply(text);
    if (r.is_error())
        return;
    ZC_FUZZ_CHECK(r.value().ok == !r.value().error.has_value());
    auto const line = message::reply_line(r.value());
    ZC_FUZZ_CHECK(line.find('\n') == std::string::npos);
    if (line.size() > message::MAX_LINE)
        return;
    auto const again = message::parse_reply(line);
    ZC_FUZZ_CHECK(again.has_value());
    ZC_FUZZ_CHECK(again.value() == r.value());
    ZC_FUZZ_CHECK(message::reply_line(again.value()) == line);
}

void check_payload(std::string_view text)
{
    for (auto const& row : apps::ACTIONS) {
        auto const verdict = payload::validate(row.action, text);
        ZC_FUZZ_CHECK(verdict.has_value() || verdict.error().kind == LinkErrorKind::BadPayload);
    }
    auto const event = payload::decode_calendar_create(text);
    if (event.has_value()) {
        auto const written = payload::to_json(event.value());
        auto const again = payload::decode_calendar_create(written);
        ZC_FUZZ_CHECK(again.has_value());
        ZC_FUZZ_CHECK(again.value() == event.value());
        ZC_FUZZ_CHECK(payload::to_json(again.value()) == written);
    }
}

void check_manifest(std::string_view text)
{
    auto const m = manifest::parse(text);
    if (m.is_error())
        return;
    auto const written = manifest::render(m.value());
    ZC_FUZZ_CHECK(written.find('\r') == std::string::npos);
    auto const again = manifest::parse(written);
    ZC_FUZZ_CHECK(again.has_value());
    ZC_FUZZ_CHECK(again.value() == m.value());
    ZC_FUZZ_CHECK(manifest::render(again.value()) == written);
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
