#include "shared/base/text/hashes.h"

#include <sys/random.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "shared/base/text/search.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

namespace {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    table[i] = uint16_t(crc & 0xFFFF);
  }
  return table;
}

constexpr auto kCrc16Table = MakeCrc16Table();
static_assert(kCrc16Table[1] == 0x1021 && kCrc16Table[255] == 0x1EF0);

// A byte as a signed value, 'A'-'Z' lower-cased when asked.
inline int32_t HashByte(char c, bool caseSensitive) {
  if (!caseSensitive && c >= 'A' && c <= 'Z') c = char(c + 32);
  return static_cast<signed char>(c);
}

}  // namespace

uint32_t HashString(const char* text, bool caseSensitive, uint32_t bucketCount) {
  if (text == nullptr || *text == '\0' || bucketCount == 0) return 0;
  uint32_t h = 0;
  for (; *text != '\0'; ++text) h = h * 131u + uint32_t(HashByte(*text, caseSensitive));
  return (h + 1u) % bucketCount;
}

uint32_t HashStringFnv(const char* text, bool caseSensitive, uint32_t bucketCount) {
  if (text == nullptr || bucketCount == 0) return 0;
  uint32_t h = 0x811C9DC5u;
  for (; *text != '\0'; ++text) {
    h *= 16777619u;
    h ^= uint32_t(HashByte(*text, caseSensitive));
  }
  return h % bucketCount;
}

uint32_t Crc16Ccitt(int length, const char* bytes) {
  if (bytes == nullptr) return 0;
  uint32_t crc = 0;
  for (int i = 0; i < length; ++i) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    crc = ((crc << 8) ^ kCrc16Table[((crc >> 8) ^ b) & 0xFF]) & 0xFFFF;
  }
  return crc;
}

uint32_t Crc16CcittWide(uint32_t reg, int length, const char* bytes) {
  if (bytes == nullptr) return reg;
  for (int i = 0; i < length; ++i) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    reg = (reg << 8) ^ kCrc16Table[((reg >> 8) ^ b) & 0xFF];
  }
  return reg;
}

uint32_t Crc32(int length, const char* bytes) {
  if (bytes == nullptr || length <= 0) return 0;
  // The same table run as zlib's crc32, which starts from and ends with all
  // bits set where this one starts from zero and ends as it is; zlib's loop
  // takes several bytes a step.
  return uint32_t(crc32(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(bytes), uInt(length))) ^ 0xFFFFFFFFu;
}

// --- Random text ---

namespace {

// Codes and passwords must not be guessable, so the bytes come from the
// kernel's generator, never from rand().
class SecureRandom {
 public:
  // Uniform value in [0, bound), without modulo bias.
  uint32_t Below(uint32_t bound) {
    const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    for (;;) {
      uint32_t value = Next();
      if (value < limit) return value % bound;
    }
  }

 private:
  uint32_t Next() {
    if (pos_ + sizeof(uint32_t) > sizeof(pool_)) Refill();
    uint32_t value;
    std::memcpy(&value, pool_ + pos_, sizeof value);
    pos_ += sizeof value;
    return value;
  }

  void Refill() {
    size_t got = 0;
    while (got < sizeof(pool_)) {
      ssize_t n = getrandom(pool_ + got, sizeof(pool_) - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::abort();  // no secure source: never hand out a predictable code
      }
      got += size_t(n);
    }
    pos_ = 0;
  }

  unsigned char pool_[64];
  size_t pos_ = sizeof(pool_);
};

// Words that must never appear in a generated code or password: offensive
// words, some spelt with digits, and words unwelcome in a code.
constexpr const char* kBlockedWords[] = {
    "ass",   "arse", "anus",  "bitch",  "b1tch", "bastard", "boob", "butt",  "cock", "c0ck",
    "coon",  "crap", "cum",   "cunt",   "damn",  "dick",    "d1ck", "dildo", "dyke", "fag",
    "fuck",  "fuk",  "fck",   "idiot",  "hell",  "moron",   "jerk", "jizz",  "kike", "kill",
    "nazi",  "n4zi", "nigga", "nigger", "penis", "pen1s",   "piss", "poop",  "porn", "p0rn",
    "pussy", "rape", "scum",  "sex",    "s3x",   "shit",    "sh1t", "slut",  "spic", "suck",
    "tits",  "t1ts", "twat",  "vagina", "wank",  "whore",
};
static_assert(std::size(kBlockedWords) == 56);

bool HoldsBlockedWord(const CStrBuf& text) {
  for (const char* word : kBlockedWords) {
    if (text.FindNoCase(word) != nullptr) return true;
  }
  return false;
}

bool Excluded(const char* excluded, char c) {
  return excluded != nullptr && std::strchr(excluded, c) != nullptr;
}

// True when some byte of the alphabet survives the exclusions; otherwise the
// draw could never end.
bool AnyAllowed(const char* alphabet, const char* excluded) {
  for (; *alphabet != '\0'; ++alphabet) {
    if (!Excluded(excluded, *alphabet)) return true;
  }
  return false;
}

}  // namespace

uint32_t SecureRandom32() {
  SecureRandom random;
  uint32_t high = random.Below(1u << 16);
  return (high << 16) | random.Below(1u << 16);
}

int CStrBuf::SetRandom(int count, int kinds, const char* excluded) {
  static constexpr char kVowels[] = "aeiou";
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  static constexpr char kDigits[] = "123456789";
  Empty();
  kinds &= 3;
  if (count <= 0 || kinds == 0) return length;
  bool letters = (kinds & 1) != 0;
  bool digits = (kinds & 2) != 0;
  if (!(letters && AnyAllowed(kLetters, excluded)) && !(digits && AnyAllowed(kDigits, excluded))) {
    return length;
  }
  SecureRandom random;
  do {
    Empty();
    while (length < count) {
      char c;
      uint32_t r = random.Below(100);
      if (kinds == 1) {
        c = r <= 39 ? kVowels[random.Below(5)] : kLetters[random.Below(26)];
      } else if (kinds == 2) {
        c = kDigits[random.Below(9)];
      } else if (r < 20) {
        c = kVowels[random.Below(5)];
      } else if (r > 69) {
        c = kDigits[random.Below(9)];
      } else {
        c = kLetters[random.Below(26)];
      }
      if (Excluded(excluded, c)) continue;
      AppendChar(c);
    }
  } while (HoldsBlockedWord(*this));
  if (kinds == 3) {
    for (int i = 0; i < length; ++i) {
      if (random.Below(100) < 50 && data[i] >= 'a' && data[i] <= 'z') data[i] = char(data[i] - 32);
    }
  }
  return length;
}

}  // namespace vireloft
