/*
 * Cleans, cuts, converts and parses byte strings, mostly by editing the caller's buffer in place.
 * Many edits trail a write index behind a read index, so the result never outgrows its input and
 * needs no second buffer. The free functions take either a pointer with a length or NUL-terminated
 * text; the CStrBuf methods apply the same edits to their own buffer and store the new length,
 * keeping data and length in step. Case folding and letter tests cover ASCII only, whatever the
 * locale.
 */
#include "shared/base/text/cleanup.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shared/base/text/byte_scan.h"
#include "shared/base/text/rewrite.h"
#include "shared/base/text/tokenize.h"

namespace vireloft {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The NUL test is needed because strchr also matches a set's own terminator; loops such as the one
// in CollapseCharsOf rely on it to stop at the end of the text.
bool InSet(char c, const char* set) { return c != '\0' && set != nullptr && std::strchr(set, c) != nullptr; }

// Compares exactly n bytes and does not stop at a NUL, so callers check first that the text holds
// n bytes.
bool EqualNoCase(const char* a, const char* b, int n) {
  for (int i = 0; i < n; i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool EqualNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; a++, b++) {
    if (Lower(*a) != Lower(*b)) return false;
  }
  // True only if both texts ended together: "ab" against "abc" compares NUL with 'c' and fails.
  return *a == *b;
}

// Bytes replaced by MakeFileNameSafe, without and with the path flag.
constexpr const char* kUnsafeInName = ";*:/\\<\"'`?!>|\xA6\r\n\t";
constexpr const char* kUnsafeInPath = "?!\"'`\x92\xA3\x80$;:,(){}[]<>\xAC%^*+=@~#/|\\ \r\n\t-\xA6";
// Separators between flag names.
constexpr const char* kFlagSeparators = "+,.-_|& ;:()\"";

}  // namespace

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsWordBreak(char c) { return InSet(c, "\n\r !\"'(),-./:;={}"); }

// The terminator can land at buffer[length] when nothing is trimmed, so the buffer needs length +
// 1 bytes. For "  ab " with length 5, first is 2, last is 3 and 2 bytes are kept; an all-blank
// buffer gives 0.
int TrimWhitespaceN(int length, char* buffer) {
  if (buffer == nullptr || length <= 0) return 0;
  int first = 0;
  while (first < length && IsWhitespace(buffer[first])) first++;
  int last = length - 1;
  while (last >= first && IsWhitespace(buffer[last])) last--;
  int kept = last - first + 1;
  if (first > 0 && kept > 0) std::memmove(buffer, buffer + first, size_t(kept));
  buffer[kept] = '\0';
  return kept;
}

// The tail goes first, so a buffer made up only of set bytes is already down to length 0 before
// the front is scanned.
int TrimCharsOfN(int length, char* buffer, const char* set) {
  if (buffer == nullptr || length <= 0) return 0;
  while (length > 0 && InSet(buffer[length - 1], set)) length--;
  int first = 0;
  while (first < length && InSet(buffer[first], set)) first++;
  int kept = length - first;
  if (first > 0 && kept > 0) std::memmove(buffer, buffer + first, size_t(kept));
  buffer[kept] = '\0';
  return kept;
}

// Bit 1 of flags picks the last match instead of the first; bit 2 drops the matched byte as well.
// With "a/b/c" and set "/", flags 0 to 3 give "a/", "a/b/", "a" and "a/b".
char* CutAtCharOf(char* text, const char* set, int flags) {
  if (text == nullptr || set == nullptr) return text;
  char* at = nullptr;
  for (char* p = text; *p != '\0'; p++) {
    if (!InSet(*p, set)) continue;
    at = p;
    if ((flags & 1) == 0) break;
  }
  if (at != nullptr) at[(flags & 2) ? 0 : 1] = '\0';
  return text;
}

char* TruncateAtCharOf(char* text, const char* set) { return CutAtCharOf(text, set, 2); }

// Removes at most one suffix, the first in the list that matches, so list order matters when one
// suffix ends with another. At least two bytes must remain: ".txt" comes off "ab.txt" but not off
// "a.txt".
int StripSuffixes(int length, char* buffer, int count, const int* suffixLengths,
                  const char* const* suffixes) {
  if (buffer == nullptr || suffixLengths == nullptr || suffixes == nullptr) return length;
  for (int i = 0; i < count; i++) {
    int n = suffixLengths[i];
    if (suffixes[i] == nullptr || n <= 0 || n >= length - 1) continue;
    if (EqualNoCase(buffer + length - n, suffixes[i], n)) {
      length -= n;
      buffer[length] = '\0';
      return length;
    }
  }
  return length;
}

