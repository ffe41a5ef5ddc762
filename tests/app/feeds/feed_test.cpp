#include "app/feeds/feed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/feeds/feed_download_job.h"
#include "app/feeds/feeds_module.h"
#include "app/feeds/opml_list.h"
#include "app/feeds/setting_range.h"
#include "app/feeds/state_file_name.h"
#include "app/notify/update_subscriber.h"
#include "app/stories/feed_parser.h"
#include "app/stories/seen_url_cache.h"
#include "shared/base/io/files.h"
#include "shared/base/text/hashes.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/core/config/config_file.h"
#include "shared/core/model/service_result.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "shared/platform/env/env.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/app/feeds/file_writes.h"
#include "tests/testutil/fault_env.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

constexpr int64_t kHour = 3600;

// Local time of a wall-clock reading in the current zone.
int64_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return int64_t(mktime(&fields));
}

const char kFeedBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\"><channel><title>T</title>"
    "<item><title>One</title><link>http://example.org/1</link></item>"
    "<item><title>Two</title><link>http://example.org/2</link></item></channel></rss>\n";

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptor_ = testing::LoadDescriptor();
    ASSERT_NE(descriptor_, nullptr);
    module_.log = std::make_unique<testing::CapturingLog>();
  }
  testing::CapturingLog& Log() { return *static_cast<testing::CapturingLog*>(module_.log.get()); }
  int Configure(const std::string& ini) {
    CConfigFile config;
    EXPECT_EQ(config.Parse(ini.c_str()), 0);
    return module_.Configure(&config, descriptor_->root.get(), nullptr);
  }
  CFeed* Feed(const char* url) { return module_.FindFeed(url); }

  testing::TempDir dir_{true};
  std::unique_ptr<CXmlDocument> descriptor_;
  CFeedsModule module_;
};

TEST_F(FeedTest, RestartTakesTheLastFetchAndDueTimesInEveryZone) {
  for (const char* zone : {"UTC", "Europe/Oslo", "America/New_York"}) {
    testing::ScopedZone scoped(zone);
    const int64_t now = LocalTime(2026, 6, 15, 12, 0, 0);
    testing::FakeClock clock(now);
    std::filesystem::create_directories("feeds");
    struct Case {
      const char* name;
      int64_t fetchedAgo;  // -1: no status marker
      int64_t cachedAgo;
      int cycleHours;
      int64_t notDueAt;  // seconds after the restart; -1 for none
      int64_t dueAt;
    } cases[] = {
        {"recent", 600, 600, 24, 23 * kHour + 40 * 60, 23 * kHour + 40 * 60 + 1},
        {"old", 20 * kHour, 20 * kHour, 24, -1, 0},
        {"sixhours", 10 * 60, 2 * kHour, 6, 5 * kHour + 40 * 60, 5 * kHour + 40 * 60 + 1},
        {"nomarker", -1, 3 * kHour, 6, 0, 1},
    };
    std::string ini = "[Feeds]\r\n";
    int i = 0;
    for (const Case& c : cases) {
      const std::string cache = std::string("feeds/") + c.name + ".xml";
      testing::WriteText(cache, kFeedBody);
      SetFileModifiedTime(cache.c_str(), now - c.cachedAgo);
      if (c.fetchedAgo >= 0) {
        testing::WriteText(cache + ".stat", "0");
        SetFileModifiedTime((cache + ".stat").c_str(), now - c.fetchedAgo);
      } else {
        std::filesystem::remove(cache + ".stat");
      }
      ini += "Feed" + std::to_string(i) + "Name=" + c.name + "\r\nFeed" + std::to_string(i) +
             "URL=http://x/" + c.name + "\r\nFeed" + std::to_string(i) +
             "Cycle=" + std::to_string(c.cycleHours) + "\r\n";
      ++i;
    }
    ASSERT_EQ(Configure(ini), 1);
    // As configured, and again once a page has taken the stories of each
    // cache (a read of the feed's own copy, no fetch), some time later.
    for (const int64_t parsedAfter : {int64_t(-1), int64_t(90)}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(zone) + " " + c.name + (parsedAfter >= 0 ? " parsed" : ""));
        CFeed* feed = Feed((std::string("http://x/") + c.name).c_str());
        ASSERT_NE(feed, nullptr);
        if (parsedAfter >= 0) {
          clock.Set(now + parsedAfter);
          feed->Parse(module_.log.get());
          ASSERT_TRUE(feed->parsed);
          EXPECT_EQ(feed->stories.Count(), 2);
          clock.Set(now);
        }
        EXPECT_EQ(feed->lastFetch, now - (c.fetchedAgo >= 0 ? c.fetchedAgo : c.cachedAgo));
        EXPECT_EQ(feed->lastContent, now - c.cachedAgo);
        if (c.notDueAt >= 0) {
          EXPECT_FALSE(feed->IsDue(now));
          EXPECT_FALSE(feed->IsDue(now + c.notDueAt));
        }
        EXPECT_TRUE(feed->IsDue(now + c.dueAt));
      }
    }
  }
}

// Counts looks at the files of the feed folder.
class FeedFileStats : public platform::EnvWrapper {
 public:
  FeedFileStats() : EnvWrapper(platform::Env::Default()) {}
  int Stat(const char* path, platform::FsStat* out, bool followLinks) override {
    if (path != nullptr && std::strncmp(path, "feeds/", 6) == 0) ++count;
    return EnvWrapper::Stat(path, out, followLinks);
  }
  int count = 0;
};

// The feed folder is listed once per configuration: a feed whose cache and
// marker are not in it is new without a look at either, one whose files are
// there takes their times, and outside the configuration every path is
// looked at again.
TEST_F(FeedTest, FeedsWithoutFilesAreConfiguredWithoutALookAtEach) {
  testing::FakeClock clock(1796000000);
  std::filesystem::create_directories("feeds");
  testing::WriteText("feeds/Kept.xml", kFeedBody);
  SetFileModifiedTime("feeds/Kept.xml", 1795990000);
  testing::WriteText("feeds/Kept.xml.stat", "0");
  SetFileModifiedTime("feeds/Kept.xml.stat", 1795995000);
  testing::WriteText("feeds/Kept.xml.stat.cache", "example org kept:0:1795990000:1795990000\n");
  std::string ini = "[Feeds]\r\nFeed0Name=Kept\r\nFeed0URL=http://x/kept\r\n";
  for (int i = 1; i <= 20; ++i)
    ini += "Feed" + std::to_string(i) + "Name=New" + std::to_string(i) + "\r\nFeed" + std::to_string(i) +
           "URL=http://x/new" + std::to_string(i) + "\r\n";
  FeedFileStats stats;
  {
    platform::ScopedEnv scoped(&stats);
    ASSERT_EQ(Configure(ini), 1);
  }
  EXPECT_EQ(stats.count, 2);  // the kept feed's cache and marker
  ASSERT_EQ(module_.FeedCount(), 21);
  CFeed* kept = Feed("http://x/kept");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->lastContent, 1795990000);
  EXPECT_EQ(kept->lastFetch, 1795995000);
  CFeed* fresh = Feed("http://x/new7");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->lastContent, 0);
  EXPECT_EQ(fresh->lastFetch, 0);
  EXPECT_TRUE(fresh->IsDue(1796000000));
  // The kept feed's seen cache is read when first used; the new one's
  // file is known missing and never looked for.
  ASSERT_NE(kept->SeenCache(), nullptr);
  EXPECT_TRUE(kept->seenCache->Unloaded());
  ASSERT_NE(fresh->SeenCache(), nullptr);
  EXPECT_FALSE(fresh->seenCache->Unloaded());
  EXPECT_EQ(fresh->seenCache->Count(), 0);
  // Saved, let go and made again, it reads its file: the listing is the
  // configuration's.
  fresh->seenCache->LoadWhenUsed();
  fresh->ReleaseIdleSeenCache();
  EXPECT_EQ(fresh->seenCache, nullptr);
  ASSERT_NE(fresh->SeenCache(), nullptr);
  EXPECT_TRUE(fresh->seenCache->Unloaded());
  EXPECT_TRUE(module_.MayHoldFeedFile("feeds/New7.xml"));
  EXPECT_TRUE(module_.MayHoldFeedFile("elsewhere/New7.xml"));
}

TEST_F(FeedTest, StartedDownloadIsDueAfterTheNextBoundaryOfTheTimeOfDay) {
  for (const char* zone : {"UTC", "Europe/Oslo", "America/New_York"}) {
    testing::ScopedZone scoped(zone);
    const int64_t started = LocalTime(2026, 3, 2, 6, 10, 0);
    testing::FakeClock clock(started);
    ASSERT_EQ(
        Configure("[Feeds]\r\nFeed0Name=A\r\nFeed0URL=http://x/a\r\nFeed0Time=6:00\r\nFeed0Cycle=6\r\n"), 1);
    CFeed* feed = Feed("http://x/a");
    ASSERT_NE(feed, nullptr);
    EXPECT_EQ(feed->timeOfDay, 6 * 3600);
    EXPECT_TRUE(feed->IsDue(started));  // never fetched
    feed->MarkDownloadStarted();
    EXPECT_FALSE(feed->IsDue(started + 3600));  // busy
    feed->busy = false;
    const int64_t noon = LocalTime(2026, 3, 2, 12, 0, 0);
    EXPECT_FALSE(feed->IsDue(noon)) << zone;
    EXPECT_TRUE(feed->IsDue(noon + 1)) << zone;
    feed->ForceDue();
    EXPECT_TRUE(feed->IsDue(started + 1));
  }
}

TEST_F(FeedTest, ADownloadEndingBeforeItsBoundaryIsDueRightAfterIt) {
  testing::ScopedZone scoped("Europe/Oslo");
  std::filesystem::create_directories("feeds");
  testing::WriteText("feeds/B.xml", kFeedBody);
  const int64_t noon = LocalTime(2026, 3, 2, 12, 0, 0);
  struct Case {
    const char* name;
    int status;
    int64_t ended;  // seconds after the start at 11:59:58
    int64_t due;    // the first second the feed is due
  };
  const Case cases[] = {
      {"in its start's second", 304, 0, noon + 1},      {"a second later", 304, 1, noon + 1},
      {"a new body, a second later", 200, 1, noon + 1}, {"in the boundary's second", 304, 2, noon + 1},
      {"past the boundary", 304, 5, noon + 3 + 2 + 1},  // counted from its end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock(noon - 2);
    ASSERT_EQ(
        Configure("[Feeds]\r\nFeed0Name=B\r\nFeed0URL=http://x/b\r\nFeed0Time=6:00\r\nFeed0Cycle=6\r\n"), 1);
    CFeed* feed = Feed("http://x/b");
    ASSERT_NE(feed, nullptr);
    feed->MarkDownloadStarted();
    clock.Advance(c.ended);
    feed->status = c.status;
    feed->Parse(module_.log.get());
    ASSERT_TRUE(feed->parsed);
    EXPECT_EQ(feed->lastFetch, noon - 2 + c.ended);
    feed->EndDownload();
    EXPECT_FALSE(feed->IsDue(c.due - 1));
    EXPECT_TRUE(feed->IsDue(c.due));
    EXPECT_EQ(module_.NextDueTime(), c.due);
  }
}

