#include "app/stories/story_stream.h"

#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's own count (its allocator keeps no mallinfo).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <cctype>
#include <cstdarg>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/io/files.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "tests/app/feeds/feeds_testutil.h"

namespace vireloft {
namespace {

constexpr int64_t kNow = 1797076800;
constexpr int64_t kDay = 86400;

CPageStory* Story(const char* title, const char* description = "", int64_t date = kNow, const char* link = "",
                  const char* source = "Feed", bool dedup = true) {
  return new CPageStory(StoryTexts{.title = title,
                                   .link = link,
                                   .description = description,
                                   .rawDescription = description,
                                   .sourceName = source,
                                   .sourceUrl = "http://feed"},
                        false, date, 0, 0, 1, dedup);
}

std::string Titles(const CStoryStream& stream) {
  std::string out;
  for (CPageStory* s = stream.First(); s != nullptr; s = stream.Next(s))
    out += std::string(s->title().c_str()) + ",";
  return out;
}

void Rules(std::unique_ptr<CPatternSet>& rules, std::initializer_list<const char*> lines) {
  rules = std::make_unique<CPatternSet>();
  CStringList list(4);
  for (const char* line : lines) list.AddCopy(line);
  CStrBuf errors;
  ASSERT_EQ(rules->Compile(';', list, errors), 0) << errors.c_str();
}

TEST(StoryKeyText, MakeStoryKey) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"Hello, World!", "hello world"},
      {"  HELLO   world  ", "hello world"},
      {"a!b\"c\xA3"
       "d$e%f^g&h*i(j)k_l+m-n=o{p}q[r]s:t;u@v'w~x#y?z/0>1.2<3,4",
       "a b c d e f g h i j k l m n o p q r s t u v w x y z 0 1 2 3 4"},
      {"keep`|\\ these", "keep`|\\ these"},
      {"\t\r\n...\r\n", ""},
      {"Caf\xC3\xA9 CAF\xC3\x89", "caf\xC3\xA9 caf\xC3\x89"},
      {"", ""},
  };
  for (const Case& c : cases) {
    CStrBuf key;
    EXPECT_EQ(MakeStoryKey(c.text, key), int(std::strlen(c.key))) << c.text;
    EXPECT_STREQ(key.c_str(), c.key) << c.text;
  }
}

TEST(PageStory, DuplicateKeySources) {
  struct Case {
    const char* title;
    const char* description;
    const char* link;
    bool dedup;
    const char* key;
  } cases[] = {
      {"The Title!", "Desc", "http://x/1", true, "the title"},
      {"The Title!", "Some Desc.", "http://x/1", false, "some desc"},
      {"...", "Some Desc.", "http://x/1", true, "some desc"},
      {"", "", "http://x/1", true, "http x 1"},
      {"", "", "", true, kFallbackStoryKey},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CPageStory> story(Story(c.title, c.description, kNow, c.link, "Feed", c.dedup));
    EXPECT_STREQ(story->duplicateKey.c_str(), c.key) << c.title;
    EXPECT_STREQ(story->name, c.key);
  }
}

TEST(PageStory, SharesAFeedStoryPastItsListsNextParse) {
  auto list = std::make_unique<CStoryList>();
  list->AddStory(StoryTexts{.title = "Other", .link = "http://x/0"}, false, kNow, 0);
  CStory* story = list->AddStory(StoryTexts{.title = "Title",
                                            .link = "http://x/1",
                                            .description = "Desc",
                                            .rawDescription = "<b>Desc</b>",
                                            .sourceName = "Src",
                                            .guid = "guid-of-some-length",
                                            .sourceUrl = "http://src",
                                            .imageUrl = "http://img",
                                            .feedImageUrl = "http://fimg",
                                            .feedNote = "Note",
                                            .category = "Cat"},
                                 true, kNow, 60);
  ASSERT_NE(story, nullptr);
  story->firstSeen = kNow - 10;
  story->SetEnclosure("http://x/e", "5", "audio/mpeg");
  CPageStory page(list->Share(1), 1, true);
  EXPECT_EQ(&page.Story(), story);  // no copy
  // The list parsed again (and gone): the page's story stays.
  list->DeleteStories();
  list.reset();
  EXPECT_EQ(page.sequence(), 1);
  EXPECT_STREQ(page.title().c_str(), "Title");
  EXPECT_STREQ(page.RawDescription().c_str(), "<b>Desc</b>");
  EXPECT_STREQ(page.key().c_str(), "guid-of-some-length");
  EXPECT_EQ(page.firstSeen(), kNow - 10);
  EXPECT_EQ(page.timeZone(), 60);
  EXPECT_STREQ(page.enclosureUrl().c_str(), "http://x/e");
  EXPECT_EQ(page.date(), kNow);
  EXPECT_EQ(page.sent, 1);
  EXPECT_EQ(page.checked, 1);
  EXPECT_STREQ(page.duplicateKey.c_str(), "title");
}

