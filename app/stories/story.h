#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "app/stories/seen_time.h"
#include "app/stories/story_coding.h"
#include "shared/base/containers/ptr_array.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/xml/xml_node.h"

namespace vireloft {

// One text of a story: its length, two bytes (one for a short slot)
// instead of a string object and a heap block of its own. The text lies
// with the story's others (CStoryTexts). Read-only; the story sets it. The
// text ends with a NUL and holds none before it (texts are set from C
// strings), so a long text's length is counted from its bytes.
template <int kSlot>
class CStoryText {
 public:
  // Reads as the text's length in bytes, without the NUL. Not copyable: it
  // finds a long text from its own place in the story.
  class Length {
   public:
    Length() = default;
    Length(const Length&) = delete;
    Length& operator=(const Length&) = delete;
    operator int() const;

   private:
    friend struct CStoryTexts;
    friend class CStoryText;
    using Stored = std::conditional_t<IsShortStorySlot(kSlot), uint8_t, uint16_t>;
    Stored stored_ = 0;  // the length, or StoryLengthMark(kSlot)
  };
  Length length;

  const char* c_str() const;
  bool IsEmpty() const {
    static_assert(!IsPackableStorySlot(kSlot), "read with CStory::Description or RawDescription");
    return length.stored_ == 0;
  }
};

// The texts of a story: every non-empty text stored once in slot order,
// each followed by a NUL, a text equal to an earlier slot's not again; and
// one field per text. The texts lie in the story's room (bytes allocated
// right after the story, CStory::Create) or, once a text changed after
// construction, all in a heap block of their own, whose address the room's
// first bytes hold then (textsInBlock). Where a text starts follows from the
// lengths before it in the same place, so a field holds only its length
// and finds the texts from its own place in this struct (which is why it
// is standard layout). The texts a feed gives each of its stories alike
// (the shared slots of VIRELOFT_STORY_TEXT_SLOTS) may instead be shared
// from an earlier story of the same list, which holds them itself and which
// this story keeps alive. Owned and filled by CStory; the encoding of the
// fields is story_coding.h's.
//
// Why two-byte lengths and packed copies rather than an offset a slot:
// every feed keeps its stories between cycles, so a story's fixed part is
// paid per story. A four-byte offset a slot beside the two-byte lengths
// (with one bit set for the heap block and one for the shared text) made a
// story 56 bytes larger (88 to 144, before the group pointer); a four-byte
// begin and length a slot, 88 bytes larger. After the 1,000-feed cycle of
// 64 stories a feed (`bench/service_bench.py build/release --only cycle`,
// three runs each),
// the resident size was 42.8 MB with this layout, 46.9 MB with the offsets
// and 49.0 MB with begin and length (medians). One-byte lengths for the
// short slots, and the heap block's address kept in the room rather than
// a field (texts change after construction only through the few setters,
// which the parser does not call), let the story's own fields begin in the
// texts' last bytes: a story takes 80 bytes instead of 96. The flags of
// CStory in the byte of textsInBlock, its position in 16 bits and its
// first-seen time in 32 (as the seen caches keep it) make it 72.
struct CStoryTexts {
  // The story this one shares texts from: a CStory this story holds a
  // count of, which shares from none itself.
  const CStoryTexts* sharedFrom = nullptr;
  // kStoryCopyBits a slot: the slot whose copy it reads (itself, an
  // earlier equal text) or kStorySharedCopy.
  uint8_t textCopies[kStoryCopyBytes] = {};
  // The two-byte fields, then the one-byte ones, each in slot order: a
  // story's own fields (CStory) begin in the bytes after them.
#define VIRELOFT_STORY_FIELD_2(Name, field) CStoryText<kStory##Name> field;
#define VIRELOFT_STORY_FIELD_1(Name, field)
#define VIRELOFT_STORY_LONG_FIELD(Name, field, bytes, ...) VIRELOFT_STORY_FIELD_##bytes(Name, field)
  VIRELOFT_STORY_TEXT_SLOTS(VIRELOFT_STORY_LONG_FIELD)
#undef VIRELOFT_STORY_FIELD_2
#undef VIRELOFT_STORY_FIELD_1
#define VIRELOFT_STORY_FIELD_1(Name, field) CStoryText<kStory##Name> field;
#define VIRELOFT_STORY_FIELD_2(Name, field)
  VIRELOFT_STORY_TEXT_SLOTS(VIRELOFT_STORY_LONG_FIELD)
#undef VIRELOFT_STORY_FIELD_2
#undef VIRELOFT_STORY_FIELD_1
#undef VIRELOFT_STORY_LONG_FIELD
  // The own copies lie in a malloc'ed block (null when there are none),
  // whose address the room's first bytes hold (see TextBlock).
  bool textsInBlock : 1 = false;
  // CStory's flags, in the same byte (set by CStory::Create and Repacked
  // only): the descriptions are kept packed (DescriptionsPacked), the story
  // is stored in its group's block (InGroupBlock).
  bool descriptionsPacked : 1 = false;
  bool inGroupBlock : 1 = false;
  // The item gave no date that reads: the story's date is its feed's (the
  // channel's date or the content's time), set by CStoryList::AddStory and
  // kept by Repacked.
  bool dateOfFeed : 1 = false;

