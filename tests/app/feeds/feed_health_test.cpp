/*
 * Checks the log lines that the NoteFeed functions write when a feed starts failing, recovers or
 * moves to another URL. The fixture configures one feed, and the tests call those functions
 * directly, passing times in seconds, so the results need neither a server nor any waiting. What
 * was already told stays with the feed and has to survive a second Configure. Two tests without
 * the fixture cover the duration text and the named cause of a failed connect.
 */
#include "app/feeds/feed_health.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/feeds/feed.h"
#include "app/feeds/feeds_module.h"
#include "shared/core/config/config_file.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// The lines an administrator reads about one feed: the start of a run of
// failures once, its end once with how long it lasted, a move for good once
// per new URL. The download's own line of each attempt is not these.
class FeedHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptor_ = testing::LoadDescriptor();
    ASSERT_NE(descriptor_, nullptr);
    module_.log = std::make_unique<testing::CapturingLog>();
    CConfigFile config;
    ASSERT_EQ(config.Parse("[Feeds]\r\nFeed0Name=News\r\nFeed0URL=http://127.0.0.1:9/news.xml\r\n"), 0);
    ASSERT_EQ(module_.Configure(&config, descriptor_->root.get(), nullptr), 1);
    feed_ = module_.FindFeed("http://127.0.0.1:9/news.xml");
    ASSERT_NE(feed_, nullptr);
    Lines().clear();  // the configuration's own lines
  }
  // The cast is valid only while module_.log is the CapturingLog that SetUp put there.
  std::vector<std::string>& Lines() { return static_cast<testing::CapturingLog*>(module_.log.get())->lines; }

  // Declared first, so destroyed last: the module and the descriptor go while the folder still
  // exists.
  testing::TempDir dir_{true};
  std::unique_ptr<CXmlDocument> descriptor_;
  CFeedsModule module_;
  CFeed* feed_ = nullptr;
};

TEST_F(FeedHealthTest, ARunOfFailuresIsToldWhenItStartsAndWhenItEnds) {
  CLogFile* log = module_.log.get();
  NoteFeedAnswered(*feed_, 1000, log);  // answering all along: nothing to tell
  EXPECT_TRUE(Lines().empty());
  NoteFeedFailed(*feed_, 1000, 0, "Couldn't connect socket (-1)", log);
  // Still the same run: neither this failure nor the 503 adds a line, and the one line keeps the
  // first failure's text.
  NoteFeedFailed(*feed_, 1060, 0, "Couldn't connect socket (-1)", log);
  feed_->status = 503;
  NoteFeedStatus(*feed_, 1120, log);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find("2/2 Feed 'News' (http://127.0.0.1:9/news.xml) is failing since "),
            std::string::npos)
      << Lines()[0];
  EXPECT_NE(Lines()[0].find(": Couldn't connect socket (-1); check that the server of "), std::string::npos)
      << Lines()[0];
  feed_->status = 304;
  // A 304 counts as an answer and ends the run. The run dates from the first failure at 1000, so
  // it lasted 10925 s, which is 3 h 2 min 5 s; the text drops the seconds.
  NoteFeedStatus(*feed_, 1000 + 3 * 3600 + 125, log);
  // The run is already over, so this adds no third line.
  NoteFeedAnswered(*feed_, 1000 + 4 * 3600, log);
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_NE(Lines()[1].find(
                "3/2 Feed 'News' (http://127.0.0.1:9/news.xml) answers again after failing for 3 h 2 min"),
            std::string::npos)
      << Lines()[1];
  // A new run is told again, with what an HTTP answer asks to check.
  feed_->status = 404;
  NoteFeedStatus(*feed_, 20000, log);
  ASSERT_EQ(Lines().size(), 3u);
  EXPECT_NE(
      Lines()[2].find(": HTTP 404 Not Found; check that the feed's URL (the feed's URL setting in [Feeds])"),
      std::string::npos)
      << Lines()[2];
}

TEST_F(FeedHealthTest, AMoveForGoodIsToldOncePerNewUrl) {
  CLogFile* log = module_.log.get();
  NoteFeedMoved(*feed_, 301, "http://127.0.0.1:9/new.xml", log);
  NoteFeedMoved(*feed_, 301, "http://127.0.0.1:9/new.xml", log);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(
      Lines()[0].find("has moved permanently (301 Moved Permanently) to http://127.0.0.1:9/new.xml: change "),
      std::string::npos)
      << Lines()[0];
  NoteFeedMoved(*feed_, 308, "http://127.0.0.1:9/newer.xml", log);
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_NE(Lines()[1].find("(308 Permanent Redirect) to http://127.0.0.1:9/newer.xml"), std::string::npos);
}

TEST_F(FeedHealthTest, AReconfigurationKeepsWhatWasTold) {
  // The file edited while the feed fails: the new feed's recovery still
  // says since when, and a move is not told again.
  NoteFeedFailed(*feed_, 1000, 0, "Couldn't connect socket (-1)", module_.log.get());
  NoteFeedMoved(*feed_, 301, "http://127.0.0.1:9/new.xml", module_.log.get());
  CConfigFile config;
  ASSERT_EQ(config.Parse("[Feeds]\r\nFeed0Name=News\r\nFeed0URL=http://127.0.0.1:9/news.xml\r\n"
                         "Feed1Name=Other\r\nFeed1URL=http://127.0.0.1:9/other.xml\r\n"),
            0);
  ASSERT_EQ(module_.Configure(&config, descriptor_->root.get(), nullptr), 1);
  // Keeps the failure and the move, and cuts what the second Configure logged, so the next line
  // told lands at index 2.
  Lines().resize(2);
  // Looked up again because Configure makes the feeds anew; feed_ must not be used from here on.
  CFeed* again = module_.FindFeed("http://127.0.0.1:9/news.xml");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->FailingSince(), 1000);
  EXPECT_STREQ(again->MovedTo().c_str(), "http://127.0.0.1:9/new.xml");
  EXPECT_EQ(module_.FindFeed("http://127.0.0.1:9/other.xml")->FailingSince(), 0);
  NoteFeedMoved(*again, 301, "http://127.0.0.1:9/new.xml", module_.log.get());
  // 90 s after the failure at 1000, which the new feed took over. The repeated move before it
  // added no line.
  NoteFeedAnswered(*again, 1090, module_.log.get());
  ASSERT_EQ(Lines().size(), 3u);
  EXPECT_NE(Lines()[2].find("answers again after failing for 1 min 30 s"), std::string::npos) << Lines()[2];
}

TEST(FeedHealth, DurationsReadAsAPersonWritesThem) {
  // At most the two largest units are shown, the second even when it is zero: 90061 s is 1 d 1 h 1
  // min 1 s and reads "1 d 1 h". Negative spans read as zero.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 s"},          {59, "59 s"},       {60, "1 min 0 s"}, {3599, "59 min 59 s"},
      {3600, "1 h 0 min"}, {90061, "1 d 1 h"}, {-5, "0 s"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(DurationText(seconds), text) << seconds;
}

TEST(FeedHealth, TheCauseIsNamedOnlyForAFailedConnect) {
  EXPECT_EQ(ConnectFailureCause("feeds.invalid", -10001, "Couldn't connect socket"),
            "no address for the name 'feeds.invalid'");
  // The same code gives no cause when the text is not a failed connect, nor when the host name is
  // empty.
  EXPECT_EQ(ConnectFailureCause("feeds.invalid", -10001, "timed out"), "");
  EXPECT_EQ(ConnectFailureCause("", -10001, "Couldn't connect socket"), "");
}

}  // namespace
}  // namespace vireloft