TEST(StoryStream, DuplicatesByCaseAndPunctuation) {
  CStoryStream stream;
  CPageStory* a = Story("Budget passes!", "one");
  EXPECT_EQ(stream.Add(a, kNow, nullptr, true), 1);
  EXPECT_EQ(a, nullptr);
  CPageStory* b = Story("BUDGET -- passes", "two");
  EXPECT_EQ(stream.Add(b, kNow, nullptr, true), 0);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(stream.Count(), 1);
  EXPECT_NE(stream.FindStory("budget passes"), nullptr);

  // Without title de-duplication the description decides.
  CStoryStream plain;
  plain.dedupTitles = 0;
  CPageStory* c = Story("Same", "first text", kNow, "", "Feed", false);
  CPageStory* d = Story("Same", "second text", kNow, "", "Feed", false);
  CPageStory* e = Story("Other", "Second  text!", kNow, "", "Feed", false);
  EXPECT_EQ(plain.Add(c, kNow, nullptr, true), 1);
  EXPECT_EQ(plain.Add(d, kNow, nullptr, true), 1);
  EXPECT_EQ(plain.Add(e, kNow, nullptr, true), 0);
  EXPECT_EQ(plain.Count(), 2);
}

TEST(StoryStream, InsertionOrders) {
  struct Case {
    int order;
    const char* titles;
  } cases[] = {
      // Arrivals: b (day 2), a (day 3), d (day 1), c (day 2). Equal dates
      // (of stories in the same place of the same feed) keep their arrival.
      {0, "b,a,d,c,"}, {1, "a,b,c,d,"}, {5, "a,b,c,d,"}, {6, "a,b,c,d,"},
      {2, "d,b,c,a,"}, {3, "a,b,c,d,"}, {4, "d,c,b,a,"}, {7, "b,a,d,c,"},
  };
  for (const Case& c : cases) {
    CStoryStream stream;
    stream.sortOrder = c.order;
    stream.daysOld = 0;
    for (auto [title, day] : {std::pair{"b", 2}, {"a", 3}, {"d", 1}, {"c", 2}}) {
      CPageStory* story = Story(title, "", kDay * day);
      ASSERT_EQ(stream.Add(story, kNow, nullptr, true), 1);
    }
    EXPECT_EQ(Titles(stream), c.titles) << c.order;
  }
}

// Stories of equal dates (or titles) are listed in their feed's own order,
// then in the order their feeds came in the intake, however each feed hands
// them over (a feed with a per-feed maximum sorts its list first): the same
// stories always make the same page.
TEST(StoryStream, TiesGoByTheFeedsOwnOrderThenByTheFeedsOrder) {
  constexpr int64_t kDate = kNow - kDay;
  CStoryList a;
  CStoryList b;
  for (auto [list, name, newer] : {std::tuple{&a, "a", -1}, {&b, "b", 1}}) {
    for (int i = 0; i < 3; ++i) {
      const std::string title = std::string(name) + std::to_string(i);
      const std::string link = "http://x/" + title;
      list->AddStory(StoryTexts{.title = title.c_str(), .link = link.c_str(), .sourceName = name}, false,
                     i == newer ? kDate + 3600 : kDate, 0);
    }
  }
  struct Case {
    int order;
    const char* titles;
  } cases[] = {
      {1, "b1,a0,b0,a1,a2,b2,"},
      {5, "b1,a0,b0,a1,a2,b2,"},
      {2, "a0,b0,a1,a2,b2,b1,"},
  };
  for (const Case& c : cases) {
    for (bool backwards : {false, true}) {
      CStoryStream stream;
      stream.sortOrder = c.order;
      stream.daysOld = 0;
      for (CStoryList* list : {&a, &b}) {
        stream.BeginFeed();
        for (int n = 0; n < list->Count(); ++n) {
          const int i = backwards ? list->Count() - 1 - n : n;
          EXPECT_EQ(stream.AddFeedStory(list->At(i), 0, kNow, nullptr), 1);
        }
      }
      EXPECT_EQ(Titles(stream), c.titles) << c.order << " backwards " << backwards;
      // Stories made for the page take the position of the feed being taken.
      CPageStory* late = Story("late", "", kDate);
      EXPECT_EQ(stream.Add(late, kNow, nullptr, true), 1);
      EXPECT_EQ(stream.FindStory("late")->feedPosition, 2);
      stream.RemoveAll();
      stream.BeginFeed();
      CPageStory* again = Story("again", "", kDate);
      stream.Add(again, kNow, nullptr, true);
      EXPECT_EQ(stream.First()->feedPosition, 1) << "counted again after emptying";
    }
  }
}

