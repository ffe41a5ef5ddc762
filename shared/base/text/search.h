#pragma once

#include <cstdint>

namespace vireloft {

// Search primitives over counted buffers (pointer and length) and C strings.
// Results point into the searched buffer, or are null when nothing matches.
// Case folding is ASCII only ('A'-'Z' and 'a'-'z'); other bytes compare exactly.
// All functions are reentrant; skip tables passed in are only read.

// Single bytes.
const char* MemChr(const char* data, int length, char byte);
const char* MemRChr(const char* data, int length, char byte);
const char* MemChrNoCase(const char* data, int length, char byte);
const char* StrChrNoCase(const char* text, char byte);
// Last byte of text that occurs in set; null when either is null or empty.
const char* FindLastCharOf(const char* text, const char* set);

// Byte strings. An empty pattern is found nowhere, except by MemFindFast*,
// which finds it at the start.
const char* MemFind(const char* data, int length, const char* pattern, int patternLength);
const char* MemFindNoCase(const char* data, int length, const char* pattern, int patternLength);
const char* StrFindNoCase(const char* text, const char* pattern, int patternLength);
const char* MemFindLast(const char* data, int length, const char* pattern, int patternLength);
const char* MemFindLastNoCase(const char* data, int length, const char* pattern, int patternLength);

// Quick-search (skip table) method for long texts. A caller that searches
// one pattern many times builds the table once and passes it; with a null
// table one is built for the call.
constexpr int kSkipTableSize = 256;
void BuildSkipTable(const char* pattern, int patternLength, int32_t* table);
void BuildSkipTableNoCase(const char* pattern, int patternLength, int32_t* table);
const char* MemFindFast(const char* data, int length, const char* pattern, int patternLength,
                        const int32_t* skipTable);
const char* MemFindFastNoCase(const char* data, int length, const char* pattern, int patternLength,
                              const int32_t* skipTable);

// First occurrence of word that starts the text or follows a separator and
// ends the text, or is followed by NUL or a separator.
const char* FindWholeWord(const char* text, int length, const char* word, int wordLength, bool caseSensitive,
                          const char* separators);

// First match of phrase ignoring case and the bytes of the ignore set (which
// are first trimmed from both ends of the phrase). FindFuzzyChecked skips the
// trimming for a phrase that is already clean.
const char* FindFuzzy(const char* text, const char* phrase, const char* ignore);
const char* FindFuzzyChecked(const char* text, const char* phrase, const char* ignore);

// The blank line that ends a header block: data itself when it begins with
// CR LF, else the first CR LF CR LF followed by at least two more bytes, else
// the first LF LF.
const char* FindHeaderEnd(const char* data, int length);

int CommonPrefixLength(const char* a, const char* b);
int CommonPrefixLengthNoCase(const char* a, const char* b);
bool HasDigit(const char* text);

// Counting; limit -1 means no limit.
int CountCharsOfN(const char* data, int length, const char* set, int limit);
int CountCharsOf(const char* text, const char* set, int limit);
// Overlapping occurrences count: "aaa" holds "aa" twice.
int CountOccurrences(const char* data, int length, int patternLength, const char* pattern, int limit);

// Cursor helpers over C strings: the cursor is moved in place and returned.
const char* SkipCharsOf(const char*& cursor, const char* set);
// To the first byte of set outside quotes; any byte of quotes toggles the
// quoted state. Stops at the end of the string when there is none.
const char* SkipToCharOfUnquoted(const char*& cursor, const char* set, const char* quotes);
// While the cursor stands on open, to just past the next close (or the end).
const char* SkipDelimitedRuns(const char*& cursor, char open, char close);
// Past prefix (prefixLength bytes) when the text begins with it; with repeat
// as often as it occurs. A null prefix leaves the cursor.
const char* SkipPrefix(const char*& cursor, int prefixLength, const char* prefix, bool repeat);
const char* SkipPrefixNoCase(const char*& cursor, int prefixLength, const char* prefix, bool repeat);

}  // namespace vireloft
