/*
 * Implements a byte string kept in one malloc'ed block with its length and capacity, plus free
 * functions that compare, validate and scan text or forward to the shared text routines. Text
 * enters through the assign and append calls, which enlarge the block through SetCapacity and put
 * a NUL after the last byte. Encoders build a separate block and swap it in through Adopt, while
 * the rewriting members work on a temporary CStrBuf and bring the result back through Assign.
 * Growth and swaps can move the block, so a pointer into data is good only until the next change.
 */
#include "shared/base/text/cstr.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/text/byte_text.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/text/encodings.h"
#include "shared/base/text/format.h"
#include "shared/base/text/rewrite.h"
#include "shared/base/text/search.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/text/tokenize.h"

namespace vireloft {

namespace {

constexpr int64_t kMaxGrowthStep = 2097152;  // 2 MiB
// Lengths are int32_t, so a capacity within this limit keeps each length and its terminator
// countable.
constexpr int64_t kMaxCapacity = INT32_MAX;

// The append family's growth step: doubles small buffers, adds at most
// 2 MiB plus twice the appended amount to large ones.
int64_t GrownCapacity(uint32_t capacity, int64_t count) {
  // The larger of the two amounts is added, not their sum. Capacity 100 with 10 more bytes gives
  // 100 + 100 + 8 = 208; capacity 0 with 1 byte gives 0 + 2 + 8 = 10. The sum is 64-bit so that
  // callers can compare it with kMaxCapacity before narrowing it.
  return int64_t(capacity) + std::max<int64_t>(2 * count, std::min<int64_t>(capacity, kMaxGrowthStep)) + 8;
}

// The range is the whole capacity, not just the text, so the terminator and the spare bytes count
// as inside. A null block contains nothing.
bool Inside(const char* p, const char* block, uint32_t size) {
  return block != nullptr && p >= block && p < block + size;
}

// The unsigned parameter matters: toupper accepts only unsigned char values or EOF, and a plain
// char above 127 could arrive negative.
int Upper(unsigned char c) { return std::toupper(c); }

// Shared body of CompareIgnoringDigits and CompareLettersOnly.
template <typename Skip>
int CompareSkipping(const char* mine, const char* theirs, Skip skip) {
  // Two empty or null texts give -1, not 0. The test comes before any skipping, so "12" against
  // "7" with digits skipped still runs into the loop and gives 0.
  if ((mine == nullptr || *mine == '\0') && (theirs == nullptr || *theirs == '\0')) return -1;
  // From here a null text counts as an empty one.
  const unsigned char* a = reinterpret_cast<const unsigned char*>(mine != nullptr ? mine : "");
  const unsigned char* b = reinterpret_cast<const unsigned char*>(theirs != nullptr ? theirs : "");
  for (;;) {
    while (*a != '\0' && skip(*a)) ++a;
    while (*b != '\0' && skip(*b)) ++b;
    int x = Upper(*a);
    int y = Upper(*b);
    // The sign is theirs minus mine: "a1" against "B" with digits skipped gives 66 - 65 = 1, so a
    // positive result means the own text sorts first.
    if (x != y) return y - x;
    // The skip loops stop at a NUL, so equal zero values mean both texts ended together.
    if (x == 0) return 0;
    ++a;
    ++b;
  }
}

}  // namespace

// --- construction ---

CStr::CStr(int initialCapacity) {
  if (initialCapacity > 0) SetCapacity(uint32_t(initialCapacity));
}

CStr::CStr(const char* text) {
  // On null, on a text too long for the capacity limit or when malloc fails, the string simply
  // stays without a buffer; callers see length 0.
  if (text == nullptr) return;
  size_t n = std::strlen(text);
  if (n >= size_t(kMaxCapacity)) return;
  data = static_cast<char*>(std::malloc(n + 1));
  if (data == nullptr) return;
  std::memcpy(data, text, n + 1);
  length = int32_t(n);
  capacity = uint32_t(n + 1);
}

// Takes ownership of a malloc'ed, NUL-terminated block and nulls the caller's pointer, so that the
// block has one owner. The capacity is derived from the text, whatever the real size of the block.
CStr::CStr(char** block) {
  if (block == nullptr) return;
  if (*block != nullptr) {
    data = *block;
    length = int32_t(std::strlen(data));
    capacity = uint32_t(length) + 1;
  }
  *block = nullptr;
}

// The bytes may include NULs, since count alone sets the length. A count of 0 with non-null bytes
// still allocates, giving an empty text with a buffer.
CStr::CStr(int count, const char* bytes) {
  if (bytes == nullptr || count < 0) return;
  data = static_cast<char*>(std::malloc(size_t(count) + 1));
  if (data == nullptr) return;
  if (count > 0) std::memcpy(data, bytes, size_t(count));
  length = count;
  capacity = uint32_t(count) + 1;
  data[length] = '\0';
}

CStr::CStr(const CStr& other) {
  // The copy is built in a temporary and its block is then taken over. If the source is empty, or
  // the allocation failed, the temporary has length 0 and TakeFrom hands nothing over.
  if (other.data != nullptr) {
    CStr copy(other.length, other.data);
    TakeFrom(copy);
  }
}

CStr& CStr::operator=(const CStr& other) {
  // Assignment goes through Assign, so a buffer that is already large enough is reused.
  if (this != &other) AssignStr(other);
  return *this;
}

CStr::~CStr() { std::free(data); }

// --- storage ---

uint32_t CStr::SetCapacity(uint32_t size) {
  // The block only grows here. The return value is the capacity afterwards, granted or not, which
  // is why callers compare it with the size they asked for.
  if (size == 0 || size <= capacity || size > uint32_t(kMaxCapacity)) return capacity;
  void* block = data == nullptr ? std::malloc(size) : std::realloc(data, size);
  // A failed realloc leaves the old block valid, and no member has been changed yet, so the string
  // is still intact.
  if (block == nullptr) return capacity;
  bool fresh = data == nullptr;
  data = static_cast<char*>(block);
  capacity = size;
  // A new malloc block holds arbitrary bytes, so it is made an empty text at once. A realloc keeps
  // the old text and its terminator.
  if (fresh) data[0] = '\0';
  return capacity;
}

void CStr::Reserve(int count, bool zeroFill) {
  if (count < 0) count = 0;
  // Growth starts when fewer than 4 bytes would be spare and then leaves 16. For count 100,
  // capacity 103 grows to 116, while capacity 104 stays.
  if (int64_t(capacity) < int64_t(count) + 4)
    SetCapacity(uint32_t(std::min<int64_t>(int64_t(count) + 16, kMaxCapacity)));
  // The fill runs from the end of the text to the end of the block, whether or not the block has
  // just grown. The text itself is kept.
  if (zeroFill && data != nullptr && capacity > uint32_t(length)) {
    std::memset(data + length, 0, capacity - uint32_t(length));
  }
}

// --- assigning ---

int CStr::Assign(int count, const char* bytes) {
  if (count > 0 && bytes != nullptr) {
    if (uint32_t(count) + 1 > capacity) {
      // bytes inside our buffer are never longer than the text, so this
      // growth never moves a source that lies in the buffer
      if (SetCapacity(uint32_t(count) + 1) < uint32_t(count) + 1) return length;
    }
    // memmove, because bytes may overlap the text being replaced, as when a string is assigned a
    // part of itself.
    std::memmove(data, bytes, size_t(count));
    length = count;
    data[length] = '\0';
  } else {
    // A null source or a count of zero or less clears the text but keeps the block for later use.
    length = 0;
    if (data != nullptr) data[0] = '\0';
  }
  return length;
}

int CStr::Set(const char* text) { return Assign(text != nullptr ? int(std::strlen(text)) : 0, text); }

int CStr::AssignStr(const CStr& other) {
  if (&other == this) return length;
  return Assign(other.length, other.data);
}

// Works in two modes: with a text it stores that text, quoted if it contains a blank; with null it
// quotes the string's own text in place. Only the blank counts here, not TAB or line breaks.
int CStr::QuoteIfSpaced(const char* text) {
  if (text != nullptr) {
    if (std::strchr(text, ' ') == nullptr) return Set(text);
    // The quoted form is built outside the buffer, so text may point into this string.
    std::string quoted = std::string("\"") + text + "\"";
    return Assign(int(quoted.size()), quoted.data());
  }
  if (length > 0 && std::memchr(data, ' ', size_t(length)) != nullptr) {
    PrependBytes(1, "\"");
    AppendChar('"');
  }
  return length;
}

// --- appending ---

int CStr::AppendRaw(int count, const char* bytes) {
  // The shared end of the append calls. It appends all count bytes or none: on any failure the old
  // length is returned and the text is unchanged.
  if (count < 0) return length;
  int64_t wanted = int64_t(length) + count;
  // Four bytes are kept spare. With capacity 20 and length 10, appending 7 bytes wants 17, which
  // exceeds 16, so the block grows to 20 + 20 + 8 = 48.
  if (capacity < 4 || wanted > int64_t(capacity) - 4) {
    int64_t grown = GrownCapacity(capacity, count);
    if (grown > kMaxCapacity) return length;
    // bytes may point into our own buffer, which realloc may move
    std::ptrdiff_t inside = Inside(bytes, data, capacity) ? bytes - data : -1;
    SetCapacity(uint32_t(grown));
    // If the growth failed, data has not moved and this gives back the same pointer, so the line
    // is right in both cases.
    if (inside >= 0) bytes = data + inside;
  }
  // The result of SetCapacity is judged here. Even after a failed growth the bytes are appended if
  // they and the terminator fit the old block.
  if (data == nullptr || wanted >= int64_t(capacity)) return length;
  if (count > 0) std::memmove(data + length, bytes, size_t(count));
  length = int32_t(wanted);
  data[length] = '\0';
  return length;
}

int CStr::AppendBytes(int count, const char* bytes) {
  // Appending zero bytes is not quite a no-op: a string without a buffer gets one of 8 bytes
  // holding an empty text, so data becomes non-null.
  if (bytes == nullptr) return AppendRaw(0, "");
  return AppendRaw(count, bytes);
}

int CStr::AppendChar(char byte) { return AppendRaw(1, &byte); }

int CStr::Append(const char* text) {
  if (text == nullptr) return AppendRaw(0, "");
  return AppendRaw(int(std::strlen(text)), text);
}

int CStr::AppendStr(const CStr& other) { return AppendBytes(other.length, other.data); }

int CStr::AppendUntilChar(const char* text, char stop) {
  if (text == nullptr) return length;
  // First copies byte by byte into the room already there, leaving one byte for the terminator.
  // Short texts thus need neither a length scan nor an allocation.
  while (*text != '\0' && *text != stop && data != nullptr && int64_t(length) < int64_t(capacity) - 1) {
    data[length++] = *text++;
  }
  if (data != nullptr) data[length] = '\0';
  if (*text == '\0' || *text == stop) return length;
  const char* end = stop != '\0' ? std::strchr(text, stop) : nullptr;
  // Only what did not fit is measured, up to the stop byte or the end, so that a single growth is
  // enough. Text must lie outside this string's buffer, which may move below.
  int64_t rest = end != nullptr ? end - text : int64_t(std::strlen(text));
  int64_t grown = GrownCapacity(capacity, rest);
  // If the block cannot grow, the part copied so far stays in the string, unlike AppendRaw, which
  // adds all or nothing.
  if (grown > kMaxCapacity || SetCapacity(uint32_t(grown)) != uint32_t(grown)) return length;
  std::memcpy(data + length, text, size_t(rest));
  length += int32_t(rest);
  data[length] = '\0';
  return length;
}

int CStr::Prepend(const char* text) {
  return text != nullptr ? PrependBytes(int(std::strlen(text)), text) : length;
}

int CStr::PrependBytes(int count, const char* bytes) {
  if (count <= 0 || bytes == nullptr) return length;
  int64_t wanted = int64_t(length) + count + 1;
  if (wanted > kMaxCapacity) return length;
  std::string copy(bytes, size_t(count));  // bytes may lie in our buffer
  // Grows to exactly the new length plus its terminator, without the spare room the append calls
  // leave.
  if (SetCapacity(uint32_t(wanted)) < uint32_t(wanted)) return length;
  // The old text moves up first, over itself, to clear the front for the new bytes.
  if (length > 0) std::memmove(data + count, data, size_t(length));
  std::memcpy(data, copy.data(), size_t(count));
  length += count;
  data[length] = '\0';
  return length;
}

// --- cutting ---

int CStr::KeepMid(int position, int count) { return KeepMidOf(*this, position, count); }

int CStr::ReplaceRange(int oldCount, int position, int newCount, const char* bytes) {
  // The replaced range must lie wholly within the text; otherwise nothing changes. The sum is
  // 64-bit so that a large position and count cannot wrap past the test.
  if (position < 0 || oldCount < 0 || newCount < 0 || int64_t(position) + oldCount > length) return length;
  int64_t delta = int64_t(newCount) - oldCount;
  // Four bytes must stay free after the change. With length 10 and capacity 12, replacing 2 bytes
  // by 5 has delta 3; 2 free bytes are fewer than 7, so the block grows to 12 + 3 + 4 = 19.
  if (int64_t(capacity) - length < delta + 4) {
    int64_t wanted = int64_t(capacity) + delta + 4;
    if (wanted > kMaxCapacity) return length;
    // The copy is taken before the growth because bytes may point into the block that realloc
    // moves.
    std::string copy = bytes != nullptr ? std::string(bytes, size_t(newCount)) : std::string();
    if (SetCapacity(uint32_t(wanted)) != uint32_t(wanted)) return length;
    std::memmove(data + position + newCount, data + position + oldCount,
                 size_t(length - position - oldCount));
    // With null bytes and a positive newCount the gap is opened but not filled, so the caller has
    // to write it.
    if (newCount > 0 && bytes != nullptr) std::memcpy(data + position, copy.data(), size_t(newCount));
  } else {
    std::memmove(data + position + newCount, data + position + oldCount,
                 size_t(length - position - oldCount));
    if (newCount > 0 && bytes != nullptr) std::memmove(data + position, bytes, size_t(newCount));
  }
  length += int32_t(delta);
  data[length] = '\0';
  return length;
}

// Position is a pointer into this string's own text. At or before the start nothing is cut; at or
// past the end the text becomes empty.
int CStr::CutBefore(const char* position) {
  if (data == nullptr || position == nullptr || position <= data) return length;
  if (position >= data + length) {
    length = 0;
    data[0] = '\0';
    return 0;
  }
  int cut = int(position - data);
  // The extra byte carries the terminator along with the remaining text.
  std::memmove(data, position, size_t(length - cut) + 1);
  length -= cut;
  return length;
}

bool CStr::TruncateAtLastChar(char byte) {
  if (data == nullptr || length == 0) return false;
  // The search covers the full length, so NUL bytes inside the text do not stop it. The byte found
  // is cut off too, along with everything after it.
  const void* last = memrchr(data, byte, size_t(length));
  if (last == nullptr) return false;
  length = int32_t(static_cast<const char*>(last) - data);
  data[length] = '\0';
  return true;
}

void CStr::TrimLeftCharsOf(const char* set) {
  if (data == nullptr || set == nullptr || *set == '\0' || length == 0) return;
  // The loop tests for NUL separately because strchr would find the set's own terminator and treat
  // a NUL byte as a member.
  int skip = 0;
  while (skip < length && data[skip] != '\0' && std::strchr(set, data[skip]) != nullptr) ++skip;
  if (skip > 0) CutBefore(data + skip);
}

bool CStr::KeepLastComponent(char separator) {
  if (data == nullptr || length < 2) return false;
  int found = -1;
  // The scan starts one byte before the last, so a separator at the very end does not count. In
  // "a/b/c/" it finds the one at index 3.
  for (int i = length - 2; i >= 0; --i) {
    if (data[i] == separator) {
      found = i;
      break;
    }
  }
  if (found < 0) return false;
  CutBefore(data + found + 1);
  // What remains can hold a separator only at its end, as "c/" does, and this removes it to leave
  // "c". A text such as "c/" alone never gets here: it returns false and keeps its separator.
  TruncateAtLastChar(separator);
  return true;
}

int CStr::AppendPathPart(int count, const char* part, bool trailingSeparator, char separator) {
  if (part != nullptr && count > 0 && *part != '\0') {
    // Stops at a NUL within count, so count may be an upper limit rather than the exact length.
    count = int(strnlen(part, size_t(count)));
    // The branches put one separator at the joint: "a" and "b", "a/" and "b", and "a/" and "/b"
    // all give "a/b". An empty string takes the part as it is, leading separator included.
    if (length == 0) {
      AppendBytes(count, part);
    } else if (data[length - 1] != separator) {
      if (part[0] != separator) AppendChar(separator);
      AppendBytes(count, part);
    } else if (part[0] == separator) {
      AppendBytes(count - 1, part + 1);
    } else {
      AppendBytes(count, part);
    }
  }
  // This runs even without a part, so an empty string asked for a trailing separator becomes just
  // that separator.
  if (trailingSeparator && (length == 0 || data[length - 1] != separator)) AppendChar(separator);
  return length;
}

// --- ownership ---

void CStr::Attach(char** block) {
  // A null block pointer leaves the string as it is, whereas a pointer to null drops the current
  // text and buffer.
  if (block == nullptr) return;
  std::free(data);
  data = *block;
  *block = nullptr;
  length = data != nullptr ? int32_t(std::strlen(data)) : 0;
  // The terminator's byte is left out of the capacity here, while AttachString counts it. A 5-byte
  // text gets capacity 5, so assigning another 5-byte text grows the block.
  capacity = uint32_t(length);
}

void CStr::AttachOrClear(char** block) {
  // Both a null pointer and a pointer to null clear the string; Attach treats the first as a
  // no-op.
  if (block != nullptr && *block != nullptr) {
    AttachString(*block);
    *block = nullptr;
    return;
  }
  Empty();
}

void CStr::AttachString(char* text) {
  if (text == nullptr) {
    Empty();
    return;
  }
  // Without this test the block would be freed just before being adopted.
  if (text == data) return;
  std::free(data);
  data = text;
  length = int32_t(std::strlen(data));
  capacity = uint32_t(length) + 1;
}

void CStr::TakeFrom(CStr& other) {
  if (&other == this) return;
  // An empty source hands nothing over: it keeps any buffer it has, and this string is only
  // cleared.
  if (other.length == 0) {
    Empty();
    return;
  }
  std::free(data);
  data = other.data;
  length = other.length;
  // The block may really be larger; the lower figure only means that the next growth comes sooner.
  capacity = uint32_t(length) + 1;
  // The source must forget the block, or its destructor would free it a second time.
  other.data = nullptr;
  other.length = 0;
  other.capacity = 0;
}

// --- text access ---

char* CStr::CopyText(int* lengthOut, int maximum, char* destination) const {
  if (lengthOut != nullptr) *lengthOut = length;
  // The destination needs maximum + 1 bytes for the terminator. With maximum 3, "hello" arrives as
  // "hel" while lengthOut says 5. The return value is the string's own buffer, not the
  // destination.
  if (maximum >= 0 && destination != nullptr) {
    int n = std::min(maximum, length);
    if (n > 0) std::memcpy(destination, data, size_t(n));
    destination[n] = '\0';
  }
  return data;
}

// The caller owns the malloc'ed copy and must free it. The length is reported even when the result
// is null.
char* CStr::Duplicate(int* lengthOut) const {
  if (lengthOut != nullptr) *lengthOut = length;
  if (data == nullptr) return nullptr;
  char* block = static_cast<char*>(std::malloc(size_t(length) + 1));
  if (block == nullptr) return nullptr;
  std::memcpy(block, data, size_t(length));
  block[length] = '\0';
  return block;
}

int CStr::Compare(const char* text) const {
  if (text == nullptr || data == nullptr)
    return (text == nullptr && data == nullptr) ? 0 : (text == nullptr ? -1 : 1);
  // The argument comes first, so the result is positive when text sorts after the own text. The
  // null cases above follow the same order, with null sorting first.
  return CompareStringsMbs(text, data);
}

// --- formatting ---

int CStr::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatV(format, args);
  va_end(args);
  return n;
}