TEST(StoryStream, MissingTitlesInTheTitleOrders) {
  struct Case {
    int order;
    const char* titles;
  } cases[] = {{3, "a,c,,b,"}, {4, "c,b,,a,"}};
  for (const Case& c : cases) {
    CStoryStream stream;
    stream.sortOrder = c.order;
    // Unfiltered, a story without title can be added; it stops the ascending
    // walk and never stops the descending one.
    for (const char* title : {"b", "", "a", "c"}) {
      CPageStory* story = Story(title, title[0] != '\0' ? title : "untitled");
      ASSERT_EQ(stream.Add(story, kNow, nullptr, false), 1);
    }
    EXPECT_EQ(Titles(stream), c.titles) << c.order;
  }
}

// The list a straight walk from the first story builds, for comparison.
std::vector<std::string> StraightWalk(int order,
                                      const std::vector<std::pair<std::string, int64_t>>& arrivals) {
  std::vector<std::pair<std::string, int64_t>> list;
  for (const auto& story : arrivals) {
    size_t at = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& listed = list[i];
      bool before = false;
      switch (order) {
        case 1:
        case 5:
        case 6:
          before = story.second > listed.second;
          break;
        case 2:
          before = story.second < listed.second;
          break;
        case 3:
          before = story.first.empty() || listed.first.empty() || story.first < listed.first;
          break;
        case 4:
          before = !story.first.empty() && !listed.first.empty() && story.first > listed.first;
          break;
        default:
          break;
      }
      if (before) {
        at = i;
        break;
      }
    }
    list.insert(list.begin() + std::ptrdiff_t(at), story);
  }
  std::vector<std::string> keys;
  for (const auto& story : list) keys.push_back(story.first + "@" + std::to_string(story.second));
  return keys;
}

TEST(StoryStream, PlaceFoundByHalvingMatchesTheStraightWalk) {
  std::mt19937 random(20261212);
  for (int order = 0; order <= 7; ++order) {
    for (int round = 0; round < 3; ++round) {
      CStoryStream stream;
      stream.sortOrder = order;
      stream.daysOld = 0;
      stream.dedupTitles = 0;
      std::vector<std::pair<std::string, int64_t>> arrivals;
      // More stories than one block of the stream's list holds.
      for (int i = 0; i < 1200; ++i) {
        // Few distinct titles and dates, so that many compare equal.
        std::string title = "t" + std::to_string(random() % 40);
        if (round == 2 && random() % 50 == 0) title.clear();
        int64_t date = kNow - int64_t(random() % 30) * 3600;
        std::string description = "story " + std::to_string(i);
        CPageStory* story = Story(title.c_str(), description.c_str(), date, "", "Feed", false);
        ASSERT_EQ(stream.Add(story, kNow, nullptr, false), 1);
        arrivals.emplace_back(title, date);
      }
      std::vector<std::string> keys;
      for (CPageStory* s = stream.First(); s != nullptr; s = stream.Next(s))
        keys.push_back(std::string(s->title().c_str()) + "@" + std::to_string(s->date()));
      EXPECT_EQ(keys, StraightWalk(order, arrivals)) << "order " << order << " round " << round;
    }
  }
}

TEST(StoryStream, OrderChangedWhileStoriesAreListed) {
  CStoryStream stream;
  stream.sortOrder = 3;
  for (const char* title : {"m", "c", "x"}) {
    CPageStory* story = Story(title);
    stream.Add(story, kNow, nullptr, true);
  }
  stream.sortOrder = 4;
  CPageStory* story = Story("d");
  stream.Add(story, kNow, nullptr, true);
  // The walk from the first story: "d" >= "c" holds at once.
  EXPECT_EQ(Titles(stream), "d,c,m,x,");
}

