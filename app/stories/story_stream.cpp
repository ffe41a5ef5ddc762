/*
 * Builds the list of stories a page will publish out of those its feeds offer. Configure loads the
 * limits and rule sets. A story then passes FilterStory (unless Add is told not to filter),
 * TakeKey, PlaceOrDrop and Insert, in that order, whether it enters through Add or AddFeedStory.
 * The list is held twice, as linked items from head to tail and by position in order_, and both
 * must change together. Keys stay taken after their stories are dropped; RemoveAll alone frees
 * them and resets acceptedCount. BeginFeed belongs before each feed's stories, since ties are
 * broken by feed position.
 */
#include "app/stories/story_stream.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "shared/base/charset/charset_converter.h"
#include "shared/base/charset/charset_table.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/patterns/pattern_rule.h"
#include "shared/base/text/byte_scan.h"
#include "shared/base/text/cleanup.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"

namespace vireloft {

namespace {

constexpr int kStreamBuckets = 1024;
// Duplicate keys are kept in chunks of at least this many bytes, and of
// at most kKeyChunkLimit unless one key needs more: a slot holds a chunk
// index (the high bits) and an offset within it (the low kKeyOffsetBits).
constexpr size_t kKeyChunkBytes = 16384;
constexpr int kKeyOffsetBits = 20;
constexpr size_t kKeyChunkLimit = size_t(1) << kKeyOffsetBits;
// The 12 bits left above the offset number the chunks, so 4096 of them is the most a slot can
// address.
constexpr size_t kMaxKeyChunks = size_t(1) << (32 - kKeyOffsetBits);
// The key set starts with at least this many slots.
constexpr size_t kFirstKeySlots = 1024;
constexpr int64_t kSecondsPerDay = 86400;

// Bytes of a duplicate key that become blanks.
constexpr char kStoryKeyBlanks[] = "!\"\xA3$%^&*()_+-={}[]:;@'~#?/>.<,";

constexpr std::array<bool, 256> MakeByteSet(const char* set) {
  std::array<bool, 256> in{};
  // The cast matters where char is signed: the byte 0xA3 would otherwise be a negative index.
  for (const char* p = set; *p != '\0'; ++p) in[static_cast<unsigned char>(*p)] = true;
  return in;
}
constexpr std::array<bool, 256> kKeyBlank = MakeByteSet(kStoryKeyBlanks);

// A key's hash as its slot keeps it: 0 marks an empty slot.
uint32_t SlotHash(uint32_t hash) { return std::max(hash, uint32_t(1)); }

// Whole days from a story's date to now.
int64_t AgeInDays(int64_t date, int64_t now) { return (now - date) / kSecondsPerDay; }

// Slots for count keys at most three quarters full: a power of two.
size_t KeySlotsFor(size_t count) {
  // 1024 slots take 768 keys, so a count of 769 moves on to 2048. Staying a power of two lets the
  // callers find a slot with a mask instead of a division.
  size_t slots = kFirstKeySlots;
  while (slots / 4 * 3 < count) slots *= 2;
  return slots;
}

// Reads a list of rule texts (windows-1252) into a rule set compiled with
// the word form by default; no entries leave no rule set.
void CompileRules(CConfigFile* configuration, CXmlNode* descriptor, const char* reference,
                  const char* section, int index, std::unique_ptr<CPatternSet>& rules) {
  CStringList* raw = nullptr;
  configuration->GetStringList(descriptor, reference, &raw, section, index, -1);
  // Takes ownership of the list handed out through raw, so the early return below frees it too.
  std::unique_ptr<CStringList> lines(raw);
  if (lines == nullptr || lines->count == 0) {
    // A set without rules would match nothing and reject every story.
    rules.reset();
    return;
  }
  CCharsetConverter converter;
  CStringList converted(lines->count);
  for (int i = 0; i < lines->count; ++i) {
    CStrBuf line(lines->GetAt(i) != nullptr ? lines->GetAt(i) : "");
    converter.ConvertString(kCharsetWindows1252, kCharsetUtf8, line);
    converted.AddCopy(line.c_str());
  }
  if (rules == nullptr) {
    rules = std::make_unique<CPatternSet>();
  } else {
    rules->Clear();
  }
  CStrBuf errors;
  rules->Compile(kRuleWordNoCase, converted, errors);
  // A null set is how the filters know there is nothing to test, so a set in which no line became
  // a rule is dropped just like an empty list.
  if (rules->GetRuleCount() == 0) rules.reset();
}

}  // namespace

// Works in place on a copy of the text. "Hello, World!" first becomes "hello  world " and then
// "hello world", answering 11. A text of punctuation alone ends up empty and answers 0, which is
// what MakeDuplicateKey tests to move on to its next choice.
int MakeStoryKey(const char* text, CStrBuf& out) {
  out.Set(text != nullptr ? text : "");
  if (out.data == nullptr) return 0;
  // Lower-cased letters are never blanks: one pass does both.
  for (int i = 0; i < out.length; ++i) {
    const char c = FoldAscii(out.data[i]);
    out.data[i] = kKeyBlank[static_cast<unsigned char>(c)] ? ' ' : c;
  }
  out.length = CollapseWhitespaceN(out.length, out.data);
  out.TrimCharsOf(" \r\t\n");
  return out.length;
}

void MakeDuplicateKey(const CStory& story, bool dedupTitles, CStrBuf& out) {
  // Each attempt overwrites out, and the first one of nonzero length stops the chain. Stories for
  // which all of them come out empty share the fixed key, so a stream takes just one such story
  // until it is emptied.
  if (!dedupTitles || MakeStoryKey(story.title.c_str(), out) == 0) {
    if (MakeStoryKey(story.Description().c_str(), out) == 0 && MakeStoryKey(story.link.c_str(), out) == 0)
      out.Set(kFallbackStoryKey);
  }
}

int CompareSourceUp(const CPageStory* a, const CPageStory* b) {
  return std::strcmp(a->sourceName().c_str(), b->sourceName().c_str());
}

int CompareSourceDown(const CPageStory* a, const CPageStory* b) { return -CompareSourceUp(a, b); }

CPageStory::CPageStory(const StoryTexts& given, bool permalink, int64_t storyDate, int zoneMinutes,
                       int sentFlag, int checkedFlag, bool dedupTitles)
    : story_(CStoryRef::Adopt(new CStory(0, given, permalink, storyDate, zoneMinutes, storyDate))),
      sent(sentFlag),
      checked(checkedFlag) {
  SetKey(dedupTitles);
}

CPageStory::CPageStory(CStoryRef story, int sentFlag, bool dedupTitles)
    : story_(std::move(story)), sent(sentFlag), checked(1) {
  SetKey(dedupTitles);
}

CPageStory::CPageStory(CStoryRef story, int sentFlag, const CStrBuf& key)
    : story_(std::move(story)), sent(sentFlag), checked(1) {
  // Copied, because AddFeedStory passes its scratch buffer, which is rewritten for the next story.
  duplicateKey.Assign(key.length, key.data);
  SetName(duplicateKey.c_str());
}

CPageStory::~CPageStory() = default;

void CPageStory::SetKey(bool dedupTitles) {
  MakeDuplicateKey(*story_, dedupTitles, duplicateKey);
  SetName(duplicateKey.c_str());
}

CStoryStream::CStoryStream() : CNamedItemTable(kStreamBuckets, true) {}

// Runs while order_ and the key storage still exist, since RemoveAll uses them.
CStoryStream::~CStoryStream() { RemoveAll(); }

int CStoryStream::Configure(int index, CConfigFile* configuration, CXmlNode* descriptor,
                            const char* section) {
  if (configuration == nullptr) return 1;
  CompileRules(configuration, descriptor, "page:musthave", section, index, mustHave);
  CompileRules(configuration, descriptor, "page:canthave", section, index, cantHave);

  CMatchList* feeds = nullptr;
  // On -2 the feed list from an earlier call stays in force. On other answers the stream takes
  // over what was returned, and a null list makes AcceptsFeed accept every feed.
  if (configuration->GetMatchList(descriptor, "page:feeds", &feeds, section, index, -1) != -2) {
    feedList.reset(feeds);
  }
  configuration->GetInt(descriptor, "page:daysold", daysOld, section, index, -1);
  configuration->GetInt(descriptor, "page:maxstories", maxStories, section, index, -1);
  configuration->GetInt(descriptor, "page:maxstoriesperfeed", maxStoriesPerFeed, section, index, -1);
  configuration->GetEnum(descriptor, "page:sortby", sortOrder, section, index, -1);
  configuration->GetBool(descriptor, "page:deduptitles", dedupTitles, section, index, -1);
  configuration->GetBool(descriptor, "lognewsstream", logStream, section, -1, -1);
  return 1;
}

int CStoryStream::AcceptsFeed(const char* feedName) {
  if (feedList == nullptr) return 1;
  return feedList->Match(feedName != nullptr ? feedName : "") >= 0 ? 1 : 0;
}

// A cheap test ahead of the per-story filter. As 0 rules out the whole feed, it is answered only
// for an empty feed or when the single Must Have rule, of a plain substring or word form, is not
// found in the feed's collected text. Cant Have rules, several Must Have rules or another rule
// form answer 1 and leave the decision to FilterStory.
int CStoryStream::FeedMayMatch(const CStoryList& stories) {
  if (stories.Count() == 0) return 0;
  if (cantHave != nullptr && cantHave->GetRuleCount() > 0) return 1;
  if (mustHave == nullptr || mustHave->GetRuleCount() != 1) return 1;
  char form = mustHave->GetRuleForm(0);
  if (form != kRuleSub && form != kRuleSubNoCase && form != kRuleWord && form != kRuleWordNoCase) return 1;
  // The collected text is lower-cased with its punctuation blanked: the
  // pattern is asked for in the same form, or a feed whose stories match
  // would be skipped.
  CStrBuf pattern(mustHave->GetRulePattern(0));
  if (pattern.data == nullptr) return 1;
  BlankStoryText(pattern.length, pattern.data);
  switch (form) {
    case kRuleSub:
      return stories.ContainsText(pattern.c_str(), true) ? 1 : 0;
    case kRuleSubNoCase:
      return stories.ContainsText(pattern.c_str(), false) ? 1 : 0;
    case kRuleWord:
      return stories.MatchesText(pattern.c_str(), true) ? 1 : 0;
    default:
      return stories.MatchesText(pattern.c_str(), false) ? 1 : 0;
  }
}

int CStoryStream::Filter(const CPageStory* story, int64_t now, CLogFile* log) {
  if (story == nullptr) return 0;
  return FilterStory(story->Story(), now, log);
}

// Match answers 0 when a rule matches. A Must Have hit in either the description or the title is
// enough to pass, while a Cant Have hit in either rejects. The converted title is used for the log
// messages only; the rules run on the story's own text.
int CStoryStream::FilterStory(const CStory& story, int64_t now, CLogFile* log) {
  if (story.title.IsEmpty()) return 0;
  bool tell = logStream != 0 && log != nullptr;
  CStrBuf title;
  if (tell) {
    title.Set(story.title.c_str());
    CCharsetConverter converter;
    converter.SetEntityFlag(false);
    converter.ConvertString(kCharsetUtf8, kCharsetIso88591, title);
  }

  if (mustHave != nullptr) {
    if (mustHave->Match(story.Description().c_str(), nullptr, nullptr) != 0 &&
        mustHave->Match(story.title.c_str(), nullptr, nullptr) != 0) {
      if (tell) {
        log->LogF(
            kLogMessage, kLogDebug,
            "Story '%s' not published: The description/summary did not contain any Must Have expression",
            title.c_str());
      }
      return 0;
    }
  }
  if (cantHave != nullptr) {
    CStrBuf rule;
    if (cantHave->Match(story.Description().c_str(), nullptr, &rule) == 0) {
      if (tell) {
        log->LogF(kLogMessage, kLogDebug,
                  "Story '%s' not published: The description/summary contained the Cant Have expression '%s'",
                  title.c_str(), rule.c_str());
      }
      return 0;
    }
    if (cantHave->Match(story.title.c_str(), nullptr, &rule) == 0) {
      if (tell) {
        log->LogF(kLogMessage, kLogDebug,
                  "Story '%s' not published: The title contained the Cant Have expression '%s'",
                  title.c_str(), rule.c_str());
      }
      return 0;
    }
  }
  if (daysOld != 0) {
    // Part days are cut off: with daysOld at 7, a story aged 7 days and 23 hours counts as 7 and
    // passes, and one aged 8 full days is rejected. A date in the future gives zero or less and
    // passes a positive limit.
    const int64_t age = AgeInDays(story.date, now);
    if (age > daysOld) {
      if (tell)
        log->LogF(kLogMessage, kLogDebug, "Story '%s' not published: %ld days old", title.c_str(), long(age));
      return 0;
    }
  }
  // Counted before the duplicate test, so acceptedCount includes stories that TakeKey then refuses
  // and may exceed the number of distinct ones.
  ++acceptedCount;
  return 1;
}

// With equal dates, sequence 2 of the fifth feed goes before sequence 3 of the first; only equal
// sequences compare feed positions. The two source orders rank by newest date here, so the cut
// keeps the newest stories, and grouping by source is left to SortBy.
bool CStoryStream::GoesBefore(const CStory& story, int feedPosition, const CPageStory& listed) const {
  // A tie goes by the feed's own order, then by the feeds' order; a story
  // equal in both goes after the listed one.
  const auto tieBefore = [&] {
    return story.sequence != listed.sequence() ? story.sequence < listed.sequence()
                                               : feedPosition < listed.feedPosition;
  };
  switch (sortOrder) {
    case kSortNewest:
    case kSortSourceUp:
    case kSortSourceDown:
      return story.date != listed.date() ? story.date > listed.date() : tieBefore();
    case kSortOldest:
      return story.date != listed.date() ? story.date < listed.date() : tieBefore();
    case kSortTitleUp: {
      // An untitled story on either side gives a fixed answer instead of a comparison, which is
      // not a consistent ordering. InsertPosition therefore does not halve while one is involved.
      if (story.title.IsEmpty() || listed.title().IsEmpty()) return true;
      const int titles = std::strcmp(story.title.c_str(), listed.title().c_str());
      return titles != 0 ? titles < 0 : tieBefore();
    }
    case kSortTitleDown: {
      if (story.title.IsEmpty() || listed.title().IsEmpty()) return false;
      const int titles = std::strcmp(story.title.c_str(), listed.title().c_str());
      return titles != 0 ? titles > 0 : tieBefore();
    }
    default:
      return false;
  }
}

size_t CStoryStream::InsertPosition(const CStory& story, int feedPosition) const {
  bool appendOnly = sortOrder < kSortNewest || sortOrder > kSortSourceDown;
  if (appendOnly) return order_.size();
  bool titleOrder = sortOrder == kSortTitleUp || sortOrder == kSortTitleDown;
  // Inserted always by this order, the list is sorted by it, and the first
  // story the new one goes before is found by halving.
  if (orderedBy_ == sortOrder && (!titleOrder || (untitled_ == 0 && !story.title.IsEmpty()))) {
    // The stories the new one does not go before form an unbroken run at the front, and the
    // position is where that run ends. In a list not sorted by GoesBefore there may be no such
    // run, hence the conditions above.
    return order_.PartitionPoint(
        [&](const CPageStory* listed) { return !GoesBefore(story, feedPosition, *listed); });
  }
  size_t position = 0;
  for (const CPageStory* listed = First(); listed != nullptr; listed = Next(listed), ++position)
    if (GoesBefore(story, feedPosition, *listed)) break;
  return position;
}

bool CStoryStream::TakeKey(const char* key, size_t length) {
  return TakeKey(key, length, FoldedKeyHash(key, length));
}

// Looks for the key by linear probing from its hash, wrapping at the end of the table. Growing
// first keeps at least a quarter of the slots empty, so the probe ends. It stops on the empty slot
// the new key will fill, and nothing between there and the store may resize keySlots_.
bool CStoryStream::TakeKey(const char* key, size_t length, uint32_t keyHash) {
  if (keySlots_.empty()) {
    GrowKeySlots(KeySlotsFor(std::max(lastKeyCount_, kFirstKeySlots / 2)));
  } else if ((keyCount_ + 1) * 4 > keySlots_.size() * 3) {
    GrowKeySlots(keySlots_.size() * 2);
  }
  const uint32_t hash = SlotHash(keyHash);
  const size_t mask = keySlots_.size() - 1;
  size_t i = hash & mask;
  for (; keySlots_[i].hash != 0; i = (i + 1) & mask) {
    const KeySlot& slot = keySlots_[i];
    if (slot.hash == hash &&
        SameFoldedKey(keyChunks_[slot.place >> kKeyOffsetBits].get() + (slot.place & (kKeyChunkLimit - 1)),
                      key, length))
      return false;
  }
  if (keyChunks_.empty() || length + 1 > chunkSize_ - chunkUsed_) {
    // Thrown before the slot is written, so the set still holds exactly the keys it had.
    if (keyChunks_.size() == kMaxKeyChunks) throw std::bad_alloc();
    // The first chunk holds what the last filling took; later ones double.
    chunkSize_ =
        std::clamp(keyChunks_.empty() ? lastKeyBytes_ : chunkSize_ * 2, kKeyChunkBytes, kKeyChunkLimit);
    // A key larger than the limit gets a chunk of exactly its own size. It starts at offset 0 and
    // fills the chunk, so no offset ever outgrows its 20 bits.
    chunkSize_ = std::max(chunkSize_, length + 1);
    keyChunks_.push_back(std::make_unique_for_overwrite<char[]>(chunkSize_));
    chunkUsed_ = 0;
  }
  char* kept = keyChunks_.back().get() + chunkUsed_;
  CopyFolded(kept, key, length);
  kept[length] = '\0';
  // A key at offset 100 of the second chunk is stored as 1 << 20 | 100, which is 1048676.
  keySlots_[i] = {hash, uint32_t(((keyChunks_.size() - 1) << kKeyOffsetBits) | chunkUsed_)};
  chunkUsed_ += length + 1;
  keyBytes_ += length + 1;
  ++keyCount_;
  return true;
}

// For 3000 stories and no keys yet this makes 4096 slots, which take 3072 keys. It saves the
// repeated rehashing of doubling step by step, and a low estimate does no harm because TakeKey
// still grows the table.
void CStoryStream::ExpectStories(size_t count) {
  const size_t slots = KeySlotsFor(keyCount_ + count);
  if (slots > keySlots_.size()) GrowKeySlots(slots);
}

// The new size must be a power of two for the mask to work. The kept hashes place the slots again
// without reading any key text, and since the keys are already distinct, no comparison is needed.
void CStoryStream::GrowKeySlots(size_t slots) {
  std::vector<KeySlot> grown(slots);
  const size_t mask = slots - 1;
  for (const KeySlot& slot : keySlots_) {
    if (slot.hash == 0) continue;
    size_t i = slot.hash & mask;
    while (grown[i].hash != 0) i = (i + 1) & mask;
    grown[i] = slot;
  }
  keySlots_.swap(grown);
}

bool CStoryStream::PlaceOrDrop(const CStory& story, int feedPosition, size_t& position) {
  if (order_.empty()) {
    orderedBy_ = sortOrder;
    untitled_ = 0;
  } else if (orderedBy_ != sortOrder) {
    // Stories placed under another order are already listed, so halving stays off until the list
    // is empty again.
    orderedBy_ = -1;
  }
  position = InsertPosition(story, feedPosition);
  // Trim will cut: what lies past the maximum now is never printed.
  if (acceptedCount > maxStories) {
    // The list never shrinks below one story, even with a maximum of 0. A position at or past keep
    // means enough stories already go before this one.
    const size_t keep = size_t(std::max(maxStories, 1));
    if (position >= keep) {
      DropFrom(keep);
      return false;
    }
  }
  return true;
}

// Sets the links itself, with the counters that go with them, and stores the same position in
// order_. The Trim at the end cannot delete the story just inserted, because PlaceOrDrop has only
// let through positions before the cut.
void CStoryStream::Insert(CPageStory* story, size_t position) {
  // Named as a table names its items: lower-cased.
  for (char* p = story->name; p != nullptr && *p != '\0'; ++p) *p = FoldAscii(*p);
  ++itemCount;
  if (position < order_.size()) {
    CPageStory* before = order_.At(position);
    story->previous = before->previous;
    story->next = before;
    if (before->previous != nullptr) {
      before->previous->next = story;
    } else {
      head = story;
    }
    before->previous = story;
  } else {
    story->previous = tail;
    story->next = nullptr;
    if (tail != nullptr) {
      tail->next = story;
    } else {
      head = story;
    }
    tail = story;
  }
  order_.Insert(position, story);
  // Counted before Trim, so that DropFrom subtracts only stories that were counted.
  if (story->title().IsEmpty()) ++untitled_;
  Trim();
}

int CStoryStream::Add(CPageStory*& story, int64_t now, CLogFile* log, bool filter) {
  if (story == nullptr) return 0;
  // The filter comes first so that a rejected story leaves its key free for a later one that
  // passes. With filter off acceptedCount does not move, so such stories alone never bring on the
  // cut.
  if ((filter && Filter(story, now, log) == 0) ||
      !TakeKey(story->duplicateKey.c_str(), size_t(story->duplicateKey.length))) {
    delete story;
    story = nullptr;
    return 0;
  }
  size_t position = 0;
  story->feedPosition = feedPosition_;
  if (PlaceOrDrop(story->Story(), story->feedPosition, position)) {
    Insert(story, position);
  } else {
    delete story;
  }
  story = nullptr;
  return 1;
}

// The caller keeps its own hold on the story; a listed page story shares it by reference. The
// answer is 1 even when the story falls past the cut, because its key is then taken and it has
// been counted.
int CStoryStream::AddFeedStory(CStory* story, int sentFlag, int64_t now, CLogFile* log) {
  if (story == nullptr || FilterStory(*story, now, log) == 0) return 0;
  MakeDuplicateKey(*story, dedupTitles != 0, keyScratch_);
  const uint32_t hash = FoldedKeyHash(keyScratch_.c_str(), size_t(keyScratch_.length));
  if (!TakeKey(keyScratch_.c_str(), size_t(keyScratch_.length), hash)) return 0;
  size_t position = 0;
  if (PlaceOrDrop(*story, feedPosition_, position)) {
    auto* listed = new CPageStory(CStoryRef::Share(story), sentFlag, keyScratch_);
    listed->feedPosition = feedPosition_;
    Insert(listed, position);
  }
  return 1;
}

void CStoryStream::Trim() {
  if (acceptedCount <= maxStories) return;
  DropFrom(size_t(std::max(maxStories, 1)));
}

// Cuts from the end, so the positions of the remaining stories do not change. Head and tail are
// moved on before Unlink and delete, while the links of the last story can still be read.
void CStoryStream::DropFrom(size_t keep) {
  while (order_.size() > keep) {
    CPageStory* last = order_.PopBack();
    if (last->title().IsEmpty()) --untitled_;
    if (last == head) head = last->Next();
    if (last == tail) tail = last->Previous();
    last->Unlink();
    --itemCount;
    delete last;
  }
}

// Walks the links, as Insert enters stories in the list and not in the table's buckets. Only case
// is ignored, so the key must already have the form MakeStoryKey gives. A story dropped by the cut
// is not found although its key is still taken.
CPageStory* CStoryStream::FindStory(const char* key) const {
  if (key == nullptr || *key == '\0') return nullptr;
  for (CPageStory* story = First(); story != nullptr; story = Next(story))
    if (story->name != nullptr && strcasecmp(story->name, key) == 0) return story;
  return nullptr;
}

// Stability keeps the insertion order within equal stories: A of day 20, B of day 15 and A of day
// 10 become A 20, A 10, B 15 under CompareSourceUp.
void CStoryStream::SortBy(PageStoryComparison comparison) {
  if (comparison == nullptr || order_.size() < 2) return;
  std::vector<CPageStory*> sorted = order_.Flat();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const CPageStory* a, const CPageStory* b) { return comparison(a, b) < 0; });
  order_.Assign(sorted);
  Relink();
  // The list no longer follows GoesBefore, so a later insertion has to walk it.
  orderedBy_ = -1;
}

