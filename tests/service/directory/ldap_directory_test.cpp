/*
 * Runs the LDAP client against a real slapd process and compares return codes, error texts and the
 * server's own log. The fixture gives each test a new server, and a test takes a CLdapDirectory
 * through connect or initialize, bind, search and the entry walk. Where a test must prove that no
 * credentials were sent, it counts the BIND lines in slapd's log, because a return code cannot
 * show that. ScopedCaFile and NoClearLoopbackBinds change state of the whole process, so they are
 * locals held around the calls that need them.
 */
#include "shared/service/directory/ldap_directory.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/service/directory/directory_user.h"
#include "shared/service/directory/ldap_escape.h"
#include "tests/service/directory/slapd_server.h"

namespace vireloft {
namespace {

using testing::NoClearLoopbackBinds;
using testing::ScopedCaFile;
using testing::SlapdServer;

// The success cases need this entry and password in the loaded LDIF; changing one side alone turns
// them into "Invalid credentials".
constexpr const char* kAliceDn = "cn=Alice Archer,ou=people,dc=example,dc=test";
constexpr const char* kAlicePassword = "alice-pw-1";
constexpr const char* kBase = "dc=example,dc=test";

// slapd's stats lines of one kind, in order, as "conn op text".
std::vector<std::string> LogLines(const std::string& log, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // A match anywhere in the line is enough, so patterns need not cover the text slapd puts in
    // front; the whole line is kept.
    if (std::regex_search(line, re)) found.push_back(line);
  }
  return found;
}

// One line per simple bind received (a success adds a second "mech=" line).
int CountBinds(const std::string& log) {
  // The pattern wants method=128 right after the quoted DN. One good and one failed bind therefore
  // give 2, not 3.
  return static_cast<int>(LogLines(log, " BIND dn=\"[^\"]*\" method=128").size());
}

// Every BIND of the log came on a connection that ran StartTLS before it.
bool EveryBindAfterStartTls(const std::string& log, int* binds) {
  // This OID is the StartTLS extended operation. Group 1 of both patterns is the connection
  // number, which ties a bind to its StartTLS.
  std::regex ext(R"(conn=(\d+) op=\d+ EXT oid=1\.3\.6\.1\.4\.1\.1466\.20037)");
  std::regex bind(R"re(conn=(\d+) op=\d+ BIND dn="[^"]*" method=128)re");
  std::vector<std::string> tls;
  std::istringstream lines(log);
  std::string line;
  std::smatch m;
  // Stays true for a log without a BIND, so callers must check the count as well.
  bool all = true;
  *binds = 0;
  // The log is read in order, so a StartTLS counts only for binds that follow it on the same
  // connection. EXT on conn=1, BIND on conn=1, BIND on conn=2 gives false with 2 binds.
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, ext)) tls.push_back(m[1]);
    if (std::regex_search(line, m, bind)) {
      ++*binds;
      if (std::find(tls.begin(), tls.end(), m[1].str()) == tls.end()) all = false;
    }
  }
  return all;
}

// gtest builds a new fixture object for each test, so each starts with its own slapd and an empty
// log. The bind counts rely on that.
class LdapDirectoryTest : public ::testing::Test {
 protected:
  LdapDirectoryTest() : server_("", true, "login.ldif") {}
  // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise use
  // ports nobody listens on.
  void SetUp() override { ASSERT_TRUE(server_.ready()) << "slapd did not start"; }
  SlapdServer server_;
};