  // A slot's length, the copy it reads and its text, as stored (a story
  // that keeps its descriptions packed stores the pack as the raw
  // description and no description).
  int LengthOf(int slot) const;
  // What the slot's length field holds, its long-text mark read as
  // kStoryLongText (see StoryLengthMark).
  uint16_t StoredLengthOf(int slot) const;
  int CopyOf(int slot) const { return ReadStoryCopy(textCopies, slot); }
  const char* TextOf(int slot) const;
  // The bytes right after the story (see CStory::Create): at least
  // kBlockAddressBytes.
  const char* Room() const;
  static constexpr size_t kBlockAddressBytes = sizeof(char*);
  // The heap block's address, kept in the room while textsInBlock.
  char* TextBlock() const;
  // Where the own copies lie: the room or the heap block.
  const char* TextPlace() const { return textsInBlock ? TextBlock() : Room(); }
};

// Where each slot's field sits in CStoryTexts.
#define VIRELOFT_STORY_FIELD_OFFSET(Name, field, ...) offsetof(CStoryTexts, field),
inline constexpr size_t kStoryTextFieldOffsets[kStoryTextSlots] = {
    VIRELOFT_STORY_TEXT_SLOTS(VIRELOFT_STORY_FIELD_OFFSET)};
#undef VIRELOFT_STORY_FIELD_OFFSET

static_assert(std::is_standard_layout_v<CStoryTexts>, "fields find the block through offsetof");

inline uint16_t CStoryTexts::StoredLengthOf(int slot) const {
  // A field's length is its only member, at the field's own address.
  return ReadStoryLength(reinterpret_cast<const char*>(this) + kStoryTextFieldOffsets[slot], slot);
}

inline int CStoryTexts::LengthOf(int slot) const {
  const uint16_t stored = StoredLengthOf(slot);
  return stored != kStoryLongText ? int(stored) : int(std::strlen(TextOf(slot)));
}

template <int kSlot>
CStoryText<kSlot>::Length::operator int() const {
  static_assert(!IsPackableStorySlot(kSlot), "read with CStory::Description or RawDescription");
  if (stored_ != StoryLengthMark(kSlot)) return stored_;
  const auto* texts = reinterpret_cast<const CStoryTexts*>(reinterpret_cast<const char*>(this) -
                                                           kStoryTextFieldOffsets[kSlot]);
  return texts->LengthOf(kSlot);
}

template <int kSlot>
const char* CStoryText<kSlot>::c_str() const {
  static_assert(!IsPackableStorySlot(kSlot), "read with CStory::Description or RawDescription");
  if (length.stored_ == 0) return "";
  const auto* texts = reinterpret_cast<const CStoryTexts*>(reinterpret_cast<const char*>(this) -
                                                           kStoryTextFieldOffsets[kSlot]);
  return texts->TextOf(kSlot);
}

class CDescriptionGroup;
class CStory;

// A story's description or raw description read as plain text: the
// story's own bytes, or its packed bytes inflated into this read. The text
// lives as long as both the read and the story. Any thread that may read
// the story.
class CStoryTextRead {
 public:
  CStoryTextRead(const CStory& story, int slot);
  CStoryTextRead(const CStoryTextRead&) = delete;
  CStoryTextRead& operator=(const CStoryTextRead&) = delete;

