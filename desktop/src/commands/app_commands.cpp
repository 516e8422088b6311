/*
 * Collects what the page needs at boot and gates the addresses it may have opened. app_info reads
 * the shared state, the engine and the environment anew on each call and builds one JSON object.
 * open_url asks url_allowed first and reaches the system handler only when the prefix matches.
 */
#include "commands/app_commands.h"

#include "state/identity.h"
#include "shell/shell.h"
#include "state/settings.h"

#include <zeltocal/text.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/secrets/vault.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace zeltocal_desktop_lib::commands {

std::vector<std::string> system_languages()
{
    // The order ranks the answer, since the first appearance of a tag keeps its place.
    static constexpr std::array<char const*, 4> variables = { "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG" };
    std::vector<std::string> out;
    for (char const* variable : variables) {
        char const* value = std::getenv(variable);
        if (!value || !zeltocal::text::is_valid_utf8(value))
            continue;
        for (auto piece : zeltocal::text::split(value, ':')) {
            // Without a '.' the find gives npos and the whole piece stays. The cut comes before
            // the comparison below, so "C.UTF-8" is dropped as "C", while "es_ES.UTF-8" becomes
            // "es-ES".
            std::string tag(piece.substr(0, piece.find('.')));
            std::replace(tag.begin(), tag.end(), '_', '-');
            if (tag.empty() || tag == "C" || tag == "POSIX" || std::find(out.begin(), out.end(), tag) != out.end())
                continue;
            out.push_back(std::move(tag));
        }
    }
    return out;
}

bool url_allowed(std::string_view url)
{
    return url.starts_with("https://") || url.starts_with("zeltotalk:") || url.starts_with("mailto:");
}

CommandResult app_info(lib::AppState const& state, AppInfoArgs const&)
{
    auto& engine = *state.engine;
    nlohmann::ordered_json oauth = nlohmann::ordered_json::object();
    // The page learns only whether a client is configured, not the client itself.
    oauth["google"] = engine.google_client().has_value();
    oauth["microsoft"] = engine.microsoft_client().has_value();

    nlohmann::ordered_json fake_now = nullptr;
    // An empty variable counts as unset, so the page then gets null.
    if (char const* value = std::getenv("ZELTOCAL_FAKE_NOW"); value && *value)
        fake_now = zeltocal::text::decode_utf8_lossy(value);

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = std::string(lib::VERSION);
    out["platform"] = lib::OS_FAMILY;
    // Every value but "system" turns the page's own title bar on.
    out["customTitlebar"] = state::get_string(state, "titlebar") != "system";
    out["systemLangs"] = system_languages();
    out["tz"] = engine.store().tz().name();
    out["oauth"] = std::move(oauth);
    // A folder name that is not UTF-8 is sent with U+FFFD in place of its stray bytes.
    out["dataDir"] = zeltocal::text::decode_utf8_lossy(state.data_folder.string());
    out["vaultLocked"] = zeltocal_core::secrets::is_locked(engine.vault());
    // Why it is locked, so that the page tells which key could not be read and what can be done.
    if (auto cause = zeltocal_core::secrets::lock_cause(engine.vault()))
        out["vaultLock"] = std::string(zeltocal_core::secrets::lock_cause_code(*cause));
    else
        out["vaultLock"] = nullptr;
    out["fakeNow"] = std::move(fake_now);
    return out;
}

CommandResult open_url(OpenUrlArgs const& args)
{
    if (!url_allowed(args.url))
        return zeltocal::fail("url no permitida");
    // A failure of the opener leaves here as the command's error; the null below means it was
    // accepted.
    ZC_TRY(shell::open_address_with_system_handler(args.url));
    return nullptr;
}

} // namespace zeltocal_desktop_lib::commands
