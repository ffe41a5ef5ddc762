#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/stories/blocked_list.h"
#include "app/stories/story.h"
#include "shared/base/containers/bucket_table.h"
#include "shared/base/containers/match_list.h"
#include "shared/base/patterns/pattern_set.h"
#include "shared/base/time/date.h"

namespace vireloft {

class CConfigFile;
class CLogFile;

// Sort order codes of a page ("page:sortby" value indexes).
enum StorySortOrder : int {
  kSortArrival = 0,
  kSortNewest = 1,
  kSortOldest = 2,
  kSortTitleUp = 3,
  kSortTitleDown = 4,
  kSortSourceUp = 5,
  kSortSourceDown = 6,
};

// The key used when a story has no title, description or link to key it by.
inline constexpr char kFallbackStoryKey[] = "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6q7r8s9t0u1v2w3x4y5z6";

// A story taken in while its look-up in the page's seen cache is made
// apart: the look-up's time and the story, held until it is made.
struct CSeenTouch {
  CStoryRef story;
  int64_t now = 0;
};
// The sent flag of a page story whose look-up is still to be made.
inline constexpr int kSentAfterTouches = -1;

// The duplicate-key form of a text: lower-cased, punctuation turned into
// blanks, whitespace collapsed and trimmed. Answers the key's length.
int MakeStoryKey(const char* text, CStrBuf& out);
// A story's duplicate key: from the title (with dedupTitles), else the
// description, else the link, else the fixed key.
void MakeDuplicateKey(const CStory& story, bool dedupTitles, CStrBuf& out);

// A story as a page shows it: a counted reference to the story of a feed's
// list (or to one made for the page), the page's duplicate key (also its
// name in the stream), its date value and the sent and checked flags. The
// story's fields read through the reference under their own names; the
// page never changes them.
class CPageStory : public CNamedItem {
 public:
  // A story made for the page alone, of the texts given.
  CPageStory(const StoryTexts& given, bool permalink, int64_t storyDate, int zoneMinutes, int sentFlag,
             int checkedFlag, bool dedupTitles);
  CPageStory(CStoryRef story, int sentFlag, bool dedupTitles);
  // With the duplicate key made already (MakeDuplicateKey).
  CPageStory(CStoryRef story, int sentFlag, const CStrBuf& key);
  ~CPageStory() override;

  // The duplicate key from the title (with dedupTitles), else the
  // description, else the link, else the fixed key; it becomes the name.
  void SetKey(bool dedupTitles);
  const CStory& Story() const { return *story_; }
  // A reference of its own to the story.
  CStoryRef ShareStory() const { return story_; }
  // The story's description and raw description, plain (see CStory).
  CStoryTextRead Description() const { return story_->Description(); }
  CStoryTextRead RawDescription() const { return story_->RawDescription(); }

 private:
  CStoryRef story_;

 public:
  // The story's fields, read through it: a reference member a field took
  // 8 bytes of every page story.
  uint16_t sequence() const { return story_->sequence; }
  int64_t date() const { return story_->date; }
  CSeenTime firstSeen() const { return story_->firstSeen; }
  int timeZone() const { return story_->timeZone; }
  bool guidIsPermaLink() const { return story_->guidIsPermaLink; }
  // Each text of the story but the descriptions (read with Description
  // and RawDescription).
#define VIRELOFT_PAGE_STORY_TEXT_false(field) \
  const decltype(CStory::field)& field() const { return story_->field; }
#define VIRELOFT_PAGE_STORY_TEXT_true(field)
#define VIRELOFT_PAGE_STORY_TEXT(Name, field, bytes, shared, packable, ...) \
  VIRELOFT_PAGE_STORY_TEXT_##packable(field)
  VIRELOFT_STORY_TEXT_SLOTS(VIRELOFT_PAGE_STORY_TEXT)
#undef VIRELOFT_PAGE_STORY_TEXT
#undef VIRELOFT_PAGE_STORY_TEXT_true
#undef VIRELOFT_PAGE_STORY_TEXT_false

  CStrBuf duplicateKey;
  int sent = 0;
  int checked = 1;
  // Where its feed came in the stream's intake (CStoryStream::BeginFeed):
  // after the feed's own order, what orders stories of equal dates.
  int feedPosition = 0;
};

// Compares two page stories for CStoryStream::SortBy; positive swaps.
using PageStoryComparison = int (*)(const CPageStory* a, const CPageStory* b);
int CompareSourceUp(const CPageStory* a, const CPageStory* b);
int CompareSourceDown(const CPageStory* a, const CPageStory* b);

// The stories a page will publish: each story passes the page's filters and
// its duplicate test and is inserted at its place in the page's sort order;
// the stream is cut to the page's maximum at render time and emptied after
// a publish. A list of the stories in publish order, with the duplicate
// keys of every story taken since the stream was emptied in a hash set.
// Insertions only push listed stories back, so once the cut is certain
// (more stories accepted than the maximum) a story pushed past the maximum
// can never be printed: it is dropped at once and only its duplicate key
// kept, and the stream holds at most what the page prints, however many
// stories its feeds offer. Owns its page stories (which share the feeds'
// stories) and rule sets. Main-loop thread, or a preview's own page on the
// preview's thread.
class CStoryStream : protected CNamedItemTable {
 public:
  CStoryStream();
  ~CStoryStream() override;

