/*
 * Wraps one SQLite connection: it opens it, runs statements, groups writes into batches, reads
 * blobs and writes trace lines with quoted text masked. Open must come first; without a
 * connection, calls that run SQL answer kSqlNoDatabase. Errors from Open, ExecuteSql and ReadBlob
 * are kept in lastError. CSqlTransaction ties a transaction to a scope; batches use the
 * connection's same single transaction, so the two cannot nest. A count of live databases decides
 * how long the shared log exists.
 */
#include "shared/base/sql/sql_database.h"

#include <atomic>
#include <cinttypes>
#include <cstring>

#include "shared/base/io/files.h"
#include "shared/base/time/date.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {

namespace {

// The process-wide trace state: the factory the service core installs, the
// shared log and the count of live databases, all three under g_traceLock.
CMutex g_traceLock;
SqlTraceLogFactory g_factory GUARDED_BY(g_traceLock) = nullptr;
std::unique_ptr<CSqlTraceLog> g_sharedLog GUARDED_BY(g_traceLock);
int g_liveCount GUARDED_BY(g_traceLock) = 0;
std::atomic<uint32_t> g_nextSerial{1};

// The pointer stays valid after the lock is released, because the log is reset only when the last
// database goes and the callers are live databases themselves.
CSqlTraceLog* SharedLog() {
  CMutexLock lock(g_traceLock);
  return g_sharedLog.get();
}

}  // namespace

void SetSqlTraceLogFactory(SqlTraceLogFactory factory) {
  CMutexLock lock(g_traceLock);
  g_factory = factory;
}

SqlTraceLogFactory GetSqlTraceLogFactory() {
  CMutexLock lock(g_traceLock);
  return g_factory;
}

// Copies what stands outside quotes and masks each literal: a='O''Brien' AND b=5 becomes a='?' AND
// b=5. A literal without a closing quote is masked to the end of the text.
void AppendRedactedSql(CStrBuf& out, const char* sql) {
  if (sql == nullptr) return;
  const char* p = sql;
  while (*p != '\0') {
    // SQLite reads a double-quoted word that names nothing as a string, so
    // both quote kinds are masked.
    const char* quote = std::strpbrk(p, "'\"");
    if (quote == nullptr) {
      out.Append(p);
      return;
    }
    char mark = *quote;
    out.AppendBytes(int(quote - p) + 1, p);
    // Skip the literal, whose quotes inside are doubled.
    p = quote + 1;
    for (;;) {
      const char* end = std::strchr(p, mark);
      if (end == nullptr) {
        p += std::strlen(p);
        break;
      }
      p = end + 1;
      if (*p != mark) break;
      ++p;
    }
    out.AppendChar('?');
    out.AppendChar(mark);
  }
}

// ---------------------------------------------------------------------------
// CSqlDatabase

CSqlDatabase::CSqlDatabase() : query(this), serial_(g_nextSerial.fetch_add(1)) {
  CMutexLock lock(g_traceLock);
  // The switch file is looked at only while no database is live, so creating or removing it takes
  // effect after the last one has gone.
  if (!g_sharedLog && g_liveCount == 0 && g_factory != nullptr && PathExists(kSqlTraceSwitchFile)) {
    g_sharedLog = g_factory("db", kSqlSharedLogHistory, kSqlLogMaxSizeKb);
  }
  ++g_liveCount;
}

CSqlDatabase::~CSqlDatabase() {
  // The batch needs the open handle to commit, so it ends first. ownLog goes last because the
  // steps before may still write to it.
  EndBatch();
  query.Close();
  Close();
  {
    CMutexLock lock(g_traceLock);
    if (--g_liveCount == 0) g_sharedLog.reset();
  }
  ownLog.reset();
}

void CSqlDatabase::KeepError(const char* message) { lastError.Set(message != nullptr ? message : ""); }

int CSqlDatabase::Open(const char* file, int flags, int busyTimeoutMs, const char* journalMode,
                       bool sharedCache, const char* logName) {
  if (logName != nullptr && *logName != '\0') {
    CMutexLock lock(g_traceLock);
    if (g_factory != nullptr) ownLog = g_factory(logName, kSqlOwnLogHistory, kSqlLogMaxSizeKb);
  }
  // On an open connection the file and options are ignored, though ownLog may already have been
  // replaced above.
  if (handle != nullptr) return SQLITE_OK;
  int openFlags = flags;
  if (sharedCache) {
    sqlite3_enable_shared_cache(1);
    openFlags |= SQLITE_OPEN_SHAREDCACHE;
  }
  if (journalMode != nullptr && std::strcmp(journalMode, "WAL") == 0) openFlags |= SQLITE_OPEN_WAL;

  sqlite3* opened = nullptr;
  int code = sqlite3_open_v2(file != nullptr ? file : "", &opened, openFlags, nullptr);
  if (code != SQLITE_OK) {
    // SQLite hands out a handle even on failure, to carry the message.
    KeepError(opened != nullptr ? sqlite3_errmsg(opened) : sqlite3_errstr(code));
    // Closed only now, because the message read above belongs to the handle.
    sqlite3_close(opened);
    Log(kLogError, "Open", file, lastError.c_str());
    return code;
  }
  handle = opened;
  busyTimeout = busyTimeoutMs;
  sqlite3_busy_timeout(handle, busyTimeout);
  if (flags == SQLITE_OPEN_READWRITE || flags == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
    Pragma("foreign_keys", "ON");
    Pragma("journal_mode", journalMode);
    Pragma("recursive_triggers", "ON");
  }
  return SQLITE_OK;
}

