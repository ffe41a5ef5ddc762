#include "shared/base/words/word_list.h"

#include <gtest/gtest.h>

#include <string>

namespace vireloft {
namespace {

int CountItems(CWordList& list, const char* const* words, int n) {
  int found = 0;
  for (int i = 0; i < n; ++i) found += list.Find(words[i]) != nullptr ? 1 : 0;
  return found;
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
