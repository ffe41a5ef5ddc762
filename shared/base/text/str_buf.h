#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace vireloft {

class CStringList;

// The framework's byte string: a growable heap buffer with an explicit length
// whose text is always followed by a NUL, so that it serves both as a C string
// and as a binary buffer. The buffer comes from malloc and belongs to the
// object; ownership moves in and out through Attach, TakeFrom, Duplicate and
// DetachTail, and a block handed out is released by the receiver with free.
// Lengths and positions are byte counts; counted arguments are (length, bytes).
// Not thread-safe: one thread at a time, owners guard shared instances.
class CStrBuf {
 public:
  // Fields in their documented order; derived types and callers read them.
  int length = 0;        // bytes of text, without the terminating NUL
  int capacity = 0;      // bytes of the buffer as last (re)allocated; 0 without one
  char* data = nullptr;  // malloc'ed buffer or null

  CStrBuf() = default;
  explicit CStrBuf(int initialCapacity);
  CStrBuf(int count, const char* bytes);
  explicit CStrBuf(const char* text);
  // Adopts a malloc'ed C string; *block is set to null. block must not be null.
  struct AdoptTag {};
  CStrBuf(AdoptTag, char** block);
  CStrBuf(const CStrBuf& other);
  CStrBuf& operator=(const CStrBuf& other);
  virtual ~CStrBuf();

  // Text as a C string; "" when there is no buffer.
  const char* c_str() const { return data != nullptr ? data : ""; }
  bool IsEmpty() const { return length == 0; }

  // Storage management.
  int SetCapacity(int size);
  void Reserve(int count, bool zeroFill);
  void Reallocate(int count, bool zeroFill);
  char* Duplicate() const;

  // Assigning; each returns the new length.
  int Assign(int count, const char* bytes);
  int Set(const char* text);
  int QuoteIfSpaced(const char* text);

  // Appending; each returns the new length.
  int AppendRaw(int count, const char* bytes);
  int AppendBytes(int count, const char* bytes);
  int Append(const char* text);
  int Append(const CStrBuf& other) { return AppendBytes(other.length, other.data); }
  int AppendChar(char byte) {
    // AppendRaw's path when no growth is due, kept inline for byte loops
    if (length + 1 <= capacity - 4) {
      data[length++] = byte;
      data[length] = '\0';
      return length;
    }
    return AppendRaw(1, &byte);
  }
  int AppendUntilChar(const char* text, char stop);
  int AppendUpTo(const char* text, char stop) { return AppendUntilChar(text, stop); }
  int Prepend(int count, const char* bytes);

  // Cutting and splitting.
  int KeepMid(int position, int count);
  int ReplaceRange(int oldCount, int position, int newCount, const char* bytes);
  void KeepBetween(const char* startMarker, const char* endMarker, bool inclusive);
  std::unique_ptr<CStrBuf> SplitAt(int position);
  std::unique_ptr<CStrBuf> DetachTail(int position);
  char LastChar() const;
  // Assign(0, nullptr), inline: the buffer stays.
  void Empty() {
    length = 0;
    if (data != nullptr) data[0] = '\0';
  }
  // Empties the text and gives its block back.
  void Release();

  // Ownership transfer.
  void TakeFrom(CStrBuf& other);
  void Attach(char** block);
  void AttachBuffer(int newCapacity, int newLength, char** block);

  // Formatting through FormatToBuffer (text/format.h); each returns the new
  // length. Arguments must not point into this string's own buffer, which the
  // output overwrites and may move.
  int Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int FormatV(const char* format, va_list args);
  int AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Numbers and small values; each returns the new length.
  int AppendInt(int value);
  int AppendGroupedInt(long value, char separator);
  int AppendIpAddress(unsigned int value);
  int AppendOnOff(int flag);
  int AppendByteSize(long value, const char* unit, long scale);
  int SetByteSize(long value, const char* unit, long scale);

  // Binary file form: 4-byte little-endian length, then the bytes. Both return
  // 1 on success and 0 on failure; ReadFrom refuses a negative length or one
  // longer than the file still holds, and leaves the string unchanged then.
  int WriteTo(FILE* file) const;
  int ReadFrom(FILE* file);

