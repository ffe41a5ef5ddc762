/*
 * Covers CWordDictionary::Tokenize, which splits a text into words and counts them straight into
 * the dictionary, and the operations that combine, move and trim dictionaries. A table of cases
 * runs through one parameterized test, with the flags, chunk length and markup handling set per
 * case and the resulting counts compared as a map. Separate tests cover stop lists, changes to
 * entries and large random input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "shared/base/words/word_dictionary.h"
#include "shared/base/words/word_list.h"

namespace vireloft {
namespace {

std::map<std::string, int> Entries(CWordDictionary& dictionary) {
  std::map<std::string, int> out;
  for (int i = 0; i < dictionary.EntryCount(); ++i) {
    CWordEntry* entry = dictionary.GetEntryAt(i);
    if (entry != nullptr) out[dictionary.KeyOf(*entry)] += entry->Count();
  }
  return out;
}

struct TokenizeCase {
  const char* name;
  // A std::string with its own length, because one case holds a NUL byte that would end a C string
  // early.
  std::string text;
  const char* delimiters;
  int flags;
  // Minus one or less turns chunking off; 0 is different and leaves the dictionary empty, as the
  // random test at the end shows.
  int chunkLength;
  bool html;
  std::map<std::string, int> expected;
};

class DictionaryTokenizeTest : public ::testing::TestWithParam<TokenizeCase> {};

TEST_P(DictionaryTokenizeTest, CountsTheWords) {
  const TokenizeCase& c = GetParam();
  CWordDictionary dictionary(31);
  // A fresh dictionary with default word lengths and case rule, so a case depends on nothing but
  // its own fields; every counted word adds 1.
  dictionary.Tokenize(c.text.data(), int(c.text.size()), c.delimiters, nullptr, nullptr, c.html, 1, c.flags,
                      c.chunkLength);
  EXPECT_EQ(Entries(dictionary), c.expected);
}

// A final word with no delimiter after it is not counted, which is why "now" is missing from the
// first case and most texts end in a blank. A chunk length of 4 turns "abcdefghij" into "abcd" and
// "fghi": the byte at the cut, "e", is lost, and the leftover "j" is not counted. Pairs join
// neighbours cut to four bytes, so "hello world" adds "hell-worl", and a comma or an uncounted
// word between two words prevents the pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, DictionaryTokenizeTest,
    ::testing::Values(
        TokenizeCase{"CapitalsMarked", "FREE offer now", " ", 0x20, -1, false, {{"_cfree", 1}, {"offer", 1}}},
        TokenizeCase{"Amounts", "50% $100 100 12:30 ", " ", 0x08, -1, false, {{"50%", 1}, {"$100", 1}}},
        TokenizeCase{"AmountsNeedTheFlag", "50% $100 ", " ", 0, -1, false, {}},
        TokenizeCase{"CurrencyRunStartsAtItsLast", "$$25%x ", " ", 0x10, -1, false, {{"$25", 1}}},
        TokenizeCase{"WordPairs",
                     "big red car ",
                     " ",
                     0x01,
                     -1,
                     false,
                     {{"big", 1}, {"red", 1}, {"car", 1}, {"big-red", 1}, {"red-car", 1}}},
        TokenizeCase{"PairsCutToFourBytes",
                     "hello world ",
                     " ",
                     0x01,
                     -1,
                     false,
                     {{"hello", 1}, {"world", 1}, {"hell-worl", 1}}},
        TokenizeCase{"PairsOnlyAfterBlanks", "big,red ", ", ", 0x01, -1, false, {{"big", 1}, {"red", 1}}},
        TokenizeCase{
            "UncountedWordBreaksPair", "big 123 car ", " ", 0x01, -1, false, {{"big", 1}, {"car", 1}}},
        TokenizeCase{"CaseChangesSplit", "iPhoneCase ", " ", 0x40, -1, false, {{"phone", 1}, {"case", 1}}},
        TokenizeCase{
            "LongWordCut", std::string(20, 'q') + " ", " ", 0, -1, false, {{std::string(15, 'q'), 1}}},
        TokenizeCase{"ShortMixedWithFlag", "abc123 abcdef12345 ", " ", 0x02, -1, false, {{"abc123", 1}}},
        TokenizeCase{"ShortMixedWithoutFlag", "abc123 ", " ", 0, -1, false, {}},
        TokenizeCase{"EndsAtBang", "wow!!yes ", " ", 0x04, -1, false, {{"wow!", 1}}},
        TokenizeCase{"ChunksCutWords", "abcdefghij ", " ", 0, 4, false, {{"abcd", 1}, {"fghi", 1}}},
        TokenizeCase{"ChunkBelowMinusOneIsNone", "abcdefghij ", " ", 0, -7, false, {{"abcdefghij", 1}}},
        TokenizeCase{"NulDelimits",
                     std::string("one\0two three ", 14),
                     " ",
                     0,
                     -1,
                     false,
                     {{"one", 1}, {"two", 1}, {"three", 1}}},
        TokenizeCase{"HighBytesBecomeLetters", "caf\xE9 ", " ", 0, -1, false, {{"cafz", 1}}},
        TokenizeCase{"MarkupDropped",
                     "<!-- hidden --> seen <INPUT value=gone> kept ",
                     " ",
                     0,
                     -1,
                     true,
                     {{"seen", 1}, {"kept", 1}}},
        TokenizeCase{"DelimiterEscapes",
                     "left\x92right\xA0more ",
                     "\x92\xA3\x80\xAC\xA0 ",
                     0,
                     -1,
                     false,
                     {{"left", 1}, {"right", 1}, {"more", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DictionaryTokenizeTest, StopListsAndLowerKeys) {
  CStopWordList stop(64);
  CWordDictionary dictionary(31);
  std::string text = "The Report about THE Budget ";
  dictionary.Tokenize(text.data(), int(text.size()), " ", &stop, nullptr, false, 2, 0x200, -1);
  // The step is 2, so one occurrence gives a count of 2; "The", "about" and "THE" are dropped by
  // the stop list whatever their case.
  EXPECT_EQ(Entries(dictionary), (std::map<std::string, int>{{"report", 2}, {"budget", 2}}));
}

TEST(WordDictionaryTest, AddCountLowerLowersTheCallersKey) {
  CWordDictionary dictionary(7);
  // Has to be a writable array, because AddCountLower changes the key in place.
  char key[] = "HeLLo";
  EXPECT_EQ(dictionary.AddCountLower(key, 3), 3);
  EXPECT_STREQ(key, "hello");
  char again[] = "HELLO";
  EXPECT_EQ(dictionary.AddCountLower(again, 1), 4);
  EXPECT_EQ(dictionary.EntryCount(), 1);
}

TEST(WordDictionaryTest, MergeRemoveTakeFrom) {
  CWordDictionary a(7);
  CWordDictionary b(11);
  a.AddCount("x", 1);
  b.AddCount("x", 4);
  b.AddCount("y", 2);
  // Counts of shared keys are added, 1 + 4 = 5, and missing keys are created; b keeps its own
  // entries, which TakeFrom relies on further down.
  a.Merge(b);
  EXPECT_EQ(Entries(a), (std::map<std::string, int>{{"x", 5}, {"y", 2}}));

  a.Add("x", 9);  // a second entry: Remove takes the newest
  EXPECT_TRUE(a.Remove("X"));
  // Remove folded "X" and took the entry holding 9, so the merged count of 5 is visible again.
  EXPECT_EQ(a.GetCount("x"), 5);
  EXPECT_FALSE(a.Remove("zz"));
  EXPECT_EQ(a.EntryCount(), 2);

  CWordDictionary c(3);
  c.AddCount("old", 1);
  b.countSeparator = '=';
  b.trimCharacters.Assign(1, "#");
  // Replaces what c held and takes over b's entries, count separator and bucket count, but not its
  // trim characters. It leaves b empty with its 11 buckets, ready for new words.
  c.TakeFrom(b);
  EXPECT_EQ(Entries(c), (std::map<std::string, int>{{"x", 4}, {"y", 2}}));
  EXPECT_EQ(c.countSeparator, '=');
  EXPECT_EQ(c.trimCharacters.length, 0);
  EXPECT_EQ(c.BucketCount(), 11);
  EXPECT_EQ(b.EntryCount(), 0);
  EXPECT_EQ(b.BucketCount(), 11);
  EXPECT_EQ(b.GetCount("x"), 0);
  b.AddCount("fresh", 1);  // still usable
  EXPECT_EQ(b.GetCount("fresh"), 1);
}

TEST(WordDictionaryTest, TrimCharactersAroundKeys) {
  CWordDictionary dictionary(7);
  dictionary.trimCharacters.Assign(1, "\"");
  auto text = std::make_unique<CStrBuf>("\"alpha\":3;\"beta\":2;");
  dictionary.Load(&text, false, -1, -1);
  EXPECT_EQ(Entries(dictionary), (std::map<std::string, int>{{"alpha", 3}, {"beta", 2}}));
  // Trimming applies to added keys as well as loaded ones, so the quotes never reach the stored
  // key and Save has none to write.
  dictionary.AddCount("\"gamma\"", 1);
  CStrBuf out;
  dictionary.Save(out, -1, true);
  std::string saved = out.c_str();
  EXPECT_NE(saved.find("gamma:1;"), std::string::npos);
  EXPECT_EQ(saved.find('"'), std::string::npos);
}

TEST(WordDictionaryTest, MemoryUsageGrowsWithEntriesAndPool) {
  CWordDictionary dictionary(5);
  long empty = dictionary.MemoryUsage();
  // An empty dictionary reports its own size plus one byte, and the bound below builds on that.
  EXPECT_EQ(empty, long(sizeof(CWordDictionary)) + 1);
  dictionary.AddCount("word", 1);
  long one = dictionary.MemoryUsage();
  // The five bytes are "word" and its terminating NUL; it is a lower bound because storage may
  // grow by more than one key needs.
  EXPECT_GE(one, empty + long(sizeof(CWordEntry)) + 5);
}

TEST(WordDictionaryTest, CompareEntriesByCountPutsLargerFirst) {
  CWordEntry a;
  CWordEntry b;
  a.countWord = 3;
  // The changed bit shares a word with the count, so the comparison has to order by the counts, 7
  // before 3, with that bit present in one of them.
  b.countWord = 7 | CWordEntry::kChangedBit;
  std::vector<const CWordEntry*> entries{&a, &b};
  std::sort(entries.begin(), entries.end(), CompareEntriesByCount);
  EXPECT_EQ(entries[0], &b);
}

TEST(DictionaryTokenizeTest, RandomBytesWithEveryFlag) {
  std::mt19937 random(7);
  std::string text(10 * 1024 * 1024, '\0');
  // Keeps the low byte of each number, so NUL and high bytes occur too; the fixed seed makes a
  // failure repeatable.
  for (char& c : text) c = char(random());
  CWordList stop(16);
  stop.AddWord("abc");
  const char* delimiters = " \r\n\t.,<>\x92\xA0";
  CWordDictionary all(4093);
  // 0x7F combines the seven flags that the cases above use one at a time, and 0x200 is the one
  // from the stop list test. Passing the same list twice covers both list parameters.
  all.Tokenize(text.data(), int(text.size()), delimiters, &stop, &stop, true, 1, 0x7F | 0x200, -1);
  EXPECT_GT(all.EntryCount(), 0);
  for (int chunk : {0, 5}) {
    CWordDictionary dictionary(4093);
    dictionary.Tokenize(text.data(), 1024 * 1024, delimiters, &stop, nullptr, false, 1, 0x7F, chunk);
    // Chunk length 0 must leave nothing and 5 must leave something; one comparison of two truth
    // values checks both.
    EXPECT_EQ(dictionary.EntryCount() > 0, chunk > 0);
  }
}

}  // namespace
}  // namespace vireloft
