/*
 * Checks the statistics of mail routes, pairs of sender and recipient address with a count, a size
 * sum and flag bits. RecordRoute adds to a pair's row, SetRoute clears bits, HasRoute and
 * ListRoutes ask by flags, and VacuumRoutes drops old rows. The tests read the table back with
 * their own SQL over the same connection, so they also see rows that CommitBatch has not yet
 * written.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "shared/base/time/date.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/users/user_database.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::TempDir;

// One row of tabRouteStats with its two addresses.
struct RouteRow {
  std::string from;
  std::string to;
  int64_t count = 0;
  int64_t size = 0;
  int64_t flags = 0;
};

std::vector<RouteRow> Routes(CUserDatabase& db) {
  std::vector<RouteRow> rows;
  sqlite3_stmt* statement = nullptr;
  // The address table is joined twice, once for the sender and once for the recipient. ORDER BY
  // 1,2 sorts by sender, then recipient, and the fixed row numbers in the tests depend on it.
  sqlite3_prepare_v2(
      db.Database()->Handle(),
      "SELECT f.szEAEmail,t.szEAEmail,nRCount,nRSize,nRFlags FROM tabRouteStats,tabEA AS f,tabEA AS t "
      "WHERE f.uidEA=idRFrom AND t.uidEA=idRTo ORDER BY 1,2",
      -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    RouteRow row;
    row.from = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    row.to = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    row.count = sqlite3_column_int64(statement, 2);
    row.size = sqlite3_column_int64(statement, 3);
    row.flags = sqlite3_column_int64(statement, 4);
    rows.push_back(row);
  }
  // The statement must be finalized before the database closes, since an open one would keep
  // SQLite from closing the connection.
  sqlite3_finalize(statement);
  return rows;
}

class RouteStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(db_.Open(dir_.path().c_str(), "users"), kUserOk); }
  TempDir dir_;
  CUserDatabase db_;
};

TEST_F(RouteStatsTest, CountsOneRowPerPair) {
  EXPECT_EQ(db_.RecordRoute("a@example.com", "b@example.com", 100, 1), kUserOk);
  // The sender differs only in case, so this call lands on the first row: count 1 + 1 = 2, size
  // 100 + 50 = 150.
  EXPECT_EQ(db_.RecordRoute("A@Example.com", "b@example.com", 50, 1), kUserOk);
  db_.CommitBatch();
  auto rows = Routes(db_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count, 2);
  EXPECT_EQ(rows[0].size, 150);
}

TEST_F(RouteStatsTest, MarkBitsStayUntilCleared) {
  ASSERT_EQ(db_.RecordRoute("a@example.com", "r@example.com", 1, 257), kUserOk);
  // 257 is 256 + 1. A later mail with flags 1 alone leaves bit 256 set, so the row still reads
  // 257.
  ASSERT_EQ(db_.RecordRoute("a@example.com", "r@example.com", 1, 1), kUserOk);
  ASSERT_EQ(db_.RecordRoute("c@example.com", "r@example.com", 1, 257), kUserOk);
  ASSERT_EQ(db_.RecordRoute("c@example.com", "other@example.com", 1, 257), kUserOk);
  auto rows = Routes(db_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].flags, 257);
  CStringList recipients;
  ASSERT_EQ(db_.ListRoutes(257, nullptr, &recipients), kUserOk);
  EXPECT_EQ(recipients.count, 2);
  // The star stands for any sender, so bit 256 goes from both rows to r: 257 - 256 = 1. The row to
  // the other recipient keeps 257.
  EXPECT_EQ(db_.SetRoute("*", "r@example.com", 256), kUserOk);
  rows = Routes(db_);
  EXPECT_EQ(rows[0].flags, 1);    // a -> r
  EXPECT_EQ(rows[1].flags, 257);  // c -> other
  EXPECT_EQ(rows[2].flags, 1);    // c -> r
  CStringList again;
  ASSERT_EQ(db_.ListRoutes(257, nullptr, &again), kUserOk);
  ASSERT_EQ(again.count, 1);
  EXPECT_STREQ(again.GetAt(0), "other@example.com");
  db_.CommitBatch();
}

TEST_F(RouteStatsTest, EmptySidesGetPlaceholders) {
  ASSERT_EQ(db_.RecordRoute("", "r@example.com", 1, 1), kUserOk);
  ASSERT_EQ(db_.RecordRoute(nullptr, "s@example.com", 1, 257), kUserOk);
  ASSERT_EQ(db_.RecordRoute("x@example.com", "  ", 1, 2), kUserOk);
  auto rows = Routes(db_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].from, kInternalSenderPlaceholder);
  EXPECT_EQ(rows[1].from, kOutsidePartyPlaceholder);
  EXPECT_EQ(rows[2].to, kOutsidePartyPlaceholder);
  // A placeholder is stored as an ordinary address, so it has to pass the address check itself.
  for (const char* placeholder : {kInternalSenderPlaceholder, kOutsidePartyPlaceholder}) {
    EXPECT_TRUE(IsValidEmailAddressText(CStrBuf(placeholder), false)) << placeholder;
  }
  db_.CommitBatch();
}

TEST_F(RouteStatsTest, BareAddressAndRefusals) {
  ASSERT_EQ(db_.RecordRoute("a@example.com", "  r@example.com \"Rob\"", 1, 1), kUserOk);
  ASSERT_EQ(db_.RecordRoute("a@example.com", "r@example.com", 1, 1), kUserOk);
  EXPECT_EQ(db_.RecordRoute("a@example.com", "not an address'--", 1, 1), kUserDatabaseError);
  // With both sides empty the call succeeds but stores nothing, which is why one row remains
  // below.
  EXPECT_EQ(db_.RecordRoute("", "", 1, 1), kUserOk);
  auto rows = Routes(db_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count, 2);
  db_.CommitBatch();
}

TEST_F(RouteStatsTest, HasRouteOperatorsAndRefusedOperators) {
  ASSERT_EQ(db_.RecordRoute("a@example.com", "r@example.com", 1, 257), kUserOk);
  // The stored flags are 257 and stand on the left of the operator. "&=" wants all given bits (257
  // & 3 is 1, not 3, so false), "&" wants at least one, "&=0" wants none (257 & 2 is 0, so true).
  // Text outside the known operators, or null with flags to compare, answers false and does not
  // reach the SQL.
  struct Case {
    const char* op;
    int flags;
    bool expected;
  } cases[] = {{"&=", 257, true},     {"&=", 3, false},  {"&", 256, true},   {"&", 2, false},
               {"&=0", 2, true},      {"&=0", 1, false}, {"=", 257, true},   {"!=", 257, false},
               {"<", 300, true},      {"<=", 257, true}, {">", 257, false},  {">=", 1, true},
               {"=1 OR 1", 1, false}, {";", 1, false},   {nullptr, 1, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(db_.HasRoute("A@example.com", "r@example.com", c.flags, c.op), c.expected)
        << (c.op != nullptr ? c.op : "null") << " " << c.flags;
  }
  // With flags 0 and no operator only the existence of the route counts, and a null side matches
  // any address.
  EXPECT_TRUE(db_.HasRoute(nullptr, "r@example.com", 0, nullptr));
  EXPECT_FALSE(db_.HasRoute("x'@example.com", nullptr, 0, nullptr));
  db_.CommitBatch();
}

TEST_F(RouteStatsTest, VacuumCheckAndVacuum) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(db_.RecordRoute(("s" + std::to_string(i) + "@example.com").c_str(), "r@example.com", 1, 1),
              kUserOk);
  }
  ASSERT_EQ(db_.RecordRoute("keep@example.com", "out@example.com", 1, 2), kUserOk);
  db_.CommitBatch();
  const int64_t now = CachedTime();
  // Nothing is old yet.
  EXPECT_FALSE(db_.IsVacuumDue(now + 1000));
  const int64_t later = now + 31 * 86400;
  EXPECT_TRUE(db_.IsVacuumDue(later));
  // Within 600 seconds of the last check: no statement, false.
  EXPECT_FALSE(db_.IsVacuumDue(later + 599));
  // The refused call at 599 seconds must not move the time of the last check; otherwise only 2
  // seconds would have passed here and the answer would be false.
  EXPECT_TRUE(db_.IsVacuumDue(later + 601));
  ASSERT_EQ(db_.Run("UPDATE tabRouteStats SET nRLastUsed=nRLastUsed-40*86400", {}), SQLITE_DONE);
  EXPECT_EQ(db_.VacuumRoutes(nullptr), kUserOk);
  auto rows = Routes(db_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from, "keep@example.com");
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db_.Database()->Handle(), "SELECT count(*) FROM tabEA", -1, &statement, nullptr);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 2);
  sqlite3_finalize(statement);
}

}  // namespace
}  // namespace vireloft
