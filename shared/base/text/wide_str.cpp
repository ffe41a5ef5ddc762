/*
 * Converts text between UTF-16 units and the single-byte code page through iconv, and offers
 * C-string helpers that collect the substrings two texts share. Both directions run through one
 * conversion loop, which hands input that iconv cannot convert to a callback supplied by the
 * direction in use. CWideStr owns a malloc'ed wide buffer and a narrow one that NarrowCopy
 * rebuilds from it on each call. FindCommonSubstrings measures the longest run at each start
 * position and lets AddCommonSubstring keep the result free of entries contained in others.
 */
#include "shared/base/text/wide_str.h"

#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shared/base/text/cstr.h"
#include "shared/base/text/iconv_handle.h"
#include "shared/base/text/search.h"

namespace vireloft {

namespace {

constexpr char kUtf16[] = "UTF-16LE";
constexpr char kReplacement = '?';

// The five bytes the code page leaves undefined; they convert to and from
// the code point of the same value, so every byte survives a round trip.
bool IsUndefinedAnsiByte(uint8_t byte) {
  return byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D;
}

// Converts all of in; onBadInput is called with the remaining input when
// iconv stops at bytes it cannot convert (or at an incomplete sequence at
// the end) and returns how many input bytes to skip after appending its
// replacement to out. False when the conversion cannot be set up.
template <typename OnBadInput>
bool IconvAll(const char* to, const char* from, const std::string& in, std::string* out,
              OnBadInput onBadInput) {
  IconvHandle handle(to, from);
  if (!handle.valid()) return false;
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char chunk[1024];
  while (inLeft > 0) {
    char* outPtr = chunk;
    size_t outLeft = sizeof chunk;
    size_t rc = iconv(handle.get(), &inPtr, &inLeft, &outPtr, &outLeft);
    // errno is saved at once, because the append below may allocate and change it.
    int error = errno;
    out->append(chunk, size_t(outPtr - chunk));
    if (rc != size_t(-1)) continue;
    // A full chunk is no failure: its bytes are already in out, and iconv has advanced inPtr, so
    // the next round carries on from there.
    if (error == E2BIG) continue;
    if (error != EILSEQ && error != EINVAL) return false;
    // Capped at inLeft because a callback may ask for two bytes when an incomplete sequence has
    // left one; inLeft is unsigned and would wrap.
    size_t skip = std::min(inLeft, onBadInput(inPtr, inLeft, out));
    inPtr += skip;
    inLeft -= skip;
  }
  return true;
}

// Narrow form of wide units; empty when the conversion cannot be set up.
std::string ToAnsi(const WideChar* wide, int count) {
  std::string in;
  in.reserve(size_t(count) * 2);
  // Low byte first, matching kUtf16 whatever the byte order of the host.
  for (int i = 0; i < count; ++i) {
    in += char(wide[i] & 0xFF);
    in += char(wide[i] >> 8);
  }
  std::string out;
  bool ok = IconvAll(kAnsiCodePage, kUtf16, in, &out, [](const char* rest, size_t left, std::string* o) {
    if (left >= 2 && rest[1] == '\0' && IsUndefinedAnsiByte(uint8_t(rest[0]))) {
      o->push_back(rest[0]);  // back to the byte AnsiToWide took it from
      return size_t(2);
    }
    o->push_back(kReplacement);
    // a valid surrogate pair is one character: skip both halves
    if (left >= 4) {
      // Example: the bytes 3D D8 00 DE give first 0xD83D and second 0xDE00, a valid pair, so four
      // bytes are skipped and one '?' stands for the character instead of two.
      unsigned first = uint8_t(rest[0]) | unsigned(uint8_t(rest[1])) << 8;
      unsigned second = uint8_t(rest[2]) | unsigned(uint8_t(rest[3])) << 8;
      if (first >= 0xD800 && first < 0xDC00 && second >= 0xDC00 && second < 0xE000) return size_t(4);
    }
    return size_t(2);
  });
  if (!ok) out.clear();
  return out;
}

std::u16string FromAnsi(const char* bytes, int count) {
  std::string out;
  // An undefined byte b becomes the pair b, 0: 0x81 turns into U+0081, which ToAnsi maps back to
  // 0x81.
  bool ok = IconvAll(kUtf16, kAnsiCodePage, std::string(bytes, size_t(count)), &out,
                     [](const char* rest, size_t, std::string* o) {
                       // bytes the code page leaves undefined keep their value
                       o->push_back(rest[0]);
                       o->push_back('\0');
                       return size_t(1);
                     });
  std::u16string wide;
  if (!ok) return wide;
  wide.reserve(out.size() / 2);
  for (size_t i = 0; i + 1 < out.size(); i += 2) {
    wide += WideChar(uint8_t(out[i]) | uint16_t(uint8_t(out[i + 1]) << 8));
  }
  return wide;
}

// Reads exactly count units and adds the terminator itself. The block comes from malloc because
// CWideStr releases it with free.
WideChar* CopyWide(const WideChar* text, int count) {
  auto* copy = static_cast<WideChar*>(std::malloc((size_t(count) + 1) * sizeof(WideChar)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, size_t(count) * sizeof(WideChar));
  copy[count] = 0;
  return copy;
}

// Folds ASCII letters only; other units compare by value.
WideChar FoldWide(WideChar c) { return c >= u'A' && c <= u'Z' ? WideChar(c + (u'a' - u'A')) : c; }

}  // namespace

int WideLength(const WideChar* text) {
  if (text == nullptr) return 0;
  int n = 0;
  while (text[n] != 0) ++n;
  return n;
}

CWideStr::CWideStr(const WideChar* text) { Set(text); }

// Set copies up to the terminating zero, so text must be terminated even when count is smaller.
// Only wideLength is lowered, the buffer keeps the whole text; a negative count means no limit.
CWideStr::CWideStr(int count, const WideChar* text) {
  Set(text);
  if (count >= 0) wideLength = std::min(wideLength, count);
}

CWideStr::~CWideStr() {
  std::free(wide);
  std::free(narrow);
}

// The old buffers are freed before text is read, so text must not point into this object's own
// buffer.
void CWideStr::Set(const WideChar* text) {
  std::free(wide);
  std::free(narrow);
  wide = nullptr;
  narrow = nullptr;
  wideLength = 0;
  narrowLength = 0;
  if (text == nullptr) return;
  int n = WideLength(text);
  wide = CopyWide(text, n);
  if (wide != nullptr) wideLength = n;
}

// Without a buffer the string equals null and ranks above any text. Otherwise only the shorter of
// the two lengths is compared: "abc" against "ABCD" with length 4 checks three units and returns
// 0.
int CWideStr::CompareNoCase(const WideChar* text, int length) const {
  if (wide == nullptr) return text != nullptr ? 1 : 0;
  if (text == nullptr) return -1;
  int n = std::min(wideLength, length);
  for (int i = 0; i < n; ++i) {
    int a = FoldWide(wide[i]);
    int b = FoldWide(text[i]);
    if (a != b) return a - b;
    if (a == 0) break;
  }
  return 0;
}

// The returned pointer belongs to the object and lasts until the next NarrowCopy, Set or
// destruction. It is null for an empty text or a failed conversion.
const char* CWideStr::NarrowCopy(int* lengthOut, int maximum, char* destination) const {
  std::free(narrow);
  narrow = nullptr;
  narrowLength = 0;
  if (wide != nullptr && wideLength > 0) {
    std::string text = ToAnsi(wide, wideLength);
    if (!text.empty() && text.size() < size_t(INT_MAX)) {
      narrow = static_cast<char*>(std::malloc(text.size() + 1));
      if (narrow != nullptr) {
        std::memcpy(narrow, text.data(), text.size() + 1);
        narrowLength = int(text.size());
      }
    }
  }
  if (lengthOut != nullptr) *lengthOut = narrowLength;
  // destination needs maximum + 1 bytes: with maximum 4 and six narrow bytes, four are copied and
  // the NUL goes to index 4, while lengthOut still reports 6.
  if (maximum >= 0 && destination != nullptr) {
    int n = std::min(maximum, narrowLength);
    if (n > 0) std::memcpy(destination, narrow, size_t(n));
    destination[n] = '\0';
  }
  return narrow;
}

// A wideCount of 0 asks for the number of units needed. A buffer that is too small gets nothing
// and 0 is returned; no terminator is written or counted.
int AnsiToWide(const char* bytes, int byteCount, WideChar* wide, int wideCount) {
  if (bytes == nullptr || byteCount < 0 || wideCount < 0 || (wideCount > 0 && wide == nullptr)) return 0;
  std::u16string text = FromAnsi(bytes, byteCount);
  if (text.size() > size_t(INT_MAX)) return 0;
  if (wideCount == 0) return int(text.size());
  if (text.size() > size_t(wideCount)) return 0;
  std::copy(text.begin(), text.end(), wide);
  return int(text.size());
}

int WideToAnsi(const WideChar* wide, int wideCount, char* bytes, int byteCount) {
  if (wide == nullptr || wideCount < 0 || byteCount < 0 || (byteCount > 0 && bytes == nullptr)) return 0;
  std::string text = ToAnsi(wide, wideCount);
  if (text.size() > size_t(INT_MAX)) return 0;
  if (byteCount == 0) return int(text.size());
  if (text.size() > size_t(byteCount)) return 0;
  std::memcpy(bytes, text.data(), text.size());
  return int(text.size());
}

CStr::CStr(const CWideStr& text) {
  int n = 0;
  const char* narrowText = text.NarrowCopy(&n, -1, nullptr);
  Assign(n, narrowText);
}

// --- Common substrings ---

const char* StrFind(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  return std::strstr(text, pattern);
}

char* StrDupAlloc(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// Consumes buffer: the caller must go on with the returned pointer, since realloc may move the
// block and a failure frees it. For the same reason text must not lie inside buffer.
char* StrAppendAlloc(char* buffer, const char* text) {
  if (text == nullptr) text = "";
  size_t old = buffer != nullptr ? std::strlen(buffer) : 0;
  size_t add = std::strlen(text);
  char* grown = static_cast<char*>(std::realloc(buffer, old + add + 1));
  if (grown == nullptr) {
    std::free(buffer);
    return nullptr;
  }
  std::memcpy(grown + old, text, add + 1);
  return grown;
}

// Frees the strings but not the array, which is left as a valid empty list; callers free the array
// separately.
void FreeStringArrayZ(char** array) {
  if (array == nullptr) return;
  for (char** p = array; *p != nullptr; ++p) {
    std::free(*p);
    *p = nullptr;
  }
}

// Keeps a null-terminated array in which no entry contains another. Takes over array and returns
// its replacement; when an allocation fails, everything is freed and null returned.
char** AddCommonSubstring(char** array, const char* text, int length) {
  if (array == nullptr) {
    array = static_cast<char**>(std::calloc(1, sizeof(char*)));
    if (array == nullptr) return nullptr;
  }
  if (text == nullptr || length <= 0) return array;
  char* copy = static_cast<char*>(std::malloc(size_t(length) + 1));
  if (copy == nullptr) {
    FreeStringArrayZ(array);
    std::free(array);
    return nullptr;
  }
  std::memcpy(copy, text, size_t(length));
  copy[length] = '\0';

  int count = 0;
  while (array[count] != nullptr) ++count;
  for (int i = 0; i < count; ++i) {
    if (StrFind(array[i], copy) != nullptr) {
      std::free(copy);
      return array;
    }
  }
  // The last entry fills the gap, so order is not kept and i stays put to test the moved entry.
  // Adding "abc" to "ab", "xyz", "bc" removes "ab", then the "bc" moved into its place, leaving
  // "xyz".
  for (int i = 0; i < count;) {
    if (StrFind(copy, array[i]) != nullptr) {
      std::free(array[i]);
      array[i] = array[--count];
      array[count] = nullptr;
    } else {
      ++i;
    }
  }
  auto* grown = static_cast<char**>(std::realloc(array, (size_t(count) + 2) * sizeof(char*)));
  if (grown == nullptr) {
    std::free(copy);
    FreeStringArrayZ(array);
    std::free(array);
    return nullptr;
  }
  grown[count] = copy;
  grown[count + 1] = nullptr;
  return grown;
}

int LongestCommonRunAt(const char* text, const char* other) {
  int best = 0;
  // Tries each occurrence of the first character: "abx" in "aab" matches 1 byte at index 0 and 2
  // at index 1, giving 2. The test of *text matters because strchr finds the terminator when asked
  // for NUL, and o + 1 would then lie past the end.
  for (const char* o = std::strchr(other, *text); o != nullptr && *text != '\0';
       o = std::strchr(o + 1, *text)) {
    int n = 0;
    while (text[n] != '\0' && text[n] == o[n]) ++n;
    best = std::max(best, n);
  }
  return best;
}

// For "xabcy" and "zabcw" the start at 'a' adds "abc"; the later runs "bc" and "c" are dropped as
// contained in it. Without a common character the result is an empty list, not null. The caller
// releases it with FreeStringArrayZ and then free.
char** FindCommonSubstrings(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return nullptr;
  char** result = static_cast<char**>(std::calloc(1, sizeof(char*)));
  if (result == nullptr) return nullptr;
  for (const char* p = a; *p != '\0'; ++p) {
    int run = LongestCommonRunAt(p, b);
    if (run < 1) continue;
    result = AddCommonSubstring(result, p, run);
    if (result == nullptr) return nullptr;
  }
  return result;
}

}  // namespace vireloft
