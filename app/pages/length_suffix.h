#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Replaces each form prefix + n + "c" or "w" (+ "...") + terminator in text
// by value cut to n characters or n words, followed by "..." when the form
// has it. A character cut never ends inside a character reference: a cut
// after an '&' whose ';' was cut off goes back to the '&'. Words end at a
// blank, CR, LF, TAB, '.', '?' or '!'. Characters are UTF-8 characters.
// The number of forms replaced.
int ApplyLengthSuffix(CStrBuf& text, const char* prefix, int prefixLength, const char* terminator,
                      const char* value);

}  // namespace vireloft
