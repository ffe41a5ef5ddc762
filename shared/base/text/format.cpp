/*
 * Expands a printf-style format into a caller's buffer and reports how long the complete text is,
 * even when the buffer holds less. Two entry points share one template loop and differ in how they
 * search for the next '%'. The loop copies literal text, parses each directive into a fresh
 * record, and hands it to a number or a text routine. Both routines write through a single output
 * object that carries the running length. Arguments are read through a pointer to one va_list, so
 * what a helper consumes stays consumed for the next directive.
 */
#include "shared/base/text/format.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace vireloft {

namespace {

// Bytes beyond the buffer are dropped but counted; `total` is also the write
// position while it is below `limit`.
class Output {
 public:
  // size must be at least 1, since size - 1 would wrap for 0; Run returns before constructing this
  // in that case.
  Output(char* buffer, size_t size) : buffer_(buffer), limit_(size - 1) {}

  void Put(const char* bytes, size_t count) {
    if (count == 0) return;
    if (total_ + count <= limit_) {  // the usual case: all of it fits
      if (count <= 16) {
        for (size_t i = 0; i < count; ++i) buffer_[total_ + i] = bytes[i];
      } else {
        std::memcpy(buffer_ + total_, bytes, count);
      }
      total_ += count;
      return;
    }
    if (total_ < limit_) {
      // Copies the part that still fits. With limit_ 7 and total_ 5, a run of 4 bytes stores 2,
      // and total_ then becomes 9.
      size_t n = count < limit_ - total_ ? count : limit_ - total_;
      std::memcpy(buffer_ + total_, bytes, n);
    }
    total_ += count;
  }

  // The cost is bounded by the buffer, not by count: a width of two billion only raises the total
  // once the buffer is full.
  void Fill(char byte, size_t count) {
    if (count == 0) return;
    if (total_ < limit_) {
      size_t n = count < limit_ - total_ ? count : limit_ - total_;
      std::memset(buffer_ + total_, byte, n);
    }
    total_ += count;
  }

  int Finish() {
    // limit_ is the index of the buffer's last byte, so the NUL has a place even after truncation.
    buffer_[total_ < limit_ ? total_ : limit_] = '\0';
    return total_ > uint64_t(INT_MAX) ? -1 : int(total_);
  }

 private:
  char* buffer_;
  uint64_t limit_;
  // 64 bits, because a few directives with huge widths can push the sum past what 32 bits hold.
  uint64_t total_ = 0;
};

// Next '%' at or after `p`, or the terminating NUL.
const char* FindPercent(const char* p) {
  const char* found = std::strchr(p, '%');
  return found != nullptr ? found : p + std::strlen(p);
}

// The same, stepping over whole multibyte characters of the current locale.
const char* FindPercentMbs(const char* p) {
  std::mbstate_t state{};
  while (*p != '\0' && *p != '%') {
    // strnlen keeps mbrlen from looking past the terminating NUL.
    size_t n = std::mbrlen(p, strnlen(p, MB_LEN_MAX), &state);
    // An invalid or incomplete sequence leaves the state unusable, so it is reset and one byte is
    // skipped; the scan thus still advances.
    if (n == size_t(-1) || n == size_t(-2) || n == 0) {
      state = std::mbstate_t{};
      n = 1;
    }
    p += n;
  }
  return p;
}

// Appends a decimal digit, testing before multiplying so that the int cannot overflow. 214748364
// and 7 give exactly INT_MAX; with 8 the result is clamped, and it stays clamped for further
// digits.
int SaturatedAdd(int value, int digit) {
  return value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
}

// Digits of `value` in `base`, written backwards ending at `end`; returns the
// first digit. The base is a constant so that the divisions become multiplies.
template <unsigned base>
char* ToDigits(uint64_t value, bool upper, char* end) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* p = end;
  if constexpr (base == 10) {  // two digits per division
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    // 12345 writes "45", then "23", and leaves 1 for the code below the loop.
    while (value >= 100) {
      unsigned pair = unsigned(value % 100) * 2;
      value /= 100;
      *--p = kPairs[pair + 1];
      *--p = kPairs[pair];
    }
    // Here value is below 100; zero takes the single-digit path and yields "0".
    if (value >= 10) {
      *--p = kPairs[value * 2 + 1];
      *--p = kPairs[value * 2];
    } else {
      *--p = char('0' + value);
    }
    return p;
  }
  if (value <= UINT32_MAX) {  // 32-bit arithmetic for the common case
    auto small = uint32_t(value);
    do {
      *--p = set[small % base];
      small /= base;
    } while (small != 0);
    return p;
  }
  do {
    *--p = set[value % base];
    value /= base;
  } while (value != 0);
  return p;
}