TEST(StoryStream, TrimKeepsTheFirstStories) {
  struct Case {
    int maxStories;
    int stories;
    int remaining;
  } cases[] = {{32, 40, 32}, {0, 40, 1}, {32, 32, 32}, {5, 6, 5}, {-3, 4, 1}};
  for (const Case& c : cases) {
    CStoryStream stream;
    stream.maxStories = c.maxStories;
    for (int i = 0; i < c.stories; ++i) {
      CPageStory* story = Story(("story " + std::to_string(i)).c_str(), "", kNow - i);
      ASSERT_EQ(stream.Add(story, kNow, nullptr, true), 1);
    }
    EXPECT_EQ(stream.acceptedCount, c.stories);
    stream.Trim();
    EXPECT_EQ(stream.Count(), c.remaining) << c.maxStories;
    int i = 0;
    for (CPageStory* s = stream.First(); s != nullptr; s = stream.Next(s), ++i)
      EXPECT_STREQ(s->title().c_str(), ("story " + std::to_string(i)).c_str());
    EXPECT_EQ(i, c.remaining);
    EXPECT_EQ(stream.FindStory(("story " + std::to_string(c.remaining)).c_str()), nullptr);
    // A cut story's key stays taken until the stream is emptied.
    CPageStory* again = Story(("story " + std::to_string(c.stories - 1)).c_str());
    EXPECT_EQ(stream.Add(again, kNow, nullptr, true), 0);
    stream.RemoveAll();
    again = Story(("Story " + std::to_string(c.stories - 1)).c_str());
    EXPECT_EQ(stream.Add(again, kNow, nullptr, true), 1);
  }
}

// The cut is certain once more stories were accepted than the page prints,
// and insertions only push stories back: the stream holds no more than the
// page prints, and the stories it let go still count as duplicates.
TEST(StoryStream, HoldsAtMostWhatThePagePrints) {
  for (int order : {0, 1, 2, 3, 4, 5, 6}) {
    CStoryStream stream;
    stream.sortOrder = order;
    stream.daysOld = 0;
    stream.maxStories = 5;
    std::mt19937 random(unsigned(order) + 1);
    for (int i = 0; i < 200; ++i) {
      const std::string title = "story " + std::to_string(random() % 1000);
      CPageStory* story = Story(title.c_str(), "", kNow - int64_t(random() % 50) * 60);
      stream.Add(story, kNow, nullptr, true);
      EXPECT_LE(stream.Count(), stream.acceptedCount > 5 ? 5 : 200) << order;
    }
    EXPECT_EQ(stream.Count(), 5) << order;
  }
  // Not certain: unfiltered stories are not counted as accepted and stay.
  CStoryStream loaded;
  loaded.maxStories = 2;
  for (const char* title : {"a", "b", "c", "d"}) {
    CPageStory* story = Story(title);
    loaded.Add(story, kNow, nullptr, false);
  }
  EXPECT_EQ(loaded.Count(), 4);
}

// Bytes the allocator has handed out and not got back.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(StoryStream, EmptiedItLetsGoOfWhatItKeptForDroppedStories) {
  CStoryStream stream;
  stream.maxStories = 1;
  stream.daysOld = 0;
  // Warm up what the first use allocates once (the table's buckets).
  CPageStory* first = Story("first");
  stream.Add(first, kNow, nullptr, true);
  stream.RemoveAll();
  const size_t before = HeapInUse();
  for (int i = 0; i < 20000; ++i) {
    CPageStory* story = Story(("story " + std::to_string(i)).c_str(), "", kNow - i);
    stream.Add(story, kNow, nullptr, true);
  }
  EXPECT_EQ(stream.Count(), 1);
  EXPECT_GT(HeapInUse(), before + 100000);  // the dropped stories' keys
  stream.RemoveAll();
  EXPECT_LT(HeapInUse(), before + 4096);
  // And it works as before afterwards.
  CPageStory* again = Story("story 5");
  EXPECT_EQ(stream.Add(again, kNow, nullptr, true), 1);
  EXPECT_EQ(stream.Count(), 1);
}

TEST(StoryStream, ADuplicateOfAStoryPastTheMaximumIsStillRefused) {
  CStoryStream stream;
  stream.maxStories = 1;
  stream.daysOld = 0;
  CPageStory* older = Story("Budget passes", "", kNow - 100);
  CPageStory* newer = Story("Storm warning", "", kNow - 50);
  EXPECT_EQ(stream.Add(older, kNow, nullptr, true), 1);
  EXPECT_EQ(stream.Add(newer, kNow, nullptr, true), 1);  // pushes "Budget passes" out
  EXPECT_EQ(stream.Count(), 1);
  // Newest of all, but the same story as the one let go: refused as before.
  CPageStory* again = Story("BUDGET -- passes!", "", kNow);
  EXPECT_EQ(stream.Add(again, kNow, nullptr, true), 0);
  EXPECT_EQ(Titles(stream), "Storm warning,");
  EXPECT_EQ(stream.acceptedCount, 3);
}

