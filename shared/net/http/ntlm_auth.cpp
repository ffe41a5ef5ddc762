/*
 * Runs the client side of an NTLM login over HTTP headers. Step drives it in order: a first call
 * that yields no token, then the base64 negotiate message, then Respond, which finds the server's
 * challenge in the reply head, computes one response type and packs it with the names into the
 * authenticate message. The hash functions rest on one shared set of OpenSSL algorithms, and when
 * those can't be loaded each hash returns false. Text is held as UTF-8 or single-byte bytes and
 * becomes UTF-16LE where it is hashed or sent as Unicode.
 */
#include "shared/net/http/ntlm_auth.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <strings.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "shared/base/charset/utf8_chars.h"
#include "shared/base/text/wide_str.h"
#include "shared/platform/random/random_bytes.h"

namespace vireloft {
namespace {

// The closing NUL is the eighth byte of the signature, so copies and compares use a length of 8,
// not string functions.
constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
// The fixed plaintext of the LM hash: the password supplies the DES keys, and this block is what
// they encrypt.
constexpr uint8_t kLmConstant[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
constexpr char kNoLegacy[] = "NTLM needs OpenSSL's legacy provider (MD4, DES)";

// MD4, DES-ECB and HMAC of a private library context holding the legacy
// and default providers; loaded once, kept for the life of the process.
struct NtlmCrypto {
  OSSL_LIB_CTX* context = nullptr;
  EVP_MD* md4 = nullptr;
  EVP_MD* md5 = nullptr;
  EVP_CIPHER* des = nullptr;
  EVP_MAC* hmac = nullptr;
  bool ok = false;
};

// The first caller loads the algorithms and concurrent callers wait in call_once. An early return
// still counts as done, so a failed load is not tried again and ok stays false for the life of the
// process. Check ok before using a member, since the pointers may be null.
const NtlmCrypto& Crypto() {
  static NtlmCrypto crypto;
  static std::once_flag once;
  std::call_once(once, [] {
    crypto.context = OSSL_LIB_CTX_new();
    if (crypto.context == nullptr) return;
    // Both providers are needed: legacy supplies MD4 and single DES, default supplies MD5 and
    // HMAC. Once a provider is loaded explicitly, OpenSSL no longer adds the default one to that
    // context by itself.
    if (OSSL_PROVIDER_load(crypto.context, "legacy") == nullptr ||
        OSSL_PROVIDER_load(crypto.context, "default") == nullptr)
      return;
    crypto.md4 = EVP_MD_fetch(crypto.context, "MD4", nullptr);
    crypto.md5 = EVP_MD_fetch(crypto.context, "MD5", nullptr);
    crypto.des = EVP_CIPHER_fetch(crypto.context, "DES-ECB", nullptr);
    crypto.hmac = EVP_MAC_fetch(crypto.context, "HMAC", nullptr);
    crypto.ok =
        crypto.md4 != nullptr && crypto.md5 != nullptr && crypto.des != nullptr && crypto.hmac != nullptr;
  });
  return crypto;
}

bool Md4(const std::string& data, uint8_t out[16]) {
  const NtlmCrypto& c = Crypto();
  if (!c.ok) return false;
  unsigned int n = 0;
  return EVP_Digest(data.data(), data.size(), out, &n, c.md4, nullptr) == 1 && n == 16;
}

bool HmacMd5(const uint8_t* key, size_t keyLength, const std::string& data, uint8_t out[16]) {
  const NtlmCrypto& c = Crypto();
  if (!c.ok) return false;
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(c.hmac);
  if (mac == nullptr) return false;
  // HMAC takes its digest by name, as a parameter whose size 0 means "measure the string". It is a
  // writable array because the parameter constructor takes a plain char pointer.
  char digest[] = "MD5";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  size_t n = 0;
  // The chain stops at the first failing call but still reaches the free below, so the context is
  // released on each path.
  bool ok = EVP_MAC_init(mac, key, keyLength, params) == 1 &&
            EVP_MAC_update(mac, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(mac, out, &n, 16) == 1 && n == 16;
  EVP_MAC_CTX_free(mac);
  return ok;
}

// Seven key bytes spread over eight, each with odd parity in its low bit.
void DesKeyFrom7(const uint8_t* s, uint8_t key[8]) {
  // Each output byte takes the next seven bits of the input in its upper seven positions. The low
  // bit may hold a stray bit until the loop replaces it with parity: input FF 00 gives FE (seven
  // ones, low bit stays 0) and then 80 (one one, low bit stays 0).
  key[0] = s[0];
  key[1] = uint8_t((s[0] << 7) | (s[1] >> 1));
  key[2] = uint8_t((s[1] << 6) | (s[2] >> 2));
  key[3] = uint8_t((s[2] << 5) | (s[3] >> 3));
  key[4] = uint8_t((s[3] << 4) | (s[4] >> 4));
  key[5] = uint8_t((s[4] << 3) | (s[5] >> 5));
  key[6] = uint8_t((s[5] << 2) | (s[6] >> 6));
  key[7] = uint8_t(s[6] << 1);
  for (int i = 0; i < 8; ++i) {
    uint8_t b = key[i] & 0xFE;
    int bits = __builtin_popcount(b);
    key[i] = uint8_t(b | ((bits % 2) == 0 ? 1 : 0));
  }
}

bool DesEncrypt(const uint8_t key7[7], const uint8_t in[8], uint8_t out[8]) {
  const NtlmCrypto& c = Crypto();
  if (!c.ok) return false;
  uint8_t key[8];
  DesKeyFrom7(key7, key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0;
  // The input is exactly one DES block. With padding off, the update call delivers all 8 bytes at
  // once and no final call is needed.
  bool ok = EVP_EncryptInit_ex2(ctx, c.des, key, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &n, in, 8) == 1 && n == 8;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Decodes one UTF-8 character; false for an invalid or overlong form.
bool DecodeUtf8(const unsigned char* p, size_t left, uint32_t* code, size_t* used) {
  const unsigned char b = p[0];
  size_t n = 0;
  uint32_t c = 0;
  if (b < 0x80) {
    *code = b;
    *used = 1;
    return true;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    c = b & 0x07;
  } else {
    // A continuation byte (80 to BF) can't start a character, and F8 to FF start none.
    return false;
  }
  // Must come before the loop, which reads p[1] to p[n - 1]; a sequence cut off by the end of the
  // text is refused here.
  if (n > left) return false;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return false;
    c = (c << 6) | (p[i] & 0x3F);
  }
  // Smallest code that needs n bytes, indexed by n. C0 80 decodes to 0, which is below kMin[2] =
  // 0x80, so this overlong form is refused.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  *code = c;
  *used = n;
  return true;
}

// All or nothing: on false, codes may hold the characters before the bad one, so callers must
// discard it.
bool DecodeUtf8All(const char* text, int length, std::vector<uint32_t>& codes) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < size_t(length)) {
    uint32_t c = 0;
    size_t n = 0;
    if (!DecodeUtf8(p + i, size_t(length) - i, &c, &n)) return false;
    codes.push_back(c);
    i += n;
  }
  return true;
}

void AppendUtf16(std::string& out, uint32_t c) {
  auto unit = [&out](uint32_t u) {
    out.push_back(char(u & 0xFF));
    out.push_back(char((u >> 8) & 0xFF));
  };
  if (c >= 0x10000) {
    // Above U+FFFF a code becomes a surrogate pair. U+1F600 leaves 0xF600; its upper ten bits 0x3D
    // give D83D and its lower ten bits 0x200 give DE00, written as bytes 3D D8 00 DE.
    c -= 0x10000;
    unit(0xD800 + (c >> 10));
    unit(0xDC00 + (c & 0x3FF));
  } else {
    unit(c);
  }
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

// The text as UTF-8: unchanged when valid, else read as windows-1252.
std::string AsUtf8(const std::string& text) {
  std::vector<uint32_t> codes;
  if (DecodeUtf8All(text.data(), int(text.size()), codes)) return text;
  // The same bytes fail the UTF-8 check inside NtlmToUtf16Le again, so it takes its AnsiToWide
  // branch. A text ending in a lone E9 goes this way, as E9 announces three bytes.
  std::string utf16 = NtlmToUtf16Le(text.data(), int(text.size()));
  std::string out;
  NtlmUtf16LeToUtf8(utf16.data(), int(utf16.size()), out);
  return out;
}

std::string UpperUtf8(const std::string& text) {
  std::string utf8 = AsUtf8(text);
  // upper case takes at most the same bytes per character here, plus slack
  std::vector<char> out(utf8.size() * 2 + 8);
  ToUpperUtf8(out.data(), utf8.c_str());
  return std::string(out.data());
}

// The readers check no bounds: the caller must know that the whole number lies inside m. The
// uint8_t casts keep a signed char of 80 or above from spreading ones over the upper bits.
uint16_t Read16(const std::string& m, size_t at) {
  return uint16_t(uint8_t(m[at]) | (uint8_t(m[at + 1]) << 8));
}
uint32_t Read32(const std::string& m, size_t at) {
  return uint32_t(uint8_t(m[at])) | (uint32_t(uint8_t(m[at + 1])) << 8) |
         (uint32_t(uint8_t(m[at + 2])) << 16) | (uint32_t(uint8_t(m[at + 3])) << 24);
}
// Writes in place, little-endian, and drops what is above 16 bits; m must already be long enough.
void Put16(std::string& m, size_t at, uint32_t v) {
  m[at] = char(v & 0xFF);
  m[at + 1] = char((v >> 8) & 0xFF);
}
void Put32(std::string& m, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// The value of the first head line of the name whose value starts with
// "NTLM ", or empty.
std::string FindChallenge(const char* head, const std::string& headerName) {
  const char* p = head;
  while (p != nullptr && *p != '\0') {
    // Splitting at either CR or LF makes a CRLF yield an empty line in between, which the length
    // test below skips.
    const char* end = std::strpbrk(p, "\r\n");
    const size_t lineLength = end != nullptr ? size_t(end - p) : std::strlen(p);
    // The line must be longer than the name, so that the colon is looked for inside this line.
    if (lineLength > headerName.size() && strncasecmp(p, headerName.c_str(), headerName.size()) == 0 &&
        p[headerName.size()] == ':') {
      const char* v = p + headerName.size() + 1;
      const char* lineEnd = p + lineLength;
      while (v < lineEnd && (*v == ' ' || *v == '\t')) ++v;
      // A line of this name with another scheme, or with a bare "NTLM" and no data, doesn't end
      // the search; a later line may still carry the challenge.
      if (lineEnd - v > 5 && strncasecmp(v, "NTLM ", 5) == 0) {
        v += 5;
        while (v < lineEnd && *v == ' ') ++v;
        const char* e = lineEnd;
        while (e > v && (e[-1] == ' ' || e[-1] == '\t')) --e;
        return std::string(v, size_t(e - v));
      }
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  return std::string();
}

void SetText(CStrBuf* message, const char* text) {
  if (message != nullptr) message->Set(text);
}

}  // namespace

bool NtlmCryptoAvailable() { return Crypto().ok; }

std::string NtlmToUtf16Le(const char* text, int length) {
  std::string out;
  if (text == nullptr || length <= 0) return out;
  std::vector<uint32_t> codes;
  if (DecodeUtf8All(text, length, codes)) {
    for (uint32_t c : codes) AppendUtf16(out, c);
    return out;
  }
  // Reached when the text is not valid UTF-8 as a whole, so the partly filled codes are ignored
  // and the bytes are converted anew. The buffer has one unit for each byte and one more.
  std::vector<WideChar> wide(size_t(length) + 1);
  const int n = AnsiToWide(text, length, wide.data(), int(wide.size()));
  for (int i = 0; i < n; ++i) AppendUtf16(out, wide[size_t(i)]);
  return out;
}

bool NtlmUtf16LeToUtf8(const char* bytes, int length, std::string& out) {
  out.clear();
  // Half a code unit can't be decoded; out has been cleared by then.
  if (length % 2 != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  for (int i = 0; i < length; i += 2) {
    uint32_t u = uint32_t(p[i]) | (uint32_t(p[i + 1]) << 8);
    // A high surrogate is joined with the unit after it only if that unit is complete and a low
    // surrogate. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and the extra step of 2
    // skips the low half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < length) {
      uint32_t low = uint32_t(p[i + 2]) | (uint32_t(p[i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;  // an unpaired surrogate
    AppendUtf8(out, u);
  }
  return true;
}

bool NtlmLmHash(const char* password, uint8_t hash[16]) {
  // Passwords are cut to 14 bytes or filled up with zeros, and only ASCII letters are upper-cased.
  // "Secret123" gives the two DES keys "SECRET1" and "23" plus five zero bytes, each making one
  // half of the hash.
  uint8_t key[14] = {};
  const size_t n = password != nullptr ? std::min<size_t>(std::strlen(password), 14) : 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = password[i];
    key[i] = uint8_t(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return DesEncrypt(key, kLmConstant, hash) && DesEncrypt(key + 7, kLmConstant, hash + 8);
}

bool NtlmNtHash(const char* password, uint8_t hash[16]) {
  // Unlike the LM hash, this one keeps the password's case and its full length; null counts as an
  // empty password.
  const std::string text = password != nullptr ? password : "";
  return Md4(NtlmToUtf16Le(text.data(), int(text.size())), hash);
}

bool NtlmDesResponse(const uint8_t hash[16], const uint8_t serverChallenge[8], uint8_t response[24]) {
  // The 16 hash bytes are extended with five zeros to 21, which makes three 7-byte keys; the third
  // holds just the last two hash bytes. Each key encrypts the same challenge into its own 8 bytes
  // of the response.
  uint8_t keys[21] = {};
  std::memcpy(keys, hash, 16);
  return DesEncrypt(keys, serverChallenge, response) && DesEncrypt(keys + 7, serverChallenge, response + 8) &&
         DesEncrypt(keys + 14, serverChallenge, response + 16);
}

bool NtlmLmv2Response(const uint8_t ntHash[16], const char* user, const char* domain,
                      const uint8_t serverChallenge[8], const uint8_t clientChallenge[8],
                      uint8_t response[24]) {
  // User and domain are joined without a separator and upper-cased together. Their HMAC under the
  // NT hash becomes the key for the challenges, so the domain passed here must match the one sent
  // to the server.
  const std::string name =
      UpperUtf8(std::string(user != nullptr ? user : "") + (domain != nullptr ? domain : ""));
  uint8_t key[16];
  if (!HmacMd5(ntHash, 16, NtlmToUtf16Le(name.data(), int(name.size())), key)) return false;
  std::string challenges(reinterpret_cast<const char*>(serverChallenge), 8);
  challenges.append(reinterpret_cast<const char*>(clientChallenge), 8);
  if (!HmacMd5(key, 16, challenges, response)) return false;
  // The client challenge follows the 16 HMAC bytes in the clear, because the server needs it to
  // compute the same value.
  std::memcpy(response + 16, clientChallenge, 8);
  return true;
}

CNtlmAuth::CNtlmAuth(const char* user, const char* password, bool lmv2Mode)
    : lmv2(lmv2Mode), user_(user != nullptr ? user : ""), password_(password != nullptr ? password : "") {}

int CNtlmAuth::Step(const char* head, CStrBuf* token, CStrBuf* message) {
  switch (state) {
    case 0:
      // The state moves on before the work of each step, so a step that fails is not repeated:
      // after a failed Respond the next call returns kNtlmFailed. This first step leaves token and
      // message untouched.
      state = 1;
      return kNtlmMessage;
    case 1: {
      state = 2;
      std::string negotiate;
      BuildNegotiate(negotiate);
      if (token != nullptr) {
        token->Assign(int(negotiate.size()), negotiate.data());
        token->EncodeBase64(false);
      }
      SetText(message, "sending NTLM negotiate message");
      return kNtlmMessage;
    }
    case 2:
      state = 3;
      return Respond(head, token, message);
    default:
      SetText(message, "NTLM exchange has no step left");
      return kNtlmFailed;
  }
}

void CNtlmAuth::BuildNegotiate(std::string& out) {
  // Message type 1 with its flags; the 16 bytes after the flags stay zero, so no domain or
  // workstation is named.
  out.assign(32, '\0');
  std::memcpy(out.data(), kSignature, 8);
  Put32(out, 8, 1);
  Put32(out, 12, kNtlmFlagOem | kNtlmFlagNtlm);
}

int CNtlmAuth::BuildAuthenticate(std::string& out, const std::string& lm, const std::string& nt,
                                 const std::string& domain, const std::string& user,
                                 const std::string& workstation, const std::string& sessionKey,
                                 uint32_t flags) {
  // The fixed part is 12 bytes of signature and type, six descriptors of 8 bytes and 4 bytes of
  // flags, together 64. The parts follow it in the order of their descriptors, so both loops must
  // walk the same array.
  out.assign(64, '\0');
  std::memcpy(out.data(), kSignature, 8);
  Put32(out, 8, 3);
  size_t offset = 64;
  const std::string* parts[] = {&lm, &nt, &domain, &user, &workstation, &sessionKey};
  size_t field = 12;
  for (const std::string* part : parts) {
    // Each descriptor holds the length twice (used and allocated) and the offset from the message
    // start. With a 24-byte lm and an empty nt, lm is at 64, and nt and the domain both have
    // offset 88.
    Put16(out, field, uint32_t(part->size()));
    Put16(out, field + 2, uint32_t(part->size()));
    Put32(out, field + 4, uint32_t(offset));
    offset += part->size();
    field += 8;
  }
  Put32(out, 60, flags);
  for (const std::string* part : parts) out += *part;
  return kNtlmMessage;
}

int CNtlmAuth::Respond(const char* head, CStrBuf* token, CStrBuf* message) {
  const std::string encoded = FindChallenge(head != nullptr ? head : "", challengeHeader_);
  std::string challenge;
  // An oversized token is not decoded; challenge stays empty and is reported below as no valid
  // challenge.
  if (!encoded.empty() && encoded.size() <= size_t(kNtlmMaxToken)) {
    CStrBuf decoded;
    decoded.Assign(int(encoded.size()), encoded.data());
    if (decoded.DecodeBase64() != nullptr) challenge.assign(decoded.data, size_t(decoded.length));
  }
  // The 32 bytes cover each fixed field read further down, up to the server challenge at 24 to 31,
  // so those reads need no check of their own.
  if (challenge.size() < 32 || std::memcmp(challenge.data(), kSignature, 8) != 0 ||
      Read32(challenge, 8) != 2) {
    SetText(message, "server didn't issue valid NTLM challenge");
    return kNtlmNoChallenge;
  }
  if (user_.empty() || password_.empty()) {
    SetText(message, "Missing username/password in request");
    return kNtlmNoCredentials;
  }
  const uint32_t flags = Read32(challenge, 20);
  const bool unicode = (flags & kNtlmFlagUnicode) != 0;
  const uint64_t targetLength = Read16(challenge, 12);
  // Offset 0xFFFFFFFC with length 8 sums to 0x100000004 here and is refused; in 32 bits it would
  // be 4 and pass.
  const uint64_t targetOffset = Read32(challenge, 16);
  // 64-bit sums: an offset near 2^32 must not wrap into the message
  if (targetOffset + targetLength > challenge.size() || (unicode && targetLength % 2 != 0)) {
    SetText(message, "Error unloading domain from server buffer");
    return kNtlmFailed;
  }
  std::string target = challenge.substr(size_t(targetOffset), size_t(targetLength));
  if (unicode) {
    std::string utf8;
    if (!NtlmUtf16LeToUtf8(target.data(), int(target.size()), utf8)) {
      SetText(message, "Error unloading domain from server buffer");
      return kNtlmFailed;
    }
    target = utf8;
  }
  // Tested before the hashes so that the message names the missing provider instead of the general
  // calculation error.
  if (!NtlmCryptoAvailable()) {
    SetText(message, kNoLegacy);
    return kNtlmFailed;
  }
  // The domain as sent and as hashed: the user's own or the server's target,
  // upper-cased either way.
  const std::string domain = UpperUtf8(domain_.empty() ? target : domain_);
  uint8_t serverChallenge[8];
  std::memcpy(serverChallenge, challenge.data() + 24, 8);
  std::string lm, nt;
  uint8_t response[24];
  uint8_t hash[16];
  bool ok = false;
  // The lmv2 mode wins over the server's flags, and its response travels in the LM field while nt
  // stays empty. Otherwise the server's NTLM flag selects the NT response, and without it the LM
  // response is sent.
  if (lmv2) {
    SetText(message, "calculating LMv2 response");
    uint8_t clientChallenge[8];
    ok = platform::RandomBytes(clientChallenge, sizeof(clientChallenge)) &&
         NtlmNtHash(password_.c_str(), hash) &&
         NtlmLmv2Response(hash, user_.c_str(), domain.c_str(), serverChallenge, clientChallenge, response);
    if (ok) lm.assign(reinterpret_cast<const char*>(response), 24);
  } else if ((flags & kNtlmFlagNtlm) != 0) {
    SetText(message, "calculating NT response");
    ok = NtlmNtHash(password_.c_str(), hash) && NtlmDesResponse(hash, serverChallenge, response);
    if (ok) nt.assign(reinterpret_cast<const char*>(response), 24);
  } else {
    SetText(message, "calculating LM response");
    ok = NtlmLmHash(password_.c_str(), hash) && NtlmDesResponse(hash, serverChallenge, response);
    if (ok) lm.assign(reinterpret_cast<const char*>(response), 24);
  }
  if (!ok) {
    SetText(message, "error calculating the response type");
    return kNtlmFailed;
  }
  // The user name goes out in the case it was given, although LMv2 hashes it upper-cased; the
  // domain is upper-cased in both places.
  std::string wireDomain = domain, wireUser = user_;
  if (unicode) {
    wireDomain = NtlmToUtf16Le(domain.data(), int(domain.size()));
    wireUser = NtlmToUtf16Le(user_.data(), int(user_.size()));
  }
  // Checked after the conversion, since the descriptors hold 16-bit byte counts and UTF-16 doubles
  // ASCII: a name of 40000 letters takes 80000 bytes and would be cut by Put16.
  if (wireDomain.size() > 0xFFFF || wireUser.size() > 0xFFFF) {
    SetText(message, "NTLM name too long");
    return kNtlmFailed;
  }
  std::string out;
  // Workstation and session key are sent empty, and just the low 16 bits of the server's flags are
  // returned to it.
  BuildAuthenticate(out, lm, nt, wireDomain, wireUser, std::string(), std::string(), flags & 0xFFFF);
  if (token != nullptr) {
    token->Assign(int(out.size()), out.data());
    token->EncodeBase64(false);
  }
  return kNtlmMessage;
}

}  // namespace vireloft
