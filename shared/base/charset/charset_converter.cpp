/*
 * Converts text between charset rows, mostly by way of UCS-2 stored low byte first. Convert checks
 * the pair against the language mode, then ConvertPair picks a route, fills a growing block and
 * hands it to the caller, who frees it. Simplifying Chinese text takes the same road, with a
 * character map applied to the UCS-2 form in the middle. Mode, entity flag and last source row
 * stay in the converter between calls, and GlobalCharsetConverter shares one such object across
 * the process. The free functions at the end read or rewrite XML encoding declarations, measure
 * text and parse numeric references.
 */
#include "shared/base/charset/charset_converter.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "shared/base/charset/charset_codec.h"
#include "shared/base/charset/code_tables.h"
#include "shared/base/charset/entities.h"
#include "shared/base/charset/japanese.h"
#include "shared/platform/fs/stream.h"

namespace vireloft {
namespace {

// The path is relative, so it depends on the working directory.
constexpr char kDefaultTableFolder[] = "./codetables";
constexpr uint32_t kReplacement = 0xFFFD;
// Added to size estimates. Put keeps about 10 bytes spare, so output no longer than its estimate
// fits without growing the block.
constexpr int kHeadroom = 100;

// A malloc'ed, zero-filled output block that grows by doubling; handed to the
// caller NUL-terminated.
class OutBlock {
 public:
  explicit OutBlock(size_t size) { Grow(size); }
  ~OutBlock() { std::free(data_); }
  OutBlock(const OutBlock&) = delete;
  OutBlock& operator=(const OutBlock&) = delete;

  bool ok() const { return data_ != nullptr; }
  size_t length() const { return length_; }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(data_); }

  void Put(uint8_t b) {
    // Grows before the block is quite full: with a size of 100, the 91st byte takes it to 300. If
    // growing fails, the byte is dropped.
    if (length_ + 10 >= size_ && !Grow(size_ * 2 + kHeadroom)) return;
    data_[length_++] = static_cast<char>(b);
  }
  // Low byte first, the order UnitReader expects; U+20AC is stored as AC 20.
  void PutUnit(uint32_t unit) {
    Put(static_cast<uint8_t>(unit & 0xFF));
    Put(static_cast<uint8_t>(unit >> 8));
  }
  void PutText(const char* text) {
    while (*text != '\0') Put(static_cast<uint8_t>(*text++));
  }
  void PutBytes(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) Put(bytes[i]);
  }
  // Gives the block away; *outLength is its length without the NUL.
  int Release(char** out, int* outLength) {
    // After a failed allocation the result is still kConvertOk and *out is left alone, so callers
    // start with a null pointer and test it afterwards.
    if (data_ == nullptr) return kConvertOk;
    data_[length_] = '\0';
    *out = data_;
    *outLength = static_cast<int>(length_);
    // Ownership has passed to the caller, so the destructor must find nothing to free.
    data_ = nullptr;
    return kConvertOk;
  }