// Does not commit a pending batch; call EndBatch first, as the destructor does.
void CSqlDatabase::Close() {
  if (handle == nullptr) return;
  query.Close();
  // Statements still held by other queries keep the connection until they
  // are finalised.
  sqlite3_close_v2(handle);
  handle = nullptr;
}

int CSqlDatabase::Pragma(const char* name, const char* value) {
  CSqlQuery pragma;
  pragma.Append("PRAGMA ");
  pragma.Append(name);
  if (value != nullptr && *value != '\0') {
    pragma.Append(" = ");
    pragma.Append(value);
  }
  pragma.AppendChar(';');
  return Execute(pragma, nullptr);
}

// SQLite takes a negative number as a size in KiB, so -2000 means 2000 KiB whatever the page size.
int CSqlDatabase::SetCacheSize(long pages) {
  CStr value;
  value.Format("%ld", pages);
  return Pragma("cache_size", value.c_str());
}

int CSqlDatabase::Execute(CSqlQuery& statementQuery, int* changes) {
  if (handle == nullptr) return kSqlNoDatabase;
  int code = statementQuery.Execute(this);
  if (changes != nullptr) *changes = sqlite3_changes(handle);
  return code;
}

// Runs only the first statement in sql and steps it once, so result rows are not delivered. A
// length of -1 reads up to the terminator. *changes is written only on success.
int CSqlDatabase::ExecuteSql(int length, const char* sql, int* changes) {
  if (handle == nullptr) return kSqlNoDatabase;
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(handle, sql, length, &statement, nullptr);
  if (code == SQLITE_OK && statement != nullptr) code = sqlite3_step(statement);
  if (SqlSucceeded(code)) {
    if (changes != nullptr) *changes = sqlite3_changes(handle);
  } else {
    KeepError(sqlite3_errmsg(handle));
    CStr text(length >= 0 ? length : int(std::strlen(sql)), sql);
    Log(kLogError, "Execute", text.c_str(), lastError.c_str());
  }
  sqlite3_finalize(statement);
  return code;
}

// On success the caller owns the statement and must finalise it. A failure is neither logged nor
// kept in lastError.
int CSqlDatabase::Prepare(int length, const char* text, sqlite3_stmt** statement) {
  if (handle == nullptr) return kSqlNoDatabase;
  return sqlite3_prepare_v2(handle, text, length, statement, nullptr);
}

int CSqlDatabase::Changes() const { return handle != nullptr ? sqlite3_changes(handle) : 0; }

int64_t CSqlDatabase::LastInsertRowId() const {
  return handle != nullptr ? sqlite3_last_insert_rowid(handle) : 0;
}

int CSqlDatabase::BeginTransaction(int kind) {
  const char* sql = kind == kSqlDeferred    ? "BEGIN DEFERRED TRANSACTION"
                    : kind == kSqlImmediate ? "BEGIN IMMEDIATE TRANSACTION"
                    : kind == kSqlExclusive ? "BEGIN EXCLUSIVE TRANSACTION"
                                            : "BEGIN TRANSACTION";
  return ExecuteSql(-1, sql, nullptr);
}

int CSqlDatabase::Commit() {
  // Any commit ends the batch, so the next BeginBatch opens a new transaction instead of counting
  // on.
  batchCount = -1;
  return ExecuteSql(-1, "COMMIT", nullptr);
}

int CSqlDatabase::Rollback() {
  batchCount = -1;
  return ExecuteSql(-1, "ROLLBACK", nullptr);
}

// batchCount is -1 outside a batch, and the first call sets it to 0. With a batchStatementLimit of
// 100, the next 100 calls stay in the transaction; the one that makes the count 101 commits and
// starts a new one, as does a call past the time limit.
int CSqlDatabase::BeginBatch() {
  if (batchCount == -1) {
    int code = BeginTransaction(kSqlExclusive);
    batchCount = 0;
    batchStart = CachedTime();
    return code;
  }
  ++batchCount;
  if (CachedTime() - batchStart <= batchTimeLimit && batchCount <= batchStatementLimit) return SQLITE_OK;
  int code = EndBatch();
  if (!SqlSucceeded(code)) return code;
  return BeginBatch();
}

