#include "shared/platform/process/memory.h"

#include <malloc.h>

#include "shared/platform/env/env.h"

namespace vireloft::platform {

namespace {

// Room a heap is made writable with beyond what a request needs, in large
// steps and in small ones (glibc's own default).
constexpr int kHeapStepBytes = 16 * 1024 * 1024;
constexpr int kSmallHeapStepBytes = 128 * 1024;
// Blocks from this size on are mapped on their own.
constexpr int kOwnMappingBytes = 4 * 1024 * 1024;

}  // namespace

void ReleaseFreeMemory() { Env::Current()->ReleaseFreeMemory(); }

void TuneAllocator() {
  SetHeapGrowth(HeapGrowth::kLargeSteps);
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

void SetHeapGrowth(HeapGrowth growth) {
  ::mallopt(M_TOP_PAD, growth == HeapGrowth::kLargeSteps ? kHeapStepBytes : kSmallHeapStepBytes);
}

}  // namespace vireloft::platform