// The range of an hour or day setting is the descriptor's, read where it is
// used; without a stated range only the bound that keeps its seconds in an
// int holds. The settings the getters read are held to it by the getters.
TEST_F(FeedTest, HourAndDayRangesAreTheDescriptors) {
  CXmlNode* root = descriptor_->root.get();
  const struct {
    const char* reference;
    int64_t unit;
    int64_t low;
    int64_t high;
  } cases[] = {
      {"feeds:feed:cycle", kHour, 0, 8760},           {"feeds:defaultcycle", kHour, 0, 8760},
      {"pages:page:cycle", kHour, 0, 8760},           {"pages:page:cacheurldays", 86400, 0, 3650},
      {"feeds:feed:name", kHour, 0, INT_MAX / kHour}, {"feeds:nosuchsetting", 86400, 0, INT_MAX / 86400},
  };
  for (const auto& c : cases) {
    const SettingRange range = DescribedSettingRange(root, c.reference, c.unit, nullptr);
    EXPECT_STREQ(range.name, c.reference);
    EXPECT_EQ(range.unitSeconds, c.unit);
    EXPECT_EQ(std::make_pair(range.low, range.high), std::make_pair(c.low, c.high)) << c.reference;
    const SettingRange bare = DescribedSettingRange(nullptr, c.reference, c.unit, "named");
    EXPECT_STREQ(bare.name, "named");
    EXPECT_EQ(std::make_pair(bare.low, bare.high), std::make_pair(int64_t(0), INT_MAX / c.unit));
  }
  for (const SettingRange* held :
       {&kFeedCycleSetting, &kDefaultCycleSetting, &kPageCycleSetting, &kPageCacheDaysSetting}) {
    EXPECT_EQ(held->low, 0) << held->name;
    EXPECT_LE(held->high * held->unitSeconds, INT_MAX) << held->name;
    EXPECT_NE(GetParameterChildAttribute(root, held->name, "allowed", "max"), nullptr) << held->name;
  }

  // A descriptor that narrows the feed cycle narrows an OPML list's
  // download cycle with it; one beyond an int's seconds is held to them.
  CConfigParameter cycle(root, "feeds:feed:cycle", nullptr, 0);
  ASSERT_NE(cycle.parameterNode, nullptr);
  CXmlNode* allowed = cycle.parameterNode->FindChild("allowed");
  ASSERT_NE(allowed, nullptr);
  allowed->SetAttribute("max", "100");
  EXPECT_EQ(DescribedSettingRange(root, "feeds:feed:cycle", kHour, nullptr).high, 100);
  std::filesystem::create_directories(kOpmlFolder);
  testing::WriteText(std::string(kOpmlFolder) + "/narrow.xml",
                     "<opml><body><outline text=\"N\" xmlUrl=\"http://n.example/rss\">"
                     "<downloadcycle>150</downloadcycle></outline></body></opml>");
  ASSERT_EQ(Configure("[OPML]\r\nOpmlEntry0=narrow\r\n"), 1);
  ASSERT_NE(Feed("http://n.example/rss"), nullptr);
  EXPECT_EQ(Feed("http://n.example/rss")->cycle, 100 * kHour);
  EXPECT_TRUE(Log().Holds("'N': setting opml downloadcycle = 150 is outside 0 to 100; 100 is used"));
  allowed->SetAttribute("max", "99999999");
  EXPECT_EQ(DescribedSettingRange(root, "feeds:feed:cycle", kHour, nullptr).high, INT_MAX / kHour);
}

// Cycles in hours become seconds in 64 bits within the setting's range; a
// value outside is clamped to the nearest limit, one that is no number
// takes the default, and the warning names key, value and what is used.
TEST_F(FeedTest, CyclesOutsideTheirRangeAreClampedAndNamed) {
  constexpr int64_t kMost = 8760 * kHour;
  struct Case {
    const char* settings;
    int64_t cycle;
    const char* warning;  // null: none
  } cases[] = {
      {"Feed0Cycle=1\r\n", kHour, nullptr},
      {"Feed0Cycle=0\r\n", 24 * kHour, nullptr},
      {"Feed0Cycle=8760\r\n", kMost, nullptr},
      {"Feed0Cycle=8761\r\n", kMost,
       "Configuration [Feeds] Feed0Cycle=8761: above the largest allowed value 8760; using 8760 (the nearest "
       "allowed value)"},
      {"Feed0Cycle=600000\r\n", kMost,
       "Configuration [Feeds] Feed0Cycle=600000: above the largest allowed value 8760; using 8760 (the "
       "nearest allowed value)"},
      {"Feed0Cycle=2147483647\r\n", kMost,
       "Configuration [Feeds] Feed0Cycle=2147483647: above the largest allowed value 8760; using 8760 (the "
       "nearest allowed value)"},
      {"Feed0Cycle=99999999999999999999\r\n", kMost,
       "Configuration [Feeds] Feed0Cycle=99999999999999999999: above the largest allowed value 8760; using "
       "8760 (the nearest allowed value)"},
      // 0 is the lowest allowed: 24 hours.
      {"Feed0Cycle=-5\r\n", 24 * kHour,
       "Configuration [Feeds] Feed0Cycle=-5: below the smallest allowed value 0; using 0 (the nearest "
       "allowed value)"},
      {"DefaultCycle=10000\r\n", kMost,
       "Configuration [Feeds] DefaultCycle=10000: above the largest allowed value 8760; using 8760 (the "
       "nearest allowed value)"},
      {"DefaultCycle=-1\r\n", 24 * kHour,
       "Configuration [Feeds] DefaultCycle=-1: below the smallest allowed value 0; using 0 (the nearest "
       "allowed value)"},
      // A value that does not read as a number keeps the default.
      {"DefaultCycle=weekly\r\n", kHour,
       "Configuration [Feeds] DefaultCycle=weekly: not a whole number; using 1 (the default)"},
  };
  for (const Case& c : cases) {
    Log().lines.clear();
    CConfigWarningCapture warnings;
    ASSERT_EQ(
        Configure(std::string("[Feeds]\r\nFeed0Name=F\r\nFeed0URL=http://f.example/rss\r\n") + c.settings),
        1);
    CFeed* feed = Feed("http://f.example/rss");
    ASSERT_NE(feed, nullptr) << c.settings;
    EXPECT_EQ(feed->cycle, c.cycle) << c.settings;
    feed->MarkDownloadStarted();
    EXPECT_GT(feed->interval, 0) << c.settings;
    EXPECT_LE(feed->interval, c.cycle) << c.settings;
    feed->EndDownload();
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.Lines().empty()) << c.settings << warnings.Lines().front();
    } else {
      EXPECT_EQ(warnings.Lines(), std::vector<std::string>{c.warning}) << c.settings;
    }
  }
}

// The feeds of a configuration pass, which read a setting no feed has once
// for all of them, are configured as each feed configured alone from the
// file: settings of some feeds, of the Default section, in other letter
// cases, of odd key forms, with values that are not allowed, and the
// module's defaults; with the same warnings.
TEST_F(FeedTest, FeedsConfiguredInOnePassMatchEachConfiguredAlone) {
  const char* const extras[] = {
      "",
      "Feed1Enable=No\r\nFeed2IfModified=No\r\nFeed0Time=6:30\r\nFeed2Cycle=6\r\nFeed1BypassProxy=Yes\r\n"
      "Feed2MaxRetries=3\r\nFeed0FeedNote=note\r\nFeed1ImageURL=http://i.example/x.png\r\n"
      "Feed2Category=Cat\r\nFeed0DebugConnLogFile=logs/d.log\r\nFeed1AllowUntrusted=Yes\r\n",
      "DefaultTime=7:15\r\nDefaultCycle=12\r\n",
      "[Default]\r\nFeed2Enable=No\r\nFeed1FeedNote=from the default section\r\nDefaultCycle=3\r\n",
      "FEED1ENABLE=no\r\nfeed2maxretries=4\r\nfEED0category=Lower\r\n",
      "Feed01Enable=No\r\nFeed1 Enable=No\r\nFeedEnable=No\r\nFeed-1Enable=No\r\n",
      "Feed1MaxRetries=lots\r\nFeed0Enable=maybe\r\nFeed2Time=25:99\r\nDefaultTime=noon\r\nDefaultCycle=-"
      "1\r\n",
      "Feed1FeedNote=\"quoted note\"\r\nFeed2DebugConnLogFile=\r\n[Pages]\r\nFeed1Enable=No\r\n",
  };
  for (const char* extra : extras) {
    SCOPED_TRACE(extra);
    const std::string ini =
        std::string(
            "[Feeds]\r\nFeed0Name=A\r\nFeed0URL=http://x.example/a\r\nFeed1Name=B\r\n"
            "Feed1URL=http://x.example/b\r\nFeed2Name=C\r\nFeed2URL=http://x.example/c\r\n") +
        extra;
    CConfigFile config;
    ASSERT_EQ(config.Parse(ini.c_str()), 0);
    CFeedsModule passModule;
    passModule.log = std::make_unique<testing::CapturingLog>();
    std::vector<std::string> passWarnings;
    {
      CConfigWarningCapture warnings;
      ASSERT_EQ(passModule.Configure(&config, descriptor_->root.get(), nullptr), 1);
      passWarnings = warnings.Lines();
    }
    CFeedsModule aloneModule;
    aloneModule.log = std::make_unique<testing::CapturingLog>();
    std::vector<std::unique_ptr<CFeed>> alone;
    std::vector<std::string> aloneWarnings;
    {
      CConfigWarningCapture warnings;
      for (int i = 0; i < 3; ++i) {
        alone.push_back(std::make_unique<CFeed>(&aloneModule));
        ASSERT_TRUE(alone.back()->Configure(i, descriptor_->root.get(), &config));
      }
      EXPECT_FALSE(std::make_unique<CFeed>(&aloneModule)->Configure(3, descriptor_->root.get(), &config));
      aloneWarnings = warnings.Lines();
    }
    EXPECT_EQ(passWarnings, aloneWarnings);
    // The feeds' own lines: the module's pass logs its log's configuration.
    std::vector<std::string> passLines = static_cast<testing::CapturingLog*>(passModule.log.get())->lines;
    std::erase_if(passLines,
                  [](const std::string& line) { return line.find("Log configuration") != line.npos; });
    EXPECT_EQ(passLines, static_cast<testing::CapturingLog*>(aloneModule.log.get())->lines);
    for (const std::unique_ptr<CFeed>& expected : alone) {
      CFeed* feed = passModule.FindFeed(expected->url.c_str());
      ASSERT_NE(feed, nullptr) << expected->url.c_str();
      EXPECT_STREQ(feed->feedName.c_str(), expected->feedName.c_str());
      EXPECT_EQ(feed->enabled, expected->enabled);
      EXPECT_EQ(feed->ifModified, expected->ifModified);
      EXPECT_EQ(feed->timeOfDay, expected->timeOfDay);
      EXPECT_EQ(feed->cycle, expected->cycle);
      EXPECT_EQ(feed->bypassProxy, expected->bypassProxy);
      EXPECT_EQ(feed->maxRetries, expected->maxRetries);
      EXPECT_EQ(feed->allowUntrusted, expected->allowUntrusted);
      EXPECT_STREQ(feed->FeedNote().c_str(), expected->FeedNote().c_str());
      EXPECT_STREQ(feed->ImageUrl().c_str(), expected->ImageUrl().c_str());
      EXPECT_STREQ(feed->Category().c_str(), expected->Category().c_str());
      EXPECT_STREQ(feed->DebugLogPath().c_str(), expected->DebugLogPath().c_str());
    }
  }
}