int CSqlDatabase::EndBatch() {
  if (batchCount == -1) return SQLITE_OK;
  int code = Commit();
  // SQLite cannot checkpoint inside an open write transaction, so this follows the commit. Its own
  // result is dropped.
  if (SqlSucceeded(code)) Pragma("wal_checkpoint", nullptr);
  return code;
}

// Reads from the main database, not from attached ones. A rowId of 0 is refused with the same code
// as a closed connection.
int CSqlDatabase::ReadBlob(const char* table, const char* column, int64_t rowId, CStr* out) {
  if (table == nullptr || column == nullptr || out == nullptr || rowId == 0 || handle == nullptr) {
    return kSqlNoDatabase;
  }
  sqlite3_blob* blob = nullptr;
  int code = sqlite3_blob_open(handle, "main", table, column, rowId, 0, &blob);
  if (code != SQLITE_OK) {
    KeepError(sqlite3_errmsg(handle));
    CStr object;
    object.Format("%s.%s %ld", table, column, long(rowId));
    Log(kLogError, "BlobGet", object.c_str(), lastError.c_str());
    sqlite3_blob_close(blob);
    return code;
  }
  int size = sqlite3_blob_bytes(blob);
  out->Reserve(size + 1, false);
  // The extra byte is for the terminator: a 10-byte blob needs a capacity of 11. Less than that
  // means the buffer could not grow.
  if (out->data == nullptr || out->capacity < uint32_t(size) + 1) {
    sqlite3_blob_close(blob);
    return SQLITE_NOMEM;
  }
  code = sqlite3_blob_read(blob, out->data, size, 0);
  if (code == SQLITE_OK) {
    out->length = size;
    out->data[size] = '\0';
  } else {
    KeepError(sqlite3_errmsg(handle));
  }
  sqlite3_blob_close(blob);
  return code;
}

bool CSqlDatabase::Tracing() const { return ownLog != nullptr || SharedLog() != nullptr; }

// With serial 26, action Execute and object a='x' give Execute(1a:a='?'). extra follows after a
// space, masked as well, since error messages can repeat parts of the SQL.
void CSqlDatabase::Log(int type, const char* action, const char* object, const char* extra) {
  CSqlTraceLog* shared = SharedLog();
  if (shared == nullptr && ownLog == nullptr) return;
  CStrBuf line;
  line.Append(action != nullptr ? action : "");
  line.AppendFormat("(%x", serial_);
  if (object != nullptr) {
    line.AppendChar(':');
    AppendRedactedSql(line, object);
    if (std::strcmp(object, "DONE") == 0) line.AppendFormat("[%d]", Changes());
  }
  line.AppendChar(')');
  if (extra != nullptr) {
    line.AppendChar(' ');
    AppendRedactedSql(line, extra);
  }
  if (shared != nullptr) shared->Write(type, 2, line.c_str());
  if (ownLog != nullptr) ownLog->Write(type, 2, line.c_str());
}

// ---------------------------------------------------------------------------
// CSqlTransaction

CSqlTransaction::CSqlTransaction(CSqlDatabase* database, int kind) : database_(database), kind_(kind) {
  Begin();
}

CSqlTransaction::~CSqlTransaction() {
  if (active_) Rollback();
}

int CSqlTransaction::Begin() {
  if (database_ == nullptr) return kSqlNoDatabase;
  int code = database_->BeginTransaction(kind_);
  // False after a failed BEGIN, so the destructor will not roll back a transaction that something
  // else opened on the connection.
  active_ = SqlSucceeded(code);
  return code;
}

// A failed commit, for instance on a busy database, can leave the transaction open, so it is
// rolled back at once. The object then lets go of its database and answers kSqlNoDatabase; after a
// success, Begin may start another.
int CSqlTransaction::Commit() {
  if (database_ == nullptr) return kSqlNoDatabase;
  int code = database_->Commit();
  active_ = false;
  if (!SqlSucceeded(code)) {
    database_->Rollback();
    database_ = nullptr;
  }
  return code;
}

int CSqlTransaction::Rollback() {
  if (database_ == nullptr) return kSqlNoDatabase;
  active_ = false;
  return database_->Rollback();
}

int64_t SqliteMemoryUsed() { return sqlite3_memory_used(); }

// A null output is skipped, and the result is SQLITE_DONE in every case.
int SqliteVersion(CStr* version, CStr* sourceId, int* number) {
  if (version != nullptr) version->Set(sqlite3_libversion());
  if (sourceId != nullptr) sourceId->Set(sqlite3_sourceid());
  if (number != nullptr) *number = sqlite3_libversion_number();
  return SQLITE_DONE;
}

}  // namespace vireloft
