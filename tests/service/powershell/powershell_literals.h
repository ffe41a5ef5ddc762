#pragma once

#include <string>
#include <vector>

namespace vireloft::testing {

// Reads PowerShell single-quoted literals the way the shell does: any of
// ' and U+2018..U+201B opens and closes one, and two in a row stand for one.
inline std::vector<std::string> Literals(const std::string& text) {
  auto quoteAt = [&](size_t i) -> size_t {
    if (i < text.size() && text[i] == '\'') return 1;
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      return 3;
    }
    return 0;
  };
  std::vector<std::string> literals;
  size_t i = 0;
  while (i < text.size()) {
    size_t q = quoteAt(i);
    if (q == 0) {
      ++i;
      continue;
    }
    i += q;
    std::string value;
    while (i < text.size()) {
      size_t close = quoteAt(i);
      if (close == 0) {
        value += text[i++];
        continue;
      }
      size_t next = quoteAt(i + close);
      if (next != 0) {  // doubled: one literal quote
        value += text.substr(i, close);
        i += close + next;
        continue;
      }
      i += close;
      break;
    }
    literals.push_back(value);
  }
  return literals;
}

}  // namespace vireloft::testing
