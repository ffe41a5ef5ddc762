/*
 * Starts a joinable thread through a small heap block that carries the routine and its argument to
 * ThreadEntry, which wraps the routine in signal stack set-up and release.
 */
#include "shared/platform/threads/native_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <limits.h>
#include <cstring>

#include "shared/platform/crash/crash_handler.h"

namespace vireloft::platform {
namespace {

struct StartBlock {
  CNativeThread::Routine routine;
  void* argument;
};

void* ThreadEntry(void* raw) {
  // Copied and freed before the routine runs, so the block is gone however long the thread lives.
  StartBlock block = *static_cast<StartBlock*>(raw);
  delete static_cast<StartBlock*>(raw);
  // Its own signal stack, so a stack overflow here still leaves a report.
  void* signalStack = SetUpThreadSignalStack();
  block.routine(block.argument);
  ReleaseThreadSignalStack(signalStack);
  return nullptr;
}

}  // namespace

bool CNativeThread::Create(size_t stackSize, Routine routine, void* argument) {
  if (created_ || routine == nullptr) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  // pthread_attr_setstacksize rejects a size below the minimum, and the thread would then get the
  // default size.
  if (stackSize < minimum) stackSize = minimum;
  pthread_attr_setstacksize(&attr, stackSize);
  auto* block = new StartBlock{routine, argument};
  int rc = pthread_create(&handle_, &attr, ThreadEntry, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread started to take ownership of the block, so it is freed here.
    delete block;
    return false;
  }
  created_ = true;
  return true;
}

void CNativeThread::Join() {
  if (!created_) return;
  pthread_join(handle_, nullptr);
  created_ = false;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void SetCurrentThreadName(const char* name) {
  if (name == nullptr) return;
  char shortName[16];
  std::strncpy(shortName, name, sizeof(shortName) - 1);
  // strncpy writes no terminator when the name has 15 or more bytes.
  shortName[sizeof(shortName) - 1] = '\0';
  pthread_setname_np(pthread_self(), shortName);
}

}  // namespace vireloft::platform
