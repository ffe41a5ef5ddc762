/*
 * Builds the SQLite schema, opens or creates the database file, copies users in from an older
 * record store, and runs the bound statements the other operations rely on. The constructor
 * describes tables, columns and counting triggers; Open then uses an existing file or has
 * CreateFile write schema and imported users in one transaction. Work goes through a single
 * connection and a cache of prepared statements keyed by SQL text, so a statement left on a row
 * has to be ended before the next one is run. Addresses are stored once in tabEA, and the other
 * tables refer to them by id.
 */
#include "shared/mail/users/user_database.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "shared/base/io/files.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/sql/sql_clause.h"
#include "shared/base/sql/sql_functions.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/time/date.h"
#include "shared/core/model/log_target.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/users/stored_user.h"
#include "shared/mail/users/user_query.h"
#include "shared/mail/users/user_record.h"
#include "shared/mail/users/user_store.h"

namespace vireloft {

namespace {

// The cache may hold 128 texts; when a 129th distinct text comes, Prepare finalizes all 128 and
// the new statement becomes the only entry.
constexpr size_t kStatementCacheLimit = 128;

// These have to match the table names given in the class definition letter for letter, since
// CountSchemaObjects compares them with strcmp.
constexpr const char* kSchemaTables[] = {"tabEA",     "tabDom",        "tabUsers", "tabFields",
                                         "tabUAlias", "tabRouteStats", "tabUEA"};

bool HasText(const char* text) { return text != nullptr && *text != '\0'; }

// The file that the record store's data lives in, to tell whether there is
// a store to import without making one.
std::string RecordStoreDataPath(const char* folder, const char* name) {
  std::string path = HasText(folder) ? folder : ".";
  path += "/";
  path += name != nullptr ? name : "";
  // The name is a plain prefix with no separator after it: folder "data" and name "main" give
  // "data/mainddata.bih".
  path += "ddata.bih";
  return path;
}

uint32_t ParseIpv4(const char* text) {
  in_addr address{};
  if (!HasText(text) || inet_pton(AF_INET, text, &address) != 1) return 0;
  return address.s_addr;
}

}  // namespace

// The names are string literals, so the caller has nothing to free. A code outside the list gives
// "unknown" rather than null.
const char* UserResultName(int code) {
  switch (code) {
    case kUserOk:
      return "ok";
    case kUserFailed:
      return "failed";
    case kUserNotFound:
      return "not found";
    case kUserBadPassword:
      return "incorrect password";
    case kUserDirectoryAdminRejected:
      return "directory administrator rejected";
    case kUserDirectoryError:
      return "directory error";
    case kUserNoDatabase:
      return "database not created";
    case kUserDatabaseError:
      return "database error";
    default:
      return "unknown";
  }
}

// Adds to what out already holds instead of replacing it, and null text adds nothing. Working on
// byte values keeps the result independent of the locale: 'J' is 74, and 74 - 65 + 97 gives 106,
// 'j'.
void AppendLowerAscii(CStr& out, const char* text) {
  if (text == nullptr) return;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    out.AppendChar(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
}

// ---------------------------------------------------------------------------
// Schema

CUserDatabase::CUserDatabase() { DefineSchema(); }

// Close also finalizes the cached statements, which the map's own destructor would not do for raw
// pointers.
CUserDatabase::~CUserDatabase() { Close(); }

// Only describes the schema in memory, so it can run before a file is open; CreateFile later turns
// the descriptions into tables.
void CUserDatabase::DefineSchema() {
  eaUid_.Define(&tabEA_, "uidEA", "INTEGER", "PRIMARY KEY AUTOINCREMENT", nullptr, nullptr);
  eaDom_.Define(&tabEA_, "idDom", "INTEGER", "INDEX", "uidDom", "tabDom");
  // UNIQUE gives each address text one id. SQLite compares the text byte for byte by default,
  // which is why addresses are lowered before they get here. It does not enforce the 45, so longer
  // addresses are kept whole.
  eaEmail_.Define(&tabEA_, "szEAEmail", "VARCHAR(45)", "UNIQUE", nullptr, nullptr);
  eaRefs_.Define(&tabEA_, "nEARefs", "INTEGER", nullptr, nullptr, nullptr);
  eaLastUsed_.Define(&tabEA_, "nEALastUsed", "INTEGER", "INDEX", nullptr, nullptr);

  domUid_.Define(&tabDom_, "uidDom", "INTEGER", "PRIMARY KEY AUTOINCREMENT", nullptr, nullptr);
  domName_.Define(&tabDom_, "szDom", "VARCHAR(45)", "INDEX", nullptr, nullptr);

  uUid_.Define(&tabUsers_, "uidU", "INTEGER", "PRIMARY KEY AUTOINCREMENT", nullptr, nullptr);
  uName_.Define(&tabUsers_, "szUName", "VARCHAR(45)", "INDEX", nullptr, nullptr);
  uPass_.Define(&tabUsers_, "szUPass", "VARCHAR(45)", nullptr, nullptr, nullptr);
  uDisp_.Define(&tabUsers_, "szUDisp", "VARCHAR(45)", "INDEX", nullptr, nullptr);
  uIp_.Define(&tabUsers_, "nUIP", "INTEGER", "INDEX", nullptr, nullptr);
  uLastLogin_.Define(&tabUsers_, "nULastlogin", "INTEGER", "INDEX", nullptr, nullptr);
  uEa_.Define(&tabUsers_, "idUEA", "INTEGER", "INDEX", "uidEA", "tabEA");
  uFlags_.Define(&tabUsers_, "nUFlags", "INTEGER", "INDEX", nullptr, nullptr);
  uFields_.Define(&tabUsers_, "idUFields", "INTEGER", "INDEX", "uidF", "tabFields");
  uSpamCount_.Define(&tabUsers_, "nUSpamcount", "INTEGER", "INDEX", nullptr, nullptr);
  uSpamNew_.Define(&tabUsers_, "nUSpamnew", "INTEGER", "INDEX", nullptr, nullptr);
  uSpamDate_.Define(&tabUsers_, "nUSpamDate", "INTEGER", "INDEX", nullptr, nullptr);
  uSpamAlert_.Define(&tabUsers_, "nUSpamAlert", "INTEGER", "INDEX", nullptr, nullptr);
  uQuota_.Define(&tabUsers_, "nUMBoxQuota", "INTEGER", nullptr, nullptr, nullptr);

  fUid_.Define(&tabFields_, "uidF", "INTEGER", "PRIMARY KEY AUTOINCREMENT", nullptr, nullptr);
  fBlob_.Define(&tabFields_, "acBlob", "BLOB", nullptr, nullptr, nullptr);

  aUser_.Define(&tabUAlias_, "idUAUser", "INTEGER", "INDEX", "uidU", "tabUsers");
  aEmail_.Define(&tabUAlias_, "idUAEMail", "INTEGER", "INDEX", "uidEA", "tabEA");
  aFlag_.Define(&tabUAlias_, "nAFlag", "INTEGER", "INDEX", nullptr, nullptr);

  wUser_.Define(&tabUEA_, "idUEAUser", "INTEGER NOT NULL", "PRIMARY KEY", "uidU", "tabUsers");
  wEmail_.Define(&tabUEA_, "idUEAEMail", "INTEGER NOT NULL", "PRIMARY KEY", "uidEA", "tabEA");
  wFlag_.Define(&tabUEA_, "nUEAFlag", "INTEGER", "INDEX", nullptr, nullptr);
  wLastUsed_.Define(&tabUEA_, "nUEALastUsed", "INTEGER", "INDEX", nullptr, nullptr);

  rFrom_.Define(&tabRouteStats_, "idRFrom", "INTEGER", "INDEX", "uidEA", "tabEA");
  rTo_.Define(&tabRouteStats_, "idRTo", "INTEGER", "INDEX", "uidEA", "tabEA");
  rCount_.Define(&tabRouteStats_, "nRCount", "INTEGER", "INDEX", nullptr, nullptr);
  rLastUsed_.Define(&tabRouteStats_, "nRLastUsed", "INTEGER", "INDEX", nullptr, nullptr);
  rSize_.Define(&tabRouteStats_, "nRSize", "INTEGER", "INDEX", nullptr, nullptr);
  rFlags_.Define(&tabRouteStats_, "nRFlags", "INTEGER", "INDEX", nullptr, nullptr);

  // Triggers keep nEARefs equal to the rows that point at an address.
  rDelete_.Define(&tabRouteStats_, CSqlTrigger::kDelete, CSqlTrigger::kAfter, nullptr, nullptr);
  // A route points at two addresses, so one deleted row lowers two counters, and one inserted row
  // raises two.
  rDelete_.AppendCounterUpdate("tabEA", "nEARefs", -1, nullptr, true, "idRFrom");
  rDelete_.AppendCounterUpdate("tabEA", "nEARefs", -1, nullptr, true, "idRTo");
  rInsert_.Define(&tabRouteStats_, CSqlTrigger::kInsert, CSqlTrigger::kAfter, nullptr, nullptr);
  rInsert_.AppendCounterUpdate("tabEA", "nEARefs", 1, nullptr, false, "idRFrom");
  rInsert_.AppendCounterUpdate("tabEA", "nEARefs", 1, nullptr, false, "idRTo");

  uDelete_.Define(&tabUsers_, CSqlTrigger::kDelete, CSqlTrigger::kAfter, nullptr, nullptr);
  uDelete_.AppendCounterUpdate("tabEA", "nEARefs", -1, nullptr, true, "idUEA");
  // Aliases and whitelist rows go with their user. Their own delete triggers then lower the
  // counters of the addresses they pointed at, so nothing has to be counted here for them.
  uDelete_.AppendDeleteMatching("tabUAlias", "idUAUser", "uidU");
  uDelete_.AppendDeleteMatching("tabUEA", "idUEAUser", "uidU");
  uInsert_.Define(&tabUsers_, CSqlTrigger::kInsert, CSqlTrigger::kAfter, nullptr, nullptr);
  uInsert_.AppendCounterUpdate("tabEA", "nEARefs", 1, nullptr, false, "idUEA");
  uUpdate_.Define(&tabUsers_, CSqlTrigger::kUpdate, CSqlTrigger::kAfter, nullptr, nullptr);
  // An update takes one from the old address and gives one to the new. When idUEA has not changed,
  // both steps hit the same row and cancel out: 5 becomes 4, then 5 again.
  uUpdate_.AppendCounterUpdate("tabEA", "nEARefs", -1, nullptr, true, "idUEA");
  uUpdate_.AppendCounterUpdate("tabEA", "nEARefs", 1, nullptr, false, "idUEA");

  aDelete_.Define(&tabUAlias_, CSqlTrigger::kDelete, CSqlTrigger::kAfter, nullptr, nullptr);
  aDelete_.AppendCounterUpdate("tabEA", "nEARefs", -1, nullptr, true, "idUAEMail");
  aInsert_.Define(&tabUAlias_, CSqlTrigger::kInsert, CSqlTrigger::kAfter, nullptr, nullptr);
  aInsert_.AppendCounterUpdate("tabEA", "nEARefs", 1, nullptr, false, "idUAEMail");

  wDelete_.Define(&tabUEA_, CSqlTrigger::kDelete, CSqlTrigger::kAfter, nullptr, nullptr);
  wDelete_.AppendCounterUpdate("tabEA", "nEARefs", -1, nullptr, true, "idUEAEMail");
  wInsert_.Define(&tabUEA_, CSqlTrigger::kInsert, CSqlTrigger::kAfter, nullptr, nullptr);
  wInsert_.AppendCounterUpdate("tabEA", "nEARefs", 1, nullptr, false, "idUEAEMail");
}

// ---------------------------------------------------------------------------
// Opening

int CUserDatabase::CountSchemaObjects(int* ours) {
  *ours = 0;
  // Returns the number of schema objects of every type, indexes and triggers included, while ours
  // counts just the known tables.
  int code = SQLITE_OK;
  sqlite3_stmt* statement = Select("SELECT type,name FROM sqlite_master", {}, &code);
  int total = 0;
  while (code == SQLITE_ROW) {
    ++total;
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    if (type != nullptr && name != nullptr && std::strcmp(type, "table") == 0) {
      for (const char* table : kSchemaTables) {
        if (std::strcmp(name, table) == 0) ++*ours;
      }
    }
    code = sqlite3_step(statement);
  }
  EndSelect(statement);
  // The loop also ends on an error, so anything but SQLITE_DONE gives -1. This lets Open tell an
  // unreadable file (-1) from one with an empty schema (0).
  return code == SQLITE_DONE ? total : -1;
}

int CUserDatabase::Open(const char* folder, const char* name) {
  Close();
  // An empty folder is the current one, never the root.
  std::string path = HasText(folder) ? folder : ".";
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (HasText(name)) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path != "/") path += "/";
    path += name;
  }
  path += ".db";
  path_ = path;
  const char* logName = PathExists(kUserDbLogSwitchFile) ? "dbusers" : nullptr;

