// Reads arbitrary bytes as an IP-location data file and as a range CSV;
// whatever is accepted keeps its ranges well formed.
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/net/iplocate/ip_locator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size > 1 << 20) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  IpCountryTable countries;
  CIpRangeTable ranges;
  std::string why;
  if (ParseIpLocationData(bytes, size, &countries, &ranges, &why) == 0) {
    for (const IpRange& r : ranges.Records())
      if (r.first > r.last || r.slot >= uint32_t(kIpCountrySlots)) __builtin_trap();
  }
  CIpLocator locator;
  locator.ImportCsvText(std::string_view(bytes, size));
  for (const IpRange& r : locator.ranges.Records())
    if (r.first > r.last || r.slot >= uint32_t(kIpCountrySlots) || locator.Country(int(r.slot)) == nullptr)
      __builtin_trap();
  int slot = 0;
  locator.Lookup(std::string(bytes, size < 32 ? size : 32).c_str(), &slot);
  return 0;
}
