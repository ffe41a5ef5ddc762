#pragma once

#include <cstdint>
#include <memory>

#include "shared/base/containers/match_list.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CHttpRequest;

// One user of the record-store directory: name=value items (names matched
// ignoring case) with the spam counters, aliases and whitelist decoded from
// them, and the text codec of the data store ("\n"-joined items). The
// password item "p" is the store's plain format. A record belongs to one
// caller; not locked.
class CStoredUser {
 public:
  CStoredUser() = default;
  virtual ~CStoredUser() = default;
  CStoredUser(const CStoredUser&) = delete;
  CStoredUser& operator=(const CStoredUser&) = delete;

  virtual int KeyCount() const { return 1; }
  virtual const char* KeyText(int index) const;
  virtual int KeyLength(int index) const;

  const char* GetField(const char* name) const;
  void SetField(const char* name, const char* value);
  int GetIntField(const char* name) const;
  long GetLongField(const char* name) const;
  int FieldCount() const { return fields_ ? fields_->count : 0; }
  const char* GetFieldAt(int index, int* nameLength) const;
  const char* GetFieldValueAt(int index) const;

  void Encode(CStrBuf& out);
  void Decode(const CStrBuf& in);

  bool IsActive() const;
  void SetActive();
  int GetFlags() const { return IsActive() ? 1 : 0; }
  int DirectoryKind() const;

  CStringList* GetAliases();
  int AliasCount() { return GetAliases()->count; }
  const char* GetAliasAt(int index) const { return aliases_ ? aliases_->GetAt(index) : nullptr; }
  void AddAlias(const char* text);
  void ClearAliases();
  CStringList* GetSpamAliases(bool addEmail);
  CMatchList* GetWhitelist();
  int WhitelistCount() { return GetWhitelist() != nullptr ? whitelist_->count : 0; }
  const char* GetWhitelistAt(int index) const { return whitelist_ ? whitelist_->GetAt(index) : nullptr; }

  // Sets "u", "p", "e" and "d" from the form's parameters when all four are
  // given. Only for an administrator's form: it replaces the password.
  void FillFromRequest(CHttpRequest& request);

  uint64_t dataBlock = 0;
  uint64_t keyBlock = 0;
  bool changed = false;
  int32_t newSpamCount = 0;
  int32_t spamCount = 0;
  int32_t spamDate = 0;
  int32_t spamAlert = 0;
  bool aliasesChanged = false;
  bool keyByEmail = false;

 private:
  int FindItem(const char* name) const;
  void ReadCounters();
  std::unique_ptr<CStringList> SplitField(const char* name, int capacity) const;

  std::unique_ptr<CStringList> fields_;
  std::unique_ptr<CStringList> aliases_;
  std::unique_ptr<CStringList> spamAliases_;
  std::unique_ptr<CMatchList> whitelist_;
};

}  // namespace vireloft
