/*
 * Settles which charset a body of bytes is in and converts bytes of a given charset to UTF-8. The
 * decision tries marks, declared and HTTP labels, then the bytes; a label goes through
 * ResolveName, which asks the charset table first and iconv second. The resulting BodyCharset
 * holds a table row, or -1 with an iconv name, and AppendCharsetAsUtf8 uses it to choose between a
 * byte table and AppendIconvAsUtf8. Bodies are counted bytes that may hold NULs, whereas labels
 * are NUL-terminated strings.
 */
#include "shared/base/charset/body_charset.h"

#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "shared/base/charset/charset_codec.h"
#include "shared/base/text/byte_scan.h"
#include "shared/base/text/iconv_handle.h"

namespace vireloft {
namespace {

// Applies alike to names handed to iconv, declared encodings and Content-Type values.
constexpr int kMaxNameLength = 40;
// Counted from the '<' of the declaration, not from the start of the body.
constexpr int kMaxDeclarationBytes = 512;
// The declaration is looked for at the first '<' within this many bytes.
constexpr int kMaxLeadBytes = 4096;

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A label as compared: lower case, without '-', '_', '.', ':' and blanks.
std::string LabelKey(const char* name) {
  std::string key;
  // The key stops at 64 characters, which bounds the work on a long label.
  for (const char* p = name; *p != '\0' && key.size() < 64; ++p) {
    const char c = *p;
    // "ISO_8859-1:1987" thus becomes "iso885911987", the form the alias tables hold. An alias
    // added there with a separator or a capital would never match.
    if (c == '-' || c == '_' || c == '.' || c == ':' || IsBlank(c)) continue;
    key += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return key;
}

// Names feeds and servers give the rows besides their MIME names, as
// LabelKey writes them.
constexpr struct {
  const char* key;
  int row;
} kLabels[] = {
    {"utf8", kCharsetUtf8},
    {"latin1", kCharsetIso88591},
    {"l1", kCharsetIso88591},
    {"iso885911987", kCharsetIso88591},
    {"isoir100", kCharsetIso88591},
    {"isolatin1", kCharsetIso88591},
    {"csisolatin1", kCharsetIso88591},
    {"cp819", kCharsetIso88591},
    {"ibm819", kCharsetIso88591},
    {"ascii", kCharsetUsAscii},
    {"ansix341968", kCharsetUsAscii},
    {"iso646us", kCharsetUsAscii},
    {"csascii", kCharsetUsAscii},
    {"cp1253", kCharsetGreek},
    {"win1253", kCharsetGreek},
    {"xcp1253", kCharsetGreek},
    {"greek", kCharsetGreekIso},
    {"greek8", kCharsetGreekIso},
    {"isoir126", kCharsetGreekIso},
    {"cp1255", kCharsetHebrew},
    {"win1255", kCharsetHebrew},
    {"xcp1255", kCharsetHebrew},
    {"hebrew", kCharsetHebrewIso},
    {"iso88598i", kCharsetHebrewIso},
    {"isoir138", kCharsetHebrewIso},
    {"cp1256", kCharsetArabic},
    {"win1256", kCharsetArabic},
    {"xcp1256", kCharsetArabic},
    {"arabic", kCharsetArabicIso},
    {"isoir127", kCharsetArabicIso},
    {"cp1251", kCharsetCyrillic},
    {"win1251", kCharsetCyrillic},
    {"xcp1251", kCharsetCyrillic},
    {"koi8", kCharsetCyrillicKoi8},
    {"cskoi8r", kCharsetCyrillicKoi8},
    {"cyrillic", kCharsetCyrillicIso},
    {"isoir144", kCharsetCyrillicIso},
    {"iso885911", kCharsetThai},
    {"windows874", kCharsetThai},
    {"cp874", kCharsetThai},
    {"win874", kCharsetThai},
    {"cp1250", kCharsetEasternEuropean},
    {"win1250", kCharsetEasternEuropean},
    {"xcp1250", kCharsetEasternEuropean},
    {"latin2", kCharsetEasternEuropeanIso},
    {"l2", kCharsetEasternEuropeanIso},
    {"isoir101", kCharsetEasternEuropeanIso},
    {"cp1254", kCharsetTurkish},
    {"win1254", kCharsetTurkish},
    {"xcp1254", kCharsetTurkish},
    {"cp866", kCharsetCyrillicDos},
    {"866", kCharsetCyrillicDos},
    {"csibm866", kCharsetCyrillicDos},
    {"cp1258", kCharsetVietnamese},
    {"win1258", kCharsetVietnamese},
    {"cp1257", kCharsetNorthernEuropean},
    {"win1257", kCharsetNorthernEuropean},
    {"latin4", kCharsetNorthernEuropeanIso},
    {"l4", kCharsetNorthernEuropeanIso},
    {"cp850", kCharsetIbm850},
    {"850", kCharsetIbm850},
    {"cp1252", kCharsetWindows1252},
    {"win1252", kCharsetWindows1252},
    {"xcp1252", kCharsetWindows1252},
    {"msansi", kCharsetWindows1252},
    {"euccn", kCharsetGb2312},
    {"xeuccn", kCharsetGb2312},
    {"gb231280", kCharsetGb2312},
    {"xeucjp", kCharsetEucJp},
    {"utf7", kCharsetUtf7},
};

// Names feeds use for charsets iconv knows by other names, as LabelKey
// writes them.
constexpr struct {
  const char* key;
  const char* iconvName;
} kIconvLabels[] = {
    {"xmaccyrillic", "MAC-CYRILLIC"}, {"xmacroman", "MACINTOSH"},
    {"macroman", "MACINTOSH"},        {"xmacukrainian", "MACUKRAINIAN"},
    {"xmacce", "MAC-CENTRALEUROPE"},  {"xmaccentraleurroman", "MAC-CENTRALEUROPE"},
    {"iso88599", "ISO-8859-9"},       {"iso885915", "ISO-8859-15"},
};

// The ASCII that markup is written in: a charset must read it as itself.
constexpr char kMarkupProbe[] =
    "<?xml version=\"1.0\" encoding='x'?><!DOCTYPE a [<!-- c -->]>\t\r\n<a b=\"c\">&amp;#;:/%()*+,.@_|</a>"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Other characters are refused before iconv sees the name. In particular '/' is out, so a suffix
// such as "//IGNORE" cannot change how iconv converts.
bool IsCharsetName(const char* name) {
  const size_t n = name != nullptr ? std::strlen(name) : 0;
  if (n == 0 || n > size_t(kMaxNameLength)) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = name[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == ':' || c == '+' || c == '(' || c == ')';
    if (!plain) return false;
  }
  return true;
}

// The first "<?xml" (any case) in bytes that may hold NULs.
const char* FindXmlOpen(const char* bytes, const char* end) {
  // Each pass jumps to the next '<' and tests for five bytes again, because the jump may land too
  // near the end for the comparison.
  for (const char* p = bytes; end - p >= 5; ++p) {
    p = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
    if (p == nullptr || end - p < 5) return nullptr;
    if (p[1] == '?' && strncasecmp(p + 2, "xml", 3) == 0) return p;
  }
  return nullptr;
}

// The declaration "<?xml ... ?>" anywhere in bytes, as the sniffing rules
// look for it: its start and the "?>" that closes it, and whether it holds
// encoding=" at all; false when there is none.
struct Declaration {
  const char* start = nullptr;
  const char* close = nullptr;
  bool namesEncoding = false;
};
bool FindDeclaration(const char* bytes, int length, Declaration& out) {
  const char* end = bytes + length;
  out.start = FindXmlOpen(bytes, end);
  if (out.start == nullptr) return false;
  // memmem takes a length, so a NUL inside the bytes does not end the search.
  out.close = static_cast<const char*>(memmem(out.start, size_t(end - out.start), "?>", 2));
  if (out.close == nullptr) return false;
  // Matches only this exact spelling: encoding='x' or a blank before '=' counts as naming none
  // here, although DeclaredXmlEncoding reads both.
  out.namesEncoding = memmem(out.start, size_t(out.close - out.start), "encoding=\"", 10) != nullptr;
  return true;
}

bool HasHighByte(const char* bytes, int length) {
  return FindByteAtLeast(bytes, bytes + length, 0x80) < bytes + length;
}

// Valid UTF-8 throughout with at least one multibyte sequence.
bool IsMultibyteUtf8(const char* bytes, int length) {
  // Plain ASCII is valid UTF-8 too and proves nothing, so a byte of 0x80 or above is required
  // first.
  return HasHighByte(bytes, length) && IsValidUtf8(length, bytes);
}

// A declaration without encoding, and the first byte of C0 or above after
// it starts a valid UTF-8 sequence.
bool IsUtf8AfterDeclaration(const char* bytes, int length) {
  Declaration d;
  if (!FindDeclaration(bytes, length, d) || d.namesEncoding) return false;
  const char* end = bytes + length;
  // Starting at the "?>" itself is harmless, as both its bytes are below 0xC0. Only the first lead
  // byte found is tested; a stray one there makes the answer false even if valid sequences follow.
  const char* lead = FindByteAtLeast(d.close, end, 0xC0);
  return lead < end && Utf8SequenceAt(lead, int(end - lead)) > 1;
}

// A declaration without encoding, and after it a byte that only
// windows-1252 prints (ISO-8859-1 has control codes there).
bool HasWindows1252Bytes(const char* bytes, int length) {
  Declaration d;
  if (!FindDeclaration(bytes, length, d) || d.namesEncoding) return false;
  const char* end = bytes + length;
  // Every such byte is 0x82 or above: the bytes below are passed in blocks.
  for (const char* p = FindByteAtLeast(d.close + 2, end, 0x82); p < end;
       p = FindByteAtLeast(p + 1, end, 0x82)) {
    const auto c = static_cast<unsigned char>(*p);
    // The other bytes from 0x82 up do not decide, and the scan goes on past them.
    if ((c >= 0x82 && c <= 0x8C) || (c >= 0x91 && c <= 0x9C) || c == 0x9F) return true;
  }
  return false;
}

// A charset name as a decision: a table row, or iconv's; false when
// neither knows it.
bool ResolveName(const std::string& name, BodyCharset& out) {
  // The table goes first, so a name both know is read by its row and iconv is asked only for the
  // rest.
  const int row = CharsetRowOfLabel(name.c_str());
  if (row >= 0) {
    out.row = row;
    out.name = CharsetNameOfIndex(row);
    return true;
  }
  // Row -1 means "read by name through iconv". It stays set when the lookup fails, so a caller
  // going on with the same object must set the row again, as the later steps of DecideByLabels do.
  out.row = -1;
  if (IconvReadsCharset(name.c_str())) {
    out.name = name;
    return true;
  }
  // Aliases come last, and each counts only if this iconv really reads the name it stands for. The
  // name stored is then iconv's, not the label given.
  const std::string key = LabelKey(name.c_str());
  for (const auto& label : kIconvLabels) {
    if (key == label.key && IconvReadsCharset(label.iconvName)) {
      out.name = label.iconvName;
      return true;
    }
  }
  return false;
}

// A name as a warning may quote it: printable ASCII only.
std::string Printable(std::string_view name) {
  std::string out(name);
  // Bytes of 0x80 and above fail one of the two tests whether char is signed or not.
  for (char& c : out)
    if (c < 0x20 || c > 0x7E) c = '?';
  return out;
}

// Leaves utf16, markBytes and unknownName alone, so a name noted earlier survives the final
// choice.
void SetRow(BodyCharset& out, CharsetRule rule, int row) {
  out.rule = rule;
  out.row = row;
  out.name = CharsetNameOfIndex(row);
}

// The limit counts only bytes added since start, not what the buffer held before. A piece that
// would pass it is left out whole.
bool AppendCapped(CStrBuf& out, int64_t start, int64_t limit, const char* bytes, size_t count) {
  if (int64_t(out.length) - start + int64_t(count) > limit) return false;
  out.AppendBytes(int(count), bytes);
  return true;
}

}  // namespace

int CharsetRowOfLabel(const char* name) {
  if (name == nullptr || *name == '\0') return kCharsetUnknown;
  const int byEncoding = CharsetIndexByEncodingName(name);
  // The UCS-2 and traditional-to-simplified rows cannot be chosen by a label, here or in the table
  // loop below.
  if (byEncoding >= 0 && byEncoding != kCharsetUcs2 && byEncoding != kCharsetTradToSimp) return byEncoding;
  const std::string key = LabelKey(name);
  // A label made only of separators, such as "--", has an empty key and names nothing.
  if (key.empty()) return kCharsetUnknown;
  for (const CharsetRow& row : CharsetTable) {
    if (row.index == kCharsetUcs2 || row.index == kCharsetTradToSimp) continue;
    if (LabelKey(row.mimeName) == key) return row.index;
  }
  for (const auto& label : kLabels)
    if (key == label.key) return label.row;
  // The other names CharsetIndexByEncodingName knows, written otherwise.
  static constexpr const char* kMultiByte[] = {
      "GBK",        "CP936",  "MS936",    "windows-936", "x-gbk",       "CP950",          "x-big5",
      "Big5-HKSCS", "EUC-KR", "CP949",    "UHC",         "windows-949", "KS_C_5601-1989", "Shift-JIS",
      "SJIS",       "x-sjis", "MS_Kanji", "CP932",       "windows-31j", "ISO-2022-JP",    "eucJP"};
  // The key finds the entry, but the row is looked up by the listed spelling. So "big5_hkscs"
  // gives the key "big5hkscs", matches "Big5-HKSCS" and gets that name's row.
  for (const char* other : kMultiByte)
    if (LabelKey(other) == key) return CharsetIndexByEncodingName(other);
  return kCharsetUnknown;
}

// Converts the probe and demands the same bytes back. A charset iconv knows but that writes ASCII
// differently, such as UTF-16, is therefore refused, since markup read with it would be garbled.
bool IconvReadsCharset(const char* name) {
  if (!IsCharsetName(name)) return false;
  CStrBuf probe;
  if (!AppendIconvAsUtf8(name, kMarkupProbe, int(sizeof kMarkupProbe - 1), 4 * int64_t(sizeof kMarkupProbe),
                         probe))
    return false;
  return probe.length == int(sizeof kMarkupProbe - 1) &&
         std::memcmp(probe.data, kMarkupProbe, size_t(probe.length)) == 0;
}

// For the Chinese, Korean and Japanese rows this gives the wider charset where there is one: GBK
// contains GB2312, and CP932 extends Shift_JIS. Text using the extra characters under the older
// label then still converts.
const char* IconvNameOfRow(int row) {
  switch (row) {
    case kCharsetGb2312:
      return "GBK";
    case kCharsetBig5:
      return "BIG5";
    case kCharsetKorean:
      return "CP949";
    case kCharsetShiftJis:
      return "CP932";
    case kCharsetJis:
      return "ISO-2022-JP";
    default:
      return CharsetNameOfIndex(row);
  }
}

// Walks the pseudo-attributes one name and value at a time. In <?xml version="1.0"
// encoding='utf-8'?> the first pass skips version and the second returns utf-8. The name is
// written only on success.
bool DeclaredXmlEncoding(const char* bytes, int length, std::string& name) {
  if (bytes == nullptr || length <= 0) return false;
  const char* limit = bytes + std::min(length, kMaxLeadBytes);
  // The first '<' must open the declaration itself; a comment or element before it means there is
  // none.
  const char* open = static_cast<const char*>(std::memchr(bytes, '<', size_t(limit - bytes)));
  if (open == nullptr) return false;
  const char* end = open + std::min<std::ptrdiff_t>(bytes + length - open, kMaxDeclarationBytes);
  // Six bytes are "<?xml" and one blank. The blank keeps "<?xml-stylesheet" from being taken for a
  // declaration.
  if (end - open < 6 || strncasecmp(open, "<?xml", 5) != 0 || !IsBlank(open[5])) return false;
  const char* p = open + 5;
  for (;;) {
    while (p < end && IsBlank(*p)) ++p;
    const char* key = p;
    while (p < end && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) ++p;
    // The '?' of the closing "?>" is no letter, so a declaration without encoding ends the loop
    // here.
    if (p == key) return false;
    const std::string_view keyName(key, size_t(p - key));
    while (p < end && IsBlank(*p)) ++p;
    if (p >= end || *p != '=') return false;
    ++p;
    while (p < end && IsBlank(*p)) ++p;
    if (p >= end || (*p != '"' && *p != '\'')) return false;
    const char quote = *p++;
    const char* value = p;
    while (p < end && *p != quote) ++p;
    // No closing quote within the window, so the value may be cut off and is not used.
    if (p >= end) return false;
    if (keyName == "encoding") {
      const char* last = p;
      while (value < last && IsBlank(*value)) ++value;
      while (last > value && IsBlank(last[-1])) --last;
      // A blank or overlong value ends the search instead of being shortened.
      if (last == value || last - value > kMaxNameLength) return false;
      name.assign(value, size_t(last - value));
      return true;
    }
    ++p;
  }
}

// Takes the first "charset" in any case, wherever it stands in the value. For text/xml;
// charset="utf-8"; x=1 the result is utf-8.
std::string ContentTypeCharset(const char* contentType) {
  if (contentType == nullptr) return {};
  const char* at = strcasestr(contentType, "charset");
  if (at == nullptr) return {};
  const char* p = at + 7;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '=') return {};
  ++p;
  while (*p == ' ' || *p == '\t') ++p;
  // The opening quote is remembered because only the same character closes the value. A quoted
  // value may hold ';' or blanks, an unquoted one ends at either.
  const char quote = (*p == '"' || *p == '\'') ? *p++ : '\0';
  const char* value = p;
  while (*p != '\0' && *p != '\r' && *p != '\n' &&
         (quote != '\0' ? *p != quote : (*p != ';' && !IsBlank(*p))))
    ++p;
  if (p - value > kMaxNameLength) return {};
  return std::string(value, size_t(p - value));
}

namespace {

// Whether bytes hold a valid multibyte UTF-8 sequence anywhere.
bool HasUtf8Sequence(const char* bytes, int length) {
  const char* end = bytes + length;
  // 0xC2 is the lowest byte that can start a valid multibyte sequence. After a stray byte the
  // search resumes at the very next one, so one bad byte does not hide a good sequence.
  for (const char* p = FindByteAtLeast(bytes, end, 0xC2); p < end; p = FindByteAtLeast(p + 1, end, 0xC2))
    if (Utf8SequenceAt(p, int(end - p)) > 1) return true;
  return false;
}

// DecideBodyCharset before the Latin-1 labels are read as windows-1252.
BodyCharset DecideByLabels(const char* bytes, int length, const char* httpCharset) {
  BodyCharset out;
  // Null bytes are treated as an empty body, so the HTTP charset or the default still decides.
  if (bytes == nullptr || length < 0) length = 0;
  // 1. A byte-order mark.
  int lead = 0;
  while (lead < length && IsBlank(bytes[lead])) ++lead;
  if (length - lead >= 3 && std::memcmp(bytes + lead, "\xEF\xBB\xBF", 3) == 0) {
    SetRow(out, CharsetRule::kByteOrderMark, kCharsetUtf8);
    // The leading blanks count as part of the mark: two line feeds before it give 5.
    out.markBytes = lead + 3;
    return out;
  }
  // 2. UTF-16, with or without its mark.
  int utf16Mark = 0;
  const Utf16Order utf16 = length > 0 ? DetectUtf16(bytes, length, &utf16Mark) : Utf16Order::kNone;
  if (utf16 != Utf16Order::kNone) {
    out.rule = utf16Mark > 0 ? CharsetRule::kByteOrderMark : CharsetRule::kUtf16Pattern;
    out.row = kCharsetUcs2;
    out.utf16 = utf16;
    out.markBytes = utf16Mark;
    out.name = utf16 == Utf16Order::kLittleEndian ? "UTF-16LE" : "UTF-16BE";
    return out;
  }
  // 3. The declaration.
  std::string declared;
  // A declared US-ASCII is passed over without being noted as unknown, leaving the HTTP charset
  // and the bytes to decide.
  if (DeclaredXmlEncoding(bytes, length, declared) &&
      CharsetRowOfLabel(declared.c_str()) != kCharsetUsAscii) {
    if (ResolveName(declared, out)) {
      out.rule = CharsetRule::kDeclaration;
      return out;
    }
    out.unknownName = Printable(declared);
  }
  // 4. The HTTP charset.
  if (httpCharset != nullptr && *httpCharset != '\0') {
    BodyCharset claimed;
    if (!ResolveName(httpCharset, claimed)) {
      // A declared name that was not known keeps its place; the HTTP one is noted only when there
      // is none.
      if (out.unknownName.empty()) out.unknownName = Printable(httpCharset);
    } else if (claimed.row == kCharsetIso88591 || claimed.row == kCharsetUsAscii) {
      // Servers often send a Latin-1 label by default, so bytes that are valid multibyte UTF-8
      // outweigh it.
      if (IsMultibyteUtf8(bytes, length)) {
        SetRow(out, CharsetRule::kUtf8OverLatin1Claim, kCharsetUtf8);
        return out;
      }
      // A US-ASCII claim falls through to the tests below when the bytes are not multibyte UTF-8.
      if (claimed.row == kCharsetIso88591) {
        SetRow(out, CharsetRule::kHttpCharset, kCharsetIso88591);
        return out;
      }
    } else {
      out.rule = CharsetRule::kHttpCharset;
      out.row = claimed.row;
      out.name = claimed.name;
      return out;
    }
  }
  // 5. to 7. No claim: the bytes decide.
  if (IsUtf8AfterDeclaration(bytes, length)) {
    SetRow(out, CharsetRule::kUtf8AfterDeclaration, kCharsetUtf8);
  } else if (IsMultibyteUtf8(bytes, length)) {
    SetRow(out, CharsetRule::kUtf8Bytes, kCharsetUtf8);
  } else if (HasUtf8Sequence(bytes, length)) {
    SetRow(out, CharsetRule::kUtf8WithStrayBytes, kCharsetUtf8);
  } else if (HasWindows1252Bytes(bytes, length)) {
    SetRow(out, CharsetRule::kWindows1252Bytes, kCharsetWindows1252);
  } else {
    SetRow(out, CharsetRule::kLatin1Default, kCharsetIso88591);
  }
  return out;
}

}  // namespace

// Only row and name are replaced; the rule still tells how the choice was made. A plain ASCII body
// without labels comes out as kLatin1Default with the windows-1252 row, so callers never get the
// ISO-8859-1 or US-ASCII row from here.
BodyCharset DecideBodyCharset(const char* bytes, int length, const char* httpCharset) {
  BodyCharset out = DecideByLabels(bytes, length, httpCharset);
  // The web's reading of the Latin-1 labels: bytes 0x80-0x9F are
  // windows-1252's characters (0x92 is U+2019), never C1 controls.
  if (out.utf16 == Utf16Order::kNone && (out.row == kCharsetIso88591 || out.row == kCharsetUsAscii))
    SetRow(out, out.rule, kCharsetWindows1252);
  return out;
}

bool AppendIconvAsUtf8(const char* charset, const char* bytes, int length, int64_t limit, CStrBuf& out) {
  if (!IsCharsetName(charset)) return false;
  IconvHandle handle("UTF-8", charset);
  if (!handle.valid()) return false;
  const int64_t start = out.length;
  // iconv takes a non-const pointer by its signature but does not write to the input.
  char* in = const_cast<char*>(bytes);
  size_t inLeft = length > 0 ? size_t(length) : 0;
  char piece[16384];
  bool flushed = false;
  while (!flushed) {
    char* to = piece;
    size_t room = sizeof piece;
    // With the input used up, one last call writes what a stateful
    // charset still holds.
    const bool last = inLeft == 0;
    // iconv moves in and inLeft past what it has converted, so each pass resumes where the last
    // one stopped.
    const size_t result = last ? iconv(handle.get(), nullptr, nullptr, &to, &room)
                               : iconv(handle.get(), &in, &inLeft, &to, &room);
    // errno is copied at once, before the append below can change it.
    const int error = result == size_t(-1) ? errno : 0;
    // Appended before the error is looked at, because iconv may have written good output ahead of
    // the place where it stopped.
    if (!AppendCapped(out, start, limit, piece, size_t(to - piece))) return false;
    if (error == E2BIG) {
      // An empty piece that is still too small would repeat the same call forever.
      if (to == piece) return false;
      continue;  // the piece was full: the next one goes on
    }
    if (last) {
      flushed = true;
    } else if (error == EILSEQ || error == EINVAL) {
      // A sequence without a character (skipped a byte at a time), or one
      // cut off at the end.
      if (!AppendCapped(out, start, limit, "\xEF\xBF\xBD", 3)) return false;
      // EINVAL means the input ends inside a sequence. The remaining bytes become one U+FFFD, and
      // the next pass makes the closing call.
      if (error == EINVAL) {
        inLeft = 0;
      } else {
        // iconv stops at the start of the bad sequence, so stepping one byte lets it find the next
        // good character. Three bad bytes in a row give three U+FFFD.
        ++in;
        --inLeft;
      }
    } else if (error != 0) {
      return false;
    }
  }
  return true;
}

bool AppendCharsetAsUtf8(const BodyCharset& charset, const char* bytes, int length, int64_t limit,
                         CStrBuf& out) {
  // UTF-8 and UTF-16 bodies are turned away, so a caller must handle those itself before coming
  // here.
  if (charset.utf16 != Utf16Order::kNone || charset.row == kCharsetUtf8) return false;
  if (charset.row < 0) return AppendIconvAsUtf8(charset.name.c_str(), bytes, length, limit, out);
  // Stays null for ISO-8859-1 and US-ASCII, and the loop below then takes each byte as its own
  // code point.
  const CAbstractCharsetCodec* codec = nullptr;
  if (charset.row != kCharsetIso88591 && charset.row != kCharsetUsAscii) {
    codec =
        IsSingleByteCharset(charset.row) ? CCharsetCodecRegistry::Instance().GetCodec(charset.row) : nullptr;
    // A row without a byte table (UTF-7, the double-byte ones) is iconv's.
    if (codec == nullptr || codec->Table() == nullptr)
      return AppendIconvAsUtf8(IconvNameOfRow(charset.row), bytes, length, limit, out);
  }
  const int64_t start = out.length;
  // Unsigned, because a byte such as 0xE9 could be negative as a char and would make a wrong code
  // or table index.
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  int i = 0;
  while (i < length) {
    // Runs below 0x80 are copied whole and never reach the table, which is right only while
    // single-byte rows agree with ASCII there.
    const int plain = int(FindByteAtLeast(bytes + i, bytes + length, 0x80) - bytes);
    if (!AppendCapped(out, start, limit, bytes + i, size_t(plain - i))) return false;
    i = plain;
    if (i >= length) break;
    uint32_t code = codec != nullptr ? codec->ForwardCell(in[i]) : in[i];
    // A table cell of 0 means the byte has no character. A real NUL cannot arrive here, since it
    // was copied with the run above.
    if (code == 0) code = 0xFFFD;
    // Reserves four bytes, the longest UTF-8 character, before encoding. Near the limit this
    // refuses early: with 7 of 10 bytes used, even a two-byte character fails.
    if (int64_t(out.length) - start + 4 > limit) return false;
    out.AppendUtf8(code);
    ++i;
  }
  return true;
}

}  // namespace vireloft
