#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/wide_str.h"
#include "shared/platform/directory/ldap_connection.h"
#include "shared/service/directory/adsi_errors.h"

namespace vireloft {

class CStrBuf;
class CStringList;

inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_ADS_OBJECT_EXISTS = static_cast<HRESULT>(0x8000500E);

// A directory value: one or more texts (UTF-8, as LDAPv3 carries them) or
// one integer. Stands for the platform's VARIANT, BSTR and SAFEARRAY.
struct CAdsiValue {
  enum Kind { kEmpty, kText, kInteger };
  Kind kind = kEmpty;
  std::vector<std::string> texts;
  int64_t integer = 0;

  static CAdsiValue Text(const std::string& text);
  static CAdsiValue Integer(int64_t value);
  static CAdsiValue Boolean(bool value);  // LDAP's "TRUE" / "FALSE"
  // The values as the directory stores them (an integer in decimal).
  std::vector<std::string> ToLdapValues() const;
};

// What a bind asks of an object, in place of an interface identifier.
enum class AdsInterface {
  kObject,     // properties: Get, Put, SetInfo
  kContainer,  // also children: GetObject, Create, Delete
  kSearch,     // also searches below it
  kUser,       // also the password of a user entry
};

// Attribute types of CreateDirectoryObject's records.
enum AdsType {
  kAdsTypeDnString = 1,
  kAdsTypeCaseIgnoreString = 3,
  kAdsTypeBoolean = 6,
  kAdsTypeInteger = 7,
  kAdsTypeLargeInteger = 10,
};

// One attribute of a new object, written with its values.
struct AdsAttributeInfo {
  const char* name;
  AdsType type;
  CAdsiValue value;
};

// A bound directory entry. Get reads the entry once and answers from that
// copy; Put records values, SetInfo sends what was recorded as one modify
// (one add for an object made by Create). Children are found by a one-level
// search. The connection is shared with the children and stays bound for the
// object's life; no password is kept. One thread at a time.
class CDirectoryObject {
 public:
  CDirectoryObject(std::shared_ptr<platform::CLdapConnection> connection, std::string dn, AdsInterface kind);
  CDirectoryObject(const CDirectoryObject&) = delete;
  CDirectoryObject& operator=(const CDirectoryObject&) = delete;

  const std::string& Dn() const { return dn_; }
  AdsInterface Kind() const { return kind_; }

  // E_ADS_PROPERTY_NOT_FOUND when the entry has no such attribute.
  HRESULT Get(const char* name, CAdsiValue* value);
  HRESULT Put(const char* name, const CAdsiValue& value);
  HRESULT SetInfo();

  // Container operations; relativeName is an RDN such as "CN=x" (escaped).
  HRESULT GetObject(const char* className, const char* relativeName,
                    std::unique_ptr<CDirectoryObject>* child);
  HRESULT Create(const char* className, const char* relativeName, std::unique_ptr<CDirectoryObject>* child);
  HRESULT Delete(const char* className, const char* relativeName);
  // Adds a child with all its attributes in one add.
  HRESULT CreateDSObject(const char* relativeName, int count, const AdsAttributeInfo* attributes);

  // Search below the entry (search binds only).
  HRESULT Search(int scope, const std::string& filter, const std::vector<std::string>& attributes,
                 std::vector<platform::LdapEntry>* entries);
  // Sets the password of this user entry (Password Modify, RFC 3062).
  HRESULT SetPassword(const char* newPassword);

 private:
  HRESULT Load();

  std::shared_ptr<platform::CLdapConnection> connection_;
  std::string dn_;
  AdsInterface kind_;
  bool loaded_ = false;
  bool unsaved_ = false;  // made by Create, not yet added
  platform::LdapEntry entry_;
  std::vector<std::pair<std::string, CAdsiValue>> pending_;
};

// Conversions between the framework's texts and directory values.
HRESULT VariantToText(const CAdsiValue& value, CStrBuf& out);
void TextToVariant(const char* text, CAdsiValue* value);
// Appends every text of the value to the list; the count appended.
int VariantArrayToStringList(const CAdsiValue& value, CStringList& list);
void StringListToVariantArray(const CStringList& list, CAdsiValue* value);
// UTF-8 and UTF-16 (surrogate pairs for code points above U+FFFF); bytes that
// are not UTF-8 become U+FFFD. Null for an empty or null text.
std::unique_ptr<WideChar[]> Utf8ToWide(const char* text);
void WideToUtf8(const WideChar* text, CStrBuf& out);
// UTF-16 to the ANSI code page as a new text (null for null).
std::unique_ptr<char[]> WideTextToAnsi(const WideChar* text);

}  // namespace vireloft