  // Length zero counts as missing because CreateFile makes an empty file before SQLite writes to
  // it; a stop in between leaves just that.
  bool create = !PathExists(path.c_str()) || GetFileLength(path.c_str()) == 0;
  if (!create) {
    db_ = std::make_unique<CSqlDatabase>();
    int code = db_->Open(path.c_str(), SQLITE_OPEN_READWRITE, kUserBusyTimeoutMs, "PERSIST", false, logName);
    int ours = 0;
    // SQLite reads the file lazily, so a successful open proves little. Reading the schema is what
    // brings damage to light, and it also makes SQLite roll back a leftover journal.
    int total = SqlSucceeded(code) ? CountSchemaObjects(&ours) : -1;
    if (total < 0) {
      // The warning comes before Close, because the error text is taken from the connection that
      // Close destroys. The file itself is not touched on this path.
      Warn("Cannot open user database %s: %s", path.c_str(), db_->LastError().c_str());
      Close();
      return kUserNoDatabase;
    }
    if (total > 0) {
      // SQL functions belong to a connection, not to the file, so they are registered again after
      // each successful open.
      RegisterIwildFunction(*db_);
      RegisterMd5Function(*db_);
      return kUserOk;
    }
    // An empty schema is a creation that never committed (its journal has
    // just been rolled back): made anew like a missing file.
    Close();
    create = true;
  }
  if (create) {
    int result = CreateFile(path, logName, folder, name);
    if (result != kUserOk) return result;
  }
  // CreateFile has closed its own connection by now. The finished file is opened like an existing
  // one, without the CREATE flag, so a file that has vanished is reported and not replaced by an
  // empty one.
  db_ = std::make_unique<CSqlDatabase>();
  if (db_->Open(path.c_str(), SQLITE_OPEN_READWRITE, kUserBusyTimeoutMs, "PERSIST", false, logName) !=
      SQLITE_OK) {
    Warn("Cannot open user database %s: %s", path.c_str(), db_->LastError().c_str());
    Close();
    return kUserNoDatabase;
  }
  RegisterIwildFunction(*db_);
  RegisterMd5Function(*db_);
  return kUserOk;
}

