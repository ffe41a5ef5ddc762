#include "shared/base/storage/dictionary_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/base/storage/compressed_buffer.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// What the compiler makes of a string literal body: escapes decoded, line
// continuations removed, string breaks joined.
std::string CompiledText(const std::string& source) {
  std::string out;
  for (size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\\' && i + 1 < source.size() && source[i + 1] == '\n') {
      ++i;
    } else if (c == '\\') {
      out += char(std::stoi(source.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else if (c == '"') {
      i += 2;  // the closing quote, the blank and the opening quote
    } else {
      out += c;
    }
  }
  return out;
}

const char kMail[] =
    "From: Anna <anna@example.org>\n"
    "Subject: Hello there\n"
    "Content-Type: multipart/alternative; boundary=\"b\"\n"
    "\n"
    "--b\n"
    "Content-Type: text/plain\n"
    "\n"
    "plain words (and brackets) here/there\n"
    "--b\n"
    "Content-Type: text/html\n"
    "\n"
    "<p>html words</p>\n"
    "--b--\n";

TEST(DictionaryBuilderTest, CountsHeaderPlainAndHtmlWordsApart) {
  TempDir dir;
  WriteText(dir / "one.eml", kMail);
  WriteText(dir / "one.txt", kMail);
  CDictionaryBuilder builder;
  EXPECT_EQ(builder.AddMailFile((dir / "one.txt").c_str()), 0);
  EXPECT_EQ(builder.AddMailFile((dir / "missing.eml").c_str()), -3);
  ASSERT_EQ(builder.AddMailFile((dir / "one.eml").c_str()), 1);

  CWordDictionary& header = builder.Table(0);
  EXPECT_EQ(header.GetCount("Subject:"), 1);
  EXPECT_EQ(header.GetCount("Content-Type:"), 1);  // only the header block
  EXPECT_EQ(header.GetCount("words"), 0);
  CWordDictionary& plain = builder.Table(1);
  EXPECT_EQ(plain.GetCount("plain"), 1);
  EXPECT_EQ(plain.GetCount("brackets"), 1);  // '(' and ')' separate body words
  EXPECT_EQ(plain.GetCount("html"), 0);      // the plain part ends at the next Content-Type
  CWordDictionary& html = builder.Table(2);
  EXPECT_EQ(html.GetCount("<p>html"), 1);  // '<' and '/' do not separate html words
  EXPECT_EQ(html.GetCount("words</p>"), 1);
}

TEST(DictionaryBuilderTest, SelectsTheBestWordsWithTheBestLast) {
  CDictionaryBuilder builder;
  builder.headerMinimum = 10;
  builder.bodyMinimum = 10;
  // header scores: count; body scores: half the count (both from one list)
  CStrBuf list("common=100\nheader=20\nrare=5\ncom=50\nmiddle=22\n");
  CStrBuf text = builder.SelectWords(list);
  // scores: common 100 and 50, com 50 and 25, middle 22 and 11, header 20;
  // written from the lowest up, each word once
  EXPECT_STREQ(text.c_str(), "middle header com common ");
  // a word already inside the text is not written again
  CStrBuf nested("com=100\ncommon=50\n");
  EXPECT_STREQ(builder.SelectWords(nested).c_str(), "common ");
}

TEST(DictionaryBuilderTest, StopsBeforeTheSizeLimit) {
  CDictionaryBuilder builder;
  builder.headerMinimum = 0;
  builder.bodyMinimum = 1000000;
  CStrBuf list;
  // 2000 distinct words of 9 bytes and a blank: 10 bytes each
  for (int i = 0; i < 2000; ++i) list.AppendFormat("w%08d=%d\n", i, 5000 - i);
  CStrBuf text = builder.SelectWords(list);
  EXPECT_LE(text.length, CDictionaryBuilder::kMaxDictionaryBytes);
  EXPECT_GT(text.length, CDictionaryBuilder::kMaxDictionaryBytes - 10);
  // the best word ends the text, the weakest taken starts it
  std::string s = text.c_str();
  EXPECT_EQ(s.substr(s.size() - 10), "w00000000 ");
  EXPECT_EQ(s.substr(0, 10), "w00001637 ");
}

TEST(DictionaryBuilderTest, SourceTextCompilesBackToTheDictionary) {
  CStrBuf dictionary;
  for (int i = 0; i < 3000; ++i) dictionary.AppendChar(char("ab\"\\\x01\xe9 z"[i % 8]));
  CStrBuf source = CDictionaryBuilder::ToSourceText(dictionary);
  std::string compiled = CompiledText(source.c_str());
  // every line continuation leaves its blank in the text
  std::string expected;
  for (int i = 0; i < dictionary.length; ++i) {
    if (i > 0 && i % CDictionaryBuilder::kLineBreakEvery == 0 &&
        i % CDictionaryBuilder::kStringBreakEvery != 0) {
      expected += ' ';
    }
    expected += dictionary.data[i];
  }
  EXPECT_EQ(compiled, expected);
  EXPECT_NE(std::string(source.c_str()).find("\" \""), std::string::npos);
}

TEST(DictionaryBuilderTest, CompiledPresetIsTheCommittedDictionary) {
  std::string committed = ReadText(std::string(VIRELOFT_SOURCE_DIR) + "/data/dictmime.dat");
  ASSERT_FALSE(committed.empty());
  EXPECT_EQ(std::string(PresetDictionary(), size_t(PresetDictionaryLength())), CompiledText(committed));
}

TEST(DictionaryBuilderTest, BuildsFromAWordListFile) {
  TempDir dir;
  WriteText(dir / "one.eml", std::string(kMail) + kMail);
  CDictionaryBuilder builder;
  builder.headerMinimum = 1;
  builder.bodyMinimum = 0;
  ASSERT_EQ(builder.AddMailFile((dir / "one.eml").c_str()), 1);
  ASSERT_EQ(builder.SaveWordList((dir / "list.dat").c_str()), 0);
  EXPECT_NE(ReadText(dir / "list.dat").find("Subject:=2\n"), std::string::npos);
  ASSERT_EQ(builder.BuildDictionary((dir / "list.dat").c_str(), (dir / "dict.dat").c_str()), 0);
  std::string dictionary = CompiledText(ReadText(dir / "dict.dat"));
  EXPECT_NE(dictionary.find("Subject: "), std::string::npos);
  EXPECT_EQ(builder.BuildDictionary((dir / "none.dat").c_str(), (dir / "x.dat").c_str()), -3);
}

}  // namespace
}  // namespace vireloft
