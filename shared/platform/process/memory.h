#pragma once

namespace vireloft::platform {

// Hands the allocator's free pages back to the system (glibc malloc_trim),
// also those between blocks still in use. Called after a burst of
// short-lived allocations, so that resident memory follows what is held.
// Thread-safe; costs a walk over the free lists. Goes through the Env.
void ReleaseFreeMemory();

// Sets the allocator up for a long-running process with several busy
// threads: each thread's heap is made writable in large steps instead of a
// page at a time (every step locks the address space for all threads), and
// blocks below a few megabytes come from the heaps. Pages are still made
// resident only when used, and ReleaseFreeMemory hands free ones back.
// Called once, before any thread starts.
void TuneAllocator();

// How far a heap is made writable beyond a request, and so how much free
// room at its top a heap keeps when blocks are freed there (a thread's heap
// gives its top back only when a block of its own is freed, never through
// ReleaseFreeMemory). kLargeSteps, TuneAllocator's: for bursts of parsing
// on many threads at once. kSmallSteps: for work that makes large blocks
// for a while on one thread (a page's publish), so that what it frees goes
// back at once. Thread-safe.
enum class HeapGrowth { kLargeSteps, kSmallSteps };
void SetHeapGrowth(HeapGrowth growth);

}  // namespace vireloft::platform
