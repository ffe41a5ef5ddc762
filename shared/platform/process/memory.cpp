#include "shared/platform/process/memory.h"

#include <malloc.h>

namespace vireloft::platform {

namespace {

// Room a heap is made writable with beyond what a request needs.
constexpr int kHeapStepBytes = 16 * 1024 * 1024;
// Blocks from this size on are mapped on their own.
constexpr int kOwnMappingBytes = 4 * 1024 * 1024;

}  // namespace

void ReleaseFreeMemory() { ::malloc_trim(0); }

void TuneAllocator() {
  ::mallopt(M_TOP_PAD, kHeapStepBytes);
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

}  // namespace vireloft::platform
