// The page renderers: each template walked literal by literal, its tokens
// written by the rows of the tag table (page_tag_table.h) for that kind of
// template: page tags, HTML and XML story tags, the XML channel header and
// footer.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "app/pages/page.h"
#include "app/pages/page_tag_table.h"
#include "shared/base/text/byte_scan.h"
#include "shared/base/time/date.h"
#include "shared/net/resolve/host_names.h"
#include "shared/platform/time/clock.h"
#include "shared/service/app/application.h"

namespace vireloft {
namespace {

// Turns one instant into three texts. Both clock forms come from a single CDate, built with true
// for local time, and take an empty tail because the zone is kept as a separate value.
void FormatPageTimes(int64_t now, CStrBuf& date, CStrBuf& time, CStrBuf& time12) {
  FormatTagDate(now, date);
  CDate local(now, true);
  FormatTagTime24(local, "", time);
  FormatTagTime12(local, "", time12);
}

// A literal of a story template, only read: renders of stories run on
// several threads at once (a story template writes no inline data, which
// WriteLiteral would clear and flush).
void WriteStoryLiteral(const CTemplate& tmpl, int index, CStrBuf& output) {
  if (const CStrBuf* literal = tmpl.GetLiteral(index)) output.Append(*literal);
}

// A story token that is no tag of the template: a comment for an unknown
// tag, nothing for the closing placeholder, any other token as it came.
void WriteOtherStoryToken(const char* token, CStrBuf& output) {
  // A tag that exists in the table but has no writer for this kind of story lands here too, and so
  // becomes a comment.
  if (IsTagToken(token)) {
    WriteUnsupportedTag(token, output);
  } else if (!IsPlaceholderToken(token)) {
    output.AppendFormat("<?%s?>", token);
  }
}

}  // namespace

// Formats the live and the masking time once for the whole render, so a timed tag can be written
// in both forms from ready text. There is one zone text, shared by both forms.
CPageBase::PageTimes::PageTimes(int64_t now, CTimeMasks* masks) : masks(masks) {
  FormatPageTimes(now, date, time, time12);
  FormatPageTimes(CTimeMasks::kMaskingTime, maskedDate, maskedTime, maskedTime12);
  AppendLocalUtcOffset(zone);
}

// Outputs are keyed by address, so a watched buffer must stay where it is while its ranges are in
// use. Watch it before writing to it: Note drops ranges for an unwatched output. Watching twice
// keeps the ranges already noted.
void CTimeMasks::Watch(const CStrBuf& output) {
  if (!Watches(output)) watched_.push_back(Watched{&output, {}});
}

const CTimeMasks::Watched* CTimeMasks::Find(const CStrBuf& output) const {
  for (const Watched& entry : watched_)
    if (entry.output == &output) return &entry;
  return nullptr;
}

// Records that bytes begin to end of output depend on the time, and what they read at the masking
// time. The masked texts of all outputs share one string, and a range holds its place in it: with
// 8 characters stored, a new 5-character text gets place 8, length 5.
void CTimeMasks::Note(const CStrBuf& output, int begin, int end, const char* masked) {
  auto* entry = const_cast<Watched*>(Find(output));
  if (entry == nullptr) return;
  const int length = int(std::strlen(masked));
  // The size must be read before the append below, as it is where the new text will start.
  entry->ranges.push_back(Range{begin, end, int(masked_.size()), length});
  masked_.append(masked, size_t(length));
}

// Carries ranges over when the text of from has been placed in output at offset: a range 10 to 18
// with offset 100 becomes 110 to 118. The masked text is copied into this object's own string, so
// other is not needed afterwards. The two buffers must have separate entries, since one range list
// is read while the other grows.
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

bool CTimeMasks::MaskedTextsAscii() const {
  return AllAscii(masked_.data(), masked_.data() + masked_.size());
}

// Writes the live value, then builds the masked one through the same WriteTagValue, so a suffix
// such as "_ESC" shapes both alike. The range is measured from the output's length before and
// after: 8 characters written at length 200 give 200 to 208. The two texts may differ in length.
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
  // Only the suffix directly after the name counts, in any case; with a length suffix first, the
  // value goes out unencoded. Encoding is done on a copy because value belongs to the caller.
  if (strncasecmp(token + nameLength, "_ESC", 4) == 0) {
    CStrBuf encoded(value);
    encoded.UrlEncode(0);
    output.Append(encoded);
    return;
  }
  output.Append(value);
}

