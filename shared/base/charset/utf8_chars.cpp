/*
 * Walks, classifies, changes and repairs UTF-8 text, and reads UTF-16 into it. Two kinds of
 * stepping live side by side: Utf8CharLength takes NUL-terminated text, tolerates malformed bytes
 * and steps at most three bytes, while Utf8SequenceAt takes a byte count and accepts strict UTF-8
 * up to four bytes, returning 0 for the rest. Counting, searching, letter tests and line reversal
 * use the first; validation, decoding and the windows-1252 repair use the second. Character codes
 * also come in two forms: code points for the case and letter tests, and raw bytes packed into a
 * number for searching.
 */
#include "shared/base/charset/utf8_chars.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/base/charset/charset_table.h"
#include "shared/base/text/cleanup.h"

namespace vireloft {
namespace {

uint8_t Byte(const char* p) { return static_cast<uint8_t>(*p); }

// Goes by the lead byte alone. A stray continuation byte (80 to BF) counts as one byte so that a
// walk keeps moving, and the result is at most 3.
int LeadLength(uint8_t lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : 3; }

// The code point of the character at p (read over at most its own bytes).
uint32_t CodePointAt(const char* p, int* length) {
  int n = Utf8CharLength(p);
  *length = n;
  if (n == 0) return 0;
  uint8_t b0 = Byte(p);
  if (n == 1) return b0;
  if (n == 2) return ((b0 & 0x1Fu) << 6) | (Byte(p + 1) & 0x3Fu);
  return ((b0 & 0x0Fu) << 12) | ((Byte(p + 1) & 0x3Fu) << 6) | (Byte(p + 2) & 0x3Fu);
}

// Packs the raw bytes into a number, first byte highest: é (C3 A9) gives 0xC3A9, not the code
// point 0xE9. At the terminator the result is 0.
uint32_t CodeAtPointer(const char* p) {
  int n = Utf8CharLength(p);
  uint32_t code = 0;
  for (int i = 0; i < n; ++i) code = (code << 8) | Byte(p + i);
  return code;
}

bool InRanges(uint32_t c, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  for (const auto& [first, last] : ranges) {
    if (c >= first && c <= last) return true;
  }
  return false;
}

// The encoded length picks the test: ASCII capitals for 1, fullwidth A to Z for 3, and for 2 the
// Latin, Greek and Cyrillic lists below.
bool IsUpperCodePoint(uint32_t c, int length) {
  if (length == 1) return c >= 'A' && c <= 'Z';
  if (length == 3) return c >= 0xFF21 && c <= 0xFF3A;
  static const uint16_t kSingles[] = {
      0x0100, 0x0102, 0x0104, 0x0106, 0x010C, 0x010E, 0x0110, 0x0112, 0x0116, 0x0118, 0x011A, 0x011E,
      0x0122, 0x012A, 0x012E, 0x0130, 0x0136, 0x0139, 0x013B, 0x013D, 0x0141, 0x0143, 0x0145, 0x0147,
      0x014C, 0x0150, 0x0152, 0x0154, 0x0158, 0x015A, 0x015E, 0x0160, 0x0162, 0x0164, 0x016A, 0x016E,
      0x0170, 0x0172, 0x0178, 0x0179, 0x017B, 0x017D, 0x01A0, 0x01AF, 0x0386, 0x038C};
  for (uint16_t s : kSingles) {
    if (c == s) return true;
  }
  return InRanges(c, {{0x00C0, 0x00D6},
                      {0x00D8, 0x00DF},
                      {0x0388, 0x038A},
                      {0x038E, 0x038F},
                      {0x0391, 0x03A1},
                      {0x03A3, 0x03A9},
                      {0x0410, 0x042F}});
}

uint32_t UpperOf(uint32_t c, int length) {
  if (length == 1) return static_cast<uint32_t>(std::toupper(static_cast<int>(c)));
  if (length == 3) return (c >= 0xFF41 && c <= 0xFF5A) ? c - 0x20 : c;
  // In this range the capital lies 32 below. F7 is left out because it is the division sign, and
  // 32 below it is the multiplication sign, D7.
  if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) return c - 32;
  if (c == 0x00FF) return 0x0178;
  if (c >= 0x03B1 && c <= 0x03BF) return c - 32;
  // Final sigma, 03C2, has no capital 32 below it; kPairs sends it to 03A3, the capital of the
  // ordinary sigma.
  if (c >= 0x03C0 && c <= 0x03C9 && c != 0x03C2) return c - 32;
  if (c >= 0x0430 && c <= 0x044F) return c - 32;
  static const uint16_t kPairs[][2] = {
      {0x0101, 0x0100}, {0x0103, 0x0102}, {0x0105, 0x0104}, {0x0107, 0x0106}, {0x010D, 0x010C},
      {0x010F, 0x010E}, {0x0111, 0x0110}, {0x0113, 0x0112}, {0x0117, 0x0116}, {0x0119, 0x0118},
      {0x011B, 0x011A}, {0x011F, 0x011E}, {0x0123, 0x0122}, {0x012B, 0x012A}, {0x012F, 0x012E},
      {0x0131, 0x0049}, {0x0137, 0x0136}, {0x013A, 0x0139}, {0x013C, 0x013B}, {0x013E, 0x013D},
      {0x0142, 0x0141}, {0x0144, 0x0143}, {0x0146, 0x0145}, {0x0148, 0x0147}, {0x014D, 0x014C},
      {0x0151, 0x0150}, {0x0153, 0x0152}, {0x0155, 0x0154}, {0x0159, 0x0158}, {0x015B, 0x015A},
      {0x015F, 0x015E}, {0x0161, 0x0160}, {0x0163, 0x0162}, {0x0165, 0x0164}, {0x016B, 0x016A},
      {0x016F, 0x016E}, {0x0171, 0x0170}, {0x0173, 0x0172}, {0x017A, 0x0179}, {0x017C, 0x017B},
      {0x017E, 0x017D}, {0x01A1, 0x01A0}, {0x01B0, 0x01AF}, {0x03AC, 0x0386}, {0x03AD, 0x0388},
      {0x03AE, 0x0389}, {0x03AF, 0x038A}, {0x03C2, 0x03A3}, {0x03CC, 0x038C}, {0x03CD, 0x038E},
      {0x03CE, 0x038F}};
  for (const auto& pair : kPairs) {
    if (c == pair[0]) return pair[1];
  }
  return c;
}

int EncodeCodePoint(char* out, uint32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (c >> 12));
  out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (c & 0x3F));
  return 3;
}

