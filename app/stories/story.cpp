// MD5 keys stories; the weak namespace names it without a warning.
#ifndef CRYPTOPP_ENABLE_NAMESPACE_WEAK
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#endif

#include "app/stories/story.h"

#include <crypto++/md5.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "app/stories/description_pack.h"
#include "app/stories/feed_parser.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/time/date.h"

namespace vireloft {

const char kStoryWordSeparators[] = " \r\n\t\x92\xA3\x80\xAC.?!\"'`$;:,%^*+=@~#/|\\(){}[]";

static_assert(sizeof(CStoryText<kStoryTitle>) == sizeof(uint16_t), "a field is its length");
static_assert(sizeof(CStoryText<kStoryKey>) == sizeof(uint8_t), "a short slot's field is one byte");
// Every feed keeps its stories between cycles: the fixed part is paid per
// story. (A build that adds slots to the table may take more.)
static_assert(sizeof(CStory) <= 72 || kStoryTextSlots > kStoryTableTextSlots,
              "a story's fields pack into 72 bytes");
// Every feed keeps a list: no padding a field could fill.
static_assert(sizeof(CStoryList) <= 88, "a story list's fields pack into 88 bytes");

namespace {

// A thread's text of the description group being made: one buffer of a
// group's largest size, taken by one list at a time, so that grouping a
// list grows no text afresh.
class CGroupTextLease {
 public:
  CGroupTextLease() {
    assert(!Leased());
    Leased() = true;
    Text().clear();
    Text().reserve(kGroupPlainBytes + kGroupStoryBytes);
  }
  ~CGroupTextLease() {
    Text().clear();
    Leased() = false;
  }
  CGroupTextLease(const CGroupTextLease&) = delete;
  CGroupTextLease& operator=(const CGroupTextLease&) = delete;
  std::string& Text() {
    thread_local std::string text;
    return text;
  }

 private:
  static bool& Leased() {
    thread_local bool leased = false;
    return leased;
  }
};

// Each byte's two lower-case hex digits.
constexpr auto kHexPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (int byte = 0; byte < 256; ++byte) {
    pairs[size_t(2 * byte)] = kDigits[byte >> 4];
    pairs[size_t(2 * byte + 1)] = kDigits[byte & 15];
  }
  return pairs;
}();

// No setter changes a shared text: StoreTexts keeps sharing what it shared.
static_assert((kStorySharedSlots &
               ((StorySlotBits(1) << kStoryGuid) | (StorySlotBits(1) << kStoryKey) |
                (StorySlotBits(1) << kStoryEnclosureUrl) | (StorySlotBits(1) << kStoryEnclosureLength) |
                (StorySlotBits(1) << kStoryEnclosureType))) == 0,
              "the setters' slots are a story's own");
static_assert((kStorySharedSlots &
               ((StorySlotBits(1) << kStoryDescription) | (StorySlotBits(1) << kStoryRawDescription))) == 0,
              "packed descriptions are a story's own");

// A feed's stories are numbered in 16 bits.
static_assert(kMaxFeedItems <= UINT16_MAX, "a feed's positions fit a story's sequence");

// The sequence a story keeps of a position: the last it holds for a larger
// one, none below 0.
uint16_t StorySequence(int position) { return uint16_t(std::clamp(position, 0, int(UINT16_MAX))); }

// A guid longer than this is the key by itself.
constexpr int kGuidKeyLength = 11;

// The description the feed walk makes of a raw one: a packed story whose
// description is that keeps only the raw text.
void CleanDescription(int length, const char* raw, CStrBuf& out) { CleanDescriptionText(length, raw, out); }

// Whether description is what CleanDescription makes of raw.
bool IsCleanedRaw(const char* description, size_t descriptionLength, const char* raw, size_t rawLength) {
  thread_local CStrBuf cleaned;
  CleanDescription(int(rawLength), raw, cleaned);
  const bool equal =
      size_t(cleaned.length) == descriptionLength &&
      (descriptionLength == 0 || std::memcmp(cleaned.data, description, descriptionLength) == 0);
  // A long text's bytes are not kept for the next story.
  if (cleaned.capacity > 64 * 1024) cleaned.Release();
  return equal;
}

const CStory* StoryAt(const void* slot) { return *static_cast<const CStory* const*>(slot); }

// The feed's own order: what breaks every tie of the orders below, so
// that the array's sort (which is not stable) gives one order.
int CompareSequence(const void* a, const void* b) {
  int x = StoryAt(a)->sequence;
  int y = StoryAt(b)->sequence;
  return x < y ? -1 : (x > y ? 1 : 0);
}

int CompareNewestFirst(const void* a, const void* b) {
  int64_t x = StoryAt(a)->firstSeen;
  int64_t y = StoryAt(b)->firstSeen;
  return x < y ? 1 : (x > y ? -1 : CompareSequence(a, b));
}

int CompareOldestFirst(const void* a, const void* b) {
  int64_t x = StoryAt(a)->firstSeen;
  int64_t y = StoryAt(b)->firstSeen;
  return x < y ? -1 : (x > y ? 1 : CompareSequence(a, b));
}

int CompareTitleUp(const void* a, const void* b) {
  const int titles = std::strcmp(StoryAt(a)->title.c_str(), StoryAt(b)->title.c_str());
  return titles != 0 ? titles : CompareSequence(a, b);
}

int CompareTitleDown(const void* a, const void* b) {
  const int titles = std::strcmp(StoryAt(b)->title.c_str(), StoryAt(a)->title.c_str());
  return titles != 0 ? titles : CompareSequence(a, b);
}

void AddChild(CXmlNode& parent, const char* name, const char* text) {
  parent.AppendChild(std::make_unique<CXmlNode>(name, text, 1, 0));
}

// The descriptions' pack stands in the raw description's slot; the
// description's slot is left empty.
void PutPack(const char* (&texts)[kStoryTextSlots], int* lengths, const std::string& pack) {
  texts[kStoryDescription] = nullptr;
  lengths[kStoryDescription] = 0;
  texts[kStoryRawDescription] = pack.c_str();
  lengths[kStoryRawDescription] = int(pack.size());
}

// A story shares texts only from one that shares from none itself.
const CStory* StoryToShareFrom(const CStory* shareFrom) {
  return shareFrom != nullptr && shareFrom->sharedFrom == nullptr ? shareFrom : nullptr;
}

}  // namespace