enum class Length { kNone, kShort, kLong, kLongLong };

struct Directive {
  bool zero = false;
  bool minus = false;
  bool plus = false;
  bool blank = false;
  bool alt = false;
  // 64 bits, so that the negation of INT_MIN given through '*' fits.
  int64_t width = 0;
  int precision = -1;  // -1: none given
  Length length = Length::kNone;
};

// Left alignment pads with blanks even if the zero flag is set. text may be null when count is 0,
// as Put returns before touching it.
void PutPadded(Output& out, const Directive& d, const char* text, size_t count) {
  size_t pad = d.width > int64_t(count) ? size_t(d.width - int64_t(count)) : 0;
  if (!d.minus) out.Fill(d.zero ? '0' : ' ', pad);
  out.Put(text, count);
  if (d.minus) out.Fill(' ', pad);
}

// Output order is blanks, prefix, zeros, digits, blanks. The directive is taken by value because
// an explicit precision clears its zero flag.
void PutNumber(Output& out, Directive d, char conversion, va_list* args) {
  uint64_t magnitude = 0;
  bool negative = false;
  if (conversion == 'd' || conversion == 'i') {
    int64_t value;
    switch (d.length) {
      case Length::kLong:
        value = va_arg(*args, long);
        break;
      case Length::kLongLong:
        value = va_arg(*args, long long);
        break;
      default:
        value = va_arg(*args, int);
        break;
    }
    // A short arrives promoted to int, so it is read as int and narrowed here: 40000 becomes
    // -25536.
    if (d.length == Length::kShort) value = int16_t(value);
    negative = value < 0;
    // Subtracting in unsigned arithmetic also works for the smallest int64_t, whose negation would
    // overflow.
    magnitude = negative ? 0 - uint64_t(value) : uint64_t(value);
  } else if (conversion == 'p') {
    magnitude = uintptr_t(va_arg(*args, void*));
  } else {
    switch (d.length) {
      case Length::kLong:
        magnitude = va_arg(*args, unsigned long);
        break;
      case Length::kLongLong:
        magnitude = va_arg(*args, unsigned long long);
        break;
      default:
        magnitude = va_arg(*args, unsigned int);
        break;
    }
    if (d.length == Length::kShort) magnitude = uint16_t(magnitude);
  }

  bool precisionGiven = d.precision >= 0;
  // The default of 1 makes zero print as "0"; an explicit precision of 0 gives zero no digits.
  int precision = precisionGiven ? d.precision : 1;
  if (precisionGiven) d.zero = false;

  char prefix[2];
  size_t prefixLen = 0;
  if (conversion == 'd' || conversion == 'i') {
    if (negative)
      prefix[prefixLen++] = '-';
    else if (d.plus)
      prefix[prefixLen++] = '+';
    else if (d.blank)
      prefix[prefixLen++] = ' ';
  } else if ((conversion == 'x' || conversion == 'X') && d.alt && magnitude != 0) {
    prefix[prefixLen++] = '0';
    prefix[prefixLen++] = conversion;
  }

  // The longest case, a 64-bit value in octal, needs 22 digits.
  char scratch[32];
  char* end = scratch + sizeof(scratch);
  char* digits = end;
  if (precision > 0 || magnitude != 0) {
    switch (conversion) {
      case 'o':
        digits = ToDigits<8>(magnitude, false, end);
        break;
      case 'x':
        digits = ToDigits<16>(magnitude, false, end);
        break;
      case 'X':
        digits = ToDigits<16>(magnitude, true, end);
        break;
      case 'p': {
        digits = ToDigits<16>(magnitude, true, end);
        char* first = end - 2 * sizeof(void*);
        while (digits > first) *--digits = '0';
        break;
      }
      default:
        digits = ToDigits<10>(magnitude, false, end);
        break;
    }
  }
  int64_t digitCount = end - digits;
  // Raises the precision just enough for a leading zero: 8 gives "10", two digits, so precision 3
  // and "010". The digitCount test comes first because digits points past the scratch array when
  // there are none.
  if (conversion == 'o' && d.alt && (digitCount == 0 || *digits != '0') && precision < digitCount + 1) {
    precision = int(digitCount + 1);
  }

  int64_t zeros = precision > digitCount ? precision - digitCount : 0;
  int64_t used = int64_t(prefixLen) + zeros + digitCount;
  // Zero padding goes between prefix and digits: "%+06d" of 42 has used 3, gains 3 zeros and gives
  // "+00042".
  if (d.zero && !d.minus && d.width > used) {
    zeros += d.width - used;
    used = d.width;
  }
  int64_t pad = d.width > used ? d.width - used : 0;
  if (!d.minus) out.Fill(' ', size_t(pad));
  out.Put(prefix, prefixLen);
  out.Fill('0', size_t(zeros));
  out.Put(digits, size_t(digitCount));
  if (d.minus) out.Fill(' ', size_t(pad));
}

