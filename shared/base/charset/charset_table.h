#pragma once

#include <array>
#include <cstdint>

namespace vireloft {

// The fixed table of charsets every conversion is numbered by. A charset
// index is a row number 0 to 31; -1 means unknown and -2 no charset chosen.
// The table and the single-byte code tables are constant data.

constexpr int kCharsetCount = 32;
constexpr int kCharsetUnknown = -1;
constexpr int kCharsetDefault = -2;

// Rows with a fixed meaning in the converter.
enum CharsetIndex : int {
  kCharsetIso88591 = 0,
  kCharsetUsAscii = 1,
  kCharsetUtf8 = 2,
  kCharsetUcs2 = 3,
  kCharsetGreek = 4,
  kCharsetGreekIso = 5,
  kCharsetHebrew = 6,
  kCharsetHebrewIso = 7,
  kCharsetArabic = 8,
  kCharsetArabicIso = 9,
  kCharsetCyrillic = 10,
  kCharsetCyrillicKoi8 = 11,
  kCharsetCyrillicIso = 12,
  kCharsetThai = 13,
  kCharsetEasternEuropean = 14,
  kCharsetEasternEuropeanIso = 15,
  kCharsetTurkish = 16,
  kCharsetGb2312 = 17,
  kCharsetBig5 = 18,
  kCharsetKorean = 19,
  kCharsetShiftJis = 20,
  kCharsetJis = 21,
  kCharsetEucJp = 22,
  kCharsetCyrillicDos = 23,
  kCharsetVietnamese = 24,
  kCharsetNorthernEuropean = 25,
  kCharsetNorthernEuropeanIso = 26,
  kCharsetIbm850 = 27,
  kCharsetWindows1252 = 28,
  kCharsetTradToSimp = 29,
  kCharsetWindows1250X = 30,
  kCharsetUtf7 = 31,
};

// 256 code points, one per byte value.
using CodePageTable = std::array<uint32_t, 256>;

struct CharsetRow {
  int index;                   // equal to the row number
  int codePage;                // Windows code page; only the code-page lookup reads it
  const char* name;            // internal name
  const char* mimeName;        // MIME name
  const CodePageTable* table;  // single-byte table or null
};

extern const CharsetRow CharsetTable[kCharsetCount];

// Lookups; each answers the first matching row or -1.
int CharsetIndexByMimeName(const char* name);
int CharsetIndexByName(const char* name);
int CharsetIndexByCodePage(int codePage);
// CharsetIndexByMimeName, and for the Chinese, Korean and Japanese rows the
// other names documents declare them by (GBK, EUC-KR, SJIS, ISO-2022-JP,
// ...); -1 for any other name.
int CharsetIndexByEncodingName(const char* name);

// MIME name of a row; "Default" for -2, "Unknown" for other values outside 0-31.
const char* CharsetNameOfIndex(int index);
// The same with the internal name.
const char* CharsetInternalNameOfIndex(int index);

// Charsets the converter handles through a single-byte codec.
bool IsSingleByteCharset(int index);

// The code points whose numeric character references are decoded in
// single-byte text; sorted ascending.
struct CodePointList {
  const uint16_t* codes;
  int count;
};
CodePointList NumericReferenceSet();

// A (byte, code point) change applied to a Windows codec to make its ISO row.
struct CharsetPatch {
  uint8_t byte;
  uint16_t code;
};
struct CharsetPatchList {
  int isoRow;
  int baseRow;
  const CharsetPatch* pairs;
  int count;
};
// The patch list of an ISO row (5, 7, 9, 12, 15, 26), or null for another.
const CharsetPatchList* PatchListOfRow(int isoRow);
// The ISO row paired with a Windows row, or the Windows row of an ISO row; -1 for others.
int PairedCharsetRow(int index);

}  // namespace vireloft
