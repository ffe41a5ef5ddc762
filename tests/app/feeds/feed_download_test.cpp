#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/feeds/feed.h"
#include "app/feeds/feed_download_job.h"
#include "app/feeds/feeds_module.h"
#include "app/feeds/opml_list.h"
#include "app/notify/update_subscription_job.h"
#include "shared/base/version.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/core/model/service_result.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/http/http_request.h"
#include "shared/net/socket/socket_errors.h"
#include "shared/net/startup/network.h"
#include "shared/platform/env/env.h"
#include "shared/platform/process/spawn.h"
#include "shared/platform/time/clock.h"
#include "tests/app/feeds/feed_nginx.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/app/feeds/file_writes.h"
#include "tests/app/pages/pages_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/fault_env.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

std::string GeneratedFeed(int n, int stories = 6) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\"><channel><title>Feed " +
      std::to_string(n) + "</title><link>http://example.org/</link>\n";
  for (int i = 0; i < stories; ++i)
    text += "<item><title>Feed " + std::to_string(n) + " story " + std::to_string(i) +
            "</title><link>http://example.org/" + std::to_string(n) + "/" + std::to_string(i) +
            "</link><description>Text of story " + std::to_string(i) + "</description></item>\n";
  return text + "</channel></rss>\n";
}

class FeedDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(NetworkStartup(0), 0);
    descriptor_ = testing::LoadDescriptor();
    ASSERT_NE(descriptor_, nullptr);
    NewModule();
  }
  // A fresh module, as a (re)started service makes it.
  void NewModule() {
    module_ = std::make_unique<CFeedsModule>();
    module_->log = std::make_unique<testing::CapturingLog>();
    module_->CreatePool();
    module_->Pool()->queue.retryDelay = 0;
    module_->Pool()->stateTimeout = 10;
  }
  void TearDown() override {
    module_.reset();
    NetworkCleanup();
  }

  testing::CapturingLog& Log() { return *static_cast<testing::CapturingLog*>(module_->log.get()); }

  int StartPeer() {
    const std::string portFile = dir_ / "peer-port";
    peer_ = std::make_unique<testing::PythonPeer>(std::vector<std::string>{
        std::string(VIRELOFT_FIXTURES) + "/feed_download/feed_peer.py", portFile, dir_.path()});
    return testing::WaitForPortFile(portFile, 20);
  }

  int Configure(const std::string& ini) {
    CConfigFile config;
    EXPECT_EQ(config.Parse(ini.c_str()), 0);
    return module_->Configure(&config, descriptor_->root.get(), nullptr);
  }

  // nginx on a free port serving count generated feeds; the configuration
  // of the feeds.
  std::string ServeFeeds(int count, std::unique_ptr<FeedNginx>& nginx) {
    const std::string folder = dir_ / "nginx";
    std::filesystem::create_directories(folder + "/root");
    std::string ini = "[Feeds]\r\nMaxConnections=8\r\n";
    const int port = testing::FreeLoopbackPort();
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      testing::WriteText(folder + "/root/f" + n + ".xml", GeneratedFeed(i));
      ini += "Feed" + n + "Name=f" + n + "\r\nFeed" + n + "URL=http://127.0.0.1:" + std::to_string(port) +
             "/f" + n + ".xml\r\n";
    }
    nginx = std::make_unique<FeedNginx>(folder, port);
    EXPECT_TRUE(nginx->Started());
    EXPECT_TRUE(testing::WaitForListener(port, 20));
    return ini;
  }
  // The statuses nginx answered per path, in order ("200,304,"), once its
  // log holds at least requests lines (nginx logs a request after its
  // answer is sent: the log may trail a cycle that has ended), or after a
  // few seconds.
  std::map<std::string, std::string> ServedStatuses(int requests = 0) {
    std::map<std::string, std::string> seen;
    for (int tries = 0; tries < 500; ++tries) {
      std::ifstream log(dir_ / "nginx" + "/access.log");
      seen.clear();
      int lines = 0;
      std::string status, uri;
      while (log >> status >> uri) {
        seen[uri] += status + ",";
        ++lines;
      }
      if (lines >= requests) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }
  void ForceAllDue() {
    for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
      feed->ForceDue();
  }
  // Every feed due at once, one cycle; each feed's status by its name.
  std::map<std::string, int> CycleStatuses() {
    std::map<std::string, int> statuses;
    ForceAllDue();
    EXPECT_TRUE(Cycle(60));
    for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
      statuses[feed->feedName.c_str()] = feed->status;
    return statuses;
  }

  // Pumps the pool until the module says no download is in flight.
  bool Pump(int seconds) {
    testing::ConnectionPump pump({module_->Pool()});
    return pump.Until([&] { return module_->PumpDownloads(); }, seconds);
  }
  bool Cycle(int seconds) {
    module_->StartDueDownloads();
    return Pump(seconds);
  }

  testing::TempDir dir_{true};
  std::unique_ptr<CXmlDocument> descriptor_;
  std::unique_ptr<CFeedsModule> module_;
  std::unique_ptr<testing::PythonPeer> peer_;
};

TEST_F(FeedDownloadTest, ResponsesEndInTheRightCacheState) {
  const int port = StartPeer();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* path;
    int status;         // the feed's status after the download; -1 any failure
    bool marker;        // the status marker was written (a new cache has its time)
    const char* cache;  // text the cache must hold; null: no cache
  } cases[] = {
      {"/feed/plain.xml", 200, false, "<title>plain story 4</title>"},
      {"/r301", 200, false, "<title>moved</title>"},
      {"/r302", 200, false, "<title>moved</title>"},
      {"/r303", 200, false, "<title>moved</title>"},
      {"/loop/0", 302, false, nullptr},  // the fourth redirect is not followed
      {"/png", 415, true, nullptr},
      {"/500", 500, false, nullptr},
      {"/gzip", 200, false, "<title>gzip story 0</title>"},
      {"/brotli", 415, true, nullptr},
      {"/charset", 200, false, "\xEF\xBB\xBF<?xml version=\"1.1\" standalone=\"yes\"?>\n<rss"},
      {"/reset", -1, false, nullptr},
      {"/nothing", 404, true, nullptr},
      {"/huge", -1, false, "old content"},                     // beyond the feed limit: the cache stays
      {"/large", 200, false, "<title>large story 4</title>"},  // received in a spool file
      // Feed types in their unregistered forms and in any letter case.
      {"/type/application/x-rss+xml", 200, false, "<title>typed story 4</title>"},
      {"/type/application/x-atom+xml", 200, false, "<title>typed story 4</title>"},
      {"/type/APPLICATION/RSS+XML", 200, false, "<title>typed story 4</title>"},
      {"/type/Text/XML;%20charset=UTF-8", 200, false, "<title>typed story 4</title>"},
      {"/type/text/html", 200, false, "<title>typed story 4</title>"},
      // Other types: a feed document is taken, any other body refused.
      {"/type/text/plain", 200, false, "<title>typed story 4</title>"},
      {"/type/application/json", 200, false, "<title>typed story 4</title>"},
      {"/type/application/octet-stream", 200, false, "<title>typed story 4</title>"},
      {"/text/text/plain", 415, true, nullptr},
      {"/text/application/octet-stream", 415, true, nullptr},
      {"/text/application/json", 415, true, nullptr},
  };
  std::filesystem::create_directories("feeds");
  testing::WriteText("feeds/case12.xml", "old content");
  std::string ini = "[Feeds]\r\nMaxConnections=4\r\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    ini += "Feed" + n + "Name=case" + n + "\r\nFeed" + n + "URL=" + base + cases[i].path + "\r\nFeed" + n +
           "MaxRetries=0\r\n";
  }
  ini += "Feed0DebugConnLogFile=debug.log\r\n";
  ASSERT_EQ(Configure(ini), 1);
  module_->FindFeed((base + "/huge").c_str())->ForceDue();  // its cache is recent
  ASSERT_TRUE(Cycle(60));
  EXPECT_EQ(module_->downloadsInFlight, 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    CFeed* feed = module_->FindFeed((base + c.path).c_str());
    ASSERT_NE(feed, nullptr);
    if (c.status == -1) {
      EXPECT_LT(feed->status, 0) << c.path;
    } else {
      EXPECT_EQ(feed->status, c.status) << c.path;
    }
    EXPECT_FALSE(feed->busy) << c.path;
    EXPECT_TRUE(feed->parsed) << c.path;
    const std::string cache = "feeds/case" + std::to_string(i) + ".xml";
    EXPECT_EQ(std::filesystem::exists(cache + ".stat"), c.marker) << c.path;
    if (c.cache == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(cache)) << c.path;
    } else {
      EXPECT_NE(testing::ReadText(cache).find(c.cache), std::string::npos) << c.path;
      if (c.status == 200) {
        EXPECT_GE(feed->stories.Count(), 1) << c.path;
      }
    }
  }
  // The header's charset: the cache keeps the body read into UTF-8 behind a
  // byte-order mark, its declaration as it was.
  const std::string read = testing::ReadText("feeds/case9.xml");
  EXPECT_EQ(read,
            "\xEF\xBB\xBF<?xml version=\"1.1\" standalone=\"yes\"?>\n<rss version=\"2.0\"><channel><title>"
            "\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8</title><item><title>"
            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82</title><link>http://example.org/1</link></item>"
            "</channel></rss>\n");
  CFeed* charset = module_->FindFeed((base + "/charset").c_str());
  ASSERT_EQ(charset->stories.Count(), 1);
  EXPECT_STREQ(charset->stories.At(0)->title.c_str(), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  EXPECT_TRUE(Log().Holds("Feed 'case5': Error retrieving XML over HTTP: 415"));
  // A failed download is not reported complete after its warning.
  EXPECT_TRUE(Log().Holds("Feed 'case11': Error retrieving XML over HTTP: 404"));
  EXPECT_TRUE(Log().Holds("Feed 'case11' (" + base + "/nothing) not updated (404)."));
  EXPECT_FALSE(Log().Holds("Feed 'case11' complete") ||
               Log().Holds("Feed 'case11' (" + base + "/nothing) complete"));
  EXPECT_TRUE(Log().Holds("Feed 'case0' complete") ||
              Log().Holds("Feed 'case0' (" + base + "/feed/plain.xml) complete"));

  // The feed GET carries Host and the service's User-Agent, and nothing
  // else on a first fetch.
  const std::string requests = testing::ReadText(dir_ / "requests.log");
  const size_t plain = requests.find("GET /feed/plain.xml HTTP/1.1\r\n");
  ASSERT_NE(plain, std::string::npos);
  EXPECT_EQ(requests.substr(plain, requests.find("\r\n\r\n", plain) - plain),
            "GET /feed/plain.xml HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nUser-Agent: Vireloft/" + kProductVersion);
  const std::string debug = testing::ReadText("debug.log");
  EXPECT_NE(debug.find("Feed: 'case0' requested last modified: 0\r\nRequest sent:\r\nGET /feed/plain.xml"),
            std::string::npos);
  EXPECT_NE(debug.find("Header received:\r\nHTTP/1.1 200 OK"), std::string::npos);
}

