#include "shared/base/text/tokenize.h"

#include <cstring>
#include <string>

#include "shared/base/text/search.h"

namespace vireloft {

namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

bool Same(char a, char b, int caseSensitive) { return caseSensitive ? a == b : Fold(a) == Fold(b); }

// Next position at or after s holding c (ignoring case when asked), or null.
const char* FindChar(const char* s, char c, int caseSensitive) {
  return caseSensitive ? std::strchr(s, c) : StrChrNoCase(s, c);
}

bool IsDelimiter(char c, const char* delimiters) {
  return c != '\0' && std::strchr(delimiters, c) != nullptr;
}

// The single-pass matcher for patterns without '?'.
int WildcardMatchStar(const char* p, const char* t, int caseSensitive) {
  while (*t != '\0' && *p != '*') {
    if (!Same(*p, *t, caseSensitive)) return 0;
    p++;
    t++;
  }
  if (*t == '\0') {
    while (*p == '*') p++;
    return *p == '\0' ? 1 : 0;
  }
  for (;;) {  // p stands on '*'
    while (*p == '*') p++;
    if (*p == '\0') return 1;
    const char* segment = p;
    for (;;) {
      if (*t == '\0') return 0;
      t = FindChar(t, *segment, caseSensitive);
      if (t == nullptr) return 0;
      const char* q = segment;
      while (*q != '\0' && *q != '*' && *t != '\0' && Same(*q, *t, caseSensitive)) {
        q++;
        t++;
      }
      if (*q == '*') {
        p = q;
        break;  // next segment, from the current text position
      }
      if (*t == '\0') return *q == '\0' ? 1 : 0;
      // a difference, or the segment ended with text left: start the segment
      // again at the current position, without stepping back
    }
  }
}

}  // namespace

char* NextToken(char* text, const char* delimiters, char** state) {
  if (state == nullptr) return nullptr;
  char* s = *state != nullptr ? *state : text;
  if (s == nullptr) return nullptr;
  if (delimiters == nullptr) delimiters = "";
  while (IsDelimiter(*s, delimiters)) s++;
  if (*s == '\0') {
    *state = s;
    return nullptr;
  }
  char* token = s;
  while (*s != '\0' && !IsDelimiter(*s, delimiters)) s++;
  if (*s != '\0') *s++ = '\0';
  *state = s;
  return token;
}

int WildcardMatchQ(const char* p, const char* t, int caseSensitive) {
  if (p == nullptr || t == nullptr) return 0;
  // Greedy with one way back: the last '*' seen and the text position it
  // was tried at. Each text position is passed at most once per pattern
  // position, so the work is bounded by pattern length times text length.
  const char* starNext = nullptr;  // pattern after the last '*'
  const char* starText = nullptr;  // text that '*' swallowed up to
  for (;;) {
    char c = *p;
    if (c == '*' && p[1] != '*' && p[1] != '?') {
      if (p[1] == '\0') return 1;
      starNext = p + 1;
      starText = t;
      p++;
      continue;
    }
    if (*t == '\0') return c == '\0' ? 1 : 0;
    bool match;
    int width = 1;
    if (c == '\0') {
      match = false;
    } else if (c == '?') {
      match = true;
    } else if (c == '*') {  // "**" or "*?": the literal second character
      match = *t == p[1];
      width = 2;
    } else {
      match = Same(c, *t, caseSensitive);
    }
    if (match) {
      p += width;
      t++;
      continue;
    }
    if (starNext == nullptr) return 0;
    p = starNext;
    t = ++starText;
  }
}

int WildcardMatch(const char* pattern, const char* text, int caseSensitive) {
  if (pattern == nullptr || text == nullptr) return 0;
  if (std::strchr(pattern, '?') != nullptr) return WildcardMatchQ(pattern, text, caseSensitive);
  return WildcardMatchStar(pattern, text, caseSensitive);
}

int WildcardMatchAll(const char* pattern, const char* text, int caseSensitive) {
  if (pattern == nullptr || text == nullptr) return 0;
  const char* joint = std::strstr(pattern, " + ");
  if (joint == nullptr) return WildcardMatch(pattern, text, caseSensitive);
  std::string part;
  const char* from = pattern;
  for (;;) {
    const char* to = std::strstr(from, " + ");
    part.assign(from, to != nullptr ? size_t(to - from) : std::strlen(from));
    if (!part.empty() && !WildcardMatch(part.c_str(), text, caseSensitive)) return 0;
    if (to == nullptr) return 1;
    from = to + 3;
  }
}

int WildcardMatchAny(const char* patternList, const char* text, const char* delimiters, int caseSensitive) {
  bool noList = patternList == nullptr || *patternList == '\0';
  bool noText = text == nullptr || *text == '\0';
  if (noList) return noText ? 1 : 0;
  std::string copy(patternList);
  char* state = nullptr;
  for (char* token = NextToken(copy.data(), delimiters, &state); token != nullptr;
       token = NextToken(nullptr, delimiters, &state)) {
    if (WildcardMatchAll(token, text, caseSensitive)) return 1;
  }
  return 0;
}

}  // namespace vireloft