int CUserDatabase::CreateFile(const std::string& path, const char* logName, const char* folder,
                              const char* name) {
  // The file holds every password: it is made owner-only before SQLite
  // opens it (SQLite gives its journal the same mode).
  DeleteFileIfExists(path.c_str());
  // A journal left by an earlier file has to go too, as SQLite could take it for the new file's
  // and play its old pages back into it.
  DeleteFileIfExists((path + "-journal").c_str());
  // O_EXCL makes the call fail if something has appeared at the path since the delete, so a file
  // with another owner or mode is not taken over. The umask can only remove bits from 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    Warn("Cannot create user database %s: %s", path.c_str(), std::strerror(errno));
    return kUserNoDatabase;
  }
  ::close(fd);
  // Undoes a half-made file: roll back, close, then delete both files, so that the next Open finds
  // nothing and starts again. The order matters, since the rollback needs the connection that
  // Close drops.
  auto fail = [&](const char* why) {
    Warn("Cannot create user database %s: %s", path.c_str(), why);
    if (db_ != nullptr && db_->IsOpen()) db_->Rollback();
    Close();
    DeleteFileIfExists(path.c_str());
    DeleteFileIfExists((path + "-journal").c_str());
    return kUserNoDatabase;
  };
  db_ = std::make_unique<CSqlDatabase>();
  if (db_->Open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kUserBusyTimeoutMs, "PERSIST",
                false, logName) != SQLITE_OK) {
    std::string why = db_->LastError().c_str();
    return fail(why.c_str());
  }
  RegisterIwildFunction(*db_);
  RegisterMd5Function(*db_);
  // Schema and import share one transaction. If the process stops before COMMIT, the rollback
  // leaves an empty schema, which Open recognises and creates anew, so a partly filled database is
  // not mistaken for a finished one.
  if (!SqlSucceeded(db_->ExecuteSql(-1, "BEGIN TRANSACTION", nullptr))) {
    std::string why = db_->LastError().c_str();
    return fail(why.c_str());
  }
  const CSqlTable* tables[] = {&tabEA_,     &tabDom_,        &tabUsers_, &tabFields_,
                               &tabUAlias_, &tabRouteStats_, &tabUEA_};
  for (const CSqlTable* table : tables) {
    if (!SqlSucceeded(db_->CreateTable(*table))) {
      std::string why = db_->LastError().c_str();
      return fail(why.c_str());
    }
  }
  if (ImportUsers(folder, name) != kUserOk) return fail("the record store cannot be read");
  if (!SqlSucceeded(db_->ExecuteSql(-1, "COMMIT", nullptr))) {
    std::string why = db_->LastError().c_str();
    return fail(why.c_str());
  }
  Close();
  return kUserOk;
}

