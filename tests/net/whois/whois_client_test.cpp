#include "shared/net/whois/whois_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/time/date_parse.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::PythonPeer;
using testing::TempDir;

std::string Fixture(const std::string& name) { return std::string(VIRELOFT_FIXTURES) + "/whois/" + name; }

// Binary mode keeps CR LF pairs as they are, so two texts compare byte for byte.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A log that was never created gives no lines, the same as a log without queries.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A whois server script on 127.0.0.1 answering each connection with the
// next answer file; the client's whole table points at it.
class WhoisServerTest : public ::testing::Test {
 protected:
  void StartServer(const std::vector<std::string>& answers) {
    std::vector<std::string> args = {Fixture("whois_server.py"), dir_.path() + "/port", log_};
    // A name that starts with a slash is taken as a full path, for answers a test writes itself.
    // Others come from the fixtures.
    for (const std::string& a : answers) args.push_back(a[0] == '/' ? a : Fixture(a));
    peer_ = std::make_unique<PythonPeer>(args);
    ASSERT_TRUE(peer_->Started());
    port_ = testing::WaitForPortFile(dir_.path() + "/port", 10);
    ASSERT_GT(port_, 0);
    client_.port = port_;
    client_.servers = {{".com", "127.0.0.1"}};
    // The folder doesn't exist yet. The test of refused domains relies on that to show that
    // nothing was written.
    client_.folder = dir_.path() + "/temp/whois";
  }
  std::vector<std::string> Queries() { return Lines(log_); }

  TempDir dir_;
  std::string log_ = dir_.path() + "/queries.log";
  // Declared after dir_ and so destroyed before it: the peer goes first, then the directory with
  // its port file and log.
  std::unique_ptr<PythonPeer> peer_;
  int port_ = 0;
  CWhoisClient client_;
};

// 13 bytes as 26 hex digits. In hex the line end is visible and each query stays on one log line.
const char kExampleQueryHex[] = "6578616d706c652e636f6d0d0a";  // "example.com\r\n"

TEST_F(WhoisServerTest, ReferralLeadsToSecondServerAndOnlyFinalAnswerIsKept) {
  StartServer({"referral.txt", "layout_registrar.txt"});
  CWhoisRecord record;
  EXPECT_EQ(LookupWhois(client_, "example.com", record), 0);
  EXPECT_EQ(Queries(), (std::vector<std::string>{kExampleQueryHex, kExampleQueryHex}));
  EXPECT_EQ(ReadText(client_.folder + "/example.com.txt"), ReadText(Fixture("layout_registrar.txt")));
  // The value runs on to the next blank line, so the line below the registrar's name belongs to
  // it.
  EXPECT_STREQ(record.registrar.c_str(), "Example Registrar, Inc.\nDomain Name: EXAMPLE.COM");
  EXPECT_STREQ(record.domainName.c_str(), "EXAMPLE.COM");
  EXPECT_STREQ(record.registrantName.c_str(), "Example Org");
  EXPECT_EQ(record.created, ParseDateText("2001-03-12"));
  // Without this, two failed date parses would both be 0 and count as equal.
  EXPECT_NE(record.created, 0);
}

TEST_F(WhoisServerTest, SelfReferralStopsAfterFirstQuery) {
  StartServer({"self_referral.txt"});
  CStrBuf answer;
  EXPECT_EQ(client_.Query("example.com", answer), 0);
  // The answer names the host that was just asked, so it is not asked again and its text is the
  // result.
  EXPECT_EQ(Queries().size(), 1u);
  EXPECT_STREQ(answer.c_str(), "Whois Server: 127.0.0.1\n");
}

TEST_F(WhoisServerTest, ReferralChainStopsAfterThreeReferrals) {
  // Each answer names another spelling of 127.0.0.1, so none was asked yet.
  StartServer({"chain1.txt", "chain2.txt", "chain3.txt", "chain4.txt"});
  CStrBuf answer;
  EXPECT_EQ(client_.Query("example.com", answer), 0);
  // One first query and three referrals make four. The fourth answer is returned whatever it
  // names.
  EXPECT_EQ(Queries().size(), 4u);
}

