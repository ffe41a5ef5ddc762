// Fuzz target for CRtfReader: any bytes convert, with a known result code and
// no more text than input.
#include <cstdint>

#include "shared/mail/rtf/rtf_reader.h"

using namespace vireloft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  CStrBuf text;
  text.AppendRaw(int(size), reinterpret_cast<const char*>(data));
  CRtfReader reader;
  reader.Convert(text);
  if (reader.ParseResult() < 0 || reader.ParseResult() > 7) __builtin_trap();
  if (text.length > int(size)) __builtin_trap();
  return 0;
}