// A body served with a type that names no feed is taken when its root
// element is a feed's, whatever stands before it.
TEST(FeedBodyType, FeedDocumentsByTheirRootElement) {
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"/>"))
    utf16 += std::string{c, '\0'};
  struct Case {
    std::string body;
    bool feed;
  } cases[] = {
      {"<rss version=\"2.0\"><channel/></rss>", true},
      {"\xEF\xBB\xBF\r\n <?xml version=\"1.0\"?>\n<!-- a comment <rss> -->\n<?xml-stylesheet href=\"s.xsl\"?>"
       "<!DOCTYPE rss [<!ENTITY x \"y\">]>\n<rss>",
       true},
      {"<?xml version=\"1.0\"?><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">", true},
      {"<feed>", true},
      {"<feed\n xmlns=\"http://www.w3.org/2005/Atom\">", true},
      {utf16, true},
      {"<!DOCTYPE html><html><body><rss></rss></body></html>", false},
      {"<rssx>", false},
      {"<atom:feed>", false},
      {"{\"rss\": \"<rss>\"}", false},
      {"plain words <rss>", false},
      {"<!-- never closed <rss>", false},
      {"<rss", false},
      {"", false},
  };
  for (const Case& c : cases) {
    CStrBuf body(int(c.body.size()), c.body.data());
    EXPECT_EQ(IsFeedDocument(body), c.feed) << c.body;
  }
}

// Feed, OPML and hub requests name the service and its version.
TEST(ServiceRequests, FeedOpmlAndHubRequestsCarryTheUserAgent) {
  CFeedsModule module;
  CFeed feed(&module);
  feed.url.Set("http://127.0.0.1:8080/feed.xml");
  feed.feedName.Set("F");
  CFeedDownloadJob feedJob(&feed);
  COpmlDownloadJob opmlJob(&module, "http://127.0.0.1:8080/list.opml");
  CUpdateSubscriptionJob hubJob;
  CXmlDocument hub;
  const std::string link = "<link rel=\"hub\" href=\"http://127.0.0.1:8081/hub\"/>";
  ASSERT_EQ(hub.Parse(int(link.size()), link.c_str()), 0);
  ASSERT_EQ(hubJob.Configure("F", false, true, "127.0.0.1", 8082, "/notify", "notify", hub.root.get(),
                             "http://127.0.0.1:8080/feed.xml"),
            0);
  const std::string agent = std::string("\r\nUser-Agent: Vireloft/") + kProductVersion + "\r\n";
  for (CHttpJob* job : std::initializer_list<CHttpJob*>{&feedJob, &opmlJob, &hubJob}) {
    CStrBuf request;
    job->BuildRequest(request);
    EXPECT_NE(std::string(request.c_str()).find(agent), std::string::npos) << request.c_str();
  }
}

TEST_F(FeedDownloadTest, FinalFailureEndsTheDownloadLikeACompletion) {
  testing::ScopedZone zone("Europe/Oslo");
  const int refused = testing::FreeLoopbackPort();
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=Refused\r\nFeed0URL=http://127.0.0.1:" + std::to_string(refused) +
                      "/feed.xml\r\nFeed0MaxRetries=2\r\nFeed0Cycle=6\r\n"),
            1);
  CFeed* feed = module_->FirstFeed();
  ASSERT_TRUE(module_->StartDueDownloads());
  EXPECT_TRUE(feed->busy);
  EXPECT_EQ(module_->downloadsInFlight, 1);
  EXPECT_FALSE(module_->PumpDownloads());
  ASSERT_TRUE(Pump(60));
  EXPECT_FALSE(feed->busy);
  EXPECT_FALSE(feed->downloading);
  EXPECT_EQ(module_->downloadsInFlight, 0);
  EXPECT_TRUE(module_->PumpDownloads());
  EXPECT_LT(feed->status, 0);
  EXPECT_TRUE(Log().Holds("Feed 'Refused': Error retrieving XML over HTTP: "));
  // Due again at the next boundary of its cycle, not before.
  const int64_t now = platform::WallClockNow();
  EXPECT_FALSE(feed->IsDue(now));
  EXPECT_TRUE(feed->IsDue(feed->lastFetch + feed->interval + 1));
  EXPECT_LE(feed->interval, 6 * 3600);
}