CStory::CStory(int sequenceNumber, const StoryTexts& given, bool permalink, int64_t storyDate,
               int zoneMinutes, int64_t firstSeenTime, const CStory* shareFrom)
    : guidIsPermaLink(permalink),
      sequence(StorySequence(sequenceNumber)),
      timeZone(zoneMinutes),
      firstSeen(firstSeenTime),
      date(storyDate) {
  Texts texts;
  char keyRoom[kKeyRoom];
  int lengths[kStoryTextSlots];
  GivenTexts(texts, given, storyDate, keyRoom, nullptr, lengths);
  TakeSharedFrom(shareFrom);
  StoreTexts(texts);
}

CStory::CStory(const Texts& texts, const TextPlan& plan, int sequenceNumber, bool permalink,
               int64_t storyDate, int zoneMinutes, int64_t firstSeenTime, const CStory* shareFrom) noexcept
    : guidIsPermaLink(permalink),
      sequence(StorySequence(sequenceNumber)),
      timeZone(zoneMinutes),
      firstSeen(firstSeenTime),
      date(storyDate) {
  // Every own copy goes into the room, in slot order.
  char* room = reinterpret_cast<char*>(this + 1);
  for (StorySlotBits rest = plan.owners; rest != 0; rest &= rest - 1) {
    const int slot = std::countr_zero(rest);
    std::memcpy(room, texts[slot], plan.lengths[slot] + 1);
    room += plan.lengths[slot] + 1;
  }
  if (plan.shares) TakeSharedFrom(shareFrom);
  SetTexts(plan);
}

CStory* CStory::Create(int sequenceNumber, const StoryTexts& given, bool permalink, int64_t storyDate,
                       int zoneMinutes, int64_t firstSeenTime, const CStory* shareFrom,
                       const int* knownLengths, bool packDescriptions) {
  Texts texts;
  char keyRoom[kKeyRoom];
  int lengths[kStoryTextSlots];
  GivenTexts(texts, given, storyDate, keyRoom, knownLengths, lengths);
  // Long descriptions are kept packed in the raw description's slot (the
  // key is made from the plain texts already).
  thread_local std::string pack;
  const size_t descriptionLength = LengthOfText(texts[kStoryDescription], lengths, kStoryDescription);
  const size_t rawLength = LengthOfText(texts[kStoryRawDescription], lengths, kStoryRawDescription);
  bool packed = false;
  if (packDescriptions && descriptionLength + rawLength >= kPackMinBytes) {
    const char* description = texts[kStoryDescription];
    const char* raw = texts[kStoryRawDescription];
    // A description the reader can make again from the raw text is not kept.
    const bool cleaned = rawLength > 0 && IsCleanedRaw(description, descriptionLength, raw, rawLength);
    packed = PackDescriptions(description, descriptionLength, raw, rawLength, cleaned,
                              PlainDescriptionBytes(texts, descriptionLength, rawLength), pack);
  }
  if (packed) PutPack(texts, lengths, pack);
  // The room the texts need, as the story will plan them sharing.
  const CStory* sharing = StoryToShareFrom(shareFrom);
  TextPlan plan;
  PlanTexts(texts, lengths, sharing, plan);
  CStory* story = new (TextRoom{plan.ownBytes})
      CStory(texts, plan, sequenceNumber, permalink, storyDate, zoneMinutes, firstSeenTime, sharing);
  story->descriptionsPacked = packed;
  // A long description's pack is not kept for the next story.
  if (pack.capacity() > kKeptPackBytes) std::string().swap(pack);
  return story;
}

