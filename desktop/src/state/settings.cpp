/*
 * Builds the settings anew on each read by laying the stored object over the defaults, and writes
 * the whole merged object back on a patch. The typed getters go through the same merge, so a
 * default is found even when nothing is stored. Reads take no lock here; the mutex covers patches
 * only.
 */
#include "state/settings.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zeltocal_desktop_lib::state {

namespace {

constexpr char const* UI_ROW = "ui";
constexpr char const* DEFAULT_CALENDAR_ROW = "default_calendar";

// Serialises the read-merge-write of every patch in this process.
std::mutex g_patch_mutex;

std::optional<nlohmann::ordered_json> stored_object(lib::AppState const& app)
{
    auto row = app.engine->store().setting(UI_ROW);
    if (!row || !row.value())
        return std::nullopt;
    // The last argument turns exceptions off: broken text comes back as a discarded value, which
    // the next line treats like a missing row.
    auto parsed = nlohmann::ordered_json::parse(*row.value(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

// An ordered_json object keeps insertion order, so inserting the keys sorted fixes the order that
// dump writes. For example {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}; array
// items keep their places.
nlohmann::ordered_json sorted_copy(nlohmann::ordered_json const& value)
{
    if (value.is_array()) {
        auto out = nlohmann::ordered_json::array();
        for (auto const& item : value)
            out.push_back(sorted_copy(item));
        return out;
    }
    if (!value.is_object())
        return value;
    std::vector<std::string> keys;
    for (auto const& item : value.items())
        keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    auto out = nlohmann::ordered_json::object();
    for (auto const& key : keys)
        out[key] = sorted_copy(value.at(key));
    return out;
}

} // namespace

nlohmann::ordered_json default_settings()
{
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    d["theme"] = "system";
    d["language"] = "system";
    d["weekStart"] = "auto";
    d["timeFormat"] = "auto";
    d["defaultView"] = "week";
    d["defaultAlarm"] = 10;
    d["defaultDuration"] = 60;
    // The key is present with a null value, so get_string answers nothing for it until a text is
    // stored.
    d["defaultCalendar"] = nullptr;
    d["dockShare"] = true;
    d["showWeekNumbers"] = true;
    d["notifications"] = true;
    d["titlebar"] = "auto";
    d["reduceMotion"] = false;
    d["dayStartHour"] = 8;
    d["autoUpdate"] = true;
    d["lastUpdateCheck"] = nullptr;
    d["uiLang"] = nullptr;
    return d;
}

nlohmann::ordered_json settings(lib::AppState const& app)
{
    auto merged = default_settings();
    if (auto stored = stored_object(app))
        for (auto const& item : stored->items())
            merged[item.key()] = item.value();
    return merged;
}

std::string sorted_compact(nlohmann::ordered_json const& value)
{
    // Strings that are not valid UTF-8 cannot come from a parsed text, but a patch built in code
    // could carry them: they are written with U+FFFD rather than failing the write.
    return sorted_copy(value).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

zeltocal::Result<nlohmann::ordered_json> patch_settings(lib::AppState const& app, nlohmann::json const& patch)
{
    // The mutex is not recursive; settings() can be called under it because it does not take it.
    std::lock_guard lock(g_patch_mutex);
    auto merged = settings(app);
    if (patch.is_object())
        for (auto const& item : patch.items())
            merged[item.key()] = nlohmann::ordered_json(item.value());
    auto& store = app.engine->store();
    // The whole object goes first: if this write fails, the function returns and the calendar row
    // is left untouched.
    ZC_TRY(store.set_setting(UI_ROW, sorted_compact(merged)));
    // The default guarantees that the key exists. Null or another type leaves the second row as it
    // is.
    if (auto const& calendar = merged["defaultCalendar"]; calendar.is_string())
        ZC_TRY(store.set_setting(DEFAULT_CALENDAR_ROW, calendar.get<std::string>()));
    return merged;
}

std::optional<std::string> get_string(lib::AppState const& app, std::string_view key)
{
    auto const all = settings(app);
    auto it = all.find(std::string(key));
    if (it == all.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool get_bool(lib::AppState const& app, std::string_view key, bool fallback)
{
    auto const all = settings(app);
    auto it = all.find(std::string(key));
    if (it == all.end() || !it->is_boolean())
        return fallback;
    return it->get<bool>();
}

} // namespace zeltocal_desktop_lib::state