  const char* c_str() const { return text_; }
  bool IsEmpty() const { return length == 0; }
  int length = 0;  // bytes, without the NUL

 private:
  const char* text_ = "";
  CStrBuf inflated_;  // the text, when the story keeps it packed
};

// The texts a story is made from, by name (null as empty): one member for
// each slot of VIRELOFT_STORY_TEXT_SLOTS given from outside (the key is the
// story's own). The title is tag-free with its whitespace collapsed; the
// description likewise, the raw description the feed's markup. Made with
// designated initialisers: StoryTexts{.title = ..., .link = ...}.
struct StoryTexts {
#define VIRELOFT_STORY_GIVEN_given(field) const char* field = nullptr;
#define VIRELOFT_STORY_GIVEN_made(field)
#define VIRELOFT_STORY_GIVEN(Name, field, bytes, shared, packable, from) VIRELOFT_STORY_GIVEN_##from(field)
  VIRELOFT_STORY_TEXT_SLOTS(VIRELOFT_STORY_GIVEN)
#undef VIRELOFT_STORY_GIVEN
#undef VIRELOFT_STORY_GIVEN_made
#undef VIRELOFT_STORY_GIVEN_given
};

// The member of StoryTexts of each slot; null for the slots a story makes.
#define VIRELOFT_STORY_MEMBER_given(field) &StoryTexts::field,
#define VIRELOFT_STORY_MEMBER_made(field) nullptr,
#define VIRELOFT_STORY_MEMBER(Name, field, bytes, shared, packable, from) VIRELOFT_STORY_MEMBER_##from(field)
inline constexpr const char* StoryTexts::*kStoryTextsMembers[kStoryTextSlots] = {
    VIRELOFT_STORY_TEXT_SLOTS(VIRELOFT_STORY_MEMBER)};
#undef VIRELOFT_STORY_MEMBER
#undef VIRELOFT_STORY_MEMBER_made
#undef VIRELOFT_STORY_MEMBER_given

// One news story as the feed parser made it: texts in UTF-8 (CStoryTexts),
// links, dates and the data of its feed. The identity key is computed at
// construction from the guid, or from an MD5 digest of the link, title or
// description. A story made by a feed's list is counted (CStoryRef): the
// list holds one count and every page story that shows it another, so it
// outlives a new parse of its feed while a page still shows it; it is not
// changed once handed out. Not copyable. A story given at construction to
// share texts from (one that shares from none itself) gives the feed's
// texts it holds equal (see CStoryTexts).
// A story made by Create keeps long descriptions packed (compressed, in the
// raw description's slot), and one its list packed together with the
// others of a parse keeps an entry of their group there instead (see
// CStoryList::GroupDescriptions): read them with Description and
// RawDescription.
class CStory : public CStoryTexts {
 public:
  CStory(int sequenceNumber, const StoryTexts& given, bool permalink, int64_t storyDate, int zoneMinutes,
         int64_t firstSeenTime, const CStory* shareFrom = nullptr);
  CStory(const CStory&) = delete;
  CStory& operator=(const CStory&) = delete;

  // A story as the constructor makes it, its texts in room allocated with
  // it: one allocation. Released (never deleted otherwise) by its counts.
  static CStory* Create(int sequenceNumber, const StoryTexts& given, bool permalink, int64_t storyDate,
                        int zoneMinutes, int64_t firstSeenTime, const CStory* shareFrom,
                        const int* knownLengths = nullptr, bool packDescriptions = true);
  // knownLengths (null, or one per slot) gives the lengths of texts the
  // caller has measured already, so that they are not counted again: each
  // is the text's length up to its NUL, or kUnknownLength where not known.
  // Without packDescriptions long descriptions stay plain (for a list that
  // packs them together afterwards).
  static constexpr int kUnknownLength = kStoryUnknownLength;

