#pragma once

#include <cstddef>
#include <cstdint>

namespace vireloft {

// Conversions between the three Japanese byte encodings: JIS (ISO-2022-JP
// style, 7 bits with escape sequences), Shift_JIS and EUC-JP. Every routine
// reads a NUL-terminated input and writes a NUL-terminated result into the
// caller's buffer of outputSize bytes; it never writes past that size. A
// buffer of JapaneseOutputSize(strlen(input)) bytes always holds the result.
// Stateless; any thread may call them.

// Detection codes.
enum JapaneseEncoding : int {
  kJapaneseNewJis = 1,  // ESC $ B
  kJapaneseOldJis = 2,  // ESC $ @
  kJapaneseEucJp = 3,
  kJapaneseShiftJis = 4,
  kJapaneseEucOrSjis = 5,  // undecided
  kJapaneseNone = 6,       // nothing Japanese found
};

// Target types of ConvertJapanese.
enum JapaneseTarget : int {
  kJapaneseToEuc = 0,
  kJapaneseToJis = 1,
  kJapaneseToSjis = 2,
};

// Worst-case output size (terminator included) for an input of that length:
// JIS output grows by an escape sequence at every mode switch.
size_t JapaneseOutputSize(size_t inputLength);

int JapaneseEncodingOf(const char* text);

// Detects the input's encoding (an undecided text takes the hint: 1 JIS,
// 3 EUC-JP, 4 Shift_JIS) and converts it to the target type. 0 on success,
// -1 for an unknown target type, -2 when the output buffer was too small
// (it then holds as much of the result as fits, NUL-terminated).
int ConvertJapanese(int target, const char* input, char* output, size_t outputSize, int hint);

// The six direct conversions; 0, or -2 when the output was cut short.
int JisToEuc(char* output, size_t outputSize, const char* input);
int JisToSjis(char* output, size_t outputSize, const char* input);
int EucToJis(char* output, size_t outputSize, const char* input);
int EucToSjis(char* output, size_t outputSize, const char* input);
int SjisToEuc(char* output, size_t outputSize, const char* input);
int SjisToJis(char* output, size_t outputSize, const char* input);

// JIS X 0208 row/cell bytes (21-7E) to a Shift_JIS pair, and back. The
// second leaves out unchanged for a lead byte outside 81-9F and E0-EF.
void JisToSjisPair(uint8_t row, uint8_t cell, uint8_t out[2]);
void SjisToJisPair(uint8_t lead, uint8_t trail, uint8_t out[2]);

}  // namespace vireloft
