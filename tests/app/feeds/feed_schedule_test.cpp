#include "app/feeds/feed_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/feeds/feed.h"
#include "app/feeds/feeds_module.h"
#include "shared/base/io/files.h"
#include "shared/core/config/config_file.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// 2026-06-12 12:00:00 UTC.
constexpr int64_t kScheduleNow = 1781265600;

// n numbered feeds "F<i>" at http://127.0.0.1:9/f<i> (never contacted:
// no pool is pumped), with times and cycles spread over the day when asked.
std::string ScheduleFeedsIni(int n, bool spread, int disabledEvery = 0) {
  std::string ini = "[Feeds]\r\nDefaultTime=0:00\r\nDefaultCycle=24\r\n";
  for (int i = 0; i < n; ++i) {
    const std::string k = "Feed" + std::to_string(i);
    ini += k + "Name=F" + std::to_string(i) + "\r\n" + k + "URL=http://127.0.0.1:9/f" + std::to_string(i) +
           "\r\n";
    if (spread) {
      ini += k + "Time=" + std::to_string(i % 24) + ":" + std::to_string((i * 7) % 60) + "\r\n";
      ini += k + "Cycle=" + std::to_string(1 + i % 7) + "\r\n";
    }
    if (disabledEvery > 0 && i % disabledEvery == 0) ini += k + "Enable=No\r\n";
  }
  return ini;
}

class FeedScheduleTest : public ::testing::Test {
 public:
  void SetUp() override {
    descriptor_ = testing::LoadDescriptor();
    ASSERT_NE(descriptor_, nullptr);
    module_.log = std::make_unique<testing::CapturingLog>();
  }
  int Configure(const std::string& ini) {
    CConfigFile config;
    EXPECT_EQ(config.Parse(ini.c_str()), 0);
    return module_.Configure(&config, descriptor_->root.get(), nullptr);
  }
  std::vector<CFeed*> Feeds() {
    std::vector<CFeed*> feeds;
    for (CFeed* feed = module_.FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
      feeds.push_back(feed);
    return feeds;
  }
  // Every feed fetched now and not busy: none due before its next boundary.
  void FetchAll() {
    for (CFeed* feed : Feeds()) {
      feed->MarkDownloadStarted();
      feed->EndDownload();
    }
  }
  // The answers of a walk over every feed, as the loop found them before
  // the schedule: the first due second, and the feeds due now in order.
  int64_t WalkedNextDue() {
    int64_t next = CFeedSchedule::kNotDue;
    for (CFeed* feed : Feeds()) {
      if (!feed->enabled || feed->busy) continue;
      next = std::min(next, feed->lastFetch == 0 ? 0 : feed->lastFetch + feed->interval + 1);
    }
    return next;
  }
  std::vector<CFeed*> WalkedDue(int64_t now) {
    std::vector<CFeed*> due;
    for (CFeed* feed : Feeds())
      if (feed->IsDue(now)) due.push_back(feed);
    return due;
  }

  // The feeds whose content changed, by the number of their last change,
  // as a walk over every feed gives them and as the schedule keeps them.
  std::vector<CFeed*> WalkedChanges() {
    std::vector<CFeed*> changed;
    for (CFeed* feed : Feeds())
      if (feed->changeNumber != 0) changed.push_back(feed);
    std::sort(changed.begin(), changed.end(),
              [](const CFeed* a, const CFeed* b) { return a->changeNumber < b->changeNumber; });
    return changed;
  }
  std::vector<CFeed*> ScheduledChanges() {
    std::vector<CFeed*> changed;
    for (const CFeedSchedule::Change& change : module_.Schedule().ChangesAfter(0)) {
      if (change.feed == nullptr) continue;
      EXPECT_EQ(change.number, change.feed->changeNumber);
      changed.push_back(change.feed);
    }
    return changed;
  }

  testing::ScopedZone zone_{"UTC"};
  testing::FakeClock clock_{kScheduleNow};
  testing::TempDir dir_{true};
  std::unique_ptr<CXmlDocument> descriptor_;
  CFeedsModule module_;
};

// With many feeds configured and none due, asking for due feeds and the
// next due time looks at no feed; a few made due are the only ones looked
// at, in table order.
TEST_F(FeedScheduleTest, DueLookUpsLookOnlyAtDueFeeds) {
  constexpr int kFeeds = 5000;
  ASSERT_EQ(Configure(ScheduleFeedsIni(kFeeds, false)), 1);
  ASSERT_EQ(module_.FeedCount(), kFeeds);
  FetchAll();
  CFeedSchedule& schedule = module_.Schedule();
  schedule.looks = 0;
  for (int pass = 0; pass < 50; ++pass) {
    EXPECT_GT(module_.NextDueTime(), kScheduleNow);
    EXPECT_FALSE(module_.StartDueDownloads());
    EXPECT_EQ(module_.OnIdle(20), 0);
  }
  EXPECT_EQ(schedule.looks, 0u);

  const std::vector<CFeed*> feeds = Feeds();
  for (int i : {4000, 5, 2345}) feeds[size_t(i)]->ForceDue();
  EXPECT_EQ(module_.NextDueTime(), 0);
  const std::vector<CFeed*> due = schedule.DueBy(kScheduleNow);
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0], feeds[5]);
  EXPECT_EQ(due[1], feeds[2345]);
  EXPECT_EQ(due[2], feeds[4000]);
  EXPECT_EQ(schedule.looks, 3u);
}