int CStr::FormatV(const char* format, va_list args) {
  // Formats into the present buffer and, if the text did not fit, grows to the size reported and
  // formats again. With capacity 8 and 20 bytes of output, the block grows to 24 and the second
  // pass succeeds.
  for (;;) {
    va_list copy;
    // Each pass consumes its argument list, so a retry needs a new copy of the original.
    va_copy(copy, args);
    int result = FormatToBufferMbs(data, capacity, format, copy);
    va_end(copy);
    if (result < 0 && capacity > 0) {  // the output cannot be counted in an int
      length = 0;
      data[0] = '\0';
      return length;
    }
    // Compared as unsigned: without a buffer the formatter's -1 asks for
    // 3 bytes, and the formatting is repeated.
    if (uint32_t(result) < capacity) {
      length = result;
      return length;
    }
    int64_t wanted = result >= 0 ? int64_t(result) + 4 : 3;
    if (wanted > kMaxCapacity || SetCapacity(uint32_t(wanted)) != uint32_t(wanted)) {
      if (data != nullptr) {  // no room for the whole text: keep what fitted
        length = int32_t(capacity) - 1;
        data[length] = '\0';
      }
      return length;
    }
  }
}

int CStr::AppendFormat(const char* format, ...) {
  if (format == nullptr) return length;
  // Formatting into a separate string lets the arguments refer to this string's own text, which
  // stays untouched until the append.
  CStr text;
  va_list args;
  va_start(args, format);
  text.FormatV(format, args);
  va_end(args);
  return AppendBytes(text.length, text.data);
}

