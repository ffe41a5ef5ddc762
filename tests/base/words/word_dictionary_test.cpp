/*
 * Checks how CWordDictionary carries counts between text and memory: Load parses key and count
 * pairs, AddCount raises counts, and Save writes them out again. Separators and the case rule are
 * set before words go in, because they decide how keys are parsed and stored. Entries reads a
 * dictionary by position into a sorted map, so contents can be compared without knowing the bucket
 * order.
 */
#include "shared/base/words/word_dictionary.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace vireloft {
namespace {

std::unique_ptr<CStrBuf> Text(const char* text) { return std::make_unique<CStrBuf>(text); }

// Every entry as key -> count, read by position.
std::map<std::string, int> Entries(CWordDictionary& dictionary) {
  std::map<std::string, int> out;
  for (int i = 0; i < dictionary.EntryCount(); ++i) {
    CWordEntry* entry = dictionary.GetEntryAt(i);
    EXPECT_NE(entry, nullptr);
    // Adding up hides duplicates: two entries for one key show as a single sum, so tests about
    // duplicates check EntryCount instead.
    if (entry != nullptr) out[dictionary.KeyOf(*entry)] += entry->Count();
  }
  return out;
}

TEST(WordDictionaryTest, LoadSkipsEmptyEntriesAndSaveSkipsZeroCounts) {
  CWordDictionary dictionary(17);
  auto text = Text("a:1;b:2;;c");
  EXPECT_EQ(dictionary.Load(&text, false, -1, -1), 1);
  EXPECT_EQ(text, nullptr);  // taken over
  EXPECT_EQ(Entries(dictionary), (std::map<std::string, int>{{"a", 1}, {"b", 2}, {"c", 0}}));
  EXPECT_EQ(dictionary.changed, 0);
  CStrBuf out;
  dictionary.Save(out, -1, true);
  // bucket order; both entries once, c never
  std::string saved = out.c_str();
  EXPECT_EQ(saved.size(), std::string("a:1;b:2;").size());
  EXPECT_NE(saved.find("a:1;"), std::string::npos);
  EXPECT_NE(saved.find("b:2;"), std::string::npos);
}

TEST(WordDictionaryTest, LoadWithMergeKeepsOneEntryPerKey) {
  CWordDictionary merged(17);
  auto text = Text("x:1;x:5");
  // With merge on, the later value replaces the earlier one: x ends at 5, not at 6.
  merged.Load(&text, true, -1, -1);
  EXPECT_EQ(merged.EntryCount(), 1);
  EXPECT_EQ(merged.GetCount("x"), 5);

  CWordDictionary plain(17);
  text = Text("x:1;x:5");
  plain.Load(&text, false, -1, -1);
  EXPECT_EQ(plain.EntryCount(), 2);
}

TEST(WordDictionaryTest, LoadWithBoundsKeepsCountsOutsideThem) {
  CWordDictionary dictionary(17);
  auto text = Text("one:1;two:2;ten:10;eleven:11");
  // Both bounds belong to the dropped range: 2 and 10 go, while 1 and 11 stay.
  dictionary.Load(&text, false, 2, 10);
  EXPECT_EQ(Entries(dictionary), (std::map<std::string, int>{{"one", 1}, {"eleven", 11}}));
}

TEST(WordDictionaryTest, LoadOfNullClears) {
  CWordDictionary dictionary(17);
  dictionary.AddCount("word", 3);
  EXPECT_EQ(dictionary.Load(nullptr, false, -1, -1), 0);
  EXPECT_EQ(dictionary.EntryCount(), 0);
  // Minus one tells a missing key from one stored with count 0, which GetCount cannot do.
  EXPECT_EQ(dictionary.GetCountOrMinusOne("word"), -1);
}

TEST(WordDictionaryTest, CaseInsensitiveKeysAreStoredLowerCase) {
  CWordDictionary dictionary(17);
  EXPECT_EQ(dictionary.AddCount("Hello", 1), 1);
  EXPECT_EQ(dictionary.AddCount("HELLO", 1), 2);
  EXPECT_EQ(dictionary.EntryCount(), 1);
  // The key was stored as "hello" and GetCount does not fold its argument, so the original
  // spelling finds nothing; GetCountOrMinusOne and Contains do fold it.
  EXPECT_EQ(dictionary.GetCount("Hello"), 0);  // exact comparison
  EXPECT_EQ(dictionary.GetCount("hello"), 2);
  EXPECT_EQ(dictionary.GetCountOrMinusOne("HeLLo"), 2);
  EXPECT_TRUE(dictionary.Contains("hELLO"));
}

TEST(WordDictionaryTest, CaseSensitiveKeysStayApart) {
  CWordDictionary dictionary(17);
  dictionary.caseSensitive = 1;
  dictionary.AddCount("Hello", 1);
  dictionary.AddCount("HELLO", 4);
  EXPECT_EQ(Entries(dictionary), (std::map<std::string, int>{{"HELLO", 4}, {"Hello", 1}}));
}

TEST(WordDictionaryTest, SaveWritesOnlyChangedEntriesUnlessAllAreAsked) {
  CWordDictionary dictionary(5);
  dictionary.countSeparator = '=';
  dictionary.entrySeparator.Set("\n");
  dictionary.AddCount("alpha", 3);
  dictionary.AddCount("beta", 1);
  CStrBuf first;
  dictionary.Save(first, 2, false);
  EXPECT_STREQ(first.c_str(), "alpha=3\n");  // beta is below the minimum
  CStrBuf second;
  // The minimum skipped beta without marking it as saved, so it is still pending and comes out
  // now.
  dictionary.Save(second, -1, false);
  EXPECT_STREQ(second.c_str(), "beta=1\n");  // alpha was saved already
  // A new count makes alpha pending again, and Save writes the total, 3 + 1 = 4, not the
  // difference.
  dictionary.AddCount("alpha", 1);
  CStrBuf third;
  dictionary.Save(third, -1, false);
  EXPECT_STREQ(third.c_str(), "alpha=4\n");
  CStrBuf none;
  // A minimum of -2 suppresses the output altogether, even though all entries are asked for.
  dictionary.Save(none, -2, true);
  EXPECT_EQ(none.length, 0);
}

TEST(WordDictionaryTest, CountsWrapWithin28Bits) {
  CWordDictionary dictionary(5);
  dictionary.AddCount("w", 0x0FFFFFFF);
  // 0x0FFFFFFF + 2 is 0x10000001; keeping the low 28 bits leaves 1.
  EXPECT_EQ(dictionary.AddCount("w", 2), 1);
}

TEST(WordDictionaryTest, ManyWordsSurviveThePoolGrowing) {
  CWordDictionary dictionary(97);
  dictionary.caseSensitive = 1;
  // About 51 words land in each of the 97 buckets on average, and the distinct counts reveal a key
  // that ends up at the wrong entry once the pool has grown.
  for (int i = 0; i < 5000; ++i) dictionary.AddCount(("word" + std::to_string(i)).c_str(), i + 1);
  ASSERT_EQ(dictionary.EntryCount(), 5000);
  for (int i = 0; i < 5000; i += 499)
    EXPECT_EQ(dictionary.GetCount(("word" + std::to_string(i)).c_str()), i + 1);
  auto entries = Entries(dictionary);
  EXPECT_EQ(entries.size(), 5000u);
  EXPECT_EQ(entries["word4999"], 5000);
  // positions past the end, and a walk backwards after a forward one
  EXPECT_EQ(dictionary.GetEntryAt(5000), nullptr);
  EXPECT_EQ(dictionary.GetEntryAt(-1), nullptr);
  CWordEntry* last = dictionary.GetEntryAt(4999);
  CWordEntry* first = dictionary.GetEntryAt(0);
  ASSERT_NE(last, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(last, first);
}

TEST(WordDictionaryTest, LoadedKeysAndAddedKeysShareThePool) {
  CWordDictionary dictionary(7);
  dictionary.countSeparator = '=';
  dictionary.entrySeparator.Set("\n");
  auto text = Text("From=3\nSubject=2\n");
  dictionary.Load(&text, false, -1, -1);
  dictionary.AddCount("received", 5);
  // Load lowered "From" just as AddCount lowers its keys, so this raises the loaded entry from 3
  // to 4 instead of making a second one.
  dictionary.AddCount("from", 1);
  EXPECT_EQ(Entries(dictionary), (std::map<std::string, int>{{"from", 4}, {"received", 5}, {"subject", 2}}));
}

}  // namespace
}  // namespace vireloft
