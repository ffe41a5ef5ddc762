/*
 * Replaces, removes and marks literal text, marker pairs and regular-expression matches in counted
 * buffers, and breaks long lines. Literal replacements that cannot lengthen the text are done in
 * place; longer ones and regex replacements are built in a second buffer that is taken over at the
 * end. The appending variants funnel into one counted helper, and marker removal uses either a
 * plain byte scan or a search object whose tables serve the whole call. In-place removals finish
 * by writing a terminator at the new length. The free functions at the end edit the caller's
 * memory and keep no state.
 */
#include "shared/base/text/rewrite.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "shared/base/text/regex.h"
#include "shared/base/text/search.h"

namespace vireloft {

namespace {

// NUL is excluded first because strchr also finds the terminator of set, which would make a NUL
// byte count as a member.
bool InSet(char c, const char* set) { return c != '\0' && set != nullptr && std::strchr(set, c) != nullptr; }

// Appends text with every occurrence of find replaced; the bytes appended.
int AppendReplacingCounted(CStrBuf& out, int count, const char* text, int findLength, const char* find,
                           int replacementLength, const char* replacement) {
  if (text == nullptr || count <= 0) return 0;
  int before = out.length;
  const char* from = text;
  const char* end = text + count;
  // Without a usable find text the loop is skipped and the append below copies text unchanged.
  if (find != nullptr && findLength > 0) {
    for (const char* hit; (hit = MemFind(from, int(end - from), find, findLength)) != nullptr;) {
      out.AppendBytes(int(hit - from), from);
      out.AppendBytes(replacementLength, replacement);
      // Resuming behind the whole hit makes matches non-overlapping: "aaa" with find "aa" has one
      // hit and the last "a" is copied as it is.
      from = hit + findLength;
    }
  }
  out.AppendBytes(int(end - from), from);
  return out.length - before;
}

// Searches for the marker removal: the plain search for short texts, the
// skip-table search with tables built once for long ones.
struct MarkerSearch {
  static constexpr int kFastAbove = 1024;
  bool caseSensitive;
  // Each table belongs to one marker and to the chosen case mode, so Find must get the table built
  // from the very pattern it is given.
  int32_t startTable[kSkipTableSize];
  int32_t endTable[kSkipTableSize];

  MarkerSearch(bool exact, const char* start, int startLength, const char* end, int endLength)
      : caseSensitive(exact) {
    if (exact) {
      BuildSkipTable(start, startLength, startTable);
      BuildSkipTable(end, endLength, endTable);
    } else {
      BuildSkipTableNoCase(start, startLength, startTable);
      BuildSkipTableNoCase(end, endLength, endTable);
    }
  }

