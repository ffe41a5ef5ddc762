/*
 * Saves a buffer by filling a temporary file and renaming it over the target, so a reader opens
 * either the old content or the complete new one.
 */
#include "shared/platform/fs/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vireloft::platform {

bool WritePrivateFileAtomically(const char* target, const void* bytes, size_t count) {
  if (target == nullptr) return false;
  std::string path(target);
  size_t slash = path.find_last_of('/');
  // Rename cannot cross filesystems, hence the target's own folder: "keys/a" gives
  // "keys/.keyXXXXXX", "a" gives "./.keyXXXXXX".
  std::string temp = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/.keyXXXXXX";
  // mkostemp creates the file with mode 0600.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  const char* data = static_cast<const char*>(bytes);
  size_t done = 0;
  while (ok && done < count) {
    ssize_t n = ::write(fd, data + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  // Synced before the rename, so the target's name never points at unsynced data.
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), target) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace vireloft::platform