// With no record store data file the new database simply starts without users. A user that cannot
// be copied is counted in importFailures_ and the loop goes on.
int CUserDatabase::ImportUsers(const char* folder, const char* name) {
  importFailures_ = 0;
  if (!PathExists(RecordStoreDataPath(folder, name).c_str())) return kUserOk;
  CUserStore store;
  if (store.Open(HasText(folder) ? folder : ".", name) != 0) return kUserOk;
  std::unique_ptr<CStoredUser> user(store.First());
  while (user != nullptr) {
    ImportStoredUser(user.get());
    // Next takes the current record as its position, so that record has to live until the call
    // returns; the reset then destroys it and takes ownership of the new one.
    CStoredUser* next = store.Next(user.get());
    user.reset(next);
  }
  return kUserOk;
}

// May be called repeatedly or with nothing open. Statements go first because SQLite cannot fully
// close a connection that still has prepared statements, and the batch is ended while the
// connection still exists.
void CUserDatabase::Close() {
  FinalizeStatements();
  if (db_ != nullptr) {
    db_->EndBatch();
    db_->Close();
    db_.reset();
  }
}

// The format may use at most two conversions, both %s, filled in the order user, address. Nulls
// are replaced because passing null to %s is undefined; without a log the message is dropped.
void CUserDatabase::Warn(const char* format, const char* user, const char* address) {
  if (log_ == nullptr) return;
  CStr line;
  line.Format(format, user != nullptr ? user : "", address != nullptr ? address : "");
  log_->Log(kLogWarning, kLogGeneral, line.c_str());
}

