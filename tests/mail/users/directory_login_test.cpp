/*
 * Checks who may log in, and with what error, when a password is judged by the stored copy, by
 * Active Directory or by an LDAP server, for both CUserDatabase and CUserStore. Active Directory
 * is played by FakeAdsiClient: a factory makes clients that share the test's AdsiScript, where a
 * test sets the answers before a check and reads the recorded calls after it. The LDAP tests start
 * a real slapd and take the DNs it was asked to bind from its log. A last table covers turning a
 * DN into a mail address.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/users/directory_address.h"
#include "shared/mail/users/stored_user.h"
#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_record.h"
#include "shared/mail/users/user_store.h"
#include "shared/service/directory/adsi_client.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/service/directory/slapd_server.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ScopedCaFile;
using testing::SlapdServer;
using testing::TempDir;

// The DN and password must agree with the entries that slapd loads from login.ldif. Some tests
// also use the DN as a user name, because the name is one of the texts tried as a bind DN.
constexpr const char* kAliceDn = "cn=Alice Archer,ou=people,dc=example,dc=test";
constexpr const char* kAlicePassword = "alice-pw-1";
constexpr const char* kNobodyDn = "cn=Nobody,ou=people,dc=example,dc=test";
// Differs from the directory password, so a result shows which of the two was compared.
constexpr const char* kStoredPassword = "stored-pw-7";

// What the Active Directory double was asked, and what it answers.
struct AdsiScript {
  struct Call {
    std::string host;
    std::string user;
    std::string password;
  };
  std::vector<int> codes;  // answers in turn; the last one repeats
  std::vector<Call> calls;
  std::vector<std::string> tests;  // "display name/text" of TestLogins
  int testCode = 0;

  // Expects the current call to be recorded already, so the first call has index 0. With two
  // codes, the third call takes min(2, 1) = 1, the last code again. With no codes, codes.size() -
  // 1 wraps to the largest value, but the next line then returns 0 without indexing.
  int Next() {
    const size_t i = std::min(calls.size() - 1, codes.size() - 1);
    return codes.empty() ? 0 : codes[i];
  }
};

// Holds a borrowed pointer to the script, which must outlive the client.
class FakeAdsiClient : public CAdsiClient {
 public:
  explicit FakeAdsiClient(AdsiScript* script) : script_(script) {}
  int Load() override { return 0; }
  // Records the call before asking Next, which counts on that. hr gets the logon failure value
  // even when the code is 0, so success has to be read from the return code. The path names the
  // host of this call, which lets a test see in the error text which host was tried last.
  int AuthenticateUser(const char* /*domain*/, const char* host, int /*port*/, const char* /*adminUser*/,
                       const char* /*adminPassword*/, const char* user, const char* userPassword, HRESULT* hr,
                       CStrBuf* path) override {
    script_->calls.push_back({host, user, userPassword});
    path->Format("LDAP://%s/", host);
    *hr = kHrLogonFailure;
    return script_->Next();
  }
  int TestLogins(const char* /*domain*/, const char* /*host*/, const char* /*adminUser*/,
                 const char* /*adminPassword*/, const char* userName, const char* newPassword,
                 HRESULT* hr) override {
    script_->tests.push_back(std::string(userName) + "/" + newPassword);
    *hr = S_OK;
    return script_->testCode;
  }

 private:
  AdsiScript* script_;
};

// Each use of the factory makes a new client, but all of them write to the same script, so calls
// add up across clients.
AdsiClientFactory FactoryOf(AdsiScript* script) {
  return [script] { return std::make_unique<FakeAdsiClient>(script); };
}