 private:
  bool Grow(size_t size) {
    // One byte beyond size is reserved for the NUL that Release writes.
    char* grown = static_cast<char*>(std::realloc(data_, size + 1));
    if (grown == nullptr) {
      // A failed realloc leaves the old block allocated, so it has to be freed here.
      std::free(data_);
      data_ = nullptr;
      size_ = length_ = 0;
      return false;
    }
    // Clears just the added part. On the first call size_ is 0, which clears the whole block.
    std::memset(grown + size_, 0, size + 1 - size_);
    data_ = grown;
    size_ = size;
    return true;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t length_ = 0;
};

bool InRange(int index) { return index >= 0 && index < kCharsetCount; }
bool IsUtf8OrUcs2(int index) { return index == kCharsetUtf8 || index == kCharsetUcs2; }
bool IsDoubleByteCharset(int index) { return index >= kCharsetGb2312 && index <= kCharsetShiftJis; }
// Shift_JIS passes this test and IsDoubleByteCharset as well, so the order of the branches in
// ConvertPair matters for it.
bool IsJapanese(int index) { return index >= kCharsetShiftJis && index <= kCharsetEucJp; }

bool In(int index, std::initializer_list<int> set) {
  for (int i : set) {
    if (i == index) return true;
  }
  return false;
}

// The family of charsets a language mode restricts conversions to.
bool InModeFamily(int mode, int index) {
  switch (mode) {
    case 2:
      return In(index, {8, 9});
    case 3:
    case 26:
    case 35:
    case 36:
    case 38:
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 47:
    case 48:
      return In(index, {10, 11, 12, 23});
    case 5:
      return In(index, {17, 18});
    case 6:
    case 7:
    case 16:
    case 23:
    case 25:
    case 27:
    case 28:
    case 29:
      return In(index, {14, 15});
    case 14:
      return In(index, {4, 5});
    case 15:
      return In(index, {6, 7});
    case 19:
      return In(index, {20, 21, 22});
    case 20:
      return index == 19;
    case 33:
      return index == 13;
    case 34:
      return index == 16;
    case 50:
      return index == 24;
    case 51:
    case 52:
    case 53:
    case 54:
    case 56:
      return In(index, {25, 26});
    default:
      return In(index, {0, 27, 28});
  }
}

// True when one set holds both rows: 10 and 23 match, 5 and 6 do not. The group around row 0 is
// missing here because CheckConversion treats it by direction.
bool SameFamily(int from, int to) {
  static const std::initializer_list<int> kFamilies[] = {{4, 5},   {6, 7},   {8, 9},   {10, 11, 12, 23},
                                                         {14, 15}, {25, 26}, {17, 18}, {20, 21, 22}};
  for (const auto& family : kFamilies) {
    if (In(from, family) && In(to, family)) return true;
  }
  return false;
}

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// UTF-8 to UCS-2 units. Well-formed sequences decode; a sequence that is
// overlong, a surrogate, truncated or beyond U+10FFFF becomes U+FFFD (one
// for the lead byte and the continuation bytes it had), so it can never turn
// into ASCII. Characters above U+FFFF become surrogate pairs. A stray
// continuation byte passes as U+0080-U+00BF.
void DecodeUtf8(const uint8_t* in, size_t n, OutBlock& out) {
  size_t i = 0;
  while (i < n) {
    uint8_t b = in[i];
    if (b < 0xC0) {
      out.PutUnit(b);
      ++i;
      continue;
    }
    size_t need = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // The first continuation byte has tighter bounds after four leads. E0 needs at least A0 and F0
    // at least 90, or the form would be overlong; ED stops at 9F to keep out surrogates, and F4 at
    // 8F to stay within U+10FFFF.
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
    bool leadOk = b >= 0xC2 && b <= 0xF4;
    size_t taken = 1;
    // Keeps the payload bits of the lead: five, four or three of them for two-, three- and
    // four-byte forms.
    uint32_t code = b & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
    bool ok = leadOk;
    for (size_t k = 1; ok && k <= need; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      uint8_t c = in[i + k];
      bool inRange = k == 1 ? (c >= low && c <= high) : IsContinuation(c);
      if (!inRange) {
        ok = false;
        break;
      }
      code = (code << 6) | (c & 0x3F);
      ++taken;
    }
    // Skips just the accepted bytes, so the one that broke the sequence is read again as a new
    // start. E2 82 41 gives U+FFFD and then 'A'. A bad lead takes only itself: C0 AF gives U+FFFD
    // and then U+00AF.
    i += taken;
    if (!ok) {
      out.PutUnit(kReplacement);
    } else if (code > 0xFFFF) {
      // U+1F600 becomes F600 after the subtraction; its top ten bits give D83D and its low ten
      // bits DE00.
      code -= 0x10000;
      out.PutUnit(0xD800 | (code >> 10));
      out.PutUnit(0xDC00 | (code & 0x3FF));
    } else {
      out.PutUnit(code);
    }
  }
}

// Units of UCS-2 text; an odd final byte counts as a unit.
class UnitReader {
 public:
  UnitReader(const uint8_t* in, size_t n) : in_(in), n_(n) {}
  bool Done() const { return i_ >= n_; }
  // Must not be called once Done is true, because it reads in_[i_] without a check.
  uint32_t Peek() const {
    if (i_ + 1 < n_) return in_[i_] | (in_[i_ + 1] << 8);
    return in_[i_];
  }
  uint32_t Next() {
    uint32_t unit = Peek();
    // An odd final byte moves i_ one past n_, which is why Done compares with >=.
    i_ += 2;
    return unit;
  }
  void Skip() { i_ += 2; }

