// Shortening story texts by sentences, words or characters.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "shared/base/html/html_text.h"
#include "shared/base/html/sanitize.h"

namespace vireloft {

namespace {

enum class Unit { kChar, kWord, kSentence };

bool IsSpace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// Bytes that end a word along with white space.
bool IsWordTrail(unsigned char c) {
  if (IsSpace(char(c))) return true;
  switch (c) {
    case '.': case '?': case '!': case '"': case '\'': case '`': case 0x92: case 0xA3: case 0x80:
    case '$': case ';': case ':': case ',': case '(': case ')': case '{': case '}': case '[': case ']':
    case '<': case '>': case 0xAC: case '%': case '^': case '*': case '+': case '=': case '@': case '~':
    case '#': case '/': case '|': case '\\':
      return true;
    default:
      return false;
  }
}

// Length of the character at p: a byte above 0xDF starts 3 bytes, above 0xBF 2;
// never past the terminating NUL.
int CharLength(const char* p) {
  auto c = static_cast<unsigned char>(*p);
  int n = c > 0xDF ? 3 : c > 0xBF ? 2 : 1;
  for (int i = 1; i < n; ++i) {
    if (p[i] == '\0') return i;
  }
  return n;
}

// ASCII letters and digits, and their full-width forms U+FF10-FF19,
// U+FF21-FF3A and U+FF41-FF5A.
bool IsLetterOrDigitAt(const char* p) {
  auto c = static_cast<unsigned char>(p[0]);
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  if (c != 0xEF) return false;
  auto b1 = static_cast<unsigned char>(p[1]);
  if (b1 == 0) return false;
  auto b2 = static_cast<unsigned char>(p[2]);
  if (b1 == 0xBC) return (b2 >= 0x90 && b2 <= 0x99) || (b2 >= 0xA1 && b2 <= 0xBA);
  if (b1 == 0xBD) return b2 >= 0x81 && b2 <= 0x9A;
  return false;
}

}  // namespace

bool IsSentenceEnd(const char* position) {
  if (position == nullptr) return false;
  char c = *position;
  if (c != '.' && c != '?' && c != '!') return false;
  return !IsLetterOrDigitAt(position + 1);
}

const char* TruncateText(const char* text, const char* spec, CStrBuf& out) {
  out.Empty();
  if (text == nullptr || *text == '\0' || spec == nullptr || *spec == '\0') return nullptr;

  const char* s = spec;
  long n = 0;
  while (*s >= '0' && *s <= '9') {
    if (n < 1000000000L) n = n * 10 + (*s - '0');
    ++s;
  }
  Unit unit = Unit::kChar;
  if (::strncasecmp(s, "sentence", 8) == 0) {
    unit = Unit::kSentence;
  } else if (::strncasecmp(s, "word", 4) == 0) {
    unit = Unit::kWord;
  }
  bool dots = std::strstr(s, "...") != nullptr;
  if (dots && unit == Unit::kChar && n > 3) n -= 3;

  const char* p = text;
  while (IsSpace(*p)) ++p;
  const char* start = p;
  const char* cut = nullptr;  // set when the limit was reached

  if (unit == Unit::kWord) {
    for (long i = 0; i < n && *p != '\0'; ++i) {
      while (*p != '\0' && !IsSpace(*p)) p += CharLength(p);
      while (*p != '\0' && IsWordTrail(static_cast<unsigned char>(*p))) ++p;
    }
    if (n > 0 && *p != '\0') cut = p;
  } else if (unit == Unit::kChar) {
    long count = 0;
    const char* lastRun = nullptr;
    while (*p != '\0' && n > 0) {
      if (IsSpace(*p)) {
        lastRun = p;
        ++count;
        while (IsSpace(*p)) ++p;
        if (count >= n) {
          if (*p != '\0') cut = lastRun;
          break;
        }
        continue;
      }
      p += CharLength(p);
      ++count;
      if (count >= n) {
        // Cut at the last word boundary within the limit: right here when
        // this character ends a word, else where the last blank run began.
        if (*p != '\0') cut = IsSpace(*p) ? p : (lastRun != nullptr ? lastRun : p);
        break;
      }
    }
  } else {
    long found = 0;
    bool quoted = false;
    while (*p != '\0' && found < n) {
      if (*p == '"') {
        quoted = !quoted;
      } else if (!quoted && (*p == '.' || *p == '?' || *p == '!') && IsSentenceEnd(p)) {
        ++found;
      }
      ++p;
    }
    if (found == n && n > 0) {
      const char* rest = p;
      while (IsSpace(*rest)) ++rest;
      if (*rest != '\0') cut = p;
    }
  }

  const char* end = cut != nullptr ? cut : start + std::strlen(start);
  out.Assign(int(end - start), start);
  out.Trim();
  if (cut != nullptr) {
    if (unit == Unit::kChar && out.length > 0) {
      const char* amp = std::strrchr(out.data, '&');
      const char* semi = std::strrchr(out.data, ';');
      if (amp != nullptr && (semi == nullptr || amp > semi)) {
        out.KeepMid(0, int(amp - out.data));
        out.Trim();
      }
    }
    if (dots) out.Append("...");
  }
  // Feed markup goes on to a page from here: keep only what is safe there.
  if (std::memchr(out.c_str(), '<', size_t(out.length)) != nullptr) {
    CStrBuf safe;
    SanitizeFeedHtml(out.length, out.data, safe);
    out.TakeFrom(safe);
  }
  out.CollapseCharsOf(" \r\n\t", ' ');
  return out.c_str();
}

}  // namespace vireloft
