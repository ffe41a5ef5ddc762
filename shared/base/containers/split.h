#pragma once

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// Splitting texts into string lists. The CStrBuf members Split, SplitNoCase,
// Tokenize and TokenizeInto (declared in str_buf.h) are defined beside these.
// Pieces are added as copies; the list owns them. Pieces are C strings, so a
// piece holding a NUL byte ends there.

// Adds the non-empty pieces of text between occurrences of separator (exact
// search) to list. 1 on success; 0 for a null or empty text or separator, or
// a null list.
int SplitByString(const char* text, const char* separator, CStringList* list);

// The CStr module's copies: the same over a CStrList, and WildcardMatchAll
// with the parts of a pattern joined by " + " held in a CStrList and each
// matched by WildcardMatchMbs.
int SplitByStringMbs(const char* text, const char* separator, CStrList* list);
int WildcardMatchAllMbs(const char* pattern, const char* text, int caseSensitive);

}  // namespace vireloft
