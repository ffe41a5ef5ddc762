/*
 * Runs LDAP log-ins and user searches over one owned connection. The order is Connect or
 * Initialize, then Bind, then Search, and then a walk with FirstEntry and NextEntry; FindUsers and
 * Authenticate run their whole sequence themselves. The last result is held in entries_, and an
 * entry handle is no more than an index into it. SimpleBind and SearchSync return raw LDAP codes,
 * which Bind and Search turn into -1 and a text.
 */
#include "shared/service/directory/ldap_directory.h"

#include <ldap.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "shared/platform/directory/ldap_library.h"
#include "shared/service/directory/directory_user.h"

namespace vireloft {

namespace {

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

const char* Scheme(long port) { return port == 636 ? "ldaps" : "ldap"; }

// The order of the names is their priority. An attribute that exists with an empty first value
// counts as missing, so the next name is tried.
void FirstValueOf(const CLdapDirectory& directory, const CLdapEntry* entry,
                  std::initializer_list<const char*> names, CStrBuf& out) {
  for (const char* name : names) {
    if (directory.GetValue(entry, name, out, 0) == 0 && out.length > 0) return;
  }
  out.Empty();
}

void StripSmtp(CStrBuf& text) { text.StripPrefix(5, "smtp:", false); }

}  // namespace

CLdapDirectory::CLdapDirectory() : connection_(std::make_unique<platform::CLdapConnection>()) {}

// The connection's handle unbinds when it is freed.
CLdapDirectory::~CLdapDirectory() = default;

int CLdapDirectory::Connect(const char* host, long port, CStrBuf& error) {
  CStrBuf url;
  if (port == 389) {
    url.Format("ldap://%s", host != nullptr ? host : "");
  } else {
    url.Format("%s://%s:%ld", Scheme(port), host != nullptr ? host : "", port);
  }
  return Initialize(url.c_str(), error);
}

int CLdapDirectory::Initialize(const char* url, CStrBuf& error) {
  // Cleared before the connection is opened, so that a failed open does not leave entries of the
  // previous server to be read.
  entries_.clear();
  const int rc = connection_->Open(url != nullptr ? url : "");
  if (rc != LDAP_SUCCESS) {
    error.Set(platform::LdapResultText(rc).c_str());
    return -1;
  }
  if (!connection_->IsOpen()) {
    error.Set("LDAP not initialized");
    return -1;
  }
  return 0;
}

// Returns the raw code. After a good bind the result of the wait for unsolicited messages takes
// its place, so a nonzero answer there makes Bind fail too.
int CLdapDirectory::SimpleBind(const char* dn, const char* password) {
  const int rc = connection_->Bind(dn != nullptr ? dn : "", password != nullptr ? password : "");
  if (rc != LDAP_SUCCESS) return rc;
  return connection_->WaitUnsolicited(kUnsolicitedWaitMs);
}

int CLdapDirectory::Bind(const char* dn, const char* password, CStrBuf& error) {
  const int rc = SimpleBind(dn, password);
  if (rc == 0) return 0;
  // The text is made from the result code alone, which keeps the DN and the password out of it.
  error.Format("LDAP Bind failure: %s", platform::LdapResultText(rc).c_str());
  return -1;
}

int CLdapDirectory::SearchSync(const char* base, int scope, const char* filter,
                               const std::vector<std::string>& attributes) {
  entries_.clear();
  // The smallest of the three limits wins: with sizeLimit at its default of 16777215,
  // kMaxSearchEntries caps the search at 50000 or the platform limit caps it lower. A negative
  // sizeLimit is raised to 0 below.
  const int limit = std::min({kMaxSearchEntries, sizeLimit, platform::LdapLimits::kMaxEntries});
  return connection_->Search(base != nullptr ? base : "", scope, filter != nullptr ? filter : "", attributes,
                             &entries_, std::max(limit, 0));
}

int CLdapDirectory::Search(const char* base, int scopeCode, const char* filter, const CStringList* attributes,
                           CStrBuf& error) {
  if (!connection_->IsOpen()) {
    error.Set("LDAP not initialized");
    return -1;
  }
  std::vector<std::string> names;
  for (int i = 0; attributes != nullptr && i < attributes->count; ++i) {
    const char* name = attributes->GetAt(i);
    // Empty names are dropped. If none is left, the search runs just as it does with a null list.
    if (!IsEmpty(name)) names.emplace_back(name);
  }
  const int scope = scopeCode == 1   ? LDAP_SCOPE_SUBTREE
                    : scopeCode == 2 ? LDAP_SCOPE_ONELEVEL
                                     : LDAP_SCOPE_BASE;
  const int rc = SearchSync(base, scope, filter, names);
  if (rc == LDAP_SUCCESS) return 0;
  error.Set(platform::LdapResultText(rc).c_str());
  return -1;
}

int CLdapDirectory::CountEntries() const { return static_cast<int>(entries_.size()); }

std::unique_ptr<CLdapEntry> CLdapDirectory::FirstEntry() {
  if (entries_.empty()) return nullptr;
  return std::make_unique<CLdapEntry>(0);
}

std::unique_ptr<CLdapEntry> CLdapDirectory::NextEntry(std::unique_ptr<CLdapEntry> entry) {
  // With three entries, the handle at index 2 gives 3 >= 3 and the walk ends. The handle is then
  // freed with the parameter that owns it.
  if (entry == nullptr || entry->index + 1 >= entries_.size()) return nullptr;
  ++entry->index;
  return entry;
}

// The range check covers a handle that is older than a smaller result: it gives null instead of
// reading past the end. An old handle whose index still fits reads the new result.
const platform::LdapEntry* CLdapDirectory::EntryAt(const CLdapEntry* entry) const {
  if (entry == nullptr || entry->index >= entries_.size()) return nullptr;
  return &entries_[entry->index];
}

int CLdapDirectory::GetDn(const CLdapEntry* entry, CStrBuf& out) const {
  const platform::LdapEntry* e = EntryAt(entry);
  if (e == nullptr) return -1;
  out.Assign(static_cast<int>(e->dn.size()), e->dn.data());
  return 0;
}

int CLdapDirectory::GetAttributeNames(const CLdapEntry* entry, CStringList* names) const {
  const platform::LdapEntry* e = EntryAt(entry);
  if (e == nullptr || names == nullptr || e->attributes.empty()) return -1;
  // The names are added to whatever the list already holds; unlike GetValues, this does not empty
  // it first.
  for (const auto& attribute : e->attributes) names->AddCopy(attribute.first.c_str());
  return 0;
}

int CLdapDirectory::GetValue(const CLdapEntry* entry, const char* name, CStrBuf& out, int position) const {
  out.Empty();
  const platform::LdapEntry* e = EntryAt(entry);
  if (e == nullptr || IsEmpty(name) || position < 0) return -1;
  const std::vector<std::string>* values = e->Find(name);
  if (values == nullptr || static_cast<size_t>(position) >= values->size()) return -1;
  const std::string& value = (*values)[position];
  // The length is passed along, so the value does not end at its first zero byte. GetValues hands
  // over plain C strings, which do end there.
  out.Assign(static_cast<int>(value.size()), value.data());
  return 0;
}

int CLdapDirectory::GetValues(const CLdapEntry* entry, const char* name, CStringList* values) const {
  if (values == nullptr) return -1;
  values->FreeItems();
  const platform::LdapEntry* e = EntryAt(entry);
  if (e == nullptr || IsEmpty(name)) return -1;
  const std::vector<std::string>* found = e->Find(name);
  if (found == nullptr) return -1;
  for (const std::string& value : *found) values->AddCopy(value.c_str());
  return values->count > 0 ? 0 : -1;
}

int CLdapDirectory::FindUsers(const char* base, const char* host, long port, const char* bindDn,
                              const char* bindPassword, const char* filter,
                              std::vector<std::unique_ptr<CDirectoryUser>>* users, CStrBuf& error) {
  int rc = Connect(host, port, error);
  if (rc == 0) rc = Bind(bindDn, bindPassword, error);
  if (rc == 0) rc = Search(base, 1, filter, nullptr, error);
  if (rc != 0) return rc;
  // The failure is set in advance and withdrawn at the first entry with an account name. A result
  // that is empty, or has only entries without such a name, therefore keeps it.
  rc = -1;
  error.Set("No suitable users found");
  if (users == nullptr) return rc;
  users->clear();
  CStrBuf dn, account, display, description, mail, address;
  CStringList values;
  for (std::unique_ptr<CLdapEntry> entry = FirstEntry(); entry != nullptr;
       entry = NextEntry(std::move(entry))) {
    GetDn(entry.get(), dn);
    FirstValueOf(*this, entry.get(), {"samAccountName", "mailNickName", "uid", "cn"}, account);
    if (account.length == 0) continue;
    // The buffers are shared by all turns of the loop. GetValue empties its target first, so an
    // entry without the attribute does not inherit the text of the one before.
    GetValue(entry.get(), "cn", display, 0);
    GetValue(entry.get(), "description", description, 0);
    GetValue(entry.get(), "mail", mail, 0);
    StripSmtp(mail);
    rc = 0;
    error.Empty();
    auto user = std::make_unique<CDirectoryUser>(account.c_str(), display.c_str(), dn.c_str(),
                                                 description.c_str(), mail.c_str());
    auto addAddress = [&user](CStrBuf& text) {
      StripSmtp(text);
      if (text.length > 0) user->AddAddress(text.c_str());
    };
    // Each value of otherMailbox becomes an address, but only the first value of the two
    // attributes after it.
    if (GetValues(entry.get(), "otherMailbox", &values) == 0) {
      for (int i = 0; i < values.count; ++i) {
        address.Set(values.GetAt(i));
        addAddress(address);
      }
    }
    if (GetValue(entry.get(), "rfc822Mailbox", address, 0) == 0) addAddress(address);
    if (GetValue(entry.get(), "proxyAddresses", address, 0) == 0) addAddress(address);
    users->push_back(std::move(user));
  }
  return rc;
}

int CLdapDirectory::Authenticate(const char* host, long port, const char* userDn, const char* password,
                                 CStrBuf& error) {
  if (IsEmpty(host)) {
    error.Set("LDAP Missing valid hostname");
    return -3;
  }
  if (IsEmpty(userDn) || IsEmpty(password)) {
    error.Set("LDAP Bind failure: empty DN or password");
    return -1;
  }
  // The DN becomes the path of the URL and is encoded on a copy; the bind below needs userDn as it
  // was given.
  CStrBuf path(userDn);
  path.UrlEncode(0);
  CStrBuf url;
  url.Format("%s://%s:%ld/%s", Scheme(port), host, port, path.c_str());
  if (Initialize(url.c_str(), error) != 0) return -1;
  return Bind(userDn, password, error);
}

}  // namespace vireloft
