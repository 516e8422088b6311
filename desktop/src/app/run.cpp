#include "app/run.h"

#include "assets/app_config.h"
#include "assets/asset_table.h"
#include "state/app_handle.h"
#include "state/app_state.h"
#include "commands/app_commands.h"
#include "commands/args.h"
#include "commands/command_args.h"
#include "loops/background.h"
#include "commands/dispatch.h"
#include "state/identity.h"
#include "app/oauth_clients.h"
#include "app/setup.h"
#include "app/startup.h"
#include "shell/shell.h"
#include "update/cli.h"
#include "update/install.h"
#include "update/updater.h"

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/secrets/vault.h>
#include <zeltocal_platform/files.h>
#include <zeltocal_platform/single_instance.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace zeltocal_desktop_lib::lib {

namespace {

constexpr int FATAL_STATUS = 101;

zeltocal::log::Logger logger() { return zeltocal::log::Logger(LOG_TARGET); }

bool has(std::vector<std::string> const& args, std::string_view flag)
{
    return std::find(args.begin(), args.end(), flag) != args.end();
}

int fatal(zeltocal::Error const& error)
{
    logger().error("error al arrancar Zelto Calendar: " + error.to_string());
    std::fprintf(stderr, "error al arrancar Zelto Calendar: %s\n", error.to_string().c_str());
    return FATAL_STATUS;
}

int cli_update(std::vector<std::string> const& args)
{
    apply_log_filter(log_filter_from_env(LogFilter { zeltocal::log::Level::Warn, {} }));
    (void)zeltocal::log::set_output_file("");
    return update::cli_update(has(args, "--update-now") ? update::CliUpdate::Install : update::CliUpdate::Check,
        { std::string(PRODUCT_NAME), std::string(VERSION), data_dir() });
}

// Data folder and log, in that order: the log lives in the folder.
std::filesystem::path settle_data_and_log()
{
    auto const folder = data_dir();
    // A folder that cannot be made shows up as the engine's error.
    (void)zeltocal_platform::create_private_directories(folder);
    auto const closed = close_open_folders(folder);
    rotate_log(folder);
    apply_log_filter(log_filter_from_env(default_log_filter()));
    if (!open_log_file(folder))
        (void)zeltocal::log::set_output_file("");
    logger().info(std::string(PRODUCT_NAME) + " " + std::string(VERSION) + " (" + OS_FAMILY + ") · datos en " + folder.string());
    for (auto const& c : closed) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", c.mode);
        logger().warn("carpeta abierta a otros usuarios (" + std::string(mode) + "), ahora cerrada (0700): " + c.path.string());
    }
    return folder;
}

// What the single-instance hand-over decided: this start handed its arguments over and ends, or it
// runs, keeping the guard (if any) that hears later starts. A failed hand-over is said in the log once
// the log is open.
struct InstanceClaim {
    bool handed_over = false;
    std::optional<zeltocal_platform::SingleInstance> guard;
    std::optional<std::string> warning;
};

InstanceClaim claim_instance(std::vector<std::string> const& args)
{
    if (!single_instance_enabled(std::getenv("ZELTOCAL_SINGLE_INSTANCE")))
        return {};
    std::error_code ec;
    auto const cwd = std::filesystem::current_path(ec);
    // Kept until the page is ready to hear of what they bring (commands/args.h).
    auto handler = [](zeltocal_platform::HandOver hand_over) { hand_over_queue().receive(std::move(hand_over)); };
    auto claimed = zeltocal_platform::SingleInstance::claim(APP_IDENTIFIER, { args, ec ? std::string() : cwd.string() },
        handler);
    if (!claimed) {
        // Without the hand-over this start runs as an instance of its own, as it would with the
        // hand-over switched off.
        return { false, std::nullopt, "instancia única: " + claimed.error().to_string() };
    }
    if (!claimed.value())
        return { true, std::nullopt, std::nullopt };
    return { false, std::move(claimed.value()), std::nullopt };
}

// What every window of the program shares: its identity, the embedded page with its policy, and
// whether WebDriver may drive it.
shell::AppConfig window_config(std::vector<std::string> const& args)
{
    shell::AppConfig config;
    config.identifier = std::string(APP_IDENTIFIER);
    config.product_name = std::string(PRODUCT_NAME);
    config.assets = assets::asset_source();
    config.content_security_policy = assets::content_security_policy();
#ifdef ZC_AUTOMATION
    config.automation = has(args, "--automation");
#else
    (void)args;
#endif
    return config;
}

shell::AppConfig app_config(std::shared_ptr<AppState> const& state, shell::App** app, std::vector<std::string> const& args)
{
    shell::AppConfig config = window_config(args);
    config.setup = [state, app]() { return setup_app(**app, state); };
    config.on_window_event = [state](shell::Window const& window, shell::WindowEventKind kind) {
        on_window_event(*state, window, kind);
    };
    config.dispatcher = [state](shell::Invocation& invocation) { return invoke_dispatch(state, invocation); };
    return config;
}

// What the page is told of a start whose calendar could not open because its disk is full: app_info's
// fields, with "startFailure" naming the cause.
nlohmann::ordered_json disk_full_info(std::filesystem::path const& folder)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = std::string(VERSION);
    out["platform"] = OS_FAMILY;
    out["customTitlebar"] = false;
    out["systemLangs"] = commands::system_languages();
    out["tz"] = "UTC";
    out["oauth"] = { { "google", false }, { "microsoft", false } };
    out["dataDir"] = zeltocal::text::decode_utf8_lossy(folder.string());
    out["vaultLocked"] = false;
    out["vaultLock"] = nullptr;
    out["fakeNow"] = nullptr;
    out["startFailure"] = "disk-full";
    return out;
}

