#pragma once

#include <cstdint>
#include <string>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// NTLM results.
inline constexpr int kNtlmMessage = -2;  // a message was written
inline constexpr int kNtlmFailed = -1;   // bad target name, no crypto, no step left
inline constexpr int kNtlmNoCredentials = -4;
inline constexpr int kNtlmNoChallenge = -7;

// Negotiate flags read from and written to the messages.
inline constexpr uint32_t kNtlmFlagUnicode = 0x1;
inline constexpr uint32_t kNtlmFlagOem = 0x2;
inline constexpr uint32_t kNtlmFlagNtlm = 0x200;

// Largest base64 challenge token read from a head.
inline constexpr int kNtlmMaxToken = 4096;

// The hashes and responses of the NTLM protocol. MD4 and single DES come
// from OpenSSL's legacy provider, loaded with the default provider into a
// private library context so the process's default context is left alone.
// Each answers false when the legacy provider is missing or a step fails.
// Passwords and names are UTF-8 when valid, else windows-1252.
bool NtlmCryptoAvailable();
bool NtlmLmHash(const char* password, uint8_t hash[16]);
bool NtlmNtHash(const char* password, uint8_t hash[16]);
// The 16-byte hash zero-padded to 21 bytes gives three DES keys, each of
// which encrypts the server challenge.
bool NtlmDesResponse(const uint8_t hash[16], const uint8_t serverChallenge[8], uint8_t response[24]);
// HMAC-MD5 keyed with the NT hash over UTF-16LE of user and domain (the two
// are upper-cased here), then HMAC-MD5 of both challenges under that key,
// followed by the client challenge.
bool NtlmLmv2Response(const uint8_t ntHash[16], const char* user, const char* domain,
                      const uint8_t serverChallenge[8], const uint8_t clientChallenge[8],
                      uint8_t response[24]);

// The text as UTF-16LE bytes: decoded from UTF-8 when valid, else read as
// windows-1252.
std::string NtlmToUtf16Le(const char* text, int length);
// UTF-16LE bytes (pairs included) as UTF-8; false for an odd length.
bool NtlmUtf16LeToUtf8(const char* bytes, int length, std::string& out);

// Answers one NTLM challenge of a server (401, WWW-Authenticate) or proxy
// (407, Proxy-Authenticate) for the synchronous HTTP client. One object per
// request, used on the client's thread. Messages are base64 without line
// breaks. The client always uses LMv2 mode; the weak LM and NT responses
// exist for callers that ask for them. Progress and error texts go to the
// message string and never hold the password.
class CNtlmAuth {
 public:
  CNtlmAuth(const char* user, const char* password, bool lmv2Mode);
  virtual ~CNtlmAuth() = default;
  CNtlmAuth(const CNtlmAuth&) = delete;
  CNtlmAuth& operator=(const CNtlmAuth&) = delete;

  // The header the challenge is read from ("WWW-Authenticate" by default).
  void SetChallengeHeader(const char* name) { challengeHeader_ = name; }
  // A domain of the user's own ("DOMAIN\user"); empty takes the target name.
  void SetDomain(const char* domain) { domain_ = domain != nullptr ? domain : ""; }

  // 0 -> 1 (nothing), 1 -> 2 (negotiate), 2 -> 3 (authenticate from the
  // challenge in head), 3: -1.
  int Step(const char* head, CStrBuf* token, CStrBuf* message);
  // The authenticate message for the challenge in head; kNtlmMessage or an error.
  int Respond(const char* head, CStrBuf* token, CStrBuf* message);
  static void BuildNegotiate(std::string& out);
  // lm, nt: 24 bytes or empty. Strings are already in their wire form.
  static int BuildAuthenticate(std::string& out, const std::string& lm, const std::string& nt,
                               const std::string& domain, const std::string& user,
                               const std::string& workstation, const std::string& sessionKey, uint32_t flags);

  int state = 0;
  bool lmv2 = true;

 private:
  std::string user_;
  std::string password_;
  std::string domain_;
  std::string challengeHeader_ = "WWW-Authenticate";
};

}  // namespace vireloft
