/*
 * Checks how a story and a list of stories store, share, sort, search and pack their texts. Most
 * tests build a story twice or read it after each change: through the plain constructor, through
 * CStory::Create or through a list's AddStory, and then compare every text slot, every length and
 * sometimes the address a text is read from. Equal addresses prove sharing, so pointer comparisons
 * here are part of the contract and not shortcuts. The helpers TextsOf, LengthsOf and ExpectTexts
 * read all slots at once, and Words and MarkupItems make repeatable long descriptions. Tests that
 * drop a list while holding a CStoryRef check what keeps shared bytes and group blocks alive.
 */
#include "app/stories/story.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/stories/description_pack.h"
#include "app/stories/feed_parser.h"
#include "shared/base/io/files.h"

namespace vireloft {
namespace {

// Stories live on the heap, with room after them; a test's own story goes
// with its last count.
struct ReleaseStory {
  // std::unique_ptr calls its deleter only for a non-null pointer, so no null test is needed.
  // Release gives back one count and leaves the story to whoever else still holds one, where a
  // plain delete would take it away from them.
  void operator()(CStory* story) const { story->Release(); }
};
using OwnedStory = std::unique_ptr<CStory, ReleaseStory>;

// Uses the plain constructor, which leaves long descriptions unpacked; the tests further down rely
// on that when they compare such a story with one from CStory::Create. The arguments are forwarded
// in the constructor's order: sequence, texts, permalink flag, date, time zone, first-seen time,
// and optionally the story to share feed texts from.
template <typename... Args>
OwnedStory NewStory(Args&&... args) {
  return OwnedStory(new CStory(std::forward<Args>(args)...));
}

// The one description serves as both the cleaned and the raw text, and the one date as both the
// date and the first-seen time. The source name and URL are filled in with fixed values, so a key
// that comes out as expected also shows that these two take no part in it.
OwnedStory MakeStory(const char* title, const char* link, const char* guid, const char* description,
                     int64_t date) {
  return NewStory(0,
                  StoryTexts{.title = title,
                             .link = link,
                             .description = description,
                             .rawDescription = description,
                             .sourceName = "Feed",
                             .guid = guid,
                             .sourceUrl = "http://feed"},
                  false, date, 0, date);
}

// The key is chosen in steps. A guid of at least 12 characters is taken whole. Otherwise a
// 32-digit hex digest of the link is used, or of the title when the link is empty, or of the
// description when both are, and the short guid is appended: 32 digits and an 11-character guid
// make a key of 43. With nothing to digest, the decimal date takes the digest's place, so date
// 1797076800 and guid "short" give "1797076800short".
TEST(StoryKey, GuidOrDigestOfLinkTitleOrDescription) {
  struct Case {
    const char* title;
    const char* link;
    const char* guid;
    const char* description;
    // Reaches the key only in the rows where link, title and description are all empty; the others
    // give 5, which must not show up in the key.
    int64_t date;
    const char* key;
  } cases[] = {
      // A guid of 12 characters is the key by itself.
      {"T", "http://example.org/a", "abcdefghijkl", "D", 5, "abcdefghijkl"},
      // One of 11 characters follows the digest of the link.
      {"T", "http://example.org/a", "abcdefghijk", "D", 5, "6209df8e22630794e94481e14df5d213abcdefghijk"},
      {"T", "http://example.org/a", "", "D", 5, "6209df8e22630794e94481e14df5d213"},
      // A link over one digest block, between short ones: each key starts afresh.
      {"T",
       "http://example.org/long/long/long/long/long/long/long/long/long/long/long/long/long/long/long/long/"
       "long/"
       "long/long/long/a",
       "", "D", 5, "f51751a6a7b363b291471283bffbbe03"},
      {"T", "http://example.org/a", "", "D", 5, "6209df8e22630794e94481e14df5d213"},
      {"Only a title", "", "g", "D", 5, "86c41476ce33bb014e69402f9cfde065g"},
      {"", "", "", "Only a description", 5, "dab60a43d2dd57cbd0aa26b5e5093ea1"},
      {"", "", "short", "", 1797076800, "1797076800short"},
      {nullptr, nullptr, nullptr, nullptr, 0, "0"},
  };
  // The last row passes null for all four texts, so it also checks that null is read as empty text
  // through the whole key computation: the key is then the bare date, "0".
  for (const Case& c : cases) {
    const OwnedStory owned = MakeStory(c.title, c.link, c.guid, c.description, c.date);
    CStory& story = *owned;
    EXPECT_STREQ(story.key.c_str(), c.key) << (c.guid != nullptr ? c.guid : "null");
  }
}

// SetGuid changes the guid and its flag but leaves the key alone, so a story that was already
// filed under its key can still be found by it. An empty guid text is treated as no guid at all:
// the old text stays, and the flag becomes false even though true was passed.
TEST(StoryKey, SetGuidKeepsKeyAndEmptyTextOnlyClearsFlag) {
  const OwnedStory owned = MakeStory("T", "http://example.org/a", "", "D", 5);
  CStory& story = *owned;
  // Copied into a string of its own, because changing a text moves the story's texts to another
  // block and a pointer taken before SetGuid could then point at freed bytes.
  std::string key = story.key.c_str();
  story.SetGuid("a-long-guid-text", true);
  EXPECT_STREQ(story.guid.c_str(), "a-long-guid-text");
  EXPECT_TRUE(story.guidIsPermaLink);
  EXPECT_EQ(story.key.c_str(), key);
  story.SetGuid("", true);
  EXPECT_STREQ(story.guid.c_str(), "a-long-guid-text");
  EXPECT_FALSE(story.guidIsPermaLink);
}

// AddStory answers null when the title or the link is missing and then uses up no sequence number:
// after three refusals the first accepted story still gets 0 and the next one 1. The date given,
// 100 for the first story, also becomes its first-seen time, as AddStory has no separate argument
// for that.
TEST(StoryList, AddStoryNeedsTitleAndLinkAndNumbersInOrder) {
  CStoryList list;
  EXPECT_EQ(list.AddStory(StoryTexts{.link = "http://x/1"}, false, 1, 0), nullptr);
  EXPECT_EQ(list.AddStory(StoryTexts{.title = "T"}, false, 1, 0), nullptr);
  EXPECT_EQ(list.AddStory(StoryTexts{.link = "http://x/1"}, false, 1, 0), nullptr);
  CStory* a = list.AddStory(StoryTexts{.title = "A", .link = "http://x/1"}, false, 100, 60);
  CStory* b = list.AddStory(StoryTexts{.title = "B", .link = "http://x/2"}, false, 200, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(a->sequence, 0);
  EXPECT_EQ(b->sequence, 1);
  EXPECT_EQ(a->firstSeen, 100);
  EXPECT_EQ(a->timeZone, 60);
}

// A story keeps its position in 16 bits and its first-seen time as the
// seen caches keep it, in 32 bits: each keeps the last it holds for a
// larger value and 0 for a smaller one, and a value in range as given,
// through either constructor and through an assignment.
TEST(StoryFields, SequenceAndFirstSeenKeepTheEndsOfTheirRange) {
  // Each row gives an input and what must be kept of it. The limits are 65535 for the sequence and
  // 4294967295 for the first-seen time. A bare narrowing would turn 65536 into 0 and -1 into
  // 65535; here 65536 must become 65535 and -1 must become 0, so that a story past the end never
  // sorts or reads as if it were at the start.
  struct Case {
    int sequence;
    int64_t firstSeen;
    int keptSequence;
    int64_t keptFirstSeen;
  } cases[] = {
      {0, 0, 0, 0},
      {kMaxFeedItems - 1, 1797076800, kMaxFeedItems - 1, 1797076800},
      {65534, 4294967294, 65534, 4294967294},
      {65535, 4294967295, 65535, 4294967295},
      {65536, 4294967296, 65535, 4294967295},
      {1 << 30, int64_t(1) << 40, 65535, 4294967295},
      {-1, -1, 0, 0},
  };
  // One first-seen value is used for the date too. The date is not narrowed, so in the row with 2
  // to the power 40 it must come back whole while the first-seen time beside it stops at its upper
  // limit.
  for (const Case& c : cases) {
    const StoryTexts texts{.title = "T", .link = "http://x/1", .guid = "guid-0123456789"};
    const OwnedStory made = NewStory(c.sequence, texts, false, c.firstSeen, 0, c.firstSeen);
    CStory* created = CStory::Create(c.sequence, texts, false, c.firstSeen, 0, c.firstSeen, nullptr);
    for (const CStory* story : {made.get(), created}) {
      EXPECT_EQ(int(story->sequence), c.keptSequence) << c.sequence;
      EXPECT_EQ(int64_t(story->firstSeen), c.keptFirstSeen) << c.firstSeen;
      EXPECT_EQ(story->date, c.firstSeen) << "the date is kept whole";
    }
    // Create hands back a bare pointer with one count that belongs to the caller, so this story is
    // released by hand, while the other one goes with its OwnedStory.
    created->Release();
    // Assigning to the field must apply the same limits as the constructors. The story already
    // holds the limited value here, so the check proves that an out-of-range assignment does not
    // wrap.
    made->firstSeen = c.firstSeen;
    EXPECT_EQ(int64_t(made->firstSeen), c.keptFirstSeen) << c.firstSeen;
  }
}

// Joins the titles in the list's present order, which lets a sort test with one-letter titles
// state its whole expectation as a short string such as "bcad".
std::string Titles(const CStoryList& list) {
  std::string out;
  for (int i = 0; i < list.Count(); ++i) out += list.At(i)->title.c_str();
  return out;
}

// What a parse notes beside the stories reads as empty until set; taking
// another list's stories takes its channel element and collected text
// (leaving it none) and keeps this list's own charset note and repairs.
TEST(StoryList, ParseNotesReadEmptyUntilSetAndMoveWithTheStories) {
  // On a fresh list every note must be readable without a null check: the element is null, the
  // texts are empty strings and the count of repaired bytes is 0.
  CStoryList list;
  EXPECT_EQ(list.ChannelElement(), nullptr);
  EXPECT_STREQ(list.CollectedText().c_str(), "");
  EXPECT_STREQ(list.CharsetNote().c_str(), "");
  EXPECT_EQ(list.RepairedBytes(), 0);
  // Storing the empty values on a list that has no notes yet must leave it reading just as before,
  // so callers need not test whether there is anything to store.
  list.SetChannelElement(nullptr);
  list.SetRepairedBytes(0);
  list.ClearCharsetNote();
  EXPECT_EQ(list.ChannelElement(), nullptr);
  EXPECT_EQ(list.RepairedBytes(), 0);

  // From here on the list has notes of its own. The repaired bytes and the charset note must
  // survive the move below, while the collected text " mine " must be replaced and not joined with
  // " theirs ".
  list.SetRepairedBytes(7);
  list.CharsetNoteToFill().Set("note");
  list.CollectedTextToFill().Set(" mine ");
  EXPECT_EQ(list.RepairedBytes(), 7);
  EXPECT_STREQ(list.CharsetNote().c_str(), "note");

  CStoryList from;
  from.SetChannelElement(std::make_unique<CXmlNode>("cloud", "", 1, 0));
  from.CollectedTextToFill().Set(" theirs ");
  from.AddStory(StoryTexts{.title = "A", .link = "http://x/1"}, false, 1, 0);
  // Ownership of the channel element passes to this list with the stories, which is why the source
  // must read as null, empty and without stories afterwards. If both lists kept the element it
  // would be freed twice.
  list.TakeStoriesFrom(from);
  ASSERT_NE(list.ChannelElement(), nullptr);
  EXPECT_STREQ(list.ChannelElement()->Name(), "cloud");
  EXPECT_STREQ(list.CollectedText().c_str(), " theirs ");
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.RepairedBytes(), 7);
  EXPECT_STREQ(list.CharsetNote().c_str(), "note");
  EXPECT_EQ(from.ChannelElement(), nullptr);
  EXPECT_STREQ(from.CollectedText().c_str(), "");
  EXPECT_EQ(from.Count(), 0);

  // A list without notes given: this list's element and text go.
  CStoryList empty;
  // Taking from a list without notes replaces this list's element and collected text by nothing.
  // Keeping the old ones would leave notes that describe stories from an earlier parse.
  list.TakeStoriesFrom(empty);
  EXPECT_EQ(list.ChannelElement(), nullptr);
  EXPECT_STREQ(list.CollectedText().c_str(), "");
  // Unlike the same calls at the start of the test, these reset values that were really set, so
  // they show that 0 and ClearCharsetNote do undo an earlier note.
  list.SetRepairedBytes(0);
  list.ClearCharsetNote();
  EXPECT_EQ(list.RepairedBytes(), 0);
  EXPECT_STREQ(list.CharsetNote().c_str(), "");
}

// With first-seen times b 20, c 40, a 10 and d 30, order 1 puts the newest first, "cdba", and
// order 2 the oldest first, "abdc". Orders 5 and 6 give the same result as 1. Orders 3 and 4 go by
// title, up and down. Order 0 is the order in which the stories were added, and a number outside
// the known ones, such as 9, reads as that too.
TEST(StoryList, SortOrders) {
  struct Case {
    int order;
    const char* titles;
  } cases[] = {
      {0, "bcad"}, {1, "cdba"}, {5, "cdba"}, {6, "cdba"}, {2, "abdc"}, {3, "abcd"}, {4, "dcba"}, {9, "bcad"},
  };
  for (const Case& c : cases) {
    CStoryList list;
    // first-seen times: b 20, c 40, a 10, d 30
    list.AddStory(StoryTexts{.title = "b", .link = "http://x/b"}, false, 20, 0);
    list.AddStory(StoryTexts{.title = "c", .link = "http://x/c"}, false, 40, 0);
    list.AddStory(StoryTexts{.title = "a", .link = "http://x/a"}, false, 10, 0);
    list.AddStory(StoryTexts{.title = "d", .link = "http://x/d"}, false, 30, 0);
    // The list remembers its current order and skips a sort that asks for the same one. Starting
    // from another order makes the next call do real work; for order 0 it also shows that document
    // order can be restored after the titles were sorted.
    list.Sort(c.order == 0 ? 3 : 0);  // some other order first
    list.Sort(c.order);
    EXPECT_EQ(Titles(list), c.titles) << c.order;
  }
}

// Sort is skipped when the list is already marked as being in the asked order, even if a
// first-seen time has changed since. Code that changes a sort field on a story in a sorted list
// therefore has to go through another order before the change shows.
TEST(StoryList, SortWithTheSameOrderSortsOnce) {
  CStoryList list;
  list.AddStory(StoryTexts{.title = "b", .link = "http://x/b"}, false, 20, 0);
  list.AddStory(StoryTexts{.title = "a", .link = "http://x/a"}, false, 10, 0);
  list.Sort(1);
  EXPECT_EQ(Titles(list), "ba");
  // Changed behind the array's back: the same order does not sort again.
  list.At(0)->firstSeen = 5;
  // Story b now has 5 and a has 10, so a real sort would give "ab". The result stays "ba" because
  // the order asked for is the one the list already has.
  list.Sort(1);
  EXPECT_EQ(Titles(list), "ba");
  list.Sort(3);
  EXPECT_EQ(Titles(list), "ab");
  // The title sort in between changed the remembered order, so this call sorts for real and puts
  // a, with 10, before b, with 5. The next step raises b to 50 and again sees no change, as the
  // order is once more the same.
  list.Sort(1);
  EXPECT_EQ(Titles(list), "ab");
  list.At(1)->firstSeen = 50;
  list.Sort(1);
  EXPECT_EQ(Titles(list), "ab");
}

// Stories that compare equal under an order keep their document order,
// whatever order an earlier sort left them in: a feed's stories are handed
// to its pages alike at every read.
TEST(StoryList, TiesOfEveryOrderKeepDocumentOrder) {
  // A plain unstable sort could pass with few stories, so eight are used, and an earlier sort puts
  // them in a different order first. A tie has to be settled by document order and not by where
  // the last sort left a story.
  CStoryList list;
  // Titles out of document order; first-seen times all equal.
  for (const char* title : {"m", "c", "x", "a", "q", "e", "z", "b"}) {
    const std::string link = std::string("http://x/") + title;
    list.AddStory(StoryTexts{.title = title, .link = link.c_str()}, false, 100, 0);
  }
  // These four orders go by first-seen time, which is 100 for all the stories, so each comparison
  // is a tie. The title sort leaves "abcemqxz", and each order must bring back "mcxaqezb", the
  // order of adding.
  for (int order : {1, 2, 5, 6}) {
    list.Sort(3);  // sorted by title first
    list.Sort(order);
    EXPECT_EQ(Titles(list), "mcxaqezb") << order;
  }
  // Equal titles too.
  CStoryList same;
  // The expression (i * 5) % 8 gives 0, 5, 2, 7, 4, 1, 6, 3, so all eight first-seen times differ.
  // Sorting newest first then leaves the sequences as 36147250, far from document order, before
  // the title orders meet eight equal titles.
  for (int i = 0; i < 8; ++i) {
    const std::string link = "http://x/" + std::to_string(i);
    same.AddStory(StoryTexts{.title = "same", .link = link.c_str()}, false, 100 + (i * 5) % 8, 0);
  }
  for (int order : {3, 4}) {
    same.Sort(1);  // sorted by first-seen first
    same.Sort(order);
    std::string sequences;
    for (int i = 0; i < same.Count(); ++i) sequences += std::to_string(same.At(i)->sequence);
    EXPECT_EQ(sequences, "01234567") << order;
  }
}

// An accented title starts with byte 0xC3, which is 195 unsigned but -61 as a signed char.
// Compared unsigned it comes after "zoo", whose first byte is 122; compared signed it would come
// first, and the order would depend on how the platform treats char.
TEST(StoryList, TitlesCompareAsUnsignedBytes) {
  CStoryList list;
  list.AddStory(StoryTexts{.title = "\xC3\xA9t\xC3\xA9", .link = "http://x/1"}, false, 1, 0);
  list.AddStory(StoryTexts{.title = "zoo", .link = "http://x/2"}, false, 1, 0);
  list.Sort(3);
  EXPECT_STREQ(list.At(0)->title.c_str(), "zoo");
}

// MatchesText looks for the text as a whole word, bounded by separators on both sides, and
// ContainsText for the bytes anywhere. With the flag true the case must match as given; with false
// it does not matter. When there is no text to test against, both answer true, so that a story
// list is not ruled out without evidence.
TEST(StoryList, MatchesTextAndContainsText) {
  CStoryList list;
  EXPECT_TRUE(list.MatchesText("anything", true));  // collection off
  EXPECT_TRUE(list.ContainsText("anything", true));
  list.collectText = true;
  EXPECT_TRUE(list.MatchesText("anything", true));  // nothing collected
  // The text starts and ends with a blank, so its first and last words are bounded like the
  // others. "app" is contained but is no word because "l" follows; "caf" is no word because the
  // next byte, 0xC3, belongs to a letter; "plum" is one because the byte 0x92 counts as a
  // separator.
  list.CollectedTextToFill().Set(" apple pie (rhubarb)\tplum\x92s caf\xC3\xA9 tart/crumble Mixed ");
  struct Case {
    const char* text;
    bool flag;
    bool word;
    bool contains;
  } cases[] = {
      {"apple", true, true, true},   {"app", true, false, true},       {"rhubarb", true, true, true},
      {"plum", true, true, true},    {"tart", true, true, true},       {"crumble", true, true, true},
      {"mixed", true, false, false}, {"mixed", false, true, true},     {"Apple", true, false, false},
      {"Apple", false, true, true},  {"pie (rhub", true, false, true}, {"caf\xC3\xA9", true, true, true},
      {"caf", true, false, true},    {"pear", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.MatchesText(c.text, c.flag), c.word) << c.text << " " << c.flag;
    EXPECT_EQ(list.ContainsText(c.text, c.flag), c.contains) << c.text << " " << c.flag;
  }
}

TEST(StoryList, MatchesTextSeparators) {
  CStoryList list;
  list.collectText = true;
  // Every separator byte bounds a word; a hyphen or underscore does not.
  const std::string separators = " \r\n\t\x92\xA3\x80\xAC.?!\"'`$;:,%^*+=@~#/|\\(){}[]";
  // Each separator stands on both sides of the word, as in "x.word.y", with a letter outside it. A
  // match therefore depends on that one byte and not on the start or end of the text.
  for (char c : separators) {
    list.CollectedTextToFill().Set((std::string("x") + c + "word" + c + "y").c_str());
    // The cast makes a failure print the byte as 146 for 0x92, where a signed char would print as
    // -110.
    EXPECT_TRUE(list.MatchesText("word", true)) << int(static_cast<unsigned char>(c));
  }
  // These bytes join the word to its neighbours. "x-word-y" holds no word "word", and neither do
  // digits, letters or the lone byte 0xE9 in place of the hyphen. A change to the separator table
  // that adds one of them fails here.
  for (char c : std::string("-_&<>0a\xE9")) {
    list.CollectedTextToFill().Set((std::string("x") + c + "word" + c + "y").c_str());
    EXPECT_FALSE(list.MatchesText("word", true)) << int(static_cast<unsigned char>(c));
  }
}

// Every text of a story as its fields read it (the descriptions as
// Description and RawDescription read them), one a slot.
#define STORY_TEST_TEXT_false(Name, field) story.field.c_str(),
// The slot list calls the macro it is given once for each text slot, with true or false in its
// packable argument. Pasting that word onto the name picks one of two forms: an ordinary slot is
// read from the story's field, while a description goes through CStoryTextRead, since its bytes
// may have to be unpacked first.
#define STORY_TEST_TEXT_true(Name, field) CStoryTextRead(story, kStory##Name).c_str(),
#define STORY_TEST_TEXT(Name, field, bytes, shared, packable, from) STORY_TEST_TEXT_##packable(Name, field)
// The result follows the order of the slot list, so index kStoryTitle holds the title and so on.
// The temporary CStoryTextRead objects live until the return expression ends, by which time each
// text has been copied into its string.
std::vector<std::string> TextsOf(const CStory& story) { return {VIRELOFT_STORY_TEXT_SLOTS(STORY_TEST_TEXT)}; }
#undef STORY_TEST_TEXT
#undef STORY_TEST_TEXT_true
#undef STORY_TEST_TEXT_false

#define STORY_TEST_LENGTH_false(Name, field) int(story.field.length),
#define STORY_TEST_LENGTH_true(Name, field) CStoryTextRead(story, kStory##Name).length,
#define STORY_TEST_LENGTH(Name, field, bytes, shared, packable, from) \
  STORY_TEST_LENGTH_##packable(Name, field)
// Takes the lengths the story reports and does not count the bytes again. That makes a wrong
// stored length visible even where the text itself reads right.
std::vector<int> LengthsOf(const CStory& story) { return {VIRELOFT_STORY_TEXT_SLOTS(STORY_TEST_LENGTH)}; }
#undef STORY_TEST_LENGTH
#undef STORY_TEST_LENGTH_true
#undef STORY_TEST_LENGTH_false

// Checks each slot's bytes and its reported length together, since a text can read right up to its
// NUL while its length is wrong. The ASSERT on the sizes leaves only this helper when it fails, so
// it guards the indexing below it but does not stop the calling test.
void ExpectTexts(const CStory& story, const std::vector<std::string>& expected) {
  const std::vector<std::string> texts = TextsOf(story);
  const std::vector<int> lengths = LengthsOf(story);
  ASSERT_EQ(texts.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(texts[i], expected[i]) << "slot " << i;
    EXPECT_EQ(lengths[i], int(expected[i].size())) << "slot " << i;
  }
}

// The texts, slot by slot, of the sample story the tests below make (the
// others empty).
std::vector<std::string> SampleTexts() {
  // Slots not set below stay empty, the three enclosure slots among them. The key equals the guid
  // because that guid has 15 characters, above the 12 from which a guid is used as the key by
  // itself.
  std::vector<std::string> texts(kStoryTextSlots);
  texts[kStoryTitle] = "Title";
  texts[kStoryLink] = "http://x/1";
  texts[kStoryDescription] = "Desc";
  texts[kStoryRawDescription] = "<b>Desc</b>";
  texts[kStorySourceName] = "Source";
  texts[kStoryGuid] = "guid-0123456789";
  texts[kStoryKey] = "guid-0123456789";
  texts[kStorySourceUrl] = "http://src";
  texts[kStoryImageUrl] = "http://img";
  texts[kStoryFeedImageUrl] = "http://feedimg";
  texts[kStoryFeedNote] = "Note";
  texts[kStoryCategory] = "Cat";
  return texts;
}

static_assert(!std::is_copy_constructible_v<CStory>, "a story is shared by count, never copied");

TEST(StoryTexts, EveryTextReadsBackAsSetAndEachChangeKeepsTheOthers) {
  const OwnedStory storyOwned = NewStory(3,
                                         StoryTexts{.title = "Title",
                                                    .link = "http://x/1",
                                                    .description = "Desc",
                                                    .rawDescription = "<b>Desc</b>",
                                                    .sourceName = "Source",
                                                    .guid = "guid-0123456789",
                                                    .sourceUrl = "http://src",
                                                    .imageUrl = "http://img",
                                                    .feedImageUrl = "http://feedimg",
                                                    .feedNote = "Note",
                                                    .category = "Cat"},
                                         true, 100, 60, 90);
  // Each step below changes one thing and then checks every slot, because a change rebuilds the
  // storage of all the texts. An offset that was not carried over would show up in a slot the step
  // never touched.
  CStory& story = *storyOwned;
  std::vector<std::string> expected = SampleTexts();
  ExpectTexts(story, expected);
  EXPECT_EQ(story.sequence, 3);
  EXPECT_EQ(story.date, 100);
  EXPECT_EQ(story.firstSeen, 90);
  EXPECT_EQ(story.timeZone, 60);
  EXPECT_TRUE(story.guidIsPermaLink);

  story.SetEnclosure("http://x/e.mp3", "42", "audio/mpeg");
  expected[kStoryEnclosureUrl] = "http://x/e.mp3";
  expected[kStoryEnclosureLength] = "42";
  expected[kStoryEnclosureType] = "audio/mpeg";
  ExpectTexts(story, expected);

  // The key slot is left as it was in the expected texts: a new guid does not change the key until
  // ComputeKey is called.
  story.SetGuid("another-guid", false);
  expected[kStoryGuid] = "another-guid";
  ExpectTexts(story, expected);
  EXPECT_FALSE(story.guidIsPermaLink);

  // "another-guid" has exactly 12 characters, the shortest guid that is used as the key by itself,
  // so no digest is needed for the expected value.
  story.ComputeKey();
  expected[kStoryKey] = "another-guid";
  ExpectTexts(story, expected);

  // Null for all three parts removes the enclosure, unlike SetGuid, where an empty text leaves the
  // old one in place.
  story.SetEnclosure(nullptr, nullptr, nullptr);
  expected[kStoryEnclosureUrl] = expected[kStoryEnclosureLength] = expected[kStoryEnclosureType] = "";
  ExpectTexts(story, expected);
  EXPECT_TRUE(story.enclosureUrl.IsEmpty());
}

// A list's story holds its texts, its enclosure's too, in the bytes
// allocated right after it; a text changed later moves every text into a
// heap block, and each later change into a new one.
TEST(StoryTexts, AListsStoryKeepsItsTextsBesideItUntilOneChanges) {
  CStoryList list;
  list.AddStory(StoryTexts{.title = "First",
                           .link = "http://x/0",
                           .sourceName = "Source",
                           .sourceUrl = "http://src",
                           .imageUrl = "http://img",
                           .feedImageUrl = "http://feedimg",
                           .feedNote = "Note",
                           .category = "Cat"},
                false, 100, 0);
  CStory* story = list.AddStory(StoryTexts{.title = "Title",
                                           .link = "http://x/1",
                                           .description = "Desc",
                                           .rawDescription = "<b>Desc</b>",
                                           .sourceName = "Source",
                                           .guid = "guid-0123456789",
                                           .sourceUrl = "http://src",
                                           .enclosureUrl = "http://x/e.mp3",
                                           .enclosureLength = "42",
                                           .enclosureType = "audio/mpeg",
                                           .imageUrl = "http://img",
                                           .feedImageUrl = "http://feedimg",
                                           .feedNote = "Note",
                                           .category = "Cat"},
                                true, 100, 60);
  ASSERT_NE(story, nullptr);
  std::vector<std::string> expected = SampleTexts();
  expected[kStoryEnclosureUrl] = "http://x/e.mp3";
  expected[kStoryEnclosureLength] = "42";
  expected[kStoryEnclosureType] = "audio/mpeg";
  ExpectTexts(*story, expected);
  // Pointer arithmetic on the story gives the first byte after the object, where the list's
  // allocation has room for the texts. It holds as long as the story has not been changed.
  const char* beside = reinterpret_cast<const char*>(story + 1);
  EXPECT_EQ(story->title.c_str(), beside);
  // The own texts lie in slot order (the feed's are shared, the key is the
  // guid's copy): the enclosure's follow the guid.
  size_t offset = 0;
  // Each text takes its length and one byte for the NUL: 6 + 11 + 5 + 12 + 16 puts the enclosure's
  // URL at offset 50. The source name is left out because it is read from the first story, and the
  // key because it shares the guid's bytes.
  for (const char* text : {"Title", "http://x/1", "Desc", "<b>Desc</b>", "guid-0123456789"})
    offset += std::strlen(text) + 1;
  EXPECT_EQ(story->enclosureUrl.c_str(), beside + offset);
  EXPECT_EQ(story->sourceName.c_str(), list.At(0)->sourceName.c_str());  // shared from the first story

  story->SetEnclosure("http://x/other.mp3", "7", "audio/ogg");
  expected[kStoryEnclosureUrl] = "http://x/other.mp3";
  expected[kStoryEnclosureLength] = "7";
  expected[kStoryEnclosureType] = "audio/ogg";
  ExpectTexts(*story, expected);
  // One changed text moves all of this story's own texts, so the title no longer lies right after
  // the object, though its bytes are the same. Pointers from c_str taken before a change must not
  // be used after it. The source name stays where it was, in the first story.
  const char* moved = story->title.c_str();
  EXPECT_NE(moved, beside);
  EXPECT_EQ(story->sourceName.c_str(), list.At(0)->sourceName.c_str());

  story->SetGuid("another-guid", false);
  expected[kStoryGuid] = "another-guid";
  ExpectTexts(*story, expected);
  story->ComputeKey();
  expected[kStoryKey] = "another-guid";
  ExpectTexts(*story, expected);
  story->SetEnclosure(nullptr, nullptr, nullptr);
  expected[kStoryEnclosureUrl] = expected[kStoryEnclosureLength] = expected[kStoryEnclosureType] = "";
  ExpectTexts(*story, expected);
  EXPECT_EQ(story->sequence, 1);
  EXPECT_EQ(story->firstSeen, 100);
  EXPECT_EQ(story->timeZone, 60);
  EXPECT_TRUE(story->guidIsPermaLink == false);
}

TEST(StoryTexts, AFeedsTextsAreKeptOnceByTheFirstStoryAndOutliveTheList) {
  auto list = std::make_unique<CStoryList>();
  // The link is built in a temporary string that is gone when this statement ends, so the story
  // has to copy its texts while it is made. Every story gets the same feed texts by content;
  // whether they also end up at the same address is what the test looks at.
  auto add = [&](const char* title, const char* source) {
    return list->AddStory(StoryTexts{.title = title,
                                     .link = (std::string("http://x/") + title).c_str(),
                                     .description = "D",
                                     .rawDescription = "D",
                                     .sourceName = source,
                                     .sourceUrl = "http://feed.example/rss",
                                     .imageUrl = "http://img",
                                     .feedImageUrl = "http://feedimg",
                                     .feedNote = "Note",
                                     .category = "Cat"},
                          false, 5, 0);
  };
  CStory* first = add("a", "Feed");
  CStory* second = add("b", "Feed");
  CStory* third = add("c", "Other source");
  CStory* fourth = add("d", "Feed");
  ASSERT_TRUE(first != nullptr && second != nullptr && third != nullptr && fourth != nullptr);
  // Read from the first story, also after a story with a source of its own.
  for (const CStory* story : {second, third, fourth}) {
    EXPECT_EQ(story->sourceUrl.c_str(), first->sourceUrl.c_str());
    EXPECT_EQ(story->imageUrl.c_str(), first->imageUrl.c_str());
    EXPECT_EQ(story->feedImageUrl.c_str(), first->feedImageUrl.c_str());
    EXPECT_EQ(story->feedNote.c_str(), first->feedNote.c_str());
    EXPECT_EQ(story->category.c_str(), first->category.c_str());
    EXPECT_NE(story->title.c_str(), first->title.c_str());
    EXPECT_NE(story->Description().c_str(), first->Description().c_str());  // not a feed text
  }
  // The third story had a source name of its own, and yet the fourth reads the first story's
  // again. Sharing is decided text by text against the first story, and not against the one added
  // just before.
  EXPECT_EQ(fourth->sourceName.c_str(), first->sourceName.c_str());
  EXPECT_STREQ(third->sourceName.c_str(), "Other source");
  EXPECT_EQ(third->sourceName.length, 12);
  // A story changed after it was made keeps reading the feed's texts.
  second->SetEnclosure("http://x/e", "1", "audio/mpeg");
  // The change gave this story a new block for its own texts, but the feed's texts are still read
  // from the first story and need no copy.
  EXPECT_STREQ(second->sourceUrl.c_str(), "http://feed.example/rss");
  EXPECT_STREQ(second->sourceName.c_str(), "Feed");
  EXPECT_STREQ(second->enclosureUrl.c_str(), "http://x/e");
  // The list goes (the first story with it): a page's story still reads them.
  CStoryRef kept = list->Share(3);
  // Only the last story is still held, while the feed's texts it reads lie with the first one. A
  // story that shares must therefore keep the one it shares from alive after the list has let go
  // of it, or the reads below would touch freed memory.
  list.reset();
  EXPECT_STREQ(kept->sourceName.c_str(), "Feed");
  EXPECT_STREQ(kept->sourceUrl.c_str(), "http://feed.example/rss");
  EXPECT_STREQ(kept->category.c_str(), "Cat");
  EXPECT_STREQ(kept->title.c_str(), "d");
}

TEST(StoryTexts, AStorySharesOnlyWhatItHoldsItself) {
  const OwnedStory firstOwned = NewStory(
      0, StoryTexts{.title = "T", .link = "http://x/1", .sourceName = "Feed", .sourceUrl = "http://feed"},
      false, 5, 0, 5);
  // The first story is made with nothing to share from, so it holds copies of its own and can lend
  // them to the second, which must read the same address.
  CStory& first = *firstOwned;
  const OwnedStory secondOwned = NewStory(
      1, StoryTexts{.title = "U", .link = "http://x/2", .sourceName = "Feed", .sourceUrl = "http://feed"},
      false, 5, 0, 5, &first);
  CStory& second = *secondOwned;
  EXPECT_EQ(second.sourceName.c_str(), first.sourceName.c_str());
  // No story shares from one that shares itself: the texts are its own then.
  const OwnedStory thirdOwned = NewStory(
      2, StoryTexts{.title = "V", .link = "http://x/3", .sourceName = "Feed", .sourceUrl = "http://feed"},
      false, 5, 0, 5, &second);
  // The third story was offered the second as its source, but the second only borrows its source
  // name and URL. The third then stores its own copies. Sharing stays one step deep, so a story's
  // texts are found without following a chain from story to story.
  CStory& third = *thirdOwned;
  EXPECT_NE(third.sourceName.c_str(), first.sourceName.c_str());
  EXPECT_STREQ(third.sourceName.c_str(), "Feed");
  EXPECT_STREQ(third.sourceUrl.c_str(), "http://feed");
}

TEST(StoryTexts, NullAndEmptyTextsReadAsEmptyStrings) {
  const OwnedStory nullsOwned = NewStory(0, StoryTexts{}, false, 0, 0, 0);
  const CStory& nulls = *nullsOwned;
  const OwnedStory emptiesOwned = NewStory(0, StoryTexts{}, false, 0, 0, 0);
  const CStory& empties = *emptiesOwned;
  for (const CStory* story : {&nulls, &empties}) {
    // Texts that were not given must read as empty strings with length 0 and a usable pointer, so
    // callers can pass c_str on without a null check. The key is the exception: with no guid,
    // link, title or description it is the date, here "0".
    std::vector<std::string> expected(kStoryTextSlots, "");
    expected[kStoryKey] = "0";  // the date when nothing else keys the story
    ExpectTexts(*story, expected);
    EXPECT_TRUE(story->title.IsEmpty());
    EXPECT_FALSE(story->key.IsEmpty());
    EXPECT_NE(story->category.c_str(), nullptr);
  }
}

TEST(StoryTexts, LongTextsKeepEveryByte) {
  // Every non-NUL byte value, long enough that offsets pass 16 bits.
  std::string longText;
  while (longText.size() < 300000) longText += char(1 + longText.size() % 255);
  // Same length as the first text and different in one byte at the middle, position 150000. A
  // search for equal texts that compared only lengths, or only the beginnings, would store the two
  // as one, and the description would read back as the link.
  std::string other = longText;
  other[other.size() / 2] = 'x';
  const OwnedStory storyOwned = NewStory(0,
                                         StoryTexts{.title = "T",
                                                    .link = longText.c_str(),
                                                    .description = other.c_str(),
                                                    .rawDescription = longText.c_str(),
                                                    .category = other.c_str()},
                                         false, 5, 0, 5);
  CStory& story = *storyOwned;
  EXPECT_EQ(std::string(story.link.c_str()), longText);
  EXPECT_EQ(std::string(story.Description().c_str()), other);
  EXPECT_EQ(std::string(story.RawDescription().c_str()), longText);
  EXPECT_EQ(std::string(story.category.c_str()), other);
  EXPECT_EQ(story.link.length, int(longText.size()));
  // The change copies all these texts into a new block, so every offset beyond 65535 has to be
  // worked out again. The description and title are checked after it for that reason.
  story.SetEnclosure(longText.c_str(), "1", other.c_str());
  EXPECT_EQ(std::string(story.enclosureUrl.c_str()), longText);
  EXPECT_EQ(std::string(story.enclosureType.c_str()), other);
  EXPECT_EQ(std::string(story.Description().c_str()), other);
  EXPECT_STREQ(story.title.c_str(), "T");
}

// A length field holds two bytes, or one for a short slot (source name,
// key, enclosure length and type, feed note, category): texts at and past
// either limit are measured where they lie, in the room, in a later heap
// block, as an equal text's copy and as a feed text shared from another story, and the texts
// after them are found.
TEST(StoryTexts, LengthsAroundEachFieldsLimitReadRight) {
  // Repeats 23 characters from the given first one. Texts of the same size made from 'A', 'a', '0'
  // and 'G' differ, so none is stored as a copy of another by accident, and a read that starts at
  // a wrong offset gives visibly wrong bytes.
  auto textOf = [](size_t size, char first) {
    std::string text(size, 'a');
    for (size_t i = 0; i < size; ++i) text[i] = char(first + i % 23);
    return text;
  };
  // The sizes lie around 255, the most a one-byte length can hold, and around 65535, the most two
  // bytes can. The description is one byte longer than the rest, so each round also has texts on
  // both sides of a size: at 254 it has 255 bytes.
  for (const size_t size : {size_t(253), size_t(254), size_t(255), size_t(256), size_t(65533), size_t(65534),
                            size_t(65535), size_t(65536), size_t(70000)}) {
    SCOPED_TRACE(size);
    const std::string longTitle = textOf(size, 'A');
    const std::string longDescription = textOf(size + 1, 'a');
    const std::string longSource = textOf(size, '0');
    // A guid this long is the key itself.
    const std::string longGuid = textOf(size, 'G');
    CStoryList list;
    CStory* first = list.AddStory(StoryTexts{.title = longTitle.c_str(),
                                             .link = "http://x/1",
                                             .description = longDescription.c_str(),
                                             .rawDescription = longDescription.c_str(),
                                             .sourceName = longSource.c_str(),
                                             .sourceUrl = "http://src",
                                             .feedNote = longDescription.c_str(),
                                             .category = longTitle.c_str()},
                                  false, 5, 0);
    CStory* second = list.AddStory(StoryTexts{.title = "T2",
                                              .link = "http://x/2",
                                              .description = "D2",
                                              .rawDescription = longTitle.c_str(),
                                              .sourceName = longSource.c_str(),
                                              .guid = longGuid.c_str(),
                                              .sourceUrl = "http://src",
                                              .feedNote = longDescription.c_str(),
                                              .category = longTitle.c_str()},
                                   false, 5, 0);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    // The first story has no guid, so its key is a digest of its link. It is read from the story
    // and used as the expected value, which checks that the long texts around it and the later
    // change leave it intact.
    const std::string key1 = first->key.c_str();
    std::vector<std::string> one(kStoryTextSlots);
    one[kStoryTitle] = longTitle;
    one[kStoryLink] = "http://x/1";
    one[kStoryDescription] = one[kStoryRawDescription] = longDescription;
    one[kStorySourceName] = longSource;
    one[kStoryKey] = key1;
    one[kStorySourceUrl] = "http://src";
    one[kStoryFeedNote] = longDescription;
    one[kStoryCategory] = longTitle;
    // Starts from the first story's texts, as both stories give the same feed texts, and replaces
    // what is the second one's own. The addresses compared below show that long feed texts are
    // shared too and not only equal.
    std::vector<std::string> two = one;
    two[kStoryTitle] = "T2";
    two[kStoryLink] = "http://x/2";
    two[kStoryDescription] = "D2";
    two[kStoryRawDescription] = longTitle;
    two[kStoryGuid] = two[kStoryKey] = longGuid;
    ExpectTexts(*first, one);
    ExpectTexts(*second, two);
    EXPECT_EQ(second->sourceName.c_str(), first->sourceName.c_str());
    EXPECT_EQ(second->feedNote.c_str(), first->feedNote.c_str());
    // Texts changed later go to a heap block of their own.
    first->SetEnclosure(longSource.c_str(), "12", longTitle.c_str());
    // The long text goes into the enclosure length, one of the slots with a one-byte length, and
    // the type after it must still be found. The first story does the same with its type.
    second->SetEnclosure("http://x/e", longDescription.c_str(), "audio/mpeg");
    one[kStoryEnclosureUrl] = longSource;
    one[kStoryEnclosureLength] = "12";
    one[kStoryEnclosureType] = longTitle;
    two[kStoryEnclosureUrl] = "http://x/e";
    two[kStoryEnclosureLength] = longDescription;
    two[kStoryEnclosureType] = "audio/mpeg";
    ExpectTexts(*first, one);
    ExpectTexts(*second, two);
  }
}

// Lengths the maker knows give the story counted texts would: every text,
// every length and the key (a digest of the link, title or description).
TEST(StoryTexts, KnownLengthsMakeTheStoryCountedLengthsMake) {
  const std::string longText(70000, 'L');
  struct Case {
    const char* title;
    const char* link;
    const char* guid;
    const char* description;
    const char* rawDescription;
    const char* sourceName;
  } cases[] = {
      {"Title", "http://x/1", "", "Desc", "<b>Desc</b>", "Source"},
      {"Title", "http://x/1", "guid-longer-than-a-key-suffix", "Desc", "Desc", "Source"},
      {"Title only keys it", "", "g", "Desc", "Desc", ""},
      {"", "", "short", "The description keys it", "<p>The description keys it</p>", "Feed"},
      {longText.c_str(), "", "", longText.c_str(), longText.c_str(), longText.c_str()},
      {"Same", "http://x/2", "", "Same", "Same", "Same"},
      {"", "", "", "", nullptr, ""},
  };
  // Null counts as length 0, like an empty text. A maker that passes known lengths must give 0 for
  // a null text, since the story will not look at the bytes to correct it.
  auto lengthOf = [](const char* text) { return text != nullptr ? int(std::strlen(text)) : 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    int known[kStoryTextSlots];
    // Slots that are not filled in below, such as the category, keep the mark that tells the story
    // to count for itself. Known and counted lengths are thus mixed in one story, which must come
    // out the same as one where all are counted.
    std::fill(std::begin(known), std::end(known), CStory::kUnknownLength);
    known[kStoryTitle] = lengthOf(c.title);
    known[kStoryLink] = lengthOf(c.link);
    known[kStoryGuid] = lengthOf(c.guid);
    known[kStoryDescription] = lengthOf(c.description);
    known[kStoryRawDescription] = lengthOf(c.rawDescription);
    known[kStorySourceName] = lengthOf(c.sourceName);
    known[kStorySourceUrl] = lengthOf("http://src");
    known[kStoryImageUrl] = lengthOf("http://img");
    // Each row runs without and with a story to share from. The source name is the row's own, so
    // with sharing the given length is also used when the text is compared with the other story's
    // copy.
    for (const bool sharing : {false, true}) {
      CStory* first = sharing ? CStory::Create(0,
                                               StoryTexts{.title = "T",
                                                          .link = "http://x/0",
                                                          .sourceName = c.sourceName,
                                                          .sourceUrl = "http://src",
                                                          .category = "Cat"},
                                               false, 5, 0, 5, nullptr)
                              : nullptr;
      CStory* counted = CStory::Create(1,
                                       StoryTexts{.title = c.title,
                                                  .link = c.link,
                                                  .description = c.description,
                                                  .rawDescription = c.rawDescription,
                                                  .sourceName = c.sourceName,
                                                  .guid = c.guid,
                                                  .sourceUrl = "http://src",
                                                  .imageUrl = "http://img",
                                                  .category = "Cat"},
                                       false, 5, 0, 5, first);
      CStory* measured = CStory::Create(1,
                                        StoryTexts{.title = c.title,
                                                   .link = c.link,
                                                   .description = c.description,
                                                   .rawDescription = c.rawDescription,
                                                   .sourceName = c.sourceName,
                                                   .guid = c.guid,
                                                   .sourceUrl = "http://src",
                                                   .imageUrl = "http://img",
                                                   .category = "Cat"},
                                        false, 5, 0, 5, first, known);
      // Two stories made from the same arguments are compared with each other, keys included, as
      // the key is one of the slots. A wrong length passed on to the digest would show as a
      // different key.
      EXPECT_EQ(TextsOf(*measured), TextsOf(*counted));
      EXPECT_EQ(LengthsOf(*measured), LengthsOf(*counted));
      counted->Release();
      measured->Release();
      if (first != nullptr) first->Release();
    }
  }
  // The list passes them on alike.
  CStoryList list;
  // Now through AddStory, which takes the same table as its last argument. Giving lengths must not
  // weaken its rule that a story needs a link: the first call is refused, and the second, with the
  // link added, succeeds.
  int known[kStoryTextSlots];
  std::fill(std::begin(known), std::end(known), CStory::kUnknownLength);
  known[kStoryTitle] = 5;
  known[kStoryDescription] = 4;
  CStory* story = list.AddStory(StoryTexts{.title = "Title", .description = "Desc", .rawDescription = "Desc"},
                                false, 5, 0, known);
  EXPECT_EQ(story, nullptr);  // no link: no story
  story = list.AddStory(
      StoryTexts{.title = "Title", .link = "http://x/1", .description = "Desc", .rawDescription = "Desc"},
      false, 5, 0, known);
  ASSERT_NE(story, nullptr);
  // MakeStory builds the same title and link without known lengths, so its key is the digest
  // counted lengths give. The temporary story lives until the end of this statement, long enough
  // for its key to be read.
  EXPECT_STREQ(story->key.c_str(), MakeStory("Title", "http://x/1", "", "Desc", 5)->key.c_str());
  EXPECT_EQ(story->title.length, 5);
  EXPECT_EQ(story->Description().length, 4);
}

TEST(StoryTexts, EqualTextsAreStoredOnceAndStillReadApart) {
  // A plain description is its own raw form, a long guid its key.
  const OwnedStory storyOwned = NewStory(0,
                                         StoryTexts{.title = "Same",
                                                    .link = "http://x.org/1",
                                                    .description = "Same",
                                                    .rawDescription = "Same",
                                                    .sourceName = "Same text",
                                                    .guid = "http://x.org/1",
                                                    .category = "Same t"},
                                         false, 5, 0, 5);
  // The description, the raw description and the title are equal, so all three must read one
  // address. The guid of 14 characters is its own key and equals the link, so these three share
  // one copy as well.
  CStory& story = *storyOwned;
  EXPECT_EQ(story.Description().c_str(), story.title.c_str());
  EXPECT_EQ(story.RawDescription().c_str(), story.title.c_str());
  EXPECT_EQ(story.key.c_str(), story.guid.c_str());
  EXPECT_EQ(story.guid.c_str(), story.link.c_str());
  // A prefix of a stored text is a text of its own.
  EXPECT_STREQ(story.sourceName.c_str(), "Same text");
  // "Same t" begins like "Same text" and "Same" begins like both. If a text were matched by its
  // beginning alone, the wrong length or the wrong NUL would show up here.
  EXPECT_STREQ(story.category.c_str(), "Same t");
  // Changing one of the shared texts leaves the others.
  story.SetGuid("g-0123456789ab", true);
  // Before the change the guid, key and link were one copy. The new guid must get bytes of its
  // own, while the key and the link still read the old text.
  EXPECT_STREQ(story.guid.c_str(), "g-0123456789ab");
  EXPECT_STREQ(story.key.c_str(), "http://x.org/1");
  EXPECT_STREQ(story.link.c_str(), "http://x.org/1");
  EXPECT_STREQ(story.Description().c_str(), "Same");
}

// Where each text of a story is read from: -2 for an empty text, -1 for the
// copy of the story it shares from, else the first slot reading the same bytes.
std::vector<int> SharingOf(const CStory& story, const CStory* shareFrom) {
  std::vector<int> sharing;
  for (int slot = 0; slot < kStoryTextSlots; ++slot) {
    const char* place = story.TextOf(slot);
    int same = slot;
    // Empty slots are marked before any address is compared, so it does not matter where an empty
    // text points or whether several point to the same place.
    if (story.LengthOf(slot) == 0) {
      same = -2;
    } else if (shareFrom != nullptr && place == shareFrom->TextOf(slot)) {
      same = -1;
    } else {
      // Works with addresses and not contents: with title, description and raw description stored
      // once, each of the later two gives the title's slot. Equal texts that were stored twice
      // give different slots, which is what the comparison with PlannedSharing would bring to
      // light.
      for (int before = 0; before < slot; ++before) {
        if (story.TextOf(before) == place) {
          same = before;
          break;
        }
      }
    }
    sharing.push_back(same);
  }
  return sharing;
}

// The sharing SharingOf should find for texts: a feed text equal to the
// one of the story shared from is read from it, another text from the first earlier slot of
// equal text that holds a copy of its own.
std::vector<int> PlannedSharing(const std::vector<std::string>& texts, const CStory* shareFrom) {
  // Only these six slots may be read from another story. A title or guid equal to the other
  // story's still gets a copy here, as it belongs to the item and not to the feed.
  const std::vector<int> feedSlots = {kStorySourceName,   kStorySourceUrl, kStoryImageUrl,
                                      kStoryFeedImageUrl, kStoryFeedNote,  kStoryCategory};
  std::vector<int> sharing;
  for (int slot = 0; slot < kStoryTextSlots; ++slot) {
    const std::string& text = texts[size_t(slot)];
    int same = slot;
    if (text.empty()) {
      same = -2;
    } else if (shareFrom != nullptr && std::count(feedSlots.begin(), feedSlots.end(), slot) > 0 &&
               text == shareFrom->TextOf(slot)) {
      same = -1;
    } else {
      for (int before = 0; before < slot; ++before) {
        // The earlier slot must hold its own copy, which is so when its entry is its own index. If
        // an earlier slot with "abc" is read from the other story, its entry is -1, and a later
        // "abc" that cannot be shared the same way keeps its own index instead of leaning on
        // borrowed bytes.
        if (sharing[size_t(before)] == before && texts[size_t(before)] == text) {
          same = before;
          break;
        }
      }
    }
    sharing.push_back(same);
  }
  return sharing;
}

// A story made with its texts beside it, from lengths given or counted,
// reads as one whose texts are stored as they are changed: every text,
// length, key and shared copy, with and without a story to share from; and again after
// its enclosure changes. The texts are drawn from a pool with equal texts,
// texts of equal length, lengths 64 apart and long texts.
TEST(StoryTexts, AStoryMadeBesideItsTextsReadsAsOneStoredTextByText) {
  const std::vector<std::string> pool = {"",
                                         "a",
                                         "b",
                                         "abc",
                                         "abd",
                                         std::string(5, 'x'),
                                         std::string(69, 'x'),
                                         std::string(69, 'y'),
                                         std::string(133, 'x'),
                                         "guid-0123456789",
                                         "http://x/1",
                                         "http://x/2",
                                         std::string(65535, 'L'),
                                         std::string(65599, 'L')};
  // Each pick is a text of the pool or null (the last index).
  std::mt19937 random(20261214);
  // The generator starts from a fixed number and its sequence is set by the C++ standard, so a
  // failing round fails again with the same texts. One index more than the pool holds is drawn,
  // and that one stands for null.
  auto pick = [&]() -> const char* {
    const size_t index = random() % (pool.size() + 1);
    return index < pool.size() ? pool[index].c_str() : nullptr;
  };
  auto lengthOf = [](const char* text) { return text != nullptr ? int(std::strlen(text)) : 0; };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const char* args[11];
    for (const char*& arg : args) arg = pick();
    // The slots of the arguments, in the constructor's order.
    const int slots[11] = {kStoryTitle,          kStoryLink,         kStoryGuid,      kStoryDescription,
                           kStoryRawDescription, kStorySourceName,   kStorySourceUrl, kStoryImageUrl,
                           kStoryFeedNote,       kStoryFeedImageUrl, kStoryCategory};
    int known[kStoryTextSlots];
    std::fill(std::begin(known), std::end(known), CStory::kUnknownLength);
    // Position i means the same text in args, in slots and in the StoryTexts built below: args[2]
    // is the guid and args[9] the feed image URL. The designators there follow the struct's order,
    // which is why the indexes look out of turn. A change to one of the three has to be made in
    // all.
    for (int i = 0; i < 11; ++i) known[slots[i]] = lengthOf(args[i]);
    CStory* shareFrom = nullptr;
    if (round % 2 == 1) {
      // Odd rounds give the new stories another one to share from. Its feed texts are drawn from
      // the same small pool, so some are equal to the new story's, some differ and some are empty
      // or null.
      shareFrom = CStory::Create(0,
                                 StoryTexts{.title = "D",
                                            .link = "http://x/d",
                                            .sourceName = pick(),
                                            .sourceUrl = pick(),
                                            .imageUrl = pick(),
                                            .feedImageUrl = pick(),
                                            .feedNote = pick(),
                                            .category = pick()},
                                 false, 5, 0, 5, nullptr);
    }
    const StoryTexts texts{.title = args[0],
                           .link = args[1],
                           .description = args[3],
                           .rawDescription = args[4],
                           .sourceName = args[5],
                           .guid = args[2],
                           .sourceUrl = args[6],
                           .imageUrl = args[7],
                           .feedImageUrl = args[9],
                           .feedNote = args[8],
                           .category = args[10]};
    // Null lengths mean that everything is counted. The three stories of a round thus come from
    // the same texts by three routes: counted, with lengths given, and through the plain
    // constructor.
    auto create = [&](const int* lengths) {
      return CStory::Create(1, texts, true, 5, 60, 7, shareFrom, lengths);
    };
    CStory* counted = create(nullptr);
    CStory* given = create(known);
    const OwnedStory storedOwned = NewStory(1, texts, true, 5, 60, 7, shareFrom);
    CStory& stored = *storedOwned;
    std::vector<std::string> expected(kStoryTextSlots);
    for (int i = 0; i < 11; ++i) expected[size_t(slots[i])] = args[i] != nullptr ? args[i] : "";
    // The first pass looks at the stories as made, the second after their enclosure was changed.
    // The change at the end of the second pass is not looked at again.
    for (int change = 0; change < 2; ++change) {
      SCOPED_TRACE(change);
      // The key is taken from the plainly built story and then expected of the other two, so the
      // comparison covers the digest without working it out here.
      expected[kStoryKey] = stored.key.c_str();
      ExpectTexts(stored, expected);
      for (const CStory* made : {counted, given}) {
        EXPECT_EQ(TextsOf(*made), expected);
        EXPECT_EQ(LengthsOf(*made), LengthsOf(stored));
      }
      if (change == 0) {
        // A story that packed its descriptions shares as its stored texts
        // plan: no description, the pack as the raw one.
        for (const CStory* made : {counted, given, &stored}) {
          // In a packed story the raw slot holds the pack and the description slot is empty. The
          // plan for which slots share a copy is made from what is stored, so these two entries
          // are replaced before PlannedSharing is asked.
          std::vector<std::string> storedTexts = expected;
          if (made->DescriptionsPacked()) {
            storedTexts[kStoryDescription] = "";
            storedTexts[kStoryRawDescription] = made->TextOf(kStoryRawDescription);
          }
          EXPECT_EQ(SharingOf(*made, shareFrom), PlannedSharing(storedTexts, shareFrom));
        }
      } else {
        // Texts kept beside a story are not matched with changed ones
        // again, as texts all stored anew are.
        EXPECT_EQ(SharingOf(*given, shareFrom), SharingOf(*counted, shareFrom));
      }
      const char* url = pick();
      const char* length = pick();
      const char* type = pick();
      // All three stories get the same enclosure, drawn from the same pool, so a new text may
      // equal one already kept. It replaces whatever enclosure the pass before had set.
      for (CStory* story : {counted, given, &stored}) story->SetEnclosure(url, length, type);
      expected[kStoryEnclosureUrl] = url != nullptr ? url : "";
      expected[kStoryEnclosureLength] = length != nullptr ? length : "";
      expected[kStoryEnclosureType] = type != nullptr ? type : "";
    }
    counted->Release();
    given->Release();
    if (shareFrom != nullptr) shareFrom->Release();
  }
}

// Parses text into list as a feed of its own.
void ParseInto(CStoryList& list, const std::string& text) {
  // The time, source name and URL are the same for every feed, so two lists parsed from one text
  // can differ only through the way the list was set up. The error text is dropped; a feed that
  // did not parse is noticed by its lack of stories.
  CStrBuf body(int(text.size()), text.data());
  CStrBuf error;
  ParseFeed(list, body, 1700000000, error, "Feed", "http://feed.example/rss", "", "", "");
}

TEST(StoryList, WithoutCollectionTheQuickTestReadsTheSameTextFromTheStories) {
  std::vector<std::string> feeds = {
      "<rss version=\"2.0\"><channel><title>C</title>"
      "<item><title>Apple's NEW (iPhone)</title><link>http://x/1</link>"
      "<description>Costs $999; see: x.com/a|b \xC3\x89t\xC3\xA9</description></item>"
      "<item><title>No link, not a story: kiwi</title></item>"
      "<item><title>Plum\ttart</title><link>http://x/2</link></item>"
      "<item><link>http://x/3</link><description>untitled, not a story: mango</description></item>"
      "</channel></rss>"};
  // And every fixture feed.
  const std::string folder = std::string(VIRELOFT_FIXTURES) + "/feeds/";
  // A folder that cannot be opened is passed over here, but the count checked after the loop then
  // fails, so the test cannot pass on the one built-in feed alone. Names shorter than five
  // characters are skipped before the ending is cut off, which keeps substr in range for "." and
  // "..".
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() < 5 || name.substr(name.size() - 4) != ".xml") continue;
      std::unique_ptr<CStrBuf> text = ReadWholeFile((folder + name).c_str(), nullptr, nullptr, "rb");
      if (text != nullptr) feeds.emplace_back(text->data, size_t(text->length));
    }
    closedir(dir);
  }
  ASSERT_GT(feeds.size(), 10u);
  // The words cover both letter cases, a phrase across a tab, one across punctuation ("x com"
  // against "x.com"), an accented word, a lone blank and text from items that did not become
  // stories, such as "kiwi" and "mango".
  const char* words[] = {
      "iphone", "IPHONE", "apple",        "apple s",           "kiwi", "mango", "plum tart",
      "tart",   "x com",  "999",          "\xC3\xA9t\xC3\xA9", "the",  "a",     "feed",
      "zzz",    " ",      "s new  iphone"};
  for (const std::string& feed : feeds) {
    CStoryList collected;
    // Has to be set before the parse, which is when the text is collected. The second list leaves
    // it off and so keeps no text, and its searches have to be answered from the stories
    // themselves.
    collected.collectText = true;
    ParseInto(collected, feed);
    CStoryList plain;
    ParseInto(plain, feed);
    ASSERT_EQ(plain.Count(), collected.Count());
    EXPECT_TRUE(plain.CollectedText().IsEmpty());
    if (collected.CollectedText().IsEmpty()) {
      EXPECT_EQ(collected.Count(), 0);  // a feed that did not parse
    } else {
      // MakeStoriesText must rebuild from the stories the very bytes that were collected during
      // the parse. The strings are compared by length and not up to the first NUL, so a difference
      // in length counts too.
      CStrBuf made;
      collected.MakeStoriesText(made);
      EXPECT_EQ(std::string(made.c_str(), size_t(made.length)),
                std::string(collected.CollectedText().c_str(), size_t(collected.CollectedText().length)));
    }
    for (const char* word : words) {
      for (bool flag : {false, true}) {
        // The two lists take different routes to an answer: one searches the collected text, the
        // other its stories. They must agree for every word, in both case modes, and for whole
        // words as well as for parts.
        EXPECT_EQ(plain.MatchesText(word, flag), collected.MatchesText(word, flag)) << word;
        EXPECT_EQ(plain.ContainsText(word, flag), collected.ContainsText(word, flag)) << word;
      }
    }
  }
  // Without stories there is nothing to test against.
  CStoryList empty;
  EXPECT_TRUE(empty.MatchesText("x", false));
  EXPECT_TRUE(empty.ContainsText("x", false));
}

