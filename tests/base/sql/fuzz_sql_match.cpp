// Full-text terms and quoted values from arbitrary bytes: the MATCH query
// built from any term runs without an SQL or query-syntax error, a quoted
// value reads back unchanged, and the trace form of a statement never shows
// a quoted value.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/sql/sql_database.h"

using namespace vireloft;

namespace {

CSqlDatabase* Database() {
  static CSqlDatabase* db = [] {
    auto* d = new CSqlDatabase();
    d->Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000, "MEMORY", false, nullptr);
    d->ExecuteSql(-1, "CREATE VIRTUAL TABLE docs USING fts3(title, body)", nullptr);
    d->ExecuteSql(-1, "INSERT INTO docs VALUES ('it''s a test', 'x \"y\" (z)')", nullptr);
    d->ExecuteSql(-1, "CREATE TABLE v (t TEXT)", nullptr);
    return d;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Terms are C strings: the input up to its first NUL.
  std::string term;
  if (size > 0)
    term.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  CSqlDatabase& db = *Database();

  CSqlQuery q;
  q.BeginMatch("docs", nullptr);
  q.AddMatchTerm("title", term.c_str(), true);
  q.AddMatchTerm("body", term.c_str(), false);
  q.EndMatch();
  int code = q.Execute(&db);
  while (code == SQLITE_ROW) code = q.Step(true);
  if (code != SQLITE_DONE) std::abort();

  q.BeginInsert("v");
  q.AddText("t", term.c_str());
  q.BuildInsert();
  if (q.Execute(&db) != SQLITE_DONE) std::abort();
  q.BuildSelectWhereEquals("v", "t", term.c_str());
  if (q.Execute(&db) != SQLITE_ROW || term != q.GetTextAt(0)) std::abort();
  q.Close();
  db.ExecuteSql(-1, "DELETE FROM v", nullptr);

  CStrBuf traced;
  CStr statement("SELECT '");
  AppendSqlQuoted(statement, term.c_str());
  statement.Append("' AS a");
  AppendRedactedSql(traced, statement.c_str());
  if (std::strcmp(traced.c_str(), "SELECT '?' AS a") != 0) std::abort();
  return 0;
}