// Whether a feed is in a download attempt, asked of its job, answers as the
// walk of the pool's queue does at every step: queued for a first attempt,
// connecting, waiting for a retry, queued again once its retry is due, and
// after the download ended. A switched-off feed is never in one.
TEST_F(FeedDownloadTest, AFeedInAttemptAnswersAsTheQueueWalk) {
  const int refused = testing::FreeLoopbackPort();
  std::string ini = "[Feeds]\r\nMaxConnections=1\r\n";
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    ini += "Feed" + n + "Name=R" + n + "\r\nFeed" + n + "URL=http://127.0.0.1:" + std::to_string(refused) +
           "/f" + n + ".xml\r\nFeed" + n + "MaxRetries=1\r\n";
  }
  ini += "Feed3Name=Off\r\nFeed3URL=http://127.0.0.1:" + std::to_string(refused) +
         "/off.xml\r\nFeed3Enable=No\r\n";
  ASSERT_EQ(Configure(ini), 1);
  module_->Pool()->queue.retryDelay = 1;
  std::vector<CFeed*> feeds;
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
    feeds.push_back(feed);
  ASSERT_EQ(feeds.size(), 4u);
  int checks = 0;
  int retrying = 0;
  auto agree = [&] {
    const std::vector<const CFeed*> listed = module_->FeedsWaitingForRetry();
    retrying += int(listed.size());
    for (const CFeed* feed : feeds) {
      ++checks;
      if (CFeedsModule::InAttempt(feed) != CFeedsModule::InAttempt(feed, listed)) {
        ADD_FAILURE() << feed->feedName.c_str() << " after " << checks << " checks";
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(agree());
  ASSERT_TRUE(module_->StartDueDownloads());
  ASSERT_TRUE(agree());
  EXPECT_TRUE(CFeedsModule::InAttempt(feeds[0]));
  testing::ConnectionPump pump({module_->Pool()});
  bool same = true;
  ASSERT_TRUE(pump.Until(
      [&] {
        same = same && agree();
        return !same || module_->PumpDownloads();
      },
      60));
  EXPECT_TRUE(same);
  // The walk saw feeds waiting for their retry, and every download ended.
  EXPECT_GT(retrying, 0);
  for (const CFeed* feed : feeds) EXPECT_FALSE(CFeedsModule::InAttempt(feed)) << feed->feedName.c_str();
  EXPECT_EQ(feeds[0]->downloadJob, nullptr);
}

TEST_F(FeedDownloadTest, RetiredFeedIsFreedOnceItsDownloadTimesOut) {
  const int port = StartPeer();
  ASSERT_GT(port, 0);
  module_->Pool()->limits.attemptSeconds = 2;
  const std::string feedIni =
      "[Feeds]\r\nFeed0Name=Slow\r\nFeed0URL=http://127.0.0.1:" + std::to_string(port) +
      "/trickle\r\nFeed0MaxRetries=0\r\n";
  ASSERT_EQ(Configure(feedIni), 1);
  CFeed* slow = module_->FirstFeed();
  ASSERT_TRUE(module_->StartDueDownloads());
  testing::ConnectionPump pump({module_->Pool()});
  ASSERT_TRUE(pump.Until([&] { return slow->downloading; }, 20));

  ASSERT_EQ(Configure(feedIni + "Feed0Enable=No\r\n"), 1);
  EXPECT_EQ(module_->RetiredCount(), 1);
  EXPECT_TRUE(slow->retired);
  EXPECT_NE(module_->FirstFeed(), slow);
  EXPECT_FALSE(module_->FirstFeed()->busy);
  EXPECT_EQ(module_->downloadsInFlight, 1);
  EXPECT_FALSE(module_->PumpDownloads());

  ASSERT_TRUE(Pump(30));  // the trickle is cut by the attempt's time-out
  EXPECT_EQ(module_->downloadsInFlight, 0);
  EXPECT_FALSE(module_->StartDueDownloads());  // the new feed is switched off
  EXPECT_EQ(module_->RetiredCount(), 0);
  EXPECT_TRUE(Log().Holds("Feed 'Slow': Error retrieving XML over HTTP: "));
}

TEST_F(FeedDownloadTest, TimedOutAttemptsAreLoggedWithBytesAndNextAttempt) {
  const int port = StartPeer();
  ASSERT_GT(port, 0);
  module_->Pool()->limits.attemptSeconds = 2;
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=Slow\r\nFeed0URL=http://127.0.0.1:" + std::to_string(port) +
                      "/trickle\r\nFeed0MaxRetries=1\r\n"),
            1);
  ASSERT_TRUE(module_->StartDueDownloads());
  ASSERT_TRUE(Pump(30));
  // The retry and the last failure each name the feed, the cause, the bytes
  // that came (the head and a byte or two of the body) and when it goes on.
  const std::regex retry(R"(Feed 'Slow' \(http://[^)]*/trickle\): Timeout while awaiting data \(-1\) )"
                         R"(after ([1-9][0-9]*) bytes received; retry 1 (now|at [0-9: -]+)$)");
  const std::regex failed(R"(Feed 'Slow' \(http://[^)]*/trickle\) failed: Timeout while awaiting data )"
                          R"(after ([1-9][0-9]*) bytes received; next attempt at [0-9]{4}-[0-9: -]+$)");
  int retries = 0;
  int failures = 0;
  for (const std::string& line : Log().lines) {
    retries += std::regex_search(line, retry) ? 1 : 0;
    failures += std::regex_search(line, failed) ? 1 : 0;
  }
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(failures, 1);
}

TEST_F(FeedDownloadTest, ModuleGoesWhileADownloadRuns) {
  const int port = StartPeer();
  ASSERT_GT(port, 0);
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=Slow\r\nFeed0URL=http://127.0.0.1:" + std::to_string(port) +
                      "/trickle\r\nFeed1Name=Later\r\nFeed1URL=http://127.0.0.1:" + std::to_string(port) +
                      "/feed/later.xml\r\nMaxConnections=1\r\n"),
            1);
  CFeed* slow = module_->FirstFeed();
  ASSERT_TRUE(module_->StartDueDownloads());
  testing::ConnectionPump pump({module_->Pool()});
  ASSERT_TRUE(pump.Until([&] { return slow->downloading; }, 20));
  module_.reset();  // one job running, one waiting: no report from the sanitizers
}

TEST_F(FeedDownloadTest, OpmlSourcesAreDownloadedAndRecordChanges) {
  const int port = StartPeer();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  const std::string source = "http://127.0.0.1:" + p + "/opml.xml";
  // An https:// source is only read from its stored copy.
  EXPECT_EQ(Configure("[OPML]\r\nOpmlEntry0=https://127.0.0.1:" + p + "/opml.xml\r\n"), 0);
  EXPECT_EQ(module_->Pool()->queue.waiting.Count(), 0);

  EXPECT_EQ(Configure("[OPML]\r\nOpmlEntry0=" + source + "\r\n"), 0);
  COpmlList stored(source.c_str());
  testing::ConnectionPump pump({module_->Pool()});
  ASSERT_TRUE(pump.Until(
      [&] { return module_->Pool()->queue.waiting.Count() + module_->Pool()->queue.active.Count() == 0; },
      20));
  ASSERT_EQ(stored.Load(), 1);
  EXPECT_EQ(stored.Count(), 2);

  // The list's feeds are on this machine: the administrator lists them.
  ASSERT_EQ(Configure("[OPML]\r\nOpmlEntry0=" + source + "\r\n[Feeds]\r\nLocalUrl0=http://127.0.0.1:" + p +
                      "/feed/peer1.xml\r\nLocalUrl1=http://127.0.0.1:" + p + "/feed/peer2.xml\r\n"),
            1);
  EXPECT_EQ(module_->FeedCount(), 2);
  ASSERT_TRUE(Cycle(30));
  COpmlList changed(source.c_str());
  ASSERT_EQ(changed.Load(), 1);
  for (COpmlEntry* e = changed.First(); e != nullptr; e = COpmlList::Next(e)) {
    EXPECT_EQ(e->ModificationCount(), 1) << e->xmlUrl.c_str();
    EXPECT_GT(e->lastModified, 0);
  }
  EXPECT_TRUE(std::filesystem::exists("feeds/Peer one.xml"));
  EXPECT_FALSE(std::filesystem::exists("feeds/Peer one.xml.stat"));
}