  // Stories are allocated with room after them: for their texts, and at
  // least for a heap block's address.
  struct TextRoom {
    size_t bytes;
  };
  static void* operator new(size_t size);
  static void* operator new(size_t size, TextRoom room);
  static void operator delete(void* memory);
  static void operator delete(void* memory, TextRoom room);
  // delete of a story stored in its group's block runs its destructor
  // only: the memory is the group's.
  static void operator delete(CStory* story, std::destroying_delete_t);

  // Replaces the three enclosure texts (null gives empty).
  void SetEnclosure(const char* url, const char* lengthText, const char* type);
  // A non-empty text becomes the guid with the flag; an empty one only
  // clears the flag. The key is not recomputed.
  void SetGuid(const char* text, bool permalink);
  // A new element "item" with title, link, description, rawdescription,
  // pubDate and, when not empty, source, image, feednotes and feedcategory.
  std::unique_ptr<CXmlNode> WriteItemXml() const;
  // Recomputes the key from guid, link, title, description and date.
  void ComputeKey();

  // The description (tag-free, whitespace collapsed) and the raw
  // description (the feed's markup), plain.
  CStoryTextRead Description() const { return CStoryTextRead(*this, kStoryDescription); }
  CStoryTextRead RawDescription() const { return CStoryTextRead(*this, kStoryRawDescription); }
  // The description's length, without reading it.
  int DescriptionLength() const;
  // Whether the two are kept packed (in a pack of their own or a group).
  bool DescriptionsPacked() const { return descriptionsPacked; }
  // The group the descriptions are kept in, or null.
  const CDescriptionGroup* DescriptionGroup() const { return descriptionGroup_; }
  // The story is stored in its group's block (a copy its list made while
  // grouping): deleting it frees no memory of its own.
  bool InGroupBlock() const { return inGroupBlock; }

