/*
 * Checks the SQLite index of stored messages by driving it through EmailStoreDb() and then looking
 * at the database file from outside with the sqlite3 command. The tests share one global index
 * object, so the fixture closes it after each of them, and a test closes it itself before an
 * outside check so that batched changes are in the file. Messages come from the fixture's own item
 * store and are added under a store uid. The search tests use text full of SQL signs and finish by
 * confirming that the tables are intact, the last one comparing its answers with those of a Python
 * script.
 */
#include "shared/mail/index/email_store_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shared/mail/queue/queued_email.h"
#include "shared/mail/store/item_store.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Output of a command run in the current folder.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A command that cannot be started gives an empty string. The exit status is dropped, so callers
  // judge by the output alone.
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Error output is joined to the result, so a failing statement shows up as a mismatch. The
// statement sits inside double quotes on a shell command line and must therefore not contain
// double quotes, dollar signs or backticks.
std::string Sql(const std::string& statement) {
  return Shell("sqlite3 data/emailstore.db \"" + statement + "\" 2>&1");
}

// Each test works in its own folder with a closed index.
class EmailStoreDbTest : public ::testing::Test {
 protected:
  // EmailStoreDb() hands out the same object to all tests. Left open, it would still point at the
  // previous test's database.
  void TearDown() override { EmailStoreDb().Close(); }

  // Creates a message in the item store and saves it. A null from or sender leaves that field
  // unset, which the address test relies on.
  std::unique_ptr<CQueuedEmail> Message(const char* subject, const char* from, const char* sender,
                                        std::vector<const char*> recipients) {
    auto message = std::make_unique<CQueuedEmail>();
    EXPECT_EQ(message->CreateInStore(&items_, "example.com", 1700000000), 0);
    message->SetSubject(subject);
    if (from != nullptr) message->SetFrom(from);
    if (sender != nullptr) message->SetSender(sender);
    for (const char* r : recipients) message->AddRecipient(r);
    CStrBuf text;
    text.Assign(7, "Hello\r\n");
    message->SetBody(kMimePlainText, kMime8bit, text);
    EXPECT_EQ(message->Save(), 0);
    return message;
  }

  // Declared before items_ on purpose: members are built in this order and destroyed in reverse,
  // so the folder exists before the item store opens in it and outlasts it.
  TempDir dir_{true};
  CItemStore items_{"Queue", "items", 1};
};

TEST_F(EmailStoreDbTest, NewDatabaseHasTheSchema) {
  ASSERT_EQ(EmailStoreDb().Open(), 1);
  EXPECT_EQ(EmailStoreDb().IsOpen(), 1);
  // A database that did not exist reports time 0, while the zero-byte file in the next test
  // reports the file's own time.
  EXPECT_EQ(EmailStoreDb().GetIndexTime(), 0);
  EXPECT_GT(EmailStoreDb().MemoryUsage(), 2744);
  EmailStoreDb().Close();
  EXPECT_EQ(Shell("sqlite3 data/emailstore.db .schema"),
            ReadText(std::string(VIRELOFT_FIXTURES) + "/mail/emailstore.schema"));
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok\n");
}

TEST_F(EmailStoreDbTest, ZeroByteFileIsTreatedAsNew) {
  ::mkdir("data", 0700);
  WriteText("data/emailstore.db", "");
  ASSERT_EQ(EmailStoreDb().Open(), 1);
  EXPECT_GT(EmailStoreDb().GetIndexTime(), 0);  // the empty file's time
  EmailStoreDb().Close();
  EXPECT_EQ(Sql("SELECT count(*) FROM sqlite_master WHERE type='table'"), "5\n");
}