// --- numbers ---

int CStr::AppendInt(int value) {
  // The longest value, -2147483648, takes 11 characters and a terminator.
  char digits[16];
  int n = std::snprintf(digits, sizeof(digits), "%d", value);
  return AppendRaw(n, digits);
}

int CStr::AppendHex(uint32_t value) {
  char digits[8];
  int n = 0;
  // Digits come out lowest first and are reversed afterwards: 0x1A3 yields 3, A, 1 and then "1A3".
  // Eight places cover 32 bits. Zero produces no digit, so nothing is appended for it.
  for (; value != 0; value >>= 4) digits[n++] = "0123456789ABCDEF"[value & 15];
  std::reverse(digits, digits + n);
  return n > 0 ? AppendRaw(n, digits) : length;
}

int CStr::AppendByteSize(long value, const char* unit, long scale) {
  if (unit == nullptr) unit = "KB";
  if (scale <= 0) scale = 1;
  bool mb = std::strcmp(unit, "MB") == 0;
  bool gb = std::strcmp(unit, "GB") == 0;
  // A unit other than MB or GB is measured in steps of 1024 but still printed as given. The scale
  // makes the step smaller, so scale 10 with KB divides by 102 and the number counts roughly
  // tenths.
  long divisor = (mb ? 1048576L : gb ? 1073741824L : 1024L) / scale;
  // A scale larger than the unit makes the divisor zero; the plain value is then used.
  long n = divisor != 0 ? value / divisor : value;
  // One comma is set before the last three digits: 2000000 in KB is 1953 and prints "1,953KB".
  // Larger numbers get no second comma.
  if (n >= 1000) return AppendFormat("%ld,%03ld%s", n / 1000, n % 1000, unit);
  if (n >= 1) return AppendFormat("%ld%s", n, unit);
  // Less than one whole unit drops to the next smaller one, so 500000 with MB prints "488KB". With
  // KB there is none smaller, and the last line prints "1KB", even for zero.
  if (mb) return AppendFormat("%ldKB", value / 1024);
  if (gb) return AppendFormat("%ldMB", value / 1048576);
  return AppendFormat("1%s", unit);
}