int RemoveCharsOf(int length, char* buffer, const char* set) {
  if (buffer == nullptr || length <= 0) return 0;
  int write = 0;
  for (int read = 0; read < length; read++) {
    if (!InSet(buffer[read], set)) buffer[write++] = buffer[read];
  }
  buffer[write] = '\0';
  return write;
}

int CollapseWhitespace(char* text) {
  if (text == nullptr) return 0;
  size_t length = std::strlen(text);
  return CollapseWhitespaceN(length < size_t(INT_MAX) ? int(length) : INT_MAX, text);
}

int CollapseWhitespaceN(int length, char* text) {
  if (text == nullptr || length <= 0) return 0;
  int read = 0;
  while (read < length && IsWhitespace(text[read])) read++;
  int write = 0;
  while (read < length) {
    // Bytes kept as they are: up to a control byte or a blank followed by
    // whitespace. A single blank between words stays a blank.
    const int plain = int(CollapsePlainRun(text + read, size_t(length - read), text + write));
    read += plain;
    write += plain;
    if (read >= length || text[read] == '\0') break;
    // A byte that stopped the plain run without being whitespace is copied unchanged; this step
    // also guarantees progress when the plain run is empty.
    if (!IsWhitespace(text[read])) {
      text[write++] = text[read++];
      continue;
    }
    WhitespaceRun run;
    for (; read < length && IsWhitespace(text[read]); ++read) run.Add(text[read]);
    write = run.Close(text, write);
  }
  text[write] = '\0';
  return write;
}

// Each run of set bytes becomes one replacement, also at the ends: ",a,,b" with set "," and ';'
// gives ";a;b".
int CollapseCharsOf(char* text, const char* set, char replacement) {
  if (text == nullptr) return 0;
  char* write = text;
  for (const char* read = text; *read != '\0';) {
    if (!InSet(*read, set)) {
      *write++ = *read++;
      continue;
    }
    while (InSet(*read, set)) read++;
    *write++ = replacement;
  }
  *write = '\0';
  return int(write - text);
}

char* ToLowerN(int length, char* buffer) {
  for (int i = 0; buffer != nullptr && i < length; i++) buffer[i] = Lower(buffer[i]);
  return buffer;
}

char* ToUpperN(int length, char* buffer) {
  for (int i = 0; buffer != nullptr && i < length; i++) buffer[i] = Upper(buffer[i]);
  return buffer;
}

int StrLower(char* text) {
  if (text == nullptr) return 0;
  char* p = text;
  for (; *p != '\0'; p++) *p = Lower(*p);
  return int(p - text);
}

char* StrUpper(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; p++) *p = Upper(*p);
  return text;
}

char* Capitalise(char* text, bool lowerRest) {
  if (text == nullptr || *text == '\0') return text;
  text[0] = Upper(text[0]);
  if (lowerRest) StrLower(text + 1);
  return text;
}

// Each backspace removes the last byte kept so far, or nothing at the start: "ab\bc" becomes "ac".
int ApplyBackspaces(int length, char* buffer) {
  if (buffer == nullptr || length <= 0) return 0;
  int write = 0;
  for (int read = 0; read < length; read++) {
    if (buffer[read] == '\b') {
      if (write > 0) write--;
    } else {
      buffer[write++] = buffer[read];
    }
  }
  buffer[write] = '\0';
  return write;
}

char* ResolveDotSegments(char* text) {
  if (text == nullptr) return text;
  // Searches again from the start after each removal, since joining the two sides can form a new
  // match. Every pass removes at least four bytes, so the loop ends.
  for (char* hit; (hit = std::strstr(text, "/../")) != nullptr;) {
    char* slash = hit;
    while (slash > text && slash[-1] != '/') slash--;
    if (slash > text) {
      // "a/b/../c": remove "/b/.." from the slash before the segment
      std::memmove(slash - 1, hit + 3, std::strlen(hit + 3) + 1);
    } else {
      // "b/../c" at the start: remove "b/../"
      std::memmove(text, hit + 4, std::strlen(hit + 4) + 1);
    }
  }
  return DeleteAtEachMatch(text, 2, "./");
}

// Looks for the last dot before the last '#', so "page.html#top" gives "html". Returns nullptr if
// there is no such extension or it is longer than seven bytes. The caller frees the result.
char* GetUrlExtension(const char* text) {
  if (text == nullptr) return nullptr;
  const char* dot = std::strrchr(text, '.');
  const char* hash = std::strrchr(text, '#');
  const char* end = hash != nullptr ? hash : text + std::strlen(text);
  if (dot == nullptr || dot >= end || end - dot > 8) return nullptr;
  size_t n = size_t(end - dot - 1);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, dot + 1, n);
  out[n] = '\0';
  return out;
}

