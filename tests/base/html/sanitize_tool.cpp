// Reads HTML from standard input and writes what the feed sanitiser keeps
// of it to standard output.
//   sanitize_tool --hex HEX  the HTML given in hexadecimal instead
//   sanitize_tool --batch    any of these runs, read from stdin (batch_requests.h)
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "shared/base/html/sanitize.h"
#include "tests/testutil/batch_requests.h"

namespace {

bool FromHex(const char* hex, std::string& out) {
  const size_t n = std::strlen(hex);
  if (n % 2 != 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    unsigned value = 0;
    if (std::sscanf(hex + i, "%2x", &value) != 1) return false;
    out += char(value);
  }
  return true;
}

int Run(int argc, char** argv) {
  std::string in;
  if (argc == 3 && std::strcmp(argv[1], "--hex") == 0) {
    if (!FromHex(argv[2], in)) return 2;
  } else if (argc == 1) {
    in.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    return 2;
  }
  vireloft::CStrBuf out;
  vireloft::SanitizeFeedHtml(int(in.size()), in.data(), out);
  std::fwrite(out.c_str(), 1, size_t(out.length), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--batch") == 0) return vireloft::testing::ServeBatch(argv[0], Run);
  return Run(argc, argv);
}