// Reverses one line of n bytes character by character into out.
void ReverseLineUtf8(const char* line, int n, CStrBuf* out) {
  // Starts of the characters, in reading order.
  std::string scratch(line, static_cast<size_t>(n));
  // The copy ends in a NUL at n, where Utf8CharLength stops; on the original line a cut character
  // could reach into the following line.
  const char* text = scratch.c_str();
  std::basic_string<int> starts;
  for (int i = 0; i < n;) {
    starts.push_back(i);
    int step = Utf8CharLength(text + i);
    // A NUL inside the line has length 0; stepping one byte keeps the loop from standing still.
    i += step > 0 ? step : 1;
  }
  int runFrom = -1;
  int runTo = -1;
  auto flush = [&] {
    if (runFrom >= 0) out->AppendBytes(runTo - runFrom, text + runFrom);
    runFrom = runTo = -1;
  };
  // Goes from the last character to the first. Characters that stand alone are written at once,
  // while neighbouring plain ASCII characters are gathered into a run from runFrom to runTo, which
  // flush writes in reading order. So "abé" becomes "éab" as long as a and b are no breaks.
  for (size_t k = starts.size(); k-- > 0;) {
    int from = starts[k];
    int to = k + 1 < starts.size() ? starts[k + 1] : n;
    char first = text[from];
    char before = from > 0 ? text[from - 1] : '\0';
    char after = to < n ? text[to] : '\0';
    bool alone =
        to - from > 1 || Byte(&first) >= 0x80 || IsWordBreak(first) || IsMirrorBreak(before, first, after);
    if (alone) {
      flush();
      if (to - from == 1) {
        out->AppendChar(MirroredBracket(first));
      } else {
        out->AppendBytes(to - from, text + from);
      }
    } else {
      if (runFrom < 0) runTo = to;
      runFrom = from;
    }
  }
  flush();
}

