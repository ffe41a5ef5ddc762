/*
 * Packs an automatic log-in text into a form fit for a cookie or URL and unpacks it again, and
 * picks the session id out of what a browser sends. Encoding runs cipher, base64 and URL encoding
 * in that order; decoding undoes base64 and the cipher only, so the URL encoding has to be gone
 * before. Both directions need the same value of strong. The functions share no state.
 */
#include "shared/webui/ui/login_cookie.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "shared/base/text/encodings.h"
#include "shared/core/cipher/cipher.h"

namespace vireloft {

namespace {

// The cipher and encoding calls hand back buffers that are released with std::free, so a plain
// unique_ptr, which uses delete, would not fit them.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::unique_ptr<CCipher> LoginCipher(bool strong) {
  if (strong) return std::make_unique<CBuiltinRsaCipher>();
  return std::make_unique<CXorCipher>();
}

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool EncodeLoginCookie(CStrBuf& text, bool strong) {
  unsigned char* scrambled = nullptr;
  int scrambledLength = 0;
  if (LoginCipher(strong)->Encrypt(text.length, text.c_str(), &scrambledLength, &scrambled, nullptr) !=
      kCipherOk)
    return false;
  std::unique_ptr<unsigned char, FreeDeleter> scrambledOwner(scrambled);
  char* encoded = nullptr;
  const int encodedLength =
      Base64Encode(reinterpret_cast<const char*>(scrambled), scrambledLength, &encoded, true);
  std::unique_ptr<char, FreeDeleter> encodedOwner(encoded);
  int start = 0;
  int end = encoded != nullptr ? encodedLength : 0;
  while (start < end && IsTrimmed(encoded[start])) ++start;
  while (end > start && IsTrimmed(encoded[end - 1])) --end;
  std::unique_ptr<char, FreeDeleter> urlEncoded(UrlEncode(end - start, encoded + start, 0));
  text.Set(urlEncoded != nullptr ? urlEncoded.get() : "");
  return true;
}

bool DecodeLoginCookie(CStrBuf& text, bool strong) {
  char* decoded = nullptr;
  const int decodedLength = Base64Decode(text.c_str(), &decoded);
  std::unique_ptr<char, FreeDeleter> decodedOwner(decoded);
  // decoded is a buffer of its own by now, so text can be emptied here; a failure from here on
  // leaves it empty.
  text.Empty();
  if (decoded == nullptr || decodedLength <= 0) return false;
  unsigned char* plain = nullptr;
  int plainLength = 0;
  if (LoginCipher(strong)->Decrypt(decodedLength, decoded, nullptr, &plainLength, &plain) != kCipherOk)
    return false;
  std::unique_ptr<unsigned char, FreeDeleter> plainOwner(plain);
  text.Assign(plainLength, reinterpret_cast<const char*>(plain));
  return true;
}

// The first usable pair wins: "secureid=; SecureID = x7" gives "x7" and 1, since a bad pair only
// sets result to -1 and the search goes on. On 0 or -1 id keeps what it held.
int ReadSessionCookie(const char* cookieValue, CStrBuf& id) {
  if (cookieValue == nullptr) return 0;
  int result = 0;
  const char* p = cookieValue;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == ';') ++p;
    const char* pairEnd = p + std::strcspn(p, ";\r\n");
    const char* equals = static_cast<const char*>(std::memchr(p, '=', size_t(pairEnd - p)));
    if (equals != nullptr) {
      const char* nameEnd = equals;
      while (nameEnd > p && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t')) --nameEnd;
      if (nameEnd - p == 8 && strncasecmp(p, "secureid", 8) == 0) {
        const char* value = equals + 1;
        while (value < pairEnd && IsTrimmed(*value)) ++value;
        const char* valueEnd = pairEnd;
        while (valueEnd > value && IsTrimmed(valueEnd[-1])) --valueEnd;
        if (valueEnd > value && valueEnd - value <= kMaxSessionIdLength) {
          id.Assign(int(valueEnd - value), value);
          return 1;
        }
        result = -1;
      }
    }
    // Only ";" leads to another pair; a line break or the end of the text stops the search.
    if (*pairEnd != ';') break;
    p = pairEnd;
  }
  return result;
}

// For example "x7&page=2" gives "x7". Unlike with ReadSessionCookie, a failure leaves id empty.
bool CutSessionId(const char* value, CStrBuf& id) {
  id.Empty();
  if (value == nullptr) return false;
  const size_t length = std::strcspn(value, "&\r\n ;");
  if (length == 0 || length > size_t(kMaxSessionIdLength)) return false;
  id.Assign(int(length), value);
  return true;
}

}  // namespace vireloft
