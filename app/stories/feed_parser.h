#pragma once

#include <cstdint>

#include "app/stories/story.h"
#include "shared/base/charset/body_charset.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/xml/xml_node.h"

namespace vireloft {

// Limits on one feed body. A feed beyond any of them is refused with -2 and
// an error naming the limit; the stories of the previous parse stay.
inline constexpr int kMaxFeedBytes = 16 << 20;     // the body as received
inline constexpr int kMaxFeedDepth = 64;           // nested elements
inline constexpr int kMaxFeedItems = 10000;        // item or entry elements
inline constexpr int kMaxFeedTextBytes = 1 << 20;  // one element text or attribute value
inline constexpr int kMaxFeedNodes = 1 << 20;      // elements of one feed's tree

// ParseFeed's answers for a body whose XML had faults that were read past;
// the error text names each repair once, its first line and the stories
// kept. Repaired: a bare '&' read as the character, text before or after
// the root element ignored, an element left open closed at its parent's
// end, an end tag of no open element ignored, or a fault inside the root
// read past to the next story (the story at the fault is left out).
inline constexpr int kFeedRepaired = 1;
// Cut: the document ends early, or breaks after its last story's start;
// the stories are those completed before the fault (and after earlier
// faults read past).
inline constexpr int kFeedCut = 2;
inline bool IsRepairedFeedResult(int result) { return result == kFeedRepaired || result == kFeedCut; }
// Whether a parse with this result gave stories: a sound one or a repaired one.
inline bool FeedResultHasStories(int result) { return result == 0 || IsRepairedFeedResult(result); }

// Turns a feed body (RSS 0.9x/2.0 with the content module, RSS 1.0, Atom
// 0.3/1.0) into the stories of list. The body may be changed in place
// (UTF-16 read into UTF-8, trimmed, cleaned, stray bytes of UTF-8 read as
// windows-1252, read from another charset into UTF-8); HTML's named references read
// as their characters. 0 on success and for an
// empty body; kFeedRepaired or kFeedCut when the XML's faults were read past; -2 with a
// message for a document without root, channel or feed, or beyond a limit;
// otherwise the XML parser's code with its message (also for a document
// that breaks before its first story). The previous stories are replaced
// only once the document has parsed.
int ParseFeed(CStoryList& list, CStrBuf& body, int64_t contentTime, CStrBuf& error, const char* feedName,
              const char* feedUrl, const char* feedNote, const char* feedImageUrl, const char* category);

// Reads body, in a charset DecideBodyCharset chose (neither UTF-8 nor
// UTF-16), into UTF-8 in place, cleaned as the parse cleans such text:
// ISO-8859-1 by CXmlDocument::CleanText before, any other charset as
// undeclared UTF-8 after. False, with body unchanged, when it cannot be read.
bool ReadFeedBodyAsUtf8(const BodyCharset& charset, CStrBuf& body);

// Walks a parsed feed document into list; 0, or -2 with a message.
int ParseFeedXml(CStoryList& list, CXmlNode* root, int64_t contentTime, CStrBuf& error, const char* feedName,
                 const char* feedUrl, const char* feedNote, const char* feedImageUrl, const char* category);

// Where CleanFeedText met the first "<img " and the first "&lt;img " of its
// text (either case), or null; complete is false when the pass stopped at
// a NUL byte before the end, so that all may lie beyond.
struct FeedTextMarkup {
  const char* image = nullptr;
  const char* escapedImage = nullptr;
  const char* script = nullptr;  // the first "<script" or "<style" start tag
  bool complete = false;
};

// Writes text into out as the feed walk cleans titles, descriptions and
// source names, in one pass: every run from '<' to the next '>' (opened by
// the '<' nearest that '>') becomes blanks, with references the texts
// "&nbsp;" and "&#8239;" become a blank each, and whitespace is then
// collapsed as CollapseWhitespace does. text must not lie in out. markup,
// when given (with references only), learns where the images' tags are.
void CleanFeedText(int length, const char* text, bool references, CStrBuf& out,
                   FeedTextMarkup* markup = nullptr);

// Writes into out the description the feed walk makes of an item's raw
// description (length bytes at raw, not in out): CleanFeedText's with
// references, made without the text's script and style elements. markup
// (may be null) learns what CleanFeedText found in raw.
void CleanDescriptionText(int length, const char* raw, CStrBuf& out, FeedTextMarkup* markup = nullptr);

// Writes into out the text (UTF-8) with its C1 code points as HTML reads
// them: U+0080-U+009F as numeric references, and with characters also as
// characters (for a document read as UTF-8 or UTF-16; one read in its
// declared single-byte charset keeps the C1 characters of its bytes),
// become their windows-1252 characters (a reference stays a reference,
// "&#146;" becomes "&#8217;"), and with unclosed a numeric reference
// without its ';' ("70&#39s") gets one. False, out untouched, when the
// text needs no change. text must not lie in out.
bool MendHtmlReferences(int length, const char* text, CStrBuf& out, bool characters = true,
                        bool unclosed = true);

// CXmlDocument::CleanText for a feed read as ISO-8859-1, but "&nbsp;" inside
// a CDATA section stays: there it is HTML's, and nothing undoes the escape.
void CleanLatinFeedText(CStrBuf& body);

// Drops what stands before the root element of a feed body (a server's
// warning printed before the document, or between its declaration and its
// root): when the first element is no feed root (rss, RDF, feed, channel),
// the body becomes its XML declaration and document type, wherever they
// stood before the root, followed by the first feed root on. False, body
// unchanged, when its first element is a feed root or none follows.
bool SkipTextBeforeRoot(CStrBuf& body);

// Whether a body whose declaration names no encoding holds UTF-8: the first
// byte of 0xC0 or above after the declaration starts a valid sequence. Once
// a declaration without encoding was found, the bytes before it are removed.
bool IsUtf8WithoutDeclaration(CStrBuf& body);

}  // namespace vireloft
