// Reads HTML from standard input and writes what the feed sanitiser keeps
// of it to standard output.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "shared/base/html/sanitize.h"

int main() {
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  vireloft::CStrBuf out;
  vireloft::SanitizeFeedHtml(int(in.size()), in.data(), out);
  std::fwrite(out.c_str(), 1, size_t(out.length), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
