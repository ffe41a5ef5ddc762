/*
 * Holds the texts of one directory user and builds distinguished names from a common name and a
 * DNS domain. The address and attribute lists are created on first use, so a null list means that
 * nothing was added. BuildUserDn writes the CN part and leaves the domain to
 * AppendDomainComponents.
 */
#include "shared/service/directory/directory_user.h"

#include <strings.h>

#include <cstring>

#include "shared/service/directory/ldap_escape.h"

namespace vireloft {

CDirectoryUser::CDirectoryUser(const char* accountName, const char* displayName,
                               const char* distinguishedName, const char* description, const char* mail) {
  this->accountName.Set(accountName != nullptr ? accountName : "");
  this->displayName.Set(displayName != nullptr ? displayName : "");
  this->distinguishedName.Set(distinguishedName != nullptr ? distinguishedName : "");
  this->description.Set(description != nullptr ? description : "");
  this->mail.Set(mail != nullptr ? mail : "");
}

CDirectoryUser::~CDirectoryUser() = default;

void CDirectoryUser::AddAddress(const char* address) {
  if (address == nullptr) return;
  if (addresses == nullptr) addresses = std::make_unique<CStringList>(4);
  // Addresses that differ only in case count as one, and the first spelling stays.
  if (addresses->Find(address, strcasecmp) < 0) addresses->AddCopy(address);
}

void CDirectoryUser::AddAttribute(const char* name, const char* value) {
  if (attributes == nullptr) attributes = std::make_unique<CNameValueList>();
  attributes->Add(name, value);
}

int CDirectoryUser::GetAttributeCount() const { return attributes != nullptr ? attributes->GetCount() : 0; }

const CNameValuePair* CDirectoryUser::GetAttribute(int index) const {
  return attributes != nullptr ? attributes->GetAt(index) : nullptr;
}

int BuildUserDn(const char* commonName, const char* dnsDomain, CStrBuf& out) {
  // With either part missing, out is left untouched.
  if (commonName == nullptr || *commonName == '\0' || dnsDomain == nullptr || *dnsDomain == '\0') {
    return 0;
  }
  out.Append("CN=");
  AppendLdapDnValue(out, commonName);
  AppendDomainComponents(dnsDomain, out);
  return 0;
}

// Each label gets a leading comma, so the result is meant to follow an RDN: "corp.example.com"
// appends ",DC=corp,DC=example,DC=com". A name without a dot appends nothing and gives false.
bool AppendDomainComponents(const char* dnsDomain, CStrBuf& out) {
  if (dnsDomain == nullptr || strchr(dnsDomain, '.') == nullptr) return false;
  const char* part = dnsDomain;
  for (;;) {
    const char* dot = strchr(part, '.');
    int length = dot != nullptr ? static_cast<int>(dot - part) : static_cast<int>(strlen(part));
    out.Append(",DC=");
    AppendLdapDnValue(out, length, part);
    if (dot == nullptr) break;
    part = dot + 1;
  }
  return true;
}

}  // namespace vireloft
