#pragma once

#include "shared/base/containers/bucket_table.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// A set of words looked up ignoring case; each word is a CNamedNumber with
// the value 0. Adding does not check for duplicates.
class CWordList : public CNamedNumberTable {
 public:
  explicit CWordList(int bucketCount) : CNamedNumberTable(bucketCount) {}

  void AddWord(const char* word) { AddNamedInt(word, 0); }
  // Short technology, business and organisation abbreviations, lower case.
  void AddAbbreviations();
  // Brand and company names, lower case.
  void AddBrandNames();
};

// Common English words and the ordinals 1ST to 31ST.
class CStopWordList : public CWordList {
 public:
  explicit CStopWordList(int bucketCount);
};

// The stop words and the words of HTML markup.
class CHtmlWordList : public CStopWordList {
 public:
  CHtmlWordList();
};

// The stop words, the words of mail headers and greetings, and the day and
// month names of every date language.
class CMailWordList : public CStopWordList {
 public:
  CMailWordList();
};

// Given names and surnames, in mixed case.
class CNameWordList : public CWordList {
 public:
  CNameWordList();
};

// Lower-case words of four or five letters.
class CShortWordList : public CWordList {
 public:
  CShortWordList();
};

// The compiled-in lists: one word a line.
const char* NameWordData();
const char* ShortWordData();

// Blanks out every run of ASCII letters and digits that either list holds.
void BlankListedWords(CStrBuf& text, CWordList* list1, CWordList* list2);

}  // namespace vireloft