template <const char* (*findPercent)(const char*)>
int Run(char* buffer, size_t size, const char* format, va_list* args) {
  if (size == 0) return -1;
  Output out(buffer, size);
  const char* p = format != nullptr ? format : "";
  for (;;) {
    const char* percent = findPercent(p);
    if (percent > p) out.Put(p, size_t(percent - p));
    if (*percent == '\0') break;
    p = percent + 1;

    Directive d;
    // Flags may come in any order and repeat; the apostrophe is accepted without effect. A leading
    // 0 is taken here, so "%05d" is the zero flag and width 5.
    for (;; ++p) {
      if (*p == '0')
        d.zero = true;
      else if (*p == '-')
        d.minus = true;
      else if (*p == '+')
        d.plus = true;
      else if (*p == ' ')
        d.blank = true;
      else if (*p == '#')
        d.alt = true;
      else if (*p != '\'')
        break;
    }
    if (*p == '*') {
      int width = va_arg(*args, int);
      if (width < 0) d.minus = true;
      // Widened before negating, since -INT_MIN does not fit an int.
      d.width = width < 0 ? -int64_t(width) : width;
      ++p;
    } else {
      int width = 0;
      for (; *p >= '0' && *p <= '9'; ++p) width = SaturatedAdd(width, *p - '0');
      d.width = width;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        int precision = va_arg(*args, int);
        d.precision = precision < 0 ? -1 : precision;
        ++p;
      } else {
        // A '.' without digits means precision 0, not "none given".
        int precision = 0;
        for (; *p >= '0' && *p <= '9'; ++p) precision = SaturatedAdd(precision, *p - '0');
        d.precision = precision;
      }
    }
    if (*p == 'h') {
      d.length = Length::kShort;
      ++p;
    } else if (*p == 'l') {
      ++p;
      d.length = Length::kLong;
      if (*p == 'l') {
        d.length = Length::kLongLong;
        ++p;
      }
    }

    char conversion = *p;
    if (conversion == '\0') break;  // cut off inside a directive: nothing
    ++p;
    switch (conversion) {
      case 'D':
      case 'O':
      case 'U':
        // The capital forms read a long even after 'h'; "ll" is kept.
        if (d.length != Length::kLongLong) d.length = Length::kLong;
        conversion = char(conversion - 'A' + 'a');
        [[fallthrough]];
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'p':
        PutNumber(out, d, conversion, args);
        break;
      case 's': {
        const char* text = va_arg(*args, const char*);
        size_t count = 0;
        if (text != nullptr && d.precision != 0) {
          // With a precision, at most that many bytes are examined, so the text need not be
          // NUL-terminated.
          count = d.precision < 0 ? std::strlen(text) : strnlen(text, size_t(d.precision));
        }
        PutPadded(out, d, text, count);
        break;
      }
      case 'c': {
        char byte = char(va_arg(*args, int));
        PutPadded(out, d, &byte, 1);
        break;
      }
      case '%':
        PutPadded(out, d, "%", 1);
        break;
      default:
        out.Put(&conversion, 1);
        break;
    }
  }
  return out.Finish();
}

}  // namespace

int FormatToBuffer(char* buffer, size_t size, const char* format, va_list args) {
  va_list copy;
  // Where va_list is an array type, the parameter has decayed to a pointer and its address has the
  // wrong type for Run; a local copy avoids that. It also leaves the caller's list unread.
  va_copy(copy, args);
  int result = Run<FindPercent>(buffer, size, format, &copy);
  va_end(copy);
  return result;
}

int FormatToBufferMbs(char* buffer, size_t size, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int result = Run<FindPercentMbs>(buffer, size, format, &copy);
  va_end(copy);
  return result;
}

}  // namespace vireloft
