#pragma once

// The pool of worker threads on which the asynchronous commands run: a fixed number of threads that
// take tasks in the order they were posted. Tasks are detached from whoever posted them: nothing waits
// for a task or holds a handle to it, and a task still running or queued when the process ends is
// dropped.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zeltocal_desktop_lib::lib {

class TaskPool {
public:
    using Task = std::function<void()>;

    // At most `threads` threads (at least one), named `thread_name` (cut to 15 bytes by the system),
    // started as tasks arrive. The pool must outlive its threads: the process-wide one is never
    // destroyed.
    TaskPool(size_t threads, std::string thread_name);
    TaskPool(TaskPool const&) = delete;
    TaskPool& operator=(TaskPool const&) = delete;

    // Queues the task and returns at once; a free thread runs it. A task that throws is caught and
    // logged. Any thread.
    void post(Task task);

private:
    void work();

    size_t const m_limit;
    std::string const m_thread_name;

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Task> m_queue; // guarded by m_mutex
    size_t m_threads = 0;     // guarded by m_mutex: threads started
    size_t m_idle = 0;        // guarded by m_mutex: threads waiting for a task
};

// The process-wide pool of the asynchronous commands (four threads "zeltocal-tareas"), created on
// first use and never destroyed. Any thread.
TaskPool& command_pool();

} // namespace zeltocal_desktop_lib::lib
