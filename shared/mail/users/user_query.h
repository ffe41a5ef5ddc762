#pragma once

#include <cstdint>

#include "shared/base/sql/sql_query.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CUserDatabase;

// The user columns every user selection returns, from "tabUsers,tabEA".
inline constexpr const char* kUserColumns =
    "tabUsers.uidU,tabUsers.szUName,tabUsers.szUPass,tabUsers.szUDisp,tabUsers.nUIP,tabUsers.nULastlogin,"
    "tabUsers.nUFlags,tabUsers.idUFields,tabUsers.nUSpamcount,tabUsers.nUSpamnew,tabUsers.nUSpamDate,"
    "tabUsers.nUSpamAlert,tabUsers.nUMBoxQuota,tabEA.szEAEmail AS szEmail";

// A selection of users with their primary address, built by the Select
// operations (values quoted by AppendSqlQuoted), run with Execute and read
// row by row with the getters. Belongs to one caller; its database must
// outlive it.
class CUserQuery : public CSqlQuery {
 public:
  explicit CUserQuery(CUserDatabase* database);
  ~CUserQuery() override = default;

  void BeginUserSelect();
  void SelectById(int64_t uid, bool active);
  void SelectByEmail(const char* address, bool active);
  void SelectByName(const char* name, bool active);
  void SelectIdByName(const char* name, bool active);
  void SelectByAliasPattern(const char* address, bool active, bool withPrimary, int flagMask);
  void SelectWhitelistUsers(const char* senderA, const char* senderB, const char* recipient);
  void SelectSpamAlertUsers(int64_t spamBefore, int64_t alertBefore);
  void SelectUsersWithAliases(const char* address, bool active);

  // Runs the selection on the owner's connection.
  int Run();

  const char* GetName() { return GetTextByName("szUName"); }
  const char* GetPassword() { return GetTextByName("szUPass"); }
  const char* GetDisplayName() { return GetTextByName("szUDisp"); }
  const char* GetEmail() { return GetTextByName("szEmail"); }
  const char* GetAliases() { return GetTextByName("aszAlias"); }
  const char* GetUidText() { return GetTextByName("uidU"); }
  int64_t GetUid() { return GetInt64At(0); }
  int64_t GetFieldsId() { return GetInt64ByName("idUFields"); }
  int GetFlags() { return GetIntByName("nUFlags"); }
  int64_t GetIp() { return GetInt64ByName("nUIP"); }
  int64_t GetLastLogin() { return GetInt64ByName("nULastlogin"); }
  int GetSpamNew() { return GetIntByName("nUSpamnew"); }
  int GetSpamCount() { return GetIntByName("nUSpamcount"); }
  int64_t GetSpamDate() { return GetInt64ByName("nUSpamDate"); }
  int64_t GetSpamAlert() { return GetInt64ByName("nUSpamAlert"); }
  int GetMailboxQuota() { return GetIntByName("nUMBoxQuota"); }
  // The row's settings blob; as XML each line name=value becomes
  // "<name>value</name>" CR LF (lines whose name is not an XML name are
  // skipped). False when the blob cannot be read.
  bool GetFieldsText(CStrBuf& out, bool asXml);

  CUserDatabase* owner;
};

// Whether the text is a plain XML name: ASCII letters, digits, '_', '-'
// and '.', not starting with a digit, '-' or '.'.
bool IsXmlNameText(const char* text, int length);

}  // namespace vireloft