// Gives each test an empty database in its own folder, with the double in place of Active
// Directory. Which way a log-in goes is set by the flags passed to AddUser.
class DirectoryLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db_.Open(dir_.path().c_str(), "users"), kUserOk);
    db_.adsiFactory = FactoryOf(&script_);
    db_.SetActiveDirectory("ad.example.test", 389, "example.test", "admin", "admin-pw");
  }
  // A new user written through the record, read back by name.
  std::unique_ptr<CUserRecord> AddUser(const char* name, const char* email, const char* password, int flags,
                                       const char* dn = nullptr) {
    CUserRecord record(&db_);
    record.SetName(name);
    record.SetEmail(email);
    record.SetPassword(password);
    record.SetDisplayName((std::string("Display ") + name).c_str());
    record.flags = flags;
    if (dn != nullptr) {
      record.fieldLines = std::make_unique<CStringList>();  // a new record has no fields row yet
      record.fieldsLoaded = true;
      EXPECT_TRUE(record.SetSetting("dn", dn));
    }
    // The record built here is dropped. Tests work with the one read back, which the caller owns,
    // so they see what was really written.
    EXPECT_TRUE(db_.WriteUser(0, &record));
    CUserRecord* found = nullptr;
    EXPECT_EQ(db_.FindUser(name, &found, false), kUserOk);
    return std::unique_ptr<CUserRecord>(found);
  }
  std::string StoredPassword(const char* name) {
    CUserRecord* found = nullptr;
    if (db_.FindUser(name, &found, false) != kUserOk || found == nullptr) return "<none>";
    std::string password = found->GetPassword();
    // The password was copied into a string first, as the record is given up here.
    db_.ReleaseUser(&found);
    return password;
  }
  // Keeps the error text of each check for TearDown, whether or not the test asks for it.
  int Check(CUserRecord* record, const char* password, std::string* error = nullptr) {
    CStrBuf text;
    HRESULT hr = S_OK;
    const int code = db_.CheckPassword(record, password, text, &hr);
    errors_.emplace_back(text.c_str());
    if (error != nullptr) *error = text.c_str();
    return code;
  }
  // No error text gathered by Check may contain a password used in these tests, be it the user's,
  // the stored one or the directory administrator's.
  void TearDown() override {
    for (const std::string& error : errors_) {
      for (const char* secret : {kAlicePassword, kStoredPassword, "admin-pw", "typed-pw"}) {
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
      }
    }
  }

  // Declared before db_ and so destroyed after it: the folder is still there while the database
  // closes.
  TempDir dir_;
  CUserDatabase db_;
  AdsiScript script_;
  std::vector<std::string> errors_;
};

// None of these users has a directory flag, so the stored text alone decides. An empty password, a
// bare marker and a marker with six characters in parentheses are refused even when typed exactly
// as stored.
TEST_F(DirectoryLoginTest, StoredPasswordTable) {
  auto plain = AddUser("plain", "plain@example.test", kStoredPassword, kUserActive);
  auto empty = AddUser("empty", "empty@example.test", "", kUserActive);
  auto marker = AddUser("marker", "marker@example.test", "$ldap$", kUserActive);
  auto token = AddUser("token", "token@example.test", "$activedir$(ab12CD)", kUserActive);
  auto inactive = AddUser("inactive", "inactive@example.test", kStoredPassword, 0);
  struct Case {
    CUserRecord* record;
    const char* password;
    int expected;
  } cases[] = {
      {plain.get(), kStoredPassword, kUserOk},
      {plain.get(), "stored-pw-8", kUserBadPassword},
      {plain.get(), "", kUserBadPassword},
      {plain.get(), nullptr, kUserBadPassword},
      {empty.get(), "", kUserBadPassword},
      {marker.get(), "$ldap$", kUserBadPassword},
      {token.get(), "$activedir$(ab12CD)", kUserBadPassword},
      {inactive.get(), kStoredPassword, kUserBadPassword},
      {nullptr, kStoredPassword, kUserNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.record, c.password), c.expected) << (c.password != nullptr ? c.password : "(null)");
  }
  // An active record whose name has no row.
  CUserRecord ghost(&db_);
  ghost.SetName("ghost");
  ghost.flags = kUserActive;
  EXPECT_EQ(Check(&ghost, kStoredPassword), kUserBadPassword);
  // Also holds for the users whose stored text is an Active Directory marker or token: without the
  // flag the directory is not asked.
  EXPECT_TRUE(script_.calls.empty());
  // Basic's entry point.
  CHttpUserDirectory& http = db_;
  EXPECT_TRUE(http.CheckPassword(*plain, kStoredPassword));
  EXPECT_FALSE(http.CheckPassword(*plain, "nope"));
}

