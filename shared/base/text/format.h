#pragma once

#include <cstdarg>
#include <cstddef>

namespace vireloft {

// The bounded printf-style formatter behind every Format and AppendFormat of
// the string classes. Integer, character and string conversions only (d i o u
// x X p c s %, with D O U meaning the 'l' forms); flags 0 - + blank # and ',
// width and precision as digits or '*', length modifiers h, l and ll.
//
// Where it differs from the C library:
//  - 'l' reads a C long, "ll" a long long, no modifier an int; 'h' keeps the
//    low 16 bits (signed for d and i).
//  - 's' of a null pointer is the empty text; '0' pads 's', 'c' and '%' with
//    zeros; '%' takes a width ("%5%" is four blanks and a '%').
//  - 'p' is the pointer as 2 * sizeof(void*) upper-case hex digits, no prefix.
//  - Any other conversion character (f, e, g, n, ...) is written as itself,
//    takes no argument and no padding; a directive cut off by the end of the
//    format writes nothing. Nothing is ever stored through an argument.
//
// Writes at most size - 1 bytes and a NUL at min(total, size - 1), and returns
// total, the length of the complete output without the NUL; a caller whose
// buffer was too small sees total >= size. Returns -1 and writes nothing when
// size is 0; returns -1 (the buffer holding the truncated text) when the total
// would not fit an int. A null format is the empty format. Reentrant.
int FormatToBuffer(char* buffer, size_t size, const char* format, va_list args);

// The same for multibyte text: a '%' byte inside a multibyte character of the
// current locale does not start a directive.
int FormatToBufferMbs(char* buffer, size_t size, const char* format, va_list args);

}  // namespace vireloft
