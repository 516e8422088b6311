/*
 * Checks the command table and the reader that turns a call's payload into a typed argument record
 * or a refusal text. Small helpers find a row by name, wrap raw text as a JSON payload and pass
 * both to the reader. One test builds its payloads from each row's own argument list, while the
 * hand-written cases fix exact refusal wording and decoded values. Argument order within a row
 * matters throughout, because it decides which key a refusal names when several are bad.
 */
#include "commands/command_args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace zeltocal_desktop_lib::commands {
namespace {

namespace model = zeltocal_core::model;
namespace engine = zeltocal_core::engine;

// The text is wrapped unparsed, so a test can send empty or broken JSON and see how
// read_command_args deals with it.
shell::Payload json_payload(std::string text) { return shell::JsonPayload { std::move(text) }; }

// An unknown name records a failure but doesn't stop the test, as EXPECT is non-fatal. The first
// row is returned then, so that the reference is still valid; later failures in that test may
// therefore be about the wrong command.
CommandSpec const& command(std::string_view name)
{
    auto const* found = find_command(name);
    EXPECT_NE(found, nullptr) << name;
    return found ? *found : command_table().front();
}

ArgResult<CommandArgs> read_args(std::string_view name, std::string text)
{
    return read_command_args(command(name), json_payload(std::move(text)));
}

// Gives the error text, or an empty string when the payload is accepted, which lets a table of
// cases state success as "".
std::string refusal(std::string_view name, std::string text)
{
    auto result = read_args(name, std::move(text));
    return result.is_error() ? result.error().text : std::string();
}

// A value every reader of the kind accepts, and one it refuses (none for any JSON).
char const* valid_sample(ArgKind kind)
{
    switch (kind) {
    case ArgKind::Text: return R"("t")";
    case ArgKind::Integer: return "7";
    case ArgKind::Boolean: return "true";
    case ArgKind::Instant: return R"("2025-03-01T09:30:00.000Z")";
    case ArgKind::AnyArray: return R"([{"email":"ana@example.com","name":"Ana"}])";
    case ArgKind::TextPair: return R"(["a","b"])";
    case ArgKind::Any: return R"({"k":[1,2]})";
    case ArgKind::When: return R"({"kind":"date","date":"2025-03-01"})";
    case ArgKind::EventDraft:
        return R"({"calendarId":"c","summary":"s","start":"2025-03-01T09:00:00","end":"2025-03-01T10:00:00"})";
    case ArgKind::EventDrafts:
        return R"([{"calendarId":"c","summary":"s","start":"2025-03-01T09:00:00","end":"2025-03-01T10:00:00"}])";
    case ArgKind::Integers: return "[0,2]";
    case ArgKind::Scope: return R"("all")";
    case ArgKind::PartStat: return R"("accepted")";
    case ArgKind::PickReq: return R"({"kind":"open","purpose":"attach","title":"T"})";
    case ArgKind::SuggestReq: return R"({"kind":"sugerencia","text":"Hola"})";
    }
    // Reached only by a kind without a case above. A new ArgKind needs its sample there, since
    // null is refused for a required argument of every kind but Any.
    return "null";
}

// False is the wrong type for every kind except Boolean, which needs a string instead, and Any,
// which refuses nothing, so callers must skip Any.
char const* invalid_sample(ArgKind kind) { return kind == ArgKind::Boolean ? R"("x")" : "false"; }

// Builds the JSON object for a row, with valid samples for all keys except key_changed, which gets
// value_changed or, with drop, is left out. An empty key_changed matches no argument and gives the
// fully valid payload; a row without arguments gives "{}".
std::string object_with(CommandSpec const& entry, std::string_view key_changed, char const* value_changed,
    bool drop = false)
{
    std::string out = "{";
    for (auto const& arg : entry.args) {
        if (arg.key == key_changed && drop)
            continue;
        // Looks at what has been written rather than at the loop position, so dropping the first
        // key leaves no leading comma.
        if (out.size() > 1)
            out += ",";
        out += "\"" + std::string(arg.key) + "\":";
        // value_changed goes in as raw JSON, so a string value must bring its own quotes.
        out += arg.key == key_changed ? value_changed : valid_sample(arg.kind);
    }
    return out + "}";
}

TEST(CommandTable, NamesKindsAndPlaces)
{
    auto const table = command_table();
    // Adding or removing a command means changing this count, and an async one also has to be
    // listed in the set below.
    ASSERT_EQ(table.size(), 48u);
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
        [](CommandSpec const& a, CommandSpec const& b) { return a.name < b.name; }));

    std::set<std::string_view> async;
    for (auto const& c : table) {
        if (c.runs == Runs::Async)
            async.insert(c.name);
        // Compares addresses, so the lookup must return the very row of the shared table and not a
        // copy. It also rules out duplicate names, which the sort check would let through: two
        // rows with one name can't both be the row found.
        EXPECT_EQ(find_command(c.name), &c);
    }
    EXPECT_EQ(async,
        (std::set<std::string_view> { "update_check", "update_install", "pick_paths", "suggest_send", "vault_retry",
            "sync_now", "set_password", "oauth_start", "add_ics", "add_caldav", "respond", "respond_event", "link_open",
            "mail_attendees", "reply_via_mail", "send_to_note" }));

    EXPECT_TRUE(command("pick_paths").receives.window);
    EXPECT_FALSE(command("pick_paths").receives.state);
    EXPECT_TRUE(command("ui_ready").receives.app);
    EXPECT_FALSE(command("link_open").receives.app);
    // Must be fatal, because the next line indexes the first argument.
    ASSERT_EQ(command("link_open").args.size(), 1u);
    EXPECT_EQ(command("link_open").args[0].key, "app");
}