// ---------------------------------------------------------------------------
// Statements

sqlite3_stmt* CUserDatabase::Prepare(const char* sql) {
  // The same SQL text yields the same statement object, so two uses of one text cannot be on a row
  // at the same time.
  if (!IsOpen() || sql == nullptr) return nullptr;
  auto found = statements_.find(sql);
  if (found != statements_.end()) return found->second;
  // Texts that carry numbers (HasRoute's flag tests) make new statements:
  // the cache is emptied rather than left to grow.
  if (statements_.size() >= kStatementCacheLimit) FinalizeStatements();
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int code = sqlite3_prepare_v3(db_->Handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, &tail);
  // SQLite reports success with a null statement for text that holds only blanks or comments, and
  // tail points at whatever follows the first statement. Both are refused, so each text must hold
  // exactly one statement with nothing after its semicolon.
  if (code != SQLITE_OK || statement == nullptr || (tail != nullptr && *tail != '\0')) {
    db_->Log(kLogError, "Prepare", sql, sqlite3_errmsg(db_->Handle()));
    sqlite3_finalize(statement);
    return nullptr;
  }
  // The map keeps its own copy of the text as key, so callers may pass a buffer that is about to
  // go away.
  statements_.emplace(sql, statement);
  return statement;
}

// Every statement pointer handed out by Select is dead after this. Prepare can call it whenever a
// new text arrives, which is why a row must be fully read and ended before another statement is
// started.
void CUserDatabase::FinalizeStatements() {
  for (auto& entry : statements_) sqlite3_finalize(entry.second);
  statements_.clear();
}

// Null is returned only on failure, with an error in code. A query that finds nothing returns a
// statement with SQLITE_DONE, so callers test for SQLITE_ROW before reading columns.
sqlite3_stmt* CUserDatabase::Select(const char* sql, std::initializer_list<UserSqlValue> values, int* code) {
  sqlite3_stmt* statement = Prepare(sql);
  if (statement == nullptr) {
    *code = SQLITE_ERROR;
    return nullptr;
  }
  // SQLite numbers parameters from 1. Surplus values make the bind fail with a range error, which
  // ends the loop; parameters without a value stay NULL, because EndSelect cleared the earlier
  // bindings.
  int index = 1;
  int bound = SQLITE_OK;
  for (const UserSqlValue& value : values) {
    switch (value.kind) {
      case UserSqlValue::kNull:
        bound = sqlite3_bind_null(statement, index);
        break;
      case UserSqlValue::kInt:
        bound = sqlite3_bind_int64(statement, index, value.number);
        break;
      case UserSqlValue::kText:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer need not outlive
        // this call.
        bound = sqlite3_bind_text(statement, index, value.text, -1, SQLITE_TRANSIENT);
        break;
      case UserSqlValue::kBlob:
        // A null pointer would bind SQL NULL, so a non-null one is passed to get an empty blob
        // instead.
        bound = sqlite3_bind_blob(statement, index, value.text != nullptr ? value.text : "", value.size,
                                  SQLITE_TRANSIENT);
        break;
    }
    if (bound != SQLITE_OK) break;
    ++index;
  }
  if (db_->Tracing()) db_->Log(kLogMessage, "Execute", sql, nullptr);
  *code = bound == SQLITE_OK ? sqlite3_step(statement) : bound;
  if (!SqlSucceeded(*code)) {
    db_->Log(kLogError, "Execute", sql, sqlite3_errmsg(db_->Handle()));
    EndSelect(statement);
    return nullptr;
  }
  return statement;
}

