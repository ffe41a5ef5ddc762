#include "shared/mail/users/directory_address.h"

#include <strings.h>

#include <cstring>

#include "shared/base/text/str_buf.h"
#include "shared/mail/address/email_address.h"

namespace vireloft {

namespace {

constexpr const char* kValueEnd = ", /\\";

// The first occurrence of a three-byte key ignoring case, or null.
const char* FindKey(const char* text, const char* key) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (strncasecmp(p, key, 3) == 0) return p;
  }
  return nullptr;
}

void AppendValue(CStrBuf& out, const char* value) {
  out.AppendBytes(static_cast<int>(std::strcspn(value, kValueEnd)), value);
}

}  // namespace

bool DnToAddress(const char* distinguishedName, CEmailAddress* address) {
  if (distinguishedName == nullptr || address == nullptr) return false;
  const char* cn = FindKey(distinguishedName, "CN=");
  if (cn == nullptr) return false;
  const char* dc = FindKey(distinguishedName, "DC=");
  if (dc == nullptr) return false;
  CStrBuf text;
  AppendValue(text, cn + 3);
  text.AppendChar('@');
  for (bool first = true; dc != nullptr; dc = FindKey(dc + 3, "DC="), first = false) {
    if (!first) text.AppendChar('.');
    AppendValue(text, dc + 3);
  }
  // Name parts that the address parser would read as something else
  // (comments, angle brackets, quotes) make no address.
  CEmailAddress parsed(text.c_str(), nullptr);
  if (parsed.GetAddress() == nullptr || std::strcmp(parsed.GetAddress(), text.c_str()) != 0) return false;
  address->Parse(text.c_str(), nullptr);
  return true;
}

}  // namespace vireloft
