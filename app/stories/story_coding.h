#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vireloft {

// The texts of a story, one row a slot, in slot order:
//   X(Name, field, lengthBytes, shared, packable, from)
// Name makes the slot kStory<Name>; field names its member in CStoryTexts and
// StoryTexts. lengthBytes is 2, or 1 for a text that is short as a rule (a
// name, a key, a number, a type), which is measured where it lies from 255
// bytes on. shared: a text every story of a feed is given alike, which no
// setter changes, so that a story keeps it once for a run of stories (the
// later ones share it from the first). packable: kept packed (see
// description_pack.h), read with CStory::Description and RawDescription.
// from: given (a member of StoryTexts) or made by the story (the key, its
// identity, by which the seen-URL caches know it).
#define VIRELOFT_STORY_TEXT_ROWS(X)                           \
  X(Title, title, 2, false, false, given)                     \
  X(Link, link, 2, false, false, given)                       \
  X(Description, description, 2, false, true, given)          \
  X(RawDescription, rawDescription, 2, false, true, given)    \
  X(SourceName, sourceName, 1, true, false, given)            \
  X(Guid, guid, 2, false, false, given)                       \
  X(Key, key, 1, false, false, made)                          \
  X(SourceUrl, sourceUrl, 2, true, false, given)              \
  X(EnclosureUrl, enclosureUrl, 2, false, false, given)       \
  X(EnclosureLength, enclosureLength, 1, false, false, given) \
  X(EnclosureType, enclosureType, 1, false, false, given)     \
  X(ImageUrl, imageUrl, 2, true, false, given)                \
  X(FeedImageUrl, feedImageUrl, 2, true, false, given)        \
  X(FeedNote, feedNote, 1, true, false, given)                \
  X(Category, category, 1, true, false, given)

// Rows a build adds after the table's own (a test build's slot more).
#ifndef VIRELOFT_STORY_EXTRA_TEXT_SLOTS
#define VIRELOFT_STORY_EXTRA_TEXT_SLOTS(X)
#endif

// Every slot: the table's rows and the ones added.
#define VIRELOFT_STORY_TEXT_SLOTS(X) VIRELOFT_STORY_TEXT_ROWS(X) VIRELOFT_STORY_EXTRA_TEXT_SLOTS(X)

// The slots of the table's own rows.
#define VIRELOFT_STORY_ROW_COUNT(...) +1
inline constexpr int kStoryTableTextSlots = 0 VIRELOFT_STORY_TEXT_ROWS(VIRELOFT_STORY_ROW_COUNT);
#undef VIRELOFT_STORY_ROW_COUNT

// Slots of a story's texts, in the table's order.
enum StoryTextSlot : int {
#define VIRELOFT_STORY_SLOT_ENUM(Name, ...) kStory##Name,
  VIRELOFT_STORY_TEXT_SLOTS(VIRELOFT_STORY_SLOT_ENUM)
#undef VIRELOFT_STORY_SLOT_ENUM
      kStoryTextSlots
};

// The table's columns, a slot each.
#define VIRELOFT_STORY_SLOT_NAME(Name, field, ...) #field,
inline constexpr const char* kStoryTextSlotNames[] = {VIRELOFT_STORY_TEXT_SLOTS(VIRELOFT_STORY_SLOT_NAME)};
#undef VIRELOFT_STORY_SLOT_NAME
#define VIRELOFT_STORY_SLOT_BYTES(Name, field, bytes, ...) bytes,
inline constexpr uint8_t kStoryLengthBytes[] = {VIRELOFT_STORY_TEXT_SLOTS(VIRELOFT_STORY_SLOT_BYTES)};
#undef VIRELOFT_STORY_SLOT_BYTES
#define VIRELOFT_STORY_SLOT_SHARED(Name, field, bytes, shared, ...) shared,
inline constexpr bool kStorySharedSlot[] = {VIRELOFT_STORY_TEXT_SLOTS(VIRELOFT_STORY_SLOT_SHARED)};
#undef VIRELOFT_STORY_SLOT_SHARED
#define VIRELOFT_STORY_SLOT_PACKABLE(Name, field, bytes, shared, packable, ...) packable,
inline constexpr bool kStoryPackableSlot[] = {VIRELOFT_STORY_TEXT_SLOTS(VIRELOFT_STORY_SLOT_PACKABLE)};
#undef VIRELOFT_STORY_SLOT_PACKABLE

// One bit a slot: at most 32 slots.
using StorySlotBits = uint32_t;
static_assert(kStoryTextSlots <= 32, "one bit a slot in StorySlotBits");

// Slots whose length fields take one byte.
constexpr bool IsShortStorySlot(int slot) { return kStoryLengthBytes[slot] == 1; }
// Slots a story may keep packed (see description_pack.h): they are read
// with CStory::Description and CStory::RawDescription, not as fields.
constexpr bool IsPackableStorySlot(int slot) { return kStoryPackableSlot[slot]; }
// Slots a story may share from an earlier story of its feed.
constexpr bool IsSharedStorySlot(int slot) { return kStorySharedSlot[slot]; }
inline constexpr StorySlotBits kStorySharedSlots = [] {
  StorySlotBits bits = 0;
  for (int slot = 0; slot < kStoryTextSlots; ++slot)
    if (kStorySharedSlot[slot]) bits |= StorySlotBits(1) << slot;
  return bits;
}();