TEST_F(FeedTest, OpmlDownloadCyclesOutsideTheRangeAreClampedAndNamed) {
  struct Case {
    const char* written;
    int64_t cycle;
    const char* warning;
  } cases[] = {
      {"5", 5 * kHour, nullptr},
      {"0", 24 * kHour, nullptr},  // feeds:feed:cycle of the first feed: 0, so 24
      {"600000", 8760 * kHour, "opml downloadcycle = 600000 is outside 0 to 8760; 8760 is used"},
      {"99999999999", 8760 * kHour, "opml downloadcycle = 2147483647 "},
      {"-3", 24 * kHour, "opml downloadcycle = -3 "},
  };
  std::string list = "<opml><body>";
  for (size_t i = 0; i < std::size(cases); ++i)
    list += "<outline text=\"O" + std::to_string(i) + "\" xmlUrl=\"http://o" + std::to_string(i) +
            ".example/rss\"><downloadcycle>" + cases[i].written + "</downloadcycle></outline>";
  list += "</body></opml>";
  std::filesystem::create_directories(kOpmlFolder);
  testing::WriteText(std::string(kOpmlFolder) + "/cycles.xml", list);
  ASSERT_EQ(Configure("[OPML]\r\nOpmlEntry0=cycles\r\n"), 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string url = "http://o" + std::to_string(i) + ".example/rss";
    CFeed* feed = Feed(url.c_str());
    ASSERT_NE(feed, nullptr) << url;
    EXPECT_EQ(feed->cycle, cases[i].cycle) << cases[i].written;
    EXPECT_GT(feed->interval, 0) << cases[i].written;
    if (cases[i].warning != nullptr) {
      EXPECT_TRUE(Log().Holds("'O" + std::to_string(i) + "': setting " + cases[i].warning))
          << cases[i].written;
    }
  }
}

// A feed of an OPML list takes Feed0's time of day and cycle and no other
// setting of Feed0: its switches, retries, texts, debug log file and
// certificate exception stay an OPML feed's own.
TEST_F(FeedTest, OpmlFeedsTakeOnlyTheScheduleOfTheFirstFeed) {
  std::filesystem::create_directories(kOpmlFolder);
  testing::WriteText(std::string(kOpmlFolder) + "/inherit.xml",
                     "<opml><body><outline text=\"O\" xmlUrl=\"http://o.example/rss\"/></body></opml>");
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=F\r\nFeed0URL=http://f.example/rss\r\nFeed0Time=6:30\r\n"
                      "Feed0Cycle=6\r\nFeed0Enable=No\r\nFeed0IfModified=No\r\nFeed0BypassProxy=Yes\r\n"
                      "Feed0MaxRetries=7\r\nFeed0FeedNote=note\r\nFeed0ImageURL=http://i.example/x.png\r\n"
                      "Feed0Category=Cat\r\nFeed0DebugConnLogFile=logs/d.log\r\nFeed0AllowUntrusted=Yes\r\n"
                      "[OPML]\r\nOpmlEntry0=inherit\r\n"),
            1);
  const CFeed* first = Feed("http://f.example/rss");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->allowUntrusted);  // the settings took for Feed0 itself
  ASSERT_STREQ(first->DebugLogPath().c_str(), "logs/d.log");
  const CFeed* feed = Feed("http://o.example/rss");
  ASSERT_NE(feed, nullptr);
  EXPECT_EQ(feed->timeOfDay, 6 * 3600 + 30 * 60);
  EXPECT_EQ(feed->cycle, 6 * kHour);
  EXPECT_TRUE(feed->enabled);
  EXPECT_TRUE(feed->ifModified);
  EXPECT_FALSE(feed->bypassProxy);
  EXPECT_FALSE(feed->allowUntrusted);
  EXPECT_EQ(feed->maxRetries, 0);
  EXPECT_STREQ(feed->FeedNote().c_str(), "");
  EXPECT_STREQ(feed->ImageUrl().c_str(), "");
  EXPECT_STREQ(feed->Category().c_str(), "");
  EXPECT_STREQ(feed->DebugLogPath().c_str(), "");
}

// Only a listed schedule setting is read from Feed0 for OPML feeds: the
// listed ones are declared as a time or a number and name no secret, and a
// setting that may carry one (or is not listed, or is declared as another
// type) is refused with its output untouched.
TEST_F(FeedTest, OnlyScheduleSettingsComeFromTheFirstFeed) {
  CXmlNode* root = descriptor_->root.get();
  for (const char* reference : kOpmlSettingsFromFeed0) {
    const std::string type = CConfigParameter(root, reference, nullptr, 0).Type();
    EXPECT_TRUE(type == "time" || type == "int") << reference;
    EXPECT_FALSE(MayCarrySecret(reference)) << reference;
  }
  const struct {
    const char* reference;
    bool secret;
  } names[] = {
      {"feeds:feed:time", false},          {"feeds:feed:cycle", false},     {"feeds:feed:password", true},
      {"feeds:feed:User", true},           {"feeds:feed:loginname", true},  {"feeds:feed:authtoken", true},
      {"feeds:feed:apikey", true},         {"feeds:feed:headers", true},    {"feeds:feed:cookie", true},
      {"feeds:feed:allowuntrusted", true}, {"feeds:feed:clientcert", true}, {"feeds:feed:SECRET", true},
  };
  for (const auto& n : names) EXPECT_EQ(MayCarrySecret(n.reference), n.secret) << n.reference;

  CConfigFile config;
  ASSERT_EQ(config.Parse("[Feeds]\r\nFeed0Time=6:30\r\nFeed0Cycle=6\r\nFeed0MaxRetries=7\r\n"
                         "Feed0Password=hunter2\r\nFeed0User=me\r\nFeed0AllowUntrusted=Yes\r\n"),
            0);
  const struct {
    const char* reference;
    int result;
    int value;
  } reads[] = {
      {"feeds:feed:time", 0, 6 * 3600 + 30 * 60},
      {"feeds:feed:cycle", 0, 6},
      {"feeds:feed:maxretries", -2, -99},
      {"feeds:feed:password", -2, -99},
      {"feeds:feed:user", -2, -99},
      {"feeds:feed:allowuntrusted", -2, -99},
  };
  for (const auto& r : reads) {
    int value = -99;
    EXPECT_EQ(ReadSettingFromFeed0(&config, root, r.reference, value), r.result) << r.reference;
    EXPECT_EQ(value, r.value) << r.reference;
  }
  int value = -99;
  EXPECT_EQ(ReadSettingFromFeed0(nullptr, root, "feeds:feed:cycle", value), -2);
  EXPECT_EQ(ReadSettingFromFeed0(&config, nullptr, "feeds:feed:cycle", value), -2);
  EXPECT_EQ(value, -99);

  // A listed setting declared as text is not read.
  CXmlDocument textTyped;
  std::string source(testing::ReadText(std::string(VIRELOFT_SOURCE_DIR) + "/cfgml/vireloft.cfgml.xml"));
  const size_t at = source.find("<type>int</type>", source.find("uid=\"feed:cycle\""));
  ASSERT_NE(at, std::string::npos);
  source.replace(at, 16, "<type>text</type>");
  ASSERT_EQ(textTyped.Parse(int(source.size()), source.data()), 0);
  EXPECT_EQ(ReadSettingFromFeed0(&config, textTyped.root.get(), "feeds:feed:cycle", value), -2);
  EXPECT_EQ(value, -99);
}

// The module's next due time is the first second at which a feed is due;
// a feed in download is never due, and a module without feeds has none.
TEST_F(FeedTest, NextDueTimeIsTheFirstSecondAFeedIsDue) {
  const int64_t now = 1700000000;
  testing::FakeClock clock(now);
  EXPECT_EQ(module_.NextDueTime(), std::numeric_limits<int64_t>::max());
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=a\r\nFeed0URL=http://x/a\r\nFeed1Name=b\r\n"
                      "Feed1URL=http://x/b\r\n"),
            1);
  CFeed* a = Feed("http://x/a");
  CFeed* b = Feed("http://x/b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a->MarkDownloadStarted();
  EXPECT_LE(module_.NextDueTime(), now);  // b was never fetched
  b->MarkDownloadStarted();
  EXPECT_EQ(module_.NextDueTime(), std::numeric_limits<int64_t>::max());
  a->EndDownload();
  const int64_t due = module_.NextDueTime();
  EXPECT_GT(due, now);
  EXPECT_TRUE(a->IsDue(due));
  EXPECT_FALSE(a->IsDue(due - 1));
}

