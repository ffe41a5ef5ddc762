#include "shared/platform/threads/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vireloft {

CWakeEvent::CWakeEvent() : handle_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CWakeEvent::~CWakeEvent() {
  if (handle_ >= 0) close(handle_);
}

void CWakeEvent::Signal() {
  if (handle_ < 0) return;
  const uint64_t one = 1;
  // A full counter (EAGAIN) is still readable, so the wake is not lost.
  (void)!write(handle_, &one, sizeof one);
}

bool CWakeEvent::Drain() {
  if (handle_ < 0) return false;
  uint64_t count = 0;
  return read(handle_, &count, sizeof count) == ssize_t(sizeof count) && count > 0;
}

CWakeEvent& MainLoopWake() {
  // Never destroyed: workers may still signal while the process ends.
  static CWakeEvent* const event = new CWakeEvent();
  return *event;
}

void WakeMainLoop() { MainLoopWake().Signal(); }

}  // namespace vireloft
