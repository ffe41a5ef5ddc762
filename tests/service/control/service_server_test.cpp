/*
 * Drives the control server from outside and checks four things: the reply, the actions that reach
 * a stub application, the log text and the address filter. The base fixture creates the log
 * folder, points the ciphers at the shipped keys and builds the application that owns the server.
 * A test then either starts the server on a loopback port and talks to it with curl, Python or raw
 * sockets, or configures it and calls it in place. The derived fixture skips the socket and hands
 * a request to HandleRequest, so a test can name any peer address. Tests that examine the log
 * after live traffic mostly stop the running server first. Log text is flushed before it is read.
 */
#include "shared/service/control/service_server.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/log/log_file.h"
#include "shared/net/socket/select_set.h"
#include "shared/platform/time/clock.h"
#include "tests/core/service_testutil.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/service/control/control_testutil.h"

namespace vireloft {
namespace {

using testing::ConnectLoopback;
using testing::ControlSettings;
using testing::ReadResponse;
using testing::RunCapture;
using testing::SendText;
using testing::StatusOf;
using testing::StubServiceApp;

constexpr char kPassword[] = "TESTPASSWORD";

// Cuts at the first blank line and skips its four characters. A response without a complete head
// gives an empty string, just as an empty body does, so callers check the status as well.
std::string BodyOf(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Every byte but letters and digits as %XX.
std::string UrlEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up positive, which isalnum requires and
  // which keeps c >> 4 within the 16 digits. A line break, 0x0A, becomes %0A.
  for (unsigned char c : text) {
    if (isalnum(c) != 0) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The type-2 cipher text of the text.
std::string Enciphered(const std::string& text) {
  // Encrypt hands back a buffer that the caller has to free. A failure gives an empty string
  // rather than a test failure, so it only shows in what the caller expects of the text.
  CBuiltinRsaCipher cipher;
  int length = 0;
  unsigned char* out = nullptr;
  if (cipher.Encrypt(int(text.size()), text.c_str(), &length, &out, nullptr) != kCipherOk)
    return std::string();
  std::string result(reinterpret_cast<char*>(out), size_t(length));
  std::free(out);
  return result;
}

// Protected text that decrypts to an empty text: one line of an empty chunk.
std::string EncipheredEmpty() {
  // Built with the library directly from the same public key file, so the chunk is a valid
  // encryption whose message is zero bytes long. A missing key file gives an empty string.
  std::vector<unsigned char> key;
  if (!LoadHexKeyFile((CipherKeyFolder() + "/" + kType2PublicKeyFile).c_str(), key)) return std::string();
  CryptoPP::ArraySource keySource(key.data(), key.size(), true);
  CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(keySource);
  CryptoPP::AutoSeededRandomPool random;
  // The cipher text of RSA is as long as the modulus, whatever the message: 384 bytes for a
  // 3072-bit key.
  std::vector<CryptoPP::byte> block(encryptor.FixedCiphertextLength());
  // A null message of length 0 is valid input for OAEP, which pads it to a full block.
  encryptor.Encrypt(random, nullptr, 0, block.data());
  // The sink below appends to this string, so the prefix has to be in it before the digits arrive.
  std::string text(kRsaTextPrefix);
  // The source owns the encoder and the encoder owns the sink, so neither is deleted here. The
  // whole block is pumped through in the constructor.
  CryptoPP::ArraySource(block.data(), block.size(), true,
                        new CryptoPP::HexEncoder(new CryptoPP::StringSink(text), true));
  return text + "\n";
}

// Shared state of the tests: one descriptor, one free port and one application per test. Server()
// is valid only between SetUp and TearDown, as the application owns the server.
class ControlServerTest : public testing::InTempFolder {
 protected:
  // The base goes first, because "logs" is a relative path and belongs in the test's own folder.
  // The port is picked before the application, which takes it in its constructor. A failed ASSERT
  // here makes gtest skip the test body but still run TearDown.
  void SetUp() override {
    InTempFolder::SetUp();
    std::filesystem::create_directories("logs");
    SetCipherKeyFolder((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys").c_str());
    ASSERT_TRUE(testing::LoadShippedDescriptor(VIRELOFT_SOURCE_DIR, descriptor_));
    port_ = testing::FreeLoopbackPort();
    app_ = std::make_unique<StubServiceApp>(port_);
    ASSERT_NE(app_->controlServer, nullptr);
  }
  // The running server holds a pointer to the server inside app_, so it has to go before app_. The
  // key folder is set outside the fixture and would carry over to later tests if it were not put
  // back.
  void TearDown() override {
    running_.reset();
    app_.reset();
    SetCipherKeyFolder(nullptr);
    InTempFolder::TearDown();
  }
  CServiceServer& Server() { return *app_->controlServer; }
  // May be called repeatedly in one test: the previous run is ended before the server is
  // configured again on the same port. A port set by the caller is overwritten. The ASSERT leaves
  // only this function, not the calling test.
  void Start(ControlSettings settings) {
    running_.reset();
    settings.port = port_;
    testing::ConfigureControlServer(Server(), descriptor_, settings);
    running_ = std::make_unique<testing::RunningServer>(&Server());
    ASSERT_TRUE(running_->Start());
  }
  // Listening on port_ with the default settings, served by the test
  // itself (no thread of its own), as long work on the loop serves it.
  void ListenUnserved() {
    ControlSettings settings;
    settings.port = port_;
    testing::ConfigureControlServer(Server(), descriptor_, settings);
    int plain = 1;
    int ssl = 1;
    Server().Listen(&plain, &ssl, nullptr, nullptr);
    ASSERT_NE(Server().listening, 0);
  }
  std::string Url(const std::string& query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/service?" + query;
  }
  // Body, a newline and the status of a curl run.
  std::string Curl(std::vector<std::string> args, std::string* err = nullptr) {
    // The fixed options go in front of the caller's. The -w format appends the status after the
    // body, so a reply reads like "text\n200" and its last three characters are the status. The
    // time limit keeps an unanswered request from hanging the test.
    args.insert(args.begin(), {"curl", "-s", "--max-time", "20", "-w", "\n%{http_code}"});
    std::string out;
    RunCapture(args, &out, err);
    return out;
  }
  // One request on a fresh connection; the response or empty.
  std::string Exchange(const std::string& request) {
    // A failed connection gives an empty string, which fails a status check in the caller instead
    // of stopping here.
    const int fd = ConnectLoopback(port_);
    if (fd < 0) return std::string();
    SendText(fd, request);
    std::string rest;
    std::string response = ReadResponse(fd, 10, &rest);
    ::close(fd);
    return response;
  }
  std::string ServerLog() {
    // Lines may still be buffered, so they are written out before the file is read. The qualified
    // name selects the log member of the base class.
    Server().CServiceObject::log->Flush(1);
    return ReadText("logs/ServiceServer.log");
  }

  CXmlDocument descriptor_;
  int port_ = 0;
  std::unique_ptr<StubServiceApp> app_;
  // Declared after app_, so it is also destroyed before it, in keeping with the order in TearDown.
  std::unique_ptr<testing::RunningServer> running_;
};

// Covers both a full configuration and a second one on the same server, which has to replace the
// earlier password and lists instead of adding to them.
TEST_F(ControlServerTest, ConfigureReadsTheServiceSettings) {
  ControlSettings settings;
  settings.port = port_;
  settings.password = kPassword;
  settings.allowed = "127.0.0.1, 10.1.2.*";
  settings.disallowed = "10.1.2.9|10.1.2.10";
  testing::ConfigureControlServer(Server(), descriptor_, settings);
  EXPECT_STREQ(Server().password.c_str(), kPassword);
  EXPECT_STREQ(Server().userName.c_str(), "Administrator");
  EXPECT_STREQ(Server().realm.c_str(), "Administrator@Vireloft");
  EXPECT_STREQ(Server().bindHost.c_str(), "127.0.0.1");
  EXPECT_EQ(Server().port, port_);
  EXPECT_EQ(Server().receiveTotal, 1000000);
  EXPECT_EQ(Server().sendTotal, 1000000);
  EXPECT_TRUE(Server().socket.filter.IsAllowed("10.1.2.3", nullptr));
  EXPECT_FALSE(Server().socket.filter.IsAllowed("10.1.2.10", nullptr));
  EXPECT_FALSE(Server().socket.filter.IsAllowed("10.1.3.1", nullptr));

  // A port of 0 is reported and leaves the port as it was; empty lists allow everyone again.
  settings.port = 0;
  settings.allowed.clear();
  settings.disallowed.clear();
  CConfigFile config;
  CXmlNode* root = descriptor_.root.get();
  // Sets the port to 0 under the same root that Configure reads next. Configure is called directly
  // here because the helper would supply usable settings.
  config.SetInt(root, "service:port", 0, nullptr, -1, -1);
  Server().Configure(&config, root, nullptr);
  EXPECT_EQ(Server().port, port_);
  EXPECT_TRUE(Server().socket.filter.IsAllowed("10.1.3.1", nullptr));
  // The second configuration names no password, so the first one must not survive it.
  EXPECT_STREQ(Server().password.c_str(), "");

  const std::string log = ServerLog();
  EXPECT_NE(log.find("Initializing Service Server..."), std::string::npos);
  EXPECT_NE(log.find("Allowing connections from 127.0.0.1, 10.1.2.*"), std::string::npos);
  EXPECT_NE(log.find("Disallowing connections from 10.1.2.9|10.1.2.10"), std::string::npos);
  EXPECT_NE(log.find("Couldn't read valid service port from cfg file or defaults: check your installation"),
            std::string::npos);
  EXPECT_NE(log.find("only local (loopback) clients are served"), std::string::npos);
  // The password was configured above, so this shows that configuring does not write it to the
  // log.
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

// HTTP/1.1 clients log in by digest. Two independent implementations, curl and Python's urllib,
// have to be able to answer the server's challenge.
TEST_F(ControlServerTest, DigestAuthenticatesHttp11Clients) {
  ControlSettings settings;
  settings.password = kPassword;
  Start(settings);
  // With --digest curl first sends the request without credentials and repeats it with an answer
  // to the challenge. Only the second request may reach the application.
  EXPECT_EQ(Curl({"--digest", "-u", std::string("Administrator:") + kPassword, Url("action=GETSTATUS")}),
            std::string(testing::kStubStatus) + "\n200");
  std::string err;
  // The -v output goes to standard error, with a "< " before each response header, so the
  // challenge is checked in err and the status in the normal output.
  const std::string refused =
      Curl({"-v", "--digest", "-u", "Administrator:wrong", Url("action=GETSTATUS")}, &err);
  EXPECT_EQ(refused.substr(refused.size() - 3), "401");
  EXPECT_TRUE(std::regex_search(err, std::regex("< WWW-Authenticate: Digest [^\r\n]*opaque=\"")));
  EXPECT_NE(err.find("realm=\"Administrator@Vireloft\""), std::string::npos);
  // No credentials at all: the challenge, no action.
  EXPECT_EQ(StatusOf(Exchange("GET /service?action=GETSTATUS HTTP/1.1\r\nHost: a\r\n\r\n")), 401);

  // The script prints the status, a space and the body, and print adds the line break that the
  // expected text ends with.
  const std::string script =
      "import sys, urllib.request\n"
      "m = urllib.request.HTTPPasswordMgrWithDefaultRealm()\n"
      "m.add_password(None, sys.argv[1], 'Administrator', sys.argv[2])\n"
      "o = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(m))\n"
      "r = o.open(sys.argv[1], timeout=10)\n"
      "print(r.status, r.read().decode())\n";
  std::string out;
  RunCapture({"/usr/bin/python3", "-c", script, Url("action=GETSTATUS"), kPassword}, &out, nullptr);
  EXPECT_EQ(out, std::string("200 ") + testing::kStubStatus + "\n");
  // Just the two successful log-ins appear. The wrong password, the request without credentials
  // and the unanswered first legs of the digest runs have left no action.
  EXPECT_EQ(app_->Actions(), (std::vector<std::string>{"GETSTATUS", "GETSTATUS"}));
}

TEST_F(ControlServerTest, RefusedLoginsAreLoggedAndRepeatedOnesHeldBack) {
  ControlSettings settings;
  settings.password = kPassword;
  Start(settings);
  const std::string wrong = "Wr0ngSecret";
  // A right log-in and a request without credentials are no failures.
  EXPECT_EQ(Curl({"--digest", "-u", std::string("Administrator:") + kPassword, Url("action=GETSTATUS")}),
            std::string(testing::kStubStatus) + "\n200");
  EXPECT_EQ(StatusOf(Exchange("GET /service?action=GETSTATUS HTTP/1.1\r\nHost: a\r\n\r\n")), 401);
  // Every one of these attempts is still answered with 401; the hold begins with the request after
  // the last of them. Each curl run also sends a first request without credentials. Were that
  // counted as a failure, the hold would begin part way through this loop.
  for (int i = 0; i < CLoginThrottle::kMaxFailures; ++i) {
    const std::string refused = Curl({"--digest", "-u", "Administrator:" + wrong, Url("action=GETSTATUS")});
    EXPECT_EQ(refused.substr(refused.size() - 3), "401") << i;
  }
  // The address is held back now, even with the right password.
  std::string err;
  const std::string held = Curl(
      {"-v", "--digest", "-u", std::string("Administrator:") + kPassword, Url("action=GETSTATUS")}, &err);
  EXPECT_EQ(held.substr(held.size() - 3), "429");
  // The first digit may not be 0, so the client is told to wait at least one second.
  EXPECT_TRUE(std::regex_search(err, std::regex("< Retry-After: [1-9][0-9]*")));
  // Only the right log-in before the failures was carried out.
  EXPECT_EQ(app_->Actions().size(), 1u);

  running_.reset();
  const std::string log = ServerLog();
  size_t refusals = 0;
  for (size_t at = log.find("Refused a log-in to the control server from 127.0.0.1 (user 'Administrator')");
       at != std::string::npos;
       at = log.find("Refused a log-in to the control server from 127.0.0.1 (user 'Administrator')", at + 1))
    ++refusals;
  // The exact count shows that the right log-in, the request without credentials and the request
  // held back write no refusal line.
  EXPECT_EQ(refusals, size_t(CLoginThrottle::kMaxFailures));
  EXPECT_NE(log.find("Too many failed log-ins from 127.0.0.1"), std::string::npos);
  EXPECT_EQ(log.find(wrong), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

// HTTP/1.0 clients get no digest challenge; they send the password followed by a token from the
// server, either as plain text or enciphered.
TEST_F(ControlServerTest, PasswordAndTokenAuthenticateOtherClients) {
  ControlSettings settings;
  settings.password = kPassword;
  Start(settings);
  const std::string password = kPassword;
  // Curl speaks HTTP/1.1 unless told otherwise, and such a request would be asked for a digest
  // instead of the password parameter.
  auto http10 = [&](const std::string& query) { return Curl({"--http1.0", Url(query)}); };

  EXPECT_EQ(http10("action=GETSTATUS"), "Missing password\n401");
  // No token issued yet.
  EXPECT_EQ(http10("action=GETSTATUS&password=" + password), "Hash token incorrect\n401");

  const std::string tokenReply = http10("action=GETENCRYPT");
  ASSERT_TRUE(std::regex_match(tokenReply, std::regex("[0-9a-f]{32}\n200")));
  // The status follows the token after a line break, so the first 32 characters are the token
  // alone.
  const std::string token = tokenReply.substr(0, 32);
  // The same token for every caller, HTTP/1.1 without credentials too.
  EXPECT_EQ(Curl({Url("action=getencrypt")}), tokenReply);

  {
    // It does decrypt, to nothing.
    const std::string empty = EncipheredEmpty();
    CBuiltinRsaCipher cipher;
    // Starts at -1 so that the 0 checked below must have been written by Decrypt. It proves that
    // the later refusal of this text concerns an empty password, not a failed decryption.
    int capacity = 0, length = -1;
    unsigned char* plain = nullptr;
    ASSERT_EQ(cipher.Decrypt(int(empty.size()), empty.c_str(), &capacity, &length, &plain), kCipherOk);
    EXPECT_EQ(length, 0);
    std::free(plain);
  }
  // The start of the value decides the message. If it is the password, whatever follows is judged
  // as the token: one digit too many or too few gives "Hash token incorrect". If it is not, as
  // with TESTPASS, which is shorter than the password, the answer is "Password incorrect" even
  // with a good token behind it. Enciphered values are URL-encoded because they contain a line
  // break.
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {password + token, std::string(testing::kStubStatus) + "\n200"},
      {UrlEncoded(Enciphered(password + token)), std::string(testing::kStubStatus) + "\n200"},
      {password, "Hash token incorrect\n401"},
      {password + token + "0", "Hash token incorrect\n401"},
      {password + token.substr(0, 31), "Hash token incorrect\n401"},
      {"TESTPASSWORX" + token, "Password incorrect\n401"},
      {"TESTPASS", "Password incorrect\n401"},
      {"", "Missing password\n401"},
      {UrlEncoded(Enciphered("wrong" + token)), "Password incorrect\n401"},
      {UrlEncoded(EncipheredEmpty()), "Password incorrect\n401"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http10("action=GETSTATUS&password=" + c.value), c.expected) << c.value;
  }
  // The password as a posted form field.
  EXPECT_EQ(Curl({"--http1.0", "--data", "password=" + password + token, Url("action=GETSTATUS")}),
            std::string(testing::kStubStatus) + "\n200");
  // The plain value, the enciphered value and the posted form field succeed; all the other
  // attempts must stop before the application.
  EXPECT_EQ(app_->Actions().size(), 3u);

  // Neither secret reaches a log, whatever was tried.
  running_.reset();
  const std::string log = ServerLog();
  EXPECT_NE(log.find("127.0.0.1 sent request '/service':401 Unauthorized (Password incorrect)"),
            std::string::npos);
  EXPECT_NE(log.find("Command (GETSTATUS) received from 127.0.0.1"), std::string::npos);
  // Looks through each file below the test's folder, not just the server log. The test itself
  // passes the secrets only as curl arguments, so a match would come from the program.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
    if (!entry.is_regular_file()) continue;
    const std::string text = ReadText(entry.path().string());
    EXPECT_EQ(text.find(kPassword), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(token), std::string::npos) << entry.path();
  }
}

TEST_F(ControlServerTest, NulInTheHeadIsRefusedAndPeerTextIsLoggedEscaped) {
  Start(ControlSettings{});
  using namespace std::string_literals;
  // The NUL once made the request line swallow the head, and the header line
  // named the action.
  EXPECT_EQ(StatusOf(Exchange("GE\0T /service HTTP/1.0\r\nACTION=GETSTATUS\r\n\r\n"s)), 400);
  EXPECT_EQ(StatusOf(Exchange("GET /service\x1b[2J\x7f?action=NOPE HTTP/1.0\r\n\r\n")), 501);
  // The encoded line break is decoded for the application, which receives the real CR and LF.
  // Escaping belongs to the log alone, as the two expectations on the log show.
  EXPECT_EQ(StatusOf(Exchange("GET /service?action=CODE0%0D%0AForged%20line HTTP/1.0\r\n\r\n")), 200);
  EXPECT_EQ(app_->Actions(), (std::vector<std::string>{"NOPE", "CODE0\r\nForged line"}));
  running_.reset();
  const std::string log = ServerLog();
  EXPECT_NE(log.find("sent request '/service\\x1b[2J\\x7f':501"), std::string::npos) << log;
  EXPECT_NE(log.find("Command (CODE0\\r\\nForged line) received from 127.0.0.1"), std::string::npos) << log;
  // An unescaped line break would let the client start a log line of its own.
  EXPECT_EQ(log.find("\nForged line"), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// A field over the length limit has to be refused without a private-key operation, since each of
// those is costly and anyone with the public key can make text that asks for many.
TEST_F(ControlServerTest, OversizedPasswordFieldsAreRefusedBeforeDecryption) {
  ControlSettings settings;
  settings.password = kPassword;
  Start(settings);
  // The field is posted from a file because the padded ones run to over 30,000 characters. Unlike
  // --data, --data-binary sends the file without dropping line breaks.
  auto post = [&](const std::string& field) {
    { std::ofstream("form.txt", std::ios::binary) << "password=" << field; }
    return Curl({"--http1.0", "--data-binary", "@form.txt", Url("action=GETSTATUS")});
  };
  const std::string tokenReply = Curl({"--http1.0", Url("action=GETENCRYPT")});
  const std::string token = tokenReply.substr(0, 32);
  const std::string good = Enciphered(kPassword + token);
  // The shipped keys are 3072 bits: one line of 768 digits and its break.
  ASSERT_EQ(good.size(), size_t(kRsaTextPrefixLength) + 768 + 1);
  // Lines that do decrypt (the public key is shipped): anyone can make them.
  std::string padding;
  // The prefix is cut off so that the line can be joined to other text as one more chunk.
  const std::string line = Enciphered("x").substr(kRsaTextPrefixLength);
  for (int i = 0; i < 40; ++i) padding += line;
  std::string crlf = good;
  // After the insertion the line break sits at at + 1, so the search goes on at at + 2. Any
  // smaller step would find the same break again and never end.
  for (size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
  const std::string ok = std::string(testing::kStubStatus) + "\n200";
  struct Case {
    std::string field;
    std::string expected;
    bool tooLong;
    // Expected growth of the decryption counter for this one request.
    uint64_t decryptions;  // private-key operations the request runs
  } cases[] = {
      {UrlEncoded(good), ok, false, 1},
      {UrlEncoded(crlf), ok, false, 1},
      {kPassword + token, ok, false, 0},
      {UrlEncoded(good + padding), "Password incorrect\n401", true, 0},
      {UrlEncoded(padding + good), "Password incorrect\n401", true, 0},
      {kPassword + token + std::string(MaxPasswordFieldLength(sizeof(kPassword) - 1), '0'),
       "Password incorrect\n401", true, 0},
  };
  int refused = 0;
  for (const Case& c : cases) {
    // The counter runs on across requests, so only the difference around this one request tells
    // what it cost.
    const uint64_t before = RsaDecryptionCount();
    EXPECT_EQ(post(c.field), c.expected) << c.field.substr(0, 60);
    EXPECT_EQ(RsaDecryptionCount() - before, c.decryptions) << c.field.substr(0, 60);
    refused += c.tooLong ? 1 : 0;
  }
  running_.reset();
  const std::string log = ServerLog();
  int notes = 0;
  for (size_t at = 0; (at = log.find("(password field too long)", at)) != std::string::npos; ++at) ++notes;
  // The reply to an oversized field reads like that to a wrong password; only the log tells them
  // apart, with one note for each refused field.
  EXPECT_EQ(notes, refused);
}

// The action may come from a query parameter or from the path, and a request without one is
// refused before the application is asked.
TEST_F(ControlServerTest, ActionFromParameterOrPath) {
  Start(ControlSettings{});
  // The name "action" is found in either case, but the value keeps its case, so GetStatus is an
  // unknown action with status 501. In the path the value ends at '&'. %53 is 'S', so GET%53TATUS
  // decodes to GETSTATUS. A value of 300 characters reaches the application cut to 256.
  struct Case {
    std::string request;
    int status;
    std::string action;  // empty: none reaches the application
  } cases[] = {
      {"GET /ACTION=GETSTATUS&x HTTP/1.0", 200, "GETSTATUS"},
      {"GET /x/action=GETSTATUS HTTP/1.0", 200, "GETSTATUS"},
      {"GET /service?action=GetStatus HTTP/1.0", 501, "GetStatus"},
      {"GET /service?ACTION=GET%53TATUS HTTP/1.0", 200, "GETSTATUS"},
      {"GET /service?action=" + std::string(300, 'A') + " HTTP/1.0", 501, std::string(256, 'A')},
      {"GET /service HTTP/1.0", 400, ""},
      {"GET /service?action= HTTP/1.0", 400, ""},
      {"GET /ACTION=&x HTTP/1.0", 400, ""},
  };
  for (const Case& c : cases) {
    // Emptied for each request so that the comparison below sees this case alone.
    app_->actions.clear();
    const std::string response = Exchange(c.request + "\r\n\r\n");
    EXPECT_EQ(StatusOf(response), c.status) << c.request;
    if (c.status == 400) {
      EXPECT_EQ(BodyOf(response), "Service action missing");
    }
    EXPECT_EQ(app_->Actions(),
              c.action.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.action})
        << c.request;
  }
  // Compares with a list of ones of the same length, so one different flag in the whole table
  // fails. Unlike the actions, the flags are not cleared between cases here.
  EXPECT_EQ(app_->flags, std::vector<int>(app_->flags.size(), 1));
}

TEST_F(ControlServerTest, ResultCodesBecomeStatuses) {
  Start(ControlSettings{});
  std::vector<std::pair<int, int>> codes;
  // Each code starts out as 500 and the switch then names the exceptions, so a code without its
  // own case is expected to be an internal error.
  for (int code = 0; code <= 24; ++code) codes.emplace_back(code, 500);
  codes.emplace_back(99, 500);
  for (auto& [code, status] : codes) {
    switch (code) {
      case 0:
        status = 200;
        break;
      case 7:
        status = 400;
        break;
      case 9:
        status = 204;
        break;
      case 10:
        status = 404;
        break;
      case 11:
        status = 501;
        break;
      case 15:
        status = 304;
        break;
      case 16:
        status = 401;
        break;
      default:
        break;
    }
  }
  for (const auto& [code, status] : codes) {
    // No log-in is needed although this is HTTP/1.1: the default settings have no password, and
    // the client is on the loopback.
    const std::string response =
        Exchange("GET /service?action=CODE" + std::to_string(code) + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(StatusOf(response), status) << code;
    const std::string body = BodyOf(response);
    // Success, an internal error and a request to retry carry the text.
    if (code == 0 || code == 19 || code == 20) {
      EXPECT_EQ(body, "handler text " + std::to_string(code));
    } else {
      EXPECT_NE(body.find("<title>Error</title>"), std::string::npos) << code;
      EXPECT_NE(body.find(std::to_string(status)), std::string::npos) << code;
    }
    // Only success keeps the connection.
    EXPECT_EQ(response.find("Connection: close") != std::string::npos, code != 0) << code;
  }
}

TEST_F(ControlServerTest, CompressedRepliesInflateWithZlib) {
  Start(ControlSettings{});
  const std::string response = Exchange("GET /service?action=BIG&compress=true HTTP/1.0\r\n\r\n");
  ASSERT_EQ(StatusOf(response), 200);
  const std::string body = BodyOf(response);
  // The compressed data starts at offset 19, so a shorter body would make the substr below throw.
  ASSERT_GT(body.size(), 19u);
  std::string plain;
  for (int i = 0; i < 10000; ++i) plain += "<line>status text</line>\n";
  // The first 18 characters are a fixed mark of 8 and the uncompressed size, right-aligned in 10.
  // Here 10000 lines of 25 characters make 250000, six digits after four spaces.
  EXPECT_EQ(body.substr(0, 18), "191605D2" + std::string(10 - std::to_string(plain.size()).size(), ' ') +
                                    std::to_string(plain.size()));
  EXPECT_LT(body.size(), plain.size() / 10);
  testing::WriteText("packed.bin", body.substr(19));
  testing::WriteText("plain.txt", plain);
  std::string out;
  // Python's zlib serves as an independent reader. It gets both texts as files, and print adds the
  // line break after True.
  RunCapture({"/usr/bin/python3", "-c",
              "import zlib; print(zlib.decompress(open('packed.bin','rb').read()) == "
              "open('plain.txt','rb').read())"},
             &out, nullptr);
  EXPECT_EQ(out, "True\n");

  // Case matters for the switch; an empty body stays empty.
  EXPECT_EQ(BodyOf(Exchange("GET /service?action=GETSTATUS&compress=TRUE HTTP/1.0\r\n\r\n")),
            testing::kStubStatus);
  // An empty reply gets no size header either, or the length would not be 0.
  const std::string empty = Exchange("GET /service?action=EMPTY&compress=true HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusOf(empty), 200);
  EXPECT_NE(empty.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(empty), "");
}

TEST_F(ControlServerTest, LongRepliesStreamUntilTheConnectionCloses) {
  Start(ControlSettings{});
  std::string expected = "head\n";
  // Repeats the text the stub produces for PIECES. Comparing all of it shows that the pieces
  // arrive in order, with none lost or doubled.
  for (int i = 0; i < 1000; ++i) expected += "piece " + std::to_string(i) + "\n";
  // The head has no length: the end of the connection ends the body.
  std::string err;
  EXPECT_EQ(Curl({"-v", Url("action=PIECES")}, &err), expected + "\n200");
  EXPECT_EQ(err.find("< Content-Length"), std::string::npos);
  EXPECT_NE(err.find("< Connection: close"), std::string::npos);
}

TEST_F(ControlServerTest, BodiesPastTheLimitAreRefused) {
  Start(ControlSettings{});
  // Only the length is announced and no body follows, so the refusal has to come from the header
  // alone, without waiting for data.
  const std::string response = Exchange("POST /service?action=GETSTATUS HTTP/1.0\r\nContent-Length: " +
                                        std::to_string(kControlMaxBody + 1) + "\r\n\r\n");
  EXPECT_EQ(StatusOf(response), 413);
  EXPECT_TRUE(app_->Actions().empty());
}

TEST_F(ControlServerTest, AddressListsDecideWhoConnects) {
  struct Case {
    const char* allowed;
    const char* disallowed;
    bool served;
  } cases[] = {
      {"10.1.2.3", "", false},
      {"", "127.0.0.*", false},
      {"10.1.2.3, 127.0.0.1", "", true},
      {"127.*.*.*", "127.0.0.1", false},
      // IPv6 forms match no IPv4 peer (mapped ones are IPv4): warned about
      // and left out of the list
      {"::1", "", true},
      {"::1, 127.0.0.1", "", true},
      {"fe80::1/64, ::ffff:127.0.0.1", "", true},
      {"::1, 10.1.2.3", "", false},
      {"", "::1", true},
  };
  for (const Case& c : cases) {
    ControlSettings settings;
    settings.allowed = c.allowed;
    settings.disallowed = c.disallowed;
    Start(settings);
    const int fd = ConnectLoopback(port_);
    // Holds for refused clients too: the system completes the connection before the server judges
    // the address, so a refusal shows as an end without any reply.
    ASSERT_GE(fd, 0);
    SendText(fd, "GET /service?action=GETSTATUS HTTP/1.0\r\n\r\n");
    std::string received;
    // Reads until the server closes, an error occurs or nothing arrives for 10 seconds. Both
    // outcomes end in a close, as a served HTTP/1.0 request is not kept open.
    for (;;) {
      if (!testing::WaitReadable(fd, 10)) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      received.append(buffer, size_t(n));
    }
    ::close(fd);
    // Nothing received counts as status 0.
    EXPECT_EQ(StatusOf(received), c.served ? 200 : 0) << c.allowed << " / " << c.disallowed;
  }
  const std::string log = ServerLog();
  for (const char* pattern : {"'::1'", "'fe80::1/64'"})
    EXPECT_NE(log.find(std::string("AllowedIp: the pattern ") + pattern + " matches no IPv4 address"),
              std::string::npos)
        << pattern << "\n"
        << log;
  // A mapped address is its IPv4 address.
  EXPECT_EQ(log.find("'::ffff:127.0.0.1'"), std::string::npos) << log;
  EXPECT_NE(log.find("DisallowedIp: the pattern '::1' matches no IPv4 address"), std::string::npos) << log;
  // Usable IPv4 patterns must not be warned about, even when they stand beside a dropped one.
  EXPECT_EQ(log.find("the pattern '127.0.0.1'"), std::string::npos) << log;
  // A list left empty allows loopback clients only, never everyone.
  EXPECT_NE(log.find("AllowedIp: no pattern is left; only loopback clients are allowed"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("the pattern '10.1.2.3'"), std::string::npos) << log;
}

// Address rules as the control server reads them from its two keys: ranges
// (IPv4, IPv6, mapped) beside the wildcards, and what an entry that cannot
// be read does in each list. "10.99.0.0/24" used to be split at its '/' into
// 10.99.0.0 and "24", and the mapped deny was dropped: both failed open.
TEST_F(ControlServerTest, AddressRulesReadRangesAndNeverFailOpen) {
  const char* const addresses[] = {"10.99.0.0",     "10.99.0.2", "10.99.0.255", "10.99.1.2",
                                   "10.98.255.255", "127.0.0.1", "192.0.2.7",   "::ffff:10.99.0.2"};
  struct Case {
    const char* entry;
    const char* allowServes;  // one digit an address: 1 served
    const char* denyServes;
  } cases[] = {
      {"10.99.0.0/24", "11100001", "00011110"},
      {"10.99.0.5/24", "11100001", "00011110"},
      {"::ffff:10.99.0.2", "01000001", "10111110"},
      {"::ffff:10.99.0.0/120", "11100001", "00011110"},
      {"10.99.0.0/16", "11110001", "00001110"},
      {"10.99.*.*", "11110001", "00001110"},
      {"10.99.0.2", "01000001", "10111110"},
      {"10.99.0.0/24, 192.0.2.7", "11100011", "00011100"},
      {"10.99.0.0/24|10.99.1.2", "11110001", "00001110"},
      {"10.99.0.0/24/10.99.1.2", "11110001", "00001110"},
      {"0.0.0.0/0", "11111111", "00000000"},
      // An IPv6 range holds no IPv4 peer: ignored (an allow list left empty
      // serves loopback clients only).
      {"fd00::/8", "00000100", "11111111"},
      // Unreadable: never a match in the allow list; in the deny list every
      // client but loopback ones is refused.
      {"10.99.0.0/33", "00000100", "00000100"},
      {"10.99.0/24", "00000100", "00000100"},
      {"10.99.0.300", "00000100", "00000100"},
      {"10.99.0.2x", "00000100", "00000100"},
      {"10.99.0.0/24, 10.99.0.0/x", "11100001", "00000100"},
  };
  for (const Case& c : cases) {
    for (const bool deny : {false, true}) {
      ControlSettings settings;
      settings.port = port_;
      (deny ? settings.disallowed : settings.allowed) = c.entry;
      testing::ConfigureControlServer(Server(), descriptor_, settings);
      const char* expected = deny ? c.denyServes : c.allowServes;
      for (size_t i = 0; i < std::size(addresses); ++i) {
        // The filter is asked directly, as a test on the loopback could not connect from most of
        // these addresses.
        EXPECT_EQ(Server().socket.filter.IsAllowed(addresses[i], nullptr), expected[i] == '1')
            << (deny ? "DisallowedIp=" : "AllowedIp=") << c.entry << " " << addresses[i];
      }
    }
  }
  const std::string log = ServerLog();
  EXPECT_NE(log.find("Disallowing connections from 10.99.0.0/24"), std::string::npos);
  EXPECT_EQ(log.find("'24'"), std::string::npos) << log;
  EXPECT_EQ(log.find("'10.99.0.0/24'"), std::string::npos) << log;
  EXPECT_NE(log.find("DisallowedIp: the entry '10.99.0.0/33' cannot be read"), std::string::npos) << log;
  EXPECT_NE(log.find("until it is corrected every client but loopback ones is refused"), std::string::npos);
  EXPECT_NE(log.find("AllowedIp: the entry '10.99.0.300' cannot be read"), std::string::npos) << log;
  EXPECT_NE(log.find("DisallowedIp: the entry 'x' cannot be read"), std::string::npos) << log;
  EXPECT_NE(log.find("AllowedIp: the pattern 'fd00::/8' matches no IPv4 address"), std::string::npos) << log;
}

// RFC 9112 9.6: a request with the "close" option ends its connection once
// the reply is sent; it used to stay open for the 60 s state time-out,
// holding one of the 16 connections.
TEST_F(ControlServerTest, ConnectionCloseEndsTheConnectionAfterTheReply) {
  Start(ControlSettings{});
  // The option is matched without regard to case, anywhere in a list and in a repeated header. It
  // has to match as a whole word: "closed" keeps the connection.
  struct Case {
    const char* header;
    bool closes;
  } cases[] = {
      {"Connection: close\r\n", true},
      {"Connection: CLOSE\r\n", true},
      {"Connection: keep-alive, close\r\n", true},
      {"Connection: keep-alive\r\nConnection: close\r\n", true},
      {"Connection: keep-alive\r\n", false},
      {"Connection: closed\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    const std::string request =
        std::string("GET /service?action=GETSTATUS HTTP/1.1\r\nHost: a\r\n") + c.header + "\r\n";
    SendText(fd, request);
    std::string rest;
    EXPECT_EQ(StatusOf(ReadResponse(fd, 5, &rest)), 200);
    if (c.closes) {
      // Five seconds is far below the state time-out, so a connection that merely times out fails
      // here.
      EXPECT_TRUE(testing::WaitClosed(fd, 5));
    } else {
      // Kept: a second request on it is answered.
      EXPECT_FALSE(testing::WaitClosed(fd, 1));
      SendText(fd, "GET /service?action=GETSTATUS HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_EQ(StatusOf(ReadResponse(fd, 5, &rest)), 200);
    }
    ::close(fd);
  }
}

// Requests handed straight to the server, as the HTTP server hands them on.
// Long work on the loop (configuring or starting tens of thousands of
// feeds) serves the control server between its items: a status request is
// answered while the work goes on, any other action is told to try again
// (the work may be half done), and nothing is served while the work runs
// inside an action. Once the work is over the request is served as usual.
TEST_F(ControlServerTest, LongWorkAnswersStatusRequestsAndAsksTheRestToRetry) {
  ListenUnserved();
  // CODE0 would normally succeed with 200. During the work it gets the retry text and does not
  // reach the application.
  struct Case {
    const char* action;
    bool insideAction;
    bool answeredDuringWork;
    int status;
    std::string body;                  // empty: the server's error page
    std::vector<std::string> reached;  // actions the application saw
  } cases[] = {
      {"GETSTATUS", false, true, 200, testing::kStubStatus, {"GETSTATUS"}},
      {"CODE0", false, true, 500, "Busy starting or configuring; try again", {}},
      {"GETSTATUS", true, false, 200, testing::kStubStatus, {"GETSTATUS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.insideAction ? " inside an action" : ""));
    app_->actions.clear();
    std::atomic<bool> done{false};
    std::string response;
    // The client needs its own thread because it blocks until it is answered, while this thread
    // plays the loop that serves it. The response is read only after the join; until then just the
    // atomic flag is shared.
    std::thread client([&] {
      response = Exchange("GET /service?action=" + std::string(c.action) + " HTTP/1.0\r\n\r\n");
      done = true;
    });
    // Set after the client has started, which does no harm: only this thread serves the server,
    // and it has not begun to.
    app_->actionDepth = c.insideAction ? 1 : 0;
    // The work: items of a millisecond, the server served between them.
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(c.insideAction ? 500 : 5000);
    while (!done && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      app_->ServeControlWhileBusy();
    }
    EXPECT_EQ(done.load(), c.answeredDuringWork);
    app_->actionDepth = 0;
    // The loop's own turns: the server as the loop serves it.
    while (!done) {
      CSelectSet set;
      Server().PrepareSelect(set);
      set.WaitAny(10);
      Server().Poll(&set);
    }
    client.join();
    EXPECT_EQ(StatusOf(response), c.status) << response;
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(response), c.body);
    }
    EXPECT_EQ(app_->Actions(), c.reached);
  }
}

// A status request already waiting when long work looks at the server is
// taken, read and answered in that one look: the client waits for no
// later one.
TEST_F(ControlServerTest, LongWorkAnswersAWaitingStatusRequestInOneLook) {
  ListenUnserved();
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  // On the loopback the request is in the server's queue once sent.
  SendText(fd, "GET /service?action=GETSTATUS HTTP/1.1\r\nHost: a\r\n\r\n");
  // Called once, and nothing else serves the server. If accepting, reading or answering were left
  // for a later call, the read below would run into its limit of two seconds.
  app_->ServeControlWhileBusy();
  std::string rest;
  const std::string response = ReadResponse(fd, 2, &rest);
  EXPECT_EQ(StatusOf(response), 200) << response;
  ::close(fd);
}

class ControlServerRequestTest : public ControlServerTest {
 protected:
  // The status and the reply of one request from the peer.
  int Handle(const std::string& head, const char* peer, std::string* replyText = nullptr,
             int* needsAuth = nullptr) {
    // No connection is involved: the peer is only the text given to Init. The reply is copied by
    // its length, and needsAuth is passed on only to callers that ask for it.
    CStrBuf text(head.c_str());
    CHttpRequest request;
    std::unique_ptr<CSpoolFile> none;
    request.Init(0, peer, text.length, &text, none);
    CSendBuffer reply(256);
    int needs = 0;
    const int status = Server().HandleRequest(nullptr, request, reply, &needs);
    if (replyText != nullptr) replyText->assign(reply.data, size_t(reply.length));
    if (needsAuth != nullptr) *needsAuth = needs;
    return status;
  }
};

TEST_F(ControlServerRequestTest, EmptyPasswordServesOnlyLoopbackPeers) {
  ControlSettings settings;
  settings.port = port_;
  testing::ConfigureControlServer(Server(), descriptor_, settings);
  struct Case {
    const char* peer;
    bool served;
  } cases[] = {
      {"127.0.0.1", true},        {"127.9.8.7", true},       {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},       {"::ffff:10.0.0.1", false},
      {"192.0.2.7", false},       {"0.0.0.0", false},        {"::", false},
      {"128.0.0.1", false},       {"not an address", false}, {"", false},
  };
  for (const Case& c : cases) {
    app_->actions.clear();
    std::string reply;
    const int status = Handle("GET /service?action=GETSTATUS HTTP/1.0\r\n\r\n", c.peer, &reply);
    EXPECT_EQ(status, c.served ? 200 : 401) << c.peer;
    EXPECT_EQ(app_->Actions().size(), c.served ? 1u : 0u) << c.peer;
    if (!c.served) {
      EXPECT_EQ(BodyOf(reply), "Not authorized") << c.peer;
    }
  }

  // With a password a remote peer is served once it proves it.
  settings.password = kPassword;
  testing::ConfigureControlServer(Server(), descriptor_, settings);
  // A password is accepted only with a token that has been handed out, so one is requested first.
  // This works for a remote peer without any log-in.
  Handle("GET /service?action=GETENCRYPT HTTP/1.0\r\n\r\n", "192.0.2.7");
  const std::string token = Server().HashToken().c_str();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(
      Handle("GET /service?action=GETSTATUS&password=" + std::string(kPassword) + token + " HTTP/1.0\r\n\r\n",
             "192.0.2.7"),
      200);
  int needsAuth = 0;
  EXPECT_EQ(Handle("GET /service?action=GETSTATUS HTTP/1.1\r\n\r\n", "192.0.2.7", nullptr, &needsAuth), 401);
  // Together with the 401, the flag reports that the request lacks credentials.
  EXPECT_EQ(needsAuth, 1);
}

// Kept at namespace scope because the clock sources below are lambdas without captures, which can
// read only variables of static storage.
int64_t g_wallNow = 0;
int64_t g_ticksNow = 0;

// The hold of a refused address runs on the monotonic clock: a step of the
// wall clock back by a day used to hold it for 87,000 s instead of 600.
TEST_F(ControlServerRequestTest, ALoginHoldIgnoresStepsOfTheWallClock) {
  ControlSettings settings;
  settings.port = port_;
  settings.password = kPassword;
  testing::ConfigureControlServer(Server(), descriptor_, settings);
  g_wallNow = 1900000000;
  // Both clocks get their start values before they are installed. From then on time stands still
  // unless the test moves it.
  g_ticksNow = 1000 * platform::MonotonicTicksPerSecond();
  platform::SetWallClockSource([] { return g_wallNow; });
  platform::SetMonotonicSource([] { return g_ticksNow; });
  // The destructor puts the real clocks back however the test ends; otherwise later tests would
  // run on frozen ones.
  struct Restore {
    ~Restore() {
      platform::SetWallClockSource(nullptr);
      platform::SetMonotonicSource(nullptr);
    }
  } restore;
  const std::string wrong = "GET /service?action=GETSTATUS&password=Wr0ng HTTP/1.0\r\n\r\n";
  for (int i = 0; i < CLoginThrottle::kMaxFailures; ++i) EXPECT_EQ(Handle(wrong, "192.0.2.9"), 401) << i;
  std::string reply;
  EXPECT_EQ(Handle(wrong, "192.0.2.9", &reply), 429);
  // No tick has passed since the failures, so the full hold of 600 seconds is left.
  EXPECT_NE(reply.find("Retry-After: 600\r\n"), std::string::npos) << reply;
  // The wall clock goes back a day while 100 monotonic seconds pass, leaving 600 - 100 = 500. That
  // also shows that an attempt made during the hold does not extend it.
  g_wallNow -= 86400;
  g_ticksNow += 100 * platform::MonotonicTicksPerSecond();
  EXPECT_EQ(Handle(wrong, "192.0.2.9", &reply), 429);
  EXPECT_NE(reply.find("Retry-After: 500\r\n"), std::string::npos) << reply;
  // A step forward ends no hold either; the monotonic window does.
  g_wallNow += 2 * 86400;
  EXPECT_EQ(Handle(wrong, "192.0.2.9"), 429);
  // 100 + 500 seconds complete the hold of 600. The answer is 401 again, not 429: the password is
  // being checked once more, and the hold is over at exactly 600.
  g_ticksNow += 500 * platform::MonotonicTicksPerSecond();
  EXPECT_EQ(Handle(wrong, "192.0.2.9"), 401);
}

TEST_F(ControlServerRequestTest, ActionHandlersAnswerBeforeTheApplication) {
  ControlSettings settings;
  settings.port = port_;
  testing::ConfigureControlServer(Server(), descriptor_, settings);
  // Static so that the handler, a lambda without captures, can reach it. It outlives the test, so
  // it is cleared in case the test is repeated in one process.
  static std::vector<std::string> seen;
  seen.clear();
  auto add = [&](const char* name, ServiceActionFunction function) {
    auto record = std::make_unique<CServiceActionHandler>();
    record->name.Set(name);
    record->function = function;
    // The server takes over the record; the test keeps no pointer to it.
    EXPECT_EQ(Server().AddActionHandler(std::move(record)), 0);
  };
  add("PING", [](CStringList& parameters, CServiceApp*, CHttpRequest&, CSendBuffer& body) {
    // Names and values arrive in turn in one flat list. A parameter without '=' still takes two
    // places, so "flag" is followed by an empty string.
    for (int i = 0; i < parameters.count; ++i) seen.emplace_back(parameters.GetAt(i));
    body.Append("pong");
    return int(kServiceSuccess);
  });
  // Writes text and then passes, so that the test can tell whether the text is thrown away before
  // the application answers.
  add("GETSTATUS", [](CStringList&, CServiceApp*, CHttpRequest&, CSendBuffer& body) {
    body.Append("not mine");
    return int(kServiceMethodNotFound);
  });
  // A null record is accepted and reported as success.
  EXPECT_EQ(Server().AddActionHandler(nullptr), 0);

  std::string reply;
  EXPECT_EQ(Handle("GET /service?action=PING&a=1&flag HTTP/1.0\r\n\r\n", "127.0.0.1", &reply), 200);
  EXPECT_EQ(BodyOf(reply), "pong");
  EXPECT_EQ(seen, (std::vector<std::string>{"action", "PING", "a", "1", "flag", ""}));
  EXPECT_TRUE(app_->Actions().empty());
  // A handler that passes leaves the whole reply to the application.
  EXPECT_EQ(Handle("GET /service?action=GETSTATUS HTTP/1.0\r\n\r\n", "127.0.0.1", &reply), 200);
  EXPECT_EQ(BodyOf(reply), testing::kStubStatus);
  EXPECT_EQ(app_->Actions(), std::vector<std::string>{"GETSTATUS"});
}

TEST(ControlServerToken, FreshServersHandOutDifferentTokens) {
  testing::TempDir dir(true);
  std::filesystem::create_directories("logs");
  std::set<std::string> tokens;
  for (int i = 0; i < 1000; ++i) {
    // Each pass builds a new server without an application, so GETENCRYPT has to be answered by
    // the server alone.
    CServiceServer server(0, nullptr);
    CStrBuf text("GET /service?action=GETENCRYPT HTTP/1.0\r\n\r\n");
    CHttpRequest request;
    std::unique_ptr<CSpoolFile> none;
    request.Init(0, "127.0.0.1", text.length, &text, none);
    CSendBuffer reply(256);
    int needsAuth = 0;
    ASSERT_EQ(server.HandleRequest(nullptr, request, reply, &needsAuth), 200);
    const std::string token = server.HashToken().c_str();
    ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(BodyOf(std::string(reply.data, size_t(reply.length))), token);
    // The status line with its line break is 17 characters long. The reply has no length header,
    // even though the body is complete.
    EXPECT_EQ(std::string(reply.data, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(std::string(reply.data, size_t(reply.length)).find("Content-Length"), std::string::npos);
    tokens.insert(token);
  }
  // The set drops duplicates, so a size of 1000 means that no two servers gave the same token.
  EXPECT_EQ(tokens.size(), 1000u);
}

}  // namespace
}  // namespace vireloft