// Appends the line reversed byte by byte.
void ReverseLineBytes(const char* line, int n, CStrBuf* out) {
  std::string scratch(line, static_cast<size_t>(n));
  ReverseText(scratch.data());
  out->AppendBytes(static_cast<int>(std::strlen(scratch.c_str())), scratch.c_str());
}

char TransliteratedByte(uint8_t b) {
  if (std::isalnum(b) != 0 && b < 0x80) return static_cast<char>(b);
  // strchr also finds the terminator, so a zero byte would match without the second test.
  if (std::strchr("+-.=_", b) != nullptr && b != 0) return static_cast<char>(b);
  auto in = [b](std::initializer_list<int> set) {
    for (int s : set) {
      if (s == b) return true;
    }
    return false;
  };
  auto between = [b](int first, int last) { return b >= first && b <= last; };
  // From here on bytes are read as windows-1252, and accented letters of either case become one
  // small ASCII letter: 0xC9 and 0xE9 both give 'e'. Bytes without a match become '_'.
  if (b == 0x83) return 'f';
  if (in({0x8A, 0x9A, 0xDF})) return 's';
  if (in({0x8C, 0x9C, 0xD8, 0xF0, 0xF8}) || between(0xD2, 0xD6) || between(0xF2, 0xF6)) return 'o';
  if (in({0x8E, 0x8F, 0x9E})) return 'z';
  if (in({0x9F, 0xDD, 0xFD, 0xFF})) return 'y';
  if (b == 0xA1 || between(0xCC, 0xCF) || between(0xEC, 0xEF)) return 'i';
  if (in({0xA2, 0xC7, 0xE7})) return 'c';
  if (b == 0xAE) return 'r';
  if (b == 0xB5 || between(0xD9, 0xDC) || between(0xF9, 0xFC)) return 'u';
  if (between(0xC0, 0xC6) || between(0xE0, 0xE6)) return 'a';
  if (between(0xC8, 0xCB) || between(0xE8, 0xEB)) return 'e';
  if (b == 0xD0) return 'd';
  if (b == 0xD1 || b == 0xF1) return 'n';
  if (b == 0xD7) return 'x';
  if (b == 0xDE || b == 0xFE) return 'p';
  return '_';
}

}  // namespace

int Utf8CharLength(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  int n = LeadLength(Byte(text));
  // A character cut off by the end of the text has the length of what is there, so callers can't
  // step past the terminator.
  for (int i = 1; i < n; ++i) {
    if (text[i] == '\0') return i;
  }
  return n;
}

int Utf8CharCount(const char* text) {
  int count = 0;
  for (const char* p = text; p != nullptr && *p != '\0'; p += Utf8CharLength(p)) ++count;
  return count;
}

int Utf8ByteOffset(const char* text, int n) {
  if (text == nullptr) return 0;
  const char* p = text;
  for (int i = 0; i < n && *p != '\0'; ++i) p += Utf8CharLength(p);
  return static_cast<int>(p - text);
}

int Utf8BytesBack(const char* start, const char* position, int n) {
  if (start == nullptr || position == nullptr || n < 1 || position <= start) return 0;
  const char* p = position;
  // Each pass goes back one byte, then further while Utf8SequenceLength reports 0, and stops at
  // start. The result is the distance covered, which is shorter than asked when the text begins
  // sooner.
  for (int i = 0; i < n && p > start; ++i) {
    --p;
    while (p > start && *p != '\0' && Utf8SequenceLength(p) == 0) --p;
  }
  return static_cast<int>(position - p);
}

uint32_t Utf8CodeAt(const char* text, int n) {
  if (text == nullptr) return 0;
  return CodeAtPointer(text + Utf8ByteOffset(text, n));
}

uint32_t Utf8CodeBack(const char* start, const char* position, int n) {
  if (position == nullptr) return 0;
  return CodeAtPointer(position - Utf8BytesBack(start, position, n));
}

const char* FindUtf8Char(const char* text, const char* character) {
  if (text == nullptr) return nullptr;
  // An empty character is found at the end of the text, as strchr does for '\0'.
  if (character == nullptr || *character == '\0') return text + std::strlen(text);
  uint32_t wanted = CodeAtPointer(character);
  for (const char* p = text; *p != '\0'; p += Utf8CharLength(p)) {
    if (CodeAtPointer(p) == wanted) return p;
  }
  return nullptr;
}

