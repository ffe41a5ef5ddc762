#pragma once

#include <cstdint>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Character routines over UTF-8 text of the Basic Multilingual Plane: a
// character is one to three bytes, its length taken from its lead byte
// (00-BF one, C0-DF two, E0-FF three). They do not validate, but never step
// over a text's terminating NUL. A character code is the character's bytes
// packed big-endian (U+00E9 is C3A9). Stateless; any thread may call them.

// Byte length of the character at text, never past the terminator.
int Utf8CharLength(const char* text);
int Utf8CharCount(const char* text);
// Byte offset of the n-th character (0 = the start); the text's length when shorter.
int Utf8ByteOffset(const char* text, int n);
// Bytes to step back from position over n characters, never before start.
int Utf8BytesBack(const char* start, const char* position, int n);
uint32_t Utf8CodeAt(const char* text, int n);
uint32_t Utf8CodeBack(const char* start, const char* position, int n);
// The first character of text with the code of character; the end of the
// text for an empty character; null when there is none.
const char* FindUtf8Char(const char* text, const char* character);
// Writes a code back as bytes (3 when >= FFFF, 2 from 255, 1 from 1); gives the count.
int WriteUtf8Packed(char* out, uint32_t code);

int IsUpperUtf8(const char* character);
int IsOtherLetterUtf8(const char* character);
int IsLetterUtf8(const char* character);
int IsDigitUtf8(const char* character);
int IsAlnumUtf8(const char* character);
// 0 when the character is not a half-width katakana letter; 1 when it takes
// the following voiced mark, 2 the semi-voiced mark, 3 when it stands alone.
int HalfwidthKanaVoicing(const char* character);

// Writes the upper-case form of the character (out holds 3 bytes); gives its length.
int ToUpperUtf8Char(char* out, const char* character);
// The whole text upper-cased into out (at least as long as text plus its NUL).
int ToUpperUtf8(char* out, const char* text);

// Visual order of a right-to-left line: characters in reverse order, runs of
// ASCII word characters kept readable, brackets mirrored. 0, or -1 without input.
int ReverseVisualLine(const CStrBuf* in, CStrBuf* out);
// Each line reversed, its line feed first; mode 2 reads UTF-8, others bytes.
int ReverseVisualText(const char* text, CStrBuf* out, int mode);

// Whether the bytes are well-formed UTF-8 (RFC 3629): shortest forms only,
// no surrogates, nothing above U+10FFFF. A NUL byte counts as valid.
bool IsValidUtf8(int length, const char* text);

// Recognising and mending the Unicode forms of downloaded documents: UTF-16
// read into UTF-8, and stray bytes of a UTF-8 text read as windows-1252.
// Stateless; any thread may call them.

enum class Utf16Order { kNone, kLittleEndian, kBigEndian };

// Whether text starts as UTF-16: with a byte-order mark (FF FE little-endian,
// FE FF big-endian; *markBytes becomes 2), or without one when its first
// character is an ASCII one written in two bytes, 00 first (big-endian) or
// last (little-endian); *markBytes is 0 then. kNone for any other text.
Utf16Order DetectUtf16(const char* text, int length, int* markBytes);

// Appends UTF-16 text of that order (without its mark) to out as UTF-8: a
// surrogate pair is one four-byte character, a lone surrogate becomes
// U+FFFD, an odd last byte is dropped. False when out of memory.
bool AppendUtf16AsUtf8(const char* text, int length, Utf16Order order, CStrBuf& out);

// Length of the well-formed UTF-8 sequence (RFC 3629: shortest form, no
// surrogates, nothing above U+10FFFF) at text, which has avail bytes; 0 when
// none starts there. An ASCII byte is a sequence of 1.
int Utf8SequenceAt(const char* text, int avail);
// Utf8SequenceAt, with the sequence's code point in *code when it is one.
int Utf8CodePointAt(const char* text, int avail, uint32_t* code);

// Rewrites text from offset from on so that every byte that is not part of
// a well-formed UTF-8 sequence becomes the UTF-8 form of that byte read as
// windows-1252 (the undefined positions as the C1 controls of the same
// number). Gives the count of bytes so read; -1 when out of memory (the
// text is then unchanged).
int RepairUtf8AsWindows1252(CStrBuf& text, int from = 0);

// A lower-case ASCII file name from a windows-1252 text.
void TransliterateFileName(const char* text, CStrBuf* out);

}  // namespace vireloft
