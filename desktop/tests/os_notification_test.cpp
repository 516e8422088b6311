/*
 * Checks that a notification service which never replies does not delay the notification after it.
 * The test starts a private dbus-daemon, runs a fake service on a thread with its own GLib main
 * loop, and sends two notifications from another thread. The order matters: the daemon must print
 * its address before the service can connect, and the service must own its name before anything is
 * sent. Summaries travel from the service thread to the test through a vector guarded by a mutex
 * and a condition variable.
 */
#include "loops/os_notification.h"

#include <zeltocal_testing/temp_dir.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A private session bus: dbus-daemon started for the test, its address read from its output.
class PrivateBus {
public:
    PrivateBus()
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // With --nofork the daemon stays the process that was spawned, so m_pid is the one to stop
        // later. Descriptor 1, where it prints the address, is the write end of the pipe by then.
        char const* argv[] = { "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr };
        if (::posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char c = 0;
        // Reads byte by byte up to the newline, which stays out of the address. The parent has
        // closed its own write end by now, so a daemon that exits early gives end of file here
        // instead of a read that never returns.
        while (m_pid && ::read(out[0], &c, 1) == 1 && c != '\n')
            m_address.push_back(c);
        ::close(out[0]);
    }
    ~PrivateBus()
    {
        // kill with process id 0 would signal the test's whole process group, so a daemon that
        // never started is passed over. waitpid collects the child, which would otherwise remain a
        // zombie.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    std::string const& address() const { return m_address; }

private:
    pid_t m_pid = 0;
    std::string m_address;
};

// A notification service that takes every Notify call and never answers it, as a hung one does.
class SilentNotificationService {
public:
    // Returns once the service thread has finished its set-up, or after 30 s. A failed set-up sets
    // m_ready too, so the caller must ask ready() whether the name was really taken.
    explicit SilentNotificationService(std::string const& address) : m_thread([this, address] { run(address); })
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, 30s, [&] { return m_ready; });
    }
    ~SilentNotificationService()
    {
        if (m_loop)
            g_main_loop_quit(m_loop);
        m_thread.join();
    }

    bool ready() const { return m_owned; }

    // Waits until `n` calls arrived or `limit` passed; the summaries that arrived.
    std::vector<std::string> await_calls(size_t n, std::chrono::seconds limit)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, limit, [&] { return m_summaries.size() >= n; });
        return m_summaries;
    }

private:
    void run(std::string const& address)
    {
        GMainContext* context = g_main_context_new();
        // GDBus delivers calls to the context that is the thread's default when an object is
        // registered, so this must come before register_service. It makes on_call run on this
        // thread.
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus)
            register_service(bus);
        else
            g_clear_error(&error);
        {
            std::lock_guard lock(m_mutex);
            m_ready = true;
        }
        m_cv.notify_all();
        if (m_owned)
            g_main_loop_run(m_loop);
        for (auto* invocation : m_unanswered)
            g_object_unref(invocation);
        if (bus)
            g_object_unref(bus);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    void register_service(GDBusConnection* bus)
    {
        static char const xml[] = "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
                                  "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
                                  "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
                                  "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
                                  "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
                                  "<arg type='u' direction='out'/></method></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static GDBusInterfaceVTable const vtable { &SilentNotificationService::on_call, nullptr, nullptr, {} };
        // Registered before the name is requested, so a caller that finds the name also finds
        // Notify. `this` travels as user data, which is how the static on_call gets back to the
        // object.
        g_dbus_connection_register_object(
            bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            m_owned = result == 1; // the primary owner
            g_variant_unref(reply);
        }
    }

    static void on_call(GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* parameters,
        GDBusMethodInvocation* invocation, gpointer self_pointer)
    {
        auto* self = static_cast<SilentNotificationService*>(self_pointer);
        char const* summary = nullptr;
        // Child 3 is the fourth argument in the XML signature (s, u, s, s). The "&s" format lends
        // a pointer into `parameters`, so the text is copied into m_summaries before the handler
        // returns.
        g_variant_get_child(parameters, 3, "&s", &summary);
        self->m_unanswered.push_back(invocation); // kept, never answered
        {
            std::lock_guard lock(self->m_mutex);
            self->m_summaries.emplace_back(summary ? summary : "");
        }
        self->m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ready = false;                 // guarded by m_mutex
    std::vector<std::string> m_summaries; // guarded by m_mutex
    // Written before m_ready is set under the lock, so a constructor that saw m_ready also sees
    // the final value here.
    bool m_owned = false;
    GMainLoop* m_loop = nullptr;
    std::vector<GDBusMethodInvocation*> m_unanswered; // the service thread's own
    // Declared last because the thread starts at once and uses the members above, which must be
    // built by then.
    std::thread m_thread;
};

// A notification service that never answers holds no notification back: each call goes out at once,
// where waiting for the answer would hold the next one for the bus's 25-second time-out.
TEST(OsNotification, ASilentServiceDoesNotHoldTheNextNotification)
{
    PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon could not start a private bus (scripts/setup.sh installs dbus)";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    SilentNotificationService service(bus.address());
    ASSERT_TRUE(service.ready()) << "the test's notification service did not take its name";

    std::thread sender([] {
        zeltocal_desktop_lib::lib::show_os_notification("Primero", "15:00");
        zeltocal_desktop_lib::lib::show_os_notification("Segundo", "15:05 · <Sala>");
    });
    // Well under the bus's time-out: with a wait for each answer the second call comes only after it.
    auto const got = service.await_calls(2, 15s);
    sender.join();
    // A sender that waited 25 s for the first answer would leave just "Primero" here after the 15
    // s limit.
    EXPECT_EQ(got, (std::vector<std::string> { "Primero", "Segundo" }));
}

} // namespace