  // Counted references; the last Release deletes the story. Atomic: a page
  // preview's thread holds references too.
  void AddRef() const { references_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Fields besides the texts, ordered to pack: the flag, the position and
  // the zone fill the bytes after the texts' one-byte fields and flags.
  bool guidIsPermaLink = false;
  // Position in the feed's list when created: a feed gives at most
  // kMaxFeedItems stories; a larger number is kept as the last it holds.
  uint16_t sequence = 0;
  int timeZone = 0;  // minutes east of UTC of the date text

 private:
  // Beside the zone: it fills the bytes before the times.
  mutable std::atomic<int> references_{1};

 public:
  // Replaced by the feed's seen-URL cache, which keeps seen times in 32
  // bits: kept as it keeps them.
  CSeenTime firstSeen;
  int64_t date = 0;

 private:
  friend class CStoryList;
  // Only the last Release deletes a story: one is never a local or a
  // member, as its room (which may hold its heap block's address) lies
  // right after it.
  ~CStory();
  // Room for a key made from a digest or a date and a short guid.
  static constexpr size_t kKeyRoom = 48;
  using Texts = const char* [kStoryTextSlots];
  using TextLengths = size_t[kStoryTextSlots];
  // The steps declared inline below are defined and used in story.cpp only.
  // The texts given, one per slot, and what is known of their lengths
  // (knownLengths', as Create's, and the key's), the key made into keyRoom.
  inline static void GivenTexts(Texts& texts, const StoryTexts& given, int64_t storyDate,
                                char (&keyRoom)[kKeyRoom], const int* knownLengths,
                                int (&lengths)[kStoryTextSlots]);
  // Where each text goes (PlanTexts): its length and what its length field
  // holds, the slot whose copy it reads (as textCopies), the non-empty
  // slots holding a copy of their own and the bytes those need.
  struct TextPlan {
    TextLengths lengths;
    uint16_t stored[kStoryTextSlots];
    StorySlotBits owners;
    bool shares;  // a slot reads the shared copy
    StoryCopies copies;
    size_t ownBytes;
  };
  // Bytes of a pack a thread keeps for the next story.
  static constexpr size_t kKeptPackBytes = 16 * 1024;
  // What the description and raw description (of these lengths) cost kept
  // plain: each with its NUL, the raw one not again when equal.
  static size_t PlainDescriptionBytes(const Texts& texts, size_t descriptionLength, size_t rawLength);
  // The length of a text (null as empty), from knownLengths (null, or as
  // Create's) when it has it.
  static size_t LengthOfText(const char* text, const int* knownLengths, int slot);
  // A story whose texts, planned with shareFrom, go into the room after it.
  inline CStory(const Texts& texts, const TextPlan& plan, int sequenceNumber, bool permalink,
                int64_t storyDate, int zoneMinutes, int64_t firstSeenTime, const CStory* shareFrom) noexcept;
  // Keeps shareFrom (when it shares from none itself) to share texts from.
  void TakeSharedFrom(const CStory* shareFrom);
  // Measures the texts (knownLengths as LengthOfText's) and plans where
  // each goes: the slot whose copy it reads (its own, an earlier equal one,
  // kStorySharedCopy for the one of shareFrom), with the bytes the own
  // copies need.
  static void PlanTexts(const Texts& texts, const int* knownLengths, const CStoryTexts* shareFrom,
                        TextPlan& plan);
  // Copies the texts (null as empty), equal texts once and the shared ones
  // not at all, into a new heap block, whose address goes into the room.
  // Lets the old block go.
  void StoreTexts(const Texts& texts);
  // Sets the length fields and copies of plan, and lets the story shared
  // from go when nothing reads it.
  inline void SetTexts(const TextPlan& plan);
  // The current texts, one per slot, for a StoreTexts that changes a few.
  void CurrentTexts(const char* (&texts)[kStoryTextSlots]) const;
  // The key of the texts (the key's slot unread; knownLengths as
  // LengthOfText's): the guid itself, or a text written into room;
  // keyLength is its length.
  static const char* MakeKey(const Texts& texts, const int* knownLengths, int64_t storyDate,
                             char (&room)[kKeyRoom], size_t& keyLength);

  // Room in a group's block for the copies of its members, taken in order
  // (CStoryList::GroupDescriptions): a copy stored there costs no
  // allocation and no rounding of its own, and frees nothing when deleted;
  // the block goes with the group's last count, which each copy holds.
  struct GroupBlock {
    const CDescriptionGroup* group = nullptr;
    char* next = nullptr;
    size_t left = 0;
  };
  // A copy of from, made the same as Create made it (one allocation),
  // sharing texts from shareFrom (null, or one that shares from none) and,
  // when pack is not empty, with pack in place of the descriptions: a pack
  // of their own (no block), or an entry of the block's group, which the
  // copy holds a count of and is stored in while the block has room left
  // for it.
  static CStory* Repacked(const CStory& from, const CStory* shareFrom, const std::string& pack,
                          GroupBlock* block);
  // The bytes Repacked's copy of from takes in a group's block (the same
  // sharing from a copy of the story from shares from as from it: the
  // texts shared are equal).
  static size_t RepackedBytes(const CStory& from, const std::string& pack);
  // The bytes a story whose own copies take ownBytes takes in a group's
  // block.
  static size_t BytesInGroupBlock(size_t ownBytes);
  // Repacked's texts and plan.
  static void PlanRepacked(const CStory& from, const CStory* shareFrom, const std::string& pack, Texts& texts,
                           TextPlan& plan);

  const CDescriptionGroup* descriptionGroup_ = nullptr;  // a count held
};

inline const char* CStoryTexts::TextOf(int slot) const {
  if (StoredLengthOf(slot) == 0) return "";
  const int copy = CopyOf(slot);
  if (copy == kStorySharedCopy) return sharedFrom->TextOf(slot);
  // The own copies stored before it, each with its NUL; a long one is
  // measured where it lies.
  const char* place = TextPlace();
  size_t offset = 0;
  for (int before = 0; before < copy; ++before) {
    const uint16_t stored = StoredLengthOf(before);
    if (stored == 0 || CopyOf(before) != before) continue;
    offset += (stored != kStoryLongText ? size_t(stored) : std::strlen(place + offset)) + 1;
  }
  return place + offset;
}

inline const char* CStoryTexts::Room() const {
  return reinterpret_cast<const char*>(static_cast<const CStory*>(this) + 1);
}

inline char* CStoryTexts::TextBlock() const {
  char* block;
  std::memcpy(&block, Room(), sizeof(block));
  return block;
}

// A counted reference to a story (see CStory): copying shares the story,
// the last reference deletes it.
class CStoryRef {
 public:
  CStoryRef() = default;
  // Takes over the count a new story starts with.
  static CStoryRef Adopt(CStory* story) { return CStoryRef(story); }
  // Adds a count to a story someone else holds.
  static CStoryRef Share(CStory* story) {
    if (story != nullptr) story->AddRef();
    return CStoryRef(story);
  }
  CStoryRef(const CStoryRef& other) : story_(other.story_) {
    if (story_ != nullptr) story_->AddRef();
  }
  CStoryRef(CStoryRef&& other) noexcept : story_(other.story_) { other.story_ = nullptr; }
  CStoryRef& operator=(CStoryRef other) noexcept {
    std::swap(story_, other.story_);
    return *this;
  }
  ~CStoryRef() {
    if (story_ != nullptr) story_->Release();
  }

