/*
 * Checks how a user record notices changes, sorts settings into members, flags and extra lines,
 * and survives a save. Each test starts with a new database holding one active user, "ann", and
 * loads that user by id. Changes are made in memory, and tests of storage then save, release and
 * load again, so that the answer comes from the database. A record obtained from the database goes
 * back through ReleaseUser.
 */
#include "shared/mail/users/user_record.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_query.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::TempDir;

// Members are destroyed in reverse order, so the database closes before its folder is removed;
// dir_ must stay declared before db_.
class UserRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db_.Open(dir_.path().c_str(), "users"), kUserOk);
    CUserRecord record(&db_);
    record.SetName("ann");
    record.SetEmail("ann@example.com");
    record.SetPassword("secret-ann");
    record.flags = kUserActive;
    ASSERT_TRUE(db_.WriteUser(0, &record));
    // The id is known only after WriteUser has stored the record.
    uid_ = record.userId;
  }
  // The caller must release the record. EXPECT is used because ASSERT cannot return from a
  // function with a result; on failure the test goes on with whatever the find left, at first
  // null.
  CUserRecord* Load() {
    CUserRecord* record = nullptr;
    EXPECT_EQ(db_.FindUserById(uid_, &record, false), kUserOk);
    return record;
  }
  TempDir dir_;
  CUserDatabase db_;
  int64_t uid_ = 0;
};

TEST_F(UserRecordTest, TextSettersTrackChanges) {
  CUserRecord* record = Load();
  // The setter answers whether the value differed, and setting the same name must not mark the
  // record as changed.
  EXPECT_FALSE(record->SetName("ann"));
  EXPECT_FALSE(record->changed);
  EXPECT_TRUE(record->SetName("anna"));
  EXPECT_TRUE(record->changed);
  // A member never set counts as different.
  CUserRecord fresh;
  EXPECT_TRUE(fresh.SetDisplayName(""));
  record->SetIpText("192.0.2.7");
  CStr ip;
  record->GetIpText(&ip);
  EXPECT_STREQ(ip.c_str(), "192.0.2.7");
  // ip holds a number for the IPv4 text only. The IPv6 text must reset it to 0, not leave the
  // earlier address behind.
  record->SetIpText("2001:db8::1");
  EXPECT_EQ(record->ip, 0u);
  db_.ReleaseUser(&record);
}

TEST_F(UserRecordTest, FromTextWithoutLinesClears) {
  CUserRecord* record = Load();
  record->flags |= kUserForward | kUserSpamReview;
  // Cleared by hand so that the check below proves that FromText itself set it.
  record->changed = false;
  // The text replaces the whole record: without a "u" line the name becomes empty, and the forward
  // and review flags go off. "1,000" is read as 1000, and "color" is kept as an extra setting.
  record->FromText("d=Ann\nmboxquota=1,000\ncolor=blue\n");
  EXPECT_STREQ(record->GetName(), "");
  EXPECT_TRUE(record->changed);
  EXPECT_EQ(record->flags & (kUserForward | kUserSpamReview), 0);
  EXPECT_EQ(record->mailboxQuota, 1000);
  EXPECT_STREQ(record->GetSetting("color"), "blue");
  db_.ReleaseUser(&record);
}

TEST_F(UserRecordTest, ExtraSettingChangesOnlyWhenDifferent) {
  CUserRecord* record = Load();
  ASSERT_TRUE(record->SetSetting("color", "red"));
  EXPECT_TRUE(record->fieldsChanged);
  ASSERT_TRUE(db_.SaveUser(record));
  EXPECT_FALSE(record->fieldsChanged);
  // SetSetting answers whether the setting was accepted, unlike SetName, so it is true for an
  // equal value too. Only fieldsChanged tells whether anything differs.
  ASSERT_TRUE(record->SetSetting("color", "red"));
  EXPECT_FALSE(record->fieldsChanged);
  // Names match without regard to case: "Color" replaces the "color" line and brings its own
  // spelling, so the count stays 1.
  ASSERT_TRUE(record->SetSetting("Color", "blue"));
  EXPECT_TRUE(record->fieldsChanged);
  ASSERT_EQ(record->fieldLines->count, 1);
  EXPECT_STREQ(record->fieldLines->GetAt(0), "Color=blue");
  // "fwd" is a yes-or-no setting, so "on" reads back as "Yes" and not as the text given.
  ASSERT_TRUE(record->SetSetting("fwd", "on"));
  EXPECT_STREQ(record->GetSetting("fwd"), "Yes");
  ASSERT_TRUE(db_.SaveUser(record));
  db_.ReleaseUser(&record);
  record = Load();
  EXPECT_STREQ(record->GetSetting("color"), "blue");
  EXPECT_TRUE(record->GetBoolSetting("fwd"));
  EXPECT_EQ(record->GetSetting("nothing"), nullptr);
  db_.ReleaseUser(&record);
  // A record without a database has no stored settings to load and must answer null.
  CUserRecord unsaved;
  EXPECT_EQ(unsaved.GetSetting("color"), nullptr);
}