  const char* Find(bool fast, const char* data, int length, const char* pattern, int patternLength,
                   const int32_t* table) const {
    // Ends the search before an empty pattern or a too short remainder reaches the search
    // routines; callers see it as "not found".
    if (patternLength <= 0 || length < patternLength) return nullptr;
    if (!fast) {
      return caseSensitive ? MemFind(data, length, pattern, patternLength)
                           : MemFindNoCase(data, length, pattern, patternLength);
    }
    return caseSensitive ? MemFindFast(data, length, pattern, patternLength, table)
                         : MemFindFastNoCase(data, length, pattern, patternLength, table);
  }
};

// A region from a start marker through the next end marker, using the start
// marker nearest to that end marker. Offsets relative to data.
bool FindMarkerPair(const MarkerSearch& search, bool fast, const char* data, int length, const char* start,
                    int startLength, const char* end, int endLength, int* regionStart, int* regionEnd) {
  const char* s = search.Find(fast, data, length, start, startLength, search.startTable);
  if (s == nullptr) return false;
  // The end marker is looked for behind the whole start marker, so the two cannot share bytes in
  // this first pairing.
  const char* afterStart = s + startLength;
  const char* e =
      search.Find(fast, afterStart, int(data + length - afterStart), end, endLength, search.endTable);
  if (e == nullptr) return false;
  // move to the last start marker that begins before the end marker
  for (;;) {
    const char* from = s + 1;
    // The window reaches startLength - 1 bytes past e, so a start marker beginning at e - 1 still
    // fits, but is cut off at the end of the data. With s at 0, e at 10 and startLength 3, span is
    // 9 + 2 = 11, covering offsets 1 to 11; the last possible start is 9.
    int span = std::min(int(e - from) + startLength - 1, int(data + length - from));
    const char* later = search.Find(fast, from, span, start, startLength, search.startTable);
    if (later == nullptr || later >= e) break;
    s = later;
  }
  *regionStart = int(s - data);
  *regionEnd = int(e - data) + endLength;
  return true;
}

// RemoveBetweenMarkers for markers of one byte each, in one pass with
// memchr; the new length (length when filling).
int RemoveBetweenBytes(char* data, int length, char start, char end, char fill) {
  // The unread text is [read, last) and the kept text is [data, write). As write never passes
  // read, compaction can happen in the same buffer. For "a(b(c)d" with '(' and ')', the end is at
  // 5 and the nearest start at 3, so "a(b" is kept, read moves to 6, and the tail gives "a(bd".
  char* const last = data + length;
  char* read = data;
  char* write = data;
  for (;;) {
    auto* s = static_cast<char*>(std::memchr(read, start, size_t(last - read)));
    if (s == nullptr) break;
    auto* e = static_cast<char*>(std::memchr(s + 1, end, size_t(last - s - 1)));
    if (e == nullptr) break;
    // the start byte nearest to the end byte opens the region
    if (auto* later = static_cast<char*>(::memrchr(s + 1, start, size_t(e - s - 1)))) s = later;
    if (fill != '\0') {
      std::memset(s, fill, size_t(e + 1 - s));
    } else {
      // memmove is needed because the kept piece may overlap its destination when little has been
      // removed so far.
      std::memmove(write, read, size_t(s - read));
      write += s - read;
    }
    read = e + 1;
  }
  // Filling overwrites regions where they stand, so no bytes move and the length is unchanged.
  if (fill != '\0') return length;
  std::memmove(write, read, size_t(last - read));
  length = int(write - data) + int(last - read);
  data[length] = '\0';
  return length;
}

// Covers ASCII letters only. It tells RemoveBetweenMarkers when a one-byte marker has no other
// case, so that an exact byte scan also serves the case-insensitive mode.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

const char* StrFindNoCaseAdapter(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  // The underlying search wants an explicit pattern length, which the two-argument
  // StrSearchFunction form has no place for.
  return StrFindNoCase(text, pattern, int(std::strlen(pattern)));
}

int CStrBuf::ReplaceAllN(int findLength, const char* find, int replacementLength, const char* replacement,
                         StrSearchFunction search) {
  // The search function receives no length, so find must be a C string whose matches are
  // findLength bytes long; the arithmetic below relies on that.
  if (find == nullptr || findLength <= 0 || search == nullptr || data == nullptr || length <= 0) return 0;
  // A null replacement means deletion. Since findLength is positive, this leads to the shrinking
  // branch and never to a memcpy from null.
  if (replacement == nullptr || replacementLength < 0) replacementLength = 0;
  char* end = data + length;
  // an occurrence must lie inside the counted text
  auto next = [&](const char* from) -> const char* {
    const char* hit = search(from, find);
    return (hit != nullptr && hit + findLength <= end) ? hit : nullptr;
  };
  int count = 0;

  // For "aaa" with "aa" replaced by "ba", the hit at 0 gives "baa", the search from 1 then finds
  // the "aa" just formed, and the result is "bba" with a count of 2.
  if (replacementLength == findLength) {
    // in place; overlapping occurrences, and ones the replacement creates, are
    // replaced too, because the search resumes one byte after each start
    for (const char* hit = next(data); hit != nullptr; hit = next(hit + 1)) {
      std::memcpy(data + (hit - data), replacement, size_t(replacementLength));
      count++;
    }
    return count;
  }

  if (replacementLength < findLength) {
    const char* hit = next(data);
    if (hit == nullptr) return 0;
    // Everything before the first hit stays where it is; from here on write marks the end of the
    // finished text and trails the read position.
    char* write = data + (hit - data);
    while (hit != nullptr) {
      if (replacementLength > 0) std::memcpy(write, replacement, size_t(replacementLength));
      write += replacementLength;
      count++;
      const char* after = hit + findLength;
      // The next hit must be found before the memmove, which can overwrite bytes at after. For
      // "a--b--c" with "--" replaced by "+", the pieces "b" and "c" move to offsets 2 and 4,
      // giving "a+b+c" with length 5.
      const char* following = next(after);
      const char* stop = following != nullptr ? following : end;
      std::memmove(write, after, size_t(stop - after));
      write += stop - after;
      hit = following;
    }
    length = int(write - data);
    data[length] = '\0';
    return count;
  }

  // longer: build the result once; the tail behind an inner NUL is kept
  CStrBuf out(length);
  const char* from = data;
  for (const char* hit = next(data); hit != nullptr; hit = next(hit + findLength)) {
    out.AppendBytes(int(hit - from), from);
    out.AppendBytes(replacementLength, replacement);
    from = hit + findLength;
    count++;
  }
  // Nothing was found, so the text and its buffer are left untouched.
  if (count == 0) return 0;
  out.AppendBytes(int(end - from), from);
  TakeFrom(out);
  return count;
}

int CStrBuf::ReplaceAll(int findLength, const char* find, const char* replacement, StrSearchFunction search) {
  return ReplaceAllN(findLength, find, replacement != nullptr ? int(std::strlen(replacement)) : 0,
                     replacement, search);
}

int CStrBuf::Replace(const char* find, const char* replacement) {
  if (find == nullptr) return 0;
  // An empty find has length 0 and is turned away by ReplaceAllN; strstr would otherwise match it
  // at every position.
  return ReplaceAllN(int(std::strlen(find)), find, replacement != nullptr ? int(std::strlen(replacement)) : 0,
                     replacement, std::strstr);
}

int CStrBuf::RemoveAllNoCase(int count, const char* text) {
  if (text == nullptr || count <= 0 || data == nullptr || length <= 0) return 0;
  bool removed = false;
  int position = 0;
  for (const char* hit; (hit = MemFindNoCase(data + position, length - position, text, count)) != nullptr;) {
    int at = int(hit - data);
    std::memmove(data + at, data + at + count, size_t(length - at - count));
    length -= count;
    // The search resumes at the join and does not look back, so an occurrence formed with bytes
    // before it stays: removing "ab" from "aABb" leaves "ab".
    position = at;
    removed = true;
  }
  data[length] = '\0';
  // The result is the new length and not a count of removals; 0 is also what a text removed
  // entirely gives.
  return removed ? length : 0;
}

int CStrBuf::AppendReplacing(const char* text, const char* find, const char* replacement) {
  if (text == nullptr) return 0;
  // A null find copies the text as it is, while a null replacement drops each occurrence.
  return AppendReplacingCounted(*this, int(std::strlen(text)), text,
                                find != nullptr ? int(std::strlen(find)) : 0, find,
                                replacement != nullptr ? int(std::strlen(replacement)) : 0, replacement);
}

int CStrBuf::AppendReplacingN(const char* text, int findLength, const char* find, int replacementLength,
                              const char* replacement) {
  if (text == nullptr) return 0;
  return AppendReplacingCounted(*this, int(std::strlen(text)), text, findLength, find, replacementLength,
                                replacement);
}

int CStrBuf::AppendReplacingMem(int count, const char* text, int findLength, const char* find,
                                int replacementLength, const char* replacement) {
  // With the length given by the caller, text may contain NUL bytes, which the strlen-based
  // variants would stop at.
  return AppendReplacingCounted(*this, count, text, findLength, find, replacementLength, replacement);
}

int CStrBuf::RemoveRunsBetween(char open, char close) {
  if (data == nullptr || length <= 0) return length;
  int write = 0;
  int runStart = -1;
  for (int read = 0; read < length; read++) {
    char c = data[read];
    // Testing close before open lets both be the same byte: the first one opens a run and the next
    // one closes it.
    if (c == close && runStart >= 0) {
      write = runStart;  // drop the run with both delimiters
      runStart = -1;
      continue;
    }
    if (c == open) runStart = write;  // a later open byte starts the run anew
    // Bytes of an open run are kept provisionally and taken back by resetting write when the close
    // byte comes, so a run that is never closed stays in the text.
    data[write++] = c;
  }
  length = write;
  data[length] = '\0';
  return length;
}

int CStrBuf::RemoveBetweenMarkers(int startLength, const char* startMarker, int endLength,
                                  const char* endMarker, char fill, bool caseSensitive) {
  if (data == nullptr || length <= 0 || startMarker == nullptr || endMarker == nullptr || startLength <= 0 ||
      endLength <= 0) {
    return length;
  }
  if (startLength == 1 && endLength == 1 &&
      (caseSensitive || (!IsLetter(*startMarker) && !IsLetter(*endMarker)))) {
    length = RemoveBetweenBytes(data, length, *startMarker, *endMarker, fill);
    return length;
  }
  // The tables depend on the markers alone, so they remain valid while the text is shortened
  // between searches.
  MarkerSearch search(caseSensitive, startMarker, startLength, endMarker, endLength);
  int read = 0;
  int write = 0;
  int regionStart = 0;
  int regionEnd = 0;
  // the method is chosen again after every removal, from the current length
  while (FindMarkerPair(search, length - (read - write) > MarkerSearch::kFastAbove, data + read,
                        length - read, startMarker, startLength, endMarker, endLength, &regionStart,
                        &regionEnd)) {
    if (fill != '\0') {
      std::memset(data + read + regionStart, fill, size_t(regionEnd - regionStart));
    } else {
      std::memmove(data + write, data + read, size_t(regionStart));
      write += regionStart;
    }
    // Region offsets are relative to data + read, so read advances by regionEnd, and removed or
    // filled bytes are not searched again.
    read += regionEnd;
  }
  if (fill != '\0') return length;
  std::memmove(data + write, data + read, size_t(length - read));
  length = write + (length - read);
  data[length] = '\0';
  return length;
}

int CStrBuf::WrapLines(int width) {
  if (data == nullptr || width <= 0) return length;
  int lineStart = 0;
  for (int i = 0; i < length; i++) {
    if (data[i] == '\n') {
      lineStart = i + 1;
      continue;
    }
    if (i - lineStart < width) continue;
    // byte i would make the line longer than width
    int blank = -1;
    // The scan includes byte i, since a blank there ends a line of exactly width bytes: "hello
    // world" at width 5 breaks at offset 5. It stops before lineStart, because a break there would
    // leave an empty line.
    for (int k = i; k > lineStart; k--) {
      if (data[k] == ' ') {
        blank = k;
        break;
      }
    }
    if (blank >= 0) {
      data[blank] = '\n';
      lineStart = blank + 1;
    } else {
      int before = length;
      // Without a blank a newline is inserted in front of byte i, so "abcdefg" at width 3 first
      // becomes "abc\ndefg". An unchanged length signals failure, and going on would retry the
      // same spot.
      if (ReplaceRange(0, i, 1, "\n") == before) break;  // could not grow
      lineStart = i + 1;
    }
    // The loop increment then lands on lineStart, so bytes carried over to the new line are
    // measured again.
    i = lineStart - 1;
  }
  return length;
}

int CStrBuf::InsertLineBreaks(int width, const char* breakBytes) {
  if (data == nullptr || length <= 0) return length;
  int column = 0;
  int breakAt = -1;
  for (int i = 0; i < length; i++) {
    char c = data[i];
    if (c == '\n') {
      column = 0;
      breakAt = -1;
    }
    if (InSet(c, breakBytes)) breakAt = i;
    // A line without a break byte is left longer than width; bytes are never split at an arbitrary
    // place.
    if (column > width && breakAt >= 0) {
      if (length + 4 > capacity) {
        // Growth reserves room for many breaks at once: length 1000 and width 50 ask for 20 + 1000
        // + 32 = 1052. The 64-bit sum cannot overflow before the limit check, and max avoids
        // dividing by zero or a negative width.
        int64_t grown = int64_t(length) / std::max(width, 1) + length + 32;
        if (grown > INT32_MAX || SetCapacity(int(grown)) != grown) return length;
      }
      int at = breakAt + 1;
      // The break byte stays at the end of its line and CR LF goes behind it. The capacity check
      // above covers these two bytes and the terminator.
      std::memmove(data + at + 2, data + at, size_t(length - at));
      data[at] = '\r';
      data[at + 1] = '\n';
      length += 2;
      data[length] = '\0';
      column = 0;
      breakAt = -1;
      // the scan goes on at the next offset of the moved text
    }
    column++;
  }
  return length;
}

int CStrBuf::RegexReplace(const char* pattern, const char* replacement, bool caseSensitive) {
  if (pattern == nullptr || data == nullptr || length <= 0) return 0;
  CRegex re;
  if (re.Compile(pattern) == nullptr) return 0;
  re.caseSensitive = caseSensitive ? 1 : 0;
  // Matching and editing happen on a copy, so a pattern without any match leaves this text
  // untouched.
  CStrBuf copy(length, data);
  int position = 0;
  int count = 0;
  // position may equal the length, which still gives an empty match at the very end a chance.
  while (position <= copy.length) {
    int offset = re.FindFrom(copy.data, position);
    if (offset < 0) break;
    int matchLength = re.MatchLength();
    // Must run before ReplaceRange, because the groups of the last match point into copy.data,
    // which the edit changes.
    char* text = re.Substitute(replacement != nullptr ? replacement : "");
    if (text == nullptr) break;
    int textLength = int(std::strlen(text));
    int expected = copy.length - matchLength + textLength;
    int done = copy.ReplaceRange(matchLength, offset, textLength, text);
    std::free(text);
    if (done != expected) break;  // could not grow
    count++;
    // Continuing behind the inserted text keeps a replacement from being matched again. If an
    // empty match at 0 in "ab" inserts "-", position becomes 1 and the step below makes it 2, past
    // the "a".
    position = offset + textLength;
    if (matchLength == 0) position++;  // step over one byte so an empty match cannot repeat
  }
  if (count == 0) return 0;
  char* block = copy.data;
  int newLength = copy.length;
  int newCapacity = copy.capacity;
  // The copy lets go of the block before AttachBuffer receives it, so two objects do not hold the
  // same memory.
  copy.data = nullptr;
  copy.length = copy.capacity = 0;
  AttachBuffer(newCapacity, newLength, &block);
  return count;
}

const char* CStrBuf::RegexFind(const char* pattern, int* offset, int* matchLength, const char* start,
                               bool caseSensitive) {
  if (offset != nullptr) *offset = 0;
  if (matchLength != nullptr) *matchLength = 0;
  if (pattern == nullptr || data == nullptr) return nullptr;
  int from = 0;
  if (start != nullptr) {
    // the start must lie inside this text
    std::less_equal<const char*> le;
    if (!le(data, start) || !le(start, data + length)) return nullptr;
    from = int(start - data);
  }
  CRegex re;
  if (re.Compile(pattern) == nullptr) return nullptr;
  re.caseSensitive = caseSensitive ? 1 : 0;
  // Passing the whole text with an offset keeps '^' tied to the beginning of data, and found
  // counts from data, not from start.
  int found = re.FindFrom(data, from);
  if (found < 0) return nullptr;
  if (offset != nullptr) *offset = found;
  if (matchLength != nullptr) *matchLength = re.MatchLength();
  return data + found;
}

char* ReplaceChar(int length, char* buffer, char from, char to) {
  if (buffer == nullptr) return buffer;
  for (int i = 0; i < length; i++) {
    if (buffer[i] == from) buffer[i] = to;
  }
  return buffer;
}

char* ReplaceCharsOf(int length, char* buffer, const char* set, char replacement) {
  if (buffer == nullptr || set == nullptr) return buffer;
  for (int i = 0; i < length; i++) {
    // NUL bytes stay as they are, because InSet never counts them as members.
    if (InSet(buffer[i], set)) buffer[i] = replacement;
  }
  return buffer;
}

char* ReplaceCharsInRange(int length, char* buffer, int low, int high, char replacement) {
  if (buffer == nullptr) return buffer;
  for (int i = 0; i < length; i++) {
    // The unsigned value puts bytes above 127 at 128 to 255 instead of below zero. Both bounds are
    // exclusive: low 31 and high 127 select 32 to 126.
    int b = static_cast<unsigned char>(buffer[i]);
    if ((low == -1 || low < b) && (high == -1 || b < high)) buffer[i] = replacement;
  }
  return buffer;
}

char* DeleteAtEachMatch(char* text, int count, const char* pattern) {
  if (text == nullptr || pattern == nullptr || *pattern == '\0' || count <= 0) return text;
  for (char* p = text; (p = std::strstr(p, pattern)) != nullptr;) {
    size_t rest = std::strlen(p);
    // count is independent of the pattern's length, so it is limited to what is left of the
    // string.
    size_t n = std::min(size_t(count), rest);
    // The extra byte moves the terminator along. With pattern "ab" and count 1, "xabyabz" becomes
    // "xbyabz" and then "xbybz".
    std::memmove(p, p + n, rest - n + 1);
    // Stepping past the terminator would let strstr read beyond the string.
    if (*p == '\0') break;
    p++;
  }
  return text;
}

int RunsToWildcards(int length, char* buffer, const char* set) {
  if (buffer == nullptr || length <= 0) return 0;
  int write = 0;
  for (int read = 0; read < length;) {
    if (!InSet(buffer[read], set)) {
      buffer[write++] = buffer[read++];
      continue;
    }
    int run = 0;
    while (read < length && InSet(buffer[read], set)) {
      read++;
      run++;
    }
    // A run shrinks to one byte, so write cannot overtake read. With the digits as set, "a1b234"
    // becomes "a?b*" and 4 is returned.
    buffer[write++] = run == 1 ? '?' : '*';
  }
  // The terminator is written only if the text got shorter, since buffer[length] may lie outside
  // the caller's buffer.
  if (write < length) buffer[write] = '\0';
  return write;
}

}  // namespace vireloft
