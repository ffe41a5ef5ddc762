// A story of the table with a slot added (story_slot_added.h): the added
// slot is a field as the table's own are, set, shared and kept by every path.
#include <gtest/gtest.h>

#include <string>

#include "app/stories/story.h"

namespace vireloft {
namespace {

static_assert(kStoryTextSlots == kStoryTableTextSlots + 1, "built with one slot added");
static_assert(kStoryFeedContact == kStoryTextSlots - 1, "the added slot comes last");

struct ReleaseAdded {
  void operator()(CStory* story) const { story->Release(); }
};
using AddedStory = std::unique_ptr<CStory, ReleaseAdded>;

// The added slot reads as a field, in a story that shares nothing (every
// slot number is a copy of its own, none the shared mark) and in one that
// shares it.
TEST(StorySlotAdded, TheAddedSlotIsAField) {
  CStoryList list;
  const CStory* first = list.AddStory(
      StoryTexts{.title = "First", .link = "http://x/1", .feedContact = "news@example.org"}, false, 5, 0);
  const CStory* second = list.AddStory(
      StoryTexts{.title = "Second", .link = "http://x/2", .feedContact = "news@example.org"}, false, 5, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(first->feedContact.c_str(), "news@example.org");
  EXPECT_EQ(int(first->feedContact.length), 16);
  EXPECT_EQ(first->CopyOf(kStoryFeedContact), int(kStoryFeedContact));
  EXPECT_EQ(second->feedContact.c_str(), first->feedContact.c_str());
  EXPECT_EQ(second->CopyOf(kStoryFeedContact), kStorySharedCopy);
  // An empty one reads empty.
  const AddedStory none(
      CStory::Create(0, StoryTexts{.title = "T", .link = "http://x/3"}, false, 5, 0, 5, nullptr));
  EXPECT_TRUE(none->feedContact.IsEmpty());
  EXPECT_STREQ(none->feedContact.c_str(), "");
}

// A setter that stores every text again keeps the added one: the lengths
// it does not know are measured for the added slot as for the others.
TEST(StorySlotAdded, SetGuidKeepsTheAddedText) {
  const AddedStory story(
      CStory::Create(0, StoryTexts{.title = "T", .link = "http://x/1", .feedContact = "desk@example.org"},
                     false, 5, 0, 5, nullptr));
  story->SetGuid("guid-0123456789", true);
  EXPECT_STREQ(story->guid.c_str(), "guid-0123456789");
  EXPECT_STREQ(story->feedContact.c_str(), "desk@example.org");
  EXPECT_EQ(int(story->feedContact.length), 16);
}

}  // namespace
}  // namespace vireloft