TEST(CommandTable, MatchesWholeNamesOnly)
{
    // Near misses in case, length and trailing space: "und" is a prefix of a real name, and
    // "add_local_calendarx" is a real name with one letter more.
    char const* const unknown[] = {
        "Undo", "UNDO", "und", "undo ", "settings_gex", "add_local_calendarx", "",
    };
    for (auto const* name : unknown)
        EXPECT_EQ(find_command(name), nullptr) << name;
    // The explicit length keeps the NUL as a fifth character. A lookup comparing C strings would
    // stop at it and wrongly match "undo".
    EXPECT_EQ(find_command(std::string_view("undo\0", 5)), nullptr);
    EXPECT_NE(find_command("undo"), nullptr);
    EXPECT_NE(find_command("add_local_calendar"), nullptr);
    EXPECT_EQ(not_found_text("Undo"), "Command Undo not found");
}

// Every command reads a payload holding each of its arguments; leaving out a required key, giving a
// value of the wrong type, or sending bytes is refused naming that key, in row order.
TEST(CommandArgs, EveryCommandReadsItsRow)
{
    for (auto const& entry : command_table()) {
        // Adds the command name to every failure in this pass of the loop, since the assertions
        // mostly print just the key.
        SCOPED_TRACE(std::string(entry.name));
        auto const full = read_command_args(entry, json_payload(object_with(entry, "", "")));
        ASSERT_TRUE(full.has_value()) << full.error().text;

        for (auto const& arg : entry.args) {
            auto const without = read_command_args(entry, json_payload(object_with(entry, arg.key, "", true)));
            auto const as_null = read_command_args(entry, json_payload(object_with(entry, arg.key, "null")));
            // For an optional argument, null counts the same as a missing key. A value of the
            // wrong type is still refused, as checked further down.
            if (arg.optional) {
                EXPECT_TRUE(without.has_value()) << arg.key;
                EXPECT_TRUE(as_null.has_value()) << arg.key;
            } else {
                ASSERT_TRUE(without.is_error()) << arg.key;
                EXPECT_EQ(without.error().text,
                    invalid_args_text(arg.key, entry.name, missing_key_text(entry.name, arg.key)));
                // Null is itself a JSON value, so a required Any argument accepts it while it
                // still refuses a missing key.
                EXPECT_EQ(as_null.has_value(), arg.kind == ArgKind::Any) << arg.key;
            }
            if (arg.kind != ArgKind::Any) {
                auto const wrong = read_command_args(entry, json_payload(object_with(entry, arg.key, invalid_sample(arg.kind))));
                ASSERT_TRUE(wrong.is_error()) << arg.key;
                // Only the start is compared, because the rest of the message depends on the kind
                // and the value found.
                EXPECT_TRUE(wrong.error().text.starts_with(invalid_args_text(arg.key, entry.name, "invalid type: ")))
                    << wrong.error().text;
            }
        }

        // A bytes payload is refused even though its content would be valid JSON. A command
        // without arguments accepts it, as it has nothing to read.
        auto const bytes = read_command_args(entry, shell::BytesPayload { "{}" });
        if (entry.args.empty()) {
            EXPECT_TRUE(bytes.has_value());
        } else {
            auto const key = entry.args[0].key;
            ASSERT_TRUE(bytes.is_error());
            EXPECT_EQ(bytes.error().text, invalid_args_text(key, entry.name, bytes_payload_text(entry.name, key)));
        }

        // Every argument wrong: only the first is named.
        if (entry.args.size() > 1) {
            std::string all_wrong = "{";
            // The value is an array holding an empty array. It has the wrong shape for every kind
            // except Any and AnyArray: a TextPair, for instance, needs two elements and gets one.
            for (auto const& arg : entry.args)
                all_wrong += (all_wrong.size() > 1 ? ",\"" : "\"") + std::string(arg.key) + "\":[[]]";
            all_wrong += "}";
            auto const first = read_command_args(entry, json_payload(all_wrong));
            // Any and AnyArray accept the value, so the expected key is the first of another kind.
            // For a row of AnyArray, Text, Text it would be the second.
            auto const first_refused = std::find_if(entry.args.begin(), entry.args.end(),
                [](ArgSpec const& arg) { return arg.kind != ArgKind::Any && arg.kind != ArgKind::AnyArray; });
            // Guards the dereference below, and so requires each row with several arguments to
            // have at least one that refuses the value.
            ASSERT_NE(first_refused, entry.args.end());
            auto const first_key = first_refused->key;
            ASSERT_TRUE(first.is_error());
            EXPECT_TRUE(first.error().text.starts_with(invalid_args_text(first_key, entry.name, "")))
                << first.error().text;
        }
    }
}

