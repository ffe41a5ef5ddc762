/*
 * Collects random bytes from the kernel in a loop until the buffer is full.
 */
#include "shared/platform/random/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace vireloft::platform {

bool RandomBytes(void* buffer, size_t size) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the rest follows.
  while (got < size) {
    ssize_t n = getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += size_t(n);
  }
  return true;
}

}  // namespace vireloft::platform
