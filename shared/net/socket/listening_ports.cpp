/*
 * Keeps a locked, process-wide map from listening handle to port, so that a port can be recognised
 * as one of our own.
 */
#include "shared/net/socket/listening_ports.h"

#include <map>

#include "shared/platform/thread_annotations.h"

namespace vireloft {
namespace {

struct PortRegistry {
  CMutex lock;
  std::map<int, int> ports GUARDED_BY(lock);  // listening handle -> port
};

PortRegistry& Registry() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static PortRegistry* registry = new PortRegistry();
  return *registry;
}

}  // namespace

void NoteListeningSocket(int handle, int port) {
  if (handle < 0 || port <= 0) return;
  PortRegistry& registry = Registry();
  CMutexLock hold(registry.lock);
  registry.ports[handle] = port;
}

void ForgetListeningSocket(int handle) {
  PortRegistry& registry = Registry();
  CMutexLock hold(registry.lock);
  registry.ports.erase(handle);
}

bool IsOwnListeningPort(int port) {
  PortRegistry& registry = Registry();
  CMutexLock hold(registry.lock);
  // Two handles may share a port; it counts as ours until both are forgotten.
  for (const auto& entry : registry.ports)
    if (entry.second == port) return true;
  return false;
}

}  // namespace vireloft
