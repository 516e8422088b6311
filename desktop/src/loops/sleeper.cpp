#include "loops/sleeper.h"

#include <condition_variable>
#include <mutex>

namespace zeltocal_desktop_lib::lib {

namespace {

class SystemSleeper final : public Sleeper {
public:
    bool sleep(std::chrono::milliseconds duration, std::stop_token const& stop) override
    {
        // Nothing ever notifies this variable: it only gives the sleep a way to end on a stop request.
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
    }

    Woken wait(ChangeNotifier& notifier, std::chrono::milliseconds timeout, std::stop_token const& stop) override
    {
        return notifier.wait_until(std::chrono::steady_clock::now() + timeout, stop);
    }
};

} // namespace

Sleeper& system_sleeper()
{
    static SystemSleeper instance;
    return instance;
}

} // namespace zeltocal_desktop_lib::lib