// The window of a start whose calendar could not open because the data folder's disk is full: the page
// says so (app_info's "startFailure"), instead of the program ending with a line on standard error that
// a start from the desktop never shows. app_info and ui_ready answer; every other command is refused
// with the reason. Nothing is written meanwhile.
int run_with_disk_full(std::filesystem::path const& folder, std::vector<std::string> const& args)
{
    shell::App* app = nullptr;
    shell::AppConfig config = window_config(args);
    config.setup = [&app]() -> zeltocal::Result<void> {
        set_app_handle(*app);
        // The system's title bar: the page draws none of its own in this state.
        auto window = ZC_TRY(app->create_window(main_window_options(std::string("system"), std::nullopt, {})));
        try {
            std::thread(show_main_watchdog, window).detach();
        } catch (std::system_error const&) {
            // Without the watchdog the window still shows when the interface calls ui_ready.
        }
        return {};
    };
    config.dispatcher = [folder](shell::Invocation& invocation) {
        if (invocation.command == "app_info") {
            invocation.responder.resolve(disk_full_info(folder).dump());
            return true;
        }
        if (invocation.command == "ui_ready") {
            if (auto* handle = app_handle())
                if (auto window = handle->window(MAIN_WINDOW))
                    (void)window->show();
            invocation.responder.resolve("null");
            return true;
        }
        if (!commands::find_command(invocation.command))
            return false;
        invocation.responder.reject("no queda espacio en el disco de " + folder.string());
        return true;
    };
    auto created = shell::App::create(std::move(config));
    if (!created)
        return fatal(created.error());
    app = created.value().release();
    if (auto ran = app->run(); !ran)
        return fatal(ran.error());
    return 1;
}

} // namespace

update::PendingInstallKind learn_install_kind()
{
    try {
        return std::async(std::launch::async, install::install_kind).share();
    } catch (std::system_error const&) {
        return update::known_install_kind(install::install_kind());
    }
}

std::shared_ptr<update::Updater> make_updater(std::filesystem::path const& folder, update::PendingInstallKind install_kind)
{
    // The notifier reads the state anew, so two changes close together may both announce the later
    // one and the page still ends on the latest.
    auto self = std::make_shared<std::weak_ptr<update::Updater>>();
    auto updater = update::Updater::create(folder, std::string(VERSION), std::move(install_kind), [self] {
        auto const shared = self->lock();
        if (shared && app_handle())
            emit("update", shared->state().write_json());
    });
    *self = updater;
    // A deb install started from the window ends after the window has closed: a failure is told now.
    install::recall_failed_install(*updater);
    return updater;
}

int run(std::vector<std::string> args)
{
    // Root's step of a deb update, run by pkexec: it does that and nothing else (no data folder, log,
    // window). Only as the first argument, so that no other command line becomes it.
    if (args.size() > 1 && args[1] == install::DEB_INSTALL_SWITCH)
        return install::deb_install_main(args, VERSION);
    if (has(args, "--version")) {
        std::printf("%s %s\n", std::string(PRODUCT_NAME).c_str(), std::string(VERSION).c_str());
        return 0;
    }
    if (has(args, "--update-now") || has(args, "--check-update"))
        return cli_update(args);
    set_process_args(args);
    shell::prepare_web_processes();

    // A later start hands its arguments to the running one before it touches the data folder: two starts
    // on a first run would otherwise both make the calendar and the vault's key.
    auto instance = claim_instance(args);
    if (instance.handed_over)
        return 0;

    auto const folder = settle_data_and_log();
    if (instance.warning)
        logger().warn(*instance.warning);
    // Started before the engine opens, so the answer is there long before the page asks for it.
    auto install_kind = learn_install_kind();

    auto clients = oauth_clients();
    auto engine
        = zeltocal_core::engine::open(folder, std::move(clients.google), std::move(clients.microsoft), engine_options());
    if (!engine) {
        auto const text = engine.error().to_string();
        logger().error("no se pudo abrir el calendario: " + text);
        std::fprintf(stderr, "%s: %s\n", std::string(PRODUCT_NAME).c_str(), text.c_str());
        if (!disk_full(folder))
            return 1;
        std::string const full = "no queda espacio en el disco de " + folder.string();
        logger().error(full + ": la ventana lo dice");
        std::fprintf(stderr, "%s: %s\n", std::string(PRODUCT_NAME).c_str(), full.c_str());
        return run_with_disk_full(folder, args);
    }
    auto updater = make_updater(folder, std::move(install_kind));
    zeltocal_core::secrets::add_unlock_listener(engine.value()->vault(), on_vault_lock);

    auto state = std::make_shared<AppState>();
    state->data_folder = folder;
    state->engine = engine.release_value();
    state->updater = std::move(updater);
    hand_over_queue().attach(state);

    shell::App* app = nullptr;
    auto created = shell::App::create(app_config(state, &app, args));
    if (!created)
        return fatal(created.error());
    // The application lives until the process ends: detached threads may still emit through the
    // handle while the process exits, so it is never destroyed.
    app = created.value().release();
    if (auto ran = app->run(); !ran)
        return fatal(ran.error());
    // An AppImage that an update put in place starts only now, when no instance listens any more.
    instance.guard.reset();
    install::start_deferred_appimage();
    return 0;
}

} // namespace zeltocal_desktop_lib::lib
