/*
 * Checks the SQLite user database from creation to import. Open makes the schema or accepts an
 * existing file, and brings in an older record store when it creates the database. Users are
 * written through CUserRecord, while addresses live once in tabEA with a reference count that
 * triggers keep. Finders hand out records, queries and lists that the caller must give back. The
 * tests look behind the interface with their own SQL, with the sqlite3 tool, and with triggers
 * that make chosen inserts fail.
 */
#include "shared/mail/users/user_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/core/model/log_target.h"
#include "shared/mail/users/stored_user.h"
#include "shared/mail/users/user_query.h"
#include "shared/mail/users/user_record.h"
#include "shared/mail/users/user_store.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Runs a shell-free command and answers its standard output.
std::string CommandOutput(const std::string& command) {
  // A command that cannot be started gives an empty text, so a comparison with the expected output
  // fails instead of the test crashing.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

int64_t IntOf(CUserDatabase& db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db.Database()->Handle(), sql.c_str(), -1, &statement, nullptr);
  // Answers -1 if there is no row or the SQL does not compile: the statement is then null, which
  // sqlite3_step reports as an error and sqlite3_finalize ignores.
  int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  return value;
}

std::string TextOf(CUserDatabase& db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db.Database()->Handle(), sql.c_str(), -1, &statement, nullptr);
  std::string value;
  // A NULL value and a missing row both give the empty text; a null pointer must not reach the
  // string.
  if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  return value;
}

