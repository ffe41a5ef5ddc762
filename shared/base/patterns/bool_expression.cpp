/*
 * Compiles a search expression of words, operand forms and AND, OR and NOT into a flat token list,
 * then evaluates that list against a text. The names have to be registered before Parse, which
 * picks a parser by syntax number; the parsers look up each token with FindName and append to the
 * rule. Infix input is reordered to postfix through operatorStack, while prefix input keeps its
 * order and is walked backwards. Evaluate runs the tokens over a stack of 0 and 1 values. AND and
 * OR have equal precedence and group from left to right.
 */
#include "shared/base/patterns/bool_expression.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "shared/base/time/date_parse.h"

namespace vireloft {

namespace {

// Marks an operand whose form name had no value: it never matches.
constexpr int32_t kNoValue = -1;

bool IsBinary(uint8_t code) { return code == uint8_t(kBoolAnd) || code == uint8_t(kBoolOr); }
bool IsOperator(uint8_t code) { return IsBinary(code) || code == uint8_t(kBoolNot); }

// The copy comes from malloc and has to go back through free; null means that memory ran out.
char* CopyText(const char* text) {
  size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// Checks that every operator finds its operands, walking the tokens in the
// order Evaluate applies them.
bool IsWellFormed(const CBoolRule& rule) {
  // depth is the number of values Evaluate would have on its stack. For the postfix tokens a, b,
  // OR it goes 1, 2, 1.
  int depth = 0;
  const int n = rule.tokens.count;
  for (int k = 0; k < n; ++k) {
    const CPatternRule* t = rule.tokens.GetAt(rule.postfix ? k : n - 1 - k);
    if (IsBinary(t->code)) {
      if (depth < 2) return false;
      --depth;
    } else if (t->code == uint8_t(kBoolNot)) {
      if (depth < 1) return false;
    } else {
      ++depth;
    }
  }
  // More than one value may be left over, as with two bare words; Evaluate then answers with the
  // last one.
  return depth >= 1;
}

}  // namespace

// Codes without a case of their own, kBoolOk among them, give "unspecified".
const char* BoolResultText(int code) {
  switch (code) {
    case kBoolUnknown:
      return "unknown";
    case kBoolNotImplemented:
      return "not implemented";
    case kBoolBadFormat:
      return "bad format";
    case kBoolMissingOperator:
      return "missing operator";
    case kBoolMissingOperand:
      return "missing operand";
    case kBoolMismatchedBrace:
      return "mismmatched brace";
    case kBoolRecursionOverflow:
      return "recursion overflow";
    case kBoolOpenBrace:
      return "open brace";
    case kBoolCloseBrace:
      return "close brace";
    case kBoolEnd:
      return "end";
    case kBoolBadCondition:
      return "bad condition";
    case kBoolBadField:
      return "bad field";
    default:
      return "unspecified";
  }
}

// --- CBoolRule ---

CBoolRule::CBoolRule() = default;

// The rule owns its tokens: whatever a parser has inserted is deleted here or in Clear.
CBoolRule::~CBoolRule() { tokens.DeleteAll(); }

void CBoolRule::Clear() {
  tokens.DeleteAll();
  values.Clear();
}

int CBoolRule::Evaluate(const char* text) {
  return Evaluate(text, text != nullptr ? int(std::strlen(text)) : 0);
}

// Returns 1 for a match and 0 otherwise, also for a rule without tokens. The value stack is a
// member, so one rule must not be evaluated by two threads at the same time.
int CBoolRule::Evaluate(const char* text, int count) {
  values.Clear();
  auto pop = [this]() -> int32_t { return values.count > 0 ? values.items[--values.count] : 0; };
  auto top = [this]() -> int32_t { return values.count > 0 ? values.items[values.count - 1] : 0; };
  const int n = tokens.count;
  for (int k = 0; k < n; ++k) {
    // Prefix tokens are read from the back: AND a b is visited as b, a, AND, so the operands are
    // on the stack before their operator.
    const int i = postfix ? k : n - 1 - k;
    const CPatternRule* t = tokens.GetAt(i);
    switch (char(t->code)) {
      case kBoolAnd: {
        int32_t b = pop();
        int32_t a = pop();
        values.InsertAt(-1, (a != 0 && b != 0) ? 1 : 0);
        break;
      }
      case kBoolOr: {
        int32_t b = pop();
        int32_t a = pop();
        values.InsertAt(-1, (a != 0 || b != 0) ? 1 : 0);
        break;
      }
      case kBoolNot:
        values.InsertAt(-1, pop() != 0 ? 0 : 1);
        break;
      default: {
        // An AND that follows cannot become true once its left side is 0.
        const CPatternRule* next = postfix && i + 1 < n ? tokens.GetAt(i + 1) : nullptr;
        int32_t v = 0;
        // With the tokens a, b, AND and a already 0, the match of b is skipped. A 0 is still
        // pushed, because the AND takes two values off the stack.
        if (next != nullptr && next->code == uint8_t(kBoolAnd) && values.count > 0 && top() == 0) {
          v = 0;
        } else if (t->value != kNoValue) {
          // Not reached for a form without a value. Such an operand counts as 0, so a NOT over it
          // gives 1.
          v = MatchTypedRule(*t, text, count);
        }
        values.InsertAt(-1, v);
        break;
      }
    }
  }
  return top() != 0 ? 1 : 0;
}

// --- CBoolExpression ---

struct CBoolExpression::Cursor {
  const char* p;
  const char* end;
  char separator;
  char valueSeparator;
  bool braces;