// Returns 1 when the token is dealt with, even if nothing was written, as for the placeholder. It
// returns 0 with output untouched for a foreign token, which each caller then writes in its own
// form.
int CPageBase::RenderPageTags(const char* token, CStrBuf& output, const PageTimes& times, bool withZone,
                              bool unknownComment) {
  const PageTagMatch match = FindPageTag(token);
  if (match.tag != nullptr && match.tag->page.value != nullptr) {
    const char* zone = withZone ? times.zone.c_str() : "";
    const PageTagValues values{times.date.c_str(), times.time.c_str(),    times.time12.c_str(), zone,
                               name.c_str(),       generatingHost.c_str()};
    const char* value = match.tag->page.value(values);
    if (match.tag->page.timed) {
      // Only the date and the two clock texts differ from the live set; zone, page name and host
      // are the same, so masking hides nothing but the time.
      const PageTagValues masked{
          times.maskedDate.c_str(), times.maskedTime.c_str(), times.maskedTime12.c_str(), zone, name.c_str(),
          generatingHost.c_str()};
      WriteTimeValue(times.masks, output, token, match.nameLength, value, match.tag->page.value(masked));
    } else {
      WriteTagValue(output, token, match.nameLength, value);
    }
  } else if (IsTagToken(token)) {
    if (unknownComment) {
      WriteUnsupportedTag(token, output);
    } else {
      output.Append(token);
    }
  } else if (!IsPlaceholderToken(token)) {
    return 0;
  }
  return 1;
}

// Literal i precedes token i, so the literal count drives both. A token that is not ours gets its
// delimiters back: "xml version" comes out as "<?xml version?>".
void CPageBase::RenderPageTemplate(CTemplate& tmpl, CStrBuf& output, const PageTimes& times,
                                   bool unknownComment, bool withZone) {
  for (int i = 0; i < tmpl.GetLiteralCount(); ++i) {
    tmpl.WriteLiteral(i, &output);
    const char* token = tmpl.GetTokenText(i);
    if (RenderPageTags(token, output, times, withZone, unknownComment) == 0)
      output.AppendFormat("<?%s?>", token);
  }
}

namespace {

// A story template walked for one story: each token through the writer of
// its tag for this kind of template (kind), or as a token that is no tag
// there. writeTime(token, nameLength, value, masked) writes a value that
// depends on the time of the render; masked is null when no digest
// watches the output.
template <typename WriteTime>
void RenderStoryTemplate(const CTemplate& tmpl, StoryTagWriter PageTag::*kind, StoryTagContext& context,
                         CTimeMasks* masks, CStrBuf& output, WriteTime&& writeTime) {
  const int count = tmpl.GetLiteralCount();
  for (int i = 0; i < count; ++i) {
    WriteStoryLiteral(tmpl, i, output);
    const char* token = tmpl.GetTokenText(i);
    const PageTagMatch match = FindPageTag(token);
    // The member pointer picks the html or xml column of the row, which lets one loop serve both
    // kinds of template.
    const StoryTagWriter* writer = match.tag != nullptr ? &(match.tag->*kind) : nullptr;
    if (writer == nullptr || writer->write == nullptr) {
      WriteOtherStoryToken(token, output);
      continue;
    }
    // Set for every tag written, null included, so that one token's length never carries over to
    // the next.
    context.lengthSpec = match.lengthSpec;
    context.nextToken = i + 1 < count ? tmpl.GetTokenText(i + 1) : "";
    CStrBuf value;
    writer->write(context, context.story->date(), value);
    if (!writer->timed) {
      CPageBase::WriteTagValue(output, token, match.nameLength, value.c_str());
      continue;
    }
    CStrBuf masked;
    // The writer runs a second time on the same context, so it must not leave state there that
    // changes its result. For an unwatched output the text stays empty, and WriteTimeValue returns
    // before using it.
    if (masks != nullptr && masks->Watches(output)) writer->write(context, CTimeMasks::kMaskingTime, masked);
    writeTime(token, match.nameLength, value.c_str(), masked.c_str());
  }
}

}  // namespace

