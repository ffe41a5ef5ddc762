// CXmlString::AppendTestData: a test template rendered with random data. It
// lives beside the template engine, which the XML topic cannot include.
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/template/template.h"
#include "shared/base/words/random_text.h"
#include "shared/base/xml/xml_string.h"

namespace vireloft {

namespace {

// The number after a token's name, or fallback when there is none.
int TokenNumber(const char* rest, int fallback) {
  while (*rest == ' ' || *rest == '\t') ++rest;
  if (*rest < '0' || *rest > '9') return fallback;
  long value = std::strtol(rest, nullptr, 10);
  // Zero and numbers of nine or more digits give the fallback, so with the positive fallbacks used
  // below the result is at least 1.
  return value > 0 && value < 100000000 ? int(value) : fallback;
}

// Moves token past the prefix only on a match, so a failed test leaves it intact for the next one.
bool TakePrefix(const char*& token, const char* prefix) {
  size_t length = std::strlen(prefix);
  if (std::strncmp(token, prefix, length) != 0) return false;
  token += length;
  return true;
}

}  // namespace

// Defined here because delete needs the complete CTemplate type.
void CXmlString::TemplateDeleter::operator()(CTemplate* test) const { delete test; }

void CXmlString::AppendTestData(const char* templatePath, CRandomText& generator) {
  if (templatePath == nullptr) return;
  // The loaded template is kept between calls and replaced only when the path differs.
  if (testTemplate_ == nullptr || testTemplate_->GetPath() != templatePath) {
    testTemplate_.reset(new CTemplate);
    testTemplate_->LoadFile(templatePath, nullptr);
  }
  CTemplate& test = *testTemplate_;
  for (int i = 0; i < test.GetLiteralCount(); ++i) {
    test.WriteLiteral(i, this);
    const char* token = test.GetTokenText(i);
    if (TakePrefix(token, "QVT_XML_TEST_TEXT")) {
      int words = TokenNumber(token, 50);
      // Varies the length by about 2 percent: 200 words give a spread of 4, so 196 to 204. Below
      // 50 words the spread is 0 and the count stays exact.
      int spread = words / 50;
      if (spread > 0) words += generator.Random() % (2 * spread + 1) - spread;
      // The generator is also the buffer for its text, so it is emptied before and after each use
      // to keep one token's words out of the next.
      generator.Empty();
      generator.Generate(words, 10, 0);
      Append(generator);
      generator.Empty();
    } else if (TakePrefix(token, "QVT_XML_TEST_NUMBER")) {
      int limit = TokenNumber(token, 999999);
      // Two draws are joined to reach beyond 15 bits. The limit itself is excluded, so the default
      // yields at most 999998.
      long value = ((long(generator.Random()) << 15) | generator.Random()) % limit;
      AppendFormat("%ld", value);
    } else if (TakePrefix(token, "QVT_XML_TEST_RANDWHITESPACE")) {
      if (generator.Random() % 100 < 5) {
        static const char kBlanks[] = "\r\n\t ";
        for (int n = generator.Random() % 10; n > 0; --n) AppendChar(kBlanks[generator.Random() % 4]);
      }
    } else if (TakePrefix(token, "QVT_XML_TEST_STRING")) {
      // Writes exactly the requested number of lower-case letters, 32 by default.
      for (int n = TokenNumber(token, 32); n > 0; --n) AppendChar(char('a' + generator.Random() % 26));
    }
  }
}

}  // namespace vireloft
