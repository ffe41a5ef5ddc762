#pragma once

#include <memory>

#include "shared/base/containers/ptr_array.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/patterns/bool_expression.h"
#include "shared/base/patterns/multi_string_matcher.h"
#include "shared/base/patterns/pattern_rule.h"
#include "shared/base/text/regex.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// Results of Compile, Match and the rule look-ups: name, value, text.
#define VIRELOFT_PATTERN_RESULTS(X)        \
  X(kPatternOk, 0, "done")                 \
  X(kPatternNoMatch, 1, "no rule matched") \
  X(kPatternFailed, -2, "bad rule, empty text or no such rule")

enum PatternResult : int {
#define VIRELOFT_PATTERN_RESULT_ENUM(name, value, text) name = value,
  VIRELOFT_PATTERN_RESULTS(VIRELOFT_PATTERN_RESULT_ENUM)
#undef VIRELOFT_PATTERN_RESULT_ENUM
};
// The text of a result; "unknown result" for any other value.
const char* PatternResultText(int result);

// A compiled list of text rules, one per configuration line, such as
// WORD(free offer), wild(*.example.*), REG(^abc), BOOL(word a AND NOT word b)
// or a plain line whose form is decided by its shape and a default form.
// Rules are kept in four groups so that each is matched the fastest way:
// SUB/sub patterns in a substring index searched in one pass, typed rules
// (WILD wild WORD word CMP cmp), regular expressions and BOOL expressions.
//
// Rule numbers: typed rules first (in list order), then regular
// expressions, then BOOL rules, then the substring patterns. For
// enumeration (GetRuleForm, GetRulePattern, GetRuleText, ToStringList) a
// substring pattern is numbered by its position in the index; Match reports
// a substring hit as (typed + regular + BOOL rules) + the index's key, which
// GetRulePatternText takes back.
//
// Contract of the two main calls:
//  - Compile returns 0 when every line compiled, otherwise -2 (also for an
//    empty list); it adds to the rules already in the set. A failing line is
//    left out and its message, followed by ", ", is appended to the errors.
//  - Match returns 0 when a rule matched (rule number and its pattern text
//    set), 1 when none matched (number -1, pattern text emptied) and -2 for
//    a null or empty text (number -1).
// The set owns everything in it. Not thread-safe: the owner serialises use.
class CPatternSet {
 public:
  CPatternSet();
  CPatternSet(const CPatternSet&) = delete;
  CPatternSet& operator=(const CPatternSet&) = delete;
  virtual ~CPatternSet();

  // Destroys all four groups.
  void Clear();

  int Compile(char defaultCode, const CStringList& lines, CStrBuf& errors);

  // matchedRule may be null. The text is matched up to its first NUL
  // (Match) or over its length (MatchStr).
  int Match(const char* text, long* ruleIndex, CStrBuf* matchedRule);
  int MatchStr(const CStrBuf& text, long* ruleIndex, CStrBuf* matchedRule);

  long GetRuleCount() const;
  // The form code of a rule: its own code for a typed rule; 'r' for every
  // regular expression; '%' for BOOL rules; '-' or '_' (SUB or sub) for a
  // substring pattern; 0 out of range.
  char GetRuleForm(long rule) const;
  // The pattern text of a rule (a regular expression without a removed
  // leading ".*"); null out of range.
  const char* GetRulePattern(long rule) const;
  // The rule written back as form name, "(", pattern and ")" ("???" as the
  // name of a typed rule of no known form) into out; 0, or -2 out of range.
  int GetRuleText(long rule, CStrBuf& out) const;
  // The pattern alone of a rule number as Match returns it; -2 out of range.
  int GetRulePatternText(long matchedRule, CStrBuf& out) const;
  // Every rule as GetRuleText writes it.
  std::unique_ptr<CStringList> ToStringList() const;
  // An estimate of the memory the set holds, in bytes.
  long MemoryUsed() const;

  // Fields in their documented order; groups are created with their first rule.
  std::unique_ptr<CPtrArray<CRegex>> regexes;
  std::unique_ptr<CPtrArray<CBoolRule>> boolRules;
  std::unique_ptr<CPtrArray<CPatternRule>> typedRules;
  std::unique_ptr<CMultiStringMatcher> substrings;
  CStrBuf matchText;

 private:
  int CompileLine(char defaultCode, const char* line, CStrBuf& message,
                  std::unique_ptr<CBoolExpression>& compiler);
  int AddTyped(char code, const char* pattern, int count, CStrBuf& message);
  int AddSubstring(bool caseSensitive, const char* pattern, int count, CStrBuf& message);
  int AddRegex(bool caseSensitive, const char* expression, int count, CStrBuf& message);
  int AddBool(const char* expression, int count, CStrBuf& message,
              std::unique_ptr<CBoolExpression>& compiler);
  int MatchBytes(const char* text, int count, long* ruleIndex, CStrBuf* matchedRule);
  long TypedCount() const { return typedRules ? typedRules->count : 0; }
  long RegexCount() const { return regexes ? regexes->count : 0; }
  long BoolCount() const { return boolRules ? boolRules->count : 0; }
};

}  // namespace vireloft
