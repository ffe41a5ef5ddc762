// Bytes through the directory text functions: paths and filters never
// crash, the filter escape equals libldap's, a DN value escaped here reads
// back unchanged as one RDN value, and a user DN keeps its common name.
#include <ldap.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/service/directory/adsi_client.h"
#include "shared/service/directory/directory_user.h"
#include "shared/service/directory/ldap_escape.h"

namespace {

// The first RDN value of dn, or false when dn does not parse or has a
// multi-valued first RDN.
bool FirstValue(const char* dn, std::string* value, int* rdnCount) {
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || parsed == nullptr) {
    return false;
  }
  bool ok = parsed[0] != nullptr && parsed[0][0] != nullptr && parsed[0][1] == nullptr;
  if (ok) value->assign(parsed[0][0]->la_value.bv_val, parsed[0][0]->la_value.bv_len);
  *rdnCount = 0;
  while (parsed[*rdnCount] != nullptr) ++*rdnCount;
  ldap_dnfree(parsed);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size > 4096) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string text(bytes.c_str());  // up to the first NUL

  LdapPathParts parts;
  ParseLdapPath(text.c_str(), &parts);
  CStrBuf cleaned;
  CleanLdapFilter(text.c_str(), cleaned);
  if (static_cast<size_t>(cleaned.length) > text.size()) __builtin_trap();
  CStrBuf logon;
  FormLogonName(text.c_str(), "EX\\admin", "DC=a,DC=b", logon);
  FormLogonName(text.c_str(), "", text.c_str(), logon);

  CStrBuf ours;
  AppendLdapFilterValue(ours, static_cast<int>(bytes.size()), bytes.data());
  berval in{bytes.size(), bytes.data()};
  berval theirs{};
  if (ldap_bv2escaped_filter_value(&in, &theirs) == 0) {
    if (std::string(ours.c_str(), static_cast<size_t>(ours.length)) !=
        std::string(theirs.bv_val, theirs.bv_len)) {
      __builtin_trap();
    }
    ber_memfree(theirs.bv_val);
  }
  for (int i = 0; i < ours.length; ++i) {
    if (strchr("()*", ours.data[i]) != nullptr || ours.data[i] == '\0') __builtin_trap();
  }

  if (!bytes.empty()) {
    CStrBuf dn("cn=");
    AppendLdapDnValue(dn, static_cast<int>(bytes.size()), bytes.data());
    dn.Append(",dc=x");
    std::string value;
    int rdns = 0;
    if (!FirstValue(dn.c_str(), &value, &rdns) || value != bytes || rdns != 2) __builtin_trap();
  }
  if (!text.empty()) {
    CStrBuf userDn;
    BuildUserDn(text.c_str(), "example.test", userDn);
    std::string value;
    int rdns = 0;
    if (!FirstValue(userDn.c_str(), &value, &rdns) || value != text || rdns != 3) __builtin_trap();
  }
  return 0;
}