// Inverse of CodeAtPointer. The size of the number gives the byte count: 0xE282AC writes E2 82 AC,
// the euro sign, and returns 3. Zero writes nothing, and no terminator is added.
int WriteUtf8Packed(char* out, uint32_t code) {
  if (code >= 0xFFFF) {
    out[0] = static_cast<char>(code >> 16);
    out[1] = static_cast<char>(code >> 8);
    out[2] = static_cast<char>(code);
    return 3;
  }
  if (code >= 255) {
    out[0] = static_cast<char>(code >> 8);
    out[1] = static_cast<char>(code);
    return 2;
  }
  if (code >= 1) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  return 0;
}

int IsUpperUtf8(const char* character) {
  if (character == nullptr || *character == '\0') return 0;
  int n = 0;
  uint32_t c = CodePointAt(character, &n);
  return IsUpperCodePoint(c, n) ? 1 : 0;
}

int IsOtherLetterUtf8(const char* character) {
  if (character == nullptr || *character == '\0') return 0;
  int n = 0;
  uint32_t c = CodePointAt(character, &n);
  if (n == 1) return c >= 'a' && c <= 'z';
  // Capitals leave first, so a multi-byte character can't count as both kinds. What follows treats
  // it as a letter unless it is listed as excluded, so scripts without case, such as kanji, count
  // as letters.
  if (IsUpperCodePoint(c, n)) return 0;
  if (n == 2) {
    bool excluded = c == 0x0081 || c == 0x008D || c == 0x00A4 || c == 0x00A6 || c == 0x00D7 || c == 0x0192 ||
                    c == 0x02C6 ||
                    InRanges(c, {{0x008F, 0x0090}, {0x009D, 0x009D}, {0x00A0, 0x00A1}, {0x00AC, 0x00BF}});
    return excluded ? 0 : 1;
  }
  bool excluded = c == 0x30FB || InRanges(c, {{0x2010, 0x266F},
                                              {0x3000, 0x303F},
                                              {0x309B, 0x309E},
                                              {0x30FD, 0x30FE},
                                              {0x3220, 0x33D5},
                                              {0xE525, 0xE80F},
                                              {0xFE30, 0xFE6B},
                                              {0xFF01, 0xFF0F},
                                              {0xFF1A, 0xFF20},
                                              {0xFF3B, 0xFF3F},
                                              {0xFF5B, 0xFF5E},
                                              {0xFFE0, 0xFFE5}});
  return excluded ? 0 : 1;
}

int IsLetterUtf8(const char* character) {
  return IsUpperUtf8(character) || IsOtherLetterUtf8(character) ? 1 : 0;
}

int IsDigitUtf8(const char* character) {
  if (character == nullptr || *character == '\0') return 0;
  int n = 0;
  uint32_t c = CodePointAt(character, &n);
  if (n == 1) return c >= '0' && c <= '9';
  return n == 3 && c >= 0xFF10 && c <= 0xFF19 ? 1 : 0;
}

int IsAlnumUtf8(const char* character) { return IsDigitUtf8(character) || IsLetterUtf8(character) ? 1 : 0; }

// Tells how a halfwidth kana combines with the mark after it: 1 for the voiced mark FF9E, 2 for
// the semi-voiced FF9F, 3 for a kana taken by itself, 0 for anything else. FF76 (ka) before FF9E
// gives 1, FF8A (ha) before FF9F gives 2, and FF71 (a) gives 3 whatever follows.
int HalfwidthKanaVoicing(const char* character) {
  if (character == nullptr || *character == '\0') return 0;
  int n = 0;
  uint32_t c = CodePointAt(character, &n);
  if (n != 3) return 0;
  int m = 0;
  uint32_t next = CodePointAt(character + n, &m);
  if (m != 3) next = 0;
  if (InRanges(c, {{0xFF66, 0xFF6F},
                   {0xFF71, 0xFF72},
                   {0xFF74, 0xFF75},
                   {0xFF81, 0xFF81},
                   {0xFF85, 0xFF89},
                   {0xFF8F, 0xFF9D}})) {
    return 3;
  }
  if (InRanges(c, {{0xFF73, 0xFF73}, {0xFF76, 0xFF80}, {0xFF82, 0xFF84}})) return next == 0xFF9E ? 1 : 3;
  if (InRanges(c, {{0xFF8A, 0xFF8E}})) return next == 0xFF9E ? 1 : next == 0xFF9F ? 2 : 3;
  return 0;
}

