#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>

#include "shared/base/containers/string_list.h"
#include "shared/base/sql/sql_database.h"
#include "shared/base/sql/sql_schema.h"
#include "shared/base/text/cstr.h"
#include "shared/base/threads/thread_base.h"
#include "shared/net/http/web_session.h"
#include "shared/service/directory/adsi_errors.h"

namespace vireloft {

class CAdsiClient;
class CLogFile;
class CLogTarget;
class CStoredUser;
class CUserQuery;
class CUserRecord;

// Result codes of the user database.
inline constexpr int kUserOk = 0;
inline constexpr int kUserFailed = -1;
inline constexpr int kUserNotFound = -3;
inline constexpr int kUserBadPassword = -4;
inline constexpr int kUserDirectoryAdminRejected = -5;
inline constexpr int kUserDirectoryError = -6;
inline constexpr int kUserNoDatabase = -7;
inline constexpr int kUserDatabaseError = -10;
// The name of a result code ("ok", "not found", ...).
const char* UserResultName(int code);

// Makes the Active Directory client of a log-in; tests hand in a double.
using AdsiClientFactory = std::function<std::unique_ptr<CAdsiClient>()>;

// "$activedir$" or "$ldap$", alone or followed by a six-character log-in
// token in parentheses: a directory user's stored marker, never a password.
bool IsDirectoryPasswordMarker(const char* text);

// nUFlags bits.
inline constexpr int kUserActive = 0x1;
inline constexpr int kUserActiveDirectory = 0x10;
inline constexpr int kUserLdap = 0x20;
inline constexpr int kUserForward = 0x100;
inline constexpr int kUserForwardDeliver = 0x200;
inline constexpr int kUserSpamReview = 0x400;

// nAFlag kinds.
inline constexpr int kAliasPrimary = 1;
inline constexpr int kAliasPlain = 2;
inline constexpr int kAliasSpam = 4;

// Route sides left empty are stored as these; ".invalid" (RFC 2606) keeps
// them apart from every real address.
inline constexpr const char* kInternalSenderPlaceholder = "internal-sender@routes.invalid";
inline constexpr const char* kOutsidePartyPlaceholder = "outside-party@routes.invalid";

inline constexpr int kUserBusyTimeoutMs = 2000;
inline constexpr int kVacuumCheckPeriod = 600;
inline constexpr int kVacuumMinimumRoutes = 50;
// The switch file of the database's own statement log.
inline constexpr const char* kUserDbLogSwitchFile = "logs/dbusers.log";

// Address case: ASCII letters lowered byte by byte, every other byte (UTF-8
// included) unchanged.
void AppendLowerAscii(CStr& out, const char* text);

// One bound value of a statement of the user database.
struct UserSqlValue {
  enum Kind { kNull, kInt, kText, kBlob };
  UserSqlValue(int64_t number) : kind(kInt), number(number) {}  // NOLINT(runtime/explicit)
  UserSqlValue(int number) : kind(kInt), number(number) {}      // NOLINT(runtime/explicit)
  UserSqlValue(const char* text) : kind(text != nullptr ? kText : kNull), text(text) {}  // NOLINT
  UserSqlValue(const char* bytes, int size) : kind(kBlob), text(bytes), size(size) {}
  Kind kind;
  int64_t number = 0;
  const char* text = nullptr;
  int size = 0;
};

// The SQLite store of the web administration's users: records, settings,
// aliases, whitelists and the route statistics of the mail processor, in
// one file "<folder>/<name>.db" (mode 0600: it holds every password).
// Values reach statements only as bound parameters or through
// AppendSqlQuoted. No lock is taken inside: callers that share one
// database between threads hold its CLockable lock around every call. The
// log-in lookup of the HTTP server goes through FindHttpUser.
class CUserDatabase : public CLockable, public CHttpUserDirectory {
 public:
  CUserDatabase();
  ~CUserDatabase() override;
  CUserDatabase(const CUserDatabase&) = delete;
  CUserDatabase& operator=(const CUserDatabase&) = delete;

  void SetLock(CSyncObject* lock) override { CLockable::SetLock(lock); }

