/*
 * Checks one user's record in memory: text fields held as name=value lines, plus counters, an
 * alias list and a whitelist derived from them. Encode writes the record to a buffer and rebuilds
 * the alias field on the way; Decode fills an empty record from such text. Flags such as changed
 * tell whether a record differs from what was loaded.
 */
#include "shared/mail/users/stored_user.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vireloft {
namespace {

// Counters are right-aligned to eight characters, and Encode puts them after the text fields.
const char kCounters[] = "Nspam=       5\nNnewspam=       0\nDspam=       0\nAspam=       0";

std::string Encoded(CStoredUser& user) {
  CStrBuf out;
  user.Encode(out);
  // The buffer may hold no data at all, and building a string from a null pointer is undefined,
  // hence the test.
  return out.data != nullptr ? std::string(out.data, size_t(out.length)) : std::string();
}

void DecodeText(CStoredUser& user, const std::string& text) {
  CStrBuf in;
  in.AppendBytes(int(text.size()), text.data());
  user.Decode(in);
}

TEST(StoredUserTest, EncodeWithoutAliasListEndsWithEmptyAlias) {
  CStoredUser user;
  user.SetField("u", "bob");
  user.SetField("e", "bob@example.com");
  user.spamCount = 5;
  EXPECT_EQ(Encoded(user), std::string("u=bob\ne=bob@example.com\n") + kCounters + "\nalias=");
}

TEST(StoredUserTest, AliasesAreRebuilt) {
  struct Case {
    const char* email;
    std::vector<const char*> aliases;
    const char* stored;
  };
  const Case cases[] = {
      {"bob@example.com", {"word", "bob@example.com", "*@spam.org"}, "word@example.com,*@spam.org"},
      {nullptr, {"plain"}, "plain@*"},
      {"bob@example.com", {"BOB@EXAMPLE.COM"}, ""},
      {"bob@example.com", {"x@other.net", "word"}, "x@other.net,word@example.com"},
  };
  for (const Case& c : cases) {
    CStoredUser user;
    user.SetField("u", "bob");
    if (c.email != nullptr) user.SetField("e", c.email);
    for (const char* alias : c.aliases) user.AddAlias(alias);
    // Called for its side effect: encoding is what rewrites the alias field.
    Encoded(user);
    EXPECT_STREQ(user.GetField("alias"), c.stored);
    EXPECT_TRUE(user.aliasesChanged);
  }
}

TEST(StoredUserTest, DecodeFieldsAndStatus) {
  CStoredUser user;
  // The blank line is skipped and the zero byte ends the text, so "tail" is not read and five
  // fields remain. The empty alias between the commas is dropped, and the address from e joins the
  // list as third.
  DecodeText(
      user, std::string("u=bob\r\n\r\nstatus=deleted\r\nNspam=  7\nalias=a@x,,b@y\ne=bob@z") + '\0' + "tail");
  EXPECT_EQ(user.FieldCount(), 5);
  EXPECT_FALSE(user.IsActive());
  EXPECT_EQ(user.GetFlags(), 0);
  EXPECT_EQ(user.spamCount, 7);
  EXPECT_EQ(user.AliasCount(), 3);
  EXPECT_STREQ(user.GetAliasAt(2), "bob@z");
  EXPECT_FALSE(user.changed);
  user.SetActive();
  EXPECT_TRUE(user.IsActive());
}

TEST(StoredUserTest, FieldLookup) {
  CStoredUser user;
  EXPECT_EQ(user.GetField("u"), nullptr);
  EXPECT_EQ(user.FieldCount(), 0);
  // The longer name goes in first, so a lookup of "u" that compared only a prefix would wrongly
  // find "us".
  user.SetField("us", "x");
  user.SetField("u", "bob");
  EXPECT_STREQ(user.GetField("U"), "bob");
  EXPECT_STREQ(user.GetField("us"), "x");
  user.changed = false;
  // Setting the value a field already has does not mark the record as changed.
  user.SetField("u", "bob");
  EXPECT_FALSE(user.changed);
  // Null stores an empty value and keeps the field, so its position stays valid.
  user.SetField("u", nullptr);
  EXPECT_STREQ(user.GetField("u"), "");
  EXPECT_TRUE(user.changed);
  int nameLength = -1;
  // The answer is the whole line, and nameLength tells where the name ends: 2 for "us=x".
  EXPECT_STREQ(user.GetFieldAt(0, &nameLength), "us=x");
  EXPECT_EQ(nameLength, 2);
  EXPECT_EQ(user.GetFieldAt(5, &nameLength), nullptr);
  EXPECT_STREQ(user.GetFieldValueAt(1), "");
  user.SetField("logintime", "1700000000");
  EXPECT_EQ(user.GetLongField("logintime"), 1700000000L);
  EXPECT_EQ(user.GetIntField("missing"), 0);
}

TEST(StoredUserTest, KeysDirectoryKindAndWhitelist) {
  struct Case {
    const char* password;
    int kind;
  };
  const Case kinds[] = {{"$activedir$x", 1}, {"$ldap$y", 2}, {"secret", 0}, {nullptr, 0}};
  for (const Case& c : kinds) {
    CStoredUser user;
    if (c.password != nullptr) user.SetField("p", c.password);
    EXPECT_EQ(user.DirectoryKind(), c.kind);
  }
  CStoredUser user;
  user.SetField("u", "bob");
  // With this set the key comes from the address, which is missing here, so there is no key text
  // and the length is 0.
  user.keyByEmail = true;
  EXPECT_EQ(user.KeyText(0), nullptr);
  EXPECT_EQ(user.KeyLength(0), 0);
  user.keyByEmail = false;
  EXPECT_EQ(user.KeyLength(0), 3);
  // A list of nothing but commas counts as no whitelist, and the answer is null, not an empty
  // list.
  user.SetField("spamwlist", ",,,");
  EXPECT_EQ(user.GetWhitelist(), nullptr);
  EXPECT_EQ(user.WhitelistCount(), 0);
  CStoredUser listed;
  listed.SetField("spamwlist", "*@Good.com,,friend@x.org");
  EXPECT_EQ(listed.WhitelistCount(), 2);
  EXPECT_GE(listed.GetWhitelist()->Match("someone@good.com"), 0);
}

}  // namespace
}  // namespace vireloft