// Room made for the stories to come, before the first key or among many,
// keeps every key taken and refuses their duplicates.
TEST(StoryStream, RoomMadeAheadKeepsEveryKeyTaken) {
  for (const size_t before : {size_t(0), size_t(3), size_t(700)}) {
    for (const size_t expected : {size_t(0), size_t(10), size_t(5000)}) {
      SCOPED_TRACE(std::to_string(before) + " then room for " + std::to_string(expected));
      CStoryStream stream;
      stream.maxStories = 4;
      stream.daysOld = 0;
      auto add = [&](size_t i) {
        CPageStory* story = Story(("Story number " + std::to_string(i)).c_str(), "", kNow - int64_t(i));
        return stream.Add(story, kNow, nullptr, true);
      };
      for (size_t i = 0; i < before; ++i) ASSERT_EQ(add(i), 1);
      stream.ExpectStories(expected);
      for (size_t i = before; i < before + 900; ++i) ASSERT_EQ(add(i), 1);
      for (size_t i = 0; i < before + 900; i += 7) EXPECT_EQ(add(i), 0) << i;
      EXPECT_EQ(Titles(stream), "Story number 0,Story number 1,Story number 2,Story number 3,");
    }
  }
}

// A feed's story offered without a page story made for it ends in the same
// list, counts and duplicate refusals as the page story made and added.
TEST(StoryStream, FeedStoriesOfferedDirectlyListAsPageStoriesAdded) {
  std::mt19937 random(20261213);
  for (int order = 0; order <= 7; ++order) {
    for (int maxStories : {0, 1, 5, 40}) {
      for (int dedup : {0, 1}) {
        CStoryList list;
        for (int i = 0; i < 150; ++i) {
          // Few titles, descriptions and dates: duplicates and ties.
          const std::string title = "Title " + std::to_string(random() % 60);
          const std::string description = "Text " + std::to_string(random() % 90);
          const std::string link = "http://x/" + std::to_string(i);
          const int64_t date = kNow - int64_t(random() % 12) * kDay;
          list.AddStory(StoryTexts{.title = title.c_str(),
                                   .link = link.c_str(),
                                   .description = description.c_str(),
                                   .sourceName = "Feed"},
                        false, date, 0);
        }
        CStoryStream made;
        CStoryStream offered;
        for (CStoryStream* stream : {&made, &offered}) {
          stream->sortOrder = order;
          stream->maxStories = maxStories;
          stream->dedupTitles = dedup;
          stream->daysOld = 7;
        }
        for (int i = 0; i < list.Count(); ++i) {
          CPageStory* story = new CPageStory(list.Share(i), i % 3, dedup != 0);
          const int madeResult = made.Add(story, kNow, nullptr, true);
          EXPECT_EQ(offered.AddFeedStory(list.At(i), i % 3, kNow, nullptr), madeResult) << i;
        }
        made.Trim();
        offered.Trim();
        std::string madeList;
        std::string offeredList;
        for (CPageStory* s = made.First(); s != nullptr; s = made.Next(s))
          madeList += std::string(s->name) + "/" + std::to_string(s->sent) + "/" +
                      std::to_string(s->sequence()) + ",";
        for (CPageStory* s = offered.First(); s != nullptr; s = offered.Next(s))
          offeredList += std::string(s->name) + "/" + std::to_string(s->sent) + "/" +
                         std::to_string(s->sequence()) + ",";
        EXPECT_EQ(offeredList, madeList) << order << " " << maxStories << " " << dedup;
        EXPECT_EQ(offered.acceptedCount, made.acceptedCount);
        EXPECT_EQ(offered.Count(), made.Count());
      }
    }
  }
}