// The reset releases the statement's read lock and is required before new values can be bound;
// clearing drops the copied values so they do not linger in the cache. Null is accepted, so
// callers may end a failed Select too.
void CUserDatabase::EndSelect(sqlite3_stmt* statement) {
  if (statement == nullptr) return;
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

int CUserDatabase::Run(const char* sql, std::initializer_list<UserSqlValue> values, int* changes) {
  if (changes != nullptr) *changes = 0;
  int code = SQLITE_OK;
  sqlite3_stmt* statement = Select(sql, values, &code);
  if (statement == nullptr) return code == SQLITE_OK ? SQLITE_ERROR : code;
  // sqlite3_changes counts rows changed by the statement itself and leaves out those changed by
  // triggers, so inserting one alias gives 1 although its trigger also updates tabEA.
  if (changes != nullptr) *changes = sqlite3_changes(db_->Handle());
  EndSelect(statement);
  return code;
}

// The name goes into the SQL text unquoted, so it has to be a plain identifier, and SavepointEnd
// must be given the same one.
int CUserDatabase::SavepointBegin(const char* name) {
  if (!IsOpen()) return kSqlNoDatabase;
  CStr sql;
  sql.Format("SAVEPOINT %s", name);
  return db_->ExecuteSql(-1, sql.c_str(), nullptr);
}

void CUserDatabase::SavepointEnd(const char* name, bool commit) {
  if (!IsOpen()) return;
  CStr sql;
  // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, so the RELEASE below
  // is needed in both cases.
  if (!commit) {
    sql.Format("ROLLBACK TO %s", name);
    db_->ExecuteSql(-1, sql.c_str(), nullptr);
  }
  sql.Format("RELEASE %s", name);
  db_->ExecuteSql(-1, sql.c_str(), nullptr);
}

// ---------------------------------------------------------------------------
// Batches, addresses, fields

void CUserDatabase::BeginBatch() {
  if (db_ != nullptr && db_->IsOpen()) db_->BeginBatch();
}

void CUserDatabase::CommitBatch() {
  if (db_ != nullptr && db_->batchCount != -1) db_->EndBatch();
}

// The index on szDom is not unique, so this lookup before the insert is what prevents duplicates.
// The text is compared as given; the caller in this class passes a domain cut from an already
// lowered address. On failure id is left unset.
bool CUserDatabase::FindOrAddDomain(const char* domain, int64_t* id) {
  if (!HasText(domain) || id == nullptr) return false;
  int code = SQLITE_OK;
  sqlite3_stmt* statement = Select("SELECT tabDom.uidDom FROM tabDom WHERE szDom=?", {domain}, &code);
  if (code == SQLITE_ROW) {
    *id = sqlite3_column_int64(statement, 0);
    EndSelect(statement);
    return true;
  }
  EndSelect(statement);
  if (!SqlSucceeded(Run("INSERT INTO tabDom (szDom) VALUES(?);", {domain}))) return false;
  *id = db_->LastInsertRowId();
  return true;
}

bool CUserDatabase::FindOrAddAddress(const char* address, int64_t* id) {
  if (id == nullptr || !IsOpen()) return false;
  CStr lower;
  AppendLowerAscii(lower, address);
  if (lower.length == 0) lower.Set("<none>");
  const int64_t now = CachedTime();
  int changes = 0;
  // The update stamps the last use and tests for existence in one go: no changed row means the
  // address is new and has to be inserted.
  int code = Run("UPDATE tabEA SET nEALastUsed=? WHERE szEAEmail=?", {now, lower.c_str()}, &changes);
  if (SqlSucceeded(code) && changes > 0) {
    sqlite3_stmt* statement =
        Select("SELECT tabEA.uidEA FROM tabEA WHERE szEAEmail=?", {lower.c_str()}, &code);
    if (code == SQLITE_ROW) {
      *id = sqlite3_column_int64(statement, 0);
      EndSelect(statement);
      return true;
    }
    EndSelect(statement);
  }
  CEmailAddress parsed(lower.c_str(), nullptr);
  int64_t domainId = 0;
  const char* domain = parsed.GetDomain();
  // An address without a usable domain is still stored, with idDom left NULL.
  if (!HasText(domain) || !FindOrAddDomain(domain, &domainId)) domainId = 0;
  if (domainId != 0) {
    // The counter starts at 0 because the triggers raise it once a row refers to the address;
    // starting at 1 would count the first reference twice.
    code = Run("INSERT INTO tabEA (szEAEmail,nEARefs,idDom,nEALastUsed) VALUES(?,0,?,?);",
               {lower.c_str(), domainId, now});
  } else {
    code = Run("INSERT INTO tabEA (szEAEmail,nEARefs,nEALastUsed) VALUES(?,0,?);", {lower.c_str(), now});
  }
  if (!SqlSucceeded(code)) return false;
  *id = db_->LastInsertRowId();
  return true;
}

// Row ids made by AUTOINCREMENT start at 1, so 0 or less means the user has no settings row. The
// blob holds lines ending in "\n", as ImportStoredUser writes them.
int CUserDatabase::LoadFields(int64_t fieldsId, CStringList* lines) {
  if (fieldsId <= 0 || lines == nullptr || !IsOpen()) return kUserDatabaseError;
  CStr blob;
  if (db_->ReadBlob("tabFields", "acBlob", fieldsId, &blob) != SQLITE_OK) return kUserDatabaseError;
  SplitSettingLines(blob.length, blob.c_str(), lines);
  return kUserOk;
}

// Bit 1 is kUserActive. A failed query also gives 0, so the result alone does not tell an error
// from an empty table.
int CUserDatabase::CountActiveUsers() {
  int code = SQLITE_OK;
  sqlite3_stmt* statement =
      Select("SELECT COUNT(tabUsers.uidU) FROM tabUsers WHERE tabUsers.nUFlags&1;", {}, &code);
  int count = code == SQLITE_ROW ? sqlite3_column_int(statement, 0) : 0;
  EndSelect(statement);
  return count;
}

// -2 has every bit set but the lowest, so only kUserActive is cleared: 0x101 becomes 0x100. True
// means that the statement ran, even if no row has this uid.
bool CUserDatabase::DeactivateUserById(int64_t uid) {
  return SqlSucceeded(Run("UPDATE tabUsers SET nUFlags=nUFlags&-2 WHERE uidU=?", {uid}));
}

bool CUserDatabase::DeactivateUser(CUserRecord* user) {
  return user != nullptr && DeactivateUserById(user->userId);
}

// The name has to match exactly, including case.
bool CUserDatabase::DeactivateUserByName(const char* name) {
  if (!HasText(name)) return false;
  return SqlSucceeded(Run("UPDATE tabUsers SET nUFlags=nUFlags&-2 WHERE szUName=?", {name}));
}

// A null list adds no condition, so two null lists deactivate every user. An empty list is
// different: SQLite accepts "IN ()", which matches nobody, and "NOT IN ()", which matches
// everybody.
bool CUserDatabase::DeactivateUsersByName(const CStringList* namesIn, const CStringList* namesNotIn,
                                          int* count) {
  if (count != nullptr) *count = 0;
  if (!IsOpen()) return false;
  CSqlQuery query;
  query.Append("UPDATE tabUsers SET nUFlags=nUFlags&-2");
  bool where = false;
  // For the names ann and bob this adds " WHERE szUName IN ('ann','bob')"; a second list is joined
  // with AND. The text varies with the names, so it is run directly and kept out of the statement
  // cache.
  auto addList = [&](const CStringList* list, const char* op) {
    if (list == nullptr) return;
    query.Append(where ? " AND " : " WHERE ");
    where = true;
    query.Append("szUName ");
    query.Append(op);
    query.Append(" (");
    for (int i = 0; i < list->count; ++i) {
      if (i > 0) query.AppendChar(',');
      query.AppendChar('\'');
      AppendSqlQuoted(query, list->GetAt(i));
      query.AppendChar('\'');
    }
    query.AppendChar(')');
  };
  addList(namesIn, "IN");
  addList(namesNotIn, "NOT IN");
  int changes = 0;
  int code = db_->Execute(query, &changes);
  query.Close();
  if (!SqlSucceeded(code)) return false;
  if (count != nullptr) *count = changes;
  return true;
}

// ---------------------------------------------------------------------------
// Import

void CUserDatabase::ImportStoredUser(CStoredUser* user) {
  // Rows are written in order of dependence: address and settings first, because the user row
  // stores their ids, then aliases and whitelist, which need the user's id. A failure in the first
  // group skips the user, a later one just loses that entry.
  if (user == nullptr) return;
  const char* userName = user->GetField("u");
  int64_t addressId = 0;
  if (!FindOrAddAddress(user->GetField("e"), &addressId)) {
    Warn("Import of user %s skipped: address %s has no id", userName, user->GetField("e"));
    ++importFailures_;
    return;
  }
  CStr fields;
  for (int i = 0; i < user->FieldCount(); ++i) {
    int nameLength = 0;
    const char* item = user->GetFieldAt(i, &nameLength);
    if (item == nullptr || nameLength <= 0 || IsReservedSettingLine(item)) continue;
    fields.Append(item);
    fields.AppendChar('\n');
  }
  if (!SqlSucceeded(
          Run("INSERT INTO tabFields (acBlob) VALUES(?);", {UserSqlValue(fields.c_str(), fields.length)}))) {
    Warn("Import of user %s skipped: settings not stored%s", userName, "");
    ++importFailures_;
    return;
  }
  // The id is read at once, since each later insert on this connection replaces it.
  const int64_t fieldsId = db_->LastInsertRowId();

  const char* ip = user->GetField("ip");
  // -1 marks a user without an address, while text that does not parse is stored as 0. The
  // widening keeps addresses with the top bit set positive.
  const int64_t ipValue = HasText(ip) ? int64_t(ParseIpv4(ip)) : -1;
  int64_t flags = user->GetFlags();
  const int kind = user->DirectoryKind();
  if (kind == 1) flags |= kUserActiveDirectory;
  if (kind == 2) flags |= kUserLdap;
  if (ParseBool(user->GetField("fwd")) != 0) flags |= kUserForward;
  if (ParseBool(user->GetField("fwddeliver")) != 0) flags |= kUserForwardDeliver;
  // Only the word "User", in any case, gives the bit; a missing field or another value leaves the
  // user without it.
  const char* review = user->GetField("spamreview");
  if (HasText(review) && strcasecmp(review, "User") == 0) {
    flags |= kUserSpamReview;
  } else {
    flags &= ~int64_t(kUserSpamReview);
  }
  // The thirteen values are bound by position, so a change to the column list needs the same
  // change in the marks and the values. A null text is stored as SQL NULL.
  int code = Run(
      "INSERT INTO tabUsers (szUName,idUEA,szUPass,szUDisp,nUIP,nUFlags,idUFields,nULastlogin,nUSpamcount,"
      "nUSpamnew,nUSpamDate,nUSpamAlert,nUMBoxQuota) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {userName, addressId, user->GetField("p"), user->GetField("d"), ipValue, flags, fieldsId,
       int64_t(user->GetLongField("logintime")), int64_t(user->spamCount), int64_t(user->newSpamCount),
       int64_t(user->spamDate), int64_t(user->spamAlert), int64_t(user->GetLongField("mboxquota"))});
  if (!SqlSucceeded(code)) {
    Warn("Import of user %s skipped: user row not stored%s", userName, "");
    ++importFailures_;
    return;
  }
  const int64_t uid = db_->LastInsertRowId();
  const int64_t now = CachedTime();
  auto addAlias = [&](const char* address, int aliasKind) {
    int64_t id = 0;
    bool stored = FindOrAddAddress(address, &id) &&
                  SqlSucceeded(Run("INSERT INTO tabUAlias (idUAUser,idUAEMail,nAFlag) VALUES(?,?,?)",
                                   {uid, id, aliasKind}));
    if (!stored) {
      Warn("Import of user %s: alias %s not stored", userName, address);
      ++importFailures_;
    }
  };
  // The primary address also gets an alias row, so a search through tabUAlias can find the user by
  // it; the kind tells it from the others.
  addAlias(user->GetField("e"), kAliasPrimary);
  CStringList* aliases = user->GetAliases();
  for (int i = 0; aliases != nullptr && i < aliases->count; ++i) addAlias(aliases->GetAt(i), kAliasPlain);
  CStringList* spamAliases = user->GetSpamAliases(false);
  for (int i = 0; spamAliases != nullptr && i < spamAliases->count; ++i) {
    addAlias(spamAliases->GetAt(i), kAliasSpam);
  }
  // WhitelistCount has to be called before GetWhitelistAt: it builds the decoded list, while
  // GetWhitelistAt gives null until that list exists.
  for (int i = 0; i < user->WhitelistCount(); ++i) {
    const char* address = user->GetWhitelistAt(i);
    int64_t id = 0;
    bool stored =
        FindOrAddAddress(address, &id) &&
        SqlSucceeded(Run("INSERT INTO tabUEA (idUEAUser,idUEAEMail,nUEAFlag,nUEALastUsed) VALUES(?,?,1,?)",
                         {uid, id, now}));
    if (!stored) {
      Warn("Import of user %s: whitelist entry %s not stored", userName, address);
      ++importFailures_;
    }
  }
}

