#pragma once

namespace zeltocal_platform {

// Hands the memory that the allocator holds free back to the system, so that the resident size
// after a large piece of work (a pull of many objects, an import) falls back to what is still in
// use. Costs a walk over the allocator's free lists: call it once after such work, not per object.
// Any thread; does nothing where the allocator has no such call.
void release_free_memory();

} // namespace zeltocal_platform