// The table fixes the return codes: 0 for a login, -1 for a refused or incomplete one, -3 for a
// missing host. A wrong password and an unknown DN must give the same text, so the answer does not
// tell which names exist.
TEST_F(LdapDirectoryTest, AuthenticateTable) {
  ScopedCaFile ca(server_.caFile());
  struct Case {
    const char* host;
    const char* dn;
    const char* password;
    int expected;
    const char* text;
  } cases[] = {
      {"127.0.0.1", kAliceDn, kAlicePassword, 0, ""},
      {"127.0.0.1", kAliceDn, "wrong", -1, "LDAP Bind failure: Invalid credentials"},
      {"127.0.0.1", "cn=Nobody,ou=people,dc=example,dc=test", kAlicePassword, -1,
       "LDAP Bind failure: Invalid credentials"},
      {"", kAliceDn, kAlicePassword, -3, "LDAP Missing valid hostname"},
      {nullptr, kAliceDn, kAlicePassword, -3, "LDAP Missing valid hostname"},
      {"127.0.0.1", kAliceDn, "", -1, "LDAP Bind failure: empty DN or password"},
      {"127.0.0.1", "", kAlicePassword, -1, "LDAP Bind failure: empty DN or password"},
  };
  // A new directory and error buffer for each row keep one row's state out of the next.
  for (const Case& c : cases) {
    CLdapDirectory directory;
    CStrBuf error;
    EXPECT_EQ(directory.Authenticate(c.host, server_.port(), c.dn, c.password, error), c.expected) << c.dn;
    EXPECT_STREQ(error.c_str(), c.text) << c.dn << " / " << c.password;
  }
  // Only the three cases that carried a host, a DN and a password reached slapd.
  EXPECT_EQ(CountBinds(server_.Log()), 3) << server_.Log();
}

// The test CA is in force only for the first connection. The second binds with an empty DN and an
// empty password, which Bind accepts as anonymous; Authenticate answers -1 when either is empty.
TEST_F(LdapDirectoryTest, BindWrongPasswordAndAnonymousSearch) {
  CLdapDirectory directory;
  CStrBuf error;
  {
    ScopedCaFile ca(server_.caFile());
    ASSERT_EQ(directory.Connect("127.0.0.1", server_.port(), error), 0) << error.c_str();
    EXPECT_EQ(directory.Bind(kAliceDn, "wrong", error), -1);
  }
  EXPECT_STREQ(error.c_str(), "LDAP Bind failure: Invalid credentials");
  CLdapDirectory anonymous;
  ASSERT_EQ(anonymous.Connect("127.0.0.1", server_.port(), error), 0);
  EXPECT_EQ(anonymous.Bind("", "", error), 0);
  CStringList attributes;
  attributes.AddCopy("cn");
  EXPECT_EQ(anonymous.Search(kBase, 1, "(uid=alice)", &attributes, error), 0) << error.c_str();
  EXPECT_EQ(anonymous.CountEntries(), 1);
}

// Without Connect or Initialize these calls must give fixed answers: -1, a count of 0 or a null
// entry.
TEST(LdapDirectoryNoHandleTest, CallsWithoutHandleAnswerWithoutLibrary) {
  CLdapDirectory directory;
  CStrBuf error;
  EXPECT_EQ(directory.Search(kBase, 1, "(objectClass=*)", nullptr, error), -1);
  EXPECT_STREQ(error.c_str(), "LDAP not initialized");
  EXPECT_EQ(directory.CountEntries(), 0);
  EXPECT_EQ(directory.FirstEntry(), nullptr);
  // The old content "x" must be gone after the failed GetValue, so a caller that overlooks the -1
  // cannot read a stale value.
  CStrBuf text("x");
  EXPECT_EQ(directory.GetValue(nullptr, "cn", text, 0), -1);
  EXPECT_STREQ(text.c_str(), "");
  EXPECT_EQ(directory.GetDn(nullptr, text), -1);
  EXPECT_EQ(directory.Initialize("not a url", error), -1);
  EXPECT_STRNE(error.c_str(), "");
}

