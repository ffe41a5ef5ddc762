/*
 * Keeps one user in memory and moves it between a database row, line-based text, a submitted form
 * and named settings. LoadFromRow fills the plain members, while the alias lists, the whitelist
 * and the extra field lines are fetched through the owner database when something first asks for
 * them. Setters compare before storing and raise a change flag, which tells the saving code what
 * to write. Changed lists wait in memory until SaveAliases, SaveSpamAliases or SaveWhitelist runs,
 * and those need a user id.
 */
#include "shared/mail/users/user_record.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "shared/base/text/cleanup.h"
#include "shared/base/text/encodings.h"
#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_query.h"
#include "shared/net/http/http_request.h"

namespace vireloft {

namespace {

// The "=" belongs to each prefix, so "p=x" is reserved while "pop=x" is not. FromText and
// FromRequest skip these entries when they collect extra fields, so a member is not stored a
// second time as a field.
constexpr const char* kReservedPrefixes[] = {
    "a=",     "alias=",     "spamalias=", "e=",          "u=",      "p=",     "d=",
    "ip=",    "logintime=", "spamwlist=", "spamreview=", "Dspam=",  "Aspam=", "Nnewspam=",
    "Nspam=", "mboxquota=", "fwd=",       "fwddeliver=", "ACTION=", "m="};

bool HasText(const char* text) { return text != nullptr && *text != '\0'; }

// Splits at "," into a new list (empty pieces kept out).
std::unique_ptr<CStringList> SplitCommas(const char* text) {
  auto list = std::make_unique<CStringList>();
  // Null text gives an empty list, not a null one, so a caller that caches the result records "no
  // entries" instead of "not read yet".
  if (text == nullptr) return list;
  const char* p = text;
  while (true) {
    const char* comma = std::strchr(p, ',');
    std::string piece = comma != nullptr ? std::string(p, size_t(comma - p)) : std::string(p);
    if (!piece.empty()) list->AddCopy(piece.c_str());
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return list;
}

void JoinList(const CStringList* list, CStrBuf& out) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; ++i) {
    if (i > 0) out.AppendChar(',');
    out.Append(list->GetAt(i));
  }
}

void RemoveAllCopies(CStringList* list, const char* text) {
  if (list == nullptr || text == nullptr) return;
  // Walking from the end keeps the indexes of the items still to be tested unchanged when DeleteAt
  // removes one.
  for (int i = list->count - 1; i >= 0; --i) {
    const char* item = list->GetAt(i);
    if (item != nullptr && strcasecmp(item, text) == 0) list->DeleteAt(i);
  }
}

// The value of the first line "name=..." (name ignoring case), or null.
const char* FindLineValue(const std::vector<std::string>& lines, const char* name) {
  const size_t length = std::strlen(name);
  for (const std::string& line : lines) {
    if (line.size() > length && line[length] == '=' && strncasecmp(line.c_str(), name, length) == 0) {
      return line.c_str() + length + 1;
    }
  }
  return nullptr;
}

bool HoldsAny(const char* text, const char* set) {
  return text != nullptr && std::strpbrk(text, set) != nullptr;
}

}  // namespace