int CStr::SetByteSize(long value, const char* unit, long scale) {
  Empty();
  return AppendByteSize(value, unit, scale);
}

// --- searches and encodings ---

namespace {

int LengthOf(const char* text) { return text != nullptr ? int(std::strlen(text)) : 0; }

// Takes over a malloc'ed block: the one way the capacity may become smaller.
void Adopt(CStr& s, char* block, int newLength, uint32_t newCapacity) {
  // The old block goes first, so the new one must already be finished and must not depend on it. A
  // null block is allowed and leaves the string without a buffer.
  std::free(s.data);
  s.data = block;
  s.length = newLength;
  s.capacity = newCapacity;
}

}  // namespace

const char* CStr::FindNoCase(const char* text) const {
  // The result points into the string's own text. The pattern is measured with strlen, so it ends
  // at its first NUL, while the searched text uses the stored length.
  return data != nullptr ? MemFindNoCaseMbs(data, length, text, LengthOf(text)) : nullptr;
}

const char* CStr::FindLast(const char* text) const {
  return data != nullptr ? MemFindLastMbs(data, length, text, LengthOf(text)) : nullptr;
}

const char* CStr::FindLastNoCase(const char* text) const {
  return data != nullptr ? MemFindLastNoCaseMbs(data, length, text, LengthOf(text)) : nullptr;
}