// Text of words drawn at random, about as compressible as prose.
std::string Words(size_t bytes, unsigned seed) {
  static const char* const kWords[] = {
      "local", "council", "votes", "on",     "the",   "river", "bridge", "budget",
      "after", "a",       "storm", "closed", "roads", "in",    "town",   "\xC3\xA9t\xC3\xA9"};
  std::mt19937 random(seed);
  std::string text;
  // Stops once the text has at least the asked number of bytes, so it ends in a blank and may run
  // over by up to 7, as the longest word has 7 letters and a blank. The same size and seed give
  // the same text again, which callers use to build a description and its markup from equal words.
  while (text.size() < bytes) {
    text += kWords[random() % (sizeof(kWords) / sizeof(kWords[0]))];
    text += ' ';
  }
  return text;
}

// A story a list makes keeps long descriptions packed and reads as the
// same story made plain: both descriptions, their lengths, the key, the
// item XML and the list's text; also after its other texts change.
TEST(StoryTexts, APackedStoryReadsAsThePlainOne) {
  const std::string prose = Words(700, 11);
  // A description as the feed walk makes it of its raw text.
  const std::string markup =
      "<div><p>" + prose + "</p><script>var x = 1;</script><p>" + Words(300, 15) + "</p></div>";
  // The description is produced by the same function the feed walk uses, script removed, so this
  // row covers a story whose description can be worked out from its raw text.
  CStrBuf cleaned;
  CleanDescriptionText(int(markup.size()), markup.c_str(), cleaned);
  struct Case {
    const char* what;
    std::string title, link, guid, description, raw;
    bool packed;
  };
  const std::vector<Case> cases = {
      {"markup", "T", "http://x/1", "guid-0123456789", prose,
       "<p>" + prose + " <a href=\"http://x/m\">more</a></p>", true},
      {"raw equal to the description", "T", "http://x/1", "", prose, prose, true},
      {"description cleaned from the raw one", "T", "http://x/1", "", cleaned.c_str(), markup, true},
      {"only raw", "T", "http://x/1", "g", "", "<img src=\"http://x/i.png\">" + prose, true},
      {"key from the description", "", "", "", prose, "<p>" + prose + "</p>", true},
      {"long", "T", "http://x/1", "", Words(70000, 12), "<div>" + Words(70000, 13) + "</div>", true},
      {"short", "T", "http://x/1", "", "Short one", "<b>Short</b> one", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Create may pack the descriptions, while the plain constructor below leaves them as they are.
    // All other arguments are equal, so any difference between the two stories comes from the
    // packing.
    CStory* made = CStory::Create(1,
                                  StoryTexts{.title = c.title.c_str(),
                                             .link = c.link.c_str(),
                                             .description = c.description.c_str(),
                                             .rawDescription = c.raw.c_str(),
                                             .sourceName = "Source",
                                             .guid = c.guid.c_str(),
                                             .sourceUrl = "http://src",
                                             .imageUrl = "http://img",
                                             .feedImageUrl = "http://feedimg",
                                             .feedNote = "Note",
                                             .category = "Cat"},
                                  true, 1055876580, 60, 7, nullptr);
    const OwnedStory plainOwned = NewStory(1,
                                           StoryTexts{.title = c.title.c_str(),
                                                      .link = c.link.c_str(),
                                                      .description = c.description.c_str(),
                                                      .rawDescription = c.raw.c_str(),
                                                      .sourceName = "Source",
                                                      .guid = c.guid.c_str(),
                                                      .sourceUrl = "http://src",
                                                      .imageUrl = "http://img",
                                                      .feedImageUrl = "http://feedimg",
                                                      .feedNote = "Note",
                                                      .category = "Cat"},
                                           true, 1055876580, 60, 7);
    CStory& plain = *plainOwned;
    EXPECT_EQ(made->DescriptionsPacked(), c.packed);
    EXPECT_FALSE(plain.DescriptionsPacked());
    // The raw slot of a packed story holds the pack, so its length must be less than that of the
    // two plain texts together. The length readers see through RawDescription is still the full
    // one, as checked below.
    if (c.packed) {
      EXPECT_LT(size_t(made->LengthOf(kStoryRawDescription)), c.description.size() + c.raw.size());
    }
    // Pass 0 reads the stories as made, pass 1 after a new enclosure, pass 2 after a new guid and
    // pass 3 after the key was worked out again. Each change moves the stored texts, and the pack
    // has to move with them without being opened or lost.
    for (int change = 0; change < 4; ++change) {
      SCOPED_TRACE(change);
      EXPECT_EQ(made->Description().c_str(), c.description);
      EXPECT_EQ(made->RawDescription().c_str(), c.raw);
      EXPECT_EQ(made->Description().length, int(c.description.size()));
      EXPECT_EQ(made->RawDescription().length, int(c.raw.size()));
      EXPECT_EQ(made->DescriptionLength(), int(c.description.size()));
      EXPECT_EQ(TextsOf(*made), TextsOf(plain));
      EXPECT_EQ(LengthsOf(*made), LengthsOf(plain));
      CStrBuf madeXml, plainXml;
      made->WriteItemXml()->Write(madeXml, 0);
      plain.WriteItemXml()->Write(plainXml, 0);
      EXPECT_STREQ(madeXml.c_str(), plainXml.c_str());
      EXPECT_EQ(made->DescriptionsPacked(), c.packed);
      // Both stories get the same change, so they stay comparable. The new guid has 17 characters,
      // so the key in the last pass is that guid; in the pass before it is still the old key.
      for (CStory* story : {made, &plain}) {
        if (change == 0) story->SetEnclosure("http://x/e.mp3", "10", "audio/mpeg");
        if (change == 1) story->SetGuid("another-guid-0123", false);
        if (change == 2) story->ComputeKey();
      }
    }
    made->Release();
  }
}

TEST(StoryTexts, ANullDescriptionBesideALongRawOneReadsEmpty) {
  const std::string raw = "<p>" + Words(700, 14) + "</p>";
  // The description is left at its default and not set to an empty text. Once packed, a missing
  // description must still read as an empty string of length 0, and not as text cleaned from the
  // raw one.
  CStory* made =
      CStory::Create(1, StoryTexts{.title = "T", .link = "http://x/1", .rawDescription = raw.c_str()}, false,
                     5, 0, 5, nullptr);
  EXPECT_TRUE(made->DescriptionsPacked());
  EXPECT_STREQ(made->Description().c_str(), "");
  EXPECT_EQ(made->Description().length, 0);
  EXPECT_EQ(made->RawDescription().c_str(), raw);
  made->Release();
}

// A description the feed walk would make of the raw one is made again
// when read: the story keeps the raw text only.
TEST(StoryTexts, ACleanedDescriptionIsMadeAgainFromTheRawOne) {
  const std::string raw =
      "<p>" + Words(600, 16) + "</p><style>p { x: 1 }</style><p>" + Words(200, 17) + "</p>";
  CStrBuf cleaned;
  CleanDescriptionText(int(raw.size()), raw.c_str(), cleaned);
  // One letter more than cleaning would give, so this description cannot be made again from the
  // raw text, and the second story has to keep it. That makes the two stories differ in storage
  // while both read back exactly what they were given.
  const std::string other = std::string(cleaned.c_str()) + "x";
  CStory* made = CStory::Create(
      1,
      StoryTexts{
          .title = "T", .link = "http://x/1", .description = cleaned.c_str(), .rawDescription = raw.c_str()},
      false, 5, 0, 5, nullptr);
  CStory* kept = CStory::Create(
      1,
      StoryTexts{
          .title = "T", .link = "http://x/1", .description = other.c_str(), .rawDescription = raw.c_str()},
      false, 5, 0, 5, nullptr);
  ASSERT_TRUE(made->DescriptionsPacked() && kept->DescriptionsPacked());
  EXPECT_STREQ(made->Description().c_str(), cleaned.c_str());
  EXPECT_EQ(made->RawDescription().c_str(), raw);
  EXPECT_EQ(kept->Description().c_str(), other);
  EXPECT_EQ(kept->RawDescription().c_str(), raw);
  // Both texts in the pack of the one, the raw text alone in the other's.
  std::string both;
  // Packs both texts directly to have a size to compare with. The story that can remake its
  // description must take fewer bytes than this, which shows that it really stores the raw text
  // alone and did not merely pack both well.
  ASSERT_TRUE(PackDescriptions(cleaned.c_str(), size_t(cleaned.length), raw.data(), raw.size(), false,
                               size_t(cleaned.length) + raw.size() + 2, both));
  EXPECT_LT(size_t(made->LengthOf(kStoryRawDescription)), both.size());
  EXPECT_LT(made->LengthOf(kStoryRawDescription), kept->LengthOf(kStoryRawDescription));
  made->Release();
  kept->Release();
}

TEST(StoryList, PackedDescriptionsMakeTheSameTextAsPlainOnes) {
  CStoryList packed;
  CStoryList plain;
  // The texts grow from 400 to 700 bytes, each with its own seed, so the four stories differ and
  // each is long enough to be packed by AddStory.
  for (unsigned i = 0; i < 4; ++i) {
    const std::string title = "Story " + std::to_string(i);
    const std::string link = "http://x/" + std::to_string(i);
    const std::string description = Words(400 + 100 * i, 20 + i);
    const std::string raw = "<p>" + description + "</p>";
    ASSERT_NE(packed.AddStory(StoryTexts{.title = title.c_str(),
                                         .link = link.c_str(),
                                         .description = description.c_str(),
                                         .rawDescription = raw.c_str()},
                              false, 5, 0),
              nullptr);
    EXPECT_TRUE(packed.At(int(i))->DescriptionsPacked());
    // Puts a plainly built story straight into the list's array, past AddStory, which would have
    // packed it. The index -1 appends, and the story's one count passes to the list, so it is not
    // released here.
    plain.stories.InsertAt(-1, new CStory(int(i),
                                          StoryTexts{.title = title.c_str(),
                                                     .link = link.c_str(),
                                                     .description = description.c_str(),
                                                     .rawDescription = raw.c_str()},
                                          false, 5, 0, 5));
  }
  CStrBuf packedText, plainText;
  packed.MakeStoriesText(packedText);
  plain.MakeStoriesText(plainText);
  EXPECT_STREQ(packedText.c_str(), plainText.c_str());
  // The search has to look inside the packed descriptions: "bridge" stands in no title or link.
  // "mountain" is not among the words the texts are drawn from, so a match on it would be wrong.
  EXPECT_TRUE(packed.MatchesText("bridge", false));
  EXPECT_FALSE(packed.MatchesText("mountain", false));
}

// A parsed item's description, cleaned from its markup, reads the same
// whether the story keeps it packed or not.
TEST(StoryList, AParsedLongDescriptionReadsAsItsCleanedText) {
  // The markup is escaped once in the feed, so the parser turns it back into tags first. The raw
  // description must then be the unescaped markup and the description its cleaned text, with both
  // read back out of the pack.
  const std::string words = Words(900, 30);
  CStoryList list;
  ParseInto(list,
            "<rss version=\"2.0\"><channel><title>C</title><item><title>T</title><link>http://x/1</link>"
            "<description>&lt;p&gt;" +
                words +
                "&lt;b&gt;end&lt;/b&gt;&lt;/p&gt;</description></item>"
                "</channel></rss>");
  ASSERT_EQ(list.Count(), 1);
  const CStory* story = list.At(0);
  EXPECT_TRUE(story->DescriptionsPacked());
  const std::string raw = "<p>" + words + "<b>end</b></p>";
  CStrBuf cleaned;
  CleanFeedText(int(raw.size()), raw.c_str(), true, cleaned);
  EXPECT_STREQ(story->Description().c_str(), cleaned.c_str());
  EXPECT_EQ(story->RawDescription().c_str(), raw);
}

// A story of the list's items, as a test feed gives them.
struct ListItem {
  std::string title, link, guid, description, raw, source;
  bool enclosure = false;
};

// Items of a feed whose descriptions are markup the walk cleans, as a
// parse gives them: count stories of about bytes each.
std::vector<ListItem> MarkupItems(size_t count, size_t bytes, unsigned seed) {
  // The raw text's seed is the list seed times 1000 plus the item's number, so items differ from
  // each other and lists with other seeds do not repeat them, as long as a list stays below 1000
  // items. The guid has well over 12 characters from two-digit seeds on and is then the key.
  std::vector<ListItem> items;
  for (size_t i = 0; i < count; ++i) {
    ListItem item;
    item.title = "Story " + std::to_string(i) + " " + Words(30, seed + unsigned(i));
    item.link = "http://x/" + std::to_string(seed) + "/" + std::to_string(i);
    item.guid = "feed-" + std::to_string(seed) + "-story-" + std::to_string(i);
    item.raw = "<p>" + Words(bytes, seed * 1000 + unsigned(i)) + " <a href=\"" + item.link +
               "/more\">Read more</a></p>";
    // The description comes from the raw text by the same cleaning the feed walk does. A story can
    // therefore drop it and make it again when it is read.
    CStrBuf cleaned;
    CleanDescriptionText(int(item.raw.size()), item.raw.c_str(), cleaned);
    item.description = cleaned.c_str();
    item.source = "Feed";
    items.push_back(item);
  }
  return items;
}

// The stories of a list whose descriptions were packed together read as
// the same stories made plain: every text and length, the key, the item
// XML and the list's text, whichever group the reading thread read last,
// and on another thread.
TEST(StoryList, StoriesPackedTogetherReadAsTheSameStoriesMadePlain) {
  std::vector<ListItem> mixed = MarkupItems(3, 500, 40);
  mixed.push_back({"Short", "http://x/s", "", "Short one", "<b>Short</b> one", "Feed"});
  mixed.push_back({"Empty", "http://x/e", "g-e", "", "", "Feed"});
  mixed.push_back({"Same", "http://x/same", "", Words(300, 41), "", "Other source"});
  mixed.back().raw = mixed.back().description;
  // A description that is not what the walk makes of the raw text.
  mixed.push_back({"Both", "http://x/both", "", Words(400, 42), "<div>" + Words(400, 43) + "</div>", "Feed"});
  // Longer than a group takes: a pack of its own.
  mixed.push_back({"Long", "http://x/long", "", Words(20000, 44), "<p>" + Words(20000, 44) + "</p>", "Feed"});
  mixed.push_back(
      {"Only raw", "http://x/raw", "", "", "<img src=\"http://x/i.png\">" + Words(300, 45), "Feed"});
  std::vector<ListItem> enclosures = MarkupItems(6, 700, 50);
  // The enclosures are set after the stories were added and before they are packed, so grouping
  // has to take in stories whose texts have already moved. One of them also has a source name that
  // cannot be shared.
  for (ListItem& item : enclosures) item.enclosure = true;
  enclosures[3].source = "Other source";
  std::vector<ListItem> incompressible = MarkupItems(2, 300, 60);
  std::mt19937 random(61);
  for (ListItem& item : incompressible) {
    // Draws 400 characters from '!' to 'z' without any pattern, so a pack finds hardly any repeats
    // to save on. Whatever way such a description is then stored, it must read back the same.
    item.raw.clear();
    for (int i = 0; i < 400; ++i) item.raw += char(0x21 + random() % 90);
    item.description = item.raw;
  }
  struct Case {
    const char* what;
    std::vector<ListItem> items;
  };
  const std::vector<Case> cases = {
      {"a feed of 14 long stories", MarkupItems(14, 700, 30)},
      {"several groups", MarkupItems(120, 1200, 31)},
      {"short, equal, both, long and raw-only mixed", mixed},
      {"enclosures and a story with a source of its own", enclosures},
      {"incompressible", incompressible},
      {"no stories", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CStoryList grouped;
    CStoryList plain;
    // After this call AddStory leaves descriptions plain and lets them wait, so that several can
    // be packed together. The story just added is therefore still unpacked, which is checked right
    // after each call.
    grouped.StartPackingLater();
    for (size_t i = 0; i < c.items.size(); ++i) {
      const ListItem& item = c.items[i];
      CStory* story = grouped.AddStory(StoryTexts{.title = item.title.c_str(),
                                                  .link = item.link.c_str(),
                                                  .description = item.description.c_str(),
                                                  .rawDescription = item.raw.c_str(),
                                                  .sourceName = item.source.c_str(),
                                                  .guid = item.guid.c_str(),
                                                  .sourceUrl = "http://src",
                                                  .imageUrl = "http://img",
                                                  .feedImageUrl = "http://feedimg",
                                                  .feedNote = "Note",
                                                  .category = "Cat"},
                                       false, 1055876580 + int64_t(i), 60);
      ASSERT_NE(story, nullptr);
      EXPECT_FALSE(story->DescriptionsPacked());
      // The twin gets the same sequence, date and first-seen time the list works out for its own
      // story. It is put into the other list by hand, so it is never packed and serves as the
      // model for every comparison.
      auto* twin = new CStory(int(i),
                              StoryTexts{.title = item.title.c_str(),
                                         .link = item.link.c_str(),
                                         .description = item.description.c_str(),
                                         .rawDescription = item.raw.c_str(),
                                         .sourceName = item.source.c_str(),
                                         .guid = item.guid.c_str(),
                                         .sourceUrl = "http://src",
                                         .imageUrl = "http://img",
                                         .feedImageUrl = "http://feedimg",
                                         .feedNote = "Note",
                                         .category = "Cat"},
                              false, 1055876580 + int64_t(i), 60, 1055876580 + int64_t(i));
      plain.stories.InsertAt(-1, twin);
      if (item.enclosure) {
        story->SetEnclosure("http://x/e.mp3", "10", "audio/mpeg");
        twin->SetEnclosure("http://x/e.mp3", "10", "audio/mpeg");
      }
    }
    // A list holding more than a group's worth of plain text packed the
    // first stories while they were added.
    size_t plainBytes = 0;
    for (const ListItem& item : c.items) plainBytes += item.description.size() + item.raw.size();
    // With more than twice a group's worth of plain text, the list must have closed a group before
    // the last story came, while that last story still waits. This keeps the memory for plain text
    // bounded while a long feed is read.
    if (plainBytes > 2 * kGroupPlainBytes) {
      EXPECT_NE(grouped.At(0)->DescriptionGroup(), nullptr);
      EXPECT_EQ(grouped.At(grouped.Count() - 1)->DescriptionGroup(), nullptr);
    }
    // Packs the stories still waiting and ends the waiting mode. Without it the last ones would
    // stay plain, since no later story comes to fill up their group.
    grouped.PackWaitingDescriptions();
    EXPECT_FALSE(grouped.PacksLater());
    ASSERT_EQ(grouped.Count(), plain.Count());
    // Looks the stories up by index each time. Packing gives a grouped story a copy in its group's
    // block, so a pointer that AddStory returned earlier need not be the list's story any more.
    auto expectSame = [&](int i) {
      SCOPED_TRACE(i);
      const CStory& made = *grouped.At(i);
      const CStory& twin = *plain.At(i);
      EXPECT_EQ(TextsOf(made), TextsOf(twin));
      EXPECT_EQ(LengthsOf(made), LengthsOf(twin));
      EXPECT_EQ(made.DescriptionLength(), twin.DescriptionLength());
      EXPECT_EQ(made.sequence, twin.sequence);
      EXPECT_EQ(made.date, twin.date);
      EXPECT_EQ(made.firstSeen, twin.firstSeen);
      EXPECT_EQ(made.timeZone, twin.timeZone);
      // A grouped story's copy lies in its group's block.
      EXPECT_EQ(made.InGroupBlock(), made.DescriptionGroup() != nullptr);
      EXPECT_FALSE(twin.InGroupBlock());
      CStrBuf madeXml, twinXml;
      made.WriteItemXml()->Write(madeXml, 0);
      twin.WriteItemXml()->Write(twinXml, 0);
      EXPECT_STREQ(madeXml.c_str(), twinXml.c_str());
    };
    // In order, then backwards across the groups.
    for (int i = 0; i < grouped.Count(); ++i) expectSame(i);
    // Going back over the list enters every group from its other end. Whatever a thread keeps of
    // the group it read last must be recognised as belonging to another group, or a story would
    // read its neighbour's text.
    for (int i = grouped.Count() - 1; i >= 0; --i) expectSame(i);
    // The feed's texts are still kept once, by the first story.
    for (int i = 1; i < grouped.Count(); ++i) {
      // Equal addresses show that moving the stories into group blocks kept the sharing. If each
      // copy had taken the feed's texts along, they would read right but be stored once for every
      // story.
      EXPECT_EQ(grouped.At(i)->sourceUrl.c_str(), grouped.At(0)->sourceUrl.c_str()) << i;
      EXPECT_EQ(grouped.At(i)->category.c_str(), grouped.At(0)->category.c_str()) << i;
    }
    CStrBuf groupedText, plainText;
    grouped.MakeStoriesText(groupedText);
    plain.MakeStoriesText(plainText);
    EXPECT_STREQ(groupedText.c_str(), plainText.c_str());
    // A new thread has read no group before, so it starts without anything left over from the
    // loops above. It is joined before the lists go out of scope, as it uses them by reference.
    std::thread reader([&] {
      for (int i = grouped.Count() - 1; i >= 0; --i) expectSame(i);
    });
    reader.join();
  }
}

// An RSS feed of the items: title, link, guid and the raw description.
std::string RssOf(const std::vector<ListItem>& items) {
  std::string feed = "<rss version=\"2.0\"><channel><title>C</title>";
  for (const ListItem& item : items) {
    // Only the raw description is escaped. Title, link and guid go in as they are, so the items
    // given here must have none of XML's special characters in them, which holds for those
    // MarkupItems makes.
    CStrBuf raw;
    raw.AppendXmlEscaped(item.raw.c_str());
    feed += "<item><title>" + item.title + "</title><link>" + item.link + "</link><guid>" + item.guid +
            "</guid><description>" + raw.c_str() + "</description></item>";
  }
  feed += "</channel></rss>";
  return feed;
}

// The descriptions of a feed's stories are kept together in fewer bytes
// than in packs of their own, and the group lives as long as a story a
// page still holds.
TEST(StoryList, AParsedFeedKeepsItsDescriptionsInOneGroup) {
  const std::vector<ListItem> items = MarkupItems(14, 700, 70);
  const std::string feed = RssOf(items);
  auto list = std::make_unique<CStoryList>();
  ParseInto(*list, feed);
  ASSERT_EQ(list->Count(), 14);
  EXPECT_FALSE(list->PacksLater());
  const CDescriptionGroup* group = list->At(0)->DescriptionGroup();
  ASSERT_NE(group, nullptr);
  // Counts what grouping costs: the group's own bytes once, and for every story what is left in
  // its raw slot with the NUL. The other sum takes the same slot from stories that were packed one
  // by one, so like is compared with like.
  size_t together = group->Bytes();
  size_t alone = 0;
  for (int i = 0; i < list->Count(); ++i) {
    const CStory* story = list->At(i);
    EXPECT_EQ(story->DescriptionGroup(), group);
    EXPECT_EQ(story->RawDescription().c_str(), items[size_t(i)].raw);
    EXPECT_EQ(story->Description().c_str(), items[size_t(i)].description);
    together += size_t(story->LengthOf(kStoryRawDescription)) + 1;
    // Built without a list, so its descriptions go into a pack of its own. The title and link do
    // not matter, since only the raw slot is measured.
    CStory* own = CStory::Create(0,
                                 StoryTexts{.title = "T",
                                            .link = "http://x/1",
                                            .description = items[size_t(i)].description.c_str(),
                                            .rawDescription = items[size_t(i)].raw.c_str()},
                                 false, 5, 0, 5, nullptr);
    EXPECT_TRUE(own->DescriptionsPacked());
    alone += size_t(own->LengthOf(kStoryRawDescription)) + 1;
    own->Release();
  }
  EXPECT_LT(together, alone);
  CStoryRef kept = list->Share(13);
  // The list and the other 13 stories are let go, and the last story still has to unpack its text.
  // It must therefore hold on to the group itself and not depend on the list for it.
  list.reset();
  EXPECT_EQ(kept->RawDescription().c_str(), items[13].raw);
  EXPECT_EQ(kept->DescriptionGroup(), group);
}

// A grouped feed's stories lie in their group's block, which lives until
// the last of them goes, whichever order a page lets them go in (the
// sanitizers of the test build see a block freed early or kept).
TEST(StoryList, GroupedStoriesLieInTheGroupsBlockUntilTheLastGoes) {
  const std::vector<ListItem> items = MarkupItems(14, 700, 71);
  const std::string feed = RssOf(items);
  struct Case {
    const char* what;
    std::vector<int> kept;  // stories a page keeps, in the order it lets them go
  };
  const std::vector<Case> cases = {
      {"none kept", {}},
      {"the first, which shares its texts with the others, goes first", {0, 5, 13}},
      {"the first goes last", {13, 5, 0}},
      {"one in the middle", {7}},
      {"every story, backwards", {13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = std::make_unique<CStoryList>();
    ParseInto(*list, feed);
    ASSERT_EQ(list->Count(), 14);
    const CDescriptionGroup* group = list->At(0)->DescriptionGroup();
    ASSERT_NE(group, nullptr);
    for (int i = 0; i < list->Count(); ++i) {
      EXPECT_TRUE(list->At(i)->InGroupBlock()) << i;
      EXPECT_EQ(list->At(i)->DescriptionGroup(), group) << i;
    }
    std::vector<CStoryRef> kept;
    // Each reference adds a count, so these stories outlive the list that is dropped next. The
    // others go with the list, though they lie in the same block, and their going must not free
    // it.
    for (const int index : c.kept) kept.push_back(list->Share(index));
    list.reset();
    for (size_t i = 0; i < kept.size(); ++i) {
      const size_t index = size_t(c.kept[i]);
      EXPECT_EQ(kept[i]->title.c_str(), items[index].title);
      // Shared from the first story.
      EXPECT_STREQ(kept[i]->sourceUrl.c_str(), "http://feed.example/rss");
      EXPECT_EQ(kept[i]->RawDescription().c_str(), items[index].raw);
      // Assigning an empty reference gives this story up while the later ones are still held. When
      // the first story is the one that goes, the feed's texts it lends must stay readable for the
      // rest, and the block must stay until the last has gone.
      kept[i] = CStoryRef();
      for (size_t later = i + 1; later < kept.size(); ++later)
        EXPECT_EQ(kept[later]->link.c_str(), items[size_t(c.kept[later])].link);
    }
  }
}

TEST(Story, WriteItemXml) {
  const OwnedStory storyOwned = NewStory(0,
                                         StoryTexts{.title = "Title",
                                                    .link = "http://x/1",
                                                    .description = "Desc",
                                                    .rawDescription = "<b>Raw</b> & \"q\"",
                                                    .sourceName = "Source",
                                                    .guid = "g",
                                                    .sourceUrl = "http://src",
                                                    .imageUrl = "http://img",
                                                    .feedImageUrl = "http://feedimg",
                                                    .feedNote = "Note",
                                                    .category = "Cat"},
                                         true, 1055876580, 0, 1055876580);
  CStory& story = *storyOwned;
  story.SetEnclosure("http://x/e.mp3", "10", "audio/mpeg");
  std::unique_ptr<CXmlNode> item = story.WriteItemXml();
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->Name(), "item");
  std::string names;
  // The order of the child elements is fixed by this string, so a new, dropped or moved element
  // fails the test. The guid and the enclosure are set on this story but do not appear as elements
  // of the item.
  for (CXmlNode* c = item->firstChild; c != nullptr; c = c->next) names += std::string(c->Name()) + ",";
  EXPECT_EQ(names, "title,link,description,rawdescription,pubDate,source,image,feednotes,feedcategory,");
  // The node keeps the raw markup in escaped form, so its tags cannot be taken for elements of the
  // item.
  EXPECT_STREQ(item->GetChildText("rawdescription"), "&lt;b&gt;Raw&lt;/b&gt; &amp; &quot;q&quot;");
  // The date 1055876580 is 12220 whole days and 68580 seconds after the start of 1970, and 68580
  // seconds are 19 hours and 3 minutes.
  EXPECT_STREQ(item->GetChildText("pubDate"), "Tue, 17 Jun 2003 19:03:00 GMT");
  EXPECT_STREQ(item->FindChild("source")->GetAttribute("url"), "http://src");

  const OwnedStory bareOwned = NewStory(0, StoryTexts{.title = "T", .link = "http://x/2"}, false, 0, 0, 0);
  CStory& bare = *bareOwned;
  names.clear();
  // A story with nothing but a title and a link still writes both descriptions and the date, even
  // though the texts are empty and the date is 0. The source, image, note and category elements
  // are left out when there is nothing to put in them.
  std::unique_ptr<CXmlNode> bareItem = bare.WriteItemXml();
  for (CXmlNode* c = bareItem->firstChild; c != nullptr; c = c->next) names += std::string(c->Name()) + ",";
  EXPECT_EQ(names, "title,link,description,rawdescription,pubDate,");

  CStoryList list;
  list.AddStory(StoryTexts{.title = "A", .link = "http://x/a"}, false, 1, 0);
  list.AddStory(StoryTexts{.title = "B", .link = "http://x/b"}, false, 1, 0);
  std::unique_ptr<CXmlNode> rss = list.WriteRssXml();
  EXPECT_STREQ(rss->Name(), "rss");
  // GetNthChild counts from 0, so index 1 is the second story and index 2 must be null: the list
  // writes one item for each story. The items are looked up directly under the rss element.
  EXPECT_NE(rss->GetNthChild("item", 1), nullptr);
  EXPECT_EQ(rss->GetNthChild("item", 2), nullptr);
}

}  // namespace
}  // namespace vireloft