TEST_F(DirectoryLoginTest, PasswordMatchesRules) {
  EXPECT_TRUE(CUserDatabase::PasswordMatches("a", "a"));
  EXPECT_FALSE(CUserDatabase::PasswordMatches("a", "b"));
  EXPECT_FALSE(CUserDatabase::PasswordMatches("a", "ab"));
  // Two equal but empty texts do not match, so an account without a password cannot be entered by
  // leaving the field blank.
  EXPECT_FALSE(CUserDatabase::PasswordMatches("", ""));
  EXPECT_FALSE(CUserDatabase::PasswordMatches(nullptr, "a"));
  EXPECT_FALSE(CUserDatabase::PasswordMatches("$ldap$", "$ldap$"));
  EXPECT_FALSE(CUserDatabase::PasswordMatches("$ldap$(abcdef)", "$ldap$(abcdef)"));
  // Only the exact marker forms are reserved. Here a plain letter follows the marker, so it is an
  // ordinary password and matches itself.
  EXPECT_TRUE(CUserDatabase::PasswordMatches("$ldap$x", "$ldap$x"));
}

// The typed password differs from the stored one, so a success can come from the directory's
// answer alone.
TEST_F(DirectoryLoginTest, ActiveDirectoryDecidesEveryLogIn) {
  auto user = AddUser("adam", "adam@example.test", kStoredPassword, kUserActive | kUserActiveDirectory);
  script_.codes = {0};
  EXPECT_EQ(Check(user.get(), "typed-pw"), kUserOk);
  ASSERT_EQ(script_.calls.size(), 1u);
  EXPECT_EQ(script_.calls[0].user, "adam");
  EXPECT_EQ(script_.calls[0].password, "typed-pw");
  EXPECT_EQ(script_.calls[0].host, "ad.example.test");
  // The typed password is not stored; the old stored one is gone.
  EXPECT_EQ(StoredPassword("adam"), "");
  // The second log-in asks the directory again, as the call count shows: an earlier success is not
  // remembered.
  EXPECT_EQ(Check(user.get(), "typed-pw"), kUserOk);
  EXPECT_EQ(script_.calls.size(), 2u);
  // A disabled directory account is refused although it worked before.
  script_.codes = {kAdsiUserLogonFailure};
  EXPECT_EQ(Check(user.get(), "typed-pw"), kUserBadPassword);
  EXPECT_EQ(script_.calls.size(), 3u);
}

TEST_F(DirectoryLoginTest, ActiveDirectoryFailuresMap) {
  auto user = AddUser("adam", "adam@example.test", "", kUserActive | kUserActiveDirectory);
  struct Case {
    int client;
    int expected;
  } cases[] = {{kAdsiAdminLogonFailure, kUserDirectoryAdminRejected},
               {kAdsiUserLogonFailure, kUserBadPassword},
               {kAdsiInvalidPath, kUserDirectoryError},
               {kAdsiError, kUserDirectoryError},
               {kAdsiServerDown, kUserDirectoryError}};
  // Three client codes end in the same kUserDirectoryError, but the error text still follows the
  // client's own code, so the cause is not lost.
  for (const Case& c : cases) {
    script_.codes = {c.client};
    std::string error;
    EXPECT_EQ(Check(user.get(), "typed-pw", &error), c.expected) << c.client;
    EXPECT_EQ(error, AdsiErrorText(c.client));
  }
  // A deactivated directory user never reaches the directory.
  const size_t calls = script_.calls.size();
  // Lacks kUserActive, and that is checked before the directory flag leads to a call.
  auto off = AddUser("off", "off@example.test", "", kUserActiveDirectory);
  EXPECT_EQ(Check(off.get(), "typed-pw"), kUserBadPassword);
  EXPECT_EQ(script_.calls.size(), calls);
}

TEST_F(DirectoryLoginTest, TestDirectoryLoginMapsAndNamesTheUser) {
  auto user = AddUser("adam", "adam@example.test", "", kUserActive | kUserActiveDirectory);
  struct Case {
    int client;
    int expected;
  } cases[] = {{0, kUserOk},
               {kAdsiAdminLogonFailure, kUserDirectoryAdminRejected},
               {kAdsiUserLogonFailure, kUserBadPassword},
               {kAdsiError, kUserDirectoryError}};
  for (const Case& c : cases) {
    script_.testCode = c.client;
    HRESULT hr = E_FAIL;
    EXPECT_EQ(db_.TestDirectoryLogin(user.get(), "new-text", &hr), c.expected);
  }
  // One call for each of the four cases, including those that fail.
  ASSERT_EQ(script_.tests.size(), 4u);
  // The name passed on is the display name, "Display adam", not the user name "adam" that a log-in
  // sends.
  EXPECT_EQ(script_.tests[0], "Display adam/new-text");
}