// --- Length fields ---

// What a story text's length field holds for a text of this many bytes or
// more: the length is then that of its bytes up to the NUL.
inline constexpr uint16_t kStoryLongText = 0xFFFF;
// The same for a one-byte field.
inline constexpr uint8_t kStoryLongShortText = 0xFF;
// The most a slot's length field holds: its long-text mark.
constexpr size_t StoryLengthMark(int slot) {
  return IsShortStorySlot(slot) ? kStoryLongShortText : kStoryLongText;
}
// What the slot's length field holds for a text of length bytes, its
// long-text mark read as kStoryLongText.
constexpr uint16_t StoredStoryLength(int slot, size_t length) {
  const size_t mark = StoryLengthMark(slot);
  return length >= mark ? kStoryLongText : uint16_t(length);
}
// Reads and writes the slot's length field at field (as StoredStoryLength).
inline uint16_t ReadStoryLength(const char* field, int slot) {
  if (IsShortStorySlot(slot)) {
    const uint8_t stored = *reinterpret_cast<const uint8_t*>(field);
    return stored != kStoryLongShortText ? stored : kStoryLongText;
  }
  return *reinterpret_cast<const uint16_t*>(field);
}
inline void WriteStoryLength(char* field, int slot, uint16_t stored) {
  if (IsShortStorySlot(slot)) {
    const uint8_t narrow = stored != kStoryLongText ? uint8_t(stored) : kStoryLongShortText;
    std::memcpy(field, &narrow, sizeof(narrow));
  } else {
    std::memcpy(field, &stored, sizeof(stored));
  }
}

// A length a caller does not know (see CStory::Create's knownLengths), and
// a table of none known.
inline constexpr int kStoryUnknownLength = -1;
inline constexpr std::array<int, kStoryTextSlots> kStoryNoLengthsKnown = [] {
  std::array<int, kStoryTextSlots> lengths{};
  lengths.fill(kStoryUnknownLength);
  return lengths;
}();

// --- Copy field ---

// Each slot's copy: the slot whose own copy it reads (itself, or an earlier
// slot with an equal text), or kStorySharedCopy, the same slot of the story
// it shares texts from. The copies are packed kStoryCopyBits a slot, wide
// enough for every slot number and the shared mark besides.
inline constexpr int kStoryCopyBits = std::bit_width(unsigned(kStoryTextSlots));
inline constexpr int kStorySharedCopy = (1 << kStoryCopyBits) - 1;
static_assert(kStorySharedCopy >= kStoryTextSlots, "the shared mark is no slot's number");
static_assert(kStoryCopyBits <= 8, "a slot's copy lies within two bytes");
inline constexpr size_t kStoryCopyBytes = (size_t(kStoryTextSlots) * kStoryCopyBits + 7) / 8;

// Every slot's copy as one number, slot 0 lowest.
using StoryCopies = std::conditional_t<kStoryCopyBytes <= sizeof(uint64_t), uint64_t, __uint128_t>;
static_assert(kStoryCopyBytes <= sizeof(StoryCopies), "the copies fit one number");

// Every slot reading its own copy.
inline constexpr StoryCopies kStoryOwnCopies = [] {
  StoryCopies copies = 0;
  for (int slot = 0; slot < kStoryTextSlots; ++slot)
    copies |= StoryCopies(unsigned(slot)) << (kStoryCopyBits * slot);
  return copies;
}();

// copies with slot reading copy, where it read its own.
constexpr StoryCopies StoryCopyReading(StoryCopies copies, int slot, int copy) {
  return copies ^ (StoryCopies(unsigned(slot ^ copy)) << (kStoryCopyBits * slot));
}

// The slot's copy in the packed field (kStoryCopyBytes, little-endian).
inline int ReadStoryCopy(const uint8_t* field, int slot) {
  constexpr unsigned kMask = (1u << kStoryCopyBits) - 1;
  const size_t bit = size_t(slot) * kStoryCopyBits;
  unsigned bits = field[bit / 8];
  // A copy of a width dividing a byte never crosses into the next.
  if constexpr (8 % kStoryCopyBits != 0) {
    if (bit % 8 + kStoryCopyBits > 8) bits |= unsigned(field[bit / 8 + 1]) << 8;
  }
  return int((bits >> (bit % 8)) & kMask);
}

// Packs copies into the field (kStoryCopyBytes).
inline void WriteStoryCopies(StoryCopies copies, uint8_t* field) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(field, &copies, kStoryCopyBytes);
  } else {
    for (size_t byte = 0; byte < kStoryCopyBytes; ++byte) field[byte] = uint8_t(copies >> (8 * byte));
  }
}

}  // namespace vireloft
