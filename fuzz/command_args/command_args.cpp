// The command layer's argument reading: a command name on the first line, the JSON arguments object after
// it. A name is found only when it is one of the table; every refusal is one UTF-8 line that names a key of
// the command's row and the command; what is read writes back (drafts, occurrences, instants) and reads
// again equal; a raw byte body is refused at the first key; no reader throws or crashes.

#include "fuzz_target.h"

#include <commands/command_args.h>
#include <wire/results.h>

#include <zeltocal/text.h>

#include <cstdint>
#include <string>
#include <variant>

namespace commands = zeltocal_desktop_lib::commands;
namespace shell = zeltocal_desktop_lib::shell;

namespace {

// -> 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the span a written instant reads back from.
constexpr int64_t first_readable = -62167219200;
constexpr int64_t last_readable = 253402300799;

void check_refusal(commands::CommandSpec const& command, std::string const& text)
{
    ZC_FUZZ_CHECK(zeltocal::text::is_valid_utf8(text));
    bool named = false;
    for (auto const& arg : command.args) {
        if (text.starts_with(commands::invalid_args_text(arg.key, command.name, "")))
            named = true;
    }
    ZC_FUZZ_CHECK(named);
}

// A value that was read is written, read back equal and written again byte for byte.
template<typename T, typename Write, typename Read>
void check_round_trip(T const& value, Write write, Read read)
{
    auto const written = commands::json_text(write(value));
    auto const parsed = commands::parse_json(written);
    ZC_FUZZ_CHECK(parsed.has_value());
    auto const again = read(parsed.value());
    ZC_FUZZ_CHECK(again.has_value());
    ZC_FUZZ_CHECK(again.value() == value);
    ZC_FUZZ_CHECK(commands::json_text(write(again.value())) == written);
}

void check_when(zeltocal_core::model::When const& when)
{
    if (when.kind == zeltocal_core::model::When::Kind::Utc
        && (when.at.seconds < first_readable || when.at.seconds > last_readable))
        return;
    check_round_trip(when, commands::when_json, commands::when_from_json);
}

void check_draft(zeltocal_core::engine::EventDraft draft)
{
    // A blank rule is written as null, which reads back as no rule.
    if (draft.rrule && zeltocal::text::trim(*draft.rrule).empty())
        draft.rrule.reset();
    check_round_trip(draft, commands::event_draft_json, commands::event_draft_from_json);
}

void check_instant(zeltocal::Instant instant)
{
    if (instant.seconds < first_readable || instant.seconds > last_readable)
        return;
    auto const again = commands::parse_instant_text(commands::instant_text(instant));
    ZC_FUZZ_CHECK(again.has_value());
    ZC_FUZZ_CHECK(again.value() == instant);
}

void check_read(commands::CommandArgs const& args)
{
    std::visit(
        [](auto const& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (requires { a.rid; }) {
                if (a.rid)
                    check_when(*a.rid);
            }
            if constexpr (requires { a.draft; })
                check_draft(a.draft);
            if constexpr (std::is_same_v<A, commands::ImportAddArgs>) {
                for (auto const& draft : a.drafts)
                    check_draft(draft);
            }
            if constexpr (std::is_same_v<A, commands::InstancesArgs>) {
                check_instant(a.from);
                check_instant(a.to);
            }
        },
        args);
}

} // namespace

ZC_FUZZ_TARGET(command_args)
{
    auto const input = zeltocal_fuzz::as_text(data, size);
    auto const newline = input.find('\n');
    auto const name = input.substr(0, newline);
    std::string payload(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));

    auto const* command = commands::find_command(name);
    if (!command) {
        for (auto const& c : commands::command_table())
            ZC_FUZZ_CHECK(c.name != name);
        return 0;
    }
    ZC_FUZZ_CHECK(command->name == name);

    auto const read = commands::read_command_args(*command, shell::JsonPayload { payload });
    if (read.is_error())
        check_refusal(*command, read.error().text);
    else
        check_read(read.value());

    auto const bytes = commands::read_command_args(*command, shell::BytesPayload { std::move(payload) });
    if (command->args.empty()) {
        ZC_FUZZ_CHECK(bytes.has_value());
    } else {
        ZC_FUZZ_CHECK(bytes.is_error());
        auto const key = command->args[0].key;
        ZC_FUZZ_CHECK(bytes.error().text
            == commands::invalid_args_text(key, command->name, commands::bytes_payload_text(command->name, key)));
    }
    return 0;
}
