/*
 * Converts byte strings to and from the forms that mail, URLs and markup use: Base64, percent
 * escapes, quoted-printable, character references, quoted strings and CR LF line ends. Functions
 * whose result can outgrow the input build it in a malloc'ed block owned by the caller, while the
 * decoders for escapes and references rewrite the caller's buffer in place. The CStrBuf members
 * run these functions on their own text and take a new block over as their buffer. AppendEncoded
 * differs in that it appends to its string piece by piece, and DecodeEncodedWords combines the
 * Base64 and quoted-printable decoders to read mail header words.
 */
#include "shared/base/text/encodings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/base/text/search.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 51 bytes are 17 groups of 3, which become 17 * 4 = 68 characters. The value must stay a multiple
// of 3: otherwise a line in the middle would end in '=' padding, where Base64DecodeEx stops.
constexpr int kBase64LineBytes = 51;  // 68 characters a line
constexpr char kUpperHex[] = "0123456789ABCDEF";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Takes over a malloc'ed block as the string's buffer.
void Adopt(CStrBuf& s, char* block, int newLength, int newCapacity) {
  // The callers build block from s.data, so the old buffer can only go now that the conversion is
  // over. Pointers into the old text are dead afterwards. newCapacity may be less than the block
  // holds, but must not be more.
  std::free(s.data);
  s.data = block;
  s.length = newLength;
  s.capacity = newCapacity;
}

}  // namespace

// --- Base64 ---

namespace {

// Value of every byte: 0-63 in the alphabet, -1 for '=', -2 otherwise. A
// table, since random text makes the comparisons unpredictable.
constexpr std::array<int8_t, 256> MakeBase64Values() {
  std::array<int8_t, 256> values{};
  for (auto& v : values) v = -2;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = int8_t(i);
  // Padding needs a value of its own, because it takes a place in a group of four while the bytes
  // marked -2 are skipped.
  values['='] = -1;
  return values;
}
constexpr auto kBase64Values = MakeBase64Values();

}  // namespace

int Base64CharValue(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

// Returns the text length without the NUL. Empty or null input still yields a block holding an
// empty string; *out is null only when the allocation fails.
int Base64Encode(const char* bytes, int length, char** out, bool lineBreaks) {
  size_t n = (length > 0 && bytes != nullptr) ? size_t(length) : 0;
  // Room for the growth by 4/3 and for a CR LF per line (51 bytes become 70), with 1024 extra for
  // short inputs. The zeroed memory also supplies the terminating NUL, which is not written below.
  char* block = static_cast<char*>(std::calloc(4 * n + 1024, 1));
  *out = block;
  if (block == nullptr || n == 0) return 0;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  char* w = block;
  for (size_t line = 0; line < n; line += kBase64LineBytes) {
    size_t end = std::min(n, line + kBase64LineBytes);
    size_t i = line;
    for (; i + 3 <= end; i += 3) {
      uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
      *w++ = kBase64Alphabet[(v >> 18) & 63];
      *w++ = kBase64Alphabet[(v >> 12) & 63];
      *w++ = kBase64Alphabet[(v >> 6) & 63];
      *w++ = kBase64Alphabet[v & 63];
    }
    if (i < end) {  // one or two bytes left: only ever on the last line
      // Missing bytes count as zero bits. "ab" (0x61, 0x62) gives v = 0x616200, whose first three
      // 6-bit parts 24, 22 and 8 are "YWI"; '=' fills the fourth place.
      uint32_t v = uint32_t(in[i]) << 16;
      if (i + 1 < end) v |= uint32_t(in[i + 1]) << 8;
      *w++ = kBase64Alphabet[(v >> 18) & 63];
      *w++ = kBase64Alphabet[(v >> 12) & 63];
      *w++ = i + 1 < end ? kBase64Alphabet[(v >> 6) & 63] : '=';
      *w++ = '=';
    }
    // The last line gets its CR LF too, so non-empty output ends with a line end when breaks are
    // on.
    if (lineBreaks) {
      *w++ = '\r';
      *w++ = '\n';
    }
  }
  return int(w - block);
}

int Base64DecodeEx(const char* text, char** out, int* consumed) {
  if (consumed != nullptr) *consumed = 0;
  *out = nullptr;
  if (text == nullptr) return 0;
  size_t n = std::strlen(text);
  // Four characters give at most three bytes. The zeroed surplus terminates the result, and *out
  // is a block to free even when nothing could be decoded.
  auto* block = static_cast<unsigned char*>(std::calloc(3 * n / 4 + 100, 1));
  *out = reinterpret_cast<char*>(block);
  if (block == nullptr) return 0;
  size_t w = 0;
  int group[4];
  int k = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = Base64CharValue(text[i]);
    // Line ends, blanks and other foreign bytes take no place in the group, so text broken into
    // lines decodes as one piece.
    if (v == -2) continue;
    group[k++] = v;
    // Only full groups are decoded. One to three characters left over at the end yield nothing:
    // "YWI" without its '=' gives no byte.
    if (k < 4) continue;
    k = 0;
    // '=' in the first or second place is malformed: end without output.
    if (group[0] < 0 || group[1] < 0) break;
    // "YWI=" arrives as 24, 22, 8, -1: 24 * 4 + 1 = 97 is 'a', then 6 * 16 + 2 = 98 is 'b', and
    // the -1 in the last place ends the decoding before a third byte.
    block[w++] = uint8_t((group[0] << 2) | (group[1] >> 4));
    // Set once a group has produced a byte, so it is the offset just behind the last group used;
    // whatever follows the padding is not counted.
    if (consumed != nullptr) *consumed = int(i + 1);
    if (group[2] < 0) break;
    block[w++] = uint8_t(((group[1] & 15) << 4) | (group[2] >> 2));
    if (group[3] < 0) break;
    block[w++] = uint8_t(((group[2] & 3) << 6) | group[3]);
  }
  return int(w);
}