// Duplicate keys match ignoring ASCII case alone, wherever the letters lie
// in the key and whatever its length; bytes outside A-Z (a backslash and a
// bar, Latin-1 capitals and small letters) keep keys apart.
TEST(StoryStream, KeyCaseFoldsAsciiLettersOnly) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  } cases[] = {
      {"ABC", "abc", true},
      {"back\\slash", "back|slash", false},
      {"\xC1gua", "\xE1gua", false},
      {"caf\xC9", "caf\xE9", false},
      {"Z", "z", true},
      {"\xDA", "\xFA", false},
  };
  for (const Case& c : cases) {
    for (size_t at : {0, 3, 7, 8, 9, 15, 16, 17}) {
      const std::string pad(at, 'q');
      const std::string first = pad + c.first + "x" + pad;
      const std::string second = pad + c.second + "x" + pad;
      CStoryStream stream;
      CPageStory* a = Story(first.c_str());
      CPageStory* b = Story(second.c_str());
      EXPECT_EQ(stream.Add(a, kNow, nullptr, true), 1);
      EXPECT_EQ(stream.Add(b, kNow, nullptr, true), c.same ? 0 : 1) << first << " " << second;
    }
  }
}

// Keys are kept in chunks: a key longer than any chunk, and many keys over
// many chunks, are each still refused as duplicates later, in any case.
TEST(StoryStream, EveryKeptKeyIsFoundWhateverItsSizeAndChunk) {
  CStoryStream stream;
  stream.maxStories = 3;
  stream.daysOld = 0;
  const std::string huge(1500000, 'h');
  std::vector<std::string> titles = {"first", huge};
  for (int i = 0; i < 30000; ++i) titles.push_back("title number " + std::to_string(i));
  titles.push_back(huge + " tail");
  for (const std::string& title : titles) {
    CPageStory* story = Story(title.c_str());
    ASSERT_EQ(stream.Add(story, kNow, nullptr, true), 1) << title.size();
  }
  EXPECT_EQ(stream.Count(), 3);
  for (const std::string& title : titles) {
    std::string upper = title;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    CPageStory* again = Story(upper.c_str());
    EXPECT_EQ(stream.Add(again, kNow, nullptr, true), 0) << title.substr(0, 20);
  }
}

TEST(StoryStream, SortBySourceIsStable) {
  CStoryStream stream;
  stream.daysOld = 0;
  for (auto [title, source, day] :
       {std::tuple{"1", "b", 5}, {"2", "a", 4}, {"3", "b", 3}, {"4", "c", 2}, {"5", "a", 1}}) {
    CPageStory* story = Story(title, "", kDay * day, "", source);
    stream.Add(story, kNow, nullptr, true);
  }
  stream.SortBy(CompareSourceUp);
  EXPECT_EQ(Titles(stream), "2,5,1,3,4,");
  stream.SortBy(CompareSourceDown);
  EXPECT_EQ(Titles(stream), "4,1,3,2,5,");
  // Adding after a sort walks the list.
  CPageStory* story = Story("6", "", kDay * 6, "", "a");
  stream.Add(story, kNow, nullptr, true);
  EXPECT_EQ(Titles(stream), "6,4,1,3,2,5,");
}

TEST(StoryStream, FilterRulesAndMessages) {
  struct Case {
    std::initializer_list<const char*> must;
    std::initializer_list<const char*> cant;
    const char* title;
    const char* description;
    int64_t date;
    int accepted;
    const char* message;
  } cases[] = {
      // Must Have holding one rule: a title match is enough.
      {{"word(apple)"}, {}, "Apple pie", "A dessert", kNow, 1, nullptr},
      {{"word(apple)"}, {}, "Pie", "Baked apple", kNow, 1, nullptr},
      {{"word(apple)"},
       {},
       "Pie",
       "Pineapple",
       kNow,
       0,
       "3/5 Story 'Pie' not published: The description/summary did not contain any Must Have expression"},
      // Cant Have on the description reports the description even when the title matches too.
      {{},
       {"SUB(war)"},
       "war games",
       "the war",
       kNow,
       0,
       "3/5 Story 'war games' not published: The description/summary contained the Cant Have expression "
       "'war'"},
      {{},
       {"SUB(war)"},
       "war games",
       "peace",
       kNow,
       0,
       "3/5 Story 'war games' not published: The title contained the Cant Have expression 'war'"},
      // Whole days: 7 days and 23 hours is 7 days old.
      {{}, {}, "Old", "", kNow - 8 * kDay + 3600, 1, nullptr},
      {{}, {}, "Older", "", kNow - 8 * kDay, 0, "3/5 Story 'Older' not published: 8 days old"},
      // A date in the future has a negative age.
      {{}, {}, "Future", "", kNow + 400 * kDay, 1, nullptr},
      // Messages carry the title in ISO-8859-1.
      {{}, {}, "Caf\xC3\xA9", "", kNow - 30 * kDay, 0, "3/5 Story 'Caf\xE9' not published: 30 days old"},
  };
  for (const Case& c : cases) {
    CStoryStream stream;
    stream.logStream = 1;
    if (c.must.size() > 0) Rules(stream.mustHave, c.must);
    if (c.cant.size() > 0) Rules(stream.cantHave, c.cant);
    testing::CapturingLog log;
    std::unique_ptr<CPageStory> story(Story(c.title, c.description, c.date));
    EXPECT_EQ(stream.Filter(story.get(), kNow, &log), c.accepted) << c.title;
    EXPECT_EQ(stream.acceptedCount, c.accepted);
    if (c.message == nullptr) {
      EXPECT_TRUE(log.lines.empty()) << c.title;
    } else {
      ASSERT_EQ(log.lines.size(), 1u) << c.title;
      EXPECT_EQ(log.lines[0], c.message);
    }
  }
  // Silent without the switch; an empty title is rejected without a word.
  CStoryStream quiet;
  testing::CapturingLog log;
  std::unique_ptr<CPageStory> old(Story("Old", "", kNow - 30 * kDay));
  EXPECT_EQ(quiet.Filter(old.get(), kNow, &log), 0);
  quiet.logStream = 1;
  std::unique_ptr<CPageStory> untitled(Story(""));
  EXPECT_EQ(quiet.Filter(untitled.get(), kNow, &log), 0);
  EXPECT_EQ(quiet.Filter(nullptr, kNow, &log), 0);
  EXPECT_TRUE(log.lines.empty());
}