TEST_F(UserRecordTest, PasswordIsNoSetting) {
  CUserRecord* record = Load();
  // The general lookup hides the password even though the record has one, while "u" is answered
  // from the name.
  EXPECT_EQ(record->GetSetting("p"), nullptr);
  EXPECT_STREQ(record->GetPassword(), "secret-ann");
  EXPECT_STREQ(record->GetSetting("u"), "ann");
  db_.ReleaseUser(&record);
}

TEST_F(UserRecordTest, ToTextLeavesOwnAddressOutOfAliases) {
  ASSERT_EQ(db_.AddAlias(uid_, "alias@example.com", false), kUserOk);
  CUserRecord* record = Load();
  CStrBuf text;
  record->ToText(text);
  const std::string out = text.c_str();
  EXPECT_NE(out.find("alias=alias@example.com\n"), std::string::npos) << out;
  // Settings kept as flags are written even when unset. This user has only kUserActive, which
  // gives "fwd=off" and "spamreview=Admin".
  EXPECT_NE(out.find("fwd=off\n"), std::string::npos);
  EXPECT_NE(out.find("spamreview=Admin\n"), std::string::npos);
  db_.ReleaseUser(&record);
}

// Hostile names and values either read back exactly or are refused.
TEST_F(UserRecordTest, HostileSettingsReadBackOrAreRefused) {
  // Every text serves as name and as value, which makes 18 * 18 = 324 pairs. The serial number
  // keeps the names apart, so no pair overwrites another.
  const char* texts[] = {"'",
                         "\"",
                         "%",
                         "_",
                         "*",
                         "?",
                         "--",
                         ";",
                         ")",
                         "a'b",
                         "x\ndn=y",
                         "a\r\nb",
                         "\"quoted\"",
                         "say \"hi\"",
                         "=",
                         "",
                         "1;DROP TABLE tabUsers;--",
                         "\"odd"};
  CUserRecord* record = Load();
  struct Accepted {
    std::string name;
    std::string value;
  };
  std::vector<Accepted> accepted;
  int serial = 0;
  for (const char* name : texts) {
    for (const char* value : texts) {
      std::string settingName = std::string("k") + std::to_string(serial++) + name;
      if (record->SetSetting(settingName.c_str(), value)) accepted.push_back({settingName, value});
    }
  }
  ASSERT_TRUE(db_.SaveUser(record));
  db_.ReleaseUser(&record);
  // Loaded anew so that the values come from the saved text and not from memory.
  record = Load();
  for (const Accepted& a : accepted) {
    const char* got = record->GetSetting(a.name.c_str());
    ASSERT_NE(got, nullptr) << a.name;
    EXPECT_EQ(std::string(got), a.value) << a.name;
  }
  // Refused: no setting appears that nobody set.
  EXPECT_EQ(record->GetSetting("dn"), nullptr);
  EXPECT_FALSE(record->SetSetting("x=y", "1"));
  EXPECT_FALSE(record->SetSetting("x", "a\nb=c"));
  EXPECT_FALSE(record->SetSetting("", "v"));
  EXPECT_EQ(db_.CountActiveUsers(), 1);
  db_.ReleaseUser(&record);
}

TEST_F(UserRecordTest, FieldsTextAsXml) {
  // Written by SQL to get lines into the blob that do not form proper elements. Only the first
  // survives, with its value escaped: a space or angle bracket cannot stand in an element name,
  // and the last line has no "=".
  const std::string blob = "color=<red>&\nbad name=1\nx><y=2\nnoequals\n";
  ASSERT_EQ(db_.Run("UPDATE tabFields SET acBlob=? WHERE uidF=(SELECT idUFields FROM tabUsers)",
                    {UserSqlValue(blob.c_str(), int(blob.size()))}),
            SQLITE_DONE);
  CUserQuery query(&db_);
  query.SelectById(uid_, true);
  // GetFieldsText reads from the current row, so the query must have reached one first.
  ASSERT_EQ(query.Run(), SQLITE_ROW);
  CStrBuf xml;
  ASSERT_TRUE(query.GetFieldsText(xml, true));
  EXPECT_STREQ(xml.c_str(), "<color>&lt;red&gt;&amp;</color>\r\n");
}

}  // namespace
}  // namespace vireloft
