#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/wide_str.h"
#include "shared/platform/directory/ldap_connection.h"
#include "shared/service/directory/adsi_errors.h"
#include "shared/service/directory/adsi_object.h"

namespace vireloft {

class CDirectoryUser;
class CStrBuf;
class CStringList;

// "LDAP://" plus host.domain, host or "localhost", ":port" when not 0, "/".
void LdapPath(const char* domain, const char* host, int port, CStrBuf& out);

// An "LDAP://host[:port]/DN" path split for libldap: the server URL
// ("ldaps://" for port 636) and the base DN with ADSI's "\/" unescaped.
struct LdapPathParts {
  std::string url;
  std::string baseDn;
};
// S_OK, or E_ADS_BAD_PATHNAME for another provider or a malformed path.
HRESULT ParseLdapPath(const char* path, LdapPathParts* parts);

// Drops redundant outer parentheses: "((a=b))" gives "(a=b)".
void CleanLdapFilter(const char* filter, CStrBuf& out);

// The log-in name of a user: as given when it holds "\", "@" or "=";
// otherwise the administrator's domain part, or the naming context as a DNS
// name, a "\" and the user.
void FormLogonName(const char* user, const char* adminUser, const char* namingContext, CStrBuf& out);

// The directory client: log-ins and administration over LDAP. Each call opens
// its own connections and closes them before it returns. Passwords are never
// logged, kept or shown. One thread per instance. The log-in calls are
// virtual so that their users can be tested without a domain.
class CAdsiClient {
 public:
  CAdsiClient() = default;
  virtual ~CAdsiClient() = default;
  CAdsiClient(const CAdsiClient&) = delete;
  CAdsiClient& operator=(const CAdsiClient&) = delete;

  // 0 when libldap is loaded (at the first call); -1 when it cannot be
  // (platform::LdapLoadError says why).
  virtual int Load();

  // Binds the entry of an "LDAP://host[:port]/DN" path: anonymously with an
  // empty user, else with the user's name and password (over TLS). The HRESULT
  // of the bind; object receives the entry.
  HRESULT OpenObject(const WideChar* path, const char* user, const char* password, AdsInterface kind,
                     std::unique_ptr<CDirectoryObject>* object);
  HRESULT OpenObject(const char* path, const char* user, const char* password, AdsInterface kind,
                     std::unique_ptr<CDirectoryObject>* object);
  // Adds the object relativeName (an escaped RDN) below the container with
  // the given attributes in one add.
  HRESULT CreateDirectoryObject(const char* containerPath, const char* user, const char* password,
                                const char* relativeName, int count, const AdsAttributeInfo* attributes);

  // Exchange organisation settings. Common arguments: the directory server
  // (domain, host), the administrator's login, the index of the Exchange
  // server (-1: the one named like this host) and message, which collects the
  // failures. Results: 0 done; -1 a write failed or an object did not open;
  // -2 no Exchange server; -4 an object did not open or a read failed; -5 a
  // search failed or a container is missing; -10 the server is not found or
  // the journal recipient not fully written; -12 several servers, none local.
  int FindExchangeServers(const char* domain, const char* host, const char* user, const char* password,
                          CStringList* dns, CStringList* names, CStrBuf& message);
  int GetExchangeVersion(const char* domain, const char* host, const char* user, const char* password,
                         int index, CStrBuf& serial, int* version, CStrBuf& message);
  int GetJournalRecipient(const char* domain, const char* host, const char* user, const char* password,
                          int index, CStrBuf& recipient, long* heuristics, CStrBuf& message);
  // Written on every mailbox store and "heuristics" 512 on the server; after a
  // failed write the stores get their old values back.
  int SetJournalRecipient(const char* domain, const char* host, const char* user, const char* password,
                          int index, const char* recipient, CStrBuf& message);
  int GetExchangeBindings(const char* domain, const char* host, const char* user, const char* password,
                          int index, int virtualServer, CStringList* bindings, CStrBuf& message);
  int SetExchangeBindings(const char* domain, const char* host, const char* user, const char* password,
                          int index, int virtualServer, const char* binding, CStrBuf& message);
  int GetExchangeSmartHost(const char* domain, const char* host, const char* user, const char* password,
                           int index, int virtualServer, CStrBuf& smartHost, int* type, CStrBuf& message);
  // An empty smartHost disables the framework's connector; it never makes one.
  int SetExchangeSmartHost(const char* domain, const char* host, const char* user, const char* password,
                           int index, int type, int virtualServer, const char* smartHost, CStrBuf& message);
  int CreateSendConnector(const char* domain, const char* host, const char* user, const char* password,
                          const char* name, const char* addressSpace, const char* smartHost,
                          CStrBuf& message);
  int ListOrganizationalUnits(const char* domain, const char* host, const char* user, const char* password,
                              CStringList* dns, CStrBuf& message);
  // Every mailbox store of the organisation, bound; stores that do not bind
  // are named in message and left out.
  int OpenMailboxStores(const char* domain, const char* host, const char* user, const char* password,
                        const char* serverDn, const char* serverName,
                        std::vector<std::unique_ptr<CDirectoryObject>>* stores, CStrBuf& message);
  int FindConfigObjects(const char* domain, const char* host, const char* user, const char* password,
                        const char* category, CStringList* names, CStringList* dns, CStrBuf& message);