int Base64Decode(const char* text, char** out) { return Base64DecodeEx(text, out, nullptr); }

// --- URL encoding ---

char* UrlEncode(int length, const char* bytes, int /*flag*/) {
  size_t n = (length > 0 && bytes != nullptr) ? size_t(length) : 0;
  // Each byte takes three characters at worst. Empty or null input gives an empty string, so a
  // null result means that malloc failed.
  char* block = static_cast<char*>(std::malloc(3 * n + 1));
  if (block == nullptr) return nullptr;
  char* w = block;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Only ASCII letters and digits pass. '-', '.' and '/' are escaped too and a blank becomes
    // "%20", so this suits single values, not a whole URL whose separators must survive.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      *w++ = char(c);
    } else {
      *w++ = '%';
      *w++ = kUpperHex[c >> 4];
      *w++ = kUpperHex[c & 15];
    }
  }
  *w = '\0';
  return block;
}

int HexPairValue(char high, char low) {
  int h = HexDigit(high);
  int l = HexDigit(low);
  return (h < 0 || l < 0) ? -1 : h * 16 + l;
}

// Works in place, since the write index never passes the read index. The buffer needs a writable
// byte at bytes[length] for the NUL. "%00" puts a NUL into the text, so callers should use the
// returned length.
int UrlDecodeN(int length, char* bytes, bool plusAsSpace) {
  if (bytes == nullptr) return 0;
  int w = 0;
  for (int r = 0; r < length; ++r) {
    char c = bytes[r];
    // Both digits must lie within length. A cut or malformed escape such as "%4" or "%zz" stays as
    // it is.
    if (c == '%' && r + 2 < length) {
      int v = HexPairValue(bytes[r + 1], bytes[r + 2]);
      if (v >= 0) {
        bytes[w++] = char(v);
        r += 2;
        continue;
      }
    }
    bytes[w++] = (c == '+' && plusAsSpace) ? ' ' : c;
  }
  bytes[w] = '\0';
  return w;
}

int UrlDecode(char* text, bool plusAsSpace) {
  if (text == nullptr) return 0;
  return UrlDecodeN(int(std::strlen(text)), text, plusAsSpace);
}

// --- Quoted-printable ---

namespace {

constexpr int kQpMaxLineLength = 76;  // RFC 2045, without the line end
// BreakLine must always cut off at least one byte. With a maximum of 3, an escape at index 0 would
// move the cut to 0 and the loops calling it would never end; with 4 the lowest cut is 1.
constexpr int kQpMinLineLength = 4;   // room for a byte, an escape and '='
constexpr int kQpBlock = 1024;

constexpr std::array<bool, 256> MakeQpLiteralTable() {
  std::array<bool, 256> literal{};
  literal[' '] = true;
  // The range stops just short of '=' (61), which must be escaped because it starts every escape.
  // BreakLine relies on this: an '=' in the line buffer always begins a three-byte escape.
  for (int c = 37; c <= 60; ++c) literal[c] = true;  // '%' to '<'
  literal['>'] = true;
  literal['?'] = true;
  for (int c = 'A'; c <= 'Z'; ++c) literal[c] = true;
  literal['_'] = true;
  for (int c = 'a'; c <= 'z'; ++c) literal[c] = true;
  return literal;
}
constexpr auto kQpLiteral = MakeQpLiteralTable();

// Encodes line by line: bytes collect in a line buffer that is broken softly
// once it reaches the line length; finished lines go through a fixed output
// block that is appended to the result when full, so memory stays bounded.
class QpEncoder {
 public:
  explicit QpEncoder(int lineLength) : max_(lineLength) {}