  // --- Members over the text search functions (text/search.h) ---
  // First / last occurrence in the counted text; null when absent or without buffer.
  const char* Find(const char* text) const;
  const char* FindBuf(const CStrBuf& other) const;
  const char* FindNoCase(const char* text) const;
  const char* FindLast(const char* text) const;
  const char* FindLastBuf(const CStrBuf& other) const;
  const char* FindLastNoCase(const char* text) const;
  const char* FindWord(const char* word, bool caseSensitive, const char* separators) const;
  const char* FindHeaderEnd() const;

  // --- Members over the encodings (text/encodings.h) ---
  // Replace the counted text by its base64 form; both are the same operation.
  int ToBase64(bool lineBreaks);
  int EncodeBase64(bool lineBreaks);
  // Replace the text, read as a C string, by its decoding; the new data, or
  // null (unchanged) without a buffer.
  char* DecodeBase64();
  char* DecodeBase64Ex(int* consumed);
  int UrlEncode(int flag);
  // Appends CR LF, then replaces the text by its quoted-printable form.
  int ToQuotedPrintable(int lineLength);
  // Appends bytes converted by mode: 1 XML, 2 XML to 8-bit, 3 XML from UTF-8,
  // 4 HTML, 5 HTML script string, 6 LF to CR LF; other modes append unchanged.
  int AppendEncoded(int count, const char* bytes, int mode);
  // Decodes the encoded words of a mail header in place; charsetOut (may be
  // null) receives the charset of the last word decoded.
  int DecodeEncodedWords(CStrBuf* charsetOut);
  int Quote();
  int Unquote();

  // --- Members over hashes and random text (text/hashes.h) ---
  // Random text of count bytes; kinds: 1 letters, 2 digits, 3 both. Bytes of
  // excluded (may be null) never occur. Drawn from the system's secure source.
  int SetRandom(int count, int kinds, const char* excluded);

  // --- Members over replace and rewrite (text/rewrite.h) ---
  // Search function for ReplaceAllN: first occurrence of pattern in text, or null.
  using StrSearchFunction = const char* (*)(const char* text, const char* pattern);
  // Replace every occurrence; each returns the number of replacements. The text
  // is searched as a C string.
  int ReplaceAllN(int findLength, const char* find, int replacementLength, const char* replacement,
                  StrSearchFunction search);
  int ReplaceAll(int findLength, const char* find, const char* replacement, StrSearchFunction search);
  int Replace(const char* find, const char* replacement);
  // Removes every occurrence ignoring case; the new length, or 0 when none was found.
  int RemoveAllNoCase(int count, const char* text);
  // Append text with every occurrence of find replaced; each returns the bytes appended.
  int AppendReplacing(const char* text, const char* find, const char* replacement);
  int AppendReplacingN(const char* text, int findLength, const char* find, int replacementLength,
                       const char* replacement);
  int AppendReplacingMem(int count, const char* text, int findLength, const char* find, int replacementLength,
                         const char* replacement);
  // Region rewriting; each returns the new length.
  int RemoveRunsBetween(char open, char close);
  int RemoveBetweenMarkers(int startLength, const char* startMarker, int endLength, const char* endMarker,
                           char fill, bool caseSensitive);
  int WrapLines(int width);
  int InsertLineBreaks(int width, const char* breakBytes);
  // Regular expressions (text/regex.h): replaces every match, returning the count;
  // finds the first match from start (or the text's start), returning a pointer
  // into the text and its offset and length, or null with offset 0.
  int RegexReplace(const char* pattern, const char* replacement, bool caseSensitive);
  const char* RegexFind(const char* pattern, int* offset, int* matchLength, const char* start,
                        bool caseSensitive);

