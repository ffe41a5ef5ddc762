// NTLM hashes and responses against the protocol documentation's known
// answers and against python3-ntlm-auth; the message codec on crafted
// challenges.
#include "shared/net/http/ntlm_auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "shared/platform/process/spawn.h"
#include "tests/testutil/temp_dir.h"

extern char** environ;

namespace vireloft {
namespace {

// Two lower-case digits for each byte, so 0x0a 0xff gives "0aff"; the buffer's third place is for
// the terminating zero.
std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", bytes[i]);
    out += b;
  }
  return out;
}

TEST(NtlmHashes, KnownAnswersOfTheProtocolDocumentation) {
  ASSERT_TRUE(NtlmCryptoAvailable());
  const uint8_t server[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  uint8_t client[8];
  std::memset(client, 0xaa, 8);
  uint8_t nt[16], lm[16], response[24];
  // The order matters: nt and lm are keys for the responses further down, so a failed hash stops
  // the test here.
  ASSERT_TRUE(NtlmNtHash("Password", nt));
  EXPECT_EQ(Hex(nt, 16), "a4f49c406510bdcab6824ee7c30fd852");
  ASSERT_TRUE(NtlmLmHash("Password", lm));
  EXPECT_EQ(Hex(lm, 16), "e52cac67419a9a224a3b108f3fa6cb6d");
  ASSERT_TRUE(NtlmDesResponse(nt, server, response));
  EXPECT_EQ(Hex(response, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  ASSERT_TRUE(NtlmDesResponse(lm, server, response));
  EXPECT_EQ(Hex(response, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  // the client hashes the whole "USERDOMAIN" upper-cased
  ASSERT_TRUE(NtlmLmv2Response(nt, "User", "Domain", server, client, response));
  // The first 16 bytes are the computed part; the last 8 are the client's bytes, 0xaa each,
  // appended unchanged.
  EXPECT_EQ(Hex(response, 24), "a364ead07e87f76bef07b555d8564bb3aaaaaaaaaaaaaaaa");
}

// The first Step succeeds with an empty token and only moves the exchange on; the negotiate token
// comes from the second.
TEST(NtlmHashes, NegotiateTokenIsExact) {
  CNtlmAuth auth("u", "p", true);
  CStrBuf token, message;
  EXPECT_EQ(auth.Step(nullptr, &token, &message), kNtlmMessage);
  EXPECT_EQ(token.length, 0);
  EXPECT_EQ(auth.Step(nullptr, &token, &message), kNtlmMessage);
  EXPECT_STREQ(token.c_str(), "TlRMTVNTUAABAAAAAgIAAAAAAAAAAAAAAAAAAAAAAAA=");
}

// Runs the reference over the cases; one output line per case.
std::vector<std::string> RunReference(const std::string& dir, const std::vector<std::string>& cases) {
  const std::string in = dir + "/cases.txt", out = dir + "/answers.txt";
  {
    // The inner block closes the file, so the cases are on disk before the reference starts.
    std::ofstream f(in);
    for (const std::string& c : cases) f << c << "\n";
  }
  std::vector<std::string> env;
  // An inherited OPENSSL_CONF is left out before the test's own is added, since with two entries
  // of one name it would be unclear which one counts.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "OPENSSL_CONF=", 13) != 0) env.emplace_back(*e);
  env.push_back(std::string("OPENSSL_CONF=") + VIRELOFT_FIXTURES + "/http/openssl_legacy.cnf");
  std::vector<char*> envp;
  // envp points into the strings of env, so env must not change from here until the spawn.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(VIRELOFT_FIXTURES) + "/http/ntlm_reference.py", in, out};
  const pid_t pid = platform::SpawnProcess(argv[0], argv, envp.data());
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one. If the answers are missing, the caller's size check stops the test.
  EXPECT_EQ(platform::WaitProcess(pid), 0);
  std::vector<std::string> lines;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

TEST(NtlmHashes, AgreeWithPythonNtlmAuth) {
  testing::TempDir dir;
  // The seed is fixed, so each run makes the same cases and a mismatch can be repeated.
  std::mt19937 rng(20261213);
  // The three non-ASCII letters must stay last, since word drops the last three entries for ASCII
  // text. A tab or newline here would break the line format handed to the reference.
  const std::vector<std::string> alphabet = {"a", "b", "Z", "q", "0", "7", "-",
                                             ".", " ", "x", "M", "é", "Å", "ж"};
  auto word = [&](int minLength, bool ascii) {
    std::string s;
    // Adds 0 to 11 letters to the minimum: a minimum of 1 gives 1 to 12 letters, while 0 allows an
    // empty domain.
    const int n = minLength + int(rng() % 12);
    for (int i = 0; i < n; ++i) s += alphabet[rng() % (ascii ? alphabet.size() - 3 : alphabet.size())];
    return s;
  };
  auto bytes8 = [&]() {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(char(rng() & 0xFF));
    return s;
  };
  struct Case {
    std::string user, domain, password, server, client;
  };
  std::vector<Case> cases;
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) {
    // Braces fix the order of the calls from left to right, so the random numbers fall to the same
    // fields under every compiler. The domain is kept to ASCII because the byte-wise toupper below
    // can't handle longer UTF-8 letters.
    Case c{word(1, false), word(0, true), word(1, true), bytes8(), bytes8()};
    // the reference upper-cases only the user: hand it the domain upper-cased
    std::string upperDomain = c.domain;
    for (char& ch : upperDomain) ch = char(std::toupper(uint8_t(ch)));
    // The case keeps the domain as it was made, so the code under test has to do its own
    // upper-casing.
    cases.push_back(c);
    // The random bytes travel as hex because a raw tab, newline or zero among them would spoil the
    // line.
    lines.push_back(c.user + "\t" + upperDomain + "\t" + c.password + "\t" +
                    Hex(reinterpret_cast<const uint8_t*>(c.server.data()), 8) + "\t" +
                    Hex(reinterpret_cast<const uint8_t*>(c.client.data()), 8));
  }
  const std::vector<std::string> answers = RunReference(dir.path(), lines);
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto* server = reinterpret_cast<const uint8_t*>(c.server.data());
    const auto* client = reinterpret_cast<const uint8_t*>(c.client.data());
    uint8_t nt[16], lm[16], ntv1[24], lmv1[24], lmv2[24];
    ASSERT_TRUE(NtlmNtHash(c.password.c_str(), nt));
    ASSERT_TRUE(NtlmLmHash(c.password.c_str(), lm));
    ASSERT_TRUE(NtlmDesResponse(nt, server, ntv1));
    ASSERT_TRUE(NtlmDesResponse(lm, server, lmv1));
    ASSERT_TRUE(NtlmLmv2Response(nt, c.user.c_str(), c.domain.c_str(), server, client, lmv2));
    // The fields must stand in the order the reference prints them, as whole lines are compared.
    const std::string mine =
        Hex(nt, 16) + "\t" + Hex(lm, 16) + "\t" + Hex(ntv1, 24) + "\t" + Hex(lmv1, 24) + "\t" + Hex(lmv2, 24);
    ASSERT_EQ(mine, answers[i]) << "user " << c.user << " domain " << c.domain << " password " << c.password;
  }
}

// A type 2 message: target at offset 48 unless told otherwise.
std::string Challenge(uint32_t flags, const std::string& target, uint32_t offset = 48, int type = 2) {
  // Numbers are little-endian: the target's length at 12 and again at 14, its offset at 16, the
  // flags at 20, then the server's eight bytes 0x11 to 0x88 at 24. The target is appended at 48
  // whatever offset is claimed, which lets a test point the field elsewhere.
  std::string m(48, '\0');
  std::memcpy(m.data(), "NTLMSSP", 8);
  m[8] = char(type);
  m[12] = char(target.size() & 0xFF);
  m[13] = char(target.size() >> 8);
  m[14] = m[12];
  m[15] = m[13];
  for (int i = 0; i < 4; ++i) m[16 + i] = char((offset >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) m[20 + i] = char((flags >> (8 * i)) & 0xFF);
  for (int i = 0; i < 8; ++i) m[24 + i] = char(0x11 * (i + 1));
  return m + target;
}

std::string HeadWith(const std::string& message, const char* header = "WWW-Authenticate") {
  CStrBuf b;
  // Assigned with its length, because the message holds zero bytes that would end a C string
  // early.
  b.Assign(int(message.size()), message.data());
  b.EncodeBase64(false);
  return std::string("HTTP/1.1 401 Unauthorized\r\n") + header + ": NTLM " + b.c_str() + "\r\n\r\n";
}

std::string Decode(const CStrBuf& token) {
  // Decodes a copy, so the caller's token stays as it was.
  CStrBuf b(token);
  b.DecodeBase64();
  return std::string(b.data, size_t(b.length));
}

uint16_t Len16(const std::string& m, size_t at) {
  // The casts keep a byte of 0x80 or more from being sign-extended into the upper bits. Bytes 0x18
  // 0x00 give 24.
  return uint16_t(uint8_t(m[at]) | (uint8_t(m[at + 1]) << 8));
}

TEST(NtlmAuth, AuthenticateMessageLayout) {
  struct Row {
    uint32_t flags;
    std::string target;  // as the server sends it
    std::string domainSent;
  };
  // The explicit length keeps the zero bytes; without it the string would end after "D".
  const std::string utf16Domain("D\0o\0m\0", 6);
  const Row rows[] = {
      {kNtlmFlagOem | kNtlmFlagNtlm, "Domain", "DOMAIN"},
      {kNtlmFlagUnicode | kNtlmFlagNtlm, utf16Domain, std::string("D\0O\0M\0", 6)},
  };
  for (const Row& row : rows) {
    CNtlmAuth auth("user", "secret", true);
    // Skips the negotiate step, so the first Step already answers the challenge.
    auth.state = 2;
    CStrBuf token, message;
    ASSERT_EQ(auth.Step(HeadWith(Challenge(row.flags, row.target)).c_str(), &token, &message), kNtlmMessage);
    const std::string m = Decode(token);
    // The fields read below all lie within the first 64 bytes.
    ASSERT_GE(m.size(), 64u);
    EXPECT_EQ(Len16(m, 12), 24);  // LMv2 in the LM slot
    EXPECT_EQ(Len16(m, 20), 0);   // no NT response
    const size_t domainOffset = m[32] | (m[33] << 8);
    EXPECT_EQ(m.substr(domainOffset, Len16(m, 28)), row.domainSent);
    const bool unicode = (row.flags & kNtlmFlagUnicode) != 0;
    // "user" takes 4 bytes in the OEM form and 8 in UTF-16.
    EXPECT_EQ(Len16(m, 36), unicode ? 8 : 4);
    // The exchange ends with the answer, so a further Step on the same object fails.
    EXPECT_EQ(auth.Step("", &token, &message), kNtlmFailed);
  }
}

TEST(NtlmAuth, MalformedChallengesAreRefused) {
  struct Row {
    const char* what;
    std::string head;
    int result;
    const char* text;
  };
  const std::string good = Challenge(kNtlmFlagOem, "DOM");
  // The good message is 48 + 3 = 51 bytes. Cutting it to 31 loses the last of the server's eight
  // bytes, an offset of 60 lies past its end, and three bytes can't be whole UTF-16 units. The
  // 4000-byte target makes 4048 bytes, which grow to 5400 characters in base64.
  const Row rows[] = {
      {"31 bytes", HeadWith(good.substr(0, 31)), kNtlmNoChallenge,
       "server didn't issue valid NTLM challenge"},
      {"type 3", HeadWith(Challenge(kNtlmFlagOem, "DOM", 48, 3)), kNtlmNoChallenge,
       "server didn't issue valid NTLM challenge"},
      {"no header", "HTTP/1.1 401 x\r\n\r\n", kNtlmNoChallenge, "server didn't issue valid NTLM challenge"},
      {"target past the end", HeadWith(Challenge(kNtlmFlagOem, "DOM", 60)), kNtlmFailed,
       "Error unloading domain from server buffer"},
      {"offset wraps in 32 bits", HeadWith(Challenge(kNtlmFlagOem, "DOM", 0xFFFFFFF0u)), kNtlmFailed,
       "Error unloading domain from server buffer"},
      {"odd Unicode length", HeadWith(Challenge(kNtlmFlagUnicode, std::string("D\0O", 3))), kNtlmFailed,
       "Error unloading domain from server buffer"},
      {"token over 4 KiB", HeadWith(Challenge(kNtlmFlagOem, std::string(4000, 'D'))), kNtlmNoChallenge,
       "server didn't issue valid NTLM challenge"},
  };
  for (const Row& row : rows) {
    // A new object for each row, so no state carries over from the refusal before.
    CNtlmAuth auth("user", "secret", true);
    CStrBuf token, message;
    EXPECT_EQ(auth.Respond(row.head.c_str(), &token, &message), row.result) << row.what;
    EXPECT_STREQ(message.c_str(), row.text) << row.what;
  }
  // The challenge is the good one here, so the refusal can only come from the empty password.
  CNtlmAuth noPassword("user", "", true);
  CStrBuf token, message;
  EXPECT_EQ(noPassword.Respond(HeadWith(good).c_str(), &token, &message), kNtlmNoCredentials);
  EXPECT_STREQ(message.c_str(), "Missing username/password in request");
}

TEST(NtlmAuth, ProxyChallengeIsReadFromItsHeader) {
  CNtlmAuth auth("user", "secret", true);
  auth.SetChallengeHeader("Proxy-Authenticate");
  CStrBuf token, message;
  const std::string challenge = Challenge(kNtlmFlagOem, "DOM");
  // The same challenge under the default header name isn't found, and that refusal doesn't keep
  // the object from answering the next head.
  EXPECT_EQ(auth.Respond(HeadWith(challenge).c_str(), &token, &message), kNtlmNoChallenge);
  EXPECT_EQ(auth.Respond(HeadWith(challenge, "Proxy-Authenticate").c_str(), &token, &message), kNtlmMessage);
}

}  // namespace
}  // namespace vireloft
