#include "app/stories/story.h"

#include <cstdlib>
#include <cstring>

#include "shared/base/time/date.h"
#include "shared/core/cipher/cipher.h"

namespace vireloft {

const char kStoryWordSeparators[] = " \r\n\t\x92\xA3\x80\xAC.?!\"'`$;:,%^*+=@~#/|\\(){}[]";

namespace {

// A guid longer than this is the key by itself.
constexpr int kGuidKeyLength = 11;

void SetText(CStrBuf& field, const char* text) { field.Set(text != nullptr ? text : ""); }

const CStory* StoryAt(const void* slot) { return *static_cast<const CStory* const*>(slot); }

int CompareNewestFirst(const void* a, const void* b) {
  int64_t x = StoryAt(a)->firstSeen;
  int64_t y = StoryAt(b)->firstSeen;
  return x < y ? 1 : (x > y ? -1 : 0);
}

int CompareOldestFirst(const void* a, const void* b) { return -CompareNewestFirst(a, b); }

int CompareTitleUp(const void* a, const void* b) {
  return std::strcmp(StoryAt(a)->title.c_str(), StoryAt(b)->title.c_str());
}

int CompareTitleDown(const void* a, const void* b) { return -CompareTitleUp(a, b); }

int CompareSequence(const void* a, const void* b) {
  int x = StoryAt(a)->sequence;
  int y = StoryAt(b)->sequence;
  return x < y ? -1 : (x > y ? 1 : 0);
}

void AddChild(CXmlNode& parent, const char* name, const char* text) {
  parent.AppendChild(std::make_unique<CXmlNode>(name, text, 1, 0));
}

}  // namespace

CStory::CStory(int sequenceNumber, const char* titleText, const char* linkText, const char* guidText,
               bool permalink, const char* descriptionText, const char* rawDescriptionText, int64_t storyDate,
               int zoneMinutes, const char* sourceNameText, const char* sourceUrlText,
               const char* imageUrlText, const char* feedNoteText, const char* feedImageUrlText,
               const char* categoryText, int64_t firstSeenTime)
    : sequence(sequenceNumber), date(storyDate), firstSeen(firstSeenTime), timeZone(zoneMinutes) {
  SetText(title, titleText);
  SetText(link, linkText);
  SetText(guid, guidText);
  guidIsPermaLink = permalink;
  SetText(description, descriptionText);
  SetText(rawDescription, rawDescriptionText);
  SetText(sourceName, sourceNameText);
  SetText(sourceUrl, sourceUrlText);
  SetText(imageUrl, imageUrlText);
  SetText(feedNote, feedNoteText);
  SetText(feedImageUrl, feedImageUrlText);
  SetText(category, categoryText);
  ComputeKey();
}

CStory::~CStory() = default;

void CStory::ComputeKey() {
  if (guid.length > kGuidKeyLength) {
    key.Set(guid.c_str());
    return;
  }
  const CStrBuf* source = !link.IsEmpty() ? &link : (!title.IsEmpty() ? &title : &description);
  if (source->IsEmpty()) {
    key.Format("%ld", long(date));
    key.Append(guid);
    return;
  }
  char* digest = nullptr;
  Md5Hex(source->length, reinterpret_cast<const unsigned char*>(source->data), &digest);
  key.Set(digest != nullptr ? digest : "");
  std::free(digest);
  key.Append(guid);
}

void CStory::SetEnclosure(const char* url, const char* lengthText, const char* type) {
  SetText(enclosureUrl, url);
  SetText(enclosureLength, lengthText);
  SetText(enclosureType, type);
}

void CStory::SetGuid(const char* text, bool permalink) {
  if (text == nullptr || *text == '\0') {
    guidIsPermaLink = false;
    return;
  }
  guid.Set(text);
  guidIsPermaLink = permalink;
}

std::unique_ptr<CXmlNode> CStory::WriteItemXml() const {
  auto item = std::make_unique<CXmlNode>("item", 1, 0);
  AddChild(*item, "title", title.c_str());
  AddChild(*item, "link", link.c_str());
  AddChild(*item, "description", description.c_str());
  CStrBuf escaped;
  escaped.AppendXmlEscaped(rawDescription.c_str());
  AddChild(*item, "rawdescription", escaped.c_str());
  CDate when(date, false);
  char dateText[CDate::kBufferSize];
  char timeText[CDate::kBufferSize];
  when.FormatDate(dateText, sizeof(dateText));
  when.FormatTime(timeText, sizeof(timeText), false);
  CStrBuf pubDate;
  pubDate.Format("%s %s", dateText, timeText);
  AddChild(*item, "pubDate", pubDate.c_str());
  if (!sourceName.IsEmpty()) {
    auto source = std::make_unique<CXmlNode>("source", sourceName.c_str(), 1, 0);
    if (!sourceUrl.IsEmpty()) source->AddAttribute("url", sourceUrl.c_str());
    item->AppendChild(std::move(source));
  }
  if (!imageUrl.IsEmpty()) AddChild(*item, "image", imageUrl.c_str());
  if (!feedNote.IsEmpty()) AddChild(*item, "feednotes", feedNote.c_str());
  if (!category.IsEmpty()) AddChild(*item, "feedcategory", category.c_str());
  return item;
}

CStoryList::~CStoryList() { DeleteStories(); }

CStory* CStoryList::AddStory(const char* titleText, const char* linkText, const char* guidText,
                             bool permalink, const char* descriptionText, const char* rawDescriptionText,
                             int64_t storyDate, int zoneMinutes, const char* sourceNameText,
                             const char* sourceUrlText, const char* imageUrlText, const char* feedNoteText,
                             const char* feedImageUrlText, const char* categoryText) {
  if (titleText == nullptr || *titleText == '\0' || linkText == nullptr || *linkText == '\0') return nullptr;
  auto* story = new CStory(stories.count, titleText, linkText, guidText, permalink, descriptionText,
                           rawDescriptionText, storyDate, zoneMinutes, sourceNameText, sourceUrlText,
                           imageUrlText, feedNoteText, feedImageUrlText, categoryText, storyDate);
  if (stories.InsertAt(-1, story) < 0) {
    story->Release();
    return nullptr;
  }
  return story;
}

void CStoryList::DeleteStories() {
  // Stories a page still shows live on with the page's counts.
  for (int i = 0; i < stories.count; ++i) stories.GetAt(i)->Release();
  stories.Clear();
  stories.sorted = 0;
}

void CStoryList::Sort(int sortOrder) {
  StoryComparator chosen = CompareSequence;
  switch (sortOrder) {
    case 1:
    case 5:
    case 6:
      chosen = CompareNewestFirst;
      break;
    case 2:
      chosen = CompareOldestFirst;
      break;
    case 3:
      chosen = CompareTitleUp;
      break;
    case 4:
      chosen = CompareTitleDown;
      break;
    default:
      break;
  }
  if (stories.sorted == 1 && sortComparator == chosen) return;
  sortComparator = chosen;
  stories.comparator = chosen;
  stories.sorted = 0;
  stories.Sort();
}

bool CStoryList::MatchesText(const char* word, bool caseSensitive) const {
  if (!collectText || collectedText.IsEmpty()) return true;
  return collectedText.FindWord(word, caseSensitive, kStoryWordSeparators) != nullptr;
}

bool CStoryList::ContainsText(const char* text, bool exact) const {
  if (!collectText || collectedText.IsEmpty()) return true;
  return (exact ? collectedText.Find(text) : collectedText.FindNoCase(text)) != nullptr;
}

std::unique_ptr<CXmlNode> CStoryList::WriteRssXml() const {
  auto rss = std::make_unique<CXmlNode>("rss", 1, 0);
  for (int i = 0; i < stories.count; ++i) rss->AppendChild(stories.GetAt(i)->WriteItemXml());
  return rss;
}

}  // namespace vireloft