TEST(StoryStream, FeedMayMatchWithOneRule) {
  CStoryList feed;
  feed.collectText = true;
  feed.AddStory(
      StoryTexts{
          .title = "Apple launches U.S. store", .link = "http://x/1", .description = "Pineapples and more"},
      false, kNow, 0);
  feed.CollectedTextToFill().Set(" apple launches u s  store pineapples and more ");
  struct Case {
    std::initializer_list<const char*> must;
    std::initializer_list<const char*> cant;
    int result;
  } cases[] = {
      {{"SUB(pineapple)"}, {}, 1},
      {{"SUB(Apple)"}, {}, 1},  // the story says "Apple": the feed may match
      {{"sub(APPLE)"}, {}, 1},
      {{"SUB(banana)"}, {}, 0},
      {{"WORD(Apple)"}, {}, 1},
      {{"WORD(pine)"}, {}, 0},
      {{"word(U.S.)"}, {}, 1},
      {{"word(STORE)"}, {}, 1},
      {{"word(stor)"}, {}, 0},
      // Other forms, several rules or Cant Have rules: the feed is asked no question.
      {{"wild(*zzz*)"}, {}, 1},
      {{"REG(zzz)"}, {}, 1},
      {{"SUB(zzz)", "SUB(yyy)"}, {}, 1},
      {{"SUB(zzz)"}, {"SUB(war)"}, 1},
      {{}, {}, 1},
  };
  for (const Case& c : cases) {
    CStoryStream stream;
    if (c.must.size() > 0) Rules(stream.mustHave, c.must);
    if (c.cant.size() > 0) Rules(stream.cantHave, c.cant);
    EXPECT_EQ(stream.FeedMayMatch(feed), c.result) << *c.must.begin();
  }
  CStoryList empty;
  CStoryStream stream;
  EXPECT_EQ(stream.FeedMayMatch(empty), 0);
}

class StreamConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<CStrBuf> text = ReadWholeFile(
        (std::string(VIRELOFT_SOURCE_DIR) + "/cfgml/vireloft.cfgml.xml").c_str(), nullptr, nullptr, "rb");
    ASSERT_NE(text, nullptr);
    CStrBuf error;
    ASSERT_EQ(descriptor_.Parse(*text, &error), 0) << error.c_str();
  }
  CXmlDocument descriptor_;
};

