/*
 * Turns configuration lines into compiled rules and finds a rule that a text matches. Compile
 * hands each line to CompileLine, which picks a form and passes the bare pattern to the Add method
 * of its group. Both match calls end in MatchBytes, which searches the groups in a fixed order and
 * stops at the first hit. A rule number is an offset across the groups, so compiling more lines
 * can shift numbers that were handed out earlier.
 */
#include "shared/base/patterns/pattern_set.h"

#include <cstring>
#include <string>

namespace vireloft {

namespace {

// Messages of a line that does not compile.
constexpr char kMissingData[] = "Missing data";
constexpr char kTooManyRules[] = "Too many rules";
constexpr char kRegexMissing[] = "REGEXP() expression missing";
constexpr char kRegexInvalid[] = "REGEXP(%s) is an invalid expression";
constexpr char kBoolMissing[] = "BOOL() missing braces";
constexpr char kBoolError[] = "BOOL(%s) Error ";

bool IsKnownForm(uint8_t code) {
  switch (char(code)) {
    case kRuleWild:
    case kRuleWildNoCase:
    case kRuleSub:
    case kRuleSubNoCase:
    case kRuleWord:
    case kRuleWordNoCase:
    case kRuleCmp:
    case kRuleCmpNoCase:
    case kRuleReg:
    case kRuleRegNoCase:
    case kRuleBool:
      return true;
    default:
      return false;
  }
}

// Set replaces what out held, so one buffer can serve rule after rule. A null pattern gives empty
// parentheses.
void WriteRule(CStrBuf& out, const char* name, const char* pattern) {
  out.Set(name);
  out.AppendChar('(');
  out.Append(pattern != nullptr ? pattern : "");
  out.AppendChar(')');
}

}  // namespace

// Expands the same list as the enum, so a result added to that list gets its text here without a
// second edit.
const char* PatternResultText(int result) {
  switch (result) {
#define VIRELOFT_PATTERN_RESULT_TEXT(name, value, text) \
  case name:                                            \
    return text;
    VIRELOFT_PATTERN_RESULTS(VIRELOFT_PATTERN_RESULT_TEXT)
#undef VIRELOFT_PATTERN_RESULT_TEXT
    default:
      return "unknown result";
  }
}

CPatternSet::CPatternSet() = default;

CPatternSet::~CPatternSet() { Clear(); }

// After the resets the group pointers are null, so the counts are 0 and the next Compile starts
// new groups. Pointers obtained from GetRulePattern do not survive this call.
void CPatternSet::Clear() {
  if (regexes) regexes->DeleteAll();
  if (boolRules) boolRules->DeleteAll();
  if (typedRules) typedRules->DeleteAll();
  regexes.reset();
  boolRules.reset();
  typedRules.reset();
  substrings.reset();
  matchText.Empty();
}

// One bad line makes the result -2, yet the good lines stay: "WORD(a)" and "WORD()" leave one rule
// in the set and "Missing data, " in errors. Messages are added after whatever errors already
// holds. A null item counts as an empty line and fails the same way.
int CPatternSet::Compile(char defaultCode, const CStringList& lines, CStrBuf& errors) {
  if (lines.count == 0) return kPatternFailed;
  int result = kPatternOk;
  std::unique_ptr<CBoolExpression> compiler;  // one for all BOOL rules of this call
  for (int i = 0; i < lines.count; ++i) {
    CStrBuf message;
    int r = CompileLine(defaultCode, lines.items[i] != nullptr ? lines.items[i] : "", message, compiler);
    if (r != kPatternOk) result = r;
    if (!message.IsEmpty()) {
      errors.Append(message);
      errors.Append(", ");
    }
  }
  return result;
}

int CPatternSet::CompileLine(char defaultCode, const char* line, CStrBuf& message,
                             std::unique_ptr<CBoolExpression>& compiler) {
  const int n = int(std::strlen(line));
  // A line that begins like "WORD(" but lacks the final ')' is not a written-out rule; its whole
  // text goes on to the implicit forms below. The test of n keeps the index off an empty line.
  const char form = n > 0 && line[n - 1] == ')' ? RuleFormOfLine(line) : 0;
  if (form != 0) {
    // Written out: the pattern lies between "NAME(" and the final ')'.
    const int prefix = form == kRuleOff ? 4 : int(std::strlen(RuleFormName(form))) + 1;
    const char* inner = line + prefix;
    // For "WORD(free offer)" n is 16 and prefix is 5, so count is 10. The pattern is not
    // terminated at its end, hence the count passed along with it.
    const int count = n - prefix - 1;
    switch (form) {
      // A switched-off line succeeds without adding a rule, so rule numbers need not follow line
      // positions.
      case kRuleOff:
        return kPatternOk;
      case kRuleReg:
      case kRuleRegNoCase:
        return AddRegex(form == kRuleReg, inner, count, message);
      case kRuleBool:
        return AddBool(inner, count, message, compiler);
      case kRuleSub:
      case kRuleSubNoCase:
        return AddSubstring(form == kRuleSub, inner, count, message);
      default:
        return AddTyped(form, inner, count, message);
    }
  }
  // Implicit forms are decided on the whole line.
  if (std::strpbrk(line, "*?") != nullptr) return AddTyped(kRuleWildNoCase, line, n, message);
  // The blanks only select the form and are stripped: " free " has n 6, from 1 and to 5, which
  // gives the word "free". A line of blanks alone ends with from equal to to and fails as missing
  // data. The wildcard test comes first, so " a* " becomes a wild rule with its blanks kept.
  if (n > 0 && line[0] == ' ' && line[n - 1] == ' ') {
    int from = 0;
    int to = n;
    while (from < to && line[from] == ' ') ++from;
    while (to > from && line[to - 1] == ' ') --to;
    return AddTyped(kRuleWordNoCase, line + from, to - from, message);
  }
  // Substring defaults must go to the index, not to the typed rules; any other default code
  // becomes a typed rule with that code.
  if (defaultCode == kRuleSub || defaultCode == kRuleSubNoCase) {
    return AddSubstring(defaultCode == kRuleSub, line, n, message);
  }
  return AddTyped(defaultCode, line, n, message);
}

int CPatternSet::AddTyped(char code, const char* pattern, int count, CStrBuf& message) {
  if (count <= 0) {
    message.Set(kMissingData);
    return kPatternFailed;
  }
  // Created only once a pattern is known to be usable, so a failed line leaves no empty group
  // behind.
  if (!typedRules) typedRules = std::make_unique<CPtrArray<CPatternRule>>();
  typedRules->InsertAt(-1, std::make_unique<CPatternRule>(code, pattern, count));
  return kPatternOk;
}

int CPatternSet::AddSubstring(bool caseSensitive, const char* pattern, int count, CStrBuf& message) {
  if (count <= 0) {
    message.Set(kMissingData);
    return kPatternFailed;
  }
  if (!substrings) substrings = std::make_unique<CMultiStringMatcher>();
  // Add takes a text without a length, so the pattern is first copied out of the line, where a ')'
  // may follow it.
  std::string text(pattern, size_t(count));
  if (substrings->Add(text.c_str(), caseSensitive) != 0) {
    message.Set(kTooManyRules);
    return kPatternFailed;
  }
  return kPatternOk;
}

int CPatternSet::AddRegex(bool caseSensitive, const char* expression, int count, CStrBuf& message) {
  if (count <= 0) {
    message.Set(kRegexMissing);
    return kPatternFailed;
  }
  std::string written(expression, size_t(count));
  // Find searches the whole text, so one leading ".*" adds nothing to a match and is dropped:
  // ".*abc" compiles as "abc". The error message still quotes the expression as written.
  std::string text = written.compare(0, 2, ".*") == 0 ? written.substr(2) : written;
  auto re = std::make_unique<CRegex>();
  if (re->Compile(text.c_str()) == nullptr) {
    message.Format(kRegexInvalid, written.c_str());
    return kPatternFailed;
  }
  // GetRuleText reads this flag back to choose between "REG" and "reg".
  re->caseSensitive = caseSensitive ? 1 : 0;
  if (!regexes) regexes = std::make_unique<CPtrArray<CRegex>>();
  regexes->InsertAt(-1, std::move(re));
  return kPatternOk;
}

int CPatternSet::AddBool(const char* expression, int count, CStrBuf& message,
                         std::unique_ptr<CBoolExpression>& compiler) {
  if (count <= 0) {
    message.Set(kBoolMissing);
    return kPatternFailed;
  }
  // Created by the first BOOL line and then reused, so the rule names are registered once for each
  // Compile call that needs them.
  if (!compiler) {
    compiler = std::make_unique<CBoolExpression>();
    AddPatternRuleNames(*compiler);
  }
  std::string text(expression, size_t(count));
  auto rule = std::make_unique<CBoolRule>();
  int r = compiler->Parse(text.c_str(), rule.get(), 0, true, ' ', ' ');
  if (r != kBoolOk) {
    message.Format(kBoolError, text.c_str());
    message.Append(BoolResultText(r));
    return kPatternFailed;
  }
  // The source text is kept beside the parsed form because look-ups and Match report it as the
  // rule's pattern. The rule joins the group only after a successful parse; on failure the
  // unique_ptr frees it.
  rule->expression.Assign(count, expression);
  if (!boolRules) boolRules = std::make_unique<CPtrArray<CBoolRule>>();
  boolRules->InsertAt(-1, std::move(rule));
  return kPatternOk;
}

int CPatternSet::Match(const char* text, long* ruleIndex, CStrBuf* matchedRule) {
  return MatchBytes(text, text != nullptr ? int(std::strlen(text)) : 0, ruleIndex, matchedRule);
}

int CPatternSet::MatchStr(const CStrBuf& text, long* ruleIndex, CStrBuf* matchedRule) {
  return MatchBytes(text.data, text.length, ruleIndex, matchedRule);
}

// The first hit wins, not the lowest rule number: a substring hit is returned even when typed rule
// 0 would match too. A null or empty text returns before matchedRule is touched, so the caller's
// old text stays in it.
int CPatternSet::MatchBytes(const char* text, int count, long* ruleIndex, CStrBuf* matchedRule) {
  if (ruleIndex != nullptr) *ruleIndex = -1;
  if (text == nullptr || count <= 0) return kPatternFailed;
  // The groups search the set's own copy, which stays in matchText after a hit and is emptied when
  // nothing matches. This is also why two matches on one set must not overlap.
  matchText.Assign(count, text);
  const char* subject = matchText.c_str();
  auto hit = [&](long index, const char* pattern) {
    if (ruleIndex != nullptr) *ruleIndex = index;
    if (matchedRule != nullptr) matchedRule->Set(pattern);
    return kPatternOk;
  };

  if (substrings) {
    uint32_t key = 0;
    int start = 0;
    if (const char* p = substrings->Find(subject, count, &start, &key)) {
      // With 3 typed rules, 1 regular expression and 2 BOOL rules, key 5 is reported as 11. The
      // key need not equal the pattern's position, so resolve this number with GetRulePatternText,
      // not with GetRulePattern.
      return hit(TypedCount() + RegexCount() + BoolCount() + long(key), p);
    }
  }
  for (long i = 0; i < TypedCount(); ++i) {
    const CPatternRule* rule = typedRules->GetAt(int(i));
    if (MatchTypedRule(*rule, subject, count)) return hit(i, rule->pattern);
  }
  for (long i = 0; i < RegexCount(); ++i) {
    CRegex* re = regexes->GetAt(int(i));
    // Zero is a hit at the start of the text; only a negative result means no match.
    if (re->Find(subject) >= 0) return hit(TypedCount() + i, re->patternText.c_str());
  }
  for (long i = 0; i < BoolCount(); ++i) {
    CBoolRule* rule = boolRules->GetAt(int(i));
    if (rule->Evaluate(subject, count)) return hit(TypedCount() + RegexCount() + i, rule->expression.c_str());
  }
  if (matchedRule != nullptr) matchedRule->Empty();
  matchText.Empty();
  return kPatternNoMatch;
}

long CPatternSet::GetRuleCount() const {
  return TypedCount() + RegexCount() + BoolCount() + (substrings ? substrings->GetPatternCount() : 0);
}

// Walks the groups in numbering order, subtracting each size passed. With 3 typed rules, 1 regular
// expression and 2 BOOL rules, rule 5 becomes 2, then 1, which is the second BOOL rule.
// GetRulePattern and GetRuleText repeat this walk, so a change of group order must be made in all
// of them and in MatchBytes.
char CPatternSet::GetRuleForm(long rule) const {
  if (rule < 0) return 0;
  if (rule < TypedCount()) return char(typedRules->GetAt(int(rule))->code);
  rule -= TypedCount();
  if (rule < RegexCount()) return kRuleRegNoCase;
  rule -= RegexCount();
  if (rule < BoolCount()) return kRuleBool;
  rule -= BoolCount();
  if (substrings && rule < substrings->GetPatternCount()) {
    return substrings->IsNoCasePosition(int(rule)) ? kRuleSubNoCase : kRuleSub;
  }
  return 0;
}

const char* CPatternSet::GetRulePattern(long rule) const {
  if (rule < 0) return nullptr;
  if (rule < TypedCount()) return typedRules->GetAt(int(rule))->pattern;
  rule -= TypedCount();
  if (rule < RegexCount()) return regexes->GetAt(int(rule))->patternText.c_str();
  rule -= RegexCount();
  if (rule < BoolCount()) return boolRules->GetAt(int(rule))->expression.c_str();
  rule -= BoolCount();
  if (substrings && rule < substrings->GetPatternCount()) return substrings->GetPattern(int(rule));
  return nullptr;
}

int CPatternSet::GetRuleText(long rule, CStrBuf& out) const {
  if (rule < 0) return kPatternFailed;
  if (rule < TypedCount()) {
    const CPatternRule* r = typedRules->GetAt(int(rule));
    WriteRule(out, IsKnownForm(r->code) ? RuleFormName(char(r->code)) : "???", r->pattern);
    return kPatternOk;
  }
  rule -= TypedCount();
  if (rule < RegexCount()) {
    const CRegex* re = regexes->GetAt(int(rule));
    WriteRule(out, re->caseSensitive ? "REG" : "reg", re->patternText.c_str());
    return kPatternOk;
  }
  rule -= RegexCount();
  if (rule < BoolCount()) {
    WriteRule(out, "BOOL", boolRules->GetAt(int(rule))->expression.c_str());
    return kPatternOk;
  }
  rule -= BoolCount();
  if (substrings && rule < substrings->GetPatternCount()) {
    WriteRule(out, substrings->IsNoCasePosition(int(rule)) ? "sub" : "SUB",
              substrings->GetPattern(int(rule)));
    return kPatternOk;
  }
  return kPatternFailed;
}

int CPatternSet::GetRulePatternText(long matchedRule, CStrBuf& out) const {
  const long others = TypedCount() + RegexCount() + BoolCount();
  const char* pattern = nullptr;
  if (matchedRule >= 0 && matchedRule < others) {
    pattern = GetRulePattern(matchedRule);
  } else if (matchedRule >= others && substrings && matchedRule - others <= long(UINT32_MAX)) {
    // The bound checked above keeps this cast exact; with a 64-bit long, a key of 4294967296 would
    // otherwise wrap to 0 and name another pattern.
    pattern = substrings->GetPatternByKey(uint32_t(matchedRule - others));
  }
  if (pattern == nullptr) return kPatternFailed;
  out.Set(pattern);
  return kPatternOk;
}

std::unique_ptr<CStringList> CPatternSet::ToStringList() const {
  const long count = GetRuleCount();
  // An empty set asks for room for 4 entries instead of passing 0.
  auto list = std::make_unique<CStringList>(int(count > 0 ? count : 4));
  CStrBuf text;
  for (long i = 0; i < count; ++i) {
    if (GetRuleText(i, text) == 0) list->AddCopy(text.c_str());
  }
  return list;
}

long CPatternSet::MemoryUsed() const {
  long total = long(sizeof(CPatternSet));
  for (long i = 0; i < TypedCount(); ++i) {
    const CPatternRule* r = typedRules->GetAt(int(i));
    total += r->textLength + (r->second != nullptr ? long(std::strlen(r->second)) : 0) +
             long(sizeof(CPatternRule));
  }
  for (long i = 0; i < RegexCount(); ++i) total += regexes->GetAt(int(i))->patternText.capacity;
  for (long i = 0; i < BoolCount(); ++i) {
    total += boolRules->GetAt(int(i))->expression.length + long(sizeof(CBoolRule));
  }
  if (substrings) total += substrings->MemoryUsed();
  // The size of the set object already includes matchText itself, so only its buffer is added
  // here.
  return total + matchText.capacity;
}

}  // namespace vireloft
