/*
 * Compiles lists of rule lines into a set and matches texts against it, checking forms, rule
 * numbers, error texts and the rules written back. CompileSet builds a set from literal lines, and
 * ExpectRule takes one line through compiling, matching and reading its pattern back by number.
 * Rules are numbered in search order: typed rules, regular expressions and BOOL rules, then the
 * substring patterns, although that last group is searched first. A match on a substring reports
 * its key added to the count of the other rules, while enumeration uses plain positions.
 */
#include "shared/base/patterns/pattern_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vireloft {
namespace {

// The default code is the form given to lines that name none. A caller that passes no result or
// errors pointer gets the set alone, even if some lines were refused.
std::unique_ptr<CPatternSet> CompileSet(char defaultCode, std::vector<const char*> lines,
                                        int* result = nullptr, std::string* errors = nullptr) {
  auto set = std::make_unique<CPatternSet>();
  CStringList list(int(lines.size()), lines.data());
  CStrBuf errorText;
  int r = set->Compile(defaultCode, list, errorText);
  if (result != nullptr) *result = r;
  if (errors != nullptr) *errors = errorText.c_str();
  return set;
}

struct MatchCase {
  const char* text;
  bool matches;
};

// One rule, its form code as the set reports it, and texts it must or must not match.
void ExpectRule(const char* line, char defaultCode, char form, std::vector<MatchCase> cases) {
  // A value that Compile is not expected to return, so a result that was never stored cannot pass
  // for success.
  int result = -99;
  std::string errors;
  auto set = CompileSet(defaultCode, {line}, &result, &errors);
  ASSERT_EQ(result, 0) << line << ": " << errors;
  ASSERT_EQ(set->GetRuleCount(), 1) << line;
  EXPECT_EQ(set->GetRuleForm(0), form) << line;
  for (const MatchCase& c : cases) {
    // Index and matched start with stale values, so the no-match branch proves that Match resets
    // them to -1 and empty.
    long index = -5;
    CStrBuf matched("old");
    int r = set->Match(c.text, &index, &matched);
    EXPECT_EQ(r, c.matches ? 0 : 1) << line << " on '" << c.text << "'";
    if (c.matches) {
      CStrBuf again;
      // The number from Match must give back the same pattern text; for substring rules this sends
      // the index's key through GetRulePatternText.
      ASSERT_EQ(set->GetRulePatternText(index, again), 0) << line;
      EXPECT_STREQ(again.c_str(), matched.c_str());
    } else {
      EXPECT_EQ(index, -1);
      EXPECT_TRUE(matched.IsEmpty());
    }
  }
}

// The spelling of the form name selects the case mode: WILD compares exactly and gets '#', wild
// ignores case and gets '*'. The pattern must cover the whole text, so "Example.com" fails for
// want of something ending in a dot before "Example".
TEST(PatternSet, WildRules) {
  ExpectRule("WILD(*.Example.*)", ';', '#',
             {{"www.Example.com", true}, {"www.example.com", false}, {"Example.com", false}});
  ExpectRule("wild(*.example.*)", ';', '*', {{"WWW.EXAMPLE.COM", true}, {"example", false}});
  // Any line holding '*' or '?' is a wild rule on the whole line.
  ExpectRule("*offer*", '-', '*', {{"Special OFFER today", true}, {"offe", false}});
  ExpectRule("Free offer*", ';', '*', {{"free offers", true}, {"a free offer", false}});
  ExpectRule("?at", ';', '*', {{"Cat", true}, {"at", false}});
}

TEST(PatternSet, SubRules) {
  ExpectRule("SUB(Free)", ';', '-', {{"get Free stuff", true}, {"get free stuff", false}});
  ExpectRule("sub(Free)", ';', '_', {{"FREEDOM", true}, {"fre", false}});
  // Plain lines take the default form.
  ExpectRule("Free", '-', '-', {{"aFreeb", true}, {"free", false}});
  ExpectRule("Free", '_', '_', {{"afreeb", true}, {"fee", false}});
  // The pattern reaches to the last ')' of the line, so inner braces belong to it.
  ExpectRule("SUB(a(b))", ';', '-', {{"xa(b)", true}, {"ab", false}});
}

// A word match needs a boundary on both sides: "Free," counts and "Freedom" does not. A blank
// inside the pattern must be present in the text, so "free-offer" fails.
TEST(PatternSet, WordRules) {
  ExpectRule("WORD(Free)", ';', ':', {{"a Free, offer", true}, {"Freedom", false}, {"free", false}});
  ExpectRule("word(free offer)", ':', ';',
             {{"A FREE OFFER!", true}, {"freeoffer", false}, {"free offers", false}});
  ExpectRule("free offer", ';', ';', {{"(Free Offer)", true}, {"free-offer", false}});
  // Blanks around the line make it a word rule despite the substring default '-', and they are not
  // part of the pattern.
  ExpectRule(" free ", '-', ';', {{"it is FREE.", true}, {"freely", false}});
  // A line ending in ')' without a form name is read by its shape.
  ExpectRule("price (USD)", ';', ';', {{"the price (usd) is", true}, {"price USD", false}});
  ExpectRule("Price", ':', ':', {{"Price: 5", true}, {"price: 5", false}});
}

TEST(PatternSet, CmpRules) {
  ExpectRule("CMP(Hello)", ';', '=', {{"Hello", true}, {"hello", false}, {"Hello!", false}});
  ExpectRule("cmp(Hello)", ';', '~', {{"HELLO", true}, {"Hello!", false}});
  ExpectRule("Hello", '=', '=', {{"Hello", true}, {"HELLO", false}});
  ExpectRule("Hello", '~', '~', {{"HELLO", true}, {"Hell", false}});
}

// REG and reg are both reported as 'r', but REG respects case and reg does not. The expression is
// searched for anywhere in the text unless it is anchored.
TEST(PatternSet, RegRules) {
  ExpectRule("REG(^a.c$)", ';', 'r', {{"abc", true}, {"ABC", false}, {"abcd", false}});
  ExpectRule("reg(abc)", ';', 'r', {{"xABCx", true}, {"ab", false}});
  ExpectRule("REG(.*abc)", ';', 'r', {{"xxabc", true}, {"ab", false}});
  auto set = CompileSet(';', {"REG(.*abc)", "reg(Q+)"});
  // A leading ".*" is dropped, which changes nothing for an unanchored search, so the rule is also
  // written back without it.
  EXPECT_STREQ(set->GetRulePattern(0), "abc");
  CStrBuf text;
  ASSERT_EQ(set->GetRuleText(0, text), 0);
  EXPECT_STREQ(text.c_str(), "REG(abc)");
  ASSERT_EQ(set->GetRuleText(1, text), 0);
  EXPECT_STREQ(text.c_str(), "reg(Q+)");
}

// The form name BOOL is accepted in any case. Names inside the expression ignore case as well,
// which is why "cmp XYZ" matches "xyz".
TEST(PatternSet, BoolRules) {
  ExpectRule("BOOL(word free AND NOT word spam)", ';', '%',
             {{"free stuff", true}, {"free spam", false}, {"spam", false}});
  ExpectRule("bool(word a OR word b)", ';', '%', {{"b", true}, {"c", false}});
  ExpectRule("Bool((sub x OR sub y) AND cmp XYZ)", ';', '%', {{"xyz", true}, {"x", false}});
}

// A line switched off compiles without error and leaves no rule, so the set matches nothing.
TEST(PatternSet, OffRules) {
  int result = -99;
  auto set = CompileSet(';', {"OFF(free)"}, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(set->GetRuleCount(), 0);
  long index = 0;
  EXPECT_EQ(set->Match("free", &index, nullptr), 1);
  EXPECT_EQ(index, -1);
  // "off(" is not a form name: the line is a plain rule.
  ExpectRule("off(x)", '~', '~', {{"OFF(X)", true}});
}

TEST(PatternSet, GroupsAreSearchedInOrder) {
  // The substring index comes first, then typed rules, regular expressions
  // and BOOL rules; within a group the first in list order wins.
  auto set = CompileSet(';', {"BOOL(word a)", "REG(a)", "WORD(a)", "word(a)", "SUB(a)"});
  ASSERT_EQ(set->GetRuleCount(), 5);
  long index = -5;
  CStrBuf matched;
  EXPECT_EQ(set->Match("a", &index, &matched), 0);
  // Four rules come before the index and the key of "a" is 97, so the number is 101. It is no
  // position: the same rule is enumerated as number 4.
  EXPECT_EQ(index, 4 + long('a'));  // typed, regular and BOOL rules, then the index's key
  EXPECT_STREQ(matched.c_str(), "a");
  const char forms[] = {':', ';', 'r', '%', '-'};
  for (long i = 0; i < 5; ++i) EXPECT_EQ(set->GetRuleForm(i), forms[i]) << i;
  EXPECT_EQ(set->GetRuleForm(5), 0);
  EXPECT_EQ(set->GetRuleForm(-1), 0);

  auto noIndex = CompileSet(';', {"BOOL(sub A)", "REG(A)", "word(a)", "WORD(A)"});
  EXPECT_EQ(noIndex->Match("A", &index, &matched), 0);
  // Both word rules match "A", and word(a) stands earlier in the list. The BOOL and REG lines come
  // before it there, but their groups are searched later.
  EXPECT_EQ(index, 0);
  EXPECT_EQ(noIndex->Match("xA", &index, &matched), 0);
  EXPECT_EQ(index, 2);  // the regular expression
  EXPECT_STREQ(matched.c_str(), "A");
  // REG(A) respects case and fails on "xa", which leaves the BOOL rule, whose "sub A" ignores it.
  EXPECT_EQ(noIndex->Match("xa", &index, &matched), 0);
  EXPECT_EQ(index, 3);  // the BOOL rule
  EXPECT_STREQ(matched.c_str(), "sub A");
}

TEST(PatternSet, SubstringRuleNumbers) {
  auto set = CompileSet(';', {"WORD(x)", "sub(Bb)", "SUB(a1)", "SUB(a2)"});
  long index = -5;
  CStrBuf matched;
  ASSERT_EQ(set->Match("zz a2 zz", &index, &matched), 0);
  // One typed rule comes first; a2 is the second pattern in bucket 'a', so its key is 97 + 65536
  // and the number is 65634.
  EXPECT_EQ(index, 1 + long('a' | (1 << 16)));
  CStrBuf text;
  ASSERT_EQ(set->GetRulePatternText(index, text), 0);
  EXPECT_STREQ(text.c_str(), "a2");
  ASSERT_EQ(set->Match("xBB", &index, &matched), 0);
  EXPECT_STREQ(matched.c_str(), "bb");
  // A case-insensitive key has its byte one place higher: 66 * 256 + 1 = 16897.
  EXPECT_EQ(index, 1 + long('B' << 8));
  ASSERT_EQ(set->GetRulePatternText(index, text), 0);
  EXPECT_STREQ(text.c_str(), "bb");
  // No pattern starts with 'q', so the number names no rule, just like a negative one.
  EXPECT_EQ(set->GetRulePatternText(1 + long('q'), text), -2);
  EXPECT_EQ(set->GetRulePatternText(-1, text), -2);
  // Enumeration counts the index's patterns by position, exact table first.
  EXPECT_STREQ(set->GetRulePattern(1), "a1");
  // The positions run WORD(x), a1, a2, bb, so 3 is the last and 4 gives null.
  EXPECT_STREQ(set->GetRulePattern(3), "bb");
  EXPECT_EQ(set->GetRulePattern(4), nullptr);
  EXPECT_EQ(set->GetRuleForm(3), '_');
}

TEST(PatternSet, CompileErrors) {
  int result = 0;
  std::string errors;
  auto set = CompileSet(
      ';',
      {"SUB()", "WORD()", "REG()", "REG(a(b)", "BOOL()", "BOOL(word a AND)", "BOOL((word a)", "good", ""},
      &result, &errors);
  // One bad line makes the result -2, yet the other lines are still compiled: "good" stays usable.
  // Each refused line adds one message ending in ", ", and an empty line counts as refused.
  EXPECT_EQ(result, -2);
  EXPECT_EQ(errors,
            "Missing data, Missing data, REGEXP() expression missing, REGEXP(a(b) is an invalid expression, "
            "BOOL() missing braces, BOOL(word a AND) Error missing operand, "
            "BOOL((word a) Error mismmatched brace, Missing data, ");
  EXPECT_EQ(set->GetRuleCount(), 1);  // only "good"
  EXPECT_EQ(set->Match("good", nullptr, nullptr), 0);

  CPatternSet empty;
  CStringList none;
  CStrBuf errorText;
  // An empty list fails too, but without any message, so the result has to be checked and not just
  // the error text.
  EXPECT_EQ(empty.Compile(';', none, errorText), -2);
  EXPECT_EQ(empty.GetRuleCount(), 0);
  EXPECT_TRUE(errorText.IsEmpty());
}

TEST(PatternSet, CompileAddsToTheSetUntilCleared) {
  auto set = CompileSet(';', {"a"});
  // The temporary vector is gone after this statement, so the list may not hold on to its array.
  CStringList more(1, std::vector<const char*>{"SUB(b)"}.data());
  CStrBuf errors;
  EXPECT_EQ(set->Compile(';', more, errors), 0);
  EXPECT_EQ(set->GetRuleCount(), 2);
  set->Clear();
  EXPECT_EQ(set->GetRuleCount(), 0);
  // A cleared set gives 1, no match, and not the -2 used for a bad text.
  EXPECT_EQ(set->Match("a b", nullptr, nullptr), 1);
}

TEST(PatternSet, MatchArguments) {
  auto set = CompileSet(';', {"x"});
  long index = 7;
  // A null or empty text is an error, not a plain miss, and the index is still reset to -1.
  EXPECT_EQ(set->Match(nullptr, &index, nullptr), -2);
  EXPECT_EQ(index, -1);
  index = 7;
  EXPECT_EQ(set->Match("", &index, nullptr), -2);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(set->Match("a x", &index, nullptr), 0);
  // The set keeps the text of the last match; a later search without a match empties it.
  EXPECT_STREQ(set->matchText.c_str(), "a x");
  EXPECT_EQ(set->Match("none", &index, nullptr), 1);
  EXPECT_TRUE(set->matchText.IsEmpty());
  // The length 5 covers 'y', the NUL, a blank, 'x' and a blank, so the word x lies behind the NUL.
  // A search that stopped at the NUL would see just "y".
  CStrBuf counted(5, "y\0 x ");
  EXPECT_EQ(set->MatchStr(counted, &index, nullptr), 0);  // the text past the NUL counts
}

TEST(PatternSet, DefaultFormWithoutMatcherMatchesEverything) {
  // Only a default code can make such a typed rule; it matches every text.
  for (char code : {'%', '0', '?'}) {
    auto set = CompileSet(code, {"abc"});
    EXPECT_EQ(set->Match("zzz", nullptr, nullptr), 0) << code;
    CStrBuf text;
    ASSERT_EQ(set->GetRuleText(0, text), 0);
    EXPECT_STREQ(text.c_str(), code == '%' ? "BOOL(abc)"
                                           : "??"
                                             "?(abc)");
  }
}

// Lines come back grouped, not in the order given: six typed rules, two regular expressions, the
// BOOL rule, then SUB before sub. The pattern of sub returns in lower case.
TEST(PatternSet, WrittenBackRulesCompileToTheSameSet) {
  auto set = CompileSet(';', {"free offer", "WILD(A*)", "sub(Mixed)", "SUB(Exact)", "CMP(x)", "cmp(y)",
                              "REG(^a)", "reg(b$)", "BOOL(word a OR NOT sub b)", "WORD(W)", "*.example.*"});
  auto lines = set->ToStringList();
  ASSERT_EQ(lines->count, 11);
  EXPECT_STREQ(lines->items[0], "word(free offer)");
  EXPECT_STREQ(lines->items[5], "wild(*.example.*)");
  EXPECT_STREQ(lines->items[6], "REG(^a)");
  EXPECT_STREQ(lines->items[7], "reg(b$)");
  EXPECT_STREQ(lines->items[8], "BOOL(word a OR NOT sub b)");
  EXPECT_STREQ(lines->items[9], "SUB(Exact)");
  EXPECT_STREQ(lines->items[10], "sub(mixed)");
  CPatternSet again;
  CStrBuf errors;
  // Compiled with another default form on purpose: each written line names its own form, so the
  // default must not matter.
  ASSERT_EQ(again.Compile('=', *lines, errors), 0) << errors.c_str();
  auto linesAgain = again.ToStringList();
  ASSERT_EQ(linesAgain->count, lines->count);
  for (int i = 0; i < lines->count; ++i) EXPECT_STREQ(linesAgain->items[i], lines->items[i]) << i;
  EXPECT_EQ(again.MemoryUsed() > long(sizeof(CPatternSet)), true);
  CStrBuf text;
  // Eleven rules have the numbers 0 to 10, so 11 is the first that fails.
  EXPECT_EQ(set->GetRuleText(11, text), -2);
}

TEST(PatternSet, FormNames) {
  const char* names[] = {"WILD", "wild", "SUB", "sub", "WORD", "word", "CMP", "cmp", "REG", "reg", "BOOL"};
  const char codes[] = {'#', '*', '-', '_', ':', ';', '=', '~', 'R', 'r', '%'};
  for (int i = 0; i < 11; ++i) {
    EXPECT_STREQ(RuleFormName(codes[i]), names[i]);
    // Name and code convert both ways, with 'x' as the fallback that would show a name not
    // recognized. REG gives 'R' here, while a compiled REG rule reports 'r'.
    EXPECT_EQ(RuleFormCode(names[i], 'x'), codes[i]) << names[i];
  }
  EXPECT_STREQ(RuleFormName('0'), "OFF");
  EXPECT_STREQ(RuleFormName('x'), "OFF");
  EXPECT_EQ(RuleFormCode("bool", 'x'), '%');
  EXPECT_EQ(RuleFormCode("OFF", 'x'), '0');
  // The start of the text is enough, so "WORDS" is read as WORD. Mixed case as in "Word" is not a
  // name and returns the fallback; BOOL is accepted in either case.
  EXPECT_EQ(RuleFormCode("WORDS", 'x'), ':');
  EXPECT_EQ(RuleFormCode("Word", 'x'), 'x');
  EXPECT_EQ(RuleFormCode(nullptr, 'x'), 'x');

  struct Case {
    const char* line;
    const char* name;
  } cases[] = {
      {"OFF(x)", "disabled"}, {"SUB(x)", "SUB"}, {"bOoL(x)", "BOOL"}, {"a*b", "wild"},   {"a?", "wild"},
      {" a ", "word"},        {"plain", "sub"},  {"Sub(x)", "sub"},   {"WORD x", "sub"},
  };
  // Lines without a known form name are judged by shape. " a " is a word rule, but the inner blank
  // of "WORD x" is not enough, so it takes the default '_', which is named "sub".
  for (const Case& c : cases) EXPECT_STREQ(RuleFormNameOfText(c.line, '_'), c.name) << c.line;
}

TEST(PatternResult, ValuesAndTexts) {
  struct Case {
    int result;
    int value;
    const char* text;
  } cases[] = {
      {kPatternOk, 0, "done"},
      {kPatternNoMatch, 1, "no rule matched"},
      {kPatternFailed, -2, "bad rule, empty text or no such rule"},
      {-1, -1, "unknown result"},
  };
  for (const Case& c : cases) {
    // Other tests compare with the bare numbers 0, 1 and -2, so the constants must keep these
    // values. A number outside them, such as -1, still gets a text.
    EXPECT_EQ(c.result, c.value);
    EXPECT_STREQ(PatternResultText(c.result), c.text) << c.value;
  }
}

}  // namespace
}  // namespace vireloft