// Every path that sets a feed's due time is honoured: the feed starts at
// its due second and not one second before, and the others keep theirs.
TEST_F(FeedScheduleTest, EachPathThatSetsADueTimeIsHonoured) {
  module_.CreatePool();
  const std::string f1 = "http://127.0.0.1:9/f1";
  // Status markers as a fetch at kScheduleNow left them: a reload reads
  // the last fetch from them.
  auto markAll = [] {
    for (const char* marker : {"feeds/F0.xml.stat", "feeds/F1.xml.stat", "feeds/F2.xml.stat"}) {
      EXPECT_TRUE(WriteFeedStatusMarker(marker));
      EXPECT_EQ(SetFileModifiedTime(marker, kScheduleNow), 0);
    }
  };
  struct Case {
    const char* name;
    // Acts on F1 (of F0..F2, all fetched at kScheduleNow, 12:00 UTC); the
    // second at which F1 is due then.
    std::function<int64_t(FeedScheduleTest&, CFeed*)> act;
  } cases[] = {
      {"download ended", [](FeedScheduleTest&, CFeed* feed) { return feed->lastFetch + feed->interval + 1; }},
      {"update notice",
       [&](FeedScheduleTest& t, CFeed*) {
         t.module_.ForceRedownload(f1.c_str());
         return int64_t(0);
       }},
      {"reload with a cycle of an hour",
       [&](FeedScheduleTest& t, CFeed*) {
         markAll();
         // Fetched at 11:59, on a cycle of an hour from then: due within
         // the hour, long before the others.
         EXPECT_EQ(SetFileModifiedTime("feeds/F1.xml.stat", kScheduleNow - 60), 0);
         EXPECT_EQ(t.Configure(ScheduleFeedsIni(3, false) + "Feed1Time=0:00\r\nFeed1Cycle=1\r\n"), 1);
         const CFeed* reloaded = t.module_.FindFeed(f1.c_str());
         EXPECT_EQ(reloaded->lastFetch, kScheduleNow - 60);
         EXPECT_LE(reloaded->interval, 3600);
         EXPECT_GT(reloaded->lastFetch + reloaded->interval, kScheduleNow);
         return reloaded->lastFetch + reloaded->interval + 1;
       }},
      {"reload switched off",
       [&](FeedScheduleTest& t, CFeed*) {
         markAll();
         EXPECT_EQ(t.Configure(ScheduleFeedsIni(3, false) + "Feed1Enable=No\r\n"), 1);
         return CFeedSchedule::kNotDue;
       }},
      {"cache found missing by a parse",
       [](FeedScheduleTest&, CFeed* feed) {
         feed->parsed = false;
         feed->Parse(nullptr);  // no cache file: fetched again at once
         return int64_t(0);
       }},
      {"download started",
       [](FeedScheduleTest&, CFeed* feed) {
         feed->ForceDue();
         feed->MarkDownloadStarted();  // busy until the download ends
         return CFeedSchedule::kNotDue;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(kScheduleNow);
    std::filesystem::remove_all("feeds");
    ASSERT_EQ(Configure(ScheduleFeedsIni(3, false)), 1);
    FetchAll();
    ASSERT_GT(module_.FindFeed("http://127.0.0.1:9/f0")->scheduledDue, kScheduleNow + 3601);
    const int64_t due = c.act(*this, module_.FindFeed(f1.c_str()));
    CFeed* feed = module_.FindFeed(f1.c_str());
    ASSERT_NE(feed, nullptr);
    // The others are where their own state says (a reload counts from the
    // markers) and later than an hour.
    const CFeed* f0 = module_.FindFeed("http://127.0.0.1:9/f0");
    const int64_t others = f0->lastFetch + f0->interval + 1;
    ASSERT_GT(others, kScheduleNow + 3601);
    EXPECT_EQ(f0->scheduledDue, others);
    EXPECT_EQ(module_.FindFeed("http://127.0.0.1:9/f2")->scheduledDue, others);
    EXPECT_EQ(feed->scheduledDue, due);
    EXPECT_EQ(module_.NextDueTime(), std::min(due, others));
    if (due == CFeedSchedule::kNotDue) {
      clock_.Set(others + 7 * 86400);
      EXPECT_TRUE(module_.StartDueDownloads());  // the others
      EXPECT_FALSE(feed->IsDue(platform::WallClockNow()));
      EXPECT_EQ(feed->scheduledDue, CFeedSchedule::kNotDue);
      continue;
    }
    if (due > kScheduleNow) {
      clock_.Set(due - 1);
      EXPECT_FALSE(module_.StartDueDownloads());
      EXPECT_FALSE(feed->busy);
      clock_.Set(due);
    }
    EXPECT_TRUE(module_.StartDueDownloads());
    EXPECT_TRUE(feed->busy);
    EXPECT_EQ(feed->scheduledDue, CFeedSchedule::kNotDue);
    EXPECT_EQ(module_.NextDueTime(), others > platform::WallClockNow() ? others : CFeedSchedule::kNotDue);
  }
}

// Under any mix of downloads, notices, parses, reloads and passing time the
// schedule answers as a walk over every feed does, the change order too.
TEST_F(FeedScheduleTest, ScheduleAgreesWithAWalkOverEveryFeed) {
  std::mt19937 random(75);
  ASSERT_EQ(Configure(ScheduleFeedsIni(200, true, 11)), 1);
  std::filesystem::create_directories("feeds");
  // Half the feeds have a cache a parse takes; the rest parse to nothing.
  for (int i = 0; i < 300; i += 2)
    testing::WriteText("feeds/F" + std::to_string(i) + ".xml",
                       "<rss version=\"2.0\"><channel><title>T</title><item><title>A</title>"
                       "<link>http://example.org/a</link></item></channel></rss>");
  for (int step = 0; step < 1200; ++step) {
    const std::vector<CFeed*> feeds = Feeds();
    CFeed* feed = feeds[random() % feeds.size()];
    switch (random() % 8) {
      case 0:
        clock_.Advance(int64_t(random() % (3 * 86400)));
        break;
      case 1:
        if (!feed->busy) feed->MarkDownloadStarted();
        break;
      case 2:
        feed->EndDownload();
        break;
      case 3:
        feed->ForceDue();
        break;
      case 4:
        if (!feed->busy) {
          feed->parsed = false;
          feed->Parse(nullptr);
        }
        break;
      case 5:
        module_.StartDueDownloads();  // no pool: nothing starts
        break;
      case 6:
        if (step % 67 == 0) {
          ASSERT_EQ(Configure(ScheduleFeedsIni(150 + int(random() % 100), true, 3 + int(random() % 9))), 1);
        }
        break;
      default:
        clock_.Advance(int64_t(random() % 600));
        break;
    }
    const int64_t now = platform::WallClockNow();
    ASSERT_EQ(module_.NextDueTime(), WalkedNextDue()) << "step " << step;
    ASSERT_EQ(module_.Schedule().DueBy(now), WalkedDue(now)) << "step " << step;
    size_t busy = 0;
    for (CFeed* each : Feeds()) busy += each->busy ? 1 : 0;
    ASSERT_EQ(module_.Schedule().Busy().size(), busy) << "step " << step;
    ASSERT_EQ(ScheduledChanges(), WalkedChanges()) << "step " << step;
    // Overtaken changes are dropped before they outnumber the live ones.
    ASSERT_LE(module_.Schedule().ChangesAfter(0).size(), 2 * module_.Schedule().ChangedCount() + 1)
        << "step " << step;
  }
}

// Feeds that change again and again keep one live change each, in the
// order of their last changes, and the overtaken ones do not pile up.
TEST_F(FeedScheduleTest, ChangeOrderKeepsTheLastChangeOfEachFeed) {
  ASSERT_EQ(Configure(ScheduleFeedsIni(3, false)), 1);
  const std::vector<CFeed*> feeds = Feeds();
  CFeedSchedule& schedule = module_.Schedule();
  for (int i = 0; i < 1000; ++i) module_.NoteContentChange(feeds[size_t(i % 2)]);
  module_.NoteContentChange(feeds[2]);
  module_.NoteContentChange(feeds[1]);
  EXPECT_EQ(ScheduledChanges(), (std::vector<CFeed*>{feeds[0], feeds[2], feeds[1]}));
  EXPECT_EQ(schedule.ChangedCount(), 3u);
  EXPECT_LE(schedule.ChangesAfter(0).size(), 7u);
  // A page that saw up to feed 0's change is shown the two after it.
  size_t after = 0;
  for (const CFeedSchedule::Change& change : schedule.ChangesAfter(feeds[0]->changeNumber))
    after += change.feed != nullptr ? 1 : 0;
  EXPECT_EQ(after, 2u);
}

// Feeds leaving the due heap together leave it as each placed as not due:
// the same next due second and the same feeds due at every second, for a
// few and for many of them, with ties, feeds not waiting and a feed the
// schedule does not hold among them; the heap stays whole for the sifts
// that come after.
TEST(FeedScheduleLeaveTest, LeavingTogetherMatchesPlacingEachAsNotDue) {
  constexpr size_t kFeeds = 600;
  struct Case {
    const char* name;
    size_t leaving;  // feeds asked to leave, from a shuffled order
  };
  const Case cases[] = {{"none", 0},      {"one", 1},           {"a few", 7},
                        {"a third", 200}, {"all but one", 599}, {"all", 600}};
  for (const Case& c : cases) {
    std::mt19937 random(unsigned(c.leaving) + 1);
    // Two identical sets, one per path: a feed carries its heap slot.
    std::vector<std::unique_ptr<CFeed>> sets[2];
    CFeedSchedule schedules[2];
    std::vector<int64_t> dues(kFeeds);
    for (int64_t& due : dues) due = random() % 5 == 0 ? CFeedSchedule::kNotDue : int64_t(random() % 40);
    for (int k = 0; k < 2; ++k) {
      for (size_t i = 0; i < kFeeds; ++i) {
        sets[k].push_back(std::make_unique<CFeed>(nullptr));
        schedules[k].Add(sets[k][i].get());
        schedules[k].Place(sets[k][i].get(), dues[i], false);
      }
    }
    std::vector<size_t> order(kFeeds);
    for (size_t i = 0; i < kFeeds; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    order.resize(c.leaving);
    CFeed stranger(nullptr);
    for (int k = 0; k < 2; ++k) {
      std::vector<CFeed*> leaving;
      for (size_t i : order) leaving.push_back(sets[k][i].get());
      leaving.push_back(&stranger);
      if (k == 0) {
        schedules[k].LeaveDue(leaving);
      } else {
        for (CFeed* feed : leaving) schedules[k].Place(feed, CFeedSchedule::kNotDue, false);
      }
    }
    auto indexes = [](const std::vector<CFeed*>& feeds) {
      std::vector<size_t> found;
      for (CFeed* feed : feeds) found.push_back(size_t(feed->scheduleSerial - 1));
      return found;
    };
    auto agree = [&](const char* when) {
      ASSERT_EQ(schedules[0].NextDue(), schedules[1].NextDue()) << c.name << ", " << when;
      ASSERT_EQ(schedules[0].WaitingCount(), schedules[1].WaitingCount()) << c.name << ", " << when;
      for (int64_t now = -1; now <= 41; ++now) {
        std::vector<size_t> walked;
        for (size_t i = 0; i < kFeeds; ++i)
          if (sets[1][i]->scheduledDue <= now) walked.push_back(i);
        ASSERT_EQ(indexes(schedules[0].DueBy(now)), walked) << c.name << ", " << when << ", at " << now;
        ASSERT_EQ(indexes(schedules[1].DueBy(now)), walked) << c.name << ", " << when << ", at " << now;
      }
      for (size_t i = 0; i < kFeeds; ++i)
        ASSERT_EQ(sets[0][i]->scheduledDue, sets[1][i]->scheduledDue)
            << c.name << ", " << when << ", feed " << i;
    };
    agree("after leaving");
    // Then the sifts of later places: some come back, some others leave.
    for (int step = 0; step < 300; ++step) {
      const size_t i = random() % kFeeds;
      const int64_t due = random() % 3 == 0 ? CFeedSchedule::kNotDue : int64_t(random() % 40);
      for (int k = 0; k < 2; ++k) schedules[k].Place(sets[k][i].get(), due, false);
    }
    agree("after later places");
  }
}

// The start of every due feed with a pool leaves no started feed waiting
// and every feed that did not start where it was.
TEST_F(FeedScheduleTest, StartingManyFeedsLeavesTheOthersWaiting) {
  module_.CreatePool();
  ASSERT_EQ(Configure(ScheduleFeedsIni(3000, false, 7)), 1);
  // A third fetched now: not due before the day's boundary.
  const std::vector<CFeed*> feeds = Feeds();
  for (size_t i = 0; i < feeds.size(); i += 3) {
    if (!feeds[i]->enabled) continue;
    feeds[i]->MarkDownloadStarted();
    feeds[i]->EndDownload();
  }
  const std::vector<CFeed*> due = WalkedDue(kScheduleNow);
  ASSERT_GT(due.size(), 1500u);
  ASSERT_TRUE(module_.StartDueDownloads());
  for (CFeed* feed : due) EXPECT_TRUE(feed->busy);
  EXPECT_EQ(module_.Schedule().Busy().size(), due.size());
  EXPECT_EQ(module_.NextDueTime(), WalkedNextDue());
  EXPECT_GT(module_.NextDueTime(), kScheduleNow);
  size_t waiting = 0;
  for (CFeed* feed : feeds) waiting += feed->enabled && !feed->busy ? 1 : 0;
  EXPECT_EQ(module_.Schedule().WaitingCount(), waiting);
  clock_.Advance(86400);
  EXPECT_EQ(module_.Schedule().DueBy(platform::WallClockNow()), WalkedDue(platform::WallClockNow()));
}

// A feed that leaves the table (a reload retires it while its download
// runs) leaves every order, and its download's end puts nothing back.
TEST_F(FeedScheduleTest, RetiredFeedLeavesTheSchedule) {
  module_.CreatePool();
  ASSERT_EQ(Configure(ScheduleFeedsIni(2, false)), 1);
  ASSERT_TRUE(module_.StartDueDownloads());
  CFeed* old = module_.FindFeed("http://127.0.0.1:9/f0");
  ASSERT_TRUE(old->busy);
  EXPECT_EQ(module_.Schedule().Busy().size(), 2u);
  ASSERT_EQ(Configure(ScheduleFeedsIni(2, false)), 1);
  EXPECT_EQ(module_.RetiredCount(), 2);
  EXPECT_EQ(old->scheduleSerial, 0u);
  EXPECT_TRUE(module_.Schedule().Busy().empty());
  EXPECT_EQ(module_.Schedule().WaitingCount(), 2u);  // the new feeds, never fetched
  old->EndDownload();
  EXPECT_EQ(module_.Schedule().WaitingCount(), 2u);
  EXPECT_EQ(module_.Schedule().ChangedCount(), 0u);  // no content yet
}

}  // namespace
}  // namespace vireloft