int ToUpperUtf8Char(char* out, const char* character) {
  if (character == nullptr || *character == '\0') return 0;
  int n = 0;
  uint32_t c = CodePointAt(character, &n);
  if (n == 3 && !(c >= 0xFF41 && c <= 0xFF5A)) {
    std::memcpy(out, character, 3);  // written back unchanged
    return 3;
  }
  uint32_t upper = UpperOf(c, n);
  if (upper == c) {
    std::memcpy(out, character, n);
    return n;
  }
  // The capital can be shorter: ı (two bytes) becomes I (one byte), so the return value counts the
  // bytes written to out, not those read.
  return EncodeCodePoint(out, upper);
}

int ToUpperUtf8(char* out, const char* text) {
  if (out == nullptr) return 0;
  char* w = out;
  for (const char* p = text; p != nullptr && *p != '\0'; p += Utf8CharLength(p)) w += ToUpperUtf8Char(w, p);
  *w = '\0';
  return 1;
}

int ReverseVisualLine(const CStrBuf* in, CStrBuf* out) {
  if (in == nullptr || out == nullptr) return -1;
  ReverseLineUtf8(in->c_str(), in->length, out);
  return 0;
}

int ReverseVisualText(const char* text, CStrBuf* out, int mode) {
  if (text == nullptr || out == nullptr) return -1;
  const char* p = text;
  while (*p != '\0') {
    const char* lf = std::strchr(p, '\n');
    int n = lf != nullptr ? static_cast<int>(lf - p) + 1 : static_cast<int>(std::strlen(p));
    if (n == 1 && *p == '\n') {
      out->AppendChar('\n');
    } else if (mode == 2) {
      ReverseLineUtf8(p, n, out);
    } else {
      ReverseLineBytes(p, n, out);
    }
    p += n;
  }
  return 0;
}

void TransliterateFileName(const char* text, CStrBuf* out) {
  if (out == nullptr) return;
  // Cleared before the test, so a null or empty name leaves out empty.
  out->Empty();
  if (text == nullptr || *text == '\0') return;
  out->Set(text);
  out->Trim();
  out->Unquote();
  // Trim and Unquote have to run before this loop, which would turn spaces and quote marks into
  // '_'. One byte gives one byte, so the length stays and the change is made in place.
  for (int i = 0; i < out->length; ++i) out->data[i] = TransliteratedByte(static_cast<uint8_t>(out->data[i]));
  ToLowerN(out->length, out->data);
}