int CStr::EncodeBase64(bool lineBreaks) {
  char* block = nullptr;
  int n = Base64EncodeMbs(data, length, &block, lineBreaks);
  // The length comes from the encoder. When no block was made, the text stays as it was.
  if (block != nullptr) Adopt(*this, block, n, uint32_t(n) + 1);
  return length;
}

char* CStr::DecodeBase64() {
  if (data == nullptr) return nullptr;
  char* block = nullptr;
  // The input is read as a C string because the decoder takes no length. The decoded bytes may
  // include NULs, so their count n is kept instead of being measured again.
  int n = Base64DecodeMbs(data, &block);
  if (block == nullptr) return nullptr;
  Adopt(*this, block, n, uint32_t(n) + 1);
  return data;
}

int CStr::UrlEncode(int flag) {
  char* block = UrlEncodeMbs(length, data, flag);
  if (block == nullptr) {
    // UrlEncodeMbs answers null for an empty text too. In that case the buffer is dropped and data
    // becomes null; for a non-empty text null leaves everything unchanged.
    if (length == 0) Adopt(*this, nullptr, 0, 0);
    return length;
  }
  int n = int(std::strlen(block));
  Adopt(*this, block, n, uint32_t(n) + 1);
  return length;
}

int CStr::Quote() {
  if (data == nullptr) return length;
  char* before = data;
  int n = QuoteEscapeMbs(length, &data);
  length = n;
  // The call may replace the pointer in data. For a new block only n + 1 bytes are known to exist;
  // for the same block the old capacity still holds.
  if (data != before) capacity = uint32_t(n) + 1;
  return length;
}

// --- rewriting and clean-up ---
// These run the CStrBuf member on a copy of the text and take the result
// back through the grow-only Assign, so both classes give the same text.

namespace {

template <typename Op>
auto ThroughStrBuf(CStr& s, Op op) {
  CStrBuf text(s.length, s.data);
  // The string itself is untouched until op has finished, so the arguments op uses may point into
  // it. The result must be a plain value, because the temporary is gone when this returns.
  auto result = op(text);
  s.Assign(text.length, text.data);
  return result;
}

}  // namespace

int CStr::ReplaceAllN(int findLength, const char* find, int replacementLength, const char* replacement,
                      StrSearchFunction search) {
  return ThroughStrBuf(*this, [&](CStrBuf& t) {
    return t.ReplaceAllN(findLength, find, replacementLength, replacement, search);
  });
}

int CStr::Replace(const char* find, const char* replacement) {
  return ThroughStrBuf(*this, [&](CStrBuf& t) { return t.Replace(find, replacement); });
}

int CStr::RemoveAllNoCase(int count, const char* text) {
  return ThroughStrBuf(*this, [&](CStrBuf& t) { return t.RemoveAllNoCase(count, text); });
}

int CStr::RemoveBetweenMarkers(int startLength, const char* startMarker, int endLength, const char* endMarker,
                               char fill, bool caseSensitive) {
  return ThroughStrBuf(*this, [&](CStrBuf& t) {
    return t.RemoveBetweenMarkers(startLength, startMarker, endLength, endMarker, fill, caseSensitive);
  });
}

int CStr::RemoveRunsBetween(char open, char close) {
  return ThroughStrBuf(*this, [&](CStrBuf& t) { return t.RemoveRunsBetween(open, close); });
}

int CStr::Trim() {
  if (data == nullptr) return length;
  // Trimming never lengthens the text, so it works directly in the buffer and needs no temporary
  // copy.
  length = TrimWhitespaceNMbs(length, data);
  return length;
}

int CStr::CutAtLastOf(const char* set) {
  return ThroughStrBuf(*this, [&](CStrBuf& t) { return t.CutAtLastOf(set); });
}

const char* CStr::TruncateAtFirstOf(const char* set) {
  // A pointer into the temporary would be dead by now, so only whether a cut was made comes back.
  // The result is then the new end of the text in this string's own buffer.
  bool cut = ThroughStrBuf(*this, [&](CStrBuf& t) { return t.TruncateAtFirstOf(set) != nullptr; });
  return cut ? data + length : nullptr;
}

const char* CStr::TruncateAtLastOf(const char* set) {
  bool cut = ThroughStrBuf(*this, [&](CStrBuf& t) { return t.TruncateAtLastOf(set) != nullptr; });
  return cut ? data + length : nullptr;
}

bool CStr::StripPrefix(int prefixLength, const char* prefix, bool repeat) {
  return ThroughStrBuf(*this, [&](CStrBuf& t) { return t.StripPrefix(prefixLength, prefix, repeat); });
}

int CStr::MakeFileNameSafe(bool narrow, bool path) {
  static const char kUnsafeInName[] = ";*:/\\<\"'`?!>|\xA6\r\n\t";
  static const char kUnsafeInPath[] = "?!\"'`\x92\xA3\x80$;:,(){}[]<>\xAC%^*+=@~#/|\\ \r\n\t-\xA6";
  // The path set also holds both slashes, the blank and the hyphen, so path mode is the stricter
  // one and does not preserve directories.
  const char* set = path ? kUnsafeInPath : kUnsafeInName;
  // Each byte is replaced by one byte, so the length stays the same.
  for (int i = 0; data != nullptr && i < length; ++i) {
    char c = data[i];
    unsigned char u = static_cast<unsigned char>(c);
    // A full stop is replaced only with both flags: "a-b.c" becomes "a_b_c" with both, "a_b.c"
    // with path alone and stays as it is with neither. Path mode also replaces all bytes above
    // 127. NUL is kept out of strchr, which would match it.
    if ((c != '\0' && std::strchr(set, c) != nullptr) || (path && narrow && c == '.') || (path && u > 127)) {
      data[i] = '_';
    } else if (path && u >= 1 && u <= 31) {
      // Control bytes become a zero digit here, except TAB, CR and LF, which are in the set and
      // have already become underscores.
      data[i] = '0';
    }
  }
  return length;
}

int CStr::CollapseDotSegments() {
  if (data == nullptr) return length;
  ResolveDotSegmentsMbs(data);
  // The path is edited in place as a C string, so its length has to be measured again.
  length = int32_t(std::strlen(data));
  return length;
}

// --- spans ---

int CStr::GetLineContaining(int offset, const char* find, CStr& out) const {
  return GetSpanContaining(offset, find, "\r\n", out);
}

