#pragma once

#include <cstdint>
#include <string>

#include "shared/base/containers/ptr_array.h"
#include "shared/base/patterns/pattern_rule.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// Operator codes of BOOL expressions; operands carry a rule form code.
enum : char {
  kBoolAnd = '&',
  kBoolOr = '|',
  kBoolNot = '!',
  kBoolOpen = '(',
};

// Results of CBoolExpression::Parse.
enum : int {
  kBoolOk = 0,
  kBoolUnknown = -1,
  kBoolNotImplemented = -2,
  kBoolBadFormat = -4,
  kBoolMissingOperator = -5,
  kBoolMissingOperand = -6,
  kBoolMismatchedBrace = -7,
  kBoolRecursionOverflow = -8,
  kBoolOpenBrace = -9,
  kBoolCloseBrace = -10,
  kBoolEnd = -11,
  kBoolBadCondition = -12,
  kBoolBadField = -13,
};

// The reason text of a Parse result ("unspecified" for codes not listed).
const char* BoolResultText(int code);

// One operator or operand form a compiler knows. Value kinds: '0' no value,
// 'V' a number, 'S' a string, 'K' a key and a value, 'D' a date; 0 (the
// pattern rule forms) reads a text value.
struct SBoolName {
  uint8_t code = 0;
  uint8_t valueKind = 0;
  uint16_t index = 0;
  std::string name;
};

// A compiled expression: tokens (CPatternRule, owned) in postfix order, or
// in prefix order after a syntax-1 compile, evaluated against texts with a
// value stack. Not thread-safe: Evaluate uses the rule's own stack.
class CBoolRule {
 public:
  CBoolRule();
  CBoolRule(const CBoolRule&) = delete;
  CBoolRule& operator=(const CBoolRule&) = delete;
  virtual ~CBoolRule();

  // 1 when the expression is true for the text, else 0. Operands match by
  // MatchTypedRule.
  int Evaluate(const char* text);
  int Evaluate(const char* text, int count);
  // Destroys the tokens.
  void Clear();

  int32_t postfix = 1;
  CPtrArray<CPatternRule> tokens;
  CIntArray values{2};
  CStrBuf expression;  // the rule's source text, kept by the owner
};

// Compiles expression texts into CBoolRule token lists. Names of operators
// and operand forms are registered first and looked up ignoring ASCII case
// (the first registered of two names that differ only in case wins).
//
// Syntax 0 (infix words, what pattern rules use): AND, OR and NOT with equal
// precedence applied left to right; NOT binds to what follows and does not
// join a preceding operand; a form name takes the next token as its value
// and is joined to a directly preceding operand by the default operator
// (AND); any other token is a bare operand (a case-insensitive wildcard when
// it holds '*' or '?', else an exact comparison with the whole text) that is
// not joined, so of two bare operands in a row only the later decides.
// Syntax 1 is prefix notation, syntax 3 a token-reader form; 2 and 4 are
// not available here. The compiler keeps state while parsing: one thread.
class CBoolExpression {
 public:
  static constexpr int kMaxGroupDepth = 12;  // syntax 3

  CBoolExpression();
  CBoolExpression(const CBoolExpression&) = delete;
  CBoolExpression& operator=(const CBoolExpression&) = delete;
  virtual ~CBoolExpression();

  // Syntax 4 belongs to subclasses; here it is not implemented (-2).
  virtual int ParseSyntax4(const char* expressionText, CBoolRule* rule);

  void AddOperator(char code, const char* name);
  // Registers the form under its name and under its one-byte code.
  void AddOperandForm(char code, const char* name, char valueKind = 0);

  // Compiles expressionText into rule (its tokens are replaced). 0 when
  // compiled; a null or empty text gives 0 and an empty rule; otherwise a
  // negative result above, with the rule left empty. Besides the documented
  // results, an expression whose operators lack operands ("AND word a",
  // "( )") gives -6 instead of compiling into a rule that cannot evaluate.
  int Parse(const char* expressionText, CBoolRule* rule, int syntax, bool bracesOn, char separatorByte,
            char valueSeparatorByte);

  // The first registered name of exactly length bytes equal to text ignoring
  // ASCII case; null when none.
  const SBoolName* FindName(const char* text, int length) const;

  // Fields in their documented order.
  char* expression = nullptr;  // malloc'ed copy of the text being compiled
  char separator = ' ';
  char valueSeparator = ' ';
  int32_t braces = 1;
  char defaultOperator = kBoolAnd;
  CPtrArray<SBoolName> names;
  int32_t braceDepth = 0;
  CPtrArray<CPatternRule> operatorStack;

 private:
  struct Cursor;
  int ParseInfix(CBoolRule* rule);
  int ParsePrefix(CBoolRule* rule);
  int ParseTokenReader(CBoolRule* rule);
  int ReadValue(Cursor& c, const SBoolName& form, CPatternRule* operand, bool tokenReader);
  void ClearStack();
};

// Registers the operators and operand forms of BOOL pattern rules: AND, OR,
// NOT, then cmp CMP sub SUB word WORD wild WILD REG reg BOOL.
void AddPatternRuleNames(CBoolExpression& compiler);

}  // namespace vireloft
