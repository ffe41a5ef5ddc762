/*
 * Wraps one inotify descriptor for one folder, which Watch opens, Drain empties and Close gives
 * back.
 */
#include "shared/platform/fs/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace vireloft::platform {

CFolderWatch::~CFolderWatch() { Close(); }

bool CFolderWatch::Watch(const char* folder) {
  Close();
  if (folder == nullptr || *folder == '\0') return false;
  handle_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (handle_ < 0) return false;
  // IN_ONLYDIR makes a path that is not a folder fail here.
  if (::inotify_add_watch(handle_, folder, IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    Close();
    return false;
  }
  return true;
}

void CFolderWatch::Close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

bool CFolderWatch::Drain() {
  if (handle_ < 0) return false;
  alignas(inotify_event) char buffer[4096];
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(handle_, buffer, sizeof buffer);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so an empty queue ends the loop with EAGAIN; events left
    // unread would make the next poll return at once.
    return any;
  }
}

}  // namespace vireloft::platform
