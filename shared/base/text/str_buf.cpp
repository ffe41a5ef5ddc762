#include "shared/base/text/str_buf.h"

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace vireloft {

namespace {

constexpr int kMaxGrowthStep = 2097152;  // 2 MiB

// The growth step of the append family: doubles small buffers, adds at most
// 2 MiB plus twice the appended amount to large ones.
int GrownCapacity(int capacity, int count) {
  int64_t grown = int64_t(capacity) + std::max<int64_t>(2 * int64_t(count), std::min(capacity, kMaxGrowthStep)) + 8;
  return grown > INT32_MAX ? -1 : int(grown);
}

}  // namespace

CStrBuf::CStrBuf(int initialCapacity) {
  if (initialCapacity > 0) {
    data = static_cast<char*>(std::malloc(size_t(initialCapacity)));
    if (data != nullptr) {
      capacity = initialCapacity;
      data[0] = '\0';
    }
  }
}

CStrBuf::CStrBuf(int count, const char* bytes) {
  if (count < 0) count = 0;
  data = static_cast<char*>(std::malloc(size_t(count) + 1));
  if (data == nullptr) return;
  capacity = count + 1;
  if (count > 0 && bytes != nullptr) std::memcpy(data, bytes, size_t(count));
  else count = 0;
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

CStrBuf::CStrBuf(AdoptTag, char** block) {
  data = *block;
  *block = nullptr;
  length = int(std::strlen(data));
  capacity = length + 1;
}

CStrBuf::CStrBuf(const CStrBuf& other) : CStrBuf(other.length, other.data) {}

CStrBuf& CStrBuf::operator=(const CStrBuf& other) {
  if (this != &other) {
    if (other.length > 0) Assign(other.length, other.data);
    else Empty();
  }
  return *this;
}

CStrBuf::~CStrBuf() { std::free(data); }

int CStrBuf::SetCapacity(int size) {
  if (size <= 0) return capacity;
  void* block = data == nullptr ? std::malloc(size_t(size)) : std::realloc(data, size_t(size));
  if (block == nullptr) return capacity;
  bool fresh = data == nullptr;
  data = static_cast<char*>(block);
  capacity = size;
  if (fresh) data[0] = '\0';
  if (length >= capacity) {  // only Reallocate shrinks below the text; keep the NUL inside
    length = capacity - 1;
    data[length] = '\0';
  }
  return capacity;
}

void CStrBuf::Reserve(int count, bool zeroFill) {
  if (capacity - 4 < count) SetCapacity(count + 16);
  if (zeroFill && data != nullptr && capacity > length) {
    std::memset(data + length, 0, size_t(capacity - length));
  }
}

void CStrBuf::Reallocate(int count, bool zeroFill) {
  SetCapacity(count + 1);
  if (zeroFill && data != nullptr) std::memset(data, 0, size_t(capacity));
}

char* CStrBuf::Duplicate() const {
  char* block = static_cast<char*>(std::malloc(size_t(length) + 1));
  if (block == nullptr) return nullptr;
  if (length > 0) std::memcpy(block, data, size_t(length));
  block[length] = '\0';
  return block;
}

int CStrBuf::Assign(int count, const char* bytes) {
  if (count > 0 && bytes != nullptr) {
    if (count >= capacity) {
      // bytes may point into our own buffer: copy before releasing it
      char* block = static_cast<char*>(std::malloc(size_t(count) + 2));
      if (block == nullptr) return length;
      std::memcpy(block, bytes, size_t(count));
      std::free(data);
      data = block;
      capacity = count + 2;
    } else {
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

int CStrBuf::QuoteIfSpaced(const char* text) {
  if (text != nullptr) {
    if (std::strchr(text, ' ') == nullptr) return Set(text);
    CStrBuf quoted(int(std::strlen(text)) + 3);
    quoted.AppendChar('"');
    quoted.Append(text);
    quoted.AppendChar('"');
    TakeFrom(quoted);
    capacity = length;  // TakeFrom's rule; the block is larger, never smaller
    return length;
  }
  if (length > 0 && std::memchr(data, ' ', size_t(length)) != nullptr) {
    Prepend(1, "\"");
    AppendChar('"');
  }
  return length;
}

int CStrBuf::AppendRaw(int count, const char* bytes) {
  if (count <= 0) return length;
  int64_t wanted = int64_t(length) + count;
  if (wanted > int64_t(capacity) - 4) {
    int grown = GrownCapacity(capacity, count);
    if (grown < 0) return length;
    // bytes may point into our own buffer, which realloc may move
    std::ptrdiff_t inside = (data != nullptr && bytes >= data && bytes < data + capacity) ? bytes - data : -1;
    SetCapacity(grown);
    if (inside >= 0) bytes = data + inside;
  }
  if (wanted < capacity) {
    std::memmove(data + length, bytes, size_t(count));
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

int CStrBuf::AppendChar(char byte) { return AppendRaw(1, &byte); }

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
  if (grown < 0 || SetCapacity(grown) != grown) return length;
  std::memcpy(data + length, text, size_t(rest));
  length += rest;
  data[length] = '\0';
  return length;
}

int CStrBuf::Prepend(int count, const char* bytes) {
  if (count <= 0 || bytes == nullptr) return length;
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

int CStrBuf::KeepMid(int position, int count) {
  if (data == nullptr || position > length) return length;
  if (position < 0) position = 0;
  if (count < 0) count = 0;
  int keep = std::min(length - position, count);
  if (position > 0 && keep > 0) std::memmove(data, data + position, size_t(keep));
  length = keep;
  data[length] = '\0';
  return length;
}

int CStrBuf::ReplaceRange(int oldCount, int position, int newCount, const char* bytes) {
  if (position < 0 || oldCount < 0 || newCount < 0 || int64_t(position) + oldCount > length) return length;
  int delta = newCount - oldCount;
  if (capacity - length < delta + 4) {
    int64_t wanted = int64_t(capacity) + delta + 4;
    if (wanted > INT32_MAX || SetCapacity(int(wanted)) != wanted) return length;
  }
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
  const char* to = (last != nullptr && last != begin) ? last : end;
  if (last != nullptr && last != begin && inclusive) to += endLen;
  if (to < from) return;  // reversed range: leave the text as it is
  int keep = int(to - from);
  std::memmove(data, from, size_t(keep));
  length = keep;
  data[length] = '\0';
}

CStrBuf* CStrBuf::SplitAt(int position) {
  if (position < 0) position = 0;
  if (position >= length) return new CStrBuf(length > 0 ? length : 0);
  auto* tail = new CStrBuf(length - position, data + position);
  length = position;
  data[length] = '\0';
  return tail;
}

CStrBuf* CStrBuf::DetachTail(int position) {
  if (position >= length) return nullptr;
  return SplitAt(position);
}

char CStrBuf::LastChar() const { return (data != nullptr && length > 0) ? data[length - 1] : '\0'; }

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

void CStrBuf::Attach(char** block) {
  std::free(data);
  data = *block;
  *block = nullptr;
  length = data != nullptr ? int(std::strlen(data)) : 0;
  capacity = length;
}

void CStrBuf::AttachBuffer(int newCapacity, int newLength, char** block) {
  std::free(data);
  data = *block;
  *block = nullptr;
  capacity = data != nullptr ? newCapacity : 0;
  length = data != nullptr ? newLength : 0;
  if (data != nullptr && length < capacity) data[length] = '\0';
}

int CStrBuf::Format(const char* format, ...) {
  if (format == nullptr) return Assign(0, nullptr);
  int64_t first = 2 * int64_t(std::strlen(format)) + 256;
  if (first >= capacity && first <= INT32_MAX) Reallocate(int(first) - 1, false);
  va_list args;
  va_start(args, format);
  int n = FormatV(format, args);
  va_end(args);
  return n;
}

int CStrBuf::FormatV(const char* format, va_list args) {
  if (format == nullptr) return Assign(0, nullptr);
  if (data == nullptr) SetCapacity(1024);
  if (data == nullptr) return length;
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    int result = std::vsnprintf(data, size_t(capacity), format, copy);
    va_end(copy);
    if (result < 0) return Assign(0, nullptr);
    if (result < capacity) {
      length = result;
      return length;
    }
    if (SetCapacity(result + 4) != result + 4) return length;
  }
}

int CStrBuf::AppendFormat(const char* format, ...) {
  if (format == nullptr) return 0;
  CStrBuf text(1024);
  va_list args;
  va_start(args, format);
  text.FormatV(format, args);
  va_end(args);
  return AppendBytes(text.length, text.data);
}

int CStrBuf::AppendInt(int value) {
  char digits[16];
  int n = std::snprintf(digits, sizeof(digits), "%d", value);
  return AppendRaw(n, digits);
}

int CStrBuf::AppendGroupedInt(long value, char separator) {
  if (value < 0) value = 0;
  char reversed[40];
  int n = 0;
  int inGroup = 0;
  do {
    if (inGroup == 3) {
      reversed[n++] = separator;
      inGroup = 0;
    }
    reversed[n++] = char('0' + value % 10);
    value /= 10;
    ++inGroup;
  } while (value > 0);
  std::reverse(reversed, reversed + n);
  return AppendRaw(n, reversed);
}

int CStrBuf::AppendIpAddress(unsigned int value) {
  if (length + 16 > capacity) SetCapacity(capacity + 32);
  char text[16];
  int n = std::snprintf(text, sizeof(text), "%u.%u.%u.%u", value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff,
                        (value >> 24) & 0xff);
  return AppendRaw(n, text);
}

int CStrBuf::AppendOnOff(int flag) { return Append(flag != 0 ? "on" : "off"); }

int CStrBuf::AppendByteSize(long value, const char* unit, long scale) {
  if (unit == nullptr) unit = "KB";
  if (scale <= 0) scale = 1;
  bool mb = std::strcmp(unit, "MB") == 0;
  bool gb = std::strcmp(unit, "GB") == 0;
  long divisor = (mb ? 1048576L : gb ? 1073741824L : 1024L) / scale;
  long n = divisor != 0 ? value / divisor : value;
  if (n >= 1000) return AppendFormat("%ld,%03ld%s", n / 1000, n % 1000, unit);
  if (n >= 1) return AppendFormat("%ld%s", n, unit);
  if (mb) return AppendFormat("%ldKB", value / 1024);
  if (gb) return AppendFormat("%ldMB", value / 1048576);
  return AppendFormat("1%s", unit);
}

int CStrBuf::SetByteSize(long value, const char* unit, long scale) {
  Empty();
  return AppendByteSize(value, unit, scale);
}

int CStrBuf::WriteTo(FILE* file) const {
  unsigned char header[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
  if (std::fwrite(header, 1, 4, file) != 4) return 0;
  if (length > 0 && std::fwrite(data, 1, size_t(length), file) != size_t(length)) return 0;
  return 1;
}

int CStrBuf::ReadFrom(FILE* file) {
  unsigned char header[4];
  if (std::fread(header, 1, 4, file) != 4) return 0;
  int32_t count = int32_t(uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                          uint32_t(header[3]) << 24);
  if (count == 0) return 1;
  if (count < 0) return 0;
  // Refuse a length the file cannot hold before allocating for it.
  long here = std::ftell(file);
  if (here >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
    long end = std::ftell(file);
    std::fseek(file, here, SEEK_SET);
    if (end >= 0 && int64_t(count) > int64_t(end) - here) return 0;
  }
  char* block = static_cast<char*>(std::malloc(size_t(count) + 1));
  if (block == nullptr) return 0;
  if (std::fread(block, 1, size_t(count), file) != size_t(count)) {
    std::free(block);
    return 0;
  }
  AttachBuffer(count + 1, count, &block);
  return 1;
}

}  // namespace vireloft
