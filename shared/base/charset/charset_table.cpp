/*
 * Holds the constant data behind charset numbering and the linear searches over it. At compile
 * time the code pages from the include are patched into 256-entry tables, and the positions where
 * ISO charsets differ are collected into short patch lists. The row table points at the finished
 * tables; rows 5, 7, 9, 12, 15 and 26 have a null table there and are tied to a Windows row
 * through a patch list. Searches walk from row 0 and stop at the first match, so row order decides
 * between equal names or code pages. Nothing changes at run time, so calls need no order.
 */
#include "shared/base/charset/charset_table.h"

#include <strings.h>

#include <initializer_list>
#include <utility>

namespace vireloft {
namespace {

#include "shared/base/charset/code_page_tables.inc"

// A code page with some positions changed.
constexpr CodePageTable Patched(CodePageTable table,
                                std::initializer_list<std::pair<int, uint32_t>> changes) {
  // The table came in by value, so the source code page stays as it was; of two changes to one
  // byte the later one stands.
  for (const auto& [byte, code] : changes) table[byte] = code;
  return table;
}
// A code page whose positions first..last map to codes first code onwards.
constexpr void SetRun(CodePageTable& table, int first, int last, uint32_t firstCode) {
  // Both ends are included: with first 0xD9, last 0xDF and firstCode 0xF88D, byte 0xD9 gets 0xF88D
  // and 0xDF gets 0xF88D + 6 = 0xF893.
  for (int b = first; b <= last; ++b) table[b] = firstCode + (b - first);
}
// Gives each listed byte the code point of its own value, so 0x81 becomes U+0081, and overwrites
// whatever the code page had there.
constexpr void SetSelf(CodePageTable& table, std::initializer_list<int> bytes) {
  for (int b : bytes) table[b] = b;
}

// The built-in tables: the Windows code pages with the private-use and
// older-layout positions that stored texts were written with.
constexpr CodePageTable MakeW1252() {
  CodePageTable t = kCp1252;
  SetSelf(t, {0x81, 0x8D, 0x8F, 0x90, 0x9D});
  return t;
}
constexpr CodePageTable MakeW1253() {
  CodePageTable t = kCp1253;
  SetSelf(t, {0x81, 0x88, 0x8A, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x98, 0x9A, 0x9C, 0x9D, 0x9E, 0x9F});
  return Patched(t, {{0xAA, 0xF8F9}, {0xD2, 0xF8FA}, {0xFF, 0xF8FB}});
}
constexpr CodePageTable MakeW1255() {
  CodePageTable t = kCp1255;
  SetSelf(t, {0x81, 0x8A, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x9A, 0x9C, 0x9D, 0x9E, 0x9F});
  // The private-use codes run on without a gap: this run takes F88D-F893 and three of the patches
  // below take F894-F896, so each of these bytes keeps a code of its own.
  SetRun(t, 0xD9, 0xDF, 0xF88D);
  return Patched(t, {{0xCA, 0x05BA}, {0xFB, 0xF894}, {0xFC, 0xF895}, {0xFF, 0xF896}});
}
constexpr CodePageTable MakeW1256() {
  CodePageTable t = kCp1256;
  // Windows-1256 in its current form has letters at these positions, such as U+0679 at 0x8A; in
  // the layout kept here each of the five bytes stands for itself.
  SetSelf(t, {0x8A, 0x8F, 0x98, 0x9A, 0x9F});
  return Patched(t, {{0xAA, 0xF897}, {0xC0, 0xF898}, {0xFF, 0xF899}});
}
constexpr CodePageTable MakeW1251() {
  CodePageTable t = kCp1251;
  SetSelf(t, {0x98});
  return t;
}
// Row 11 is named KOI8-R, but its table starts from kKoi8U and then takes the Cyrillic short U at
// 0xAE (small, U+045E) and 0xBE (capital, U+040E).
constexpr CodePageTable MakeKoi8() { return Patched(kKoi8U, {{0xAE, 0x045E}, {0xBE, 0x040E}}); }
constexpr CodePageTable MakeW874() {
  CodePageTable t = kCp874;
  SetSelf(t, {0x81, 0x82, 0x83, 0x84, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D,
              0x8E, 0x8F, 0x90, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F});
  // This run ends at F8C4 and the next begins at F8C5, so lengthening it would give two bytes the
  // same code.
  SetRun(t, 0xDB, 0xDE, 0xF8C1);
  SetRun(t, 0xFC, 0xFF, 0xF8C5);
  return t;
}
constexpr CodePageTable MakeW1250() {
  CodePageTable t = kCp1250;
  SetSelf(t, {0x81, 0x83, 0x88, 0x90, 0x98});
  return t;
}
constexpr CodePageTable MakeW1254() {
  CodePageTable t = kCp1254;
  SetSelf(t, {0x81, 0x8D, 0x8E, 0x8F, 0x90, 0x9D, 0x9E});
  return t;
}
constexpr CodePageTable MakeW1258() {
  CodePageTable t = kCp1258;
  SetSelf(t, {0x81, 0x8A, 0x8D, 0x8E, 0x8F, 0x90, 0x9A, 0x9D, 0x9E});
  return t;
}
constexpr CodePageTable MakeW1257() {
  CodePageTable t = kCp1257;
  SetSelf(t, {0x81, 0x83, 0x88, 0x8A, 0x8C, 0x90, 0x98, 0x9A, 0x9C, 0x9F});
  return Patched(t, {{0xA1, 0xF8FC}, {0xA5, 0xF8FD}});
}

constexpr CodePageTable kW1252 = MakeW1252();
// Equal to kW1252 in content but a separate object: rows 0 and 1 share kW1252, so a table pointer
// tells row 28 from them.
constexpr CodePageTable kW1252Copy = MakeW1252();
constexpr CodePageTable kW1253 = MakeW1253();
constexpr CodePageTable kW1255 = MakeW1255();
constexpr CodePageTable kW1256 = MakeW1256();
constexpr CodePageTable kW1251 = MakeW1251();
constexpr CodePageTable kKoi8 = MakeKoi8();
constexpr CodePageTable kW874 = MakeW874();
constexpr CodePageTable kW1250 = MakeW1250();
constexpr CodePageTable kW1254 = MakeW1254();
constexpr CodePageTable kCP866 = kCp866;
constexpr CodePageTable kCP850 = kCp850;
constexpr CodePageTable kW1258 = MakeW1258();
constexpr CodePageTable kW1257 = MakeW1257();
// The table of row 30: Windows-1252 with twelve positions taken from the Windows-1250 layout. The
// other bytes keep their 1252 meaning, so 0xE8 stays U+00E8, where row 14 reads U+010D.
constexpr CodePageTable kW1252X = Patched(MakeW1252(), {{0x8C, 0x015A},
                                                        {0x8D, 0x0164},
                                                        {0x8F, 0x0179},
                                                        {0x98, 0x0098},
                                                        {0x9C, 0x015B},
                                                        {0x9D, 0x0165},
                                                        {0x9F, 0x017A},
                                                        {0xA1, 0x02C7},
                                                        {0xA5, 0x0104},
                                                        {0xB9, 0x0105},
                                                        {0xBC, 0x013D},
                                                        {0xBE, 0x013E}});

// Patch pairs of the ISO rows.
constexpr CharsetPatch kGreekIsoPairs[] = {{0xB5, 0x0385}, {0xB6, 0x0386}, {0xA1, 0x02BD}, {0xA2, 0x02BC}};
constexpr CharsetPatch kHebrewIsoPairs[] = {{0xA4, 0x00A4}, {0xAF, 0x203E}, {0xDF, 0x2017}};
// These letters sit elsewhere in Windows-1250: S with caron, U+0160, is byte 0x8A there and 0xA9
// in ISO-8859-2.
constexpr CharsetPatch kEasternIsoPairs[] = {{0xA9, 0x0160}, {0xA6, 0x015A}, {0xAB, 0x0164}, {0xAE, 0x017D},
                                             {0xAC, 0x0179}, {0xB9, 0x0161}, {0xB6, 0x015B}, {0xBB, 0x0165},
                                             {0xBE, 0x017E}, {0xBC, 0x017A}, {0xB7, 0x02C7}, {0xA1, 0x0104},
                                             {0xB1, 0x0105}, {0xA5, 0x013D}, {0xB5, 0x013E}};

// A patch list that can be filled at compile time. The 96 places equal the number of bytes from
// 0xA0 to 0xFF, so one entry per position always fits; entries from count onwards are zero and
// must not be read as patches.
struct PairArray {
  CharsetPatch pairs[96] = {};
  int count = 0;
};
constexpr PairArray MakeArabicIsoPairs() {
  PairArray a;
  a.pairs[a.count++] = {0xAC, 0x060C};
  a.pairs[a.count++] = {0xBB, 0x061B};
  for (int b = 0xD7; b <= 0xDA; ++b)
    a.pairs[a.count++] = {static_cast<uint8_t>(b), static_cast<uint16_t>(0x0637 + b - 0xD7)};
  // The offset from the first byte is added to the first code: 0xE0 gives U+0640 and 0xF2 gives
  // U+0640 + 0x12 = U+0652.
  for (int b = 0xE0; b <= 0xF2; ++b)
    a.pairs[a.count++] = {static_cast<uint8_t>(b), static_cast<uint16_t>(0x0640 + b - 0xE0)};
  return a;
}
// Every position of A0-FF where the ISO code page differs from the Windows table.
constexpr PairArray DifferencesOver(const CodePageTable& iso, const CodePageTable& windows) {
  PairArray a;
  for (int b = 0xA0; b <= 0xFF; ++b) {
    // Only differing bytes are listed. For the Cyrillic pair, byte 0xD0 is U+0430 in ISO-8859-5
    // and U+0420 in Windows-1251, so it goes in as {0xD0, 0x0430}; 0xA0 is the no-break space in
    // both and is left out.
    if (iso[b] != windows[b]) a.pairs[a.count++] = {static_cast<uint8_t>(b), static_cast<uint16_t>(iso[b])};
  }
  return a;
}
constexpr PairArray kArabicIsoPairs = MakeArabicIsoPairs();
constexpr PairArray kCyrillicIsoPairs = DifferencesOver(kIso8859_5, kW1251);
constexpr PairArray kNorthernIsoPairs = DifferencesOver(kIso8859_4, kW1257);
// Two single letters, four from 0xD7-0xDA and nineteen from 0xE0-0xF2 make 25. The two counts
// below depend on the included code pages, so an edit there that adds or removes a difference
// stops the build.
static_assert(kArabicIsoPairs.count == 25);
static_assert(kCyrillicIsoPairs.count == 94);
static_assert(kNorthernIsoPairs.count == 72);

// Ties each ISO row to its Windows row. The counts 4, 3 and 15 are written by hand and must follow
// any change to their arrays. A row number appears only once in the whole list, which lets
// PairedCharsetRow search it in both directions.
const CharsetPatchList kPatchLists[] = {
    {kCharsetGreekIso, kCharsetGreek, kGreekIsoPairs, 4},
    {kCharsetHebrewIso, kCharsetHebrew, kHebrewIsoPairs, 3},
    {kCharsetArabicIso, kCharsetArabic, kArabicIsoPairs.pairs, kArabicIsoPairs.count},
    {kCharsetCyrillicIso, kCharsetCyrillic, kCyrillicIsoPairs.pairs, kCyrillicIsoPairs.count},
    {kCharsetEasternEuropeanIso, kCharsetEasternEuropean, kEasternIsoPairs, 15},
    {kCharsetNorthernEuropeanIso, kCharsetNorthernEuropean, kNorthernIsoPairs.pairs, kNorthernIsoPairs.count},
};

// An inclusive range: a single code has first equal to last.
struct CodeRange {
  uint16_t first;
  uint16_t last;
};
// Ranges ascend and do not overlap. The expanded list promises ascending order without sorting, so
// a new range has to go in at its place.
constexpr CodeRange kNumericReferenceRanges[] = {
    {0x0100, 0x017F}, {0x0192, 0x0192}, {0x01B7, 0x01B7}, {0x01C4, 0x01C4}, {0x01C6, 0x01C7},
    {0x01C9, 0x01CA}, {0x01CC, 0x01CC}, {0x01DE, 0x01DF}, {0x01E4, 0x01E9}, {0x01EE, 0x01EF},
    {0x01F1, 0x01F1}, {0x01F3, 0x01F5}, {0x01FA, 0x01FF}, {0x027C, 0x027C}, {0x0292, 0x0292},
    {0x02D8, 0x02DD}, {0x0391, 0x03A1}, {0x03A3, 0x03A9}, {0x03B1, 0x03C9}, {0x1E02, 0x1E03},
    {0x1E0A, 0x1E0B}, {0x1E10, 0x1E11}, {0x1E1E, 0x1E1F}, {0x1E30, 0x1E31}, {0x1E40, 0x1E41},
    {0x1E56, 0x1E57}, {0x1E60, 0x1E61}, {0x1E6A, 0x1E6B}, {0x1E80, 0x1E85}, {0x1EF2, 0x1EF3},
    {0x2010, 0x2010}, {0x2013, 0x2015}, {0x2017, 0x201E}, {0x2020, 0x2023}, {0x2026, 0x2026},
    {0x2028, 0x2029}, {0x2030, 0x2030}, {0x2032, 0x2033}, {0x2039, 0x203A}, {0x203C, 0x203C},
    {0x203E, 0x203E}, {0x2043, 0x2044}, {0x207F, 0x207F}, {0x20A3, 0x20A4}, {0x20A7, 0x20A7},
    {0x2105, 0x2105}, {0x2116, 0x2116}, {0x2122, 0x2122}, {0x2126, 0x2126}, {0x212E, 0x212E},
    {0x215B, 0x215E}, {0x2202, 0x2202}, {0x2206, 0x2206}, {0x220F, 0x220F}, {0x2211, 0x2212},
    {0x2219, 0x221A}, {0x221E, 0x221F}, {0x2229, 0x2229}, {0x222B, 0x222B}, {0x2248, 0x2248},
    {0x2260, 0x2261}, {0x2264, 0x2265}, {0xFB01, 0xFB02}};

// Computed before the list because it sets the array size; 0x0100-0x017F alone adds 0x7F + 1 =
// 128.
constexpr int kNumericReferenceCount = [] {
  int n = 0;
  for (const auto& r : kNumericReferenceRanges) n += r.last - r.first + 1;
  return n;
}();
// Catches an accidental edit of the ranges; a deliberate one must change this number too.
static_assert(kNumericReferenceCount == 298);

struct CodeList {
  uint16_t codes[kNumericReferenceCount] = {};
};
constexpr CodeList kNumericReferenceCodes = [] {
  CodeList list;
  int n = 0;
  for (const auto& r : kNumericReferenceRanges) {
    // The array was sized from the same ranges, so n ends exactly at its length. The first range
    // fills places 0-127 and U+0192 lands at 128.
    for (int c = r.first; c <= r.last; ++c) list.codes[n++] = static_cast<uint16_t>(c);
  }
  return list;
}();

// Both special values, -1 and -2, fail this test, so it must come before the table is indexed with
// a caller's number.
bool InRow(int index) { return index >= 0 && index < kCharsetCount; }

}  // namespace

// A row's position must equal its index field and its CharsetIndex constant, since the name
// functions index by position while the searches return the field. Where values repeat, the lower
// row answers: MIME name windows-1250 and code page 1250 give 14, not 30, code page 20932 gives 21
// and code page 28592 gives 15.
const CharsetRow CharsetTable[kCharsetCount] = {
    {0, 437, "ASCII", "ISO-8859-1", &kW1252},
    {1, 20127, "ASCII", "US-ASCII", &kW1252},
    {2, 65001, "UTF8", "UTF-8", nullptr},
    {3, 0, "UCS2", "ISO-10646-UCS-2", nullptr},
    {4, 1253, "GREEK", "windows-1253", &kW1253},
    {5, 28597, "GREEK_ISO", "ISO-8859-7", nullptr},
    {6, 862, "HEBREW", "windows-1255", &kW1255},
    {7, 28598, "HEBREW_ISO", "ISO-8859-8", nullptr},
    {8, 864, "ARABIC", "windows-1256", &kW1256},
    {9, 28596, "ARABIC_ISO", "ISO-8859-6", nullptr},
    {10, 855, "CYRILLIC", "windows-1251", &kW1251},
    {11, 20866, "CYRILLIC_KOI8", "KOI8-R", &kKoi8},
    {12, 28595, "CYRILLIC_ISO", "ISO-8859-5", nullptr},
    {13, 874, "THAI", "TIS-620", &kW874},
    {14, 1250, "EASTERNEUROPEAN", "windows-1250", &kW1250},
    {15, 28592, "EASTERNEUROPEAN_ISO", "ISO-8859-2", nullptr},
    {16, 857, "TURKISH", "windows-1254", &kW1254},
    {17, 936, "CHINESESIMPLIFIED", "GB2312", nullptr},
    {18, 950, "CHINESETRADITIONAL", "Big5", nullptr},
    {19, 949, "KOREAN", "KS_C_5601-1987", nullptr},
    {20, 932, "SHIFTJIS", "Shift_JIS", nullptr},
    {21, 20932, "JIS", "JIS_Encoding", nullptr},
    {22, 20932, "EUC", "EUC-JP", nullptr},
    {23, 866, "CYRILLIC_DOS", "IBM866", &kCP866},
    {24, 1258, "VIETNAMESE", "windows-1258", &kW1258},
    {25, 1257, "NORTHERNEUROPEAN", "windows-1257", &kW1257},
    {26, 28592, "NORTHERNEUROPEAN_ISO", "ISO-8859-4", nullptr},
    {27, 850, "ASCII_IBM", "IBM850", &kCP850},
    {28, 1252, "windows-1252", "windows-1252", &kW1252Copy},
    {29, 51950, "UCS2CHINESETRAD_UCS2CHINESESIMP", "unknown", nullptr},
    {30, 1250, "windows-1250", "windows-1250", &kW1252X},
    {31, 65000, "UTF7", "UTF-7", nullptr},
};

// Compares whole names without regard to case; a name with spaces or quotes around it matches
// nothing.
int CharsetIndexByMimeName(const char* name) {
  if (name == nullptr || *name == '\0') return kCharsetUnknown;
  for (const CharsetRow& row : CharsetTable) {
    if (strcasecmp(row.mimeName, name) == 0) return row.index;
  }
  return kCharsetUnknown;
}

int CharsetIndexByEncodingName(const char* name) {
  int index = CharsetIndexByMimeName(name);
  // The rows are tried first, so an alias can never override a row's MIME name. The null test is
  // needed because null also comes back as unknown and would otherwise reach strcasecmp.
  if (index != kCharsetUnknown || name == nullptr) return index;
  // The rows' own MIME names are older or narrower than what documents
  // declare; each of these names reads the same through the row's table.
  static constexpr struct {
    const char* name;
    int index;
  } kAliases[] = {
      {"GBK", kCharsetGb2312},           {"CP936", kCharsetGb2312},        {"MS936", kCharsetGb2312},
      {"windows-936", kCharsetGb2312},   {"EUC-CN", kCharsetGb2312},       {"x-gbk", kCharsetGb2312},
      {"csGB2312", kCharsetGb2312},      {"GB_2312-80", kCharsetGb2312},   {"CP950", kCharsetBig5},
      {"x-big5", kCharsetBig5},          {"csBig5", kCharsetBig5},         {"Big5-HKSCS", kCharsetBig5},
      {"EUC-KR", kCharsetKorean},        {"CP949", kCharsetKorean},        {"UHC", kCharsetKorean},
      {"windows-949", kCharsetKorean},   {"ks_c_5601", kCharsetKorean},    {"KS_C_5601-1989", kCharsetKorean},
      {"csEUCKR", kCharsetKorean},       {"Shift-JIS", kCharsetShiftJis},  {"SJIS", kCharsetShiftJis},
      {"x-sjis", kCharsetShiftJis},      {"MS_Kanji", kCharsetShiftJis},   {"CP932", kCharsetShiftJis},
      {"windows-31j", kCharsetShiftJis}, {"csShiftJIS", kCharsetShiftJis}, {"ISO-2022-JP", kCharsetJis},
      {"csISO2022JP", kCharsetJis},      {"x-euc-jp", kCharsetEucJp},      {"eucJP", kCharsetEucJp},
  };
  for (const auto& alias : kAliases)
    if (strcasecmp(alias.name, name) == 0) return alias.index;
  return kCharsetUnknown;
}

int CharsetIndexByName(const char* name) {
  if (name == nullptr || *name == '\0') return kCharsetUnknown;
  for (const CharsetRow& row : CharsetTable) {
    if (strcasecmp(row.name, name) == 0) return row.index;
  }
  return kCharsetUnknown;
}

int CharsetIndexByCodePage(int codePage) {
  // Row 3 stores 0 because it has no code page here; without this test a code page of 0 would be
  // answered with UCS-2.
  if (codePage == 0) return kCharsetUnknown;
  for (const CharsetRow& row : CharsetTable) {
    if (row.codePage == codePage) return row.index;
  }
  return kCharsetUnknown;
}

const char* CharsetNameOfIndex(int index) {
  // Tested ahead of the range check, which would turn -2 into "Unknown". The returned strings are
  // constants that the caller must not free.
  if (index == kCharsetDefault) return "Default";
  return InRow(index) ? CharsetTable[index].mimeName : "Unknown";
}

const char* CharsetInternalNameOfIndex(int index) {
  if (index == kCharsetDefault) return "Default";
  return InRow(index) ? CharsetTable[index].name : "Unknown";
}

// True does not mean the row has a table: the six patched ISO rows and UTF-7 (31) are included
// with a null table pointer, so test the pointer before reading through it.
bool IsSingleByteCharset(int index) {
  switch (index) {
    case 0:
    case 1:
    case 30:
    case 31:
      return true;
    default:
      return (index >= 4 && index <= 16) || (index >= 23 && index <= 28);
  }
}

CodePointList NumericReferenceSet() { return {kNumericReferenceCodes.codes, kNumericReferenceCount}; }

// Searches by ISO row only: 5 finds the Greek list, while its Windows row 4 gives null.
const CharsetPatchList* PatchListOfRow(int isoRow) {
  for (const CharsetPatchList& list : kPatchLists) {
    if (list.isoRow == isoRow) return &list;
  }
  return nullptr;
}

// Works both ways, so 5 gives 4 and 4 gives 5; Turkish (16) is in no list and gives -1.
int PairedCharsetRow(int index) {
  for (const CharsetPatchList& list : kPatchLists) {
    if (list.isoRow == index) return list.baseRow;
    if (list.baseRow == index) return list.isoRow;
  }
  return -1;
}

}  // namespace vireloft
