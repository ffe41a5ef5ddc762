/*
 * Compares the SQL text made by the query, clause, select and row builders with exact expected
 * strings, and runs much of it in an in-memory SQLite database to show that the text is valid.
 * Most cases pair a lambda that fills a builder with the text it must give. A query is begun,
 * given columns or values, and then ended or built; its condition member collects the WHERE part
 * separately and is joined in at the end. Cases on the shared database run in order and see the
 * rows left by earlier ones.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shared/base/sql/sql_clause.h"
#include "shared/base/sql/sql_database.h"
#include "shared/base/sql/sql_functions.h"
#include "shared/base/sql/sql_schema.h"
#include "tests/base/sql/sql_testutil.h"

namespace vireloft {
namespace {

using testing::Exec;
using testing::OpenMemory;
using testing::Scalar;

// A database holding the tables the builder cases refer to.
class SqlBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenMemory(db_);
    Exec(db_, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, flags INTEGER, date INTEGER, data BLOB)");
    Exec(db_, "CREATE TABLE u (uid INTEGER PRIMARY KEY, tid INTEGER, name TEXT, hits INTEGER)");
    ASSERT_EQ(0, RegisterIwildFunction(db_));
    // SQLite has no MD5 function of its own, so the insert that calls MD5 can be prepared only
    // after this registration on the same connection.
    ASSERT_EQ(0, RegisterMd5Function(db_));
  }

  // The statement prepares (and runs) in SQLite.
  void ExpectRuns(CSqlQuery& q) {
    int code = q.Execute(&db_);
    EXPECT_TRUE(SqlSucceeded(code)) << q.c_str() << ": " << q.LastError().c_str();
    // A select stops at its first row and stays open, so it is closed before a later case changes
    // the tables.
    q.Close();
  }

  CSqlDatabase db_;
};

// An empty expected text means that the builder must produce no statement, and the case is then
// not run.
struct BuilderCase {
  const char* name;
  std::function<void(CSqlQuery&)> build;
  const char* expected;
};

TEST_F(SqlBuilder, StatementTextsAndTheyRun) {
  const BuilderCase cases[] = {
      {"insert",
       [](CSqlQuery& q) {
         q.BeginInsert("t");
         q.AddText("name", "O'Brien");
         q.AddInt("flags", -3);
         // Zero counts as "not set", so date is missing from the statement, while the non-zero id
         // is written in full 64-bit width.
         q.AddInt64IfSet("date", 0);
         q.AddInt64IfSet("id", 5000000000);
         q.BuildInsert();
       },
       "INSERT INTO t (name,flags,id) VALUES('O''Brien',-3,5000000000);\n"},
      {"insert md5 and sub-select",
       [](CSqlQuery& q) {
         q.BeginInsert("u");
         q.AddMd5Value("name", "pw'");
         // An empty text adds no column at all, which leaves hits free for the expression added
         // below.
         q.AddMd5Value("hits", "");
         q.AddSubSelectValue("tid", "id", "t", "name", "O'Brien");
         q.AddExpressionValue("hits", "1+1");
         q.BuildInsert();
       },
       "INSERT INTO u (name,tid,hits) VALUES(MD5('pw'''),(SELECT id FROM t WHERE name='O''Brien'),(1+1));\n"},
      {"empty insert",
       [](CSqlQuery& q) {
         q.BeginInsert("t");
         // With no values added, building gives empty text instead of an INSERT without columns.
         q.BuildInsert();
       },
       ""},
      {"update",
       [](CSqlQuery& q) {
         q.BeginUpdate("t");
         q.AppendSetText("name", "a'b");
         q.AppendSetInt("flags", 7);
         q.AppendSetInt64("date", 5000000000);
         q.AppendIncrement("id", 1);
         q.AppendDecrement("date", 3);
         // The clause is kept apart from the SET list, so it may be filled at any point before
         // EndUpdate writes the WHERE. The final true adds COLLATE NOCASE.
         q.condition.AddEquals("t", "name", "x'y", true);
         q.EndUpdate();
       },
       "UPDATE t SET name='a''b',flags=7,date=5000000000,id=id+1,date=date-3 "
       "WHERE t.name='x''y' COLLATE NOCASE\n"},
      {"update bits",
       [](CSqlQuery& q) {
         q.BeginUpdate("t");
         // Takes the bits under mask 6 from 5 and keeps the others. With flags=3 the result is
         // (3&~6)|(5&6) = 1|4 = 5.
         q.AppendSetMasked("flags", 5, 6);
         // A mask of -1 covers all bits, so nothing of the old value is kept and a plain
         // assignment is enough.
         q.AppendSetBits("flags", 9, -1);
         // Same effect as the masked form above, with the constants worked out beforehand: ~6 is
         // -7 and 5&6 is 4.
         q.AppendSetBits("flags", 5, 6);
         q.AppendOrBits("flags", 8);
         q.AppendClearBits("flags", 2);
         q.AppendIncrement("date", 4);
         q.condition.AddRowidEquals("t", 1);
         q.EndUpdate();
       },
       "UPDATE t SET flags=((flags&(~6))|(5&6)),flags=9,flags=(flags&-7)|4,flags=flags|8,flags=flags&-3,"
       "date=date+4 WHERE t.rowid='1'\n"},
      {"delete",
       [](CSqlQuery& q) {
         q.BeginDelete("t");
         // The first case stored its row with flags -3, so this delete spares it. The check after
         // the loop depends on that row being there.
         q.condition.AddIntEquals("t", "flags", false, -3);
         q.EndDelete();
       },
       "DELETE FROM t WHERE t.flags!=-3"},
      {"select",
       [](CSqlQuery& q) {
         q.BeginSelect(true);
         q.AddSelectColumn("t", "name", "n");
         q.AddCount("t", "id", "c");
         // A null table leaves the column unqualified, and a null alias leaves out the AS part.
         q.AddSum(nullptr, "flags", nullptr);
         q.AddGroupBy("name", "t");
         q.AddHaving("c", ">", "1'", false);
         // Both flags false give COLLATE NOCASE and DESC; both true, as on the next line, give the
         // bare column.
         q.AddOrderBy("name", "t", false, false);
         q.AddOrderBy("id", nullptr, true, true);
         q.EndSelectFrom();
       },
       "SELECT DISTINCT t.name AS n,count(t.id) AS c,sum(flags) FROM t GROUP BY t.name HAVING c>'1''' "
       "ORDER BY t.name COLLATE NOCASE DESC,id"},
      {"select with condition column",
       [](CSqlQuery& q) {
         q.BeginSelect(false);
         // The last two arguments add no output column but a condition, t.name='it''s', which is
         // joined by AND with the one from AddJoin.
         q.AddSelectColumn("t", "id", nullptr, "t.name", "it's");
         // Tables for FROM are gathered from the columns as they are added, and u is listed once
         // although several columns use it.
         q.AddSelectAll("u");
         q.AddGroupConcat("u", "name", "names");
         q.AddConcat("u", "name", "hits", nullptr);
         q.AddSubSelect("SELECT max(id) FROM t", "m");
         q.AddSumExpression("u", "hits", "*", "t", "flags", "s");
         q.AddJoin("u", "tid", "t", "id", true);
         q.EndSelectFrom();
       },
       "SELECT t.id,u.*,group_concat(u.name) AS names,u.name||u.hits,(SELECT max(id) FROM t) AS m,"
       "sum(u.hits*t.flags) AS s FROM t,u WHERE t.name='it''s' AND u.tid=t.id"},
      {"join columns",
       [](CSqlQuery& q) {
         q.BeginSelect(false);
         q.AddJoinColumn("t", "name", nullptr, nullptr, nullptr);
         // Bare join names are qualified by the builder: tid gets the new table u, and id gets t,
         // which is already selected from. The next call passes names that have a table, and those
         // are kept as they are.
         q.AddJoinColumn("u", "hits", "tid", "id", "h");
         q.AddJoinColumn("u", "name", "u.uid", "t.id", nullptr);
         q.AddOrderByText("t.name", true, true);
         q.AddOrderByText("h", false, true);
         q.EndSelectFrom();
       },
       "SELECT t.name,u.hits AS h,u.name FROM t,u WHERE u.tid=t.id AND u.uid=t.id ORDER BY t.name, h DESC"},
      {"count",
       [](CSqlQuery& q) {
         q.BuildSelectCount("t", nullptr, "n");
         // The pattern goes in without conversion, so % still works as a wildcard; only the quote
         // is doubled.
         q.condition.AddLikeCondition("t", "name", "a%'");
         q.EndSelect();
       },
       "SELECT COUNT(*) AS n FROM t WHERE t.name LIKE 'a%''';"},
      {"count column",
       [](CSqlQuery& q) {
         q.BuildSelectCount("t", "id", nullptr);
         q.EndSelect();
       },
       "SELECT COUNT(t.id) FROM t;"},
      {"max rowid", [](CSqlQuery& q) { q.BuildSelectMaxRowid("t"); }, "SELECT max(rowid) FROM t;"},
      {"where equals", [](CSqlQuery& q) { q.BuildSelectWhereEquals("t", "name", "x'); DROP TABLE t; --"); },
       "SELECT * FROM t WHERE name='x''); DROP TABLE t; --';"},
      {"alter", [](CSqlQuery& q) { q.BuildAlterAddColumn("u", "extra", "TEXT"); },
       "ALTER TABLE u ADD COLUMN extra TEXT;"},
      {"view",
       [](CSqlQuery& q) {
         q.BuildCreateView("v");
         // The view builder stops after "AS SELECT ", so the caller appends the rest of the select
         // without repeating that word.
         q.Append("name FROM t");
       },
       "CREATE VIEW IF NOT EXISTS \"v\" AS SELECT name FROM t"},
      {"drop view", [](CSqlQuery& q) { q.BuildDropView("v"); }, "DROP VIEW IF EXISTS \"v\""},
      {"temp table",
       [](CSqlQuery& q) {
         q.BeginTempTable("tmp");
         // Writes " AS " and then the text unquoted, so a whole select can follow the table name.
         q.AppendAsName("SELECT id FROM t");
       },
       "CREATE TEMP TABLE tmp AS SELECT id FROM t"},
  };
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same query object serves all cases, so text or conditions left over from one case would
    // show up in the next.
    CSqlQuery& q = db_.Query();
    c.build(q);
    EXPECT_STREQ(c.expected, q.c_str());
    if (*c.expected != '\0') ExpectRuns(q);
  }
  // The quoted values went in as data: nothing was dropped.
  EXPECT_EQ("O'Brien", Scalar(db_, "SELECT name FROM t WHERE id=5000000000;"));
}

// Conditions are joined with AND unless the last flag is false, which gives OR. The first
// condition in a clause or group gets no joining word. These texts are compared but not run.
TEST(SqlClause, ConditionTexts) {
  CStrList list;
  list.AddCopy("a'b");
  list.AddCopy("c");
  // An empty list must still give a valid IN list, so it is written as ('').
  CStrList none;
  const int64_t ids[] = {1, -2, 5000000000};
  struct Case {
    const char* name;
    std::function<void(CSqlClause&)> build;
    const char* expected;
  } cases[] = {
      {"equals", [](CSqlClause& c) { c.AddEquals(nullptr, "name", "O'Brien", false); }, "name='O''Brien'"},
      {"rowid", [](CSqlClause& c) { c.AddEquals("t", nullptr, "1", false); }, "rowid='1'"},
      {"or null",
       [](CSqlClause& c) {
         // A null value becomes ISNULL, since a comparison with NULL by = is not true for any row.
         c.AddEqualsOrNull("a", nullptr, false);
         c.AddEqualsOrNull("b", "x", true, false);
       },
       "a ISNULL OR b='x' COLLATE NOCASE"},
      {"ints",
       [](CSqlClause& c) {
         // This call writes the number as quoted text, '5', while AddIntEquals below writes it
         // bare.
         c.AddEqualsInt("a", 5);
         c.AddIntEquals("t", "b", true, -1);
       },
       "a='5' AND t.b=-1"},
      {"compare", [](CSqlClause& c) { c.AddCompare("t", "date", ">=", "2'", true, true, true); },
       "NOT t.date>='2''' COLLATE NOCASE"},
      {"columns",
       [](CSqlClause& c) {
         // A null column name stands for rowid, written without a table when the table is null
         // too.
         c.AddCompareColumns("t", "a", "<", nullptr, nullptr);
         c.AddColumnsEqual("t", "id", false, "u", "tid");
       },
       "t.a<rowid AND t.id!=u.tid"},
      {"in",
       [](CSqlClause& c) {
         c.AddIn("a", "SELECT 1");
         c.AddInSelect("t", "b", false, "SELECT 2");
         c.AddInSelect("t", "c", "SELECT 3");
         c.AddInSubTable("t", "d", false, "u", "tid");
       },
       "a IN (SELECT 1) AND t.b NOT IN (SELECT 2) AND t.c IN (SELECT 3) AND t.d NOT IN (SELECT u.tid FROM "
       "u)"},
      {"in list",
       [&](CSqlClause& c) {
         c.AddInList("t", "name", true, list);
         c.AddInList("name", false, none);
       },
       "t.name IN ('a''b','c') AND name NOT IN ('')"},
      {"in ints",
       [&](CSqlClause& c) {
         c.AddInInts("t", "id", 3, ids);
         // The count of 2 limits the list to the first two of the three ids.
         c.AddInIntsQuoted(nullptr, "id", false, 2, ids);
       },
       "t.id IN (1,-2,5000000000) AND id NOT IN ('1','-2')"},
      {"range",
       [](CSqlClause& c) {
         // Both bounds are exclusive. A lower bound of 0 means none, so the next call gives just
         // (d<9).
         c.AddRange("t", "d", 5, 9);
         c.AddRange(nullptr, "d", 0, 9);
       },
       "(t.d>5 AND t.d<9) AND (d<9)"},
      {"bits",
       [](CSqlClause& c) {
         // The operator "&=" repeats the mask on the right: column&4=4. SQLite binds & tighter
         // than =, so this tests whether bit 4 is set.
         c.AddBitTest(nullptr, "column", "&=", 4, false);
         c.AddBitTest(nullptr, "f", "&", 2, true);
         // "&=0" is the opposite test: it holds when the bit is clear.
         c.AddBitTest(nullptr, "f", "&=0", 1, false);
         c.AddBitTest(nullptr, "f", ">", 3, false);
       },
       "column&4=4 AND NOT f&2 AND f&1=0 AND f>3"},
      {"functions",
       [](CSqlClause& c) {
         c.AddFunctionTest("IWILD", "t", "name", "a'b", false);
         // Puts the value before the column, for functions that take the pattern first. True adds
         // NOT and false joins with OR.
         c.AddFunctionTestFirst("IWILD", "*.x", nullptr, "name", true, false);
       },
       "IWILD(t.name,'a''b') OR NOT IWILD('*.x',name)"},
      {"groups",
       [](CSqlClause& c) {
         c.AddText("a=1");
         // The true flag negates the whole group. The AND stands before NOT, and the group's first
         // condition follows the bracket directly.
         c.OpenGroup(true);
         c.AddPrefixed("b", "<>", "'", false);
         c.AddPrefixed("c", "=", "x", true, false);
         c.CloseGroup();
         c.AddText("d=2");
       },
       "a=1 AND NOT (b<>'''' OR c='x' COLLATE NOCASE) AND d=2"},
      {"limit and order",
       [](CSqlClause& c) {
         c.AddText("a=1");
         c.SetOrderBy("date", false);
         // SQLite's comma form puts the offset first, so LIMIT 20,10 skips 20 rows and returns 10.
         // With offset 0 the short form LIMIT 5 is used.
         c.SetLimit(10, 20);
         c.SetLimit(5, 0);
       },
       "a=1 ORDER BY date DESC LIMIT 20,10 LIMIT 5"},
  };
  for (const Case& c : cases) {
    CSqlClause clause;
    c.build(clause);
    EXPECT_STREQ(c.expected, clause.c_str()) << c.name;
  }
}

// With conversion on, * becomes % and ? becomes _, while a literal % or _ gets a backslash. The
// ESCAPE clause is added only if such a literal occurred; with conversion off, only quotes are
// doubled.
TEST(SqlQuoting, LikeAndQuotedTexts) {
  struct Case {
    const char* pattern;
    bool convert;
    const char* expected;
  } cases[] = {
      {"a*b_c", true, " LIKE 'a%b\\_c' ESCAPE '\\'"},
      {"abc", true, " LIKE 'abc'"},
      {"?'%", true, " LIKE '_''\\%' ESCAPE '\\'"},
      {"a*b_c'", false, " LIKE 'a*b_c'''"},
      // A backslash is doubled only where the ESCAPE clause follows.
      {"a\\b_c", true, " LIKE 'a\\\\b\\_c' ESCAPE '\\'"},
      {"a\\b*", true, " LIKE 'a\\b%'"},
  };
  for (const Case& c : cases) {
    CStr out;
    AppendLike(out, c.pattern, c.convert);
    EXPECT_STREQ(c.expected, out.c_str()) << c.pattern;
  }
  CStr quoted;
  AppendSqlQuoted(quoted, "O'Brien ''");
  AppendSqlQuotedIf(quoted, "skipped", 0);
  // The length argument decides: 0 above adds nothing, 1 here adds the doubled quote. The text's
  // two quotes give four, so the result ends in six.
  AppendSqlQuotedIf(quoted, "'", 1);
  EXPECT_STREQ("O''Brien ''''''", quoted.c_str());
}

TEST_F(SqlBuilder, LikeMatchesLiterallyInSqlite) {
  // The rows are chosen so that a lost escape changes a count: an unescaped a_c would match abc as
  // well and give 2 instead of 1.
  Exec(db_, "INSERT INTO t (name) VALUES ('a_c'), ('abc'), ('50%'), ('it''s'), ('d\\x_1')");
  struct Case {
    const char* pattern;
    const char* expected;
  } cases[] = {{"a_c", "1"}, {"a?c", "2"},    {"50%", "1"},   {"*%", "1"},    {"it's", "1"},
               {"*", "5"},   {"d\\x_1", "1"}, {"d\\x*", "1"}, {"d\\*_1", "1"}};
  for (const Case& c : cases) {
    CSqlQuery q("SELECT count(*) FROM t WHERE name");
    AppendLike(q, c.pattern, true);
    ASSERT_EQ(SQLITE_ROW, q.Execute(&db_)) << q.c_str();
    EXPECT_STREQ(c.expected, q.GetTextAt(0)) << c.pattern;
  }
}

// The smaller builder takes similar calls but writes slightly different text: COUNT in capitals
// and ", " between the ORDER BY terms, where the query builder writes "count" and ",".
TEST(SqlSelect, SmallBuilder) {
  CSqlSelect s;
  s.Begin(true);
  s.AddSelectColumn("t", "name", "n", "O'Brien");
  s.AddGroupConcat("u", "name", nullptr);
  s.AppendCount("t", nullptr, "c");
  s.AddGroupBy("name", "t");
  s.AddOrderBy("name", "t", false, false);
  s.AddOrderBy("id", nullptr, true, true);
  s.End();
  EXPECT_STREQ(
      "SELECT DISTINCT t.name AS n,group_concat(u.name),COUNT(*) AS c FROM t,u WHERE t.name='O''Brien' "
      "GROUP BY t.name ORDER BY t.name COLLATE NOCASE DESC, id",
      s.c_str());
  // Beginning again drops the earlier text, tables, conditions and order.
  s.Begin(false);
  // A null table gives a bare * and adds nothing to FROM, so t comes from the next call.
  s.AddSelectAll(nullptr);
  s.AddSelectAll("t");
  s.End();
  EXPECT_STREQ("SELECT *,t.* FROM t", s.c_str());
}

TEST_F(SqlBuilder, RowInsertAndUpdateQuoteEveryValue) {
  CSqlRow row;
  // Without a key column the row becomes an INSERT; with a key column and value, as further down,
  // it becomes an UPDATE limited to that key.
  row.Begin("u", nullptr, nullptr);
  row.AddValueText("name", "(SELECT name FROM t)");
  // Numbers are written in quotes too. SQLite turns '3' back into an integer because hits is an
  // INTEGER column.
  row.AddValueInt("hits", 3);
  row.AddSubSelectValue("tid", "id", "t", "name", "x'");
  CSqlQuery& q = db_.Query();
  row.BuildRowStatement(q);
  EXPECT_STREQ(
      "INSERT INTO u (name,hits,tid) VALUES('(SELECT name FROM t)','3',(SELECT id FROM t WHERE "
      "name='x'''));\n",
      q.c_str());
  ExpectRuns(q);
  EXPECT_EQ("(SELECT name FROM t)", Scalar(db_, "SELECT name FROM u;"));

  // The key value looks like a sub-select but is matched as plain text. The statement also changes
  // the name it searches by, which works because SQLite finds the row by its old value.
  row.Begin("u", "name", "(SELECT name FROM t)");
  row.AddValueInt64("hits", 5000000000);
  row.AddValueText("name", "it's");
  row.BuildRowStatement(q);
  EXPECT_STREQ("UPDATE u SET hits='5000000000',name='it''s' WHERE u.name='(SELECT name FROM t)'", q.c_str());
  ExpectRuns(q);
  EXPECT_EQ("5000000000|it's", Scalar(db_, "SELECT hits||'|'||name FROM u;"));

  CSqlValue value(1, "keep", 0);
  // Zero leaves the present text alone, while any other tested number, including a negative one,
  // replaces it.
  value.SetInt64(0);
  EXPECT_STREQ("keep", value.text.c_str());
  value.SetInt64(-5000000000);
  EXPECT_STREQ("-5000000000", value.text.c_str());
}

TEST_F(SqlBuilder, BuilderResetsTheQuery) {
  CSqlQuery& q = db_.Query();
  q.BeginSelect(false);
  q.AddSelectAll("t");
  q.condition.AddText("1=1");
  q.AddOrderBy("id", nullptr, true, true);
  q.EndSelectFrom();
  ASSERT_EQ(SQLITE_DONE, q.Execute(&db_));
  q.BeginSelect(false);
  q.AddSelectColumn("u", "name");
  q.EndSelectFrom();
  EXPECT_STREQ("SELECT u.name FROM u", q.c_str());
  // Starting a new select drops the statement prepared for the old text, so the two cannot get out
  // of step.
  EXPECT_EQ(nullptr, q.Statement());
  EXPECT_EQ(0, q.selectCount - 1);
}

}  // namespace
}  // namespace vireloft