  // 0, -1, -7, -8 or -13; path receives the path bound last.
  virtual int AuthenticateUser(const char* domain, const char* host, int port, const char* adminUser,
                               const char* adminPassword, const char* user, const char* userPassword,
                               HRESULT* hr, CStrBuf* path);
  // Sets the named user's password as the administrator: 0, -1, -7 or -8.
  virtual int TestLogins(const char* domain, const char* host, const char* adminUser,
                         const char* adminPassword, const char* userName, const char* newPassword,
                         HRESULT* hr);

  // IIS is not available on this platform: every IIS operation answers -2
  // without touching anything, and the IIS root never binds.
  int CreateVirtualDirectory(int site, const char* name, const char* physicalPath, CStrBuf& message,
                             int accessFlags);
  int RemoveVirtualDirectory(int site, const char* name, const char* physicalPath, int accessFlags,
                             CStrBuf& message);
  int SetSmtpSmartHost(int instance, const char* host, uint16_t* previousType, CStrBuf* previousHost);
  int GetSmtpSmartHost(int instance, uint16_t* type, CStrBuf* host);
  int SetSmtpLocalBinding(int instance, CStringList* previousBindings);
  int GetSmtpBindings(int instance, CStringList* bindings);
  bool CanBindIisRoot();

  // Users, contacts and groups of the domain (disabled accounts left out),
  // appended to users: 0, -5, -8 or a failure of CDirectorySearch::Open.
  int ListDirectoryUsers(const char* domain, const char* host, const char* user, const char* password,
                         const char* filter, std::vector<std::unique_ptr<CDirectoryUser>>* users,
                         CStrBuf& message, HRESULT* hr);
  // The "mail" of every mailbox account: 0, -5, -8 or an Open failure.
  int EnumerateMailboxes(const char* domain, const char* host, const char* user, const char* password,
                         CStringList* mailboxes, HRESULT* hr);
  // The mail address of the entry with that DN; empty when none matches.
  int FindMailOfDn(const char* domain, const char* host, const char* user, const char* password,
                   const char* dn, CStrBuf& mail, HRESULT* hr);

 private:
  bool loaded_ = false;
};

// 1 when IIS is installed (registry), else 0; version gets its version text
// and message why automatic configuration is not possible.
int CheckIisAutoconfigure(CStrBuf& version, CStrBuf& message);
// Only IIS objects have methods to call: not implemented here.
HRESULT InvokeDispatchMethod(void* object, const char* method);
// Values of a multi-valued property as a new list, each trimmed of ":;\r\n "
// at both ends; answers the count.
int VariantArrayToList(const CAdsiValue& value, std::unique_ptr<CStringList>* list);

// Put one value; on failure "Failed to put field ..." goes to message.
HRESULT PutStringProperty(CDirectoryObject& object, const char* name, const char* value, CStrBuf& message);
HRESULT PutIntProperty(CDirectoryObject& object, const char* name, long value, CStrBuf& message);

// "LDAP://host[:port]/" plus a DN, "/" inside it written "\/".
void AppendDnToPath(const std::string& dn, CStrBuf& path);

// Binds a connection with a log-in name as the directory layer understands it
// (empty: anonymous; a DN; "DOMAIN\user" or "user@domain", looked up by
// account name when the server does not take them). lookup, when given, is
// a bound connection to search with. Answers an HRESULT.
HRESULT BindDirectoryName(platform::CLdapConnection& connection, const std::string& url,
                          const std::string& name, const std::string& password,
                          const std::string& namingContext, platform::CLdapConnection* lookup);

// The naming context of a bound server: "defaultNamingContext" of RootDSE,
// else its first "namingContexts". S_OK or an HRESULT.
HRESULT ReadNamingContext(platform::CLdapConnection& connection, std::string* namingContext);

}  // namespace vireloft