  void Put(unsigned char c) {
    if (c == '\r') return;  // line ends are rewritten as CR LF
    if (c == '\n') {
      EndLine(true);
      return;
    }
    if (kQpLiteral[c]) {
      line_[len_++] = char(c);
    } else {
      line_[len_++] = '=';
      line_[len_++] = kUpperHex[c >> 4];
      line_[len_++] = kUpperHex[c & 15];
    }
    while (len_ > max_) BreakLine();
  }

  // Ends the input; returns the text (malloc'ed, may be null) and its length.
  char* Finish(int* outLength) {
    if (len_ > 0) EndLine(false);
    Flush();
    *outLength = result_.length;
    // The buffer is taken out of result_, so that its destructor does not free the text now owned
    // by the caller.
    char* text = result_.data;
    result_.data = nullptr;
    result_.length = result_.capacity = 0;
    return text;
  }

 private:
  // A line that ends: a trailing blank is escaped, the line is broken while
  // it is too long, then written with its line end.
  void EndLine(bool lineEnd) {
    // Quoted-printable does not allow a bare blank at the end of a line. The escape adds two
    // bytes, so it has to come before the length check below.
    if (len_ > 0 && line_[len_ - 1] == ' ') {
      line_[len_ - 1] = '=';
      line_[len_++] = '2';
      line_[len_++] = '0';
    }
    while (len_ >= max_) BreakLine();
    Emit(line_, len_);
    if (lineEnd) Emit("\r\n", 2);
    len_ = 0;
  }

  // Soft break just after the last blank at index max - 2 or less, else at
  // max - 1, moved back so that an escape is never split.
  void BreakLine() {
    int pos = -1;
    // The cut falls at max - 1 at the latest, which leaves room for the '=' of the soft break
    // within max.
    for (int i = std::min(len_ - 1, max_ - 2); i >= 0; --i) {
      if (line_[i] == ' ') {
        pos = i + 1;
        break;
      }
    }
    if (pos < 0) {
      // With max 76 the cut is at 75. An escape starting at 73 or 74 would be split there, so the
      // cut moves back to its '='; one starting at 72 ends at 74 and fits.
      pos = max_ - 1;
      if (line_[max_ - 3] == '=')
        pos = max_ - 3;
      else if (line_[max_ - 2] == '=')
        pos = max_ - 2;
    }
    Emit(line_, pos);
    Emit("=\r\n", 3);
    std::memmove(line_, line_ + pos, size_t(len_ - pos));
    len_ -= pos;
  }

  void Emit(const char* bytes, int count) {
    while (count > 0) {
      int take = std::min(count, kQpBlock - blockUsed_);
      std::memcpy(block_ + blockUsed_, bytes, size_t(take));
      blockUsed_ += take;
      bytes += take;
      count -= take;
      // A full block is flushed at once, so the next round always has room and take is never 0.
      if (blockUsed_ == kQpBlock) Flush();
    }
  }

  void Flush() {
    if (blockUsed_ > 0) result_.AppendRaw(blockUsed_, block_);
    blockUsed_ = 0;
  }

  const int max_;
  char line_[kQpMaxLineLength + 8];  // never more than max + 2 bytes
  int len_ = 0;
  char block_[kQpBlock];
  int blockUsed_ = 0;
  CStrBuf result_;
};

}  // namespace

int QuotedPrintableEncode(const char* text, char** out, int lineLength) {
  *out = nullptr;
  // Empty input leaves *out null, so callers must not take null for a failed allocation alone.
  if (text == nullptr || *text == '\0') return 0;
  // Longer lines break RFC 2045; 0 or less means the default.
  if (lineLength <= 0 || lineLength > kQpMaxLineLength) lineLength = kQpMaxLineLength;
  lineLength = std::max(lineLength, kQpMinLineLength);
  QpEncoder encoder(lineLength);
  for (const char* p = text; *p != '\0'; ++p) encoder.Put(static_cast<unsigned char>(*p));
  int outLength = 0;
  *out = encoder.Finish(&outLength);
  return *out != nullptr ? outLength : 0;
}

