#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace vireloft {

class CWideStr;

// The framework's second byte string, used by the SQL wrapper, CStrList and
// newer code. It offers the operations of CStrBuf with a few differences
// that callers rely on: the capacity never shrinks while the object lives
// (only an adopted buffer replaces it), appending always leaves a buffer
// (appending nothing to a string without one allocates 8 bytes), and the
// character tests follow the process's multibyte code page. The service runs
// in the C locale, where they are byte tests, so every operation gives the
// same text as its CStrBuf counterpart there.
// The buffer comes from malloc and belongs to the object; blocks handed in
// (Attach*) must come from malloc, blocks handed out are released with free.
// Not thread-safe: one thread at a time per object.
class CStr {
 public:
  // Fields in their documented order.
  char* data = nullptr;   // malloc'ed buffer or null
  uint32_t capacity = 0;  // bytes allocated; grows only
  int32_t length = 0;     // bytes of text, without the terminating NUL

  CStr() = default;
  explicit CStr(int initialCapacity);
  explicit CStr(const char* text);
  // Adopts a malloc'ed C string; *block is set to null.
  explicit CStr(char** block);
  // The narrow (ANSI code page) text of a wide string; defined in wide_str.cpp.
  explicit CStr(const CWideStr& text);
  CStr(int count, const char* bytes);
  CStr(const CStr& other);
  CStr& operator=(const CStr& other);
  virtual ~CStr();

  // Storage. SetCapacity only grows and returns the capacity.
  uint32_t SetCapacity(uint32_t size);
  void Reserve(int count, bool zeroFill);

  // Assigning; each returns the new length.
  int Assign(int count, const char* bytes);
  int Set(const char* text);
  int AssignStr(const CStr& other);
  int QuoteIfSpaced(const char* text);

  // Appending and prepending; each returns the new length.
  int AppendRaw(int count, const char* bytes);
  int AppendBytes(int count, const char* bytes);
  int AppendChar(char byte);
  int Append(const char* text);
  int AppendStr(const CStr& other);
  int AppendUntilChar(const char* text, char stop);
  int Prepend(const char* text);
  int PrependBytes(int count, const char* bytes);

  // Cutting; each returns the new length.
  int KeepMid(int position, int count);
  int ReplaceRange(int oldCount, int position, int newCount, const char* bytes);
  int CutBefore(const char* position);
  bool TruncateAtLastChar(char byte);
  void TrimLeftCharsOf(const char* set);
  bool KeepLastComponent(char separator);
  int AppendPathPart(int count, const char* part, bool trailingSeparator, char separator);
  void Empty() { Assign(0, nullptr); }

  // Ownership transfer.
  void Attach(char** block);
  void AttachOrClear(char** block);
  void AttachString(char* text);
  void TakeFrom(CStr& other);

  // Text access.
  char* Text() const { return data; }
  const char* c_str() const { return data != nullptr ? data : ""; }
  char* CopyText(int* lengthOut, int maximum, char* destination) const;
  char* Duplicate(int* lengthOut) const;
  // Compares text with this string: negative when text sorts first.
  int Compare(const char* text) const;

  // Formatting; each returns the new length.
  int Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int FormatV(const char* format, va_list args);
  int AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Numbers.
  int AppendInt(int value);
  int AppendHex(uint32_t value);
  int AppendByteSize(long value, const char* unit, long scale);
  int SetByteSize(long value, const char* unit, long scale);

  // Searches in the counted text; null when absent or without a buffer.
  const char* FindNoCase(const char* text) const;
  const char* FindLast(const char* text) const;
  const char* FindLastNoCase(const char* text) const;

  // Encodings of the whole text; each returns the new length, DecodeBase64
  // the new data (null, unchanged, without a buffer).
  int EncodeBase64(bool lineBreaks);
  char* DecodeBase64();
  // An empty text leaves the string empty without a buffer.
  int UrlEncode(int flag);
  int Quote();