TEST_F(LdapDirectoryTest, WalkEntriesAndValues) {
  CLdapDirectory directory;
  CStrBuf error;
  ASSERT_EQ(directory.Connect("127.0.0.1", server_.port(), error), 0);
  // No bind comes first: slapd.conf lets everyone read everything but userPassword. With the
  // argument 1 the search reaches erin, who lies two levels below kBase.
  ASSERT_EQ(directory.Search(kBase, 1, "(uid=erin)", nullptr, error), 0) << error.c_str();
  ASSERT_EQ(directory.CountEntries(), 1);
  // The caller owns the entry. NextEntry takes it back by move, so nothing may use the old entry
  // after that call.
  std::unique_ptr<CLdapEntry> entry = directory.FirstEntry();
  ASSERT_NE(entry, nullptr);
  CStrBuf text;
  EXPECT_EQ(directory.GetDn(entry.get(), text), 0);
  EXPECT_STREQ(text.c_str(), "cn=Erin Example,ou=people,dc=example,dc=test");
  // Indexes start at 0. otherMailbox has two values, so 1 is the second, and 2 gives -1 and an
  // empty text.
  EXPECT_EQ(directory.GetValue(entry.get(), "otherMailbox", text, 1), 0);
  EXPECT_STREQ(text.c_str(), "erin.other@EXAMPLE.test");
  EXPECT_EQ(directory.GetValue(entry.get(), "otherMailbox", text, 2), -1);
  EXPECT_STREQ(text.c_str(), "");
  EXPECT_EQ(directory.GetValue(entry.get(), "", text, 0), -1);
  EXPECT_EQ(directory.GetValue(entry.get(), "missing", text, 0), -1);
  CStringList values;
  EXPECT_EQ(directory.GetValues(entry.get(), "otherMailbox", &values), 0);
  EXPECT_EQ(values.count, 2);
  // The list still holds two values from the call before; a failed GetValues must clear it.
  EXPECT_EQ(directory.GetValues(entry.get(), "missing", &values), -1);
  EXPECT_EQ(values.count, 0);
  CStringList names;
  EXPECT_EQ(directory.GetAttributeNames(entry.get(), &names), 0);
  EXPECT_GE(names.count, 5);
  // The last entry: the handle is freed (ASan sees a leak otherwise).
  entry = directory.NextEntry(std::move(entry));
  EXPECT_EQ(entry, nullptr);
}

TEST_F(LdapDirectoryTest, FindUsersStripsAndMergesAddresses) {
  CLdapDirectory directory;
  CStrBuf error;
  std::vector<std::unique_ptr<CDirectoryUser>> users;
  // FindUsers takes host, port and credentials itself, so no Connect comes before it. Empty
  // credentials are accepted here.
  ASSERT_EQ(directory.FindUsers(kBase, "127.0.0.1", server_.port(), "", "", "(objectClass=*)", &users, error),
            0)
      << error.c_str();
  EXPECT_STREQ(error.c_str(), "");
  std::vector<std::string> accounts;
  // Points into users, which keeps ownership. The second FindUsers empties that vector, so all
  // checks on erin must come before it.
  const CDirectoryUser* erinFound = nullptr;
  for (const auto& user : users) {
    accounts.emplace_back(user->accountName.c_str());
    if (accounts.back() == "erin") erinFound = user.get();
  }
  // A directory server promises no order of results. Sorting by bytes puts the capitals first.
  std::sort(accounts.begin(), accounts.end());
  // The suffix and the ou have no account name and are skipped; "cn" is the
  // last choice (the contact and the group).
  EXPECT_EQ(accounts, (std::vector<std::string>{"Carl Contact", "Staff", "alice", "bob", "dora", "erin",
                                                "st*r(x)\\y", "strxy"}));
  ASSERT_NE(erinFound, nullptr);
  const CDirectoryUser& erin = *erinFound;
  EXPECT_STREQ(erin.mail.c_str(), "erin@example.test");
  EXPECT_STREQ(erin.displayName.c_str(), "Erin Example");
  EXPECT_STREQ(erin.description.c_str(), "Support");
  ASSERT_NE(erin.addresses, nullptr);
  ASSERT_EQ(erin.addresses->count, 2);
  EXPECT_STREQ(erin.addresses->GetAt(0), "Erin.Other@example.test");
  EXPECT_STREQ(erin.addresses->GetAt(1), "erin.proxy@example.test");

  CLdapDirectory none;
  // With no usable user the call gives -1 and empties the vector, which still held the eight users
  // from above.
  ASSERT_EQ(none.FindUsers(kBase, "127.0.0.1", server_.port(), "", "", "(ou=*)", &users, error), -1);
  EXPECT_STREQ(error.c_str(), "No suitable users found");
  EXPECT_TRUE(users.empty());
}