TEST_F(FeedTest, NumberedFeedsStopAtTheFirstGapAndDropRepeatedUrls) {
  ASSERT_EQ(Configure("[Feeds]\r\n"
                      "Feed0Name=First\r\nFeed0URL=http://x/Same\r\n"
                      "Feed1Name=Second\r\nFeed1URL=HTTP://X/same\r\n"
                      "Feed2Name=Third\r\nFeed2URL=http://x/third\r\nFeed2Enable=No\r\nFeed2IfModified=No\r\n"
                      "Feed3Name=Fourth\r\n"
                      "Feed4Name=Fifth\r\nFeed4URL=http://x/fifth\r\n"),
            1);
  EXPECT_EQ(module_.FeedCount(), 2);
  EXPECT_EQ(module_.feedCount, 2);
  EXPECT_STREQ(Feed("http://x/same")->feedName.c_str(), "First");
  EXPECT_EQ(Feed("http://x/fifth"), nullptr);
  EXPECT_FALSE(Feed("http://x/third")->enabled);
  EXPECT_FALSE(Feed("http://x/third")->ifModified);
  EXPECT_FALSE(Feed("http://x/third")->IsDue(1));
  EXPECT_TRUE(
      Log().Holds("2/2 The feeds 'First' and 'Second' both collect data from 'HTTP://X/same', 'Second' "
                  "will not be collected."));
  EXPECT_TRUE(std::filesystem::is_directory("feeds"));
  EXPECT_EQ(std::filesystem::status("feeds").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// Names that an earlier version folded to one file name get files of
// their own, whatever their order; each takes over the files the earlier
// version gave it (the second claimant's had the URL's CRC).
TEST_F(FeedTest, NamesWithTheSameSafeFormGetTheirOwnFiles) {
  std::filesystem::create_directories("feeds");
  char second[64];
  std::snprintf(second, sizeof second, "feeds/News_ World-%08x", Crc32(14, "http://b/world"));
  testing::WriteText("feeds/News_ World.xml", "<rss>a</rss>");
  testing::WriteText("feeds/News_ World.xml.stat.cache", "a cache");
  testing::WriteText(std::string(second) + ".xml", "<rss>b</rss>");
  testing::WriteText(std::string(second) + ".xml.stat", "0");
  ASSERT_EQ(Configure("[Feeds]\r\n"
                      "Feed0Name=News: World\r\nFeed0URL=http://a/world\r\n"
                      "Feed1Name=News| World\r\nFeed1URL=http://b/world\r\n"
                      "Feed2Name=Other\r\nFeed2URL=http://c/other\r\n"),
            1);
  const std::string a = Feed("http://a/world")->cachePath.c_str();
  const std::string b = Feed("http://b/world")->cachePath.c_str();
  EXPECT_EQ(a, "feeds/" + StateFileStem("News: World", StemBytes::kFileSystem) + ".xml");
  EXPECT_EQ(b, "feeds/" + StateFileStem("News| World", StemBytes::kFileSystem) + ".xml");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("feeds/News_ World-", 0), 0u) << a;
  EXPECT_STREQ(Feed("http://c/other")->cachePath.c_str(), "feeds/Other.xml");
  EXPECT_EQ(testing::ReadText(a), "<rss>a</rss>");
  EXPECT_EQ(testing::ReadText(a + ".stat.cache"), "a cache");
  EXPECT_EQ(testing::ReadText(b), "<rss>b</rss>");
  EXPECT_EQ(testing::ReadText(b + ".stat"), "0");
  EXPECT_FALSE(std::filesystem::exists("feeds/News_ World.xml"));
  EXPECT_FALSE(std::filesystem::exists(std::string(second) + ".xml"));
  // The names again, in the other order, keep their files.
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=News| World\r\nFeed0URL=http://b/world\r\n"
                      "Feed1Name=News: World\r\nFeed1URL=http://a/world\r\n"),
            1);
  EXPECT_EQ(Feed("http://a/world")->cachePath.c_str(), a);
  EXPECT_EQ(Feed("http://b/world")->cachePath.c_str(), b);
  EXPECT_EQ(testing::ReadText(a), "<rss>a</rss>");
  EXPECT_EQ(testing::ReadText(b), "<rss>b</rss>");
  // One name for two URLs: the second takes the URL's CRC.
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=Same\r\nFeed0URL=http://a/world\r\n"
                      "Feed1Name=Same\r\nFeed1URL=http://b/world\r\n"),
            1);
  EXPECT_STREQ(Feed("http://a/world")->cachePath.c_str(), "feeds/Same.xml");
  char expected[64];
  std::snprintf(expected, sizeof expected, "feeds/Same-%08x.xml", Crc32(14, "http://b/world"));
  EXPECT_STREQ(Feed("http://b/world")->cachePath.c_str(), expected);
  EXPECT_TRUE(Log().Holds("its cache name 'Same' is taken"));
}

// A name too long for a file name (a feed's, or a title of a remote list)
// still has its cache.
TEST_F(FeedTest, ALongNameHasItsFiles) {
  const std::string name =
      std::string(300, 'n') + " \xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8";
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=" + name +
                      "\r\nFeed0URL=http://a/long\r\n"
                      "Feed1Name=" +
                      name + "x\r\nFeed1URL=http://b/long\r\n"),
            1);
  const std::string a = Feed("http://a/long")->cachePath.c_str();
  const std::string b = Feed("http://b/long")->cachePath.c_str();
  EXPECT_NE(a, b);
  for (const std::string& path : {a, b}) {
    EXPECT_LE(path.size() - 6 + std::strlen(".xml.stat.cache"), 255u) << path;
    EXPECT_EQ(path.rfind("feeds/nnnn", 0), 0u) << path;
    testing::WriteText(path + ".stat.cache", "x");
    EXPECT_EQ(testing::ReadText(path + ".stat.cache"), "x") << path;
  }
}

// The texts most feeds leave unset are read for the feed that sets them
// and answer "" for the others, also when a later read clears them.
TEST_F(FeedTest, RarelySetTextsAnswerWhatWasConfigured) {
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=Plain\r\nFeed0URL=http://x/plain\r\n"
                      "Feed1Name=Dressed\r\nFeed1URL=http://x/dressed\r\nFeed1FeedNote=note\r\n"
                      "Feed1ImageURL=http://x/i.png\r\nFeed1Category=world\r\n"
                      "Feed1DebugConnLogFile=logs/dressed.log\r\nFeed2Name=Noted\r\n"
                      "Feed2URL=http://x/noted\r\nFeed2FeedNote=only a note\r\n"),
            1);
  struct Case {
    const char* url;
    const char* note;
    const char* image;
    const char* category;
    const char* debugLog;
  } cases[] = {
      {"http://x/plain", "", "", "", ""},
      {"http://x/dressed", "note", "http://x/i.png", "world", "logs/dressed.log"},
      {"http://x/noted", "only a note", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    CFeed* feed = Feed(c.url);
    ASSERT_NE(feed, nullptr);
    const FeedParseTexts texts = feed->ParseTexts();
    EXPECT_EQ(texts.feedNote, c.note);
    EXPECT_EQ(texts.imageUrl, c.image);
    EXPECT_EQ(texts.category, c.category);
    EXPECT_STREQ(feed->DebugLogPath().c_str(), c.debugLog);
    EXPECT_STREQ(feed->OpmlSource().c_str(), "");
    EXPECT_STREQ(feed->ErrorText().c_str(), "");
    // A text set and cleared again reads "".
    feed->SetRareText(&FeedRareTexts::failureText, "refused");
    EXPECT_STREQ(feed->FailureText().c_str(), "refused");
    feed->SetRareText(&FeedRareTexts::failureText, nullptr);
    EXPECT_STREQ(feed->FailureText().c_str(), "");
    EXPECT_EQ(feed->ParseTexts().feedNote, c.note);
  }
}

TEST_F(FeedTest, IdleHookStartsDownloadsOnEveryTwentiethPassWhileThePublisherIsIdle) {
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=A\r\nFeed0URL=http://127.0.0.1:1/a\r\n"), 1);
  int publisherIdle = 0;
  module_.publisherIdle = &publisherIdle;
  EXPECT_EQ(module_.OnIdle(20), 0);
  publisherIdle = 1;
  for (int pass : {1, 19, 21, 39}) EXPECT_EQ(module_.OnIdle(pass), 0) << pass;
  EXPECT_EQ(module_.OnIdle(40), 1);  // due; without a pool nothing is queued
  EXPECT_EQ(module_.downloadsInFlight, 0);
  EXPECT_TRUE(module_.PumpDownloads());
}

TEST_F(FeedTest, EachDownloadEndsOnceWhateverTheFailureCallsSay) {
  ASSERT_EQ(
      Configure("[Feeds]\r\nFeed0Name=A\r\nFeed0URL=http://x/a\r\nFeed1Name=B\r\nFeed1URL=http://x/b\r\n"),
      1);
  CFeed* a = Feed("http://x/a");
  CFeed* b = Feed("http://x/b");
  a->MarkDownloadStarted();
  b->MarkDownloadStarted();
  module_.downloadsInFlight = 2;
  CFeedDownloadJob job(a);
  job.OnFailure(1, -4, "Timeout");  // an intermediate time-out
  job.OnFailure(0, -3, "Connection refused");
  EXPECT_FALSE(a->busy);
  EXPECT_EQ(module_.downloadsInFlight, 1);  // b is still in flight
  EXPECT_FALSE(module_.PumpDownloads());
  EXPECT_TRUE(b->busy);
}

TEST_F(FeedTest, PushedBodyIsBoundedAndReplacesTheCacheWhole) {
  testing::FakeClock clock(1796000000);
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=P\r\nFeed0URL=http://x/p\r\n"), 1);
  CFeed* feed = Feed("http://x/p");
  ASSERT_TRUE(feed->AcceptPushedBody(kFeedBody, int(sizeof kFeedBody - 1)));
  EXPECT_EQ(testing::ReadText("feeds/P.xml"), kFeedBody);
  EXPECT_EQ(testing::ReadText("feeds/P.xml.stat"), "0");
  EXPECT_EQ(feed->contentChange, 1796000000);
  std::string huge(size_t(kMaxFeedBytes) + 1, 'x');
  EXPECT_FALSE(feed->AcceptPushedBody(huge.data(), int(huge.size())));
  EXPECT_EQ(testing::ReadText("feeds/P.xml"), kFeedBody);
  EXPECT_EQ(module_.AcceptPushedUpdate("http://x/p", "<rss/>", 6), 1);
  EXPECT_EQ(testing::ReadText("feeds/P.xml"), "<rss/>");
  // Nothing but the cache lies in the folder: no temporary file stayed.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator("feeds"))
    files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2);  // .xml and .xml.stat
}

