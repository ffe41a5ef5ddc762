#pragma once

#include <cstdint>

namespace vireloft {

// The double-byte maps of GB2312, Big5, KS_C_5601-1987 and Shift_JIS and the
// traditional-to-simplified map, read from the text files of the code table
// folder the first time a conversion needs them. They are process-wide:
// loaded once under a lock, then read-only and shared by every converter.
//
// Table file format, one mapping a line: "left-right", each number a C
// integer literal (0x hexadecimal, leading 0 octal, else decimal). For the
// double-byte charsets left is the character's bytes read little-endian
// (first byte low) and right its UCS-2 code; for the traditional-to-simplified
// map both are UCS-2 codes. Numbers outside 0-FFFF make a line count for
// nothing.

// A double-byte charset's maps. Forward: bytes (first byte + 256 x second,
// or the byte alone) -> UCS-2 code; reverse: UCS-2 code -> bytes (first byte
// low). 0 means unmapped.
struct DoubleByteMap {
  uint16_t forward[65536];
  uint16_t reverse[65536];
};

// File name of a table in the code table folder; null for other charsets.
const char* CodeTableFileName(int charset);

// Path of a table file in the folder, creating the folder (mode 0700) when
// it is not there.
void CodeTablePath(const char* folder, const char* fileName, char* path, int size);

// Loads the table of charset 17-20 or 29 from the folder unless it is loaded
// already: 0 on success, -3 when the file cannot be opened, -2 for another
// charset. A failed load leaves the charset unloaded, so a later call tries again.
int LoadCodeTable(int charset, const char* folder);
bool IsCodeTableLoaded(int charset);

// The loaded maps (null until loaded).
const DoubleByteMap* GetDoubleByteMap(int charset);
const uint16_t* GetTraditionalToSimplifiedMap();

// Forgets every loaded table. Only for tests that load from several folders.
void UnloadCodeTablesForTest();

// Lead bytes of the double-byte charsets.
inline bool IsGbLeadByte(unsigned b) { return b >= 0xA1 && b <= 0xFE; }
inline bool IsBig5LeadByte(unsigned b) { return b >= 0xA1 && b <= 0xFE; }
inline bool IsKoreanLeadByte(unsigned b) { return b >= 0x81 && b <= 0xFE; }
inline bool IsShiftJisLeadByte(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
// Lead-byte test of a double-byte charset index (17-20); false for others.
bool IsDoubleByteLead(int charset, unsigned b);

}  // namespace vireloft
