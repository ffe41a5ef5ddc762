// Fuzz target for the regular expressions: the input is a pattern, a NUL and
// a subject. Compiling, finding, substituting and replacing must not crash,
// and a reported match must lie inside the subject.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/text/regex.h"
#include "shared/base/text/str_buf.h"

using namespace vireloft;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string pattern = input.substr(0, split);
  std::string subject = split == std::string::npos ? std::string() : input.substr(split + 1);
  subject = subject.c_str();  // the subject is a C string

  for (int caseSensitive = 0; caseSensitive < 2; caseSensitive++) {
    CRegex re;
    if (re.Compile(pattern.c_str()) == nullptr) {
      Require(re.Find(subject.c_str()) == -1);
      return 0;
    }
    re.caseSensitive = caseSensitive;
    int offset = re.Find(subject.c_str());
    if (offset >= 0) {
      Require(size_t(offset) <= subject.size());
      Require(size_t(offset) + size_t(re.MatchLength()) <= subject.size());
      Require(std::strlen(re.MatchText()) == size_t(re.MatchLength()));
      char* out = re.Substitute("<&\\1\\9\\\\>");
      Require(out != nullptr);
      std::free(out);
    }
    CStrBuf text(subject.c_str());
    text.RegexReplace(pattern.c_str(), "[\\0]", caseSensitive != 0);
    Require(int(std::strlen(text.c_str())) <= text.length);
  }
  return 0;
}
