/*
 * Registers the SQL functions IWILD, MD5 and EMAILSUBJ on an in-memory database and checks them
 * through plain SELECTs and through a condition built by CSqlQuery; further tests build full-text
 * searches and run them on an fts3 table. Both fixtures open a new database for each test, so rows
 * do not carry over. Exec puts data in and demands success, while Scalar brings one value out as
 * text, which is why expected counts and truth values are strings.
 */
#include "shared/base/sql/sql_functions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shared/base/sql/sql_database.h"
#include "shared/base/sql/sql_schema.h"
#include "tests/base/sql/sql_testutil.h"

namespace vireloft {
namespace {

using testing::Exec;
using testing::OpenMemory;
using testing::Scalar;

class SqlFunctions : public ::testing::Test {
 protected:
  // The database must be open before the functions are registered: on a closed one, registering
  // MD5 returns kSqlNoDatabase.
  void SetUp() override {
    OpenMemory(db_);
    ASSERT_EQ(0, RegisterIwildFunction(db_));
    ASSERT_EQ(0, RegisterMd5Function(db_));
    ASSERT_EQ(0, RegisterEmailSubjectFunction(db_));
  }
  CSqlDatabase db_;
};

// Scalar gives "" for NULL and for no row alike, so the NULL cases ask IS NULL and expect "1". The
// " + " in a pattern demands both parts: 'abc.test' ends in .test and starts with a, but fails b*.
// A wrong argument count makes MD5 return NULL instead of an SQL error, while MD5(NULL) hashes
// like empty text.
TEST_F(SqlFunctions, ResultsTable) {
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT IWILD('*.test + a*', 'abc.test');", "1"},
      {"SELECT IWILD('*.TEST + A*', 'abc.test');", "1"},
      {"SELECT IWILD('*.test + b*', 'abc.test');", "0"},
      {"SELECT IWILD(NULL, 'abc') IS NULL;", "1"},
      {"SELECT IWILD('', 'abc') IS NULL;", "1"},
      {"SELECT MD5('abc');", "900150983cd24fb0d6963f7d28e17f72"},
      {"SELECT MD5('');", "d41d8cd98f00b204e9800998ecf8427e"},
      {"SELECT MD5(NULL) = MD5('');", "1"},
      {"SELECT MD5('a', 'b') IS NULL;", "1"},
      {"SELECT MD5() IS NULL;", "1"},
      {"SELECT EMAILSUBJ('RE: AW: Report');", "Report"},
      {"SELECT EMAILSUBJ('FW: RE: x');", "RE: x"},
      {"SELECT EMAILSUBJ(NULL) = '';", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, Scalar(db_, c.sql)) << c.sql;
}

TEST_F(SqlFunctions, IwildConditionOverAColumnOfPatterns) {
  Exec(db_, "CREATE TABLE rules (pattern TEXT)");
  Exec(db_, "INSERT INTO rules VALUES ('*.example.com'), ('news*'), ('it''s*')");
  CSqlQuery& q = db_.Query();
  q.BuildSelectCount("rules", nullptr, nullptr);
  // Here the pattern comes from each row and the text is fixed. '*.example.com' and, ignoring
  // case, 'news*' match, which makes 2.
  q.condition.AddFunctionTest("IWILD", nullptr, "pattern", "NEWS.example.com", false);
  q.EndSelect();
  ASSERT_EQ(SQLITE_ROW, q.Execute(&db_)) << q.c_str();
  EXPECT_STREQ("2", q.GetTextAt(0));
  // The same query object is built again. A condition left from the first count would join this
  // one and no pattern could meet both, so the count of 1 also shows that the rebuild starts
  // clean.
  q.BuildSelectCount("rules", nullptr, nullptr);
  q.condition.AddFunctionTest("IWILD", nullptr, "pattern", "It's here", false);
  q.EndSelect();
  ASSERT_EQ(SQLITE_ROW, q.Execute(&db_));
  EXPECT_STREQ("1", q.GetTextAt(0));
}

TEST(SqlFunctionsClosed, RegisteringOnAClosedDatabaseFails) {
  CSqlDatabase db;
  EXPECT_EQ(kSqlNoDatabase, RegisterMd5Function(db));
}

// Full-text searches with terms that hold the query syntax's own characters.
class SqlMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenMemory(db_);
    Exec(db_, "CREATE VIRTUAL TABLE docs USING fts3(title, body)");
    // The rowids are set by hand so that expected results can name rows. Doubled quotes are SQL
    // escapes; the stored title is "it's a test".
    Exec(db_, "INSERT INTO docs (rowid, title, body) VALUES (1, 'it''s a test', 'linux problems')");
    Exec(db_, "INSERT INTO docs (rowid, title, body) VALUES (2, 'other news', 'say \"hello\" (again)')");
    Exec(db_, "INSERT INTO docs (rowid, title, body) VALUES (3, 'or not', 'near and far')");
  }

