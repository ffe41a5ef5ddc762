#pragma once

namespace vireloft::platform {

// Hands the allocator's free pages back to the system (glibc malloc_trim),
// also those between blocks still in use. Called after a burst of
// short-lived allocations, so that resident memory follows what is held.
// Thread-safe; costs a walk over the free lists.
void ReleaseFreeMemory();

}  // namespace vireloft::platform
