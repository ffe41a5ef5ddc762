/*
 * Holds a user record as a list of "name=value" strings and converts it to and from line-separated
 * text. Decode loads the list and copies the counters and aliases into members of their own;
 * Encode writes those members back into fields before joining the text. A change to a counter or
 * the alias list therefore reaches the stored form only through Encode. The spam alias list and
 * whitelist are built from their fields on first request and then kept.
 */
#include "shared/mail/users/stored_user.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/text/encodings.h"
#include "shared/mail/address/email_address.h"
#include "shared/net/http/http_request.h"

namespace vireloft {

namespace {

int CompareNoCaseN(const char* text, const char* item, size_t length) {
  return ::strncasecmp(text, item, length);
}

int CompareNoCase(const char* text, const char* item) { return ::strcasecmp(text, item); }

}  // namespace

int CStoredUser::FindItem(const char* name) const {
  if (!fields_ || name == nullptr) return -1;
  // Searching with the "=" included keeps "e" from matching an item such as "email=x". Letter case
  // is ignored.
  std::string prefix = std::string(name) + "=";
  return fields_->FindN(prefix.c_str(), CompareNoCaseN);
}

// Returns a pointer into the stored item, past the name and "=": for "u=ann" it skips 2
// characters. Don't hold it across a SetField of the same name. Null means the field is absent,
// unlike an empty value.
const char* CStoredUser::GetField(const char* name) const {
  int index = FindItem(name);
  if (index < 0) return nullptr;
  return fields_->GetAt(index) + std::strlen(name) + 1;
}

void CStoredUser::SetField(const char* name, const char* value) {
  if (name == nullptr) return;
  if (value == nullptr) value = "";
  // Built before the list is touched, since value may itself point into the item being replaced.
  std::string item = std::string(name) + "=" + value;
  int index = FindItem(name);
  if (index >= 0) {
    const char* old = fields_->GetAt(index) + std::strlen(name) + 1;
    // Storing an equal value leaves changed alone, so rewriting the same data does not mark the
    // record.
    if (std::strcmp(old, value) == 0) return;
    fields_->SetAtCopy(index, item.c_str());
  } else {
    if (!fields_) fields_ = std::make_unique<CStringList>(8);
    fields_->AddCopy(item.c_str());
  }
  changed = true;
}

// A missing field and text without a leading number both read as 0.
int CStoredUser::GetIntField(const char* name) const {
  const char* value = GetField(name);
  return value != nullptr ? int(std::strtol(value, nullptr, 10)) : 0;
}

long CStoredUser::GetLongField(const char* name) const {
  const char* value = GetField(name);
  return value != nullptr ? std::strtol(value, nullptr, 10) : 0;
}

// Returns the whole item, not just the name; nameLength tells where the name ends, 1 for "u=ann"
// and 0 when there is no "=".
const char* CStoredUser::GetFieldAt(int index, int* nameLength) const {
  const char* item = fields_ ? fields_->GetAt(index) : nullptr;
  if (nameLength != nullptr) {
    const char* equals = item != nullptr ? std::strchr(item, '=') : nullptr;
    *nameLength = equals != nullptr ? int(equals - item) : 0;
  }
  return item;
}

const char* CStoredUser::GetFieldValueAt(int index) const {
  const char* item = fields_ ? fields_->GetAt(index) : nullptr;
  const char* equals = item != nullptr ? std::strchr(item, '=') : nullptr;
  return equals != nullptr ? equals + 1 : nullptr;
}

// The record's key is field "e" or "u", depending on keyByEmail; index plays no part.
const char* CStoredUser::KeyText(int index) const {
  (void)index;
  return GetField(keyByEmail ? "e" : "u");
}

int CStoredUser::KeyLength(int index) const {
  const char* text = KeyText(index);
  return text != nullptr ? int(std::strlen(text)) : 0;
}

void CStoredUser::ReadCounters() {
  spamCount = GetIntField("Nspam");
  newSpamCount = GetIntField("Nnewspam");
  spamDate = GetIntField("Dspam");
  spamAlert = GetIntField("Aspam");
}

// Never returns null: a missing or empty field gives an empty list, so callers can add to the
// result directly.
std::unique_ptr<CStringList> CStoredUser::SplitField(const char* name, int capacity) const {
  const char* value = GetField(name);
  std::unique_ptr<CStringList> list;
  if (value != nullptr && *value != '\0') {
    CStrBuf text;
    text.Append(value);
    list = text.Tokenize(",", capacity, nullptr, false, 0, false);
  }
  if (!list) list = std::make_unique<CStringList>(capacity);
  return list;
}

void CStoredUser::Encode(CStrBuf& out) {
  char number[32];
  const std::pair<const char*, int32_t> counters[] = {
      {"Nspam", spamCount}, {"Nnewspam", newSpamCount}, {"Dspam", spamDate}, {"Aspam", spamAlert}};
  for (const auto& [name, value] : counters) {
    // Pads to 8 characters, so 5 is stored as seven blanks and "5"; strtol skips the blanks on
    // reading. SetField compares text, so a counter stored unpadded or absent before sets changed
    // here.
    std::snprintf(number, sizeof number, "%8ld", long(value));
    SetField(name, number);
  }
  if (aliases_) {
    const char* emailText = GetField("e");
    CEmailAddress email(emailText != nullptr ? emailText : "", nullptr);
    const char* address = email.GetAddress() != nullptr ? email.GetAddress() : "";
    const char* domain = email.GetDomain();
    std::string text;
    for (int i = 0; i < aliases_->count; ++i) {
      const char* alias = aliases_->GetAt(i);
      // Decode and GetAliases put the user's own address into the list, so it is left out here to
      // keep it from being stored as an alias.
      if (alias == nullptr || *alias == '\0' || ::strcasecmp(alias, address) == 0) continue;
      text += alias;
      if (std::strchr(alias, '@') == nullptr && std::strchr(alias, '*') == nullptr) {
        if (*address != '\0') {
          text += "@";
          text += domain != nullptr ? domain : "";
        } else {
          text += "@*";
        }
      }
      text += ",";
    }
    if (!text.empty()) text.pop_back();
    SetField("alias", text.c_str());
  } else {
    SetField("alias", "");
  }
  if (fields_ && fields_->count > 0) fields_->Join(out, "\n", false, false);
}

void CStoredUser::Decode(const CStrBuf& in) {
  if (in.length > 0 && in.data != nullptr) {
    // The stored text ends at its first NUL.
    CStrBuf text;
    text.AppendBytes(int(::strnlen(in.data, size_t(in.length))), in.data);
    std::unique_ptr<CStringList> list;
    if (text.length > 0) list = text.Tokenize("\r\n", 4, nullptr, false, 0, false);
    fields_ = list ? std::move(list) : std::make_unique<CStringList>(4);
  }
  changed = false;
  ReadCounters();
  spamAliases_.reset();
  aliases_ = SplitField("alias", 4);
  const char* email = GetField("e");
  if (email != nullptr && *email != '\0') aliases_->AddCopy(email);
}

// A record without a status field counts as active. The comparison is case-sensitive, so "Active"
// does not.
bool CStoredUser::IsActive() const {
  const char* status = GetField("status");
  return status == nullptr || std::strcmp(status, "active") == 0;
}

void CStoredUser::SetActive() {
  SetField("status", "active");
  // Marks the record even if it was already active, which SetField alone would not do.
  changed = true;
}

// Tells the kind from the prefix of the "p" field: 1 for $activedir$, 2 for $ldap$, 0 for anything
// else or no field. The counts 11 and 6 are the prefix lengths.
int CStoredUser::DirectoryKind() const {
  const char* password = GetField("p");
  if (password == nullptr) return 0;
  if (std::strncmp(password, "$activedir$", 11) == 0) return 1;
  if (std::strncmp(password, "$ldap$", 6) == 0) return 2;
  return 0;
}

// The object keeps ownership; ClearAliases, Decode and FillFromRequest destroy the list, so don't
// hold the pointer across them.
CStringList* CStoredUser::GetAliases() {
  if (!aliases_) {
    aliases_ = SplitField("alias", 4);
    const char* email = GetField("e");
    if (email != nullptr) aliases_->AddCopy(email);
  }
  return aliases_.get();
}

// Changes only the list in memory, not the "alias" field. A duplicate, ignoring case, is not added
// again but still sets aliasesChanged.
void CStoredUser::AddAlias(const char* text) {
  if (text == nullptr) return;
  CStringList* list = GetAliases();
  if (list->Find(text, CompareNoCase) < 0) list->AddCopy(text);
  aliasesChanged = true;
}

void CStoredUser::ClearAliases() {
  SetField("alias", "");
  // The next GetAliases rebuilds the list from the field just emptied, leaving only the email
  // address, if there is one.
  aliases_.reset();
}

// addEmail counts only on the call that builds the list; later calls return the kept list whatever
// they pass.
CStringList* CStoredUser::GetSpamAliases(bool addEmail) {
  if (!spamAliases_) {
    spamAliases_ = SplitField("spamalias", 4);
    const char* email = GetField("e");
    if (addEmail && email != nullptr) spamAliases_->AddCopy(email);
  }
  return spamAliases_.get();
}

CMatchList* CStoredUser::GetWhitelist() {
  if (!whitelist_) {
    std::unique_ptr<CStringList> patterns = SplitField("spamwlist", 10);
    // Nothing is kept for an empty field, so patterns set later are still picked up; once built,
    // the list no longer follows the field.
    if (patterns->count == 0) return nullptr;
    whitelist_ = std::make_unique<CMatchList>(1, false);
    // SetEntries gets the address of raw and may change it; the delete frees whatever pointer is
    // left there, and null is fine.
    CStringList* raw = patterns.release();
    whitelist_->SetEntries(&raw);
    delete raw;
  }
  return whitelist_.get();
}

// Fills the record from query parameters. The alias list is always replaced, ending up empty when
// "a" is absent, while the main fields are stored only if u, p, e and d are all non-empty.
void CStoredUser::FillFromRequest(CHttpRequest& request) {
  changed = false;
  ReadCounters();
  const char* aliasParam = request.GetQueryParam(1, "a", true);
  aliases_.reset();
  if (aliasParam != nullptr && *aliasParam != '\0') {
    CStrBuf text;
    text.Append(aliasParam);
    aliases_ = text.Tokenize(",", 4, nullptr, false, 0, false);
  }
  if (!aliases_) aliases_ = std::make_unique<CStringList>(4);
  std::string user, password, email, display;
  auto param = [&request](const char* name, std::string& out) {
    const char* value = request.GetQueryParam(int(std::strlen(name)), name, true);
    out = value != nullptr ? value : "";
    return !out.empty();
  };
  bool all = param("u", user);
  // param stands left of && so that each value is fetched even after one was empty.
  all = param("p", password) && all;
  all = param("e", email) && all;
  all = param("d", display) && all;
  std::string version;
  param("adminversion", version);
  if (all) {
    SetField("u", user.c_str());
    SetField("p", password.c_str());
    SetField("d", display.c_str());
    SetField("e", email.c_str());
    changed = true;
    AddAlias(email.c_str());
    if (version.empty()) {
      SetField("AdminVersion", "n/a");
    } else {
      std::string decoded = version;
      UrlDecode(decoded.data(), true);
      SetField("AdminVersion", decoded.c_str());
    }
  }
  std::string blog;
  // Stored on its own, even when the four main parameters were incomplete.
  if (param("blogcreate", blog)) SetField("blogcreate", blog.c_str());
}

}  // namespace vireloft