// A full disk leaves no empty or cut file of a feed behind: the status
// marker (with validators or without), the validators file of an OPML feed
// and a pushed body's cache each fail whole, say why in the log, and keep
// what was there.
TEST_F(FeedTest, AFullDiskLeavesNoEmptyFeedFileAndIsLogged) {
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=F\r\nFeed0URL=http://x/f\r\n"), 1);
  CFeed* feed = Feed("http://x/f");
  ASSERT_NE(feed, nullptr);
  std::filesystem::create_directories("feeds");
  testing::WriteText("feeds/F.xml", kFeedBody);
  CFeedValidators validators;
  validators.Set("Tue, 15 Dec 2026 05:00:00 GMT", "\"e1\"");
  struct Case {
    const char* name;
    const char* path;
    const char* before;  // null: no file there before
    std::function<bool()> write;
    const char* logged;  // the log line's start, or null for none
  };
  const Case cases[] = {
      {"new marker", "feeds/F.xml.stat", nullptr,
       [&] {
         feed->markerMissing = true;
         return feed->WriteStatusMarker();
       },
       "Feed 'F': cannot write the status file 'feeds/F.xml.stat': No space left on device"},
      {"validators", "feeds/F.xml.validators", "old validators",
       [&] { return WriteFeedValidators("feeds/F.xml.validators", validators, "feeds/F.xml"); }, nullptr},
      {"marker with validators", "feeds/F.xml.stat", "0",
       [&] { return WriteFeedStatusValidators("feeds/F.xml.stat", validators, "feeds/F.xml"); }, nullptr},
      {"pushed body", "feeds/F.xml", kFeedBody, [&] { return feed->AcceptPushedBody("<rss/>", 6); },
       "Feed 'F': pushed update not taken: cannot write the cache file 'feeds/F.xml': No space left on "
       "device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("feeds/F.xml.stat");
    if (c.before != nullptr) testing::WriteText(c.path, c.before);
    Log().lines.clear();
    testing::FaultEnv env;
    bool written = true;
    {
      platform::ScopedEnv scoped(&env);
      env.FailNth(testing::FaultEnv::kWrite, 1, ENOSPC);
      written = c.write();
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(env.Count(testing::FaultEnv::kWrite), 1);
    if (c.before == nullptr || std::string(c.name).find("validators") != std::string::npos) {
      // A cut validators file would read as none, a cut marker as a fetch:
      // it goes.
      EXPECT_FALSE(std::filesystem::exists(c.path));
    } else {
      EXPECT_EQ(testing::ReadText(c.path), c.before);
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(Log().Holds(c.logged)) << (Log().lines.empty() ? "" : Log().lines[0]);
    }
    for (const auto& entry : std::filesystem::directory_iterator("feeds")) {
      EXPECT_GT(entry.file_size(), 0u) << entry.path();
    }
  }
}

// The status marker's time records the fetch: one that exists takes the
// clock's time where it lies (the same file, nothing written into it); a
// missing one is made in place with the byte "0" (one new file, no rename).
// The feed's hint that the marker is missing changes neither, right or
// wrong.
TEST_F(FeedTest, AStatusMarkerTakesTheFetchTimeWhereItLies) {
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=M\r\nFeed0URL=http://x/m\r\n"), 1);
  CFeed* feed = Feed("http://x/m");
  ASSERT_NE(feed, nullptr);
  const std::string path = feed->StatusPath().c_str();
  struct Case {
    const char* before;  // null: no marker yet
    const char* after;
    bool hintMissing;
  };
  for (const Case& c :
       {Case{nullptr, "0", false}, Case{nullptr, "0", true}, Case{"0", "0", false}, Case{"7", "7", false},
        Case{"7", "7", true}, Case{"", "", false}, Case{"0123", "0123", false}}) {
    SCOPED_TRACE(std::string(c.before != nullptr ? c.before : "(none)") + (c.hintMissing ? ", hint" : ""));
    feed->markerMissing = c.hintMissing;
    std::filesystem::create_directories("feeds");
    std::filesystem::remove(path);
    ino_t inode = 0;
    if (c.before != nullptr) {
      testing::WriteText(path, c.before);
      struct utimbuf old = {1000000000, 1000000000};
      ASSERT_EQ(::utime(path.c_str(), &old), 0);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      inode = st.st_ino;
    }
    const time_t before = std::time(nullptr);
    testing::FileWrites writes;
    {
      platform::ScopedEnv scoped(&writes);
      ASSERT_TRUE(feed->WriteStatusMarker());
    }
    EXPECT_EQ(testing::ReadText(path), c.after);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before);
    if (c.before != nullptr) {
      EXPECT_EQ(st.st_ino, inode);
      // A wrong hint costs one open that finds the marker there.
      EXPECT_EQ(writes.Writes("feeds/"), c.hintMissing ? 1 : 0) << writes.Describe();
    } else {
      EXPECT_EQ(writes.Writes("feeds/"), 1) << writes.Describe();
      EXPECT_EQ(writes.RenamesOnto(".stat"), 0) << writes.Describe();
    }
    EXPECT_FALSE(feed->markerMissing);
  }
  // Nothing but the marker lies in the folder: no temporary file stayed.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator("feeds"))
    files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

// The cache folder is made by the write that finds it missing; any other
// failure is reported, not retried. The same for a cache made as a new file.
TEST_F(FeedTest, ACacheWriteMakesItsMissingFolder) {
  CStrBuf body(kFeedBody);
  for (auto write : {&ReplaceFeedCache, &CreateFeedCache}) {
    SCOPED_TRACE(write == &ReplaceFeedCache ? "replaced" : "made new");
    std::filesystem::remove_all("feeds");
    ASSERT_TRUE(write("feeds/X.xml", body));
    EXPECT_EQ(testing::ReadText("feeds/X.xml"), kFeedBody);
    EXPECT_EQ(std::filesystem::status("feeds").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::filesystem::remove_all("feeds");
    testing::WriteText("feeds", "a file where the folder belongs");
    EXPECT_FALSE(write("feeds/X.xml", body));
    EXPECT_EQ(testing::ReadText("feeds"), "a file where the folder belongs");
    std::filesystem::remove_all("feeds");
  }
}

// A body stored for a cache the folder's listing showed missing ends as
// the plain store leaves it (status, failure flag, file, bits), right hint
// or wrong, in one call or written first and linked later (a cache made
// between the two); with the hint right the cache is one new file linked
// into place, with no look for an old one and no rename.
TEST_F(FeedTest, ABodyForAMissingCacheIsStoredAsThePlainStoreStoresIt) {
  const std::string other = std::string(kFeedBody) + "<!-- changed -->";
  struct Case {
    const char* name;
    const char* cache;  // null: none
    int status;
  } cases[] = {
      {"no cache", nullptr, 200}, {"same bytes", kFeedBody, 204}, {"other bytes", other.c_str(), 200}};
  CStrBuf body(kFeedBody);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      int status = 0;
      bool failed = true;
      std::string text;
      std::filesystem::perms bits{};
    } outcomes[3];
    // 0 the plain store, 1 the new-cache store, 2 its two steps.
    for (int fast = 0; fast < 3; ++fast) {
      SCOPED_TRACE(fast);
      std::filesystem::remove_all("feeds");
      std::filesystem::create_directories("feeds");
      if (c.cache != nullptr && fast != 2) testing::WriteText("feeds/S.xml", c.cache);
      testing::FileWrites writes;
      {
        platform::ScopedEnv scoped(&writes);
        if (fast == 2) {
          platform::UnlinkedFile written;
          EXPECT_TRUE(WriteNewFeedCache("feeds/S.xml", body, &written));
          EXPECT_EQ(std::distance(std::filesystem::directory_iterator("feeds"), {}), 0);
          if (c.cache != nullptr) testing::WriteText("feeds/S.xml", c.cache);
          outcomes[fast].status = StoreWrittenFeedBody(written, body, "feeds/S.xml", &outcomes[fast].failed);
        } else {
          outcomes[fast].status = fast != 0 ? StoreNewFeedBody(body, "feeds/S.xml", &outcomes[fast].failed)
                                            : StoreFeedBody(body, "feeds/S.xml", &outcomes[fast].failed);
        }
      }
      outcomes[fast].text = testing::ReadText("feeds/S.xml");
      outcomes[fast].bits = std::filesystem::status("feeds/S.xml").permissions();
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator("feeds"), {}), 1);
      if (fast != 0 && c.cache == nullptr) {
        EXPECT_EQ(writes.LinksOnto("feeds/S.xml"), 1) << writes.Describe();
        EXPECT_EQ(writes.RenamesOnto("feeds/S.xml"), 0) << writes.Describe();
      }
    }
    EXPECT_EQ(outcomes[0].status, c.status);
    for (int fast = 1; fast < 3; ++fast) {
      SCOPED_TRACE(fast);
      EXPECT_EQ(outcomes[fast].status, outcomes[0].status);
      EXPECT_EQ(outcomes[fast].failed, outcomes[0].failed);
      EXPECT_FALSE(outcomes[fast].failed);
      EXPECT_EQ(outcomes[fast].text, outcomes[0].text);
      EXPECT_EQ(outcomes[fast].text, kFeedBody);
      EXPECT_EQ(outcomes[fast].bits, outcomes[0].bits);
    }
  }
}

// A 304 costs a parse only when the feed does not hold the stories of its
// cache: after a restart, after a pushed body replaced the cache, or when
// the cache is gone (then it is fetched whole again).
TEST_F(FeedTest, ANotModifiedAnswerParsesTheCacheOnlyWhenItsStoriesAreNotHeld) {
  testing::FakeClock clock(1796000000);
  std::filesystem::create_directories("feeds");
  testing::WriteText("feeds/N.xml", kFeedBody);
  SetFileModifiedTime("feeds/N.xml", 1795990000);
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=N\r\nFeed0URL=http://x/n\r\n"), 1);
  CFeed* feed = Feed("http://x/n");
  ASSERT_NE(feed, nullptr);
  const char pushed[] =
      "<rss version=\"2.0\"><channel><title>T</title><item><title>Three</title>"
      "<link>http://example.org/3</link></item></channel></rss>";
  struct Step {
    const char* name;
    void (*before)(CFeed* feed, const char* pushed);
    bool parses;
    const char* firstTitle;  // null: no stories expected to change
  };
  const Step steps[] = {
      {"just started", [](CFeed*, const char*) {}, true, "One"},
      {"again", [](CFeed*, const char*) {}, false, "One"},
      {"a pushed body",
       [](CFeed* f, const char* p) { ASSERT_TRUE(f->AcceptPushedBody(p, int(std::strlen(p)))); }, true,
       "Three"},
      {"again after the push", [](CFeed*, const char*) {}, false, "Three"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before(feed, pushed);
    clock.Advance(60);
    const CStory* first = feed->stories.Count() > 0 ? feed->stories.At(0) : nullptr;
    const uint64_t parses = FeedBodiesParsed();
    // A download answered 304.
    feed->MarkDownloadStarted();
    feed->status = 304;
    testing::FileWrites writes;
    {
      platform::ScopedEnv scoped(&writes);
      feed->Parse(module_.log.get());
    }
    feed->EndDownload();
    EXPECT_EQ(FeedBodiesParsed() - parses, step.parses ? 1u : 0u);
    EXPECT_TRUE(feed->parsed);
    EXPECT_EQ(feed->lastFetch, 1796000000 + (&step - steps + 1) * 60);
    ASSERT_GE(feed->stories.Count(), 1);
    EXPECT_STREQ(feed->stories.At(0)->title.c_str(), step.firstTitle);
    if (!step.parses) {
      EXPECT_EQ(feed->stories.At(0), first);
      EXPECT_EQ(writes.Writes("feeds/"), 0) << writes.Describe();
    }
  }
  EXPECT_TRUE(Log().Holds("Feed 'N': Not modified since last request (304)"));

  // The cache removed behind the feed's back: missing, and asked for whole.
  std::filesystem::remove("feeds/N.xml");
  feed->parsed = false;
  feed->status = 304;
  feed->Parse(module_.log.get());
  EXPECT_TRUE(Log().Holds("Feed 'N': XML file missing"));
  EXPECT_EQ(feed->lastContent, 0);
  EXPECT_EQ(feed->lastFetch, 0);
}

// An unchanged feed leaves its seen cache alone, until half the cache's
// age has passed since its stories were last touched there: then they are
// touched again, so that no save ages out stories the feed still shows.
TEST_F(FeedTest, AnUnchangedFeedTouchesItsSeenStoriesBeforeTheyAgeOut) {
  testing::FakeClock clock(1796000000);
  std::filesystem::create_directories("feeds");
  testing::WriteText("feeds/A.xml", kFeedBody);
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=A\r\nFeed0URL=http://x/a\r\n"), 1);
  CFeed* feed = Feed("http://x/a");
  ASSERT_NE(feed, nullptr);
  const std::string seen = std::string(feed->StatusPath().c_str()) + ".cache";
  auto notModified = [&](int64_t seconds) {
    clock.Advance(seconds);
    feed->parsed = false;
    feed->status = 304;
    feed->Parse(module_.log.get());
  };
  notModified(0);  // the first parse touches the stories
  const std::string touched = testing::ReadText(seen);
  ASSERT_NE(touched.find(":1796000000:1796000000\n"), std::string::npos) << touched;
  struct Step {
    int64_t advance;
    int64_t lastSeen;  // of the stories in the file afterwards
  };
  for (const Step& step :
       {Step{3600, 1796000000}, Step{kFeedSeenCacheAge / 2 - 3601, 1796000000},
        Step{1, 1796000000 + kFeedSeenCacheAge / 2}, Step{86400, 1796000000 + kFeedSeenCacheAge / 2},
        Step{kFeedSeenCacheAge / 2, 1796000000 + kFeedSeenCacheAge + 86400}}) {
    SCOPED_TRACE(step.advance);
    notModified(step.advance);
    const std::string text = testing::ReadText(seen);
    EXPECT_NE(text.find(":1796000000:" + std::to_string(step.lastSeen) + "\n"), std::string::npos) << text;
  }
  // Saved as a stop saves it, the stories' entries stay.
  feed->seenCache->Save();
  const std::string text = testing::ReadText(seen);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 2u) << text;
}