int Utf8SequenceAt(const char* text, int avail) {
  if (avail <= 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  int count = 0;
  // Narrowed below for four leads: E0 and F0 to refuse overlong forms, ED to refuse the surrogates
  // D800 to DFFF, F4 to refuse values above 10FFFF. C0, C1 and F5 upwards are refused as leads.
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by avail is refused before the missing bytes are read: E2 82 with avail 2
  // gives 0.
  if (avail <= count || p[1] < low || p[1] > high) return 0;
  for (int k = 2; k <= count; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return count + 1;
}

int Utf8CodePointAt(const char* text, int avail, uint32_t* code) {
  const int length = Utf8SequenceAt(text, avail);
  if (length == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  // The mask strips the length bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For E2 82 AC the
  // value starts as 2, then becomes 0x82 and 0x20AC.
  uint32_t value = length == 1 ? p[0] : p[0] & (0x7Fu >> length);
  for (int k = 1; k < length; ++k) value = (value << 6) | (p[k] & 0x3Fu);
  *code = value;
  return length;
}

bool IsValidUtf8(int length, const char* text) {
  for (int i = 0; i < length;) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const int n = Utf8SequenceAt(text + i, length - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Makes room for extra more bytes after the text; false when out of memory.
bool ReserveAfterText(CStrBuf& out, int64_t extra) {
  // Counts in 64 bits so that the sum can't overflow before the check; the 1 is for the
  // terminator.
  int64_t needed = int64_t(out.length) + extra + 1;
  if (needed > INT32_MAX) return false;
  return needed <= out.capacity || out.SetCapacity(int(needed)) >= needed;
}

}  // namespace

Utf16Order DetectUtf16(const char* text, int length, int* markBytes) {
  *markBytes = 0;
  if (text == nullptr || length < 2) return Utf16Order::kNone;
  auto b0 = static_cast<unsigned char>(text[0]);
  auto b1 = static_cast<unsigned char>(text[1]);
  if (b0 == 0xFF && b1 == 0xFE) {
    *markBytes = 2;
    return Utf16Order::kLittleEndian;
  }
  if (b0 == 0xFE && b1 == 0xFF) {
    *markBytes = 2;
    return Utf16Order::kBigEndian;
  }
  // Without a mark, guesses from the first unit: a zero byte beside an ASCII byte shows which half
  // is high. 00 41 is big-endian, 41 00 little-endian. markBytes stays 0, as there is nothing to
  // skip.
  if (b0 == 0 && b1 != 0 && b1 < 0x80) return Utf16Order::kBigEndian;
  if (b1 == 0 && b0 != 0 && b0 < 0x80) return Utf16Order::kLittleEndian;
  return Utf16Order::kNone;
}

bool AppendUtf16AsUtf8(const char* text, int length, Utf16Order order, CStrBuf& out) {
  if (length <= 0 || order == Utf16Order::kNone) return true;
  // Each unit gives at most three bytes; a pair of two units four.
  if (!ReserveAfterText(out, int64_t(length / 2) * 3)) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const bool big = order == Utf16Order::kBigEndian;
  auto unitAt = [&](int i) -> uint32_t {
    return big ? (uint32_t(in[i]) << 8) | in[i + 1] : (uint32_t(in[i + 1]) << 8) | in[i];
  };
  char* to = out.data + out.length;
  const int units = length / 2;
  for (int u = 0; u < units; ++u) {
    uint32_t unit = unitAt(2 * u);
    if (unit >= 0xD800 && unit <= 0xDBFF && u + 1 < units) {
      uint32_t low = unitAt(2 * (u + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Joins a surrogate pair: in hex, D83D DE00 gives 10000 + F400 + 200 = 1F600, four bytes
        // within the six reserved.
        to += WriteUtf8Char(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), to);
        ++u;
        continue;
      }
    }
    // A surrogate without its partner has no UTF-8 form, so the replacement character stands in.
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    to += WriteUtf8Char(unit, to);
  }
  out.length = int(to - out.data);
  out.data[out.length] = '\0';
  return true;
}

// Keeps what is valid UTF-8 and reads the rest as windows-1252. Valid text returns 0 before memory
// is requested; -1 means no room, with text unchanged; otherwise the result is the number of bytes
// replaced. The bytes 41 E9 42 become 41 C3 A9 42 and the result is 1. Bytes before from are
// copied without a check.
int RepairUtf8AsWindows1252(CStrBuf& text, int from) {
  if (text.data == nullptr || from < 0 || from >= text.length) return 0;
  const CodePageTable& table = *CharsetTable[kCharsetWindows1252].table;
  const char* in = text.data;
  const int n = text.length;
  // The first bad byte, and whether there is any.
  int i = from;
  int size = 0;
  while (i < n && (size = Utf8SequenceAt(in + i, n - i)) > 0) i += size;
  if (i >= n) return 0;
  // Each byte read from windows-1252 takes at most three bytes.
  const int64_t room = int64_t(n) * 3 + 1;
  CStrBuf out;
  if (room > INT32_MAX || out.SetCapacity(int(room)) < room) return -1;
  std::memcpy(out.data, in, size_t(i));
  char* to = out.data + i;
  int repaired = 0;
  while (i < n) {
    size = Utf8SequenceAt(in + i, n - i);
    if (size > 0) {
      std::memcpy(to, in + i, size_t(size));
      to += size;
      i += size;
      continue;
    }
    to += WriteUtf8Char(table[static_cast<unsigned char>(in[i])], to);
    ++repaired;
    // Moves on by one byte, so a valid character right behind a bad byte is still recognised.
    ++i;
  }
  out.length = int(to - out.data);
  out.data[out.length] = '\0';
  text.TakeFrom(out);
  return repaired;
}

}  // namespace vireloft