TEST_F(EmailStoreDbTest, RowsAndAddressCountsFollowAddsAndRemoves) {
  int64_t store = 0;
  int64_t other = 0;
  // No Open call comes first: asking for a store in a fresh folder opens the index and adds the
  // store. Asking again for the same name must return the same uid.
  ASSERT_EQ(EmailStoreDb().GetStoreUid("Sent store", &store), 0);
  ASSERT_EQ(EmailStoreDb().GetStoreUid("Error store", &other), 0);
  int64_t again = 0;
  EXPECT_EQ(EmailStoreDb().GetStoreUid("Sent store", &again), 0);
  EXPECT_EQ(again, store);
  auto one =
      Message("First\r\n\tline", "\"Ann\" <Ann@Example.com>", "bounce@example.com", {"bob@example.org"});
  auto two = Message("Second", "Bo <ann@example.com>", nullptr, {"bob@example.org", "carl@example.org"});
  // Store uid 0 and a null message are both refused with the same code.
  EXPECT_EQ(EmailStoreDb().AddEmail(0, one.get()), kIndexNoMessage);
  EXPECT_EQ(EmailStoreDb().AddEmail(store, nullptr), kIndexNoMessage);
  ASSERT_EQ(EmailStoreDb().AddEmail(store, one.get()), 0);
  ASSERT_EQ(EmailStoreDb().AddEmail(store, two.get()), 0);
  ASSERT_EQ(EmailStoreDb().MoveEmail(two->GetUidText(), other), 0);
  CStrBuf name;
  ASSERT_EQ(EmailStoreDb().FindStoreName(two->GetUidText(), name), 0);
  EXPECT_STREQ(name.c_str(), "Error store");
  EmailStoreDb().Close();

  EXPECT_EQ(Sql("SELECT szAddress,nRefs FROM tabEmailAddress ORDER BY uid"),
            "bounce@example.com|1\nann@example.com|2\nbob@example.org|2\n_na_|1\ncarl@example.org|1\n");
  // The folded subject "First\r\n\tline" becomes "First line", and the from column holds the
  // display name without quotes or address. The second row shows the other store because it was
  // moved.
  EXPECT_EQ(Sql("SELECT szSubj,szFrm,nFlags,uidStore FROM tabEmailHeaders ORDER BY uid"),
            "First line|Ann|2|" + std::to_string(store) + "\nSecond|Bo|2|" + std::to_string(other) + "\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM tabRcptAddr"), "3\n");

  ASSERT_EQ(EmailStoreDb().RemoveEmail(one->GetUidText()), 0);
  ASSERT_EQ(EmailStoreDb().RemoveEmail(two->GetUidText()), 0);
  EmailStoreDb().Close();
  // Removing messages lowers the counts to 0 but leaves the five address rows in place.
  EXPECT_EQ(Sql("SELECT group_concat(nRefs) FROM tabEmailAddress"), "0,0,0,0,0\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM tabEmailHeaders"), "0\n");
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok\n");
}

TEST_F(EmailStoreDbTest, ExistingDatabaseCoversALostBatchAndInsertRowAddsNothingTwice) {
  int64_t store = 0;
  int64_t other = 0;
  ASSERT_EQ(EmailStoreDb().GetStoreUid("A", &store), 0);
  ASSERT_EQ(EmailStoreDb().GetStoreUid("B", &other), 0);
  auto one = Message("one", "a@x.org", nullptr, {"b@x.org"});
  ASSERT_EQ(EmailStoreDb().InsertRow(store, one.get()), 0);
  // Repeating the insert for the same message succeeds without a second row, and the call below
  // with another store moves the row there. The single line of output from the query shows both.
  ASSERT_EQ(EmailStoreDb().InsertRow(store, one.get()), 0);
  ASSERT_EQ(EmailStoreDb().InsertRow(other, one.get()), 0);  // an existing row changes hands
  EmailStoreDb().Close();
  EXPECT_EQ(Sql("SELECT uidStore FROM tabEmailHeaders"), std::to_string(other) + "\n");

  struct utimbuf times {
    1700000000, 1700000000
  };
  // The time is set after the close, since a later write would change it. On opening, the index
  // reports a moment 301 seconds before the file's last change, so messages filed shortly before a
  // lost batch fall after that time.
  ASSERT_EQ(::utime("data/emailstore.db", &times), 0);
  ASSERT_EQ(EmailStoreDb().Open(), 1);
  EXPECT_EQ(EmailStoreDb().GetIndexTime(), 1700000000 - 301);
}