TEST_F(FeedTest, ParseReadsTheCacheAndKeepsFirstSeenTimes) {
  testing::FakeClock clock(1796000000);
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://x/s\r\n"), 1);
  CFeed* feed = Feed("http://x/s");
  feed->Parse(module_.log.get());
  EXPECT_TRUE(Log().Holds("2/2 Feed 'S': XML file missing"));
  feed->parsed = false;
  testing::WriteText("feeds/S.xml", kFeedBody);
  SetFileModifiedTime("feeds/S.xml", 1795999000);
  feed->Parse(module_.log.get());
  ASSERT_EQ(feed->stories.Count(), 2);
  EXPECT_EQ(feed->contentCrc, Crc32(int(sizeof kFeedBody - 1), kFeedBody));
  // The copy's content dates from its write, not from this read.
  EXPECT_EQ(feed->contentChange, 1795999000);
  EXPECT_EQ(feed->lastContent, 1795999000);
  feed->status = 500;
  feed->parsed = false;
  feed->Parse(module_.log.get());
  EXPECT_TRUE(Log().Holds("2/2 Feed 'S': Error retrieving XML over HTTP: 500 "));
  EXPECT_EQ(feed->stories.Count(), 2);  // the old stories stay
}

// A stop (the module going) writes a feed's seen cache only when it changed
// since the parse saved it: after a cycle nothing, after a change that one.
TEST_F(FeedTest, AStopWritesOnlyTheSeenCachesThatChangedSinceTheirSave) {
  testing::FakeClock clock(1796000000);
  constexpr int kFeeds = 4;
  auto module = std::make_unique<CFeedsModule>();
  module->log = std::make_unique<testing::CapturingLog>();
  std::string ini = "[Feeds]\r\n";
  std::filesystem::create_directories("feeds");
  for (int i = 0; i < kFeeds; ++i) {
    const std::string n = std::to_string(i);
    ini += "Feed" + n + "Name=S" + n + "\r\nFeed" + n + "URL=http://x/s" + n + "\r\n";
    testing::WriteText("feeds/S" + n + ".xml", kFeedBody);
  }
  CConfigFile config;
  ASSERT_EQ(config.Parse(ini.c_str()), 0);
  ASSERT_EQ(module->Configure(&config, descriptor_->root.get(), nullptr), 1);
  for (CFeed* feed = module->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
    feed->Parse(module->log.get());
    ASSERT_EQ(feed->stories.Count(), 2);
  }
  auto entries = [](int i) {
    CSeenUrlCache cache(("feeds/S" + std::to_string(i) + ".xml.stat.cache").c_str(), kFeedSeenCacheAge);
    return cache.Load() ? cache.Count() : -1;
  };
  for (int i = 0; i < kFeeds; ++i) ASSERT_EQ(entries(i), 2) << i;
  bool found = false;
  module->FindFeed("http://x/s2")->seenCache->TouchOrAdd("http://example.org/3", 1796000000, &found);
  ASSERT_FALSE(found);
  {
    testing::FaultEnv env;
    platform::ScopedEnv scoped(&env);
    module.reset();
    EXPECT_EQ(env.Count(testing::FaultEnv::kRename), 1);
  }
  for (int i = 0; i < kFeeds; ++i) EXPECT_EQ(entries(i), i == 2 ? 3 : 2) << i;
}

// Between parses a feed lets its seen cache go once everything of it is
// in its file, and the next parse reads the first-seen times from there. A
// save still waiting keeps the cache, and a parse holding the cache (lent
// to a worker) makes no second one.
TEST_F(FeedTest, AnIdleSeenCacheGoesAndTheNextParseReadsItsFile) {
  testing::FakeClock clock(1796000000);
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://x/s\r\n"), 1);
  CFeed* feed = Feed("http://x/s");
  testing::WriteText("feeds/S.xml", kFeedBody);
  {
    CSeenUrlSaveBatch batch;
    CSeenUrlSaveBatch::Scope scope(&batch);
    feed->Parse(module_.log.get());
    ASSERT_EQ(feed->stories.Count(), 2);
    // The save waits in the batch: the cache stays.
    feed->ReleaseIdleSeenCache();
    ASSERT_NE(feed->seenCache, nullptr);
    ASSERT_TRUE(batch.Flush());
    feed->ReleaseIdleSeenCache();
    EXPECT_EQ(feed->seenCache, nullptr);
  }
  // A worker holds the cache: nothing makes another meanwhile.
  ASSERT_NE(feed->SeenCache(), nullptr);
  std::unique_ptr<CSeenUrlCache> lent = std::move(feed->seenCache);
  feed->storiesTaken = false;
  feed->ParseKeptCopy(module_.log.get());
  EXPECT_EQ(feed->seenCache, nullptr);
  EXPECT_EQ(feed->SeenCache(), nullptr);
  feed->seenCache = std::move(lent);
  feed->ReleaseIdleSeenCache();
  ASSERT_EQ(feed->seenCache, nullptr);

  // A day later a third story comes: the first two keep their first-seen
  // time, read from the file.
  clock.Set(1796000000 + 86400);
  std::string body = kFeedBody;
  body.insert(body.find("</channel>"), "<item><title>Three</title><link>http://example.org/3</link></item>");
  testing::WriteText("feeds/S.xml", body);
  feed->parsed = false;
  feed->Parse(module_.log.get());
  ASSERT_EQ(feed->stories.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    const CStory* story = feed->stories.At(i);
    SCOPED_TRACE(story->title.c_str());
    EXPECT_EQ(story->firstSeen,
              std::string(story->title.c_str()) == "Three" ? 1796000000 + 86400 : 1796000000);
  }
  ASSERT_NE(feed->seenCache, nullptr);
  CSeenUrlCache reread("feeds/S.xml.stat.cache", kFeedSeenCacheAge);
  ASSERT_TRUE(reread.Load());
  EXPECT_EQ(reread.Count(), 3);
}

TEST_F(FeedTest, BadXmlIsLoggedWithOnePrefix) {
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=B\r\nFeed0URL=http://x/b\r\n"), 1);
  testing::WriteText("feeds/B.xml", "<rss><channel></rss>");
  Feed("http://x/b")->Parse(module_.log.get());
  EXPECT_TRUE(Log().Holds("Feed 'B': Error parsing XML: error '"));
  EXPECT_FALSE(Log().Holds("Error parsing XML: Error parsing XML"));
}

// A six-item feed; cut after `complete` items (inside the next one) when
// complete is below six.
std::string SixItemFeed(int complete = 6, const char* extraTitle = "") {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\"><channel><title>T</title>\n";
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    std::string item =
        "<item><title>Story " + n + extraTitle + "</title><link>http://example.org/" + n + "</link></item>\n";
    if (i == complete) return body + item.substr(0, item.size() / 2);
    body += item;
  }
  return body + "</channel></rss>\n";
}

