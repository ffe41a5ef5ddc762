/*
 * Maps a 64 KiB signal stack for the calling thread and removes it again; set-up and release must
 * run on the same thread, since sigaltstack acts on its caller.
 */
#include "shared/platform/threads/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>

#include <cstddef>

namespace vireloft::platform {
namespace {

constexpr size_t kSignalStackSize = 64 * 1024;

}  // namespace

void* SetUpThreadSignalStack() {
  stack_t current{};
  // A stack already in place stays, and null makes the later release a no-op.
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return nullptr;
  void* memory =
      ::mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  stack_t ss{};
  ss.ss_sp = memory;
  ss.ss_size = kSignalStackSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(memory, kSignalStackSize);
    return nullptr;
  }
  return memory;
}

void ReleaseThreadSignalStack(void* stack) {
  if (stack == nullptr) return;
  stack_t off{};
  // Disabled before the unmapping, so the kernel never holds a pointer to unmapped memory.
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(stack, kSignalStackSize);
}

}  // namespace vireloft::platform
