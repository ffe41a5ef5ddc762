/*
 * Keeps a growable, counted byte string in one malloc block, described by data, length and
 * capacity. Most appends end in AppendRaw, which takes its growth step from GrownCapacity and
 * resizes through SetCapacity; formatted text is measured first and the block grown to fit. Where
 * memory runs out, the editing methods generally return the current length instead of reporting an
 * error, so callers compare lengths. Adopted blocks must come from malloc, because they are later
 * passed to free or realloc. WriteTo and ReadFrom exchange the text as a four-byte length followed
 * by the bytes.
 */
#include "shared/base/text/str_buf.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shared/base/text/byte_text.h"
#include "shared/base/text/format.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/stream.h"

namespace vireloft {

namespace {

// Caps only the doubling part of a growth step; twice the appended amount can still exceed it.
constexpr int kMaxGrowthStep = 2097152;  // 2 MiB
// Also the first capacity that FormatV gives a string without a block.
constexpr int kAppendFormatScratch = 1024;
constexpr size_t kReadChunk = 65536;

// True when `bytes` points into the block [data, data + size).
bool PointsInto(const char* bytes, const char* data, int size) {
  // Compared as integers, since ordering pointers into unrelated blocks has no defined result.
  auto p = reinterpret_cast<uintptr_t>(bytes);
  auto begin = reinterpret_cast<uintptr_t>(data);
  return data != nullptr && p >= begin && p < begin + uintptr_t(size);
}

// The growth step of the append family: doubles small buffers, adds at most
// 2 MiB plus twice the appended amount to large ones.
int GrownCapacity(int capacity, int count) {
  // Computed in 64 bits so that the sum cannot overflow before the check. Capacity 100 with 10
  // more bytes gives 100 + max(20, 100) + 8 = 208. A result of -1 means the size no longer fits an
  // int.
  int64_t grown =
      int64_t(capacity) + std::max<int64_t>(2 * int64_t(count), std::min(capacity, kMaxGrowthStep)) + 8;
  return grown > INT32_MAX ? -1 : int(grown);
}

// FormatToBuffer into a scratch block known to be large enough.
int FormatSmall(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatToBuffer(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // namespace

// The capacity includes the NUL, so a value of 16 leaves room for 15 bytes of text.
CStrBuf::CStrBuf(int initialCapacity) {
  if (initialCapacity > 0) {
    data = static_cast<char*>(std::malloc(size_t(initialCapacity)));
    if (data != nullptr) {
      capacity = initialCapacity;
      data[0] = '\0';
    }
  }
}

// Null bytes give an empty string that still has room for count bytes. The text is copied by
// count, so inner NULs survive.
CStrBuf::CStrBuf(int count, const char* bytes) {
  if (count < 0) count = 0;
  data = static_cast<char*>(std::malloc(size_t(count) + 1));
  if (data == nullptr) return;
  capacity = count + 1;
  if (count > 0 && bytes != nullptr)
    std::memcpy(data, bytes, size_t(count));
  else
    count = 0;
  length = count;
  data[length] = '\0';
}

CStrBuf::CStrBuf(const char* text) {
  if (text == nullptr || *text == '\0') return;
  size_t n = std::strlen(text);
  data = static_cast<char*>(std::malloc(n + 1));
  if (data == nullptr) return;
  std::memcpy(data, text, n + 1);
  length = int(n);
  capacity = int(n) + 1;
}

// Takes over *block, which must be a non-null, NUL-terminated malloc block, and clears the
// caller's pointer so that there is one owner. The true block size is unknown, so capacity is just
// the text and its NUL.
CStrBuf::CStrBuf(AdoptTag, char** block) {
  data = *block;
  *block = nullptr;
  length = int(std::strlen(data));
  capacity = length + 1;
}

// The copy gets a block that fits its text; spare capacity of the source is not carried over.
CStrBuf::CStrBuf(const CStrBuf& other) : CStrBuf(other.length, other.data) {}

CStrBuf& CStrBuf::operator=(const CStrBuf& other) {
  if (this != &other) {
    if (other.length > 0)
      Assign(other.length, other.data);
    else
      Empty();
  }
  return *this;
}

CStrBuf::~CStrBuf() { std::free(data); }

// Returns the capacity in force afterwards, so a caller detects failure by comparing it with the
// size it asked for. A failed realloc leaves the old block and text in place.
int CStrBuf::SetCapacity(int size) {
  if (size <= 0) return capacity;
  void* block = data == nullptr ? std::malloc(size_t(size)) : std::realloc(data, size_t(size));
  if (block == nullptr) return capacity;
  bool fresh = data == nullptr;
  data = static_cast<char*>(block);
  capacity = size;
  // A fresh malloc block has undefined content; the NUL makes it a valid empty string.
  if (fresh) data[0] = '\0';
  if (length >= capacity) {  // only Reallocate shrinks below the text; keep the NUL inside
    length = capacity - 1;
    data[length] = '\0';
  }
  return capacity;
}

void CStrBuf::Reserve(int count, bool zeroFill) {
  // count is the total wanted, not an addition. For a count of 100, capacity 103 grows to 116
  // while 104 stays. The upper bound keeps count + 16 from overflowing.
  if (capacity - 4 < count && count <= INT_MAX - 16) SetCapacity(count + 16);
  if (zeroFill && data != nullptr && capacity > length) {
    std::memset(data + length, 0, size_t(capacity - length));
  }
}

// Sets the block to count bytes plus the NUL in either direction, whereas Reserve only grows it.
void CStrBuf::Reallocate(int count, bool zeroFill) {
  if (count < 0 || count == INT_MAX) return;
  SetCapacity(count + 1);
  if (zeroFill && data != nullptr) std::memset(data, 0, size_t(capacity));
}

// The caller owns the result and must release it with free. An empty string still yields a
// one-byte block, so null means that memory ran out.
char* CStrBuf::Duplicate() const {
  char* block = static_cast<char*>(std::malloc(size_t(length) + 1));
  if (block == nullptr) return nullptr;
  if (length > 0) std::memcpy(block, data, size_t(length));
  block[length] = '\0';
  return block;
}

// Replaces the text. A count of 0 or null bytes empties the string but keeps its block; if no
// larger block can be had, the old text stays.
int CStrBuf::Assign(int count, const char* bytes) {
  if (count > 0 && bytes != nullptr) {
    // Equality needs a new block too, because the NUL takes one byte more than count.
    if (count >= capacity) {
      if (count > INT_MAX - 2) return length;
      // bytes may point into our own buffer: copy before releasing it
      char* block = static_cast<char*>(std::malloc(size_t(count) + 2));
      if (block == nullptr) return length;
      std::memcpy(block, bytes, size_t(count));
      std::free(data);
      data = block;
      capacity = count + 2;
    } else {
      // memmove, because bytes may be a part of this same buffer, for instance when only a middle
      // piece is kept.
      std::memmove(data, bytes, size_t(count));
    }
    length = count;
    data[length] = '\0';
  } else {
    length = 0;
    if (data != nullptr) data[0] = '\0';
  }
  return length;
}

int CStrBuf::Set(const char* text) { return Assign(text != nullptr ? int(std::strlen(text)) : 0, text); }

// With a text, stores it, in quotes if it has a space; with null, does the same to the current
// content. a b becomes "a b" with length 5. Other white space does not trigger quoting.
int CStrBuf::QuoteIfSpaced(const char* text) {
  if (text != nullptr) {
    if (std::strchr(text, ' ') == nullptr) return Set(text);
    // built aside: text may be this string's own buffer
    int count = int(std::strlen(text));
    // Room for the text and two quotes but no NUL, which is enough because Assign takes a count.
    CStrBuf quoted(count + 2);
    quoted.data[0] = '"';
    std::memcpy(quoted.data + 1, text, size_t(count));
    quoted.data[count + 1] = '"';
    return Assign(count + 2, quoted.data);
  }
  if (length > 0 && std::memchr(data, ' ', size_t(length)) != nullptr) {
    Prepend(1, "\"");
    AppendChar('"');
  }
  return length;
}

// The common end of the append methods. It grows once fewer than 4 bytes would be left, and
// accepts a count of 0, which still gives a string without a block an empty, terminated one.
int CStrBuf::AppendRaw(int count, const char* bytes) {
  if (count < 0 || (count > 0 && bytes == nullptr)) return length;
  int64_t wanted = int64_t(length) + count;
  if (wanted > int64_t(capacity) - 4) {
    int grown = GrownCapacity(capacity, count);
    if (grown < 0) return length;
    // bytes may point into our own buffer, which realloc may move
    std::ptrdiff_t inside = PointsInto(bytes, data, std::max(capacity, length + 1)) ? bytes - data : -1;
    SetCapacity(grown);
    // The offset was taken before the resize, so the source is found again in the moved block.
    if (inside >= 0) bytes = data + inside;
  }
  // Growth may have failed, so the room is tested again. With capacity 100 and length 90, adding 7
  // asks for growth, but 97 still fits the old block if that fails.
  if (wanted < capacity) {
    if (count > 0) std::memmove(data + length, bytes, size_t(count));
    length = int(wanted);
    data[length] = '\0';
  }
  return length;
}

int CStrBuf::AppendBytes(int count, const char* bytes) {
  if (count < 1 || bytes == nullptr) return length;
  return AppendRaw(count, bytes);
}

int CStrBuf::Append(const char* text) {
  if (text == nullptr || *text == '\0') return length;
  return AppendRaw(int(std::strlen(text)), text);
}

// Appends text up to stop, or all of it when stop is NUL: "key=val" with '=' adds "key". It fills
// the room at hand first, then measures the rest and grows once for it.
int CStrBuf::AppendUntilChar(const char* text, char stop) {
  if (text == nullptr) return length;
  while (*text != '\0' && *text != stop && data != nullptr && length < capacity - 1) {
    data[length++] = *text++;
  }
  if (data != nullptr) data[length] = '\0';
  if (*text == '\0' || *text == stop) return length;
  const char* end = stop != '\0' ? std::strchr(text, stop) : nullptr;
  int rest = end != nullptr ? int(end - text) : int(std::strlen(text));
  int grown = GrownCapacity(capacity, rest);
  // If the block cannot grow, the part copied by the loop above stays appended.
  if (grown < 0 || SetCapacity(grown) != grown) return length;
  std::memcpy(data + length, text, size_t(rest));
  length += rest;
  data[length] = '\0';
  return length;
}

// Builds a new block and frees the old one last, so bytes may point into the current text. The new
// capacity is exact, with no spare room.
int CStrBuf::Prepend(int count, const char* bytes) {
  if (count <= 0 || bytes == nullptr || count > INT_MAX - 1 - length) return length;
  char* block = static_cast<char*>(std::malloc(size_t(length) + size_t(count) + 1));
  if (block == nullptr) return length;
  std::memcpy(block, bytes, size_t(count));
  if (length > 0) std::memcpy(block + count, data, size_t(length));
  std::free(data);
  data = block;
  length += count;
  capacity = length + 1;
  data[length] = '\0';
  return length;
}

int CStrBuf::KeepMid(int position, int count) { return KeepMidOf(*this, position, count); }

// Replaces oldCount bytes at position. On "abcdef", oldCount 2, position 1 and new bytes "XYZ"
// give "aXYZdef": delta is 1 and the 3 tail bytes move from 3 to 4. A range outside the text
// changes nothing.
int CStrBuf::ReplaceRange(int oldCount, int position, int newCount, const char* bytes) {
  if (position < 0 || oldCount < 0 || newCount < 0 || int64_t(position) + oldCount > length) return length;
  if (newCount > 0 && bytes == nullptr) return length;
  // new bytes taken from our own text would move under the tail shift
  if (newCount > 0 && PointsInto(bytes, data, capacity)) {
    CStrBuf copy(newCount, bytes);
    // Recurses just once, since the copy lies outside this block.
    return ReplaceRange(oldCount, position, newCount, copy.data);
  }
  int delta = newCount - oldCount;
  if (capacity - length < delta + 4) {
    int64_t wanted = int64_t(capacity) + delta + 4;
    if (wanted > INT32_MAX || SetCapacity(int(wanted)) != wanted) return length;
  }
  // The tail must move before the new bytes are written, or a longer replacement would overwrite
  // its start. Source and target can overlap, hence memmove.
  std::memmove(data + position + newCount, data + position + oldCount, size_t(length - position - oldCount));
  if (newCount > 0 && bytes != nullptr) std::memcpy(data + position, bytes, size_t(newCount));
  length += delta;
  data[length] = '\0';
  return length;
}

void CStrBuf::KeepBetween(const char* startMarker, const char* endMarker, bool inclusive) {
  if (data == nullptr || length == 0 || startMarker == nullptr || endMarker == nullptr) return;
  const char* begin = data;
  const char* end = data + length;
  size_t startLen = std::strlen(startMarker);
  size_t endLen = std::strlen(endMarker);
  // Works on the counted length, so the search passes over inner NULs. Without a start marker the
  // text is kept from its beginning.
  const char* found = static_cast<const char*>(memmem(data, size_t(length), startMarker, startLen));
  const char* from = found != nullptr ? found + startLen : begin;
  if (found != nullptr && inclusive && startLen > 0) from -= 1;
  // last occurrence of the end marker
  const char* last = nullptr;
  if (endLen <= size_t(length)) {
    for (const char* p = end - endLen; p >= begin; --p) {
      if (std::memcmp(p, endMarker, endLen) == 0) {
        last = p;
        break;
      }
    }
  }
  // An end marker that is missing, or stands at the very start, keeps everything up to the end of
  // the text.
  const char* to = (last != nullptr && last != begin) ? last : end;
  if (last != nullptr && last != begin && inclusive) to += endLen;
  if (to < from) return;  // reversed range: leave the text as it is
  int keep = int(to - from);
  std::memmove(data, from, size_t(keep));
  length = keep;
  data[length] = '\0';
}

// Cuts this string at position and returns the rest: "abcdef" at 2 leaves "ab" and returns "cdef".
// At or beyond the end it returns an empty string, not null. This string keeps its block.
std::unique_ptr<CStrBuf> CStrBuf::SplitAt(int position) {
  if (position < 0) position = 0;
  if (position >= length) return std::make_unique<CStrBuf>(length);
  auto tail = std::make_unique<CStrBuf>(length - position, data + position);
  length = position;
  data[length] = '\0';
  return tail;
}

// Differs from SplitAt in returning null when there is no tail to detach.
std::unique_ptr<CStrBuf> CStrBuf::DetachTail(int position) {
  if (position >= length) return nullptr;
  return SplitAt(position);
}

char CStrBuf::LastChar() const { return (data != nullptr && length > 0) ? data[length - 1] : '\0'; }

void CStrBuf::Release() {
  std::free(data);
  data = nullptr;
  length = 0;
  capacity = 0;
}

// Moves the block over without copying the text and leaves other empty. Taking from itself must do
// nothing, or the block would be freed and then used.
void CStrBuf::TakeFrom(CStrBuf& other) {
  if (&other == this) return;
  std::free(data);
  data = other.data;
  length = other.length;
  capacity = other.data != nullptr ? other.length : 0;
  other.data = nullptr;
  other.length = 0;
  other.capacity = 0;
}

// Unlike the adopting constructor, accepts a null *block and is then empty. The previous block is
// freed, and the caller's pointer is cleared because ownership passes here.
void CStrBuf::Attach(char** block) {
  std::free(data);
  data = *block;
  *block = nullptr;
  length = data != nullptr ? int(std::strlen(data)) : 0;
  // Counts no spare room, so the next AppendRaw grows the block before it writes.
  capacity = length;
}

// Takes the length as given instead of measuring it, so the text may hold NULs. The terminator is
// written only if newLength is below newCapacity.
void CStrBuf::AttachBuffer(int newCapacity, int newLength, char** block) {
  std::free(data);
  data = *block;
  *block = nullptr;
  capacity = data != nullptr ? newCapacity : 0;
  length = data != nullptr ? newLength : 0;
  if (data != nullptr && length < capacity) data[length] = '\0';
}

int CStrBuf::Format(const char* format, ...) {
  if (format == nullptr) format = "";
  // A first guess that often spares FormatV its second pass: a format of 5 characters asks for 266
  // bytes.
  int64_t first = 2 * int64_t(std::strlen(format)) + 256;
  if (first >= capacity && first <= INT_MAX) SetCapacity(int(first));
  va_list args;
  va_start(args, format);
  int n = FormatV(format, args);
  va_end(args);
  return n;
}

// Replaces the text with the output. The result of FormatToBuffer is taken as the full length
// needed, even if it did not fit: with capacity 256 and result 300, the block grows to 304 and the
// next pass succeeds.
int CStrBuf::FormatV(const char* format, va_list args) {
  if (capacity < 1) SetCapacity(kAppendFormatScratch);
  if (capacity < 1) return length;
  for (;;) {
    int result = FormatToBuffer(data, size_t(capacity), format, args);
    if (result < 0) {  // the output cannot be counted in an int
      length = 0;
      data[0] = '\0';
      return length;
    }
    if (result < capacity) {
      length = result;
      return length;
    }
    if (result > INT_MAX - 4 || SetCapacity(result + 4) != result + 4) {
      // no room for the whole text: keep what fitted
      length = capacity - 1;
      data[length] = '\0';
      return length;
    }
  }
}

int CStrBuf::AppendFormat(const char* format, ...) {
  if (format == nullptr) return 0;
  // Most output fits the scratch block; only longer text takes the heap.
  char scratch[kAppendFormatScratch];
  va_list args;
  va_start(args, format);
  // The output is built outside this string, so its own text may be among the arguments.
  int n = FormatToBuffer(scratch, sizeof(scratch), format, args);
  if (n >= 0 && n < int(sizeof(scratch))) {
    va_end(args);
    return AppendBytes(n, scratch);
  }
  CStrBuf text(kAppendFormatScratch);
  text.FormatV(format, args);
  va_end(args);
  return AppendBytes(text.length, text.data);
}

int CStrBuf::AppendInt(int value) {
  // The longest value, -2147483648, takes 11 characters and the NUL.
  char digits[16];
  int n = FormatSmall(digits, sizeof(digits), "%d", value);
  return AppendRaw(n, digits);
}

// Produces the digits from the lowest up and reverses them at the end: -1234 is built as 432,1-
// and becomes -1,234. The magnitude is negated as unsigned because the smallest long has no
// positive counterpart.
int CStrBuf::AppendGroupedInt(long value, char separator) {
  // Negative values keep their sign in front of the grouped digits.
  unsigned long magnitude =
      value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  // A 64-bit long needs at most 19 digits, 6 separators and a sign.
  char reversed[40];
  int n = 0;
  int inGroup = 0;
  // The body runs at least once, so 0 gives "0". A separator is added only when another digit
  // follows, so none ends up in front.
  do {
    if (inGroup == 3) {
      reversed[n++] = separator;
      inGroup = 0;
    }
    reversed[n++] = char('0' + magnitude % 10);
    magnitude /= 10;
    ++inGroup;
  } while (magnitude > 0);
  if (value < 0) reversed[n++] = '-';
  std::reverse(reversed, reversed + n);
  return AppendRaw(n, reversed);
}

int CStrBuf::AppendIpAddress(unsigned int value) {
  // The longest address has 15 characters, and the NUL makes 16.
  if (length + 16 > capacity) {
    if (capacity > INT_MAX - 32) return length;
    SetCapacity(capacity + 32);
    if (length + 16 > capacity) return length;
  }
  // at most 15 bytes and the NUL fit behind the text now
  char* out = data + length;
  for (int i = 0; i < 4; ++i) {
    // The lowest byte is printed first: 0x0100007F gives 127.0.0.1.
    unsigned octet = (value >> (8 * i)) & 0xff;
    if (i > 0) *out++ = '.';
    if (octet >= 100) *out++ = char('0' + octet / 100);
    // The remainder keeps a zero in the middle: 105 yields 1, 0, 5.
    if (octet >= 10) *out++ = char('0' + octet / 10 % 10);
    *out++ = char('0' + octet % 10);
  }
  length = int(out - data);
  data[length] = '\0';
  return length;
}

int CStrBuf::AppendOnOff(int flag) { return Append(flag != 0 ? "on" : "off"); }

// With scale 1, 1500000 in "KB" divides to 1464 and prints 1,464KB. With scale 1024, 500 in "MB"
// is below one unit and prints 500KB. A unit other than MB or GB is divided as KB but printed as
// given.
int CStrBuf::AppendByteSize(long value, const char* unit, long scale) {
  if (unit == nullptr) unit = "KB";
  if (scale <= 0) scale = 1;
  bool mb = std::strcmp(unit, "MB") == 0;
  bool gb = std::strcmp(unit, "GB") == 0;
  // value counts units of `scale` bytes; a divisor of 0 leaves it as it is
  auto in = [value, scale](long unitBytes) {
    long divisor = unitBytes / scale;
    return divisor != 0 ? value / divisor : value;
  };
  long n = in(mb ? 1048576L : gb ? 1073741824L : 1024L);
  if (n >= 1000) return AppendFormat("%ld,%03ld%s", n / 1000, n % 1000, unit);
  if (n >= 1) return AppendFormat("%ld%s", n, unit);
  // below one unit: the next smaller one, in the same scale
  if (mb) return AppendFormat("%ldKB", in(1024L));
  if (gb) return AppendFormat("%ldMB", in(1048576L));
  // Anything below one unit, 0 included, is shown as 1.
  return AppendFormat("1%s", unit);
}

int CStrBuf::SetByteSize(long value, const char* unit, long scale) {
  Empty();
  return AppendByteSize(value, unit, scale);
}

int CStrBuf::WriteTo(FILE* file) const {
  // The length is written lowest byte first whatever the host's byte order, so 258 becomes 2, 1,
  // 0, 0. ReadFrom depends on this layout, and no NUL is stored.
  unsigned char header[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                             uint8_t(length >> 24)};
  if (std::fwrite(header, 1, 4, file) != 4) return 0;
  // a short write of the text is a failure too, not a stored string
  if (length > 0 && std::fwrite(data, 1, size_t(length), file) != size_t(length)) return 0;
  return 1;
}

int CStrBuf::ReadFrom(FILE* file) {
  unsigned char header[4];
  if (std::fread(header, 1, 4, file) != 4) return 0;
  // The bytes are widened to unsigned before shifting, since shifting the top one as an int could
  // reach the sign bit.
  int32_t count = int32_t(uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                          uint32_t(header[3]) << 24);
  if (count == 0) return 1;
  // INT32_MAX is refused because count + 1, the room with the NUL, would overflow.
  if (count < 0 || count == INT32_MAX) return 0;

  // The length comes from the file: never trust it beyond what the file holds.
  platform::FsStat info;
  // Taken after the header was read, so size minus here is what remains for the text: in a file of
  // 100 bytes, with here at 4, a count above 96 is refused.
  long here = std::ftell(file);
  int fd = platform::StreamDescriptor(file);
  if (fd < 0) fd = fileno(file);
  bool sized = here >= 0 && platform::Env::Current()->StatDescriptor(fd, &info) == 0 && S_ISREG(info.mode);
  if (sized && int64_t(count) > info.size - here) return 0;

  // Where the size is unknown (a pipe), the block grows with the bytes that
  // actually arrive, so a forged length cannot claim memory up front.
  size_t want = size_t(count) + 1;
  size_t have = 0;
  size_t size = sized ? want : std::min(want, kReadChunk);
  char* block = static_cast<char*>(std::malloc(size));
  if (block == nullptr) return 0;
  while (have < size_t(count)) {
    // size - 1 keeps one byte of the block free for the NUL that AttachBuffer writes.
    size_t got = std::fread(block + have, 1, std::min(size_t(count), size - 1) - have, file);
    have += got;
    if (have == size_t(count)) break;
    if (have < size - 1) {  // short read: the file ended first
      std::free(block);
      return 0;
    }
    // Doubles up to the final size. A count of 200000 from a pipe goes through blocks of 65536,
    // 131072 and 200001 bytes.
    size_t next = std::min(want, size * 2);
    char* grown = static_cast<char*>(std::realloc(block, next));
    if (grown == nullptr) {
      std::free(block);
      return 0;
    }
    block = grown;
    size = next;
  }
  // The old text is replaced only after all bytes have arrived, so a failed read leaves this
  // string as it was, though the stream has moved.
  AttachBuffer(count + 1, count, &block);
  return 1;
}

}  // namespace vireloft