// A repaired body replaces the stories unless it holds fewer than half as
// many as the feed shows (a cut download must not empty its page); each
// such parse logs one line naming the repair, and the status names it.
TEST_F(FeedTest, ARepairedBodyWithFewerThanHalfTheStoriesKeepsThePreviousOnes) {
  testing::FakeClock clock(1796000000);
  std::filesystem::create_directories("feeds");
  ASSERT_EQ(
      Configure("[Feeds]\r\nFeed0Name=H\r\nFeed0URL=http://x/h\r\nFeed1Name=F\r\nFeed1URL=http://x/f\r\n"),
      1);
  CFeed* feed = Feed("http://x/h");
  ASSERT_NE(feed, nullptr);
  struct Step {
    const char* what;
    std::string body;
    bool busy;        // a download's body, not the feed's own copy
    int parseResult;  // the feed's status afterwards
    int stories;
    const char* firstTitle;
    const char* logged;  // the one line about the body, null: none
  } steps[] = {
      {"whole", SixItemFeed(), true, 0, 6, "Story 0", nullptr},
      {"cut after two", SixItemFeed(2), true, kFeedCut, 6, "Story 0",
       "Feed 'H': XML repaired: the document ends early at line 5 (no element found); 2 stories kept; its 6 "
       "previous stories stay"},
      {"cut after three: half", SixItemFeed(3), true, kFeedCut, 3, "Story 0",
       "Feed 'H': XML repaired: the document ends early at line 6 (no element found); 3 stories kept"},
      {"bare '&' in every title", SixItemFeed(6, " & more"), true, kFeedRepaired, 6, "Story 0 & more",
       "Feed 'H': XML repaired: 6 bare '&' read as text (first at line 3); 6 stories kept"},
      {"whole again", SixItemFeed(), true, 0, 6, "Story 0", nullptr},
      {"its own copy cut after one", SixItemFeed(1), false, kFeedCut, 6, "Story 0",
       "1 story kept; its 6 previous stories stay"},
      {"broken before the first story", SixItemFeed(0), true, 0, 6, "Story 0",
       "Feed 'H': Error parsing XML: error 'no element found' at line 3"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock.Advance(60);
    testing::WriteText("feeds/H.xml", step.body);
    feed->validators.Set("Fri, 11 Dec 2026 10:00:00 GMT", "\"e\"");
    feed->lastContent = 1795000000;
    feed->busy = step.busy;
    feed->parsed = false;
    feed->status = 200;
    Log().lines.clear();
    feed->Parse(module_.log.get());
    feed->busy = false;
    EXPECT_EQ(feed->parseResult, step.parseResult);
    ASSERT_EQ(feed->stories.Count(), step.stories);
    EXPECT_STREQ(feed->stories.At(0)->title.c_str(), step.firstTitle);
    int lines = 0;
    for (const std::string& line : Log().lines) lines += line.find("Feed 'H': ") != std::string::npos;
    if (step.logged == nullptr) {
      EXPECT_EQ(lines, 0);
      EXPECT_STREQ(feed->ErrorText().c_str(), "");
      continue;
    }
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(Log().Holds(step.logged)) << (Log().lines.empty() ? "" : Log().lines.back());
    if (step.parseResult != 0) {
      EXPECT_NE(std::strstr(feed->ErrorText().c_str(), "XML repaired: "), nullptr)
          << feed->ErrorText().c_str();
    }
    if (step.parseResult == kFeedCut) {
      // A cut body is no copy to keep: asked for whole, at once when it was
      // the feed's own copy, else at the next cycle without validators.
      EXPECT_STREQ(feed->validators.ETag(), "");
      EXPECT_EQ(feed->lastContent, 0);
      EXPECT_EQ(feed->lastFetch == 0, !step.busy);
    } else if (step.parseResult == kFeedRepaired) {
      EXPECT_STREQ(feed->validators.ETag(), "\"e\"");
    }
  }

  // A feed not read before takes what a cut body holds.
  CFeed* fresh = Feed("http://x/f");
  testing::WriteText("feeds/F.xml", SixItemFeed(1));
  fresh->busy = true;
  fresh->Parse(module_.log.get());
  fresh->busy = false;
  EXPECT_EQ(fresh->parseResult, kFeedCut);
  ASSERT_EQ(fresh->stories.Count(), 1);
  EXPECT_TRUE(Log().Holds(
      "Feed 'F': XML repaired: the document ends early at line 4 (no element found); 1 story kept"));
}

TEST_F(FeedTest, AnUnknownCharsetIsLoggedOncePerParse) {
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=C\r\nFeed0URL=http://x/c\r\n"), 1);
  testing::WriteText(
      "feeds/C.xml",
      "<?xml version=\"1.0\" encoding=\"x-no-such\"?><rss><channel><item><title>Caf\xE9</title>"
      "<link>http://x/1</link></item></channel></rss>");
  CFeed* feed = Feed("http://x/c");
  feed->Parse(module_.log.get());
  ASSERT_EQ(feed->stories.Count(), 1);
  EXPECT_STREQ(feed->stories.At(0)->title.c_str(), "Caf\xC3\xA9");
  int logged = 0;
  for (const std::string& line : Log().lines)
    logged +=
        line.find("Feed 'C': charset 'x-no-such' is not known; read as windows-1252") != std::string::npos;
  EXPECT_EQ(logged, 1);
  // A known charset logs nothing.
  Log().lines.clear();
  testing::WriteText("feeds/C.xml", kFeedBody);
  feed->parsed = false;
  feed->Parse(module_.log.get());
  EXPECT_FALSE(Log().Holds("is not known"));
}

TEST_F(FeedTest, StrayBytesInUtf8AreLoggedOncePerParse) {
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=U\r\nFeed0URL=http://x/u\r\n"), 1);
  testing::WriteText(
      "feeds/U.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss><channel><item><title>\xA9 2026 \x93Q\x94"
      "</title><link>http://x/1</link></item><item><title>Caf\xE9</title><link>http://x/2</link>"
      "</item></channel></rss>");
  CFeed* feed = Feed("http://x/u");
  feed->Parse(module_.log.get());
  ASSERT_EQ(feed->stories.Count(), 2);
  int logged = 0;
  for (const std::string& line : Log().lines)
    logged += line.find("Feed 'U': 4 bytes that are not UTF-8 read as windows-1252") != std::string::npos;
  EXPECT_EQ(logged, 1);
  // A clean body logs nothing.
  Log().lines.clear();
  testing::WriteText("feeds/U.xml", kFeedBody);
  feed->parsed = false;
  feed->Parse(module_.log.get());
  EXPECT_FALSE(Log().Holds("not UTF-8"));
}

TEST_F(FeedTest, PushedBodyIsParsedAtTheNextIntake) {
  testing::FakeClock clock(1796000000);
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://x/s\r\n"), 1);
  CFeed* feed = Feed("http://x/s");
  testing::WriteText("feeds/S.xml", kFeedBody);
  feed->Parse(module_.log.get());
  ASSERT_EQ(feed->stories.Count(), 2);
  const char pushed[] =
      "<rss version=\"2.0\"><channel><title>T</title><item><title>Three</title>"
      "<link>http://example.org/3</link></item></channel></rss>";
  EXPECT_EQ(module_.AcceptPushedUpdate("http://x/s", pushed, int(sizeof pushed - 1)), 1);
  EXPECT_FALSE(feed->parsed);
  feed->Parse(module_.log.get());
  ASSERT_EQ(feed->stories.Count(), 1);
  EXPECT_STREQ(feed->stories.At(0)->title.c_str(), "Three");
}

TEST_F(FeedTest, ParsedHubLinksSubscribeByUrlAndOutliveTheirFeeds) {
  const std::string ini =
      "[Feeds]\r\nUpdates=Yes\r\nCallbackHost=127.0.0.1\r\nFeed0Name=H\r\nFeed0URL=http://x/h\r\n";
  ASSERT_EQ(Configure(ini), 1);
  ASSERT_NE(module_.UpdateSubscriber(), nullptr);
  ASSERT_NE(module_.UpdateServer(), nullptr);
  EXPECT_STREQ(module_.UpdateServer()->callbackHost.c_str(), "127.0.0.1");
  EXPECT_EQ(module_.UpdateServer()->port, 8082);
  testing::WriteText(
      "feeds/H.xml",
      "<rss version=\"2.0\" xmlns:atom=\"http://www.w3.org/2005/Atom\"><channel><title>T</title>"
      "<atom:link rel=\"hub\" href=\"http://127.0.0.1:9/hub\"/>"
      "<item><title>One</title><link>http://example.org/1</link></item></channel></rss>");
  Feed("http://x/h")->Parse(module_.log.get());
  EXPECT_TRUE(Log().Holds("Subscribing to update notifications for feed 'H'..."));
  CUpdateSubscriptionJob* job = module_.UpdateSubscriber()->FindJob("http://x/h");
  ASSERT_NE(job, nullptr);
  // A reconfiguration deletes the feed and makes it anew: the job stays,
  // and the new feed takes it over.
  ASSERT_EQ(Configure(ini), 1);
  EXPECT_TRUE(job->detached);
  Feed("http://x/h")->Parse(module_.log.get());
  EXPECT_EQ(module_.UpdateSubscriber()->FindJob("http://x/h"), job);
  EXPECT_FALSE(job->detached);
  EXPECT_EQ(module_.UpdateSubscriber()->JobCount(), 1);
}

// A feed's validators read back as set, either one alone, and as empty once
// cleared or set empty.
TEST(FeedValidators, EachReadsBackAsSetAloneOrTogether) {
  struct Case {
    const char* lastModified;
    const char* etag;
  };
  const Case cases[] = {
      {"Tue, 15 Dec 2026 17:00:00 GMT", "\"6543a-2f00\""},
      {"Tue, 15 Dec 2026 17:00:00 GMT", ""},
      {"", "W/\"x\""},
      {"", ""},
  };
  CFeedValidators validators;
  EXPECT_STREQ(validators.LastModified(), "");
  EXPECT_STREQ(validators.ETag(), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lastModified) + " / " + c.etag);
    validators.Set(c.lastModified, c.etag);
    EXPECT_STREQ(validators.LastModified(), c.lastModified);
    EXPECT_STREQ(validators.ETag(), c.etag);
  }
  validators.Set("a", "b");
  validators.Clear();
  EXPECT_STREQ(validators.LastModified(), "");
  EXPECT_STREQ(validators.ETag(), "");
}