 private:
  const uint8_t* in_;
  size_t n_;
  size_t i_ = 0;
};

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UCS-2 to UTF-8 without a leading FF FE. A surrogate pair becomes its
// four-byte character; a lone surrogate becomes U+FFFD.
void EncodeUtf8(const uint8_t* in, size_t n, OutBlock& out) {
  // Just the low-byte-first mark is recognised; FE FF would be read as the unit U+FFFE.
  if (n >= 2 && in[0] == 0xFF && in[1] == 0xFE) {
    in += 2;
    n -= 2;
  }
  UnitReader units(in, n);
  char bytes[4];
  while (!units.Done()) {
    uint32_t u = units.Next();
    // Done is tested before Peek, so a high surrogate at the very end reads nothing beyond the
    // text. When the next unit is not a low surrogate, it stays in place for the next round.
    if (IsHighSurrogate(u) && !units.Done() && IsLowSurrogate(units.Peek())) {
      u = 0x10000 + ((u - 0xD800) << 10) + (units.Next() - 0xDC00);
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      u = kReplacement;
    }
    const int count = WriteUtf8Char(u, bytes);
    for (int i = 0; i < count; ++i) out.Put(static_cast<uint8_t>(bytes[i]));
  }
}

// Tries three forms in order for each unit: a named entity, the target's own byte, a numeric
// reference. The first and last apply to ISO-8859-1 with entities switched on; otherwise a
// character without a byte is left out. A row without a codec produces no output.
void Ucs2ToSingleByte(int target, const uint8_t* in, size_t n, bool entities, OutBlock& out) {
  const CAbstractCharsetCodec* codec = CCharsetCodecRegistry::Instance().GetCodec(target);
  if (codec == nullptr) return;
  bool references = entities && target == kCharsetIso88591;
  char text[24];
  UnitReader units(in, n);
  while (!units.Done()) {
    uint32_t u = units.Next();
    if (references) {
      if (const HtmlEntity* entity = FindEntityByCodePoint(u)) {
        out.Put('&');
        out.PutText(entity->name);
        out.Put(';');
        continue;
      }
    }
    uint32_t byte = codec->ReverseCell(u);
    if (byte != 0) {
      out.Put(static_cast<uint8_t>(byte));
      continue;
    }
    // Unmapped units up to U+007F get no reference and are dropped.
    if (references && u > 0x7F) {
      uint32_t code = u;
      // A surrogate pair is one character and one reference.
      if (IsHighSurrogate(u) && !units.Done() && IsLowSurrogate(units.Peek())) {
        // D83D DE00 combine to 1F600 and are written as &#128512;. Next consumes the low half, so
        // it is not handled again.
        code = 0x10000 + ((u - 0xD800) << 10) + (units.Next() - 0xDC00);
      }
      std::snprintf(text, sizeof text, "&#%ld;", static_cast<long>(code));
      out.PutText(text);
    }
  }
}

// The value of a decimal (or, with hex, hexadecimal) digit; -1 for any other byte.
int ReferenceDigit(uint8_t c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal or hexadecimal digits after "&#" at in[i]; stops at the first
// non-digit. The value saturates above FFFF.
uint32_t ReadReferenceNumber(const uint8_t* in, size_t n, size_t* i) {
  bool hex = *i < n && in[*i] == 'x';
  if (hex) ++*i;
  uint32_t value = 0;
  size_t start = *i;
  while (*i < n) {
    int digit = ReferenceDigit(in[*i], hex);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + digit;
    // Clamping at each digit keeps long numbers from wrapping round to a small value that would
    // pass the caller's FFFF limit.
    if (value > 0x10000) value = 0x10000;
    ++*i;
  }
  return *i == start ? 0 : value;
}

void SingleByteToUcs2(int source, const uint8_t* in, size_t n, bool entities, OutBlock& out) {
  const CAbstractCharsetCodec* codec = CCharsetCodecRegistry::Instance().GetCodec(source);
  if (codec == nullptr) return;
  const CCodePointSetCodec* referenceSet = CCharsetCodecRegistry::Instance().GetCodePointSet();
  size_t i = 0;
  while (i < n) {
    if (entities && in[i] == '&' && i + 1 < n && in[i + 1] == '#') {
      // A reference to a member of the set, closed by ';' right after its digits.
      size_t j = i + 2;
      uint32_t value = ReadReferenceNumber(in, n, &j);
      // If any condition fails, i has not moved, so the '&' and what follows are converted as
      // ordinary bytes.
      if (j < n && in[j] == ';' && value >= 1 && value <= 0xFFFF && referenceSet->ForwardCell(value) != 0) {
        out.PutUnit(value);
        i = j + 1;
        continue;
      }
    }
    // A NUL byte is dropped, while an unmapped byte still writes a unit, U+0000.
    if (in[i] != 0) out.PutUnit(codec->ForwardCell(in[i]));
    ++i;
  }
}

// A reference's value as UCS-2 units; false when it has none.
bool PutReference(uint32_t value, OutBlock& out) {
  // A surrogate value is refused because it would be written as half a pair.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  if (value > 0xFFFF) {
    // ParseNumericReference can return up to 99999, so this branch is reachable: &#99999; becomes
    // D821 DE9F.
    value -= 0x10000;
    out.PutUnit(0xD800 | (value >> 10));
    out.PutUnit(0xDC00 | (value & 0x3FF));
  } else {
    out.PutUnit(value);
  }
  return true;
}

// Walks whole characters, so an '&' value in the second position of a pair is never taken for a
// reference. References are decoded whatever the entity flag says, since it is not passed in.
void DoubleByteToUcs2(int source, const DoubleByteMap& map, const uint8_t* in, size_t n, OutBlock& out) {
  size_t i = 0;
  while (i < n) {
    if (in[i] == '&') {
      int referenceLength = 0;
      // The longest accepted reference has 8 characters, so a window of 16 is ample and keeps the
      // length within an int.
      uint32_t value = ParseNumericReference(reinterpret_cast<const char*>(in + i),
                                             static_cast<int>(std::min<size_t>(n - i, 16)), &referenceLength);
      if (value != 0 && PutReference(value, out)) {
        i += referenceLength;
        continue;
      }
    }
    uint8_t b = in[i];
    uint32_t unit;
    // A lead byte at the very end has no partner and reads alone.
    if (IsDoubleByteLead(source, b) && i + 1 < n) {
      // The lead byte sits in the low half of the index: bytes B0 A1 look up cell A1B0. The
      // reverse map uses the same layout.
      unit = map.forward[b | (in[i + 1] << 8)];
      i += 2;
    } else {
      unit = map.forward[b];
      i += 1;
    }
    // Unmapped characters are dropped, but a real NUL byte is kept as U+0000.
    if (unit != 0 || b == 0) out.PutUnit(unit);
  }
}

void Ucs2ToDoubleByte(int target, const DoubleByteMap& map, const uint8_t* in, size_t n, OutBlock& out) {
  UnitReader units(in, n);
  while (!units.Done()) {
    uint32_t cell = map.reverse[units.Next() & 0xFFFF];
    uint8_t first = cell & 0xFF;
    // A zero low byte marks a unit without a mapping; it is skipped with no replacement character.
    if (first == 0) continue;
    out.Put(first);
    // The target's lead-byte test decides whether the cell holds one byte or two, so it must agree
    // with the map's contents.
    if (IsDoubleByteLead(target, first)) out.Put(static_cast<uint8_t>(cell >> 8));
  }
}

// Any row other than EUC-JP and JIS falls through to Shift_JIS, so callers pass Japanese rows
// only.
int JapaneseTargetOf(int index) {
  return index == kCharsetEucJp ? kJapaneseToEuc : index == kCharsetJis ? kJapaneseToJis : kJapaneseToSjis;
}
int JapaneseHintOf(int index) {
  return index == kCharsetEucJp ? kJapaneseEucJp : index == kCharsetJis ? kJapaneseNewJis : kJapaneseShiftJis;
}

// ConvertJapanese over a counted input, into a block sized for the worst case.
int ConvertJapaneseBlock(int target, const uint8_t* in, size_t n, int hint, char** out, int* outLength) {
  // ConvertJapanese is given no input length, so the counted bytes are copied to gain a
  // terminating NUL.
  std::string input(reinterpret_cast<const char*>(in), n);
  size_t size = JapaneseOutputSize(n);
  char* block = static_cast<char*>(std::calloc(size, 1));
  // As with OutBlock, a failed allocation shows as an untouched *out and not in the return code.
  if (block == nullptr) return kConvertOk;
  ConvertJapanese(target, input.c_str(), block, size, hint);
  *out = block;
  *outLength = static_cast<int>(std::strlen(block));
  return kConvertOk;
}

}  // namespace

