// Fuzz target for the rule language: the input's first byte picks the default
// form, then the rule lines follow up to a line "--", and what follows is the
// text to match. Compiling, matching, writing rules back and compiling the
// BOOL expressions in every syntax must not crash, and the reported rule
// must be one the set can name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/patterns/bool_expression.h"
#include "shared/base/patterns/pattern_set.h"
#include "shared/base/text/str_buf.h"

using namespace vireloft;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

constexpr char kDefaults[] = {'#', '*', '-', '_', ':', ';', '=', '~', 'R', 'r', '%', '0'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 13) return 0;
  const char defaultCode = kDefaults[data[0] % sizeof(kDefaults)];
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = input.find("\n--\n");
  std::string rules = input.substr(0, split);
  std::string text = split == std::string::npos ? std::string("sample text") : input.substr(split + 4);

  CStringList lines;
  size_t from = 0;
  while (from <= rules.size()) {
    size_t to = rules.find('\n', from);
    if (to == std::string::npos) to = rules.size();
    std::string line = rules.substr(from, to - from);
    lines.AddCopy(line.c_str());
    from = to + 1;
  }

  CPatternSet set;
  CStrBuf errors;
  set.Compile(defaultCode, lines, errors);
  long index = -5;
  CStrBuf matched;
  CStrBuf subject(int(text.size()), text.data());
  int r = set.MatchStr(subject, &index, &matched);
  Require(r == 0 || r == 1 || r == -2);
  if (r == 0) {
    CStrBuf pattern;
    Require(set.GetRulePatternText(index, pattern) == 0);
    Require(std::strcmp(pattern.c_str(), matched.c_str()) == 0);
  } else {
    Require(index == -1);
  }
  auto written = set.ToStringList();
  Require(written->count == set.GetRuleCount());
  set.MemoryUsed();

  CBoolExpression compiler;
  AddPatternRuleNames(compiler);
  for (int i = 0; i < lines.count; ++i) {
    for (int syntax : {0, 1, 3}) {
      CBoolRule rule;
      if (compiler.Parse(lines.items[i], &rule, syntax, true, ' ', ' ') == 0) rule.Evaluate(text.c_str());
    }
  }
  return 0;
}