  // Reads the page's settings (list and rule texts, limits, sort order) of
  // the section with the page's index; keeps the stories. Answers 1.
  int Configure(int index, CConfigFile* configuration, CXmlNode* descriptor, const char* section);
  // 1 when there is no feed list or the name matches an entry.
  int AcceptsFeed(const char* feedName);
  // 0 when no story of the feed can pass a single Must Have rule.
  int FeedMayMatch(const CStoryList& stories);
  // 1 to accept the story (and count it).
  int Filter(const CPageStory* story, int64_t now, CLogFile* log);
  // 1 when added. The stream takes the story either way: a rejected one is
  // deleted and the pointer set to null. A story added past the maximum
  // once more than the maximum were accepted is dropped (and counted added).
  int Add(CPageStory*& story, int64_t now, CLogFile* log, bool filter);
  // Add, filtered, of a page story showing the feed's story with the sent
  // flag; the page story is made only when the story is listed.
  int AddFeedStory(CStory* story, int sentFlag, int64_t now, CLogFile* log);
  // The stories added from now on come from the next feed of the intake.
  // Stories of equal dates (or titles) are listed in their feed's own
  // order (sequence), then in the order their feeds came, then as they
  // came: the same stories make the same list whatever order they arrive in.
  void BeginFeed() { ++feedPosition_; }
  // Room for the keys of about count more stories, made at once.
  void ExpectStories(size_t count);
  // Keeps the first max-stories stories (at least one) once more than that
  // many were accepted.
  void Trim();
  // Stable sort of the list by the comparison. Stories past the maximum are
  // gone already, so sorting gives the list Trim and then sorting gave.
  void SortBy(PageStoryComparison comparison);

  CPageStory* First() const { return static_cast<CPageStory*>(head); }
  CPageStory* Next(const CPageStory* story) const { return static_cast<CPageStory*>(story->Next()); }
  // The listed story of that duplicate key (ignoring ASCII case), or null.
  CPageStory* FindStory(const char* key) const;
  int Count() const { return itemCount; }
  // Deletes every story and resets the accepted count; with between, that
  // is called after every kStoriesDeletedBetween stories deleted (a stream
  // of many feeds takes tens of milliseconds), the stream left alone there.
  static constexpr int kStoriesDeletedBetween = 4096;
  void RemoveAll(const std::function<void()>& between = {});

  // Fields in their documented order, with the values before configuration.
  // A bound lowered during intake applies from the next Add; stories
  // dropped under the old one do not come back (pages configure first).
  int sortOrder = kSortNewest;
  int daysOld = 7;
  int maxStories = 32;
  int maxStoriesPerFeed = 0;
  int acceptedCount = 0;
  std::unique_ptr<CMatchList> feedList;
  std::unique_ptr<CPatternSet> mustHave;
  std::unique_ptr<CPatternSet> cantHave;
  int dedupTitles = 1;
  int logStream = 0;

 private:
  // A duplicate key taken: its hash and where its text lies (chunk and
  // offset, see TakeKey); zero is an empty slot.
  struct KeySlot {
    uint32_t hash = 0;
    uint32_t place = 0;
  };

  // Filter of the story's fields (the page story's own or a feed's story).
  int FilterStory(const CStory& story, int64_t now, CLogFile* log);
  // Whether the story (of the feed at feedPosition) goes before listed
  // under the current order.
  bool GoesBefore(const CStory& story, int feedPosition, const CPageStory& listed) const;
  // List position for a new story: binary search while the list is ordered
  // by the current order, else a walk from the first story.
  size_t InsertPosition(const CStory& story, int feedPosition) const;
  // Records the key; false when it was taken already.
  bool TakeKey(const char* key, size_t length);
  bool TakeKey(const char* key, size_t length, uint32_t hash);
  void GrowKeySlots(size_t slots);
  // The position of a story that passed its filter and duplicate test, or
  // the list's end after dropping it when it falls past the cut.
  bool PlaceOrDrop(const CStory& story, int feedPosition, size_t& position);
  // Links the story in at the position and cuts what falls past the maximum.
  void Insert(CPageStory* story, size_t position);
  void Relink();
  // Drops the listed stories from position keep on (their keys stay taken).
  void DropFrom(size_t keep);

  // The list in position order, for the binary search and the cut.
  CBlockedList<CPageStory> order_;
  // The order every listed story was inserted by; -1 when mixed or re-sorted.
  int orderedBy_ = -1;
  // Listed stories without title (the title orders cannot search then).
  int untitled_ = 0;
  // Feeds begun since the stream was emptied (BeginFeed).
  int feedPosition_ = 0;
  // Open addressing over a power of two slots, at most three quarters full.
  std::vector<KeySlot> keySlots_;
  size_t keyCount_ = 0;
  // The key texts, ASCII lower-cased and NUL-ended, in chunks that never move.
  std::vector<std::unique_ptr<char[]>> keyChunks_;
  size_t chunkSize_ = 0;
  size_t chunkUsed_ = 0;
  // Key bytes the last filling took: its first chunk is that big.
  size_t lastKeyBytes_ = 0;
  size_t keyBytes_ = 0;
  // Keys the last filling took: the next one starts with room for them.
  size_t lastKeyCount_ = 0;
  // A feed story's duplicate key, made again for each story.
  CStrBuf keyScratch_;
};

}  // namespace vireloft
