#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "shared/base/text/str_buf.h"

namespace vireloft {

class CStr;

// HTML text with its declared character set. The charset name is looked up
// in the text's meta tags on first use and cached. Not thread-safe.
class CHtmlText : public CStrBuf {
 public:
  CHtmlText() = default;
  explicit CHtmlText(const char* text) : CStrBuf(text) {}
  CHtmlText(const CHtmlText&) = delete;
  CHtmlText& operator=(const CHtmlText&) = delete;
  ~CHtmlText() override;

  // The charset of the first meta tag that declares one; "iso-8859-1" without.
  const char* GetCharset();
  // Convert the text between UTF-8 and ISO-8859-1, from the given charset
  // or, for null, the declared one.
  void ToLatin1(const char* charset);
  void ToUtf8(const char* charset);

  // Local images of "<IMG" tags become inline items: each double-quoted src
  // that is no "http://" URL names a file below the working folder, read and
  // referenced as "cid:image<n>.<ext>"; the items follow the text as an
  // inline-data block. Files outside the working folder stay unreferenced.
  void EmbedLocalImages();
  // Writes the text's inline items into folder and points the "cid:" images
  // at those files. The result of CTemplate::WriteInlineFiles.
  int ResolveCidImages(const char* folder);

 private:
  char* charset_ = nullptr;  // malloc'ed, null until found
};

// For "utf-8" / "utf8" only: each UTF-8 sequence becomes the byte of its code
// point, "?" above 255; other bytes stay.
void Utf8ToLatin1(CStrBuf& text, const char* charset);

// In place: tags to line breaks and blanks, scripts and styles dropped,
// entities decoded, whitespace collapsed; lines end in CR LF.
void HtmlToText(CStrBuf& text);
// The same over CStr, with case-sensitive script and style markers.
void HtmlToTextStr(CStr& text);
// In place: plain text to HTML ("&", "<", ">" escaped, tabs as four
// "&nbsp;", each line end as "<br>" CR LF).
void TextToHtml(CStrBuf& text);
void TextToHtmlStr(CStr& text);

// Whether text (count bytes) begins with one of the words, without regard
// to case: telling references after a '&' from a lone '&'.
bool FollowedByOneOf(const char* text, int count, std::initializer_list<const char*> words);

// Finds a tag by name (without regard to case): the byte after the name must
// be white space or a quote, and endText must follow within 512 bytes. The
// span runs from just after the name to endText (*end points at endText).
bool FindHtmlTag(const char* data, int length, int nameLength, const char* name, const char* endText,
                 const char** start, const char** end);
// The value of an attribute inside a tag span, as a malloc'ed copy the
// caller frees; null when absent. The name must follow a byte of endSet;
// quoted values (a byte of quoteSet) run to the next quote byte, others to
// the next byte of endSet or the end of the span.
char* FindHtmlAttribute(const char* span, int spanLength, int nameLength, const char* name,
                        const char* equals, const char* quoteSet, const char* endSet);

// Appends text escaped for HTML: '"', '<', '>' and lone '&' as entities,
// references kept, doubly escaped references made single, bytes 160-255 as
// named entities, blanks as "&nbsp;" when asked. Returns the new length.
int EscapeHtml(CStrBuf& out, int length, const char* text, bool blanksAsNbsp);

// Which quotes EscapeMarkup writes as references; '&', '<' and '>' always
// become "&amp;", "&lt;" and "&gt;", and every other byte, references
// included, stays as it is.
enum MarkupQuotes : unsigned {
  kQuotesKept = 0,
  kQuoteEscaped = 1,         // '"' as "&quot;"
  kApostropheEscaped = 2,    // '\'' as "&#39;"
  kApostropheHexEscaped = 4  // '\'' as "&#x27;"
};
// The reference EscapeMarkup writes for c, or null when c stays.
const char* MarkupReference(char c, unsigned quotes);
// Appends text with the bytes of MarkupReference replaced.
void EscapeMarkup(CStrBuf& out, int length, const char* text, unsigned quotes);
void EscapeMarkup(std::string& out, std::string_view text, unsigned quotes);

// Appends text with '&', '<', '>', '"' and '\'' as "&amp;", "&lt;", "&gt;",
// "&quot;" and "&#x27;"; every other byte, references included, as it is.
// For values from outside written into a page or an attribute.
void EscapeHtmlStrict(CStrBuf& out, int length, const char* text);
void EscapeHtmlStrict(CStrBuf& out, const char* text);

// The text between "<title>" and "</title>", trimmed; false without one.
bool GetHtmlTitle(const char* html, bool flag, CStrBuf& out);

// Whether the '.', '?' or '!' at position ends a sentence: the next
// character is no letter or digit (ASCII or full-width).
bool IsSentenceEnd(const char* position);

// Cuts text to "<n><unit>[...]" (units "sentence", "word", "char") into
// out. Returns out's text, or null for an empty text or spec. The text is
// cut as text ('<' included), never as markup: its writer escapes it.
const char* TruncateText(const char* text, const char* spec, CStrBuf& out);
// Like TruncateText without "...", stepping bytes, with sentence
// punctuation trimmed from both ends of the result.
const char* TakeFirstUnits(const char* text, const char* spec, CStrBuf& out);
// The position after the n-th word, or after a sentence end met earlier.
const char* FindUnitsEnd(const char* text, int n);
// Cuts text to about length bytes on a blank (0 or more than the length: no
// cut), writes line ends as "<br/>" (html) or CR LF, keeps links, lists,
// preformatted, code, tables and divisions whole in HTML mode, and appends
// "..." when it cut. The HTML result is made safe for a page.
void TruncateHtml(CStrBuf& text, int length, bool html);

}  // namespace vireloft
