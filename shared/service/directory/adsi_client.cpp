/*
 * Turns domain, host, port and account names into LDAP connections and uses them to check log-ins,
 * set a password, open or create objects and list users and mailboxes. LdapPath builds a path,
 * ParseLdapPath takes it apart, and the server is opened before BindDirectoryName logs in. The
 * log-in methods must read the naming context before they can look up an account, while the
 * listing methods leave opening and searching to CDirectorySearch. Outcomes are mostly reported
 * twice: as an HRESULT in *hr and as a coarser kAdsi code in the return value.
 */
#include "shared/service/directory/adsi_client.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/directory/ldap_library.h"
#include "shared/service/directory/directory_search.h"
#include "shared/service/directory/directory_user.h"
#include "shared/service/directory/ldap_escape.h"

namespace vireloft {

namespace {

using platform::CLdapConnection;
using platform::LdapEntry;

// The port alone chooses the scheme: ParseLdapPath writes "ldaps" for 636 and "ldap" for other
// ports, and a path without a port gets 389.
constexpr int kLdapsPort = 636;
constexpr int kLdapPort = 389;

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// connection must be the one whose call returned rc, since the text that goes with the code is
// taken from it.
HRESULT FromConnection(const CLdapConnection& connection, int rc) {
  return HresultFromLdap(rc, connection.LastText().c_str());
}

// Opens the server of a parsed path.
HRESULT OpenServer(CLdapConnection& connection, const std::string& url) {
  int rc = connection.Open(url);
  return rc == LDAP_SUCCESS ? S_OK : FromConnection(connection, rc);
}

// The account part of "DOMAIN\user" or "user@domain".
std::string AccountOf(const std::string& name) {
  size_t slash = name.rfind('\\');
  if (slash != std::string::npos) return name.substr(slash + 1);
  size_t at = name.find('@');
  return at != std::string::npos ? name.substr(0, at) : name;
}

// DNs of the entries whose account name is the given one.
HRESULT FindAccountDns(CLdapConnection& connection, const std::string& namingContext,
                       const std::string& account, std::vector<LdapEntry>* entries) {
  // The account is escaped in both places. Otherwise a name holding "*" or a parenthesis would
  // change what the filter matches instead of being compared as text.
  CStrBuf filter("(|(sAMAccountName=");
  AppendLdapFilterValue(filter, static_cast<int>(account.size()), account.data());
  filter.Append(")(uid=");
  AppendLdapFilterValue(filter, static_cast<int>(account.size()), account.data());
  filter.Append("))");
  // A limit of 2 is enough to tell one match from several. No match is still S_OK with an empty
  // list, so callers must check the number of entries.
  int rc = connection.Search(namingContext, LDAP_SCOPE_SUBTREE, filter.c_str(), {"cn"}, entries, 2);
  if (rc == LDAP_SIZELIMIT_EXCEEDED) return kHrLogonFailure;  // more than one: ambiguous
  return rc == LDAP_SUCCESS ? S_OK : FromConnection(connection, rc);
}

// The caller passes the code for rejected credentials, so one mapping serves both the
// administrator's bind and the user's. Codes not named here become kAdsiError.
int ResultOfBind(HRESULT hr, int logonFailure) {
  if (hr == S_OK) return kAdsiOk;
  if (hr == kHrLogonFailure) return logonFailure;
  if (hr == E_ADS_BAD_PATHNAME) return kAdsiInvalidPath;
  return kAdsiError;
}

// Adds "otherMailbox", "rfc822Mailbox" and the "SMTP:" proxy addresses.
void AddMailboxes(const CDirectorySearch& search, CDirectoryUser& user) {
  CStrBuf text;
  for (const char* column : {"otherMailbox", "rfc822Mailbox"}) {
    if (search.GetColumnText(column, text) == S_OK && !text.IsEmpty()) user.AddAddress(text.c_str());
  }
  std::vector<std::string> proxies;
  if (search.GetColumnValues("proxyAddresses", &proxies) != S_OK) return;
  // The comparison is exact in case: "SMTP:a" adds "a", while "smtp:b" and a bare "SMTP:" add
  // nothing.
  for (const std::string& proxy : proxies) {
    // "SMTP:" in capitals marks the primary address; "smtp:" ones are secondary.
    if (proxy.size() > 5 && proxy.compare(0, 5, "SMTP:") == 0) user.AddAddress(proxy.c_str() + 5);
  }
}

}  // namespace

// Host and domain are joined by a dot: "dc1" and "lab" with port 636 give the server part
// "dc1.lab:636". Port 0 means none is written, and with neither name the server is "localhost".
// The path ends in "/", so callers can append a DN or "RootDSE" directly.
void LdapPath(const char* domain, const char* host, int port, CStrBuf& out) {
  out.Set("LDAP://");
  if (!IsEmpty(domain)) {
    if (!IsEmpty(host)) {
      out.Append(host);
      out.Append(".");
    }
    out.Append(domain);
    if (port != 0) out.AppendFormat(":%d", port);
  } else if (!IsEmpty(host)) {
    out.Append(host);
    if (port != 0) out.AppendFormat(":%d", port);
  } else if (port != 0) {
    out.AppendFormat("localhost:%d", port);
  } else {
    out.Append("localhost");
  }
  out.Append("/");
}

// Splits at the first "/" after the scheme: server and port before it, DN after it, and no slash
// means an empty DN. *parts is written just on success, so a refused path leaves it as it was.
HRESULT ParseLdapPath(const char* path, LdapPathParts* parts) {
  if (path == nullptr || strncasecmp(path, "LDAP://", 7) != 0) return E_ADS_BAD_PATHNAME;
  const char* server = path + 7;
  const char* slash = strchr(server, '/');
  std::string hostPort = slash != nullptr ? std::string(server, slash) : std::string(server);
  std::string dn = slash != nullptr ? std::string(slash + 1) : std::string();
  if (hostPort.empty()) return E_ADS_BAD_PATHNAME;
  std::string host = hostPort;
  int port = kLdapPort;
  size_t colon = hostPort.rfind(':');
  if (colon != std::string::npos) {
    host = hostPort.substr(0, colon);
    std::string digits = hostPort.substr(colon + 1);
    // std::stoi throws on text without digits and on numbers too large for an int. Requiring one
    // to five digits rules out both, and the range check then rejects values such as 0 and 70000.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return E_ADS_BAD_PATHNAME;
    }
    port = std::stoi(digits);
    if (port < 1 || port > 65535) return E_ADS_BAD_PATHNAME;
  }
  // These characters would change the meaning of the URL assembled below. Brackets are among them,
  // so a bracketed IPv6 host is refused.
  if (host.empty() || host.find_first_of("/?#@[] ") != std::string::npos) {
    return E_ADS_BAD_PATHNAME;
  }
  // ADSI writes a "/" inside a DN as "\/"; other escapes belong to the DN.
  std::string baseDn;
  // Escapes are consumed in pairs: "a\/b" becomes "a/b", while "a\,b" keeps its backslash.
  // Stepping over the second character stops an escaped backslash from being read as the start of
  // another escape.
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\' && i + 1 < dn.size() && dn[i + 1] == '/') {
      baseDn += '/';
      ++i;
    } else if (dn[i] == '\\' && i + 1 < dn.size()) {
      baseDn += dn.substr(i, 2);
      ++i;
    } else {
      baseDn += dn[i];
    }
  }
  // In LDAP the root entry has the empty DN, so the ADSI name for it is translated.
  if (strcasecmp(baseDn.c_str(), "RootDSE") == 0) baseDn.clear();
  parts->url = (port == kLdapsPort ? "ldaps://" : "ldap://") + host + ":" + std::to_string(port);
  parts->baseDn = baseDn;
  return S_OK;
}

