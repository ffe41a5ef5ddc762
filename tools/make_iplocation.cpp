// Builds an IP-location data file from a range CSV, so that an installation
// can serve its own data to the update thread.
// Usage: vireloft-iplocation <ranges.csv> [output]; the output defaults to
// data/iplocation.dat. CSV lines are seven quoted columns: first address,
// last address (decimal), registry, date, two-letter code, three-letter
// code, country name; other lines are skipped.
#include <cstdio>

#include "shared/net/iplocate/ip_locator.h"

int main(int argc, char** argv) {
  using namespace vireloft;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <ranges.csv> [output, default data/iplocation.dat]\n", argv[0]);
    return 2;
  }
  const char* output = argc == 3 ? argv[2] : "data/iplocation.dat";
  CIpLocator locator;
  const int imported = locator.ImportCsv(argv[1]);
  if (imported != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1],
                 imported == kIpLocatorNoFile ? "missing or empty" : "no usable line");
    return 1;
  }
  if (locator.Save(output) != 0) {
    std::fprintf(stderr, "%s: could not be written\n", output);
    return 1;
  }
  std::printf("%s: %zu ranges\n", output, locator.ranges.Count());
  return 0;
}