TEST_F(WhoisServerTest, RefusedDomainsSendAndWriteNothing) {
  StartServer({"layout_registrar.txt"});
  // Covers empty labels, blanks, slashes and a line break, which would put a second line into the
  // query. "../x" would leave the folder: temp/whois/../x.txt is temp/x.txt, looked for below.
  for (const char* domain : {"../x", "", "a..b", ".a", "a.", "a b.com", "a\r\nb.com", "x/y.com"}) {
    CWhoisRecord record;
    EXPECT_EQ(LookupWhois(client_, domain, record), -2) << domain;
    CStrBuf answer;
    EXPECT_EQ(client_.Query(domain, answer), -2) << domain;
  }
  EXPECT_FALSE(std::filesystem::exists(client_.folder));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/temp/x.txt"));
  EXPECT_TRUE(Queries().empty());
}

TEST_F(WhoisServerTest, QueryBytesMatchDebianWhois) {
  StartServer({"layout_ripe.txt"});
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/whois"));
  std::vector<std::string> argv = {"/usr/bin/whois",      "-h",         "127.0.0.1", "-p",
                                   std::to_string(port_), "example.com"};
  // The system's client must finish before ours asks, so that queries[0] is its query and
  // queries[1] ours. The script repeats its only answer for the second connection.
  pid_t pid = platform::SpawnProcess("/usr/bin/whois", argv, nullptr);
  ASSERT_GT(pid, 0);
  platform::WaitProcess(pid);
  CStrBuf answer;
  EXPECT_EQ(client_.Query("example.com", answer), 0);
  std::vector<std::string> queries = Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1], queries[0]);
}

TEST_F(WhoisServerTest, AnswerStopsAtLimit) {
  std::string big = dir_.path() + "/big.txt";
  // The stream closes at the end of this statement, so the file is complete before the script
  // starts. It is 50000 bytes over the limit.
  std::ofstream(big) << std::string(kWhoisMaxAnswer + 50000, 'a');
  StartServer({big});
  CStrBuf answer;
  EXPECT_EQ(client_.Query("example.com", answer), 0);
  // A longer answer is cut at exactly the limit, and the query still counts as a success.
  EXPECT_EQ(answer.length, kWhoisMaxAnswer);
}

TEST_F(WhoisServerTest, UnknownLayoutAnswersMinusThree) {
  StartServer({"chain1.txt"});
  client_.servers = {{".com", "127.0.0.1"}};
  // The referral leads to 127.1, which gets the same file again (last one
  // repeats) naming itself, so that answer is final and in no layout.
  CWhoisRecord record;
  EXPECT_EQ(LookupWhois(client_, "example.com", record), -3);
  // Even without a known layout the record gets its default type, while the other fields stay
  // empty.
  EXPECT_STREQ(record.registrantType.c_str(), "Organization");
  EXPECT_TRUE(record.registrar.IsEmpty());
}

TEST(WhoisClientTest, ServerTableBySuffix) {
  CWhoisClient client;
  struct Case {
    const char* domain;
    const char* host;
  } cases[] = {{"example.co.uk", "whois.nic.uk"},         {"example.ac.uk", "whois.ja.net"},
               {"example.gov.uk", "whois.ja.net"},        {"example.de", "whois.verisign-grs.com"},
               {"example.net", "whois.verisign-grs.com"}, {"example.ORG", "whois.verisign-grs.com"},
               {"example.org", "whois.pir.org"},          {"example.no", "whois.norid.no"}};
  // Suffixes are compared with their case: "example.ORG" misses the ".org" entry and gets the same
  // host as "example.de". Under .uk, the ac and gov names have a server of their own.
  for (const Case& c : cases) EXPECT_STREQ(client.ServerFor(c.domain), c.host) << c.domain;
}

TEST(WhoisRecordTest, GetFieldLineAndBlock) {
  // Mixes CR LF and LF line ends. A line value stops at its line end, a block at the first blank
  // line, so "Name:" gives "first" or "first\r\nsecond". For "Label:" the value is on the next
  // line and loses the tab and blanks around it.
  const char* answer = "Name:  first\r\nsecond\r\n\r\nOther: x\nLabel:\n\t value \n\nTail";
  struct Case {
    const char* label;
    bool block;
    int found;
    const char* value;
  } cases[] = {{"name:", false, 1, "first"},
               {"Name:", true, 1, "first\r\nsecond"},
               {"LABEL:", true, 1, "value"},
               {"Other:", false, 1, "x"},
               {"Missing:", true, 0, ""}};
  for (const Case& c : cases) {
    CStrBuf out;
    // Labels match in any case, and a missing one returns 0 and leaves the output empty.
    EXPECT_EQ(CWhoisRecord::GetField(answer, int(strlen(c.label)), c.label, out, c.block), c.found)
        << c.label;
    EXPECT_STREQ(out.c_str(), c.value) << c.label;
  }
}

