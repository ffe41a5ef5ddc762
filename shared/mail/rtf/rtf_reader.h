#pragma once

#include <memory>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Turns RTF into plain text: a byte-at-a-time parser with a stack of saved
// group states, a table of control words, skipped destinations, hexadecimal
// and binary data. Formatting is tracked but never reaches the output.
class CRtfReader {
 public:
  // Parse results.
  static constexpr int kOk = 0;
  static constexpr int kStackUnderflow = 1;  // a group closed that was not open
  static constexpr int kStackOverflow = 2;   // groups nested deeper than kMaxGroupDepth
  static constexpr int kUnmatchedBrace = 3;  // groups still open at the end
  static constexpr int kInvalidHex = 4;
  static constexpr int kBadTable = 5;
  static constexpr int kAssertion = 6;
  static constexpr int kEndOfFile = 7;  // input ended inside a control word

  static constexpr int kMaxGroupDepth = 1024;
  static constexpr int kMaxKeywordLength = 32;  // longer control words are read whole, never matched

  CRtfReader();
  ~CRtfReader();
  CRtfReader(const CRtfReader&) = delete;
  CRtfReader& operator=(const CRtfReader&) = delete;

  // Takes over text as input and hands back the text produced, also when the
  // parse stopped early (ParseResult tells). 0.
  int Convert(CStrBuf& text);
  int ParseResult() const { return result_; }

  struct Properties {
    int bold = 0, italic = 0, underline = 0;
    int leftIndent = 0, rightIndent = 0, firstIndent = 0, justification = 0;
    int columns = 0, sectionBreak = 0, pageNumberX = 0, pageNumberY = 0, pageNumberFormat = 0;
    int pageWidth = 0, pageHeight = 0, marginLeft = 0, marginRight = 0, marginTop = 0, marginBottom = 0;
    int pageStart = 0, facingPages = 0, landscape = 0;
  };

 private:
  struct SavedState;
  struct Keyword;

  void Reset();
  int Parse();
  int PushState();
  int PopState();
  int ParseKeyword();
  // word null: a control word too long for the table
  int TranslateKeyword(const char* word, int parameter, bool haveParameter);
  int OutputChar(char c);
  void ApplyProperty(int index, int value);

  CStrBuf input_;
  int position_ = 0;
  CStrBuf output_;
  int depth_ = 0;
  bool skipUnlisted_ = false;
  int binaryCount_ = 0;
  int longParameter_ = 0;
  int destinationState_ = 0;  // 0 normal, 1 skip
  int inputState_ = 0;        // 0 normal, 1 binary, 2 hexadecimal
  int hexValue_ = 0;
  int hexDigits_ = 0;
  Properties properties_;
  std::unique_ptr<SavedState> stack_;
  int result_ = 0;
};

}  // namespace vireloft