int ParseBool(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  // A text that starts with a letter ("true", "false") has no number to read.
  const char first = char(text[0] | 0x20);
  if (!(first >= 'a' && first <= 'z') && std::strtol(text, nullptr, 10) != 0) return 1;
  char head[12] = {};
  for (int i = 0; i < 11 && text[i] != '\0'; i++) head[i] = Lower(text[i]);
  if (head[0] == 'y') return 1;
  // These are prefix tests, so "only" counts as true as well; text with a nonzero leading number
  // has already returned 1.
  if (std::strncmp(head, "true", 4) == 0 || std::strncmp(head, "on", 2) == 0) return 1;
  return 0;
}

int ParseIntWithCommas(const char* text) {
  if (text == nullptr) return 0;
  bool negative = *text == '-';
  if (negative) text++;
  long long value = 0;
  for (; IsDigit(*text) || *text == ','; text++) {
    if (*text == ',') continue;
    // Digits stop being added once value exceeds INT_MAX, so it stays far below the long long
    // limit while still being large enough for the clamps to apply. The digits of "-2147483648"
    // all fit, giving INT_MIN exactly.
    if (value <= INT_MAX) value = value * 10 + (*text - '0');  // saturates below
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return int(value);
}

// Skips everything before the first digit, a minus sign included, so "abc-12" gives 12.
int ParseFirstInt(const char* text) {
  if (text == nullptr) return 0;
  while (*text != '\0' && !IsDigit(*text)) text++;
  if (*text == '\0') return 0;
  return ParseIntWithCommas(text);
}

// Stops at the first byte that is not a hex digit, the NUL included: "1Fz" gives 31. Eight digits
// fill the 32 bits exactly, so no digit is shifted out.
uint32_t ParseHex8(const char* text) {
  uint32_t value = 0;
  for (int i = 0; text != nullptr && i < 8; i++) {
    char c = text[i];
    int digit;
    if (IsDigit(c))
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    value = (value << 4) | uint32_t(digit);
  }
  return value;
}

// Bits are 1 for letters, 2 for digits and 4 for other bytes. The scan ends once the mask is 3 or
// 6, so the result depends on order: "a1-" gives 3, "a-1" gives 7.
int ClassifyChars(const char* text) {
  int mask = 0;
  for (; text != nullptr && *text != '\0' && mask != 3 && mask != 6; text++) {
    if (IsAsciiLetter(*text))
      mask |= 1;
    else if (IsDigit(*text))
      mask |= 2;
    else
      mask |= 4;
  }
  return mask;
}

// Checks bit patterns only, not the decoded value, and accepts the five and six byte forms.
// Returns 0 for a stray continuation byte or a cut sequence, and 1 for an empty string.
int Utf8SequenceLength(const char* text) {
  if (text == nullptr) return 0;
  unsigned char lead = static_cast<unsigned char>(*text);
  if (lead < 0x80) return 1;
  int n;
  if ((lead & 0xE0) == 0xC0)
    n = 2;
  else if ((lead & 0xF0) == 0xE0)
    n = 3;
  else if ((lead & 0xF8) == 0xF0)
    n = 4;
  else if ((lead & 0xFC) == 0xF8)
    n = 5;
  else if ((lead & 0xFE) == 0xFC)
    n = 6;
  else
    return 0;
  for (int i = 1; i < n; i++) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;  // a NUL ends it too
  }
  return n;
}

char MirroredBracket(char c) {
  switch (c) {
    case '(':
      return ')';
    case ')':
      return '(';
    case '{':
      return '}';
    case '}':
      return '{';
    default:
      return c;
  }
}

// Decides whether ReverseText places this byte on its own or keeps it in a block. A word break
// between two joining neighbours stays in the block, so "3.5" keeps its order; a NUL neighbour,
// used past the end, never joins.
bool IsMirrorBreak(char before, char byte, char after) {
  if (static_cast<unsigned char>(byte) >= 128) return true;
  if (!IsWordBreak(byte)) return false;
  auto joins = [](char c) { return IsDigit(c) || IsAsciiLetter(c) || (IsWordBreak(c) && c != '"'); };
  return !(joins(before) && joins(after));
}