// A body taken with its Content-Type, then parsed from the bytes the cache
// keeps (without the header): the title reads as written.
TEST(FeedDownloadText, TheHttpCharsetDecidesOnlyWhereTheBodyNamesNone) {
  const std::string rss =
      "<rss version=\"2.0\"><channel><title>c</title><item><title>%T</title>"
      "<link>http://feed.example/1</link></item></channel></rss>";
  auto feed = [&](const std::string& lead, const std::string& title) {
    std::string text = lead + rss;
    text.replace(text.find("%T"), 2, title);
    return text;
  };
  const struct {
    std::string body;
    const char* contentType;
    const char* title;
    bool changed;  // the cache keeps other bytes than the server's
  } cases[] = {
      // The declaration names the charset: the header's is not used.
      {feed("\n<?xml version=\"1.0\" encoding = \"UTF-8\"?>", "Caf\xC3\xA9"), "text/xml; charset=ISO-8859-1",
       "Caf\xC3\xA9", false},
      {feed("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "Angie\xE2\x80\x99s"),
       "text/xml; charset=ISO-8859-1", "Angie\xE2\x80\x99s", false},
      {feed("<?xml version=\"1.0\" encoding=\"windows-1251\"?>", "\xCF\xF0\xE8"),
       "text/xml; charset=ISO-8859-1", "\xD0\x9F\xD1\x80\xD0\xB8", false},
      // A Latin-1 claim over multibyte UTF-8 reads UTF-8.
      {feed("<?xml version=\"1.0\"?>", "f\xC3\xBCr"), "text/xml; charset=ISO-8859-1", "f\xC3\xBCr", false},
      {feed("", "f\xC3\xBCr"), "text/xml; charset=us-ascii", "f\xC3\xBCr", false},
      // The header decides, by any of its names.
      {feed("<?xml version=\"1.0\"?>", "\xCF\xF0\xE8"), "text/xml; CharSet=windows-1251; x=y",
       "\xD0\x9F\xD1\x80\xD0\xB8", true},
      {feed("<?xml version=\"1.0\"?>", "\xCF\xF0\xE8"), "text/xml; charset=cp1251",
       "\xD0\x9F\xD1\x80\xD0\xB8", true},
      {feed("<?xml version=\"1.0\"?>",
            "T\xFCrk\xE7"
            "e \xFD\xFE\xFDk"),
       "text/xml; charset=\"ISO-8859-9\"",
       "T\xC3\xBCrk\xC3\xA7"
       "e \xC4\xB1\xC5\x9F\xC4\xB1k",
       true},
      {feed("", "\xF5\xCB\xD2\xC1\xA7\xCE\xC1"), "application/rss+xml; charset=koi8-u",
       "\xD0\xA3\xD0\xBA\xD1\x80\xD0\xB0\xD1\x97\xD0\xBD\xD0\xB0", true},
      {feed("<?xml version=\"1.0\"?>", "Caf\xE9 \x93q\x94"), "text/xml; charset=windows-1252",
       "Caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D", false},
      {feed("<?xml version=\"1.0\"?>", "Caf\xE9 & co"), "text/xml; charset=iso-8859-1", "Caf\xC3\xA9 & co",
       false},
      {feed("<?xml version=\"1.0\"?>", "Caf\xE9 & co \x82"), "text/xml; charset=iso-8859-1",
       "Caf\xC3\xA9 & co \xE2\x80\x9A", false},  // C1 read as windows-1252, as HTML does, with or without it
      // No charset, or one nothing knows: the body alone decides.
      {feed("<?xml version=\"1.0\"?>", "Caf\xE9"), "text/xml", "Caf\xC3\xA9", false},
      {feed("<?xml version=\"1.0\"?>", "Caf\xE9"), "text/xml; charset=x-no-such", "Caf\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " | " + c.contentType);
    CStrBuf head("HTTP/1.1 200 OK\r\nContent-Type: ");
    head.Append(c.contentType);
    head.Append("\r\n\r\n");
    CStrBuf body(int(c.body.size()), c.body.data());
    CStrBuf note;
    ASSERT_EQ(CheckFeedBody(body, head, &note), 0);
    EXPECT_EQ(std::string(body.data, size_t(body.length)) != c.body, c.changed);
    CStoryList list;
    CStrBuf error;
    ASSERT_EQ(ParseFeed(list, body, 0, error, "f", "http://feed.example/", "", "", ""), 0) << error.c_str();
    ASSERT_EQ(list.Count(), 1);
    EXPECT_STREQ(list.At(0)->title.c_str(), c.title);
  }
}

TEST(FeedDownloadText, AnUnknownHttpCharsetIsNoted) {
  CStrBuf body("<?xml version=\"1.0\"?><rss/>");
  CStrBuf head("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=x-no-such\r\n\r\n");
  CStrBuf note;
  ASSERT_EQ(CheckFeedBody(body, head, &note), 0);
  EXPECT_STREQ(note.c_str(), "charset 'x-no-such' is not known; read as windows-1252");
  // The declaration's own unknown name is the parse's to note.
  CStrBuf declared("<?xml version=\"1.0\" encoding=\"x-other\"?><rss/>");
  CStrBuf none;
  ASSERT_EQ(CheckFeedBody(declared, head, &none), 0);
  EXPECT_STREQ(none.c_str(), "");
}

TEST(FeedDownloadText, CompressedBodiesAreInflatedWithinTheLimit) {
  const std::string plain = std::string(kFeedBody) + std::string(5000, ' ');
  for (int windowBits : {15 + 16, 15, -15}) {  // gzip, zlib, raw deflate
    z_stream stream{};
    ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string packed(compressBound(uLong(plain.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = uInt(packed.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    CStrBuf body;
    body.AppendBytes(int(packed.size()), packed.data());
    ASSERT_TRUE(InflateBody(body, kMaxFeedBytes)) << windowBits;
    EXPECT_EQ(std::string(body.data, size_t(body.length)), plain);
    CStrBuf small;
    small.AppendBytes(int(packed.size()), packed.data());
    EXPECT_FALSE(InflateBody(small, 1000)) << windowBits;  // counts the inflated bytes
    CStrBuf cut;
    cut.AppendBytes(int(packed.size()) / 2, packed.data());
    EXPECT_FALSE(InflateBody(cut, kMaxFeedBytes)) << windowBits;
  }
  CStrBuf garbage("not compressed at all");
  EXPECT_FALSE(InflateBody(garbage, kMaxFeedBytes));
}

TEST(FeedDownloadText, DebugRecordsHideCookiesAndCredentials) {
  CStrBuf out;
  HideSecretHeaders(
      "GET / HTTP/1.1\r\nHost: a\r\nCookie: sid=secret1\r\nAuthorization: Basic c2VjcmV0\r\n"
      "set-cookie: b=secret2; Path=/\r\nX-Cookie: shown\r\n\r\n",
      out);
  EXPECT_STREQ(out.c_str(),
               "GET / HTTP/1.1\r\nHost: a\r\nCookie: [hidden]\r\nAuthorization: [hidden]\r\n"
               "set-cookie: [hidden]\r\nX-Cookie: shown\r\n\r\n");
}

class FeedCommandTest : public FeedTest {
 protected:
  // Runs a command with a GET query and an optional body.
  int Command(const char* command, const std::string& query, const std::string& body, std::string* reply) {
    text_.Set(("POST /x?" + query + " HTTP/1.1\r\nHost: a\r\n\r\n").c_str());
    const int bodyOffset = text_.length;
    text_.AppendBytes(int(body.size()), body.data());
    std::unique_ptr<CSpoolFile> none;
    request_.Init(0, "127.0.0.1", bodyOffset, &text_, none);
    CSendBuffer buffer(256);
    const int result = module_.HandleCommand(command, 0, &request_, &buffer);
    reply->assign(buffer.c_str(), size_t(buffer.length));
    return result;
  }
  CStrBuf text_;
  CHttpRequest request_;
};

TEST_F(FeedCommandTest, ClearFeedCacheStaysInsideTheFeedFolder) {
  std::filesystem::create_directories("feeds");
  for (const char* name : {"a", "b", "c", "x"}) {
    testing::WriteText(std::string("feeds/") + name + ".xml", "<rss/>");
    testing::WriteText(std::string("feeds/") + name + ".xml.stat", "0");
  }
  testing::WriteText("x.xml", "outside");
  testing::WriteText("x.xml.stat", "outside");
  std::string reply;
  struct Case {
    const char* query;
    const char* reply;
    const char* gone;  // files that must be gone afterwards
  } cases[] = {
      {"files=..%252Fx", "Unable to delete feed cache for ..%2Fx, file already removed", ""},
      {"files=..%2Fx", "Unable to delete feed cache for ../x, file already removed", ""},
      {"files=a", "Feed cache cleared for a", "a"},
      {"files=a", "Unable to delete feed cache for a, file already removed", ""},
      {"files=b%2Cc", "Feed cache cleared for selected file(s)", "bc"},
      {"files=%2C", "No files selected", ""},
      {"other=1", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Command("ClearFeedCache", c.query, "", &reply), kServiceSuccess) << c.query;
    EXPECT_EQ(reply, c.reply) << c.query;
    for (const char* g = c.gone; *g != '\0'; ++g) {
      EXPECT_FALSE(std::filesystem::exists(std::string("feeds/") + *g + ".xml")) << c.query;
      EXPECT_FALSE(std::filesystem::exists(std::string("feeds/") + *g + ".xml.stat")) << c.query;
    }
    EXPECT_EQ(testing::ReadText("x.xml"), "outside");
    EXPECT_EQ(testing::ReadText("x.xml.stat"), "outside");
  }
  EXPECT_TRUE(std::filesystem::exists("feeds/x.xml"));
  EXPECT_EQ(Command("clearfeedcache", "files=*", "", &reply), kServiceSuccess);
  EXPECT_EQ(reply, "Feed cache cleared of all files");
  EXPECT_TRUE(std::filesystem::is_empty("feeds"));
  EXPECT_EQ(testing::ReadText("x.xml"), "outside");
  EXPECT_EQ(Command("nosuchcommand", "", "", &reply), kServiceMethodNotFound);
}

TEST_F(FeedCommandTest, SetOpmlXmlPastTheOutlineLimitKeepsTheStoredList) {
  auto outlines = [](int first, int count) {
    std::string text = "<opml><body>";
    for (int i = first; i < first + count; ++i)
      text += "<outline text=\"F" + std::to_string(i) + "\" xmlUrl=\"http://f" + std::to_string(i) +
              ".example/rss\"/>";
    return text + "</body></opml>";
  };
  std::string reply;
  ASSERT_EQ(Command("setopmlxml", "opmlurl=many", outlines(0, 6000), &reply), kServiceSuccess);
  ASSERT_EQ(Command("getopmlxml", "opmlurl=many", "", &reply), kServiceSuccess);
  const std::string stored = reply;
  EXPECT_EQ(Command("setopmlxml", "opmlurl=many", outlines(6000, 6000), &reply), kServiceInternal);
  EXPECT_EQ(reply, "File write failed\n");
  ASSERT_EQ(Command("getopmlxml", "opmlurl=many", "", &reply), kServiceSuccess);
  EXPECT_EQ(reply, stored);
  ASSERT_EQ(Configure("[OPML]\r\nOpmlEntry0=many\r\n"), 1);
  EXPECT_EQ(module_.FeedCount(), 6000);
}

TEST_F(FeedCommandTest, OpmlCommandsStoreAndServeLists) {
  testing::FakeClock clock(1796000000);
  std::string reply;
  EXPECT_EQ(Command("setopmlxml", "x=1", "<opml/>", &reply), kServiceInternal);
  EXPECT_EQ(reply, "Invalid parameter\n");
  EXPECT_EQ(Command("setopmlxml", "opmlurl=mine", "", &reply), kServiceInternal);
  EXPECT_EQ(reply, "File write failed\n");
  EXPECT_EQ(Command("setopmlxml", "opmlurl=mine", "<opml><body><outline", &reply), kServiceInternal);
  EXPECT_EQ(reply, "File write failed\n");
  const std::string list =
      "<opml><body><outline text=\"A\" xmlUrl=\"http://a.example/rss\"/>"
      "<outline text=\"J\" xmlUrl=\"javascript:alert(1)\"/></body></opml>";
  EXPECT_EQ(Command("SetOpmlXml", "opmlurl=mine", list, &reply), kServiceSuccess);
  EXPECT_EQ(reply, "File write successful\n");
  EXPECT_EQ(
      Command("setopmlxml", "opmlurl=mine",
              "<opml><body><outline text=\"B\" xmlUrl=\"https://b.example/rss\"/></body></opml>", &reply),
      kServiceSuccess);  // merged into the stored list

  EXPECT_EQ(Command("getopmlxml", "opmlurl=mine", "", &reply), kServiceSuccess);
  EXPECT_NE(reply.find("xmlUrl=\"http://a.example/rss\""), std::string::npos);
  EXPECT_NE(reply.find("xmlUrl=\"https://b.example/rss\""), std::string::npos);
  EXPECT_EQ(reply.find("javascript"), std::string::npos);
  EXPECT_EQ(Command("getopmlxml",
                    "opmlurl=mine&ifmodifiedsince=Sun%2C%2001%20Jan%202034%2000%3A00%3A00%20GMT", "", &reply),
            kServiceNotModified);
  EXPECT_EQ(Command("getopmlxml",
                    "opmlurl=mine&ifmodifiedsince=Sun%2C%2001%20Jan%202023%2000%3A00%3A00%20GMT", "", &reply),
            kServiceSuccess);
  EXPECT_EQ(Command("getopmlxml", "opmlurl=file%3A%2F%2F%2Fetc%2Fpasswd", "", &reply), kServiceFileNotFound);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(Command("getopmlxml", "opmlurl=elsewhere", "", &reply), kServiceFileNotFound);

  // The stored list gives feeds at the next configuration.
  ASSERT_EQ(Configure("[OPML]\r\nOpmlEntry0=mine\r\n"), 1);
  EXPECT_EQ(module_.FeedCount(), 2);
  CFeed* a = Feed("http://a.example/rss");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->OpmlSource().c_str(), "mine");
  EXPECT_STREQ(a->cachePath.c_str(), "feeds/A.xml");
  EXPECT_EQ(a->StatusPath(), "");
  EXPECT_EQ(a->lastFetch, 0);
}

}  // namespace
}  // namespace vireloft
