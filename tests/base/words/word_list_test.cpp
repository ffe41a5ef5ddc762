/*
 * Checks the built-in word lists by size and by sample lookups, and BlankListedWords, which uses
 * such lists to blank out words in a text. Size and CountItems do the counting, one over the
 * buckets and one through Find. The exact sizes mean that a change to a list's words needs a
 * matching change here. One test also rebuilds two lists with the script and compares them with
 * the files in the source tree.
 */
#include "shared/base/words/word_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace vireloft {
namespace {

// Counts successful lookups, not distinct words, so a word given twice, such as "januar" below,
// counts twice.
int CountItems(CWordList& list, const char* const* words, int n) {
  int found = 0;
  for (int i = 0; i < n; ++i) found += list.Find(words[i]) != nullptr ? 1 : 0;
  return found;
}

// Adds up the bucket counts; a bucket pointer may be null, which counts as zero words.
int Size(CWordList& list) {
  int total = 0;
  for (int i = 0; i < list.bucketCount; ++i) total += list.buckets[i] != nullptr ? list.buckets[i]->count : 0;
  return total;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WordListTest, Sizes) {
  CStopWordList stop(256);
  EXPECT_EQ(Size(stop), 161);
  CHtmlWordList html;
  EXPECT_EQ(Size(html), 262);
  CMailWordList mail;
  EXPECT_EQ(Size(mail), 278);
  CNameWordList names;
  EXPECT_EQ(Size(names), 12890);
  EXPECT_EQ(names.bucketCount, 1200);
  CShortWordList shortWords;
  EXPECT_EQ(Size(shortWords), 5609);
  EXPECT_EQ(shortWords.bucketCount, 3192);
  CWordList extras(64);
  extras.AddAbbreviations();
  EXPECT_EQ(Size(extras), 45);
  // Goes into the same list as the abbreviations, so the new total is 45 + 19 = 64.
  extras.AddBrandNames();
  EXPECT_EQ(Size(extras), 64);
  EXPECT_NE(names.Find("aachen"), nullptr);
  EXPECT_NE(shortWords.Find("WORD"), nullptr);
}

TEST(WordListTest, CommittedListsMatchTheScript) {
  // The script's output depends on these two system dictionaries, so without them there is nothing
  // to compare and the test is skipped.
  if (access("/usr/share/dict/american-english", R_OK) != 0 ||
      access("/usr/share/dict/american-english-large", R_OK) != 0)
    GTEST_SKIP() << "wamerican and wamerican-large not installed";
  std::string folder = ::testing::TempDir() + "/wordlists";
  std::string command = std::string(VIRELOFT_SOURCE_DIR) + "/scripts/make-wordlists '" + folder + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const char* name : {"names.txt", "shortwords.txt"}) {
    EXPECT_EQ(ReadText(folder + "/" + name),
              ReadText(std::string(VIRELOFT_SOURCE_DIR) + "/data/words/" + name))
        << name;
  }
  // The names built into the program must equal the data file byte for byte, so the two have to be
  // changed together.
  EXPECT_EQ(ReadText(std::string(VIRELOFT_SOURCE_DIR) + "/data/words/names.txt"),
            std::string(NameWordData()));
}

TEST(WordListTest, StopWordsFoundInAnyCase) {
  CStopWordList stop(256);
  for (const char* word : {"the", "The", "THE", "31st", "yOuRe"}) EXPECT_NE(stop.Find(word), nullptr) << word;
  EXPECT_EQ(stop.Find("report"), nullptr);
}

TEST(WordListTest, HtmlAndMailListsAddTheirWords) {
  CHtmlWordList html;
  const char* htmlWords[] = {"!doctype", "arial", "helvetica", "verdana", "blockquote", "www", "about"};
  EXPECT_EQ(CountItems(html, htmlWords, 7), 7);
  CMailWordList mail;
  const char* mailWords[] = {"regards", "bcc", "januar", "january", "januar", "mai", "dezember", "sun"};
  EXPECT_EQ(CountItems(mail, mailWords, 8), 8);
}

TEST(WordListTest, BlankListedWordsKeepsTheRest) {
  CMailWordList mail;
  CStrBuf text("Re: the report");
  BlankListedWords(text, &mail, nullptr);
  // Each blanked letter becomes one space, so the length and the position of the remaining text
  // stay the same: two spaces for "Re", then the colon, then five for " the ".
  EXPECT_STREQ(text.c_str(), "  :     report");
  CWordList extra(16);
  extra.AddAbbreviations();
  extra.AddBrandNames();
  CStrBuf more("SMTP via Microsoft, 42");
  BlankListedWords(more, nullptr, &extra);
  EXPECT_STREQ(more.c_str(), "     via          , 42");
}

}  // namespace
}  // namespace vireloft
