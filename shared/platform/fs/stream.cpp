#include "shared/platform/fs/stream.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

#include "shared/platform/env/env.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft::platform {
namespace {

struct Cookie {
  Env* env;
  int fd;
  FILE* stream = nullptr;
};

// Streams from OpenStream and their descriptors (fileno cannot see them).
CMutex g_streamsLock;
std::unordered_map<FILE*, int> g_streams GUARDED_BY(g_streamsLock);

ssize_t CookieRead(void* cookie, char* buffer, size_t size) {
  auto* c = static_cast<Cookie*>(cookie);
  for (;;) {
    ssize_t n = c->env->Read(c->fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// The C library treats a short count as an error, so the whole buffer goes
// out or the call fails (0, errno kept).
ssize_t CookieWrite(void* cookie, const char* bytes, size_t size) {
  auto* c = static_cast<Cookie*>(cookie);
  size_t done = 0;
  while (done < size) {
    ssize_t n = c->env->Write(c->fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return ssize_t(done);
    }
    done += size_t(n);
  }
  return ssize_t(done);
}

int CookieSeek(void* cookie, off64_t* offset, int whence) {
  auto* c = static_cast<Cookie*>(cookie);
  int64_t at = c->env->Seek(c->fd, *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int CookieClose(void* cookie) {
  auto* c = static_cast<Cookie*>(cookie);
  {
    CMutexLock lock(g_streamsLock);
    g_streams.erase(c->stream);
  }
  int rc = c->env->Close(c->fd);
  delete c;
  return rc == 0 ? 0 : -1;
}

// open(2) flags of an fopen mode; -1 for a mode that is not one.
int FlagsOfMode(const char* mode) {
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = 0;
      break;
    case 'w':
      flags = O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_CREAT | O_APPEND;
      break;
    default:
      return -1;
  }
  bool both = false;
  for (const char* p = mode + 1; *p != '\0'; ++p) {
    if (*p == '+') both = true;
    if (*p == 'x') flags |= O_EXCL;
  }
  if (both) return flags | O_RDWR;
  return flags | (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
}

}  // namespace

FILE* OpenStream(const char* path, const char* mode, uint32_t createMode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  int flags = FlagsOfMode(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  Env* env = Env::Current();
  int fd = env->Open(path, flags | O_CLOEXEC, createMode);
  if (fd < 0) return nullptr;
  // As fopen does, an appending stream starts at the end, so ftell tells the size.
  if ((flags & O_APPEND) != 0 && env->Seek(fd, 0, SEEK_END) < 0) {
    int saved = errno;
    env->Close(fd);
    errno = saved;
    return nullptr;
  }
  auto cookie = std::make_unique<Cookie>(Cookie{env, fd});
  cookie_io_functions_t functions{CookieRead, CookieWrite, CookieSeek, CookieClose};
  FILE* stream = ::fopencookie(cookie.get(), mode, functions);
  if (stream == nullptr) {
    int saved = errno;
    env->Close(fd);
    errno = saved;
    return nullptr;
  }
  // The stream owns the cookie from here; CookieClose deletes it.
  cookie.release()->stream = stream;
  CMutexLock lock(g_streamsLock);
  g_streams[stream] = fd;
  return stream;
}

int StreamDescriptor(FILE* stream) {
  CMutexLock lock(g_streamsLock);
  auto it = g_streams.find(stream);
  return it != g_streams.end() ? it->second : -1;
}

}  // namespace vireloft::platform
