#pragma once

#include <cstdint>

namespace vireloft {

// Wide text is UTF-16 in 16-bit units, as the wide-character interfaces of
// the original platform hand it out.
using WideChar = char16_t;

// The ANSI code page that narrow texts of wide strings are in (iconv name).
inline constexpr const char* kAnsiCodePage = "WINDOWS-1252";

// A UTF-16 text with a cached narrow copy in the ANSI code page. The wide
// text is an owned NUL-terminated copy; only its first wideLength units count
// as the text. The narrow copy is rebuilt on every request and stays valid
// until the next request or the destruction. One thread at a time.
class CWideStr {
 public:
  WideChar* wide = nullptr;        // owned (malloc) NUL-terminated copy, or null
  int32_t wideLength = 0;          // units that count as the text
  mutable char* narrow = nullptr;  // owned ANSI copy, or null
  mutable int32_t narrowLength = 0;

  CWideStr() = default;
  explicit CWideStr(const WideChar* text);
  // A copy of the whole text; only the first min(count, its length) units count.
  CWideStr(int count, const WideChar* text);
  CWideStr(const CWideStr&) = delete;
  CWideStr& operator=(const CWideStr&) = delete;
  virtual ~CWideStr();

  // Replaces the text by a copy and drops the narrow copy.
  void Set(const WideChar* text);
  // ASCII-case-insensitive comparison of at most min(wideLength, length)
  // units: negative when this text sorts first. A null own text gives 1
  // against a non-null argument and 0 against null; a null argument gives -1.
  int CompareNoCase(const WideChar* text, int length) const;
  // Converts the counted text into a new narrow copy and returns it (null
  // when the conversion gives nothing); *lengthOut (may be null) receives its
  // length. With maximum >= 0 and a destination, min(maximum, length) bytes
  // and a NUL are copied there: destination holds maximum + 1 bytes.
  const char* NarrowCopy(int* lengthOut, int maximum, char* destination) const;
  const char* Narrow() const { return NarrowCopy(nullptr, -1, nullptr); }
};

// Number of units before the NUL; 0 for null.
int WideLength(const WideChar* text);

// ANSI code page to UTF-16: the units written to wide, or with a count of 0
// the units needed; 0 when they do not fit or on bad arguments. Bytes the code
// page leaves undefined map to the code point of the same value.
int AnsiToWide(const char* bytes, int byteCount, WideChar* wide, int wideCount);
// UTF-16 to the ANSI code page, '?' for what it cannot hold (and for unpaired
// surrogates): the bytes written, or with a count of 0 the bytes needed; 0
// when they do not fit or on bad arguments.
int WideToAnsi(const WideChar* wide, int wideCount, char* bytes, int byteCount);

// Common substrings of two C strings. The result is a malloc'ed array of
// malloc'ed strings ended by a null entry: the maximal runs that a and b
// share, none contained in another. Null when a text is null or memory runs
// out. Free it with FreeStringArrayZ, then free().
char** FindCommonSubstrings(const char* a, const char* b);
// Adds a copy of text's first length bytes to the null-terminated array
// (null: an empty one) unless an entry contains it; entries it contains are
// removed, the last entry taking their place. Returns the array, which may
// have moved; when memory runs out the array and its strings are freed and
// the result is null.
char** AddCommonSubstring(char** array, const char* text, int length);
// Frees every string of a null-terminated array and nulls the entries; the
// array itself stays.
void FreeStringArrayZ(char** array);
// First occurrence of pattern in text (bytes), or null.
const char* StrFind(const char* text, const char* pattern);
// Length of the longest run that starts at text and occurs anywhere in other
// (byte comparison); 0 for an empty text.
int LongestCommonRunAt(const char* text, const char* other);
// A malloc'ed copy of text (null for null text or no memory).
char* StrDupAlloc(const char* text);
// buffer (malloc'ed or null) reallocated with text appended; when memory runs
// out buffer is freed and the result is null.
char* StrAppendAlloc(char* buffer, const char* text);

}  // namespace vireloft
