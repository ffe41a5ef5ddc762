#include "app/pages/page_charset.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/pages/page_delivery.h"
#include "shared/base/charset/charset_codec.h"
#include "shared/base/charset/charset_table.h"
#include "shared/base/charset/entities.h"
#include "shared/base/charset/utf8_chars.h"
#include "shared/base/text/byte_scan.h"

namespace vireloft {
namespace {

bool IsDeclarationBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

bool OpensWithWord(const char* at, const char* end, const char* word) {
  const size_t n = std::strlen(word);
  return size_t(end - at) >= n && strncasecmp(at, word, n) == 0;
}

// The first occurrence of word (ignoring case) in [from, end), or null. A
// word that opens with a mark is looked for by that byte: a page without a
// declaration is searched whole.
const char* FindDeclarationWord(const char* from, const char* end, const char* word) {
  if (std::isalpha(static_cast<unsigned char>(word[0])) == 0) {
    for (const char* p = from; p < end; ++p) {
      p = static_cast<const char*>(std::memchr(p, word[0], size_t(end - p)));
      if (p == nullptr) return nullptr;
      if (OpensWithWord(p, end, word)) return p;
    }
    return nullptr;
  }
  for (const char* p = from; p < end; ++p)
    if (OpensWithWord(p, end, word)) return p;
  return nullptr;
}

// The charset named after keyWord at key, within [key, end): blanks, '=',
// blanks, an optional quote, then the name. kCharsetDefault when no name
// follows (no declaration there).
int CharsetAfterKey(const char* key, const char* end, const char* keyWord) {
  const char* p = key + std::strlen(keyWord);
  while (p < end && IsDeclarationBlank(*p)) ++p;
  if (p >= end || *p != '=') return kCharsetDefault;
  ++p;
  while (p < end && IsDeclarationBlank(*p)) ++p;
  if (p < end && (*p == '"' || *p == '\'')) ++p;
  std::string name;
  auto isNameByte = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':' ||
           c == '(' || c == ')';
  };
  while (p < end && isNameByte(*p)) name += *p++;
  if (name.empty()) return kCharsetDefault;
  return CharsetIndexByEncodingName(name.c_str());
}

// The charset the first meta tag naming one declares (ISO-8859-1 without
// one); *decided when no text after end could change it: that tag closes
// before end.
int DeclaredHtmlCharset(const char* text, const char* end, bool* decided) {
  *decided = false;
  for (const char* p = FindDeclarationWord(text, end, "<meta"); p != nullptr;
       p = FindDeclarationWord(p + 5, end, "<meta")) {
    const char* after = p + 5;
    if (after < end && !IsDeclarationBlank(*after) && *after != '/') continue;
    const char* close = static_cast<const char*>(std::memchr(after, '>', size_t(end - after)));
    const char* tagEnd = close != nullptr ? close : end;
    // Both <meta charset=...> and the Content-Type value's parameter.
    for (const char* key = FindDeclarationWord(after, tagEnd, "charset"); key != nullptr;
         key = FindDeclarationWord(key + 7, tagEnd, "charset")) {
      const int charset = CharsetAfterKey(key, tagEnd, "charset");
      if (charset != kCharsetDefault) {
        *decided = close != nullptr;
        return charset;
      }
    }
  }
  return kCharsetIso88591;
}

// The charset of the XML declaration (UTF-8 without one, or without an
// encoding); *decided when no text after end could change it: the text
// opens with something else, or with a declaration that closes.
int DeclaredXmlCharset(const char* text, const char* end, bool* decided) {
  const char* p = text;
  if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  while (p < end && IsDeclarationBlank(*p)) ++p;
  // Fewer bytes may still be a mark or a declaration cut by end.
  *decided = end - text >= 3 && end - p >= 6;
  if (!OpensWithWord(p, end, "<?xml") || p + 5 >= end || !IsDeclarationBlank(p[5])) return kCharsetUtf8;
  const char* close = FindDeclarationWord(p, end, "?>");
  *decided = close != nullptr;
  const char* declarationEnd = close != nullptr ? close : end;
  const char* key = FindDeclarationWord(p, declarationEnd, "encoding");
  if (key == nullptr) return kCharsetUtf8;
  const int charset = CharsetAfterKey(key, declarationEnd, "encoding");
  return charset == kCharsetDefault ? kCharsetUnknown : charset;
}

// The byte of code in charset, or -1 when it has none.
int CharsetByteOf(int charset, const CAbstractCharsetCodec* codec, uint32_t code) {
  // The table rows of these two are windows-1252's; their own ranges are narrower.
  if (charset == kCharsetIso88591) return code <= 0xFF ? int(code) : -1;
  if (charset == kCharsetUsAscii || codec == nullptr || code > 0xFFFF) return -1;
  const uint32_t byte = codec->ReverseCell(code);
  return byte >= 0x80 && byte <= 0xFF ? int(byte) : -1;
}

}  // namespace

int DeclaredPageCharset(PageTextKind kind, int length, const char* text, bool* decided) {
  *decided = false;
  if (text == nullptr || length <= 0) return kind == PageTextKind::kHtml ? kCharsetIso88591 : kCharsetUtf8;
  return kind == PageTextKind::kHtml ? DeclaredHtmlCharset(text, text + length, decided)
                                     : DeclaredXmlCharset(text, text + length, decided);
}

int DeclaredPageCharset(PageTextKind kind, int length, const char* text) {
  bool decided = false;
  return DeclaredPageCharset(kind, length, text, &decided);
}

