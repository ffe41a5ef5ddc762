#pragma once

#include <cstdint>
#include <string>

#include "shared/base/charset/charset_table.h"
#include "shared/base/charset/utf8_chars.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// How the bytes of a downloaded XML body are read: decided once, from its
// byte-order mark, the HTTP charset, its XML declaration and the bytes
// themselves. The rules, in the order they are tried:
//   1. A byte-order mark (after leading blanks): UTF-8, UTF-16LE or UTF-16BE.
//   2. No mark, but '<' written in two bytes: UTF-16 of that order.
//   3. The XML declaration's encoding, when the charset table or iconv knows
//      the name (US-ASCII counts as no name: ASCII is read by every rule).
//   4. The HTTP charset, when known; but ISO-8859-1 or US-ASCII over bytes
//      that are valid UTF-8 with multibyte sequences reads UTF-8, and
//      US-ASCII over other bytes counts as no claim.
//   5. No claim: UTF-8 when a declaration without encoding is followed by a
//      valid UTF-8 sequence, or when the bytes are valid UTF-8 with
//      multibyte sequences; and UTF-8 whose other bytes are windows-1252's
//      when they hold a valid multibyte sequence anywhere (the whole body
//      is decided at once, whatever comes first).
//   6. No claim: windows-1252 when a declaration without encoding is
//      followed by a byte only windows-1252 prints.
//   7. ISO-8859-1.
// A name neither the table nor iconv knows is noted (unknownName) and the
// next rule decides. ISO-8859-1 and US-ASCII, from whichever rule, are read
// as windows-1252, as the web reads those labels.
enum class CharsetRule {
  kByteOrderMark,
  kUtf16Pattern,
  kDeclaration,
  kHttpCharset,
  kUtf8OverLatin1Claim,
  kUtf8AfterDeclaration,
  kUtf8Bytes,
  kUtf8WithStrayBytes,
  kWindows1252Bytes,
  kLatin1Default,
};

struct BodyCharset {
  CharsetRule rule = CharsetRule::kLatin1Default;
  int row = kCharsetIso88591;            // charset table row; -1: read through iconv by name
  Utf16Order utf16 = Utf16Order::kNone;  // rules 1 and 2 with UTF-16
  int markBytes = 0;                     // bytes of the mark and the blanks before it (rule 1)
  std::string name;                      // the row's MIME name, or the name iconv reads
  std::string unknownName;               // a name given that nothing knows

  bool IsUtf8() const { return utf16 == Utf16Order::kNone && row == kCharsetUtf8; }
  // Whether two decisions read the bytes the same way.
  bool SameCharset(const BodyCharset& other) const {
    return utf16 == other.utf16 && row == other.row && (row >= 0 || name == other.name);
  }
};

BodyCharset DecideBodyCharset(const char* bytes, int length, const char* httpCharset);

// The charset table row a label names: the rows' MIME names and the other
// names documents and servers use for them (cp1252, win-1251, latin1,
// utf8, SJIS, ...), case, '-', '_' and blanks ignored; -1 for any other.
int CharsetRowOfLabel(const char* name);

// Whether the C library's iconv reads the charset, with ASCII as ASCII.
bool IconvReadsCharset(const char* name);

// The encoding named by the XML declaration that opens bytes (after
// blanks), its pseudo-attributes read as XML reads them; false when there
// is no declaration or it names none.
bool DeclaredXmlEncoding(const char* bytes, int length, std::string& name);

// The charset parameter of a Content-Type value (quotes removed); empty
// when there is none.
std::string ContentTypeCharset(const char* contentType);

// Appends bytes read in charset to out as UTF-8: a single-byte row through
// its table (ISO-8859-1 and US-ASCII as the code points of the bytes), any
// other charset through iconv. A byte sequence without a character becomes
// U+FFFD. False, with out as far as it got, when the output would pass
// limit bytes or iconv cannot read the charset; a UTF-16 or UTF-8 charset
// is not read here.
bool AppendCharsetAsUtf8(const BodyCharset& charset, const char* bytes, int length, int64_t limit,
                         CStrBuf& out);

// The same through iconv for a charset name.
bool AppendIconvAsUtf8(const char* charset, const char* bytes, int length, int64_t limit, CStrBuf& out);

// The name iconv knows a table row by (GBK for GB2312, CP949 for the Korean
// row, ...).
const char* IconvNameOfRow(int row);

}  // namespace vireloft
