/*
 * Runs the database, query and transaction classes against real SQLite, in memory or, where a
 * second connection or a journal mode matters, on a file in a temporary folder. Results are SQLite
 * codes: SQLITE_ROW when a first row is ready, SQLITE_DONE when a statement ends without one, and
 * kSqlNoDatabase when no database is open. Tests on logging start a RecordingTrace before opening
 * the database, then read back the lines under the name passed last to Open. The rest cover blobs,
 * typed reads, batches and transactions.
 */
#include "shared/base/sql/sql_database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/base/sql/sql_schema.h"
#include "tests/base/sql/sql_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::Exec;
using testing::OpenMemory;
using testing::RecordingTrace;
using testing::Scalar;
using testing::TempDir;

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(SqlDatabaseOpen, UnopenableFileReportsSqliteErrorAndStaysClosed) {
  TempDir dir;
  CSqlDatabase db;
  // SQLite creates a missing file but not missing folders, so this path cannot be opened even with
  // the create flag.
  std::string path = dir / "missing/folder/x.db";
  int code =
      db.Open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000, "DELETE", false, nullptr);
  EXPECT_EQ(SQLITE_CANTOPEN, code);
  EXPECT_FALSE(db.IsOpen());
  // The error text must outlive the failed open, since the closed database is all the caller has
  // left to ask.
  EXPECT_FALSE(db.LastError().IsEmpty());
  // Every later call answers "no database".
  CSqlQuery q("SELECT 1;");
  EXPECT_EQ(kSqlNoDatabase, db.Execute(q, nullptr));
  EXPECT_EQ(kSqlNoDatabase, q.Execute(&db));
  EXPECT_EQ(kSqlNoDatabase, db.ExecuteSql(-1, "SELECT 1", nullptr));
  EXPECT_EQ(kSqlNoDatabase, db.BeginTransaction(kSqlExclusive));
}

TEST(SqlDatabaseOpen, ReadOnlyMissingFileFails) {
  TempDir dir;
  CSqlDatabase db;
  // Without the create flag SQLite must fail here, and the check below makes sure no empty file
  // was left behind.
  EXPECT_NE(0, db.Open((dir / "none.db").c_str(), SQLITE_OPEN_READONLY, 1000, "WAL", false, nullptr));
  EXPECT_FALSE(db.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));
}

TEST(SqlDatabaseOpen, PragmasRunOnlyForReadWriteFlags) {
  RecordingTrace trace;
  TempDir dir;
  std::string path = dir / "p.db";
  {
    // The inner scope closes this connection before the read-only one opens the same file.
    CSqlDatabase db;
    ASSERT_EQ(0, db.Open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000, "WAL", false, "rw"));
    EXPECT_EQ("1", Scalar(db, "PRAGMA foreign_keys;"));
    EXPECT_EQ("1", Scalar(db, "PRAGMA recursive_triggers;"));
    EXPECT_EQ("wal", Scalar(db, "PRAGMA journal_mode;"));
  }
  std::vector<std::string> pragmas;
  for (const std::string& line : trace.Of("rw")) {
    if (line.find("PRAGMA ") != std::string::npos && line.rfind("Execute(", 0) == 0) pragmas.push_back(line);
  }
  ASSERT_GE(pragmas.size(), 3u);
  EXPECT_NE(std::string::npos, pragmas[0].find("PRAGMA foreign_keys = ON;"));
  EXPECT_NE(std::string::npos, pragmas[1].find("PRAGMA journal_mode = WAL;"));
  EXPECT_NE(std::string::npos, pragmas[2].find("PRAGMA recursive_triggers = ON;"));

  CSqlDatabase reader;
  ASSERT_EQ(0, reader.Open(path.c_str(), SQLITE_OPEN_READONLY, 1000, "WAL", false, "ro"));
  EXPECT_FALSE(Contains(trace.Of("ro"), "PRAGMA"));
  // foreign_keys belongs to a connection, not to the file, so what the writer switched on does not
  // reach this reader.
  EXPECT_EQ("0", Scalar(reader, "PRAGMA foreign_keys;"));
}