void AppendInCharset(PageTextKind kind, int charset, int length, const char* utf8, CStrBuf& out) {
  if (utf8 == nullptr || length <= 0) return;
  if (charset == kCharsetUtf8) {
    out.AppendBytes(length, utf8);
    return;
  }
  const CAbstractCharsetCodec* codec =
      charset != kCharsetIso88591 && charset != kCharsetUsAscii && IsSingleByteCharset(charset)
          ? CCharsetCodecRegistry::Instance().GetCodec(charset)
          : nullptr;
  const bool names = kind == PageTextKind::kHtml && charset == kCharsetIso88591;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8);
  const auto* end = p + length;
  const auto* run = p;  // start of the pending run of bytes copied unchanged
  auto flush = [&] {
    if (p > run) out.AppendBytes(int(p - run), reinterpret_cast<const char*>(run));
  };
  while (p < end) {
    if (*p < 0x80) {
      p = reinterpret_cast<const unsigned char*>(
          FindByteAtLeast(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end), 0x80));
      continue;
    }
    uint32_t code = 0;
    const int n = Utf8CodePointAt(reinterpret_cast<const char*>(p), int(end - p), &code);
    if (n <= 1) {
      ++p;
      continue;
    }
    flush();
    const HtmlEntity* entity = names ? FindEntityByCodePoint(code) : nullptr;
    const int byte = entity == nullptr ? CharsetByteOf(charset, codec, code) : -1;
    if (entity != nullptr) {
      out.AppendChar('&');
      out.Append(entity->name);
      out.AppendChar(';');
    } else if (byte >= 0) {
      out.AppendChar(char(byte));
    } else {
      char reference[16];
      std::snprintf(reference, sizeof reference, "&#%lu;", static_cast<unsigned long>(code));
      out.Append(reference);
    }
    p += n;
    run = p;
  }
  flush();
}

void AppendPageOutput(PageTextKind kind, const CStrBuf& utf8, CStrBuf& out) {
  AppendInCharset(kind, DeclaredPageCharset(kind, utf8.length, utf8.data), utf8.length, utf8.data, out);
}

const char* PageMailCharset(int length, const char* page) {
  const int charset = DeclaredPageCharset(PageTextKind::kHtml, length, page);
  // Without a table the page was written as ASCII with references.
  if (charset == kCharsetUtf8 || charset == kCharsetIso88591 ||
      (IsSingleByteCharset(charset) && charset != kCharsetUtf7))
    return CharsetNameOfIndex(charset);
  return CharsetNameOfIndex(kCharsetUsAscii);
}

namespace {

bool IsHigh(char byte) { return static_cast<unsigned char>(byte) >= 0x80; }

}  // namespace

CWrittenDigest::CWrittenDigest(PageTextKind kind, int charset)
    : kind_(kind), charset_(charset), digest_(DeliveryDigest(nullptr, 0)) {}

void CWrittenDigest::Add(const char* bytes, int length) {
  if (length <= 0) return;
  if (charset_ == kCharsetUtf8) {
    digest_ = DeliveryDigest(bytes, size_t(length), digest_);
    return;
  }
  int last = length - 1;
  while (last >= 0 && IsHigh(bytes[last])) --last;
  if (last < 0) {
    held_.AppendBytes(length, bytes);
    return;
  }
  // The held bytes end a character only at an ASCII byte.
  int first = 0;
  if (held_.length > 0) {
    while (IsHigh(bytes[first])) ++first;
    held_.AppendBytes(first, bytes);
    Convert(held_.data, held_.length);
    held_.Empty();
  }
  Convert(bytes + first, last - first);
  held_.AppendBytes(length - last, bytes + last);
}

uint64_t CWrittenDigest::Finish() {
  Convert(held_.data, held_.length);
  held_.Empty();
  return digest_;
}

void CWrittenDigest::Convert(const char* bytes, int length) {
  constexpr int kPieceBytes = 64 * 1024;
  for (int at = 0; at < length;) {
    int end = std::min(length, at + kPieceBytes);
    while (end < length && IsHigh(bytes[end])) ++end;
    piece_.Empty();
    AppendInCharset(kind_, charset_, end - at, bytes + at, piece_);
    digest_ = DeliveryDigest(piece_.data, size_t(piece_.length), digest_);
    at = end;
  }
}

void ConvertWrittenPart(PageTextKind kind, int charset, int length, const char* utf8, WrittenPart& part) {
  int first = 0;
  while (first < length && IsHigh(utf8[first])) ++first;
  part.lead.AppendBytes(first, utf8);
  if (first == length) return;
  int last = length - 1;
  while (IsHigh(utf8[last])) --last;
  AppendInCharset(kind, charset, last + 1 - first, utf8 + first, part.body);
  part.tail.AppendBytes(length - last - 1, utf8 + last + 1);
}

void CWrittenJoin::Add(WrittenPart& part) {
  pending_.Append(part.lead);
  // A part without an ASCII byte is all lead: the cut goes on.
  if (part.body.length == 0 && part.tail.length == 0) return;
  ConvertPending();
  Take(part.body.data, part.body.length, &part.body);
  pending_.Append(part.tail);
}

void CWrittenJoin::Finish() { ConvertPending(); }

void CWrittenJoin::ConvertPending() {
  if (pending_.length == 0) return;
  CStrBuf& cut = cuts_.emplace_back();
  AppendInCharset(kind_, charset_, pending_.length, pending_.data, cut);
  pending_.Empty();
  Take(cut.data, cut.length, nullptr);
}

void CWrittenJoin::Take(const char* bytes, int length, CStrBuf* part) {
  if (length <= 0) return;
  pieces_.push_back(Piece{bytes, length, part});
  length_ += length;
}

}  // namespace vireloft
