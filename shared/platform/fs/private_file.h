#pragma once

#include <cstddef>

namespace vireloft::platform {

// Writes a secret (a private key) to a new file beside target with mode
// 0600 from its creation on, syncs it and renames it over target; the
// target ends with mode 0600 whatever it had. False on any failure, with
// nothing left behind.
bool WritePrivateFileAtomically(const char* target, const void* bytes, size_t count);

}  // namespace vireloft::platform