CCharsetConverter::CCharsetConverter() : tableFolder_(kDefaultTableFolder) {}

// Range comes first, then identical rows pass in any mode. Modes -1 and -3 allow UTF-8 or UCS-2 on
// either side, or two related rows. Modes 0 to 57 require both sides to be UTF-8, UCS-2 or in the
// mode's family: mode 14 takes 4 to 5 but refuses 4 to 6.
int CCharsetConverter::CheckConversion(int from, int to) const {
  if (!InRange(from) || !InRange(to)) return kConvertNotAllowed;
  if (from == to) return kConvertOk;
  if (mode_ == -1 || mode_ == -3) {
    if (IsUtf8OrUcs2(from) || IsUtf8OrUcs2(to)) return kConvertOk;
    if (SameFamily(from, to)) return kConvertOk;
    // These two rules depend on direction and do not merge: row 0 may go to 21 but 21 may not go
    // to 0, and 27 may go to 30 while 28 may not.
    if (In(from, {0, 27, 28}) && In(to, {0, 21, 27, 28})) return kConvertOk;
    if (In(from, {0, 27, 30}) && In(to, {0, 21, 27, 30})) return kConvertOk;
    return kConvertNotAllowed;
  }
  if (mode_ >= 0 && mode_ <= 57) {
    // This mode lifts the family restriction altogether.
    if (mode_ == 55) return kConvertOk;
    bool fromOk = IsUtf8OrUcs2(from) || InModeFamily(mode_, from);
    bool toOk = IsUtf8OrUcs2(to) || InModeFamily(mode_, to);
    return fromOk && toOk ? kConvertOk : kConvertNotAllowed;
  }
  // Mode values outside those handled above, such as 58, restrict nothing beyond the row range.
  return kConvertOk;
}

