#pragma once

// What the program does with its own command line and with the one a later start hands over: links
// to open and calendar files to offer for import.

#include "state/app_state.h"

#include <zeltocal_platform/single_instance.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zeltocal_desktop_lib::lib {

// This process's own argument list, program path included, as start-up recorded it. Any thread.
void set_process_args(std::vector<std::string> args);
std::vector<std::string> process_args();

// Hands "--link" files to the link, "zeltocal:" links to the link queue, and imports each existing
// ".ics" file (any letter case; arguments beginning with '-' are skipped) through the engine with
// the source "file", emitting `import` with the outcome. Failures are logged as warnings
// ("abrir {path}: {cause}") and the next argument follows. Relative paths are this process's. Any
// thread; blocks while files are read and imported.
void handle_args(AppState const& app, std::vector<std::string> const& args);

// The arguments a later start handed over, its relative file paths (".ics" candidates and the file of
// "--link") made absolute against the working folder it was started in. Without an absolute working
// folder they become empty: this process's own folder is another one. Pure.
std::vector<std::string> handed_over_args(std::vector<std::string> args, std::string const& working_folder);

// A later start handed over its arguments and working folder: brings the window `main` forward (when
// there is one) and handles the arguments, relative paths taken in that working folder. Any thread.
void on_second_instance(AppState const& app, std::vector<std::string> const& args, std::string const& working_folder);

// The hand-overs of later starts, and the program's own arguments. Until the engine is open and the
// page is ready they wait, in the order they came, at most max_waiting_hand_overs of them (past that
// one is dropped with a warning): an `import` event sent before the page listens is lost. When the page
// is first ready the program's own arguments come first, once (a reload of the page does not offer its
// files again), then what waited; files are read and parsed on a thread of their own, never on the
// window's. Later hand-overs are handled as they come, one at a time and still in order, on the thread
// that delivers them or the one already handling.
class HandOverQueue {
public:
    static constexpr size_t max_waiting_hand_overs = 64;

    HandOverQueue() = default;
    HandOverQueue(HandOverQueue const&) = delete;
    HandOverQueue& operator=(HandOverQueue const&) = delete;
    // Waits until what is being handled is done.
    ~HandOverQueue();

    // A later start handed over. Any thread (the listening one); blocks while it is handled, unless
    // another thread is handling.
    void receive(zeltocal_platform::HandOver hand_over);
    // The state with the open engine. Any thread; handles what waited when the page is ready.
    void attach(std::shared_ptr<AppState> state);
    // The page is ready; `own_args` are this process's arguments, taken the first time only. What waits
    // is handled on a new thread; returns at once. Any thread.
    void page_ready(std::vector<std::string> own_args);
    // Blocks until nothing is being handled; for tests.
    void wait_idle();

private:
    struct Waiting {
        zeltocal_platform::HandOver hand_over;
        bool own = false; // this process's own arguments: no window to bring forward, no folder to resolve
    };
    void drain(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::condition_variable m_idle;        // signalled when draining stops
    std::shared_ptr<AppState> m_state;     // guarded by m_mutex
    bool m_page_ready = false;             // guarded by m_mutex
    std::deque<Waiting> m_pending;         // guarded by m_mutex
    bool m_draining = false;               // guarded by m_mutex
};

// The process's queue, fed by the single-instance listener and opened by `ui_ready`. Any thread.
HandOverQueue& hand_over_queue();

// The command `ui_ready`: shows `main`, flushes the queued links, ends the import previews a previous
// page lined up, and opens the hand-over queue: this process's own arguments (on the first call only),
// then the hand-overs that waited for the page, handled on a thread of their own. Main thread.
void ui_ready(AppState const& app);

} // namespace zeltocal_desktop_lib::lib