void CStory::PlanRepacked(const CStory& from, const CStory* shareFrom, const std::string& pack, Texts& texts,
                          TextPlan& plan) {
  from.CurrentTexts(texts);
  int lengths[kStoryTextSlots];
  for (int slot = 0; slot < kStoryTextSlots; ++slot) lengths[slot] = from.LengthOf(slot);
  if (!pack.empty()) PutPack(texts, lengths, pack);
  PlanTexts(texts, lengths, shareFrom, plan);
}

size_t CStory::BytesInGroupBlock(size_t ownBytes) {
  const size_t bytes = sizeof(CStory) + std::max(ownBytes, kBlockAddressBytes);
  return (bytes + alignof(CStory) - 1) / alignof(CStory) * alignof(CStory);
}

size_t CStory::RepackedBytes(const CStory& from, const std::string& pack) {
  Texts texts;
  TextPlan plan;
  PlanRepacked(from, StoryToShareFrom(static_cast<const CStory*>(from.sharedFrom)), pack, texts, plan);
  return BytesInGroupBlock(plan.ownBytes);
}

CStory* CStory::Repacked(const CStory& from, const CStory* shareFrom, const std::string& pack,
                         GroupBlock* block) {
  const CStory* sharing = StoryToShareFrom(shareFrom);
  Texts texts;
  TextPlan plan;
  PlanRepacked(from, sharing, pack, texts, plan);
  // A new pack is an entry of the block's group, or a pack of its own.
  const CDescriptionGroup* kept = from.descriptionGroup_;
  if (!pack.empty()) kept = block != nullptr ? block->group : nullptr;
  const size_t inBlock = BytesInGroupBlock(plan.ownBytes);
  CStory* story;
  if (block != nullptr && kept == block->group && inBlock <= block->left) {
    void* place = block->next;
    block->next += inBlock;
    block->left -= inBlock;
    story = ::new (place) CStory(texts, plan, from.sequence, from.guidIsPermaLink, from.date, from.timeZone,
                                 from.firstSeen, sharing);
    story->inGroupBlock = true;
  } else {
    story = new (TextRoom{plan.ownBytes}) CStory(texts, plan, from.sequence, from.guidIsPermaLink, from.date,
                                                 from.timeZone, from.firstSeen, sharing);
  }
  story->descriptionsPacked = pack.empty() ? from.descriptionsPacked : true;
  story->dateOfFeed = from.dateOfFeed;
  if (kept != nullptr) {
    kept->AddRef();
    story->descriptionGroup_ = kept;
  }
  return story;
}

size_t CStory::PlainDescriptionBytes(const Texts& texts, size_t descriptionLength, size_t rawLength) {
  // Each stored once with its NUL; a raw text equal to the description is
  // not stored again.
  size_t bytes = descriptionLength > 0 ? descriptionLength + 1 : 0;
  const bool same =
      rawLength == descriptionLength &&
      (rawLength == 0 || std::memcmp(texts[kStoryRawDescription], texts[kStoryDescription], rawLength) == 0);
  if (rawLength > 0 && !same) bytes += rawLength + 1;
  return bytes;
}

int CStory::DescriptionLength() const {
  if (!descriptionsPacked) return LengthOf(kStoryDescription);
  return int(PackedTextLength(TextOf(kStoryRawDescription), false));
}

