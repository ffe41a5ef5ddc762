/*
 * Makes the directory client and the ADSI client work with an LDAP library name that cannot be
 * loaded, and checks that calls fail with an error code. For the directory client, the error text
 * must also name the missing library. The library name is state outside the clients, so a scoped
 * guard swaps it, and the calls under test must run while that guard lives.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/platform/directory/ldap_library.h"
#include "shared/service/directory/adsi_client.h"
#include "shared/service/directory/directory_user.h"
#include "shared/service/directory/ldap_directory.h"

namespace vireloft {
namespace {

constexpr const char* kAbsentLibrary = "libvireloft-absent.so.9";

// Points the directory code at a library that does not exist, and back at
// libldap when the test ends.
class WithoutLibldap {
 public:
  WithoutLibldap() { platform::SetLdapLibraryForTest(kAbsentLibrary); }
  ~WithoutLibldap() { platform::SetLdapLibraryForTest(nullptr); }
  // A copy would restore the library in its own destructor while the first guard still counts on
  // it being absent.
  WithoutLibldap(const WithoutLibldap&) = delete;
  WithoutLibldap& operator=(const WithoutLibldap&) = delete;
};

bool Contains(const CStrBuf& text, const std::string& part) {
  return std::string(text.c_str()).find(part) != std::string::npos;
}

TEST(DirectoryWithoutLdap, ClientCallsFailWithTheReason) {
  WithoutLibldap absent;
  CLdapDirectory directory;
  CStrBuf error;
  EXPECT_EQ(directory.Initialize("ldap://127.0.0.1:389", error), -1);
  EXPECT_TRUE(Contains(error, "directory library not available")) << error.c_str();
  EXPECT_TRUE(Contains(error, kAbsentLibrary)) << error.c_str();

  error.Empty();
  EXPECT_EQ(directory.Connect("127.0.0.1", 636, error), -1);
  EXPECT_TRUE(Contains(error, kAbsentLibrary)) << error.c_str();

  error.Empty();
  std::vector<std::unique_ptr<CDirectoryUser>> users;
  EXPECT_NE(directory.FindUsers("dc=test", "127.0.0.1", 389, "cn=admin", "secret", "(uid=*)", &users, error),
            0);
  EXPECT_TRUE(users.empty());
  EXPECT_TRUE(Contains(error, kAbsentLibrary)) << error.c_str();
  EXPECT_FALSE(Contains(error, "secret"));
}

TEST(DirectoryWithoutLdap, AdsiLoadFailsAndSucceedsOnceTheLibraryIsThere) {
  {
    // The guard dies with this block, so the client below loads the real library. Its success
    // shows that the earlier failure is not remembered.
    WithoutLibldap absent;
    CAdsiClient client;
    EXPECT_EQ(client.Load(), -1);
  }
  CAdsiClient client;
  EXPECT_EQ(client.Load(), 0) << platform::LdapLoadError();
}

}  // namespace
}  // namespace vireloft