// A downloaded list (stored by an earlier download, here with one feed
// grouped in a category) names feeds on this machine: they are refused
// unless the administrator listed their URLs; the same outlines in a list
// the administrator keeps are fetched.
TEST_F(FeedDownloadTest, FeedsOfADownloadedListReachThisMachineOnlyAtAdministratorsUrls) {
  const int port = StartPeer();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  const std::string one = "http://127.0.0.1:" + p + "/feed/peer1.xml";
  const std::string two = "http://127.0.0.1:" + p + "/feed/peer2.xml";
  const std::string outlines = "<opml><body><outline text=\"One\" xmlUrl=\"" + one +
                               "\"/><outline text=\"Group\"><outline text=\"Two\" xmlUrl=\"" + two +
                               "\"/></outline></body></opml>";
  struct Case {
    std::string list;
    std::string feeds;  // the [Feeds] section's lines
    bool fetched;
  };
  const std::string remote = "http://127.0.0.1:" + p + "/missing.opml";  // answers 404: the stored copy stays
  const Case cases[] = {
      {remote, "", false},
      {"https://127.0.0.1:" + p + "/list.opml", "", false},
      {remote, "LocalUrl0=" + one + "\r\nLocalUrl1=" + two + "\r\n", true},
      {"mine", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    NewModule();
    std::filesystem::remove_all("feeds");
    COpmlList stored(c.list.c_str());
    ASSERT_EQ(stored.Read(CStrBuf(outlines.c_str())), 0);
    ASSERT_EQ(stored.Count(), 2);
    ASSERT_TRUE(stored.Save());
    const std::string before = testing::ReadText(dir_ / "requests.log");
    ASSERT_EQ(Configure("[OPML]\r\nOpmlEntry0=" + c.list + "\r\n[Feeds]\r\n" + c.feeds), 1);
    ASSERT_EQ(module_->FeedCount(), 2);
    ASSERT_TRUE(Cycle(30));
    const std::string served = testing::ReadText(dir_ / "requests.log").substr(before.size());
    for (const std::string& url : {one, two}) {
      CFeed* feed = module_->FindFeed(url.c_str());
      ASSERT_NE(feed, nullptr);
      const std::string path = url.substr(url.find("/feed/"));
      EXPECT_EQ(served.find("GET " + path + " ") != std::string::npos, c.fetched) << url;
      EXPECT_EQ(feed->status, c.fetched ? 200 : int(kSocketOwnAddress)) << url;
      if (!c.fetched) {
        EXPECT_TRUE(Log().Holds("Feed '" + std::string(feed->feedName.c_str()) +
                                "': Error retrieving XML over HTTP: -10005 ") &&
                    Log().Holds(": " + url))
            << url;
      }
    }
  }
}

TEST_F(FeedDownloadTest, GetOpmlXmlFetchesAnUncachedListThroughThePool) {
  const int port = StartPeer();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  struct Case {
    std::string url;
    bool found;
  } cases[] = {
      {"http%3A%2F%2F127.0.0.1%3A" + p + "%2Fopml.xml", true},
      {"http%3A%2F%2F127.0.0.1%3A" + std::to_string(testing::FreeLoopbackPort()) + "%2Fopml.xml", false}};
  for (const Case& c : cases) {
    CStrBuf text(("GET /x?opmlurl=" + c.url + " HTTP/1.1\r\nHost: a\r\n\r\n").c_str());
    std::unique_ptr<CSpoolFile> none;
    CHttpRequest request;
    request.Init(0, "127.0.0.1", text.length, &text, none);
    CSendBuffer reply(256);
    ASSERT_EQ(module_->HandleCommand("getopmlxml", 0, &request, &reply), kServiceSuccess);
    ASSERT_NE(reply.producer, nullptr);
    if (c.found) {
      EXPECT_EQ(reply.producer->IsComplete(), 0);  // not fetched yet
    }
    testing::ConnectionPump pump({module_->Pool()});
    ASSERT_TRUE(
        pump.Until([&] { return reply.producer == nullptr || reply.producer->IsComplete() != 0; }, 20));
    reply.Refill();
    const std::string body(reply.c_str(), size_t(reply.length));
    if (c.found) {
      EXPECT_NE(body.find("/feed/peer1.xml"), std::string::npos);
      COpmlList saved(("http://127.0.0.1:" + p + "/opml.xml").c_str());
      EXPECT_EQ(saved.Load(), 1);  // and stored
    } else {
      EXPECT_EQ(body, "");
      EXPECT_EQ(reply.Refill(), 1);  // nothing more follows
    }
  }
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A body the close cuts short fails the download (before its length, in a
// chunk, before the last chunk); one whose end is the close (HTTP/1.0
// without a length) but whose XML is cut is parsed and not kept. Either
// way the cache file, the stories and the content's checksum stay as the
// whole body left them, and the log names the feed and the cut.
TEST_F(FeedDownloadTest, ABodyCutByACloseLeavesTheCacheAndStories) {
  const int port = StartPeer();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* way;
    const char* log;  // what the log says of the cut
  } cases[] = {
      {"length", "failed: Body cut short: 150 bytes received, "},
      {"chunk", "failed: Body cut short in a chunk: 150 bytes received, "},
      {"nolast", "failed: Body cut short before its last chunk: "},
      {"xml", "the body is cut; the cache keeps its previous copy"},
  };
  std::string ini = "[Feeds]\r\nMaxConnections=4\r\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    ini += "Feed" + n + "Name=cut" + n + "\r\nFeed" + n + "URL=" + base + "/cut/" + cases[i].way +
           "\r\nFeed" + n + "MaxRetries=0\r\n";
  }
  ASSERT_EQ(Configure(ini), 1);
  ASSERT_TRUE(Cycle(30));
  struct Before {
    std::string cache;
    int stories;
    uint32_t crc;
  };
  std::vector<Before> before;
  for (size_t i = 0; i < std::size(cases); ++i) {
    CFeed* feed = module_->FindFeed((base + "/cut/" + cases[i].way).c_str());
    ASSERT_NE(feed, nullptr);
    ASSERT_EQ(feed->status, 200) << cases[i].way;
    ASSERT_EQ(feed->stories.Count(), 5) << cases[i].way;
    before.push_back({testing::ReadText(feed->cachePath.c_str()), feed->stories.Count(), feed->contentCrc});
    ASSERT_NE(before.back().cache.find("</rss>"), std::string::npos);
  }
  Log().lines.clear();
  ForceAllDue();
  ASSERT_TRUE(Cycle(30));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.way);
    CFeed* feed = module_->FindFeed((base + "/cut/" + c.way).c_str());
    EXPECT_FALSE(feed->busy);
    EXPECT_EQ(testing::ReadText(feed->cachePath.c_str()), before[i].cache);
    EXPECT_EQ(feed->stories.Count(), before[i].stories);
    EXPECT_STREQ(feed->stories.At(0)->title.c_str(), "cut story 0");
    EXPECT_EQ(feed->contentCrc, before[i].crc);
    EXPECT_TRUE(Log().Holds("Feed 'cut" + std::to_string(i) + "' (" + base + "/cut/" + c.way + ")"));
    EXPECT_TRUE(Log().Holds(c.log));
  }
  // The length's cut names what was declared.
  const std::string body =
      testing::ReadText(module_->FindFeed((base + "/cut/length").c_str())->cachePath.c_str());
  EXPECT_TRUE(
      Log().Holds("Body cut short: 150 bytes received, " + std::to_string(body.size()) + " expected"));
  // The next download of the cut XML asks without validators: whole again.
  CFeed* xml = module_->FindFeed((base + "/cut/xml").c_str());
  EXPECT_EQ(xml->lastContent, 0);
}

// Feed0MaxRetries=0: one attempt and no retry. An answer past the body
// limit is final at once (a feed's and a list's), logged once naming it.
TEST_F(FeedDownloadTest, NoRetryWhenNoneIsAskedOrTheAnswerIsTooLarge) {
  const int port = StartPeer();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=reset\r\nFeed0URL=" + base +
                      "/reset\r\nFeed0MaxRetries=0\r\nFeed1Name=huge\r\nFeed1URL=" + base +
                      "/huge\r\nFeed1MaxRetries=2\r\n"),
            1);
  ASSERT_TRUE(Cycle(60));
  const std::string requests = testing::ReadText(dir_ / "requests.log");
  EXPECT_EQ(CountOf(requests, "GET /reset "), 1);
  EXPECT_EQ(CountOf(requests, "GET /huge "), 1);
  int retries = 0;
  int tooLarge = 0;
  for (const std::string& line : Log().lines) {
    retries += line.find("; retry ") != std::string::npos ? 1 : 0;
    tooLarge += line.find("Feed 'huge' (" + base + "/huge) failed: Response too large") != std::string::npos;
  }
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(tooLarge, 1);
  EXPECT_LT(module_->FindFeed((base + "/huge").c_str())->status, 0);

  // A list past the limit: one request, and a line naming the list, the
  // limit and the size.
  const std::string list = base + "/huge";
  CStrBuf text(("GET /x?opmlurl=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) +
                "%2Fhuge HTTP/1.1\r\nHost: a\r\n\r\n")
                   .c_str());
  std::unique_ptr<CSpoolFile> none;
  CHttpRequest request;
  request.Init(0, "127.0.0.1", text.length, &text, none);
  CSendBuffer reply(256);
  ASSERT_EQ(module_->HandleCommand("getopmlxml", 0, &request, &reply), kServiceSuccess);
  testing::ConnectionPump pump({module_->Pool()});
  ASSERT_TRUE(pump.Until([&] { return reply.producer == nullptr || reply.producer->IsComplete() != 0; }, 30));
  EXPECT_EQ(CountOf(testing::ReadText(dir_ / "requests.log"), "GET /huge "), 2);
  const std::regex refused("OPML list '" + std::regex_replace(list, std::regex(R"([.])"), R"(\.)") +
                           R"(' refused: [0-9]{8} bytes, more than the limit of )" +
                           std::to_string(kMaxOpmlBytes) + "$");
  int refusals = 0;
  for (const std::string& line : Log().lines) refusals += std::regex_search(line, refused) ? 1 : 0;
  EXPECT_EQ(refusals, 1);
}

