/*
 * Keeps one process-wide table of libldap functions, filled on demand and handed out by Ldap(), or
 * null when loading fails. Result texts come from the same table, with the load error as fallback.
 */
#include "shared/platform/directory/ldap_library.h"

#include "shared/platform/loader/lazy_library.h"

namespace vireloft::platform {

namespace {

constexpr const char* kLdapLibrary = "libldap-2.5.so.0";

LdapFunctions ldapFunctions;

CLazyLibrary& LdapLibrary() {
  // Each listed name becomes its symbol string paired with the address of its table member, so a
  // function added to the list needs no change here.
  static CLazyLibrary library(kLdapLibrary, {
#define VIRELOFT_LDAP_SYMBOL(name) {#name, &ldapFunctions.name},
                                                VIRELOFT_LDAP_FUNCTIONS(VIRELOFT_LDAP_SYMBOL)
#undef VIRELOFT_LDAP_SYMBOL
                                            });
  return library;
}

}  // namespace

const LdapFunctions* Ldap() { return LdapLibrary().Load() ? &ldapFunctions : nullptr; }

std::string LdapLoadError() { return LdapLibrary().Error(); }

std::string LdapResultText(int result) {
  const LdapFunctions* ldap = Ldap();
  if (ldap == nullptr) return "directory library not available (" + LdapLoadError() + ")";
  const char* text = ldap->ldap_err2string(result);
  return text != nullptr ? text : "";
}

void SetLdapLibraryForTest(const char* soname) {
  LdapLibrary().SetNameForTest(soname != nullptr ? soname : kLdapLibrary);
}

}  // namespace vireloft::platform
