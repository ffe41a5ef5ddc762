// Runs the charset converter for the iconv differential test. Reads requests
// "<from index> <to index> <hex bytes>" from stdin, one a line, and answers
// each with "<result code> <hex bytes>". Argument: the code table folder.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "shared/base/charset/charset_converter.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string ToHex(const char* bytes, int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  vireloft::CCharsetConverter converter;
  converter.SetEntityFlag(false);
  if (argc > 1) converter.SetTableFolder(argv[1]);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream fields(line);
    int from = 0;
    int to = 0;
    std::string hex;
    fields >> from >> to >> hex;
    std::string in = FromHex(hex);
    char* out = nullptr;
    int n = 0;
    int rc = converter.Convert(from, to, in.data(), static_cast<int>(in.size()), &out, &n);
    std::cout << rc << " " << ToHex(out, out != nullptr ? n : 0) << "\n" << std::flush;
    std::free(out);
  }
  return 0;
}
