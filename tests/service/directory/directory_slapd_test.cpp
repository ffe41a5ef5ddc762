/*
 * Runs the directory client against a real slapd on the loopback address and checks logons, TLS
 * rules, password changes and user listings. Results are compared with outside evidence wherever
 * possible: slapd's own log shows which names were bound and whether StartTLS came first, and the
 * ldapsearch and ldapwhoami tools confirm what the client reports. Tests that bind over TLS keep a
 * ScopedCaFile alive while they connect, because a server with an unknown CA is refused.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/directory/ldap_connection.h"
#include "shared/service/directory/adsi_client.h"
#include "shared/service/directory/directory_user.h"
#include "tests/service/directory/slapd_server.h"

namespace vireloft {
namespace {

using platform::CLdapConnection;
using testing::ScopedCaFile;
using testing::SlapdServer;

// These names and passwords have to match the entries that the test server is loaded with.
constexpr const char* kAliceDn = "cn=Alice Archer,ou=people,dc=example,dc=test";
constexpr const char* kAlicePassword = "alice-pw-1";
constexpr const char* kBobPassword = "bob-pw-2";

// Connections whose non-anonymous BIND came without a StartTLS before it,
// and the DNs bound, read from slapd's stats log.
struct BindAudit {
  std::set<std::string> boundDns;
  int clearBinds = 0;
  int binds = 0;
};

// Reads the log in order and remembers the connection number of each StartTLS request. A later
// bind on the same number counts as protected, any other as clear. Anonymous binds are skipped
// because they carry no password.
BindAudit AuditBinds(const std::string& log) {
  BindAudit audit;
  std::set<std::string> tlsConnections;
  // The number is the OID of the StartTLS extended operation.
  std::regex ext(R"(conn=(\d+) op=\d+ EXT oid=1\.3\.6\.1\.4\.1\.1466\.20037)");
  // Method 128 is a simple bind, the kind that sends the password itself. The pattern contains a
  // bracket followed by a quote, which would end a plain raw string, hence the re delimiter.
  std::regex bind(R"re(conn=(\d+) op=\d+ BIND dn="([^"]*)" method=128)re");
  std::istringstream lines(log);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, ext)) tlsConnections.insert(m[1]);
    if (std::regex_search(line, m, bind) && !m[2].str().empty()) {
      ++audit.binds;
      audit.boundDns.insert(m[2]);
      // A bind over ldaps has no StartTLS line either and would be counted here, so this number is
      // meaningful only for clients on the plain port.
      if (tlsConnections.count(m[1]) == 0) ++audit.clearBinds;
    }
  }
  return audit;
}

// GoogleTest builds a new fixture for each test, so each one gets its own server and a password
// changed in one test does not affect the others. A failed assertion in SetUp skips the test body.
class DirectorySlapdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ready()) << "slapd did not start"; }
  SlapdServer server_;
};

// A return of -7 means the user could not be logged on, and -8 that the administrator's own bind
// failed. The user may be given as a full name, with a domain prefix, as an address or bare. The
// names with a star or brackets would match entries if they reached the search filter unescaped;
// taken literally they match nobody, so they end in -7.
TEST_F(DirectorySlapdTest, AuthenticateUserTable) {
  ScopedCaFile ca(server_.caFile());
  struct Case {
    const char* admin;
    const char* adminPassword;
    const char* user;
    const char* password;
    int expected;
  } cases[] = {
      {SlapdServer::kAdminDn, SlapdServer::kAdminPassword, kAliceDn, kAlicePassword, 0},
      {SlapdServer::kAdminDn, SlapdServer::kAdminPassword, "EX\\alice", kAlicePassword, 0},
      {SlapdServer::kAdminDn, SlapdServer::kAdminPassword, "alice@example.test", kAlicePassword, 0},
      {SlapdServer::kAdminDn, SlapdServer::kAdminPassword, "alice", kAlicePassword, 0},
      {"", "", "EX\\alice", kAlicePassword, 0},
      {SlapdServer::kAdminDn, SlapdServer::kAdminPassword, "EX\\alice", "wrong", -7},
      {SlapdServer::kAdminDn, SlapdServer::kAdminPassword, "EX\\alice", "", -7},
      {SlapdServer::kAdminDn, SlapdServer::kAdminPassword, "EX\\*", kBobPassword, -7},
      {SlapdServer::kAdminDn, SlapdServer::kAdminPassword, "EX\\x)(uid=*", kBobPassword, -7},
      {SlapdServer::kAdminDn, SlapdServer::kAdminPassword, "EX\\nobody", kAlicePassword, -7},
      {SlapdServer::kAdminDn, "wrong", "EX\\alice", kAlicePassword, -8},
      {SlapdServer::kAdminDn, "", "EX\\alice", kAlicePassword, -8},
  };
  CAdsiClient client;
  ASSERT_EQ(client.Load(), 0);
  for (const Case& c : cases) {
    HRESULT hr = 0;
    CStrBuf path;
    int rc = client.AuthenticateUser(nullptr, "127.0.0.1", server_.port(), c.admin, c.adminPassword, c.user,
                                     c.password, &hr, &path);
    EXPECT_EQ(rc, c.expected) << c.user << " / " << c.password;
    if (rc == 0) {
      // the user's bind went to the same server and port as the first one
      EXPECT_EQ(std::string(path.c_str()),
                "LDAP://127.0.0.1:" + std::to_string(server_.port()) + "/dc=example,dc=test");
    }
  }
  BindAudit audit = AuditBinds(server_.Log());
  // Without this check the next one would also pass if the log were empty or its format no longer
  // matched the patterns.
  EXPECT_GT(audit.binds, 0) << server_.Log().substr(0, 4000);
  EXPECT_EQ(audit.clearBinds, 0) << "a password went out before StartTLS";
  EXPECT_EQ(server_.Log().find(kAlicePassword), std::string::npos);
}

// A simple bind with a name but an empty password is treated by LDAP as anonymous, and a server
// with bind_anon_cred reports it as a success. A client that trusted that answer would log anyone
// on, so it has to refuse the empty password itself.
TEST(DirectorySlapdAnonTest, EmptyPasswordNeverReachesAServerThatAllowsIt) {
  SlapdServer server("allow bind_anon_dn bind_anon_cred");
  ASSERT_TRUE(server.ready());
  ScopedCaFile ca(server.caFile());
  CAdsiClient client;
  HRESULT hr = 0;
  EXPECT_EQ(client.AuthenticateUser(nullptr, "127.0.0.1", server.port(), "", "", kAliceDn, "", &hr, nullptr),
            -7);
  EXPECT_EQ(AuditBinds(server.Log()).boundDns.count(kAliceDn), 0u);
  // the server itself would have taken it
  EXPECT_EQ(SlapdServer::Run("ldapwhoami -x -H ldap://127.0.0.1:" + std::to_string(server.port()) + " -D '" +
                             kAliceDn + "' -w ''"),
            0);
}

TEST_F(DirectorySlapdTest, LdapsBindsAndUnknownCaIsRefusedBeforeBind) {
  {
    ScopedCaFile ca(server_.caFile());
    CLdapConnection connection;
    ASSERT_EQ(connection.Open("ldaps://127.0.0.1:" + std::to_string(server_.tlsPort())), 0);
    EXPECT_EQ(connection.Bind(kAliceDn, kAlicePassword), 0) << connection.LastText();
    EXPECT_TRUE(connection.IsEncrypted());
  }
  // Taken after the successful bind above, so that any further bind in the log must come from the
  // attempts with the wrong CA.
  size_t bindsBefore = AuditBinds(server_.Log()).binds;
  // The system's bundle is a valid CA file that does not include the issuer of the test server's
  // certificate.
  ScopedCaFile otherCa("/etc/ssl/certs/ca-certificates.crt");
  for (std::string url : {"ldap://127.0.0.1:" + std::to_string(server_.port()),
                          "ldaps://127.0.0.1:" + std::to_string(server_.tlsPort())}) {
    CLdapConnection connection;
    // Open succeeds even here; the refusal shows only when Bind is called, so a caller cannot take
    // an opened connection as proof of a good certificate.
    ASSERT_EQ(connection.Open(url), 0);
    EXPECT_NE(connection.Bind(kAliceDn, kAlicePassword), 0) << url;
  }
  CAdsiClient client;
  HRESULT hr = 0;
  EXPECT_NE(client.AuthenticateUser(nullptr, "127.0.0.1", server_.port(), SlapdServer::kAdminDn,
                                    SlapdServer::kAdminPassword, "EX\\alice", kAlicePassword, &hr, nullptr),
            0);
  EXPECT_EQ(hr, kHrServerDown);
  // An unchanged count shows that the client gave up before any name or password was sent, both
  // over StartTLS and over ldaps.
  EXPECT_EQ(static_cast<size_t>(AuditBinds(server_.Log()).binds), bindsBefore);
}

// This server runs without TLS. A clear bind to it works while the loopback exception is on and is
// refused once it is off.
TEST(DirectorySlapdPlainTest, ClearBindOnlyToLoopbackWhileAllowed) {
  SlapdServer server("", false);
  ASSERT_TRUE(server.ready());
  std::string url = "ldap://127.0.0.1:" + std::to_string(server.port());
  {
    CLdapConnection connection;
    ASSERT_EQ(connection.Open(url), 0);
    EXPECT_EQ(connection.Bind(kAliceDn, kAlicePassword), 0) << connection.LastText();
    EXPECT_FALSE(connection.IsEncrypted());
  }
  int bindsBefore = AuditBinds(server.Log()).binds;
  // The switch is static and applies to every connection in the process, so it has to be turned on
  // again for later tests. The result of Bind is kept in a variable so that this happens before
  // the checks.
  CLdapConnection::SetLoopbackClearBindAllowed(false);
  CLdapConnection connection;
  ASSERT_EQ(connection.Open(url), 0);
  int rc = connection.Bind(kAliceDn, kAlicePassword);
  CLdapConnection::SetLoopbackClearBindAllowed(true);
  EXPECT_EQ(rc, LDAP_CONNECT_ERROR);
  // The refusal must come from the client: the server would have logged a bind that reached it.
  EXPECT_EQ(AuditBinds(server.Log()).binds, bindsBefore);
}

// Despite its name, TestLogins changes the user's password to the one given. The two failing calls
// come first: a wrong administrator password gives -8, and a star as user name must not match
// anybody and gives -7.
TEST_F(DirectorySlapdTest, TestLoginsSetsThePassword) {
  ScopedCaFile ca(server_.caFile());
  CAdsiClient client;
  HRESULT hr = 0;
  const char* newPassword = "bob-new-pw-7";
  EXPECT_EQ(client.TestLogins(nullptr, ("127.0.0.1:" + std::to_string(server_.port())).c_str(),
                              SlapdServer::kAdminDn, "wrong", "bob", newPassword, &hr),
            -8);
  EXPECT_EQ(client.TestLogins(nullptr, ("127.0.0.1:" + std::to_string(server_.port())).c_str(),
                              SlapdServer::kAdminDn, SlapdServer::kAdminPassword, "*", newPassword, &hr),
            -7);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(
      client.TestLogins(nullptr, ("127.0.0.1:" + std::to_string(server_.port())).c_str(),
                        SlapdServer::kAdminDn, SlapdServer::kAdminPassword, "EX\\bob", newPassword, &hr),
      0);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The found user is printed by cn, although the call named the account as EX\bob.
  EXPECT_EQ(out, "User: Bob Baker\n");
  std::string whoami = "ldapwhoami -x -H ldap://127.0.0.1:" + std::to_string(server_.port()) +
                       " -D 'cn=Bob Baker,ou=people,dc=example,dc=test' -w ";
  // Binding with outside tools proves that the server stored the new password and that the old one
  // no longer works.
  EXPECT_EQ(SlapdServer::Run(whoami + newPassword), 0);
  EXPECT_NE(SlapdServer::Run(whoami + kBobPassword), 0);
}

// Names ldapsearch sees for a filter after the listing's rules: the account
// name, or the cn without one; accounts with the disabled flag left out.
std::set<std::string> NamesByLdapsearch(const SlapdServer& server, const std::string& filter) {
  std::string out = server.folder() + "/ldapsearch.out";
  // Line wrapping is turned off because the reader below takes each line as a complete attribute
  // and would cut a long value short.
  SlapdServer::RunTo(
      "ldapsearch -x -LLL -o ldif-wrap=no -H ldap://127.0.0.1:" + std::to_string(server.port()) +
          " -b dc=example,dc=test '" + filter + "' cn sAMAccountName userAccountControl",
      out);
  std::ifstream in(out);
  std::set<std::string> names;
  std::string line, cn, account;
  long control = 0;
  // Closes one entry and resets the fields, so that a value missing from the next entry is not
  // inherited from this one.
  auto flush = [&]() {
    if (!account.empty()) {
      // Bit 2 marks a disabled account: 514 is 512 + 2 and is left out, while 512 and 516 do not
      // have the bit and are kept.
      if ((control & 2) == 0) names.insert(account);
    } else if (!cn.empty()) {
      names.insert(cn);
    }
    cn.clear();
    account.clear();
    control = 0;
  };
  while (std::getline(in, line)) {
    // A blank line ends an entry in LDIF. Calling flush on several blank lines in a row adds
    // nothing, because the fields are already empty.
    if (line.empty()) flush();
    if (line.rfind("cn: ", 0) == 0) cn = line.substr(4);
    if (line.rfind("sAMAccountName: ", 0) == 0) account = line.substr(16);
    if (line.rfind("userAccountControl: ", 0) == 0) control = std::stol(line.substr(20));
  }
  // The last entry may not be followed by a blank line, so it is closed here.
  flush();
  return names;
}

TEST_F(DirectorySlapdTest, ListDirectoryUsersFollowsTheRulesAndMatchesLdapsearch) {
  ScopedCaFile ca(server_.caFile());
  CAdsiClient client;
  std::string host = "127.0.0.1:" + std::to_string(server_.port());
  std::vector<std::unique_ptr<CDirectoryUser>> users;
  CStrBuf message;
  HRESULT hr = 0;
  ASSERT_EQ(client.ListDirectoryUsers(nullptr, host.c_str(), SlapdServer::kAdminDn,
                                      SlapdServer::kAdminPassword, "", &users, message, &hr),
            0)
      << message.c_str();
  // The map points into the records owned by users, so it must not be used after users.clear()
  // further down.
  std::map<std::string, CDirectoryUser*> byName;
  std::vector<std::string> order;
  for (auto& u : users) {
    byName[u->accountName.c_str()] = u.get();
    order.push_back(u->displayName.c_str());
  }
  // sorted on cn; the disabled account (514) is left out, 512 and 516 listed
  EXPECT_EQ(order, (std::vector<std::string>{"Alice Archer", "Bob Baker", "Carl Contact", "Staff"}));
  ASSERT_EQ(byName.count("alice"), 1u);
  CDirectoryUser* alice = byName["alice"];
  EXPECT_STREQ(alice->distinguishedName.c_str(), kAliceDn);
  EXPECT_STREQ(alice->mail.c_str(), "alice@example.test");
  ASSERT_EQ(alice->GetAttributeCount(), 2);
  EXPECT_STREQ(alice->GetAttribute(0)->name.c_str(), "phone");
  EXPECT_STREQ(alice->GetAttribute(1)->name.c_str(), "title");
  // only the "SMTP:" proxy address, without its prefix
  ASSERT_EQ(byName.count("bob"), 1u);
  ASSERT_NE(byName["bob"]->addresses, nullptr);
  EXPECT_EQ(byName["bob"]->addresses->count, 2);
  EXPECT_STREQ(byName["bob"]->addresses->GetAt(0), "bob.other@example.test");
  EXPECT_STREQ(byName["bob"]->addresses->GetAt(1), "bob@example.test");
  // A contact without an account name is listed under its cn, the same rule that NamesByLdapsearch
  // applies.
  ASSERT_EQ(byName.count("Carl Contact"), 1u);
  ASSERT_NE(byName["Carl Contact"]->addresses, nullptr);
  EXPECT_EQ(byName["Carl Contact"]->addresses->count, 1);
  EXPECT_STREQ(byName["Carl Contact"]->addresses->GetAt(0), "carl@partner.test");

  // Both filters go to the client as written, while ldapsearch gets the form cleaned by
  // CleanLdapFilter, since the doubled brackets are not valid filter syntax. The two sets of names
  // must then agree.
  for (const char* filter : {"((objectCategory=user))", "(|(objectCategory=user)(objectCategory=contact))"}) {
    users.clear();
    ASSERT_EQ(client.ListDirectoryUsers(nullptr, host.c_str(), "", "", filter, &users, message, &hr), 0);
    std::set<std::string> ours;
    for (auto& u : users) ours.insert(u->accountName.c_str());
    CStrBuf cleaned;
    CleanLdapFilter(filter, cleaned);
    EXPECT_EQ(ours, NamesByLdapsearch(server_, cleaned.c_str())) << filter;
  }
}

TEST_F(DirectorySlapdTest, MailboxesAndMailOfDn) {
  ScopedCaFile ca(server_.caFile());
  CAdsiClient client;
  std::string host = "127.0.0.1:" + std::to_string(server_.port());
  CStringList mailboxes;
  HRESULT hr = 0;
  ASSERT_EQ(client.EnumerateMailboxes(nullptr, host.c_str(), "", "", &mailboxes, &hr), 0);
  ASSERT_EQ(mailboxes.count, 1);
  EXPECT_STREQ(mailboxes.GetAt(0), "alice@example.test");
  struct Case {
    const char* dn;
    const char* mail;
  } cases[] = {
      {kAliceDn, "alice@example.test"},
      {"cn=Bob Baker,ou=people,dc=example,dc=test", "bob.other@example.test"},
      {"cn=Nobody,ou=people,dc=example,dc=test", ""},
  };
  for (const Case& c : cases) {
    // The old text shows that the buffer is overwritten even when nothing is found. An unknown
    // name is not an error: the call returns 0 with an empty address.
    CStrBuf mail("stale");
    EXPECT_EQ(client.FindMailOfDn(nullptr, host.c_str(), "", "", c.dn, mail, &hr), 0);
    EXPECT_STREQ(mail.c_str(), c.mail) << c.dn;
  }
  // a bare administrator name has no domain part
  CStrBuf message;
  std::vector<std::unique_ptr<CDirectoryUser>> users;
  // The name admin has neither a domain prefix nor another form that tells where it belongs, so
  // the call gives -11 and puts the reason into the message.
  EXPECT_EQ(client.ListDirectoryUsers(nullptr, host.c_str(), "admin", "x", "", &users, message, &hr), -11);
  EXPECT_NE(std::string(message.c_str()).find("missing domain part"), std::string::npos);
}

}  // namespace
}  // namespace vireloft
