#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/directory/ldap_connection.h"

namespace vireloft {

class CDirectoryUser;

// The current entry of a directory client's last search; valid while that
// search result is held (until the next search or the client's end).
class CLdapEntry {
 public:
  explicit CLdapEntry(size_t position) : index(position) {}
  size_t index;
};

// A thin LDAP client for log-ins and user searches: one connection, one
// held search result walked through entry handles. Binds follow the
// connection's rules (a password only over TLS, loopback exempt) and every
// call is bounded by its time-outs. Results are 0 or negative with a text;
// passwords never reach a text. One thread per instance.
class CLdapDirectory {
 public:
  CLdapDirectory();
  virtual ~CLdapDirectory();
  CLdapDirectory(const CLdapDirectory&) = delete;
  CLdapDirectory& operator=(const CLdapDirectory&) = delete;

  // "ldap://host" for 389, "ldaps://host:636" for 636, else "ldap://host:port".
  int Connect(const char* host, long port, CStrBuf& error);
  int Initialize(const char* url, CStrBuf& error);
  // An empty DN binds anonymously (the configured search account's choice).
  int Bind(const char* dn, const char* password, CStrBuf& error);
  // scopeCode: 1 subtree, 2 one level, else base; attributes null: all.
  int Search(const char* base, int scopeCode, const char* filter, const CStringList* attributes,
             CStrBuf& error);
  int CountEntries() const;
  // Null without entries. NextEntry gives the same handle moved on, or
  // null (the handle freed) after the last entry.
  std::unique_ptr<CLdapEntry> FirstEntry();
  std::unique_ptr<CLdapEntry> NextEntry(std::unique_ptr<CLdapEntry> entry);
  int GetDn(const CLdapEntry* entry, CStrBuf& out) const;
  int GetAttributeNames(const CLdapEntry* entry, CStringList* names) const;
  // The text is emptied first; -1 past the last value.
  int GetValue(const CLdapEntry* entry, const char* name, CStrBuf& out, int position) const;
  // 0 when at least one value was appended to the emptied list.
  int GetValues(const CLdapEntry* entry, const char* name, CStringList* values) const;
  int SearchSync(const char* base, int scope, const char* filter, const std::vector<std::string>& attributes);
  int SimpleBind(const char* dn, const char* password);

  // Users of a subtree search as new records: 0, -1 with "No suitable users
  // found", or the first failure of Connect, Bind or Search.
  int FindUsers(const char* base, const char* host, long port, const char* bindDn, const char* bindPassword,
                const char* filter, std::vector<std::unique_ptr<CDirectoryUser>>* users, CStrBuf& error);
  // Binds as a user: 0, -1 or -3. An empty DN or password is refused before
  // any traffic, so a server that takes anonymous binds lets no one in.
  int Authenticate(const char* host, long port, const char* userDn, const char* password, CStrBuf& error);

  platform::CLdapConnection* Connection() { return connection_.get(); }

  int timeLimit = 600;
  int sizeLimit = 16777215;

  // Entries a search returns at most.
  static constexpr int kMaxSearchEntries = 50000;
  // Wait for unsolicited messages after a bind.
  static constexpr int kUnsolicitedWaitMs = 100;

 private:
  const platform::LdapEntry* EntryAt(const CLdapEntry* entry) const;

  std::unique_ptr<platform::CLdapConnection> connection_;
  std::vector<platform::LdapEntry> entries_;
};

}  // namespace vireloft
