#pragma once

namespace vireloft::platform {

// Readiness of new entries in one folder (inotify): a descriptor that turns
// readable when a file is moved into the folder or written and closed in
// it, so that a reader waits in poll instead of listing the folder on an
// interval. Events may be merged or lost on overflow: a reader still lists
// the folder now and then. Not copyable; one thread.
class CFolderWatch {
 public:
  CFolderWatch() = default;
  ~CFolderWatch();
  CFolderWatch(const CFolderWatch&) = delete;
  CFolderWatch& operator=(const CFolderWatch&) = delete;

  // Watches the folder, replacing an earlier watch; false (and no
  // descriptor) when the system cannot watch it.
  bool Watch(const char* folder);
  void Close();
  // -1 without a watch.
  int Handle() const { return handle_; }
  // Reads every pending event without waiting; true when there was any.
  bool Drain();

 private:
  int handle_ = -1;
};

}  // namespace vireloft::platform