  // Rewriting and clean-up, each as its CStrBuf namesake; each returns the
  // new length unless told otherwise.
  using StrSearchFunction = const char* (*)(const char* text, const char* pattern);
  int ReplaceAllN(int findLength, const char* find, int replacementLength, const char* replacement,
                  StrSearchFunction search);               // the number of replacements
  int Replace(const char* find, const char* replacement);  // the number of replacements
  int RemoveAllNoCase(int count, const char* text);
  int RemoveBetweenMarkers(int startLength, const char* startMarker, int endLength, const char* endMarker,
                           char fill, bool caseSensitive);
  int RemoveRunsBetween(char open, char close);
  int Trim();
  int CutAtLastOf(const char* set);
  // A pointer to the cut, or null when nothing was cut.
  const char* TruncateAtFirstOf(const char* set);
  const char* TruncateAtLastOf(const char* set);
  bool StripPrefix(int prefixLength, const char* prefix, bool repeat);
  // As CStrBuf's, except that without path bytes above 127 and from 1 to 31
  // stay as they are.
  int MakeFileNameSafe(bool narrow, bool path);
  // Removes "segment/.." pairs and "./" from the text.
  int CollapseDotSegments();

  // Lines and spans around the first occurrence of find; 1 when found.
  int GetLineContaining(int offset, const char* find, CStr& out) const;
  int GetSpanContaining(int offset, const char* find, const char* delimiters, CStr& out) const;

  // Comparisons of this text with another, ignoring case and skipping digits
  // (or everything but letters): the argument's first differing byte minus
  // this text's, 0 when equal, -1 when both are empty.
  int CompareIgnoringDigits(const char* text) const;
  int CompareLettersOnly(const char* text) const;
};

// The plain comparison of the multibyte code page: the default order of CStrList.
int CompareStringsMbs(const char* a, const char* b);
// True when length >= 1, text starts with length bytes of prefix ignoring
// case, and the next byte of text is the terminator or NUL.
bool HasPrefixNoCaseThen(const char* text, const char* prefix, int length, char terminator);
// Dotted versions compared number by number: b's component minus a's at the
// first difference; a missing component counts as 0.
int CompareVersions(const char* a, const char* b);

// Validators: 0 when valid, else an error code; the offset and length of the
// offending part go to the optional outputs.
int ValidateEmailAddress(int length, const char* address, const char* extra, int* positionOut,
                         int* lengthOut);
int ValidateEmailDomain(int length, const char* domain, const char* extra, int* positionOut, int* lengthOut);
int ValidateHostName(int length, const char* name, const char* extra, int* positionOut, int* lengthOut);
int ValidateNameChars(int length, const char* name, const char* extra, int* positionOut, int* lengthOut);
int ValidateIpLiteral(const char* text, const char* allowed, int* positionOut, int* lengthOut);
// Reads one part of an address pattern ('*', a number up to 255 or a range
// a-b) at *cursor, whose bytes must be among allowed; leaves the cursor
// where reading stopped (not moved for '*'). True when the part is valid.
bool ParseIpPatternOctet(const char** cursor, const char* allowed);

bool IsAsciiAlnum(int byte);

