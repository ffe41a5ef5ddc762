#include "shared/base/text/regex.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vireloft {
namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// The POSIX engine, for comparison.
class PosixRegex {
 public:
  explicit PosixRegex(const std::string& pattern, bool ignoreCase = false) {
    ok_ = regcomp(&re_, pattern.c_str(), REG_EXTENDED | (ignoreCase ? REG_ICASE : 0)) == 0;
  }
  ~PosixRegex() {
    if (ok_) regfree(&re_);
  }
  PosixRegex(const PosixRegex&) = delete;
  PosixRegex& operator=(const PosixRegex&) = delete;
  bool ok() const { return ok_; }
  int Find(const std::string& subject) {
    regmatch_t m[1];
    if (regexec(&re_, subject.c_str(), 1, m, 0) != 0) return -1;
    return int(m[0].rm_so);
  }

 private:
  regex_t re_{};
  bool ok_ = false;
};

int FindIn(const char* pattern, const char* subject, int caseSensitive = 1) {
  CRegex re;
  if (re.Compile(pattern) == nullptr) return -2;
  re.caseSensitive = caseSensitive;
  return re.Find(subject);
}

TEST(Regex, FindTable) {
  struct Case {
    const char* pattern;
    const char* subject;
    int caseSensitive;
    int offset;
    const char* match;  // group 0, or null
  };
  const Case cases[] = {
      {"abc", "xxabcxx", 1, 2, "abc"},
      {"abc", "xxABCxx", 1, -1, nullptr},
      {"abc", "xxABCxx", 0, 2, "ABC"},
      // the quantifier binds to the last byte of a literal run
      {"ab*", "xabbbc", 1, 1, "abbb"},
      {"ab*", "xac", 1, 1, "a"},
      {"ab+", "xac", 1, -1, nullptr},
      {"colou?r", "my color", 1, 3, "color"},
      {"colou?r", "my colour", 1, 3, "colour"},
      {"a.c", "abc", 1, 0, "abc"},
      {"a.c", "ac", 1, -1, nullptr},
      {"^ab", "ab", 1, 0, "ab"},
      {"^ab", "cab", 1, -1, nullptr},
      {"ab$", "abab", 1, 2, "ab"},
      {"ab$", "abx", 1, -1, nullptr},
      {"^$", "", 1, 0, ""},
      {"x*", "", 1, 0, ""},
      {"(ab)+c", "ababababc", 1, 0, "ababababc"},
      {"(a|b)*c", "zzabbac", 1, 2, "abbac"},
      {"cat|dog", "hotdog", 1, 3, "dog"},
      {"[0-9]+", "abc 123 def", 1, 4, "123"},
      {"[^a-z]+", "abc123def", 1, 3, "123"},
      {"[]x]+", "a]x]b", 1, 1, "]x]"},
      {"[-x]+", "a-x-b", 1, 1, "-x-"},
      {"[a-]+", "b-a-c", 1, 1, "-a-"},
      {"[^]a]", "]ab", 1, 2, "b"},
      {"a\\.b", "axb a.b", 1, 4, "a.b"},
      {"\\(x\\)", "f(x)", 1, 1, "(x)"},
      {"a{2}", "aa a{2}", 1, 3, "a{2}"},  // braces are ordinary bytes
      {"(a|ab)(c|bcd)", "abcd", 1, 0, "abcd"},
      {"v[jl1]agra", "Buy VLAGRA now", 0, -1, nullptr},  // the set compares exactly
      {"v[jlJL1]agra", "Buy VLAGRA now", 0, 4, "VLAGRA"},
      // sets stay exact in the case-insensitive mode
      {"[A-Z]+", "abc DEF", 0, 4, "DEF"},
      // STAR counts its operand exactly even in the case-insensitive mode
      {"xa*", "XAAa", 0, 0, "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.subject);
    CRegex re;
    ASSERT_NE(re.Compile(c.pattern), nullptr);
    re.caseSensitive = c.caseSensitive;
    int offset = re.Find(c.subject);
    EXPECT_EQ(offset, c.offset);
    if (c.match != nullptr)
      EXPECT_STREQ(re.MatchText(), c.match);
    else
      EXPECT_EQ(re.MatchText(), nullptr);
  }
}

TEST(Regex, CaseInsensitiveLiteralsAndHints) {
  // start byte and must-string are searched ignoring case too
  EXPECT_EQ(FindIn("v[jl1]agra", "cheap Vlagra here", 0), 6);
  EXPECT_EQ(FindIn("v[jl1]agra", "cheap Vlagra here", 1), -1);
  EXPECT_EQ(FindIn("x*hello", "say HELLO", 0), 4);
  EXPECT_EQ(FindIn("x*hello", "say HELLO", 1), -1);
  EXPECT_EQ(FindIn("[0-9]*stock alert", "BIG STOCK ALERT", 0), 4);
}

TEST(Regex, SyntaxErrors) {
  const char* bad[] = {
      "a**",
      "a+*",
      "a?+",
      "(a*)*",
      "(a|)+",
      "()*",
      "(a",
      "a)",
      "a\\",
      "[abc",
      "[z-a]",
      "*a",
      "+a",
      "?a",
      "a|*b",
      "(*a)",
      "((((((((((a))))))))))",  // ten groups
  };
  for (const char* pattern : bad) {
    SCOPED_TRACE(pattern);
    CRegex re;
    EXPECT_EQ(re.Compile(pattern), nullptr);
    EXPECT_EQ(re.compiled, 0);
    EXPECT_EQ(re.Find("aaaa"), -1);
  }
  CRegex nine;
  ASSERT_NE(nine.Compile("(((((((((a)))))))))"), nullptr);
  EXPECT_EQ(nine.Find("xa"), 1);
  HeapText all(nine.Substitute("\\1\\9"));
  EXPECT_STREQ(all.get(), "aa");
}

TEST(Regex, FailedCompileDropsTheOldProgram) {
  CRegex re;
  ASSERT_NE(re.Compile("abc"), nullptr);
  EXPECT_EQ(re.Find("abc"), 0);
  EXPECT_EQ(re.Compile("(abc"), nullptr);
  EXPECT_EQ(re.Find("abc"), -1);
  EXPECT_STREQ(re.patternText.c_str(), "(abc");
  EXPECT_EQ(re.Compile(nullptr), nullptr);
  EXPECT_EQ(re.Find(nullptr), -1);
  CRegex fresh;
  EXPECT_EQ(fresh.Find("abc"), -1);
}

TEST(Regex, AnchorsAndHints) {
  CRegex re;
  ASSERT_NE(re.Compile("^ab"), nullptr);
  EXPECT_EQ(re.anchored, 1);
  ASSERT_NE(re.Compile("hello"), nullptr);
  EXPECT_EQ(re.startByte, 'h');
  ASSERT_NE(re.Compile("a*xyz[0-9]q"), nullptr);
  ASSERT_NE(re.mustString, nullptr);
  EXPECT_STREQ(re.mustString, "xyz");
  EXPECT_EQ(re.mustLength, 3);
  ASSERT_NE(re.Compile("ab|cd"), nullptr);
  EXPECT_EQ(re.startByte, 0);
  EXPECT_EQ(re.mustString, nullptr);

  // '^' keeps meaning the start of the text when the search starts later
  ASSERT_NE(re.Compile("^a"), nullptr);
  EXPECT_EQ(re.FindFrom("aaa", 0), 0);
  EXPECT_EQ(re.FindFrom("aaa", 1), -1);
  ASSERT_NE(re.Compile("b|^a"), nullptr);
  EXPECT_EQ(re.FindFrom("aab", 1), 2);
  ASSERT_NE(re.Compile("a$"), nullptr);
  EXPECT_EQ(re.FindFrom("aba", 1), 2);
}

TEST(Regex, SubstituteExpandsGroups) {
  CRegex re;
  ASSERT_NE(re.Compile("(b+)c"), nullptr);
  EXPECT_EQ(re.Find("abbcd"), 1);
  HeapText out(re.Substitute("[&] \\1"));
  EXPECT_STREQ(out.get(), "[bbc] bb");

  struct Case {
    const char* replacement;
    const char* result;
  };
  const Case cases[] = {
      {"", ""},         {"\\0", "bbc"}, {"\\\\&", "\\bbc"},
      {"\\&", "&"},     {"\\2", ""},  // a group that took no part
      {"x\\q", "x\\q"},               // other escapes are copied
      {"\\", "\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replacement);
    HeapText text(re.Substitute(c.replacement));
    EXPECT_STREQ(text.get(), c.result);
  }
  EXPECT_EQ(re.Substitute(nullptr), nullptr);

  // an empty group contributes nothing; no match gives null
  ASSERT_NE(re.Compile("a(x?)b"), nullptr);
  EXPECT_EQ(re.Find("ab"), 0);
  HeapText empty(re.Substitute("<\\1>"));
  EXPECT_STREQ(empty.get(), "<>");
  EXPECT_EQ(re.Find("zz"), -1);
  EXPECT_EQ(re.Substitute("&"), nullptr);
}

TEST(Regex, GroupsTakeTheLastIteration) {
  CRegex re;
  ASSERT_NE(re.Compile("(a|b)+"), nullptr);
  EXPECT_EQ(re.Find("xabba"), 1);
  HeapText out(re.Substitute("\\1"));
  EXPECT_STREQ(out.get(), "a");
}

// Programs address their nodes with 16-bit offsets: one that would not fit
// is refused rather than wrapped.
TEST(Regex, ProgramSizeLimit) {
  // a single literal run costs its length + 10 bytes (BRANCH, EXACTLY, NUL, END)
  std::string fits(CRegex::kMaxProgramSize - 10, 'k');
  CRegex re;
  ASSERT_NE(re.Compile(fits.c_str()), nullptr);
  EXPECT_EQ(re.Find(("xx" + fits).c_str()), 2);
  std::string tooBig = fits + "k";
  EXPECT_EQ(re.Compile(tooBig.c_str()), nullptr);
  EXPECT_EQ(re.Find(("xx" + tooBig).c_str()), -1);

  // long jumps across a big program still land where they should
  std::string half(30000, 'b');
  std::string looped = "(a|" + half + ")+c";
  ASSERT_NE(re.Compile(looped.c_str()), nullptr);
  EXPECT_EQ(re.Find(("zz" + half + "a" + half + "c").c_str()), 2);
  EXPECT_EQ(re.Find(("zz" + half.substr(0, 100) + "c").c_str()), -1);
  std::string huge = "(a|" + half + "|" + half + "|" + half + ")";
  EXPECT_EQ(re.Compile(huge.c_str()), nullptr);
}

// A loop built of branches recurses per repetition; a subject long enough to
// exhaust the stack gives "no match" instead.
TEST(Regex, DeepRecursionGivesNoMatch) {
  std::string subject(200000, 'a');
  CRegex re;
  ASSERT_NE(re.Compile("(a|b)+$"), nullptr);
  EXPECT_EQ(re.Find(subject.c_str()), -1);
  // a short one still matches
  EXPECT_EQ(re.Find("xxab"), 2);
  // simple operands loop without recursion and are not limited
  ASSERT_NE(re.Compile("[ab]+$"), nullptr);
  EXPECT_EQ(re.Find(subject.c_str()), 0);
}

// Backtracking over nested choices can take exponential time; a Find that
// runs out of steps reports no match instead of hanging.
TEST(Regex, RunawayBacktrackingGivesNoMatch) {
  CRegex re;
  ASSERT_NE(re.Compile("(.|b)+c"), nullptr);
  EXPECT_EQ(re.Find(std::string(60, 'b').c_str()), -1);
  EXPECT_EQ(re.Find("abbbc"), 0);
  EXPECT_STREQ(re.MatchText(), "abbbc");
}

// Differences from POSIX extended expressions, by design:
//  - '*' or '+' on an operand that may match the empty string, and a
//    quantifier right after another, are errors ("(a*)*", "a**");
//  - braces are ordinary bytes, there are no intervals or [:classes:];
//  - '\' before any byte makes it literal;
//  - the match is the first one the backtracking finds, not the longest
//    (the start offset is the same, so only starts are compared);
//  - the case-insensitive mode folds literal runs only, not sets.
TEST(Regex, AgreesWithPosixOnCorpus) {
  const char* patterns[] = {
      "abc",
      "a|b|c",
      "ab*c",
      "ab+c",
      "ab?c",
      "a.c",
      "^abc",
      "abc$",
      "^a.*c$",
      "(ab)+",
      "(ab)*c",
      "(a|b)+c",
      "(a|bc)?d",
      "[abc]+",
      "[^abc]+",
      "[a-c]x",
      "[]a]",
      "[^]a]b",
      "[a-]c",
      "x(y(z))",
      "((a)|b)+",
      "a(b|c)*d",
      "cat|dog|bird",
      "^(cat|dog)$",
      "(^a|b)c",
      "a$|^b",
      ".*x",
      ".+x",
      "x.*y.*z",
      "[0-9]+\\.[0-9]+",
      "\\$[0-9]+",
      "(free|cheap) (pills|loans)",
      "w+w",
      "(aa|a)a",
      "[a-z]+@[a-z]+\\.(com|net)",
      "(s|\\$)tock",
      "b[aeiou]+t",
      "^$",
      "(x|y|)z",
      "q?",
      "(ab|a)(bc|c)",
      "a[bc]*d",
      "[.]x",
      "(a+|b+)c",
      "z?z?z?zzz",
  };
  const char* subjects[] = {
      "",    "abc",    "xabcx",     "ac",          "abbbbc",   "aabcc",      "bc",
      "cat", "hotdog", "a bird",    "ababab",      "abd",      "bcd",        "d",
      "]a",  "-c",     "xyz",       "3.14 and 2",  "$100",     "free loans", "cheap pills!",
      "www", "aaa",    "me@ex.com", "stock $tock", "bat beet", "abdxbcccd",  "zz zzz",
      "a.x", "bbbbc",  "xxy yyz",   "ba",          "q",        "abbc",       "ca",
  };
  int compared = 0;
  for (const char* pattern : patterns) {
    PosixRegex posix(pattern);
    ASSERT_TRUE(posix.ok()) << pattern;
    CRegex re;
    ASSERT_NE(re.Compile(pattern), nullptr) << pattern;
    for (const char* subject : subjects) {
      EXPECT_EQ(re.Find(subject), posix.Find(subject)) << pattern << " / " << subject;
      compared++;
    }
  }
  EXPECT_GT(compared, 0);
}

// Random small expressions over a three-letter alphabet against random
// subjects: same verdict and start as POSIX wherever both accept the pattern.
// Without sets or quantified single letters (which compare exactly), the
// case-insensitive mode agrees with REG_ICASE as well.
void CompareRandomExpressions(bool ignoreCase) {
  std::mt19937 rng(ignoreCase ? 777 : 12345);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  std::function<std::string(int)> expr;
  std::function<std::string(int)> atom = [&](int depth) -> std::string {
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0:
        return ignoreCase ? "(a)" : "a";
      case 1:
        return ignoreCase ? "(B)" : "b";
      case 2:
        return ignoreCase ? "(cA)" : "c";
      case 3:
        return ".";
      case 4:
        return ignoreCase ? "(Ab)" : pick(2) ? "[ab]" : "[^a]";
      case 5:
        return ignoreCase ? "(bC)" : pick(2) ? "[a-b]" : "ab";
      case 6:
        return pick(4) == 0 ? "^" : pick(3) == 0 ? "$" : ignoreCase ? "(C)" : "c";
      default:
        return "(" + expr(depth - 1) + ")";
    }
  };
  expr = [&](int depth) {
    std::string out;
    int branches = 1 + (pick(3) == 0);
    for (int b = 0; b < branches; b++) {
      if (b > 0) out += "|";
      int pieces = 1 + pick(3);
      for (int p = 0; p < pieces; p++) {
        out += atom(depth);
        int q = pick(6);
        if (q == 0)
          out += "*";
        else if (q == 1)
          out += "+";
        else if (q == 2)
          out += "?";
      }
    }
    return out;
  };
  int compared = 0;
  for (int i = 0; i < 3000; i++) {
    std::string pattern = expr(2);
    CRegex re;
    if (re.Compile(pattern.c_str()) == nullptr) continue;  // our stricter syntax
    re.caseSensitive = ignoreCase ? 0 : 1;
    PosixRegex posix(pattern, ignoreCase);
    if (!posix.ok()) continue;
    for (int s = 0; s < 8; s++) {
      std::string subject;
      int len = pick(9);
      for (int k = 0; k < len; k++) subject += char((ignoreCase && pick(2) ? 'A' : 'a') + pick(4));
      ASSERT_EQ(re.Find(subject.c_str()), posix.Find(subject)) << pattern << " / " << subject;
      compared++;
    }
  }
  EXPECT_GT(compared, 5000);
}

TEST(Regex, AgreesWithPosixOnRandomExpressions) { CompareRandomExpressions(false); }
TEST(Regex, AgreesWithPosixIgnoringCaseOnRandomExpressions) { CompareRandomExpressions(true); }

}  // namespace
}  // namespace vireloft