  // 0, or -7 when the file or its schema cannot be opened or created. A
  // missing or empty file (or one whose creation never committed) is
  // created with the schema and the users of the record store of the same
  // folder and name; a damaged file is left as it is.
  int Open(const char* folder, const char* name);
  void Close();
  bool IsOpen() const { return db_ != nullptr && db_->IsOpen(); }
  const std::string& Path() const { return path_; }
  CSqlDatabase* Database() { return db_.get(); }

  // Where warnings go (the import's failed rows); not owned, may be null.
  void SetLog(CLogTarget* log) { log_ = log; }
  // Rows of the import that failed, in the last creating Open.
  int ImportFailures() const { return importFailures_; }

  void BeginBatch();
  void CommitBatch();

  bool FindOrAddDomain(const char* domain, int64_t* id);
  bool FindOrAddAddress(const char* address, int64_t* id);
  // 0 or -10: the setting lines of a tabFields row.
  int LoadFields(int64_t fieldsId, CStringList* lines);
  int CountActiveUsers();
  bool DeactivateUserById(int64_t uid);
  bool DeactivateUser(CUserRecord* user);
  bool DeactivateUserByName(const char* name);
  bool DeactivateUsersByName(const CStringList* namesIn, const CStringList* namesNotIn, int* count);
  // Copies one user of the record store; used while the file is created.
  void ImportStoredUser(CStoredUser* user);

  // Users (user_query.cpp).
  int ReadUser(CUserQuery* query, CUserRecord** record);
  int FindUser(const char* name, CUserRecord** record, bool active);
  int FindUserByEmail(const char* address, CUserRecord** record, bool active);
  int FindUserById(int64_t uid, CUserRecord** record, bool active);
  int FindUserByAlias(const char* address, CUserRecord** record, bool active, bool withPrimary, int flagMask);
  int FindUserIdByName(const char* name, int64_t* id);
  bool WriteUser(int64_t uid, CUserRecord* record);
  bool SaveUser(CUserRecord* record);
  bool SaveOrCreateUser(CUserRecord* record);
  bool SaveAndRelease(CUserRecord** record);
  void ReleaseUser(CUserRecord** record);
  int AddAlias(int64_t uid, const char* address, bool spam);
  int DeleteAliases(int64_t uid, bool aliases, bool spamAliases);
  int ListAliases(int64_t uid, CStringList** list, bool active, bool aliases, bool spamAliases);
  int FindAlias(const char* address, CStr* alias, int* kindMask);
  int ListWhitelist(int64_t uid, CStringList** list);
  int DeleteWhitelist(int64_t uid);
  int UpdateWhitelist(int64_t uid, const CStringList* oldList, const CStringList* newList);
  int QueryWhitelistUsers(const char* senderA, const char* senderB, const char* recipient,
                          CUserQuery** query);
  int QuerySpamAlertUsers(int64_t spamBefore, int64_t alertBefore, CUserQuery** query);
  int QueryUsersWithAliases(const char* address, bool active, CUserQuery** query);
  void DeleteQuery(CUserQuery** query);
  // "user@domain" of "domain\user" or "domain/user"; false for other names.
  static bool DomainUserToAddress(const char* name, CStr* address);

  // Routes (route_stats.cpp).
  int RecordRoute(const char* sender, const char* recipient, int64_t size, int flags);
  int SetRoute(const char* sender, const char* recipient, int flags);
  int ListRoutes(int flags, CStringList* senders, CStringList* recipients);
  bool HasRoute(const char* sender, const char* recipient, int flags, const char* op);
  bool IsVacuumDue(int64_t now);
  int VacuumRoutes(CLogFile* log);

  // HTTP log-in lookup: the active user of that name (or primary address).
  std::unique_ptr<CHttpUser> FindHttpUser(const char* name) override;
  // Basic's check of a user FindHttpUser handed out: CheckPassword gives 0.
  bool CheckPassword(const CHttpUser& user, const char* password) override;

