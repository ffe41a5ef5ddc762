/*
 * Closes owned descriptors and streams, the former through the current Env.
 */
#include "shared/platform/handles/handles.h"

#include "shared/platform/env/env.h"

namespace vireloft::platform {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) Env::Current()->Close(fd_);
  fd_ = fd;
}

bool UniqueFd::Close() {
  // Released first, so the destructor cannot close the same number again.
  int fd = Release();
  return fd < 0 || Env::Current()->Close(fd) == 0;
}

bool CloseFile(UniqueFile& file) {
  FILE* stream = file.release();
  return stream == nullptr || std::fclose(stream) == 0;
}

}  // namespace vireloft::platform
