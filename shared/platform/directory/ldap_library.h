#pragma once

#include <ldap.h>

#include <string>

namespace vireloft::platform {

// Every libldap and liblber function the directory code calls. The
// executable does not link them: the table is filled from libldap (which
// brings liblber and its TLS and SASL libraries) at the first directory
// operation, so a run that never talks to a directory never loads them.
#define VIRELOFT_LDAP_FUNCTIONS(X)   \
  X(ldap_initialize)                 \
  X(ldap_unbind_ext_s)               \
  X(ldap_set_option)                 \
  X(ldap_get_option)                 \
  X(ldap_err2string)                 \
  X(ldap_url_parse)                  \
  X(ldap_free_urldesc)               \
  X(ldap_start_tls_s)                \
  X(ldap_sasl_bind_s)                \
  X(ldap_search_ext)                 \
  X(ldap_result)                     \
  X(ldap_abandon_ext)                \
  X(ldap_msgfree)                    \
  X(ldap_get_dn)                     \
  X(ldap_first_attribute)            \
  X(ldap_next_attribute)             \
  X(ldap_get_values_len)             \
  X(ldap_value_free_len)             \
  X(ldap_memfree)                    \
  X(ldap_parse_result)               \
  X(ldap_create_page_control)        \
  X(ldap_parse_pageresponse_control) \
  X(ldap_control_find)               \
  X(ldap_control_free)               \
  X(ldap_controls_free)              \
  X(ldap_modify_ext_s)               \
  X(ldap_add_ext_s)                  \
  X(ldap_delete_ext_s)               \
  X(ldap_passwd_s)                   \
  X(ldap_str2dn)                     \
  X(ldap_dnfree)                     \
  X(ber_free)                        \
  X(ber_bvfree)                      \
  X(ber_bvdup)                       \
  X(ber_memfree)

// The table: one member per function, named as in ldap.h and lber.h.
struct LdapFunctions {
#define VIRELOFT_LDAP_MEMBER(name) decltype(&::name) name = nullptr;
  VIRELOFT_LDAP_FUNCTIONS(VIRELOFT_LDAP_MEMBER)
#undef VIRELOFT_LDAP_MEMBER
};

// The result a directory call gives when libldap cannot be loaded.
inline constexpr int kLdapLibraryMissing = LDAP_NOT_SUPPORTED;

// The table, loading libldap at the first call (once, any thread); nullptr
// when the library or one of its functions cannot be found.
const LdapFunctions* Ldap();
// Why the load failed; empty when libldap is loaded or not tried yet.
std::string LdapLoadError();
// libldap's text of a result code; without the library, the reason it
// could not be loaded.
std::string LdapResultText(int result);

// Tests only, while no other thread uses a directory: load the library named
// soname at the next directory call instead (nullptr: libldap again).
void SetLdapLibraryForTest(const char* soname);

}  // namespace vireloft::platform
