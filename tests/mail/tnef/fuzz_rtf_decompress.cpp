// Fuzz target for DecompressRtf: any compressed body decodes within its
// limits, whatever its header claims.
#include <cstdint>

#include "shared/mail/tnef/tnef_message.h"

using namespace vireloft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  CStrBuf out;
  bool ok = DecompressRtf(long(size), data, out);
  if (!ok && out.length != 0) __builtin_trap();
  if (out.length > long(size) * kMaxRtfExpansion) __builtin_trap();
  return 0;
}