TEST_F(LdapDirectoryTest, EscapedFilterFindsExactlyThatEntry) {
  CLdapDirectory directory;
  CStrBuf error;
  ASSERT_EQ(directory.Connect("127.0.0.1", server_.port(), error), 0);
  // Unescaped, the star in the first uid would be a wildcard and its parentheses would break the
  // filter. Each uid must find its own entry and no other.
  for (const char* uid : {"st*r(x)\\y", "strxy"}) {
    CStrBuf filter("(uid=");
    AppendLdapFilterValue(filter, uid);
    filter.Append(")");
    ASSERT_EQ(directory.Search(kBase, 1, filter.c_str(), nullptr, error), 0) << filter.c_str();
    ASSERT_EQ(directory.CountEntries(), 1) << filter.c_str();
    auto entry = directory.FirstEntry();
    CStrBuf value;
    EXPECT_EQ(directory.GetValue(entry.get(), "uid", value, 0), 0);
    EXPECT_STREQ(value.c_str(), uid);
  }
}

TEST(DirectoryUserDnTest, BuildUserDnReadsBackThroughLibldap) {
  // The fixed seed gives the same 300 names in each run, so a failure can be repeated.
  std::mt19937 rng(4514);
  const std::string specials = " #\"+,;<>\\=/()*";
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 1 to 24, never 0. About one character in three comes from specials, so they
    // also land at the start and end, where a DN treats spaces and "#" differently.
    std::string name(1 + rng() % 24, 'a');
    for (char& c : name) {
      const int pick = static_cast<int>(rng() % 3);
      c = pick == 0 ? specials[rng() % specials.size()] : static_cast<char>('a' + rng() % 26);
    }
    CStrBuf dn;
    ASSERT_EQ(BuildUserDn(name.c_str(), "example.test", dn), 0);
    LDAPDN parsed = nullptr;
    ASSERT_EQ(ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3), LDAP_SUCCESS) << dn.c_str();
    // One RDN for the name and two from example.test make three, then the null that ends the
    // array. The assertions guard the access to parsed[0] below.
    ASSERT_NE(parsed[0], nullptr);
    ASSERT_NE(parsed[1], nullptr);
    ASSERT_NE(parsed[2], nullptr);
    EXPECT_EQ(parsed[3], nullptr);
    // Refers into parsed, so it must be read before ldap_dnfree. The length comes from bv_len, not
    // from a terminating NUL.
    const berval& value = parsed[0][0]->la_value;
    EXPECT_EQ(std::string(value.bv_val, value.bv_len), name);
    ldap_dnfree(parsed);
  }
}

// A server that takes anonymous binds with a DN or a password.
TEST(LdapDirectoryPermissiveTest, EmptyDnOrPasswordNeverBinds) {
  // With these options slapd answers success to a bind that has a DN but no password. A client
  // that sent one would take it for a login, so the refusal has to come from the client.
  SlapdServer server("allow bind_anon_dn bind_anon_cred", true, "login.ldif");
  ASSERT_TRUE(server.ready());
  ScopedCaFile ca(server.caFile());
  struct Case {
    const char* dn;
    const char* password;
  } cases[] = {{"", "wrong"}, {nullptr, "wrong"}, {kAliceDn, ""}, {kAliceDn, nullptr}};
  for (const Case& c : cases) {
    CLdapDirectory directory;
    CStrBuf error;
    EXPECT_EQ(directory.Authenticate("127.0.0.1", server.port(), c.dn, c.password, error), -1);
    EXPECT_STREQ(error.c_str(), "LDAP Bind failure: empty DN or password");
  }
  // The log shows that nothing was sent; the return codes alone would not.
  EXPECT_EQ(CountBinds(server.Log()), 0);
}