// The line of a redirect names the target's own scheme.
TEST_F(FeedDownloadTest, ARedirectIsLoggedWithItsScheme) {
  const int port = StartPeer();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The https target refuses the connection: only the line counts.
  const int refused = testing::FreeLoopbackPort();
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=tls\r\nFeed0URL=" + base + "/rhttps/" + std::to_string(refused) +
                      "\r\nFeed0MaxRetries=0\r\nFeed1Name=plain\r\nFeed1URL=" + base +
                      "/r302\r\nFeed1MaxRetries=0\r\n"),
            1);
  ASSERT_TRUE(Cycle(30));
  EXPECT_TRUE(Log().Holds("Redirecting feed 'tls' to https://127.0.0.1:" + std::to_string(refused) +
                          "/feed/moved.xml"));
  EXPECT_TRUE(Log().Holds("Redirecting feed 'plain' to http://127.0.0.1:" + std::to_string(port) +
                          "/feed/moved.xml"));
}

// Validators that could not be sent back (a bare CR and a header after it
// in the ETag, a control byte in Last-Modified) are not kept: the next
// download goes without them (only the feed's own content time) and
// succeeds, and nothing of them reaches the server.
TEST_F(FeedDownloadTest, ValidatorsHoldingControlBytesAreNotSentBack) {
  const int port = StartPeer();
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/badvalidators";
  ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=bad\r\nFeed0URL=" + url + "\r\nFeed0MaxRetries=0\r\n"), 1);
  CFeed* feed = module_->FirstFeed();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ForceAllDue();
    ASSERT_TRUE(Cycle(30));
    EXPECT_EQ(feed->status, round == 0 ? 200 : 204);
    EXPECT_STREQ(feed->validators.ETag(), "");
    EXPECT_STREQ(feed->validators.LastModified(), "");
  }
  const std::string requests = testing::ReadText(dir_ / "requests.log");
  EXPECT_EQ(requests.find("X-Injected"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("If-None-Match"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("1994"), std::string::npos) << requests;
  size_t gets = 0;
  for (size_t at = requests.find("GET /badvalidators"); at != std::string::npos;
       at = requests.find("GET /badvalidators", at + 1))
    ++gets;
  EXPECT_EQ(gets, 2u);
}

// Many feeds of one slow host (127.0.0.2, each answer takes seconds) and
// one feed of another host: the other host's feed does not wait behind the
// slow host's queue, whether it is due with them or forced while the slow
// host holds every connection. It ends before the slow host's second round
// of answers.
TEST_F(FeedDownloadTest, OneSlowHostHoldsBackNoOtherHost) {
  const std::string slowPortFile = dir_ / "slow-port";
  testing::PythonPeer slowPeer({std::string(VIRELOFT_FIXTURES) + "/feed_download/feed_peer.py", slowPortFile,
                                dir_ / "slow", "127.0.0.2"});
  std::filesystem::create_directories(dir_ / "slow");
  const int slowPort = testing::WaitForPortFile(slowPortFile, 20);
  ASSERT_GT(slowPort, 0);
  const int fastPort = StartPeer();
  ASSERT_GT(fastPort, 0);
  constexpr int kSlowFeeds = 8;
  const struct {
    const char* name;
    bool forced;       // the other feed is forced once the slow host holds every connection
    int slowDoneMost;  // slow feeds ended when the other one ends, at most
  } cases[] = {
      {"due with them, after them in the table", false, 0},
      {"forced while the slow host holds every connection", true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fastUrl =
        "http://127.0.0.1:" + std::to_string(fastPort) + "/feed/" + (c.forced ? "forced" : "other") + ".xml";
    NewModule();
    std::string ini = "[Feeds]\r\nMaxConnections=4\r\n";
    for (int i = 0; i < kSlowFeeds; ++i) {
      const std::string n = std::to_string(i);
      ini += "Feed" + n + "Name=slow" + n + "\r\nFeed" + n +
             "URL=http://127.0.0.2:" + std::to_string(slowPort) + "/slow/s" + n + ".xml\r\n";
    }
    const std::string n = std::to_string(kSlowFeeds);
    ini += "Feed" + n + "Name=other\r\nFeed" + n + "URL=" + fastUrl + "\r\n";
    ASSERT_EQ(Configure(ini), 1);
    CFeed* other = module_->FindFeed(fastUrl.c_str());
    ASSERT_NE(other, nullptr);
    std::vector<CFeed*> slow;
    for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
      if (feed != other) slow.push_back(feed);
    ASSERT_EQ(int(slow.size()), kSlowFeeds);
    ForceAllDue();
    if (c.forced) {
      // fetched a moment ago: not due until forced
      other->lastFetch = platform::WallClockNow();
      other->interval = 3600;
      module_->ScheduleFeed(other);
    }
    ASSERT_TRUE(module_->StartDueDownloads());
    EXPECT_EQ(other->busy, !c.forced);
    testing::ConnectionPump pump({module_->Pool()});
    auto slowDone = [&] {
      int done = 0;
      for (const CFeed* feed : slow) done += feed->busy ? 0 : 1;
      return done;
    };
    if (c.forced) {
      ASSERT_TRUE(pump.Until([&] { return module_->Pool()->hostShare.Held("127.0.0.2") == 4; }, 20));
      module_->ForceRedownload(fastUrl.c_str());
      ASSERT_TRUE(module_->StartDueDownloads());
      ASSERT_TRUE(other->busy);
    }
    int doneAtEnd = -1;
    ASSERT_TRUE(pump.Until(
        [&] {
          module_->PumpDownloads();
          if (other->busy) return false;
          doneAtEnd = slowDone();
          return true;
        },
        30));
    EXPECT_EQ(other->status, 200);
    EXPECT_LE(doneAtEnd, c.slowDoneMost);
    EXPECT_LT(doneAtEnd, kSlowFeeds);
  }
}

TEST_F(FeedDownloadTest, SecondCycleGetsNotModifiedAndKeepsEveryCacheFile) {
  ASSERT_EQ(::access(FeedNginx::kProgram, X_OK), 0) << "nginx is missing: scripts/install-deps installs it";
  constexpr int kFeeds = 1000;
  std::unique_ptr<FeedNginx> nginx;
  const std::string ini = ServeFeeds(kFeeds, nginx);
  ASSERT_TRUE(nginx->Started());
  const std::string folder = dir_ / "nginx";
  ASSERT_EQ(Configure(ini), 1);
  ASSERT_TRUE(Cycle(300));
  std::map<std::string, std::filesystem::file_time_type> times;
  for (int i = 0; i < kFeeds; ++i) {
    const std::string cache = "feeds/f" + std::to_string(i) + ".xml";
    ASSERT_EQ(testing::ReadText(cache), GeneratedFeed(i)) << cache;
    // The marker made beside a new cache holds its validators, with the
    // cache's time.
    ASSERT_EQ(testing::ReadText(cache + ".stat").rfind("0\n", 0), 0U) << cache;
    EXPECT_EQ(GetFileModifiedTime((cache + ".stat").c_str()), GetFileModifiedTime(cache.c_str())) << cache;
    times[cache] = std::filesystem::last_write_time(cache);
  }
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
    EXPECT_EQ(feed->status, 200);
    EXPECT_STRNE(feed->validators.ETag(), "");
    feed->ForceDue();
  }
  ASSERT_TRUE(Cycle(300));
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
    EXPECT_EQ(feed->status, 304) << feed->url.c_str();
  for (const auto& [cache, time] : times) EXPECT_EQ(std::filesystem::last_write_time(cache), time) << cache;
  // nginx saw every feed twice: 200, then 304.
  std::map<std::string, std::string> seen = ServedStatuses(2 * kFeeds);
  ASSERT_EQ(seen.size(), size_t(kFeeds));
  for (const auto& [path, statuses] : seen) EXPECT_EQ(statuses, "200,304,") << path;

  // A second module over the same folder takes the fetch time from the
  // status marker and the first-seen times from the seen cache.
  CFeed* first = module_->FirstFeed();
  first->parsed = false;
  first->status = 200;
  first->Parse(nullptr);
  const int64_t firstSeen = first->stories.At(0)->firstSeen;
  module_.reset();
  struct stat marker {};
  ASSERT_EQ(::stat("feeds/f0.xml.stat", &marker), 0);
  testing::FakeClock clock(platform::WallClockNow() + 5000);
  CFeedsModule restarted;
  CConfigFile config;
  ASSERT_EQ(config.Parse(ini.c_str()), 0);
  ASSERT_EQ(restarted.Configure(&config, descriptor_->root.get(), nullptr), 1);
  CFeed* again = restarted.FirstFeed();
  EXPECT_EQ(again->lastFetch, int64_t(marker.st_mtime));
  again->Parse(nullptr);
  ASSERT_GE(again->stories.Count(), 1);
  EXPECT_EQ(again->stories.At(0)->firstSeen, firstSeen);
}

// Only what cannot be downloaded again is synced: a feed's first-seen times
// when it has new stories, nothing for an unchanged feed. A power cut that
// takes the caches and markers costs a download, and the stories keep
// their first-seen times.
TEST_F(FeedDownloadTest, SyncsOnlyWhatCannotBeDownloadedAgain) {
  ASSERT_EQ(::access(FeedNginx::kProgram, X_OK), 0) << "nginx is missing: scripts/install-deps installs it";
  constexpr int kFeeds = 20;
  std::unique_ptr<FeedNginx> nginx;
  const std::string ini = ServeFeeds(kFeeds, nginx);
  testing::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  ASSERT_EQ(Configure(ini), 1);
  ASSERT_TRUE(Cycle(60));
  EXPECT_LE(env.Count(testing::FaultEnv::kSync), kFeeds);
  const int64_t firstCycle = platform::WallClockNow();

  // The power fails: the process ends where it is, nothing more is written.
  env.DropUnsyncedData();
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
    feed->seenCache.reset();
  module_.reset();
  ASSERT_FALSE(std::filesystem::exists("feeds/f0.xml"));
  ASSERT_FALSE(std::filesystem::exists("feeds/f0.xml.stat"));

  // Started again later: every feed is downloaded again in full.
  testing::FakeClock clock(firstCycle + 5000);
  NewModule();
  ASSERT_EQ(Configure(ini), 1);
  ASSERT_TRUE(Cycle(60));
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
    SCOPED_TRACE(feed->feedName.c_str());
    EXPECT_EQ(feed->status, 200);
    ASSERT_EQ(feed->stories.Count(), 6);
    for (int i = 0; i < feed->stories.Count(); ++i) EXPECT_LE(feed->stories.At(i)->firstSeen, firstCycle);
  }
  for (int i = 0; i < kFeeds; ++i)
    EXPECT_EQ(testing::ReadText("feeds/f" + std::to_string(i) + ".xml"), GeneratedFeed(i));

  // Unchanged feeds, answered 304 or, with a new date on the file, the same
  // body again: no sync.
  for (int i = 0; i < kFeeds; i += 2) {
    const std::string served = dir_ / "nginx" + "/root/f" + std::to_string(i) + ".xml";
    SetFileModifiedTime(served.c_str(), GetFileModifiedTime(served.c_str()) + 60);
  }
  int syncs = env.Count(testing::FaultEnv::kSync);
  ForceAllDue();
  ASSERT_TRUE(Cycle(60));
  int i = 0;
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed), ++i)
    EXPECT_EQ(feed->status, i % 2 == 0 ? 204 : 304) << feed->feedName.c_str();
  EXPECT_EQ(env.Count(testing::FaultEnv::kSync) - syncs, 0);

  // One feed with a new story: one sync.
  testing::WriteText(dir_ / "nginx" + "/root/f3.xml", GeneratedFeed(3, 7));
  syncs = env.Count(testing::FaultEnv::kSync);
  ForceAllDue();
  ASSERT_TRUE(Cycle(60));
  EXPECT_EQ(env.Count(testing::FaultEnv::kSync) - syncs, 1);
  EXPECT_EQ(testing::ReadText("feeds/f3.xml"), GeneratedFeed(3, 7));
  EXPECT_EQ(ServedStatuses(kFeeds * 4)["/f3.xml"], "200,200,304,200,");
}