  const CStory* get() const { return story_; }
  const CStory& operator*() const { return *story_; }
  const CStory* operator->() const { return story_; }
  explicit operator bool() const { return story_ != nullptr; }

 private:
  explicit CStoryRef(CStory* story) : story_(story) {}
  CStory* story_ = nullptr;
};

// Comparators of CStoryList::Sort, over two slots of the story array.
using StoryComparator = int (*)(const void* slotA, const void* slotB);

// The stories of a feed's last parse in document order, with the channel's
// cloud or hub element kept for update subscriptions and, when the list
// collects text, the feed's titles and descriptions as one lower-cased text
// for the quick Must Have test (without it, the test makes that text from
// the stories when asked, and the list holds no second copy). Holds a count of each story (pages may hold
// more) and owns the element. One thread at a time (the feed's owner, and a
// page preview under the feed's lock).
class CStoryList {
 public:
  CStoryList() = default;
  CStoryList(const CStoryList&) = delete;
  CStoryList& operator=(const CStoryList&) = delete;
  virtual ~CStoryList();

  // Null when the title or the link is empty; else a new story with the
  // next sequence number and first-seen time = date, appended.
  // knownLengths: as CStory::Create's. dateOfFeed: the date is the feed's,
  // the item gave none that reads (see CStory::dateOfFeed).
  // After StartPackingLater, long descriptions stay plain until
  // GroupDescriptions, which AddStory calls itself once the stories waiting
  // hold kGroupPlainBytes of them: a story it answered is then the list's
  // only until the next AddStory, which may replace it by a copy.
  CStory* AddStory(const StoryTexts& given, bool permalink, int64_t storyDate, int zoneMinutes,
                   const int* knownLengths = nullptr, bool dateOfFeed = false);
  // The plain descriptions of the stories from index first on packed
  // together: into groups of about kGroupPlainBytes of text, one zstd frame
  // each, or (a long one, or where a group would not be smaller by an
  // eighth) into packs of their own as Create makes them. Each story
  // changed is replaced in the list by a copy that keeps the group's entry
  // or its pack, sharing the feed's texts from the copy of the story it
  // shared them from (or that story itself, before first), so call it only
  // while no one else holds the stories (the parse that made them). Ends
  // packing later.
  void GroupDescriptions(int first);
  // The stories added from now on keep their descriptions plain until
  // PackWaitingDescriptions (or AddStory) groups them.
  void StartPackingLater();
  // GroupDescriptions of the stories added since StartPackingLater that
  // still wait; ends packing later.
  void PackWaitingDescriptions();
  bool PacksLater() const { return packLater_; }
  // Lets go of every story (one a page still shows lives on with the
  // page's count).
  void DeleteStories();
  // Lets go of this list's stories and takes from's, with the channel
  // element and the collected text noted with them; from is left empty.
  void TakeStoriesFrom(CStoryList& from);
  // Sorts by the order's comparator unless already sorted with it: 1, 5, 6
  // newest first-seen first; 2 oldest first; 3 title ascending; 4 title
  // descending; any other document order. Ties keep document order.
  void Sort(int sortOrder);
  // Whether word occurs as a whole word of the feed's text (the collected
  // text, or without collection the same text made from the stories); true
  // when there is no text.
  bool MatchesText(const char* word, bool caseSensitive) const;
  // Whether text occurs in the feed's text (ignoring case unless exact), as
  // MatchesText.
  bool ContainsText(const char* text, bool exact) const;
  // The text the parser collects, made from the stories: a blank, then each
  // title and description followed by a blank, in the form of
  // BlankStoryText.
  void MakeStoriesText(CStrBuf& out) const;
  // A new element "rss" with one "item" child per story.
  std::unique_ptr<CXmlNode> WriteRssXml() const;

