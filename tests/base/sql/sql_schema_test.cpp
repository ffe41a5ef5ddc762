/*
 * Describes tables, columns, indexes and triggers as objects, then checks the SQL text made from
 * them and its effect in a live database. Each column or trigger attaches itself to the table
 * whose address its Define call receives, so the order of those calls sets the order in the SQL.
 * The text tests drive CSqlQuery alone, while the later ones hand whole tables to CreateTable and
 * inspect sqlite_master and the rows.
 */
#include "shared/base/sql/sql_schema.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/base/sql/sql_database.h"
#include "tests/base/sql/sql_testutil.h"

namespace vireloft {
namespace {

using testing::Exec;
using testing::OpenMemory;
using testing::Scalar;

TEST(SqlSchema, CreateTableTexts) {
  CSqlQuery q;
  {
    CSqlTable t("t");
    CSqlColumn id, name;
    id.DefineInteger(&t, "id", "PRIMARY KEY", nullptr, nullptr);
    name.DefineTyped(&t, "name", "TEXT", nullptr);
    // Positions count from 0 in the order of definition, so the second column has 1.
    EXPECT_EQ(1, name.position);
    q.BuildCreateTable(t);
    q.CloseColumnList();
    EXPECT_STREQ("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY,name TEXT);", q.c_str());
  }
  {
    // SQL allows only one PRIMARY KEY phrase among the columns. With two key columns it therefore
    // moves to a joint PRIMARY KEY(a, b) at the end, leaving just a space after each type.
    CSqlTable t("k");
    CSqlColumn a, b, c;
    a.DefineInteger(&t, "a", "PRIMARY KEY", nullptr, nullptr);
    b.DefineTyped(&t, "b", "TEXT", "PRIMARY KEY");
    // INDEX is not a column constraint in SQL, so it is left out of the table text and the index
    // is built by its own statement. The last two arguments become the foreign key.
    c.Define(&t, "c", "INTEGER", "INDEX", "uid", "users");
    q.BuildCreateTable(t);
    q.CloseColumnList();
    EXPECT_STREQ(
        "CREATE TABLE IF NOT EXISTS k (a INTEGER ,b TEXT ,c INTEGER ,PRIMARY KEY(a, b),"
        "FOREIGN KEY(c) REFERENCES users(uid));",
        q.c_str());
  }
  // The index name is "ind" followed by table and column, here indkc.
  q.BuildCreateIndex("k", "c");
  q.CloseIndexColumns();
  EXPECT_STREQ("CREATE INDEX IF NOT EXISTS \"main\".\"indkc\" ON \"k\" (\"c\" ASC);", q.c_str());

  // Append adds to the text already held, so it has to be cleared first; the Build calls above
  // replace it themselves.
  q.Reset();
  q.Append("CREATE TABLE x (");
  q.AppendColumnPieces("a", "TEXT", nullptr);
  q.AppendColumnPieces("b", "INTEGER", "NOT NULL");
  // The foreign key is held back until CloseColumnList, because table constraints must follow all
  // columns. The caller names only the table; the target column is uid.
  q.AppendUidReferenceColumn("owner", "INTEGER", "DEFAULT 0", "users");
  q.CloseColumnList();
  EXPECT_STREQ(
      "CREATE TABLE x (a TEXT,b INTEGER NOT NULL,owner INTEGER DEFAULT 0,"
      "FOREIGN KEY(owner) REFERENCES users(uid));",
      q.c_str());
}

TEST(SqlSchema, TriggerTexts) {
  CSqlTable t("msg");
  CSqlTrigger upd, ins, del;
  // The column limits the trigger to UPDATE OF flags and also ends its name, trgupdmsgflags. The
  // last argument becomes the WHEN clause.
  upd.Define(&t, CSqlTrigger::kUpdate, CSqlTrigger::kBefore, "flags", "new.flags<>old.flags");
  // With true, an update trigger reads the folder from the old row. An insert has only a new row,
  // so the same flag yields new.folder for ins below.
  upd.AppendCounterUpdate("folders", "unread", -1, "fid", true, "folder");
  ins.Define(&t, CSqlTrigger::kInsert, CSqlTrigger::kAfter, nullptr, nullptr);
  // A null key column falls back to rowid.
  ins.AppendCounterUpdate("folders", "total", 1, nullptr, true, "folder");
  // The two lists pair up by position: docid takes new.rowid and subject takes new.subject.
  CStrList columns, sources;
  columns.AddCopy("docid");
  columns.AddCopy("subject");
  sources.AddCopy("rowid");
  sources.AddCopy("subject");
  ins.AppendInsertCopy("msgtext", columns, sources);
  // SQLite accepts INSTEAD OF triggers only on views, so this one is compared as text and not run.
  del.Define(&t, CSqlTrigger::kDelete, CSqlTrigger::kInsteadOf, nullptr, nullptr);
  del.AppendDeleteMatching("parts", "mid", "rowid");
  del.AppendDeleteSameRow("msgtext");
  ASSERT_EQ(3, t.triggers.count);

  CSqlQuery q;
  struct Case {
    const CSqlTrigger* trigger;
    const char* expected;
  } cases[] = {
      {&upd,
       "CREATE TRIGGER IF NOT EXISTS trgupdmsgflags BEFORE UPDATE OF flags ON msg FOR EACH ROW WHEN "
       "new.flags<>old.flags BEGIN UPDATE folders SET unread=unread-1 WHERE folders.fid=old.folder; END"},
      {&ins,
       "CREATE TRIGGER IF NOT EXISTS trginsmsg AFTER INSERT ON msg FOR EACH ROW BEGIN UPDATE folders SET "
       "total=total+1 WHERE folders.rowid=new.folder;INSERT INTO msgtext (docid,subject) VALUES "
       "(new.rowid,new.subject); END"},
      {&del,
       "CREATE TRIGGER IF NOT EXISTS trgdelmsg INSTEAD OF DELETE ON msg FOR EACH ROW BEGIN DELETE  FROM "
       "parts "
       "WHERE parts.mid=old.rowid;DELETE  FROM msgtext WHERE msgtext.rowid=old.rowid; END"},
  };
  for (const Case& c : cases) {
    // The head ends at BEGIN, the trigger's collected statements follow, and EndTriggerBody adds
    // END; the three calls must keep this order.
    q.BuildCreateTrigger("msg", *c.trigger);
    q.AppendStatement(*c.trigger);
    q.EndTriggerBody();
    EXPECT_STREQ(c.expected, q.c_str());
  }
  // A semicolon is added only where the statement lacks one, so "a;" and "b" become "a;b;".
  q.Reset();
  q.AppendStatementText("a;");
  q.AppendStatementText("b");
  EXPECT_STREQ("a;b;", q.c_str());
}

// The schema the tests below set up: a table with an index and triggers, and
// a full-text table kept in step by them.
struct MailSchema {
  CSqlTable folders{"folders"};
  CSqlColumn uid, folderName, total;
  CSqlTable messages{"messages"};
  CSqlColumn id, folder, subject;
  CSqlTrigger onInsert, onDelete;
  CSqlTable text{"msgtext", true};
  CSqlColumn textSubject;