TEST(SqlDatabaseTrace, LinesForRowsNoRowsAndDoneWithChangeCount) {
  RecordingTrace trace;
  CSqlDatabase db;
  ASSERT_EQ(0, db.Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000, "MEMORY", false, "own"));
  Exec(db, "CREATE TABLE t (a INTEGER)");
  Exec(db, "INSERT INTO t VALUES (1), (2)");
  CSqlQuery none("SELECT a FROM t WHERE a=5;");
  EXPECT_EQ(SQLITE_DONE, db.Execute(none, nullptr));
  // Without a WHERE both rows change, and that count is what appears in the brackets of DONE[2].
  CSqlQuery update("UPDATE t SET a=a+1;");
  EXPECT_EQ(SQLITE_DONE, db.Execute(update, nullptr));
  CSqlQuery rows("SELECT a FROM t;");
  EXPECT_EQ(SQLITE_ROW, db.Execute(rows, nullptr));
  std::vector<std::string> lines = trace.Of("own");
  EXPECT_TRUE(Contains(lines, ":NOROWS)"));
  EXPECT_TRUE(Contains(lines, ":DONE[2])"));
  EXPECT_TRUE(Contains(lines, ":ROWS)"));
  EXPECT_TRUE(Contains(lines, ":SELECT a FROM t;)"));
}

// Whether the shared log is on is decided when a database is constructed while no other is alive.
// The second one here keeps the first one's answer; once both are gone, the third looks again and
// finds the file.
TEST(SqlDatabaseTrace, SharedLogOnlyWhenSwitchFileExistsAtFirstConstruction) {
  RecordingTrace trace;
  TempDir dir(true);
  std::filesystem::create_directory("logs");
  {
    CSqlDatabase first;
    OpenMemory(first);
    // Created while a database is alive: too late.
    testing::WriteText("logs/db.log", "");
    CSqlDatabase second;
    OpenMemory(second);
    Exec(second, "SELECT 1");
    EXPECT_TRUE(trace.Of("db").empty());
  }
  {
    // Both earlier databases have been destroyed by now, so this counts as a first construction.
    CSqlDatabase third;
    OpenMemory(third);
    Exec(third, "CREATE TABLE t (a)");
    CSqlQuery q("SELECT * FROM t;");
    third.Execute(q, nullptr);
    EXPECT_TRUE(Contains(trace.Of("db"), ":NOROWS)"));
  }
}

TEST(SqlDatabaseTrace, QuotedValuesNeverReachTheLog) {
  RecordingTrace trace;
  CSqlDatabase db;
  ASSERT_EQ(0, db.Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000, "MEMORY", false, "own"));
  Exec(db, "CREATE TABLE users (name TEXT, password TEXT)");
  CSqlQuery& q = db.Query();
  q.BeginInsert("users");
  q.AddText("name", "alice");
  // The quote inside the password is doubled in the SQL, so a redactor that took it for the end of
  // the literal would let the x through.
  q.AddText("password", "hunter2'x");
  q.BuildInsert();
  EXPECT_EQ(SQLITE_DONE, q.Execute(&db));
  q.BeginUpdate("users");
  q.AppendSetText("password", "s3cret");
  q.condition.AddEquals(nullptr, "name", "alice", false);
  q.EndUpdate();
  EXPECT_EQ(SQLITE_DONE, q.Execute(&db));
  // A failing statement logs its text and SQLite's message.
  EXPECT_NE(0, db.ExecuteSql(-1, "INSERT INTO nosuch VALUES ('topsecret')", nullptr));
  EXPECT_NE(0, db.ExecuteSql(-1, "SELECT 'leak' 'more'", nullptr));
  EXPECT_TRUE(trace.AnyContains("INSERT INTO users (name,password) VALUES('?','?');"));
  for (const char* secret : {"hunter2", "s3cret", "topsecret", "alice", "leak", "more"}) {
    EXPECT_FALSE(trace.AnyContains(secret)) << secret;
  }
  // Redaction touches the traced text alone; the stored value is unchanged.
  EXPECT_EQ("s3cret", Scalar(db, "SELECT password FROM users;"));
}