  int Count() const { return stories.count; }
  CStory* At(int index) const { return stories.GetAt(index); }
  // A reference to the story at index that a page may keep.
  CStoryRef Share(int index) const { return CStoryRef::Share(stories.GetAt(index)); }

  // The channel's cloud element or hub link, or null; SetChannelElement
  // takes it over.
  CXmlNode* ChannelElement() const { return notes_ != nullptr ? notes_->channelElement.get() : nullptr; }
  void SetChannelElement(std::unique_ptr<CXmlNode> element);
  // The collected text ("" when none), and the same to fill.
  const CStrBuf& CollectedText() const;
  CStrBuf& CollectedTextToFill() { return Notes().collectedText; }
  // Bytes of the last body, declared or found UTF-8, that were not UTF-8 and
  // were read as windows-1252; the feed logs them once.
  int RepairedBytes() const { return notes_ != nullptr ? notes_->repairedBytes : 0; }
  void SetRepairedBytes(int bytes);
  // A charset name the last body gave that nothing reads, and the charset
  // read in its place; empty when none. The feed logs it once.
  const CStrBuf& CharsetNote() const;
  CStrBuf& CharsetNoteToFill() { return Notes().charsetNote; }
  void ClearCharsetNote();

  // Fields in their documented order.
  CPtrArray<CStory> stories;  // each holds one count of its story
  StoryComparator sortComparator = nullptr;
  bool utf8 = true;  // the last body was read as UTF-8
  bool collectText = false;

 private:
  // The private fields that fit the padding after a public one sit there:
  // every feed keeps a list. AddStory keeps descriptions plain for
  // GroupDescriptions: the first story whose descriptions wait, and their
  // plain bytes (waitingBytes_ below).
  bool packLater_ = false;
  int waitingFirst_ = 0;
  size_t waitingBytes_ = 0;

  // What a parse notes beside the stories that most feeds leave empty or
  // null: made only when one of them is set.
  struct ParseNotes {
    std::unique_ptr<CXmlNode> channelElement;
    CStrBuf collectedText;
    CStrBuf charsetNote;
    int repairedBytes = 0;
  };
  ParseNotes& Notes();
  std::unique_ptr<ParseNotes> notes_;
};

// Bytes that bound a word for CStoryList::MatchesText.
extern const char kStoryWordSeparators[];
// Whether a byte of a feed's collected text becomes a blank: punctuation,
// line breaks and tabs.
bool IsStoryTextBlank(char c);
// Lower-cases text[0..length) and blanks the bytes of IsStoryTextBlank: the
// form of the collected text and of the words looked up in it.
void BlankStoryText(int length, char* text);

}  // namespace vireloft
