// Arbitrary answers through the whois record parser: no crash, no read past
// the text, and a type is always set.
#include <cstdint>
#include <string>

#include "shared/net/whois/whois_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  vireloft::CWhoisRecord record;
  int layout = record.Parse(text.c_str());
  if (layout < 0 || layout > 7 || record.registrantType.IsEmpty()) __builtin_trap();
  return 0;
}