int CCharsetConverter::LoadCodeTables(int index) { return LoadCodeTable(index, tableFolder_.c_str()); }

// Sets *outLength to 0 at once but leaves *out alone unless a result is produced, so the caller
// must initialise it to null. The result comes from malloc or calloc and is released with free.
int CCharsetConverter::Convert(int from, int to, const char* input, int inputLength, char** out,
                               int* outLength) {
  *outLength = 0;
  // Runs before the length test, so a refused pair is reported even for empty input.
  if (CheckConversion(from, to) != kConvertOk) return kConvertBadPair;
  if (inputLength <= 0) return kConvertOk;
  if (input == nullptr) return kConvertBadPair;
  return ConvertPair(from, to, reinterpret_cast<const uint8_t*>(input), inputLength, out, outLength);
}

// The branches are tried in order, and the first match wins. Some routes call this method again
// for a half that has UCS-2 on one side; such a half either meets a direct rule or stops at the
// final UCS-2 check, so the recursion ends.
int CCharsetConverter::ConvertPair(int from, int to, const uint8_t* in, int length, char** out,
                                   int* outLength) {
  size_t n = static_cast<size_t>(length);
  bool entities = entityFlag_ != 0;

  // UTF-8 to single-byte: an ASCII prefix is copied as it is.
  if (from == kCharsetUtf8 && IsSingleByteCharset(to)) {
    // Prefix bytes bypass both the codec and the entity lookup.
    size_t prefix = 0;
    while (prefix < n && in[prefix] < 0x80) ++prefix;
    OutBlock result(n + kHeadroom);
    result.PutBytes(in, prefix);
    if (prefix < n) {
      // A UTF-8 byte yields at most one two-byte unit, and a four-byte character yields two units,
      // so twice the input is enough.
      OutBlock units(2 * (n - prefix) + kHeadroom);
      DecodeUtf8(in + prefix, n - prefix, units);
      Ucs2ToSingleByte(to, units.bytes(), units.length(), entities, result);
    }
    return result.Release(out, outLength);
  }
  if (from == kCharsetUcs2 && IsSingleByteCharset(to)) {
    OutBlock result(n + kHeadroom);
    Ucs2ToSingleByte(to, in, n, entities, result);
    return result.Release(out, outLength);
  }
  if (IsSingleByteCharset(from) && to == kCharsetUcs2) {
    OutBlock result(2 * n + kHeadroom);
    SingleByteToUcs2(from, in, n, entities, result);
    return result.Release(out, outLength);
  }
  if (from == kCharsetUtf8 && to == kCharsetUcs2) {
    OutBlock result(2 * n + kHeadroom);
    DecodeUtf8(in, n, result);
    return result.Release(out, outLength);
  }
  if (from == kCharsetUcs2 && to == kCharsetUtf8) {
    // A two-byte unit needs at most three UTF-8 bytes, so this estimate is generous.
    OutBlock result(3 * n + kHeadroom);
    EncodeUtf8(in, n, result);
    return result.Release(out, outLength);
  }
  if (from == kCharsetUcs2 && IsDoubleByteCharset(to)) {
    // The map is dereferenced below, so loading has to succeed first.
    if (LoadCodeTables(to) != 0) return kConvertTableMissing;
    OutBlock result(n + kHeadroom);
    Ucs2ToDoubleByte(to, *GetDoubleByteMap(to), in, n, result);
    return result.Release(out, outLength);
  }
  if (from == kCharsetUcs2 && (to == kCharsetJis || to == kCharsetEucJp)) {
    // There is no direct UCS-2 table for JIS or EUC-JP, so the text is first made Shift_JIS and
    // then recoded.
    char* sjis = nullptr;
    int sjisLength = 0;
    int rc = ConvertPair(kCharsetUcs2, kCharsetShiftJis, in, length, &sjis, &sjisLength);
    // Takes ownership before the code is examined, so every return below frees the intermediate
    // text.
    std::unique_ptr<char, decltype(&std::free)> holder(sjis, &std::free);
    if (rc != kConvertOk) return rc;
    // An empty intermediate text gets its own code, which tells this case from a successful
    // conversion.
    if (sjisLength == 0) return kConvertNoJapaneseText;
    return ConvertJapaneseBlock(JapaneseTargetOf(to), reinterpret_cast<const uint8_t*>(sjis), sjisLength,
                                kJapaneseShiftJis, out, outLength);
  }
  if (IsDoubleByteCharset(from) && to == kCharsetUcs2) {
    if (LoadCodeTables(from) != 0) return kConvertTableMissing;
    OutBlock result(2 * n + kHeadroom);
    DoubleByteToUcs2(from, *GetDoubleByteMap(from), in, n, result);
    return result.Release(out, outLength);
  }
  if ((from == kCharsetJis || from == kCharsetEucJp) && to == kCharsetUcs2) {
    char* sjis = nullptr;
    int sjisLength = 0;
    // The return code is ignored because it is kConvertOk in both outcomes; the null test below
    // detects a failed allocation.
    ConvertJapaneseBlock(kJapaneseToSjis, in, n, JapaneseHintOf(from), &sjis, &sjisLength);
    std::unique_ptr<char, decltype(&std::free)> holder(sjis, &std::free);
    if (sjis == nullptr) return kConvertOk;
    if (sjisLength == 0) return kConvertOk;
    return ConvertPair(kCharsetShiftJis, kCharsetUcs2, reinterpret_cast<const uint8_t*>(sjis), sjisLength,
                       out, outLength);
  }
  if (IsJapanese(from) && IsJapanese(to)) {
    return ConvertJapaneseBlock(JapaneseTargetOf(to), in, n, JapaneseHintOf(from), out, outLength);
  }
  // Stops this pair before the UCS-2 route. TraditionalToSimplified gets past it by requesting the
  // two halves separately, with its map applied in between.
  if (from == kCharsetBig5 && to == kCharsetGb2312) return kConvertTableMissing;

  // Every other pair goes through UCS-2; a pair that has UCS-2 on one side
  // and no rule above has no path at all.
  if (from == kCharsetUcs2 || to == kCharsetUcs2) {
    // With UCS-2 on both sides the bytes are copied unchanged.
    if (from != to) return kConvertBadPair;
    OutBlock result(n + kHeadroom);
    result.PutBytes(in, n);
    return result.Release(out, outLength);
  }
  char* units = nullptr;
  int unitLength = 0;
  int rc = ConvertPair(from, kCharsetUcs2, in, length, &units, &unitLength);
  std::unique_ptr<char, decltype(&std::free)> holder(units, &std::free);
  // An empty intermediate text ends here with kConvertOk and no output block.
  if (rc != kConvertOk || unitLength == 0) return rc;
  return ConvertPair(kCharsetUcs2, to, reinterpret_cast<const uint8_t*>(units), unitLength, out, outLength);
}