  // --- Members over clean-up and small parsers (text/cleanup.h) ---
  // Each works on the counted text and keeps length up to date.
  int Trim();
  int TrimCharsOf(const char* set);
  int CutAtLastOf(const char* set);
  // Cut at the first / last byte of set (removed); a pointer to the cut, or null.
  const char* TruncateAtFirstOf(const char* set);
  const char* TruncateAtLastOf(const char* set);
  int CollapseCharsOf(const char* set, char replacement);
  // Removes a leading prefix ignoring case (again and again with repeat);
  // the outcome of the last attempt.
  bool StripPrefix(int prefixLength, const char* prefix, bool repeat);
  int ClampTo7Bit();
  int MakeFileNameSafe(bool narrow, bool path);
  int AppendPathPart(int partLength, const char* part, bool trailingSeparator, char separator);
  int KeepWordsPerLine();
  int XorBytes(char key);
  // Bits 1 << (i + 1) of the names found in the text; "All" and "None" as such.
  int ParseFlagNames(int count, const char* const* names) const;
  // Index of the first name equal to the text ignoring case, else 0.
  int FindInNames(int count, const char* const* names) const;

  // --- Members over splitting (containers/split.h) ---
  // Pieces between occurrences of separator (exact search): inner empty
  // pieces are kept, an empty rest behind the last occurrence is dropped.
  // Null for an empty string or a null or empty separator.
  std::unique_ptr<CStringList> Split(const char* separator, int initialCapacity) const;
  // The same with the separator found ignoring case; the rest behind the last
  // occurrence is kept even when empty.
  std::unique_ptr<CStringList> SplitNoCase(const char* separator, int initialCapacity) const;
  // A new list filled by TokenizeInto; null when the string or the delimiters
  // are empty.
  std::unique_ptr<CStringList> Tokenize(const char* delimiters, int initialCapacity, const char* quotes,
                                        bool unquote, int quoteMode, bool keepEmpty) const;
  // Adds the pieces between delimiter bytes to list. Without quote characters
  // (null or empty) empty pieces are dropped, except an empty last piece with
  // keepEmpty. With quote characters, delimiters inside quotes do not cut
  // (quote mode 1: a quote is closed by the same character, mode 0: by any
  // quote character; a quote character after an odd run of backslashes does
  // not close), every empty piece is kept with keepEmpty, and with unquote
  // the quoted pieces and the last piece are unquoted by UnquoteEscape.
  void TokenizeInto(CStringList* list, const char* delimiters, const char* quotes, bool unquote,
                    int quoteMode, bool keepEmpty) const;

  // --- Members over HTML text (html/html_text.h) ---
  // Appends text escaped for HTML (EscapeHtml) or for XML, or with its
  // decimal and named character references decoded to UTF-8; each returns
  // the new length.
  int AppendHtmlEscaped(int count, const char* text, bool blanksAsNbsp);
  int AppendXmlEscaped(const char* text);
  int AppendEntitiesDecoded(const char* text, int count);
  // One code point as UTF-8; one beyond U+10FFFF or a surrogate writes U+FFFD.
  int AppendUtf8(uint32_t codePoint);
  // Takes the other string's text and deletes that object.
  int TakeAndDelete(CStrBuf* other);

  // --- Members over dates (time/date.h) ---
  // Time and date texts of a time value through CDate, in UTC when gmt is
  // set; a time <= 0 writes nothing (the Set forms leave the string as it
  // was). Each returns the new length.
  int AppendTimeText(int64_t time, bool gmt);
  int SetTimeText(int64_t time, bool gmt);
  int AppendDateText(int64_t time, bool gmt);
  int SetDateText(int64_t time, bool gmt);
  // The date text, one blank and the time text (with the zone when asked).
  int SetDateTimeText(int64_t time, bool gmt, bool withZone);
};

// Writes the UTF-8 form of code (at most U+10FFFF) at out, which has room
// for four bytes; the bytes written.
inline int WriteUtf8Char(uint32_t code, char* out) {
  if (code < 0x80) {
    out[0] = char(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = char(0xC0 | (code >> 6));
    out[1] = char(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = char(0xE0 | (code >> 12));
    out[1] = char(0x80 | ((code >> 6) & 0x3F));
    out[2] = char(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (code >> 18));
  out[1] = char(0x80 | ((code >> 12) & 0x3F));
  out[2] = char(0x80 | ((code >> 6) & 0x3F));
  out[3] = char(0x80 | (code & 0x3F));
  return 4;
}

}  // namespace vireloft
