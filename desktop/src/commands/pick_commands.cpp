#include "commands/pick_commands.h"

#include "state/app_handle.h"
#include "pickers/pickers.h"

namespace zeltocal_desktop_lib::commands {

CommandResult pick_paths(lib::AppState const& state, std::string const& window_label, PickPathsArgs const& args)
{
    auto run = [&](shell::FileDialogRequest const& request) -> std::vector<std::filesystem::path> {
        shell::App* app = lib::app_handle();
        if (!app)
            return {};
        auto window = app->window(window_label);
        if (!window)
            return {};
        // A dialog that cannot be shown answers like a cancelled one: the page gets an empty list.
        auto chosen = window->choose_files(request);
        return chosen ? chosen.release_value() : std::vector<std::filesystem::path> {};
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& path : pickers::pick(state.data_folder, args.req, run))
        out.push_back(std::move(path));
    return out;
}

} // namespace zeltocal_desktop_lib::commands