  // Directory log-in (login.cpp). Results 0, -1 (LDAP), -3, -4, -5, -6 or
  // -10; error gets the directory's text, never a password. A user without
  // kUserActive is refused before any directory call. Users of Active
  // Directory (0x10) or LDAP (0x20) are decided by the directory on every
  // log-in; their typed password is never stored, and a stored one is
  // cleared at the next directory success. Blocks the calling thread for
  // the directory's time-outs.
  int CheckPassword(CUserRecord* record, const char* password, CStrBuf& error, HRESULT* hr);
  int CheckPasswordActiveDirectory(CUserRecord* record, const char* password, CStrBuf& error, HRESULT* hr);
  int CheckPasswordLdap(CUserRecord* record, const char* password, CStrBuf& error);
  // Runs CAdsiClient::TestLogins, which sets the named user's password as
  // the administrator, for the record's display name: 0, -4, -5 or -6.
  int TestDirectoryLogin(CUserRecord* record, const char* text, HRESULT* hr);
  // True when both are non-empty, neither is a directory marker, and they
  // are equal; compared in constant time over their SHA-256.
  static bool PasswordMatches(const char* a, const char* b);
  // Appends the text of a log-in result to text.
  static void GetLoginErrorText(int code, HRESULT hr, const char* error, CStrBuf& text);

  // Directory settings, set by the owner; the passwords are never logged.
  void SetActiveDirectory(const char* host, int port, const char* domain, const char* account,
                          const char* password);
  void SetLdap(const char* host, int port, const char* searchBase, const char* searchAccount,
               const char* searchPassword);

  // Statement helpers: a cached statement with the values bound in order.
  // Run answers SQLite's code of the step (changes out); Select leaves the
  // statement on its first row (code 100) for the caller, who ends it with
  // EndSelect before the next Select or Run.
  int Run(const char* sql, std::initializer_list<UserSqlValue> values, int* changes = nullptr);
  sqlite3_stmt* Select(const char* sql, std::initializer_list<UserSqlValue> values, int* code);
  void EndSelect(sqlite3_stmt* statement);
  int SavepointBegin(const char* name);
  void SavepointEnd(const char* name, bool commit);

  // Retention of routes, days (0 = kept).
  int inboundRetentionDays = 30;
  int outboundRetentionDays = 0;
  int64_t lastVacuumCheck = 0;

  std::string adHost;
  int adPort = 0;
  std::string adDomain;
  std::string adAccount;
  std::string adPassword;
  std::string ldapHost;
  int ldapPort = 389;
  std::string ldapSearchBase;
  std::string ldapSearchAccount;
  std::string ldapSearchPassword;
  // Null: a plain CAdsiClient.
  AdsiClientFactory adsiFactory;

 private:
  bool ClearStoredPassword(CUserRecord* record);

  void DefineSchema();
  int CreateFile(const std::string& path, const char* logName, const char* folder, const char* name);
  int ImportUsers(const char* folder, const char* name);
  int CountSchemaObjects(int* ours);
  int64_t RouteAddressId(const char* text);
  void Warn(const char* format, const char* user, const char* address);
  sqlite3_stmt* Prepare(const char* sql);
  void FinalizeStatements();

  std::unique_ptr<CSqlDatabase> db_;
  std::string path_;
  CLogTarget* log_ = nullptr;
  int importFailures_ = 0;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;

  CSqlTable tabEA_{"tabEA"};
  CSqlColumn eaUid_, eaDom_, eaEmail_, eaRefs_, eaLastUsed_;
  CSqlTable tabDom_{"tabDom"};
  CSqlColumn domUid_, domName_;
  CSqlTable tabUsers_{"tabUsers"};
  CSqlColumn uUid_, uName_, uPass_, uDisp_, uIp_, uLastLogin_, uEa_, uFlags_, uFields_, uSpamCount_,
      uSpamNew_, uSpamDate_, uSpamAlert_, uQuota_;
  CSqlTrigger uDelete_, uInsert_, uUpdate_;
  CSqlTable tabFields_{"tabFields"};
  CSqlColumn fUid_, fBlob_;
  CSqlTable tabUAlias_{"tabUAlias"};
  CSqlColumn aUser_, aEmail_, aFlag_;
  CSqlTrigger aDelete_, aInsert_;
  CSqlTable tabUEA_{"tabUEA"};
  CSqlColumn wUser_, wEmail_, wFlag_, wLastUsed_;
  CSqlTrigger wDelete_, wInsert_;
  CSqlTable tabRouteStats_{"tabRouteStats"};
  CSqlColumn rFrom_, rTo_, rCount_, rLastUsed_, rSize_, rFlags_;
  CSqlTrigger rDelete_, rInsert_;
};

}  // namespace vireloft
