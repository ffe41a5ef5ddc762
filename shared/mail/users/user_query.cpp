/*
 * Builds SQL text for looking up mail users, aliases, whitelists and spam alerts, and reads and
 * writes the matching rows through CUserDatabase. A CUserQuery is filled by one Select method and
 * started by Run; ReadUser then turns its first row into a CUserRecord, while the Query methods
 * hand the started query itself to the caller. Addresses sit in tabEA and are referenced by id
 * from users, aliases and whitelist entries, which is why the statements join that table several
 * times under different names. Saving works on the record's change flags, and a savepoint keeps
 * the fields, user and primary alias rows in step.
 */
#include "shared/mail/users/user_query.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "shared/base/sql/sql_clause.h"
#include "shared/base/sql/sql_database.h"
#include "shared/base/time/date.h"
#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_record.h"

namespace vireloft {

namespace {

bool HasText(const char* text) { return text != nullptr && *text != '\0'; }

// 'lower-cased text', quoted for a statement.
void AppendQuotedLower(CStr& out, const char* text) {
  // The lower-casing goes through a temporary so that quoting sees the final text. The outer
  // quotes are written here, so callers append the result straight after an operator or a comma.
  CStr lower;
  AppendLowerAscii(lower, text);
  out.AppendChar('\'');
  AppendSqlQuoted(out, lower.c_str());
  out.AppendChar('\'');
}

// Ranks stored alias patterns for a given address: the equal address first,
// then patterns by the length of their literal text, longest first.
void AppendAliasRanking(CStr& out, const char* column, const char* address) {
  out.Append(column);
  out.AppendChar('=');
  AppendQuotedLower(out, address);
  out.Append(" DESC,length(replace(replace(");
  out.Append(column);
  out.Append(",'*',''),'?','')) DESC");
}

}  // namespace

// Accepts only ASCII names that can stand as an element tag: "a-1" passes, while "1a" and "-a"
// fail because digits, dashes and dots may not come first. Colons are refused, and so is empty
// text.
bool IsXmlNameText(const char* text, int length) {
  if (text == nullptr || length <= 0) return false;
  for (int i = 0; i < length; ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!(letter || (i > 0 && other))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// CUserQuery

CUserQuery::CUserQuery(CUserDatabase* database)
    : CSqlQuery(database != nullptr ? database->Database() : nullptr), owner(database) {}

// Starts the statement on the owner's connection and returns the SQLite code of the start, or
// kSqlNoDatabase when there is no open database. StartQuery and ReadUser both branch on this
// value.
int CUserQuery::Run() {
  if (owner == nullptr || !owner->IsOpen()) return kSqlNoDatabase;
  return Execute(owner->Database());
}

// Leaves the statement inside a complete WHERE condition, so each caller continues with " AND
// ...". The join is an inner one: a user whose idUEA matches no tabEA row is not returned.
void CUserQuery::BeginUserSelect() {
  Reset();
  Append("SELECT ");
  Append(kUserColumns);
  Append(" FROM tabUsers,tabEA WHERE tabEA.uidEA=tabUsers.idUEA");
}

void CUserQuery::SelectById(int64_t uid, bool active) {
  BeginUserSelect();
  // SQLite binds & tighter than =, unlike C, so this reads as (nUFlags&1)=1 and needs no
  // parentheses.
  if (active) Append(" AND tabUsers.nUFlags&1=1");
  AppendFormat(" AND tabUsers.uidU=%" PRId64, uid);
}

void CUserQuery::SelectByEmail(const char* address, bool active) {
  BeginUserSelect();
  if (active) Append(" AND tabUsers.nUFlags&1=1");
  Append(" AND tabEA.szEAEmail=");
  AppendQuotedLower(*this, address);
}

// The name is compared without regard to ASCII case through NOCASE and keeps its own spelling in
// the literal, whereas addresses are lower-cased before they are compared.
void CUserQuery::SelectByName(const char* name, bool active) {
  BeginUserSelect();
  if (active) Append(" AND tabUsers.nUFlags&1=1");
  Append(" AND tabUsers.szUName='");
  AppendSqlQuoted(*this, name);
  Append("' COLLATE NOCASE");
}

void CUserQuery::SelectIdByName(const char* name, bool active) {
  Reset();
  Append("SELECT tabUsers.uidU FROM tabUsers WHERE ");
  if (active) Append("tabUsers.nUFlags&1=1 AND ");
  Append("tabUsers.szUName='");
  AppendSqlQuoted(*this, name);
  Append("' COLLATE NOCASE");
}

// The stored alias address is the pattern and the argument is the text matched against it. tabEA
// is joined twice, once for the user's own address and once as tabAEA for the alias. Several
// aliases may match, and ReadUser takes only the first row, so the ORDER BY decides which user
// wins.
void CUserQuery::SelectByAliasPattern(const char* address, bool active, bool withPrimary, int flagMask) {
  Reset();
  Append("SELECT ");
  Append(kUserColumns);
  Append(" FROM tabUsers,tabEA,tabUAlias,tabEA AS tabAEA WHERE tabEA.uidEA=tabUsers.idUEA");
  if (active) Append(" AND tabUsers.nUFlags&1=1");
  Append(" AND tabUsers.uidU=tabUAlias.idUAUser AND tabUAlias.idUAEMail=tabAEA.uidEA");
  // Mask 3 accepts rows with bit 1, the primary alias written by WriteUser, or bit 2. Mask 7 also
  // accepts bit 4, which ListAliases selects for spam aliases.
  Append(withPrimary ? " AND tabUAlias.nAFlag&7" : " AND tabUAlias.nAFlag&3");
  // One shared bit is enough to pass; the user need not have the whole mask set. Zero or a
  // negative mask adds no condition.
  if (flagMask > 0) AppendFormat(" AND tabUsers.nUFlags&%d", flagMask);
  Append(" AND IWILD(tabAEA.szEAEmail,");
  AppendQuotedLower(*this, address);
  Append(") ORDER BY ");
  AppendAliasRanking(*this, "tabAEA.szEAEmail", address);
}

// Finds active users who own an alias matching the recipient and whose whitelist has a pattern
// matching either sender. A user can appear in several rows, one for each pairing of matching
// alias and whitelist entry.
void CUserQuery::SelectWhitelistUsers(const char* senderA, const char* senderB, const char* recipient) {
  Reset();
  Append(
      "SELECT tabUsers.szUName,tabEA.szEAEmail AS szEmail,tabWEA.szEAEmail AS szWhite,tabAEA.szEAEmail AS "
      "szAlias FROM tabUsers,tabEA,tabUEA,tabUAlias,tabEA AS tabWEA,tabEA AS tabAEA WHERE "
      "tabUsers.nUFlags&1=1 AND tabUsers.idUEA=tabEA.uidEA AND tabUsers.uidU=tabUAlias.idUAUser AND "
      "tabUAlias.idUAEMail=tabAEA.uidEA AND tabUAlias.nAFlag&3 AND IWILD(tabAEA.szEAEmail,");
  AppendQuotedLower(*this, recipient);
  Append(
      ") AND tabUsers.uidU=tabUEA.idUEAUser AND tabUEA.idUEAEMail=tabWEA.uidEA AND tabUEA.nUEAFlag=1 AND  (");
  if (HasText(senderA)) {
    Append("IWILD(tabWEA.szEAEmail,");
    AppendQuotedLower(*this, senderA);
    AppendChar(')');
  }
  if (HasText(senderA) && HasText(senderB)) Append(" OR ");
  if (HasText(senderB)) {
    Append("IWILD(tabWEA.szEAEmail,");
    AppendQuotedLower(*this, senderB);
    AppendChar(')');
  }
  // With no sender given the parentheses would be empty, which is a syntax error. The constant 0
  // keeps the statement valid and makes it return no rows.
  if (!HasText(senderA) && !HasText(senderB)) Append("0");
  Append(") ORDER BY ");
  AppendAliasRanking(*this, "tabAEA.szEAEmail", recipient);
}

void CUserQuery::SelectSpamAlertUsers(int64_t spamBefore, int64_t alertBefore) {
  Reset();
  Append("SELECT ");
  Append(kUserColumns);
  Append(",tabUsers.idUFields FROM tabUsers,tabEA WHERE tabEA.uidEA=tabUsers.idUEA");
  // 1025 is 1024 + 1, and comparing with the full value demands both bits. A plain nUFlags&1025
  // would also let through users with only one of them.
  Append(" AND tabUsers.nUFlags&1025=1025 AND tabUsers.nUSpamnew>0");
  // A date of 0 is smaller than any positive limit, so it has to be excluded explicitly.
  AppendFormat(" AND tabUsers.nUSpamDate<%" PRId64 " AND tabUsers.nUSpamDate!=0", spamBefore);
  // An alertBefore of 0 drops this test, so users are returned whatever their last alert time.
  if (alertBefore != 0) AppendFormat(" AND tabUsers.nUSpamAlert<%" PRId64, alertBefore);
  Append(" GROUP BY tabUsers.uidU");
}

// Returns one row per user, with the alias addresses joined by commas in aszAlias. Because the
// alias join is an inner one, a user with no alias row under mask 3 is missing from the result. A
// null, empty or "*" address lists users without an address filter.
void CUserQuery::SelectUsersWithAliases(const char* address, bool active) {
  Reset();
  Append("SELECT ");
  Append(kUserColumns);
  Append(
      ",group_concat(tabAEA.szEAEmail) AS aszAlias,tabUsers.idUFields FROM tabUsers,tabEA,tabEA AS "
      "tabAEA,tabUAlias WHERE tabEA.uidEA=tabUsers.idUEA");
  if (active) Append(" AND tabUsers.nUFlags&1=1");
  if (HasText(address) && std::strcmp(address, "*") != 0) {
    Append(" AND szEmail=");
    AppendQuotedLower(*this, address);
  }
  Append(" AND tabUsers.uidU=tabUAlias.idUAUser AND tabUAlias.idUAEMail=tabAEA.uidEA AND tabUAlias.nAFlag&3");
  Append(" GROUP BY tabUsers.uidU ORDER BY tabUsers.szUName COLLATE NOCASE");
}

// Appends the stored settings of the current row's user, either as raw bytes or as one element per
// setting. Returns false, with nothing appended, when the database is closed or the blob can't be
// read.
bool CUserQuery::GetFieldsText(CStrBuf& out, bool asXml) {
  if (owner == nullptr || !owner->IsOpen()) return false;
  CStr blob;
  if (owner->Database()->ReadBlob("tabFields", "acBlob", GetFieldsId(), &blob) != SQLITE_OK) return false;
  if (!asXml) {
    out.AppendBytes(blob.length, blob.c_str());
    return true;
  }
  CStringList lines;
  SplitSettingLines(blob.length, blob.c_str(), &lines);
  for (int i = 0; i < lines.count; ++i) {
    std::string line = lines.GetAt(i);
    size_t start = 0;
    // One list entry may hold several settings separated by carriage returns: "a=1\rb=2" gives the
    // pieces "a=1" and "b=2". After the last piece start becomes size + 1, which ends the loop.
    while (start <= line.size()) {
      size_t end = line.find('\r', start);
      if (end == std::string::npos) end = line.size();
      std::string piece = line.substr(start, end - start);
      start = end + 1;
      size_t equals = piece.find('=');
      // The name is used directly as a tag, so a piece without '=' or with an unsuitable name is
      // left out. Only the first '=' splits, so the value may contain more of them.
      if (equals == std::string::npos || !IsXmlNameText(piece.c_str(), int(equals))) continue;
      std::string name = piece.substr(0, equals);
      out.AppendChar('<');
      out.Append(name.c_str());
      out.AppendChar('>');
      out.AppendEncoded(int(piece.size() - equals - 1), piece.c_str() + equals + 1, 1);
      out.Append("</");
      out.Append(name.c_str());
      out.Append(">\r\n");
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading users

int CUserDatabase::ReadUser(CUserQuery* query, CUserRecord** record) {
  if (query == nullptr || record == nullptr) return kUserDatabaseError;
  int code = query->Run();
  if (code == SQLITE_DONE) {
    query->Close();
    return kUserNotFound;
  }
  if (code != SQLITE_ROW) {
    query->Close();
    return kUserDatabaseError;
  }
  if (*record != nullptr) {
    (*record)->Clear();
  } else {
    *record = new CUserRecord(this);
  }
  (*record)->LoadFromRow(*query);
  // Closing has to wait until LoadFromRow has taken the values, since they come from the
  // statement's current row.
  query->Close();
  return kUserOk;
}

// Tries the text as a user name and then as an email address. A hit by name reuses the caller's
// record, but the second step deletes it and allocates another, so pointers to the old object must
// not be kept across this call.
int CUserDatabase::FindUser(const char* name, CUserRecord** record, bool active) {
  if (!HasText(name) || record == nullptr) return kUserFailed;
  CUserQuery query(this);
  query.SelectByName(name, active);
  int result = ReadUser(&query, record);
  if (result == kUserOk) return result;
  return FindUserByEmail(name, record, true);
}

// Replaces whatever *record held, even if the search then fails. On any result other than kUserOk
// the pointer ends up null, unlike in FindUserById, which leaves an existing record in place.
int CUserDatabase::FindUserByEmail(const char* address, CUserRecord** record, bool active) {
  if (record == nullptr) return kUserDatabaseError;
  ReleaseUser(record);
  *record = new CUserRecord(this);
  CUserQuery query(this);
  query.SelectByEmail(address, active);
  int result = ReadUser(&query, record);
  if (result != kUserOk) ReleaseUser(record);
  return result;
}

int CUserDatabase::FindUserById(int64_t uid, CUserRecord** record, bool active) {
  CUserQuery query(this);
  query.SelectById(uid, active);
  return ReadUser(&query, record);
}

int CUserDatabase::FindUserByAlias(const char* address, CUserRecord** record, bool active, bool withPrimary,
                                   int flagMask) {
  CUserQuery query(this);
  query.SelectByAliasPattern(address, active, withPrimary, flagMask);
  return ReadUser(&query, record);
}

int CUserDatabase::FindUserIdByName(const char* name, int64_t* id) {
  CUserQuery query(this);
  query.SelectIdByName(name, true);
  int code = query.Run();
  if (code == SQLITE_ROW) {
    // The id pointer is optional, so a caller can use this just to test whether an active user of
    // that name exists.
    if (id != nullptr) *id = query.GetFirstInt64();
    query.Close();
    return kUserOk;
  }
  query.Close();
  return code == SQLITE_DONE ? kUserNotFound : kUserDatabaseError;
}

// ---------------------------------------------------------------------------
// Writing users

bool CUserDatabase::WriteUser(int64_t uid, CUserRecord* record) {
  if (record == nullptr) return false;
  // Kept so that a rollback can also undo the ids in the record. An id taken from a rolled-back
  // insert would point to no row.
  const int64_t oldUserId = record->userId;
  const int64_t oldFieldsId = record->fieldsId;
  bool ok = IsOpen() && SqlSucceeded(SavepointBegin("userwrite"));
  const bool savepoint = ok;
  bool fieldsWritten = false;
  bool userWritten = false;
  int64_t newUid = uid;
  if (ok && (uid == 0 || record->fieldsChanged)) {
    CStr blob;
    record->JoinFields(blob);
    UserSqlValue value(blob.c_str(), blob.length);
    if (record->fieldsId > 0) {
      ok = SqlSucceeded(Run("UPDATE tabFields SET acBlob=? WHERE uidF=?", {value, record->fieldsId}));
    } else {
      ok = SqlSucceeded(Run("INSERT INTO tabFields (acBlob) VALUES(?);", {value}));
      if (ok) {
        record->fieldsId = db_->LastInsertRowId();
        // The user row must now be written too, even if nothing else in it changed, because its
        // idUFields has to point to the new fields row.
        record->changed = true;
      }
    }
    fieldsWritten = ok;
  }
  if (ok && record->changed) {
    int64_t addressId = 0;
    // This runs inside the savepoint, so an address added here is part of the same unit as the
    // user row.
    ok = FindOrAddAddress(record->email.c_str(), &addressId);
    const UserSqlValue fields = record->fieldsId > 0 ? UserSqlValue(record->fieldsId)
                                                     : UserSqlValue(static_cast<const char*>(nullptr));
    if (ok && uid == 0) {
      ok = SqlSucceeded(
          Run("INSERT INTO tabUsers "
              "(szUName,szUPass,szUDisp,idUEA,idUFields,nUIP,nULastlogin,nUFlags,nUSpamcount,"
              "nUSpamnew,nUSpamDate,nUSpamAlert,nUMBoxQuota) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?);",
              {record->name.c_str(), record->password.c_str(), record->displayName.c_str(), addressId, fields,
               int64_t(record->ip), record->lastLogin, record->flags, record->spamCount, record->spamNew,
               record->spamDate, record->spamAlert, record->mailboxQuota}));
      if (ok) {
        // The id must be read before the alias insert below, which would replace the last inserted
        // row id with its own.
        newUid = db_->LastInsertRowId();
        ok = SqlSucceeded(
            Run("INSERT INTO tabUAlias (idUAEMail,idUAUser,nAFlag) VALUES(?,?,1);", {addressId, newUid}));
      }
    } else if (ok) {
      int changes = 0;
      ok = SqlSucceeded(
          Run("UPDATE tabUsers SET "
              "szUName=?,szUPass=?,szUDisp=?,idUEA=?,idUFields=?,nUIP=?,nULastlogin=?,nUFlags=?,"
              "nUSpamcount=?,nUSpamnew=?,nUSpamDate=?,nUSpamAlert=?,nUMBoxQuota=? WHERE tabUsers.uidU=?",
              {record->name.c_str(), record->password.c_str(), record->displayName.c_str(), addressId, fields,
               int64_t(record->ip), record->lastLogin, record->flags, record->spamCount, record->spamNew,
               record->spamDate, record->spamAlert, record->mailboxQuota, uid},
              &changes));
      // An UPDATE that matches no row still succeeds in SQL. Counting the changed rows turns a
      // save to a missing uid into a failure.
      ok = ok && changes > 0;
      if (ok) {
        // The primary alias row moves as a delete and an insert: tabUAlias
        // has no update trigger, so an UPDATE would leave nEARefs wrong.
        int moved = 0;
        // The delete touches only a primary row with a different address, and the insert follows
        // only if one was removed. Saving with an unchanged address therefore leaves the alias as
        // it is and creates no duplicate.
        ok =
            SqlSucceeded(Run("DELETE FROM tabUAlias WHERE tabUAlias.idUAEMail!=? AND tabUAlias.nAFlag=1 AND "
                             "tabUAlias.idUAUser=?",
                             {addressId, uid}, &moved));
        if (ok && moved > 0) {
          ok = SqlSucceeded(
              Run("INSERT INTO tabUAlias (idUAEMail,idUAUser,nAFlag) VALUES(?,?,1);", {addressId, uid}));
        }
      }
    }
    userWritten = ok;
  }
  if (ok) {
    SavepointEnd("userwrite", true);
    // The flags are cleared only after success, and separately, so a write of the fields alone
    // does not hide a pending change to the user row.
    if (fieldsWritten) record->fieldsChanged = false;
    if (userWritten) {
      record->changed = false;
      record->userId = newUid;
    }
  } else {
    if (savepoint) SavepointEnd("userwrite", false);
    record->userId = oldUserId;
    record->fieldsId = oldFieldsId;
    // Both flags are set so that the next save writes the fields and the user row again.
    record->changed = true;
    record->fieldsChanged = true;
    if (log_ != nullptr) Warn("User %s not written%s", record->name.c_str(), "");
  }
  record->SaveAliases();
  record->SaveSpamAliases();
  record->SaveWhitelist();
  return ok;
}

bool CUserDatabase::SaveUser(CUserRecord* record) {
  return record != nullptr && WriteUser(record->userId, record);
}

// Saving through here also switches the active flag on. A record without an id first takes the id
// of an active user with the same name, whose row is then overwritten; only when none is found is
// a new user inserted.
bool CUserDatabase::SaveOrCreateUser(CUserRecord* record) {
  if (record == nullptr) return false;
  if ((record->flags & kUserActive) == 0) {
    record->flags |= kUserActive;
    record->changed = true;
  }
  if (record->owner == nullptr) record->owner = this;
  if (record->userId > 0) return WriteUser(record->userId, record);
  int64_t uid = 0;
  if (FindUserIdByName(record->name.c_str(), &uid) == kUserOk && uid > 0) {
    record->userId = uid;
    return WriteUser(uid, record);
  }
  return WriteUser(0, record);
}

// The record is deleted whether or not the save worked, so after a failure its unsaved changes are
// gone.
bool CUserDatabase::SaveAndRelease(CUserRecord** record) {
  bool ok = record != nullptr && SaveOrCreateUser(*record);
  ReleaseUser(record);
  return ok;
}

void CUserDatabase::ReleaseUser(CUserRecord** record) {
  if (record == nullptr) return;
  delete *record;
  *record = nullptr;
}

// ---------------------------------------------------------------------------
// Aliases and whitelists

int CUserDatabase::AddAlias(int64_t uid, const char* address, bool spam) {
  if (uid <= 0) return kUserFailed;
  int64_t id = 0;
  if (!FindOrAddAddress(address, &id)) return kUserFailed;
  int code = Run("INSERT INTO tabUAlias (idUAUser,idUAEMail,nAFlag) VALUES(?,?,?);",
                 {uid, id, spam ? kAliasSpam : kAliasPlain});
  return SqlSucceeded(code) ? kUserOk : kUserFailed;
}

int CUserDatabase::DeleteAliases(int64_t uid, bool aliases, bool spamAliases) {
  if (uid <= 0) return kUserFailed;
  // With both switches off the mask is 0, which matches no row, so nothing is deleted.
  const int mask = (aliases ? kAliasPlain : 0) + (spamAliases ? kAliasSpam : 0);
  int code = Run("DELETE FROM tabUAlias WHERE tabUAlias.idUAUser=? AND tabUAlias.nAFlag&?", {uid, mask});
  return SqlSucceeded(code) ? kUserOk : kUserFailed;
}

namespace {

// Every column of every row into a new list; null without a row.
CStringList* ReadRows(CUserDatabase& database, const std::string& sql, int64_t uid) {
  int code = SQLITE_OK;
  sqlite3_stmt* statement =
      uid > 0 ? database.Select(sql.c_str(), {uid}, &code) : database.Select(sql.c_str(), {}, &code);
  if (statement == nullptr || code != SQLITE_ROW) {
    database.EndSelect(statement);
    return nullptr;
  }
  auto* list = new CStringList();
  const int columns = sqlite3_column_count(statement);
  while (code == SQLITE_ROW) {
    for (int i = 0; i < columns; ++i) {
      // SQLite's text pointer is valid only until the next step, hence the copy. NULL becomes an
      // empty string so that the column positions in the flat list stay aligned.
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      list->AddCopy(text != nullptr ? text : "");
    }
    code = sqlite3_step(statement);
  }
  database.EndSelect(statement);
  // The loop also ends on an error. The partial list is then dropped, so a caller doesn't mistake
  // it for the full result.
  if (code != SQLITE_DONE) {
    delete list;
    return nullptr;
  }
  return list;
}

}  // namespace

// The shape of the list depends on the switches. Spam aliases alone give one entry per row; other
// choices give pairs of alias and the owner's own address. A uid of 0 or less lists the aliases of
// all users.
int CUserDatabase::ListAliases(int64_t uid, CStringList** list, bool active, bool aliases, bool spamAliases) {
  if (list == nullptr) return kUserFailed;
  *list = nullptr;
  std::string sql;
  const char* activeTest = active ? " AND tabUsers.nUFlags&1=1" : "";
  if (spamAliases && !aliases) {
    sql =
        "SELECT DISTINCT tabAEA.szEAEmail FROM tabEA AS tabAEA,tabUAlias,tabUsers WHERE "
        "tabUAlias.idUAEMail=tabAEA.uidEA";
    sql += activeTest;
    sql += " AND tabUAlias.nAFlag&4 AND tabUsers.uidU=tabUAlias.idUAUser";
  } else {
    sql =
        "SELECT DISTINCT tabAEA.szEAEmail,tabEA.szEAEmail FROM tabEA AS tabAEA,tabUAlias,tabEA,tabUsers "
        "WHERE "
        "tabUAlias.idUAEMail=tabAEA.uidEA";
    sql += activeTest;
    sql += " AND tabUsers.idUEA=tabEA.uidEA AND tabUsers.uidU=tabUAlias.idUAUser AND tabUAlias.nAFlag&";
    // Bit 1, the primary alias, is always included here: plain aliases alone give 3, both kinds
    // give 7, and neither gives 1.
    sql += std::to_string(1 + (aliases ? 2 : 0) + (spamAliases ? 4 : 0));
  }
  // The placeholder is added under the same uid > 0 test that ReadRows uses to bind a value, and
  // the two must stay in step.
  if (uid > 0) sql += " AND tabUsers.uidU=?";
  *list = ReadRows(*this, sql, uid);
  return *list != nullptr ? kUserOk : kUserFailed;
}

// kindMask works both ways. On entry it selects the alias kinds, with null or 0 meaning 3; on
// success it receives the flag of the best match. A caller that repeats the search must set it
// again first.
int CUserDatabase::FindAlias(const char* address, CStr* alias, int* kindMask) {
  const int mask = kindMask != nullptr && *kindMask != 0 ? *kindMask : 3;
  CStr lower;
  AppendLowerAscii(lower, address);
  CStr sql;
  sql.Append(
      "SELECT tabEA.szEAEmail,tabUAlias.nAFlag FROM tabEA,tabUAlias WHERE IWILD(tabEA.szEAEmail,?) AND "
      "tabUAlias.idUAEMail=tabEA.uidEA AND tabUAlias.nAFlag&? ORDER BY tabEA.szEAEmail=? DESC,"
      "length(replace(replace(tabEA.szEAEmail,'*',''),'?','')) DESC");
  int code = SQLITE_OK;
  sqlite3_stmt* statement = Select(sql.c_str(), {lower.c_str(), mask, lower.c_str()}, &code);
  if (code != SQLITE_ROW) {
    EndSelect(statement);
    return kUserNotFound;
  }
  // Both columns have to be read before EndSelect finishes with the statement.
  if (alias != nullptr) alias->Set(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  if (kindMask != nullptr) *kindMask = sqlite3_column_int(statement, 1);
  EndSelect(statement);
  return kUserOk;
}

int CUserDatabase::ListWhitelist(int64_t uid, CStringList** list) {
  if (list == nullptr) return kUserFailed;
  std::string sql =
      "SELECT DISTINCT tabEA.szEAEmail FROM tabEA,tabUsers,tabUEA WHERE tabUsers.uidU=tabUEA.idUEAUser AND "
      "tabUEA.idUEAEMail=tabEA.uidEA AND tabUEA.nUEAFlag&1";
  if (uid > 0) sql += " AND tabUsers.uidU=?";
  *list = ReadRows(*this, sql, uid);
  return *list != nullptr ? kUserOk : kUserFailed;
}

int CUserDatabase::DeleteWhitelist(int64_t uid) {
  if (uid <= 0) return kUserFailed;
  return SqlSucceeded(Run("DELETE FROM tabUEA WHERE tabUEA.idUEAUser=?", {uid})) ? kUserOk : kUserFailed;
}

// Writes only the difference between the lists: old {a, b} and new {b, c} delete a and insert c,
// so the row for b keeps its last-used time. Either list may be null and then counts as empty.
// Lists without a difference return kUserFailed before any statement runs.
int CUserDatabase::UpdateWhitelist(int64_t uid, const CStringList* oldList, const CStringList* newList) {
  if (uid <= 0) return kUserFailed;
  CStringList removed;
  CStringList added;
  for (int i = 0; oldList != nullptr && i < oldList->count; ++i) {
    const char* item = oldList->GetAt(i);
    if (item != nullptr && (newList == nullptr || newList->Find(item) < 0)) removed.AddCopy(item);
  }
  for (int i = 0; newList != nullptr && i < newList->count; ++i) {
    const char* item = newList->GetAt(i);
    if (item != nullptr && (oldList == nullptr || oldList->Find(item) < 0)) added.AddCopy(item);
  }
  if (removed.count == 0 && added.count == 0) return kUserFailed;
  BeginBatch();
  if (!SqlSucceeded(SavepointBegin("whitelist"))) return kUserFailed;
  bool ok = true;
  if (removed.count > 0) {
    CSqlQuery query;
    // The subquery turns addresses into ids, and the uid test after it confines the delete to this
    // user, since other users may whitelist the same address.
    query.Append("DELETE FROM tabUEA WHERE tabUEA.idUEAEMail IN (SELECT tabEA.uidEA FROM tabEA WHERE ");
    for (int i = 0; i < removed.count; ++i) {
      if (i > 0) query.Append(" OR ");
      query.Append("tabEA.szEAEmail=");
      AppendQuotedLower(query, removed.GetAt(i));
    }
    query.AppendFormat(") AND tabUEA.idUEAUser=%" PRId64, uid);
    ok = SqlSucceeded(db_->Execute(query, nullptr));
    query.Close();
  }
  const int64_t now = CachedTime();
  // The first failure stops the loop, and the savepoint then takes back the deletes as well,
  // leaving the old whitelist complete.
  for (int i = 0; ok && i < added.count; ++i) {
    int64_t id = 0;
    ok = FindOrAddAddress(added.GetAt(i), &id) &&
         SqlSucceeded(Run("INSERT INTO tabUEA (idUEAUser,idUEAEMail,nUEAFlag,nUEALastUsed) VALUES(?,?,1,?);",
                          {uid, id, now}));
  }
  SavepointEnd("whitelist", ok);
  return ok ? kUserOk : kUserFailed;
}

// ---------------------------------------------------------------------------
// Queries handed to the caller

namespace {

// Hands over the query before running it, so the caller owns it even when the result is
// kUserNotFound or an error, and must pass it to DeleteQuery. After kUserOk the first row is
// already current and should be read before stepping on.
int StartQuery(CUserDatabase& database, CUserQuery* query, CUserQuery** out) {
  *out = query;
  int code = query->Run();
  if (code == SQLITE_ROW) return kUserOk;
  if (code == SQLITE_DONE) return kUserNotFound;
  (void)database;
  return code == kSqlNoDatabase ? kUserDatabaseError : kUserFailed;
}

}  // namespace

int CUserDatabase::QueryWhitelistUsers(const char* senderA, const char* senderB, const char* recipient,
                                       CUserQuery** query) {
  if (query == nullptr) return kUserDatabaseError;
  *query = nullptr;
  if (!IsOpen()) return kUserDatabaseError;
  auto* built = new CUserQuery(this);
  built->SelectWhitelistUsers(senderA, senderB, recipient);
  return StartQuery(*this, built, query);
}

int CUserDatabase::QuerySpamAlertUsers(int64_t spamBefore, int64_t alertBefore, CUserQuery** query) {
  if (query == nullptr) return kUserDatabaseError;
  *query = nullptr;
  if (!IsOpen()) return kUserDatabaseError;
  auto* built = new CUserQuery(this);
  built->SelectSpamAlertUsers(spamBefore, alertBefore);
  return StartQuery(*this, built, query);
}

int CUserDatabase::QueryUsersWithAliases(const char* address, bool active, CUserQuery** query) {
  if (query == nullptr) return kUserDatabaseError;
  *query = nullptr;
  if (!IsOpen()) return kUserDatabaseError;
  auto* built = new CUserQuery(this);
  built->SelectUsersWithAliases(address, active);
  return StartQuery(*this, built, query);
}

void CUserDatabase::DeleteQuery(CUserQuery** query) {
  if (query == nullptr) return;
  delete *query;
  *query = nullptr;
}

bool CUserDatabase::DomainUserToAddress(const char* name, CStr* address) {
  if (name == nullptr || address == nullptr) return false;
  const char* separator = std::strpbrk(name, "\\/");
  if (separator == nullptr || separator == name || separator[1] == '\0') return false;
  std::string domain(name, size_t(separator - name));
  address->Format("%s@%s", separator + 1, domain.c_str());
  return true;
}

}  // namespace vireloft
