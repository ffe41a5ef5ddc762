/*
 * Appends a value to an LDAP filter or DN byte by byte and escapes what would otherwise be read as
 * syntax. The counted forms do the work, while the text forms measure the string and append
 * nothing for null. All stop at the first failed append and return its negative result, which
 * leaves the part already written in the buffer.
 */
#include "shared/service/directory/ldap_escape.h"

#include <cstring>

namespace vireloft {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool FilterNeedsEscape(unsigned char c) {
  return c >= 0x80 || c < 0x20 || c == 0x7f || c == '(' || c == ')' || c == '*' || c == '\\';
}

int AppendHex(CStrBuf& out, unsigned char c) {
  // The high half of the byte comes first: "*" is 0x2A and gives "\2A".
  char escaped[3] = {'\\', kHex[c >> 4], kHex[c & 0x0f]};
  return out.AppendBytes(3, escaped);
}

}  // namespace

int AppendLdapFilterValue(CStrBuf& out, int count, const char* bytes) {
  for (int i = 0; i < count; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    int rc = FilterNeedsEscape(c) ? AppendHex(out, c) : out.AppendChar(static_cast<char>(c));
    if (rc < 0) return rc;
  }
  return 0;
}

int AppendLdapFilterValue(CStrBuf& out, const char* text) {
  return text == nullptr ? 0 : AppendLdapFilterValue(out, static_cast<int>(strlen(text)), text);
}

int AppendLdapDnValue(CStrBuf& out, int count, const char* bytes) {
  for (int i = 0; i < count; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    int rc = 0;
    if (c < 0x20 || c >= 0x7f) {
      rc = AppendHex(out, c);
    } else if (strchr("\"+,;<>\\=", c) != nullptr || (i == 0 && (c == ' ' || c == '#')) ||
               (i == count - 1 && c == ' ')) {
      char escaped[2] = {'\\', static_cast<char>(c)};
      rc = out.AppendBytes(2, escaped);
    } else {
      rc = out.AppendChar(static_cast<char>(c));
    }
    if (rc < 0) return rc;
  }
  return 0;
}

int AppendLdapDnValue(CStrBuf& out, const char* text) {
  return text == nullptr ? 0 : AppendLdapDnValue(out, static_cast<int>(strlen(text)), text);
}

}  // namespace vireloft
