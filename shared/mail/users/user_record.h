#pragma once

#include <cstdint>
#include <memory>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"
#include "shared/net/http/web_session.h"

namespace vireloft {

class CHttpRequest;
class CUserDatabase;
class CUserQuery;

// True when a settings line sets a member of the record ("u=", "alias=",
// ...), not an extra field; a case-sensitive prefix test.
bool IsReservedSettingLine(const char* line);
// The lines of a settings blob: split at LF outside double quotes; empty
// pieces and pieces holding a NUL byte are dropped.
void SplitSettingLines(int length, const char* bytes, CStringList* lines);
// Whether an extra field name=value is stored: the name is not empty and
// holds no "=", CR or LF; neither holds CR, LF or NUL, an odd number of '"'
// (which would swallow the next line on reading) or is enclosed in '"'
// (which reading would unquote).
bool IsStorableSetting(const char* name, const char* value);

// One user of the user database held in memory: the tabUsers members,
// the lists read on first use and the extra settings. Settings are read and
// written by short names. The password is read only through
// GetPassword (for the log-in check and Digest), never as a setting. The
// caller owns the record (CUserDatabase::ReleaseUser); one thread at a time,
// under the database's lock.
class CUserRecord : public CHttpUser {
 public:
  CUserRecord() = default;
  explicit CUserRecord(CUserDatabase* database) : owner(database) {}
  ~CUserRecord() override = default;
  CUserRecord(const CUserRecord&) = delete;
  CUserRecord& operator=(const CUserRecord&) = delete;

  const char* HttpUserName() const override { return name.c_str(); }
  // Empty for directory users and stored markers: Digest cannot use them.
  const char* HttpPassword() const override;

  // Change-tracked members: false when the text equals the current one.
  bool SetName(const char* text);
  bool SetEmail(const char* text);
  bool SetDisplayName(const char* text);
  bool SetPassword(const char* text);
  void SetMailboxQuota(int quota);
  void SetLastLogin(int64_t time);
  // IPv4 dotted text; anything else stores 0.
  void SetIpText(const char* text);
  void GetIpText(CStr* out) const;
  const char* GetName() const { return name.c_str(); }
  const char* GetEmail() const { return email.c_str(); }
  const char* GetDisplayName() const { return displayName.c_str(); }
  const char* GetPassword() const { return password.c_str(); }

  void ToText(CStrBuf& out);
  void FromText(const char* text);
  // Sets "u", "p" and "e" from any request variable: for an administrator's
  // form only.
  void FromRequest(CHttpRequest& request);
  // False when the setting was refused or could not be stored.
  bool SetSetting(const char* settingName, const char* value);
  bool SetBoolSetting(const char* settingName, bool on);
  bool SetIntSetting(const char* settingName, int64_t number);
  // Null for "p", for unknown extra fields and without loaded fields; the
  // text stays valid until the next call.
  const char* GetSetting(const char* settingName);
  bool GetBoolSetting(const char* settingName);
  int GetIntSetting(const char* settingName);
  static void AppendSetting(CStrBuf& out, const char* settingName, const char* value);

  CStringList* GetAliases(bool spam);
  CStringList* GetWhitelist();
  int AddAlias(const char* address, bool spam);
  int AddAliases(const CStringList* list, bool spam);
  int DeleteAliases(bool spam);
  int DeleteWhitelist();
  int SetWhitelist(const CStringList* list);
  void SaveAliases();
  void SaveSpamAliases();
  void SaveWhitelist();

  bool LoadFields();
  void LoadFromRow(CUserQuery& query);
  void Clear();
  // The extra-field lines joined by LF.
  void JoinFields(CStr& out) const;

  // Fields in their documented order.
  std::unique_ptr<CStringList> fieldLines;
  int64_t fieldsId = 0;
  bool fieldsLoaded = false;
  bool fieldsChanged = false;
  CStr lookupKey;
  CStr lookupValue;
  int64_t userId = 0;
  CUserDatabase* owner = nullptr;
  bool changed = false;
  std::unique_ptr<CStringList> aliases;
  bool aliasesChanged = false;
  std::unique_ptr<CStringList> spamAliases;
  bool spamAliasesChanged = false;
  std::unique_ptr<CStringList> whitelist;
  bool whitelistChanged = false;
  int flags = 0;
  CStr name;
  CStr email;
  CStr displayName;
  CStr password;
  uint32_t ip = 0;
  int64_t lastLogin = 0;
  int spamNew = 0;
  int spamCount = 0;
  int mailboxQuota = 0;
  int64_t spamDate = 0;
  int64_t spamAlert = 0;

 private:
  bool SetText(CStr& member, const char* text);
  // Index of the first extra line "name=" (name ignoring case), else -1.
  int FindFieldLine(const char* settingName) const;
  bool StoreField(const char* settingName, const char* value);
  void SetFlag(int bit, bool on);
};

}  // namespace vireloft