  MailSchema() {
    uid.DefineInteger(&folders, "uid", "PRIMARY KEY", nullptr, nullptr);
    folderName.DefineTyped(&folders, "name", "TEXT", "NOT NULL");
    total.DefineInteger(&folders, "total", "DEFAULT 0", nullptr, nullptr);
    id.DefineInteger(&messages, "id", "PRIMARY KEY", nullptr, nullptr);
    // One call asks for both an index on folder and a foreign key to folders(uid).
    folder.Define(&messages, "folder", "INTEGER", "INDEX", "uid", "folders");
    subject.DefineTyped(&messages, "subject", "TEXT", nullptr);
    onInsert.Define(&messages, CSqlTrigger::kInsert, CSqlTrigger::kAfter, nullptr, nullptr);
    onInsert.AppendCounterUpdate("folders", "total", 1, "uid", false, "folder");
    CStrList columns, sources;
    columns.AddCopy("docid");
    columns.AddCopy("subject");
    // The message id becomes the docid of the text row. AppendDeleteSameRow relies on this
    // equality to find the text row again when a message is deleted.
    sources.AddCopy("id");
    sources.AddCopy("subject");
    onInsert.AppendInsertCopy("msgtext", columns, sources);
    onDelete.Define(&messages, CSqlTrigger::kDelete, CSqlTrigger::kAfter, nullptr, nullptr);
    // A deleted row exists only as old, so the count is lowered for the folder it was in.
    onDelete.AppendCounterUpdate("folders", "total", -1, "uid", true, "folder");
    onDelete.AppendDeleteSameRow("msgtext");
    textSubject.DefineTyped(&text, "subject", "TEXT", nullptr);
  }

