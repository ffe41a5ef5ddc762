/*
 * Finds bytes, patterns, whole words and header ends in counted buffers and C strings, and moves
 * cursors over C strings. The exact and case-blind skip-table searches both run through
 * SearchFast, which uses the caller's table or fills its own with FillSkipTable. FindWholeWord and
 * the CStrBuf members pick between a plain scan and the skip table by text length, then hand back
 * the pointer they got, so a result lives only as long as the searched buffer. Nothing is kept
 * between calls.
 */
#include "shared/base/text/search.h"

#include <cstring>
#include <string>

#include <strings.h>

#include "shared/base/text/str_buf.h"

namespace vireloft {

namespace {

// Texts of this size and more are searched with the skip table.
constexpr int kFastSearchFrom = 1024;

// Takes and returns unsigned char so that the result can index a skip table directly; a plain char
// above 0x7F could be negative.
inline unsigned char Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Compares exactly count bytes and does not stop at NUL, so both sides must hold that many. A
// count of 0 is equal.
inline bool EqualNoCase(const char* a, const char* b, int count) {
  for (int i = 0; i < count; ++i) {
    if (Upper(static_cast<unsigned char>(a[i])) != Upper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Set membership over a C string; NUL is never a member.
inline bool InSet(const char* set, char c) {
  // strchr also finds the set's own terminator, so NUL must be ruled out first. The loops that
  // skip set bytes rely on this to stop at the end of their string. A null set acts as an empty
  // one.
  return c != '\0' && set != nullptr && std::strchr(set, c) != nullptr;
}

// Quick search: on a mismatch, the byte just behind the window decides how far to move. With
// pattern "abc" the table holds a=3, b=2, c=1 and 4 for the rest. In "xxabc" the first window is
// "xxa", the byte behind it is 'b', so the window moves by 2 and matches. noCase must agree with
// the way a passed table was built.
const char* SearchFast(const char* data, int length, const char* pattern, int patternLength,
                       const int32_t* skipTable, bool noCase) {
  if (data == nullptr || patternLength < 0 || (patternLength > 0 && pattern == nullptr)) return nullptr;
  int32_t local[kSkipTableSize];
  if (skipTable == nullptr) {
    if (noCase)
      BuildSkipTableNoCase(pattern, patternLength, local);
    else
      BuildSkipTable(pattern, patternLength, local);
    skipTable = local;
  }
  int offset = 0;
  // An empty pattern matches at offset 0 here, because comparing zero bytes succeeds.
  while (offset <= length - patternLength) {
    const char* window = data + offset;
    bool match = noCase ? EqualNoCase(window, pattern, patternLength)
                        : std::memcmp(window, pattern, size_t(patternLength)) == 0;
    if (match) return window;
    int behind = offset + patternLength;
    if (behind >= length) break;  // no byte behind the window: nothing more fits
    unsigned char next = static_cast<unsigned char>(data[behind]);
    // Lines the byte behind the window up with its last occurrence in the pattern, or jumps past
    // it when the pattern lacks it. Entries are at least 1, so the loop moves on each time.
    offset += skipTable[noCase ? Upper(next) : next];
  }
  return nullptr;
}

// The table must have kSkipTableSize entries. A negative length is treated as an empty pattern,
// which sets each entry to 1.
void FillSkipTable(const char* pattern, int patternLength, int32_t* table, bool noCase) {
  if (patternLength < 0) patternLength = 0;
  for (int i = 0; i < kSkipTableSize; ++i) table[i] = patternLength + 1;
  for (int j = 0; j < patternLength; ++j) {
    unsigned char c = static_cast<unsigned char>(pattern[j]);
    // Later positions overwrite earlier ones, so the last occurrence wins: in "abca" the entry for
    // 'a' is first 4, then 1. Keeping the larger value could jump over a match. With noCase only
    // the folded entries are filled, so lookups must fold too.
    table[noCase ? Upper(c) : c] = patternLength - j;
  }
}

// Walks text and phrase together, stepping over ignored bytes on both sides before each
// comparison. With '-' ignored, phrase "ab" matches "A-b", and the result points at the 'A'.
const char* Fuzzy(const char* text, const char* phrase, const char* ignore) {
  if (*phrase == '\0') return nullptr;
  const char* scan = text;
  for (;;) {
    const char* start = StrChrNoCase(scan, *phrase);
    if (start == nullptr) return nullptr;
    const char* t = start;
    const char* p = phrase;
    for (;;) {
      while (InSet(ignore, *p)) ++p;
      // The phrase is tested before the text, so a match that uses up the last byte of the text
      // still counts.
      if (*p == '\0') return start;
      while (InSet(ignore, *t)) ++t;
      // The text ran out before the phrase did. A later start would have even fewer bytes to
      // offer, so the whole search can end.
      if (*t == '\0') return nullptr;
      if (Upper(static_cast<unsigned char>(*t)) != Upper(static_cast<unsigned char>(*p))) break;
      ++t;
      ++p;
    }
    // Rescan from the mismatch, but always move on.
    scan = t > start ? t : start + 1;
  }
}

// Moves the caller's cursor itself and also returns it. With repeat, prefix "ab" takes "ababc" to
// "c".
const char* SkipPrefixImpl(const char*& cursor, int prefixLength, const char* prefix, bool repeat,
                           bool noCase) {
  if (cursor == nullptr || prefix == nullptr || prefixLength <= 0) return cursor;
  size_t n = size_t(prefixLength);
  do {
    // Both compare functions stop at a NUL, so a text shorter than the prefix is a mismatch and is
    // not read past its end.
    bool match = noCase ? strncasecmp(cursor, prefix, n) == 0 : std::strncmp(cursor, prefix, n) == 0;
    // A prefix with an inner NUL cannot be stepped over in a C string.
    if (!match || std::memchr(prefix, '\0', n) != nullptr) break;
    cursor += n;
  } while (repeat);
  return cursor;
}

}  // namespace

const char* MemChr(const char* data, int length, char byte) {
  // The length must be checked before the cast: a negative int would become a huge size_t.
  if (data == nullptr || length <= 0) return nullptr;
  return static_cast<const char*>(std::memchr(data, byte, size_t(length)));
}

const char* MemRChr(const char* data, int length, char byte) {
  if (data == nullptr || length <= 0) return nullptr;
  return static_cast<const char*>(memrchr(data, byte, size_t(length)));
}

const char* MemChrNoCase(const char* data, int length, char byte) {
  if (data == nullptr) return nullptr;
  // The wanted byte is folded once, outside the loop; only the text bytes are folded per step.
  unsigned char want = Upper(static_cast<unsigned char>(byte));
  for (int i = 0; i < length; ++i) {
    if (Upper(static_cast<unsigned char>(data[i])) == want) return data + i;
  }
  return nullptr;
}

const char* StrChrNoCase(const char* text, char byte) {
  if (text == nullptr) return nullptr;
  unsigned char want = Upper(static_cast<unsigned char>(byte));
  for (; *text != '\0'; ++text) {
    if (Upper(static_cast<unsigned char>(*text)) == want) return text;
  }
  return nullptr;
}

const char* FindLastCharOf(const char* text, const char* set) {
  if (text == nullptr || set == nullptr || *text == '\0' || *set == '\0') return nullptr;
  const char* last = nullptr;
  for (; *text != '\0'; ++text) {
    // The loop has already excluded NUL, so strchr cannot match the set's terminator here.
    if (std::strchr(set, *text) != nullptr) last = text;
  }
  return last;
}

const char* MemFind(const char* data, int length, const char* pattern, int patternLength) {
  // Rejecting a pattern longer than the data keeps length - patternLength, the last possible
  // start, from going negative.
  if (data == nullptr || pattern == nullptr || patternLength <= 0 || patternLength > length) return nullptr;
  const char first = pattern[0];
  for (int i = 0; i <= length - patternLength; ++i) {
    // The first byte is a cheap filter that spares most positions the memcmp call.
    if (data[i] == first && std::memcmp(data + i, pattern, size_t(patternLength)) == 0) return data + i;
  }
  return nullptr;
}

const char* MemFindNoCase(const char* data, int length, const char* pattern, int patternLength) {
  if (data == nullptr || pattern == nullptr || patternLength <= 0 || patternLength > length) return nullptr;
  const unsigned char first = Upper(static_cast<unsigned char>(pattern[0]));
  for (int i = 0; i <= length - patternLength; ++i) {
    if (Upper(static_cast<unsigned char>(data[i])) == first &&
        EqualNoCase(data + i, pattern, patternLength)) {
      return data + i;
    }
  }
  return nullptr;
}

const char* StrFindNoCase(const char* text, const char* pattern, int patternLength) {
  if (text == nullptr) return nullptr;
  return MemFindNoCase(text, int(std::strlen(text)), pattern, patternLength);
}

const char* MemFindLast(const char* data, int length, const char* pattern, int patternLength) {
  if (data == nullptr || pattern == nullptr || patternLength <= 0 || patternLength > length) return nullptr;
  const char first = pattern[0];
  // Starts at the last position where the pattern still fits and goes down, so the first hit is
  // the last occurrence. With length 5 and a pattern of 2 it begins at 3.
  for (int i = length - patternLength; i >= 0; --i) {
    if (data[i] == first && std::memcmp(data + i, pattern, size_t(patternLength)) == 0) return data + i;
  }
  return nullptr;
}

const char* MemFindLastNoCase(const char* data, int length, const char* pattern, int patternLength) {
  if (data == nullptr || pattern == nullptr || patternLength <= 0 || patternLength > length) return nullptr;
  const unsigned char first = Upper(static_cast<unsigned char>(pattern[0]));
  for (int i = length - patternLength; i >= 0; --i) {
    if (Upper(static_cast<unsigned char>(data[i])) == first &&
        EqualNoCase(data + i, pattern, patternLength)) {
      return data + i;
    }
  }
  return nullptr;
}

void BuildSkipTable(const char* pattern, int patternLength, int32_t* table) {
  FillSkipTable(pattern, patternLength, table, false);
}

void BuildSkipTableNoCase(const char* pattern, int patternLength, int32_t* table) {
  FillSkipTable(pattern, patternLength, table, true);
}

const char* MemFindFast(const char* data, int length, const char* pattern, int patternLength,
                        const int32_t* skipTable) {
  return SearchFast(data, length, pattern, patternLength, skipTable, false);
}

// A passed table must come from BuildSkipTableNoCase. Lookups use the upper-case entries, and a
// table from BuildSkipTable leaves those at the full jump for lower-case pattern letters, which
// would skip matches.
const char* MemFindFastNoCase(const char* data, int length, const char* pattern, int patternLength,
                              const int32_t* skipTable) {
  return SearchFast(data, length, pattern, patternLength, skipTable, true);
}

// Takes each hit of the plain search and checks the bytes on both sides of it. For "cat" in
// "concat cat" with a space as separator, the hit at 3 fails because 'n' precedes it; the search
// resumes at 6 and accepts the hit at 7, which ends the text.
const char* FindWholeWord(const char* text, int length, const char* word, int wordLength, bool caseSensitive,
                          const char* separators) {
  if (text == nullptr || word == nullptr || wordLength <= 0) return nullptr;
  int32_t table[kSkipTableSize];
  // The table is built once up front because the loop below may search the same word many times.
  bool fast = length >= kFastSearchFrom;
  if (fast) {
    if (caseSensitive)
      BuildSkipTable(word, wordLength, table);
    else
      BuildSkipTableNoCase(word, wordLength, table);
  }
  int from = 0;
  while (from < length) {
    const char* rest = text + from;
    int restLength = length - from;
    const char* hit = fast ? (caseSensitive ? MemFindFast(rest, restLength, word, wordLength, table)
                                            : MemFindFastNoCase(rest, restLength, word, wordLength, table))
                           : (caseSensitive ? MemFind(rest, restLength, word, wordLength)
                                            : MemFindNoCase(rest, restLength, word, wordLength));
    if (hit == nullptr) return nullptr;
    // Positions are counted from text, not from rest, so the check of the preceding byte also
    // works right after a resumed search.
    int at = int(hit - text);
    int end = at + wordLength;
    bool startOk = at == 0 || InSet(separators, text[at - 1]);
    bool endOk = end >= length || text[end] == '\0' || InSet(separators, text[end]);
    if (startOk && endOk) return hit;
    from = end;
  }
  return nullptr;
}

const char* FindFuzzy(const char* text, const char* phrase, const char* ignore) {
  if (text == nullptr || phrase == nullptr) return nullptr;
  const char* begin = phrase;
  const char* end = phrase + std::strlen(phrase);
  while (begin < end && InSet(ignore, *begin)) ++begin;
  while (end > begin && InSet(ignore, end[-1])) --end;
  // The copy gives the trimmed phrase the NUL that Fuzzy needs. The result points into text, so it
  // outlives this string. A phrase of ignored bytes only becomes empty and is not found.
  std::string trimmed(begin, end);
  return Fuzzy(text, trimmed.c_str(), ignore);
}

const char* FindFuzzyChecked(const char* text, const char* phrase, const char* ignore) {
  if (text == nullptr || phrase == nullptr) return nullptr;
  return Fuzzy(text, phrase, ignore);
}

const char* FindHeaderEnd(const char* data, int length) {
  if (data == nullptr || length < 2) return nullptr;
  if (data[0] == '\r' && data[1] == '\n') return data;
  const char* crlf = MemFind(data, length, "\r\n\r\n", 4);
  // A hit at offset 10 needs a length of at least 16. The result is the start of the line ends,
  // not of the body behind them.
  if (crlf != nullptr && (crlf - data) + 4 < length - 1) return crlf;
  return MemFind(data, length, "\n\n", 2);
}

int CommonPrefixLength(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  int n = 0;
  while (a[n] != '\0' && a[n] == b[n]) ++n;
  return n;
}

int CommonPrefixLengthNoCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  int n = 0;
  while (a[n] != '\0' && Upper(static_cast<unsigned char>(a[n])) == Upper(static_cast<unsigned char>(b[n])))
    ++n;
  return n;
}

bool HasDigit(const char* text) {
  if (text == nullptr) return false;
  for (; *text != '\0'; ++text) {
    if (*text >= '0' && *text <= '9') return true;
  }
  return false;
}

int CountCharsOfN(const char* data, int length, const char* set, int limit) {
  if (data == nullptr || set == nullptr) return 0;
  int count = 0;
  // count never becomes -1, so that limit lets the loop run to the end, while a limit of 0 returns
  // 0 at once.
  for (int i = 0; i < length && count != limit; ++i) {
    if (InSet(set, data[i])) ++count;
  }
  return count;
}

int CountCharsOf(const char* text, const char* set, int limit) {
  if (text == nullptr) return 0;
  return CountCharsOfN(text, int(std::strlen(text)), set, limit);
}

int CountOccurrences(const char* data, int length, int patternLength, const char* pattern, int limit) {
  int count = 0;
  int from = 0;
  while (count != limit) {
    const char* hit = MemFind(data + from, length - from, pattern, patternLength);
    if (hit == nullptr) break;
    ++count;
    // Advancing by one byte instead of the pattern length is what lets occurrences overlap. For
    // "aa" in "aaa" the hits are at 0 and 1; then only one byte is left and MemFind returns null.
    from = int(hit - data) + 1;
  }
  return count;
}

const char* SkipCharsOf(const char*& cursor, const char* set) {
  if (cursor == nullptr) return cursor;
  while (InSet(set, *cursor)) ++cursor;
  return cursor;
}

const char* SkipToCharOfUnquoted(const char*& cursor, const char* set, const char* quotes) {
  if (cursor == nullptr) return cursor;
  bool quoted = false;
  for (; *cursor != '\0'; ++cursor) {
    // Quotes are tested first, so a byte in both sets counts as a quote. In a="x,y",b with a comma
    // as set, the cursor stops at the second comma.
    if (InSet(quotes, *cursor))
      quoted = !quoted;
    else if (!quoted && InSet(set, *cursor))
      break;
  }
  return cursor;
}

// Runs do not nest, since the first close ends one: "(a)(b)c" leads to "c", but "((a)b)" stops at
// "b)". An open of NUL is refused because it would match the string's terminator.
const char* SkipDelimitedRuns(const char*& cursor, char open, char close) {
  if (cursor == nullptr || open == '\0') return cursor;
  while (*cursor == open) {
    const char* end = std::strchr(cursor + 1, close);
    // With close as NUL, strchr returns the terminator, and stepping past it would leave the
    // string. An unclosed run goes to the end as well.
    if (end == nullptr || close == '\0') {
      cursor += std::strlen(cursor);
      break;
    }
    cursor = end + 1;
  }
  return cursor;
}

const char* SkipPrefix(const char*& cursor, int prefixLength, const char* prefix, bool repeat) {
  return SkipPrefixImpl(cursor, prefixLength, prefix, repeat, false);
}

const char* SkipPrefixNoCase(const char*& cursor, int prefixLength, const char* prefix, bool repeat) {
  return SkipPrefixImpl(cursor, prefixLength, prefix, repeat, true);
}

// --- CStrBuf members ---

namespace {

const char* FindIn(const CStrBuf& s, const char* pattern, int patternLength) {
  if (s.data == nullptr || pattern == nullptr) return nullptr;
  // Empty patterns are kept away from MemFindFast, which would find them at the start; this way
  // they are found nowhere at any text length.
  if (s.length >= kFastSearchFrom && patternLength > 0) {
    return MemFindFast(s.data, s.length, pattern, patternLength, nullptr);
  }
  return MemFind(s.data, s.length, pattern, patternLength);
}

// Null counts as length 0, which the search functions reject as a pattern that is found nowhere.
int LengthOf(const char* text) { return text != nullptr ? int(std::strlen(text)) : 0; }

}  // namespace

const char* CStrBuf::Find(const char* text) const { return FindIn(*this, text, LengthOf(text)); }

const char* CStrBuf::FindBuf(const CStrBuf& other) const { return FindIn(*this, other.data, other.length); }

const char* CStrBuf::FindNoCase(const char* text) const {
  if (data == nullptr) return nullptr;
  return MemFindNoCase(data, length, text, LengthOf(text));
}

const char* CStrBuf::FindLast(const char* text) const {
  if (data == nullptr) return nullptr;
  return MemFindLast(data, length, text, LengthOf(text));
}

const char* CStrBuf::FindLastBuf(const CStrBuf& other) const {
  if (data == nullptr) return nullptr;
  return MemFindLast(data, length, other.data, other.length);
}

const char* CStrBuf::FindLastNoCase(const char* text) const {
  if (data == nullptr) return nullptr;
  return MemFindLastNoCase(data, length, text, LengthOf(text));
}

const char* CStrBuf::FindWord(const char* word, bool caseSensitive, const char* separators) const {
  if (data == nullptr) return nullptr;
  return FindWholeWord(data, length, word, LengthOf(word), caseSensitive, separators);
}

const char* CStrBuf::FindHeaderEnd() const {
  if (data == nullptr) return nullptr;
  // The namespace must be spelled out, or the name would resolve to this member.
  return vireloft::FindHeaderEnd(data, length);
}

}  // namespace vireloft
