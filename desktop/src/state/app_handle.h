#pragma once

// The process-wide application handle: how background code, command bodies and the argument handling
// reach the page and the windows. The setup step sets it once; until then events are dropped.

#include "shell/shell.h"

#include <string>
#include <thread>
#include <string_view>
#include <vector>

namespace zeltocal_desktop_lib::lib {

// Stores the handle for the life of the process. A second call is ignored. Any thread.
void set_app_handle(shell::App& app);
// The handle, or null before the setup step ran. Any thread.
shell::App* app_handle();

// Emits a named event with a JSON payload through the handle; nothing happens while no handle is set.
// Never fails: an error of the shell is dropped. Any thread.
void emit(std::string_view event, std::string payload_json);

struct EmittedEvent {
    std::string name;
    std::string payload;
    std::thread::id thread; // the thread that emitted it
};

// While one lives, every event given to emit() is recorded here as well, handle or not; for tests.
class EventCapture {
public:
    EventCapture();
    ~EventCapture();
    EventCapture(EventCapture const&) = delete;
    EventCapture& operator=(EventCapture const&) = delete;

    std::vector<EmittedEvent> events() const;
    void clear();
};

} // namespace zeltocal_desktop_lib::lib