// Walks a copy backwards and overwrites text, reversing the break bytes one by one but keeping
// blocks of ASCII text in reading order. With X and Y as bytes above 127, "XY ab" becomes "ab YX".
// Every byte is written once, so the length and terminator stay valid. If the copy cannot be
// allocated, the text is left unchanged.
char* ReverseText(char* text) {
  if (text == nullptr || *text == '\0') return text;
  size_t n = std::strlen(text);
  char* source = static_cast<char*>(std::malloc(n));
  if (source == nullptr) return text;
  std::memcpy(source, text, n);
  size_t write = 0;
  size_t blockFrom = 0;
  size_t blockTo = 0;  // pending block [blockFrom, blockTo), in reading order
  auto flush = [&] {
    std::memcpy(text + write, source + blockFrom, blockTo - blockFrom);
    write += blockTo - blockFrom;
    blockTo = blockFrom;
  };
  for (size_t i = n; i-- > 0;) {
    if (i == 0) {
      if (blockTo > blockFrom) {  // the first byte joins the pending block
        blockFrom = 0;
        flush();
      } else {
        text[write++] = MirroredBracket(source[0]);
      }
      break;
    }
    char after = i + 1 < n ? source[i + 1] : '\0';
    if (IsMirrorBreak(source[i - 1], source[i], after)) {
      if (blockTo > blockFrom) flush();
      text[write++] = MirroredBracket(source[i]);
    } else {
      // Equal block ends mean no block is pending, so this byte becomes the block's last; later
      // bytes only move blockFrom down.
      if (blockTo == blockFrom) blockTo = i + 1;
      blockFrom = i;
    }
  }
  std::free(source);
  return text;
}

// The destination needs maximum + 1 bytes, as the terminator comes after the copied ones. A null
// source gives an empty string.
char* StrCopyMax(char* destination, const char* source, int maximum) {
  if (destination == nullptr) return destination;
  int i = 0;
  for (; source != nullptr && i < maximum && source[i] != '\0'; i++) destination[i] = source[i];
  destination[i < 0 ? 0 : i] = '\0';
  return destination;
}

// Fills exactly length bytes, so a source of that length or more leaves no terminator.
char* CopyPadded(char* destination, const char* source, int length) {
  if (destination == nullptr) return destination;
  int i = 0;
  for (; source != nullptr && i < length && source[i] != '\0'; i++) destination[i] = source[i];
  for (; i < length; i++) destination[i] = '\0';
  return destination;
}

// The caller frees the block. The terminator is not XORed, and result bytes equal to key turn into
// NUL, so keep the length alongside it.
char* XorCopy(int length, const char* bytes, char key) {
  if (length < 0) length = 0;
  char* block = static_cast<char*>(std::malloc(size_t(length) + 32));
  if (block == nullptr) return nullptr;
  for (int i = 0; i < length; i++) block[i] = char(bytes[i] ^ key);
  block[length] = '\0';
  return block;
}

int CStrBuf::Trim() {
  if (data == nullptr || length <= 0) return length;
  length = TrimWhitespaceN(length, data);
  return length;
}

int CStrBuf::TrimCharsOf(const char* set) {
  if (data != nullptr && length > 0) length = TrimCharsOfN(length, data, set);
  return length;
}

int CStrBuf::CutAtLastOf(const char* set) {
  if (data == nullptr) return length;
  CutAtCharOf(data, set, 3);
  // The cut works on text up to the first NUL, so the length is measured again, even if nothing
  // matched.
  length = int(std::strlen(data));
  return length;
}

const char* CStrBuf::TruncateAtFirstOf(const char* set) {
  for (int i = 0; data != nullptr && i < length; i++) {
    if (InSet(data[i], set)) {
      length = i;
      data[length] = '\0';
      // The matched byte is now the terminator, so the result marks where the cut fell and reads
      // as an empty string.
      return data + i;
    }
  }
  return nullptr;
}

const char* CStrBuf::TruncateAtLastOf(const char* set) {
  for (int i = length - 1; data != nullptr && i >= 0; i--) {
    if (InSet(data[i], set)) {
      length = i;
      data[length] = '\0';
      return data + i;
    }
  }
  return nullptr;
}

int CStrBuf::CollapseCharsOf(const char* set, char replacement) {
  // The qualifier is needed: the member of the same name would otherwise hide the free function.
  if (data != nullptr && length > 0) length = vireloft::CollapseCharsOf(data, set, replacement);
  return length;
}

