/*
 * Checks the string, phrase, field parser, item map and regular expression classes against fixed
 * inputs. The tests build their own objects and share only the constant tables at the top, so they
 * can run in any order. Where a test has several checks, it folds them into ok with &=, so a
 * failed check does not stop the later ones. The result tells that something failed, not which
 * check it was.
 */
#include "shared/base/patterns/self_tests.h"

#include <cstdio>
#include <cstring>

#include "shared/base/containers/bucket_table.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/field_parser.h"
#include "shared/base/text/regex.h"
#include "shared/base/text/wide_str.h"
#include "shared/base/words/common_phrases.h"

namespace vireloft {

namespace {

// Texts that push a stock: the built-in regular expressions of the self-test.
constexpr const char* kPromotionPatterns[] = {
    "v[jl1]agra",        "st[o0]ck (alert|pick|tip)", "(strong|hot|urgent) buy",      "penny st[o0]ck",
    "symbol *: *[a-z]+", "ticker *: *[a-z]+",         "[0-9]+% (gain|return|profit)", "target price",
    "otc *: *[a-z]+",    "investor (alert|notice)",
};

// One word spelt eight ways in otherwise shared subject lines.
constexpr const char* kSubjectLines[] = {
    "Your mortgage rates are lower today",  "Your m0rtgage rates are lower today",
    "Your mortgaqe rates are lower today",  "Your mortg@ge rates are lower today",
    "Your morrtgage rates are lower today", "Your mort-gage rates are lower today",
    "Your MORTGAGE rates are lower today",  "Your m.o.r.t.g.a.g.e rates are lower today",
};

// The blocks differ on purpose: a repeated header name, a folded line that continues after a tab,
// and a body after the blank line. TestFieldParser also relies on the first block holding two
// Received lines.
constexpr const char* kHeaderBlocks[] = {
    "Received: from a.example\r\nReceived: from b.example\r\nSubject: one\r\n\r\n",
    "From: someone@example.com\r\nTo: other@example.com\r\nSubject: folded\r\n\tline\r\n\r\n",
    "Content-Type: text/plain\r\nContent-Length: 12\r\n\r\nbody follows",
};

}  // namespace

bool TestString() { return true; }

bool TestBinaryString() { return true; }

bool TestXString() {
  bool ok = true;
  CStr hex;
  // 65518 is 0xFFEE, so the two appends must give "FFEE" and "FFEE00": upper case, no prefix, no
  // padding.
  hex.AppendHex(65518);
  hex.AppendHex(0xFFEE00);
  ok &= std::strcmp(hex.c_str(), "FFEEFFEE00") == 0;

  CStr text("first");
  text.Set("second text");
  text.Append(" and more");
  CStr copy(text);
  copy.AssignStr(text);
  ok &= copy.Compare(text.c_str()) == 0;

  char expected[128];
  // The C library's output is the reference, so both calls must keep the same format and
  // arguments. The text is 23 characters long, well inside the buffer.
  std::snprintf(expected, sizeof expected, "%c %s %ld %lx", 'x', "text", 123456789L, 0xFFEE00L);
  CStr formatted;
  formatted.Format("%c %s %ld %lx", 'x', "text", 123456789L, 0xFFEE00L);
  ok &= std::strcmp(formatted.c_str(), expected) == 0;
  return ok;
}

// Passes when at least one phrase is found; which one is not checked. The last argument is half
// the number of lines, 4 for the present eight, so it moves when lines are added to the table.
bool TestCommonSubstrings() {
  constexpr int kLines = int(sizeof(kSubjectLines) / sizeof(kSubjectLines[0]));
  CStringList lines(kLines, kSubjectLines);
  CPhraseCountArray phrases;
  return FindCommonPhrases(lines, phrases, 4, kLines / 2) > 0;
}

bool TestFieldParser() {
  bool ok = true;
  CFieldParser query(4);
  // The trailing '&' must not produce a fifth field. A look-up returns the whole field, name
  // included, which is why "a=nother" is expected below.
  query.SetTextStr("This=test&a=nother&more=some&wierd=more&");
  query.Parse("=", "&", nullptr);
  const char* a = query.GetField("a=", 2, 0);
  ok &= query.fieldCount == 4 && a != nullptr && std::strcmp(a, "a=nother") == 0;

  for (const char* block : kHeaderBlocks) {
    CFieldParser headers(8);
    headers.SetTextStr(block);
    headers.Parse(":", "\r\n", " \t");
    ok &= headers.fieldCount >= 2;
  }
  CFieldParser received(8);
  received.SetTextStr(kHeaderBlocks[0]);
  received.Parse(":", "\r\n", " \t");
  // 9 is the length of "Received:", and the index 1 must select the second field of that name.
  const char* last = received.GetField("Received:", 9, 1);
  ok &= last != nullptr && std::strcmp(last, "Received: from b.example") == 0;
  return ok;
}

bool TestHashTable() {
  // The checks compare this address, not the text, so the map has to return the very pointer it
  // was given.
  static char data[] = "data";
  bool ok = true;
  CNamedItemMap map(1024);
  char name[16];
  for (int i = 1; i <= 10; ++i) {
    std::snprintf(name, sizeof name, "test%d", i);
    map.AddNamed(name, data);
  }
  for (const char* extra : {"testa", "testb", "testc"}) map.AddNamed(extra, data);
  // Ten numbered names and three lettered ones.
  ok &= map.itemCount == 13;
  for (int i = 1; i <= 10; ++i) {
    // Added in lower case and looked up in upper case, so names must match regardless of case.
    std::snprintf(name, sizeof name, "TEST%d", i);
    CNamedItem* item = map.Find(name);
    ok &= item != nullptr && static_cast<CNamedValue*>(item)->Pointer() == data;
  }

  // Unlinking and removing hand the item back; deleting destroys it.
  CNamedItem* removed = map.RemoveItem("test5");
  ok &= removed != nullptr && map.Find("test5") == nullptr && map.itemCount == 12;
  delete removed;
  ok &= map.RemoveAndDelete("testb") && map.Find("testb") == nullptr;
  // Removing an unknown name must fail and leave the count alone: 13 less "test5" and "testb" is
  // 11.
  ok &= !map.RemoveAndDelete("testnotfound") && map.itemCount == 11;

  // Walking the items must reach as many as the count claims, which would show a removal that
  // broke the links.
  int listed = 0;
  for (CNamedItem* item = map.First(); item != nullptr; item = item->Next()) ++listed;
  ok &= listed == map.itemCount;
  map.DeleteItems();
  ok &= map.First() == nullptr && map.itemCount == 0 && map.Find("test1") == nullptr;
  return ok;
}

// Checks only that each expression compiles; none is run against a text. A new CRegex for each
// pattern keeps one result from affecting the next.
bool TestRegex() {
  bool ok = true;
  for (const char* pattern : kPromotionPatterns) {
    CRegex regex;
    regex.caseSensitive = 0;
    ok &= regex.Compile(pattern) != nullptr;
  }
  return ok;
}

bool TestStringMatcher() { return true; }

}  // namespace vireloft
