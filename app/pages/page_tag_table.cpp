// The table of page template tags and the values and escapes its rows use.
#include "app/pages/page_tag_table.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "app/pages/printed_raw_texts.h"
#include "app/stories/story_stream.h"
#include "shared/base/charset/charset_converter.h"
#include "shared/base/html/html_text.h"
#include "shared/base/html/sanitize.h"
#include "shared/base/text/byte_scan.h"
#include "shared/base/version.h"
#include "shared/platform/time/clock.h"
#include "shared/service/app/application.h"

namespace vireloft {

void FormatTagDate(int64_t value, CStrBuf& out) {
  char buffer[CDate::kBufferSize];
  CDate date(value, true);
  date.FormatDate(buffer, sizeof buffer);
  out.Set(buffer);
}

void FormatTagTime24(const CDate& date, const char* tail, CStrBuf& out) {
  out.Format("%02ld:%02ld:%02ld%s", long(date.fields.tm_hour), long(date.fields.tm_min),
             long(date.fields.tm_sec), tail);
}

void FormatTagTime12(const CDate& date, const char* tail, CStrBuf& out) {
  long hour = date.fields.tm_hour % 12;
  if (hour == 0) hour = 12;
  out.Format("%2ld:%02ld:%02ld %s%s", hour, long(date.fields.tm_min), long(date.fields.tm_sec),
             date.fields.tm_hour < 12 ? "AM" : "PM", tail);
}

namespace {

// --- Escapes ---

// Story text as references (named where HTML has a name): ASCII, which
// every page charset writes alike.
void ToLatin1(CStrBuf& text) {
  if (text.length == 0) return;
  // ASCII converts to itself.
  if (AllAscii(text.data, text.data + text.length)) return;
  CCharsetConverter converter;
  converter.SetEntityFlag(true);
  converter.ConvertString(kCharsetUtf8, kCharsetIso88591, text);
}

// Length of a character reference at text ('&'): "&name;", "&#N;" or
// "&#xH;"; 0 for a lone '&'.
int ReferenceLength(const char* text) {
  const char* p = text + 1;
  if (*p == '#') {
    ++p;
    const bool hex = *p == 'x' || *p == 'X';
    if (hex) ++p;
    const char* digits = p;
    while (hex ? std::isxdigit(static_cast<unsigned char>(*p)) : std::isdigit(static_cast<unsigned char>(*p)))
      ++p;
    return p > digits && *p == ';' ? int(p - text) + 1 : 0;
  }
  const char* name = p;
  while (std::isalnum(static_cast<unsigned char>(*p))) ++p;
  return p > name && *p == ';' ? int(p - text) + 1 : 0;
}

// Converted to ISO-8859-1 (other characters as references), then '"', "'",
// '<', '>' and lone '&' escaped: safe in HTML text and in attributes quoted
// either way. The conversion comes first, so UTF-8 bytes are never taken
// for Latin-1.
void HtmlText(const char* value, CStrBuf& out) {
  CStrBuf text(value);
  ToLatin1(text);
  const unsigned quotes = kQuoteEscaped | kApostropheEscaped;
  for (const char* p = text.c_str();;) {
    const char* amp = std::strchr(p, '&');
    if (amp == nullptr) {
      EscapeMarkup(out, int(std::strlen(p)), p, quotes);
      return;
    }
    EscapeMarkup(out, int(amp - p), p, quotes);
    const int n = ReferenceLength(amp);
    if (n == 0) {
      out.Append("&amp;");
      p = amp + 1;
    } else {
      out.AppendBytes(n, amp);
      p = amp + n;
    }
  }
}

// A URL for an HTML page: converted and escaped; empty when the URL a
// browser reads from the written text is refused by the sanitiser's test.
// A reference before the scheme ends is refused, since the browser decodes
// it into the scheme.
void HtmlUrl(const char* value, CStrBuf& out) {
  out.Empty();
  HtmlText(value, out);
  for (const char* p = out.c_str(); *p != '\0'; ++p) {
    if (*p == ':' || *p == '/' || *p == '?' || *p == '#') break;
    if (*p == '&') {
      out.Empty();
      return;
    }
  }
  if (!IsAllowedFeedUrl(out.c_str())) out.Empty();
}

// Encoded for XML (mode 3: UTF-8 as numeric references).
void XmlText(const char* value, CStrBuf& out) { out.AppendEncoded(int(std::strlen(value)), value, 3); }

// A URL for an XML page: readers decode exactly the stored text, so that
// text is judged.
void XmlUrl(const char* value, CStrBuf& out) {
  if (IsAllowedFeedUrl(value)) XmlText(value, out);
}

// As stored.
void Stored(const char* value, CStrBuf& out) { out.Append(value); }

// The text with quotes as references and line breaks as blanks; the runs
// between them copied whole.
void AppendQuoteSafe(const CStrBuf& text, CStrBuf& out) {
  const char* p = text.data;
  const char* end = p + text.length;
  while (p < end) {
    const char* q = p;
    while (q < end && *q != '"' && *q != '\'' && *q != '\r' && *q != '\n') ++q;
    if (q > p) out.AppendBytes(int(q - p), p);
    if (q == end) break;
    out.Append(*q == '"' ? "&quot;" : *q == '\'' ? "&apos;" : " ");
    p = q + 1;
  }
}

void ReplaceLineBreaks(CStrBuf& text) {
  for (int i = 0; i < text.length; ++i)
    if (text.data[i] == '\r' || text.data[i] == '\n') text.data[i] = ' ';
}

// The text cut as the token's length suffix asks, or the whole text.
void CutToLength(const char* lengthSpec, const char* text, CStrBuf& out) {
  out.Set(text);
  if (lengthSpec == nullptr) return;
  CStrBuf cut;
  const char* result = TruncateText(text, lengthSpec, cut);
  if (result != nullptr && cut.length > 0) out.Set(cut.c_str());
}

// --- Story values ---

using StoryText = const char* (*)(const StoryTagContext& context);
using Escape = void (*)(const char* value, CStrBuf& out);

const char* Link(const StoryTagContext& c) { return c.story->link().c_str(); }
const char* SourceUrl(const StoryTagContext& c) { return c.story->sourceUrl().c_str(); }
const char* SourceName(const StoryTagContext& c) { return c.story->sourceName().c_str(); }
const char* EnclosureUrl(const StoryTagContext& c) { return c.story->enclosureUrl().c_str(); }
const char* EnclosureLength(const StoryTagContext& c) { return c.story->enclosureLength().c_str(); }
const char* EnclosureType(const StoryTagContext& c) { return c.story->enclosureType().c_str(); }
const char* FeedImageUrl(const StoryTagContext& c) { return c.story->feedImageUrl().c_str(); }
const char* FeedNote(const StoryTagContext& c) { return c.story->feedNote().c_str(); }
const char* Category(const StoryTagContext& c) { return c.story->category().c_str(); }
const char* XmlLink(const StoryTagContext& c) { return c.xmlLink; }
// The story's image, else the page's default image.
const char* ImageUrl(const StoryTagContext& c) {
  return c.story->imageUrl().length > 0 ? c.story->imageUrl().c_str() : c.defaultImageUrl;
}

// A story text through an escape.
template <StoryText text, Escape escape>
void WriteText(StoryTagContext& context, int64_t /*time*/, CStrBuf& out) {
  escape(text(context), out);
}
template <StoryText text, Escape escape>
constexpr StoryTagWriter Text() {
  return {WriteText<text, escape>, false};
}

// A story date through a format.
template <void (*format)(StoryTagContext& context, int64_t time, CStrBuf& out)>
constexpr StoryTagWriter Timed() {
  return {format, true};
}

// --- Story tags of HTML pages ---

// Title and description: cut, converted, quotes as references and line
// breaks as blanks.
void HtmlTitle(StoryTagContext& c, int64_t, CStrBuf& out) {
  CStrBuf cut;
  CutToLength(c.lengthSpec, c.story->title().c_str(), cut);
  HtmlText(cut.c_str(), out);
  ReplaceLineBreaks(out);
}

void HtmlDescription(StoryTagContext& c, int64_t, CStrBuf& out) {
  CStrBuf cut;
  CutToLength(c.lengthSpec, c.story->Description().c_str(), cut);
  HtmlText(cut.c_str(), out);
  ReplaceLineBreaks(out);
}

// The raw description as the page prints it.
void HtmlRawDescription(StoryTagContext& c, int64_t, CStrBuf& out) {
  if (!c.rawMade) {
    c.printedRawTexts->Write(*c.story, c.rawText);
    ToLatin1(c.rawText);
    c.rawMade = true;
  }
  out.Append(c.rawText);
}

void HtmlChecked(StoryTagContext& c, int64_t, CStrBuf& out) {
  if (c.story->checked != 0) out.Set(" checked=\"checked\" ");
}

void SecondsSince1970(StoryTagContext&, int64_t time, CStrBuf& out) { out.Format("%ld", long(time)); }

// In the page's date format when it has one.
void HtmlDate(StoryTagContext& c, int64_t time, CStrBuf& out) {
  if (c.dateFormat != nullptr && c.dateFormat->length > 0) {
    CStrBuf formatted;
    FormatDate(c.dateFormat->c_str(), CDate(time, true), c.dayNames, c.monthNames, formatted);
    HtmlText(formatted.c_str(), out);
  } else {
    FormatTagDate(time, out);
  }
}

void HtmlTime12(StoryTagContext&, int64_t time, CStrBuf& out) { FormatTagTime12(CDate(time, true), "", out); }
void HtmlTime(StoryTagContext&, int64_t time, CStrBuf& out) { FormatTagTime24(CDate(time, true), "", out); }

// The zone offset of the local time a story's time is written in, at that
// date (so summer and winter stories each get their own).
void HtmlZone(StoryTagContext&, int64_t time, CStrBuf& out) {
  AppendUtcOffset(int(-CDate(time, true).UtcOffset() / 60), out);
}

void Position(StoryTagContext& c, int64_t, CStrBuf& out) { out.Format("%i", c.position); }
void Total(StoryTagContext& c, int64_t, CStrBuf& out) { out.Format("%i", c.total); }

// --- Story tags of XML pages ---

// Title and description: cut, encoded, remaining quotes as references and
// line breaks as blanks.
void XmlCutText(const char* lengthSpec, const char* text, CStrBuf& out) {
  CStrBuf cut;
  CutToLength(lengthSpec, text, cut);
  CStrBuf encoded;
  XmlText(cut.c_str(), encoded);
  AppendQuoteSafe(encoded, out);
}

void XmlTitle(StoryTagContext& c, int64_t, CStrBuf& out) {
  XmlCutText(c.lengthSpec, c.story->title().c_str(), out);
}

// A blank for a story without a description.
void XmlDescription(StoryTagContext& c, int64_t, CStrBuf& out) {
  const CStoryTextRead description = c.story->Description();
  if (*description.c_str() == '\0') {
    out.Set(" ");
    return;
  }
  XmlCutText(c.lengthSpec, description.c_str(), out);
}

void XmlRawDescription(StoryTagContext& c, int64_t, CStrBuf& out) {
  if (!c.rawMade) {
    CStrBuf safe;
    c.printedRawTexts->Write(*c.story, safe);
    XmlText(safe.c_str(), c.rawText);
    c.rawMade = true;
  }
  out.Append(c.rawText);
}

void XmlGuidPermaLink(StoryTagContext& c, int64_t, CStrBuf& out) {
  if (!(c.story->guid().length > 0 && c.story->guidIsPermaLink())) out.Set("isPermaLink=\"false\"");
}

// Bytes a made-up guid's title part replaces by one underscore per run.
bool IsGuidBreak(unsigned char c) {
  static constexpr unsigned char kSet[] = {0x2E, 0x3F, 0x21, 0x22, 0x27, 0x60, 0x92, 0xA3, 0x80, 0x24,
                                           0x3B, 0x3A, 0x2C, 0x28, 0x29, 0x7B, 0x7D, 0x5B, 0x5D, 0x3C,
                                           0x3E, 0xAC, 0x25, 0x5E, 0x2A, 0x2B, 0x3D, 0x40, 0x7E, 0x23,
                                           0x2F, 0x7C, 0x5C, 0x20, 0x0D, 0x0A, 0x09};
  return std::memchr(kSet, c, sizeof kSet) != nullptr;
}

// The page's XML link (else its XML file name in base64), the position
// and the title in base64 with runs of punctuation and blanks as one
// underscore: stable for a position, title and page.
void MadeUpGuid(const StoryTagContext& c, CStrBuf& made) {
  if (c.xmlLink[0] != '\0') {
    made.Set(c.xmlLink);
  } else {
    made.Set(c.xmlFile);
    made.ToBase64(false);
  }
  made.AppendFormat("?s=%d", c.position);
  CStrBuf part;
  bool inRun = false;
  const char* title = c.story->title().c_str();
  for (int k = 0; k < c.story->title().length; ++k) {
    const auto byte = static_cast<unsigned char>(title[k]);
    if (IsGuidBreak(byte)) {
      if (!inRun) part.Append("_");
      inRun = true;
    } else {
      part.AppendBytes(1, title + k);
      inRun = false;
    }
  }
  part.ToBase64(false);
  CStrBuf clean;
  for (int k = 0; k < part.length; ++k) {
    const char ch = part.data[k];
    if (ch != ' ' && ch != '\r' && ch != '\n' && ch != '\t') clean.AppendBytes(1, &ch);
  }
  made.Append("&h=");
  made.Append(clean);
}

// The guid, else the link, else a made-up guid.
void XmlGuid(StoryTagContext& c, int64_t, CStrBuf& out) {
  if (c.story->guid().length > 0) {
    XmlText(c.story->guid().c_str(), out);
  } else if (c.story->link().length > 0) {
    XmlText(c.story->link().c_str(), out);
  } else {
    CStrBuf made;
    MadeUpGuid(c, made);
    XmlText(made.c_str(), out);
  }
}

void XmlDate(StoryTagContext&, int64_t time, CStrBuf& out) {
  CStrBuf date;
  FormatTagDate(time, date);
  XmlText(date.c_str(), out);
}

// In UTC when the zone tag follows.
void XmlTime12(StoryTagContext& c, int64_t time, CStrBuf& out) {
  const bool utc = IsZoneTag(c.nextToken);
  CStrBuf text;
  FormatTagTime12(CDate(time, !utc), utc ? " GMT" : "", text);
  XmlText(text.c_str(), out);
}

void XmlTime(StoryTagContext& c, int64_t time, CStrBuf& out) {
  const bool utc = IsZoneTag(c.nextToken);
  CStrBuf text;
  FormatTagTime24(CDate(time, !utc), utc ? " GMT" : "", text);
  XmlText(text.c_str(), out);
}

// The zone the story's feed gave.
void XmlZone(StoryTagContext& c, int64_t, CStrBuf& out) { AppendUtcOffset(-c.story->timeZone(), out); }

// Zones beyond four digits of hours and minutes are no RFC 822 zone.
constexpr int kMaxZoneMinutes = 23 * 60 + 59;

// An RSS item's pubDate element: the story date in RFC 822 form in the zone
// its feed gave, such as "Tue, 17 Jun 2003 21:03:00 +0200"; nothing for a
// story without a date or with one past four-digit years, so readers do not
// show a made-up one.
void XmlPubDate(StoryTagContext& c, int64_t value, CStrBuf& out) {
  if (value <= 0) return;
  int zoneMinutes = c.story->timeZone();
  if (zoneMinutes < -kMaxZoneMinutes || zoneMinutes > kMaxZoneMinutes) zoneMinutes = 0;
  const int64_t local = value + int64_t{zoneMinutes} * 60;
  struct tm fields {};
  if (!platform::UtcBrokenDown(local, &fields) || fields.tm_year + 1900 > 9999) return;
  const CDate shifted(local, false);
  char date[CDate::kBufferSize];
  shifted.FormatDate(date, sizeof date);
  CStrBuf time;
  FormatTagTime24(shifted, " ", time);
  AppendUtcOffset(-zoneMinutes, time);
  out.AppendFormat("<pubDate>%s %s</pubDate>", date, time.c_str());
}

// --- Page and channel tags ---

const char* PageDate(const PageTagValues& v) { return v.date; }
const char* PageTime(const PageTagValues& v) { return v.time; }
const char* PageTime12(const PageTagValues& v) { return v.time12; }
const char* PageZone(const PageTagValues& v) { return v.zone; }
const char* PageName(const PageTagValues& v) { return v.pageName; }
const char* GeneratingHost(const PageTagValues& v) { return v.generatingHost; }
const char* Publisher(const PageTagValues&) {
  return CApplication::Instance != nullptr ? CApplication::Instance->productName.c_str() : kProductName;
}

void ChannelTitle(const ChannelTagContext& c, CStrBuf&) { c.renderInPlace(*c.xmlTitle); }
void ChannelDescription(const ChannelTagContext& c, CStrBuf&) { c.renderInPlace(*c.xmlDescription); }
void ChannelLink(const ChannelTagContext& c, CStrBuf& output) { output.Append(c.xmlLink); }

constexpr bool kLength = true;
constexpr bool kNoLength = false;
constexpr PageTagWriter kNoPage{};
constexpr StoryTagWriter kNoStory{};

// One row a tag, in the order of the help: its name; whether it takes a
// length; what it writes in page templates, in the XML channel header, in
// HTML and in XML story templates (kNoPage, null, kNoStory: no tag there;
// Text<value, escape>: a story text through an escape; Timed<format>: the
// story's date through a format); its help. A new tag is a new row.
// clang-format off
constexpr PageTag kPageTags[] = {
    {"QVT_PAGENAME", kNoLength, {PageName}, nullptr, kNoStory, kNoStory,
     "the page name (page templates: HTML header, footer and no-story message; XML header, title, description, "
     "footer and host comment)"},
    {"QVT_PUBLISHER", kNoLength, {Publisher}, nullptr, kNoStory, kNoStory, "the product name (page templates)"},
    {"QVT_GENERATINGHOST", kNoLength, {GeneratingHost}, nullptr, kNoStory, kNoStory,
     "the name of this computer (page templates)"},
    {"QVT_DATE", kNoLength, {PageDate, true}, nullptr, Timed<HtmlDate>(), Timed<XmlDate>(),
     "page templates: the date of the publish, such as Tue, 17 Jun 2003; story templates: the date of the story "
     "(HTML: in the page date format when one is set)"},
    {"QVT_TIME", kNoLength, {PageTime, true}, nullptr, Timed<HtmlTime>(), Timed<XmlTime>(),
     "page templates: the time of the publish, local, such as 14:05:09; story templates: the time of the story, "
     "local; in an XML story template whose next tag is QVT_TZ: in UTC followed by GMT"},
    {"QVT_TIME12H", kNoLength, {PageTime12, true}, nullptr, Timed<HtmlTime12>(), Timed<XmlTime12>(),
     "as QVT_TIME on the 12-hour clock with AM or PM"},
    {"QVT_TZ", kNoLength, {PageZone}, nullptr, Timed<HtmlZone>(), {XmlZone},
     "XML header, footer and host comment: the local zone offset, such as +0100 (nothing in the HTML header, "
     "footer and no-story message); HTML story: the zone offset of the local time the story is written in, such "
     "as +0100; XML story: the zone offset of the story date as its feed gave it"},
    {"QVT_PUBDATE", kNoLength, kNoPage, nullptr, kNoStory, Timed<XmlPubDate>(),
     "XML story: the pubDate element of the item, the story date in RFC 822 form in the zone its feed gave, such "
     "as &lt;pubDate&gt;Tue, 17 Jun 2003 14:05:09 +0100&lt;/pubDate&gt;; nothing for a story without a date"},
    {"QVT_XML_TITLE", kNoLength, kNoPage, ChannelTitle, kNoStory, kNoStory,
     "XML header: the channel title (XMLTitle, itself a page template)"},
    {"QVT_XML_DESCRIPTION", kNoLength, kNoPage, ChannelDescription, kNoStory, kNoStory,
     "XML header: the channel description (XMLDescription, itself a page template)"},
    {"QVT_XML_LINK", kNoLength, kNoPage, ChannelLink, kNoStory, Text<XmlLink, Stored>(),
     "XML header and XML story: the XMLLink value as written"},
    {"QVT_TITLE", kLength, kNoPage, nullptr, {HtmlTitle}, {XmlTitle}, "story: the title, escaped for the page"},
    {"QVT_DESCRIPTION", kLength, kNoPage, nullptr, {HtmlDescription}, {XmlDescription},
     "story: the description as plain text, escaped (XML: a blank when the story has none)"},
    {"QVT_RAWDESCRIPTION", kNoLength, kNoPage, nullptr, {HtmlRawDescription}, {XmlRawDescription},
     "story: the description as HTML, cleaned of scripts and unsafe markup"},
    {"QVT_LINK", kNoLength, kNoPage, nullptr, Text<Link, HtmlUrl>(), Text<Link, XmlUrl>(),
     "story: the address of the story"},
    {"QVT_GUID", kNoLength, kNoPage, nullptr, Text<Link, HtmlUrl>(), {XmlGuid},
     "story: HTML: the address of the story; XML: the guid of the story, else its address, else a made-up stable "
     "guid"},
    {"QVT_GUIDPERMALINK", kNoLength, kNoPage, nullptr, kNoStory, {XmlGuidPermaLink},
     "XML story: isPermaLink=\"false\" unless the guid is a permanent link, for use inside the guid element"},
    {"QVT_SOURCE", kNoLength, kNoPage, nullptr, Text<SourceName, HtmlText>(), Text<SourceName, XmlText>(),
     "story: the feed name or the source the item names"},
    {"QVT_SOURCEURL", kNoLength, kNoPage, nullptr, Text<SourceUrl, HtmlUrl>(), Text<SourceUrl, XmlUrl>(),
     "story: the address of that source"},
    {"QVT_CATEGORY", kNoLength, kNoPage, nullptr, kNoStory, Text<Category, XmlText>(),
     "XML story: the category of the feed"},
    {"QVT_FEEDCATEGORY", kNoLength, kNoPage, nullptr, Text<Category, Stored>(), Text<Category, XmlText>(),
     "story: the category of the feed (FeedxCategory)"},
    {"QVT_FEEDNOTES", kNoLength, kNoPage, nullptr, Text<FeedNote, Stored>(), Text<FeedNote, XmlText>(),
     "story: the note of the feed (FeedxFeedNote)"},
    {"QVT_UTCDATE", kNoLength, kNoPage, nullptr, Timed<SecondsSince1970>(), kNoStory,
     "HTML story: the date of the story as seconds since 1970"},
    {"QVT_CHECKED", kNoLength, kNoPage, nullptr, {HtmlChecked}, kNoStory,
     "HTML story: checked=\"checked\" when the story is marked"},
    {"QVT_ENCLOSUREURL", kNoLength, kNoPage, nullptr, Text<EnclosureUrl, HtmlUrl>(), Text<EnclosureUrl, XmlUrl>(),
     "story: the address of the enclosure (podcast file)"},
    {"QVT_ENCLOSURELENGTH", kNoLength, kNoPage, nullptr, Text<EnclosureLength, HtmlText>(),
     Text<EnclosureLength, XmlText>(), "story: the length of the enclosure in bytes"},
    {"QVT_ENCLOSURETYPE", kNoLength, kNoPage, nullptr, Text<EnclosureType, HtmlText>(),
     Text<EnclosureType, XmlText>(), "story: the MIME type of the enclosure"},
    {"QVT_IMAGEURL", kNoLength, kNoPage, nullptr, Text<ImageUrl, HtmlUrl>(), Text<ImageUrl, XmlUrl>(),
     "story: the image of the story, else the page default image"},
    {"QVT_FEEDIMAGEURL", kNoLength, kNoPage, nullptr, Text<FeedImageUrl, HtmlUrl>(), Text<FeedImageUrl, XmlUrl>(),
     "story: the image of the feed"},
    {"QVT_STORYCOUNT", kNoLength, kNoPage, nullptr, {Position}, {Position},
     "story: the position of the story on the page, from 1"},
    {"QVT_TOTALSTORYCOUNT", kNoLength, kNoPage, nullptr, {Total}, {Total},
     "story: the number of stories on the page"},
};
// clang-format on

// Every name begins with the prefix, in capitals.
constexpr char kTagPrefix[] = "QVT_";
constexpr size_t kTagPrefixLength = 4;
constexpr bool NamesAreCapitalsWithPrefix() {
  for (const PageTag& tag : kPageTags) {
    for (size_t i = 0; i < kTagPrefixLength; ++i)
      if (tag.name[i] != kTagPrefix[i]) return false;
    for (const char* p = tag.name; *p != '\0'; ++p)
      if (*p >= 'a' && *p <= 'z') return false;
  }
  return true;
}
static_assert(NamesAreCapitalsWithPrefix());

constexpr size_t NameLength(const char* name) {
  size_t n = 0;
  while (name[n] != '\0') ++n;
  return n;
}
constexpr auto kTagNameLengths = [] {
  std::array<size_t, std::size(kPageTags)> lengths{};
  for (size_t i = 0; i < lengths.size(); ++i) lengths[i] = NameLength(kPageTags[i].name);
  return lengths;
}();
constexpr size_t kLongestTagName = [] {
  size_t longest = 0;
  for (const size_t n : kTagNameLengths) longest = n > longest ? n : longest;
  return longest;
}();
// The rows in order of their names' lengths; those of length n are
// kRowsByNameLength[kFirstOfLength[n]] up to [kFirstOfLength[n + 1]].
constexpr auto kRowsByNameLength = [] {
  std::array<size_t, std::size(kPageTags)> rows{};
  size_t at = 0;
  for (size_t n = 0; n <= kLongestTagName; ++n)
    for (size_t i = 0; i < rows.size(); ++i)
      if (kTagNameLengths[i] == n) rows[at++] = i;
  return rows;
}();
constexpr auto kFirstOfLength = [] {
  std::array<size_t, kLongestTagName + 2> first{};
  for (size_t n = 0; n <= kLongestTagName + 1; ++n)
    for (const size_t length : kTagNameLengths)
      if (length < n) ++first[n];
  return first;
}();

// "ESC", any case.
bool IsEscPart(const char* part, size_t length) { return length == 3 && strncasecmp(part, "ESC", 3) == 0; }

// A length: digits, then CHAR, WORD or SENTENCE (any case) or no unit,
// then "..." or nothing.
bool IsLengthPart(const char* part, size_t length) {
  size_t at = 0;
  while (at < length && std::isdigit(static_cast<unsigned char>(part[at]))) ++at;
  if (at == 0) return false;
  for (const char* unit : {"SENTENCE", "CHAR", "WORD"}) {
    const size_t n = std::strlen(unit);
    if (length - at >= n && strncasecmp(part + at, unit, n) == 0) {
      at += n;
      break;
    }
  }
  if (length - at == 3 && std::strncmp(part + at, "...", 3) == 0) at += 3;
  return at == length;
}

// The suffixes after a tag's name: "" or "_" parts, each ESC or (when the
// tag takes one) a length. Sets *lengthSpec to the last part when it is a
// length.
bool ReadSuffixes(const char* rest, bool takesLength, const char** lengthSpec) {
  *lengthSpec = nullptr;
  while (*rest != '\0') {
    if (*rest != '_') return false;
    const char* part = rest + 1;
    const char* end = std::strchr(part, '_');
    const size_t length = end != nullptr ? size_t(end - part) : std::strlen(part);
    const bool isLength = takesLength && IsLengthPart(part, length);
    if (!isLength && !IsEscPart(part, length)) return false;
    *lengthSpec = isLength ? part : nullptr;
    rest = part + length;
  }
  return true;
}

}  // namespace

std::span<const PageTag> PageTags() { return kPageTags; }

PageTagMatch FindPageTag(const char* token) {
  // Every story's every token is read here: the token is upper-cased once,
  // and only the rows whose names would end where the token ends or at one
  // of its underscores are compared, shortest first.
  PageTagMatch match;
  if (strncasecmp(token, kTagPrefix, kTagPrefixLength) != 0) return match;
  char upper[kLongestTagName + 1];
  size_t length = 0;
  while (length <= kLongestTagName && token[length] != '\0') {
    upper[length] = char(std::toupper(static_cast<unsigned char>(token[length])));
    ++length;
  }
  for (size_t n = kTagPrefixLength + 1; n <= std::min(length, kLongestTagName); ++n) {
    if (token[n] != '\0' && token[n] != '_') continue;
    for (size_t k = kFirstOfLength[n]; k < kFirstOfLength[n + 1]; ++k) {
      const PageTag& tag = kPageTags[kRowsByNameLength[k]];
      if (std::memcmp(upper + kTagPrefixLength, tag.name + kTagPrefixLength, n - kTagPrefixLength) != 0)
        continue;
      const char* lengthSpec = nullptr;
      if (ReadSuffixes(token + n, tag.takesLength, &lengthSpec))
        match = PageTagMatch{&tag, int(n), lengthSpec};
    }
  }
  return match;
}

bool IsZoneTag(const char* token) {
  const PageTag* tag = FindPageTag(token).tag;
  return tag != nullptr && std::strcmp(tag->name, "QVT_TZ") == 0;
}

bool IsTagToken(const char* token) { return strncasecmp(token, "QVT", 3) == 0; }

void WriteUnsupportedTag(const char* token, CStrBuf& output) {
  output.AppendFormat("<!-- Unsupported tag '%s' found-->", token);
}

std::string PageTagHelp() {
  std::string help;
  for (const PageTag& tag : kPageTags) {
    help += "<BR><B>";
    help += tag.name;
    help += "</B>: ";
    help += tag.help;
  }
  return help;
}

int FillPageTagHelp(std::string& descriptor) {
  const size_t at = descriptor.find(kPageTagHelpMarker);
  if (at == std::string::npos || descriptor.find(kPageTagHelpMarker, at + 1) != std::string::npos) return -1;
  std::string escaped;
  for (const char c : PageTagHelp()) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  descriptor.replace(at, std::strlen(kPageTagHelpMarker), escaped);
  return 0;
}

}  // namespace vireloft
