/*
 * Stores one typed rule, a form code with its pattern text, and tests texts against it.
 * MatchTypedRule chooses the comparison from the code, and the remaining functions translate
 * between codes and written names. Those translations share the kForms table through FormAtStart
 * and RuleFormName, so a new form needs an entry there as well as a case in MatchTypedRule.
 */
#include "shared/base/patterns/pattern_rule.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "shared/base/text/regex.h"
#include "shared/base/text/search.h"
#include "shared/base/text/tokenize.h"

namespace vireloft {

// Hyphen and underscore are not in the set. A hex escape swallows any hex digits after it, so the
// character following one must not be 0-9 or a-f.
const char kRuleWordSeparators[] = " \r\n\t.?!\"'`\x92\xA3\x80$;:,\xAC%^*+=~#/|\\(){}[]@";

namespace {

// Null text yields an allocated empty string, so a null result means that malloc failed. The
// caller frees the copy.
char* CopyText(const char* text, int count) {
  if (text == nullptr) count = 0;
  char* copy = static_cast<char*>(std::malloc(size_t(count) + 1));
  if (copy == nullptr) return nullptr;
  if (count > 0) std::memcpy(copy, text, size_t(count));
  copy[count] = '\0';
  return copy;
}

// Compared with the text's length, not the pattern's: 1023 bytes still go through MemFind, 1024
// through MemFindFast.
constexpr int kFastSearchLength = 1024;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

// Reads count bytes from both sides, so the caller must have found the lengths equal first.
bool EqualNoCase(const char* a, const char* b, int count) {
  for (int i = 0; i < count; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

struct FormName {
  char code;
  const char* name;
};

// Written-out forms in the order their names are tried.
constexpr FormName kForms[] = {
    {kRuleWild, "WILD"}, {kRuleWildNoCase, "wild"}, {kRuleSub, "SUB"},   {kRuleSubNoCase, "sub"},
    {kRuleWord, "WORD"}, {kRuleWordNoCase, "word"}, {kRuleCmp, "CMP"},   {kRuleCmpNoCase, "cmp"},
    {kRuleReg, "REG"},   {kRuleRegNoCase, "reg"},   {kRuleBool, "BOOL"},
};

// The form whose name (followed by "(" when withBrace) starts text, or 0;
// "OFF" gives kRuleOff.
char FormAtStart(const char* text, bool withBrace) {
  if (text == nullptr) return 0;
  auto starts = [&](const char* name, bool anyCase) {
    size_t n = std::strlen(name);
    bool same = anyCase ? strncasecmp(text, name, n) == 0 : std::strncmp(text, name, n) == 0;
    // text[n] is read after the first n bytes matched, so it is at most the terminator.
    return same && (!withBrace || text[n] == '(');
  };
  for (const FormName& f : kForms) {
    // Case tells the two variants of a form apart ("WORD" and "word"), so just BOOL may ignore it;
    // "Word" matches no entry.
    if (starts(f.name, f.code == kRuleBool)) return f.code;
  }
  if (starts("OFF", false)) return kRuleOff;
  return 0;
}

}  // namespace

CPatternRule::CPatternRule(char formCode, const char* patternText)
    : CPatternRule(formCode, patternText, patternText != nullptr ? int(std::strlen(patternText)) : 0) {}

CPatternRule::CPatternRule(char formCode, const char* patternText, int patternLength)
    : code(uint8_t(formCode)) {
  SetPattern(patternText, patternLength);
}

CPatternRule::~CPatternRule() {
  std::free(pattern);
  std::free(second);
}

// The old pattern is freed before the copy is made, so text must not point into it. If the copy
// fails, the length becomes 0 to agree with the null pattern.
void CPatternRule::SetPattern(const char* text, int count) {
  std::free(pattern);
  pattern = CopyText(text, count);
  textLength = pattern != nullptr ? count : 0;
}

// Unlike SetPattern, null here leaves the field null instead of an empty string.
void CPatternRule::SetSecond(const char* text) {
  std::free(second);
  second = text != nullptr ? CopyText(text, int(std::strlen(text))) : nullptr;
}

// The wildcard and regex forms are not given count and need a terminated text; the others work on
// exactly count bytes.
int MatchTypedRule(const CPatternRule& rule, const char* text, int count) {
  if (text == nullptr) return 0;
  const char* p = rule.pattern != nullptr ? rule.pattern : "";
  const int n = rule.textLength;
  switch (char(rule.code)) {
    case kRuleWild:
      return WildcardMatch(p, text, 1);
    case kRuleWildNoCase:
      return WildcardMatch(p, text, 0);
    case kRuleSub:
      return (count >= kFastSearchLength ? MemFindFast(text, count, p, n, nullptr)
                                         : MemFind(text, count, p, n)) != nullptr;
    case kRuleSubNoCase:
      return (count >= kFastSearchLength ? MemFindFastNoCase(text, count, p, n, nullptr)
                                         : MemFindNoCase(text, count, p, n)) != nullptr;
    case kRuleWord:
    case kRuleWordNoCase:
      return FindWholeWord(text, count, p, n, rule.code == uint8_t(kRuleWord), kRuleWordSeparators) !=
             nullptr;
    case kRuleCmp:
      // The length test comes first and keeps memcmp inside both buffers; pattern "cash" fails on
      // "cash " because 4 differs from 5.
      return count == n && std::memcmp(text, p, size_t(n)) == 0;
    case kRuleCmpNoCase:
      return count == n && EqualNoCase(text, p, n);
    case kRuleReg:
    case kRuleRegNoCase: {
      // Compiled anew on each call, with nothing kept in the rule; an expression that does not
      // compile counts as no match.
      CRegex re;
      if (re.Compile(p) == nullptr) return 0;
      re.caseSensitive = rule.code == uint8_t(kRuleReg) ? 1 : 0;
      return re.Find(text) >= 0;
    }
    default:
      // Codes without a case above, such as kRuleBool, match any non-null text.
      return 1;
  }
}

const char* RuleFormName(char code) {
  for (const FormName& f : kForms) {
    if (f.code == code) return f.name;
  }
  return "OFF";
}

// The bracket is required: "word(cash)" gives kRuleWordNoCase, "word cash" gives 0.
char RuleFormOfLine(const char* line) { return FormAtStart(line, true); }

// Compares just the start of name, so "subject" yields kRuleSubNoCase and not defaultCode.
char RuleFormCode(const char* name, char defaultCode) {
  char code = FormAtStart(name, false);
  return code != 0 ? code : defaultCode;
}

// The order of tests decides: "REG(a*)" is named REG although it holds a star, "c*sh" is wild, and
// " cash " with a blank at both ends is word.
const char* RuleFormNameOfText(const char* line, char defaultCode) {
  if (line == nullptr) return RuleFormName(defaultCode);
  char code = FormAtStart(line, true);
  if (code == kRuleOff) return "disabled";
  if (code != 0) return RuleFormName(code);
  if (std::strpbrk(line, "*?") != nullptr) return "wild";
  size_t n = std::strlen(line);
  if (n > 0 && line[0] == ' ' && line[n - 1] == ' ') return "word";
  return RuleFormName(defaultCode);
}

}  // namespace vireloft