// Replaces the text in place. The text stays as it was when conversion fails or yields no block,
// as with empty input. from_ is recorded even then, and CopySingleByteTable reads it later.
int CCharsetConverter::ConvertString(int from, int to, CStrBuf& text) {
  from_ = from;
  to_ = to;
  char* out = nullptr;
  int outLength = 0;
  int rc = Convert(from, to, text.data, text.length, &out, &outLength);
  // The capacity counts the NUL, hence the extra one. AttachBuffer receives the pointer's address,
  // and whatever it leaves there is freed on the next line.
  if (rc == kConvertOk && out != nullptr) text.AttachBuffer(outLength + 1, outLength, &out);
  std::free(out);
  return rc;
}

// Switches the converter to mode -1 and leaves it so, which also affects later ConvertString
// calls.
int CCharsetConverter::ConvertBuffer(int from, int to, const char* bytes, int length, char** out,
                                     int* outLength) {
  mode_ = -1;
  from_ = from;
  to_ = to;
  return Convert(from, to, bytes, length, out, outLength);
}

int CCharsetConverter::ConvertStringFromCodePage(int codePage, int to, CStrBuf& text) {
  mode_ = -1;
  return ConvertString(CharsetIndexByCodePage(codePage), to, text);
}

// Mode 5 limits differing rows to 17, 18, UTF-8 and UCS-2, and it stays set after the call.
int CCharsetConverter::ConvertTraditionalToSimplified(int from, int to, const char* bytes, int length,
                                                      char** out, int* outLength) {
  mode_ = 5;
  return TraditionalToSimplified(from, to, bytes, length, out, outLength);
}