  // CreateTable also makes the table's indexes and triggers, so three calls set up everything. The
  // first failure skips the rest and its code is returned.
  int Create(CSqlDatabase& db) {
    int code = db.CreateTable(folders);
    if (SqlSucceeded(code)) code = db.CreateTable(text);
    if (SqlSucceeded(code)) code = db.CreateTable(messages);
    return code;
  }
};

TEST(SqlSchema, CreateTableSetsUpIndexesTriggersAndFullTextAndRepeats) {
  CSqlDatabase db;
  OpenMemory(db);
  MailSchema schema;
  ASSERT_TRUE(SqlSucceeded(schema.Create(db))) << db.Query().LastError().c_str();
  // A second set-up over the same database changes nothing and succeeds.
  ASSERT_TRUE(SqlSucceeded(schema.Create(db))) << db.Query().LastError().c_str();
  EXPECT_EQ("indmessagesfolder",
            Scalar(db, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='messages';"));
  EXPECT_EQ("2", Scalar(db, "SELECT count(*) FROM sqlite_master WHERE type='trigger';"));

  Exec(db, "INSERT INTO folders (name) VALUES ('inbox')");
  // Both rows point at folder 1, the uid the first folder receives. The insert trigger fires per
  // row, taking total from 0 to 2 and filling msgtext.
  Exec(db, "INSERT INTO messages (folder, subject) VALUES (1, 'hello world'), (1, 'it''s done')");
  EXPECT_EQ("2", Scalar(db, "SELECT total FROM folders;"));
  EXPECT_EQ("1", Scalar(db, "SELECT docid FROM msgtext WHERE msgtext MATCH 'hello';"));
  // The delete trigger lowers total from 2 to 1 and removes the text row with docid 1.
  Exec(db, "DELETE FROM messages WHERE id=1");
  EXPECT_EQ("1", Scalar(db, "SELECT total FROM folders;"));
  EXPECT_EQ("1", Scalar(db, "SELECT count(*) FROM msgtext;"));
  // The foreign key is enforced.
  EXPECT_NE(0, db.ExecuteSql(-1, "INSERT INTO messages (folder) VALUES (42)", nullptr));
}

TEST(SqlSchema, FailedStatementStopsTheSetUp) {
  CSqlDatabase db;
  OpenMemory(db);
  CSqlTable t("bad");
  CSqlColumn a;
  a.DefineTyped(&t, "a", "TEXT", "INDEX");
  CSqlTrigger trigger;
  trigger.Define(&t, CSqlTrigger::kInsert, CSqlTrigger::kAfter, nullptr, nullptr);
  // This is not valid SQL, so creating the trigger fails. The index has been made by then and
  // stays, as the counts below show: a failed set-up is not rolled back as a whole.
  trigger.Append("UPDATE SET x=1");
  EXPECT_EQ(SQLITE_ERROR, db.CreateTable(t));
  EXPECT_EQ("0", Scalar(db, "SELECT count(*) FROM sqlite_master WHERE type='trigger';"));
  EXPECT_EQ("1", Scalar(db, "SELECT count(*) FROM sqlite_master WHERE type='index';"));
}

}  // namespace
}  // namespace vireloft
