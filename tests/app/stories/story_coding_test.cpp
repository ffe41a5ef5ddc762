// The story record's encoding and every slot of the table through a story.
// Built twice: with the table as it is, and with a slot added after it
// (story_slot_added.cmake), so that each test here covers the added slot too.
#include "app/stories/story_coding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/stories/description_pack.h"
#include "app/stories/story.h"

namespace vireloft {
namespace {

struct ReleaseSlotStory {
  void operator()(CStory* story) const { story->Release(); }
};
using SlotStory = std::unique_ptr<CStory, ReleaseSlotStory>;

bool IsGivenSlot(int slot) { return kStoryTextsMembers[slot] != nullptr; }

// A text of its own for each given slot, named after the slot ("title: 1").
std::vector<std::string> SlotTexts(int variant) {
  std::vector<std::string> texts(kStoryTextSlots);
  for (int slot = 0; slot < kStoryTextSlots; ++slot)
    if (IsGivenSlot(slot))
      texts[size_t(slot)] = std::string(kStoryTextSlotNames[slot]) + ": " + std::to_string(variant);
  return texts;
}

StoryTexts SlotGivenOf(const std::vector<std::string>& texts) {
  StoryTexts given;
  for (int slot = 0; slot < kStoryTextSlots; ++slot)
    if (IsGivenSlot(slot)) given.*kStoryTextsMembers[slot] = texts[size_t(slot)].c_str();
  return given;
}

// Every given slot reads its text back, with its length.
void ExpectSlotTexts(const CStory& story, const std::vector<std::string>& texts) {
  for (int slot = 0; slot < kStoryTextSlots; ++slot) {
    if (!IsGivenSlot(slot)) continue;
    const std::string read =
        IsPackableStorySlot(slot) ? CStoryTextRead(story, slot).c_str() : std::string(story.TextOf(slot));
    EXPECT_EQ(read, texts[size_t(slot)]) << kStoryTextSlotNames[slot];
    if (!IsPackableStorySlot(slot)) {
      EXPECT_EQ(story.LengthOf(slot), int(texts[size_t(slot)].size())) << kStoryTextSlotNames[slot];
    }
  }
}

TEST(StoryCoding, EachSlotsCopyRoundTripsBesideTheOthers) {
  // Every slot number and the shared mark, in every slot; the slots
  // around it keep reading their own copies.
  std::vector<int> values;
  for (int copy = 0; copy < kStoryTextSlots; ++copy) values.push_back(copy);
  values.push_back(kStorySharedCopy);
  for (int slot = 0; slot < kStoryTextSlots; ++slot) {
    for (const int copy : values) {
      uint8_t field[kStoryCopyBytes];
      std::memset(field, 0xA5, sizeof(field));
      WriteStoryCopies(StoryCopyReading(kStoryOwnCopies, slot, copy), field);
      for (int other = 0; other < kStoryTextSlots; ++other)
        ASSERT_EQ(ReadStoryCopy(field, other), other == slot ? copy : other)
            << "slot " << slot << " copy " << copy << " read at " << other;
    }
  }
}

TEST(StoryCoding, TheSharedMarkIsNoSlotsNumber) {
  for (int slot = 0; slot < kStoryTextSlots; ++slot) EXPECT_NE(slot, kStorySharedCopy);
  EXPECT_LT(kStorySharedCopy, 1 << kStoryCopyBits);
  EXPECT_GE(kStoryCopyBytes * 8, size_t(kStoryTextSlots) * kStoryCopyBits);
}

TEST(StoryCoding, LengthFieldsHoldTheLengthOrTheLongTextMark) {
  struct Case {
    size_t length;
    uint16_t shortStored;  // a one-byte slot's field, read back
    uint16_t longStored;   // a two-byte slot's
  } cases[] = {
      {0, 0, 0},
      {1, 1, 1},
      {254, 254, 254},
      {255, kStoryLongText, 255},
      {256, kStoryLongText, 256},
      {65534, kStoryLongText, 65534},
      {65535, kStoryLongText, kStoryLongText},
      {1 << 20, kStoryLongText, kStoryLongText},
  };
  for (int slot = 0; slot < kStoryTextSlots; ++slot) {
    for (const Case& c : cases) {
      const uint16_t expected = IsShortStorySlot(slot) ? c.shortStored : c.longStored;
      const uint16_t stored = StoredStoryLength(slot, c.length);
      EXPECT_EQ(stored, expected) << kStoryTextSlotNames[slot] << " " << c.length;
      char field[2] = {'\x5A', '\x5A'};
      WriteStoryLength(field, slot, stored);
      EXPECT_EQ(ReadStoryLength(field, slot), expected) << kStoryTextSlotNames[slot] << " " << c.length;
      // A one-byte field leaves the next byte alone.
      if (IsShortStorySlot(slot)) {
        EXPECT_EQ(field[1], '\x5A');
      }
    }
  }
}

TEST(StoryCoding, TablesHoldOneEntryASlot) {
  for (int slot = 0; slot < kStoryTextSlots; ++slot) {
    EXPECT_EQ(kStoryNoLengthsKnown[size_t(slot)], kStoryUnknownLength) << slot;
    EXPECT_TRUE(kStoryLengthBytes[slot] == 1 || kStoryLengthBytes[slot] == 2) << slot;
    EXPECT_EQ(IsSharedStorySlot(slot), (kStorySharedSlots >> slot & 1) != 0) << slot;
    for (int other = 0; other < slot; ++other) {
      EXPECT_NE(kStoryTextFieldOffsets[slot], kStoryTextFieldOffsets[other]) << slot << " " << other;
      if (IsGivenSlot(slot)) {
        EXPECT_NE(kStoryTextsMembers[slot], kStoryTextsMembers[other]) << slot;
      }
    }
  }
  // Only the key is made by the story.
  for (int slot = 0; slot < kStoryTextSlots; ++slot) EXPECT_EQ(IsGivenSlot(slot), slot != kStoryKey) << slot;
}

// Each given slot keeps its own text: in a story made alone, in one made
// by Create, and in one that shares texts from another.
TEST(StorySlots, EverySlotReadsItsTextBack) {
  const std::vector<std::string> texts = SlotTexts(1);
  const SlotStory plain(new CStory(0, SlotGivenOf(texts), false, 5, 0, 5));
  ExpectSlotTexts(*plain, texts);
  const SlotStory made(CStory::Create(0, SlotGivenOf(texts), false, 5, 0, 5, nullptr));
  ExpectSlotTexts(*made, texts);
  // A story that shares from none reads every slot from its own copies.
  for (int slot = 0; slot < kStoryTextSlots; ++slot) EXPECT_NE(made->CopyOf(slot), kStorySharedCopy) << slot;
}

// A text equal to the title's is the title's copy, in every slot.
TEST(StorySlots, AnEqualTextIsReadFromTheEarlierCopy) {
  for (int slot = 0; slot < kStoryTextSlots; ++slot) {
    if (!IsGivenSlot(slot) || slot == kStoryTitle) continue;
    std::vector<std::string> texts = SlotTexts(2);
    texts[size_t(slot)] = texts[kStoryTitle];
    const SlotStory story(CStory::Create(0, SlotGivenOf(texts), false, 5, 0, 5, nullptr));
    ExpectSlotTexts(*story, texts);
    EXPECT_EQ(story->CopyOf(slot), int(kStoryTitle)) << kStoryTextSlotNames[slot];
    EXPECT_EQ(story->TextOf(slot), story->TextOf(kStoryTitle)) << kStoryTextSlotNames[slot];
  }
}

// A story sharing from the first of its feed reads the shared slots from
// it and every other slot from its own copies.
TEST(StorySlots, SharedSlotsAreReadFromTheFirstStory) {
  const std::vector<std::string> firstTexts = SlotTexts(3);
  std::vector<std::string> texts = SlotTexts(4);
  for (int slot = 0; slot < kStoryTextSlots; ++slot)
    if (IsSharedStorySlot(slot)) texts[size_t(slot)] = firstTexts[size_t(slot)];
  const SlotStory first(CStory::Create(0, SlotGivenOf(firstTexts), false, 5, 0, 5, nullptr));
  const SlotStory second(CStory::Create(1, SlotGivenOf(texts), false, 5, 0, 5, first.get()));
  ExpectSlotTexts(*first, firstTexts);
  ExpectSlotTexts(*second, texts);
  for (int slot = 0; slot < kStoryTextSlots; ++slot) {
    if (!IsGivenSlot(slot)) continue;
    EXPECT_EQ(second->CopyOf(slot) == kStorySharedCopy, IsSharedStorySlot(slot)) << kStoryTextSlotNames[slot];
    EXPECT_EQ(second->TextOf(slot) == first->TextOf(slot), IsSharedStorySlot(slot))
        << kStoryTextSlotNames[slot];
  }
}

// The setters change their slots only: every other text stays, shared
// ones still shared.
TEST(StorySlots, SettersKeepEveryOtherSlot) {
  const std::vector<std::string> firstTexts = SlotTexts(5);
  std::vector<std::string> texts = SlotTexts(6);
  for (int slot = 0; slot < kStoryTextSlots; ++slot)
    if (IsSharedStorySlot(slot)) texts[size_t(slot)] = firstTexts[size_t(slot)];
  const SlotStory first(CStory::Create(0, SlotGivenOf(firstTexts), false, 5, 0, 5, nullptr));
  const SlotStory story(CStory::Create(1, SlotGivenOf(texts), false, 5, 0, 5, first.get()));
  story->SetGuid("a guid set later", true);
  texts[kStoryGuid] = "a guid set later";
  ExpectSlotTexts(*story, texts);
  story->SetEnclosure("http://x/e.mp3", "42", "audio/mpeg");
  texts[kStoryEnclosureUrl] = "http://x/e.mp3";
  texts[kStoryEnclosureLength] = "42";
  texts[kStoryEnclosureType] = "audio/mpeg";
  ExpectSlotTexts(*story, texts);
  story->ComputeKey();
  ExpectSlotTexts(*story, texts);
  EXPECT_STREQ(story->key.c_str(), "a guid set later");
  for (int slot = 0; slot < kStoryTextSlots; ++slot) {
    if (IsSharedStorySlot(slot)) {
      EXPECT_EQ(story->TextOf(slot), first->TextOf(slot)) << kStoryTextSlotNames[slot];
    }
  }
  // A story that shares nothing changes as well.
  first->SetGuid("the first story's guid", false);
  std::vector<std::string> expected = firstTexts;
  expected[kStoryGuid] = "the first story's guid";
  ExpectSlotTexts(*first, expected);
}

// Packed descriptions, a pack of their own or a group's entry, leave every
// other slot as it was.
TEST(StorySlots, PackedStoriesKeepEverySlot) {
  std::string longText;
  while (longText.size() < kPackMinBytes * 4) longText += "A feed's long description, said again and again. ";
  std::vector<std::string> texts = SlotTexts(7);
  texts[kStoryDescription] = longText;
  texts[kStoryRawDescription] = "<p>" + longText + "</p>";
  const SlotStory alone(CStory::Create(0, SlotGivenOf(texts), false, 5, 0, 5, nullptr));
  ASSERT_TRUE(alone->DescriptionsPacked());
  ExpectSlotTexts(*alone, texts);

  CStoryList list;
  list.StartPackingLater();
  std::vector<std::vector<std::string>> added;
  for (int i = 0; i < 12; ++i) {
    std::vector<std::string> story = SlotTexts(8);
    story[kStoryTitle] += " " + std::to_string(i);
    story[kStoryLink] += " " + std::to_string(i);
    story[kStoryGuid] += " " + std::to_string(i);
    story[kStoryDescription] = std::to_string(i) + " " + longText.substr(0, 300);
    story[kStoryRawDescription] = "<b>" + story[kStoryDescription] + "</b>";
    ASSERT_NE(list.AddStory(SlotGivenOf(story), false, 5, 0), nullptr);
    added.push_back(story);
  }
  list.PackWaitingDescriptions();
  ASSERT_EQ(list.Count(), 12);
  for (int i = 0; i < list.Count(); ++i) {
    const CStory& story = *list.At(i);
    EXPECT_TRUE(story.DescriptionsPacked()) << i;
    EXPECT_NE(story.DescriptionGroup(), nullptr) << i;
    ExpectSlotTexts(story, added[size_t(i)]);
    for (int slot = 0; slot < kStoryTextSlots; ++slot) {
      if (!IsSharedStorySlot(slot)) continue;
      EXPECT_EQ(story.CopyOf(slot) == kStorySharedCopy, i > 0) << i << " " << kStoryTextSlotNames[slot];
      EXPECT_EQ(story.TextOf(slot), list.At(0)->TextOf(slot)) << i << " " << kStoryTextSlotNames[slot];
    }
  }
}

}  // namespace
}  // namespace vireloft