// Brings the text to UCS-2, replaces each unit through the map in place, then converts to the
// target. Unlike ConvertTraditionalToSimplified, it uses whatever mode is current.
int CCharsetConverter::TraditionalToSimplified(int from, int to, const char* bytes, int length, char** out,
                                               int* outLength) {
  *outLength = 0;
  if (CheckConversion(from, to) != kConvertOk) return kConvertBadPair;
  // Loaded before the length test, so a missing table is reported even for empty input.
  if (LoadCodeTable(kCharsetTradToSimp, tableFolder_.c_str()) != 0) return kConvertTableMissing;
  if (length <= 0) return kConvertOk;
  if (bytes == nullptr) return kConvertBadPair;
  char* units = nullptr;
  int unitLength = 0;
  if (from == kCharsetUcs2) {
    // The units are rewritten below, so UCS-2 input is copied to leave the caller's bytes intact.
    units = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (units == nullptr) return kConvertOk;
    std::memcpy(units, bytes, length);
    units[length] = '\0';
    unitLength = length;
  } else {
    int rc = Convert(from, kCharsetUcs2, bytes, length, &units, &unitLength);
    if (rc != kConvertOk) return rc;
  }
  std::unique_ptr<char, decltype(&std::free)> holder(units, &std::free);
  if (units == nullptr) return kConvertOk;
  const uint16_t* map = GetTraditionalToSimplifiedMap();
  auto* p = reinterpret_cast<uint8_t*>(units);
  // An odd final byte has no partner and stays unchanged.
  for (int i = 0; i + 1 < unitLength; i += 2) {
    // The result is stored without a zero test, so the map needs an entry for every 16-bit code,
    // with unchanged characters mapping to themselves.
    uint16_t simplified = map[p[i] | (p[i + 1] << 8)];
    p[i] = static_cast<uint8_t>(simplified & 0xFF);
    p[i + 1] = static_cast<uint8_t>(simplified >> 8);
  }
  // The working buffer itself becomes the result, so it must leave the holder or it would be freed
  // on return.
  if (to == kCharsetUcs2) {
    *out = holder.release();
    *outLength = unitLength;
    return kConvertOk;
  }
  return Convert(kCharsetUcs2, to, units, unitLength, out, outLength);
}

// Works on the source row stored by the last ConvertString or ConvertBuffer; Convert alone does
// not store it. Returns 1 after filling all 256 entries, or 0 with out untouched.
int CCharsetConverter::CopySingleByteTable(uint32_t out[256]) const {
  if (!IsSingleByteCharset(from_)) return 0;
  const CAbstractCharsetCodec* codec = CCharsetCodecRegistry::Instance().GetCodec(from_);
  if (codec == nullptr || codec->Table() == nullptr) return 0;
  std::memcpy(out, codec->Table()->data(), 256 * sizeof(uint32_t));
  return 1;
}

// Callers share this object's state, so a mode or flag set by one holds for the next until it is
// changed.
CCharsetConverter& GlobalCharsetConverter() {
  static CCharsetConverter converter;
  return converter;
}

// Creating a text object turns entities off in the shared converter, even if this object converts
// nothing.
CCharsetText::CCharsetText() { GlobalCharsetConverter().SetEntityFlag(false); }

CCharsetText::CCharsetText(const char* text) : CStrBuf(text) {
  GlobalCharsetConverter().SetEntityFlag(false);
}

// DecodeEncodedWords reports the charset name it found; an empty name counts as ISO-8859-1, as
// does a null target.
int CCharsetText::ConvertEncodedWords(const char* targetMimeName) {
  if (length == 0) return kConvertOk;
  CStrBuf charset;
  DecodeEncodedWords(&charset);
  const char* source = charset.IsEmpty() ? "ISO-8859-1" : charset.c_str();
  const char* target = targetMimeName != nullptr ? targetMimeName : "ISO-8859-1";
  if (strcasecmp(source, target) == 0) return kConvertOk;
  int from = CharsetIndexByMimeName(source);
  int to = CharsetIndexByMimeName(target);
  // Differing names can stand for the same row, which the comparison of names above does not
  // catch.
  if (from == to) return kConvertOk;
  return GlobalCharsetConverter().ConvertString(from, to, *this);
}

int CCharsetText::DecodeWordsToUtf8() {
  if (length == 0) return kConvertOk;
  CStrBuf charset;
  DecodeEncodedWords(&charset);
  const char* source = charset.IsEmpty() ? "ISO-8859-1" : charset.c_str();
  Latin1ToUtf8(*this, source);
  return kConvertOk;
}

