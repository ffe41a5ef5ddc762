#pragma once

#include <cstdint>
#include <cstdio>

namespace vireloft::platform {

// C streams whose reads, writes, seeks and close go through the platform
// seam (Env::Current() at the time of the open), so that buffered file code
// sees the same faults a test injects into descriptor calls. mode is an
// fopen mode ("rb", "wb+", "ab", ...; 'x' refuses an existing file, 'e' is
// implied); files it creates get createMode less the umask. Null with errno
// set when the file cannot be opened. Thread-safe.
FILE* OpenStream(const char* path, const char* mode, uint32_t createMode = 0666);

// The descriptor under a stream from OpenStream, -1 for any other stream.
int StreamDescriptor(FILE* stream);

}  // namespace vireloft::platform
