/*
 * Builds non-delivery reports from failed messages and checks them with an independent parser as
 * well as by direct comparison. A typical test loads settings, lets them build a report, fills it
 * from a failed message, writes the generated text to a temporary folder and runs a Python script
 * over it. The script prints one fact per line, and the tests compare those facts with the
 * expected ones. The remaining tests cover the delivery-status text, the recipient lists and the
 * order in which older settings are consulted.
 */
#include "shared/mail/ndr/ndr_email.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/xml/xml_document.h"
#include "shared/mail/queue/queued_email.h"
#include "shared/mail/store/item_store.h"
#include "tests/testutil/temp_dir.h"

// Passed to posix_spawn below, so the checker runs with this process's environment.
extern char** environ;

namespace vireloft {
namespace {

using testing::TempDir;

// The facts the Python checker prints, by their first word.
std::map<std::string, std::vector<std::string>> PythonFacts(const std::vector<std::string>& files) {
  std::string script = std::string(VIRELOFT_SOURCE_DIR) + "/tests/mail/ndr/ndr_check.py";
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe. Its copy of the read end is
  // closed, since only the parent reads.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<std::string> args = {"/usr/bin/python3", script};
  args.insert(args.end(), files.begin(), files.end());
  // The pointers lead into the strings of args, so args must not change or go away before the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // The parent has closed its own write end by now. While that stayed open, the read loop would
  // not see the end of the data after the child exits.
  std::string out;
  char buffer[4096];
  // The pipe is drained before the wait. In the other order, a child with more output than the
  // pipe holds would block on writing while the parent waits for it to exit.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // On failure the collected output is shown, which is where the script's own findings would be.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  std::map<std::string, std::vector<std::string>> facts;
  size_t start = 0;
  // Splits each line at its first blank into a key and a value. A repeated key collects its values
  // in order, so two "dsn" lines give a list of two, and a line without a blank gets an empty
  // value. A last line without a line feed is still taken.
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end - start);
    size_t blank = line.find(' ');
    facts[line.substr(0, blank)].push_back(blank == std::string::npos ? "" : line.substr(blank + 1));
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return facts;
}

std::unique_ptr<CQueuedEmail> FailedMessage(const char* subjectHeader) {
  auto failed = std::make_unique<CQueuedEmail>();
  std::string text =
      std::string(
          "Message-ID: <f1@example.com>\r\nFrom: Ann <ann@example.com>\r\nTo: x@example.org\r\nSubject: ") +
      subjectHeader + "\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nThe failed text.\r\n";
  // The explicit length makes the stream cover exactly the text.
  CStream* stream = new CMemoryStream(CStrBuf(int(text.size()), text.data()));
  failed->LoadStream(&stream, -1);
  failed->AddRecipient("one@example.org");
  failed->AddRecipient("two@example.org");
  failed->AddRecipient("three@example.org");
  failed->AddResult("one@example.org", "550 no such user", -1);
  failed->AddResult("two@example.org", "421 try later", -3);
  failed->AddResult("three@example.org", nullptr, 0);
  failed->SetMeta("error", "550 no such user");
  return failed;
}

TEST(NdrEmail, ReportListsFailedRecipientsAndParsesAsDeliveryReport) {
  for (bool attach : {false, true}) {
    SCOPED_TRACE(attach ? "attached" : "text only");
    TempDir dir;
    CItemStore store("Queue", (dir / "q").c_str(), 1);
    CNdrSettings settings;
    // With no configuration at hand, Load fills in the defaults, and the lines below replace the
    // ones this test is about.
    settings.Load(nullptr, nullptr, nullptr);
    // The length is passed along with the text: 24 characters here, and 45 for the body template.
    // It has to be adjusted whenever the literal changes.
    settings.subjectTemplate.Assign(24, "Undeliverable: <SUBJECT>");
    settings.messageTemplate.Assign(45, "Not delivered to:\r\n<to>\r\n<reason> at <DOMAIN>");
    settings.includeMessage = attach ? 1 : 0;
    CStringList addresses;
    auto failed = FailedMessage("Quarterly figures");
    // The caller owns the report that BuildNdr returns.
    std::unique_ptr<CNdrEmail> report(settings.BuildNdr("example.com", "deliveryndr", &store, &addresses));
    ASSERT_NE(report, nullptr);
    CLocalDomainList domains;
    domains.Load("example.com");
    report->FillFromFailed(&domains, failed.get());
    // the envelope sender is empty: the report goes out as MAIL FROM:<>
    ASSERT_NE(report->GetSenderAddress(), nullptr);
    // The address object has to exist and be empty. A missing object would mean that no sender was
    // set at all.
    EXPECT_EQ(report->GetSenderAddress()->length, 0);
    ASSERT_NE(report->GetFrom(), nullptr);
    EXPECT_STREQ(report->GetFrom()->GetDisplayName(), "Postmaster");
    CStrBuf text;
    ASSERT_TRUE(report->GenerateAll(text));
    testing::WriteText(dir / "report.eml", std::string(text.data, size_t(text.length)));
    // The failed message is generated separately so that the checker can compare it with the copy
    // attached to the report.
    CStrBuf original;
    ASSERT_TRUE(failed->GenerateAll(original));
    testing::WriteText(dir / "failed.eml", std::string(original.data, size_t(original.length)));

    auto facts = PythonFacts({dir / "report.eml", dir / "failed.eml"});
    EXPECT_EQ(facts["type"], std::vector<std::string>{"multipart/report"});
    EXPECT_EQ(facts["report-type"], std::vector<std::string>{"delivery-status"});
    // The template says <SUBJECT> in capitals and is still filled in, unlike <DOMAIN> in the body.
    EXPECT_EQ(facts["subject"], std::vector<std::string>{"Undeliverable: Quarterly figures"});
    // The explanation and the delivery-status part are present in both passes; attaching the
    // failed message adds the third.
    EXPECT_EQ(facts["parts"], std::vector<std::string>{attach ? "3" : "2"});
    // A whole delivery report: MIME-Version, the closing boundary, and the
    // machine-readable part with one block per failed recipient.
    EXPECT_EQ(facts["mime-version"], std::vector<std::string>{"1.0"});
    EXPECT_EQ(facts["closed"], std::vector<std::string>{"True"}) << text.c_str();
    EXPECT_EQ(facts["defects"], std::vector<std::string>{"0"});
    EXPECT_EQ(facts["dsn-mta"], std::vector<std::string>{"dns; example.com"});
    // With no detailed code in the reply, the status is the bare class: 550 leads to 5.0.0 and 421
    // to 4.0.0. The successful recipient has no block.
    EXPECT_EQ(facts["dsn"],
              (std::vector<std::string>{"rfc822; one@example.org | failed | 5.0.0 | smtp; 550 no such user",
                                        "rfc822; two@example.org | failed | 4.0.0 | smtp; 421 try later"}));
    ASSERT_FALSE(facts["text"].empty());
    // only the two failed recipients; "<DOMAIN>" is replaced case-sensitively
    EXPECT_EQ(facts["text"][0],
              "Not delivered to:\\r\\none@example.org,\\r\\ntwo@example.org,\\r\\n\\r\\n550 no such user at "
              "<DOMAIN>");
    if (attach) {
      EXPECT_EQ(facts["part"],
                (std::vector<std::string>{"text/plain", "message/delivery-status", "message/rfc822"}));
      EXPECT_EQ(facts["attached-equal"], std::vector<std::string>{"True"})
          << (facts["attached"].empty() ? "" : facts["attached"][0] + "\n" + facts["original"][0]);
    }
  }
}

// The report's From header as a mail client reads it: display name
// "Postmaster" and an address, with and without an administrator list.
TEST(NdrEmail, ReportHasAPostmasterFromHeader) {
  struct Case {
    const char* admin;
    const char* address;
  };
  for (const Case& c :
       {Case{nullptr, "postmaster@example.com"}, Case{"admin@example.net", "admin@example.net"}}) {
    SCOPED_TRACE(c.address);
    TempDir dir;
    CNdrSettings settings;
    settings.Load(nullptr, nullptr, nullptr);
    CStringList addresses;
    if (c.admin != nullptr) addresses.AddCopy(c.admin);
    std::unique_ptr<CNdrEmail> report(settings.BuildNdr("example.com", "deliveryndr", nullptr, &addresses));
    ASSERT_NE(report, nullptr);
    auto failed = FailedMessage("Figures");
    report->FillFromFailed(nullptr, failed.get());
    CStrBuf text;
    ASSERT_TRUE(report->GenerateAll(text));
    testing::WriteText(dir / "report.eml", std::string(text.data, size_t(text.length)));
    auto facts = PythonFacts({dir / "report.eml"});
    // Counts the From headers, because a second one would leave the choice of sender to the
    // reading client.
    EXPECT_EQ(facts["froms"], std::vector<std::string>{"1"}) << text.c_str();
    EXPECT_EQ(facts["from-name"], std::vector<std::string>{"Postmaster"});
    EXPECT_EQ(facts["from-address"], std::vector<std::string>{c.address});
  }
}

TEST(NdrEmail, EncodedLineBreakInSubjectStaysOneHeader) {
  TempDir dir;
  CItemStore store("Queue", (dir / "q").c_str(), 1);
  CNdrSettings settings;
  settings.Load(nullptr, nullptr, nullptr);
  // =0D=0A is an encoded CR LF. It is harmless while encoded, but once the subject is decoded for
  // the template it could start a new header line.
  auto failed = FailedMessage("=?utf-8?q?Hi=0D=0ABcc=3A_evil=40example=2Ecom?=");
  std::unique_ptr<CNdrEmail> report(settings.BuildNdr("example.com", "deliveryndr", &store, nullptr));
  ASSERT_NE(report, nullptr);
  report->FillFromFailed(nullptr, failed.get());
  CStrBuf text;
  ASSERT_TRUE(report->GenerateAll(text));
  testing::WriteText(dir / "report.eml", std::string(text.data, size_t(text.length)));
  auto facts = PythonFacts({dir / "report.eml"});
  // There must be one Subject header, and no line may begin with Bcc. The part count shows that
  // the header block was not ended early either.
  EXPECT_EQ(facts["subjects"], std::vector<std::string>{"1"});
  EXPECT_EQ(std::string(text.c_str()).find("\nBcc:"), std::string::npos);
  EXPECT_EQ(facts["parts"], std::vector<std::string>{"2"});
}

TEST(NdrEmail, DeliveryStatusTakesTheReplysCodes) {
  // The flag marks a permanent failure and picks 5.0.0 or 4.0.0 when the reply has no detailed
  // code. The first reply has one, so 5.1.1 is used. The third text does not begin with a reply
  // code and the fourth is empty, so neither gets a Diagnostic-Code line. The line break in the
  // fourth address turns into two blanks, which keeps it within its field.
  const std::vector<CNdrEmail::RecipientStatus> statuses = {
      {"a@example.org", "550 5.1.1 <a@example.org>: no such user", true},
      {"b@example.org", "452 mailbox full", false},
      {"c@example.org", "Invalid recipient address", true},
      {"d@example.org\r\nAction: delivered", "", false},
  };
  const std::string text = DeliveryStatusText("mail.example.com", 0, statuses);
  EXPECT_EQ(text,
            "Reporting-MTA: dns; mail.example.com\r\n"
            "\r\nFinal-Recipient: rfc822; a@example.org\r\nAction: failed\r\nStatus: 5.1.1\r\n"
            "Diagnostic-Code: smtp; 550 5.1.1 <a@example.org>: no such user\r\n"
            "\r\nFinal-Recipient: rfc822; b@example.org\r\nAction: failed\r\nStatus: 4.0.0\r\n"
            "Diagnostic-Code: smtp; 452 mailbox full\r\n"
            "\r\nFinal-Recipient: rfc822; c@example.org\r\nAction: failed\r\nStatus: 5.0.0\r\n"
            "\r\nFinal-Recipient: rfc822; d@example.org  Action: delivered\r\nAction: failed\r\n"
            "Status: 4.0.0\r\n");
}

TEST(NdrEmail, DefaultsAndRecipientLists) {
  CNdrSettings settings;
  settings.Load(nullptr, nullptr, nullptr);
  EXPECT_STREQ(settings.subjectTemplate.c_str(), "Undeliverable: <subject>");
  CNdrEmail report;
  report.bodyTemplate.Assign(4, "<to>");
  CStringList recipients;
  recipients.AddCopy("a@x");
  recipients.AddCopy("b@y");
  CStringList reasons;
  reasons.AddCopy("full");
  reasons.AddCopy("gone");
  // Reasons are matched to recipients by position: the first gives "a@x - full" and the second
  // "b@y - gone". The result replaces the placeholder in the report's own template.
  report.FillFromRecipientList(nullptr, nullptr, &recipients, &reasons, false);
  EXPECT_STREQ(report.bodyTemplate.c_str(), "a@x - full, b@y - gone");
  CNdrEmail plain;
  plain.bodyTemplate.Assign(4, "<to>");
  // Without a reason list the addresses stand alone, with no dash left over.
  plain.FillFromRecipientList(nullptr, nullptr, &recipients, nullptr, false);
  EXPECT_STREQ(plain.bodyTemplate.c_str(), "a@x, b@y");
}

TEST(NdrSettings, LoadFallsBackThroughTheOlderSettings) {
  // Reads the product's own descriptor from the source tree, so the setting names used below have
  // to exist there.
  std::unique_ptr<CStrBuf> text = ReadWholeFile(
      (std::string(VIRELOFT_SOURCE_DIR) + "/cfgml/vireloft.cfgml.xml").c_str(), nullptr, nullptr, "rb");
  ASSERT_NE(text, nullptr);
  CXmlDocument descriptor;
  ASSERT_EQ(descriptor.Parse(*text), 0);
  CXmlNode* root = descriptor.root.get();
  // Listed from weakest to strongest. For the sender, customndrsender beats maxretryndrsender. For
  // the attachment, attachoriginal beats customndrinclude, which beats maxretryndrincludeoriginal.
  // An explicit 0 counts as set: customndrinclude at 0 hides an older setting of 1.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> strings;
    std::vector<std::pair<const char*, int>> flags;
    const char* sender;
    int include;
  } cases[] = {
      {"nothing set", {}, {}, "", 0},
      {"older sender", {{"maxretryndrsender", "old@example.com"}}, {}, "old@example.com", 0},
      {"both senders",
       {{"customndrsender", "new@example.com"}, {"maxretryndrsender", "old@example.com"}},
       {},
       "new@example.com",
       0},
      {"oldest include", {}, {{"maxretryndrincludeoriginal", 1}}, "", 1},
      {"custom include wins", {}, {{"customndrinclude", 0}, {"maxretryndrincludeoriginal", 1}}, "", 0},
      {"attach wins", {}, {{"attachoriginal", 1}, {"customndrinclude", 0}}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration per case, since values left from an earlier one would take part in the
    // fallback.
    CConfigFile config;
    for (const auto& [key, value] : c.strings)
      ASSERT_EQ(config.SetString(root, key, value, "smtpsender", -1, -1), 0);
    for (const auto& [key, value] : c.flags)
      ASSERT_EQ(config.SetBool(root, key, value, "smtpsender", -1, -1), 0);
    CNdrSettings settings;
    EXPECT_EQ(settings.Load(&config, root, "smtpsender"), 1);
    EXPECT_STREQ(settings.senderAddress.c_str(), c.sender);
    EXPECT_EQ(settings.includeMessage, c.include);
    EXPECT_STREQ(settings.subjectTemplate.c_str(), "Undeliverable: <subject>");
  }
}

}  // namespace
}  // namespace vireloft