// ---------------------------------------------------------------------------
// HTTP log-in lookup and directory settings

std::unique_ptr<CHttpUser> CUserDatabase::FindHttpUser(const char* name) {
  // Asks for active users only. On success the returned pointer owns the record, so the caller
  // must not release it through ReleaseUser; on failure a record that was still handed out is
  // released here.
  CUserRecord* record = nullptr;
  if (FindUser(name, &record, true) != kUserOk || record == nullptr) {
    ReleaseUser(&record);
    return nullptr;
  }
  return std::unique_ptr<CHttpUser>(record);
}

// Replaces all five settings together and copies the texts. Null becomes an empty string, because
// a std::string cannot be assigned from a null pointer.
void CUserDatabase::SetActiveDirectory(const char* host, int port, const char* domain, const char* account,
                                       const char* password) {
  adHost = host != nullptr ? host : "";
  adPort = port;
  adDomain = domain != nullptr ? domain : "";
  adAccount = account != nullptr ? account : "";
  adPassword = password != nullptr ? password : "";
}

// The port is stored as given, so the default of 389 lasts only until the first call; passing 0
// stores 0.
void CUserDatabase::SetLdap(const char* host, int port, const char* searchBase, const char* searchAccount,
                            const char* searchPassword) {
  ldapHost = host != nullptr ? host : "";
  ldapPort = port;
  ldapSearchBase = searchBase != nullptr ? searchBase : "";
  ldapSearchAccount = searchAccount != nullptr ? searchAccount : "";
  ldapSearchPassword = searchPassword != nullptr ? searchPassword : "";
}

}  // namespace vireloft