// Digest needs a secret known to the server, which a directory password is not. Handing out the
// leftover stored password would let a user in without the directory, so these users get an empty
// text, as does one whose stored text is a token.
TEST_F(DirectoryLoginTest, DigestGetsNoPasswordOfDirectoryUsers) {
  auto plain = AddUser("plain", "plain@example.test", kStoredPassword, kUserActive);
  auto ad = AddUser("ad", "ad@example.test", kStoredPassword, kUserActive | kUserActiveDirectory);
  auto ldap = AddUser("ldap", "ldap@example.test", kStoredPassword, kUserActive | kUserLdap);
  auto token = AddUser("token", "token@example.test", "$ldap$(ab12CD)", kUserActive);
  EXPECT_STREQ(plain->HttpPassword(), kStoredPassword);
  EXPECT_STREQ(ad->HttpPassword(), "");
  EXPECT_STREQ(ldap->HttpPassword(), "");
  EXPECT_STREQ(token->HttpPassword(), "");
}

TEST_F(DirectoryLoginTest, DigestLogsInOnlyUsersWithAStoredSecret) {
  AddUser("plain", "plain@example.test", kStoredPassword, kUserActive);
  AddUser("ad", "ad@example.test", kStoredPassword, kUserActive | kUserActiveDirectory);
  AddUser("ldap", "ldap@example.test", kStoredPassword, kUserActive | kUserLdap);
  AddUser("token", "token@example.test", "$ldap$(ab12CD)", kUserActive);
  AddUser("marker", "marker@example.test", "$activedir$", kUserActive);
  AddUser("empty", "empty@example.test", "", kUserActive);
  TempDir folder(true);
  const int port = testing::FreeLoopbackPort();
  testing::TestHttpServer server("digest", 4, port);
  server.SetBindHost("127.0.0.1");
  // The server borrows the database, so the pointer is cleared again at the end of the test, after
  // the running server has gone out of scope.
  server.userDatabase = &db_;
  {
    testing::RunningServer running(&server);
    ASSERT_TRUE(running.Start());
    auto status = [&](const char* scheme, const std::string& credentials) {
      std::string out;
      // curl drops the body and prints the status code alone, so out is a text such as "200", or
      // "000" when no answer came.
      testing::RunCapture({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", scheme,
                           "-u", credentials, "http://127.0.0.1:" + std::to_string(port) + "/auth"},
                          &out, nullptr);
      return out;
    };
    EXPECT_EQ(status("--digest", std::string("plain:") + kStoredPassword), "200");
    // A user who has a password is refused with an empty one too, so the refusals below are not
    // the only ones to give 401.
    EXPECT_EQ(status("--digest", "plain:"), "401");
    // Digest with an empty password once matched the empty secret; Basic
    // never did.
    for (const char* user : {"ad", "ldap", "token", "marker", "empty"})
      EXPECT_EQ(status("--digest", std::string(user) + ":"), "401") << user;
    EXPECT_EQ(status("--basic", "empty:"), "401");
  }
  server.userDatabase = nullptr;
}

// The text is appended to what the buffer holds, here "User: ", and code 0 adds nothing. Code -6
// puts the HRESULT in lower-case hex with no leading zeros, so 0x2a stays 0x2a, and a null error
// leaves the place after the dash empty. An unlisted code such as -99 reads as an incorrect
// password.
TEST(DirectoryLoginTextTest, GetLoginErrorTextRows) {
  struct Case {
    int code;
    HRESULT hr;
    const char* error;
    const char* expected;
  } cases[] = {
      {0, 0, "", "User: "},
      {-10, 0, "", "User: database error"},
      {-6, static_cast<HRESULT>(0x8007052E), "Logon failure",
       "User: Active Directory error (0x8007052e - Logon failure)"},
      {-6, 0x2a, nullptr, "User: Active Directory error (0x2a - )"},
      {-5, 0, "", "User: incorrect Active Directory admin details specified, cannot query"},
      {-3, 0, "", "User: user not found"},
      {-1, 0, "", "User: unknown error"},
      {-4, 0, "", "User: incorrect password"},
      {-2, 0, "", "User: incorrect password"},
      {-99, 0, "", "User: incorrect password"},
  };
  for (const Case& c : cases) {
    CStrBuf text("User: ");
    CUserDatabase::GetLoginErrorText(c.code, c.hr, c.error, text);
    EXPECT_STREQ(text.c_str(), c.expected) << c.code;
  }
}

