#pragma once

// The waits of the background work, behind one seam so that tests can run the loops on a clock of
// their own in milliseconds instead of minutes.

#include "loops/change_notifier.h"

#include <chrono>
#include <stop_token>

namespace zeltocal_desktop_lib::lib {

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Waits for the duration; false when the thread was asked to stop first.
    virtual bool sleep(std::chrono::milliseconds duration, std::stop_token const& stop) = 0;
    // Waits up to `timeout` for a signal of the notifier, taking it when it comes.
    virtual Woken wait(ChangeNotifier& notifier, std::chrono::milliseconds timeout, std::stop_token const& stop) = 0;
};

// Real time (the steady clock). Shared by every loop; any thread.
Sleeper& system_sleeper();

// What every loop body reaches besides the engine: the waits and the notifier that wakes the sync
// loop. Both must outlive the loop.
struct LoopEnv {
    Sleeper* sleeper = &system_sleeper();
    ChangeNotifier* notifier = &change_notifier();
};

} // namespace zeltocal_desktop_lib::lib
