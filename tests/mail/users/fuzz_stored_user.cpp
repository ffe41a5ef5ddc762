// A stored user's text from the input: Decode, the getters, Encode; decoding
// the encoded text again gives the same fields.
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/mail/users/stored_user.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size > 100000) return 0;
  CStrBuf in;
  in.AppendBytes(int(size), reinterpret_cast<const char*>(data));
  CStoredUser user;
  user.Decode(in);
  user.GetField("u");
  user.GetLongField("logintime");
  user.IsActive();
  user.DirectoryKind();
  user.KeyText(0);
  user.AliasCount();
  user.GetSpamAliases(true);
  user.WhitelistCount();
  for (int i = 0; i < user.FieldCount(); ++i) {
    int nameLength = 0;
    user.GetFieldAt(i, &nameLength);
    user.GetFieldValueAt(i);
  }
  CStrBuf out;
  user.Encode(out);
  CStoredUser again;
  again.Decode(out);
  if (again.FieldCount() != user.FieldCount()) __builtin_trap();
  for (int i = 0; i < user.FieldCount(); ++i) {
    if (std::strcmp(again.GetFieldAt(i, nullptr), user.GetFieldAt(i, nullptr)) != 0) __builtin_trap();
  }
  return 0;
}
