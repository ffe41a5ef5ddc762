#pragma once

#include <ldap.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/platform/directory/ldap_library.h"

namespace vireloft::platform {

// Limits every directory connection works under, shared by the ADSI layer and
// the LDAP client: a peer that never answers or floods us is cut off here.
struct LdapLimits {
  static constexpr int kNetworkTimeoutSeconds = 10;  // TCP connect
  static constexpr int kCallTimeoutSeconds = 15;     // each request, whole answer
  static constexpr int kMaxEntries = 20000;          // entries kept per search
  static constexpr int kMaxValueBytes = 1 << 20;     // larger values are dropped
  static constexpr int kPageSize = 20000;            // paged results (RFC 2696)
};

// Owning wrappers of libldap's handles (freed through the loaded table).
struct LdapHandleDeleter {
  void operator()(LDAP* ld) const;
};
struct LdapMessageDeleter {
  void operator()(LDAPMessage* message) const;
};
struct BerElementDeleter {
  void operator()(BerElement* ber) const;
};
struct BerValuesDeleter {
  void operator()(berval** values) const;
};
struct LdapStringDeleter {
  void operator()(char* text) const;
};
struct LdapControlDeleter {
  void operator()(LDAPControl* control) const;
};
struct LdapControlsDeleter {
  void operator()(LDAPControl** controls) const;
};
using LdapHandle = std::unique_ptr<LDAP, LdapHandleDeleter>;
using LdapMessagePtr = std::unique_ptr<LDAPMessage, LdapMessageDeleter>;
using BerElementPtr = std::unique_ptr<BerElement, BerElementDeleter>;
using BerValuesPtr = std::unique_ptr<berval*, BerValuesDeleter>;
using LdapStringPtr = std::unique_ptr<char, LdapStringDeleter>;
using LdapControlPtr = std::unique_ptr<LDAPControl, LdapControlDeleter>;
using LdapControlsPtr = std::unique_ptr<LDAPControl*, LdapControlsDeleter>;

// One entry of a search answer; texts are the server's bytes (UTF-8).
struct LdapEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;

  // Values of an attribute (name compared ignoring ASCII case); null when absent.
  const std::vector<std::string>* Find(const std::string& name) const;
};

// One change of a modify or add.
struct LdapChange {
  int operation = LDAP_MOD_REPLACE;  // LDAP_MOD_ADD, LDAP_MOD_REPLACE or LDAP_MOD_DELETE
  std::string attribute;
  std::vector<std::string> values;
};

// A connection to one directory server, protocol version 3, referrals never
// chased, every call bounded by LdapLimits. A bind that carries a password goes
// over ldaps:// or after StartTLS with the server's certificate and host name
// verified; only a loopback server may receive it in clear when StartTLS fails
// (a test switch takes that exemption away). Results are libldap's codes (0
// success); the last one and its text stay for the caller. Passwords are never
// kept or put into a text. One thread at a time.
class CLdapConnection {
 public:
  CLdapConnection() = default;
  CLdapConnection(const CLdapConnection&) = delete;
  CLdapConnection& operator=(const CLdapConnection&) = delete;

  // url: "ldap://host:port" or "ldaps://host:port". No traffic yet. Loads
  // libldap the first time: kLdapLibraryMissing when it cannot, with the
  // reason in LastText.
  int Open(const std::string& url);
  // Simple bind; an empty dn and password bind anonymously.
  int Bind(const std::string& dn, const std::string& password);
  // scope: LDAP_SCOPE_BASE, _ONELEVEL or _SUBTREE; attributes empty: all.
  // Entries beyond maxEntries are not read; the search is abandoned there.
  int Search(const std::string& base, int scope, const std::string& filter,
             const std::vector<std::string>& attributes, std::vector<LdapEntry>* entries,
             int maxEntries = LdapLimits::kMaxEntries);
  int Modify(const std::string& dn, const std::vector<LdapChange>& changes);
  int Add(const std::string& dn, const std::vector<LdapChange>& attributes);
  int Delete(const std::string& dn);
  // Password Modify extended operation (RFC 3062) on another user's entry.
  int SetPassword(const std::string& userDn, const std::string& newPassword);
  // Waits up to milliseconds for an unsolicited notification (message id 0):
  // -1 when the session failed, the result code of a bind answer that came,
  // else 0.
  int WaitUnsolicited(int milliseconds);

  bool IsOpen() const { return ld_ != nullptr; }
  // Whether the session runs over TLS (ldaps:// or after StartTLS).
  bool IsEncrypted() const { return encrypted_; }
  int LastResult() const { return lastResult_; }
  // libldap's text of the last result plus the server's diagnostic message.
  const std::string& LastText() const { return lastText_; }

  // Test switch: false refuses clear binds to loopback servers as well.
  static void SetLoopbackClearBindAllowed(bool allowed);
  static bool IsLoopbackHost(const std::string& host);

 private:
  int Connect();
  int Finish(int result);

  LdapHandle ld_;
  std::string url_;
  std::string host_;
  bool secureScheme_ = false;
  bool encrypted_ = false;
  int lastResult_ = LDAP_SUCCESS;
  std::string lastText_;
  const LdapFunctions* ldap_ = nullptr;  // set by Open; never null while ld_ is set
};

}  // namespace vireloft::platform
