#pragma once

#include <cstdint>

namespace vireloft {

// Form codes of the pattern rules, one byte each.
enum : char {
  kRuleWild = '#',        // WILD: whole text, wildcard, case-sensitive
  kRuleWildNoCase = '*',  // wild
  kRuleSub = '-',         // SUB: substring, case-sensitive
  kRuleSubNoCase = '_',   // sub
  kRuleWord = ':',        // WORD: whole word, case-sensitive
  kRuleWordNoCase = ';',  // word
  kRuleCmp = '=',         // CMP: whole text equal
  kRuleCmpNoCase = '~',   // cmp
  kRuleReg = 'R',         // REG: regular expression, case-sensitive
  kRuleRegNoCase = 'r',   // reg (literal runs only)
  kRuleBool = '%',        // BOOL expression
  kRuleOff = '0',         // OFF: not compiled
};

// Bytes that bound a word for WORD and word rules.
extern const char kRuleWordSeparators[];

// One typed rule of a pattern set, and the token of a compiled BOOL
// expression (code then an operator, '(' or a form code). Owns its two texts
// (malloc'ed). Not thread-safe.
class CPatternRule {
 public:
  CPatternRule() = default;
  CPatternRule(char formCode, const char* patternText);
  CPatternRule(char formCode, const char* patternText, int patternLength);
  CPatternRule(const CPatternRule&) = delete;
  CPatternRule& operator=(const CPatternRule&) = delete;
  virtual ~CPatternRule();

  void SetPattern(const char* text, int count);
  void SetSecond(const char* text);

  uint8_t code = 0;
  int32_t value = 0;        // 0 for typed rules
  char* pattern = nullptr;  // never null after construction with a text
  char* second = nullptr;   // second text of expression operands
  int64_t number = 0;       // numeric value (or time) of expression operands
  int32_t textLength = 0;   // length of pattern
};

// 1 when the text (count bytes) matches the rule by its form, else 0:
// WILD/wild WildcardMatch, SUB/sub a substring search (skip-table search
// for texts of 1024 bytes or more), WORD/word FindWholeWord, CMP/cmp
// equality, REG/reg a regular-expression search. BOOL, OFF and codes of no
// form match every text.
int MatchTypedRule(const CPatternRule& rule, const char* text, int count);

// The form code of a written-out rule line: the form whose name and "("
// start the line (names compared exactly, except "BOOL(" in any case; "OFF("
// gives '0'); 0 when the line starts with none.
char RuleFormOfLine(const char* line);

// "WILD" "wild" "SUB" "sub" "WORD" "word" "CMP" "cmp" "REG" "reg" "BOOL" by
// code; "OFF" for any other code.
const char* RuleFormName(char code);
// The code of the form whose name starts name (exact case, except "BOOL" in
// any case; "OFF" gives '0'); defaultCode for anything else.
char RuleFormCode(const char* name, char defaultCode);
// The name of the form a rule line is written in: the form whose name and
// "(" start the line ("disabled" for "OFF("); for a line in no form, "wild"
// when it holds '*' or '?', "word" when it starts and ends with a blank, else
// the name of defaultCode.
const char* RuleFormNameOfText(const char* line, char defaultCode);

}  // namespace vireloft
