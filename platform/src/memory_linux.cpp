#include <zeltocal_platform/memory.h>

#include <malloc.h>

namespace zeltocal_platform {

void release_free_memory()
{
#ifdef __GLIBC__
    // glibc returns only the free top of each heap by itself; the pages freed inside a heap stay
    // resident until malloc_trim gives them back.
    malloc_trim(0);
#endif
}

} // namespace zeltocal_platform
