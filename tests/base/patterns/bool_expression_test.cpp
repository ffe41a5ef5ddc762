/*
 * Compiles boolean match expressions into token lists and evaluates them against texts.
 * CompileRule registers the pattern names and parses; ExpectEvaluations runs tables of expression,
 * text and expected result through it, and the remaining tests look at result codes, the token
 * order and the name table directly. The syntax number selects how an expression is read: 0 is the
 * infix form used by most tables, 1 puts operators first, and 3 reads infix with a limit on
 * nesting.
 */
#include "shared/base/patterns/bool_expression.h"

#include <gtest/gtest.h>

#include <string>

namespace vireloft {
namespace {

// Compiles with the pattern rules' names; the result of Parse.
int CompileRule(const char* expression, CBoolRule& rule, int syntax = 0) {
  // The names have to be added before Parse, which needs them to tell operators and form names
  // from bare operands.
  CBoolExpression compiler;
  AddPatternRuleNames(compiler);
  return compiler.Parse(expression, &rule, syntax, true, ' ', ' ');
}

// One evaluation: expected is compared with the return value of Evaluate, 1 for a match and 0 for
// none.
struct EvalCase {
  const char* expression;
  const char* text;
  int expected;
};

void ExpectEvaluations(const EvalCase* begin, const EvalCase* end, int syntax) {
  for (const EvalCase* c = begin; c != end; ++c) {
    CBoolRule rule;
    // A failed compile leaves nothing to evaluate, so the loop stops here. The assertion leaves
    // just this helper; the calling test goes on with its next statement.
    ASSERT_EQ(CompileRule(c->expression, rule, syntax), 0) << c->expression;
    EXPECT_EQ(rule.Evaluate(c->text), c->expected) << c->expression << " on '" << c->text << "'";
  }
}

// With equal precedence "word a OR word b AND word c" means (a OR b) AND c. On the text "a" that
// is (1 OR 0) AND 0 = 0, where the usual precedence of AND over OR would give 1.
TEST(BoolExpression, OperatorsApplyLeftToRight) {
  const EvalCase cases[] = {
      {"word free AND word offer", "a free offer", 1},
      {"word free AND word offer", "free stuff", 0},
      {"word free AND word offer", "FREE, Offer!", 1},
      // NOT binds to what follows; all operators share one precedence.
      {"NOT word free OR word offer", "free", 0},
      {"NOT word free OR word offer", "nothing", 1},
      {"NOT word free OR word offer", "free offer", 1},
      {"word a OR word b AND word c", "a", 0},
      {"word a OR word b AND word c", "b c", 1},
      {"word a OR word b AND word c", "c", 0},
      {"word a AND NOT word b", "a", 1},
      {"word a AND NOT word b", "a b", 0},
      {"word a AND NOT word b", "b", 0},
      {"word a and not word b or word c", "c b", 1},
  };
  ExpectEvaluations(std::begin(cases), std::end(cases), 0);
}

TEST(BoolExpression, BracesGroup) {
  const EvalCase cases[] = {
      {"(word a OR word b) AND word c", "b c", 1},
      {"(word a OR word b) AND word c", "a", 0},
      {"( word a OR word b ) AND word c", "a c", 1},
      {"( word a OR word b ) AND word c", "c", 0},
      {"word a OR (word b AND word c)", "a", 1},
      {"NOT (word a OR word b)", "b", 0},
      {"NOT (word a OR word b)", "c", 1},
      {"((word a))", "a", 1},
  };
  ExpectEvaluations(std::begin(cases), std::end(cases), 0);
}

// Covers operands with no operator between them. In "foo word bar" the bare foo is joined by AND,
// so the text "foo" gives 1 AND 0 = 0.
TEST(BoolExpression, JoiningOfAdjacentOperands) {
  const EvalCase cases[] = {
      // A form operand after an operand or ')' is joined by AND.
      {"word a word b", "a", 0},
      {"word a word b", "b a", 1},
      {"(word a) word b", "a b", 1},
      {"(word a) word b", "b", 0},
      {"word a (word b OR word c)", "a c", 1},
      {"word a (word b OR word c)", "b c", 0},
      // A NOT after an operand is not joined: only the part from NOT decides.
      {"word a NOT word b", "zzz", 1},
      {"word a NOT word b", "a b", 0},
      // Two bare operands in a row: only the later decides.
      {"foo bar", "bar", 1},
      {"foo bar", "foo", 0},
      // A bare operand before a form operand is joined to it.
      {"foo word bar", "foo", 0},
  };
  ExpectEvaluations(std::begin(cases), std::end(cases), 0);
}

// A form name takes the text after it as its pattern, and an operand without a form name is
// compared with the whole text. BOOL and % used as forms inside an expression match whatever the
// text is, even an empty one.
TEST(BoolExpression, OperandForms) {
  const EvalCase cases[] = {
      // Names are found ignoring case; the first registered spelling wins.
      {"cmp x", "X", 1},
      {"CMP x", "X", 1},
      {"~ x", "X", 1},
      {"cmp x", "xx", 0},
      {"WORD Free", "free", 1},
      {"SUB ee", "FREE", 1},
      {"sub ee", "fr", 0},
      {"WILD A*", "abc", 1},
      {"wild *.example.*", "WWW.EXAMPLE.COM", 1},
      {"reg ABC", "abc", 0},
      {"REG ABC", "xABCx", 1},
      {"r a.c", "abc", 1},
      {"; free", "so FREE", 1},
      {"* a*", "ABC", 1},
      {"BOOL anything", "", 1},
      {"% anything", "x", 1},
      // Bare operands: a case-insensitive wildcard with '*' or '?', else
      // exact equality with the whole text.
      {"*.example.*", "WWW.EXAMPLE.COM", 1},
      {"h?llo", "HELLO", 1},
      {"hello", "hello", 1},
      {"hello", "Hello", 0},
      {"hello", "hello world", 0},
      // A form name without a value never matches.
      {"word a OR word", "a", 1},
      {"word a OR word", "word", 0},
      {"NOT word", "x", 1},
      {"(word)", "word", 0},
  };
  ExpectEvaluations(std::begin(cases), std::end(cases), 0);
}

TEST(BoolExpression, LongTextsUseTheSkipTableSearch) {
  // The text is 3006 characters long with the needle at its very end. "xneedle" starts at offset
  // 2999 and ends on the last character, while "needles" would need one character beyond the end
  // and must fail.
  std::string text(3000, 'x');
  text += "Needle";
  CBoolRule rule;
  ASSERT_EQ(CompileRule("SUB NEEDLE AND sub xneedle", rule), 0);
  EXPECT_EQ(rule.Evaluate(text.c_str()), 1);
  ASSERT_EQ(CompileRule("sub needles", rule), 0);
  EXPECT_EQ(rule.Evaluate(text.c_str()), 0);
}

TEST(BoolExpression, CompileErrors) {
  struct Case {
    const char* expression;
    int expected;
  } cases[] = {
      {"(word a", kBoolMismatchedBrace},
      {"word a OR ( word b", kBoolMismatchedBrace},
      {"word a)", kBoolMismatchedBrace},
      {"word a AND", kBoolMissingOperand},
      {"NOT", kBoolMissingOperand},
      {"   ", kBoolMissingOperand},
      // Operators without their operands cannot evaluate: refused as well.
      {"AND word a", kBoolMissingOperand},
      {"( )", kBoolMissingOperand},
      {"word a OR OR word b", kBoolMissingOperand},
      {"", kBoolOk},
  };
  for (const auto& c : cases) {
    CBoolRule rule;
    EXPECT_EQ(CompileRule(c.expression, rule), c.expected) << c.expression;
    // A refused expression must leave no tokens behind. The empty expression also has none
    // although it compiles, whereas one made of blanks is an error.
    EXPECT_EQ(rule.tokens.count, 0) << c.expression;
  }
  EXPECT_STREQ(BoolResultText(kBoolMismatchedBrace), "mismmatched brace");
  EXPECT_STREQ(BoolResultText(kBoolMissingOperand), "missing operand");
  EXPECT_STREQ(BoolResultText(-3), "unspecified");
  EXPECT_STREQ(BoolResultText(-99), "unspecified");
}

TEST(BoolExpression, PostfixTokens) {
  CBoolRule rule;
  ASSERT_EQ(CompileRule("NOT word free OR word offer", rule), 0);
  std::string shape;
  for (int i = 0; i < rule.tokens.count; ++i) {
    const CPatternRule* t = rule.tokens.GetAt(i);
    shape += char(t->code);
    // Operator tokens carry no pattern and add just their code to the shape, which keeps the
    // expected string short.
    if (t->pattern != nullptr && *t->pattern != '\0') shape += std::string("(") + t->pattern + ")";
  }
  // Operands come before their operator. On "free offer" the tokens run as free = 1, '!' turns it
  // to 0, offer = 1, and '|' combines 0 and 1 to 1.
  EXPECT_EQ(shape, ";(free)!;(offer)|");
  EXPECT_EQ(rule.postfix, 1);
}

TEST(BoolExpression, OtherSyntaxes) {
  // Operators stand before their operands here, so no braces are needed: "AND OR word a word b
  // word c" is (a OR b) AND c, which holds for "b c" and fails for "a".
  const EvalCase prefix[] = {
      {"AND word a word b", "a b", 1},           {"AND word a word b", "a", 0},
      {"OR NOT word a word b", "c", 1},          {"OR NOT word a word b", "a", 0},
      {"AND OR word a word b word c", "b c", 1}, {"AND OR word a word b word c", "a", 0},
  };
  ExpectEvaluations(std::begin(prefix), std::end(prefix), 1);
  // Syntax 3 is infix again and also works left to right: the third case gives 0 for "a", as it
  // does with syntax 0.
  const EvalCase reader[] = {
      {"word a AND (word b OR word c)", "a c", 1},
      {"word a AND (word b OR word c)", "b c", 0},
      {"word a OR word b AND word c", "a", 0},
      {"(word a) (word b)", "a b", 1},
      {"NOT (word a)", "b", 1},
  };
  ExpectEvaluations(std::begin(reader), std::end(reader), 3);

  struct Case {
    const char* expression;
    int syntax;
    int expected;
  } errors[] = {
      {"word a", 1, kBoolMissingOperator},
      {"AND word a", 1, kBoolMissingOperand},
      {"AND (word a) word b", 1, kBoolNotImplemented},
      {"AND word a word b NOT", 1, kBoolMissingOperand},
      {"word a", 2, kBoolNotImplemented},
      {"word a", 4, kBoolNotImplemented},
      {"word a AND", 3, kBoolMissingOperand},
      {"(word a", 3, kBoolMismatchedBrace},
      {"word a)", 3, kBoolMismatchedBrace},
      {"((((((((((((word a))))))))))))", 3, kBoolOk},
      {"(((((((((((((word a)))))))))))))", 3, kBoolRecursionOverflow},
  };
  // The same text can fail differently by syntax: "word a" lacks an operator in syntax 1 and is
  // not implemented in 2 and 4. The last two entries lie on either side of the nesting limit of
  // syntax 3.
  for (const auto& c : errors) {
    CBoolRule rule;
    EXPECT_EQ(CompileRule(c.expression, rule, c.syntax), c.expected)
        << c.expression << " syntax " << c.syntax;
  }
}

TEST(BoolExpression, FindName) {
  CBoolExpression compiler;
  AddPatternRuleNames(compiler);
  ASSERT_NE(compiler.FindName("and", 3), nullptr);
  EXPECT_EQ(compiler.FindName("and", 3)->code, uint8_t(kBoolAnd));
  EXPECT_EQ(compiler.FindName("ANDX", 4), nullptr);
  // The length argument decides how much of the text is the name: three characters of "ANDX" find
  // AND, all four find nothing.
  EXPECT_EQ(compiler.FindName("ANDX", 3)->code, uint8_t(kBoolAnd));
  EXPECT_EQ(compiler.FindName("Word", 4)->code, uint8_t(kRuleWordNoCase));
  EXPECT_EQ(compiler.FindName("reg", 3)->code, uint8_t(kRuleReg));
  EXPECT_EQ(compiler.FindName("r", 1)->code, uint8_t(kRuleReg));
  EXPECT_EQ(compiler.FindName("=", 1)->code, uint8_t(kRuleCmp));
  EXPECT_EQ(compiler.FindName("", 0), nullptr);
  // Three operators plus two names for each of eleven forms make 25; "reg" and "r" above are such
  // a pair.
  EXPECT_EQ(compiler.names.count, 3 + 2 * 11);
}

}  // namespace
}  // namespace vireloft