// An unchanged feed, answered 304 or with the same body again, costs no
// parse and no write: the stories in memory stay, the status marker takes
// the fetch time where it lies, and the validators of a same-body answer
// get a 304 the next time (they are kept in the marker, written over in
// place). A changed body is parsed and written.
TEST_F(FeedDownloadTest, UnchangedFeedsAreNeitherParsedNorWritten) {
  ASSERT_EQ(::access(FeedNginx::kProgram, X_OK), 0) << "nginx is missing: scripts/install-deps installs it";
  constexpr int kFeeds = 8;
  std::unique_ptr<FeedNginx> nginx;
  const std::string ini = ServeFeeds(kFeeds, nginx);
  ASSERT_EQ(Configure(ini), 1);
  ASSERT_TRUE(Cycle(60));
  std::map<std::string, const CStory*> firstStory;
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
    ASSERT_EQ(feed->status, 200) << feed->feedName.c_str();
    ASSERT_EQ(feed->stories.Count(), 6) << feed->feedName.c_str();
    firstStory[feed->feedName.c_str()] = feed->stories.At(0);
  }
  // The even feeds get a new date on the server: their bytes come again.
  for (int i = 0; i < kFeeds; i += 2) {
    const std::string served = dir_ / "nginx" + "/root/f" + std::to_string(i) + ".xml";
    SetFileModifiedTime(served.c_str(), GetFileModifiedTime(served.c_str()) + 60);
  }
  testing::FakeClock clock(platform::WallClockNow() + 600);
  testing::FileWrites writes;
  platform::ScopedEnv scoped(&writes);
  const uint64_t parses = FeedBodiesParsed();

  struct Round {
    const char* name;
    int evenStatus;
    int oddStatus;
    int evenMarkersWritten;  // each, written over with new validators
  };
  // The new caches' markers hold their validators. The new validators of
  // the same bytes are written into the marker; every other marker only
  // takes the fetch's time; nothing else is written.
  for (const Round& round :
       {Round{"same bytes or 304", 204, 304, 1}, Round{"validators of the same bytes", 304, 304, 0}}) {
    SCOPED_TRACE(round.name);
    clock.Advance(600);
    writes.Reset();
    ForceAllDue();
    ASSERT_TRUE(Cycle(60));
    EXPECT_EQ(FeedBodiesParsed(), parses);
    EXPECT_EQ(writes.Writes("feeds/"), kFeeds / 2 * round.evenMarkersWritten) << writes.Describe();
    for (int i = 0; i < kFeeds; ++i) {
      const std::string marker = "feeds/f" + std::to_string(i) + ".xml.stat";
      EXPECT_EQ(writes.Writes(marker.c_str()), i % 2 == 0 ? round.evenMarkersWritten : 0)
          << writes.Describe();
      EXPECT_EQ(writes.TimesSet(marker.c_str()), 1) << writes.Describe();
    }
    int i = 0;
    for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed), ++i) {
      SCOPED_TRACE(feed->feedName.c_str());
      EXPECT_EQ(feed->status, i % 2 == 0 ? round.evenStatus : round.oddStatus);
      ASSERT_EQ(feed->stories.Count(), 6);
      EXPECT_EQ(feed->stories.At(0), firstStory[feed->feedName.c_str()]);
      EXPECT_EQ(feed->lastFetch, platform::WallClockNow());
      EXPECT_EQ(GetFileModifiedTime(feed->StatusPath().c_str()), platform::WallClockNow());
      EXPECT_EQ(testing::ReadText(feed->cachePath.c_str()), GeneratedFeed(i));
    }
  }
  std::map<std::string, std::string> served = ServedStatuses(kFeeds * 3);
  EXPECT_EQ(served["/f0.xml"], "200,200,304,");
  EXPECT_EQ(served["/f1.xml"], "200,304,304,");

  // A new story: that feed alone is parsed, and its cache written once.
  testing::WriteText(dir_ / "nginx" + "/root/f3.xml", GeneratedFeed(3, 7));
  clock.Advance(600);
  writes.Reset();
  ForceAllDue();
  ASSERT_TRUE(Cycle(60));
  EXPECT_EQ(FeedBodiesParsed(), parses + 1);
  CFeed* changed = nullptr;
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
    if (std::strcmp(feed->feedName.c_str(), "f3") == 0) changed = feed;
  ASSERT_NE(changed, nullptr);
  ASSERT_EQ(changed->status, 200);
  EXPECT_EQ(changed->stories.Count(), 7);
  EXPECT_EQ(testing::ReadText("feeds/f3.xml"), GeneratedFeed(3, 7));
  // The cache and the seen cache (a new story), each a new file renamed
  // into place, and the marker written over in place with the validators;
  // nothing of the other feeds.
  EXPECT_EQ(writes.RenamesOnto("feeds/f3.xml"), 1) << writes.Describe();
  EXPECT_EQ(writes.RenamesOnto("feeds/f3.xml.stat.cache"), 1) << writes.Describe();
  EXPECT_EQ(writes.Writes("feeds/f3.xml.stat") - writes.Writes("feeds/f3.xml.stat.cache"), 1)
      << writes.Describe();
  EXPECT_EQ(writes.Writes("feeds/"), 5) << writes.Describe();
  EXPECT_EQ(writes.Writes(".validators"), 0) << writes.Describe();
}

