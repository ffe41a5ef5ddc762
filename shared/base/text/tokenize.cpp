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
  for (;;) {
    char c = *p;
    if (c == '\0') return *t == '\0' ? 1 : 0;
    if (c == '?') {
      if (*t == '\0') return 0;
      p++;
      t++;
      continue;
    }
    if (c == '*') {
      char next = p[1];
      if (next == '*' || next == '?') {  // escaped literal
        if (*t != next) return 0;
        p += 2;
        t++;
        continue;
      }
      if (next == '\0') return 1;
      for (const char* s = t; (s = FindChar(s, next, caseSensitive)) != nullptr; s++) {
        if (WildcardMatchQ(p + 1, s, caseSensitive)) return 1;
      }
      return 0;
    }
    if (*t == '\0' || !Same(c, *t, caseSensitive)) return 0;
    p++;
    t++;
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
