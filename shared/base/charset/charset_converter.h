#pragma once

#include <cstdint>

#include "shared/base/charset/charset_table.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// Result codes of a conversion.
constexpr int kConvertOk = 0;
constexpr int kConvertNoJapaneseText = -1;  // a JIS or EUC-JP target got no Shift_JIS text
constexpr int kConvertNotAllowed = -2;      // CheckConversion's answer for a refused pair
constexpr int kConvertTableMissing = -3;    // a code table file is missing, or Big5 to GB2312
constexpr int kConvertBadPair = -4;         // the pair is not allowed

// Converts byte buffers between the charsets of CharsetTable, with UCS-2
// (index 3, little-endian) as the pivot: a pair without a direct path goes
// to UCS-2 and from there to the target. Output blocks come from malloc, are
// NUL-terminated and belong to the caller. Characters the target cannot hold
// are dropped, or with the entity flag set written as character references
// in ISO-8859-1. The code tables it loads are process-wide and shared; one
// converter object serves one thread at a time.
class CCharsetConverter {
 public:
  CCharsetConverter();
  virtual ~CCharsetConverter() = default;
  CCharsetConverter(const CCharsetConverter&) = delete;
  CCharsetConverter& operator=(const CCharsetConverter&) = delete;

  // Sets *outLength to 0, then converts. On 0 with input, *out is a new
  // block; an input length of 0 gives 0 and leaves *out untouched.
  int Convert(int from, int to, const char* input, int inputLength, char** out, int* outLength);
  // Converts the string's bytes; on 0 the string adopts the result, on
  // failure it stays as it was.
  int ConvertString(int from, int to, CStrBuf& text);
  // Mode -1, then Convert.
  int ConvertBuffer(int from, int to, const char* bytes, int length, char** out, int* outLength);
  int ConvertStringFromCodePage(int codePage, int to, CStrBuf& text);
  // Mode 5: every UCS-2 unit through the traditional-to-simplified map.
  int ConvertTraditionalToSimplified(int from, int to, const char* bytes, int length, char** out,
                                     int* outLength);
  // 0 when the pair is allowed under the current mode, -2 when not.
  int CheckConversion(int from, int to) const;

  // Loads the table file of a double-byte charset (17-20) from the table
  // folder; 0, or -3 when the file cannot be opened.
  int LoadCodeTables(int index);
  // For the last source charset, when it is single-byte with a table: copies
  // its 256 code points to out and returns 1; else 0.
  int CopySingleByteTable(uint32_t out[256]) const;

  const char* TableFolder() const { return tableFolder_.c_str(); }
  void SetTableFolder(const char* folder) { tableFolder_.Set(folder); }
  int Mode() const { return mode_; }
  void SetMode(int mode) { mode_ = mode; }
  int From() const { return from_; }
  int To() const { return to_; }
  bool EntityFlag() const { return entityFlag_ != 0; }
  void SetEntityFlag(bool on) { entityFlag_ = on ? 1 : 0; }

 private:
  int ConvertPair(int from, int to, const uint8_t* input, int length, char** out, int* outLength);
  int TraditionalToSimplified(int from, int to, const char* bytes, int length, char** out, int* outLength);

  CStrBuf tableFolder_;
  int mode_ = -1;
  int from_ = -1;
  int to_ = kCharsetDefault;
  int entityFlag_ = 1;
};

// The process-wide converter (mail headers use it from the main loop).
CCharsetConverter& GlobalCharsetConverter();

// A header or body text of a mail message. Constructing one switches the
// global converter's entity flag off for the rest of the process.
class CCharsetText : public CStrBuf {
 public:
  CCharsetText();
  explicit CCharsetText(const char* text);
  ~CCharsetText() override = default;

  // Decodes the encoded words in place and converts the text from their
  // charset (default ISO-8859-1) to the target (null: ISO-8859-1). Returns
  // the conversion's result, 0 when none was needed.
  int ConvertEncodedWords(const char* targetMimeName);
  // Decodes the encoded words; ISO-8859-1 text then becomes UTF-8.
  int DecodeWordsToUtf8();
};

// The charset index of an XML text's declaration (version 1.0, encoding in
// double or single quotes), or -1.
int CharsetOfXmlText(const char* text);
// The same for the first line of a file; -1 when it cannot be read.
int CharsetOfXmlFile(const char* path);
// Writes the target charset's MIME name as the encoding of the text's XML
// declaration; nothing else in the text changes. 0 when rewritten, -1 when
// the text has no declaration with an encoding.
int SetXmlEncoding(CStrBuf& text, int from, int to);

// Byte length of a text: for UCS-2 up to its first zero unit, else strlen.
int TextByteLength(const char* text, int charset);

// A numeric character reference "&#123;" or "&#x1F;" at text (at most
// length bytes): its value, with *referenceLength its byte count; 0 when
// there is none.
uint32_t ParseNumericReference(const char* text, int length, int* referenceLength);

}  // namespace vireloft
