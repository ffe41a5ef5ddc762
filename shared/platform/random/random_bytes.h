#pragma once

#include <cstddef>

namespace vireloft::platform {

// Fills buffer with bytes from the kernel's cryptographic generator
// (getrandom); false when it cannot, never falling back to a weaker source.
// Thread-safe.
bool RandomBytes(void* buffer, size_t size);

}  // namespace vireloft::platform