// "((cn=a))" becomes "(cn=a)". "((a=1)(b=2))" stays, because without its outer pair it would be
// two filters side by side. Null gives an empty text.
void CleanLdapFilter(const char* filter, CStrBuf& out) {
  std::string text = filter != nullptr ? filter : "";
  // Strip an outer pair while what stays is still one parenthesised filter.
  while (text.size() >= 4 && text[0] == '(' && text[1] == '(' && text.back() == ')' &&
         text[text.size() - 2] == ')') {
    std::string inner = text.substr(1, text.size() - 2);
    int depth = 0;
    bool single = true;
    for (size_t i = 0; i < inner.size(); ++i) {
      // An escaped character is skipped with its backslash, so an escaped parenthesis does not
      // count towards the depth.
      if (inner[i] == '\\') {
        ++i;
        continue;
      }
      if (inner[i] == '(') ++depth;
      // Depth 0 before the last character means that the first parenthesis closes early, so the
      // outer pair is needed.
      if (inner[i] == ')' && --depth == 0 && i + 1 != inner.size()) single = false;
      if (depth < 0) single = false;
    }
    if (!single || depth != 0) break;
    text = inner;
  }
  out.Set(text.c_str());
}

void FormLogonName(const char* user, const char* adminUser, const char* namingContext, CStrBuf& out) {
  out.Empty();
  const char* name = user != nullptr ? user : "";
  if (strpbrk(name, "\\@=") != nullptr) {
    out.Set(name);
    return;
  }
  const char* adminSlash = adminUser != nullptr ? strchr(adminUser, '\\') : nullptr;
  if (adminSlash != nullptr) {
    out.AppendBytes(static_cast<int>(adminSlash - adminUser), adminUser);
  } else if (namingContext != nullptr) {
    // ",DC=" becomes "." and the leading "DC=" goes.
    std::string context = namingContext;
    std::string dns;
    size_t position = 0;
    while (position < context.size()) {
      size_t comma = context.find(',', position);
      std::string part =
          context.substr(position, comma == std::string::npos ? std::string::npos : comma - position);
      // Parts that do not start with "DC=" are passed over, so "OU=x,DC=lab" gives "lab". The
      // length test leaves out a "DC=" without a value, which would add an empty label.
      if (part.size() > 3 && strncasecmp(part.c_str(), "DC=", 3) == 0) {
        if (!dns.empty()) dns += '.';
        dns += part.substr(3);
      }
      if (comma == std::string::npos) break;
      position = comma + 1;
    }
    out.Set(dns.c_str());
  }
  out.Append("\\");
  out.Append(name);
}