// A literal becomes one ? between its own quotes, whatever its length. A doubled quote or the
// other kind of quote inside belongs to the content, and a literal without an end is treated as
// running to the end of the text.
TEST(SqlDatabaseTrace, RedactionTable) {
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"a='x'", "a='?'"},
      {"a='it''s' AND b='y'", "a='?' AND b='?'"},
      {"X'00ff'", "X'?'"},
      {"a='open", "a='?'"},
      {"''", "'?'"},
      // Double-quoted literals are values to SQLite too.
      {"a=\"s3cret\"", "a=\"?\""},
      {"a=\"say \"\"hi\"\"\" AND b='x'", "a=\"?\" AND b='?'"},
      {"a='it\"s' AND b=\"y'z\"", "a='?' AND b=\"?\""},
      {"a=\"open", "a=\"?\""},
  };
  for (const Case& c : cases) {
    CStrBuf out;
    AppendRedactedSql(out, c.sql);
    EXPECT_STREQ(c.expected, out.c_str()) << c.sql;
  }
}

TEST(SqlQuery, BlobBindsToItsParameterAndReadsBack) {
  CSqlDatabase db;
  OpenMemory(db);
  Exec(db, "CREATE TABLE b (id INTEGER PRIMARY KEY, data BLOB, other TEXT)");
  CSqlQuery& q = db.Query();
  q.BeginInsert("b");
  // Five bytes with a zero and a quote inside: they survive only if the length is kept and the
  // data is bound instead of being written into the SQL.
  auto* blob = new CStr(5, "a\0b'c");
  q.AddBlob("data", &blob);
  // The query takes over the blob and clears the caller's pointer, so the caller must not delete
  // it.
  EXPECT_EQ(nullptr, blob);
  q.AddText("other", "t");
  q.BuildInsert();
  EXPECT_STREQ("INSERT INTO b (data,other) VALUES($BLOB0,'t');\n", q.c_str());
  ASSERT_EQ(SQLITE_DONE, q.Execute(&db));
  EXPECT_TRUE(q.LastError().IsEmpty());
  int64_t row = db.LastInsertRowId();
  CStr out;
  ASSERT_EQ(0, db.ReadBlob("b", "data", row, &out));
  ASSERT_EQ(5, out.length);
  EXPECT_EQ(0, std::memcmp("a\0b'c", out.data, 5));
  // A terminating zero follows the data but is not counted in the length.
  EXPECT_EQ('\0', out.data[5]);
  // Row id 0 is refused with the same code as a closed database, although this one is open.
  EXPECT_EQ(kSqlNoDatabase, db.ReadBlob("b", "data", 0, &out));
  EXPECT_NE(0, db.ReadBlob("b", "data", 99, &out));
}

TEST(SqlQuery, BlobWithoutParameterSetsErrorAndStillRuns) {
  CSqlDatabase db;
  OpenMemory(db);
  Exec(db, "CREATE TABLE b (other TEXT)");
  CSqlQuery q("INSERT INTO b VALUES ('x');");
  auto* blob = new CStr("zz");
  q.AddBlob("unused", &blob);
  // Clears the SQL text but not the attached blob, so the new statement has no parameter to bind
  // it to. The insert still runs, and the problem shows only in LastError.
  q.Empty();
  q.Append("INSERT INTO b VALUES ('x');");
  EXPECT_EQ(SQLITE_DONE, q.Execute(&db));
  EXPECT_STREQ("Blob bind parameter does not exist", q.LastError().c_str());
  EXPECT_EQ("1", Scalar(db, "SELECT count(*) FROM b;"));
}

