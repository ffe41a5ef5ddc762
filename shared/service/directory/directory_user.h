#pragma once

#include <memory>

#include "shared/base/containers/name_value_list.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// One user as a directory describes it. The two lists are made on first use
// and belong to the record. Not thread-safe.
class CDirectoryUser {
 public:
  CDirectoryUser(const char* accountName, const char* displayName, const char* distinguishedName,
                 const char* description, const char* mail);
  virtual ~CDirectoryUser();
  CDirectoryUser(const CDirectoryUser&) = delete;
  CDirectoryUser& operator=(const CDirectoryUser&) = delete;

  // Appends a copy unless the list holds the address, ignoring case.
  void AddAddress(const char* address);
  void AddAttribute(const char* name, const char* value);
  int GetAttributeCount() const;
  // Null outside 0 .. count - 1.
  const CNameValuePair* GetAttribute(int index) const;

  CStrBuf accountName;
  CStrBuf displayName;
  CStrBuf description;
  CStrBuf distinguishedName;
  CStrBuf mail;
  std::unique_ptr<CStringList> addresses;
  std::unique_ptr<CNameValueList> attributes;
};

// "CN=" + the common name (escaped as a DN value) + the domain components;
// nothing when either text is empty. Answers 0.
int BuildUserDn(const char* commonName, const char* dnsDomain, CStrBuf& out);
// ",DC=part" for each dot-separated part of a domain that holds a ".";
// true when something was appended.
bool AppendDomainComponents(const char* dnsDomain, CStrBuf& out);

}  // namespace vireloft