// A base search on the empty DN reads the server's root entry. defaultNamingContext is preferred;
// a server without it is taken by the first of its namingContexts, which may be one of several.
// *namingContext is set just on success.
HRESULT ReadNamingContext(CLdapConnection& connection, std::string* namingContext) {
  std::vector<LdapEntry> entries;
  int rc = connection.Search("", LDAP_SCOPE_BASE, "(objectClass=*)",
                             {"defaultNamingContext", "namingContexts"}, &entries, 1);
  if (rc != LDAP_SUCCESS) return FromConnection(connection, rc);
  if (entries.empty()) return E_ADS_PROPERTY_NOT_FOUND;
  for (const char* name : {"defaultNamingContext", "namingContexts"}) {
    const std::vector<std::string>* values = entries[0].Find(name);
    if (values != nullptr && !values->empty()) {
      *namingContext = (*values)[0];
      return S_OK;
    }
  }
  return E_ADS_PROPERTY_NOT_FOUND;
}

// Binds the name as given first and looks up a DN just when the server rejects the name's syntax.
// Any other outcome of the first bind is final, so a wrong password does not start a search.
// lookup, when given, must already be bound with enough rights to search.
HRESULT BindDirectoryName(CLdapConnection& connection, const std::string& url, const std::string& name,
                          const std::string& password, const std::string& namingContext,
                          CLdapConnection* lookup) {
  if (name.empty()) {
    int rc = connection.Bind("", "");
    return rc == LDAP_SUCCESS ? S_OK : FromConnection(connection, rc);
  }
  // A bare name is refused before the bind, since it is neither a DN nor a name with a domain.
  if (name.find('=') == std::string::npos && name.find('\\') == std::string::npos &&
      name.find('@') == std::string::npos) {
    return kHrMissingDomainPart;
  }
  int rc = connection.Bind(name, password);
  if (rc != LDAP_INVALID_DN_SYNTAX ||
      (name.find('\\') == std::string::npos && name.find('@') == std::string::npos)) {
    return rc == LDAP_SUCCESS ? S_OK : FromConnection(connection, rc);
  }
  // The server takes only DNs: find the account's entry and bind that.
  CLdapConnection anonymous;
  CLdapConnection* searcher = lookup;
  std::string context = namingContext;
  // Without a lookup connection the search runs on a second, anonymous one to the same server, so
  // that server has to allow anonymous searches.
  if (searcher == nullptr) {
    HRESULT hr = OpenServer(anonymous, url);
    if (hr != S_OK) return hr;
    rc = anonymous.Bind("", "");
    if (rc != LDAP_SUCCESS) return FromConnection(anonymous, rc);
    searcher = &anonymous;
  }
  if (context.empty()) {
    HRESULT hr = ReadNamingContext(*searcher, &context);
    if (hr != S_OK) return hr;
  }
  std::vector<LdapEntry> entries;
  HRESULT hr = FindAccountDns(*searcher, context, AccountOf(name), &entries);
  if (hr != S_OK) return hr;
  // No match and several matches are reported like a wrong password, and no guess is made among
  // several entries.
  if (entries.size() != 1) return kHrLogonFailure;
  hr = OpenServer(connection, url);
  if (hr != S_OK) return hr;
  // Finding the entry proves nothing about the user; this bind with the entry's DN is what tests
  // the password.
  rc = connection.Bind(entries[0].dn, password);
  return rc == LDAP_SUCCESS ? S_OK : FromConnection(connection, rc);
}