CStoryTextRead::CStoryTextRead(const CStory& story, int slot) {
  assert(IsPackableStorySlot(slot));
  if (!story.DescriptionsPacked()) {
    text_ = story.TextOf(slot);
    length = story.LengthOf(slot);
    return;
  }
  const bool unpacked =
      UnpackDescription(story.TextOf(kStoryRawDescription), size_t(story.LengthOf(kStoryRawDescription)),
                        slot == kStoryRawDescription, CleanDescription, inflated_, story.DescriptionGroup());
  // Packs are made in this process: a damaged one is a fault of ours.
  assert(unpacked);
  if (!unpacked) return;
  text_ = inflated_.c_str();
  length = inflated_.length;
}

void* CStory::operator new(size_t size) { return operator new (size, TextRoom{0}); }

void* CStory::operator new(size_t size, TextRoom room) {
  // The room holds a heap block's address once a text changes.
  const size_t bytes = std::max(room.bytes, kBlockAddressBytes);
  if (bytes > SIZE_MAX - size) throw std::bad_alloc();
  void* memory = std::malloc(size + bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void CStory::operator delete(void* memory) { std::free(memory); }

void CStory::operator delete(void* memory, TextRoom /*room*/) { std::free(memory); }

void CStory::operator delete(CStory* story, std::destroying_delete_t) {
  // The group's count the story holds keeps its block until the story is
  // gone.
  const CDescriptionGroup* group = story->inGroupBlock ? story->descriptionGroup_ : nullptr;
  if (group != nullptr) group->AddRef();
  story->~CStory();
  if (group != nullptr) {
    group->Release();
  } else {
    std::free(story);
  }
}

void CStory::GivenTexts(Texts& texts, const StoryTexts& given, int64_t storyDate, char (&keyRoom)[kKeyRoom],
                        const int* knownLengths, int (&lengths)[kStoryTextSlots]) {
  if (knownLengths != nullptr) {
    std::copy(knownLengths, knownLengths + kStoryTextSlots, lengths);
  } else {
    std::copy(kStoryNoLengthsKnown.begin(), kStoryNoLengthsKnown.end(), lengths);
  }
  for (int slot = 0; slot < kStoryTextSlots; ++slot) {
    const auto member = kStoryTextsMembers[slot];
    texts[slot] = member != nullptr ? given.*member : nullptr;
  }
  size_t keyLength = 0;
  texts[kStoryKey] = MakeKey(texts, lengths, storyDate, keyRoom, keyLength);
  lengths[kStoryKey] = int(keyLength);
}

void CStory::TakeSharedFrom(const CStory* shareFrom) {
  if (const CStory* sharing = StoryToShareFrom(shareFrom)) {
    sharing->AddRef();
    sharedFrom = sharing;
  }
}

CStory::~CStory() {
  if (textsInBlock) std::free(TextBlock());
  if (sharedFrom != nullptr) static_cast<const CStory*>(sharedFrom)->Release();
  if (descriptionGroup_ != nullptr) descriptionGroup_->Release();
}

size_t CStory::LengthOfText(const char* text, const int* knownLengths, int slot) {
  if (text == nullptr) return 0;
  if (knownLengths != nullptr && knownLengths[slot] != kUnknownLength) {
    assert(knownLengths[slot] >= 0 && std::strlen(text) == size_t(knownLengths[slot]));
    return size_t(knownLengths[slot]);
  }
  const size_t length = std::strlen(text);
  if (length > size_t(INT32_MAX)) throw std::bad_alloc();
  return length;
}

void CStory::PlanTexts(const Texts& texts, const int* knownLengths, const CStoryTexts* shareFrom,
                       TextPlan& plan) {
  // A table of unknowns spares each slot a test of knownLengths.
  const int* known = knownLengths != nullptr ? knownLengths : kStoryNoLengthsKnown.data();
  const StorySlotBits shareable = shareFrom != nullptr ? kStorySharedSlots : 0;
  StorySlotBits owners = 0;
  StoryCopies copies = kStoryOwnCopies;
  size_t ownBytes = 0;
  bool shares = false;
  // Each text is equal only to an earlier slot that holds a copy of its own;
  // one bit a length (modulo 64) of those tells most texts none is.
  uint64_t ownerLengths = 0;
  for (int slot = 0; slot < kStoryTextSlots; ++slot) {
    const size_t length = LengthOfText(texts[slot], known, slot);
    plan.lengths[slot] = length;
    plan.stored[slot] = StoredStoryLength(slot, length);
    if (length == 0) continue;
    const StorySlotBits bit = StorySlotBits(1) << slot;
    int copy = slot;
    if ((shareable & bit) != 0 && size_t(shareFrom->LengthOf(slot)) == length &&
        std::memcmp(shareFrom->TextOf(slot), texts[slot], length) == 0) {
      copy = kStorySharedCopy;
    } else if (((ownerLengths >> (length % 64)) & 1) != 0) {
      for (StorySlotBits rest = owners; rest != 0; rest &= rest - 1) {
        const int same = std::countr_zero(rest);
        if (plan.lengths[same] == length && std::memcmp(texts[same], texts[slot], length) == 0) {
          copy = same;
          break;
        }
      }
    }
    if (copy == slot) {
      owners |= bit;
      ownBytes += length + 1;
      ownerLengths |= uint64_t(1) << (length % 64);
    } else {
      copies = StoryCopyReading(copies, slot, copy);
      shares = shares || copy == kStorySharedCopy;
    }
  }
  plan.owners = owners;
  plan.copies = copies;
  plan.ownBytes = ownBytes;
  plan.shares = shares;
}

void CStory::StoreTexts(const Texts& texts) {
  TextPlan plan;
  PlanTexts(texts, nullptr, sharedFrom, plan);
  char* block = nullptr;
  if (plan.ownBytes > 0) {
    block = static_cast<char*>(std::malloc(plan.ownBytes));
    if (block == nullptr) throw std::bad_alloc();
  }
  // The texts may lie in the old block or the room, whose first bytes the
  // block's address takes: both change only after the copy.
  size_t offset = 0;
  for (StorySlotBits rest = plan.owners; rest != 0; rest &= rest - 1) {
    const int slot = std::countr_zero(rest);
    std::memcpy(block + offset, texts[slot], plan.lengths[slot] + 1);
    offset += plan.lengths[slot] + 1;
  }
  if (textsInBlock) std::free(TextBlock());
  std::memcpy(const_cast<char*>(Room()), &block, sizeof(block));
  textsInBlock = true;
  SetTexts(plan);
}

void CStory::SetTexts(const TextPlan& plan) {
  // Each field at its own place, one byte or two (see kStoryTextFieldOffsets).
  char* texts = reinterpret_cast<char*>(static_cast<CStoryTexts*>(this));
  for (int slot = 0; slot < kStoryTextSlots; ++slot)
    WriteStoryLength(texts + kStoryTextFieldOffsets[slot], slot, plan.stored[slot]);
  WriteStoryCopies(plan.copies, textCopies);
  if (!plan.shares && sharedFrom != nullptr) {
    static_cast<const CStory*>(sharedFrom)->Release();
    sharedFrom = nullptr;
  }
}

void CStory::CurrentTexts(const char* (&texts)[kStoryTextSlots]) const {
  // As stored: a pack stays a pack.
  for (int slot = 0; slot < kStoryTextSlots; ++slot) texts[slot] = TextOf(slot);
}

const char* CStory::MakeKey(const Texts& texts, const int* knownLengths, int64_t storyDate,
                            char (&room)[kKeyRoom], size_t& keyLength) {
  auto textOf = [&](int slot) { return texts[slot] != nullptr ? texts[slot] : ""; };
  const char* guidText = textOf(kStoryGuid);
  const size_t guidLength = LengthOfText(guidText, knownLengths, kStoryGuid);
  if (guidLength > size_t(kGuidKeyLength)) {
    keyLength = guidLength;
    return guidText;
  }
  int sourceSlot = kStoryLink;
  if (*textOf(sourceSlot) == '\0') sourceSlot = kStoryTitle;
  if (*textOf(sourceSlot) == '\0') sourceSlot = kStoryDescription;
  const char* source = textOf(sourceSlot);
  if (*source == '\0') {
    std::snprintf(room, sizeof(room), "%ld%s", long(storyDate), guidText);
    keyLength = std::strlen(room);
    return room;
  }
  // The digest in lower-case hex, then the short guid.
  CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
  // One hash object a thread, restarted by each digest: making and wiping
  // one per key costs about as much as hashing a link.
  thread_local CryptoPP::Weak::MD5 md5;
  md5.CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(source),
                      LengthOfText(source, knownLengths, sourceSlot));
  static_assert(kKeyRoom > 2 * sizeof(digest) + kGuidKeyLength, "a digest and a short guid fit");
  for (size_t i = 0; i < sizeof(digest); ++i) std::memcpy(room + 2 * i, &kHexPairs[2 * size_t(digest[i])], 2);
  std::memcpy(room + 2 * sizeof(digest), guidText, guidLength + 1);
  keyLength = 2 * sizeof(digest) + guidLength;
  return room;
}

void CStory::ComputeKey() {
  const char* texts[kStoryTextSlots];
  CurrentTexts(texts);
  char room[kKeyRoom];
  size_t keyLength = 0;
  // The key reads the plain description; the stored form goes back.
  const CStoryTextRead plainDescription = Description();
  texts[kStoryDescription] = plainDescription.c_str();
  texts[kStoryKey] = MakeKey(texts, nullptr, date, room, keyLength);
  texts[kStoryDescription] = TextOf(kStoryDescription);
  StoreTexts(texts);
}

void CStory::SetEnclosure(const char* url, const char* lengthText, const char* type) {
  const char* texts[kStoryTextSlots];
  CurrentTexts(texts);
  texts[kStoryEnclosureUrl] = url;
  texts[kStoryEnclosureLength] = lengthText;
  texts[kStoryEnclosureType] = type;
  StoreTexts(texts);
}

void CStory::SetGuid(const char* text, bool permalink) {
  if (text == nullptr || *text == '\0') {
    guidIsPermaLink = false;
    return;
  }
  const char* texts[kStoryTextSlots];
  CurrentTexts(texts);
  texts[kStoryGuid] = text;
  StoreTexts(texts);
  guidIsPermaLink = permalink;
}

std::unique_ptr<CXmlNode> CStory::WriteItemXml() const {
  auto item = std::make_unique<CXmlNode>("item", 1, 0);
  AddChild(*item, "title", title.c_str());
  AddChild(*item, "link", link.c_str());
  AddChild(*item, "description", Description().c_str());
  CStrBuf escaped;
  escaped.AppendXmlEscaped(RawDescription().c_str());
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

CStory* CStoryList::AddStory(const StoryTexts& given, bool permalink, int64_t storyDate, int zoneMinutes,
                             const int* knownLengths, bool dateOfFeed) {
  if (given.title == nullptr || *given.title == '\0' || given.link == nullptr || *given.link == '\0')
    return nullptr;
  // The stories waiting with a group's worth of text are packed now: a long
  // feed holds at most about that much of it plain.
  if (packLater_ && waitingBytes_ >= kGroupPlainBytes) {
    GroupDescriptions(waitingFirst_);
    StartPackingLater();
  }
  // The feed's texts are kept once, by the first story of a run of stories;
  // the later ones share them from it.
  const CStory* shareFrom = stories.count > 0 ? stories.GetAt(stories.count - 1) : nullptr;
  if (shareFrom != nullptr && shareFrom->sharedFrom != nullptr)
    shareFrom = static_cast<const CStory*>(shareFrom->sharedFrom);
  CStory* story = CStory::Create(stories.count, given, permalink, storyDate, zoneMinutes, storyDate,
                                 shareFrom, knownLengths, !packLater_);
  story->dateOfFeed = dateOfFeed;
  if (stories.InsertAt(-1, story) < 0) {
    story->Release();
    return nullptr;
  }
  if (packLater_) {
    if (waitingBytes_ == 0) waitingFirst_ = stories.count - 1;
    waitingBytes_ +=
        size_t(story->LengthOf(kStoryDescription)) + size_t(story->LengthOf(kStoryRawDescription));
  }
  return story;
}

void CStoryList::StartPackingLater() {
  packLater_ = true;
  waitingFirst_ = stories.count;
  waitingBytes_ = 0;
}

void CStoryList::PackWaitingDescriptions() {
  if (packLater_) GroupDescriptions(waitingFirst_);
}

void CStoryList::GroupDescriptions(int first) {
  packLater_ = false;
  waitingFirst_ = stories.count;
  waitingBytes_ = 0;
  first = std::max(first, 0);
  const int count = stories.count;
  if (first >= count) return;
  // What each story keeps in place of its descriptions (empty: they stay
  // as they are), and the group block its entry belongs to (-1: none).
  std::vector<std::string> packs(size_t(count - first));
  std::vector<int> blockOf(packs.size(), -1);
  // Each group kept (a count held) with the room it keeps for its
  // members' copies.
  std::vector<CStory::GroupBlock> blocks;
  bool changed = false;
  // A story's plain texts as Create would pack them.
  struct Plain {
    const char* description;
    size_t descriptionLength;
    const char* raw;
    size_t rawLength;
    bool same;  // the raw text is the description
    bool cleaned;
    size_t bytes;  // kept plain; 0 below kGroupMinBytes
  };
  auto plainOf = [](const CStory& story) {
    Plain plain;
    plain.description = story.TextOf(kStoryDescription);
    plain.descriptionLength = size_t(story.LengthOf(kStoryDescription));
    plain.raw = story.TextOf(kStoryRawDescription);
    plain.rawLength = size_t(story.LengthOf(kStoryRawDescription));
    plain.same = false;
    plain.cleaned = false;
    plain.bytes = 0;
    CStory::Texts texts = {};
    texts[kStoryDescription] = plain.description;
    texts[kStoryRawDescription] = plain.raw;
    const size_t bytes = CStory::PlainDescriptionBytes(texts, plain.descriptionLength, plain.rawLength);
    if (bytes < kGroupMinBytes) return plain;
    plain.bytes = bytes;
    plain.same = plain.descriptionLength == plain.rawLength &&
                 std::memcmp(plain.description, plain.raw, plain.rawLength) == 0;
    // Equal texts are kept once: no cleaning to look for.
    plain.cleaned = !plain.same && plain.rawLength > 0 &&
                    IsCleanedRaw(plain.description, plain.descriptionLength, plain.raw, plain.rawLength);
    return plain;
  };
  // A pack of its own, where one is smaller (as Create decides).
  auto packAlone = [&](size_t index, const Plain& plain) {
    if (plain.descriptionLength + plain.rawLength < kPackMinBytes ||
        !PackDescriptions(plain.description, plain.descriptionLength, plain.raw, plain.rawLength,
                          plain.cleaned, plain.bytes, packs[index])) {
      packs[index].clear();
    }
    changed = changed || !packs[index].empty();
  };
  CGroupTextLease lease;
  std::string& text = lease.Text();  // the open group's plain text
  std::vector<size_t> members;
  size_t membersPlainBytes = 0;
  auto closeGroup = [&] {
    if (members.empty()) return;
    // Kept when the group and the entries take an eighth less than the
    // texts plain, as a pack of one story must.
    size_t room = 0;
    for (const size_t member : members)
      room += CStory::RepackedBytes(*stories.GetAt(first + int(member)), packs[member]);
    CDescriptionGroup* group = CDescriptionGroup::Make(text, room);
    size_t kept = group != nullptr ? group->Bytes() : 0;
    for (const size_t member : members) kept += packs[member].size() + 1;
    if (group != nullptr && kept < membersPlainBytes - membersPlainBytes / 8) {
      blocks.push_back(CStory::GroupBlock{group, group->Room(), room});
      for (const size_t member : members) blockOf[member] = int(blocks.size()) - 1;
      changed = true;
    } else {
      if (group != nullptr) group->Release();
      for (const size_t member : members) packAlone(member, plainOf(*stories.GetAt(first + int(member))));
    }
    members.clear();
    text.clear();
    membersPlainBytes = 0;
  };
  for (size_t index = 0; index < packs.size(); ++index) {
    const CStory& story = *stories.GetAt(first + int(index));
    if (story.DescriptionsPacked()) continue;
    const Plain plain = plainOf(story);
    if (plain.bytes == 0) continue;
    if (GroupTextLength(plain.descriptionLength, plain.rawLength, plain.same, plain.cleaned) >
        kGroupStoryBytes) {
      packAlone(index, plain);
      continue;
    }
    AppendGroupTexts(plain.description, plain.descriptionLength, plain.raw, plain.rawLength, plain.cleaned,
                     text, packs[index]);
    members.push_back(index);
    membersPlainBytes += plain.bytes;
    if (text.size() >= kGroupPlainBytes) closeGroup();
  }
  closeGroup();
  if (!changed) return;
  // Every story from first on is copied, so that the copies share texts
  // from each other as the originals did; the originals go after (a story
  // before first is shared from by the copies as it is).
  std::vector<CStory*> originals(packs.size());
  // The copies of the stories that share from none (the ones others may
  // share from), the latest last: AddStory shares from the latest.
  std::vector<std::pair<const CStoryTexts*, const CStory*>> copies;
  for (size_t index = 0; index < packs.size(); ++index) {
    CStory* from = stories.GetAt(first + int(index));
    // A story before first stays in the list.
    const CStory* shareFrom = static_cast<const CStory*>(from->sharedFrom);
    for (auto copy = copies.rbegin(); shareFrom != nullptr && copy != copies.rend(); ++copy) {
      if (copy->first == shareFrom) {
        shareFrom = copy->second;
        break;
      }
    }
    CStory* copy = CStory::Repacked(*from, shareFrom, packs[index],
                                    blockOf[index] >= 0 ? &blocks[size_t(blockOf[index])] : nullptr);
    if (from->sharedFrom == nullptr) copies.emplace_back(from, copy);
    originals[index] = from;
    stories.items[first + int(index)] = copy;
  }
  for (CStory* original : originals) original->Release();
  for (const CStory::GroupBlock& block : blocks) block.group->Release();
}

void CStoryList::DeleteStories() {
  // Stories a page still shows live on with the page's counts.
  for (int i = 0; i < stories.count; ++i) stories.GetAt(i)->Release();
  stories.Clear();
  stories.sorted = 0;
}

void CStoryList::TakeStoriesFrom(CStoryList& from) {
  DeleteStories();
  stories.Swap(from.stories);
  from.stories.Clear();
  stories.sorted = 0;
  sortComparator = nullptr;
  SetChannelElement(from.notes_ != nullptr ? std::move(from.notes_->channelElement) : nullptr);
  if (from.notes_ != nullptr && !from.notes_->collectedText.IsEmpty())
    Notes().collectedText.TakeFrom(from.notes_->collectedText);
  else if (notes_ != nullptr)
    notes_->collectedText.Release();
}

namespace {

// What a note reads as when the list has none.
const CStrBuf& NoNote() {
  static const CStrBuf none;
  return none;
}

}  // namespace

CStoryList::ParseNotes& CStoryList::Notes() {
  if (notes_ == nullptr) notes_ = std::make_unique<ParseNotes>();
  return *notes_;
}

void CStoryList::SetChannelElement(std::unique_ptr<CXmlNode> element) {
  if (element == nullptr && notes_ == nullptr) return;
  Notes().channelElement = std::move(element);
}

const CStrBuf& CStoryList::CollectedText() const {
  return notes_ != nullptr ? notes_->collectedText : NoNote();
}

void CStoryList::SetRepairedBytes(int bytes) {
  if (bytes == 0 && notes_ == nullptr) return;
  Notes().repairedBytes = bytes;
}

const CStrBuf& CStoryList::CharsetNote() const { return notes_ != nullptr ? notes_->charsetNote : NoNote(); }

void CStoryList::ClearCharsetNote() {
  if (notes_ != nullptr) notes_->charsetNote.Empty();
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
  if (collectText) {
    const CStrBuf& collectedText = CollectedText();
    if (collectedText.IsEmpty()) return true;
    return collectedText.FindWord(word, caseSensitive, kStoryWordSeparators) != nullptr;
  }
  if (stories.count == 0) return true;
  CStrBuf text;
  MakeStoriesText(text);
  return text.FindWord(word, caseSensitive, kStoryWordSeparators) != nullptr;
}

bool CStoryList::ContainsText(const char* text, bool exact) const {
  auto contains = [&](const CStrBuf& in) { return (exact ? in.Find(text) : in.FindNoCase(text)) != nullptr; };
  if (collectText) return CollectedText().IsEmpty() || contains(CollectedText());
  if (stories.count == 0) return true;
  CStrBuf made;
  MakeStoriesText(made);
  return contains(made);
}

void CStoryList::MakeStoriesText(CStrBuf& out) const {
  size_t total = 1;
  for (int i = 0; i < stories.count; ++i) {
    const CStory* story = stories.GetAt(i);
    total += size_t(story->title.length) + size_t(story->DescriptionLength()) + 2;
  }
  out.Set(" ");
  if (total <= size_t(INT32_MAX) - 16) out.Reserve(int(total), false);
  for (int i = 0; i < stories.count; ++i) {
    const CStory* story = stories.GetAt(i);
    out.AppendBytes(story->title.length, story->title.c_str());
    out.AppendChar(' ');
    const CStoryTextRead description = story->Description();
    out.AppendBytes(description.length, description.c_str());
    out.AppendChar(' ');
  }
  BlankStoryText(out.length, out.data);
}

bool IsStoryTextBlank(char c) {
  return c == '\t' || (c != '\0' && std::strchr(kPunctuationBlanks, c) != nullptr);
}

void BlankStoryText(int length, char* text) {
  ToLowerN(length, text);
  for (int i = 0; i < length; ++i)
    if (IsStoryTextBlank(text[i])) text[i] = ' ';
}

std::unique_ptr<CXmlNode> CStoryList::WriteRssXml() const {
  auto rss = std::make_unique<CXmlNode>("rss", 1, 0);
  for (int i = 0; i < stories.count; ++i) rss->AppendChild(stories.GetAt(i)->WriteItemXml());
  return rss;
}

}  // namespace vireloft