// ---------------------------------------------------------------------------
// The record-store directory with the Active Directory double.

class StoredLoginTest : public ::testing::Test {
 protected:
  // adHostConfigured is the host from the settings and adHost the one in use. They start equal; a
  // failed path can move the second one on.
  void SetUp() override {
    ASSERT_EQ(store_.Open(dir_.path().c_str(), "users"), 0);
    store_.adsiFactory = FactoryOf(&script_);
    store_.adHostConfigured = "dc1.example.test";
    store_.adHost = "dc1.example.test";
  }
  // The object returned is loaded from the store by name, apart from the one added, and belongs to
  // the caller.
  std::unique_ptr<CStoredUser> AddUser(const char* name, const char* password) {
    auto* user = new CStoredUser();
    user->SetField("u", name);
    user->SetField("e", (std::string(name) + "@example.test").c_str());
    user->SetField("d", (std::string("Display ") + name).c_str());
    user->SetField("p", password);
    EXPECT_TRUE(store_.AddUser(user));
    return std::unique_ptr<CStoredUser>(store_.LoadUser(name, true));
  }
  std::string StoredP(const char* name) {
    std::unique_ptr<CStoredUser> user(store_.LoadUser(name, false));
    const char* p = user != nullptr ? user->GetField("p") : nullptr;
    return p != nullptr ? p : "<none>";
  }

  TempDir dir_;
  CUserStore store_;
  AdsiScript script_;
};

TEST_F(StoredLoginTest, HostOrderAfterInvalidPath) {
  auto user = AddUser("sam", "$activedir$");
  ASSERT_NE(user, nullptr);
  // The single code repeats, so each host fails the same way and the search runs to its end.
  script_.codes = {kAdsiInvalidPath};
  CStrBuf error;
  HRESULT hr = S_OK;
  EXPECT_EQ(store_.CheckPasswordActiveDirectory(user.get(), "typed-pw", error, &hr), kUserDirectoryError);
  ASSERT_EQ(script_.calls.size(), 3u);
  EXPECT_EQ(script_.calls[0].host, "dc1.example.test");
  EXPECT_EQ(script_.calls[1].host, "127.0.0.1");
  EXPECT_EQ(script_.calls[2].host, "localhost");
  // The message names the last host tried, not the configured one.
  EXPECT_EQ(std::string(error.c_str()),
            std::string(AdsiErrorText(kAdsiInvalidPath)) + " for LDAP://localhost/");
  // After localhost the host in use is the configured one again.
  EXPECT_EQ(store_.adHost, "dc1.example.test");
  // Without a configured host: 127.0.0.1, localhost, then the empty configured host.
  store_.adHostConfigured.clear();
  store_.adHost = "127.0.0.1";
  // Without this the counts and indexes below would include the three calls of the first search.
  script_.calls.clear();
  EXPECT_EQ(store_.CheckPasswordActiveDirectory(user.get(), "typed-pw", error, &hr), kUserDirectoryError);
  ASSERT_EQ(script_.calls.size(), 3u);
  EXPECT_EQ(script_.calls[1].host, "localhost");
  EXPECT_EQ(script_.calls[2].host, "");
}

TEST_F(StoredLoginTest, FailuresMapWithPath) {
  auto user = AddUser("sam", "$activedir$");
  struct Case {
    int client;
    int expected;
  } cases[] = {{kAdsiAdminLogonFailure, kUserDirectoryAdminRejected},
               {kAdsiUserLogonFailure, kUserBadPassword},
               {kAdsiError, kUserDirectoryError}};
  for (const Case& c : cases) {
    script_.calls.clear();
    script_.codes = {c.client};
    CStrBuf error;
    HRESULT hr = S_OK;
    EXPECT_EQ(store_.CheckPasswordActiveDirectory(user.get(), "typed-pw", error, &hr), c.expected);
    // Unlike an invalid path, these failures do not send the search to the next host: one call is
    // made and its result stands.
    EXPECT_EQ(script_.calls.size(), 1u);
    EXPECT_EQ(std::string(error.c_str()),
              std::string(AdsiErrorText(c.client)) + " for LDAP://dc1.example.test/");
    // The client's hr reaches the caller unchanged.
    EXPECT_EQ(hr, kHrLogonFailure);
  }
}

