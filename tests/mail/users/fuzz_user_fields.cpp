// User settings from the input: as a settings blob through LoadFields,
// GetSetting, ToText and GetFieldsText (whose XML must parse); as names and
// values through SetSetting, WriteUser and a reload, which must give back
// what was accepted; and as texts of every user selection, each of which
// must prepare as exactly one statement.
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/xml/xml_document.h"
#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_query.h"
#include "shared/mail/users/user_record.h"
#include "tests/testutil/fuzz_scratch.h"

namespace {

using namespace vireloft;  // NOLINT

// Two users share one database: blobUser receives raw settings blobs, valueUser receives names and
// values through SetSetting. Both blobs are overwritten for each input that is run, so one fixture
// can serve the whole process.
struct Fixture {
  Fixture() {
    folder = testing::FuzzScratchFolder("fuzz_user_fields");
    if (db.Open(folder.c_str(), "users") != kUserOk) __builtin_trap();
    blobUser = AddUser("blob");
    valueUser = AddUser("values");
  }
  int64_t AddUser(const char* name) {
    CUserRecord record(&db);
    record.SetName(name);
    record.SetEmail((std::string(name) + "@example.com").c_str());
    record.flags = kUserActive;
    // An id of 0 makes WriteUser add a user, and the new id is then in the record.
    if (!db.WriteUser(0, &record)) __builtin_trap();
    return record.userId;
  }
  std::string folder;
  CUserDatabase db;
  int64_t blobUser = 0;
  int64_t valueUser = 0;
};

std::string g_folder;

// rmdir removes only an empty folder, so the database and its journal go first.
void RemoveScratch() {
  for (const char* name : {"/users.db", "/users.db-journal"}) std::remove((g_folder + name).c_str());
  rmdir(g_folder.c_str());
}

// Builds the fixture at the first input and never deletes it. The folder name is copied to
// g_folder because an atexit handler takes no argument.
Fixture& Shared() {
  static Fixture* fixture = [] {
    auto* made = new Fixture();
    g_folder = made->folder;
    std::atexit(RemoveScratch);
    return made;
  }();
  return *fixture;
}

// Names that the round trip of names and values leaves out. For p, GetSetting must give null, so a
// value that was set could not be compared.
bool IsMemberName(const std::string& name) {
  for (const char* special :
       {"spamwlist", "alias", "fwddeliver", "fwd", "d", "p", "u", "e", "ip", "logintime"}) {
    if (name == special) return true;
  }
  return false;
}

// Compiles the text without running it. Input that breaks out of its quotes leaves either a syntax
// error or more text after the first statement, and tail points at that rest. A text with no
// statement in it gives SQLITE_OK with a null statement, which also fails.
void CheckOneStatement(CSqlDatabase* database, const CStr& sql) {
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int code = sqlite3_prepare_v2(database->Handle(), sql.c_str(), sql.length, &statement, &tail);
  bool one = code == SQLITE_OK && statement != nullptr && (tail == nullptr || *tail == '\0');
  sqlite3_finalize(statement);
  if (!one) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  Fixture& f = Shared();
  CUserDatabase& db = f.db;
  const char* bytes = reinterpret_cast<const char*>(data);

  // 1. The input as a settings blob.
  if (db.Run("UPDATE tabFields SET acBlob=? WHERE uidF=(SELECT idUFields FROM tabUsers WHERE uidU=?)",
             {UserSqlValue(bytes, int(size)), f.blobUser}) != SQLITE_DONE) {
    __builtin_trap();
  }
  CUserRecord* record = nullptr;
  if (db.FindUserById(f.blobUser, &record, false) != kUserOk) __builtin_trap();
  record->LoadFields();
  for (const char* name : {"a",     "alias",     "spamalias", "e",          "u",      "p",     "d",
                           "ip",    "logintime", "spamwlist", "spamreview", "Dspam",  "Aspam", "Nnewspam",
                           "Nspam", "mboxquota", "fwd",       "fwddeliver", "ACTION", "m"}) {
    const char* value = record->GetSetting(name);
    // Whatever the blob holds, the p setting must not be readable through GetSetting.
    if (std::strcmp(name, "p") == 0 && value != nullptr) __builtin_trap();
  }
  CStrBuf text;
  record->ToText(text);
  db.ReleaseUser(&record);
  CUserQuery query(&db);
  query.SelectById(f.blobUser, false);
  if (query.Run() != SQLITE_ROW) __builtin_trap();
  CStrBuf xml;
  // The wrapper gives the parser a single root element around whatever GetFieldsText appends.
  xml.Append("<r>");
  if (!query.GetFieldsText(xml, true)) __builtin_trap();
  xml.Append("</r>");
  query.Close();
  CXmlDocument document;
  if (document.Parse(xml) != 0) __builtin_trap();

  // 2. The input as names and values: pieces split at 0x01, in pairs.
  std::vector<std::string> pieces;
  std::string whole(bytes, size);
  size_t start = 0;
  while (start <= whole.size() && pieces.size() < 40) {
    size_t end = whole.find('\x01', start);
    if (end == std::string::npos) end = whole.size();
    std::string piece = whole.substr(start, end - start);
    // SetSetting takes C strings, so a piece ends at its first zero byte; without one, find
    // returns npos and the whole piece stays. Input a, 0x01, b, 0x01, c gives three pieces, and c,
    // having no partner, is not used below.
    pieces.push_back(piece.substr(0, piece.find('\0')));
    start = end + 1;
  }
  // Settings stored for the previous input must not show up in this one.
  if (db.Run("UPDATE tabFields SET acBlob=? WHERE uidF=(SELECT idUFields FROM tabUsers WHERE uidU=?)",
             {UserSqlValue("", 0), f.valueUser}) != SQLITE_DONE) {
    __builtin_trap();
  }
  if (db.FindUserById(f.valueUser, &record, false) != kUserOk) __builtin_trap();
  std::vector<std::pair<std::string, std::string>> accepted;
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
    const std::string& name = pieces[i];
    const std::string& value = pieces[i + 1];
    if (IsMemberName(name)) continue;
    // A refused pair is no failure; it is just not expected back.
    if (!record->SetSetting(name.c_str(), value.c_str())) continue;
    bool replaced = false;
    for (auto& entry : accepted) {
      // Names match without regard to case, so Foo=1 followed by foo=2 must leave one setting with
      // the value 2.
      if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) {
        entry.second = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) accepted.emplace_back(name, value);
  }
  if (!db.WriteUser(record->userId, record)) __builtin_trap();
  db.ReleaseUser(&record);
  if (db.FindUserById(f.valueUser, &record, false) != kUserOk) __builtin_trap();
  for (const auto& entry : accepted) {
    const char* value = record->GetSetting(entry.first.c_str());
    if (value == nullptr || entry.second != value) __builtin_trap();
  }
  db.ReleaseUser(&record);

  // 3. The input as the texts of every selection.
  std::string textValue = whole.substr(0, whole.find('\0'));
  const char* t = textValue.c_str();
  CUserQuery selection(&db);
  CSqlDatabase* database = db.Database();
  // The same object serves every selection, so each Select call must replace the text of the one
  // before; leftover SQL would fail the check.
  selection.SelectByEmail(t, true);
  CheckOneStatement(database, selection);
  selection.SelectByName(t, false);
  CheckOneStatement(database, selection);
  selection.SelectIdByName(t, true);
  CheckOneStatement(database, selection);
  selection.SelectByAliasPattern(t, true, true, 0x10);
  CheckOneStatement(database, selection);
  selection.SelectWhitelistUsers(t, t, t);
  CheckOneStatement(database, selection);
  selection.SelectUsersWithAliases(t, true);
  CheckOneStatement(database, selection);
  db.CommitBatch();
  return 0;
}