bool IsReservedSettingLine(const char* line) {
  if (line == nullptr) return false;
  for (const char* prefix : kReservedPrefixes) {
    if (std::strncmp(line, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

void SplitSettingLines(int length, const char* bytes, CStringList* lines) {
  if (lines == nullptr || bytes == nullptr || length <= 0) return;
  int start = 0;
  bool quoted = false;
  bool hasNul = false;
  // The loop takes one step past the last byte so that a final line without LF is still added;
  // that step ends the piece even inside an open quote.
  for (int i = 0; i <= length; ++i) {
    if (i < length) {
      char c = bytes[i];
      // Quotes only toggle the state and stay in the piece: a=1 LF b="x LF y" LF gives the two
      // pieces a=1 and b="x LF y".
      if (c == '"') quoted = !quoted;
      if (c == '\0') hasNul = true;
      if (c != '\n' || quoted) continue;
    }
    if (i > start && !hasNul) {
      std::string piece(bytes + start, size_t(i - start));
      lines->AddCopy(piece.c_str());
    }
    start = i + 1;
    hasNul = false;
  }
}

bool IsStorableSetting(const char* settingName, const char* value) {
  if (!HasText(settingName) || HoldsAny(settingName, "=\r\n")) return false;
  const char* value2 = value != nullptr ? value : "";
  if (HoldsAny(value2, "\r\n")) return false;
  // A line splits at LF outside quotes, and a value enclosed in quotes is
  // unquoted on reading: either would change what reads back.
  int quotes = 0;
  for (const char* p = settingName; *p != '\0'; ++p) quotes += *p == '"';
  for (const char* p = value2; *p != '\0'; ++p) quotes += *p == '"';
  // Quotes in the name and the value are counted together, since the reader meets them on one
  // line. The value say "hi" has two and passes; the value 5" has one and is refused.
  if (quotes % 2 != 0) return false;
  const size_t length = std::strlen(value2);
  return !(length >= 2 && value2[0] == '"' && value2[length - 1] == '"');
}

// ---------------------------------------------------------------------------
// Members

bool CUserRecord::SetText(CStr& member, const char* text) {
  if (text != nullptr && member.data != nullptr && std::strcmp(member.c_str(), text) == 0) return false;
  member.Set(text != nullptr ? text : "");
  changed = true;
  return true;
}

bool CUserRecord::SetName(const char* text) { return SetText(name, text); }
bool CUserRecord::SetEmail(const char* text) { return SetText(email, text); }
bool CUserRecord::SetDisplayName(const char* text) { return SetText(displayName, text); }
bool CUserRecord::SetPassword(const char* text) { return SetText(password, text); }

void CUserRecord::SetMailboxQuota(int quota) {
  if (quota == mailboxQuota) return;
  mailboxQuota = quota;
  changed = true;
}

void CUserRecord::SetLastLogin(int64_t time) {
  if (time == lastLogin) return;
  lastLogin = time;
  changed = true;
}

void CUserRecord::SetIpText(const char* text) {
  in_addr address{};
  uint32_t value = 0;
  if (HasText(text) && inet_pton(AF_INET, text, &address) == 1) value = address.s_addr;
  if (value == ip) return;
  ip = value;
  changed = true;
}

void CUserRecord::GetIpText(CStr* out) const {
  if (out == nullptr) return;
  in_addr address{};
  address.s_addr = ip;
  char text[INET_ADDRSTRLEN] = {0};
  out->Set(inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "0.0.0.0");
}

// The bit argument is a mask, not a position: with flags 5 and bit 4, switching off gives 5 & ~4 =
// 1 and marks the record changed, while switching on leaves 5 and marks nothing.
void CUserRecord::SetFlag(int bit, bool on) {
  int updated = on ? (flags | bit) : (flags & ~bit);
  if (updated == flags) return;
  flags = updated;
  changed = true;
}

// ---------------------------------------------------------------------------
// Text forms

void CUserRecord::AppendSetting(CStrBuf& out, const char* settingName, const char* value) {
  out.Append(settingName);
  out.AppendChar('=');
  out.Append(value != nullptr ? value : "");
  out.AppendChar('\n');
}

// Writes the record in the form FromText reads, the password line included. Lists and extra fields
// that are not cached yet are fetched from the database on the way, so the call can run queries.
void CUserRecord::ToText(CStrBuf& out) {
  AppendSetting(out, "u", name.c_str());
  AppendSetting(out, "p", password.c_str());
  AppendSetting(out, "d", displayName.c_str());
  AppendSetting(out, "e", email.c_str());
  CStr number;
  number.Format("%d", mailboxQuota);
  AppendSetting(out, "mboxquota", number.c_str());
  CStringList* list = GetAliases(false);
  // A list that cannot be had leaves its line out, and FromText then keeps the list it has. An
  // empty list still writes "alias=", which FromText takes as a change to no aliases.
  if (list != nullptr) {
    // The primary address is already written as "e", so it is taken out here, from the cached list
    // itself and not from a copy.
    RemoveAllCopies(list, email.c_str());
    CStrBuf joined;
    JoinList(list, joined);
    AppendSetting(out, "alias", joined.c_str());
  }
  list = GetAliases(true);
  if (list != nullptr) {
    CStrBuf joined;
    JoinList(list, joined);
    AppendSetting(out, "spamalias", joined.c_str());
  }
  list = GetWhitelist();
  if (list != nullptr) {
    CStrBuf joined;
    JoinList(list, joined);
    AppendSetting(out, "spamwlist", joined.c_str());
  }
  AppendSetting(out, "spamreview", (flags & kUserSpamReview) != 0 ? "User" : "Admin");
  AppendSetting(out, "fwd", (flags & kUserForward) != 0 ? "on" : "off");
  AppendSetting(out, "fwddeliver", (flags & kUserForwardDeliver) != 0 ? "on" : "off");
  // JoinFields puts LF between the lines and none after the last, so these must come last or the
  // next setting would run into them.
  if (LoadFields() && fieldLines != nullptr) {
    CStr joined;
    JoinFields(joined);
    out.AppendBytes(joined.length, joined.c_str());
  }
}

// Applies a text such as ToText writes. Members whose line is missing are not kept: name, display
// name, password and e-mail become empty and the quota 0. The three lists differ, since a missing
// line leaves them alone. Null or empty text changes nothing at all.
void CUserRecord::FromText(const char* text) {
  if (!HasText(text)) return;
  std::vector<std::string> lines;
  const char* p = text;
  while (*p != '\0') {
    size_t length = std::strcspn(p, "\r\n");
    if (length > 0) lines.emplace_back(p, length);
    p += length;
    while (*p == '\r' || *p == '\n') ++p;
  }
  SetName(FindLineValue(lines, "u"));
  SetDisplayName(FindLineValue(lines, "d"));
  SetPassword(FindLineValue(lines, "p"));
  SetEmail(FindLineValue(lines, "e"));
  const char* review = FindLineValue(lines, "spamreview");
  SetFlag(kUserSpamReview, review != nullptr && std::strcmp(review, "User") == 0);
  SetFlag(kUserForward, ParseBool(FindLineValue(lines, "fwd")) != 0);
  SetFlag(kUserForwardDeliver, ParseBool(FindLineValue(lines, "fwddeliver")) != 0);
  const char* quota = FindLineValue(lines, "mboxquota");
  SetMailboxQuota(quota != nullptr ? ParseIntWithCommas(quota) : 0);
  if (const char* value = FindLineValue(lines, "alias")) {
    aliases = SplitCommas(value);
    aliasesChanged = true;
  }
  if (const char* value = FindLineValue(lines, "spamalias")) {
    spamAliases = SplitCommas(value);
    spamAliasesChanged = true;
  }
  if (const char* value = FindLineValue(lines, "spamwlist")) {
    whitelist = SplitCommas(value);
    whitelistChanged = true;
  }
  LoadFields();
  for (const std::string& line : lines) {
    // Lines such as "ip=" and "logintime=" are read nowhere above, yet they are skipped here too,
    // so they change neither the members nor the extra fields.
    if (IsReservedSettingLine(line.c_str())) continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string settingName = line.substr(0, equals);
    SetSetting(settingName.c_str(), line.c_str() + equals + 1);
  }
}

// Follows the rules of FromText with request variables in place of lines: a null result from param
// clears a text member, as a missing line does there, but leaves a list alone.
void CUserRecord::FromRequest(CHttpRequest& request) {
  auto param = [&request](const char* key) { return request.GetQueryParam(-1, key, true); };
  SetName(param("u"));
  SetDisplayName(param("d"));
  SetPassword(param("p"));
  SetEmail(param("e"));
  const char* review = param("spamreview");
  SetFlag(kUserSpamReview, review != nullptr && std::strcmp(review, "User") == 0);
  SetFlag(kUserForward, ParseBool(param("fwd")) != 0);
  SetFlag(kUserForwardDeliver, ParseBool(param("fwddeliver")) != 0);
  const char* quota = param("mboxquota");
  SetMailboxQuota(quota != nullptr ? ParseIntWithCommas(quota) : 0);
  if (const char* value = param("alias")) {
    aliases = SplitCommas(value);
    aliasesChanged = true;
  }
  if (const char* value = param("spamalias")) {
    spamAliases = SplitCommas(value);
    spamAliasesChanged = true;
  }
  if (const char* value = param("spamwlist")) {
    whitelist = SplitCommas(value);
    whitelistChanged = true;
  }
  LoadFields();
  for (int i = 0; i < request.QueryParamCount(); ++i) {
    const char* field = request.GetQueryParamAt(i);
    if (field == nullptr || IsReservedSettingLine(field)) continue;
    const char* equals = std::strchr(field, '=');
    if (equals == nullptr) continue;
    std::string settingName(field, size_t(equals - field));
    const char* value = param(settingName.c_str());
    SetSetting(settingName.c_str(), value != nullptr ? value : "");
  }
}

// ---------------------------------------------------------------------------
// Settings

int CUserRecord::FindFieldLine(const char* settingName) const {
  if (fieldLines == nullptr || settingName == nullptr) return -1;
  const size_t length = std::strlen(settingName);
  for (int i = 0; i < fieldLines->count; ++i) {
    const char* line = fieldLines->GetAt(i);
    if (line != nullptr && std::strlen(line) > length && line[length] == '=' &&
        strncasecmp(line, settingName, length) == 0) {
      return i;
    }
  }
  return -1;
}

bool CUserRecord::StoreField(const char* settingName, const char* value) {
  // The checks come before the database is touched, so a refused name or value does not cause
  // LoadFields to run. Storing needs loaded fields, because the new line joins or replaces one of
  // the existing lines.
  if (!IsStorableSetting(settingName, value)) return false;
  if (!LoadFields() || fieldLines == nullptr) return false;
  std::string line = std::string(settingName) + "=" + (value != nullptr ? value : "");
  int index = FindFieldLine(settingName);
  if (index < 0) {
    fieldLines->AddCopy(line.c_str());
  } else {
    // An identical line is a success without a change, so fieldsChanged stays as it was. The
    // comparison is exact: "Sort=1" replaces "sort=1".
    if (std::strcmp(fieldLines->GetAt(index), line.c_str()) == 0) return true;
    fieldLines->ReplaceText(index, line.c_str());
  }
  fieldsChanged = true;
  return true;
}

// Routes a name to where its value lives: a member, a list or an extra field line. These tests are
// case-sensitive, unlike the lookup of extra fields. The whitelist goes to the database at once
// through SetWhitelist, whereas a new alias list waits in memory for SaveAliases.
bool CUserRecord::SetSetting(const char* settingName, const char* value) {
  if (settingName == nullptr) return false;
  if (std::strcmp(settingName, "spamwlist") == 0) {
    auto list = SplitCommas(value);
    return SetWhitelist(list.get()) == kUserOk;
  }
  if (std::strcmp(settingName, "alias") == 0) {
    aliases = SplitCommas(value);
    aliasesChanged = true;
    return true;
  }
  if (std::strcmp(settingName, "fwddeliver") == 0) {
    SetFlag(kUserForwardDeliver, ParseBool(value) != 0);
    return true;
  }
  if (std::strcmp(settingName, "fwd") == 0) {
    SetFlag(kUserForward, ParseBool(value) != 0);
    return true;
  }
  if (std::strcmp(settingName, "d") == 0) {
    SetDisplayName(value);
    return true;
  }
  if (std::strcmp(settingName, "p") == 0) {
    SetPassword(value);
    return true;
  }
  return StoreField(settingName, value);
}

bool CUserRecord::SetBoolSetting(const char* settingName, bool on) {
  if (!IsStorableSetting(settingName, "") || !LoadFields() || fieldLines == nullptr) return false;
  int index = FindFieldLine(settingName);
  if (index >= 0) {
    const char* line = fieldLines->GetAt(index);
    // The offset skips the name and its "=": in "sort=on" the value starts at 4 + 1 = 5. A stored
    // value that already means the same keeps its own spelling, and no change is recorded.
    if ((ParseBool(line + std::strlen(settingName) + 1) != 0) == on) return true;
  }
  return StoreField(settingName, on ? "on" : "off");
}

bool CUserRecord::SetIntSetting(const char* settingName, int64_t number) {
  if (!IsStorableSetting(settingName, "") || !LoadFields() || fieldLines == nullptr) return false;
  int index = FindFieldLine(settingName);
  if (index >= 0) {
    const char* line = fieldLines->GetAt(index);
    if (ParseIntWithCommas(line + std::strlen(settingName) + 1) == number) return true;
  }
  CStr text;
  text.Format("%" PRId64, number);
  return StoreField(settingName, text.c_str());
}

// Members and lists are matched first, by exact name; a name not handled there is looked up among
// the extra fields, ignoring case. Computed answers are built in lookupValue, which the next such
// lookup overwrites, so a caller that needs two of them must copy the first.
const char* CUserRecord::GetSetting(const char* settingName) {
  if (settingName == nullptr) return nullptr;
  lookupKey.Set(settingName);
  if (std::strcmp(settingName, "spamwlist") == 0 || std::strcmp(settingName, "alias") == 0) {
    CStrBuf joined;
    // Only the two names tested above reach this line, so the first letter tells them apart. A
    // list that cannot be read joins to empty text, not null.
    JoinList(settingName[0] == 's' ? GetWhitelist() : GetAliases(false), joined);
    lookupValue.Set(joined.c_str());
    return lookupValue.c_str();
  }
  if (std::strcmp(settingName, "fwddeliver") == 0) return (flags & kUserForwardDeliver) != 0 ? "Yes" : "No";
  if (std::strcmp(settingName, "fwd") == 0) return (flags & kUserForward) != 0 ? "Yes" : "No";
  // The password is never a setting: pages show settings.
  if (std::strcmp(settingName, "p") == 0) return nullptr;
  if (std::strcmp(settingName, "d") == 0) return displayName.c_str();
  if (std::strcmp(settingName, "u") == 0) return name.c_str();
  if (std::strcmp(settingName, "e") == 0) return email.c_str();
  if (std::strcmp(settingName, "ip") == 0) {
    GetIpText(&lookupValue);
    return lookupValue.c_str();
  }
  if (std::strcmp(settingName, "logintime") == 0) {
    lookupValue.Format("%" PRId64, lastLogin);
    return lookupValue.c_str();
  }
  if (!LoadFields()) return nullptr;
  int index = FindFieldLine(settingName);
  if (index < 0) return nullptr;
  // The value is copied before unquoting because UnquoteEscape works on the buffer it is given;
  // the line in fieldLines keeps its quotes. The returned length is stored back so that it matches
  // the unquoted text.
  lookupValue.Set(fieldLines->GetAt(index) + std::strlen(settingName) + 1);
  lookupValue.length = UnquoteEscape(lookupValue.length, lookupValue.data);
  return lookupValue.c_str();
}

bool CUserRecord::GetBoolSetting(const char* settingName) { return ParseBool(GetSetting(settingName)) != 0; }

int CUserRecord::GetIntSetting(const char* settingName) {
  const char* value = GetSetting(settingName);
  return value != nullptr ? ParseIntWithCommas(value) : 0;
}

// ---------------------------------------------------------------------------
// Lists

CStringList* CUserRecord::GetAliases(bool spam) {
  std::unique_ptr<CStringList>& cached = spam ? spamAliases : aliases;
  const bool listChanged = spam ? spamAliasesChanged : aliasesChanged;
  if (cached != nullptr) return cached.get();
  // A record without an id has no rows to read, and a list marked changed must not be overwritten
  // by the stored one.
  if (userId <= 0 || listChanged || owner == nullptr) return nullptr;
  CStringList* list = nullptr;
  if (owner->ListAliases(userId, &list, true, !spam, spam) == kUserOk) cached.reset(list);
  return cached.get();
}

CStringList* CUserRecord::GetWhitelist() {
  if (whitelist != nullptr) return whitelist.get();
  if (userId <= 0 || whitelistChanged || owner == nullptr) return nullptr;
  CStringList* list = nullptr;
  if (owner->ListWhitelist(userId, &list) == kUserOk) whitelist.reset(list);
  return whitelist.get();
}

int CUserRecord::AddAlias(const char* address, bool spam) {
  if (owner == nullptr) return kUserFailed;
  int result = owner->AddAlias(userId, address, spam);
  if (result == kUserOk) (spam ? spamAliases : aliases).reset();
  return result;
}

int CUserRecord::AddAliases(const CStringList* list, bool spam) {
  if (owner == nullptr || list == nullptr) return kUserFailed;
  int result = kUserOk;
  // One failing address does not stop the rest. Because some may have been added even then, the
  // cached list is dropped whatever the result.
  for (int i = 0; i < list->count; ++i) {
    if (owner->AddAlias(userId, list->GetAt(i), spam) != kUserOk) result = kUserFailed;
  }
  (spam ? spamAliases : aliases).reset();
  return result;
}

int CUserRecord::DeleteAliases(bool spam) {
  if (owner == nullptr) return kUserFailed;
  return owner->DeleteAliases(userId, !spam, spam);
}

int CUserRecord::DeleteWhitelist() {
  if (owner == nullptr) return kUserFailed;
  return owner->DeleteWhitelist(userId);
}

int CUserRecord::SetWhitelist(const CStringList* list) {
  if (owner == nullptr) return kUserFailed;
  int result = owner->UpdateWhitelist(userId, GetWhitelist(), list);
  whitelist.reset();
  return result;
}

// The list saves keep a changed list until the user has an id to save it
// under.
void CUserRecord::SaveAliases() {
  // Replaces the stored aliases as a whole: the old ones are deleted first, then the list is added
  // one by one.
  if (!aliasesChanged || owner == nullptr || userId <= 0) return;
  owner->DeleteAliases(userId, true, false);
  RemoveAllCopies(aliases.get(), email.c_str());
  for (int i = 0; aliases != nullptr && i < aliases->count; ++i)
    owner->AddAlias(userId, aliases->GetAt(i), false);
  aliases.reset();
  aliasesChanged = false;
}

void CUserRecord::SaveSpamAliases() {
  if (!spamAliasesChanged || owner == nullptr || userId <= 0) return;
  owner->DeleteAliases(userId, false, true);
  for (int i = 0; spamAliases != nullptr && i < spamAliases->count; ++i) {
    owner->AddAlias(userId, spamAliases->GetAt(i), true);
  }
  spamAliases.reset();
  spamAliasesChanged = false;
}

void CUserRecord::SaveWhitelist() {
  if (!whitelistChanged || owner == nullptr || userId <= 0) return;
  owner->DeleteWhitelist(userId);
  // The stored entries have just been deleted, so null is passed as the old list.
  if (whitelist != nullptr) owner->UpdateWhitelist(userId, nullptr, whitelist.get());
  whitelist.reset();
  whitelistChanged = false;
}

// ---------------------------------------------------------------------------
// Loading

bool CUserRecord::LoadFields() {
  if (fieldsLoaded) return true;
  if (fieldsId <= 0 || owner == nullptr) return false;
  // The lines are read into a separate list and taken over only on success, so a failed read
  // leaves the record as it was and can be tried again.
  auto lines = std::make_unique<CStringList>();
  if (owner->LoadFields(fieldsId, lines.get()) != kUserOk) return false;
  fieldLines = std::move(lines);
  fieldsChanged = false;
  fieldsLoaded = true;
  return true;
}

void CUserRecord::JoinFields(CStr& out) const {
  if (fieldLines == nullptr) return;
  for (int i = 0; i < fieldLines->count; ++i) {
    if (i > 0) out.AppendChar('\n');
    out.Append(fieldLines->GetAt(i));
  }
}

// Copies the query's current row past the setters, so that loading does not count as a change.
// Cached lists and extra fields are not touched; a record that held another user needs Clear
// first, or it would go on showing that user's aliases.
void CUserRecord::LoadFromRow(CUserQuery& query) {
  owner = query.owner;
  userId = query.GetUid();
  fieldsId = query.GetFieldsId();
  flags = query.GetFlags();
  email.Set(query.GetEmail());
  name.Set(query.GetName());
  password.Set(query.GetPassword());
  displayName.Set(query.GetDisplayName());
  ip = uint32_t(query.GetIp());
  lastLogin = query.GetLastLogin();
  spamNew = query.GetSpamNew();
  spamCount = query.GetSpamCount();
  spamDate = query.GetSpamDate();
  spamAlert = query.GetSpamAlert();
  mailboxQuota = query.GetMailboxQuota();
  changed = false;
}

// Returns the record to its unloaded state but keeps owner, so the same object can be filled again
// by LoadFromRow.
void CUserRecord::Clear() {
  fieldLines.reset();
  aliases.reset();
  spamAliases.reset();
  whitelist.reset();
  fieldsId = 0;
  userId = 0;
  fieldsLoaded = fieldsChanged = changed = false;
  aliasesChanged = spamAliasesChanged = whitelistChanged = false;
  flags = 0;
  ip = 0;
  lastLogin = 0;
  spamNew = spamCount = mailboxQuota = 0;
  spamDate = spamAlert = 0;
  name.Empty();
  email.Empty();
  displayName.Empty();
  password.Empty();
  lookupKey.Empty();
  lookupValue.Empty();
}

}  // namespace vireloft
