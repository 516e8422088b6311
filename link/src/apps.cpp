/*
 * Keeps the fixed tables of applications and link actions and answers questions about them. An
 * application row lists the action names it serves, while an action row holds the launch class
 * that decides whether a request may start its target. Lookups walk a table in order, compare text
 * exactly, letter case included, and return a pointer into the table, or null for an unknown name.
 * The link check draws on the same application rows for the schemes it accepts besides https.
 * Nothing here changes after start-up.
 */
#include <zeltocal_link/apps.h>

#include <zeltocal/text.h>

#include <algorithm>

namespace zeltocal_link::apps {

namespace {

// The action lists have static storage, so a span over one stays valid for the whole run. Each
// name listed here also has a row in ACTIONS; a new action needs both, since serves() reads these
// lists and may_launch() reads ACTIONS.
constexpr std::string_view MAIL_ACTIONS[] = { "mail.unread", "mail.compose", "app.open" };
constexpr std::string_view CALENDAR_ACTIONS[]
    = { "calendar.import_ics", "calendar.create", "calendar.respond", "calendar.agenda", "app.open" };
constexpr std::string_view NOTE_ACTIONS[] = { "note.create", "note.pinned", "note.export", "note.search",
    "note.sticky.list", "note.sticky.put", "note.sticky.delete", "app.open" };
constexpr std::string_view TALK_ACTIONS[] = { "talk.share", "app.open" };
constexpr std::string_view OPEN_ONLY[] = { "app.open" };
constexpr std::span<std::string_view const> NONE {};

} // namespace

// Row order is part of the behaviour: position() returns the index in this array, so moving a row
// changes the result for every row it passes.
std::array<AppRow, 17> const APPS = { {
    { "mail", "Zelto Mail", "azul", "mail", MAIL_ACTIONS, "com.karvonix.app.mail", "zeltomail.desktop",
        "com.karvonix.Mail", "zeltomail" },
    { "calendar", "Zelto Calendar", "indigo", "calendar", CALENDAR_ACTIONS, "com.karvonix.app.calendar",
        "com.karvonix.calendar.desktop", std::nullopt, "zeltocal" },
    { "note", "Zelto Note", "jade", "note", NOTE_ACTIONS, "com.karvonix.note", "zeltonote.desktop", std::nullopt,
        "zeltonote" },
    { "talk", "Zelto Talk", "magenta", "chat", TALK_ACTIONS, "com.karvonix.app.talk", "com.karvonix.talk.desktop",
        std::nullopt, "zeltotalk" },
    { "pass", "Zelto Pass", "petroleo", "shield", OPEN_ONLY, "com.karvonix.app.pass", "com.karvonix.pass.desktop",
        std::nullopt, std::nullopt },
    { "docs", "Zelto Docs", "cielo", "page", OPEN_ONLY, "com.karvonix.app.docs", "com.karvonix.docs.desktop",
        std::nullopt, std::nullopt },
    { "files", "Zelto Files", "ambar", "folder", NONE, "com.karvonix.app.files", std::nullopt, std::nullopt,
        std::nullopt },
    { "desk", "Zelto Desk", "cielo", "monitor", OPEN_ONLY, "com.karvonix.app.desk", "com.karvonix.desk.desktop",
        std::nullopt, "zeltodesk" },
    { "dock", "Zelto Dock", "azul", "dock", NONE, std::nullopt, "com.karvonix.dock.desktop", std::nullopt,
        std::nullopt },
    { "music", "Zelto Music", "coral", "wave", OPEN_ONLY, "com.karvonix.app.music", "com.karvonix.music.desktop",
        std::nullopt, std::nullopt },
    { "terminal", "Zelto Terminal", "jade", "terminal", NONE, "com.karvonix.app.terminal", std::nullopt,
        std::nullopt, std::nullopt },
    { "scan", "Zelto Scan", "petroleo", "scan", NONE, "com.karvonix.scan", std::nullopt, std::nullopt, std::nullopt },
    { "photos", "Zelto Photos", "magenta", "image", NONE, "com.karvonix.photos", std::nullopt, std::nullopt,
        std::nullopt },
    { "recorder", "Zelto Recorder", "coral", "mic", NONE, "com.karvonix.recorder", std::nullopt, std::nullopt,
        "zeltorec" },
    { "weather", "Zelto Weather", "cielo", "sun", NONE, "com.karvonix.app.weather", std::nullopt, std::nullopt,
        std::nullopt },
    { "sleep", "Zelto Sleep", "indigo", "moon", NONE, "com.karvonix.sleep", std::nullopt, std::nullopt, std::nullopt },
    { "meditate", "Zelto Meditate", "jade", "lotus", NONE, "com.karvonix.app.meditate", std::nullopt, std::nullopt,
        std::nullopt },
} };

// The number is the launch class may_launch() tests: 0 keeps a request from starting its target.
// "app.open" carries "*" instead of one app code because several rows of APPS list it.
std::array<ActionRow, 15> const ACTIONS = { {
    { "note.create", "note", 2 },
    { "note.pinned", "note", 0 },
    { "note.search", "note", 0 },
    { "note.export", "note", 0 },
    { "note.sticky.list", "note", 0 },
    { "note.sticky.put", "note", 1 },
    { "note.sticky.delete", "note", 1 },
    { "calendar.import_ics", "calendar", 2 },
    { "calendar.create", "calendar", 2 },
    { "calendar.respond", "calendar", 1 },
    { "calendar.agenda", "calendar", 0 },
    { "mail.unread", "mail", 0 },
    { "mail.compose", "mail", 2 },
    { "talk.share", "talk", 2 },
    { "app.open", "*", 2 },
} };

bool AppRow::serves(std::string_view action_name) const
{
    return std::find(actions.begin(), actions.end(), action_name) != actions.end();
}

AppRow const* by_code(std::string_view code)
{
    for (auto const& row : APPS)
        if (row.code == code)
            return &row;
    return nullptr;
}

// Tests the code and the app id of a row in the same pass, so the caller need not know which form
// it holds. A row without an app id can be found by its code alone.
AppRow const* by_code_or_id(std::string_view text)
{
    for (auto const& row : APPS)
        if (row.code == text || (row.app_id && *row.app_id == text))
            return &row;
    return nullptr;
}

ActionRow const* action(std::string_view name)
{
    for (auto const& row : ACTIONS)
        if (row.action == name)
            return &row;
    return nullptr;
}

// Gives the zero-based place in APPS, for example 0 for "mail" and 2 for "note", or nothing for an
// unknown code.
std::optional<size_t> position(std::string_view code)
{
    for (size_t i = 0; i < APPS.size(); ++i)
        if (APPS[i].code == code)
            return i;
    return std::nullopt;
}

// Accepts up to 2048 bytes (not characters) of valid UTF-8 holding a known scheme, a colon and
// something after it. Empty text fails because it has no colon.
bool link_valid(std::string_view text)
{
    if (text.size() > 2048)
        return false;
    for (size_t pos = 0; pos < text.size();) {
        // Decoding moves `pos` past the character it read, which is why the loop has no step of
        // its own.
        auto const c = zeltocal::text::decode_utf8_at(text, pos);
        if (!c)
            return false; // not text at all
        // Refuses the space and both control ranges, judged on the decoded character, so that
        // U+0085 is caught although it takes two bytes.
        if (*c <= 0x20 || (*c >= 0x7f && *c <= 0x9f))
            return false;
    }
    // Only the first colon separates the scheme; later ones, as in a port, stay in the rest.
    auto const colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto const scheme = text.substr(0, colon);
    auto const rest = text.substr(colon + 1);
    if (rest.empty())
        return false;
    if (scheme == "https")
        return rest.size() >= 3 && rest.starts_with("//");
    // For an application's own scheme the rest only has to be non-empty. Plain "http" is in no row
    // and is refused.
    for (auto const& row : APPS)
        if (row.scheme && *row.scheme == scheme)
            return true;
    return false;
}

// A name missing from ACTIONS also gives true; only a known action of class 0, such as
// "mail.unread", gives false.
bool may_launch(std::string_view action_name)
{
    auto const* row = action(action_name);
    return !row || row->launch_class != 0;
}

} // namespace zeltocal_link::apps
