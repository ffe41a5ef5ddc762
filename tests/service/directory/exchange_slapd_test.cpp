/*
 * Runs the ADSI client against a live slapd server filled from a sample Exchange tree. Tests
 * change or query the tree through the client, then read the entries back with the ldapsearch
 * tool, so a wrong write cannot hide behind a matching wrong read. Each test has its own fixture
 * and server, so changes do not carry over to the next. Servers are picked by their index in the
 * list the client finds: 0 is SRV-A, version 14.3, and 1 is SRV-B, version 6.5. The stored form of
 * a setting depends on that version.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/service/directory/adsi_client.h"
#include "shared/service/directory/adsi_object.h"
#include "shared/service/directory/exchange_config.h"
#include "tests/service/directory/slapd_server.h"

namespace vireloft {
namespace {

using testing::ScopedCaFile;
using testing::SlapdServer;

constexpr const char* kGroup =
    "cn=First Group,cn=Administrative Groups,cn=Org1,cn=Microsoft Exchange,cn=Services,cn=Configuration,"
    "dc=example,dc=test";
// The strings from here to kOwnConnector are built at start-up in the order they stand, so each
// must follow the ones it uses.
const std::string kServerA = std::string("cn=SRV-A,cn=Servers,") + kGroup;
const std::string kServerB = std::string("cn=SRV-B,cn=Servers,") + kGroup;
const std::string kConnections =
    std::string("cn=Connections,cn=Exchange Routing Group (R1),cn=Routing Groups,") + kGroup;
const std::string kOwnConnector = "cn=Quorvant Outbound Processing," + kConnections;
constexpr const char* kJournal = "cn=Journal,ou=people,dc=example,dc=test";
constexpr const char* kOldJournal = "cn=Old Journal,ou=people,dc=example,dc=test";

// StoreDn(1) gives cn=Store 1,cn=Storage,cn=SRV-A,cn=Servers and then the rest of kGroup.
std::string StoreDn(int n) { return "cn=Store " + std::to_string(n) + ",cn=Storage," + kServerA; }

class ExchangeSlapdTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test talks to a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(server_.ready()) << "slapd did not start"; }
  // Only the text left in message_ at the end is searched, so a test has to pass message_ to the
  // client, not a buffer of its own, to be covered.
  void TearDown() override {
    // the administrator's password shows up in no message and no server log
    EXPECT_EQ(std::string(message_.c_str()).find(password_), std::string::npos);
    EXPECT_EQ(server_.Log().find(password_), std::string::npos);
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(server_.port()); }

  // The attribute lines of one entry as a second client reads them.
  std::set<std::string> Read(const std::string& dn, const std::string& attributes = "") {
    // Without attribute names ldapsearch returns all user attributes. Wrapping is switched off so
    // that each value stays on one line.
    std::string out = server_.folder() + "/read.out";
    SlapdServer::RunTo("ldapsearch -x -LLL -o ldif-wrap=no -H " + Url() + " -s base -b '" + dn +
                           "' '(objectClass=*)' " + attributes,
                       out);
    std::ifstream in(out);
    // A set makes the comparison independent of the order in which the server returns values. A
    // missing entry and an entry without the requested attributes both give an empty set.
    std::set<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.rfind("dn: ", 0) == 0) continue;
      // The value :25: arrives as "msExchServerBindings:: OjI1Og==". The three characters ":: "
      // are skipped, the rest is decoded, and the line becomes "msExchServerBindings: :25:", the
      // form the tests compare with.
      size_t encoded = line.find(":: ");
      if (encoded != std::string::npos) {
        // ldapsearch writes values that start with ":" in base64
        CStrBuf value(line.c_str() + encoded + 3);
        value.DecodeBase64();
        line = line.substr(0, encoded) + ": " + std::string(value.c_str(), value.length);
      }
      lines.insert(line);
    }
    return lines;
  }
  // The attribute list 1.1 asks for no attributes, so only the exit status counts. A search that
  // fails for another reason also reads as false. The single quotes keep the backslash of an
  // escaped DN away from the shell.
  bool Exists(const std::string& dn) {
    return SlapdServer::Run("ldapsearch -x -LLL -H " + Url() + " -s base -b '" + dn + "' 1.1") == 0;
  }
  // Changes the tree as the administrator through ldapmodify.
  int Modify(const std::string& ldif) {
    std::string file = server_.folder() + "/change.ldif";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before ldapmodify reads it.
    std::ofstream(file) << ldif;
    return SlapdServer::Run("ldapmodify -x -H " + Url() + " -D '" + SlapdServer::kAdminDn + "' -w " +
                            SlapdServer::kAdminPassword + " -f " + file);
  }

  // server_ must be declared before ca_, whose initializer asks it for the certificate file.
  // Members are destroyed in reverse order, so ca_ goes first.
  SlapdServer server_{"", true, "exchange.ldif"};
  ScopedCaFile ca_{server_.caFile()};
  CAdsiClient client_;
  CStrBuf message_;
  const char* admin_ = SlapdServer::kAdminDn;
  const char* password_ = SlapdServer::kAdminPassword;
};

TEST_F(ExchangeSlapdTest, ServersVersionsAndTheChosenServer) {
  CStringList dns, names;
  ASSERT_EQ(client_.FindExchangeServers(nullptr, Host().c_str(), admin_, password_, &dns, &names, message_),
            0)
      << message_.c_str();
  ASSERT_EQ(names.count, 2);
  EXPECT_STREQ(names.GetAt(0), "SRV-A");
  EXPECT_STREQ(names.GetAt(1), "SRV-B");
  EXPECT_STREQ(dns.GetAt(0), kServerA.c_str());

  // Index 5 lies past the two servers and gives -12. Serial and version are compared only for
  // calls that succeed.
  struct Case {
    int index;
    int rc;
    const char* serial;
    int version;
  } cases[] = {
      {0, 0, "Version 14.3 (Build 123.4)", kExchange14},
      {1, 0, "Version 6.5 (Build 7638.2)", kExchange65},
      {5, -12, "", kExchangeUnknown},
  };
  for (const Case& c : cases) {
    CStrBuf serial;
    int version = -1;
    message_.Empty();
    EXPECT_EQ(client_.GetExchangeVersion(nullptr, Host().c_str(), admin_, password_, c.index, serial,
                                         &version, message_),
              c.rc)
        << c.index << message_.c_str();
    if (c.rc == 0) {
      EXPECT_STREQ(serial.c_str(), c.serial);
      EXPECT_EQ(version, c.version);
    }
  }
  // neither server is named like this machine
  CStrBuf serial;
  int version = 0;
  message_.Empty();
  // Index -1 leaves the choice to the client, which looks for a server named like this machine.
  // With two servers and no match it refuses to guess and says why.
  EXPECT_EQ(
      client_.GetExchangeVersion(nullptr, Host().c_str(), admin_, password_, -1, serial, &version, message_),
      -12);
  EXPECT_STREQ(message_.c_str(), "Multiple Exchange servers found, none on this machine");

  // a category is one filter value, never more filter
  CStringList otherDns, otherNames;
  // Pasted in unescaped, this text would close its own condition and add a second one that matches
  // every category.
  EXPECT_EQ(client_.FindConfigObjects(nullptr, Host().c_str(), admin_, password_, "x)(objectCategory=*",
                                      &otherNames, &otherDns, message_),
            -2);
  EXPECT_EQ(otherDns.count, 0);
}

// Store 3 cannot take a recipient, so the call over all stores fails. It must then leave nothing
// half done: store 1 holds the old journal, store 2 has no recipient, and heuristics is still 0.
TEST_F(ExchangeSlapdTest, JournalRecipientIsPutBackWhenALaterStoreFails) {
  ASSERT_EQ(client_.SetJournalRecipient(nullptr, Host().c_str(), admin_, password_, 0, kJournal, message_),
            -10);
  EXPECT_NE(std::string(message_.c_str()).find("Failed to set Exchange journal account"), std::string::npos)
      << message_.c_str();
  EXPECT_EQ(Read(StoreDn(1), "msExchMessageJournalRecipient"),
            std::set<std::string>{std::string("msExchMessageJournalRecipient: ") + kOldJournal});
  EXPECT_TRUE(Read(StoreDn(2), "msExchMessageJournalRecipient").empty());
  EXPECT_EQ(Read(kServerA, "heuristics"), std::set<std::string>{"heuristics: 0"});

  // without the store that cannot hold a recipient every write goes through
  ASSERT_EQ(Modify("dn: " + StoreDn(3) + "\nchangetype: delete\n"), 0);
  message_.Empty();
  ASSERT_EQ(client_.SetJournalRecipient(nullptr, Host().c_str(), admin_, password_, 0, kJournal, message_), 0)
      << message_.c_str();
  for (int n : {1, 2}) {
    EXPECT_EQ(Read(StoreDn(n), "msExchMessageJournalRecipient"),
              std::set<std::string>{std::string("msExchMessageJournalRecipient: ") + kJournal});
  }
  CStrBuf recipient;
  long heuristics = 0;
  ASSERT_EQ(client_.GetJournalRecipient(nullptr, Host().c_str(), admin_, password_, 0, recipient, &heuristics,
                                        message_),
            0);
  EXPECT_STREQ(recipient.c_str(), kJournal);
  // The failed call left heuristics at 0, so the 512 comes from the call that succeeded.
  EXPECT_EQ(heuristics, 512);
}

TEST_F(ExchangeSlapdTest, BindingsOnVersion6AndVersion14) {
  const std::string smtp6 = "cn=1,cn=SMTP,cn=Protocols," + kServerB;
  const std::string receive14 = "cn=Default SRV-A,cn=SMTP Receive Connectors,cn=Protocols," + kServerA;
  ASSERT_EQ(client_.SetExchangeBindings(nullptr, Host().c_str(), admin_, password_, 1, 1, "127.0.0.1:2525",
                                        message_),
            0)
      << message_.c_str();
  // The stored form is address:port:host. No host was given, so the value ends in a bare colon.
  EXPECT_EQ(Read(smtp6, "msExchServerBindings"),
            std::set<std::string>{"msExchServerBindings: 127.0.0.1:2525:"});
  struct Case {
    int index;
    std::string dn;
    const char* line;
  } cases[] = {
      {1, smtp6, "msExchServerBindings: :25:"},
      {0, receive14, "msExchSMTPReceiveBindings: 0.0.0.0:25"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(
        client_.SetExchangeBindings(nullptr, Host().c_str(), admin_, password_, c.index, 1, ":25", message_),
        0)
        << message_.c_str();
    std::set<std::string> lines = Read(c.dn, "msExchServerBindings msExchSMTPReceiveBindings");
    EXPECT_EQ(lines, std::set<std::string>{c.line});
    CStringList bindings;
    ASSERT_EQ(client_.GetExchangeBindings(nullptr, Host().c_str(), admin_, password_, c.index, 1, &bindings,
                                          message_),
              0);
    ASSERT_EQ(bindings.count, 1);
    // The text after the first ": " of the expected line is the bare value, for example :25: for
    // SRV-B. The client must return it in its stored form.
    EXPECT_EQ(std::string(c.line).substr(std::string(c.line).find(": ") + 2), bindings.GetAt(0));
  }
}

TEST_F(ExchangeSlapdTest, SmartHostOnVersion6) {
  const std::string smtp6 = "cn=1,cn=SMTP,cn=Protocols," + kServerB;
  ASSERT_EQ(client_.SetExchangeSmartHost(nullptr, Host().c_str(), admin_, password_, 1, 1, 1,
                                         "relay.example.test", message_),
            0)
      << message_.c_str();
  // Version 6.5 keeps host and type on the SMTP server entry itself, so no connector is involved.
  EXPECT_EQ(Read(smtp6, "msExchSmtpSmartHost msExchSmtpSmartHostType"),
            (std::set<std::string>{"msExchSmtpSmartHost: relay.example.test", "msExchSmtpSmartHostType: 1"}));
  CStrBuf host;
  int type = -1;
  ASSERT_EQ(
      client_.GetExchangeSmartHost(nullptr, Host().c_str(), admin_, password_, 1, 1, host, &type, message_),
      0);
  EXPECT_STREQ(host.c_str(), "relay.example.test");
  EXPECT_EQ(type, 1);
}

// Version 14 keeps the smart host on a send connector. The test takes that connector through its
// whole life: not made for an empty host, made for an address, switched off by an empty host, and
// switched on again with a new host.
TEST_F(ExchangeSlapdTest, SmartHostOnVersion14MakesTheConnectorOnlyForAHost) {
  // an empty host has nothing to route through: no connector is made
  ASSERT_EQ(client_.SetExchangeSmartHost(nullptr, Host().c_str(), admin_, password_, 0, 2, 1, "", message_),
            0)
      << message_.c_str();
  EXPECT_FALSE(Exists(kOwnConnector));

  ASSERT_EQ(
      client_.SetExchangeSmartHost(nullptr, Host().c_str(), admin_, password_, 0, 2, 1, "10.1.2.3", message_),
      0)
      << message_.c_str();
  // No attribute list is given, so one attribute too many or too few fails the test. The IPv4
  // address is stored in brackets, while a host name further down is stored bare. In routingList
  // the star stands where a connector for one domain has that domain's name.
  EXPECT_EQ(Read(kOwnConnector), (std::set<std::string>{
                                     "objectClass: msExchRoutingSMTPConnector",
                                     "cn: Quorvant Outbound Processing",
                                     "homeMTA: cn=Microsoft MTA," + kServerA,
                                     // the directory keeps DNs in its own normal form
                                     "msExchSourceBridgeheadServersDN: cn=1,cn=SMTP,cn=Protocols," + kServerA,
                                     "deliveryMechanism: 2",
                                     "msExchSmtpSmartHost: [10.1.2.3]",
                                     "msExchSmtpSendPort: 25",
                                     "routingList: smtp:*;1",
                                     "msExchMinAdminVersion: -2147453113",
                                     "msExchVersion: 4535486012416",
                                 }));

  // once the directory files it as a connector, the walk finds and changes it
  ASSERT_EQ(Modify("dn: " + kOwnConnector +
                   "\nchangetype: modify\nadd: objectCategory\nobjectCategory: msExchRoutingSMTPConnector\n"),
            0);
  ASSERT_EQ(client_.SetExchangeSmartHost(nullptr, Host().c_str(), admin_, password_, 0, 2, 1, "", message_),
            0);
  // An empty host switches the existing connector off and does not delete it.
  EXPECT_EQ(Read(kOwnConnector, "msExchSmtpSendEnabled"),
            std::set<std::string>{"msExchSmtpSendEnabled: FALSE"});
  // The old text shows that the getter clears the buffer when the connector is switched off,
  // instead of leaving it alone.
  CStrBuf host("stale");
  int type = -1;
  ASSERT_EQ(
      client_.GetExchangeSmartHost(nullptr, Host().c_str(), admin_, password_, 0, 1, host, &type, message_),
      0);
  EXPECT_STREQ(host.c_str(), "");

  ASSERT_EQ(client_.SetExchangeSmartHost(nullptr, Host().c_str(), admin_, password_, 0, 2, 1,
                                         "relay.example.test", message_),
            0);
  EXPECT_EQ(
      Read(kOwnConnector, "msExchSmtpSendEnabled msExchSmtpSmartHost"),
      (std::set<std::string>{"msExchSmtpSendEnabled: TRUE", "msExchSmtpSmartHost: relay.example.test"}));
  ASSERT_EQ(
      client_.GetExchangeSmartHost(nullptr, Host().c_str(), admin_, password_, 0, 1, host, &type, message_),
      0);
  EXPECT_STREQ(host.c_str(), "relay.example.test");
  // 2 is the number passed right after the server index in the calls that set the host.
  EXPECT_EQ(type, 2);
  // the connector for another domain was left alone
  EXPECT_EQ(Read("cn=Partner Route," + kConnections, "msExchSmtpSmartHost"),
            std::set<std::string>{"msExchSmtpSmartHost: mx.partner.test"});
}

// The comma in the name must be escaped. Otherwise x,cn=Evil would be read as two DN components,
// and the connector would be sought under a parent named Evil.
TEST_F(ExchangeSlapdTest, ConnectorNameIsOneDnValue) {
  ASSERT_EQ(client_.CreateSendConnector(nullptr, Host().c_str(), admin_, password_, "x,cn=Evil",
                                        "example.test", "mx.example.test", message_),
            0)
      << message_.c_str();
  EXPECT_TRUE(Exists("cn=x\\,cn=Evil," + kConnections));
  EXPECT_FALSE(Exists("cn=x," + kConnections));
  // The cn attribute holds the name without the backslash, which belongs to the DN form only.
  EXPECT_EQ(Read("cn=x\\,cn=Evil," + kConnections, "routingList cn"),
            (std::set<std::string>{"cn: x,cn=Evil", "routingList: smtp:example.test;1"}));
}

TEST_F(ExchangeSlapdTest, OrganizationalUnitsOfTheBoundServer) {
  CStringList dns;
  // the server given, on its own port, not "localhost"
  ASSERT_EQ(client_.ListOrganizationalUnits(nullptr, Host().c_str(), admin_, password_, &dns, message_), 0)
      << message_.c_str();
  // Results are gathered in a set because their order is not promised. Nested units count too, as
  // Branch below Sales shows, but ou=people, the parent of the journal entries, is not expected.
  std::set<std::string> found;
  for (int i = 0; i < dns.count; ++i) found.insert(dns.GetAt(i));
  EXPECT_EQ(found,
            (std::set<std::string>{"ou=Sales,dc=example,dc=test", "ou=Branch,ou=Sales,dc=example,dc=test"}));
}

TEST_F(ExchangeSlapdTest, ObjectModel) {
  std::string prefix = "LDAP://" + Host() + "/";
  std::unique_ptr<CDirectoryObject> object;
  // The order matters: RootDSE has to come last, because the object it opens is the one read after
  // the loop.
  struct Case {
    std::string path;
    HRESULT hr;
  } cases[] = {
      {"IIS://LocalHost/W3SVC/1/Root", E_ADS_BAD_PATHNAME},
      {prefix + "cn=Nobody,dc=example,dc=test", kHrNoSuchObject},
      {prefix + "RootDSE", S_OK},
  };
  for (const Case& c : cases) {
    auto wide = Utf8ToWide(c.path.c_str());
    EXPECT_EQ(client_.OpenObject(wide.get(), admin_, password_, AdsInterface::kObject, &object), c.hr)
        << c.path;
  }
  CAdsiValue value;
  ASSERT_EQ(object->Get("defaultNamingContext", &value), S_OK);
  EXPECT_EQ(value.texts, std::vector<std::string>{"dc=example,dc=test"});

  // The container interface is needed for Create, GetObject and Delete on children further down.
  // This call also replaces the RootDSE object held so far.
  ASSERT_EQ(
      client_.OpenObject((prefix + kServerA).c_str(), admin_, password_, AdsInterface::kContainer, &object),
      S_OK);
  // An attribute the entry does not have gives an error of its own, not an empty value.
  EXPECT_EQ(object->Get("msExchSmtpSmartHost", &value), E_ADS_PROPERTY_NOT_FOUND);
  ASSERT_EQ(object->Get("serialNumber", &value), S_OK);
  EXPECT_EQ(value.texts, std::vector<std::string>{"Version 14.3 (Build 123.4)"});
  // two puts, one modify
  ASSERT_EQ(object->Put("heuristics", CAdsiValue::Integer(7)), S_OK);
  ASSERT_EQ(object->Put("msExchSmtpSmartHost", CAdsiValue::Text("a.example.test")), S_OK);
  ASSERT_EQ(object->SetInfo(), S_OK);
  std::string log = server_.Log();
  // Counts the modify requests for this entry in the server log, starting each search one
  // character past the last hit. The server is new for this test, so no earlier changes are
  // counted. Two separate requests would give 2.
  size_t mods = 0;
  for (size_t at = log.find(" MOD dn=\"" + kServerA); at != std::string::npos;
       at = log.find(" MOD dn=\"" + kServerA, at + 1)) {
    ++mods;
  }
  EXPECT_EQ(mods, 1u);
  EXPECT_EQ(Read(kServerA, "heuristics msExchSmtpSmartHost"),
            (std::set<std::string>{"heuristics: 7", "msExchSmtpSmartHost: a.example.test"}));

  // children: create, find, delete
  std::unique_ptr<CDirectoryObject> child;
  // The escaped comma belongs to the name, so the child's cn reads back as "Child, one".
  ASSERT_EQ(object->Create("testExchObject", "CN=Child\\, one", &child), S_OK);
  ASSERT_EQ(child->Put("heuristics", CAdsiValue::Integer(3)), S_OK);
  ASSERT_EQ(child->SetInfo(), S_OK);
  EXPECT_EQ(Read("cn=Child\\, one," + kServerA, "cn heuristics"),
            (std::set<std::string>{"cn: Child, one", "heuristics: 3"}));
  ASSERT_EQ(object->GetObject("testExchObject", "CN=Child\\, one", &child), S_OK);
  EXPECT_EQ(child->Get("heuristics", &value), S_OK);
  // The star is taken literally: the child made above would match it as a pattern, yet nothing may
  // be found.
  EXPECT_EQ(object->GetObject("testExchObject", "CN=Child*", &child), kHrNoSuchObject);
  ASSERT_EQ(object->Delete("testExchObject", "CN=Child\\, one"), S_OK);
  EXPECT_FALSE(Exists("cn=Child\\, one," + kServerA));

  // an object bound as a plain object has no children
  ASSERT_EQ(client_.OpenObject((prefix + kServerA).c_str(), "", "", AdsInterface::kObject, &object), S_OK);
  EXPECT_EQ(object->GetObject("testExchObject", "CN=Protocols", &child), E_NOINTERFACE);
  // anonymous readers cannot write
  ASSERT_EQ(object->Put("heuristics", CAdsiValue::Integer(9)), S_OK);
  EXPECT_NE(object->SetInfo(), S_OK);
}

}  // namespace
}  // namespace vireloft