TEST_F(StoredLoginTest, TokenIsWrittenButNeverAccepted) {
  auto user = AddUser("sam", "$activedir$");
  script_.codes = {0};
  CStrBuf error;
  HRESULT hr = S_OK;
  EXPECT_EQ(store_.CheckPasswordActiveDirectory(user.get(), "typed-pw", error, &hr), kUserOk);
  const std::string token = StoredP("sam");
  // The first success replaces the bare marker by one with six random-looking letters or digits in
  // parentheses, which records the success without keeping the password.
  EXPECT_TRUE(std::regex_match(token, std::regex(R"(\$activedir\$\([A-Za-z0-9]{6}\))"))) << token;
  // The bare marker and the token typed back both go to the directory.
  script_.codes = {kAdsiUserLogonFailure};
  for (const std::string& typed : {std::string("$activedir$"), token}) {
    // Loaded again, so the check works with the saved token and not with the marker still in the
    // first object.
    std::unique_ptr<CStoredUser> again(store_.LoadUser("sam", true));
    EXPECT_EQ(store_.CheckPasswordActiveDirectory(again.get(), typed.c_str(), error, &hr), kUserBadPassword);
    EXPECT_EQ(script_.calls.back().password, typed);
  }
  // One call from the success and one for each of the two typed texts: had either been compared
  // with the stored text, the count would be lower.
  EXPECT_EQ(script_.calls.size(), 3u);
  // A second success keeps the token.
  script_.codes = {0};
  std::unique_ptr<CStoredUser> again(store_.LoadUser("sam", true));
  EXPECT_EQ(store_.CheckPasswordActiveDirectory(again.get(), "typed-pw", error, &hr), kUserOk);
  EXPECT_EQ(StoredP("sam"), token);
}

TEST_F(StoredLoginTest, InactiveUserAndTestLogin) {
  auto user = AddUser("sam", "$activedir$");
  // Set on the object and not saved, so the checks below must read the status from the record they
  // are given.
  user->SetField("status", "disabled");
  CStrBuf error;
  HRESULT hr = S_OK;
  EXPECT_EQ(store_.CheckPasswordActiveDirectory(user.get(), "typed-pw", error, &hr), kUserBadPassword);
  // kUserBadPassword shows that the refusal comes from the status check: a failed LDAP log-in
  // gives kUserFailed, and no LDAP server is set up here.
  EXPECT_EQ(store_.CheckPasswordLdap(user.get(), "typed-pw", error), kUserBadPassword);
  EXPECT_TRUE(script_.calls.empty());
  script_.testCode = kAdsiAdminLogonFailure;
  // Testing a directory log-in is still possible for a disabled user; here the call goes through
  // and its failure is mapped as usual.
  EXPECT_EQ(store_.TestDirectoryLogin(user.get(), "new-text", &hr), kUserDirectoryAdminRejected);
  ASSERT_EQ(script_.tests.size(), 1u);
  EXPECT_EQ(script_.tests[0], "Display sam/new-text");
}

// ---------------------------------------------------------------------------
// LDAP log-ins against a real slapd.

std::vector<std::string> BoundDns(const std::string& log) {
  // Lists the DNs of simple binds in log order; 128 is the number slapd logs for that method. A
  // success is logged a second time with a mechanism instead of a method, so it is not counted
  // twice. An empty DN matches too, which lets a test notice an anonymous bind.
  std::vector<std::string> dns;
  std::regex bind(R"re(BIND dn="([^"]*)" method=128)re");
  std::istringstream lines(log);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, bind)) dns.push_back(m[1]);
  }
  return dns;
}