int CAdsiClient::Load() {
  loaded_ = platform::Ldap() != nullptr;
  return loaded_ ? 0 : -1;
}

// The reverse of the step in ParseLdapPath that turns "\/" into "/": a DN "CN=a/b" is appended as
// "CN=a\/b".
void AppendDnToPath(const std::string& dn, CStrBuf& path) {
  for (char c : dn) {
    if (c == '/') path.AppendChar('\\');
    path.AppendChar(c);
  }
}

HRESULT CAdsiClient::OpenObject(const WideChar* path, const char* user, const char* password,
                                AdsInterface kind, std::unique_ptr<CDirectoryObject>* object) {
  CStrBuf text;
  WideToUtf8(path, text);
  return OpenObject(text.c_str(), user, password, kind, object);
}

// *object is emptied first, so it stays null on each failure. On success the new object takes over
// the shared connection, which remains open and bound for its later calls.
HRESULT CAdsiClient::OpenObject(const char* path, const char* user, const char* password, AdsInterface kind,
                                std::unique_ptr<CDirectoryObject>* object) {
  object->reset();
  LdapPathParts parts;
  HRESULT hr = ParseLdapPath(path, &parts);
  if (hr != S_OK) return hr;
  auto connection = std::make_shared<CLdapConnection>();
  hr = OpenServer(*connection, parts.url);
  if (hr == S_OK) {
    // No user: no password either, the bind is anonymous.
    bool anonymous = IsEmpty(user);
    hr = BindDirectoryName(*connection, parts.url, anonymous ? "" : user,
                           anonymous || password == nullptr ? "" : password, "", nullptr);
  }
  if (hr != S_OK) return hr;
  std::vector<LdapEntry> entries;
  // "1.1" is the LDAP way to ask for no attributes: the search just checks that the entry exists
  // and can be read by this user.
  int rc = connection->Search(parts.baseDn, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"}, &entries, 1);
  if (rc != LDAP_SUCCESS) return FromConnection(*connection, rc);
  if (entries.empty()) return kHrNoSuchObject;
  *object = std::make_unique<CDirectoryObject>(std::move(connection), parts.baseDn, kind);
  return S_OK;
}

HRESULT CAdsiClient::CreateDirectoryObject(const char* containerPath, const char* user, const char* password,
                                           const char* relativeName, int count,
                                           const AdsAttributeInfo* attributes) {
  std::unique_ptr<CDirectoryObject> container;
  HRESULT hr = OpenObject(containerPath, user, password, AdsInterface::kContainer, &container);
  if (hr != S_OK) return hr;
  return container->CreateDSObject(relativeName, count, attributes);
}

// Logs in as administrator, or anonymously without one, reads the naming context and then binds as
// the user on a connection of its own. *path is updated along the way: it holds the RootDSE path
// until the naming context is known, so after an early failure it shows what was tried.
int CAdsiClient::AuthenticateUser(const char* domain, const char* host, int port, const char* adminUser,
                                  const char* adminPassword, const char* user, const char* userPassword,
                                  HRESULT* hr, CStrBuf* path) {
  *hr = S_OK;
  // An empty password would make an unauthenticated bind, which proves nothing.
  if (IsEmpty(userPassword) || IsEmpty(user)) {
    *hr = kHrLogonFailure;
    return kAdsiUserLogonFailure;
  }
  // A named administrator needs a password for the same reason. No administrator at all is allowed
  // and leads to an anonymous bind.
  if (!IsEmpty(adminUser) && IsEmpty(adminPassword)) {
    *hr = kHrLogonFailure;
    return kAdsiAdminLogonFailure;
  }
  CStrBuf rootPath;
  LdapPath(domain, host, port, rootPath);
  rootPath.Append("RootDSE");
  if (path != nullptr) path->Set(rootPath.c_str());
  LdapPathParts parts;
  *hr = ParseLdapPath(rootPath.c_str(), &parts);
  if (*hr != S_OK) return kAdsiInvalidPath;
  CLdapConnection admin;
  *hr = OpenServer(admin, parts.url);
  if (*hr == S_OK) {
    *hr = BindDirectoryName(admin, parts.url, adminUser != nullptr ? adminUser : "",
                            adminPassword != nullptr ? adminPassword : "", "", nullptr);
  }
  if (*hr != S_OK) return ResultOfBind(*hr, kAdsiAdminLogonFailure);
  std::string namingContext;
  *hr = ReadNamingContext(admin, &namingContext);
  if (*hr != S_OK) return kAdsiError;
  // The user binds to the server the administrator reached, port included.
  std::string serverPart(rootPath.c_str(), rootPath.length - strlen("RootDSE"));
  if (path != nullptr) {
    path->Set(serverPart.c_str());
    path->Append(namingContext.c_str());
  }
  CStrBuf logonName;
  // Has to follow ReadNamingContext, because a bare user name may take its domain from the naming
  // context.
  FormLogonName(user, adminUser, namingContext.c_str(), logonName);
  // Binding the user on admin would replace the administrator's identity, which the DN lookup may
  // still need.
  CLdapConnection userConnection;
  *hr = OpenServer(userConnection, parts.url);
  if (*hr == S_OK) {
    *hr = BindDirectoryName(userConnection, parts.url, logonName.c_str(), userPassword, namingContext,
                            IsEmpty(adminUser) ? nullptr : &admin);
  }
  if (*hr == kHrMissingDomainPart) *hr = kHrLogonFailure;
  return ResultOfBind(*hr, kAdsiUserLogonFailure);
}

// Sets newPassword on the account found for userName, so a successful call changes the directory.
// The administrator's log-in is tested by the bind; the user's old password is not asked for.
int CAdsiClient::TestLogins(const char* domain, const char* host, const char* adminUser,
                            const char* adminPassword, const char* userName, const char* newPassword,
                            HRESULT* hr) {
  *hr = S_OK;
  // Unlike AuthenticateUser, this needs a named administrator with a password, and an anonymous
  // bind is not tried.
  if (IsEmpty(adminUser) || IsEmpty(adminPassword)) {
    *hr = kHrLogonFailure;
    return kAdsiAdminLogonFailure;
  }
  if (IsEmpty(userName) || IsEmpty(newPassword)) {
    *hr = kHrLogonFailure;
    return kAdsiUserLogonFailure;
  }
  CStrBuf rootPath;
  LdapPath(domain, host, 0, rootPath);
  rootPath.Append("RootDSE");
  LdapPathParts parts;
  *hr = ParseLdapPath(rootPath.c_str(), &parts);
  if (*hr != S_OK) return kAdsiError;
  CLdapConnection admin;
  *hr = OpenServer(admin, parts.url);
  if (*hr == S_OK) *hr = BindDirectoryName(admin, parts.url, adminUser, adminPassword, "", nullptr);
  if (*hr == kHrLogonFailure) return kAdsiAdminLogonFailure;
  if (*hr != S_OK) return kAdsiError;
  std::string namingContext;
  *hr = ReadNamingContext(admin, &namingContext);
  if (*hr != S_OK) return kAdsiError;
  std::vector<LdapEntry> entries;
  *hr = FindAccountDns(admin, namingContext, AccountOf(userName), &entries);
  // An account that is not found counts as a user log-on failure, as an ambiguous one does. The
  // check also guards the uses of entries[0] below.
  if (*hr == S_OK && entries.size() != 1) *hr = kHrLogonFailure;
  if (*hr == kHrLogonFailure) return kAdsiUserLogonFailure;
  if (*hr != S_OK) return kAdsiError;
  const std::vector<std::string>* cn = entries[0].Find("cn");
  // The entry's cn, or its DN without one, is printed and flushed before the password change is
  // tried, so the output names the account even if that step fails.
  printf("User: %s\n", cn != nullptr && !cn->empty() ? (*cn)[0].c_str() : entries[0].dn.c_str());
  fflush(stdout);
  int rc = admin.SetPassword(entries[0].dn, newPassword);
  *hr = rc == LDAP_SUCCESS ? S_OK : FromConnection(admin, rc);
  return rc == LDAP_SUCCESS ? kAdsiOk : kAdsiError;
}

// Adds to users without clearing it. Rows with an account name become full users unless the
// account is disabled; other rows are listed by cn with their mailboxes alone.
int CAdsiClient::ListDirectoryUsers(const char* domain, const char* host, const char* user,
                                    const char* password, const char* filter,
                                    std::vector<std::unique_ptr<CDirectoryUser>>* users, CStrBuf& message,
                                    HRESULT* hr) {
  CDirectorySearch search;
  int rc = search.Open(this, domain, host, user, password, nullptr, message, hr);
  if (rc != kAdsiOk) return rc;
  search.SetColumns(15, kDirectoryColumns);
  if (search.Execute(filter, hr) != kAdsiOk) return kAdsiSearchFailure;
  constexpr struct {
    const char* column;
    const char* property;
  } kProperties[] = {{"telephoneNumber", "phone"}, {"physicalDeliveryOfficeName", "office"},
                     {"mobile", "mobile"},         {"title", "title"},
                     {"department", "dept"},       {"company", "company"}};
  // A bit of userAccountControl: 514 is 512 + 2 and marks a disabled account, while 512 is an
  // ordinary enabled one.
  constexpr long kAccountDisabled = 2;
  for (HRESULT step = search.FirstRow(); step == S_OK; step = search.NextRow()) {
    // Declared inside the loop, so a column missing from this row is empty instead of holding the
    // previous row's text.
    CStrBuf cn, description, mail, dn, account, text;
    search.GetColumnText("cn", cn);
    search.GetColumnText("description", description);
    search.GetColumnText("mail", mail);
    search.GetColumnText("distinguishedName", dn);
    if (search.GetColumnText("samAccountName", account) == S_OK && !account.IsEmpty()) {
      auto entry = std::make_unique<CDirectoryUser>(account.c_str(), cn.c_str(), dn.c_str(),
                                                    description.c_str(), mail.c_str());
      AddMailboxes(search, *entry);
      for (const auto& p : kProperties) {
        if (search.GetColumnText(p.column, text) == S_OK) entry->AddAttribute(p.property, text.c_str());
      }
      if (search.GetColumnText("userAccountControl", text) == S_OK &&
          (strtol(text.c_str(), nullptr, 10) & kAccountDisabled) != 0) {
        // The entry is still owned by this pass of the loop, so skipping the row also frees it.
        continue;
      }
      users->push_back(std::move(entry));
    } else {
      // A contact or a group: listed under its cn.
      auto entry = std::make_unique<CDirectoryUser>(cn.c_str(), cn.c_str(), nullptr, nullptr, nullptr);
      AddMailboxes(search, *entry);
      users->push_back(std::move(entry));
    }
  }
  return kAdsiOk;
}

// Adds the mail address of each row that has both an account name and a non-empty mail. Other rows
// are passed over, and the search's message is not handed to the caller.
int CAdsiClient::EnumerateMailboxes(const char* domain, const char* host, const char* user,
                                    const char* password, CStringList* mailboxes, HRESULT* hr) {
  CDirectorySearch search;
  CStrBuf message;
  int rc = search.Open(this, domain, host, user, password, nullptr, message, hr);
  if (rc != kAdsiOk) return rc;
  search.SetColumns(15, kDirectoryColumns);
  if (search.Execute("(msExchMailboxGuid=*)", hr) != kAdsiOk) return kAdsiSearchFailure;
  // Shared by the rows, so the text is used just after a read that returned S_OK.
  CStrBuf account, mail;
  for (HRESULT step = search.FirstRow(); step == S_OK; step = search.NextRow()) {
    if (search.GetColumnText("samAccountName", account) != S_OK || account.IsEmpty()) continue;
    if (search.GetColumnText("mail", mail) == S_OK && !mail.IsEmpty()) mailboxes->AddCopy(mail.c_str());
  }
  return kAdsiOk;
}

// Walks the rows and compares DNs here, ignoring case, instead of asking the server for one entry.
// An unknown DN is no error: the result is kAdsiOk with mail empty, so callers must test mail.
int CAdsiClient::FindMailOfDn(const char* domain, const char* host, const char* user, const char* password,
                              const char* dn, CStrBuf& mail, HRESULT* hr) {
  mail.Empty();
  CDirectorySearch search;
  CStrBuf message;
  int rc = search.Open(this, domain, host, user, password, nullptr, message, hr);
  if (rc != kAdsiOk) return rc;
  search.SetColumns(15, kDirectoryColumns);
  if (search.Execute(nullptr, hr) != kAdsiOk) return kAdsiSearchFailure;
  CStrBuf rowDn;
  for (HRESULT step = search.FirstRow(); step == S_OK; step = search.NextRow()) {
    if (search.GetColumnText("distinguishedName", rowDn) != S_OK ||
        strcasecmp(rowDn.c_str(), dn != nullptr ? dn : "") != 0) {
      continue;
    }
    // The first non-empty column wins, in this order. mail is emptied after each miss, so nothing
    // is left in it when none of the three holds an address.
    for (const char* column : {"mail", "otherMailbox", "rfc822Mailbox"}) {
      if (search.GetColumnText(column, mail) == S_OK && !mail.IsEmpty()) break;
      mail.Empty();
    }
    break;
  }
  return kAdsiOk;
}

}  // namespace vireloft
