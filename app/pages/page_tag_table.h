#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/base/time/date.h"

namespace vireloft {

class CPageStory;
class CPrintedRawTexts;
class CStringList;
class CTemplate;

// The tags of page templates: one table, one row a tag, from which the page
// renderers (page_tags.cpp) and the tag help are made. A token names a tag
// by its whole name (compared without regard to case) followed by suffixes:
// each "_" and either "ESC" or, for the tags that take one, a length
// ("40CHAR...", "10WORD", "2SENTENCE"). The value is URL-encoded when "_ESC"
// comes first, cut when a length comes last. Any other token beginning with
// "QVT" is an unknown tag to the renderer.

// The page's values of one render a page-template tag writes: the page
// times (as written, or as written at the masking time) and the page's own.
struct PageTagValues {
  const char* date = "";
  const char* time = "";
  const char* time12 = "";
  // Empty in the templates that get no zone.
  const char* zone = "";
  const char* pageName = "";
  const char* generatingHost = "";
};

// A page-template tag: its value (written through CPageBase::WriteTagValue,
// or WriteTimeValue when timed: the value depends on the time of the
// render).
struct PageTagWriter {
  const char* (*value)(const PageTagValues& values) = nullptr;
  bool timed = false;
};

// What an XML channel header tag is given: it writes in place, with no
// suffix applied.
struct ChannelTagContext {
  const char* xmlLink = "";
  CTemplate* xmlTitle = nullptr;
  CTemplate* xmlDescription = nullptr;
  // Renders a sub-template in place, its tokens as page tags.
  std::function<void(CTemplate&)> renderInPlace;
};
using ChannelTagWriter = void (*)(const ChannelTagContext& context, CStrBuf& output);

// What a story tag is given: the story, its place, the page's values, the
// token's length suffix. The raw description is made once a render, at its
// first tag.
struct StoryTagContext {
  const CPageStory* story = nullptr;
  int position = 0;
  int total = 0;
  const char* defaultImageUrl = "";
  const char* xmlLink = "";
  const char* xmlFile = "";
  const CStrBuf* dateFormat = nullptr;
  const CStringList* dayNames = nullptr;
  const CStringList* monthNames = nullptr;
  CPrintedRawTexts* printedRawTexts = nullptr;
  // Of the token being written: its length suffix ("40CHAR..."), or null;
  // the template's next token ("" after the last).
  const char* lengthSpec = nullptr;
  const char* nextToken = "";
  CStrBuf rawText;
  bool rawMade = false;
};

// A story tag in one kind of story template: writes the value for time
// (the story's date, or the masking time when timed) to out, escaped for
// that output.
struct StoryTagWriter {
  void (*write)(StoryTagContext& context, int64_t time, CStrBuf& out) = nullptr;
  bool timed = false;
};

struct PageTag {
  const char* name;
  // Takes a length suffix (story templates).
  bool takesLength;
  // Where it is a tag: a null writer is no tag there.
  PageTagWriter page;
  ChannelTagWriter channel;
  StoryTagWriter html;
  StoryTagWriter xml;
  // One entry of the tag help, HTML as the help pages show it.
  const char* help;
};

// Every tag, in the order of the help.
std::span<const PageTag> PageTags();

// A token read against the table: the tag it names (null when none), the
// length of the tag's name in the token, the token's length suffix (null
// when it has none).
struct PageTagMatch {
  const PageTag* tag = nullptr;
  int nameLength = 0;
  const char* lengthSpec = nullptr;
};
PageTagMatch FindPageTag(const char* token);

// True for the blank token a compiled template closes with.
inline bool IsPlaceholderToken(const char* token) { return token[0] == ' ' && token[1] == '\0'; }
// True for a token naming the zone tag (an XML story's time before it is
// written in UTC).
bool IsZoneTag(const char* token);
// True for a token that is meant as a tag ("QVT" first, any case).
bool IsTagToken(const char* token);
// The comment an unknown tag is written as.
void WriteUnsupportedTag(const char* token, CStrBuf& output);

// The tag help: for each row "<BR><B>" name "</B>: " and its help.
std::string PageTagHelp();
// Where the descriptor's source holds the tag help (the build fills it).
inline constexpr char kPageTagHelpMarker[] = "@PAGE_TAG_HELP@";
// The descriptor text with its one marker replaced by the tag help, XML-
// escaped; 0, or -1 when the text holds the marker not exactly once.
int FillPageTagHelp(std::string& descriptor);

// Page times: the standard date form, "%02ld:%02ld:%02ld" and the 12-hour
// form, each followed by tail.
void FormatTagDate(int64_t value, CStrBuf& out);
void FormatTagTime24(const CDate& date, const char* tail, CStrBuf& out);
void FormatTagTime12(const CDate& date, const char* tail, CStrBuf& out);

}  // namespace vireloft