// Inherits TearDown, so error texts coming from a real LDAP server are searched for passwords as
// well.
class LdapLoginTest : public DirectoryLoginTest {
 protected:
  LdapLoginTest() : server_("", true, "login.ldif") {}
  void SetUp() override {
    // Asked here and not in the constructor, where a fatal gtest assertion cannot be used.
    ASSERT_TRUE(server_.ready()) << "slapd did not start";
    // Opens db_ and has to run in each override of SetUp.
    DirectoryLoginTest::SetUp();
    db_.ldapHost = "127.0.0.1";
    db_.ldapPort = server_.port();
  }
  SlapdServer server_;
};

TEST_F(LdapLoginTest, DnOrderStopsAtFirstSuccess) {
  ScopedCaFile ca(server_.caFile());
  // The dn setting names Nobody and the user name is Alice's DN, so the first bind must fail and
  // the second succeed. The log then shows that the mail address, next in line, was not tried.
  auto user = AddUser(kAliceDn, "alice@example.test", kStoredPassword, kUserActive | kUserLdap, kNobodyDn);
  EXPECT_EQ(Check(user.get(), kAlicePassword), kUserOk);
  EXPECT_EQ(BoundDns(server_.Log()),
            (std::vector<std::string>{"cn=Nobody,ou=people,dc=example,dc=test",
                                      "cn=Alice Archer,ou=people,dc=example,dc=test"}));
  // The old stored password is cleared and the typed one not stored.
  EXPECT_EQ(StoredPassword(kAliceDn), "");
  std::string error;
  // The stored password worked nowhere: it is no longer in the database, and the directory has a
  // different one.
  EXPECT_EQ(Check(user.get(), kStoredPassword, &error), kUserFailed);
}

TEST_F(LdapLoginTest, WrongPasswordGivesTheDirectoryText) {
  ScopedCaFile ca(server_.caFile());
  // The address is tried last; an empty one reads back as "<none>".
  auto user = AddUser(kAliceDn, kNobodyDn, "", kUserActive | kUserLdap);
  std::string error;
  EXPECT_EQ(Check(user.get(), "wrong", &error), kUserFailed);
  EXPECT_EQ(error, "LDAP Bind failure: Invalid credentials");
  CStrBuf text;
  // kUserFailed has a fixed text of its own, so the directory's message given as an argument does
  // not show up in it.
  CUserDatabase::GetLoginErrorText(kUserFailed, 0, error.c_str(), text);
  EXPECT_STREQ(text.c_str(), "unknown error");
}

TEST_F(LdapLoginTest, DeactivatedUserAndEmptyPasswordSendNoBind) {
  ScopedCaFile ca(server_.caFile());
  auto off = AddUser(kAliceDn, "alice@example.test", "", kUserLdap);
  // An inactive user gets kUserBadPassword before any LDAP step, even with the right password.
  EXPECT_EQ(Check(off.get(), kAlicePassword), kUserBadPassword);
  auto on = AddUser("alice", "alice2@example.test", "", kUserActive | kUserLdap, kAliceDn);
  // In LDAP a simple bind with a DN and no password is an unauthenticated bind, which a server may
  // accept without checking anything. An empty password therefore has to be refused before it is
  // sent, as the empty log below confirms.
  EXPECT_EQ(Check(on.get(), ""), kUserFailed);
  EXPECT_EQ(Check(on.get(), nullptr), kUserFailed);
  EXPECT_TRUE(BoundDns(server_.Log()).empty()) << server_.Log();
}

TEST(LdapLoginPermissiveTest, UserWithoutDnAndWrongPasswordIsRefused) {
  // These options make slapd accept a bind that lacks a DN or a password, so the refusals below
  // have to come from the client's side and cannot be the server's doing.
  SlapdServer server("allow bind_anon_dn bind_anon_cred", true, "login.ldif");
  ASSERT_TRUE(server.ready());
  ScopedCaFile ca(server.caFile());
  TempDir dir;
  CUserDatabase db;
  ASSERT_EQ(db.Open(dir.path().c_str(), "users"), kUserOk);
  db.ldapHost = "127.0.0.1";
  db.ldapPort = server.port();
  // Leaves no text to bind with. Sending the password with an empty DN would count as an anonymous
  // bind here and succeed.
  CUserRecord nameless(&db);  // no "dn", no name, no address
  nameless.flags = kUserActive | kUserLdap;
  CUserRecord alice(&db);
  alice.SetName(kAliceDn);
  alice.flags = kUserActive | kUserLdap;
  CStrBuf error;
  HRESULT hr = S_OK;
  EXPECT_EQ(db.CheckPassword(&nameless, "wrong", error, &hr), kUserFailed);
  EXPECT_EQ(db.CheckPassword(&alice, "", error, &hr), kUserFailed);
  EXPECT_EQ(db.CheckPassword(&alice, "wrong", error, &hr), kUserFailed);
  EXPECT_EQ(db.CheckPassword(&alice, kAlicePassword, error, &hr), kUserOk);
  for (const std::string& dn : BoundDns(server.Log())) EXPECT_FALSE(dn.empty()) << "anonymous bind";
  // The two binds are Alice's wrong and right passwords. The user without a DN and the empty
  // password sent nothing.
  EXPECT_EQ(BoundDns(server.Log()).size(), 2u);
}