TEST(SqlQuery, ReadsNumbersTextsAndRows) {
  CSqlDatabase db;
  OpenMemory(db);
  Exec(db, "CREATE TABLE n (big INTEGER, name TEXT)");
  Exec(db, "INSERT INTO n VALUES (5000000000, 'b'), (7, 'a'), (7, NULL)");
  CSqlQuery q("SELECT big, name FROM n ORDER BY rowid;");
  ASSERT_EQ(SQLITE_ROW, q.Execute(&db));
  // The value does not fit in 32 bits, so a narrowing step on the way would be noticed.
  EXPECT_EQ(5000000000, q.GetInt64ByName("big"));
  EXPECT_EQ(5000000000, q.GetFirstInt64());
  EXPECT_EQ(1, q.ColumnIndex("name"));
  // Column names are matched with exact case, and -1 means not found.
  EXPECT_EQ(-1, q.ColumnIndex("NAME"));
  EXPECT_EQ(nullptr, q.GetTextByName(""));
  EXPECT_EQ(nullptr, q.GetTextByName("absent"));
  // A comma follows each column, the last one included.
  CStr row;
  q.AppendRow(row);
  EXPECT_STREQ("5000000000,b,", row.c_str());
  // The caller owns the returned list, hence the unique_ptr.
  std::unique_ptr<CStrList> list(q.GetRowList(nullptr));
  ASSERT_EQ(2, list->count);
  EXPECT_STREQ("b", list->GetAt(1));

  std::vector<int64_t> numbers;
  CSqlColumn big("big");
  // Reading starts with the row the query already stands on, so all three values arrive, not two.
  EXPECT_EQ(3, q.ReadInt64Column(&big, numbers));
  EXPECT_EQ((std::vector<int64_t>{5000000000, 7, 7}), numbers);

  CSqlQuery again("SELECT big FROM n ORDER BY rowid;");
  ASSERT_EQ(SQLITE_ROW, again.Execute(&db));
  CStrList unique;
  // The rows are 5000000000, 7 and 7; with the unique flag the second 7 is left out and the count
  // is 2.
  EXPECT_EQ(2, again.ReadColumnsIntoList(nullptr, unique, true));
  EXPECT_EQ(SQLITE_ROW, again.Rerun());
  // Resetting moves to before the first row and returns 0, so a Step is needed before reading. The
  // row counter then starts again at 1.
  EXPECT_EQ(0, again.ResetRows());
  EXPECT_EQ(SQLITE_ROW, again.Step(true));
  EXPECT_EQ(1, again.rowCounter);
}

TEST(SqlQuery, ReadsByColumnDefinitions) {
  CSqlDatabase db;
  OpenMemory(db);
  Exec(db, "CREATE TABLE d (id INTEGER, label TEXT, n INTEGER)");
  Exec(db, "INSERT INTO d VALUES (42, 'x', -7)");
  // The table's definitions carry positions; a loose one is found by name.
  CSqlTable table("d");
  CSqlColumn id, label, n;
  // Columns get their position in the order they are defined, so the select below has to list id,
  // label and n in that same order.
  id.DefineInteger(&table, "id", nullptr, nullptr, nullptr);
  label.DefineTyped(&table, "label", "TEXT", nullptr);
  n.DefineInteger(&table, "n", nullptr, nullptr, nullptr);
  CSqlColumn loose("n");
  CSqlQuery q("SELECT id, label, n FROM d;");
  ASSERT_EQ(SQLITE_ROW, q.Execute(&db));
  EXPECT_STREQ("label", q.ColumnName(1));
  EXPECT_STREQ("x", q.GetText(&label));
  EXPECT_STREQ("-7", q.GetText(&loose));
  EXPECT_EQ(nullptr, q.GetText(nullptr));
  EXPECT_STREQ("42", q.GetTextByRefName(&id));
  EXPECT_EQ(42, q.GetIntAt(0));
  // An index past the last column gives 0, which looks the same as a stored zero.
  EXPECT_EQ(0, q.GetIntAt(9));
  EXPECT_EQ(-7, q.GetIntByRef(&n));
  EXPECT_EQ(-7, q.GetIntByName("n"));
  EXPECT_EQ(42, q.GetInt64(&id));
  EXPECT_EQ(-7, q.GetInt64At(2));
}