  // The rowids a search finds, joined by ','; "error" when it fails.
  std::string Search(const std::function<void(CSqlQuery&)>& terms) {
    CSqlQuery& q = db_.Query();
    q.BeginMatch("docs", nullptr);
    terms(q);
    q.EndMatch();
    std::string found;
    int code = q.Execute(&db_);
    while (code == SQLITE_ROW) {
      if (!found.empty()) found += ",";
      found += q.GetTextAt(0);
      code = q.Step(true);
    }
    // Only SQLITE_DONE is a normal end. A failure after some rows discards the rowids gathered so
    // far.
    if (code != SQLITE_DONE) return "error";
    return found;
  }

  CSqlDatabase db_;
};

TEST_F(SqlMatch, QueryText) {
  CSqlQuery q;
  q.BeginMatch("docs", "docs");
  q.AddMatchTerm("title", "test", true);
  q.AddMatchTerm("body", "lin*", false);
  // The flag joins a term to the one before it: true gives AND, false gives OR, and on the first
  // term it leaves no trace. This term splits at its quotes into it, s and x, each with the column
  // prefix and grouped in parentheses.
  q.AddMatchTerm("body", "it's \"x\"", true);
  q.EndMatch();
  EXPECT_STREQ(
      "SELECT rowid,rank(matchinfo(docs)) AS rank  FROM docs WHERE docs MATCH "
      "'title:test OR body:lin* AND (body:it body:s body:x)' ORDER BY rank DESC",
      q.c_str());
}

// A term without words, such as a lone quote, finds nothing but must not fail. "test" in body
// finds nothing because only a title holds it.
TEST_F(SqlMatch, TermsWithQuotesAndOperatorsFindTheirTextAndBreakNothing) {
  struct Case {
    const char* column;
    const char* term;
    const char* expected;
  } cases[] = {
      {"title", "it's", "1"},
      {"title", "test", "1"},
      {"body", "lin*", "1"},
      {"body", "\"hello\"", "2"},
      {"body", "(again", "2"},
      // The OR stays a word of the term: no row holds all three words.
      {"body", "hello\" OR \"linux", ""},
      {"title", "OR", "3"},
      {"body", "NEAR", "3"},
      {"title", "-other", "2"},
      {"title", "x'); DROP TABLE docs; --", ""},
      {"title", "'", ""},
      {"body", "test", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Search([&](CSqlQuery& q) { q.AddMatchTerm(c.column, c.term, true); })) << c.term;
  }
  // Row 1 matches by title and row 2 by body; with AND instead of OR no row would be found.
  EXPECT_EQ("1,2", Search([](CSqlQuery& q) {
              q.AddMatchTerm("title", "it's", true);
              q.AddMatchTerm("body", "\"hello\"", false);
            }));
  EXPECT_EQ("3", Scalar(db_, "SELECT count(*) FROM docs;"));
}

}  // namespace
}  // namespace vireloft