bool CStrBuf::StripPrefix(int prefixLength, const char* prefix, bool repeat) {
  if (data == nullptr || prefix == nullptr || prefixLength <= 0) return false;
  bool stripped;
  // With repeat, prefix "ab" reduces "ababc" to "c". A positive prefixLength makes each pass
  // shorten the text, so the loop ends.
  do {
    stripped = length >= prefixLength && EqualNoCase(data, prefix, prefixLength);
    if (stripped) {
      std::memmove(data, data + prefixLength, size_t(length - prefixLength));
      length -= prefixLength;
      data[length] = '\0';
    }
  } while (repeat && stripped);
  return stripped;
}

int CStrBuf::ClampTo7Bit() {
  for (int i = 0; data != nullptr && i < length && data[i] != '\0'; i++) {
    if (static_cast<unsigned char>(data[i]) >= 128) data[i] = 127;
  }
  return length;
}

// Replaces byte for byte, so the length never changes. Separators are replaced even with path set,
// and a dot only when both flags are set.
int CStrBuf::MakeFileNameSafe(bool narrow, bool path) {
  for (int i = 0; data != nullptr && i < length; i++) {
    char c = data[i];
    unsigned char u = static_cast<unsigned char>(c);
    // This test comes before the control byte range, so tabs and line ends become '_' and not '0'.
    if (InSet(c, path ? kUnsafeInPath : kUnsafeInName) || (path && narrow && c == '.') || u > 127) {
      data[i] = '_';
    } else if (u >= 1 && u <= 31) {
      data[i] = '0';
    }
  }
  return length;
}

// Puts one separator at the join: "dir" or "dir/" plus "file" or "/file" gives "dir/file". An
// empty buffer also gets one in front, so "file" alone becomes "/file".
int CStrBuf::AppendPathPart(int partLength, const char* part, bool trailingSeparator, char separator) {
  if (part != nullptr && partLength > 0) {
    bool endsWithSeparator = length > 0 && data[length - 1] == separator;
    bool beginsWithSeparator = part[0] == separator;
    if (!endsWithSeparator) {
      if (!beginsWithSeparator) AppendChar(separator);
      AppendBytes(partLength, part);
    } else if (beginsWithSeparator) {
      AppendBytes(partLength - 1, part + 1);
    } else {
      AppendBytes(partLength, part);
    }
  }
  if (trailingSeparator && LastChar() != separator) AppendChar(separator);
  return length;
}

int CStrBuf::KeepWordsPerLine() {
  if (data == nullptr) return length;
  int write = 0;
  bool inRun = false;
  for (int read = 0; read < length; read++) {
    char c = data[read];
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= '1' && u <= 'y') || IsWhitespace(c) || InSet(c, kPunctuationBlanks)) {
      data[write++] = c;
      inRun = false;
    } else if (!inRun) {
      // A whole run of dropped bytes leaves a single newline, so write never passes read.
      data[write++] = '\n';
      inRun = true;
    }
  }
  length = write;
  data[length] = '\0';
  return length;
}

int CStrBuf::XorBytes(char key) {
  if (data == nullptr) return length;
  char* block = XorCopy(length, data, key);
  if (block == nullptr) return length;
  // The size passed must match what XorCopy allocates, so the 32 spare bytes have to change in
  // both places together.
  AttachBuffer(length + 32, length, &block);
  return length;
}

int CStrBuf::ParseFlagNames(int count, const char* const* names) const {
  if (data == nullptr || length == 0) return 0;
  if (EqualNoCase(data, "All")) return 0xFFFFFF;
  if (EqualNoCase(data, "None")) return 0;
  if (names == nullptr) return 0;
  CStrBuf copy(*this);
  unsigned int flags = 0;
  char* state = nullptr;
  for (char* piece = NextToken(copy.data, kFlagSeparators, &state); piece != nullptr;
       piece = NextToken(nullptr, kFlagSeparators, &state)) {
    // Name i sets bit i + 1, leaving bit 0 unused, and the limit keeps the sign bit clear. With
    // names A, B, C, the text "A+C" gives 2 | 8 = 10; unknown pieces add nothing.
    for (int i = 0; i < count && i + 1 < 31; i++) {
      if (names[i] != nullptr && EqualNoCase(piece, names[i])) flags |= 1u << (i + 1);
    }
  }
  return int(flags);
}

// Returns the first matching index, but 0 also means no match, so entry 0 works as the default.
int CStrBuf::FindInNames(int count, const char* const* names) const {
  if (data == nullptr || length == 0 || names == nullptr) return 0;
  for (int i = 0; i < count; i++) {
    if (names[i] != nullptr && EqualNoCase(data, names[i])) return i;
  }
  return 0;
}

}  // namespace vireloft
