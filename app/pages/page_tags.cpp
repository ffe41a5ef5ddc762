// The tags of page templates: page tags, HTML and XML story tags, the XML
// channel header and footer.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "app/pages/page.h"
#include "app/pages/publishing_engine.h"
#include "shared/base/charset/charset_converter.h"
#include "shared/base/html/html_text.h"
#include "shared/base/html/sanitize.h"
#include "shared/base/text/byte_scan.h"
#include "shared/base/time/date.h"
#include "shared/base/version.h"
#include "shared/net/resolve/host_names.h"
#include "shared/platform/time/clock.h"
#include "shared/service/app/application.h"

namespace vireloft {
namespace {

constexpr char kUnsupportedTag[] = "<!-- Unsupported tag '%s' found-->";

// Length of name when token begins with it (ignoring case), else 0.
int TagLength(const char* token, const char* name) {
  const size_t n = std::strlen(name);
  return strncasecmp(token, name, n) == 0 ? int(n) : 0;
}

bool IsPlaceholder(const char* token) { return token[0] == ' ' && token[1] == '\0'; }

// Story text as references (named where HTML has a name): ASCII, which
// every page charset writes alike.
void ToLatin1(CStrBuf& text) {
  if (text.length == 0) return;
  // ASCII converts to itself.
  if (FindByteAtLeast(text.data, text.data + text.length, 0x80) == text.data + text.length) return;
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

// The length suffix after a title or description tag name: the text cut
// as it asks, or the whole text.
void ApplyLengthSuffixOf(const char* suffix, const char* text, CStrBuf& out) {
  out.Set(text);
  const char* underscore = std::strrchr(suffix, '_');
  if (underscore == nullptr || !std::isdigit(static_cast<unsigned char>(underscore[1]))) return;
  CStrBuf cut;
  const char* result = TruncateText(text, underscore + 1, cut);
  if (result != nullptr && cut.length > 0) out.Set(cut.c_str());
}

bool EscSuffix(const char* token, int nameLength) { return strncasecmp(token + nameLength, "_ESC", 4) == 0; }

void FormatTime24(const CDate& date, const char* tail, CStrBuf& out) {
  out.Format("%02ld:%02ld:%02ld%s", long(date.fields.tm_hour), long(date.fields.tm_min),
             long(date.fields.tm_sec), tail);
}

void FormatTime12(const CDate& date, const char* tail, CStrBuf& out) {
  long hour = date.fields.tm_hour % 12;
  if (hour == 0) hour = 12;
  out.Format("%2ld:%02ld:%02ld %s%s", hour, long(date.fields.tm_min), long(date.fields.tm_sec),
             date.fields.tm_hour < 12 ? "AM" : "PM", tail);
}

void FormatStoryDate(int64_t value, CStrBuf& out) {
  char buffer[CDate::kBufferSize];
  CDate date(value, true);
  date.FormatDate(buffer, sizeof buffer);
  out.Set(buffer);
}

void FormatStoryTime(int64_t value, bool utc, CStrBuf& out) {
  FormatTime24(CDate(value, !utc), utc ? " GMT" : "", out);
}

void FormatStoryTime12(int64_t value, bool utc, CStrBuf& out) {
  FormatTime12(CDate(value, !utc), utc ? " GMT" : "", out);
}

// The zone offset of the local time a story's time is written in, at that
// date (so summer and winter stories each get their own).
void FormatStoryLocalZone(int64_t value, CStrBuf& out) {
  AppendUtcOffset(int(-CDate(value, true).UtcOffset() / 60), out);
}

// Zones beyond four digits of hours and minutes are no RFC 822 zone.
constexpr int kMaxZoneMinutes = 23 * 60 + 59;

// An RSS item's pubDate element: the story date in RFC 822 form in the zone
// its feed gave, such as "Tue, 17 Jun 2003 21:03:00 +0200"; nothing for a
// story without a date or with one past four-digit years, so readers do not
// show a made-up one.
void FormatPubDateElement(int64_t value, int zoneMinutes, CStrBuf& out) {
  if (value <= 0) return;
  if (zoneMinutes < -kMaxZoneMinutes || zoneMinutes > kMaxZoneMinutes) zoneMinutes = 0;
  const int64_t local = value + int64_t{zoneMinutes} * 60;
  struct tm fields {};
  if (!platform::UtcBrokenDown(local, &fields) || fields.tm_year + 1900 > 9999) return;
  const CDate shifted(local, false);
  char date[CDate::kBufferSize];
  shifted.FormatDate(date, sizeof date);
  CStrBuf time;
  FormatTime24(shifted, " ", time);
  AppendUtcOffset(-zoneMinutes, time);
  out.AppendFormat("<pubDate>%s %s</pubDate>", date, time.c_str());
}

// Bytes a made-up guid's title part replaces by one underscore per run.
bool IsGuidBreak(unsigned char c) {
  static constexpr unsigned char kSet[] = {0x2E, 0x3F, 0x21, 0x22, 0x27, 0x60, 0x92, 0xA3, 0x80, 0x24,
                                           0x3B, 0x3A, 0x2C, 0x28, 0x29, 0x7B, 0x7D, 0x5B, 0x5D, 0x3C,
                                           0x3E, 0xAC, 0x25, 0x5E, 0x2A, 0x2B, 0x3D, 0x40, 0x7E, 0x23,
                                           0x2F, 0x7C, 0x5C, 0x20, 0x0D, 0x0A, 0x09};
  return std::memchr(kSet, c, sizeof kSet) != nullptr;
}

// The enclosure, image and count tags of both story renderers, written
// with the renderer's text and address escapes; the tag's length, or 0.
using ValueEscape = void (*)(const char*, CStrBuf&);
int EnclosureImageOrCountTag(const char* token, const CPageStory& story, const char* defaultImageUrl,
                             int position, int total, ValueEscape text, ValueEscape url, CStrBuf& value) {
  int n = 0;
  if ((n = TagLength(token, "QVT_ENCLOSUREURL")) != 0) {
    url(story.enclosureUrl.c_str(), value);
  } else if ((n = TagLength(token, "QVT_ENCLOSURELENGTH")) != 0) {
    text(story.enclosureLength.c_str(), value);
  } else if ((n = TagLength(token, "QVT_ENCLOSURETYPE")) != 0) {
    text(story.enclosureType.c_str(), value);
  } else if ((n = TagLength(token, "QVT_IMAGEURL")) != 0) {
    url(story.imageUrl.length > 0 ? story.imageUrl.c_str() : defaultImageUrl, value);
  } else if ((n = TagLength(token, "QVT_FEEDIMAGEURL")) != 0) {
    url(story.feedImageUrl.c_str(), value);
  } else if ((n = TagLength(token, "QVT_STORYCOUNT")) != 0) {
    value.Format("%i", position);
  } else if ((n = TagLength(token, "QVT_TOTALSTORYCOUNT")) != 0) {
    value.Format("%i", total);
  }
  return n;
}

// A literal of a story template, only read: renders of stories run on
// several threads at once (a story template writes no inline data, which
// WriteLiteral would clear and flush).
void WriteStoryLiteral(const CTemplate& tmpl, int index, CStrBuf& output) {
  if (const CStrBuf* literal = tmpl.GetLiteral(index)) output.Append(*literal);
}

// A story token neither renderer knows: a comment for an unknown tag,
// nothing for the closing placeholder, any other token as it came.
void WriteOtherStoryToken(const char* token, CStrBuf& output) {
  if (strncasecmp(token, "QVT", 3) == 0) {
    output.AppendFormat(kUnsupportedTag, token);
  } else if (!IsPlaceholder(token)) {
    output.AppendFormat("<?%s?>", token);
  }
}

}  // namespace

namespace {

void FormatPageTimes(int64_t now, CStrBuf& date, CStrBuf& time, CStrBuf& time12) {
  FormatStoryDate(now, date);
  CDate local(now, true);
  FormatTime24(local, "", time);
  FormatTime12(local, "", time12);
}

}  // namespace

CPageBase::PageTimes::PageTimes(int64_t now, CTimeMasks* masks) : masks(masks) {
  FormatPageTimes(now, date, time, time12);
  FormatPageTimes(CTimeMasks::kMaskingTime, maskedDate, maskedTime, maskedTime12);
  AppendLocalUtcOffset(zone);
}

void CTimeMasks::Watch(const CStrBuf& output) {
  if (!Watches(output)) watched_.push_back(Watched{&output, {}});
}

const CTimeMasks::Watched* CTimeMasks::Find(const CStrBuf& output) const {
  for (const Watched& entry : watched_)
    if (entry.output == &output) return &entry;
  return nullptr;
}

void CTimeMasks::Note(const CStrBuf& output, int begin, int end, const char* masked) {
  auto* entry = const_cast<Watched*>(Find(output));
  if (entry == nullptr) return;
  const int length = int(std::strlen(masked));
  entry->ranges.push_back(Range{begin, end, int(masked_.size()), length});
  masked_.append(masked, size_t(length));
}

void CTimeMasks::Append(const CStrBuf& output, const CTimeMasks& other, const CStrBuf& from, int offset) {
  auto* entry = const_cast<Watched*>(Find(output));
  const Watched* source = other.Find(from);
  if (entry == nullptr || source == nullptr) return;
  for (const Range& range : source->ranges) {
    entry->ranges.push_back(
        Range{range.begin + offset, range.end + offset, int(masked_.size()), range.maskedLength});
    masked_.append(other.masked_, size_t(range.maskedAt), size_t(range.maskedLength));
  }
}

void CPageBase::WriteTimeValue(CTimeMasks* masks, CStrBuf& output, const char* token, int nameLength,
                               const char* value, const char* masked) {
  const int begin = output.length;
  WriteTagValue(output, token, nameLength, value);
  if (masks == nullptr || !masks->Watches(output)) return;
  CStrBuf maskedText;
  WriteTagValue(maskedText, token, nameLength, masked);
  masks->Note(output, begin, output.length, maskedText.c_str());
}

void CPageBase::WriteTagValue(CStrBuf& output, const char* token, int nameLength, const char* value) {
  if (value == nullptr) return;
  if (EscSuffix(token, nameLength)) {
    CStrBuf encoded(value);
    encoded.UrlEncode(0);
    output.Append(encoded);
    return;
  }
  output.Append(value);
}

int CPageBase::RenderPageTags(const char* token, CStrBuf& output, const PageTimes& times, bool withZone,
                              bool unknownComment) {
  int n = 0;
  if ((n = TagLength(token, "QVT_DATE")) != 0) {
    WriteTimeValue(times.masks, output, token, n, times.date.c_str(), times.maskedDate.c_str());
  } else if ((n = TagLength(token, "QVT_TIME12H")) != 0) {
    WriteTimeValue(times.masks, output, token, n, times.time12.c_str(), times.maskedTime12.c_str());
  } else if ((n = TagLength(token, "QVT_TIME")) != 0) {
    WriteTimeValue(times.masks, output, token, n, times.time.c_str(), times.maskedTime.c_str());
  } else if ((n = TagLength(token, "QVT_TZ")) != 0) {
    WriteTagValue(output, token, n, withZone ? times.zone.c_str() : "");
  } else if ((n = TagLength(token, "QVT_PAGENAME")) != 0) {
    WriteTagValue(output, token, n, name.c_str());
  } else if ((n = TagLength(token, "QVT_PUBLISHER")) != 0) {
    const char* product =
        CApplication::Instance != nullptr ? CApplication::Instance->productName.c_str() : kProductName;
    WriteTagValue(output, token, n, product);
  } else if ((n = TagLength(token, "QVT_GENERATINGHOST")) != 0) {
    WriteTagValue(output, token, n, generatingHost.c_str());
  } else if (strncasecmp(token, "QVT", 3) == 0) {
    if (unknownComment) {
      output.AppendFormat(kUnsupportedTag, token);
    } else {
      output.Append(token);
    }
  } else if (!IsPlaceholder(token)) {
    return 0;
  }
  return 1;
}

void CPageBase::RenderPageTemplate(CTemplate& tmpl, CStrBuf& output, const PageTimes& times,
                                   bool unknownComment, bool withZone) {
  for (int i = 0; i < tmpl.GetLiteralCount(); ++i) {
    tmpl.WriteLiteral(i, &output);
    const char* token = tmpl.GetTokenText(i);
    if (RenderPageTags(token, output, times, withZone, unknownComment) == 0)
      output.AppendFormat("<?%s?>", token);
  }
}

void CPageBase::RenderHtmlStory(CStrBuf& output, CPageStory* story, int position, int total,
                                CTimeMasks* masks) {
  // The raw description as the page prints it, made at its first tag.
  CStrBuf rawText;
  bool rawMade = false;
  for (int i = 0; i < storyTemplate.GetLiteralCount(); ++i) {
    WriteStoryLiteral(storyTemplate, i, output);
    const char* token = storyTemplate.GetTokenText(i);
    CStrBuf value;
    int n = 0;
    if ((n = TagLength(token, "QVT_TITLE")) != 0 || (n = TagLength(token, "QVT_DESCRIPTION")) != 0) {
      const bool title = n == 9;
      CStrBuf cut;
      ApplyLengthSuffixOf(token + n, title ? story->title.c_str() : story->Description().c_str(), cut);
      HtmlText(cut.c_str(), value);
      ReplaceLineBreaks(value);
    } else if ((n = TagLength(token, "QVT_RAWDESCRIPTION")) != 0) {
      if (!rawMade) {
        printedRawTexts.Write(*story, rawText);
        ToLatin1(rawText);
        rawMade = true;
      }
      WriteTagValue(output, token, n, rawText.c_str());
      continue;
    } else if ((n = TagLength(token, "QVT_LINK")) != 0 || (n = TagLength(token, "QVT_GUID")) != 0) {
      HtmlUrl(story->link.c_str(), value);
    } else if ((n = TagLength(token, "QVT_SOURCEURL")) != 0) {
      HtmlUrl(story->sourceUrl.c_str(), value);
    } else if ((n = TagLength(token, "QVT_SOURCE")) != 0) {
      HtmlText(story->sourceName.c_str(), value);
    } else if ((n = TagLength(token, "QVT_UTCDATE")) != 0) {
      WriteStoryTime(masks, output, token, n, *story,
                     [](int64_t time, CStrBuf& out) { out.Format("%ld", long(time)); });
      continue;
    } else if ((n = TagLength(token, "QVT_CHECKED")) != 0) {
      if (story->checked != 0) value.Set(" checked=\"checked\" ");
    } else if ((n = TagLength(token, "QVT_DATE")) != 0) {
      WriteStoryTime(masks, output, token, n, *story, [this](int64_t time, CStrBuf& out) {
        if (dateFormat.length > 0) {
          CStrBuf formatted;
          FormatDate(dateFormat.c_str(), CDate(time, true), &dayNames, &monthNames, formatted);
          HtmlText(formatted.c_str(), out);
        } else {
          FormatStoryDate(time, out);
        }
      });
      continue;
    } else if ((n = TagLength(token, "QVT_TIME12H")) != 0) {
      WriteStoryTime(masks, output, token, n, *story,
                     [](int64_t time, CStrBuf& out) { FormatStoryTime12(time, false, out); });
      continue;
    } else if ((n = TagLength(token, "QVT_TIME")) != 0) {
      WriteStoryTime(masks, output, token, n, *story,
                     [](int64_t time, CStrBuf& out) { FormatStoryTime(time, false, out); });
      continue;
    } else if ((n = TagLength(token, "QVT_TZ")) != 0) {
      WriteStoryTime(masks, output, token, n, *story, FormatStoryLocalZone);
      continue;
    } else if ((n = EnclosureImageOrCountTag(token, *story, defaultImageUrl.c_str(), position, total,
                                             HtmlText, HtmlUrl, value)) != 0) {
    } else if ((n = TagLength(token, "QVT_FEEDNOTES")) != 0) {
      value.Set(story->feedNote.c_str());
    } else if ((n = TagLength(token, "QVT_FEEDCATEGORY")) != 0) {
      value.Set(story->category.c_str());
    } else {
      WriteOtherStoryToken(token, output);
      continue;
    }
    WriteTagValue(output, token, n, value.c_str());
  }
}

void CPage::RenderXmlStory(CStrBuf& output, CPageStory* story, int position, int total, CTimeMasks* masks) {
  // The raw description as the page prints it, made at its first tag.
  CStrBuf rawText;
  bool rawMade = false;
  const int count = xmlStoryTemplate.GetLiteralCount();
  for (int i = 0; i < count; ++i) {
    WriteStoryLiteral(xmlStoryTemplate, i, output);
    const char* token = xmlStoryTemplate.GetTokenText(i);
    const bool zoneNext = i + 1 < count && TagLength(xmlStoryTemplate.GetTokenText(i + 1), "QVT_TZ") != 0;
    CStrBuf value;
    int n = 0;
    if ((n = TagLength(token, "QVT_TITLE")) != 0 || (n = TagLength(token, "QVT_DESCRIPTION")) != 0) {
      const bool title = n == 9;
      const CStoryTextRead description = story->Description();
      const char* text = title ? story->title.c_str() : description.c_str();
      if (!title && *text == '\0') {
        value.Set(" ");
      } else {
        CStrBuf cut;
        ApplyLengthSuffixOf(token + n, text, cut);
        CStrBuf encoded;
        XmlText(cut.c_str(), encoded);
        AppendQuoteSafe(encoded, value);
      }
    } else if ((n = TagLength(token, "QVT_RAWDESCRIPTION")) != 0) {
      if (!rawMade) {
        CStrBuf safe;
        printedRawTexts.Write(*story, safe);
        XmlText(safe.c_str(), rawText);
        rawMade = true;
      }
      WriteTagValue(output, token, n, rawText.c_str());
      continue;
    } else if ((n = TagLength(token, "QVT_CATEGORY")) != 0) {
      XmlText(story->category.c_str(), value);
    } else if ((n = TagLength(token, "QVT_LINK")) != 0) {
      XmlUrl(story->link.c_str(), value);
    } else if ((n = TagLength(token, "QVT_XML_LINK")) != 0) {
      value.Set(xmlLink.c_str());
    } else if ((n = TagLength(token, "QVT_GUIDPERMALINK")) != 0) {
      if (!(story->guid.length > 0 && story->guidIsPermaLink)) value.Set("isPermaLink=\"false\"");
    } else if ((n = TagLength(token, "QVT_GUID")) != 0) {
      if (story->guid.length > 0) {
        XmlText(story->guid.c_str(), value);
      } else if (story->link.length > 0) {
        XmlText(story->link.c_str(), value);
      } else {
        CStrBuf made;
        if (xmlLink.length > 0) {
          made.Set(xmlLink.c_str());
        } else {
          made.Set(xmlFile.c_str());
          made.ToBase64(false);
        }
        made.AppendFormat("?s=%d", position);
        CStrBuf part;
        bool inRun = false;
        const char* titleText = story->title.c_str();
        for (int k = 0; k < story->title.length; ++k) {
          const auto c = static_cast<unsigned char>(titleText[k]);
          if (IsGuidBreak(c)) {
            if (!inRun) part.Append("_");
            inRun = true;
          } else {
            part.AppendBytes(1, titleText + k);
            inRun = false;
          }
        }
        part.ToBase64(false);
        CStrBuf clean;
        for (int k = 0; k < part.length; ++k) {
          const char c = part.data[k];
          if (c != ' ' && c != '\r' && c != '\n' && c != '\t') clean.AppendBytes(1, &c);
        }
        made.Append("&h=");
        made.Append(clean);
        XmlText(made.c_str(), value);
      }
    } else if ((n = TagLength(token, "QVT_SOURCEURL")) != 0) {
      XmlUrl(story->sourceUrl.c_str(), value);
    } else if ((n = TagLength(token, "QVT_SOURCE")) != 0) {
      XmlText(story->sourceName.c_str(), value);
    } else if ((n = TagLength(token, "QVT_DATE")) != 0) {
      WriteStoryTime(masks, output, token, n, *story, [](int64_t time, CStrBuf& out) {
        CStrBuf date;
        FormatStoryDate(time, date);
        XmlText(date.c_str(), out);
      });
      continue;
    } else if ((n = TagLength(token, "QVT_TIME12H")) != 0) {
      WriteStoryTime(masks, output, token, n, *story, [zoneNext](int64_t time, CStrBuf& out) {
        CStrBuf text;
        FormatStoryTime12(time, zoneNext, text);
        XmlText(text.c_str(), out);
      });
      continue;
    } else if ((n = TagLength(token, "QVT_TIME")) != 0) {
      WriteStoryTime(masks, output, token, n, *story, [zoneNext](int64_t time, CStrBuf& out) {
        CStrBuf text;
        FormatStoryTime(time, zoneNext, text);
        XmlText(text.c_str(), out);
      });
      continue;
    } else if ((n = TagLength(token, "QVT_TZ")) != 0) {
      AppendUtcOffset(-story->timeZone, value);
    } else if ((n = TagLength(token, "QVT_PUBDATE")) != 0) {
      const int zone = story->timeZone;
      WriteStoryTime(masks, output, token, n, *story,
                     [zone](int64_t time, CStrBuf& out) { FormatPubDateElement(time, zone, out); });
      continue;
    } else if ((n = EnclosureImageOrCountTag(token, *story, defaultImageUrl.c_str(), position, total, XmlText,
                                             XmlUrl, value)) != 0) {
    } else if ((n = TagLength(token, "QVT_FEEDNOTES")) != 0) {
      XmlText(story->feedNote.c_str(), value);
    } else if ((n = TagLength(token, "QVT_FEEDCATEGORY")) != 0) {
      XmlText(story->category.c_str(), value);
    } else {
      WriteOtherStoryToken(token, output);
      continue;
    }
    WriteTagValue(output, token, n, value.c_str());
  }
}

void CPage::RenderXmlChannelTags(CStrBuf& output, const PageTimes& times) {
  // A sub-template rendered in place: unhandled tokens as their bare text.
  auto renderInPlace = [&](CTemplate& sub) {
    for (int k = 0; k < sub.GetLiteralCount(); ++k) {
      sub.WriteLiteral(k, &output);
      const char* token = sub.GetTokenText(k);
      if (RenderPageTags(token, output, times, true, true) == 0) output.Append(token);
    }
  };
  for (int i = 0; i < xmlHeaderTemplate.GetLiteralCount(); ++i) {
    xmlHeaderTemplate.WriteLiteral(i, &output);
    const char* token = xmlHeaderTemplate.GetTokenText(i);
    if (TagLength(token, "QVT_XML_TITLE") != 0) {
      renderInPlace(xmlTitleTemplate);
    } else if (TagLength(token, "QVT_XML_LINK") != 0) {
      output.Append(xmlLink);
    } else if (TagLength(token, "QVT_XML_DESCRIPTION") != 0) {
      renderInPlace(xmlDescriptionTemplate);
    } else if (RenderPageTags(token, output, times, true, true) == 0) {
      output.AppendFormat("<?%s?>", token);
    }
  }
}

void CPage::RenderXmlFooter(CStrBuf& output, const PageTimes& times) {
  RenderPageTemplate(xmlFooterTemplate, output, times, true, true);
  if (hostComment == 1) RenderPageTemplate(hostCommentTemplate, output, times, true, true);
}

void CPage::DefaultHostComment(CStrBuf& output) {
  CApplication* application = CApplication::Instance;
  char* host = nullptr;
  if (GetLocalHostName(&host) != 0) host = nullptr;
  const CDate now(platform::WallClockNow(), false);
  char date[CDate::kBufferSize];
  now.FormatDate(date, sizeof date);
  CStrBuf time;
  FormatTime24(now, " GMT", time);
  output.AppendFormat("<!-- Publisher: %s Host: %s Time: %s %s -->",
                      application != nullptr ? application->GetProgramName() : "DLL",
                      host != nullptr ? host : "", date, time.c_str());
  std::free(host);
}

}  // namespace vireloft