TEST_F(LdapDirectoryTest, StartTlsBeforeEveryBindWithoutExemption) {
  NoClearLoopbackBinds strict;
  ScopedCaFile ca(server_.caFile());
  for (const char* password : {kAlicePassword, "wrong"}) {
    CLdapDirectory directory;
    CStrBuf error;
    // The result is ignored on purpose: right or wrong password, only the order of operations in
    // the log matters.
    directory.Authenticate("127.0.0.1", server_.port(), kAliceDn, password, error);
  }
  int binds = 0;
  EXPECT_TRUE(EveryBindAfterStartTls(server_.Log(), &binds)) << server_.Log();
  // Rules out the empty log, for which the check above would also pass.
  EXPECT_EQ(binds, 2);
}

// Three tries: the right CA and address, the right CA with another host name, and a wrong CA. Only
// the first may reach a bind.
TEST_F(LdapDirectoryTest, LdapsNeedsTheCaAndTheHost) {
  NoClearLoopbackBinds strict;
  const std::string url = "ldaps://127.0.0.1:" + std::to_string(server_.tlsPort());
  {
    ScopedCaFile ca(server_.caFile());
    CLdapDirectory directory;
    CStrBuf error;
    ASSERT_EQ(directory.Initialize(url.c_str(), error), 0);
    EXPECT_EQ(directory.Bind(kAliceDn, kAlicePassword, error), 0) << error.c_str();
    EXPECT_TRUE(directory.Connection()->IsEncrypted());
    // The certificate names 127.0.0.1, not localhost.
    CLdapDirectory other;
    const std::string byName = "ldaps://localhost:" + std::to_string(server_.tlsPort());
    // Initialize succeeds even for the host name that is refused afterwards; a certificate problem
    // shows up in Bind.
    ASSERT_EQ(other.Initialize(byName.c_str(), error), 0);
    EXPECT_EQ(other.Bind(kAliceDn, kAlicePassword, error), -1);
    EXPECT_STREQ(error.c_str(), "LDAP Bind failure: Can't contact LDAP server");
  }
  // Taken before the last try, so the final check can show that it added no bind.
  const int bindsWithCa = CountBinds(server_.Log());
  EXPECT_EQ(bindsWithCa, 1);
  // The file exists but holds an LDAP schema, not a certificate, so no CA can be loaded from it.
  ScopedCaFile wrongCa(std::string(VIRELOFT_FIXTURES) + "/directory/test.schema");
  CLdapDirectory directory;
  CStrBuf error;
  ASSERT_EQ(directory.Initialize(url.c_str(), error), 0);
  EXPECT_EQ(directory.Bind(kAliceDn, kAlicePassword, error), -1);
  EXPECT_STREQ(error.c_str(), "LDAP Bind failure: Can't contact LDAP server");
  EXPECT_EQ(CountBinds(server_.Log()), bindsWithCa);
}

TEST(LdapDirectoryNoTlsTest, ServerWithoutCertificatesGetsNoBind) {
  NoClearLoopbackBinds strict;
  SlapdServer server("", false, "login.ldif");
  ASSERT_TRUE(server.ready());
  CLdapDirectory directory;
  CStrBuf error;
  EXPECT_EQ(directory.Authenticate("127.0.0.1", server.port(), kAliceDn, kAlicePassword, error), -1);
  EXPECT_STRNE(error.c_str(), "");
  // An error text may be shown or logged, so it must not carry the password.
  EXPECT_EQ(std::string(error.c_str()).find(kAlicePassword), std::string::npos);
  EXPECT_EQ(CountBinds(server.Log()), 0);
}

}  // namespace
}  // namespace vireloft