  bool AtEnd() const { return p >= end; }
  void SkipSeparators() {
    while (p < end && *p == separator) ++p;
  }
  // The token at p up to a separator, ')' (with braces) or the end.
  std::string ReadToken() {
    // Only ')' and the separator end a token; a '(' in the middle stays part of it, so "a(b" is
    // one token. The cursor stops on the ending character and does not consume it.
    const char* from = p;
    while (p < end && *p != separator && !(braces && *p == ')')) ++p;
    return std::string(from, size_t(p - from));
  }
  void ConsumeSeparator() {
    if (p < end && *p == separator) ++p;
  }
};

CBoolExpression::CBoolExpression() = default;

CBoolExpression::~CBoolExpression() {
  ClearStack();
  names.DeleteAll();
  std::free(expression);
}

int CBoolExpression::ParseSyntax4(const char*, CBoolRule*) { return kBoolNotImplemented; }

void CBoolExpression::AddOperator(char code, const char* name) {
  auto* entry = new SBoolName;
  entry->code = uint8_t(code);
  // The character '0' means that no value follows. It differs from the kind 0, which ReadValue
  // treats as text.
  entry->valueKind = '0';
  entry->name = name;
  names.InsertAt(-1, entry);
}

void CBoolExpression::AddOperandForm(char code, const char* name, char valueKind) {
  // Each form is registered twice: under its name and, in the round where n is null, under its
  // one-character code.
  for (const char* n : {name, static_cast<const char*>(nullptr)}) {
    auto* entry = new SBoolName;
    entry->code = uint8_t(code);
    entry->valueKind = uint8_t(valueKind);
    entry->name = n != nullptr ? std::string(n) : std::string(1, code);
    names.InsertAt(-1, entry);
  }
}

const SBoolName* CBoolExpression::FindName(const char* text, int length) const {
  if (text == nullptr || length <= 0) return nullptr;
  for (int i = 0; i < names.count; ++i) {
    const SBoolName* entry = names.GetAt(i);
    // Whole names are compared, ignoring case, and the earliest entry wins. The order of
    // registration therefore decides between names that differ only in case. "an" does not find
    // "AND", since the lengths differ.
    if (int(entry->name.size()) == length && strncasecmp(entry->name.c_str(), text, size_t(length)) == 0) {
      return entry;
    }
  }
  return nullptr;
}

// The stack owns operators not yet moved to the rule. braceDepth counts the '(' entries on it, so
// the two are reset together.
void CBoolExpression::ClearStack() {
  operatorStack.DeleteAll();
  braceDepth = 0;
}

// An empty or null expression succeeds with an empty rule, which matches nothing; an expression of
// separators alone is an error in the syntaxes 0, 1 and 3. After an error the rule is empty too,
// so a half-built one is never evaluated.
int CBoolExpression::Parse(const char* expressionText, CBoolRule* rule, int syntax, bool bracesOn,
                           char separatorByte, char valueSeparatorByte) {
  if (rule == nullptr) return kBoolUnknown;
  rule->Clear();
  rule->postfix = 1;
  if (expressionText == nullptr || *expressionText == '\0') return kBoolOk;
  std::free(expression);
  expression = CopyText(expressionText);
  if (expression == nullptr) return kBoolUnknown;
  separator = separatorByte;
  valueSeparator = valueSeparatorByte;
  braces = bracesOn ? 1 : 0;
  ClearStack();

  int result;
  switch (syntax) {
    case 0:
      result = ParseInfix(rule);
      break;
    case 1:
      result = ParsePrefix(rule);
      break;
    case 3:
      result = ParseTokenReader(rule);
      break;
    case 4:
      result = ParseSyntax4(expression, rule);
      break;
    default:
      result = kBoolNotImplemented;
      break;
  }
  // Catches what a parser's own checks let through. Infix "AND cat" becomes cat, AND, where the
  // AND finds one value instead of two.
  if (result == kBoolOk && !IsWellFormed(*rule)) result = kBoolMissingOperand;
  // A parser that returns early leaves operators on the stack, and they are deleted here.
  ClearStack();
  if (result != kBoolOk) rule->Clear();
  return result;
}

// Reads the value of an operand form into operand. Syntax 3 leaves ')' that
// trail the value for the next token.
int CBoolExpression::ReadValue(Cursor& c, const SBoolName& form, CPatternRule* operand, bool tokenReader) {
  if (form.valueKind == '0') return kBoolOk;
  // Skips separators of both kinds, then takes everything up to the next separator, so a value may
  // itself contain the value separator after its first character.
  auto readOne = [&]() {
    while (c.p < c.end && (*c.p == c.separator || *c.p == c.valueSeparator)) ++c.p;
    const char* from = c.p;
    while (c.p < c.end && *c.p != c.separator && !(c.braces && !tokenReader && *c.p == ')')) ++c.p;
    const char* to = c.p;
    // Closing brackets at the end of the value are given back: from "cat))" the value is "cat" and
    // the cursor returns to the first ')'. A ')' inside the value stays part of it.
    if (tokenReader) {
      while (to > from && to[-1] == ')') --to;
      c.p = to;
    }
    return std::string(from, size_t(to - from));
  };
  std::string value = readOne();
  // A missing value is no parse error; the operand is only marked, and Evaluate counts it as 0.
  if (value.empty()) {
    operand->value = kNoValue;
    return kBoolOk;
  }
  switch (form.valueKind) {
    case 0:
    case 'S':
      operand->SetPattern(value.c_str(), int(value.size()));
      break;
    // Takes two values in a row. The second may be missing and is then passed on as an empty
    // string.
    case 'K': {
      operand->SetPattern(value.c_str(), int(value.size()));
      std::string second = readOne();
      operand->SetSecond(second.c_str());
      break;
    }
    case 'D':
      // Both forms are kept: the text as the pattern and the parsed date as the number.
      operand->SetPattern(value.c_str(), int(value.size()));
      operand->number = ParseDateText(value.c_str());
      break;
    default:
      // Text that does not start with a number gives 0.
      operand->number = std::strtoll(value.c_str(), nullptr, 10);
      break;
  }
  return kBoolOk;
}

// Operands go straight to the rule while operators wait on operatorStack. "a OR b AND c" comes out
// as a, b, OR, c, AND, which is (a OR b) AND c; brackets are needed for any other grouping.
int CBoolExpression::ParseInfix(CBoolRule* rule) {
  Cursor c{expression, expression + std::strlen(expression), separator, valueSeparator, braces != 0};
  bool lastOperand = false;   // the previous item was an operand or a ')'
  bool lastOperator = false;  // the previous item was AND, OR or NOT
  bool any = false;

  auto emit = [&](CPatternRule* token) { rule->tokens.InsertAt(-1, token); };
  // Operators above the innermost open '(' go out (equal precedence, left to right).
  auto flushGroup = [&]() {
    while (operatorStack.count > 0 &&
           operatorStack.GetAt(operatorStack.count - 1)->code != uint8_t(kBoolOpen)) {
      emit(operatorStack.RemoveAt(operatorStack.count - 1));
    }
  };
  auto pushBinary = [&](char code) {
    // Sending out the waiting operators before pushing the new one is what makes the grouping run
    // from left to right.
    flushGroup();
    operatorStack.InsertAt(-1, new CPatternRule(code, nullptr));
  };

  for (;;) {
    c.SkipSeparators();
    if (c.AtEnd()) break;
    if (c.braces) {
      while (!c.AtEnd() && (*c.p == '(' || *c.p == ')')) {
        any = true;
        if (*c.p == '(') {
          // An operand directly before '(' has no operator of its own, so the default one joins
          // them.
          if (lastOperand) pushBinary(defaultOperator);
          operatorStack.InsertAt(-1, new CPatternRule(kBoolOpen, nullptr));
          ++braceDepth;
          lastOperand = false;
          lastOperator = false;
        } else {
          if (braceDepth == 0) return kBoolMismatchedBrace;
          flushGroup();
          // After flushGroup the top entry is the matching '(', since braceDepth is above 0. It
          // only marks the group and never reaches the rule.
          delete operatorStack.RemoveAt(operatorStack.count - 1);
          --braceDepth;
          lastOperand = true;
          lastOperator = false;
        }
        ++c.p;
      }
      if (c.AtEnd() || *c.p == c.separator) continue;
    }

    const char* tokenStart = c.p;
    std::string token = c.ReadToken();
    const SBoolName* name = FindName(token.data(), int(token.size()));
    if (name == nullptr && valueSeparator != separator) {
      // "form<value separator>value" written as one token
      size_t at = token.find(valueSeparator);
      // With ' ' and '=' as separators, "sub=cat" is no name as a whole, but the part before '='
      // is. An operator in that place is not accepted, so "and=x" stays a bare operand.
      if (at != std::string::npos && at > 0) {
        const SBoolName* form = FindName(token.data(), int(at));
        if (form != nullptr && !IsOperator(form->code)) {
          name = form;
          // Back onto the value separator, so that ReadValue skips it and reads the value from the
          // same token.
          c.p = tokenStart + at;
        }
      }
    }
    any = true;
    if (name != nullptr && IsBinary(name->code)) {
      c.ConsumeSeparator();
      pushBinary(char(name->code));
      lastOperand = false;
      lastOperator = true;
      continue;
    }
    if (name != nullptr && name->code == uint8_t(kBoolNot)) {
      c.ConsumeSeparator();
      // Pushed without flushing: in "a OR NOT b" the OR has to stay below the NOT, giving a, b,
      // NOT, OR.
      operatorStack.InsertAt(-1, new CPatternRule(kBoolNot, nullptr));
      lastOperand = false;
      lastOperator = true;
      continue;
    }
    if (name != nullptr) {
      auto* operand = new CPatternRule(char(name->code), nullptr);
      ReadValue(c, *name, operand, false);
      c.ConsumeSeparator();
      // This comes before the emit because it flushes. In "NOT sub a sub b" the waiting NOT has to
      // go out behind a; after the emit it would apply to b.
      if (lastOperand) pushBinary(defaultOperator);
      emit(operand);
      lastOperand = true;
      lastOperator = false;
      continue;
    }
    // A bare operand: not joined to what precedes it.
    c.ConsumeSeparator();
    // "ca*" becomes a wildcard match that ignores case, "cat" a kRuleCmp operand.
    char code = token.find_first_of("*?") != std::string::npos ? kRuleWildNoCase : kRuleCmp;
    emit(new CPatternRule(code, token.c_str(), int(token.size())));
    lastOperand = true;
    lastOperator = false;
  }

  while (operatorStack.count > 0) {
    CPatternRule* t = operatorStack.RemoveAt(operatorStack.count - 1);
    // A '(' still here was never closed. It is dropped, and braceDepth reports it below.
    if (t->code == uint8_t(kBoolOpen)) {
      delete t;
    } else {
      emit(t);
    }
  }
  if (braceDepth != 0) return kBoolMismatchedBrace;
  // Refuses a trailing operator as in "a AND", and input that holds nothing but separators.
  if (lastOperator || !any) return kBoolMissingOperand;
  return kBoolOk;
}

int CBoolExpression::ParsePrefix(CBoolRule* rule) {
  Cursor c{expression, expression + std::strlen(expression), separator, valueSeparator, false};
  rule->postfix = 0;
  // The number of operands still to come. The first binary operator needs two, and each further
  // one adds one because its result fills a place already counted: AND OR a b c goes 2, 3, 2, 1,
  // 0. NOT changes nothing.
  int owed = 0;
  bool sawBinary = false;
  bool any = false;
  for (;;) {
    c.SkipSeparators();
    if (c.AtEnd()) break;
    if (*c.p == '(' || *c.p == ')') return kBoolNotImplemented;
    std::string token = c.ReadToken();
    // ReadToken does not stop at ')' here, so brackets inside a token need this second test.
    if (token.find_first_of("()") != std::string::npos) return kBoolNotImplemented;
    c.ConsumeSeparator();
    any = true;
    const SBoolName* name = FindName(token.data(), int(token.size()));
    if (name != nullptr && IsOperator(name->code)) {
      if (IsBinary(name->code)) {
        owed += sawBinary ? 1 : 2;
        sawBinary = true;
      }
      rule->tokens.InsertAt(-1, new CPatternRule(char(name->code), nullptr));
      continue;
    }
    // Each operand needs a place opened by an AND or OR before it, so a single word alone is
    // refused.
    if (owed == 0) return kBoolMissingOperator;
    --owed;
    if (name != nullptr) {
      auto* operand = new CPatternRule(char(name->code), nullptr);
      rule->tokens.InsertAt(-1, operand);
      // Text kinds keep the text; the others take the decimal value.
      SBoolName kind = *name;
      // 'V' has no case in ReadValue and so falls to the decimal branch. The change is made on a
      // copy, which leaves the registered name as it was.
      if (kind.valueKind != 0 && kind.valueKind != 'S' && kind.valueKind != '0') kind.valueKind = 'V';
      ReadValue(c, kind, operand, false);
      c.ConsumeSeparator();
    } else {
      char code = token.find_first_of("*?") != std::string::npos ? kRuleWildNoCase : kRuleCmp;
      rule->tokens.InsertAt(-1, new CPatternRule(code, token.c_str(), int(token.size())));
    }
  }
  if (!any) return kBoolMissingOperand;
  if (owed > 0) return kBoolMissingOperand;
  return kBoolOk;
}

// Unlike the infix parser, this one sends operators out as soon as their operand is complete. "a
// AND (b OR c)" comes out as a, b, c, OR, AND. Brackets always count here, whatever bracesOn was
// passed to Parse.
int CBoolExpression::ParseTokenReader(CBoolRule* rule) {
  Cursor c{expression, expression + std::strlen(expression), separator, valueSeparator, true};
  // The token reader: -11 at the end, -9 '(', -10 ')', else 0 with the token
  // up to the separator, trailing ')' left for the next call.
  auto next = [&](std::string& token) -> int {
    c.SkipSeparators();
    if (c.AtEnd()) return kBoolEnd;
    if (*c.p == '(') {
      ++c.p;
      return kBoolOpenBrace;
    }
    if (*c.p == ')') {
      ++c.p;
      return kBoolCloseBrace;
    }
    const char* from = c.p;
    while (c.p < c.end && *c.p != c.separator) ++c.p;
    const char* to = c.p;
    while (to > from && to[-1] == ')') --to;
    // The cursor returns to the first trailing ')', so "cat))" yields the token and then two
    // closing brackets. The token cannot be empty, as its first character is neither a separator
    // nor a bracket.
    c.p = to;
    token.assign(from, size_t(to - from));
    return kBoolOk;
  };
  auto emit = [&](CPatternRule* token) { rule->tokens.InsertAt(-1, token); };
  // An operand is complete: the operators waiting for it go out.
  auto operandDone = [&]() {
    while (operatorStack.count > 0 &&
           operatorStack.GetAt(operatorStack.count - 1)->code != uint8_t(kBoolOpen)) {
      emit(operatorStack.RemoveAt(operatorStack.count - 1));
    }
  };
  bool lastOperand = false;
  bool any = false;
  for (;;) {
    std::string token;
    int r = next(token);
    if (r == kBoolEnd) break;
    any = true;
    if (r == kBoolOpenBrace) {
      if (braceDepth + 1 > kMaxGroupDepth) return kBoolRecursionOverflow;
      if (lastOperand) operatorStack.InsertAt(-1, new CPatternRule(defaultOperator, nullptr));
      operatorStack.InsertAt(-1, new CPatternRule(kBoolOpen, nullptr));
      ++braceDepth;
      lastOperand = false;
      continue;
    }
    if (r == kBoolCloseBrace) {
      if (braceDepth == 0) return kBoolMismatchedBrace;
      // Finished operands have already taken their operators off the stack. Anything but '(' on
      // top is an operator still waiting, as in "(a AND)".
      if (operatorStack.count == 0 ||
          operatorStack.GetAt(operatorStack.count - 1)->code != uint8_t(kBoolOpen)) {
        return kBoolMissingOperand;
      }
      delete operatorStack.RemoveAt(operatorStack.count - 1);
      --braceDepth;
      // The closed group is itself an operand, so operators written before its '(' can go out now.
      operandDone();
      lastOperand = true;
      continue;
    }
    const SBoolName* name = FindName(token.data(), int(token.size()));
    if (name != nullptr && IsOperator(name->code)) {
      operatorStack.InsertAt(-1, new CPatternRule(char(name->code), nullptr));
      lastOperand = false;
      continue;
    }
    // No flush is needed before this push, because operandDone has already emptied the group's
    // operators.
    if (lastOperand) operatorStack.InsertAt(-1, new CPatternRule(defaultOperator, nullptr));
    if (name != nullptr) {
      auto* operand = new CPatternRule(char(name->code), nullptr);
      ReadValue(c, *name, operand, true);
      emit(operand);
    } else {
      char code = token.find_first_of("*?") != std::string::npos ? kRuleWildNoCase : kRuleCmp;
      emit(new CPatternRule(code, token.c_str(), int(token.size())));
    }
    operandDone();
    lastOperand = true;
  }
  // Operators are checked before brackets, so "(a AND" reports a missing operand, while "(a"
  // reports the bracket.
  for (int i = 0; i < operatorStack.count; ++i) {
    if (operatorStack.GetAt(i)->code != uint8_t(kBoolOpen)) return kBoolMissingOperand;
  }
  if (braceDepth != 0) return kBoolMismatchedBrace;
  if (!any) return kBoolMissingOperand;
  return kBoolOk;
}

// Has to run before Parse on the same object; without these names "AND" would be compared as an
// ordinary word. FindName takes the first match, so the order of the calls counts.
void AddPatternRuleNames(CBoolExpression& compiler) {
  compiler.AddOperator(kBoolAnd, "AND");
  compiler.AddOperator(kBoolOr, "OR");
  compiler.AddOperator(kBoolNot, "NOT");
  compiler.AddOperandForm(kRuleCmpNoCase, "cmp");
  compiler.AddOperandForm(kRuleCmp, "CMP");
  compiler.AddOperandForm(kRuleSubNoCase, "sub");
  compiler.AddOperandForm(kRuleSub, "SUB");
  compiler.AddOperandForm(kRuleWordNoCase, "word");
  compiler.AddOperandForm(kRuleWord, "WORD");
  compiler.AddOperandForm(kRuleWildNoCase, "wild");
  compiler.AddOperandForm(kRuleWild, "WILD");
  compiler.AddOperandForm(kRuleReg, "REG");
  compiler.AddOperandForm(kRuleRegNoCase, "reg");
  compiler.AddOperandForm(kRuleBool, "BOOL");
}

}  // namespace vireloft
