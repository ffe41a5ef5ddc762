#pragma once

namespace vireloft {

// Reentrant tokenizer and the simple wildcard patterns of the configuration
// ('*' and '?', parts joined by " + ", lists of alternatives). All functions
// are reentrant; the tokenizer keeps its position in the caller's state.

// Next token of text, or null when none remains. *state must be null before
// the first call; while it holds a position, text is ignored. The delimiter
// that ends a token is overwritten with NUL.
char* NextToken(char* text, const char* delimiters, char** state);

// 1 when the whole text matches the pattern, else 0 (0 when either is null).
// Patterns holding '?' use the recursive matcher, where "**" and "*?" stand
// for a literal '*' and '?'; other patterns use a single pass that does not
// step back after a failed partial match (so "*aab" misses "aaab").
int WildcardMatch(const char* pattern, const char* text, int caseSensitive);

// The recursive matcher on its own.
int WildcardMatchQ(const char* pattern, const char* text, int caseSensitive);

// 1 when every part of a pattern joined by " + " matches the text.
int WildcardMatchAll(const char* pattern, const char* text, int caseSensitive);

// 1 when any of the patterns in the delimited list matches by WildcardMatchAll;
// an empty list matches only an empty text.
int WildcardMatchAny(const char* patternList, const char* text, const char* delimiters, int caseSensitive);

}  // namespace vireloft