TEST_F(EmailStoreDbTest, StatusMarksAndPurgeRows) {
  int64_t store = 0;
  ASSERT_EQ(EmailStoreDb().GetStoreUid("S", &store), 0);
  EXPECT_EQ(EmailStoreDb().SetEmailStatus("", kEmailDeleted), kIndexUnavailable);
  std::vector<std::string> uids;
  for (int i = 0; i < 4; ++i) {
    auto m = Message("m", "a@x.org", nullptr, {"b@x.org"});
    ASSERT_EQ(EmailStoreDb().AddEmail(store, m.get()), 0);
    uids.push_back(m->GetUidText());
  }
  // From here on message 0 is deleted, 1 and 2 are waiting to be purged, and 3 is active.
  EXPECT_EQ(EmailStoreDb().SetEmailStatus(uids[0].c_str(), kEmailDeleted), 0);
  EXPECT_EQ(EmailStoreDb().SetEmailStatusList({uids[1], uids[2]}, kEmailToPurge), 0);
  int64_t count = -1;
  struct Case {
    int flags;
    int64_t expected;
  };
  // 0x100 asks for a commit first; the flag test is taken without it.
  for (Case c : std::vector<Case>{{2, 1}, {1, 1}, {0, 2}, {0x100, 2}, {0x102, 1}, {-1, 4}}) {
    ASSERT_EQ(EmailStoreDb().CountEmails(store, c.flags, nullptr, 0, &count), 0);
    EXPECT_EQ(count, c.expected) << c.flags;
  }
  std::vector<int64_t> ids;
  std::vector<std::string> purge;
  // Two rows are waiting to be purged, but the limit of 1 returns only one.
  ASSERT_EQ(EmailStoreDb().ReadPurgeRows(store, 1, ids, purge), 0);
  EXPECT_EQ(ids.size(), 1u);
  // Turns deleted rows into rows to purge: the two already waiting plus message 0 make 3. The same
  // call with false and no other restriction is refused below.
  EXPECT_EQ(EmailStoreDb().MarkStoreEmails(store, true, 0, 0, kEmailDeleted, kEmailToPurge), 0);
  ASSERT_EQ(EmailStoreDb().CountEmails(store, 0, nullptr, 0, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(EmailStoreDb().MarkStoreEmails(store, false, 0, 0, 2, 1), kIndexUnavailable);
  // A second store has no meaning in the selection: refused, nothing changes.
  EXPECT_EQ(EmailStoreDb().MarkMatchingDeleted(store, "m", 0x10, -1, nullptr, 99), kIndexUnavailable);
  // All four messages have the subject "m", but only the active one changes. The three waiting to
  // be purged keep their state, so the deleted count is 1 and not 4.
  ASSERT_EQ(EmailStoreDb().MarkMatchingDeleted(store, "m", 0x10, -1, nullptr, 0), 0);
  ASSERT_EQ(EmailStoreDb().CountEmails(store, 1, nullptr, 0, &count), 0);
  EXPECT_EQ(count, 1);
}

TEST_F(EmailStoreDbTest, SearchesBindEveryValue) {
  int64_t store = 0;
  ASSERT_EQ(EmailStoreDb().GetStoreUid("S", &store), 0);
  auto hello = Message("hello", "o'neil@x.org", nullptr, {"a%b@x.org"});
  auto world = Message("world 50%_off", "ann@x.org", nullptr, {"c_d@x.org"});
  auto other = Message("it's; DROP TABLE tabStore --)", "bob@x.org", nullptr, {"e@x.org"});
  for (auto* m : {hello.get(), world.get(), other.get()}) ASSERT_EQ(EmailStoreDb().AddEmail(store, m), 0);
  struct Case {
    const char* search;
    int mask;
    std::vector<std::string> addresses;
    const char* ordering;
    std::vector<std::string> expected;  // subjects in order
  };
  // The percent sign and underscore must count as plain characters. As LIKE wildcards, "%_o" would
  // also find "hello", which has an o after another letter. A star does act as a wildcard, as in
  // "c_d@*". The address "x') OR 1=1 --" must find nothing; run as SQL it could return all rows.
  // Mask 0x10 looks in the subject, and 0x4 finds the from address.
  std::vector<Case> cases = {
      {"subject=hello, world", 0x10, {}, "subj", {"hello"}},
      {"lottery", 0x10, {}, nullptr, {}},
      {"50%", 0x10, {}, nullptr, {"world 50%_off"}},
      {"%_o", 0x10, {}, nullptr, {"world 50%_off"}},
      {"it's; DROP", 0x10, {}, "uid; DROP TABLE tabStore", {"it's; DROP TABLE tabStore --)"}},
      {"from=O'Neil@x.org", 0x4, {}, nullptr, {"hello"}},
      {"*o'n*", 0x4, {}, nullptr, {"hello"}},
      {nullptr, 0, {"A%B@x.org"}, nullptr, {"hello"}},
      {nullptr, 0, {"c_d@*"}, nullptr, {"world 50%_off"}},
      {nullptr, 0, {"x') OR 1=1 --"}, nullptr, {}},
      {nullptr, 0, {}, "-subj", {"world 50%_off", "it's; DROP TABLE tabStore --)", "hello"}},
      {"*", 0x10, {}, "subj,-size", {"hello", "it's; DROP TABLE tabStore --)", "world 50%_off"}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CEmailStoreCursor> cursor;
    ASSERT_EQ(
        EmailStoreDb().QueryEmails(store, 0x102, &cursor, &c.addresses, 0, 0, c.search, c.mask, c.ordering),
        0)
        << (c.search ? c.search : "");
    std::vector<std::string> subjects;
    while (cursor != nullptr && cursor->Next() == 0) subjects.emplace_back(cursor->GetText("szSubj"));
    // Releases the query before the next one runs and before the index is closed.
    cursor.reset();
    // Without an ordering the row order is not promised, so the subjects are sorted before they
    // are compared.
    if (c.ordering == nullptr) std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, c.expected) << (c.search ? c.search : "") << " " << (c.ordering ? c.ordering : "");
  }
  EmailStoreDb().Close();
  EXPECT_EQ(Sql("SELECT count(*) FROM tabStore"), "1\n");
}

TEST_F(EmailStoreDbTest, OrderingComesOnlyFromKnownKeys) {
  struct Case {
    const char* keys;
    const char* expected;
  };
  // An ordering without the date gets the newest-first date added to settle ties, while one that
  // names the date is left alone. In "uid; DROP TABLE tabStore" only the known key at the start is
  // used and the rest is dropped. Unknown or empty keys give no ordering at all.
  for (Case c : std::vector<Case>{{"date", "lnDateEmail"},
                                  {"-size", "nSize DESC,lnDateEmail DESC"},
                                  {"subj,-date", "szSubj,lnDateEmail DESC"},
                                  {"uid; DROP TABLE tabStore", "szUID,lnDateEmail DESC"},
                                  {"nonsense", ""},
                                  {"", ""}}) {
    EXPECT_EQ(BuildOrdering(c.keys), c.expected) << c.keys;
  }
}

TEST_F(EmailStoreDbTest, ListEmailsWritesTheWindowAndCountsEveryRow) {
  int64_t store = 0;
  ASSERT_EQ(EmailStoreDb().GetStoreUid("S", &store), 0);
  for (int i = 0; i < 20; ++i) {
    auto m = Message(("s<" + std::to_string(i) + ">").c_str(), "a@x.org", nullptr, {"b@x.org"});
    ASSERT_EQ(EmailStoreDb().AddEmail(store, m.get()), 0);
  }
  CStrBuf out;
  int rows = 0;
  // The window starts after 10 rows and holds 5, so subject 10 is in it and subject 9 is not. The
  // row count still covers all 20, which lets a caller work out the number of pages.
  ASSERT_EQ(EmailStoreDb().ListEmails(store, 0, 2, out, &rows, nullptr, 10, 5, nullptr, 0, nullptr), 0);
  EXPECT_EQ(rows, 20);
  std::string xml = out.c_str();
  size_t count = 0;
  for (size_t p = xml.find("<eml "); p != std::string::npos; p = xml.find("<eml ", p + 1)) ++count;
  EXPECT_EQ(count, 5u);
  // The angle brackets in the subject must come out escaped, or they would break the XML.
  EXPECT_NE(xml.find("<subj>s&lt;10&gt;</subj>"), std::string::npos);
  EXPECT_EQ(xml.find("<subj>s&lt;9&gt;</subj>"), std::string::npos);
  EXPECT_NE(xml.find("<eml del=\"0\" store=\"S\" uid="), std::string::npos);
}

TEST_F(EmailStoreDbTest, AZeroSizeIsStoredAsZero) {
  int64_t store = 0;
  ASSERT_EQ(EmailStoreDb().GetStoreUid("S", &store), 0);
  // built in code: no raw content, size 0
  auto m = Message("built", "a@x.org", nullptr, {"b@x.org"});
  ASSERT_EQ(m->GetSize(), 0);
  ASSERT_EQ(EmailStoreDb().AddEmail(store, m.get()), 0);
  EmailStoreDb().Close();
  // quote() prints NULL for a missing value and 0 for a zero. A plain SELECT would show a missing
  // value as an empty line, which is easy to overlook.
  EXPECT_EQ(Sql("SELECT quote(nSize) FROM tabEmailHeaders"), "0\n");
  CStrBuf out;
  int rows = 0;
  ASSERT_EQ(EmailStoreDb().ListEmails(store, 0, 2, out, &rows, nullptr, 0, 5, nullptr, 0, nullptr), 0);
  EXPECT_EQ(std::string(out.c_str()).find("size=\"\""), std::string::npos) << out.c_str();
  EXPECT_NE(std::string(out.c_str()).find("size=\"0\""), std::string::npos) << out.c_str();
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Escapes only the quote and the backslash, which is enough for the printable text of the
    // cases; control characters would need escaping too.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// 200 rows searched by our statements and by a Python script that reads the
// rows with plain SELECTs and filters in Python; the answers must agree and
// no text may reach SQL as code.
TEST_F(EmailStoreDbTest, SearchesAgreeWithASecondImplementation) {
  int64_t stores[2] = {0, 0};
  ASSERT_EQ(EmailStoreDb().GetStoreUid("Sent store", &stores[0]), 0);
  ASSERT_EQ(EmailStoreDb().GetStoreUid("Error store", &stores[1]), 0);
  const char* subjects[] = {"hello world", "50% off_today", "it's; DROP TABLE tabStore --",
                            "a*b?c",       "close)paren",   "Lottery WIN",
                            "plain",       "under_score"};
  const char* froms[] = {"ann@x.org", "o'neil@x.org", "100%@x.org", "a_b@x.org", "semi;colon@x.org"};
  const char* rcpts[] = {"bob@y.org", "c'd@y.org",        "p%q@y.org",
                         "u_v@y.org", "dash--dash@y.org", "paren)@y.org"};
  for (int i = 0; i < 200; ++i) {
    std::string subject = std::string(subjects[i % 8]) + " " + std::to_string(i);
    // The second recipient index (i * 7 + 1) % 6 equals (i + 1) % 6, so a message always has two
    // different recipients. For i = 5 they are numbers 5 and 0.
    auto m =
        Message(subject.c_str(), froms[i % 5], froms[(i + 2) % 5], {rcpts[i % 6], rcpts[(i * 7 + 1) % 6]});
    ASSERT_EQ(EmailStoreDb().AddEmail(stores[i % 3 == 0 ? 1 : 0], m.get()), 0);
    // The purge test comes first and wins where both apply: i = 29 gives 29 % 9 = 2 and 29 % 4 =
    // 1, and the row is marked to purge.
    int state = i % 9 == 2 ? kEmailToPurge : i % 4 == 1 ? kEmailDeleted : kEmailActive;
    EXPECT_EQ(EmailStoreDb().SetEmailStatus(m->GetUidText(), state), 0);
  }
  // The script reads the database from another process while the index is still open here, and it
  // sees only committed rows.
  EmailStoreDb().CommitBatch();
  struct Case {
    int store;  // index into stores, -1 none
    int flags;
    std::vector<std::string> addresses;
    const char* search;
    int mask;
    const char* ordering;
  };
  // Store -1 is passed on as uid 0, meaning any store, and flags of -1 mean any state. A search is
  // compared with its twin by position, so the order of the cases matters.
  std::vector<Case> cases = {
      {0, 0x102, {}, nullptr, 0, "uid"},
      {-1, 0x101, {}, nullptr, 0, "-uid"},
      {-1, 0x100, {}, nullptr, 0, ""},
      {-1, -1, {"BOB@y.org"}, nullptr, 0, ""},
      {-1, -1, {"c'd@y.org", "p%q@y.org"}, nullptr, 0, ""},
      {-1, -1, {"*_v@y.org"}, nullptr, 0, ""},
      {-1, -1, {"paren)@*", "x') OR 1=1 --"}, nullptr, 0, ""},
      {1, 2, {}, "hello", 0x10, ""},
      {-1, -1, {}, "50%", 0x10, "uid; DROP TABLE tabStore"},
      {-1, -1, {}, "off_t", 0x10, ""},
      {-1, -1, {}, "it's;", 0x10, ""},
      {-1, -1, {}, "*DROP TABLE*", 0x10, ""},
      {-1, -1, {}, "a*b?c", 0x10, ""},
      {-1, -1, {}, "close)", 0x10, ""},
      {-1, -1, {}, "--", 0x1, ""},
      {-1, -1, {}, "o'neil", 0x6, ""},
      {-1, -1, {}, "100%", 0x2, ""},
      {-1, -1, {}, "a_b", 0x4, ""},
      {-1, -1, {}, "from=O'Neil@x.org,semi;colon@x.org", 0x4, ""},
      {-1, -1, {}, "subject=plain", 0x10, ""},
      {-1, 0x102, {"u_v@y.org"}, "lottery", 0x10, "-uid"},
      {-1, -1, {}, "?", 0x800, ""},
      {-1, -1, {}, "'; DELETE FROM tabStore; --", 0xFFF, ""},
  };
  {
    // Writes one JSON object per line. The enclosing block closes the file, and so flushes it,
    // before the script is started.
    std::ofstream file("cases.json");
    for (const Case& c : cases) {
      std::string list;
      for (const std::string& a : c.addresses) list += (list.empty() ? "" : ",") + Json(a);
      file << "{\"store\":" << (c.store < 0 ? 0 : stores[c.store]) << ",\"flags\":" << c.flags
           << ",\"addresses\":[" << list << "],\"search\":" << Json(c.search ? c.search : "")
           << ",\"mask\":" << c.mask << ",\"ordering\":" << Json(c.ordering) << "}\n";
    }
  }
  std::istringstream expected(Shell("/usr/bin/python3 " + std::string(VIRELOFT_SOURCE_DIR) +
                                    "/tests/mail/index/store_search_diff.py data/emailstore.db cases.json"));
  for (const Case& c : cases) {
    std::unique_ptr<CEmailStoreCursor> cursor;
    ASSERT_EQ(EmailStoreDb().QueryEmails(c.store < 0 ? 0 : stores[c.store], c.flags, &cursor, &c.addresses, 0,
                                         0, c.search, c.mask, c.ordering),
              0)
        << (c.search ? c.search : "");
    std::vector<std::string> uids;
    while (cursor != nullptr && cursor->Next() == 0) uids.emplace_back(cursor->GetUid());
    cursor.reset();
    std::string ordering = c.ordering;
    // Only an ordering by uid fixes the sequence completely. For the others the uids are sorted,
    // so the comparison is about which rows were found, not their order.
    if (ordering.rfind("uid", 0) != 0 && ordering.rfind("-uid", 0) != 0) std::sort(uids.begin(), uids.end());
    std::string ours;
    for (const std::string& u : uids) ours += (ours.empty() ? "" : ",") + u;
    std::string theirs;
    // Takes the script's next line for this case. Once its output runs out the string stays empty,
    // so a script that failed shows up in each case that finds rows.
    std::getline(expected, theirs);
    EXPECT_EQ(ours, theirs) << (c.search ? c.search : "") << " / " << c.addresses.size() << " / "
                            << c.ordering;
  }
  EmailStoreDb().Close();
  // Both stores and all 200 messages are still there, so none of the DROP or DELETE texts ran as
  // SQL.
  EXPECT_EQ(Sql("SELECT count(*) FROM tabStore"), "2\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM tabEmailHeaders"), "200\n");
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok\n");
}

}  // namespace
}  // namespace vireloft