TEST(SqlQuery, UpdateBindsItsBlob) {
  CSqlDatabase db;
  OpenMemory(db);
  Exec(db, "CREATE TABLE b (data BLOB)");
  Exec(db, "INSERT INTO b VALUES (NULL)");
  CSqlQuery& q = db.Query();
  q.BeginUpdate("b");
  auto* blob = new CStr(3, "\0'\1");
  q.AppendSetBlob("data", &blob);
  EXPECT_EQ(nullptr, blob);
  q.condition.AddRowidEquals("b", 1);
  q.EndUpdate();
  EXPECT_STREQ("UPDATE b SET data=$BLOB0 WHERE b.rowid='1'\n", q.c_str());
  ASSERT_EQ(SQLITE_DONE, q.Execute(&db));
  EXPECT_TRUE(q.LastError().IsEmpty());
  // The three bytes 00, 27 (the quote) and 01 show that the blob was bound whole, past its leading
  // zero.
  EXPECT_EQ("002701", Scalar(db, "SELECT hex(data) FROM b;"));
}

TEST(SqlQuery, NoRowsLeavesListsEmpty) {
  CSqlDatabase db;
  OpenMemory(db);
  Exec(db, "CREATE TABLE e (a TEXT)");
  CSqlQuery q("SELECT a FROM e;");
  ASSERT_EQ(SQLITE_DONE, q.Execute(&db));
  CStrList list;
  // With no current row nothing is read and the count is 0.
  EXPECT_EQ(0, q.ReadColumnsIntoList(nullptr, list, false));
}

TEST(SqlQuery, PrepareFailureKeepsSqliteMessage) {
  CSqlDatabase db;
  OpenMemory(db);
  CSqlQuery q("SELEC nonsense;");
  EXPECT_EQ(SQLITE_ERROR, q.Execute(&db));
  EXPECT_NE(nullptr, std::strstr(q.LastError().c_str(), "syntax error"));
  // A failed prepare leaves no statement behind, so the message is the only thing left to look at.
  EXPECT_EQ(nullptr, q.Statement());
}

TEST(SqlDatabaseBatch, StatementAndTimeLimitsStartNewBatches) {
  RecordingTrace trace;
  TempDir dir;
  CSqlDatabase db;
  ASSERT_EQ(0, db.Open((dir / "b.db").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000, "WAL", false,
                       "batch"));
  Exec(db, "CREATE TABLE t (a)");
  // A new batch answers with its BEGIN's code.
  ASSERT_EQ(SQLITE_DONE, db.BeginBatch());
  // The call that opens a batch counts as 0, and each of the next 1000 calls adds one and returns
  // 0.
  EXPECT_EQ(0, db.batchCount);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, db.BeginBatch());
  EXPECT_EQ(1000, db.batchCount);
  // SQLite turns autocommit off inside a transaction, so 0 here means that the batch is still
  // open.
  EXPECT_EQ(1, sqlite3_get_autocommit(db.Handle()) == 0 ? 1 : 0);
  Exec(db, "INSERT INTO t VALUES (1)");
  // The 1001st call commits and opens a new batch.
  EXPECT_EQ(SQLITE_DONE, db.BeginBatch());
  EXPECT_EQ(0, db.batchCount);
  {
    // Another connection sees committed rows only, so finding the row proves that the full batch
    // was really committed and not just counted anew.
    CSqlDatabase other;
    ASSERT_EQ(0, other.Open((dir / "b.db").c_str(), SQLITE_OPEN_READONLY, 1000, "WAL", false, nullptr));
    EXPECT_EQ("1", Scalar(other, "SELECT count(*) FROM t;"));
  }
  EXPECT_TRUE(Contains(trace.Of("batch"), "PRAGMA wal_checkpoint;"));
  // A batch older than the time limit ends at the next call.
  db.BeginBatch();
  // Moves the start time into the past instead of waiting for the limit to run out.
  db.batchStart -= kSqlBatchTimeLimit + 1;
  EXPECT_EQ(SQLITE_DONE, db.BeginBatch());
  EXPECT_EQ(0, db.batchCount);
  EXPECT_EQ(SQLITE_DONE, db.EndBatch());
  // -1 marks that no batch is open, as distinct from 0 for one just begun. Ending again is then
  // harmless and returns 0.
  EXPECT_EQ(-1, db.batchCount);
  EXPECT_NE(0, sqlite3_get_autocommit(db.Handle()));
  EXPECT_EQ(0, db.EndBatch());
}

