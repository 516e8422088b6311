/*
 * Names the calling thread, cut to the 15 bytes Linux allows besides the terminator.
 */
#include <zeltocal_platform/thread_name.h>

#include <string>

#include <pthread.h>

namespace zeltocal_platform {

void set_current_thread_name(std::string_view name)
{
    std::string const cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

} // namespace zeltocal_platform
