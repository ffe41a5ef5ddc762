// Options of a token: "QVT_NAME[a,"b,c",d]".
#include <cstring>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/template/template.h"

namespace vireloft {

// Turns the bracketed part of a token into a list of options and checks that a token has enough of
// them. GetTokenOptions looks the token up by index, splits its text with SplitTokenOptions and
// passes the list to the caller, or writes an HTML comment and answers null. For example,
// [a,"b,c",d] gives a, then b,c, then d.
std::unique_ptr<CStringList> SplitTokenOptions(const char* token) {
  if (token == nullptr) return nullptr;
  const char* p = std::strchr(token, '[');
  if (p == nullptr) return nullptr;
  ++p;
  const char* end = std::strstr(p, "?>");
  if (end == nullptr) end = p + std::strlen(p);
  auto list = std::make_unique<CStringList>();
  std::string option;
  bool quoted = false;
  auto flush = [&]() {
    if (!option.empty()) list->AddCopy(option.c_str());
    option.clear();
  };
  for (; p < end; ++p) {
    char c = *p;
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ',' || c == ']')) {
      flush();
    } else {
      option.push_back(c);
    }
  }
  flush();
  return list;
}

std::unique_ptr<CStringList> CTemplate::GetTokenOptions(int index, int required, CStrBuf* output) const {
  std::unique_ptr<CStringList> options = SplitTokenOptions(GetTokenText(index));
  // A token without options meets a requirement of none: no comment then.
  int found = options ? options->count : 0;
  // With required 0 a token without a bracket also answers null, but silently, so null alone does
  // not mean an error.
  if (required < 0 || found >= required) return options;
  if (output != nullptr) {
    output->Append("<!-- Token: '");
    output->Append(GetTokenText(index));
    output->AppendFormat("' is missing required options (%ld) -->", long(required));
  }
  return nullptr;
}

}  // namespace vireloft
