/*
 * Keeps one atomic pointer to the application and passes each emitted event first to the
 * recording, then to that application if it is set. The recording is a single list shared by all
 * live captures, and one mutex guards both the list and the count of captures.
 */
#include "state/app_handle.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace zeltocal_desktop_lib::lib {

namespace {

std::atomic<shell::App*> g_app { nullptr };

std::mutex g_capture_mutex;
int g_captures = 0;                 // guarded by g_capture_mutex
std::vector<EmittedEvent> g_events; // guarded by g_capture_mutex

} // namespace

void set_app_handle(shell::App& app)
{
    shell::App* expected = nullptr;
    g_app.compare_exchange_strong(expected, &app);
}

shell::App* app_handle()
{
    return g_app.load();
}

void emit(std::string_view event, std::string payload_json)
{
    {
        // Held for this block only, so the shell below is called without it and may emit again on
        // the same thread without deadlock.
        std::lock_guard lock(g_capture_mutex);
        if (g_captures > 0)
            g_events.push_back({ std::string(event), payload_json, std::this_thread::get_id() });
    }
    if (auto* app = g_app.load())
        app->emit(event, std::move(payload_json));
}

EventCapture::EventCapture()
{
    std::lock_guard lock(g_capture_mutex);
    // A capture opened while another lives keeps the list, so it also sees events recorded before
    // it.
    if (g_captures++ == 0)
        g_events.clear();
}

EventCapture::~EventCapture()
{
    std::lock_guard lock(g_capture_mutex);
    if (--g_captures == 0)
        g_events.clear();
}

std::vector<EmittedEvent> EventCapture::events() const
{
    std::lock_guard lock(g_capture_mutex);
    return g_events;
}

void EventCapture::clear()
{
    std::lock_guard lock(g_capture_mutex);
    g_events.clear();
}

} // namespace zeltocal_desktop_lib::lib
