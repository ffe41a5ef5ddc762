#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <memory>

#include "shared/base/log/log_codes.h"
#include "shared/base/sql/sql_query.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CSqlTable;

// Where SQL trace lines go. The service core fills the factory at start-up
// with one that makes locked log files; without it nothing is traced.
class CSqlTraceLog {
 public:
  virtual ~CSqlTraceLog() = default;
  virtual void Write(int type, int level, const char* line) = 0;
};
// A log named name in the logs folder keeping historyFiles old files of at
// most maxSizeKb each; null when it cannot be made.
using SqlTraceLogFactory = std::unique_ptr<CSqlTraceLog> (*)(const char* name, int historyFiles,
                                                             long maxSizeKb);
void SetSqlTraceLogFactory(SqlTraceLogFactory factory);

// The file whose presence at the first construction switches the shared
// trace log on.
inline constexpr const char* kSqlTraceSwitchFile = "logs/db.log";
inline constexpr int kSqlSharedLogHistory = 25;
inline constexpr int kSqlOwnLogHistory = 10;
inline constexpr long kSqlLogMaxSizeKb = 1048576;
inline constexpr int kSqlDefaultBusyTimeoutMs = 60000;
inline constexpr int kSqlBatchStatementLimit = 1000;
inline constexpr int kSqlBatchTimeLimit = 300;

// Transaction kinds.
inline constexpr int kSqlDeferred = 1;
inline constexpr int kSqlImmediate = 2;
inline constexpr int kSqlExclusive = 3;

// Copies the SQL text with the contents of every quoted literal, single or
// double quoted, replaced by '?', so that values never reach a trace log.
void AppendRedactedSql(CStrBuf& out, const char* sql);

// One open SQLite connection with its trace logs and write batching. Used by
// one thread at a time together with its queries; a busy database is
// retried inside SQLite for the busy time-out.
class CSqlDatabase {
 public:
  CSqlDatabase();
  CSqlDatabase(const CSqlDatabase&) = delete;
  CSqlDatabase& operator=(const CSqlDatabase&) = delete;
  virtual ~CSqlDatabase();

  // 0 on success, else SQLite's code (the object stays closed and the
  // message is in LastError). Flags 2 or 6 also set the connection's pragmas.
  int Open(const char* file, int flags, int busyTimeoutMs, const char* journalMode, bool sharedCache,
           const char* logName);
  void Close();
  bool IsOpen() const { return handle != nullptr; }

  int Pragma(const char* name, const char* value);
  int SetCacheSize(long pages);
  int Execute(CSqlQuery& query, int* changes);
  int ExecuteSql(int length, const char* sql, int* changes);
  int Prepare(int length, const char* text, sqlite3_stmt** statement);
  int Changes() const;
  int64_t LastInsertRowId() const;

  int BeginTransaction(int kind);
  int Commit();
  int Rollback();
  int BeginBatch();
  int EndBatch();

  int ReadBlob(const char* table, const char* column, int64_t rowId, CStr* out);
  // Runs the statements that set up the table: the table, its indexes and
  // triggers; the code of the last one run.
  int CreateTable(const CSqlTable& table);

  void Log(int type, const char* action, const char* object, const char* extra);
  bool Tracing() const;

  sqlite3* Handle() const { return handle; }
  const CStrBuf& LastError() const { return lastError; }
  CSqlQuery& Query() { return query; }

  // Fields in their documented order.
  sqlite3* handle = nullptr;
  int busyTimeout = kSqlDefaultBusyTimeoutMs;
  std::unique_ptr<CSqlTraceLog> ownLog;
  CSqlQuery query;
  CStrBuf lastError;
  int batchCount = -1;
  int64_t batchStart = 0;
  int batchStatementLimit = kSqlBatchStatementLimit;
  int batchTimeLimit = kSqlBatchTimeLimit;

 private:
  void KeepError(const char* message);
  uint32_t serial_;
};

// The transaction of a scope: begun on construction, rolled back at
// destruction unless committed or rolled back before.
class CSqlTransaction {
 public:
  CSqlTransaction(CSqlDatabase* database, int kind);
  CSqlTransaction(const CSqlTransaction&) = delete;
  CSqlTransaction& operator=(const CSqlTransaction&) = delete;
  ~CSqlTransaction();

  // On failure rolls back and lets the database go.
  int Commit();
  int Rollback();
  int Begin();
  bool IsActive() const { return active_; }

 private:
  CSqlDatabase* database_;
  int kind_;
  bool active_ = false;
};

int64_t SqliteMemoryUsed();
// The library's version text, source id and number; 101.
int SqliteVersion(CStr* version, CStr* sourceId, int* number);

}  // namespace vireloft
