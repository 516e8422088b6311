#pragma once

#include <string_view>

namespace zeltocal_platform {

// Names the calling thread for debuggers and process listings. Names longer than the system allows
// (15 bytes on Linux) are cut; failures are ignored.
void set_current_thread_name(std::string_view name);

} // namespace zeltocal_platform