int Mode(const std::string& path) {
  struct stat info {};
  // Only the permission bits are kept, and -1 marks a file that is not there, so no mode can be
  // mistaken for it.
  return ::stat(path.c_str(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// Keeps the logged lines for later checks. The database holds a plain pointer to it, so the tests
// declare it before the database and it is destroyed after it.
class CaptureLog : public CLogTarget {
 public:
  void Log(int /*type*/, int /*level*/, const char* text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// A new active user written through the record.
int64_t AddUser(CUserDatabase& db, const char* name, const char* email, const char* password = "pw") {
  // WriteUser with id 0 inserts a new user and puts the new id into the record, which is where the
  // returned id comes from.
  CUserRecord record(&db);
  record.SetName(name);
  record.SetEmail(email);
  record.SetPassword(password);
  record.flags = kUserActive;
  EXPECT_TRUE(db.WriteUser(0, &record));
  return record.userId;
}

TEST(UserDatabaseTest, SchemaAsStoredModeAndIntegrity) {
  TempDir dir;
  {
    // The inner scope closes the database before the sqlite3 tool opens the same file.
    CUserDatabase db;
    ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
    AddUser(db, "alice", "alice@example.com");
  }
  const std::string path = dir / "users.db";
  const std::string schema = CommandOutput("sqlite3 " + path + " .schema");
  EXPECT_EQ(schema, ReadText(std::string(VIRELOFT_FIXTURES) + "/users/users.schema"));
  EXPECT_EQ(CommandOutput("sqlite3 " + path + " 'PRAGMA integrity_check'"), "ok\n");
  EXPECT_EQ(Mode(path), 0600);
  // The journal stays on disk after closing and holds page content, so it needs the same narrow
  // mode as the database.
  EXPECT_EQ(Mode(path + "-journal"), 0600);
}

TEST(UserDatabaseTest, EmptyOrUncommittedFilesAreCreatedAnew) {
  TempDir dir;
  const std::string path = dir / "users.db";
  // A file of zero bytes is an empty database to SQLite; Open has to fill it with the schema, not
  // refuse it.
  WriteText(path, "");
  {
    CUserDatabase db;
    ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
    EXPECT_EQ(IntOf(db, "SELECT count(*) FROM sqlite_master WHERE type='trigger'"), 9);
  }
  std::remove(path.c_str());
  // A valid database without any schema, as a rolled-back creation leaves it.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_exec(raw, "PRAGMA user_version=1", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  CUserDatabase db;
  ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM sqlite_master WHERE type='table'"), 8);
  EXPECT_EQ(Mode(path), 0600);
}

TEST(UserDatabaseTest, DamagedOrUncreatableFileAnswersNoDatabase) {
  TempDir dir;
  const std::string path = dir / "users.db";
  const std::string junk(4096, 'x');
  // These bytes are not an SQLite header, so the file cannot be read as a database.
  WriteText(path, junk);
  CaptureLog log;
  CUserDatabase db;
  db.SetLog(&log);
  EXPECT_EQ(db.Open(dir.path().c_str(), "users"), kUserNoDatabase);
  EXPECT_FALSE(db.IsOpen());
  // The damaged file must stay byte for byte the same: Open does not replace what it cannot read.
  EXPECT_EQ(ReadText(path), junk);
  ASSERT_FALSE(log.lines.empty());
  // A folder that cannot hold the file: nothing is left behind.
  const std::string missing = dir / "no/such/folder";
  // The same object can be opened again after a failed Open.
  EXPECT_EQ(db.Open(missing.c_str(), "users"), kUserNoDatabase);
  EXPECT_FALSE(PathExists((missing + "/users.db").c_str()));
}

TEST(UserDatabaseTest, AddressRowsCaseAndRefs) {
  TempDir dir;
  CUserDatabase db;
  ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
  int64_t first = 0;
  int64_t second = 0;
  // The text is folded to lower case before the lookup, so the second call finds the row of the
  // first and answers its id.
  ASSERT_TRUE(db.FindOrAddAddress("Bob@Example.COM", &first));
  ASSERT_TRUE(db.FindOrAddAddress("bob@example.com", &second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(TextOf(db, "SELECT szEAEmail FROM tabEA WHERE uidEA=" + std::to_string(first)),
            "bob@example.com");
  // Bytes above 0x7F stay as they are.
  ASSERT_TRUE(db.FindOrAddAddress("J\xC3\x9CRGEN@Example.com", &first));
  // Only ASCII letters are folded: the two UTF-8 bytes of the capital U with umlaut remain while
  // J, RGEN and E change.
  EXPECT_EQ(TextOf(db, "SELECT szEAEmail FROM tabEA WHERE uidEA=" + std::to_string(first)),
            "j\xC3\x9Crgen@example.com");
  ASSERT_TRUE(db.FindOrAddAddress("", &first));
  EXPECT_EQ(TextOf(db, "SELECT szEAEmail FROM tabEA WHERE uidEA=" + std::to_string(first)), "<none>");
  ASSERT_TRUE(db.FindOrAddAddress("nodomain", &first));
  // Without an @ there is no domain to link, so idDom is NULL.
  EXPECT_EQ(IntOf(db, "SELECT idDom IS NULL FROM tabEA WHERE uidEA=" + std::to_string(first)), 1);
}

TEST(UserDatabaseTest, RefsFollowPrimaryAddressThroughUpdateAndDelete) {
  TempDir dir;
  CUserDatabase db;
  ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
  const int64_t uid = AddUser(db, "carol", "a@example.com");
  auto refs = [&db](const char* address) {
    return IntOf(db, std::string("SELECT nEARefs FROM tabEA WHERE szEAEmail='") + address + "'");
  };
  EXPECT_EQ(refs("a@example.com"), 2);  // user row and primary alias row
  CUserRecord* record = nullptr;
  ASSERT_EQ(db.FindUserById(uid, &record, false), kUserOk);
  record->SetEmail("b@example.com");
  // Saving moves both references at once: the old address falls from 2 to 0 and the new one rises
  // from 0 to 2.
  ASSERT_TRUE(db.SaveUser(record));
  db.ReleaseUser(&record);
  EXPECT_EQ(refs("a@example.com"), 0);
  EXPECT_EQ(refs("b@example.com"), 2);
  // Two null lists describe no change, and the call reports failure instead of success.
  ASSERT_EQ(db.UpdateWhitelist(uid, nullptr, nullptr), kUserFailed);
  CStringList white;
  white.AddCopy("w@example.com");
  ASSERT_EQ(db.UpdateWhitelist(uid, nullptr, &white), kUserOk);
  db.CommitBatch();
  // The user row is deleted with plain SQL, so what follows shows that the schema itself removes
  // the alias and whitelist rows and releases their addresses, with no help from the class.
  ASSERT_EQ(db.Run("DELETE FROM tabUsers WHERE uidU=?", {uid}), SQLITE_DONE);
  EXPECT_EQ(refs("b@example.com"), 0);
  EXPECT_EQ(refs("w@example.com"), 0);
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUAlias"), 0);
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUEA"), 0);
}

TEST(UserDatabaseTest, FindUserCases) {
  TempDir dir;
  CUserDatabase db;
  ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
  AddUser(db, "ALICE", "alice@example.com");
  const int64_t inactive = AddUser(db, "ivan", "ivan@example.com");
  // The user's row stays and only becomes inactive, which lets the cases below tell inactive from
  // missing.
  ASSERT_TRUE(db.DeactivateUserById(inactive));
  // A name or an address finds a user whatever the case. An inactive user is found by name if
  // active is false, but not by address. A quote in the name is plain text, so the OR has no
  // effect. An empty name is a failure, not a miss.
  struct Case {
    const char* name;
    bool active;
    int expected;
    const char* foundName;
  } cases[] = {{"alice", true, kUserOk, "ALICE"},
               {"Alice@Example.com", true, kUserOk, "ALICE"},
               {"ivan", false, kUserOk, "ivan"},
               {"ivan", true, kUserNotFound, nullptr},
               {"ivan@example.com", false, kUserNotFound, nullptr},
               {"nobody' OR '1'='1", false, kUserNotFound, nullptr},
               {"", true, kUserFailed, nullptr}};
  for (const Case& c : cases) {
    CUserRecord* record = nullptr;
    EXPECT_EQ(db.FindUser(c.name, &record, c.active), c.expected) << c.name;
    if (c.foundName != nullptr && record != nullptr) {
      EXPECT_STREQ(record->GetName(), c.foundName);
    }
    if (c.expected != kUserOk) {
      // A failed search must leave the pointer null, and ReleaseUser is then called on that null
      // as well.
      EXPECT_EQ(record, nullptr);
    }
    db.ReleaseUser(&record);
  }
  EXPECT_EQ(db.CountActiveUsers(), 1);
  int64_t id = 0;
  EXPECT_EQ(db.FindUserIdByName("alice", &id), kUserOk);
  EXPECT_GT(id, 0);
  // The HTTP server's lookup gives name and stored password.
  auto user = db.FindHttpUser("alice");
  ASSERT_TRUE(user);
  EXPECT_STREQ(user->HttpUserName(), "ALICE");
  EXPECT_STREQ(user->HttpPassword(), "pw");
  // An inactive user gets no login record, though the row still exists.
  EXPECT_FALSE(db.FindHttpUser("ivan"));
}

TEST(UserDatabaseTest, WriteUserRowsAndAddressMove) {
  TempDir dir;
  CUserDatabase db;
  ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
  const int64_t uid = AddUser(db, "dave", "p@example.com");
  ASSERT_GT(uid, 0);
  // One write makes a row in three tables: the fields, the user and the primary alias, which has
  // nAFlag 1.
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabFields"), 1);
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUsers"), 1);
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUAlias WHERE nAFlag=1"), 1);
  CUserRecord* record = nullptr;
  ASSERT_EQ(db.FindUserById(uid, &record, true), kUserOk);
  record->SetEmail("q@example.com");
  ASSERT_TRUE(db.SaveUser(record));
  EXPECT_EQ(TextOf(db, "SELECT szEAEmail FROM tabEA,tabUAlias WHERE uidEA=idUAEMail AND nAFlag=1"),
            "q@example.com");
  // The new address replaces the primary alias row; a second row would leave two primaries.
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUAlias"), 1);
  db.ReleaseUser(&record);
}

TEST(UserDatabaseTest, FailedWriteLeavesNothingAndKeepsFlags) {
  TempDir dir;
  CUserDatabase db;
  ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
  // Makes the insert of a primary alias fail, so the write breaks off in the middle, when other
  // rows may already be in place.
  ASSERT_EQ(db.Run("CREATE TRIGGER refuse AFTER INSERT ON tabUAlias WHEN new.nAFlag=1 BEGIN "
                   "SELECT RAISE(ABORT,'refused'); END",
                   {}),
            SQLITE_DONE);
  CUserRecord record(&db);
  record.SetName("erin");
  record.SetEmail("erin@example.com");
  record.flags = kUserActive;
  ASSERT_TRUE(record.SetSetting("alias", "erin2@example.com"));
  EXPECT_FALSE(db.WriteUser(0, &record));
  // The ids must go back to 0, since the rows they named are rolled back. Otherwise a retry would
  // update rows that do not exist.
  EXPECT_EQ(record.userId, 0);
  EXPECT_EQ(record.fieldsId, 0);
  // The flags stay set, so a retry still knows that there is something to write.
  EXPECT_TRUE(record.changed);
  EXPECT_TRUE(record.fieldsChanged);
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUsers"), 0);
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabFields"), 0);
  // Inside a batch the same.
  db.BeginBatch();
  // Within a batch only this write is undone, as the CommitBatch that follows would otherwise
  // store a half-written user.
  EXPECT_FALSE(db.WriteUser(0, &record));
  db.CommitBatch();
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUsers"), 0);
  // Nothing was lost: once the write succeeds, the alias is stored too.
  ASSERT_EQ(db.Run("DROP TRIGGER refuse", {}), SQLITE_DONE);
  // The same record is written again unchanged. It works because the failed attempts left its ids,
  // flags and alias setting alone.
  ASSERT_TRUE(db.WriteUser(0, &record));
  CUserRecord* found = nullptr;
  ASSERT_EQ(db.FindUserByAlias("erin2@example.com", &found, true, false, 0), kUserOk);
  EXPECT_STREQ(found->GetName(), "erin");
  db.ReleaseUser(&found);
}

TEST(UserDatabaseTest, WhitelistUpdateAndAliasLists) {
  TempDir dir;
  CUserDatabase db;
  ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
  const int64_t uid = AddUser(db, "fay", "p@example.com");
  ASSERT_EQ(db.AddAlias(uid, "a@example.com", false), kUserOk);
  CStringList* list = nullptr;
  ASSERT_EQ(db.ListAliases(uid, &list, true, true, false), kUserOk);
  // The list is not freed of duplicates: the primary address comes three times and the added alias
  // once, 3 + 1 = 4.
  ASSERT_EQ(list->count, 4);
  int primaries = 0;
  int aliases = 0;
  for (int i = 0; i < list->count; ++i) {
    primaries += std::string(list->GetAt(i)) == "p@example.com";
    aliases += std::string(list->GetAt(i)) == "a@example.com";
  }
  EXPECT_EQ(primaries, 3);
  EXPECT_EQ(aliases, 1);
  delete list;

  CStringList ab;
  ab.AddCopy("a@w.test");
  ab.AddCopy("b@w.test");
  CStringList bc;
  bc.AddCopy("b@w.test");
  bc.AddCopy("c@w.test");
  ASSERT_EQ(db.UpdateWhitelist(uid, nullptr, &ab), kUserOk);
  // The arguments are the old and the new list, and only the difference is written: from a,b to
  // b,c removes a, adds c and leaves b.
  ASSERT_EQ(db.UpdateWhitelist(uid, &ab, &bc), kUserOk);
  // Equal lists leave nothing to do, which is reported as kUserFailed, so callers cannot read that
  // code as a database error alone.
  EXPECT_EQ(db.UpdateWhitelist(uid, &bc, &bc), kUserFailed);
  ASSERT_EQ(db.ListWhitelist(uid, &list), kUserOk);
  ASSERT_EQ(list->count, 2);
  EXPECT_TRUE(list->Find("b@w.test") >= 0 && list->Find("c@w.test") >= 0);
  delete list;
  // A failing insert undoes the whole update.
  db.CommitBatch();
  ASSERT_EQ(
      db.Run("CREATE TRIGGER refuse AFTER INSERT ON tabUEA BEGIN SELECT RAISE(ABORT,'refused'); END", {}),
      SQLITE_DONE);
  CStringList d;
  d.AddCopy("d@w.test");
  // The change would remove b and c and then add d. The refused insert has to bring both back,
  // hence the count of 2 below.
  EXPECT_EQ(db.UpdateWhitelist(uid, &bc, &d), kUserFailed);
  db.CommitBatch();
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUEA"), 2);
}

TEST(UserDatabaseTest, ExactAddressWinsOverPatterns) {
  // Both orders of creation are run, so an answer that merely follows the row order fails in one
  // of them.
  for (bool patternFirst : {false, true}) {
    TempDir dir;
    CUserDatabase db;
    ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
    int64_t x = 0;
    int64_t y = 0;
    auto addY = [&] {
      y = AddUser(db, "y", "y@example.com");
      ASSERT_EQ(db.AddAlias(y, "bob@*", false), kUserOk);
      ASSERT_EQ(db.AddAlias(y, "*", false), kUserOk);
    };
    if (patternFirst) addY();
    x = AddUser(db, "x", "bob@example.com");
    if (!patternFirst) addY();
    CStringList white;
    white.AddCopy("friend@else.test");
    ASSERT_EQ(db.UpdateWhitelist(x, nullptr, &white), kUserOk);
    ASSERT_EQ(db.UpdateWhitelist(y, nullptr, &white), kUserOk);
    db.CommitBatch();

    CUserRecord* record = nullptr;
    ASSERT_EQ(db.FindUserByAlias("Bob@example.com", &record, true, true, 0), kUserOk);
    EXPECT_EQ(record->userId, x) << patternFirst;
    // No user has this exact address, so the patterns decide and the second user is found.
    ASSERT_EQ(db.FindUserByAlias("bob@other.test", &record, true, true, 0), kUserOk);
    EXPECT_EQ(record->userId, y) << patternFirst;
    db.ReleaseUser(&record);

    CStr alias;
    // A start value other than the expected one shows that FindAlias really writes the kind.
    int kind = 7;
    ASSERT_EQ(db.FindAlias("bob@example.com", &alias, &kind), kUserOk);
    EXPECT_STREQ(alias.c_str(), "bob@example.com");
    EXPECT_EQ(kind, kAliasPrimary);
    kind = 0;
    ASSERT_EQ(db.FindAlias("bob@other.test", &alias, &kind), kUserOk);
    // Both patterns match, and the narrower "bob@*" wins over "*".
    EXPECT_STREQ(alias.c_str(), "bob@*");

    CUserQuery* query = nullptr;
    // Both users list this sender, but the recipient's exact address belongs to x, so x is the one
    // that is found.
    ASSERT_EQ(db.QueryWhitelistUsers("friend@else.test", nullptr, "bob@example.com", &query), kUserOk);
    EXPECT_STREQ(query->GetTextByName("szUName"), "x");
    db.DeleteQuery(&query);
    // The sender is on neither list. The query is deleted after a miss too.
    EXPECT_EQ(db.QueryWhitelistUsers("stranger@else.test", "", "bob@example.com", &query), kUserNotFound);
    db.DeleteQuery(&query);
  }
}

TEST(UserDatabaseTest, DeactivateByLists) {
  TempDir dir;
  CUserDatabase db;
  ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
  AddUser(db, "a", "a@example.com");
  AddUser(db, "b'c", "b@example.com");
  AddUser(db, "d", "d@example.com");
  CStringList in;
  in.AddCopy("b'c");
  in.AddCopy("d");
  CStringList notIn;
  notIn.AddCopy("d");
  int count = 0;
  // Users in the first list but not in the second are deactivated: b'c and d minus d leaves b'c,
  // so one of three goes and two stay. The quote in the name must not end the SQL text.
  ASSERT_TRUE(db.DeactivateUsersByName(&in, &notIn, &count));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(db.CountActiveUsers(), 2);
  EXPECT_TRUE(db.DeactivateUserByName("a"));
  // An empty name is refused and changes nobody, so the count falls by just the one user before
  // it.
  EXPECT_FALSE(db.DeactivateUserByName(""));
  EXPECT_EQ(db.CountActiveUsers(), 1);
}

// Hostile texts as names, addresses, aliases and whitelist entries go
// through every operation; every table survives and stays consistent.
TEST(UserDatabaseTest, HostileTextsLeaveTablesWhole) {
  TempDir dir;
  CUserDatabase db;
  ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
  const char* texts[] = {"'",
                         "\"",
                         "%",
                         "_",
                         "*",
                         "?",
                         "--",
                         ";",
                         ")",
                         "a'); DROP TABLE tabUsers;--",
                         "x\ndn=y",
                         "a\r\nb",
                         "o'hara@example.com",
                         "100%_@ex.com",
                         "*@*",
                         "\" OR 1=1 --"};
  int serial = 0;
  for (const char* text : texts) {
    CUserRecord record(&db);
    // The serial number makes the names differ from the bare texts, so the deactivation by text
    // further down hits no user.
    record.SetName((std::string(text) + std::to_string(serial++)).c_str());
    record.SetEmail(text);
    record.SetDisplayName(text);
    record.flags = kUserActive;
    ASSERT_TRUE(db.WriteUser(0, &record)) << text;
    const int64_t uid = record.userId;
    EXPECT_EQ(db.AddAlias(uid, text, false), kUserOk) << text;
    // Adding the same alias again, now with the last argument true, is accepted and not reported
    // as a duplicate.
    EXPECT_EQ(db.AddAlias(uid, text, true), kUserOk) << text;
    CStringList list;
    list.AddCopy(text);
    EXPECT_EQ(db.UpdateWhitelist(uid, nullptr, &list), kUserOk) << text;
    CUserRecord* found = nullptr;
    EXPECT_EQ(db.FindUser(record.GetName(), &found, true), kUserOk) << text;
    db.ReleaseUser(&found);
    EXPECT_EQ(db.FindUserByEmail(text, &found, true), kUserOk) << text;
    db.ReleaseUser(&found);
    // The result is left open here, since a text such as "*" or "%" may match an earlier user or
    // none. The call only has to leave the tables whole.
    db.FindUserByAlias(text, &found, true, true, 0);
    db.ReleaseUser(&found);
    CStr alias;
    int kind = 0;
    db.FindAlias(text, &alias, &kind);
    CUserQuery* query = nullptr;
    db.QueryWhitelistUsers(text, text, text, &query);
    db.DeleteQuery(&query);
    db.QueryUsersWithAliases(text, true, &query);
    db.DeleteQuery(&query);
    db.RecordRoute(text, text, 1, 1);
    db.SetRoute(text, "*", 1);
    db.HasRoute(text, text, 1, "&");
    CStringList* read = nullptr;
    EXPECT_EQ(db.ListWhitelist(uid, &read), kUserOk);
    if (read != nullptr) {
      std::string lower = text;
      // Whitelist entries are stored in lower case, so the text is folded the same way before the
      // search. The cast matters because tolower is undefined for negative char values.
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_GE(read->Find(lower.c_str()), 0) << text;
    }
    delete read;
    // A null new list removes the entries of the old one.
    EXPECT_EQ(db.UpdateWhitelist(uid, &list, nullptr), kUserOk) << text;
    db.DeactivateUserByName(text);
    CStringList names;
    names.AddCopy(text);
    int count = 0;
    // The same list on both sides cancels out, so nobody is deactivated.
    EXPECT_TRUE(db.DeactivateUsersByName(&names, &names, &count));
  }
  db.CommitBatch();
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM sqlite_master WHERE type='table'"), 8);
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUsers"), int64_t(sizeof texts / sizeof texts[0]));
  // Every user is still active: no deactivation above named a stored user or got past the
  // exclusion list.
  EXPECT_EQ(db.CountActiveUsers(), int64_t(sizeof texts / sizeof texts[0]));
  EXPECT_EQ(TextOf(db, "PRAGMA integrity_check"), "ok");
}

TEST(UserDatabaseTest, DomainUserToAddress) {
  CStr address;
  // Backslash and slash both separate the domain from the user, and the two sides swap around the
  // @. Without a separator there is no domain and the answer is false.
  EXPECT_TRUE(CUserDatabase::DomainUserToAddress("corp\\ann", &address));
  EXPECT_STREQ(address.c_str(), "ann@corp");
  EXPECT_TRUE(CUserDatabase::DomainUserToAddress("corp/ann", &address));
  EXPECT_STREQ(address.c_str(), "ann@corp");
  EXPECT_FALSE(CUserDatabase::DomainUserToAddress("ann", &address));
}

// The record store to import (tests/fixtures/users/recordstore): an alias on
// a user without address (stored as "bob@*"), a deleted user, an LDAP user
// and a whitelist.
void MakeRecordStore(const std::string& folder) {
  // The target folder already exists, so the contents are copied into it and files of the same
  // name are replaced.
  std::filesystem::copy(
      std::string(VIRELOFT_FIXTURES) + "/users/recordstore", folder,
      std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
}

TEST(UserDatabaseImportTest, ImportsRecordStoreOnCreation) {
  TempDir dir;
  MakeRecordStore(dir.path());
  CUserDatabase db;
  // No import call is needed: creating the database under the store's name brings its users in.
  ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
  // The deleted user is skipped by the import, not carried over as inactive.
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUsers WHERE szUName='gone'"), 0);
  EXPECT_EQ(IntOf(db, "SELECT nUFlags FROM tabUsers WHERE szUName='lou'") & 0x20, 0x20);
  // The mask is compared with itself, so both of its bits must be set; a test for nonzero would
  // pass with one.
  EXPECT_EQ(IntOf(db, "SELECT nUFlags FROM tabUsers WHERE szUName='ann'") & 0x401, 0x401);
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUEA"), 2);
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabEA WHERE szEAEmail='bob@*'"), 1);
  for (int kind : {1, 2, 4}) {
    EXPECT_GE(IntOf(db, "SELECT count(*) FROM tabUAlias WHERE nAFlag=" + std::to_string(kind)), 1) << kind;
  }
  CUserRecord* record = nullptr;
  ASSERT_EQ(db.FindUser("ann", &record, true), kUserOk);
  EXPECT_STREQ(record->GetSetting("color"), "red");
  // The password field does not appear among the free settings, while an unknown field such as
  // color is kept there.
  EXPECT_EQ(record->GetSetting("p"), nullptr);
  db.ReleaseUser(&record);
  // The pattern "bob@*" made from the plain alias matches any domain, so this address leads to
  // bob.
  ASSERT_EQ(db.FindUserByAlias("bob@anything.test", &record, true, false, 0), kUserOk);
  EXPECT_STREQ(record->GetName(), "bob");
  db.ReleaseUser(&record);
}

TEST(UserDatabaseImportTest, FailedAliasRowIsLoggedAndCounted) {
  TempDir dir;
  MakeRecordStore(dir.path());
  // The schema is made by the first open; the import runs in the same
  // transaction, so the trigger goes in through a creation hook: a copy of
  // the store is imported into a database that already refuses one address.
  CaptureLog log;
  CUserDatabase db;
  db.SetLog(&log);
  // The other name keeps Open from importing the store, so the trigger can be set up first and the
  // loop below does the import by hand.
  ASSERT_EQ(db.Open(dir.path().c_str(), "fresh"), kUserOk);
  ASSERT_EQ(
      db.Run("CREATE TRIGGER refuse AFTER INSERT ON tabUAlias WHEN new.idUAEMail=(SELECT uidEA FROM tabEA "
             "WHERE szEAEmail='anne@example.com') BEGIN SELECT RAISE(ABORT,'refused'); END",
             {}),
      SQLITE_DONE);
  CUserStore store;
  ASSERT_EQ(store.Open(dir.path().c_str(), "users"), 0);
  int64_t id = 0;
  // The address row is made beforehand, so the trigger's inner SELECT has an id to compare with
  // the new alias row.
  ASSERT_TRUE(db.FindOrAddAddress("anne@example.com", &id));
  std::unique_ptr<CStoredUser> user(store.First());
  while (user != nullptr) {
    db.ImportStoredUser(user.get());
    // Next continues from the current user, so it is asked while that user still exists; reset
    // then frees it.
    CStoredUser* next = store.Next(user.get());
    user.reset(next);
  }
  // One refused alias counts as one failure, and the loop goes on with the remaining users.
  EXPECT_EQ(db.ImportFailures(), 1);
  bool named = false;
  for (const std::string& line : log.lines) {
    // The log line must name both the user and the address, so that the lost alias can be added
    // again by hand.
    named = named ||
            (line.find("ann") != std::string::npos && line.find("anne@example.com") != std::string::npos);
    // The stored password text must not appear in any logged line.
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  EXPECT_TRUE(named);
  // The refused alias costs only its own row: all three users and both whitelist entries are still
  // imported.
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUsers"), 3);
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUEA"), 2);
  EXPECT_EQ(IntOf(db, "SELECT count(*) FROM tabUAlias WHERE nAFlag=4"), 1);
}

}  // namespace
}  // namespace vireloft
