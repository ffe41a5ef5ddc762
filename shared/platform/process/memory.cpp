#include "shared/platform/process/memory.h"

#include <malloc.h>

namespace vireloft::platform {

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace vireloft::platform
