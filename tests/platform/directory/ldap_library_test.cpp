/*
 * Checks that libldap is loaded at run time into a table of functions, and that a missing library
 * leads to error codes and texts. Ldap() gives the table or null, and CLdapConnection passes the
 * reason on. The library's name is shared by the whole process, so tests change it only through
 * WithoutLibldap, which sets it back when it ends.
 */
#include "shared/platform/directory/ldap_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/platform/directory/ldap_connection.h"

namespace vireloft::platform {
namespace {

constexpr const char* kAbsentLibrary = "libvireloft-absent.so.9";

// Points the directory code at a library that does not exist, and back at
// libldap when the test ends.
class WithoutLibldap {
 public:
  // A table loaded by an earlier test no longer counts after this: Ldap() answers null.
  WithoutLibldap() { SetLdapLibraryForTest(kAbsentLibrary); }
  ~WithoutLibldap() { SetLdapLibraryForTest(nullptr); }
  // A copy's destructor would set the name back while the original is still in use.
  WithoutLibldap(const WithoutLibldap&) = delete;
  WithoutLibldap& operator=(const WithoutLibldap&) = delete;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// This test binary does not link libldap: the table is all it has.
TEST(LdapLibrary, LoadsAtTheFirstDirectoryCall) {
  const LdapFunctions* ldap = Ldap();
  ASSERT_NE(ldap, nullptr) << LdapLoadError();
  EXPECT_EQ(LdapLoadError(), "");
  EXPECT_STREQ(ldap->ldap_err2string(LDAP_SUCCESS), "Success");
  EXPECT_EQ(LdapResultText(LDAP_NO_SUCH_OBJECT), "No such object");
  // liblber's functions come through libldap.
  std::string text = "cookie";
  // Points into text without a copy, so text must outlive it. The duplicate is freed with the
  // library's own function.
  berval in{text.size(), text.data()};
  berval* copy = ldap->ber_bvdup(&in);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy->bv_val, copy->bv_len), "cookie");
  ldap->ber_bvfree(copy);
  EXPECT_EQ(Ldap(), ldap);
}

TEST(LdapLibrary, WithoutLibldapEveryCallFailsWithTheReason) {
  WithoutLibldap absent;
  EXPECT_EQ(Ldap(), nullptr);
  EXPECT_TRUE(Contains(LdapLoadError(), kAbsentLibrary)) << LdapLoadError();
  // Even the success code has no text of its own, as the texts come from the library.
  EXPECT_TRUE(Contains(LdapResultText(LDAP_SUCCESS), "directory library not available"));

  CLdapConnection connection;
  EXPECT_EQ(connection.Open("ldap://127.0.0.1:389"), kLdapLibraryMissing);
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_EQ(connection.LastResult(), kLdapLibraryMissing);
  EXPECT_TRUE(Contains(connection.LastText(), kAbsentLibrary)) << connection.LastText();

  std::vector<LdapEntry> entries;
  // Open alone returns kLdapLibraryMissing. Later calls find no connection, yet LastText keeps the
  // reason.
  EXPECT_EQ(connection.Bind("cn=admin", "secret"), LDAP_CONNECT_ERROR);
  EXPECT_EQ(connection.Search("dc=test", LDAP_SCOPE_SUBTREE, "(cn=*)", {}, &entries), LDAP_CONNECT_ERROR);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(connection.Modify("cn=a", {}), LDAP_CONNECT_ERROR);
  EXPECT_EQ(connection.Add("cn=a", {}), LDAP_CONNECT_ERROR);
  EXPECT_EQ(connection.Delete("cn=a"), LDAP_CONNECT_ERROR);
  EXPECT_EQ(connection.SetPassword("cn=a", "new"), LDAP_CONNECT_ERROR);
  EXPECT_EQ(connection.WaitUnsolicited(0), -1);
  EXPECT_TRUE(Contains(connection.LastText(), kAbsentLibrary)) << connection.LastText();
  // The password never reaches a text.
  EXPECT_FALSE(Contains(connection.LastText(), "secret"));
}

TEST(LdapLibrary, ConnectionsOpenAgainOnceLibldapCanBeFound) {
  {
    // The failed load must not be remembered once this scope ends.
    WithoutLibldap absent;
    CLdapConnection connection;
    EXPECT_EQ(connection.Open("ldap://127.0.0.1:389"), kLdapLibraryMissing);
  }
  CLdapConnection connection;
  // Opening sends nothing yet, so no server is needed.
  EXPECT_EQ(connection.Open("ldap://127.0.0.1:389"), LDAP_SUCCESS) << connection.LastText();
  EXPECT_TRUE(connection.IsOpen());
  EXPECT_EQ(connection.LastText(), "Success");
}

}  // namespace
}  // namespace vireloft::platform
