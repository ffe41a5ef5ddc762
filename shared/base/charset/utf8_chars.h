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

// A lower-case ASCII file name from a windows-1252 text.
void TransliterateFileName(const char* text, CStrBuf* out);

}  // namespace vireloft