// The match is exact, including lowercase, single spaces and version 1.0. A declaration with
// encoding="UTF-8" in that form passes the name UTF-8 to the row lookup.
int CharsetOfXmlText(const char* text) {
  if (text == nullptr) return kCharsetUnknown;
  // The first declaration in double quotes, else the first in single
  // quotes, found in one pass over their common start.
  static const char kStart[] = "<?xml version=";
  static const char kDouble[] = "\"1.0\" encoding=\"";
  static const char kSingle[] = "'1.0' encoding='";
  constexpr size_t kStartLength = sizeof kStart - 1;
  constexpr size_t kRestLength = sizeof kDouble - 1;
  // Equal sizes let kRestLength serve both patterns.
  static_assert(sizeof kSingle == sizeof kDouble);
  const char* value = nullptr;
  for (const char* at = std::strstr(text, kStart); at != nullptr; at = std::strstr(at + 1, kStart)) {
    const char* rest = at + kStartLength;
    if (std::strncmp(rest, kDouble, kRestLength) == 0) {
      value = rest + kRestLength;
      break;
    }
    // Remembers the first single-quoted match but keeps searching, since a later double-quoted one
    // takes precedence.
    if (value == nullptr && std::strncmp(rest, kSingle, kRestLength) == 0) value = rest + kRestLength;
  }
  if (value == nullptr) return kCharsetUnknown;
  size_t valueLength = std::strcspn(value, "\"'");
  // No closing quote was found, as happens when the text is cut inside the value.
  if (value[valueLength] == '\0') return kCharsetUnknown;
  std::string name(value, valueLength);
  return CharsetIndexByMimeName(name.c_str());
}

int CharsetOfXmlFile(const char* path) {
  FILE* file = platform::OpenStream(path, "rb");
  if (file == nullptr) return kCharsetUnknown;
  char line[1024];
  // Reads up to the first newline or 1023 bytes, so a declaration further on is not found.
  char* read = std::fgets(line, sizeof line, file);
  std::fclose(file);
  return read == nullptr ? kCharsetUnknown : CharsetOfXmlText(line);
}

// Changes just the declared name and does not convert the text. Returns 0 after a replacement and
// -1 when there is no complete declaration with a quoted encoding.
int SetXmlEncoding(CStrBuf& text, int from, int to) {
  (void)from;  // the declared value is replaced whatever it says
  if (text.data == nullptr) return -1;
  const char* begin = text.data;
  const char* end = begin + text.length;
  const char* decl = nullptr;
  // The searches are bounded by the stored length instead of a NUL.
  for (const char* p = begin; p + 5 <= end; ++p) {
    if (strncasecmp(p, "<?xml", 5) == 0) {
      decl = p;
      break;
    }
  }
  if (decl == nullptr) return -1;
  const char* close = nullptr;
  for (const char* p = decl + 5; p + 2 <= end; ++p) {
    if (p[0] == '?' && p[1] == '>') {
      close = p;
      break;
    }
  }
  if (close == nullptr) return -1;
  // Ten bytes must remain before "?>", which keeps the read of p[9] inside the declaration.
  for (const char* p = decl + 5; p + 10 <= close; ++p) {
    if (std::memcmp(p, "encoding=", 9) != 0) continue;
    char quote = p[9];
    if (quote != '"' && quote != '\'') continue;
    const char* value = p + 10;
    // The value has to end with the quote it began with, and before "?>".
    const char* valueEnd = static_cast<const char*>(std::memchr(value, quote, close - value));
    if (valueEnd == nullptr) return -1;
    const char* name = CharsetNameOfIndex(to);
    // Arguments are the count removed, its offset, the new length and the new name. Swapping
    // GB2312 for UTF-8 removes 6 characters and inserts 5. No pointer into the old text is used
    // afterwards.
    text.ReplaceRange(static_cast<int>(valueEnd - value), static_cast<int>(value - begin),
                      static_cast<int>(std::strlen(name)), name);
    return 0;
  }
  return -1;
}

int TextByteLength(const char* text, int charset) {
  if (text == nullptr) return 0;
  if (charset != kCharsetUcs2) return static_cast<int>(std::strlen(text));
  // Steps by whole units, so zero bytes of two neighbours are not mistaken for the end: 41 00 00
  // 01 is 'A' and U+0100. The text must end with a zero unit at an even offset.
  int n = 0;
  while (text[n] != '\0' || text[n + 1] != '\0') n += 2;
  return n;
}

// Returns the value and sets *referenceLength to the length including ';'. For &#x20AC; that is
// 20AC and 8. A malformed reference gives 0 for both.
uint32_t ParseNumericReference(const char* text, int length, int* referenceLength) {
  *referenceLength = 0;
  if (text == nullptr || length < 4 || text[0] != '&' || text[1] != '#') return 0;
  int i = 2;
  bool hex = text[i] == 'x';
  if (hex) ++i;
  // The digit limit also keeps value small. A six-digit number such as &#128512; is rejected,
  // because the sixth digit stands where ';' is required.
  int maxDigits = hex ? 4 : 5;
  int start = i;
  uint32_t value = 0;
  while (i < length && i - start < maxDigits) {
    int digit = ReferenceDigit(uint8_t(text[i]), hex);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + digit;
    ++i;
  }
  if (i == start || i >= length || text[i] != ';') return 0;
  *referenceLength = i + 1;
  return value;
}

}  // namespace vireloft
