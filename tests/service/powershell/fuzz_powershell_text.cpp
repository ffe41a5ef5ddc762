// Bytes as values through the PowerShell quoting and the subject filter:
// a value that is accepted comes back from a reader of PowerShell literals
// as exactly one literal holding the value.
#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/service/powershell/powershell.h"
#include "tests/service/powershell/powershell_literals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size > 4096) return 0;
  std::string value(reinterpret_cast<const char*>(data), size);
  value = value.c_str();  // a C string ends at the first NUL
  CStrBuf out;
  if (AppendPowerShellLiteral(out, value.c_str()) == 0) {
    std::vector<std::string> literals = vireloft::testing::Literals(std::string(out.c_str(), out.length));
    if (literals.size() != 1 || literals[0] != value) __builtin_trap();
  }
  if (value.find(')') == std::string::npos) {
    CStringList rules;
    std::string rule = "sub(" + value + ")";
    rules.AddCopy(rule.c_str());
    CStrBuf filter;
    if (RulesToShellFilter(rules, filter, "Subject", false) == 1) {
      std::vector<std::string> literals =
          vireloft::testing::Literals(std::string(filter.c_str(), filter.length));
      if (literals.size() != 1 || literals[0] != "*" + value + "*") __builtin_trap();
    }
  }
  if (value.empty() || value.back() != ')') {
    // a rule without its form: the whole rule as one literal
    CStringList rules;
    rules.AddCopy(value.c_str());
    CStrBuf filter;
    if (RulesToShellFilter(rules, filter, "Subject", false) == 1) {
      std::vector<std::string> literals =
          vireloft::testing::Literals(std::string(filter.c_str(), filter.length));
      if (literals.size() != 1 || literals[0] != value) __builtin_trap();
    }
  }
  return 0;
}