TEST(StoredLdapLoginTest, TokenAfterFirstSuccessThenDirectoryAgain) {
  SlapdServer server("", true, "login.ldif");
  ASSERT_TRUE(server.ready());
  ScopedCaFile ca(server.caFile());
  TempDir dir;
  CUserStore store;
  ASSERT_EQ(store.Open(dir.path().c_str(), "users"), 0);
  store.ldapHost = "127.0.0.1";
  store.ldapPort = server.port();
  auto* added = new CStoredUser();
  added->SetField("u", "alice");
  added->SetField("dn", kAliceDn);
  added->SetField("p", "$ldap$");
  ASSERT_TRUE(store.AddUser(added));
  std::unique_ptr<CStoredUser> user(store.LoadUser("alice", true));
  CStrBuf error;
  EXPECT_EQ(store.CheckPasswordLdap(user.get(), kAlicePassword, error), kUserOk);
  // Loaded again to see what the log-in saved; the object used for the check is not relied on.
  std::unique_ptr<CStoredUser> saved(store.LoadUser("alice", true));
  const std::string token = saved->GetField("p");
  EXPECT_TRUE(std::regex_match(token, std::regex(R"(\$ldap\$\([A-Za-z0-9]{6}\))"))) << token;
  // Counted before the loop, so the later comparison shows new binds and not the one from the
  // first log-in.
  const size_t binds = BoundDns(server.Log()).size();
  for (const std::string& typed : {token, std::string("$ldap$")}) {
    // The token and the marker are sent to the server like any other password and fail there. The
    // error must not repeat what was typed.
    EXPECT_EQ(store.CheckPasswordLdap(saved.get(), typed.c_str(), error), kUserFailed);
    EXPECT_EQ(std::string(error.c_str()).find(typed), std::string::npos);
  }
  // Both typed texts went to the directory ("dn" and "u" each; "u" is no DN).
  EXPECT_GT(BoundDns(server.Log()).size(), binds);
  EXPECT_EQ(server.Log().find(kAlicePassword), std::string::npos);
}

// ---------------------------------------------------------------------------

TEST(DnToAddressTest, Table) {
  struct Case {
    const char* dn;
    bool made;
    const char* address;
  } cases[] = {
      {"CN=x,OU=Staff,DC=a,DC=b", true, "x@a.b"},
      {"cn=alice,dc=example,dc=test", true, "alice@example.test"},
      {"CN=Alice Archer,OU=People,DC=example,DC=test", true, "Alice@example.test"},
      {"CN=a/b,DC=c\\d,DC=e", true, "a@c.e"},
      {"CN=x,OU=y", false, "kept@example.test"},
      {"CN=<a>(c),DC=b,DC=c", false, "kept@example.test"},
      {"CN=x\"y,DC=b,DC=c", false, "kept@example.test"},
      {"OU=y,DC=a,DC=b", false, "kept@example.test"},
      {"", false, "kept@example.test"},
  };
  for (const Case& c : cases) {
    // Starts with an address of its own, so the failing rows also show that a failure leaves the
    // old value untouched.
    CEmailAddress address("kept@example.test", nullptr);
    EXPECT_EQ(DnToAddress(c.dn, &address), c.made) << c.dn;
    EXPECT_STREQ(address.GetAddress(), c.address) << c.dn;
  }
  CEmailAddress address;
  EXPECT_FALSE(DnToAddress(nullptr, &address));
}

}  // namespace
}  // namespace vireloft
