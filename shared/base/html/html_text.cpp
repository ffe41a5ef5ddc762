/*
 * Turns HTML into plain text and back, finds tags and attributes, and converts UTF-8 to
 * ISO-8859-1, all by scanning for byte patterns without building a document tree. HTML becomes
 * text in a fixed series of passes over one buffer, and the CStr and CStrBuf variants share the
 * same core functions. The charset lookup chains the two search functions: a tag search yields a
 * span, and attribute searches inside that span yield copies that must be freed. The name found is
 * cached in the object.
 */
#include "shared/base/html/html_text.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "shared/base/text/cleanup.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/encodings.h"
#include "shared/base/text/rewrite.h"
#include "shared/base/text/search.h"

namespace vireloft {

namespace {

constexpr int kTagEndWindow = 512;

// ISO-8859-1 bytes of the named references DecodeLatin1Entities knows, in its order.
constexpr unsigned char kLatin1EntityBytes[kLatin1EntityCount] = {
    0xE0, 0xE1, 0xE2, 0xE4, 0xE5, 0xE3, 0xE6, 0xE9, 0xE8, 0xEA, 0xEB, 0xF0, 0xEC, 0xED, 0xEE, 0xEF,
    0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xC0, 0xC1, 0xC2, 0xC4, 0xC5, 0xC3,
    0xC6, 0xC9, 0xC8, 0xCA, 0xCB, 0xD0, 0xCC, 0xCD, 0xCE, 0xCF, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD8,
    0xD9, 0xDA, 0xDB, 0xDC, 0xFF, 0xFD, 0xDD, 0xF7, 0xC7, 0xD1, 0xD7, 0xDE, 0xDF, 0xE7, 0xF1, 0xFE,
};

// Keeps "meta" from matching "metadata". '>' is not in the set, so a tag that closes right after
// its name is no hit.
bool IsTagNameEnd(unsigned char c) {
  return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '"' || c == '\'' || c == '`' || c == 0x92;
}

void ReplaceNoCase(CStrBuf& text, const char* find, const char* replacement) {
  text.ReplaceAll(int(std::strlen(find)), find, replacement, StrFindNoCaseAdapter);
}

// Layout markup as white space, in one pass: no pattern is a prefix of
// another and no replacement can form a new match, so this equals replacing
// each pattern in turn.
void ReplaceLayoutMarkup(CStrBuf& text) {
  // These match literally: "<br/>" or "<p class=...>" is not listed and later goes as an ordinary
  // tag, without a line break. "<td" merely gets a blank in front; the rest of that tag is removed
  // with the other tags.
  static const struct {
    const char* find;
    const char* replacement;
  } kLayout[] = {
      {"&nbsp;", " "},   {"<br>", "\r\n"},     {"<p>", "\r\n"},    {"<td", " <td"},
      {"</tr>", "\r\n"}, {"</h1>", "\r\n"},    {"</h2>", "\r\n"},  {"</h3>", "\r\n"},
      {"</h4>", "\r\n"}, {"</table>", "\r\n"}, {"</div>", "\r\n"},
  };
  CStrBuf out;
  int run = 0;
  for (int i = 0; i < text.length; ++i) {
    char c = text.data[i];
    if (c != '<' && c != '&') continue;
    for (const auto& entry : kLayout) {
      int n = int(std::strlen(entry.find));
      if (entry.find[0] == c && text.length - i >= n &&
          ::strncasecmp(text.data + i, entry.find, size_t(n)) == 0) {
        // Allocated at the first match, so a null out.data after the loop means that nothing
        // matched and the text can stay.
        if (out.data == nullptr) out.SetCapacity(text.length + 64);
        out.AppendBytes(i - run, text.data + run);
        out.Append(entry.replacement);
        run = i + n;
        // The loop adds one: in "a<br>b" the match at 1 sets run to 5 and i to 4, and scanning
        // goes on at "b".
        i = run - 1;
        break;
      }
    }
  }
  if (out.data == nullptr) return;  // nothing replaced
  out.AppendBytes(text.length - run, text.data + run);
  text.TakeFrom(out);
}

// The order of the passes matters. Layout tags are turned into white space while they still exist,
// and scripts and styles go before the tags because their content lies outside the angle brackets.
// References are decoded after the tags are removed, so "&lt;b&gt;" survives as the visible text
// "<b>".
void HtmlToTextCore(CStrBuf& text, bool caseSensitiveMarkers) {
  if (text.length <= 0) return;
  ReplaceLayoutMarkup(text);
  text.RemoveBetweenMarkers(7, "<SCRIPT", 9, "</SCRIPT>", ' ', caseSensitiveMarkers);
  text.RemoveBetweenMarkers(6, "<style", 8, "</style>", ' ', caseSensitiveMarkers);
  // Searches for the last end tag, so an earlier one inside the text does not cut off what follows
  // it.
  if (const char* end = MemFindLastNoCase(text.data, text.length, "</html", 6)) {
    text.KeepMid(0, int(end - text.data));
  }
  text.RemoveRunsBetween('<', '>');
  // Decodes inside the buffer and reports the new length, which has to be stored before the next
  // pass.
  text.length = DecodeLatin1Entities(text.length, text.data, kLatin1EntityBytes);
  ReplaceNoCase(text, "&lt;", "<");
  ReplaceNoCase(text, "&gt;", ">");
  // Comes after "&lt;" and "&gt;", so that "&amp;lt;" ends as the text "&lt;" and not as "<".
  ReplaceNoCase(text, "&amp;", "&");
  ReplaceNoCase(text, "&quot;", "\"");
  ReplaceNoCase(text, "&apos;", "'");
  // CollapseWhitespace receives a bare pointer without a length, so a buffer must exist.
  if (text.data == nullptr) return;
  text.length = CollapseWhitespace(text.data);
  // Has to follow the collapse: a CR LF still present here would come out as CR CR LF.
  text.Replace("\n", "\r\n");
}

// Plain text shown as HTML: besides EscapeMarkup's bytes, tabs and line
// breaks get their HTML form.
void TextToHtmlCore(int length, const char* in, CStrBuf& out) {
  // Quotes are copied unchanged, so the result is meant for text between tags, not for an
  // attribute value. With length 0 the input pointer is not read.
  for (int i = 0; i < length; ++i) {
    char c = in[i];
    switch (c) {
      case '&':
        out.Append("&amp;");
        break;
      case '\t':
        out.Append("&nbsp;&nbsp;&nbsp;&nbsp;");
        break;
      case '<':
        out.Append("&lt;");
        break;
      case '>':
        out.Append("&gt;");
        break;
      case '\r':
        if (i + 1 < length && in[i + 1] == '\n') break;  // CR LF counts as LF
        out.AppendChar(c);
        break;
      case '\n':
        // Writes the whole line end, so "a\r\nb" becomes "a<br>\r\nb" with its own CR dropped
        // above.
        out.Append("<br>\r\n");
        break;
      default:
        out.AppendChar(c);
    }
  }
}

}  // namespace

// ---- CHtmlText ----

CHtmlText::~CHtmlText() { std::free(charset_); }

// Walks the meta tags until one yields a charset. The caller must not free the result. A found
// name stays cached even if the text changes later, while the fallback is not cached, so a text
// without a declaration is searched again on each call.
const char* CHtmlText::GetCharset() {
  if (charset_ != nullptr) return charset_;
  const char* cursor = data;
  const char* end = data + length;
  const char* spanStart = nullptr;
  const char* spanEnd = nullptr;
  while (cursor != nullptr && cursor < end &&
         FindHtmlTag(cursor, int(end - cursor), 4, "meta", ">", &spanStart, &spanEnd)) {
    int spanLength = int(spanEnd - spanStart);
    char* equiv = FindHtmlAttribute(spanStart, spanLength, 10, "http-equiv", "=", "\"'", "\r\t\n ");
    if (equiv != nullptr && ::strncasecmp(equiv, "Content-Type", 12) == 0) {
      char* content = FindHtmlAttribute(spanStart, spanLength, 7, "content", "=", "\"'", "\r\t\n ");
      if (content != nullptr && ::strncasecmp(content, "text/html", 9) == 0) {
        const char* p = content + 9;
        while (*p == ' ' || *p == ';' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
        // Copies the rest of the attribute value: "text/html; charset=utf-8" gives "utf-8". An
        // empty name is refused, and the search goes on with the next meta tag.
        if (::strncasecmp(p, "charset=", 8) == 0 && p[8] != '\0') charset_ = ::strdup(p + 8);
      }
      std::free(content);
    }
    // Both attribute copies are freed on every pass, also when null, before the loop returns or
    // goes on.
    std::free(equiv);
    if (charset_ != nullptr) return charset_;
    cursor = spanEnd;
  }
  return "iso-8859-1";
}

void CHtmlText::ToLatin1(const char* charset) {
  Utf8ToLatin1(*this, charset != nullptr ? charset : GetCharset());
}

void Utf8ToLatin1(CStrBuf& text, const char* charset) {
  if (charset == nullptr || (::strcasecmp(charset, "utf-8") != 0 && ::strcasecmp(charset, "utf8") != 0))
    return;
  if (text.length <= 0) return;
  // Converting in place works because each step reads at least one byte and writes exactly one, so
  // w cannot pass r.
  auto* p = reinterpret_cast<unsigned char*>(text.data);
  int w = 0;
  int r = 0;
  while (r < text.length) {
    unsigned char c = p[r];
    int follow = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    int taken = 0;
    // The shift strips the length bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one,
    // two or three following bytes. For C3 A9 the code starts as 3 and becomes 3 * 64 + 0x29 =
    // 0xE9.
    uint32_t code = c & (0x3F >> follow);
    while (taken < follow && r + 1 + taken < text.length && (p[r + 1 + taken] & 0xC0) == 0x80) {
      code = (code << 6) | (p[r + 1 + taken] & 0x3F);
      ++taken;
    }
    // ASCII, stray continuation bytes and lead bytes without a continuation are copied as they
    // are.
    if (taken == 0) {
      p[w++] = c;
      ++r;
      continue;
    }
    // E2 82 AC gives code 0x20AC, which has no single byte here and becomes '?'.
    p[w++] = code > 255 ? '?' : static_cast<unsigned char>(code);
    r += 1 + taken;
  }
  text.length = w;
  text.data[w] = '\0';
}

// ---- Conversions ----

void HtmlToText(CStrBuf& text) { HtmlToTextCore(text, false); }

void HtmlToTextStr(CStr& text) {
  CStrBuf work(text.length, text.data);
  // True makes the script and style markers match only in the letter case in which HtmlToTextCore
  // spells them.
  HtmlToTextCore(work, true);
  text.Assign(work.length, work.data);
}

void TextToHtml(CStrBuf& text) {
  CStrBuf out;
  // Goes through a second buffer because the output can be longer than the input, a tab growing to
  // 24 bytes.
  TextToHtmlCore(text.length, text.data, out);
  text.TakeFrom(out);
}

void TextToHtmlStr(CStr& text) {
  CStrBuf out;
  TextToHtmlCore(text.length, text.data, out);
  text.Assign(out.length, out.data);
}

// ---- Tags and attributes ----

bool FindHtmlTag(const char* data, int length, int nameLength, const char* name, const char* endText,
                 const char** start, const char** end) {
  if (data == nullptr || name == nullptr || nameLength <= 0 || endText == nullptr || length <= 0)
    return false;
  int endLength = int(std::strlen(endText));
  const char* limit = data + length;
  const char* cursor = data;
  while (cursor < limit) {
    // Looks for the bare name, so a caller that wants the '<' checked has to pass it as part of
    // the name.
    const char* hit = MemFindNoCase(cursor, int(limit - cursor), name, nameLength);
    if (hit == nullptr) return false;
    const char* after = hit + nameLength;
    if (after < limit && IsTagNameEnd(static_cast<unsigned char>(*after))) {
      // Limits the search to what is left of the text when that is shorter than the window.
      int window = int(std::min<long>(kTagEndWindow, limit - after));
      const char* close = MemFind(after, window, endText, endLength);
      if (close != nullptr) {
        // Both outputs are optional and stay unchanged when nothing is found.
        if (start != nullptr) *start = after;
        if (end != nullptr) *end = close;
        return true;
      }
    }
    cursor = hit + 1;
  }
  return false;
}

char* FindHtmlAttribute(const char* span, int spanLength, int nameLength, const char* name,
                        const char* equals, const char* quoteSet, const char* endSet) {
  if (span == nullptr || spanLength <= 0 || name == nullptr || nameLength <= 0) return nullptr;
  // Only the first character of equals is compared below.
  if (equals == nullptr || *equals == '\0') equals = "=";
  if (quoteSet == nullptr) quoteSet = "\"'";
  if (endSet == nullptr) endSet = "\r\t\n ";
  // NUL is excluded because strchr would find the terminator of the set and report a match.
  auto inSet = [](const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; };
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const char* limit = span + spanLength;
  const char* cursor = span;
  while (cursor < limit) {
    const char* hit = MemFindNoCase(cursor, int(limit - cursor), name, nameLength);
    if (hit == nullptr) return nullptr;
    cursor = hit + 1;
    // Rejects "data-content" when looking for "content". A name at the very start of the span is
    // refused too; spans from FindHtmlTag begin with the separator after the tag name, so their
    // first attribute qualifies.
    if (hit == span || !inSet(endSet, hit[-1])) continue;
    const char* p = hit + nameLength;
    while (p < limit && isSpace(*p)) ++p;
    if (p >= limit || *p != equals[0]) {
      // Not this one: go on after the next '='.
      const char* eq = MemChr(p, int(limit - p), equals[0]);
      if (eq == nullptr) return nullptr;
      cursor = eq + 1;
      continue;
    }
    ++p;
    while (p < limit && isSpace(*p)) ++p;
    if (p >= limit) return nullptr;
    const char* valueStart = p;
    const char* valueEnd = nullptr;
    // Any byte of quoteSet closes the value, not just the one that opened it: with both quotes in
    // the set, "it's" in double quotes yields "it".
    if (inSet(quoteSet, *p)) {
      valueStart = ++p;
      while (p < limit && !inSet(quoteSet, *p)) ++p;
      if (p >= limit) return nullptr;  // the value must end inside the span
      valueEnd = p;
    } else {
      while (p < limit && !inSet(endSet, *p)) ++p;
      // An unquoted value may end with the span. Written without quotes, text/html; charset=utf-8
      // yields "text/html;" because the blank ends it.
      valueEnd = p;
    }
    // An empty quoted value gives an empty copy, not null, so callers can tell it from an absent
    // attribute.
    size_t n = size_t(valueEnd - valueStart);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, valueStart, n);
    copy[n] = '\0';
    return copy;
  }
  return nullptr;
}

bool GetHtmlTitle(const char* html, bool flag, CStrBuf& out) {
  if (html == nullptr || !flag) return false;
  const char* open = StrFindNoCase(html, "<title>", 7);
  if (open == nullptr) return false;
  open += 7;
  const char* close = StrFindNoCase(open, "</title>", 8);
  if (close == nullptr) return false;
  // Reached only when both tags were found; on every false return out keeps its old content.
  out.Assign(int(close - open), open);
  out.Trim();
  return true;
}

// Takes ownership: other must come from new, be a different buffer, and not be used by the caller
// afterwards.
int CStrBuf::TakeAndDelete(CStrBuf* other) {
  if (other == nullptr) return length;
  TakeFrom(*other);
  delete other;
  return length;
}

}  // namespace vireloft