// A feed's files are written once each in a first cycle: the cache as one
// new file linked into place (the folder's listing showed it missing), the
// seen cache as one new file renamed into place, the status marker made in
// place with the validators; nothing written twice, no validators file.
TEST_F(FeedDownloadTest, AFirstCycleWritesEachFileOfAFeedOnce) {
  ASSERT_EQ(::access(FeedNginx::kProgram, X_OK), 0) << "nginx is missing: scripts/install-deps installs it";
  constexpr int kFeeds = 8;
  std::unique_ptr<FeedNginx> nginx;
  const std::string ini = ServeFeeds(kFeeds, nginx);
  testing::FileWrites writes;
  platform::ScopedEnv scoped(&writes);
  ASSERT_EQ(Configure(ini), 1);
  ASSERT_TRUE(Cycle(60));
  for (int i = 0; i < kFeeds; ++i) {
    const std::string stem = "feeds/f" + std::to_string(i) + ".xml";
    SCOPED_TRACE(stem);
    EXPECT_EQ(testing::ReadText(stem), GeneratedFeed(i));
    EXPECT_EQ(writes.LinksOnto(stem), 1) << writes.Describe();
    EXPECT_EQ(writes.RenamesOnto(stem), 0) << writes.Describe();
    EXPECT_EQ(writes.RenamesOnto(stem + ".stat.cache"), 1) << writes.Describe();
    EXPECT_EQ(writes.RenamesOnto(stem + ".stat"), 0) << writes.Describe();
    // The marker holds the validators, with the new cache's time (the
    // fetch's, which a cache without a marker stands for).
    EXPECT_EQ(writes.Writes(stem + ".stat") - writes.Writes(stem + ".stat.cache"), 1) << writes.Describe();
    EXPECT_EQ(GetFileModifiedTime((stem + ".stat").c_str()), GetFileModifiedTime(stem.c_str()));
    EXPECT_EQ(testing::ReadText(stem + ".stat").rfind("0\n", 0), 0U);
    EXPECT_FALSE(std::filesystem::exists(stem + ".validators"));
  }
  // One new file per rename or link, and the marker: nothing written
  // besides.
  EXPECT_EQ(writes.Writes("feeds/"), kFeeds * 2 * 2 + kFeeds) << writes.Describe();

  // Started again, each feed takes its last fetch from its cache's time and
  // is not due before the boundary after it.
  std::map<std::string, int64_t> cached;
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
    struct stat cache {};
    ASSERT_EQ(::stat(feed->cachePath.c_str(), &cache), 0);
    cached[feed->url.c_str()] = int64_t(cache.st_mtime);
  }
  // The restart asks with the validators kept in each marker, which nginx
  // answers with 304 whenever the fetch came; the marker keeps them.
  NewModule();
  ASSERT_EQ(Configure(ini), 1);
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
    EXPECT_EQ(feed->lastFetch, cached[feed->url.c_str()]) << feed->url.c_str();
    EXPECT_FALSE(feed->IsDue(platform::WallClockNow())) << feed->url.c_str();
    feed->ForceDue();
  }
  ASSERT_TRUE(Cycle(60));
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
    EXPECT_EQ(feed->status, 304) << feed->url.c_str();
    const std::string marker = testing::ReadText(feed->StatusPath().c_str());
    EXPECT_EQ(marker.rfind("0\n", 0), 0U) << marker;
    EXPECT_NE(marker.find("\nETag: \""), std::string::npos) << marker;
  }
}

// Each feed's validators are kept with its cache: after a reconfiguration
// and after a restart the unchanged cycle is all 304s, also from an nginx
// whose files are dated long before the service fetched them (nginx
// matches If-Modified-Since exactly). A validators file that is torn, or
// that came with another cache file, is none: that feed asks as a feed
// without validators does, and the same bytes come again. The log names
// the server's status.
TEST_F(FeedDownloadTest, ValidatorsOutliveRestartsAndReconfigurations) {
  ASSERT_EQ(::access(FeedNginx::kProgram, X_OK), 0) << "nginx is missing: scripts/install-deps installs it";
  constexpr int kFeeds = 4;
  std::unique_ptr<FeedNginx> nginx;
  const std::string ini = ServeFeeds(kFeeds, nginx);
  const int64_t served = platform::WallClockNow() - 3600;
  for (int i = 0; i < kFeeds; ++i)
    SetFileModifiedTime((dir_ / ("nginx/root/f" + std::to_string(i) + ".xml")).c_str(), served);
  // The log at its fullest names the status of each completion.
  auto configure = [&] {
    ASSERT_EQ(Configure(ini), 1);
    Log().level = kLogDebug;
  };
  configure();
  ASSERT_TRUE(Cycle(60));
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
    ASSERT_EQ(feed->status, 200) << feed->feedName.c_str();
  EXPECT_TRUE(Log().Holds("/f0.xml) complete (200)."));

  const std::map<std::string, int> all304 = {{"f0", 304}, {"f1", 304}, {"f2", 304}, {"f3", 304}};
  // Reconfigured, then started again.
  configure();
  EXPECT_EQ(CycleStatuses(), all304);
  NewModule();
  configure();
  EXPECT_EQ(CycleStatuses(), all304);
  EXPECT_TRUE(Log().Holds("/f0.xml) complete (304)."));

  // f0's marker torn in its validators, f1's cache written again with its
  // own bytes.
  const std::string torn = testing::ReadText("feeds/f0.xml.stat");
  ASSERT_GT(torn.size(), 8U);
  testing::WriteText("feeds/f0.xml.stat", torn.substr(0, torn.size() - 3));
  // (a new file beside the old one, so that it cannot take the old one's
  // inode, renamed over it with the old one's time)
  const int64_t cacheTime = GetFileModifiedTime("feeds/f1.xml");
  testing::WriteText("feeds/f1.xml.copy", testing::ReadText("feeds/f1.xml"));
  SetFileModifiedTime("feeds/f1.xml.copy", cacheTime);
  std::filesystem::rename("feeds/f1.xml.copy", "feeds/f1.xml");
  NewModule();
  configure();
  EXPECT_EQ(CycleStatuses(),
            (std::map<std::string, int>{{"f0", 204}, {"f1", 204}, {"f2", 304}, {"f3", 304}}));
  EXPECT_TRUE(Log().Holds("/f0.xml) complete (200, unchanged)."));
  // Their validators are kept again.
  NewModule();
  configure();
  EXPECT_EQ(CycleStatuses(), all304);
  std::map<std::string, std::string> seen = ServedStatuses(kFeeds * 5);
  EXPECT_EQ(seen["/f0.xml"], "200,304,304,200,304,");
  EXPECT_EQ(seen["/f1.xml"], "200,304,304,200,304,");
  EXPECT_EQ(seen["/f2.xml"], "200,304,304,304,304,");
}