// The module's copies of the byte-level text functions, for CStr callers.
// Their character tests follow the multibyte code page; the process runs in
// the C locale, a single-byte code page, where they are exactly the byte
// functions of text/encodings.h and text/search.h (FormatToBufferMbs is in
// text/format.h). UrlEncodeMbs differs in one point: an empty text gives null.
int Base64EncodeMbs(const char* bytes, int length, char** out, bool lineBreaks);
int Base64DecodeMbs(const char* text, char** out);
int Base64DecodeExMbs(const char* text, char** out, int* consumed);
int Base64CharValueMbs(char c);
char* UrlEncodeMbs(int length, const char* bytes, int flag);
int UrlDecodeNMbs(int length, char* bytes, bool plusAsSpace);
int HexPairValueMbs(char high, char low);
int QuoteEscapeMbs(int length, char** text);
int UnquoteEscapeMbs(int length, char* text);
int DecodeLatin1EntitiesMbs(int length, char* text, const unsigned char* targetTable);
const char* MemFindMbs(const char* data, int length, const char* pattern, int patternLength);
const char* MemFindNoCaseMbs(const char* data, int length, const char* pattern, int patternLength);
const char* MemFindLastMbs(const char* data, int length, const char* pattern, int patternLength);
const char* MemFindLastNoCaseMbs(const char* data, int length, const char* pattern, int patternLength);
const char* MemRChrMbs(const char* data, int length, char byte);
const char* MemChrNoCaseMbs(const char* data, int length, char byte);
const char* StrChrNoCaseMbs(const char* text, char byte);
// First occurrence of the C string pattern in text, ignoring case.
const char* StrStrNoCaseMbs(const char* text, const char* pattern);
const char* StrFindNoCaseMbs(const char* text, const char* pattern, int patternLength);
const char* MemFindFastMbs(const char* data, int length, const char* pattern, int patternLength,
                           const int32_t* skipTable);
const char* MemFindFastNoCaseMbs(const char* data, int length, const char* pattern, int patternLength,
                                 const int32_t* skipTable);
void BuildSkipTableMbs(const char* pattern, int patternLength, int32_t* table);
void BuildSkipTableNoCaseMbs(const char* pattern, int patternLength, int32_t* table);
const char* SkipPrefixMbs(const char*& cursor, int prefixLength, const char* prefix, bool repeat);
const char* SkipToCharOfUnquotedMbs(const char*& cursor, const char* set, const char* quotes);
const char* SkipCharsOfMbs(const char*& cursor, const char* set);
const char* FindLastCharOfMbs(const char* text, const char* set);
char* ReplaceCharMbs(int length, char* buffer, char from, char to);
char* ReplaceCharsOfMbs(int length, char* buffer, const char* set, char replacement);
char* ReplaceCharsInRangeMbs(int length, char* buffer, int low, int high, char replacement);
char* DeleteAtEachMatchMbs(char* text, int count, const char* pattern);
int TrimWhitespaceNMbs(int length, char* buffer);
int TrimCharsOfNMbs(int length, char* buffer, const char* set);
char* CutAtCharOfMbs(char* text, const char* set, int flags);
int RemoveCharsOfMbs(int length, char* buffer, const char* set);
int CollapseWhitespaceMbs(char* text);
int CollapseCharsOfMbs(char* text, const char* set, char replacement);
bool IsWhitespaceMbs(char c);
char* ToLowerNMbs(int length, char* buffer);
char* ToUpperNMbs(int length, char* buffer);
int StrLowerMbs(char* text);
char* CapitaliseMbs(char* text, bool lowerRest);
char* ResolveDotSegmentsMbs(char* text);
char* GetUrlExtensionMbs(const char* text);
int ParseBoolMbs(const char* text);
int ParseIntWithCommasMbs(const char* text);
uint32_t ParseHex8Mbs(const char* text);
bool IsAsciiLetterMbs(char c);
int ClassifyCharsMbs(const char* text);
char* NextTokenMbs(char* text, const char* delimiters, char** state);
int WildcardMatchMbs(const char* pattern, const char* text, int caseSensitive);
int WildcardMatchQMbs(const char* pattern, const char* text, int caseSensitive);

// Memory helpers of the module over the C library.
char* StrAlloc(size_t size);
void StrMoveBytes(void* destination, const void* source, size_t count);
void StrCopyBytes(void* destination, const void* source, size_t count);
// 0, -1 or 1 by the first differing byte.
int CompareBytes(const void* a, const void* b, size_t count);
void FillBytes(void* destination, int byte, size_t count);

}  // namespace vireloft
