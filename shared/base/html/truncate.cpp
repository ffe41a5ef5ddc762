// Shortening story texts by sentences, words or characters.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "shared/base/html/html_text.h"
#include "shared/base/html/sanitize.h"
#include "shared/base/text/search.h"

namespace vireloft {

namespace {

enum class Unit { kChar, kWord, kSentence };

bool IsSpace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// Bytes that end a word along with white space.
bool IsWordTrail(unsigned char c) {
  if (IsSpace(char(c))) return true;
  switch (c) {
    case '.':
    case '?':
    case '!':
    case '"':
    case '\'':
    case '`':
    case 0x92:
    case 0xA3:
    case 0x80:
    case '$':
    case ';':
    case ':':
    case ',':
    case '(':
    case ')':
    case '{':
    case '}':
    case '[':
    case ']':
    case '<':
    case '>':
    case 0xAC:
    case '%':
    case '^':
    case '*':
    case '+':
    case '=':
    case '@':
    case '~':
    case '#':
    case '/':
    case '|':
    case '\\':
      return true;
    default:
      return false;
  }
}

// The rest of a reference cut short: "#", "#x" or a name, and digits or
// letters up to the end.
bool IsReferenceStart(const char* p) {
  if (*p == '#') ++p;
  if (*p == '\0') return true;
  for (; *p != '\0'; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p))) return false;
  return true;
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

namespace {

// The cut of TruncateText (takeUnits clear) and TakeFirstUnits (set).
const char* TruncateCore(const char* text, const char* spec, CStrBuf& out, bool takeUnits) {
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
  bool dots = !takeUnits && std::strstr(s, "...") != nullptr;
  auto step = [takeUnits](const char* at) { return takeUnits ? 1 : CharLength(at); };
  if (dots && unit == Unit::kChar && n > 3) n -= 3;

  const char* p = text;
  while (IsSpace(*p)) ++p;
  const char* start = p;
  const char* cut = nullptr;  // set when the limit was reached

  if (unit == Unit::kWord) {
    for (long i = 0; i < n && *p != '\0'; ++i) {
      while (*p != '\0' && !IsSpace(*p)) p += step(p);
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
      p += step(p);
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
      // A reference the cut left unfinished goes; an '&' of the text stays.
      const char* amp = std::strrchr(out.data, '&');
      const char* semi = std::strrchr(out.data, ';');
      if (amp != nullptr && (semi == nullptr || amp > semi) && IsReferenceStart(amp + 1)) {
        out.KeepMid(0, int(amp - out.data));
        out.Trim();
      }
    }
    if (dots) out.Append("...");
  }
  if (takeUnits) {
    out.TrimCharsOf(".?! \r\n\t");
    out.CollapseCharsOf(" \r\n\t", ' ');
    return out.c_str();
  }
  // The cut is text: each page writer escapes it for its own form.
  out.CollapseCharsOf(" \r\n\t", ' ');
  return out.c_str();
}

constexpr const char* kWholeElements[][2] = {{"a ", "</a"},      {"ul", "</ul"},       {"pre", "</pre"},
                                             {"code", "</code"}, {"table", "</table"}, {"div", "</div"}};

}  // namespace

const char* TruncateText(const char* text, const char* spec, CStrBuf& out) {
  return TruncateCore(text, spec, out, false);
}

const char* TakeFirstUnits(const char* text, const char* spec, CStrBuf& out) {
  return TruncateCore(text, spec, out, true);
}

const char* FindUnitsEnd(const char* text, int n) {
  if (text == nullptr) return nullptr;
  const char* p = text;
  for (int i = 0; i < n && *p != '\0'; ++i) {
    while (IsSpace(*p)) ++p;
    while (*p != '\0' && !IsSpace(*p)) {
      if ((*p == '.' || *p == '?' || *p == '!') && IsSentenceEnd(p)) return p + 1;
      p += CharLength(p);
    }
  }
  return p;
}

void TruncateHtml(CStrBuf& text, int length, bool html) {
  if (text.length <= 0) return;
  bool cutWanted = length > 0 && length < text.length;
  CStrBuf out;
  int count = 0;
  int keepFrom = 0;  // out may be cut on a blank only after this offset
  bool cut = false;
  const char* p = text.data;
  const char* end = text.data + text.length;
  while (p < end) {
    if (cutWanted && count >= length) {
      cut = true;
      break;
    }
    if (html && *p == '<') {
      const char* close = nullptr;
      for (const auto& element : kWholeElements) {
        size_t n = std::strlen(element[0]);
        if (size_t(end - p - 1) >= n && ::strncasecmp(p + 1, element[0], n) == 0) {
          close = static_cast<const char*>(memmem(p, size_t(end - p), element[1], std::strlen(element[1])));
          if (close == nullptr) {
            close = end;
          } else {
            const char* gt = static_cast<const char*>(std::memchr(close, '>', size_t(end - close)));
            close = gt != nullptr ? gt + 1 : end;
          }
          break;
        }
      }
      if (close != nullptr) {
        out.AppendBytes(int(close - p), p);
        keepFrom = out.length;
        p = close;
        continue;
      }
    }
    if (*p == '\r' && p + 1 < end && p[1] == '\n') ++p;
    if (*p == '\n') {
      out.Append(html ? "<br/>" : "\r\n");
    } else {
      out.AppendChar(*p);
    }
    ++p;
    ++count;
  }
  if (cut) {
    // The cut ends a word when a blank follows; else it goes back to one.
    const char* blank = IsSpace(*p) ? nullptr : MemRChr(out.data + keepFrom, out.length - keepFrom, ' ');
    if (blank != nullptr) out.KeepMid(0, int(blank - out.data));
    out.Append("...");
  }
  if (html) {
    CStrBuf safe;
    SanitizeFeedHtml(out.length, out.data, safe);
    out.TakeFrom(safe);
  }
  text.TakeFrom(out);
}

}  // namespace vireloft