// Works in place and needs a writable byte at bytes[length]. With keepCase, lower-case hex digits
// are not accepted: "=3d" then loses its '=' and leaves "3d", while without it the result is '='.
int QuotedPrintableDecode(int length, char* bytes, bool keepCase) {
  if (bytes == nullptr) return 0;
  auto digit = [keepCase](char c) -> int {
    if (!keepCase && c >= 'a' && c <= 'z') c = char(c - 32);
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int w = 0;
  int r = 0;
  while (r < length) {
    char c = bytes[r];
    if (c != '=') {
      bytes[w++] = c;
      ++r;
      continue;
    }
    // -1 also stands for a digit that would lie beyond the input, so an escape cut off at the end
    // is treated as a stray '='.
    int high = r + 1 < length ? digit(bytes[r + 1]) : -1;
    int low = r + 2 < length ? digit(bytes[r + 2]) : -1;
    if (high >= 0 && low >= 0) {
      bytes[w++] = char(high * 16 + low);
      r += 3;
    } else if (r + 2 < length && bytes[r + 1] == '\r' && bytes[r + 2] == '\n') {
      r += 3;  // soft line break
    } else {
      ++r;  // a stray '=' is dropped
    }
  }
  bytes[w] = '\0';
  return w;
}

// --- XML and HTML escapes ---

namespace {

// Decimal character reference "&#N;".
int CharRef(char* buf, uint32_t value) {
  // The largest 32-bit value has 10 digits, which makes 13 characters and the NUL, so 16 bytes are
  // enough.
  return std::snprintf(buf, 16, "&#%lu;", static_cast<unsigned long>(value));
}

// Code points XML 1.0 can refer to. Overlong sequences can name control
// characters, which XML does not allow even as references.
bool IsXmlChar(uint32_t cp) {
  // The gaps leave out the surrogates 0xD800 to 0xDFFF and the non-characters 0xFFFE and 0xFFFF.
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Decodes the UTF-8 sequence at in[0] (lead byte >= 0x80) of at most avail
// bytes. The whole sequence must lie inside the input and consist of
// continuation bytes; otherwise the lead byte stands alone (*used = 1).
uint32_t DecodeUtf8(const unsigned char* in, int avail, int maxBytes, int* used) {
  unsigned char lead = in[0];
  int count = 1;
  uint32_t cp = lead;
  if ((lead & 0xE0) == 0xC0)
    count = 2, cp = lead & 0x1F;
  else if ((lead & 0xF0) == 0xE0)
    count = 3, cp = lead & 0x0F;
  else if ((lead & 0xF8) == 0xF0)
    count = 4, cp = lead & 0x07;
  else if ((lead & 0xFC) == 0xF8)
    count = 5, cp = lead & 0x03;
  else if ((lead & 0xFE) == 0xFC)
    count = 6, cp = lead & 0x01;
  // A count of 1 covers bytes that start no sequence: stray continuation bytes, 0xFE and 0xFF. The
  // caller then gets the raw byte value and moves on by one.
  if (count == 1 || count > maxBytes || count > avail) {
    *used = 1;
    return lead;
  }
  for (int i = 1; i < count; ++i) {
    if (!IsContinuation(in[i])) {
      *used = 1;
      return lead;
    }
    // 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9. Overlong forms are not rejected: 0xC0 0x80 gives 0,
    // which the caller has to sort out with IsXmlChar.
    cp = (cp << 6) | (in[i] & 0x3F);
  }
  *used = count;
  return cp;
}

// Replacement of one byte under modes 1 (xml), 4 (html) and 5 (script); null
// when the byte stays. buf holds at least 16 bytes. Not EscapeMarkup: the
// encoding modes have their own forms ("&apos;", references for blanks and
// script bytes).
const char* EscapeByte(unsigned char c, int mode, char* buf, int* n) {
  const char* rep = nullptr;
  switch (c) {
    case '&':
      rep = "&amp;";
      break;
    case '<':
      rep = "&lt;";
      break;
    case '>':
      rep = "&gt;";
      break;
    default:
      break;
  }
  if (rep == nullptr && mode == 1) {
    switch (c) {
      case '"':
        rep = "&quot;";
        break;
      case '\'':
        rep = "&apos;";
        break;
      case '\t':
        rep = "&#9;";
        break;
      case '\n':
        rep = "&#10;";
        break;
      case '\r':
        rep = "&#13;";
        break;
      default:
        // The remaining control characters cannot be referred to in XML 1.0, so a blank takes
        // their place.
        if (c < 32) rep = " ";
        break;
    }
  }
  if (rep == nullptr && mode == 5) {
    switch (c) {
      case '\t':
        rep = "\\t";
        break;
      case '\n':
        rep = "\\n";
        break;
      case '\r':
        rep = "\\r";
        break;
      case '"':
        rep = "\\\"";
        break;
      case '\'':
        rep = "\\'";
        break;
      case '\\':
        rep = "\\\\";
        break;
      default:
        break;
    }
  }
  if (rep != nullptr) {
    *n = int(std::strlen(rep));
    return rep;
  }
  // Each byte is referred to by its own value, without UTF-8 decoding; mode 3 of AppendEncoded is
  // the one that combines sequences. Mode 1 also covers byte 127.
  if ((mode == 1 && c >= 127) || c >= 128) {
    *n = CharRef(buf, c);
    return buf;
  }
  return nullptr;
}

// Bytes that AppendEncoded looks at under each mode (1 to 6); the others
// are copied as they are, a run at a time.
struct EncodedBytes {
  // Indexed by the mode itself, so row 0 stays empty. A byte not marked here never reaches the
  // switch in AppendEncoded: a new replacement there needs its mark in MakeEncodedBytes as well.
  bool looked[7][256] = {};
};

constexpr EncodedBytes MakeEncodedBytes() {
  EncodedBytes table;
  for (int c = 0; c < 256; ++c) {
    const bool markup = c == '&' || c == '<' || c == '>';
    const bool xml = markup || c == '"' || c == '\'' || c < 32 || c >= 127;
    table.looked[1][c] = xml;
    table.looked[2][c] = c == '&' || c >= 128;
    table.looked[3][c] = xml;
    table.looked[4][c] = markup || c >= 128;
    table.looked[5][c] =
        markup || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '\\' || c >= 128;
    table.looked[6][c] = c == '\n';
  }
  return table;
}

constexpr EncodedBytes kEncodedBytes = MakeEncodedBytes();

}  // namespace

// Returns the number of bytes the reference takes up, or 0 with *byte set to '&' when there is
// none. The caller must make sure that text[0] is the '&', as it is not checked here.
int DecodeXmlReference(const char* text, int avail, char* byte) {
  *byte = '&';
  if (avail <= 3) return 0;
  const char* p = text + 1;
  int rest = avail - 1;
  struct Named {
    const char* name;
    int size;
    char byte;
  };
  static constexpr Named kNamed[] = {
      {"lt;", 3, '<'}, {"gt;", 3, '>'}, {"amp;", 4, '&'}, {"apos;", 5, '\''}, {"quot;", 5, '"'}};
  for (const Named& e : kNamed) {
    if (rest >= e.size && std::memcmp(p, e.name, size_t(e.size)) == 0) {
      *byte = e.byte;
      return 1 + e.size;
    }
  }
  // Decimal references only; "&#x41;" is left alone. The closing ';' is optional, and values wrap
  // at 256: "&#300;" gives 300 - 256 = 44, a comma.
  if (p[0] == '#' && p[1] >= '0' && p[1] <= '9') {
    int k = 1;
    unsigned value = 0;  // only the low byte is kept
    while (k < rest && p[k] >= '0' && p[k] <= '9') value = (value * 10 + unsigned(p[k++] - '0')) & 0xFF;
    if (k < rest && p[k] == ';') ++k;
    *byte = char(value);
    return 1 + k;
  }
  return 0;
}

int CStrBuf::AppendEncoded(int count, const char* bytes, int mode) {
  if (count <= 0 || bytes == nullptr) return length;
  // An unknown mode copies the bytes unchanged; the check also keeps the table index below within
  // its seven rows.
  if (mode < 1 || mode > 6) return AppendBytes(count, bytes);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  int run = 0;  // start of the pending run of unchanged bytes
  char buf[16];
  const bool* looked = kEncodedBytes.looked[mode];
  int i = 0;
  while (i < count) {
    if (!looked[in[i]]) {
      ++i;
      continue;
    }
    unsigned char c = in[i];
    const char* rep = nullptr;
    int repLength = 0;
    int used = 1;
    switch (mode) {
      case 1:
      case 4:
      case 5:
        rep = EscapeByte(c, mode, buf, &repLength);
        break;
      case 3:
        if (c < 127) {
          rep = EscapeByte(c, 1, buf, &repLength);
        } else {
          // Byte 127 comes here too and stands for itself. A byte that forms no valid sequence is
          // referred to by its own value: a lone 0xE9 becomes "&#233;", the same as 0xC3 0xA9.
          uint32_t cp = DecodeUtf8(in + i, count - i, 4, &used);
          // An invalid code point becomes a blank; XML 1.0 cannot refer to it.
          repLength = CharRef(buf, IsXmlChar(cp) ? cp : 0x20);
          rep = buf;
        }
        break;
      case 2:
        if (c == '&') {
          int span = DecodeXmlReference(bytes + i, count - i, buf);
          if (span > 0) {
            rep = buf;
            repLength = 1;
            used = span;
          }
        } else if (c >= 128) {
          uint32_t cp = DecodeUtf8(in + i, count - i, 6, &used);
          // Code points up to 254 shrink to one byte, so 0xC3 0xA9 becomes 0xE9. The test of used
          // keeps a lone high byte from being treated as a decoded sequence.
          if (used > 1 && cp < 255) {
            buf[0] = char(cp);
            rep = buf;
            repLength = 1;
          }
          // Otherwise the sequence, or a byte that starts none, stays.
        }
        break;
      case 6:
        // Only the bytes of this call are looked at: a '\n' at the very start gets a CR even if
        // the string already ends in one.
        if (c == '\n' && (i == 0 || in[i - 1] != '\r')) {
          rep = "\r\n";
          repLength = 2;
        }
        break;
    }
    if (rep != nullptr) {
      // Unchanged bytes in front of the replacement go out first, in one piece, to keep the order;
      // the next run then starts behind the bytes replaced.
      if (i > run) AppendRaw(i - run, bytes + run);
      AppendRaw(repLength, rep);
      i += used;
      run = i;
    } else {
      // The bytes stay part of the pending run. A multi-byte sequence is stepped over whole, so
      // its continuation bytes are not examined on their own.
      i += used;
    }
  }
  if (count > run) AppendRaw(count - run, bytes + run);
  return length;
}

// --- Latin-1 entities ---

namespace {

// The position of a name is its index in the caller's targetTable, so the order must not change
// and each such table needs kLatin1EntityCount entries. Names are matched with case: "eacute" and
// "Eacute" are separate entries.
constexpr const char* kLatin1Entities[kLatin1EntityCount] = {
    "agrave", "aacute", "acirc",  "auml",   "aring",  "atilde", "aelig",  "eacute", "egrave", "ecirc",
    "euml",   "eth",    "igrave", "iacute", "icirc",  "iuml",   "ograve", "oacute", "ocirc",  "otilde",
    "ouml",   "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "Agrave", "Aacute", "Acirc",  "Auml",
    "Aring",  "Atilde", "AElig",  "Eacute", "Egrave", "Ecirc",  "Euml",   "ETH",    "Igrave", "Iacute",
    "Icirc",  "Iuml",   "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "Oslash", "Ugrave", "Uacute",
    "Ucirc",  "Uuml",   "yuml",   "yacute", "Yacute", "divide", "Ccedil", "Ntilde", "times",  "THORN",
    "szlig",  "ccedil", "ntilde", "thorn",
};

}  // namespace

// Works in place: a reference always shrinks to one byte. The buffer needs a writable byte at
// text[length]. Without a targetTable the names stay as text, but decimal references are still
// decoded.
int DecodeLatin1Entities(int length, char* text, const unsigned char* targetTable) {
  if (text == nullptr || length <= 0) return 0;
  int w = 0;
  int r = 0;
  while (r < length) {
    if (text[r] != '&') {
      text[w++] = text[r++];
      continue;
    }
    int avail = length - r - 1;  // bytes behind the '&'
    const char* p = text + r + 1;
    int used = 0;
    char byte = 0;
    if (avail >= 2 && p[0] == '#' && p[1] >= '0' && p[1] <= '9') {
      int digits = 0;
      unsigned value = 0;
      while (digits < avail - 1 && p[1 + digits] >= '0' && p[1 + digits] <= '9') {
        value = (value * 10 + unsigned(p[1 + digits] - '0')) & 0xFF;
        ++digits;
      }
      byte = char(value);
      if (digits >= 4) {
        used = 1 + 1 + 4;
      } else {
        used = 1 + 1 + digits;
        // Only the ';' that closes the reference goes with it.
        if (digits + 1 < avail && p[1 + digits] == ';') ++used;
      }
    } else if (targetTable != nullptr) {
      for (int e = 0; e < kLatin1EntityCount; ++e) {
        int n = int(std::strlen(kLatin1Entities[e]));
        // The ';' is required for names, which also keeps a name from matching the start of a
        // longer word.
        if (avail >= n + 1 && std::memcmp(p, kLatin1Entities[e], size_t(n)) == 0 && p[n] == ';') {
          byte = char(targetTable[e]);
          used = 1 + n + 1;
          break;
        }
      }
    }
    if (used == 0) {
      text[w++] = text[r++];  // any other '&' stays
    } else {
      text[w++] = byte;
      r += used;
    }
  }
  text[w] = '\0';
  return w;
}

// --- Quoting ---

namespace {

inline bool NeedsQuoting(char c) { return c == '\r' || c == '\n' || c == '\t' || c == '"' || c == '\\'; }

}  // namespace

// On change the old block is freed and *text points to a new one, so *text must come from malloc.
// If nothing needs escaping, the text already has quotes at both ends, or malloc fails, it stays
// as it is. Blanks alone do not cause quoting.
int QuoteEscape(int length, char** text) {
  char* t = *text;
  if (t == nullptr || length <= 0) return 0;
  bool needs = false;
  for (int i = 0; i < length && t[i] != '\0'; ++i) {
    if (NeedsQuoting(t[i])) {
      needs = true;
      break;
    }
  }
  if (!needs || (t[0] == '"' && t[length - 1] == '"')) return length;
  // Every byte may double, and the two quotes and the NUL come on top. For example, a"b has 3
  // bytes and becomes "a\"b" with 6.
  char* block = static_cast<char*>(std::malloc(2 * size_t(length) + 16));
  if (block == nullptr) return length;
  int w = 0;
  block[w++] = '"';
  for (int i = 0; i < length; ++i) {
    char c = t[i];
    if (!NeedsQuoting(c)) {
      block[w++] = c;
      continue;
    }
    block[w++] = '\\';
    block[w++] = c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c;
  }
  block[w++] = '"';
  block[w] = '\0';
  std::free(t);
  *text = block;
  return w;
}

// Undoes QuoteEscape in place, but only when both ends are quotes; other text is returned
// untouched. Unescaped quotes inside are dropped as well. The opening quote always goes, so the
// NUL fits within length.
int UnquoteEscape(int length, char* text) {
  if (text == nullptr || length < 2 || text[0] != '"' || text[length - 1] != '"')
    return length > 0 ? length : 0;
  int w = 0;
  for (int r = 0; r < length; ++r) {
    char c = text[r];
    if (c == '\\' && r + 1 < length) {
      char e = text[++r];
      text[w++] = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    } else if (c != '"') {
      text[w++] = c;
    }
  }
  text[w] = '\0';
  return w;
}

// --- Line ends ---

int ExpandLfToCrLf(int length, const char* text, int* capacityOut, char** out) {
  size_t n = (length > 0 && text != nullptr) ? size_t(length) : 0;
  // Enough for text made of '\n' alone, where every byte doubles, plus the NUL.
  size_t size = 2 * n + 4;
  char* block = static_cast<char*>(std::malloc(size));
  *out = block;
  if (capacityOut != nullptr) *capacityOut = block != nullptr ? int(size) : 0;
  if (block == nullptr) return 0;
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    // The test reads the source, not the output, so an existing CR LF is not given a second CR:
    // "a\nb\r\n" grows from 5 bytes to 6.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) block[w++] = '\r';
    block[w++] = text[i];
  }
  block[w] = '\0';
  return int(w);
}

// --- CStrBuf members ---

int CStrBuf::ToBase64(bool lineBreaks) {
  char* block = nullptr;
  int n = Base64Encode(data, length, &block, lineBreaks);
  // The string is still intact at this point, so a failed allocation leaves it as it was. An empty
  // string passes and ends up empty with a new buffer.
  if (block == nullptr) return length;
  Adopt(*this, block, n, n);
  return length;
}

int CStrBuf::EncodeBase64(bool lineBreaks) { return ToBase64(lineBreaks); }

char* CStrBuf::DecodeBase64Ex(int* consumed) {
  if (consumed != nullptr) *consumed = 0;
  if (data == nullptr) return nullptr;
  char* block = nullptr;
  // The decoder reads up to the first NUL, not up to length. Text without a full group becomes an
  // empty string, and the call still returns a non-null pointer.
  int n = Base64DecodeEx(data, &block, consumed);
  if (block == nullptr) return nullptr;
  Adopt(*this, block, n, n);
  return data;
}

char* CStrBuf::DecodeBase64() { return DecodeBase64Ex(nullptr); }

int CStrBuf::UrlEncode(int flag) {
  // The qualifier is needed because the member's name hides the free function. The output has no
  // NUL inside, since a NUL byte becomes "%00", so strlen below finds its full length.
  char* block = vireloft::UrlEncode(length, data, flag);
  if (block == nullptr) return length;
  int n = int(std::strlen(block));
  Adopt(*this, block, n, n + 1);
  return length;
}

int CStrBuf::ToQuotedPrintable(int lineLength) {
  // Added before encoding, so that the encoder closes the last line and the result ends with a
  // line end.
  AppendRaw(2, "\r\n");
  char* block = nullptr;
  int n = QuotedPrintableEncode(c_str(), &block, lineLength);
  if (block == nullptr) return length;
  Adopt(*this, block, n, n);
  return length;
}

int CStrBuf::Quote() {
  if (data == nullptr) return length;
  char* before = data;
  int n = QuoteEscape(length, &data);
  length = n;
  // QuoteEscape allocates the new block before it frees the old one, so a changed pointer reliably
  // means a new buffer, of which n + 1 bytes are in use.
  if (data != before) capacity = n + 1;
  return length;
}

int CStrBuf::Unquote() {
  if (data == nullptr) return length;
  length = UnquoteEscape(length, data);
  return length;
}

int CStrBuf::DecodeEncodedWords(CStrBuf* charsetOut) {
  // Handles words of the form =?charset?Q?text?= or with B for Base64. The bytes are decoded but
  // not converted to another character set; the caller learns the charset from charsetOut.
  if (data == nullptr || length < 2) return length;
  const char* text = data;
  const int n = length;
  const char* first = MemFind(text, n, "=?", 2);
  if (first == nullptr) return length;
  // Decoded words are never longer than their encoding, so the result fits.
  std::vector<char> out(text, first);
  out.reserve(size_t(n));
  int i = int(first - text);
  while (i < n) {
    const char* found = MemFind(text + i, n - i, "=?", 2);
    if (found == nullptr) {
      out.insert(out.end(), text + i, text + n);
      break;
    }
    int start = int(found - text);
    out.insert(out.end(), text + i, text + start);
    int marker = -1;   // the '?' before "Q?" or "B?"
    int restart = -1;  // a further "=?" met first
    for (int j = start + 2; j < n; ++j) {
      // A new "=?" before any marker means that the first one opened no word. The text up to it is
      // copied as it stands and the search starts again from there.
      if (text[j] == '=' && j + 1 < n && text[j + 1] == '?') {
        restart = j;
        break;
      }
      if (text[j] == '?' && j + 2 < n && text[j + 2] == '?') {
        char kind = text[j + 1];
        if (kind == 'Q' || kind == 'q' || kind == 'B' || kind == 'b') {
          marker = j;
          break;
        }
      }
    }
    if (restart >= 0) {
      out.insert(out.end(), text + start, text + restart);
      i = restart;
      continue;
    }
    if (marker < 0) {
      out.insert(out.end(), text + start, text + n);
      break;
    }
    bool quoted = text[marker + 1] == 'Q' || text[marker + 1] == 'q';
    int encStart = marker + 3;
    int encEnd;
    int wordEnd;
    // The search begins behind the second '?' of the marker. In "=?x?Q?=41?=" that '?' and the '='
    // of "=41" would otherwise be taken for the end of the word.
    if (const char* close = MemFind(text + encStart, n - encStart, "?=", 2)) {
      encEnd = int(close - text);
      wordEnd = encEnd + 2;
    } else if (const char* eq = MemRChr(text + encStart, n - encStart, '=')) {
      // Without a closing "?=" the last '=' ends the word and is dropped; the text behind it is
      // kept as plain text.
      encEnd = int(eq - text);
      wordEnd = encEnd + 1;
    } else {
      encEnd = wordEnd = n;
    }
    // A NUL-terminated copy of the encoded text for the decoders.
    std::vector<char> enc(text + encStart, text + encEnd);
    enc.push_back('\0');
    int encLength = encEnd - encStart;
    if (quoted) {
      // An underscore stands for a blank in this encoding. It is replaced before decoding, so that
      // an escaped one, "=5F", survives as a real underscore.
      std::replace(enc.begin(), enc.begin() + encLength, '_', ' ');
      int m = QuotedPrintableDecode(encLength, enc.data(), false);
      out.insert(out.end(), enc.data(), enc.data() + m);
    } else {
      char* block = nullptr;
      int m = Base64Decode(enc.data(), &block);
      if (block != nullptr) out.insert(out.end(), block, block + m);
      std::free(block);
    }
    // In "=?iso-8859-1?Q?a=20b?=" start is 0 and marker 12, which gives the 10 bytes of the name.
    // Each word overwrites the last, so the final word's charset remains. charsetOut must not be
    // this string, whose buffer is still being read.
    if (charsetOut != nullptr) charsetOut->Assign(marker - (start + 2), text + start + 2);
    i = wordEnd;
  }
  // out never outgrows the text it came from.
  std::memcpy(data, out.data(), out.size());
  length = int(out.size());
  data[length] = '\0';
  return length;
}

}  // namespace vireloft