// Rebuilds every link from order_; for an empty list both head and tail end up null.
void CStoryStream::Relink() {
  CPageStory* previous = nullptr;
  head = nullptr;
  order_.ForEach([&previous, this](CPageStory* story) {
    story->previous = previous;
    story->next = nullptr;
    if (previous != nullptr) {
      previous->next = story;
    } else {
      head = story;
    }
    previous = story;
  });
  tail = previous;
}

void CStoryStream::RemoveAll(const std::function<void()>& between) {
  if (between) {
    // From the head, in runs.
    for (int deleted = 1; head != nullptr; ++deleted) {
      auto* story = static_cast<CPageStory*>(head);
      head = story->Next();
      if (head == nullptr) tail = nullptr;
      story->Unlink();
      --itemCount;
      delete story;
      // With 10000 stories this calls after 4096 and 8192. At that moment head and itemCount are
      // right, but order_ still points at deleted stories, so the callback must not add to, trim
      // or sort the stream.
      if (deleted % kStoriesDeletedBetween == 0) between();
    }
  }
  DeleteItems();
  // An emptying that finds no keys, such as a second call in a row, leaves the size hints of the
  // last real filling in place.
  if (keyCount_ > 0) {
    lastKeyCount_ = keyCount_;
    lastKeyBytes_ = keyBytes_;
  }
  // Swapped out, not cleared: clear keeps a vector's slots, which a stream
  // of many feeds made large.
  order_.Release();
  std::vector<KeySlot>().swap(keySlots_);
  std::vector<std::unique_ptr<char[]>>().swap(keyChunks_);
  keyCount_ = keyBytes_ = 0;
  chunkUsed_ = chunkSize_ = 0;
  orderedBy_ = -1;
  untitled_ = 0;
  feedPosition_ = 0;
  acceptedCount = 0;
}

}  // namespace vireloft
