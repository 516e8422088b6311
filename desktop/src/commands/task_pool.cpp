#include "commands/task_pool.h"

#include "state/identity.h"

#include <zeltocal/log.h>
#include <zeltocal_platform/thread_name.h>

#include <exception>
#include <thread>
#include <utility>

namespace zeltocal_desktop_lib::lib {

TaskPool::TaskPool(size_t threads, std::string thread_name)
    : m_limit(threads == 0 ? 1 : threads)
    , m_thread_name(std::move(thread_name))
{
}

void TaskPool::post(Task task)
{
    bool start = false;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        // A new thread only when every started one is busy; idle ones take the task.
        if (m_idle < m_queue.size() && m_threads < m_limit) {
            ++m_threads;
            start = true;
        }
    }
    if (start) {
        // Detached: the process may end while a task runs, and that task is dropped with it.
        std::thread([this] { work(); }).detach();
    }
    m_ready.notify_one();
}

void TaskPool::work()
{
    zeltocal_platform::set_current_thread_name(m_thread_name);
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            ++m_idle;
            m_ready.wait(lock, [this] { return !m_queue.empty(); });
            --m_idle;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        try {
            task();
        } catch (std::exception const& e) {
            zeltocal::log::Logger(LOG_TARGET).error(std::string("tarea: excepción no capturada: ") + e.what());
        } catch (...) {
            zeltocal::log::Logger(LOG_TARGET).error("tarea: excepción no capturada");
        }
    }
}

TaskPool& command_pool()
{
    // Never destroyed: its threads still wait on it while the process exits.
    static TaskPool* const pool = new TaskPool(4, "zeltocal-tareas");
    return *pool;
}

} // namespace zeltocal_desktop_lib::lib
