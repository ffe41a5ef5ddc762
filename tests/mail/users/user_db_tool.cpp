// Drives the user database for the Python checks:
//   user_db_tool random <folder> <seed> <operations> <oplog> <answers>
//     a seeded random run of user, alias, whitelist and route operations;
//     the route operations go to oplog, and ListRoutes and HasRoute answers
//     for every flag and operator to answers, for route_model.py.
//   user_db_tool makestore <folder> <users>
//     a record store of that many users (with aliases and whitelists).
//   user_db_tool fixture <folder>
//     the record store of tests/fixtures/users/recordstore.
//   user_db_tool open <folder>
//     opens (creating and importing) <folder>/users.db.
//   user_db_tool secrets <folder>
//     writes, finds and imports users whose passwords hold "pw-secret-".
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "shared/base/sql/sql_database.h"
#include "shared/core/log/sql_trace_log.h"
#include "shared/mail/users/stored_user.h"
#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_record.h"
#include "shared/mail/users/user_store.h"

namespace vireloft {
namespace {

// The draws below pick from these two arrays with % 7 and % 9, so a changed array length needs the
// same change in each modulus.
const int kFlagChoices[] = {1, 2, 3, 257, 258, 0x201, 0x401};
const char* const kOperators[] = {"&=", "&", "&=0", "=", "!=", "<", "<=", ">", ">="};

std::string PoolAddress(std::mt19937& random, int poolSize) {
  int n = int(random() % uint32_t(poolSize));
  std::string address = "user" + std::to_string(n) + "@Host" + std::to_string(n % 7) + ".example";
  return address;
}

// A route side as the mail processor may give it: bare, padded, with a
// display part, empty, or (for SetRoute) "*".
std::string RouteSide(std::mt19937& random, bool allowStar, std::string* bare) {
  // Kind and address are both drawn on every call, even when the address is then dropped, so each
  // call uses up two numbers. bare receives the form that goes into the log, while the return
  // value goes to the database.
  int kind = int(random() % 10);
  std::string address = PoolAddress(random, 40);
  *bare = address;
  if (kind == 0) {
    bare->clear();
    return "";
  }
  // Without allowStar, kind 1 falls through to the plain address at the end.
  if (kind == 1 && allowStar) {
    *bare = "*";
    return "*";
  }
  // The padded form holds a tab, which would split a field of the tab-separated log. This is one
  // reason why the log gets bare instead.
  if (kind == 2) return "  " + address + "\t";
  if (kind == 3) return address + " \"Some One\"";
  return address;
}

// Runs the operations on one database, logs the route operations with their results, then asks the
// questions. The log holds the values really drawn, so its reader need not replay the generator.
// Returns 2 when the database or an output file does not open.
int RandomRun(const char* folder, uint32_t seed, int operations, const char* opLogPath,
              const char* answersPath) {
  CUserDatabase db;
  if (db.Open(folder, "users") != kUserOk) return 2;
  // The back-dating below moves routes by 40 days, well past these 10.
  db.outboundRetentionDays = 10;
  FILE* opLog = std::fopen(opLogPath, "w");
  if (opLog == nullptr) return 2;
  std::mt19937 random(seed);
  // Ids of the users written and not deleted since; the other operations pick their user here.
  std::vector<int64_t> users;
  int serial = 0;
  db.BeginBatch();
  for (int i = 0; i < operations; ++i) {
    // Out of 100: 10 new users, 8 address changes, 8 added aliases, 4 alias deletions, 8 whitelist
    // updates, 3 user deletions, 39 recorded routes, 12 set routes, 5 back-datings and 3 vacuums.
    int op = int(random() % 100);
    // The empty check must stay in this first branch: the later ones take random() % users.size(),
    // which would divide by zero without a user.
    if (op < 10 || users.empty()) {
      CUserRecord record(&db);
      record.SetName(("u" + std::to_string(serial++)).c_str());
      record.SetEmail(PoolAddress(random, 60).c_str());
      record.flags = kUserActive;
      // Only a user that was written gets into the list. The serial number keeps names distinct,
      // while addresses from the pool may repeat.
      if (db.WriteUser(0, &record)) users.push_back(record.userId);
    } else if (op < 18) {
      CUserRecord* record = nullptr;
      if (db.FindUserById(users[random() % users.size()], &record, false) == kUserOk) {
        record->SetEmail(PoolAddress(random, 60).c_str());
        db.SaveUser(record);
      }
      db.ReleaseUser(&record);
    } else if (op < 26) {
      db.AddAlias(users[random() % users.size()], PoolAddress(random, 60).c_str(), random() % 3 == 0);
    } else if (op < 30) {
      db.DeleteAliases(users[random() % users.size()], true, random() % 2 == 0);
    } else if (op < 38) {
      CStringList oldList;
      CStringList newList;
      // Each list gets 0 to 2 addresses from the same pool, so an update may add, remove, keep or
      // change nothing.
      for (int k = int(random() % 3); k > 0; --k) oldList.AddCopy(PoolAddress(random, 60).c_str());
      for (int k = int(random() % 3); k > 0; --k) newList.AddCopy(PoolAddress(random, 60).c_str());
      db.UpdateWhitelist(users[random() % users.size()], &oldList, &newList);
    } else if (op < 41) {
      size_t index = random() % users.size();
      // The row is deleted by plain SQL, and the id must leave the list too, or later operations
      // would pick a user that is gone.
      db.Run("DELETE FROM tabUsers WHERE uidU=?", {users[index]});
      users.erase(users.begin() + long(index));
    } else if (op < 80) {
      std::string fromBare;
      std::string toBare;
      std::string from = RouteSide(random, false, &fromBare);
      std::string to = RouteSide(random, false, &toBare);
      int flags = kFlagChoices[random() % 7];
      int64_t size = int64_t(random() % 5000);
      int result = db.RecordRoute(from.c_str(), to.c_str(), size, flags);
      std::fprintf(opLog, "R\t%s\t%s\t%" PRId64 "\t%d\t%d\n", fromBare.c_str(), toBare.c_str(), size, flags,
                   result);
    } else if (op < 92) {
      std::string fromBare;
      std::string toBare;
      std::string from = RouteSide(random, true, &fromBare);
      std::string to = RouteSide(random, true, &toBare);
      // Half of the calls use 256 alone, a value that RecordRoute is never given here.
      int flags = random() % 2 == 0 ? 256 : kFlagChoices[random() % 7];
      int result = db.SetRoute(from.c_str(), to.c_str(), flags);
      std::fprintf(opLog, "S\t%s\t%s\t%d\t%d\n", fromBare.c_str(), toBare.c_str(), flags, result);
    } else if (op < 97) {
      // Back-date every route of one sender by 40 days.
      std::string sender = PoolAddress(random, 40);
      std::string lower;
      for (char c : sender) lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      db.Run(
          "UPDATE tabRouteStats SET nRLastUsed=nRLastUsed-40*86400 WHERE idRFrom=(SELECT uidEA FROM tabEA "
          "WHERE "
          "szEAEmail=?)",
          {lower.c_str()});
      std::fprintf(opLog, "B\t%s\n", lower.c_str());
    } else {
      int result = db.VacuumRoutes(nullptr);
      std::fprintf(opLog, "V\t%d\n", result);
      // Begins a batch again after the vacuum, so that the operations up to the next vacuum or the
      // final CommitBatch run in one.
      db.BeginBatch();
    }
  }
  db.CommitBatch();
  std::fclose(opLog);

  FILE* answers = std::fopen(answersPath, "w");
  if (answers == nullptr) return 2;
  // Asks for 0 as well, which no logged operation uses as its flags.
  for (int flags : {0, 1, 2, 3, 257, 258, 0x201, 0x401}) {
    CStringList senders;
    CStringList recipients;
    int result = db.ListRoutes(flags, &senders, &recipients);
    std::fprintf(answers, "L\t%d\t%d", flags, result);
    // Reads both lists by the same index, so it relies on ListRoutes adding sender and recipient
    // in pairs.
    for (int i = 0; i < senders.count; ++i)
      std::fprintf(answers, "\t%s>%s", senders.GetAt(i), recipients.GetAt(i));
    std::fprintf(answers, "\n");
    CStringList only;
    // Without a sender list only recipients are asked for; these go to a T line of their own,
    // apart from the pairs of the L line.
    result = db.ListRoutes(flags, nullptr, &only);
    std::fprintf(answers, "T\t%d\t%d", flags, result);
    for (int i = 0; i < only.count; ++i) std::fprintf(answers, "\t%s", only.GetAt(i));
    std::fprintf(answers, "\n");
  }
  // A generator of its own keeps the questions independent of how many numbers the operations used
  // up.
  std::mt19937 pick(seed + 1);
  for (int i = 0; i < 300; ++i) {
    // Of the 300 questions, 60 have no sender, 43 no recipient and 9 neither, as at i = 35. An
    // empty side draws no number from the generator.
    std::string from = i % 5 == 0 ? std::string() : PoolAddress(pick, 40);
    std::string to = i % 7 == 0 ? std::string() : PoolAddress(pick, 40);
    int flags = i % 11 == 0 ? 0 : kFlagChoices[pick() % 7];
    const char* op = kOperators[pick() % 9];
    bool has = db.HasRoute(from.c_str(), to.c_str(), flags, op);
    std::fprintf(answers, "H\t%s\t%s\t%d\t%s\t%d\n", from.c_str(), to.c_str(), flags, op, has ? 1 : 0);
  }
  std::fclose(answers);
  return 0;
}

// Fills a record store through CUserStore alone, without opening the database. AddUser takes the
// user over, so the loop deletes nothing.
int MakeStore(const char* folder, int count) {
  CUserStore store;
  if (store.Open(folder, "users") != 0) return 2;
  for (int i = 0; i < count; ++i) {
    auto* user = new CStoredUser();
    std::string name = "user" + std::to_string(i);
    user->SetField("u", name.c_str());
    user->SetField("p", ("pw-secret-" + std::to_string(i)).c_str());
    user->SetField("e", (name + "@example.com").c_str());
    user->AddAlias((name + "@alias.example").c_str());
    user->AddAlias((name + "@other.example").c_str());
    // At most 50 different friends exist, so user3 and user53 share one whitelist address.
    user->SetField("spamwlist", ("friend" + std::to_string(i % 50) + "@else.example").c_str());
    user->SetField("color", i % 2 == 0 ? "red" : "blue");
    user->SetActive();
    if (!store.AddUser(user)) return 2;
  }
  return store.Flush() ? 0 : 2;
}

// The import fixture: aliases on a user without address (stored as
// "bob@*"), a deleted user, an LDAP user and a whitelist.
int MakeFixture(const char* folder) {
  CUserStore store;
  if (store.Open(folder, "users") != 0) return 2;
  // "alias" goes through AddAlias, so a user can be given several; any other name is set as a
  // field.
  auto add = [&store](std::vector<std::pair<const char*, const char*>> fields) {
    auto* user = new CStoredUser();
    for (auto& field : fields) {
      if (std::string(field.first) == "alias") {
        user->AddAlias(field.second);
      } else {
        user->SetField(field.first, field.second);
      }
    }
    user->SetActive();
    return store.AddUser(user);
  };
  // The chain stops at the first user that is refused, and ok then makes the function return 2.
  bool ok = add({{"u", "ann"},
                 {"p", "secret-ann"},
                 {"e", "ann@example.com"},
                 {"alias", "anne@example.com"},
                 {"spamalias", "spam-ann@example.com"},
                 {"spamwlist", "friend@else.test,boss@else.test"},
                 {"color", "red"},
                 {"spamreview", "User"}}) &&
            add({{"u", "bob"}, {"p", "secret-bob"}, {"alias", "bob"}}) &&
            add({{"u", "lou"}, {"p", "$ldap$cn=lou"}, {"e", "lou@example.com"}}) &&
            add({{"u", "gone"}, {"p", "secret-gone"}, {"e", "gone@example.com"}});
  // This user was added only to be deleted, so that the store holds a deleted record and not just
  // a missing one. LoadUser hands over a user that the caller must free.
  std::unique_ptr<CStoredUser> gone(store.LoadUser("gone", true));
  ok = ok && gone != nullptr && store.DeleteUser(gone.get());
  return ok && store.Flush() ? 0 : 2;
}

// Returns 3 for a failed open, so a caller can tell it from the 2 of the store builders.
int OpenOnly(const char* folder) {
  CUserDatabase db;
  return db.Open(folder, "users") == kUserOk ? 0 : 3;
}

int Secrets(const char* folder) {
  // Installed before any database is opened, so that the statements of opening and importing are
  // traced as well.
  InstallSqlTraceLog();
  // The store object is gone when MakeStore returns, so its files are closed before Open imports
  // them. With 20 users, user3, user5 and user7 below all exist.
  if (MakeStore(folder, 20) != 0) return 2;
  CUserDatabase db;
  if (db.Open(folder, "users") != kUserOk) return 3;
  CUserRecord record(&db);
  record.SetName("writer");
  record.SetEmail("writer@example.com");
  record.SetPassword("pw-secret-writer");
  record.flags = kUserActive;
  if (!db.WriteUser(0, &record)) return 4;
  record.SetPassword("pw-secret-changed");
  if (!db.SaveUser(&record)) return 4;
  CUserRecord* found = nullptr;
  // By name, by imported name, by address and a miss. The results are not checked, because the
  // point is to run the statements; found is released after each round before it is used again.
  for (const char* name : {"writer", "user3", "user7@example.com", "nobody"}) {
    db.FindUser(name, &found, true);
    db.ReleaseUser(&found);
  }
  auto user = db.FindHttpUser("user5");
  return user ? 0 : 5;
}

}  // namespace
}  // namespace vireloft

// argc counts the program name too, so "random" needs 7. A known mode with too few arguments also
// ends at the usage text with 1, a status no mode returns. atoi turns text that is no number into
// 0, which gives a run without operations or an empty store.
int main(int argc, char** argv) {
  using namespace vireloft;  // NOLINT
  if (argc >= 7 && std::string(argv[1]) == "random") {
    return RandomRun(argv[2], uint32_t(std::strtoul(argv[3], nullptr, 10)), std::atoi(argv[4]), argv[5],
                     argv[6]);
  }
  if (argc >= 4 && std::string(argv[1]) == "makestore") return MakeStore(argv[2], std::atoi(argv[3]));
  if (argc >= 3 && std::string(argv[1]) == "fixture") return MakeFixture(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "open") return OpenOnly(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "secrets") return Secrets(argv[2]);
  std::fprintf(stderr, "usage: user_db_tool random|makestore|open|secrets ...\n");
  return 1;
}
