#pragma once

namespace vireloft {

// Self-tests of the string, list and pattern classes, run by the tool options
// of the command line ("-teststring", "-testxstring", "-testlcs", ...). They
// print nothing; each returns true when every check held. Any thread.

// The byte-string classes' own tests are empty: the unit tests cover them.
bool TestString();
bool TestBinaryString();
// CStr: hexadecimal appends, assigning and formatting compared with the C library.
bool TestXString();
// FindCommonPhrases over eight subject lines that spell one word in eight ways.
bool TestCommonSubstrings();
// CFieldParser over a query string and three header blocks.
bool TestFieldParser();
// A 1024-bucket item map: adding, finding, unlinking, removing and deleting.
bool TestHashTable();
// Compiles the ten built-in stock-promotion patterns.
bool TestRegex();
// Empty, as the string tests.
bool TestStringMatcher();

}  // namespace vireloft