int CStr::GetSpanContaining(int offset, const char* find, const char* delimiters, CStr& out) const {
  // A result of 0 leaves out untouched, here and when nothing is found.
  if (data == nullptr || find == nullptr || *find == '\0' || length == 0) return 0;
  const char* hit = static_cast<const char*>(memmem(data, size_t(length), find, std::strlen(find)));
  if (hit == nullptr) return 0;
  if (delimiters == nullptr) delimiters = "";
  auto isDelimiter = [delimiters](char c) { return c != '\0' && std::strchr(delimiters, c) != nullptr; };
  // The span starts just after the nearest delimiter before the first hit, or at the start of the
  // text.
  const char* begin = hit;
  while (begin > data && !isDelimiter(begin[-1])) --begin;
  const char* end = data + length;
  int64_t from = int64_t(hit - data) + offset;
  // The end is sought from offset bytes past the start of the hit, so delimiters in between are
  // passed over. In "ab\ncd\nef", finding "cd" gives "cd" with offset 0 and "cd\nef" with offset
  // 3. A negative offset counts as 0, and one too large stops at the end.
  const char* p = data + std::clamp<int64_t>(from, hit - data, length);
  while (p < end && !isDelimiter(*p)) ++p;
  out.Assign(int(p - begin), begin);
  return 1;
}

// --- comparisons ---

int CStr::CompareIgnoringDigits(const char* text) const {
  return CompareSkipping(data, text, [](unsigned char c) { return c >= '0' && c <= '9'; });
}

