// Reads commands from stdin, one a line, and answers one line each:
//   P <text>          ParseDate: "<time> <zone minutes>"
//   T <text>          ParseDateText: "<time>"
//   F <time> <local>  "<RFC 822>|<ISO 8601>" of a local (1) or UTC (0) date
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "shared/base/time/date.h"
#include "shared/base/time/date_parse.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.size() < 2) {
      std::puts("?");
      continue;
    }
    const std::string arg = line.substr(2);
    if (line[0] == 'P') {
      int zone = 0;
      const int64_t time = vireloft::ParseDate(arg.c_str(), &zone);
      std::printf("%" PRId64 " %d\n", time, zone);
    } else if (line[0] == 'T') {
      std::printf("%" PRId64 "\n", vireloft::ParseDateText(arg.c_str()));
    } else if (line[0] == 'F') {
      char* end = nullptr;
      const int64_t time = std::strtoll(arg.c_str(), &end, 10);
      const bool local = std::strtol(end, nullptr, 10) != 0;
      const vireloft::CDate date(time, local);
      char rfc[vireloft::CDate::kBufferSize];
      char iso[vireloft::CDate::kBufferSize];
      date.FormatRfc822(rfc, sizeof(rfc));
      date.FormatIso8601(iso, sizeof(iso));
      std::printf("%s|%s\n", rfc, iso);
    } else {
      std::puts("?");
    }
  }
  return 0;
}
