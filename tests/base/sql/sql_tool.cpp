// Command-line helper for the differential tests against the sqlite3 and
// openssl programs:
//   sql_tool write DB        set up the mail schema in DB and add rows
//   sql_tool read DB         print every row of table ext as "id|name|hex(data)"
//   sql_tool search DB TERM  print the rowids of msgtext whose subject matches TERM
//   sql_tool md5             print MD5() of standard input, computed in SQL
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "shared/base/sql/sql_database.h"
#include "shared/base/sql/sql_functions.h"
#include "shared/base/sql/sql_schema.h"

using namespace vireloft;

namespace {

// Prints the error of the database and that of its shared query, as the two are kept separately.
// The result 1 serves directly as the exit code.
int Fail(CSqlDatabase& db, const char* what) {
  std::fprintf(stderr, "%s failed: %s / %s\n", what, db.LastError().c_str(), db.Query().LastError().c_str());
  return 1;
}

int Open(CSqlDatabase& db, const char* path, int flags) {
  int code = db.Open(path, flags, 5000, "DELETE", false, nullptr);
  if (code != 0) std::fprintf(stderr, "open %s: %d %s\n", path, code, db.LastError().c_str());
  return code;
}

int Write(const char* path) {
  CSqlDatabase db;
  if (Open(db, path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != 0) return 1;
  CSqlTable folders("folders");
  CSqlColumn uid, name;
  uid.DefineInteger(&folders, "uid", "PRIMARY KEY", nullptr, nullptr);
  name.DefineTyped(&folders, "name", "TEXT", "NOT NULL");
  CSqlTable messages("messages");
  CSqlColumn id, folder, subject, data;
  id.DefineInteger(&messages, "id", "PRIMARY KEY", nullptr, nullptr);
  folder.Define(&messages, "folder", "INTEGER", "INDEX", "uid", "folders");
  subject.DefineTyped(&messages, "subject", "TEXT", nullptr);
  data.DefineTyped(&messages, "data", "BLOB", nullptr);
  CSqlTrigger onInsert;
  // Each new message copies its id and subject into msgtext, so the insert loop below need not
  // touch the full-text table.
  onInsert.Define(&messages, CSqlTrigger::kInsert, CSqlTrigger::kAfter, nullptr, nullptr);
  CStrList columns, sources;
  columns.AddCopy("docid");
  columns.AddCopy("subject");
  sources.AddCopy("id");
  sources.AddCopy("subject");
  onInsert.AppendInsertCopy("msgtext", columns, sources);
  CSqlTable text("msgtext", true);
  CSqlColumn textSubject;
  textSubject.DefineTyped(&text, "subject", "TEXT", nullptr);
  CSqlTable pairs("pairs");
  CSqlColumn a, b;
  // Two key columns produce a joint PRIMARY KEY(a, b). The table gets no rows; only its definition
  // matters.
  a.DefineInteger(&pairs, "a", "PRIMARY KEY", nullptr, nullptr);
  b.DefineTyped(&pairs, "b", "TEXT", "PRIMARY KEY");
  // Columns and triggers are already attached to their tables, so this loop creates the complete
  // schema.
  for (CSqlTable* table : {&folders, &text, &messages, &pairs}) {
    if (!SqlSucceeded(db.CreateTable(*table))) return Fail(db, "create");
  }
  CSqlQuery& q = db.Query();
  q.BeginInsert("folders");
  q.AddText("name", "O'Brien's \"inbox\"");
  q.BuildInsert();
  if (!SqlSucceeded(q.Execute(&db))) return Fail(db, "insert folder");
  // Read this before the messages are inserted, since each insert changes the last rowid. It
  // equals uid because an INTEGER PRIMARY KEY is the rowid in SQLite.
  int64_t folderId = db.LastInsertRowId();
  // The subjects hold an apostrophe, text that would end the statement if badly quoted, and a
  // two-byte UTF-8 letter.
  const char* subjects[] = {"it's here", "x'); DROP TABLE messages; --", "caf\xc3\xa9 au lait"};
  for (const char* s : subjects) {
    q.BeginInsert("messages");
    q.AddInt("folder", folderId);
    q.AddText("subject", s);
    // The length is given because the data starts with a zero byte, where a C string would end at
    // once. The four bytes are 00 01 27 FF in hex.
    auto* blob = new CStr(4, "\x00\x01'\xff");
    q.AddBlob("data", &blob);
    q.BuildInsert();
    if (!SqlSucceeded(q.Execute(&db))) return Fail(db, "insert message");
  }
  return 0;
}

int Read(const char* path) {
  CSqlDatabase db;
  // Write does not create table ext, so it must already be in the database; otherwise the query
  // fails and the exit code is 1.
  if (Open(db, path, SQLITE_OPEN_READONLY) != 0) return 1;
  CSqlQuery& q = db.Query();
  q.BeginSelect(false);
  q.AddSelectColumn("ext", "id");
  q.AddSelectColumn("ext", "name");
  q.AddSelectColumn("ext", "data");
  q.AddOrderBy("id", "ext", true, true);
  q.EndSelectFrom();
  int code = q.Execute(&db);
  while (code == SQLITE_ROW) {
    std::string hex;
    CStr blob;
    // The blob is looked up by row number, so the id column of ext must equal its rowid.
    if (db.ReadBlob("ext", "data", q.GetInt64At(0), &blob) != 0) return Fail(db, "blob");
    for (int i = 0; i < blob.length; ++i) {
      // Two hex digits and the closing zero.
      char two[3];
      // Without the cast, a signed char of 0x80 or more would widen to a negative int: 0x80 would
      // become FFFFFF80 and be cut to "FF".
      std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(blob.data[i]));
      hex += two;
    }
    std::printf("%lld|%s|%s\n", static_cast<long long>(q.GetInt64At(0)), q.GetTextAt(1), hex.c_str());
    // The row's columns are printed before this step moves to the next row.
    code = q.Step(true);
  }
  return code == SQLITE_DONE ? 0 : Fail(db, "read");
}

int Search(const char* path, const char* term) {
  CSqlDatabase db;
  if (Open(db, path, SQLITE_OPEN_READONLY) != 0) return 1;
  CSqlQuery& q = db.Query();
  q.BeginMatch("msgtext", nullptr);
  // The term is passed as typed; AddMatchTerm splits it into words, so query operators in it count
  // as plain text.
  q.AddMatchTerm("subject", term, true);
  q.EndMatch();
  int code = q.Execute(&db);
  while (code == SQLITE_ROW) {
    std::printf("%s\n", q.GetTextAt(0));
    code = q.Step(true);
  }
  return code == SQLITE_DONE ? 0 : Fail(db, "search");
}

int Md5() {
  // Stream buffer iterators keep whitespace and line ends, which >> would skip, so that the digest
  // covers the input as it was read.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  CSqlDatabase db;
  if (Open(db, ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != 0) return 1;
  if (RegisterMd5Function(db) != 0) return Fail(db, "register");
  // $BLOB0 stands for the first entry of q.blobs. Binding the input this way avoids quoting it and
  // keeps zero bytes.
  CSqlQuery q("SELECT MD5($BLOB0);");
  auto* blob = new CStr(int(input.size()), input.data());
  q.blobs.InsertAt(-1, blob);
  if (q.Execute(&db) != SQLITE_ROW) return Fail(db, "md5");
  std::printf("%s\n", q.GetTextAt(0));
  return 0;
}

}  // namespace

// A command runs only with its exact argument count. Anything else prints the usage and returns 2,
// distinct from the 1 of a failed command.
int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "write" && argc == 3) return Write(argv[2]);
  if (command == "read" && argc == 3) return Read(argv[2]);
  if (command == "search" && argc == 4) return Search(argv[2], argv[3]);
  if (command == "md5" && argc == 2) return Md5();
  std::fprintf(stderr, "usage: sql_tool write|read DB | search DB TERM | md5\n");
  return 2;
}
