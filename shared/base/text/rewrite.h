#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Rewriting text by pattern: the CStrBuf members of the "replace and rewrite"
// family (see str_buf.h) and these byte-level helpers. Each helper works in
// place on (length, buffer) or a C string and is reentrant.

// Case-insensitive search with the CStrBuf::ReplaceAllN signature.
const char* StrFindNoCaseAdapter(const char* text, const char* pattern);

// Every from byte becomes the to byte; returns buffer.
char* ReplaceChar(int length, char* buffer, char from, char to);
// Every byte that occurs in set becomes replacement; returns buffer.
char* ReplaceCharsOf(int length, char* buffer, const char* set, char replacement);
// Every byte b (unsigned) with low < b and b < high becomes replacement; -1 leaves
// that side open. Returns buffer.
char* ReplaceCharsInRange(int length, char* buffer, int low, int high, char replacement);
// At every occurrence of pattern in the C string, count bytes are deleted; the
// search goes on one byte after the deletion point. Returns text.
char* DeleteAtEachMatch(char* text, int count, const char* pattern);
// Every run of set bytes becomes '?' (one byte) or '*' (longer); returns the new length.
int RunsToWildcards(int length, char* buffer, const char* set);

}  // namespace vireloft
