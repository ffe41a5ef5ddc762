// Fuzz target of the charset decoders: the first two bytes choose the pair,
// the rest is converted; the Japanese routines and the UTF-8 character
// routines, and the decision of a body's charset, run over the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/base/charset/body_charset.h"
#include "shared/base/charset/charset_converter.h"
#include "shared/base/charset/japanese.h"
#include "shared/base/charset/utf8_chars.h"

#ifndef VIRELOFT_CODETABLES_DIR
#define VIRELOFT_CODETABLES_DIR "./codetables"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size < 2) return 0;
  static CCharsetConverter* converter = [] {
    auto* c = new CCharsetConverter();
    const char* folder = std::getenv("VIRELOFT_CODETABLES");
    c->SetTableFolder(folder != nullptr ? folder : VIRELOFT_CODETABLES_DIR);
    return c;
  }();
  int from = data[0] % kCharsetCount;
  int to = data[1] % kCharsetCount;
  converter->SetEntityFlag((data[0] & 0x80) != 0);
  const char* bytes = reinterpret_cast<const char*>(data + 2);
  int length = static_cast<int>(size - 2);
  char* out = nullptr;
  int outLength = 0;
  if (converter->Convert(from, to, bytes, length, &out, &outLength) == 0 && out != nullptr) {
    if (out[outLength] != '\0') std::abort();
  }
  std::free(out);

  std::string text(bytes, static_cast<size_t>(length));
  std::vector<char> japanese(JapaneseOutputSize(text.size()));
  for (int target = 0; target < 3; ++target) {
    if (ConvertJapanese(target, text.c_str(), japanese.data(), japanese.size(), 5) == -2) std::abort();
  }
  Utf8CharCount(text.c_str());
  std::vector<char> upper(text.size() + 1);
  ToUpperUtf8(upper.data(), text.c_str());
  CStrBuf line(text.c_str());
  CStrBuf reversed;
  ReverseVisualLine(&line, &reversed);
  CharsetOfXmlText(text.c_str());
  // The body's charset, decided with the bytes' own first line as the
  // HTTP charset, and the bytes read in it within a bound.
  const std::string http = text.substr(0, text.find('\n'));
  const BodyCharset charset = DecideBodyCharset(bytes, length, http.c_str());
  CStrBuf read;
  const int64_t bound = 4 * int64_t(length) + 16;
  if (AppendCharsetAsUtf8(charset, bytes, length, bound, read) && read.length > bound) std::abort();
  return 0;
}