// Validators an earlier version kept in a file beside the cache (the marker
// then held "0" alone, or was not made) are read from that file at the
// first start and go into the marker, which keeps its time; the file goes
// once they are there. Every step after is answered 304, with a restart
// between the steps and without. A file whose cache was written again is
// none (the feed asks without validators); one left beside a marker that
// holds validators already (a stop between the two writes) goes, the
// marker's own are sent.
TEST_F(FeedDownloadTest, ValidatorsFilesOfAnEarlierVersionAreTakenOver) {
  ASSERT_EQ(::access(FeedNginx::kProgram, X_OK), 0) << "nginx is missing: scripts/install-deps installs it";
  constexpr int kFeeds = 4;
  std::unique_ptr<FeedNginx> nginx;
  const std::string ini = ServeFeeds(kFeeds, nginx);
  // Dated before the fetch: an If-Modified-Since of the cache's time alone
  // is no match (nginx matches it exactly).
  for (int i = 0; i < kFeeds; ++i)
    SetFileModifiedTime((dir_ / ("nginx/root/f" + std::to_string(i) + ".xml")).c_str(),
                        platform::WallClockNow() - 3600);
  ASSERT_EQ(Configure(ini), 1);
  ASSERT_TRUE(Cycle(60));
  int requests = kFeeds;
  auto cycleStatuses = [&] {
    requests += kFeeds;
    return CycleStatuses();
  };
  const std::map<std::string, int> all304 = {{"f0", 304}, {"f1", 304}, {"f2", 304}, {"f3", 304}};
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "restart between the steps" : "no restart");
    // The files as the earlier version left them: the validators in their
    // own file; f0's marker "0", f1 without one (a first cycle made none),
    // f2's cache written again since (its marker "0"), f3's marker holding
    // them already.
    std::map<std::string, int64_t> markerTimes;
    for (int i = 0; i < kFeeds; ++i) {
      const std::string stem = "feeds/f" + std::to_string(i) + ".xml";
      const std::string marker = testing::ReadText(stem + ".stat");
      ASSERT_EQ(marker.rfind("0\n", 0), 0U) << marker;
      testing::WriteText(stem + ".validators", marker.substr(2));
      if (i == 0 || i == 2) testing::WriteText(stem + ".stat", "0");
      if (i == 1) std::filesystem::remove(stem + ".stat");
      if (i == 2) {
        const int64_t cacheTime = GetFileModifiedTime(stem.c_str());
        testing::WriteText(stem + ".copy", testing::ReadText(stem));
        SetFileModifiedTime((stem + ".copy").c_str(), cacheTime);
        std::filesystem::rename(stem + ".copy", stem);
      }
      if (i != 1) {
        markerTimes[stem] = platform::WallClockNow() - 7200 - i;
        SetFileModifiedTime((stem + ".stat").c_str(), markerTimes[stem]);
      }
    }
    NewModule();
    ASSERT_EQ(Configure(ini), 1);
    // Taken over at the first download (here before it, to see the times),
    // the marker's time kept (a missing one takes the cache's).
    for (CFeed* feed = module_->FirstFeed(); restart && feed != nullptr;
         feed = CFeedsModule::NextFeed(feed)) {
      SCOPED_TRACE(feed->feedName.c_str());
      ASSERT_TRUE(feed->TakeOverValidatorsFile());
      const std::string stem = feed->cachePath.c_str();
      EXPECT_FALSE(std::filesystem::exists(stem + ".validators"));
      const std::string marker = testing::ReadText(stem + ".stat");
      if (std::strcmp(feed->feedName.c_str(), "f2") == 0) {
        EXPECT_EQ(marker.find("ETag: "), std::string::npos) << marker;
      } else {
        EXPECT_NE(marker.find("\nETag: \""), std::string::npos) << marker;
      }
      const int64_t expected =
          markerTimes.count(stem) != 0 ? markerTimes[stem] : GetFileModifiedTime(stem.c_str());
      EXPECT_EQ(GetFileModifiedTime((stem + ".stat").c_str()), expected);
    }
    EXPECT_EQ(cycleStatuses(),
              (std::map<std::string, int>{{"f0", 304}, {"f1", 304}, {"f2", 204}, {"f3", 304}}));
    if (restart) {
      NewModule();
      ASSERT_EQ(Configure(ini), 1);
    }
    EXPECT_EQ(cycleStatuses(), all304);
    if (restart) {
      NewModule();
      ASSERT_EQ(Configure(ini), 1);
    }
    EXPECT_EQ(cycleStatuses(), all304);
    for (int i = 0; i < kFeeds; ++i)
      EXPECT_FALSE(std::filesystem::exists("feeds/f" + std::to_string(i) + ".xml.validators"));
  }
  std::map<std::string, std::string> seen = ServedStatuses(requests);
  EXPECT_EQ(seen["/f0.xml"], "200,304,304,304,304,304,304,");
  EXPECT_EQ(seen["/f2.xml"], "200,200,304,304,200,304,304,");
}

// The story titles a published page shows, sorted.
std::vector<std::string> PageTitles(const std::string& path) {
  const std::string text = testing::ReadText(path);
  std::vector<std::string> titles;
  const std::regex title("Feed [0-9]+ story [0-9]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), title); it != std::sregex_iterator(); ++it)
    titles.push_back(it->str());
  std::sort(titles.begin(), titles.end());
  titles.erase(std::unique(titles.begin(), titles.end()), titles.end());
  return titles;
}

// After a power cut a cache may be cut short, hold garbage or be gone while
// its marker says it was just fetched. Each is downloaded again in full at
// the next cycle, without the If-Modified-Since that would let the server
// keep the torn copy (the dates here are the server's own, as a server
// that answers 304 to any later date would see it), and the page shows
// every story again.
TEST(FeedCacheRecoveryTest, TornOrLostCachesAreDownloadedAgainAndThePageIsWhole) {
  ASSERT_EQ(::access(FeedNginx::kProgram, X_OK), 0) << "nginx is missing: scripts/install-deps installs it";
  ASSERT_EQ(NetworkStartup(0), 0);
  {
    testing::PagesWorld world;
    int64_t now = std::time(nullptr);
    world.clock.Set(now);
    constexpr int kFeeds = 4;  // whole, cut short, garbage, lost
    const std::string folder = world.dir / "nginx";
    std::filesystem::create_directories(folder + "/root");
    std::string ini = "[Feeds]\r\nMaxConnections=4\r\n";
    const int port = testing::FreeLoopbackPort();
    for (int i = 0; i < kFeeds; ++i) {
      const std::string n = std::to_string(i);
      testing::WriteText(folder + "/root/f" + n + ".xml", GeneratedFeed(i));
      ini += "Feed" + n + "Name=f" + n + "\r\nFeed" + n + "URL=http://127.0.0.1:" + std::to_string(port) +
             "/f" + n + ".xml\r\n";
    }
    ini += "[Pages]\r\nPage0Name=Front\r\nPage0Page=www/front.html\r\nPage0DaysOld=0\r\n";
    FeedNginx nginx(folder, port);
    ASSERT_TRUE(nginx.Started());
    ASSERT_TRUE(testing::WaitForListener(port, 20));
    world.feeds.CreatePool();
    world.feeds.Pool()->queue.retryDelay = 0;
    world.feeds.Pool()->stateTimeout = 10;
    auto cycle = [&] {
      world.feeds.StartDueDownloads();
      testing::ConnectionPump pump({world.feeds.Pool()});
      EXPECT_TRUE(pump.Until([&] { return world.feeds.PumpDownloads(); }, 60));
      world.RunSteps();
    };
    ASSERT_TRUE(world.Configure(ini));
    cycle();
    const std::vector<std::string> whole = PageTitles("www/front.html");
    ASSERT_EQ(whole.size(), size_t(kFeeds * 6));

    const std::string body = GeneratedFeed(1);
    testing::WriteText("feeds/f1.xml", body.substr(0, body.size() / 2));
    testing::WriteText("feeds/f2.xml", std::string(GeneratedFeed(2).size(), '\0'));
    std::filesystem::remove("feeds/f3.xml");
    for (int i = 1; i < 3; ++i) {
      const std::string n = std::to_string(i);
      SetFileModifiedTime(("feeds/f" + n + ".xml").c_str(),
                          GetFileModifiedTime((folder + "/root/f" + n + ".xml").c_str()));
    }
    // The others' markers say they were just fetched (a later answer made
    // them); the cut-short feed is due at the restart and asks with its
    // cache's date.
    for (int i = 1; i < kFeeds; ++i) testing::WriteText("feeds/f" + std::to_string(i) + ".xml.stat", "0");
    SetFileModifiedTime("feeds/f1.xml.stat", now - 2 * 86400);

    world.clock.Set(now += 100);
    ASSERT_TRUE(world.Configure(ini));
    cycle();
    world.clock.Set(now += 100);
    cycle();
    EXPECT_EQ(PageTitles("www/front.html"), whole);
    for (int i = 0; i < kFeeds; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(testing::ReadText("feeds/f" + n + ".xml"), GeneratedFeed(i)) << n;
    }
    std::ifstream log(folder + "/access.log");
    std::map<std::string, std::string> seen;
    std::string status, uri;
    while (log >> status >> uri) seen[uri] += status + ",";
    EXPECT_EQ(seen["/f0.xml"], "200,");
    EXPECT_EQ(seen["/f1.xml"], "200,304,200,");
    EXPECT_EQ(seen["/f2.xml"], "200,200,");
    EXPECT_EQ(seen["/f3.xml"], "200,200,");
  }
  NetworkCleanup();
}

}  // namespace
}  // namespace vireloft
