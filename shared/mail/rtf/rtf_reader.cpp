/*
 * Turns RTF into plain text in one pass. Convert takes the caller's buffer, Parse walks it byte by
 * byte, and backslash sequences go through ParseKeyword to TranslateKeyword, which looks them up
 * in kKeywords and sets a property, emits a character or changes the reading state. inputState_
 * says how the next byte is read (0 text, 1 binary data, 2 hex digits), and destinationState_ 1
 * drops output. PushState and PopState save and restore both, with the properties, at group
 * braces, so that a group's changes end with it.
 */
#include "shared/mail/rtf/rtf_reader.h"

#include <climits>
#include <cstring>
#include <new>

namespace vireloft {

// What '{' saves and the matching '}' restores; the records form a linked stack with the innermost
// group on top.
struct CRtfReader::SavedState {
  Properties properties;
  int destinationState = 0;
  int inputState = 0;
  std::unique_ptr<SavedState> next;
};

namespace {

enum Kind { kCharacter, kDestination, kProperty, kSpecial };
enum Special { kBinary, kHex, kSkipDestination };
enum Property {
  kBold,
  kItalic,
  kUnderline,
  kLeftIndent,
  kRightIndent,
  kFirstIndent,
  kColumns,
  kPageNumberX,
  kPageNumberY,
  kPageWidth,
  kPageHeight,
  kMarginLeft,
  kMarginRight,
  kMarginTop,
  kMarginBottom,
  kPageStart,
  kSectionBreak,
  kPageNumberFormat,
  kFacingPages,
  kLandscape,
  kJustification,
  kParagraphDefaults,
  kPlain,
  kSectionDefaults,
};

// The meaning of index depends on kind: a Property value, the character to emit, or a Special
// value; destinations do not use it. defaultValue serves when the keyword has no number, and
// useDefault makes it win over one that is given.
struct KeywordRow {
  const char* word;
  int defaultValue;
  bool useDefault;
  Kind kind;
  int index;
};

// Section-break, page-number and justification values.
enum { kSbkNone, kSbkColumn, kSbkEven, kSbkOdd, kSbkPage };
enum { kPgnDecimal, kPgnUpperRoman, kPgnLowerRoman, kPgnUpperLetter, kPgnLowerLetter };
enum { kJustLeft, kJustRight, kJustCenter, kJustFull };

// Searched from the top, case-sensitively, for the whole word. \b stores 1 and \b0 stores 0, while
// \qc5 still stores kJustCenter because its row has useDefault set.
constexpr KeywordRow kKeywords[] = {
    {"b", 1, false, kProperty, kBold},
    {"u", 1, false, kProperty, kUnderline},
    {"i", 1, false, kProperty, kItalic},
    {"li", 0, false, kProperty, kLeftIndent},
    {"ri", 0, false, kProperty, kRightIndent},
    {"fi", 0, false, kProperty, kFirstIndent},
    {"cols", 1, false, kProperty, kColumns},
    {"sbknone", kSbkNone, true, kProperty, kSectionBreak},
    {"sbkcol", kSbkColumn, true, kProperty, kSectionBreak},
    {"sbkeven", kSbkEven, true, kProperty, kSectionBreak},
    {"sbkodd", kSbkOdd, true, kProperty, kSectionBreak},
    {"sbkpage", kSbkPage, true, kProperty, kSectionBreak},
    {"pgnx", 0, false, kProperty, kPageNumberX},
    {"pgny", 0, false, kProperty, kPageNumberY},
    {"pgndec", kPgnDecimal, true, kProperty, kPageNumberFormat},
    {"pgnucrm", kPgnUpperRoman, true, kProperty, kPageNumberFormat},
    {"pgnlcrm", kPgnLowerRoman, true, kProperty, kPageNumberFormat},
    {"pgnucltr", kPgnUpperLetter, true, kProperty, kPageNumberFormat},
    {"pgnlcltr", kPgnLowerLetter, true, kProperty, kPageNumberFormat},
    {"qc", kJustCenter, true, kProperty, kJustification},
    {"ql", kJustLeft, true, kProperty, kJustification},
    {"qr", kJustRight, true, kProperty, kJustification},
    {"qj", kJustFull, true, kProperty, kJustification},
    {"paperw", 12240, false, kProperty, kPageWidth},
    {"paperh", 15480, false, kProperty, kPageHeight},
    {"margl", 1800, false, kProperty, kMarginLeft},
    {"margr", 1800, false, kProperty, kMarginRight},
    {"margt", 1440, false, kProperty, kMarginTop},
    {"margb", 1440, false, kProperty, kMarginBottom},
    {"pgnstart", 1, true, kProperty, kPageStart},
    {"facingp", 1, true, kProperty, kFacingPages},
    {"landscape", 1, true, kProperty, kLandscape},
    {"par", 0, false, kCharacter, '\n'},
    {"\0", 0, false, kCharacter, '\n'},
    {"", 0, false, kCharacter, '\n'},
    {"tab", 0, false, kCharacter, '\t'},
    {"ldblquote", 0, false, kCharacter, '"'},
    {"rdblquote", 0, false, kCharacter, '"'},
    {"bin", 0, false, kSpecial, kBinary},
    {"*", 0, false, kSpecial, kSkipDestination},
    {"'", 0, false, kSpecial, kHex},
    {"author", 0, false, kDestination, 0},
    {"buptim", 0, false, kDestination, 0},
    {"colortbl", 0, false, kDestination, 0},
    {"comment", 0, false, kDestination, 0},
    {"creatim", 0, false, kDestination, 0},
    {"doccomm", 0, false, kDestination, 0},
    {"fonttbl", 0, false, kDestination, 0},
    {"footer", 0, false, kDestination, 0},
    {"footerf", 0, false, kDestination, 0},
    {"footerl", 0, false, kDestination, 0},
    {"footerr", 0, false, kDestination, 0},
    {"footnote", 0, false, kDestination, 0},
    {"ftncn", 0, false, kDestination, 0},
    {"ftnsep", 0, false, kDestination, 0},
    {"ftnsepc", 0, false, kDestination, 0},
    {"header", 0, false, kDestination, 0},
    {"headerf", 0, false, kDestination, 0},
    {"headerl", 0, false, kDestination, 0},
    {"headerr", 0, false, kDestination, 0},
    {"info", 0, false, kDestination, 0},
    {"keywords", 0, false, kDestination, 0},
    {"operator", 0, false, kDestination, 0},
    {"pict", 0, false, kDestination, 0},
    {"printim", 0, false, kDestination, 0},
    {"private1", 0, false, kDestination, 0},
    {"revtim", 0, false, kDestination, 0},
    {"rxe", 0, false, kDestination, 0},
    {"stylesheet", 0, false, kDestination, 0},
    {"subject", 0, false, kDestination, 0},
    {"tc", 0, false, kDestination, 0},
    {"title", 0, false, kDestination, 0},
    {"txe", 0, false, kDestination, 0},
    {"xe", 0, false, kDestination, 0},
    {"{", 0, false, kCharacter, '{'},
    {"}", 0, false, kCharacter, '}'},
    {"\\", 0, false, kCharacter, '\\'},
};

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything but a hex digit; Parse turns that into kInvalidHex.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CRtfReader::CRtfReader() = default;

CRtfReader::~CRtfReader() {
  // unlink iteratively: a deep stack must not recurse in the destructors
  while (stack_ != nullptr) stack_ = std::move(stack_->next);
}

// Clears the parsing state a former conversion left, so one reader can convert several texts in
// turn.
void CRtfReader::Reset() {
  while (stack_ != nullptr) stack_ = std::move(stack_->next);
  position_ = 0;
  depth_ = 0;
  skipUnlisted_ = false;
  binaryCount_ = 0;
  longParameter_ = 0;
  destinationState_ = 0;
  inputState_ = 0;
  hexValue_ = 0;
  hexDigits_ = 0;
  properties_ = Properties();
  result_ = 0;
}

// The return value is 0 even when parsing fails: Parse's code goes to result_, and the text read
// up to the error still replaces the caller's.
int CRtfReader::Convert(CStrBuf& text) {
  Reset();
  input_.TakeFrom(text);
  output_.Empty();
  result_ = Parse();
  text.TakeFrom(output_);
  input_.Empty();
  while (stack_ != nullptr) stack_ = std::move(stack_->next);
  return 0;
}

int CRtfReader::Parse() {
  while (position_ < input_.length) {
    if (depth_ < 0) return kStackUnderflow;
    char c = input_.data[position_++];
    int result = kOk;
    // Binary data is tested for first, because braces, backslashes and line ends in it are plain
    // bytes.
    if (inputState_ == 1) {
      result = OutputChar(c);
    } else if (c == '\r' || c == '\n') {
      continue;
    } else if (inputState_ == 2) {
      // Both digits of a \'hh escape come before any brace or control word.
      int value = HexValue(c);
      if (value < 0) return kInvalidHex;
      // \'41 gives 4, then 4 * 16 + 1 = 65, the letter A. The byte goes out as it is, with no
      // character set conversion.
      hexValue_ = hexValue_ * 16 + value;
      if (++hexDigits_ == 2) {
        inputState_ = 0;
        result = OutputChar(char(hexValue_));
      }
    } else if (c == '\\') {
      result = ParseKeyword();
    } else if (c == '{') {
      result = PushState();
    } else if (c == '}') {
      result = PopState();
    } else if (inputState_ == 0) {
      result = OutputChar(c);
    } else {
      return kAssertion;
    }
    if (result != kOk) return result;
  }
  if (depth_ < 0) return kStackUnderflow;
  if (depth_ > 0) return kUnmatchedBrace;
  return kOk;
}

int CRtfReader::PushState() {
  // The limit bounds the memory that nested braces can take; a failed allocation reports the same
  // code.
  if (depth_ >= kMaxGroupDepth) return kStackOverflow;
  auto saved = std::unique_ptr<SavedState>(new (std::nothrow) SavedState);
  if (saved == nullptr) return kStackOverflow;
  saved->properties = properties_;
  saved->destinationState = destinationState_;
  saved->inputState = inputState_;
  saved->next = std::move(stack_);
  stack_ = std::move(saved);
  // destinationState_ is left as it is, so groups nested in a skipped one are skipped too.
  inputState_ = 0;
  ++depth_;
  return kOk;
}

int CRtfReader::PopState() {
  // A '}' without its '{' ends the parse here, before depth_ can go negative.
  if (stack_ == nullptr) return kStackUnderflow;
  // "{\info hidden}shown" gives "shown": \info sets destinationState_ to 1 and the brace brings
  // back 0. The fields are copied before stack_ moves on, as that frees the record.
  properties_ = stack_->properties;
  destinationState_ = stack_->destinationState;
  inputState_ = stack_->inputState;
  stack_ = std::move(stack_->next);
  --depth_;
  return kOk;
}

// Reads letters, an optional sign and digits, then one space: "\li-720 text" gives the word li
// with -720, and parsing goes on at "text".
int CRtfReader::ParseKeyword() {
  if (position_ >= input_.length) return kEndOfFile;
  char c = input_.data[position_++];
  char word[kMaxKeywordLength + 1] = {};
  // A single non-letter is a whole keyword, as in \{ or \'; the digits after \' are left to Parse.
  if (!IsLetter(c)) {
    word[0] = c;
    return TranslateKeyword(word, 0, false);
  }
  int length = 0;
  bool tooLong = false;
  for (;;) {
    // Letters past the limit are still consumed, so that they do not end up in the text.
    if (length < kMaxKeywordLength)
      word[length++] = c;
    else
      tooLong = true;
    if (position_ >= input_.length || !IsLetter(input_.data[position_])) break;
    c = input_.data[position_++];
  }
  bool negative = false;
  // A sign with no digits after it is consumed and counts as no parameter; if the input ends
  // there, parsing stops.
  if (position_ < input_.length && input_.data[position_] == '-') {
    negative = true;
    if (++position_ >= input_.length) return kEndOfFile;
  }
  bool haveParameter = false;
  long long value = 0;
  while (position_ < input_.length && IsDigit(input_.data[position_])) {
    haveParameter = true;
    // clamp to the int range; the digits are read whole
    if (value <= INT_MAX) value = value * 10 + (input_.data[position_] - '0');
    ++position_;
  }
  if (negative) value = -value;
  // 99999999999 stops growing at 9999999999 and becomes 2147483647 here.
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  int parameter = int(value);
  if (haveParameter) longParameter_ = parameter;
  // Only one space ends a keyword; a second one is text.
  if (position_ < input_.length && input_.data[position_] == ' ') ++position_;
  return TranslateKeyword(tooLong ? nullptr : word, parameter, haveParameter);
}

int CRtfReader::TranslateKeyword(const char* word, int parameter, bool haveParameter) {
  const KeywordRow* row = nullptr;
  for (const KeywordRow& candidate : kKeywords) {
    // the two empty rows answer a backslash before a NUL byte; a word too
    // long for the table (null) matches nothing
    if (word != nullptr && std::strcmp(candidate.word, word) == 0) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) {
    // After \* an unlisted word hides the rest of its group: "{\*\foo bar}" gives nothing, while
    // "{\foo bar}" gives "bar".
    if (skipUnlisted_) destinationState_ = 1;
    skipUnlisted_ = false;
    return kOk;
  }
  // The \* mark holds for one keyword only, listed or not.
  skipUnlisted_ = false;
  switch (row->kind) {
    case kProperty:
      if (destinationState_ == 0)
        ApplyProperty(row->index, row->useDefault || !haveParameter ? row->defaultValue : parameter);
      return kOk;
    case kCharacter:
      return OutputChar(char(row->index));
    case kDestination:
      // Drops output until the group's closing brace restores the outer state.
      destinationState_ = 1;
      return kOk;
    case kSpecial:
      // In a skipped group \' and \* have no effect, but \bin must still be counted out, or braces
      // among its bytes would upset the group depth.
      if (destinationState_ == 1 && row->index != kBinary) return kOk;
      if (row->index == kBinary) {
        // a missing or negative count is no binary data
        binaryCount_ = haveParameter && longParameter_ > 0 ? longParameter_ : 0;
        if (binaryCount_ > 0) inputState_ = 1;
      } else if (row->index == kHex) {
        inputState_ = 2;
        hexValue_ = 0;
        hexDigits_ = 0;
      } else {
        skipUnlisted_ = true;
      }
      return kOk;
  }
  return kBadTable;
}

int CRtfReader::OutputChar(char c) {
  if (inputState_ == 1) {
    // Counted before the skip test below, so binary data in a skipped group ends on time. With
    // \bin3 the count goes 2, 1, 0, and the third byte returns the reader to text.
    if (--binaryCount_ <= 0) inputState_ = 0;
  }
  if (destinationState_ == 1) return kOk;
  output_.AppendChar(c);
  return kOk;
}

// Values are stored as given, with no range check. They belong to the current group: PopState puts
// the outer group's back.
void CRtfReader::ApplyProperty(int index, int value) {
  Properties& p = properties_;
  switch (index) {
    case kBold:
      p.bold = value;
      break;
    case kItalic:
      p.italic = value;
      break;
    case kUnderline:
      p.underline = value;
      break;
    case kLeftIndent:
      p.leftIndent = value;
      break;
    case kRightIndent:
      p.rightIndent = value;
      break;
    // Indents keep their sign: \fi-360 stores -360.
    case kFirstIndent:
      p.firstIndent = value;
      break;
    case kColumns:
      p.columns = value;
      break;
    case kPageNumberX:
      p.pageNumberX = value;
      break;
    case kPageNumberY:
      p.pageNumberY = value;
      break;
    // \paperw without a number arrives as the row's 12240.
    case kPageWidth:
      p.pageWidth = value;
      break;
    case kPageHeight:
      p.pageHeight = value;
      break;
    case kMarginLeft:
      p.marginLeft = value;
      break;
    case kMarginRight:
      p.marginRight = value;
      break;
    case kMarginTop:
      p.marginTop = value;
      break;
    case kMarginBottom:
      p.marginBottom = value;
      break;
    case kPageStart:
      p.pageStart = value;
      break;
    case kSectionBreak:
      p.sectionBreak = value;
      break;
    case kPageNumberFormat:
      p.pageNumberFormat = value;
      break;
    case kFacingPages:
      p.facingPages = value;
      break;
    case kLandscape:
      p.landscape = value;
      break;
    // The four rows for this property all set useDefault, so only kJust values arrive.
    case kJustification:
      p.justification = value;
      break;
    case kParagraphDefaults:
      p.leftIndent = p.rightIndent = p.firstIndent = p.justification = 0;
      break;
    case kPlain:
      p.bold = p.italic = p.underline = 0;
      break;
    case kSectionDefaults:
      p.columns = 1;
      p.sectionBreak = p.pageNumberX = p.pageNumberY = p.pageNumberFormat = 0;
      break;
    default:
      break;
  }
}

}  // namespace vireloft