int CStr::CompareLettersOnly(const char* text) const {
  // Setting bit 0x20 turns an upper-case letter into its lower-case form, so one range test covers
  // both. Digits, punctuation and bytes above 127 are skipped.
  return CompareSkipping(data, text,
                         [](unsigned char c) { return !((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); });
}

int CompareStringsMbs(const char* a, const char* b) { return std::strcmp(a, b); }

bool HasPrefixNoCaseThen(const char* text, const char* prefix, int length, char terminator) {
  if (text == nullptr || prefix == nullptr || length < 1) return false;
  if (strncasecmp(text, prefix, size_t(length)) != 0) return false;
  // strncasecmp also reports a match when both strings end early: "ab" and "AB" with length 5.
  // This test rejects that and makes sure that text[length] can be read.
  if (strnlen(text, size_t(length)) < size_t(length)) return false;
  char next = text[length];
  // The prefix must be a whole word: it ends at the terminator or at the end of the text.
  return next == terminator || next == '\0';
}

int CompareVersions(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  // Parts are compared as numbers, so 1.10 is above 1.9. A missing part reads as 0, which makes
  // "1.2" equal to "1.2.0".
  while (*a != '\0' || *b != '\0') {
    int x = std::atoi(a);
    int y = std::atoi(b);
    // Positive when b is the higher version: "1.9" against "1.10" gives 10 - 9 = 1.
    if (x != y) return y - x;
    a = std::strchr(a, '.');
    // A text that has run out continues as an empty string, which atoi reads as 0, until the other
    // one ends as well.
    a = a != nullptr ? a + 1 : "";
    b = std::strchr(b, '.');
    b = b != nullptr ? b + 1 : "";
  }
  return 0;
}

// --- validation ---

namespace {

void Report(int* positionOut, int* lengthOut, int position, int count) {
  if (positionOut != nullptr) *positionOut = position;
  if (lengthOut != nullptr) *lengthOut = count;
}

// A null set has no members. NUL is ruled out first because strchr would find the terminator of
// the set.
bool InSet(const char* set, char c) { return c != '\0' && set != nullptr && std::strchr(set, c) != nullptr; }

bool IsEmailLocalByte(char c, const char* extra) {
  static const char kLocal[] = "\"!#$%&'*+-/=?^_`{|}~.";
  return IsAsciiAlnum(static_cast<unsigned char>(c)) || InSet(kLocal, c) || InSet(extra, c);
}

// The host-name and name tests: bytes from alnum + base set + extra; with
// labels, no dot-terminated label longer than 63 bytes.
int ValidateChars(int length, const char* name, const char* base, const char* extra, bool labels,
                  int* positionOut, int* lengthOut) {
  if (name == nullptr || length < 1 || length > 255) {
    Report(positionOut, lengthOut, 0, std::max(length, 0));
    return 3;
  }
  int labelStart = 0;
  for (int i = 0; i < length; ++i) {
    char c = name[i];
    if (!(IsAsciiAlnum(static_cast<unsigned char>(c)) || InSet(base, c) || InSet(extra, c))) {
      int end = i;
      // Adjacent bad bytes are reported as one range: "ab$$c" gives position 2 and length 2,
      // provided the dollar sign is not in extra.
      while (end < length && !(IsAsciiAlnum(static_cast<unsigned char>(name[end])) ||
                               InSet(base, name[end]) || InSet(extra, name[end]))) {
        ++end;
      }
      Report(positionOut, lengthOut, i, end - i);
      return 3;
    }
    if (labels && c == '.') {
      // A label is measured when its full stop is reached, and exactly 63 bytes still pass. The
      // whole label is reported, not the byte that exceeds the limit.
      if (i - labelStart > 63) {
        Report(positionOut, lengthOut, labelStart, i - labelStart);
        return 3;
      }
      labelStart = i + 1;
    }
  }
  return 0;
}

}  // namespace

int ValidateHostName(int length, const char* name, const char* extra, int* positionOut, int* lengthOut) {
  return ValidateChars(length, name, ".-_", extra, true, positionOut, lengthOut);
}

int ValidateNameChars(int length, const char* name, const char* extra, int* positionOut, int* lengthOut) {
  return ValidateChars(length, name, "\\/\"_-.", extra, false, positionOut, lengthOut);
}

bool ParseIpPatternOctet(const char** cursor, const char* allowed) {
  if (cursor == nullptr || *cursor == nullptr) return false;
  const char* p = *cursor;
  // Each byte used, digits included, must be in allowed. An empty part fails here, since NUL is
  // never a member.
  if (!InSet(allowed, *p)) return false;
  // A star must be the entire part. The cursor is not moved in this case.
  if (*p == '*') return p[1] == '.' || p[1] == '\0';
  if (*p == '-') return false;
  int numbers = 0;
  bool valid = true;
  // Reads one number, or two joined by a hyphen such as "10-20". Their order is not compared.
  while (numbers < 2) {
    int digits = 0;
    long value = 0;
    while (*p >= '0' && *p <= '9' && InSet(allowed, *p)) {
      // Adding stops once the value exceeds 255, so a long row of digits cannot overflow: "99999"
      // stays at 999 and is still refused.
      if (value <= 255) value = value * 10 + (*p - '0');
      ++digits;
      ++p;
    }
    if (digits == 0 || value > 255) valid = false;
    ++numbers;
    // A hyphen counts only if it is allowed; otherwise the loop ends on it and the final test
    // refuses the part.
    if (numbers == 1 && *p == '-' && InSet(allowed, '-')) {
      ++p;
      continue;
    }
    break;
  }
  *cursor = p;
  // a part ends at a full stop or at the end; anything else spoils it
  return valid && (*p == '.' || *p == '\0');
}

int ValidateIpLiteral(const char* text, const char* allowed, int* positionOut, int* lengthOut) {
  if (text == nullptr) text = "";
  const char* part = text;
  int parts = 0;
  int lastOffset = 0;
  for (;;) {
    const char* dot = std::strchr(part, '.');
    int partLength = dot != nullptr ? int(dot - part) : int(std::strlen(part));
    const char* cursor = part;
    // Only the verdict is used: the next part is found from the full stop, not from the cursor. An
    // empty part, as after the last stop in "1.2.3.", fails here.
    if (!ParseIpPatternOctet(&cursor, allowed)) {
      Report(positionOut, lengthOut, int(part - text), partLength);
      return 1;
    }
    lastOffset = int(part - text);
    ++parts;
    // A fifth part already proves there are too many, so the rest is not examined.
    if (dot == nullptr || parts == 5) break;
    part = dot + 1;
  }
  if (parts == 4) return 0;
  if (parts < 4) {
    // Too few parts are reported as an empty range at the end, where the next one is missing:
    // "1.2.3" gives position 5 and length 0.
    Report(positionOut, lengthOut, int(std::strlen(text)), 0);
    return 1;
  }
  // The range runs from the fifth part to the end: "1.2.3.4.5.6" gives position 8 and length 3.
  Report(positionOut, lengthOut, lastOffset, int(std::strlen(text + lastOffset)));
  return 2;
}

int ValidateEmailDomain(int length, const char* domain, const char* extra, int* positionOut, int* lengthOut) {
  if (domain == nullptr || length <= 0 || *domain == '\0') {
    Report(positionOut, lengthOut, 0, 0);
    return 1;
  }
  if (domain[0] != '[') return ValidateHostName(length, domain, extra, positionOut, lengthOut);
  if (domain[length - 1] != ']' || length < 9 || length > 17) {
    Report(positionOut, lengthOut, 1, length - 1);
    return 3;
  }
  std::string inside(domain + 1, size_t(length - 2));
  int position = 0;
  int count = 0;
  // Here extra serves as the set of allowed bytes, so an octet passes only if its digits are
  // listed in it.
  int result = ValidateIpLiteral(inside.c_str(), extra, &position, &count);
  // The position is moved by one for the opening bracket, which the inner text lacks.
  if (result != 0) Report(positionOut, lengthOut, position + 1, count);
  return result;
}

int ValidateEmailAddress(int length, const char* address, const char* extra, int* positionOut,
                         int* lengthOut) {
  if (address == nullptr || length <= 0 || *address == '\0') {
    Report(positionOut, lengthOut, 0, 0);
    return 1;
  }
  const char* at = static_cast<const char*>(std::memchr(address, '@', size_t(length)));
  // Without an at sign the whole text is tested as the local part, so a bad byte is reported ahead
  // of the missing sign.
  int localLength = at != nullptr ? int(at - address) : length;
  if (address[0] == '"') {
    // A quoted local part only needs its two quotes; the bytes between them are not tested.
    if (localLength < 2 || address[localLength - 1] != '"') {
      Report(positionOut, lengthOut, 0, localLength);
      return 3;
    }
  } else {
    int bad = -1;
    for (int i = 0; i < localLength; ++i) {
      // The loop does not stop at a hit, so the last bad byte is the one reported: in "a b c@x"
      // that is position 3, not 1.
      if (!IsEmailLocalByte(address[i], extra)) bad = i;
    }
    if (bad >= 0) {
      Report(positionOut, lengthOut, bad, 1);
      return 3;
    }
  }
  if (at == nullptr) {
    Report(positionOut, lengthOut, 0, length);
    return 3;
  }
  int position = 0;
  int count = 0;
  if (ValidateEmailDomain(length - localLength - 1, at + 1, extra, &position, &count) != 0) {
    // The domain's position is turned into one in the whole address: in "joe@ex$.com" the bad byte
    // is at 2, giving 2 + 3 + 1 = 6. Any domain error becomes result 2, while 3 stands for the
    // local part or a missing at sign.
    Report(positionOut, lengthOut, position + localLength + 1, count);
    return 2;
  }
  return 0;
}

bool IsAsciiAlnum(int byte) {
  // Plain range tests keep the answer independent of the locale. Callers pass the byte as
  // unsigned.
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

// --- the module's copies of the byte functions ---

int Base64EncodeMbs(const char* bytes, int length, char** out, bool lineBreaks) {
  return Base64Encode(bytes, length, out, lineBreaks);
}
int Base64DecodeMbs(const char* text, char** out) { return Base64Decode(text, out); }
int Base64DecodeExMbs(const char* text, char** out, int* consumed) {
  return Base64DecodeEx(text, out, consumed);
}
int Base64CharValueMbs(char c) { return Base64CharValue(c); }
char* UrlEncodeMbs(int length, const char* bytes, int flag) {
  // An empty or null input gives null without calling the encoder; CStr::UrlEncode relies on this
  // to recognise an empty text.
  return (length > 0 && bytes != nullptr) ? UrlEncode(length, bytes, flag) : nullptr;
}
int UrlDecodeNMbs(int length, char* bytes, bool plusAsSpace) {
  return UrlDecodeN(length, bytes, plusAsSpace);
}
int HexPairValueMbs(char high, char low) { return HexPairValue(high, low); }
int QuoteEscapeMbs(int length, char** text) { return QuoteEscape(length, text); }
int UnquoteEscapeMbs(int length, char* text) { return UnquoteEscape(length, text); }
int DecodeLatin1EntitiesMbs(int length, char* text, const unsigned char* targetTable) {
  return DecodeLatin1Entities(length, text, targetTable);
}
const char* MemFindMbs(const char* data, int length, const char* pattern, int patternLength) {
  return MemFind(data, length, pattern, patternLength);
}
const char* MemFindNoCaseMbs(const char* data, int length, const char* pattern, int patternLength) {
  return MemFindNoCase(data, length, pattern, patternLength);
}
const char* MemFindLastMbs(const char* data, int length, const char* pattern, int patternLength) {
  return MemFindLast(data, length, pattern, patternLength);
}
const char* MemFindLastNoCaseMbs(const char* data, int length, const char* pattern, int patternLength) {
  return MemFindLastNoCase(data, length, pattern, patternLength);
}
const char* MemRChrMbs(const char* data, int length, char byte) { return MemRChr(data, length, byte); }
const char* MemChrNoCaseMbs(const char* data, int length, char byte) {
  return MemChrNoCase(data, length, byte);
}
const char* StrChrNoCaseMbs(const char* text, char byte) { return StrChrNoCase(text, byte); }
const char* StrStrNoCaseMbs(const char* text, const char* pattern) {
  // The pattern is measured here, and a null pattern is passed on with length 0.
  return StrFindNoCase(text, pattern, LengthOf(pattern));
}
const char* StrFindNoCaseMbs(const char* text, const char* pattern, int patternLength) {
  return StrFindNoCase(text, pattern, patternLength);
}
const char* MemFindFastMbs(const char* data, int length, const char* pattern, int patternLength,
                           const int32_t* skipTable) {
  return MemFindFast(data, length, pattern, patternLength, skipTable);
}
const char* MemFindFastNoCaseMbs(const char* data, int length, const char* pattern, int patternLength,
                                 const int32_t* skipTable) {
  return MemFindFastNoCase(data, length, pattern, patternLength, skipTable);
}
void BuildSkipTableMbs(const char* pattern, int patternLength, int32_t* table) {
  BuildSkipTable(pattern, patternLength, table);
}
void BuildSkipTableNoCaseMbs(const char* pattern, int patternLength, int32_t* table) {
  BuildSkipTableNoCase(pattern, patternLength, table);
}
const char* SkipPrefixMbs(const char*& cursor, int prefixLength, const char* prefix, bool repeat) {
  return SkipPrefix(cursor, prefixLength, prefix, repeat);
}
const char* SkipToCharOfUnquotedMbs(const char*& cursor, const char* set, const char* quotes) {
  return SkipToCharOfUnquoted(cursor, set, quotes);
}
const char* SkipCharsOfMbs(const char*& cursor, const char* set) { return SkipCharsOf(cursor, set); }
const char* FindLastCharOfMbs(const char* text, const char* set) { return FindLastCharOf(text, set); }

char* ReplaceCharMbs(int length, char* buffer, char from, char to) {
  return ReplaceChar(length, buffer, from, to);
}
char* ReplaceCharsOfMbs(int length, char* buffer, const char* set, char replacement) {
  return ReplaceCharsOf(length, buffer, set, replacement);
}
char* ReplaceCharsInRangeMbs(int length, char* buffer, int low, int high, char replacement) {
  return ReplaceCharsInRange(length, buffer, low, high, replacement);
}
char* DeleteAtEachMatchMbs(char* text, int count, const char* pattern) {
  return DeleteAtEachMatch(text, count, pattern);
}
int TrimWhitespaceNMbs(int length, char* buffer) { return TrimWhitespaceN(length, buffer); }
int TrimCharsOfNMbs(int length, char* buffer, const char* set) { return TrimCharsOfN(length, buffer, set); }
char* CutAtCharOfMbs(char* text, const char* set, int flags) { return CutAtCharOf(text, set, flags); }
int RemoveCharsOfMbs(int length, char* buffer, const char* set) { return RemoveCharsOf(length, buffer, set); }
int CollapseWhitespaceMbs(char* text) { return CollapseWhitespace(text); }
int CollapseCharsOfMbs(char* text, const char* set, char replacement) {
  return CollapseCharsOf(text, set, replacement);
}
bool IsWhitespaceMbs(char c) { return IsWhitespace(c); }
char* ToLowerNMbs(int length, char* buffer) { return ToLowerN(length, buffer); }
char* ToUpperNMbs(int length, char* buffer) { return ToUpperN(length, buffer); }
int StrLowerMbs(char* text) { return StrLower(text); }
char* CapitaliseMbs(char* text, bool lowerRest) { return Capitalise(text, lowerRest); }
char* ResolveDotSegmentsMbs(char* text) { return ResolveDotSegments(text); }
char* GetUrlExtensionMbs(const char* text) { return GetUrlExtension(text); }
int ParseBoolMbs(const char* text) { return ParseBool(text); }
int ParseIntWithCommasMbs(const char* text) { return ParseIntWithCommas(text); }
uint32_t ParseHex8Mbs(const char* text) { return ParseHex8(text); }
bool IsAsciiLetterMbs(char c) { return IsAsciiLetter(c); }
int ClassifyCharsMbs(const char* text) { return ClassifyChars(text); }
char* NextTokenMbs(char* text, const char* delimiters, char** state) {
  return NextToken(text, delimiters, state);
}
int WildcardMatchMbs(const char* pattern, const char* text, int caseSensitive) {
  return WildcardMatch(pattern, text, caseSensitive);
}
int WildcardMatchQMbs(const char* pattern, const char* text, int caseSensitive) {
  return WildcardMatchQ(pattern, text, caseSensitive);
}

// --- memory helpers ---

char* StrAlloc(size_t size) { return static_cast<char*>(std::malloc(size)); }

void StrMoveBytes(void* destination, const void* source, size_t count) {
  // The zero test lets callers pass null pointers with an empty range, which memmove itself does
  // not permit. The ranges may overlap.
  if (count > 0) std::memmove(destination, source, count);
}

void StrCopyBytes(void* destination, const void* source, size_t count) {
  // Unlike StrMoveBytes, this requires ranges that do not overlap.
  if (count > 0) std::memcpy(destination, source, count);
}

int CompareBytes(const void* a, const void* b, size_t count) {
  int r = count > 0 ? std::memcmp(a, b, count) : 0;
  // memcmp promises only a sign, so the result is reduced to -1, 0 or 1. Empty ranges compare
  // equal.
  return (r > 0) - (r < 0);
}

void FillBytes(void* destination, int byte, size_t count) {
  if (count > 0) std::memset(destination, byte, count);
}

}  // namespace vireloft
