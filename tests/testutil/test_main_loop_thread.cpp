// Linked into every test binary: the thread that runs the tests stands for
// the main loop's thread, so a module function a test calls from a thread
// of its own fails the check as it would in the service. A test that runs
// the real loop on another thread has it bound there while it runs.
#include "shared/platform/threads/thread_checker.h"

namespace {

struct TestThreadIsMainLoop {
  TestThreadIsMainLoop() { vireloft::platform::MainLoopThread().Bind(); }
};

const TestThreadIsMainLoop testThreadIsMainLoop;

}  // namespace
