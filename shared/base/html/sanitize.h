#pragma once

#include <cstddef>
#include <string_view>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Limits of the feed sanitiser. HTML5 tree building costs time in the depth
// of the tree and can create elements no tag names, so input past these
// limits is reduced to its text instead of being parsed as markup.
struct SanitizeLimits {
  // Bytes of markup parsed in one call.
  static constexpr int kMaxBytes = 4 << 20;
  // Nesting depth of the parsed tree (as browsers cap it).
  static constexpr int kMaxDepth = 512;
  // How far above that a quick scan of the tags, which overestimates, may
  // go before the markup is not parsed at all.
  static constexpr int kEstimateFactor = 4;
  // Parser memory per input byte, plus a fixed allowance.
  static constexpr size_t kMemoryPerByte = 64;
  static constexpr size_t kMemoryBase = 4 << 20;
  // Times the output is parsed again to confirm it stays as written.
  static constexpr int kMaxRounds = 3;
};

// Makes HTML that came with a feed safe to place in a page, appending the
// result to out. The fragment is parsed the way a browser parses it (an
// HTML5 tree builder, gumbo) and written anew from the tree: only listed
// elements and, per element, listed attributes survive; link and image
// URLs keep only http, https, ftp, mailto and relative forms; no style.
// The content of script, style, template, embedded and foreign (SVG,
// MathML) elements is dropped, the text of other removed elements kept.
// Every text and attribute value is escaped, and the result is only given
// once parsing it again yields the same text. Input is read as UTF-8.
// Thread-safe.
void SanitizeFeedHtml(int length, const char* html, CStrBuf& out);

// True when html is already in the form SanitizeFeedHtml writes, so that it
// gives html back unchanged; judged by one scan, without the parser, for a
// plain subset of markup. False says only that the parser must judge.
bool IsInSanitizedForm(std::string_view html);

// SanitizeFeedHtml with every text parsed, the quick check skipped.
void SanitizeFeedHtmlParsed(int length, const char* html, CStrBuf& out);

// The sanitiser's URL test, for a URL as a browser reads it (references
// already decoded): true for http, https, ftp, mailto and relative URLs,
// judged with blanks and control bytes removed.
bool IsAllowedFeedUrl(const char* url);

}  // namespace vireloft