// The context lives for one story, which keeps its cached raw description from reaching another.
// It borrows pointers to the page's strings and lists, so these must not change during the call.
// xmlLink and xmlFile stay empty for html writers.
void CPageBase::RenderHtmlStory(CStrBuf& output, CPageStory* story, int position, int total,
                                CTimeMasks* masks) {
  StoryTagContext context;
  context.story = story;
  context.position = position;
  context.total = total;
  context.defaultImageUrl = defaultImageUrl.c_str();
  context.dateFormat = &dateFormat;
  context.dayNames = &dayNames;
  context.monthNames = &monthNames;
  context.printedRawTexts = &printedRawTexts;
  RenderStoryTemplate(storyTemplate, &PageTag::html, context, masks, output,
                      [&](const char* token, int nameLength, const char* value, const char* masked) {
                        WriteTimeValue(masks, output, token, nameLength, value, masked);
                      });
}

// Unlike the HTML form, this leaves dateFormat, dayNames and monthNames null, so a writer in the
// xml column must not use them.
void CPage::RenderXmlStory(CStrBuf& output, CPageStory* story, int position, int total, CTimeMasks* masks) {
  StoryTagContext context;
  context.story = story;
  context.position = position;
  context.total = total;
  context.defaultImageUrl = DefaultImageUrl();
  context.xmlLink = xmlLink.c_str();
  context.xmlFile = xmlFile.c_str();
  context.printedRawTexts = &RawTexts();
  RenderStoryTemplate(xmlStoryTemplate, &PageTag::xml, context, masks, output,
                      [&](const char* token, int nameLength, const char* value, const char* masked) {
                        WriteTimeValue(masks, output, token, nameLength, value, masked);
                      });
}

void CPage::RenderXmlChannelTags(CStrBuf& output, const PageTimes& times) {
  ChannelTagContext context;
  context.xmlLink = xmlLink.c_str();
  context.xmlTitle = &xmlTitleTemplate;
  context.xmlDescription = &xmlDescriptionTemplate;
  // A sub-template rendered in place: unhandled tokens as their bare text.
  context.renderInPlace = [&](CTemplate& sub) {
    for (int k = 0; k < sub.GetLiteralCount(); ++k) {
      sub.WriteLiteral(k, &output);
      const char* token = sub.GetTokenText(k);
      if (RenderPageTags(token, output, times, true, true) == 0) output.Append(token);
    }
  };
  for (int i = 0; i < xmlHeaderTemplate.GetLiteralCount(); ++i) {
    xmlHeaderTemplate.WriteLiteral(i, &output);
    const char* token = xmlHeaderTemplate.GetTokenText(i);
    const PageTagMatch match = FindPageTag(token);
    // The channel writer is tried first and wins over a page writer in the same row.
    if (match.tag != nullptr && match.tag->channel != nullptr) {
      match.tag->channel(context, output);
    } else if (RenderPageTags(token, output, times, true, true) == 0) {
      output.AppendFormat("<?%s?>", token);
    }
  }
}

// The host comment follows the footer, and only when hostComment is exactly 1.
void CPage::RenderXmlFooter(CStrBuf& output, const PageTimes& times) {
  RenderPageTemplate(xmlFooterTemplate, output, times, true, true);
  if (hostComment == 1) RenderPageTemplate(hostCommentTemplate, output, times, true, true);
}

void CPage::DefaultHostComment(CStrBuf& output) {
  CApplication* application = CApplication::Instance;
  char* host = nullptr;
  // A failed lookup resets host to null, so the text below shows an empty name and the final free
  // does nothing.
  if (GetLocalHostName(&host) != 0) host = nullptr;
  // Built with false, for GMT rather than local time, to agree with the " GMT" tail passed below.
  const CDate now(platform::WallClockNow(), false);
  char date[CDate::kBufferSize];
  now.FormatDate(date, sizeof date);
  CStrBuf time;
  FormatTagTime24(now, " GMT", time);
  output.AppendFormat("<!-- Publisher: %s Host: %s Time: %s %s -->",
                      application != nullptr ? application->GetProgramName() : "DLL",
                      host != nullptr ? host : "", date, time.c_str());
  // This function owns the host name, and can release it only once the format call has read it.
  std::free(host);
}

}  // namespace vireloft
