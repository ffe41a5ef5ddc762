// Bytes as values through the PowerShell quoting and the subject filter:
// a value that is accepted comes back from a reader of PowerShell literals
// as exactly one literal holding the value.
#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/service/powershell/powershell.h"

namespace {

// ' and U+2018..U+201B open and close a literal; two in a row stand for one.
std::vector<std::string> Literals(const std::string& text) {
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
      if (next != 0) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size > 4096) return 0;
  std::string value(reinterpret_cast<const char*>(data), size);
  value = value.c_str();  // a C string ends at the first NUL
  CStrBuf out;
  if (AppendPowerShellLiteral(out, value.c_str()) == 0) {
    std::vector<std::string> literals = Literals(std::string(out.c_str(), out.length));
    if (literals.size() != 1 || literals[0] != value) __builtin_trap();
  }
  if (value.find(')') == std::string::npos) {
    CStringList rules;
    std::string rule = "sub(" + value + ")";
    rules.AddCopy(rule.c_str());
    CStrBuf filter;
    if (RulesToShellFilter(rules, filter, "Subject", false) == 1) {
      std::vector<std::string> literals = Literals(std::string(filter.c_str(), filter.length));
      if (literals.size() != 1 || literals[0] != "*" + value + "*") __builtin_trap();
    }
  }
  return 0;
}