TEST(CommandArgs, DispatcherTexts)
{
    // The refusal is the whole expected text, compared exactly; an empty one means the payload
    // must be accepted.
    struct Case {
        char const* command;
        std::string payload;
        char const* refusal;
    };
    // An empty payload, an array and a key in the wrong case all read as a missing key. 3.0 is
    // refused as floating point although it is whole, while 9223372036854775808 is 2^63, one above
    // the largest i64, and so a bad value rather than a bad type. In the trailing text case the
    // object takes 17 characters and a space follows, which puts the x at column 19. Commands
    // without arguments accept even text that isn't JSON.
    Case const cases[] = {
        { "detail", "{}",
            "invalid args `objectId` for command `detail`: command detail missing required key objectId" },
        { "detail", "[7]",
            "invalid args `objectId` for command `detail`: command detail missing required key objectId" },
        { "detail", "", "invalid args `objectId` for command `detail`: command detail missing required key objectId" },
        { "detail", R"({"objectID":7})",
            "invalid args `objectId` for command `detail`: command detail missing required key objectId" },
        { "undo", R"({"journal":3.0})",
            "invalid args `journal` for command `undo`: invalid type: floating point `3.0`, expected i64" },
        { "undo", R"({"journal":9223372036854775808})",
            "invalid args `journal` for command `undo`: invalid value: integer `9223372036854775808`, expected i64" },
        { "event_update", R"({"objectId":1,"scope":"every","draft":{}})",
            "invalid args `scope` for command `event_update`: unknown variant `every`, expected one of `this`, "
            "`following`, `all`" },
        { "event_update", R"({"objectId":1,"scope":"all","draft":{"summary":"s"}})",
            "invalid args `draft` for command `event_update`: missing field `calendarId`" },
        { "respond", R"({"inviteId":"inv:1","partstat":"accepted"})",
            "invalid args `comment` for command `respond`: command respond missing required key comment" },
        { "respond", R"({"inviteId":"inv:1","partstat":"accepted","comment":""})", "" },
        { "respond", R"({"inviteId":"inv:1","partstat":"Accepted","comment":""})",
            "invalid args `partstat` for command `respond`: unknown variant `Accepted`, expected one of "
            "`needs-action`, `accepted`, `declined`, `tentative`, `delegated`" },
        { "instances", R"({"from":"2025-03-01T00:00:00.000Z","to":"2025-03-08"})",
            "invalid args `to` for command `instances`: premature end of input" },
        { "oauth_start", R"({"kind":"google","texts":["a"]})",
            "invalid args `texts` for command `oauth_start`: invalid length 1, expected a tuple of size 2" },
        { "settings_set", R"({"patch":{"a":1}} x)",
            "invalid args `patch` for command `settings_set`: syntax error while parsing value - invalid literal; "
            "last read: '1}} x'; expected end of input at line 1 column 19" },
        { "settings_set", R"({"patch":null})", "" },
        { "ui_ready", "not json at all", "" },
        { "sync_now", "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal(c.command, c.payload), c.refusal) << c.command << " " << c.payload;
}

TEST(CommandArgs, TypedRecords)
{
    auto const detail = read_args("detail", R"({"objectId":42})");
    auto const detail_null = read_args("detail", R"({"objectId":42,"rid":null})");
    ASSERT_TRUE(detail.has_value());
    ASSERT_TRUE(detail_null.has_value());
    // Fetching by record type also checks which record the command yields, as std::get throws when
    // the variant holds another one.
    EXPECT_EQ(std::get<DetailArgs>(detail.value()).object_id, 42);
    EXPECT_FALSE(std::get<DetailArgs>(detail.value()).rid);
    EXPECT_FALSE(std::get<DetailArgs>(detail_null.value()).rid);

    // The keys come in a different order from the record's use of them, "extra" is unknown and the
    // id is negative; none of this is refused. The rid is sent as an array of tag and time and
    // becomes a floating When.
    auto const update = read_args("event_update",
        R"({"draft":{"calendarId":"c","summary":"s","start":"2025-03-01T09:00:00","end":"2025-03-01T10:00:00"},
            "scope":"following","rid":["floating","2025-03-01T09:00:00"],"objectId":-3,"extra":true})");
    ASSERT_TRUE(update.has_value()) << update.error().text;
    auto const& u = std::get<EventUpdateArgs>(update.value());
    EXPECT_EQ(u.object_id, -3);
    EXPECT_EQ(u.scope, engine::EditScope::Following);
    EXPECT_EQ(u.rid, model::When::make_floating(zeltocal::LocalDateTime::make(2025, 3, 1, 9)));
    EXPECT_EQ(u.draft.summary, "s");

    // The recipients go on exactly as the page sent them.
    auto const mail = read_args("mail_attendees",
        R"({"to":[{"email":"ana@example.com","name":"Ana"},{"name":"Sin correo","email":"x@y"}],"subject":"S","link":"L"})");
    // The second recipient has name before email, so a reader that sorted keys or rebuilt the
    // entries would change the text and fail here.
    ASSERT_TRUE(mail.has_value()) << mail.error().text;
    EXPECT_EQ(json_text(std::get<MailAttendeesArgs>(mail.value()).to),
        R"([{"email":"ana@example.com","name":"Ana"},{"name":"Sin correo","email":"x@y"}])");

    auto const link_open = read_args("link_open", R"({"app":"mail"})");
    ASSERT_TRUE(link_open.has_value());
    EXPECT_EQ(std::get<LinkOpenArgs>(link_open.value()).app, "mail");

    auto const oauth = read_args("oauth_start", R"({"kind":"microsoft","texts":["a","b"],"loginHint":"ana@x"})");
    ASSERT_TRUE(oauth.has_value());
    EXPECT_EQ(std::get<OauthStartArgs>(oauth.value()).texts, (std::pair<std::string, std::string> { "a", "b" }));
    EXPECT_EQ(std::get<OauthStartArgs>(oauth.value()).login_hint, "ana@x");

    // A variant may also be sent as an object with its name as the key and null as the value,
    // which reads the same as the plain string "declined".
    auto const respond = read_args("respond", R"({"inviteId":"inv:1","partstat":{"declined":null},"comment":"No","addTo":null})");
    ASSERT_TRUE(respond.has_value());
    EXPECT_EQ(std::get<RespondArgs>(respond.value()).partstat, model::PartStat::Declined);
    EXPECT_FALSE(std::get<RespondArgs>(respond.value()).add_to);

    // Of a key sent twice, the last value counts.
    auto const undo = read_args("undo", R"({"journal":1,"journal":2})");
    ASSERT_TRUE(undo.has_value());
    EXPECT_EQ(std::get<UndoArgs>(undo.value()).journal, 2);

    auto const patch = read_args("settings_set", R"({"patch":{"theme":"dark","weekStart":1}})");
    ASSERT_TRUE(patch.has_value());
    EXPECT_EQ(json_text(std::get<SettingsSetArgs>(patch.value()).patch), R"({"theme":"dark","weekStart":1})");
}

TEST(CommandArgs, ErrorTexts)
{
    zeltocal::Error error("sincronizar");
    // Each call adds a deeper cause, and error_string joins them from the outermost inwards with
    // ": ". An error without causes gives its own text with no separator.
    error.caused_by("conectar").caused_by("tiempo agotado");
    EXPECT_EQ(error_string(error), "sincronizar: conectar: tiempo agotado");
    EXPECT_EQ(error_string(zeltocal::Error("url no permitida")), "url no permitida");
    EXPECT_EQ(state_not_managed_text("st", "accounts"),
        "state not managed for field `st` on command `accounts`. You must call `.manage()` before using this command");
}

} // namespace
} // namespace zeltocal_desktop_lib::commands