TEST(SqlTransaction, CommitKeepsAndDestructionRollsBack) {
  CSqlDatabase db;
  OpenMemory(db);
  Exec(db, "CREATE TABLE t (a)");
  {
    // The constructor already begins the transaction, so no call to Begin is needed.
    CSqlTransaction tx(&db, kSqlImmediate);
    EXPECT_TRUE(tx.IsActive());
    Exec(db, "INSERT INTO t VALUES (1)");
    EXPECT_EQ(SQLITE_DONE, tx.Commit());
    EXPECT_FALSE(tx.IsActive());
  }
  {
    // Leaves scope without a commit, so the destructor rolls back and row 2 is lost.
    CSqlTransaction tx(&db, kSqlDeferred);
    Exec(db, "INSERT INTO t VALUES (2)");
  }
  EXPECT_EQ("1", Scalar(db, "SELECT count(*) FROM t;"));
  {
    CSqlTransaction tx(&db, 0);
    Exec(db, "INSERT INTO t VALUES (3)");
    EXPECT_EQ(SQLITE_DONE, tx.Rollback());
    // The object can be used again after a rollback: row 3 is gone, row 4 is kept by the commit.
    EXPECT_EQ(SQLITE_DONE, tx.Begin());
    Exec(db, "INSERT INTO t VALUES (4)");
    tx.Commit();
  }
  EXPECT_EQ("1,4", Scalar(db, "SELECT group_concat(a) FROM t;"));
  // A second BEGIN inside a transaction fails: not active.
  CSqlTransaction outer(&db, kSqlExclusive);
  // SQLite does not nest BEGIN, so the second one fails on the same connection.
  CSqlTransaction inner(&db, kSqlExclusive);
  EXPECT_FALSE(inner.IsActive());
}

TEST(SqlDatabase, LookupOrInsertIdFindsInsertsAndCounts) {
  CSqlDatabase db;
  OpenMemory(db);
  Exec(db, "CREATE TABLE names (id INTEGER PRIMARY KEY, name TEXT, hits INTEGER)");
  CSqlQuery& q = db.Query();
  int64_t first = 0, again = 0, other = 0, empty = 0;
  // The first call inserts the name with hits 1; the second finds it, returns the same id and adds
  // 2, which makes 3.
  EXPECT_EQ(SQLITE_DONE, q.LookupOrInsertId("names", "name", "O'Brien", &first, "hits", 1));
  EXPECT_EQ(SQLITE_DONE, q.LookupOrInsertId("names", "name", "O'Brien", &again, "hits", 2));
  EXPECT_EQ(first, again);
  EXPECT_EQ(SQLITE_DONE, q.LookupOrInsertId("names", "name", "x", &other, nullptr, 1));
  EXPECT_NE(first, other);
  // A null name is stored under the text _NA_, so the lookup still has a value to work with.
  EXPECT_EQ(SQLITE_DONE, q.LookupOrInsertId("names", "name", nullptr, &empty, nullptr, 1));
  EXPECT_EQ("3", Scalar(db, "SELECT hits FROM names WHERE name='O''Brien';"));
  EXPECT_EQ("_NA_", Scalar(db, "SELECT name FROM names ORDER BY id DESC LIMIT 1;"));
}

TEST(SqlDatabase, VersionAndMemory) {
  CStr version, source;
  int number = 0;
  EXPECT_EQ(SQLITE_DONE, SqliteVersion(&version, &source, &number));
  // The number is major*1000000 + minor*1000 + patch. Dividing compares the major part alone, so
  // the header and the linked library may differ in the rest.
  EXPECT_EQ(SQLITE_VERSION_NUMBER / 1000000, number / 1000000);
  EXPECT_EQ(0, std::strncmp(version.c_str(), "3.", 2));
  EXPECT_GE(SqliteMemoryUsed(), 0);
  CSqlDatabase db;
  OpenMemory(db);
  EXPECT_EQ(SQLITE_DONE, db.SetCacheSize(500));
  EXPECT_EQ("500", Scalar(db, "PRAGMA cache_size;"));
}

}  // namespace
}  // namespace vireloft
