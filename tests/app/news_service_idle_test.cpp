#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/feeds/feed.h"
#include "app/feeds/feeds_module.h"
#include "app/news_service.h"
#include "app/pages/publishing_engine.h"
#include "shared/base/io/files.h"
#include "shared/core/config/config_file.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// 2026-06-12 12:00:00 UTC.
constexpr int64_t kIdleNow = 1781265600;
constexpr int kIdleFeeds = 5000;

// The service with its real feeds module and page publisher, many feeds
// configured (never contacted: no pool), one page that takes "Solo" (whose
// cache is there), all fetched and published: nothing is due.
class NewsServiceIdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptor_ = testing::LoadDescriptor();
    ASSERT_NE(descriptor_, nullptr);
    auto feeds = std::make_unique<CFeedsModule>();
    feeds->log = std::make_unique<testing::CapturingLog>();
    feeds_ = feeds.get();
    service_.AddServiceComponent(feeds.release());
    service_.feedsModule = feeds_;
    auto publisher = std::make_unique<CPagePublisherModule>();
    publisher->log = std::make_unique<testing::CapturingLog>();
    service_.engine = publisher->Engine();
    service_.pagePublisher = publisher.get();
    service_.AddServiceComponent(publisher.release());

    std::string ini = "[Feeds]\r\n";
    for (int i = 0; i < kIdleFeeds; ++i) {
      const std::string k = "Feed" + std::to_string(i);
      const std::string name = i == 7 ? "Solo" : "N" + std::to_string(i);
      ini += k + "Name=" + name + "\r\n" + k + "URL=http://127.0.0.1:9/n" + std::to_string(i) + "\r\n";
    }
    ini +=
        "[Pages]\r\nPage0Name=Seven\r\nPage0Page=www/"
        "seven.html\r\nPage0Feeds=Solo\r\nPage0CacheURLDays=0\r\n";
    std::filesystem::create_directories("feeds");
    testing::WriteText("feeds/Solo.xml",
                       "<rss version=\"2.0\"><channel><title>T</title><item><title>A</title>"
                       "<link>http://example.org/a</link></item></channel></rss>");
    ASSERT_EQ(SetFileModifiedTime("feeds/Solo.xml", kIdleNow - 3600), 0);
    ASSERT_EQ(config_.Parse(ini.c_str()), 0);
    ASSERT_EQ(feeds_->Configure(&config_, descriptor_->root.get(), nullptr), 1);
    ASSERT_EQ(service_.pagePublisher->Configure(&config_, descriptor_->root.get(), nullptr), 1);
    service_.WireEngine();
    for (CFeed* feed = feeds_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
      feed->MarkDownloadStarted();
      feed->EndDownload();
    }
    for (int step = 0; step < 100 && service_.PublishStep() != 0; ++step) {
    }
    ASSERT_EQ(service_.engine->pages[0]->LastPublish(), kIdleNow);
    // The pass after the publish looks at the page again, and at the change
    // its intake made to Solo.
    ASSERT_EQ(service_.PublishStep(), 0);
    ASSERT_GT(feeds_->NextDueTime(), kIdleNow);
  }

  testing::ScopedZone zone_{"UTC"};
  testing::FakeClock clock_{kIdleNow};
  testing::TempDir dir_{true};
  std::unique_ptr<CXmlDocument> descriptor_;
  CConfigFile config_;
  CNewsService service_;
  CFeedsModule* feeds_ = nullptr;
};

// A turn of the loop with nothing due looks at no feed, however many are
// configured; with three made due by notices it looks at those three.
TEST_F(NewsServiceIdleTest, IdleTurnLooksOnlyAtWhatIsDue) {
  CFeedSchedule& schedule = feeds_->Schedule();
  schedule.looks = 0;
  for (int turn = 0; turn < 2; ++turn) {
    clock_.Advance(1);
    EXPECT_EQ(service_.Turn(), 0);
    EXPECT_EQ(service_.publisherIdle, 1);
  }
  EXPECT_EQ(feeds_->OnIdle(20), 0);
  EXPECT_EQ(schedule.looks, 0u);

  for (const char* url : {"http://127.0.0.1:9/n4999", "http://127.0.0.1:9/n3", "http://127.0.0.1:9/n2000"})
    feeds_->ForceRedownload(url);
  clock_.Advance(1);
  service_.Turn();
  EXPECT_EQ(schedule.looks, 3u);
}

// An idle turn waits until the next feed falls due and no longer: the
// limit is the time to the start of that second (the fake clock's seconds
// have no parts), and there is none once the due second is here.
TEST_F(NewsServiceIdleTest, IdleWaitEndsWhenTheNextFeedFallsDue) {
  const int64_t due = feeds_->NextDueTime();
  struct Case {
    int64_t secondsBeforeDue;
    int limit;
  } cases[] = {{1, 1000}, {3, 3000}, {0, -1}, {-2, -1}};
  for (const Case& c : cases) {
    clock_.Set(due - c.secondsBeforeDue);
    EXPECT_EQ(service_.IdleWaitLimitMs(), c.limit) << c.secondsBeforeDue << " s before the due time";
  }
}

}  // namespace
}  // namespace vireloft
