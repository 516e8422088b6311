#include "commands/args.h"

#include "commands/import_previews.h"

#include "shell/bring_to_front.h"
#include "state/app_handle.h"
#include "state/identity.h"
#include "wire/json_value.h"
#include "wire/results.h"
#include "link/link.h"
#include "loops/background_thread.h"

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_platform/files.h>

#include <mutex>
#include <system_error>

namespace zeltocal_desktop_lib::lib {

namespace {

std::mutex g_args_mutex;
std::vector<std::string> g_args; // guarded by g_args_mutex

zeltocal::log::Logger logger() { return zeltocal::log::Logger(LOG_TARGET); }

bool is_ics_candidate(std::string const& arg)
{
    if (!arg.empty() && arg.front() == '-')
        return false;
    return arg.size() >= 4 && zeltocal::text::iequals_ascii(std::string_view(arg).substr(arg.size() - 4), ".ics");
}

void import_file(AppState const& app, std::string const& arg)
{
    auto const shown = zeltocal::text::decode_utf8_lossy(arg);
    auto outcome = zeltocal_core::engine::import_ics_file(*app.engine, arg, "file");
    if (!outcome) {
        auto const& error = outcome.error();
        logger().warn("abrir " + shown + ": " + error.to_string());
        // A file too big to preview is told to the page, by its code, which says so to the person; other
        // failures stay in the log.
        if (error.code() == zeltocal_core::engine::import_too_big_code)
            emit("import", commands::json_text({ { "error", error.code() } }));
        return;
    }
    auto preview = commands::page_import_outcome(outcome.release_value());
    if (!preview) {
        logger().warn("abrir " + shown + ": " + preview.error().to_string());
        emit("import", commands::json_text({ { "error", preview.error().code() } }));
        return;
    }
    emit("import", commands::json_text({ { "preview", preview.release_value() } }));
}

} // namespace

void set_process_args(std::vector<std::string> args)
{
    std::lock_guard lock(g_args_mutex);
    g_args = std::move(args);
}

std::vector<std::string> process_args()
{
    std::lock_guard lock(g_args_mutex);
    return g_args;
}

void handle_args(AppState const& app, std::vector<std::string> const& args)
{
    link::handle_link_arg(args);
    for (auto const& arg : args) {
        if (arg.starts_with("zeltocal:")) {
            link::open_link(arg);
            continue;
        }
        if (!is_ics_candidate(arg))
            continue;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(arg, ec))
            continue;
        import_file(app, arg);
    }
}

std::vector<std::string> handed_over_args(std::vector<std::string> args, std::string const& working_folder)
{
    std::filesystem::path const folder(working_folder);
    auto const resolve = [&](std::string& arg) {
        if (arg.empty() || std::filesystem::path(arg).is_absolute())
            return;
        // Without the later start's folder a relative path names nothing here: this process's own
        // folder is another one.
        arg = folder.is_absolute() ? (folder / arg).string() : std::string();
    };
    for (size_t i = 0; i < args.size(); ++i) {
        auto& arg = args[i];
        if (arg == "--link" && i + 1 < args.size()) {
            resolve(args[++i]);
        } else if (arg.starts_with("--link=")) {
            std::string value = arg.substr(7);
            resolve(value);
            arg = "--link=" + value;
        } else if (!arg.starts_with("zeltocal:") && is_ics_candidate(arg)) {
            resolve(arg);
        }
    }
    return args;
}

void on_second_instance(AppState const& app, std::vector<std::string> const& args, std::string const& working_folder)
{
    if (auto* handle = app_handle())
        if (auto window = handle->window("main"))
            front::focus_main(*handle, *window);
    handle_args(app, handed_over_args(args, working_folder));
}

HandOverQueue::~HandOverQueue()
{
    wait_idle();
}

void HandOverQueue::receive(zeltocal_platform::HandOver hand_over)
{
    std::unique_lock lock(m_mutex);
    if (m_pending.size() >= max_waiting_hand_overs) {
        logger().warn("instancia única: demasiados arranques esperan a que se abra el calendario; se descarta uno");
        return;
    }
    m_pending.push_back(Waiting { std::move(hand_over), false });
    drain(lock);
}

void HandOverQueue::attach(std::shared_ptr<AppState> state)
{
    std::unique_lock lock(m_mutex);
    m_state = std::move(state);
    drain(lock);
}

void HandOverQueue::page_ready(std::vector<std::string> own_args)
{
    std::unique_lock lock(m_mutex);
    if (!m_page_ready) {
        m_page_ready = true;
        // The program's own files come before those of later starts, which came later.
        m_pending.push_front(Waiting { { std::move(own_args), {} }, true });
    }
    if (!m_state || m_draining || m_pending.empty())
        return;
    // Reading and parsing up to max_waiting_hand_overs files would hold the window's thread: another
    // thread takes them, and a hand-over that arrives meanwhile joins its loop.
    m_draining = true;
    lock.unlock();
    auto worker = launch_named("zeltocal-abrir", [this](std::stop_token) {
        std::unique_lock inner(m_mutex);
        m_draining = false;
        drain(inner);
    });
    if (!worker.joinable()) {
        // No thread to be had: handled here, late rather than never.
        lock.lock();
        m_draining = false;
        drain(lock);
        return;
    }
    keep_running(std::move(worker));
}

void HandOverQueue::wait_idle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [&] { return !m_draining; });
}

void HandOverQueue::drain(std::unique_lock<std::mutex>& lock)
{
    // One thread hands over at a time; a hand-over that arrives meanwhile joins its loop, so the order
    // holds.
    if (!m_state || !m_page_ready || m_draining)
        return;
    m_draining = true;
    while (!m_pending.empty()) {
        auto next = std::move(m_pending.front());
        m_pending.pop_front();
        auto const state = m_state;
        lock.unlock();
        if (next.own)
            handle_args(*state, next.hand_over.args);
        else
            on_second_instance(*state, next.hand_over.args, next.hand_over.working_folder);
        lock.lock();
    }
    m_draining = false;
    m_idle.notify_all();
}

HandOverQueue& hand_over_queue()
{
    // Never destroyed: the listening thread may still deliver while the process exits.
    static auto* const queue = new HandOverQueue;
    return *queue;
}

// The state is the one the queue was attached to at start-up; the parameter keeps the commands' form.
void ui_ready([[maybe_unused]] AppState const& app)
{
    logger().debug("ui_ready");
    if (auto* handle = app_handle())
        if (auto window = handle->window("main"))
            (void)window->show();
    link::flush_queued_links();
    // A page that starts again has lost the previews the last one showed and lined up.
    commands::end_all_import_previews();
    // The program's own files, then those a later start handed over while this one was opening.
    hand_over_queue().page_ready(process_args());
}

} // namespace zeltocal_desktop_lib::lib