TEST(WhoisRecordTest, EachLayoutFillsRecord) {
  struct Case {
    const char* file;
    int layout;
    const char* registrar;
    const char* domain;
    const char* name;
    const char* type;
    const char* address;
    const char* created;
    const char* expires;
  } cases[] = {
      {"layout_uk.txt", 1, "Agent Hosting Ltd", "example.co.uk", "Example Ltd", "UK Limited Company",
       "1 High Street\n        London", "12-Mar-2001", "12-Mar-2027"},
      {"layout_registrar.txt", 2, "Example Registrar, Inc.\nDomain Name: EXAMPLE.COM", "EXAMPLE.COM",
       "Example Org", "Organization", "Example Org\n1 Main Street\nSpringfield", "2001-03-12", "2027-03-12"},
      {"layout_registered_by.txt", 3, "JANET", "example.ac.uk", "Example University",
       "Government/Educational", "Example University\nCambridge", "2001-03-12", nullptr},
      {"layout_rsp.txt", 4, "Provider BV", "example.be", "Example Owner", "Organization",
       "Example Owner\nBrussels", "2001-03-12", "2027-03-12"},
      {"layout_dots.txt", 5, "Dots Registrar", "example.us", "Example Owner", "Organization", "Example Owner",
       "2001-03-12", "2027-03-12"},
      {"layout_sponsoring.txt", 6, "Biz Registrar", "EXAMPLE.BIZ", "Example Biz Inc", "Organization",
       "1 Biz WayBizton12345US+1.5555+1.5556a@example.biz", "2001-03-12", "2027-03-12"},
      {"layout_ripe.txt", 7, "NORID-MNT", "example.no", "", "Organization", "Oslo", nullptr, nullptr},
  };
  // Each file must be recognised as its own layout, 1 to 7. A null date in the table stands for an
  // expected 0, as in the ripe row, whose registrant name is empty too.
  for (const Case& c : cases) {
    CWhoisRecord record;
    std::string text = ReadText(Fixture(c.file));
    EXPECT_EQ(record.Parse(text.c_str()), c.layout) << c.file;
    EXPECT_STREQ(record.registrar.c_str(), c.registrar) << c.file;
    EXPECT_STREQ(record.domainName.c_str(), c.domain) << c.file;
    EXPECT_STREQ(record.registrantName.c_str(), c.name) << c.file;
    EXPECT_STREQ(record.registrantType.c_str(), c.type) << c.file;
    EXPECT_STREQ(record.registrantAddress.c_str(), c.address) << c.file;
    EXPECT_EQ(record.created, c.created != nullptr ? ParseDateText(c.created) : 0) << c.file;
    EXPECT_EQ(record.expires, c.expires != nullptr ? ParseDateText(c.expires) : 0) << c.file;
    if (c.created != nullptr) {
      EXPECT_NE(record.created, 0) << c.file;
    }
  }
}

TEST(WhoisRecordTest, NoLayoutLeavesTypeOrganization) {
  CWhoisRecord record;
  // A value from before the call must be gone afterwards, even when the text fits no layout.
  record.registrar.Set("old");
  EXPECT_EQ(record.Parse("No match for domain \"X.COM\".\n"), 0);
  EXPECT_STREQ(record.registrantType.c_str(), "Organization");
  EXPECT_TRUE(record.registrar.IsEmpty());
}

TEST(WhoisRecordTest, EmptyRegistrantTypeKeepsTheDefault) {
  CWhoisRecord record;
  // The type label is the last thing in the text and has no value. Layout 1 is still recognised,
  // and the empty value must not overwrite the default.
  EXPECT_EQ(record.Parse("Registrant's agent:\n    Agent Ltd\n\n    Registrant type:\n"), 1);
  EXPECT_STREQ(record.registrantType.c_str(), "Organization");
}

}  // namespace
}  // namespace vireloft
