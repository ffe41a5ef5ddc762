#pragma once

namespace vireloft::platform {

// Hands the allocator's free pages back to the system (glibc malloc_trim),
// also those between blocks still in use. Called after a burst of
// short-lived allocations, so that resident memory follows what is held.
// Thread-safe; costs a walk over the free lists.
void ReleaseFreeMemory();

// Sets the allocator up for a long-running process with several busy
// threads: each thread's heap is made writable in large steps instead of a
// page at a time (every step locks the address space for all threads), and
// blocks below a few megabytes come from the heaps. Pages are still made
// resident only when used, and ReleaseFreeMemory hands free ones back.
// Called once, before any thread starts.
void TuneAllocator();

}  // namespace vireloft::platform