TEST_F(StreamConfigTest, ReadsThePageSettingsByIndex) {
  CConfigFile config;
  ASSERT_EQ(config.Parse("[Pages]\r\n"
                         "LogNewsStream=Yes\r\n"
                         "Page2SortBy=TitleDown\r\n"
                         "Page2DaysOld=3\r\n"
                         "Page2MaxStories=10\r\n"
                         "Page2MaxStoriesPerFeed=4\r\n"
                         "Page2DedupTitles=No\r\n"
                         "Page2Feeds=News,*sport*\r\n"
                         "Page2MustHave=word(caf\xE9),SUB(Apple)\r\n"
                         "Page2CantHave=war\r\n"
                         "Page3SortBy=SourceDown\r\n"),
            0);
  CStoryStream stream;
  EXPECT_EQ(stream.Configure(2, &config, descriptor_.root.get(), "pages"), 1);
  EXPECT_EQ(stream.sortOrder, 4);
  EXPECT_EQ(stream.daysOld, 3);
  EXPECT_EQ(stream.maxStories, 10);
  EXPECT_EQ(stream.maxStoriesPerFeed, 4);
  EXPECT_EQ(stream.dedupTitles, 0);
  EXPECT_EQ(stream.logStream, 1);
  ASSERT_NE(stream.mustHave, nullptr);
  EXPECT_EQ(stream.mustHave->GetRuleCount(), 2);
  ASSERT_NE(stream.cantHave, nullptr);
  EXPECT_EQ(stream.cantHave->GetRuleForm(0), ';');  // a plain entry is a word rule
  // The rule texts were windows-1252 and are matched against UTF-8 stories.
  std::unique_ptr<CPageStory> story(Story("Le caf\xC3\xA9", "ouvert"));
  EXPECT_EQ(stream.Filter(story.get(), kNow, nullptr), 1);
  struct Feed {
    const char* name;
    int accepted;
  } feeds[] = {{"News Daily", 1}, {"news", 1}, {"Old News", 0}, {"Motorsport Weekly", 1}, {"Weather", 0}};
  for (const Feed& f : feeds) EXPECT_EQ(stream.AcceptsFeed(f.name), f.accepted) << f.name;

  EXPECT_EQ(stream.Configure(3, &config, descriptor_.root.get(), "pages"), 1);
  EXPECT_EQ(stream.sortOrder, 6);
  EXPECT_EQ(stream.mustHave, nullptr);  // no rules left: nothing is rejected for want of one
  EXPECT_EQ(stream.cantHave, nullptr);
  EXPECT_EQ(stream.feedList, nullptr);
  EXPECT_EQ(stream.AcceptsFeed("Weather"), 1);
  // Page 3 has the descriptor's defaults, which are the constructor's.
  CStoryStream fresh;
  EXPECT_EQ(stream.daysOld, fresh.daysOld);
  EXPECT_EQ(stream.maxStories, fresh.maxStories);
  EXPECT_EQ(stream.dedupTitles, fresh.dedupTitles);
  std::unique_ptr<CPageStory> any(Story("Anything"));
  EXPECT_EQ(stream.Filter(any.get(), kNow, nullptr), 1);
}

TEST(StoryStream, RemoveAllEmptiesTheStream) {
  CStoryStream stream;
  for (const char* title : {"a", "b"}) {
    CPageStory* story = Story(title);
    stream.Add(story, kNow, nullptr, true);
  }
  stream.RemoveAll();
  EXPECT_EQ(stream.Count(), 0);
  EXPECT_EQ(stream.First(), nullptr);
  EXPECT_EQ(stream.acceptedCount, 0);
  CPageStory* story = Story("a");
  EXPECT_EQ(stream.Add(story, kNow, nullptr, true), 1);
}

// With a call in between (the control server answered on the way), every
// story goes in runs, the calls after each run, and the stream is as new.
TEST(StoryStream, RemoveAllCallsBetweenRunsOfDeletions) {
  constexpr int kStories = 2 * CStoryStream::kStoriesDeletedBetween + 100;
  CStoryStream stream;
  stream.daysOld = 0;
  stream.maxStories = kStories;
  for (int i = 0; i < kStories; ++i) {
    CPageStory* story = Story(("story " + std::to_string(i)).c_str(), "", kNow - i);
    ASSERT_EQ(stream.Add(story, kNow, nullptr, true), 1);
  }
  std::vector<int> counts;
  stream.RemoveAll([&] { counts.push_back(stream.Count()); });
  EXPECT_EQ(counts, (std::vector<int>{kStories - CStoryStream::kStoriesDeletedBetween,
                                      kStories - 2 * CStoryStream::kStoriesDeletedBetween}));
  EXPECT_EQ(stream.Count(), 0);
  EXPECT_EQ(stream.First(), nullptr);
  EXPECT_EQ(stream.acceptedCount, 0);
  CPageStory* again = Story("story 5");
  EXPECT_EQ(stream.Add(again, kNow, nullptr, true), 1);
  EXPECT_EQ(stream.Count(), 1);
}

}  // namespace
}  // namespace vireloft
