/*
 * Carries out property and container calls on one directory entry as LDAP operations, and converts
 * between directory values, string lists, UTF-8 and UTF-16. Reads go through Load, which fetches
 * the entry once and keeps it until a successful SetInfo. Put collects values in pending_, and
 * SetInfo sends them as an add for an object made by Create or as a modify otherwise. The child
 * calls first split the relative name with libldap, then search, add or delete below dn_ on the
 * shared connection.
 */
#include "shared/service/directory/adsi_object.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/directory/ldap_library.h"
#include "shared/service/directory/ldap_escape.h"

namespace vireloft {

namespace {

using platform::CLdapConnection;
using platform::LdapChange;
using platform::LdapEntry;

constexpr HRESULT E_ADS_BAD_PARAMETER = static_cast<HRESULT>(0x80005008);
constexpr char32_t kReplacement = 0xFFFD;

// Hands the connection's last text on with the code, so that HresultMessage can give it later for
// an E_FAIL.
HRESULT FromConnection(const CLdapConnection& connection, int rc) {
  return HresultFromLdap(rc, connection.LastText().c_str());
}

// The attribute and the unescaped value of a one-part RDN such as "CN=a\,b".
bool SplitRdn(const char* rdn, std::string* attribute, std::string* value) {
  const platform::LdapFunctions* ldap = platform::Ldap();
  LDAPDN parsed = nullptr;
  // A missing function table counts as a failed parse, so callers then report a bad name or
  // parameter.
  if (rdn == nullptr || ldap == nullptr ||
      ldap->ldap_str2dn(rdn, &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS)
    return false;
  // Both levels are arrays ended by null: RDNs, then attribute and value pairs. Exactly one of
  // each passes, so "CN=a" is accepted while "CN=a,OU=b" (two RDNs) and "CN=a+SN=b" (two pairs)
  // are refused.
  bool ok = parsed != nullptr && parsed[0] != nullptr && parsed[1] == nullptr && parsed[0][0] != nullptr &&
            parsed[0][1] == nullptr;
  if (ok) {
    LDAPAVA* ava = parsed[0][0];
    attribute->assign(ava->la_attr.bv_val, ava->la_attr.bv_len);
    value->assign(ava->la_value.bv_val, ava->la_value.bv_len);
  }
  // The texts were copied out above, so the parsed name is freed whether or not it was accepted.
  ldap->ldap_dnfree(parsed);
  return ok;
}

// The range of c picks one to four bytes, with six bits in each byte after the first: U+20AC
// becomes E2 82 AC. Surrogates and values above U+10FFFF are not checked here; WideToUtf8 replaces
// lone surrogates before calling, and a pair cannot exceed U+10FFFF.
void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One code point from UTF-8 at p (advanced); U+FFFD for a malformed sequence.
char32_t DecodeUtf8(const unsigned char*& p) {
  unsigned char c = *p++;
  if (c < 0x80) return c;
  int extra = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  // Lead bytes start at C2 because C0 and C1 could only begin overlong forms, and end at F4
  // because F5 and up would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    code = c & 0x1F;
    minimum = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    code = c & 0x0F;
    minimum = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    code = c & 0x07;
    minimum = 0x10000;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    // p stays on the byte that broke the sequence, so decoding resumes there: C3 41 gives U+FFFD
    // and then "A".
    if ((*p & 0xC0) != 0x80) return kReplacement;  // stops at the NUL too
    code = (code << 6) | (*p++ & 0x3F);
  }
  // The minimum catches overlong forms: E0 80 AF decodes to 2F, which is below 0x800 and so is
  // refused.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kReplacement;
  return code;
}

}  // namespace

CAdsiValue CAdsiValue::Text(const std::string& text) {
  CAdsiValue value;
  value.kind = kText;
  value.texts.push_back(text);
  return value;
}

CAdsiValue CAdsiValue::Integer(int64_t number) {
  CAdsiValue value;
  value.kind = kInteger;
  value.integer = number;
  return value;
}

// The result is of kind kText, so VariantToText can read it back, which it cannot do for an
// Integer value.
CAdsiValue CAdsiValue::Boolean(bool flag) { return Text(flag ? "TRUE" : "FALSE"); }

// An empty list is a valid result. SetInfo sends it as a replace without values, which removes the
// attribute, while the add paths leave the attribute out.
std::vector<std::string> CAdsiValue::ToLdapValues() const {
  std::vector<std::string> values;
  if (kind == kInteger) {
    values.push_back(std::to_string(integer));
  } else if (kind == kText) {
    // An empty text clears the attribute: LDAP strings cannot be empty.
    for (const std::string& text : texts) {
      if (!text.empty()) values.push_back(text);
    }
  }
  return values;
}

CDirectoryObject::CDirectoryObject(std::shared_ptr<CLdapConnection> connection, std::string dn,
                                   AdsInterface kind)
    : connection_(std::move(connection)), dn_(std::move(dn)), kind_(kind) {}

HRESULT CDirectoryObject::Load() {
  // loaded_ is set only after a successful read, so a failed one is tried again on the next call.
  if (loaded_) return S_OK;
  std::vector<LdapEntry> entries;
  // The root DSE hands out its operational attributes only when asked.
  std::vector<std::string> attributes;
  // An empty list asks LDAP for all user attributes, but once "+" is named "*" must be named as
  // well to keep them.
  if (dn_.empty()) attributes = {"*", "+"};
  int rc = connection_->Search(dn_, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, &entries, 1);
  if (rc != LDAP_SUCCESS) return FromConnection(*connection_, rc);
  // A search can succeed and still return no entry; that is reported as a missing object.
  if (entries.empty()) return kHrNoSuchObject;
  entry_ = std::move(entries[0]);
  loaded_ = true;
  return S_OK;
}

HRESULT CDirectoryObject::Get(const char* name, CAdsiValue* value) {
  *value = CAdsiValue();
  if (name == nullptr) return E_ADS_BAD_PARAMETER;
  // An object from Create has no entry to read before its first successful SetInfo, and values
  // waiting in pending_ are not answered here.
  if (unsaved_) return E_ADS_PROPERTY_NOT_FOUND;
  HRESULT hr = Load();
  if (hr != S_OK) return hr;
  // The answer comes from dn_, not from the entry's attributes. Load has run by now, so a missing
  // entry is still reported as an error.
  if (strcasecmp(name, "distinguishedName") == 0) {
    *value = CAdsiValue::Text(dn_);
    return S_OK;
  }
  const std::vector<std::string>* found = entry_.Find(name);
  if ((found == nullptr || found->empty()) && dn_.empty() && strcasecmp(name, "defaultNamingContext") == 0) {
    found = entry_.Find("namingContexts");  // what a server other than Active Directory has
  }
  if (found == nullptr || found->empty()) return E_ADS_PROPERTY_NOT_FOUND;
  value->kind = CAdsiValue::kText;
  // All values are copied, so the caller's result survives a later reload of entry_.
  value->texts = *found;
  return S_OK;
}

HRESULT CDirectoryObject::Put(const char* name, const CAdsiValue& value) {
  // A value of kind kEmpty is refused; to clear an attribute, record an empty text instead.
  if (name == nullptr || *name == '\0' || value.kind == CAdsiValue::kEmpty) return E_ADS_BAD_PARAMETER;
  // Names match without regard to case and the last value wins: putting "mail" and then "Mail"
  // leaves one change, under "mail", with the second value.
  for (auto& [attribute, recorded] : pending_) {
    if (strcasecmp(attribute.c_str(), name) == 0) {
      recorded = value;
      return S_OK;
    }
  }
  pending_.emplace_back(name, value);
  return S_OK;
}

HRESULT CDirectoryObject::SetInfo() {
  std::vector<LdapChange> changes;
  for (const auto& [attribute, value] : pending_) {
    LdapChange change;
    change.operation = unsaved_ ? LDAP_MOD_ADD : LDAP_MOD_REPLACE;
    change.attribute = attribute;
    change.values = value.ToLdapValues();
    // An add cannot carry an attribute without values, whereas in a modify the same change is kept
    // because it deletes the attribute.
    if (unsaved_ && change.values.empty()) continue;
    changes.push_back(std::move(change));
  }
  if (changes.empty()) return S_OK;
  int rc = unsaved_ ? connection_->Add(dn_, changes) : connection_->Modify(dn_, changes);
  // After a failure pending_ and unsaved_ are unchanged, so calling SetInfo again sends the same
  // changes.
  if (rc != LDAP_SUCCESS) return FromConnection(*connection_, rc);
  pending_.clear();
  // From here on the object exists on the server, and further changes go out as a modify.
  unsaved_ = false;
  loaded_ = false;  // read again on the next Get
  return S_OK;
}

HRESULT CDirectoryObject::GetObject(const char* className, const char* relativeName,
                                    std::unique_ptr<CDirectoryObject>* child) {
  child->reset();
  // The kinds kContainer and kSearch pass this check.
  if (kind_ == AdsInterface::kObject || kind_ == AdsInterface::kUser) return E_NOINTERFACE;
  std::string attribute, value;
  if (!SplitRdn(relativeName, &attribute, &value)) return E_ADS_BAD_PATHNAME;
  // The type comes out of ldap_str2dn, so it holds only name or OID characters.
  CStrBuf match("(");
  match.AppendFormat("%s=", attribute.c_str());
  // SplitRdn removed the DN escaping; the value is escaped anew because a filter has different
  // special characters. For "CN=x" and class "user" the finished filter is
  // (&(objectClass=user)(CN=x)).
  AppendLdapFilterValue(match, static_cast<int>(value.size()), value.data());
  match.Append(")");
  CStrBuf filter;
  if (className == nullptr || *className == '\0') {
    filter.Set(match.c_str());
  } else {
    filter.Set("(&(objectClass=");
    AppendLdapFilterValue(filter, className);
    filter.Append(")");
    filter.Append(match);
    filter.Append(")");
  }
  std::vector<LdapEntry> entries;
  // "1.1" asks for no attributes, since only the DN of the match is used.
  int rc = connection_->Search(dn_, LDAP_SCOPE_ONELEVEL, filter.c_str(), {"1.1"}, &entries, 1);
  // With a limit of one entry, a second match shows up as this code. An ambiguous name therefore
  // fails instead of yielding an arbitrary child.
  if (rc == LDAP_SIZELIMIT_EXCEEDED) return E_FAIL;
  if (rc != LDAP_SUCCESS) return FromConnection(*connection_, rc);
  if (entries.empty()) return kHrNoSuchObject;
  *child = std::make_unique<CDirectoryObject>(connection_, entries[0].dn, AdsInterface::kContainer);
  return S_OK;
}

// Nothing is sent here: the add happens when SetInfo is called on the child.
HRESULT CDirectoryObject::Create(const char* className, const char* relativeName,
                                 std::unique_ptr<CDirectoryObject>* child) {
  child->reset();
  if (kind_ == AdsInterface::kObject || kind_ == AdsInterface::kUser) return E_NOINTERFACE;
  std::string attribute, value;
  if (className == nullptr || *className == '\0' || !SplitRdn(relativeName, &attribute, &value)) {
    return E_ADS_BAD_PATHNAME;
  }
  // The relative name goes in as given, still escaped: "CN=x" below "OU=y,DC=z" becomes
  // "CN=x,OU=y,DC=z".
  auto made = std::make_unique<CDirectoryObject>(connection_, std::string(relativeName) + "," + dn_,
                                                 AdsInterface::kContainer);
  made->unsaved_ = true;
  made->Put("objectClass", CAdsiValue::Text(className));
  // The unescaped value is recorded, because DN escaping does not belong in an attribute value.
  made->Put(attribute.c_str(), CAdsiValue::Text(value));
  *child = std::move(made);
  return S_OK;
}

// Unlike Create, this sends the add at once and returns no child object.
HRESULT CDirectoryObject::CreateDSObject(const char* relativeName, int count,
                                         const AdsAttributeInfo* attributes) {
  if (kind_ == AdsInterface::kObject || kind_ == AdsInterface::kUser) return E_NOINTERFACE;
  std::string rdnType, rdnValue;
  if (!SplitRdn(relativeName, &rdnType, &rdnValue) || count < 0 || (count > 0 && attributes == nullptr)) {
    return E_ADS_BAD_PARAMETER;
  }
  std::vector<LdapChange> changes;
  bool hasNaming = false;
  for (int i = 0; i < count; ++i) {
    if (attributes[i].name == nullptr) return E_ADS_BAD_PARAMETER;
    LdapChange change;
    change.operation = LDAP_MOD_ADD;
    change.attribute = attributes[i].name;
    change.values = attributes[i].value.ToLdapValues();
    // The skip comes before the naming check, so a naming attribute with no values does not keep
    // the RDN's own value from being added below.
    if (change.values.empty()) continue;
    hasNaming = hasNaming || strcasecmp(attributes[i].name, rdnType.c_str()) == 0;
    changes.push_back(std::move(change));
  }
  // The directory adds the naming value of the RDN itself, as Active Directory does.
  if (!hasNaming) changes.push_back(LdapChange{LDAP_MOD_ADD, rdnType, {rdnValue}});
  int rc = connection_->Add(std::string(relativeName) + "," + dn_, changes);
  if (rc == LDAP_ALREADY_EXISTS) return E_ADS_OBJECT_EXISTS;
  return rc == LDAP_SUCCESS ? S_OK : FromConnection(*connection_, rc);
}

HRESULT CDirectoryObject::Delete(const char* className, const char* relativeName) {
  std::unique_ptr<CDirectoryObject> child;
  // The child is looked up first, so it must match the class and be unique before anything is
  // deleted, and the DN used is the one the server returned.
  HRESULT hr = GetObject(className, relativeName, &child);
  if (hr != S_OK) return hr;
  int rc = connection_->Delete(child->Dn());
  return rc == LDAP_SUCCESS ? S_OK : FromConnection(*connection_, rc);
}

HRESULT CDirectoryObject::Search(int scope, const std::string& filter,
                                 const std::vector<std::string>& attributes,
                                 std::vector<LdapEntry>* entries) {
  entries->clear();
  if (kind_ != AdsInterface::kSearch) return E_NOINTERFACE;
  int rc = connection_->Search(dn_, scope, filter, attributes, entries);
  if (rc == LDAP_SIZELIMIT_EXCEEDED) return S_OK;  // the capped part is the answer
  return rc == LDAP_SUCCESS ? S_OK : FromConnection(*connection_, rc);
}

HRESULT CDirectoryObject::SetPassword(const char* newPassword) {
  if (kind_ != AdsInterface::kUser) return E_NOINTERFACE;
  if (newPassword == nullptr || *newPassword == '\0') return E_ADS_BAD_PARAMETER;
  int rc = connection_->SetPassword(dn_, newPassword);
  return rc == LDAP_SUCCESS ? S_OK : FromConnection(*connection_, rc);
}

// Only the first text is returned, and an integer is refused rather than formatted. out is emptied
// even on failure.
HRESULT VariantToText(const CAdsiValue& value, CStrBuf& out) {
  out.Empty();
  if (value.kind != CAdsiValue::kText || value.texts.empty()) return E_ADS_CANT_CONVERT_DATATYPE;
  out.Assign(static_cast<int>(value.texts[0].size()), value.texts[0].data());
  return S_OK;
}

void TextToVariant(const char* text, CAdsiValue* value) {
  *value = CAdsiValue::Text(text != nullptr ? text : "");
}

// An empty value has no texts, so it appends nothing and gives 0.
int VariantArrayToStringList(const CAdsiValue& value, CStringList& list) {
  if (value.kind == CAdsiValue::kInteger) {
    list.AddCopy(std::to_string(value.integer).c_str());
    return 1;
  }
  for (const std::string& text : value.texts) list.AddCopy(text.c_str());
  return static_cast<int>(value.texts.size());
}

void StringListToVariantArray(const CStringList& list, CAdsiValue* value) {
  *value = CAdsiValue();
  value->kind = CAdsiValue::kText;
  // A null item becomes an empty text, so positions in the value match those in the list.
  for (int i = 0; i < list.count; ++i)
    value->texts.emplace_back(list.GetAt(i) != nullptr ? list.GetAt(i) : "");
}

std::unique_ptr<WideChar[]> Utf8ToWide(const char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  std::u16string wide;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    char32_t c = DecodeUtf8(p);
    if (c >= 0x10000) {
      // For U+1F600 the remainder is F600: its upper ten bits give D83D and its lower ten DE00.
      c -= 0x10000;
      wide += static_cast<char16_t>(0xD800 + (c >> 10));
      wide += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      wide += static_cast<char16_t>(c);
    }
  }
  auto out = std::make_unique<WideChar[]>(wide.size() + 1);
  std::copy(wide.begin(), wide.end(), out.get());
  out[wide.size()] = 0;
  return out;
}

void WideToUtf8(const WideChar* text, CStrBuf& out) {
  out.Empty();
  if (text == nullptr) return;
  std::string utf8;
  for (const WideChar* p = text; *p != 0; ++p) {
    char32_t c = *p;
    // Reading p[1] stays within the text because *p is not the terminator. D83D DE00 combines back
    // to U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // an unpaired surrogate
    }
    AppendUtf8(c, utf8);
  }
  out.Assign(static_cast<int>(utf8.size()), utf8.data());
}

std::unique_ptr<char[]> WideTextToAnsi(const WideChar* text) {
  if (text == nullptr) return nullptr;
  int units = WideLength(text);
  // The first call has no buffer and gives the size, the second fills it. An empty text skips both
  // and yields an allocated empty string, not null.
  int needed = units == 0 ? 0 : WideToAnsi(text, units, nullptr, 0);
  auto out = std::make_unique<char[]>(static_cast<size_t>(needed) + 1);
  if (needed > 0) WideToAnsi(text, units, out.get(), needed);
  out[needed] = '\0';
  return out;
}

}  // namespace vireloft
