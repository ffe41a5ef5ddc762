/*
 * Runs a whole mail sender against SMTP servers on the loopback interface and checks what it
 * files, logs and puts on the wire. A test configures the fixture's sender, queues messages and
 * calls RunUntilFiled until the wanted number of filings exists; it then compares the filings, the
 * sender's logs and the peer's own record. A few tests skip the network and ask a CSmtpSession
 * directly for its delivery groups or status text. Settings belong to the sender, so tests that
 * loop over cases replace it and configure it again. Expected text must be generated before the
 * message is moved into the queue.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/encodings.h"
#include "shared/mail/smtp/smtp_reply.h"
#include "shared/mail/smtp/smtp_session.h"
#include "shared/net/resolve/host_resolver.h"
#include "tests/mail/smtp/smtp_test_support.h"
#include "tests/net/tls/tls_testutil.h"

namespace vireloft {
namespace {

using testing::AiosmtpdPeer;
using testing::Filing;
using testing::MakeMessage;
using testing::TestSmtpSender;

using testing::kPeerScript;

std::string ReadFile(const std::string& path) { return TestSmtpSender::ReadAll(path); }

std::string Base64(const std::string& bytes) {
  char* out = nullptr;
  // The buffer comes back through out and is freed here. Without a buffer the result is an empty
  // string, which find() locates at position 0, so the checks that a secret is absent from a log
  // would fail and not pass by accident.
  Base64Encode(bytes.data(), int(bytes.size()), &out, false);
  std::string text = out != nullptr ? out : "";
  std::free(out);
  return text;
}

// Each bare LF of the text as CR LF.
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    // Looks at the byte before in the input, not in the output, so an existing CR LF stays as it
    // is: "a\nb\r\n" becomes "a\r\nb\r\n". An LF at the very start has no byte before it and gets
    // its CR too.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

// The hand-written server of one misbehaviour.
class RawPeer {
 public:
  // Starts the script in its raw mode and waits for the port file to learn where it listens. Call
  // it once before port() or Received(); a result of false means no usable port was found.
  bool Start(const std::string& mode) {
    const std::string portFile = dir_.path() + "/port";
    peer_ = std::make_unique<testing::PythonPeer>(
        std::vector<std::string>{kPeerScript, "raw", mode, portFile, dir_.path()});
    port_ = testing::WaitForPortFile(portFile, 30);
    return port_ > 0;
  }
  int port() const { return port_; }
  // Reads the file anew on each call, so a test can poll it while the peer is still running.
  std::string Received() const { return ReadFile(dir_.path() + "/received.bin"); }

 private:
  // Declared before peer_ and therefore destroyed after it: the process object goes first, then
  // the folder it was given.
  testing::TempDir dir_;
  std::unique_ptr<testing::PythonPeer> peer_;
  int port_ = -1;
};

// The last line starts with a dot, so even the small message needs dot stuffing on its way out.
constexpr char kSimpleText[] =
    "From: pages@example.com\r\nTo: reader@example.org\r\nMessage-ID: <page@example.com>\r\nSubject: "
    "Page\r\n\r\nHello there.\r\n.a line with a dot\r\n";

// Holds one sender and the folder it works in. Tests either use the sender from SetUp or put a new
// one in its place.
class SmtpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { sender_ = std::make_unique<TestSmtpSender>(dir_.path()); }
  // Drops the sender while the members of a derived fixture still exist. By destruction order
  // alone it would go after them, since it belongs to the base class.
  void TearDown() override { sender_.reset(); }

  // The sender's configured mail server is the peer; its domain is local.
  void UseMailServer(int port) {
    // Needed again after each replacement of sender_. Without local.test in the local domain list
    // its recipients would not be routed to this server.
    sender_->mailServerHost.Set("127.0.0.1");
    sender_->mailServerPort = port;
    sender_->localDomains = std::make_unique<CLocalDomainList>();
    sender_->localDomains->Load("local.test");
  }

  const Filing& OnlyFiling() {
    EXPECT_EQ(sender_->filings.size(), 1u);
    // EXPECT_EQ does not leave the function, so with no filing there still has to be an object to
    // refer to. The caller then compares an empty Filing and reports a normal failure.
    static Filing none;
    return sender_->filings.empty() ? none : sender_->filings[0];
  }

  testing::TempDir dir_;
  std::unique_ptr<TestSmtpSender> sender_;
};

// A body whose text meets the two piece boundaries of the generator just
// so: CR | LF "." at the first, LF | "." at the second.
std::unique_ptr<testing::TestSmtpMessage> BoundaryMessage(const std::vector<std::string>& recipients) {
  const std::string header =
      "From: pages@example.com\r\nMessage-ID: <edges@example.com>\r\nSubject: Boundaries\r\n\r\n";
  std::string body;
  body += ".first line starts with a dot\r\n";
  body += "a bare line feed\nand CR LF\r\n..two dots\r\n";
  while (body.size() < 400000) body += std::string(70, 'x') + "\r\n";
  // Runs a throwaway message of the same text through the generator and notes where each piece
  // ends. The first piece is the header, whose length is subtracted to give offsets into the body.
  auto pieceEnds = [&](const std::string& bodyText) {
    auto probe = MakeMessage(header + bodyText, "pages@example.com", recipients);
    std::vector<size_t> ends;
    CStrBuf all;
    size_t headerLength = 0;
    while (true) {
      const int before = all.length;
      if (probe->Email().AppendNextPiece(all) <= 0) break;
      if (headerLength == 0) headerLength = size_t(all.length);
      ends.push_back(size_t(all.length) - headerLength);
      (void)before;
    }
    return ends;  // body offsets where pieces end (the first is 0: the header)
  };
  std::vector<size_t> ends = pieceEnds(body);
  // Three ends are needed: the 0 of the header and two cuts in the body. With fewer, the body
  // stays as it was.
  if (ends.size() >= 3) {
    const size_t first = ends[1];
    const size_t second = ends[2];
    // Bytes are overwritten and never inserted, so the length, and with it the measured cuts,
    // stays valid for the message built below. Offset first - 1 is the last byte of one piece and
    // offset first opens the next, which splits CR from LF; a dot then follows at a line start.
    body[first - 1] = '\r';
    body[first] = '\n';
    body[first + 1] = '.';
    // Here the line end closes the piece and the dot opens the next one, so the dot can only be
    // doubled if the line state survives the cut.
    body[second - 1] = '\n';
    body[second] = '.';
  }
  return MakeMessage(header + body, "pages@example.com", recipients);
}

TEST_F(SmtpSessionTest, DeliversByteIdenticalThroughEachRoute) {
  AiosmtpdPeer peer;
  ASSERT_TRUE(peer.Start());
  struct Route {
    const char* name;
    const char* recipient;
  };
  const std::vector<Route> routes = {{"mailserver", "reader@local.test"},
                                     {"domainroute", "reader@routed.test"},
                                     {"smarthost", "reader@far.test"}};
  // All three routes lead to the same peer; only the recipient's domain decides which one is
  // taken. local.test is in the local domain list, routed.test has a domain route, and far.test
  // has neither and falls to the smart host.
  UseMailServer(peer.port());
  sender_->AddDomainRoute("routed.test", ("127.0.0.1:" + std::to_string(peer.port())).c_str());
  sender_->smartHost.Set("localhost");  // a name: connected through the host resolver
  sender_->smartPort = peer.port();
  ASSERT_TRUE(StartTheHostResolver(1));
  // Its destructor also runs when an ASSERT leaves the test early, so the resolver does not stay
  // on for later tests.
  struct ResolverStop {
    ~ResolverStop() { DeleteTheHostResolver(); }
  } resolverStop;
  std::vector<std::string> expected;
  for (size_t i = 0; i < routes.size(); ++i) {
    auto message = BoundaryMessage({routes[i].recipient});
    message->Email().SetUid(("uid-" + std::to_string(i)).c_str());
    // Must be computed before the move below, after which message is null. The bare LFs are
    // repaired here because the sender repairs them too, and AsReceived gives the form to compare
    // with the peer's bytes.
    expected.push_back(testing::AsReceived(WithCrLf(testing::GeneratedText(message->Email()))));
    sender_->queue.push_back(std::move(message));
  }
  // An ASSERT, since the loop below indexes filings and would run past the end if one were
  // missing.
  ASSERT_TRUE(sender_->RunUntilFiled(routes.size(), 60)) << sender_->LogText();
  ASSERT_EQ(peer.MessageCount(), int(routes.size()));
  for (size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(routes[i].name);
    EXPECT_EQ(sender_->filings[i].kind, "sent");
    EXPECT_EQ(sender_->filings[i].Code(routes[i].recipient), 0);
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of about 400000
    // bytes. The peer numbers its messages from 1, the filings start at 0.
    EXPECT_TRUE(peer.Bytes(int(i) + 1) == expected[i]) << "received bytes differ";
    EXPECT_NE(peer.Envelope(int(i) + 1).find("\"mail_from\": \"pages@example.com\""), std::string::npos);
    EXPECT_NE(peer.Envelope(int(i) + 1).find(std::string("\"rcpt_tos\": [\"") + routes[i].recipient + "\"]"),
              std::string::npos);
    EXPECT_NE(sender_->LogText().find(std::string("(") + routes[i].name + ")"), std::string::npos);
  }
}

TEST_F(SmtpSessionTest, DeliversATenMegabyteMessage) {
  AiosmtpdPeer peer;
  ASSERT_TRUE(peer.Start());
  UseMailServer(peer.port());
  std::string body;
  // The loop stops at the first line that reaches 10 MB. A line is at most 1 + 72 + 2 = 75 bytes,
  // so the 100 spare bytes are enough to avoid a reallocation.
  body.reserve(10 * 1024 * 1024 + 100);
  for (int i = 0; body.size() < 10 * 1024 * 1024; ++i)
    body += (i % 97 == 0 ? "." : "") + std::string(60 + i % 13, char('a' + i % 26)) +
            (i % 5 == 0 ? "\n" : "\r\n");
  auto message = MakeMessage("Message-ID: <big@example.com>\r\nSubject: big\r\n\r\n" + body,
                             "pages@example.com", {"reader@local.test"});
  const std::string expected = testing::AsReceived(WithCrLf(testing::GeneratedText(message->Email())));
  sender_->queue.push_back(std::move(message));
  ASSERT_TRUE(sender_->RunUntilFiled(1, 120)) << sender_->LogText();
  EXPECT_EQ(OnlyFiling().kind, "sent");
  const std::string received = peer.Bytes(1);
  EXPECT_EQ(received.size(), expected.size());
  // Finds the first differing byte so that a failure shows 80 bytes around it and not the whole
  // message. Together with the equal sizes, reaching expected.size() means the texts are
  // identical.
  size_t differs = 0;
  while (differs < received.size() && differs < expected.size() && received[differs] == expected[differs])
    ++differs;
  EXPECT_EQ(differs, expected.size()) << received.substr(differs > 40 ? differs - 40 : 0, 80) << "\n----\n"
                                      << expected.substr(differs > 40 ? differs - 40 : 0, 80);
  EXPECT_NE(sender_->ProtocolLogText().find("[MIME DATA "), std::string::npos);
}

TEST_F(SmtpSessionTest, GreetsWithANameAndSendsSizeOnlyWhenListed) {
  AiosmtpdPeer peer;
  ASSERT_TRUE(peer.Start());
  UseMailServer(peer.port());
  struct Case {
    const char* localHelo;
    int esmtp;
    const char* ownName;
    const char* sent;  // the greeting line in the protocol log
    bool size;
  };
  // A bare verb gets the sender's own host name added, while a setting that already has a name
  // goes out unchanged. An IP address is put in brackets, as SMTP requires for address literals.
  // SIZE appears only in the row with both EHLO and esmtp set: the third row has EHLO but esmtp 0,
  // the fourth esmtp 1 but HELO.
  const std::vector<Case> cases = {
      {"HELO", 1, "client.test", "HELO client.test", false},
      {"EHLO", 1, "client.test", "EHLO client.test", true},
      {"EHLO relay.example", 0, "client.test", "EHLO relay.example", false},
      {"HELO relay.example", 1, "client.test", "HELO relay.example", false},
      {"HELO", 0, "192.0.2.8", "HELO [192.0.2.8]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.localHelo);
    sender_ = std::make_unique<TestSmtpSender>(dir_.path());
    UseMailServer(peer.port());
    sender_->esmtp = c.esmtp;
    sender_->ownHostName.Set(c.ownName);
    CSmtpSender::LocalHelo().Set(c.localHelo);
    // One peer serves all rows, so its message count runs on and only the increase can be checked.
    const int before = peer.MessageCount();
    sender_->queue.push_back(MakeMessage(kSimpleText, "pages@example.com", {"reader@local.test"}));
    ASSERT_TRUE(sender_->RunUntilFiled(1, 30));
    EXPECT_EQ(sender_->filings[0].kind, "sent") << sender_->LogText();
    const std::string log = sender_->ProtocolLogText();
    // In the protocol log "<-" stands before what the sender sent.
    EXPECT_NE(log.find(std::string("<-") + c.sent), std::string::npos) << log;
    EXPECT_EQ(log.find("SIZE=") != std::string::npos, c.size) << log;
    EXPECT_EQ(peer.MessageCount(), before + 1);
    // All rows log into the same dir_. A protocol log left behind would let the greeting or the
    // SIZE of an earlier row be found in the next one.
    ASSERT_TRUE(std::filesystem::remove(sender_->protocolLog->LivePath()));
  }
  // The setting is reached through the class, not through sender_, so it outlives the sender and
  // would otherwise carry over to later tests.
  CSmtpSender::LocalHelo().Set("HELO");
}

TEST_F(SmtpSessionTest, AuthenticatesOverPlainConnectionsOnlyWhenAllowed) {
  AiosmtpdPeer peer;
  ASSERT_TRUE(peer.Start({"--auth", "alice:s3cret"}));
  struct Case {
    int type;
    int allow;
    const char* mechanism;
  };
  // Type 1 is expected to log in with PLAIN and type 2 with LOGIN. With allow 0 the peer must see
  // no AUTH and no message either: the sender does not fall back to sending without a login, but
  // files the message for a retry.
  for (const Case& c : {Case{1, 1, "PLAIN ok"}, Case{2, 1, "LOGIN ok"}, Case{1, 0, ""}, Case{2, 0, ""}}) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.allow));
    testing::TempDir logs;
    sender_ = std::make_unique<TestSmtpSender>(logs.path());
    UseMailServer(peer.port());
    sender_->authType = c.type;
    sender_->authUser.Set("alice");
    sender_->authPass.Set("s3cret");
    sender_->allowPlainAuth = c.allow;
    // The peer's log is compared as a whole with a single line below, so the entry of the row
    // before has to go first.
    std::filesystem::remove(peer.folder() + "/auth.log");
    const int before = peer.MessageCount();
    sender_->queue.push_back(MakeMessage(kSimpleText, "pages@example.com", {"reader@local.test"}));
    ASSERT_TRUE(sender_->RunUntilFiled(1, 30));
    const std::string log = sender_->LogText();
    // Searched below for the credentials in each form they could take: PLAIN's single token of
    // NUL, user, NUL and password (1 + 5 + 1 + 6 = 13 bytes), LOGIN's separate user and password,
    // and the password in clear.
    const std::string protocol = sender_->ProtocolLogText();
    if (c.allow != 0) {
      EXPECT_EQ(sender_->filings[0].kind, "sent") << log;
      EXPECT_EQ(peer.AuthLog(), std::string(c.mechanism) + "\n");
      EXPECT_NE(peer.Envelope(before + 1).find("\"login\": \"alice\""), std::string::npos);
      EXPECT_NE(log.find("AUTH sent over a plain connection to 127.0.0.1:"), std::string::npos);
    } else {
      EXPECT_EQ(sender_->filings[0].kind, "retry");
      EXPECT_EQ(sender_->filings[0].Code("reader@local.test"), -2);
      EXPECT_EQ(peer.AuthLog(), "");
      EXPECT_EQ(peer.MessageCount(), before);
      EXPECT_NE(log.find("AUTH not sent over a plain connection to 127.0.0.1:" + std::to_string(peer.port())),
                std::string::npos)
          << log;
      EXPECT_EQ(protocol.find("<-AUTH"), std::string::npos);
    }
    // no form of the credentials reaches the protocol log
    for (const std::string& secret : {Base64(std::string("\0alice\0s3cret", 13)), Base64("alice"),
                                      Base64("s3cret"), std::string("s3cret")})
      EXPECT_EQ(protocol.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SmtpSessionTest, SmartHostOverImplicitTlsChecksTheCertificate) {
  testing::TestPki pki;
  ASSERT_TRUE(pki.Make());
  // Set up with the test CA's certificate before any connection is made. The "good" certificate
  // then passes with allowUntrusted 0, while "self" does not.
  testing::ScopedSspi sspi(pki.File("ca.pem").c_str());
  ASSERT_EQ(sspi.loaded(), 0);
  struct Case {
    const char* certificate;
    int allowUntrusted;
    int authType;
    const char* kind;
  };
  // The last two rows differ in allowUntrusted: the same certificate leads to a retry with 0 and
  // to a delivery with 1. That last row has authType 0, so the login is not checked there although
  // a user and password are set.
  const std::vector<Case> cases = {
      {"good", 0, 1, "sent"}, {"good", 0, 2, "sent"}, {"self", 0, 1, "retry"}, {"self", 1, 0, "sent"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " " + std::to_string(c.allowUntrusted));
    AiosmtpdPeer peer;
    ASSERT_TRUE(peer.Start({"--auth", "bob:pa55", "--tls", pki.File(std::string(c.certificate) + ".pem"),
                            pki.File(std::string(c.certificate) + ".key")}));
    testing::TempDir logs;
    sender_ = std::make_unique<TestSmtpSender>(logs.path());
    // No local domains and no domain routes are set on this sender, so the recipient goes to the
    // smart host.
    sender_->smartHost.Set("127.0.0.1");
    sender_->smartPort = peer.port();
    sender_->smartTls = 1;
    sender_->smartSslAllowUntrusted = c.allowUntrusted;
    sender_->smartAuthType = c.authType;
    sender_->smartAuthUser.Set("bob");
    sender_->smartAuthPass.Set("pa55");
    sender_->queue.push_back(MakeMessage(kSimpleText, "pages@example.com", {"reader@far.test"}));
    ASSERT_TRUE(sender_->RunUntilFiled(1, 30));
    EXPECT_EQ(sender_->filings[0].kind, c.kind) << sender_->LogText();
    if (std::string(c.kind) == "sent") {
      EXPECT_EQ(peer.MessageCount(), 1);
      if (c.authType != 0) {
        EXPECT_NE(peer.Envelope(1).find("\"login\": \"bob\""), std::string::npos);
      }
      EXPECT_EQ(sender_->LogText().find("AUTH sent over a plain connection"), std::string::npos);
    } else {
      // Nothing may reach the server once its certificate is refused. The recipient gets -3 here,
      // unlike the -2 of a login that was not possible.
      EXPECT_EQ(peer.MessageCount(), 0);
      EXPECT_EQ(sender_->filings[0].Code("reader@far.test"), -3);
    }
    const std::string protocol = sender_->ProtocolLogText();
    // The explicit length keeps the NUL bytes: 1 + 3 + 1 + 4 = 9. Without it the string would end
    // at the first NUL and be empty.
    EXPECT_EQ(protocol.find(Base64(std::string("\0bob\0pa55", 9))), std::string::npos);
    EXPECT_EQ(protocol.find(Base64("pa55")), std::string::npos);
  }
}

TEST_F(SmtpSessionTest, RecordsEachRecipientsResultAndFilesTheMessage) {
  testing::TempDir scriptDir;
  const std::string script = scriptDir.path() + "/script.json";
  {
    std::ofstream out(script);
    // Refusals are keyed by recipient. Those under "rcpt" answer the RCPT command and hit one
    // address; those under "data" come at the DATA stage and so concern the whole transaction.
    out << R"({"rcpt": {"r450@local.test": "450 try later", "r550@local.test": "550 no such user"},)"
        << R"( "data": {"d452@local.test": "452 mailbox full", "d554@local.test": "554 refused content"}})";
  }
  AiosmtpdPeer peer;
  ASSERT_TRUE(peer.Start({"--script", script, "--auth", "carol:right"}));
  struct Case {
    std::vector<std::string> recipients;
    const char* password;  // with AUTH PLAIN when set
    const char* kind;
    std::map<std::string, int> codes;
  };
  // The filing follows from the codes: 0 is delivered, -1 is refused for good, -2 and -3 may be
  // tried again. One recipient with -2 or -3 makes it a retry, otherwise one -1 makes it failed,
  // and only zeros make it sent. So 0, -3, -1 is a retry and 0, -1 is failed.
  const std::vector<Case> cases = {
      {{"r250@local.test", "r450@local.test", "r550@local.test"},
       nullptr,
       "retry",
       {{"r250@local.test", 0}, {"r450@local.test", -3}, {"r550@local.test", -1}}},
      // Delivered and refused for good: nothing a retry could change.
      {{"r250@local.test", "r550@local.test"},
       nullptr,
       "failed",
       {{"r250@local.test", 0}, {"r550@local.test", -1}}},
      {{"r550@local.test"}, nullptr, "failed", {{"r550@local.test", -1}}},
      {{"a@local.test", "d452@local.test"},
       nullptr,
       "retry",
       {{"a@local.test", -2}, {"d452@local.test", -2}}},
      {{"a@local.test", "d554@local.test"},
       nullptr,
       "retry",
       {{"a@local.test", -2}, {"d554@local.test", -1}}},
      {{"a@local.test"}, "wrong", "retry", {{"a@local.test", -2}}},
      {{"a@local.test"}, "right", "sent", {{"a@local.test", 0}}},
  };
  for (const Case& c : cases) {
    // The last two rows have the same recipient, so the password is added to tell them apart in a
    // failure message.
    SCOPED_TRACE(c.recipients.back() + (c.password != nullptr ? c.password : ""));
    testing::TempDir logs;
    sender_ = std::make_unique<TestSmtpSender>(logs.path());
    UseMailServer(peer.port());
    // Rows without a password send no login, and the peer accepts their mail all the same; only
    // the last two depend on the credentials.
    if (c.password != nullptr) {
      sender_->authType = 1;
      sender_->authUser.Set("carol");
      sender_->authPass.Set(c.password);
      sender_->allowPlainAuth = 1;
    }
    sender_->queue.push_back(MakeMessage(kSimpleText, "pages@example.com", c.recipients));
    ASSERT_TRUE(sender_->RunUntilFiled(1, 30));
    const Filing& filing = sender_->filings[0];
    EXPECT_EQ(filing.kind, c.kind) << sender_->LogText();
    for (const auto& [recipient, code] : c.codes)
      EXPECT_EQ(filing.Code(recipient), code)
          << recipient << sender_->LogText() << sender_->ProtocolLogText();
    // a refused recipient keeps the server's reply as its text, and the log
    // names it
    if (c.codes.count("r550@local.test") != 0) {
      // The stored text is the reply with its code but without the line end.
      EXPECT_EQ(filing.Text("r550@local.test"), "550 no such user");
      EXPECT_NE(sender_->LogText().find("recipient <r550@local.test> failed permanently: 550 no such user"),
                std::string::npos)
          << sender_->LogText();
    }
  }
}

TEST_F(SmtpSessionTest, GreetingAndDataRefusalsFromAScriptedServer) {
  struct Case {
    const char* mode;
    const char* kind;
    int code;
  };
  // Both refusals lead to a retry, even the 554, but with different codes for the recipient: -3
  // when the greeting is the refusal, -2 when the refusal comes at the data stage.
  for (const Case& c : {Case{"greet421", "retry", -3}, Case{"data554", "retry", -2}}) {
    SCOPED_TRACE(c.mode);
    RawPeer peer;
    ASSERT_TRUE(peer.Start(c.mode));
    testing::TempDir logs;
    sender_ = std::make_unique<TestSmtpSender>(logs.path());
    // Well below the limit of 20 given to RunUntilFiled, so a server that falls silent ends in a
    // filing and not in a test that gives up waiting.
    sender_->stateTimeout = 3;
    UseMailServer(peer.port());
    sender_->queue.push_back(MakeMessage(kSimpleText, "pages@example.com", {"a@local.test"}));
    ASSERT_TRUE(sender_->RunUntilFiled(1, 20));
    EXPECT_EQ(sender_->filings[0].kind, c.kind) << sender_->LogText();
    EXPECT_EQ(sender_->filings[0].Code("a@local.test"), c.code);
  }
}

TEST_F(SmtpSessionTest, EndsTheSessionWithQuitOnceTheQueueIsEmpty) {
  RawPeer peer;
  ASSERT_TRUE(peer.Start("plain"));
  UseMailServer(peer.port());
  sender_->queue.push_back(MakeMessage(kSimpleText, "pages@example.com", {"a@local.test"}));
  ASSERT_TRUE(sender_->RunUntilFiled(1, 20));
  EXPECT_EQ(sender_->filings[0].kind, "sent") << sender_->LogText();
  // Nothing more to send: the session says QUIT and the peer answers it.
  testing::ConnectionPump pump({sender_.get()}, 20, 1);
  // The filing can exist before QUIT has been sent, so the sender gets more passes until the peer
  // has recorded it. The count of 500 bounds the wait if it never comes.
  for (int i = 0; i < 500 && peer.Received().find("QUIT\r\n") == std::string::npos; ++i) pump.Pass();
  const std::string received = peer.Received();
  EXPECT_NE(received.find("QUIT\r\n"), std::string::npos) << received;
  // QUIT must follow the end line of the message. If the end line were missing, find() would
  // return npos, the largest value, and the comparison would fail as well.
  EXPECT_LT(received.find("\r\n.\r\n"), received.find("QUIT\r\n"));
}

TEST_F(SmtpSessionTest, NeverSendsAddressesThatBreakTheCommandLine) {
  AiosmtpdPeer peer;
  ASSERT_TRUE(peer.Start());
  UseMailServer(peer.port());
  // Placed between the brackets of RCPT TO:<...>, this would read as two complete commands, the
  // second adding a recipient of its own.
  const std::string injected = "evil@local.test>\r\nRCPT TO:<victim@local.test";
  sender_->queue.push_back(
      MakeMessage(kSimpleText, "pages@example.com", {"good@local.test", injected}, "m1"));
  auto badSender = MakeMessage(kSimpleText, "pages@example.com", {"other@local.test"}, "m2");
  // Written straight into the sender address after the message was built, with a line break that
  // would put an RSET on a line of its own.
  badSender->Email().GetSenderAddress()->Set("pages@example.com>\r\nRSET");
  sender_->queue.push_back(std::move(badSender));
  ASSERT_TRUE(sender_->RunUntilFiled(2, 30));
  const Filing& first = sender_->filings[0];
  EXPECT_EQ(first.kind, "failed");  // the refused address fails at once, not on retries
  // One unusable address does not hold back the others: the good recipient is delivered, and the
  // message counts as failed only because of the -1 beside it.
  EXPECT_EQ(first.Code("good@local.test"), 0);
  EXPECT_EQ(first.Code(injected), -1);
  EXPECT_EQ(first.Text(injected), "Invalid recipient address");
  // The CR LF of the address appears in the log as visible escapes, so the address cannot start a
  // log line of its own.
  EXPECT_NE(sender_->LogText().find("recipient <evil@local.test>\\r\\nRCPT TO:<victim@local.test> failed "
                                    "permanently: Invalid recipient address"),
            std::string::npos)
      << sender_->LogText();
  // Only the first message arrived. The second has a valid recipient but an unusable sender, and
  // it was filed without a transaction.
  EXPECT_EQ(peer.MessageCount(), 1);
  EXPECT_NE(peer.Envelope(1).find("\"rcpt_tos\": [\"good@local.test\"]"), std::string::npos);
  const Filing& second = sender_->filings[1];
  EXPECT_EQ(second.kind, "failed");
  EXPECT_EQ(second.Code("other@local.test"), -1);
  EXPECT_EQ(second.Text("other@local.test"), "Invalid sender address");
}

TEST_F(SmtpSessionTest, MessageWithoutRecipientsIsFiledOnceWithoutConnecting) {
  sender_->mailServerHost.Set("127.0.0.1");
  sender_->mailServerPort = testing::FreeLoopbackPort();
  sender_->queue.push_back(MakeMessage(kSimpleText, "pages@example.com", {}));
  ASSERT_TRUE(sender_->RunUntilFiled(1, 10));
  testing::ConnectionPump pump({sender_.get()});
  // Goes on after the filing to show that the message is not taken up and filed a second time. The
  // empty protocol log below shows that no SMTP dialogue took place.
  for (int i = 0; i < 50; ++i) pump.Pass();
  ASSERT_EQ(sender_->filings.size(), 1u);
  EXPECT_EQ(sender_->filings[0].kind, "failed");
  EXPECT_EQ(sender_->ProtocolLogText(), "");
}

TEST_F(SmtpSessionTest, RoutesRecipientsIntoGroups) {
  sender_->mailServerHost.Set("mail.local");
  sender_->mailServerPort = 2525;
  sender_->localDomains = std::make_unique<CLocalDomainList>();
  sender_->localDomains->Load("local.test");
  // The two routes differ in their target: one has host and port, the other is empty. An empty
  // route still counts as a match, so its recipient does not move on to MX delivery but gets an
  // error.
  sender_->AddDomainRoute("routed.test", "relay.test:587");
  sender_->AddDomainRoute("empty.test", "");
  sender_->singleRecipientDomains = std::make_unique<CMatchList>(4, false);
  sender_->singleRecipientDomains->AddCopy("single.test");
  auto message = MakeMessage(kSimpleText, "pages@example.com",
                             {"a@local.test", "b@local.test", "c@routed.test", "d@empty.test", "nodomain",
                              "e@far.test", "f@far.test", "g@single.test", "h@single.test"});
  // Kept because the session takes over the message below, and the test still has to read the
  // results recorded on it. It is valid only as long as the session holds the message.
  auto* view = message.get();
  CSmtpSession session(sender_.get());
  session.Initialise();
  session.SetMessage(std::move(message));
  session.BuildDeliveryGroups();
  std::map<std::string, std::string> byKind;
  for (int i = 0; i < session.GetGroupCount(); ++i) {
    CDeliveryGroup* group = session.GetGroupAt(i);
    CStrBuf joined;
    group->recipients.Join(joined, ",", false, false);
    // Groups with an equal key are appended, each closed by ";", so the value shows how recipients
    // were split. "a,b;" is one group of two, "g;h;" two groups of one, as the single-recipient
    // list demands.
    byKind[std::string(group->kind.c_str()) + " " + group->host.c_str() + ":" + std::to_string(group->port) +
           " " + group->domain.c_str()] += std::string(joined.c_str()) + ";";
  }
  const std::map<std::string, std::string> expected = {
      {"mailserver mail.local:2525 local.test", "a@local.test,b@local.test;"},
      {"domainroute relay.test:587 routed.test", "c@routed.test;"},
      {"mx :25 far.test", "e@far.test,f@far.test;"},
      {"mx :25 single.test", "g@single.test;h@single.test;"},
  };
  EXPECT_EQ(byKind, expected);
  auto* test = static_cast<testing::TestSmtpMessage*>(view);
  ASSERT_NE(test->First("d@empty.test"), nullptr);
  EXPECT_EQ(test->First("d@empty.test")->text, "Domain route matched but no server specified");
  EXPECT_EQ(test->First("d@empty.test")->code, -2);
  ASSERT_NE(test->First("nodomain"), nullptr);
  EXPECT_EQ(test->First("nodomain")->text, "Unknown");
  // Takes the message out of the session before it is destroyed; view and test must not be used
  // after this.
  session.SetMessage(nullptr);
}

TEST_F(SmtpSessionTest, StatusXmlEscapesMessageValues) {
  sender_->mailServerHost.Set("mail.local");
  sender_->localDomains = std::make_unique<CLocalDomainList>();
  sender_->localDomains->Load("local.test");
  CSmtpSession session(sender_.get());
  session.Initialise();
  auto message = MakeMessage(kSimpleText, "pages@example.com", {"x@local.test"});
  message->Email().GetSenderAddress()->Set("a&b<c>@example.com");
  session.SetMessage(std::move(message));
  // The sender address may hold characters that are markup in XML and has to come out as text. The
  // status is "Unknown" because the session has not done anything yet.
  EXPECT_EQ(std::string(session.GetStatusXml()),
            "<status>Unknown</status><sndr>a&amp;b&lt;c&gt;@example.com</sndr>");
  session.SetMessage(nullptr);
}

// One server mode with the result expected from it. The mode also becomes the test's name, so it
// may hold only letters, digits and underscores.
struct HostileCase {
  const char* mode;
  const char* kind;
  int code;
};

class SmtpHostileServerTest : public SmtpSessionTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(SmtpHostileServerTest, EndsWithinTheTimeoutAndKeepsMemoryBounded) {
  const HostileCase& c = GetParam();
  RawPeer peer;
  ASSERT_TRUE(peer.Start(c.mode));
  sender_->stateTimeout = 3;
  UseMailServer(peer.port());
  // EHLO is the greeting whose reply may run over several lines, so the reply limits can come into
  // play from the first command on.
  sender_->esmtp = 1;
  CSmtpSender::LocalHelo().Set("EHLO");
  sender_->queue.push_back(MakeMessage(kSimpleText, "pages@example.com", {"a@local.test"}));
  const auto start = std::chrono::steady_clock::now();
  const bool filed = sender_->RunUntilFiled(1, 20);
  // Put back before the ASSERT, which could otherwise leave the test with EHLO still set for those
  // that follow.
  CSmtpSender::LocalHelo().Set("HELO");
  ASSERT_TRUE(filed) << sender_->LogText();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  // The bound sits between the state timeout of 3 and the limit of 20 for the run: a session that
  // is kept alive step by step would exceed it.
  EXPECT_LE(seconds, 10);
  EXPECT_EQ(sender_->filings[0].kind, c.kind) << sender_->LogText();
  EXPECT_EQ(sender_->filings[0].Code("a@local.test"), c.code) << sender_->LogText();
  // Looks at the capacity, which stays even after the data has been consumed. The factor of 8
  // leaves room for the way the buffer grows, but ties it to the reply limit and not to the amount
  // the server sends.
  for (int i = 0; i < sender_->ConnectionCount(); ++i) {
    CConnection* connection = sender_->ConnectionAt(i);
    EXPECT_LE(connection->receiveBuffer->capacity, 8 * SmtpReplyLimits::kMaxReplyBytes);
  }
}

// splitbyte is the counterpart to the others: there the mail has to be delivered, so the limits
// may not turn away a server that is merely awkward. All other modes must end in a retry with -3.
INSTANTIATE_TEST_SUITE_P(
    Modes, SmtpHostileServerTest,
    ::testing::Values(HostileCase{"hugeline", "retry", -3}, HostileCase{"manylines", "retry", -3},
                      HostileCase{"drip", "retry", -3}, HostileCase{"splitbyte", "sent", 0},
                      HostileCase{"closedata", "retry", -3}, HostileCase{"code2", "retry", -3},
                      HostileCase{"code25x", "retry", -3}, HostileCase{"codeabc", "retry", -3}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.mode; });

// Postfix's smtp-sink on 127.0.0.1 as a second peer: it dumps each
// transaction (its own header lines, then the text with LF line ends)
// into a folder the user nobody can write.
class SmtpSinkTest : public SmtpSessionTest {
 protected:
  // False when the program is missing or does not start listening; the tests then skip and do not
  // fail.
  bool StartSink(const std::vector<std::string>& options) {
    if (!std::filesystem::exists("/usr/sbin/smtp-sink")) return false;
    dump_ = sinkDir_.path() + "/dump";
    std::filesystem::create_directory(dump_);
    // The sink writes as nobody, who must be able to pass through the outer folder (0755) and
    // create files in the inner one (0777).
    std::filesystem::permissions(sinkDir_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(dump_, std::filesystem::perms(0777));
    port_ = testing::FreeLoopbackPort();
    std::vector<std::string> argv = {"/usr/sbin/smtp-sink", "-u", "nobody", "-d", dump_ + "/m."};
    // The options have to stand before the two positional arguments, the listening address and the
    // backlog.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("127.0.0.1:" + std::to_string(port_));
    argv.push_back("10");
    sink_ = std::make_unique<testing::ProgramPeer>(argv);
    return sink_->Started() && testing::WaitForListener(port_, 20);
  }
  // The text of the one dumped transaction (smtp-sink removes the
  // stuffing), with CR LF line ends; its envelope lines go to envelope.
  std::string DumpedText(std::string* envelope) {
    std::string dumped;
    // Keeps only the last file visited, so it suits a run with exactly one transaction.
    for (const auto& entry : std::filesystem::directory_iterator(dump_))
      dumped = ReadFile(entry.path().string());
    std::string text;
    size_t p = 0;
    bool inReceived = false;
    while (p < dumped.size()) {
      size_t lf = dumped.find('\n', p);
      // A last line without LF runs to the end of the dump; p then lies beyond the size and ends
      // the loop.
      if (lf == std::string::npos) lf = dumped.size();
      std::string line = dumped.substr(p, lf - p);
      p = lf + 1;
      // smtp-sink's own lines: its X- lines and its Received field
      if (text.empty() && !inReceived && line.rfind("X-", 0) == 0) {
        *envelope += line + "\n";
        continue;
      }
      // Only as long as no message text has been seen, so Received or X- lines further down in the
      // message are kept. "X-a\nReceived: from x\n\tby y\nSubject: s\n" gives the envelope "X-a\n"
      // and the text "Subject: s\r\n".
      if (line.rfind("Received: from", 0) == 0 && text.empty()) {
        inReceived = true;
        continue;
      }
      // A tab at the start continues the sink's Received field over several lines. The first line
      // without one ends the field and belongs to the message.
      if (inReceived && !line.empty() && line[0] == '\t') continue;
      inReceived = false;
      text += line + "\r\n";
    }
    return text;
  }

  testing::TempDir sinkDir_;
  std::string dump_;
  int port_ = 0;
  std::unique_ptr<testing::ProgramPeer> sink_;
};

TEST_F(SmtpSinkTest, DeliversTheSameTextToASecondServer) {
  if (!StartSink({})) GTEST_SKIP() << "postfix's smtp-sink is not installed";
  UseMailServer(port_);
  auto message = BoundaryMessage({"reader@local.test", "second@local.test"});
  // The same boundary text as for the first server, now judged by an independent implementation
  // that removes the dot stuffing in its own way.
  const std::string expected = testing::AsReceived(WithCrLf(testing::GeneratedText(message->Email())));
  sender_->queue.push_back(std::move(message));
  ASSERT_TRUE(sender_->RunUntilFiled(1, 60)) << sender_->LogText();
  EXPECT_EQ(sender_->filings[0].kind, "sent") << sender_->LogText();
  std::string envelope;
  std::string received = DumpedText(&envelope);
  // the dump ends with an empty line of its own
  if (received.size() >= 2 && received.size() == expected.size() + 2) received.resize(expected.size());
  size_t differs = 0;
  while (differs < received.size() && differs < expected.size() && received[differs] == expected[differs])
    ++differs;
  EXPECT_EQ(differs, expected.size()) << received.substr(differs > 40 ? differs - 40 : 0, 80) << "\n----\n"
                                      << expected.substr(differs > 40 ? differs - 40 : 0, 80);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_NE(envelope.find("X-Mail-Args: <pages@example.com>"), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("X-Rcpt-Args: <reader@local.test>"), std::string::npos) << envelope;
}

TEST_F(SmtpSinkTest, TransientRefusalOfRecipientsIsRetried) {
  // With -r the sink answers the named command with a temporary 4xx error, so the result is the -3
  // that a 450 to RCPT gives elsewhere.
  if (!StartSink({"-r", "RCPT"})) GTEST_SKIP() << "postfix's smtp-sink is not installed";
  UseMailServer(port_);
  sender_->queue.push_back(MakeMessage(kSimpleText, "pages@example.com", {"reader@local.test"}));
  ASSERT_TRUE(sender_->RunUntilFiled(1, 30)) << sender_->LogText();
  EXPECT_EQ(sender_->filings[0].kind, "retry");
  EXPECT_EQ(sender_->filings[0].Code("reader@local.test"), -3);
}

TEST_F(SmtpSessionTest, UnreadableTextEndsTheConnectionWithoutTheEndLine) {
  AiosmtpdPeer peer;
  ASSERT_TRUE(peer.Start());
  UseMailServer(peer.port());
  const std::string raw =
      "Message-ID: <cut@example.com>\r\nSubject: cut\r\n\r\n" + std::string(300000, 'b') + "\r\n";
  auto email = std::make_unique<CEmailMessage>();
  // The plain pointer is kept so that the stream can still be shortened after the message has been
  // loaded from it.
  auto* memory = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
  CStream* stream = memory;
  ASSERT_EQ(email->LoadStream(&stream, -1), 0);
  email->SetSender("pages@example.com");
  email->AddRecipient("reader@local.test");
  email->SetUid("cut-1");
  // Has to come after LoadStream, which must see the whole text. The message then believes in more
  // than 300000 bytes, while reading stops at 1000.
  memory->Truncate(1000);  // the spool file lost its tail
  sender_->queue.push_back(std::make_unique<testing::TestSmtpMessage>(std::move(email)));
  ASSERT_TRUE(sender_->RunUntilFiled(1, 30)) << sender_->LogText();
  EXPECT_EQ(sender_->filings[0].kind, "retry");
  EXPECT_EQ(sender_->filings[0].Code("reader@local.test"), -3) << sender_->LogText();
  // Sending the end line would have made the server accept a shortened message as complete.
  // Without it nothing is stored, and the retry can send the whole text later.
  EXPECT_EQ(peer.MessageCount(), 0);
  // The entry that a full delivery leaves in the protocol log must be missing here.
  EXPECT_EQ(sender_->ProtocolLogText().find("[MIME DATA"), std::string::npos);
}

TEST_F(SmtpSessionTest, SenderRouteTakesEveryRecipientWithItsCredentials) {
  sender_->senderRoutes = std::make_unique<CSenderRouteTable>();
  auto* route = new CSenderRoute();
  route->SetName("*@example.com");
  route->host.Set("relay.test");
  route->port = 2525;
  route->authType = kSmtpAuthLogin;
  route->user.Set("u");
  route->password.Set("p");
  sender_->senderRoutes->Add(route);
  sender_->localDomains = std::make_unique<CLocalDomainList>();
  sender_->localDomains->Load("local.test");
  CSmtpSession session(sender_.get());
  session.Initialise();
  session.SetMessage(
      MakeMessage(kSimpleText, "Pages@Example.com", {"a@local.test", "b@far.test", "c@far.test"}));
  session.BuildDeliveryGroups();
  ASSERT_EQ(session.GetGroupCount(), 1);
  CDeliveryGroup* group = session.GetGroupAt(0);
  // The kind is made from the route's name, and host, port, login type and user come from the same
  // route, so the group carries its own credentials.
  EXPECT_STREQ(group->kind.c_str(), "*@example.com sender route");
  EXPECT_STREQ(group->host.c_str(), "relay.test");
  EXPECT_EQ(group->port, 2525);
  EXPECT_EQ(group->authType, kSmtpAuthLogin);
  EXPECT_STREQ(group->user.c_str(), "u");
  EXPECT_EQ(group->recipients.count, 3);
  session.SetMessage(nullptr);
}

}  // namespace
}  // namespace vireloft
