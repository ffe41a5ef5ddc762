// Fuzz target for the field parser. The first byte picks the separators,
// the rest is the text. Every field must lie inside the text, start no
// earlier than the one before it, and survive a loan and an own copy; the
// look-ups must answer in range.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/base/text/field_parser.h"

using namespace vireloft;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

struct Separators {
  const char* nameValue;
  const char* fields;
  const char* continuation;
};

constexpr Separators kForms[] = {
    {":", "\r\n", " \t"}, {"=", "&", nullptr}, {": ", "\n", "\t"}, {"=", ";,", " "}, {"==", "&", "&"},
};

void CheckFields(const CFieldParser& parser) {
  const char* previous = nullptr;
  for (int i = 0; i < parser.fieldCount; ++i) {
    const char* field = parser.fields[i];
    Require(field != nullptr);
    Require(field >= parser.data && field <= parser.data + parser.length);
    Require(previous == nullptr || field > previous);
    Require(field + std::strlen(field) <= parser.data + parser.length);
    previous = field;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  const Separators& form = kForms[data[0] % (sizeof kForms / sizeof kForms[0])];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  CFieldParser parser(1);
  parser.SetText(int(text.size()), text.data());
  parser.Parse(form.nameValue, form.fields, form.continuation);
  CheckFields(parser);
  const bool binary = text.find('\0') != std::string::npos;  // a NUL may cut a field short
  for (int i = 0; i < parser.fieldCount; ++i) {
    Require(binary || std::strstr(parser.fields[i], form.nameValue) != nullptr);
    int found = parser.FindField(parser.fields[i], -1, 0, nullptr, 0);
    Require(found >= 0 && found <= i);
  }

  // the same text lent, parsed in place and then copied
  std::vector<char> lent(text.begin(), text.end());
  lent.push_back('\0');
  CFieldParser borrower(0);
  borrower.LendBuffer(int(lent.size()), int(text.size()), lent.data());
  borrower.Parse(form.nameValue, form.fields, form.continuation);
  Require(borrower.fieldCount == parser.fieldCount);
  std::vector<std::string> before;
  for (int i = 0; i < borrower.fieldCount; ++i) before.emplace_back(borrower.fields[i]);
  Require(borrower.MakeOwnCopy() == 0);
  std::fill(lent.begin(), lent.end(), 'x');
  CheckFields(borrower);
  for (int i = 0; i < borrower.fieldCount; ++i) Require(before[size_t(i)] == borrower.fields[i]);

  size_t nameLength = borrower.fieldCount > 0 ? std::strcspn(borrower.fields[0], form.nameValue) : 0;
  if (borrower.fieldCount > 0 && borrower.fields[0][nameLength] != '\0') {
    std::string name(borrower.fields[0], nameLength + 1);
    int index = borrower.RemoveNamed(name.c_str(), int(name.size()), 1);
    Require(index >= 0 && index < borrower.fieldCount && borrower.fields[index] == nullptr);
    borrower.Sort(false);
    Require(borrower.fields[borrower.fieldCount - 1] == nullptr);
  }

  CFieldParser tokens(2);
  tokens.SetText(int(text.size()), text.data());
  tokens.SplitTokens(form.fields);
  CheckFields(tokens);
  for (int i = 0; i < tokens.fieldCount; ++i) Require(tokens.fields[i][0] != '\0');
  return 0;
}
