#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/feeds/feed.h"
#include "app/feeds/feed_download_job.h"
#include "app/feeds/feeds_module.h"
#include "shared/base/threads/work_pool.h"
#include "shared/base/time/date.h"
#include "shared/core/config/config_file.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/startup/network.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/process/spawn.h"
#include "shared/platform/threads/wake_event.h"
#include "shared/platform/time/clock.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/app/pages/pages_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/fault_env.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// A gate that work items wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> guard(lock_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
  }
  // Blocks until count items have reached the gate.
  void AwaitArrivals(int count) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return arrived_ >= count; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

struct Counters {
  std::atomic<int> ran{0};
  std::atomic<int> destroyed{0};
};

class CountedItem : public CWorkItem {
 public:
  CountedItem(Counters& counters, Gate* gate, bool throws = false)
      : counters_(counters), gate_(gate), throws_(throws) {}
  ~CountedItem() override { ++counters_.destroyed; }
  void Run() override {
    if (gate_ != nullptr) gate_->Pass();
    thread = std::this_thread::get_id();
    ++counters_.ran;
    if (throws_) throw std::runtime_error("item failed");
  }
  std::thread::id thread;

 private:
  Counters& counters_;
  Gate* gate_;
  bool throws_;
};

// Waits (bounded, for a broken build) until the main-loop wake is signalled.
bool AwaitWake(int seconds) {
  pollfd fd{MainLoopWake().Handle(), POLLIN, 0};
  const bool ready = ::poll(&fd, 1, seconds * 1000) == 1;
  MainLoopWake().Drain();
  return ready;
}

TEST(WorkPool, RunsEveryItemOnAtMostItsThreadsAndWakesTheLoop) {
  for (CWorkPool::Wake wake : {CWorkPool::Wake::kEachItem, CWorkPool::Wake::kOnFirstFinished}) {
    SCOPED_TRACE(wake == CWorkPool::Wake::kEachItem ? "each item" : "first finished");
    Counters counters;
    MainLoopWake().Drain();
    {
      CWorkPool pool(3, "test-work", wake);
      for (int i = 0; i < 40; ++i) {
        std::unique_ptr<CWorkItem> item = std::make_unique<CountedItem>(counters, nullptr);
        ASSERT_TRUE(pool.Submit(item));
        EXPECT_EQ(item, nullptr);
      }
      EXPECT_LE(pool.ThreadCount(), 3);
      std::vector<std::unique_ptr<CWorkItem>> back;
      while (back.size() < 40) {
        ASSERT_TRUE(AwaitWake(60));
        for (auto& item : pool.TakeFinished()) back.push_back(std::move(item));
      }
      std::set<std::thread::id> threads;
      for (auto& item : back) {
        EXPECT_TRUE(item->completed);
        threads.insert(static_cast<CountedItem*>(item.get())->thread);
      }
      EXPECT_LE(threads.size(), 3u);
      EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
      EXPECT_EQ(pool.Outstanding(), 0);
      EXPECT_LE(pool.ThreadCount(), 3);
    }
    EXPECT_EQ(counters.ran, 40);
    EXPECT_EQ(counters.destroyed, 40);
  }
}

// A pool that wakes the loop on the first finished item only: items that
// finish while others wait to be taken leave the wake alone, and the first
// after a take wakes it again.
TEST(WorkPool, AWakeOnTheFirstFinishedItemComesOncePerTake) {
  Counters counters;
  MainLoopWake().Drain();
  CWorkPool pool(1, "test-work", CWorkPool::Wake::kOnFirstFinished);
  auto submit = [&] {
    std::unique_ptr<CWorkItem> item = std::make_unique<CountedItem>(counters, nullptr);
    ASSERT_TRUE(pool.Submit(item));
  };
  submit();
  ASSERT_TRUE(AwaitWake(60));
  submit();
  submit();
  pool.WaitIdle();
  EXPECT_FALSE(MainLoopWake().Drain());
  EXPECT_EQ(pool.TakeFinished().size(), 3u);
  submit();
  ASSERT_TRUE(AwaitWake(60));
  EXPECT_EQ(pool.TakeFinished().size(), 1u);
}

TEST(WorkPool, StopDropsWaitingItemsAndFinishesTheRunningOne) {
  Counters counters;
  Gate gate;
  CWorkPool pool(1, "test-work");
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<CWorkItem> item = std::make_unique<CountedItem>(counters, &gate);
    ASSERT_TRUE(pool.Submit(item));
  }
  gate.AwaitArrivals(1);
  EXPECT_EQ(pool.Outstanding(), 3);
  // The running item may end only once the stop has taken the waiting ones.
  std::thread opener([&] {
    while (pool.Outstanding() != 1) std::this_thread::yield();
    gate.Open();
  });
  pool.Stop();
  opener.join();
  EXPECT_EQ(counters.ran, 1);
  EXPECT_EQ(counters.destroyed, 2);
  std::vector<std::unique_ptr<CWorkItem>> back = pool.TakeFinished();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0]->completed);
  std::unique_ptr<CWorkItem> late = std::make_unique<CountedItem>(counters, nullptr);
  EXPECT_FALSE(pool.Submit(late));
  EXPECT_NE(late, nullptr);
}

TEST(WorkPool, AnItemThatThrowsComesBackNotCompleted) {
  Counters counters;
  CWorkPool pool(2, "test-work");
  std::unique_ptr<CWorkItem> item = std::make_unique<CountedItem>(counters, nullptr, true);
  ASSERT_TRUE(pool.Submit(item));
  pool.WaitIdle();
  std::vector<std::unique_ptr<CWorkItem>> back = pool.TakeFinished();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(back[0]->completed);
}

// The fixture feeds served by the download peer, one feed each.
struct FeedCase {
  const char* name;
  const char* path;
  bool cached;  // the cache holds the body already
};
const FeedCase kCases[] = {
    {"rss", "/fixture/rss20_content.xml", false},
    {"atom", "/fixture/atom10.xml", false},
    {"rdf", "/fixture/rdf10.xml", false},
    {"cp1251", "/fixture/cp1251_declared.xml", false},
    {"latin1", "/fixture/latin1_no_declaration.xml", false},
    {"gzip", "/fixture-gzip/rss092.xml", false},
    {"broken", "/broken", false},
    {"unchanged", "/fixture/atom03.xml", true},
    {"missing", "/fixture/none.xml", false},
};

std::string FixtureText(const char* name) {
  return testing::ReadText(std::string(VIRELOFT_FIXTURES) + "/feeds/" + name);
}

class FeedBodyWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(NetworkStartup(0), 0);
    const std::string portFile = peerDir_ / "peer-port";
    peer_ = std::make_unique<testing::PythonPeer>(std::vector<std::string>{
        std::string(VIRELOFT_FIXTURES) + "/feed_download/feed_peer.py", portFile, peerDir_.path()});
    port_ = testing::WaitForPortFile(portFile, 20);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    peer_.reset();
    NetworkCleanup();
  }

  std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string FeedsIni() const {
    std::string ini = "[Feeds]\r\nMaxConnections=4\r\n";
    for (size_t i = 0; i < std::size(kCases); ++i) {
      const std::string n = std::to_string(i);
      ini += "Feed" + n + "Name=" + kCases[i].name + "\r\nFeed" + n + "URL=" + Url(kCases[i].path) +
             "\r\nFeed" + n + "MaxRetries=0\r\n";
    }
    return ini;
  }

  // Downloads every due feed; the most body work seen pending at once.
  static int Cycle(CFeedsModule& feeds) {
    feeds.StartDueDownloads();
    int mostPending = 0;
    testing::ConnectionPump pump({feeds.Pool()});
    EXPECT_TRUE(pump.Until(
        [&] {
          mostPending = std::max(mostPending, feeds.PendingBodyWork());
          return feeds.PumpDownloads();
        },
        60));
    return mostPending;
  }

  // Everything a download and parse leave behind, feed by feed, then the
  // published page and the log (its lines sorted: feeds finish in any order).
  std::string RunCycleAndDescribe(int threads, int* mostPending) {
    testing::PagesWorld world;
    world.feeds.CreatePool();
    world.feeds.SetBodyThreads(threads);
    world.feeds.Pool()->queue.retryDelay = 0;
    world.feeds.Pool()->stateTimeout = 10;
    std::filesystem::create_directories("feeds");
    testing::WriteText("feeds/unchanged.xml", FixtureText("atom03.xml"));
    EXPECT_TRUE(world.Configure(
        FeedsIni() + "[Pages]\r\nPage0Name=Front\r\nPage0Page=www/front.html\r\nPage0DaysOld=0\r\n"));
    for (CFeed* feed = world.feeds.FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
      feed->ForceDue();
    *mostPending = Cycle(world.feeds);
    world.RunSteps();

    std::ostringstream out;
    for (const FeedCase& c : kCases) {
      CFeed* feed = world.feeds.FindFeed(Url(c.path).c_str());
      if (feed == nullptr) {
        ADD_FAILURE() << c.name;
        continue;
      }
      out << c.name << " status=" << feed->status << " busy=" << feed->busy << " parsed=" << feed->parsed
          << " crc=" << feed->contentCrc << " content=" << feed->lastContent
          << " change=" << feed->contentChange << " fetch=" << feed->lastFetch
          << " error=" << feed->ErrorText().c_str() << " modified=" << feed->validators.LastModified()
          << " etag=" << feed->validators.ETag() << " utf8=" << feed->stories.utf8
          << " channel=" << (feed->stories.ChannelElement() != nullptr) << "\n";
      CStrBuf xml;
      feed->stories.WriteRssXml()->Write(xml, 0);
      out << xml.c_str() << "\n";
      for (int i = 0; i < feed->stories.Count(); ++i) {
        const CStory* story = feed->stories.At(i);
        out << " key=" << story->key.c_str() << " date=" << story->date << " seen=" << story->firstSeen
            << " sequence=" << story->sequence << "\n";
      }
      const std::string cache = "feeds/" + std::string(c.name) + ".xml";
      out << "cache=" << (std::filesystem::exists(cache) ? testing::ReadText(cache) : "<none>")
          << " marker=" << std::filesystem::exists(cache + ".stat") << "\n";
      if (feed->seenCache != nullptr) {
        EXPECT_TRUE(feed->seenCache->Save()) << c.name;
        const std::string seen = cache + ".stat.cache";
        out << "seen=" << (std::filesystem::exists(seen) ? testing::ReadText(seen) : "<none>") << "\n";
      }
    }
    out << "page=" << testing::ReadText("www/front.html") << "\n";
    std::vector<std::string> lines = static_cast<testing::CapturingLog*>(world.feeds.log.get())->lines;
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) out << line << "\n";
    return out.str();
  }

  testing::TempDir peerDir_;
  std::unique_ptr<testing::PythonPeer> peer_;
  int port_ = 0;
};

// A platform seam that counts the calls on paths in the feed folder under
// way at once, each held a moment so that two workers would meet there.
class FolderCallsAtOnce : public platform::EnvWrapper {
 public:
  FolderCallsAtOnce() : EnvWrapper(platform::Env::Default()) {}
  int Open(const char* path, int flags, uint32_t mode) override {
    Span span(*this, path);
    return EnvWrapper::Open(path, flags, mode);
  }
  int Stat(const char* path, platform::FsStat* out, bool followLinks) override {
    Span span(*this, path);
    return EnvWrapper::Stat(path, out, followLinks);
  }
  int Rename(const char* from, const char* to, bool replace) override {
    Span span(*this, to);
    return EnvWrapper::Rename(from, to, replace);
  }
  int SetTimes(const char* path, int64_t accessTime, int64_t writeTime) override {
    Span span(*this, path);
    return EnvWrapper::SetTimes(path, accessTime, writeTime);
  }
  int Most() const { return most_; }
  int Calls() const { return calls_; }

 private:
  struct Span {
    Span(FolderCallsAtOnce& seam, const char* path)
        : seam_(seam), counted_(path != nullptr && std::strncmp(path, "feeds/", 6) == 0) {
      if (!counted_) return;
      ++seam_.calls_;
      const int now = ++seam_.inFlight_;
      for (int most = seam_.most_; now > most && !seam_.most_.compare_exchange_weak(most, now);) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ~Span() {
      if (counted_) --seam_.inFlight_;
    }
    FolderCallsAtOnce& seam_;
    bool counted_;
  };
  std::atomic<int> inFlight_{0};
  std::atomic<int> most_{0};
  std::atomic<int> calls_{0};
};

// Body workers take turns in the feed folder: however many run, no two
// look at or change its files at once, and each feed still gets its cache,
// its marker, its stories and its seen entries.
TEST(FeedBodyWorkFolderTest, WorkersChangeTheFeedFolderOneAtATime) {
  testing::TempDir dir(true);
  std::filesystem::create_directories("feeds");
  constexpr int kBodies = 16;
  FolderCallsAtOnce seam;
  platform::ScopedEnv scoped(&seam);
  CWorkPool pool(4, "body-test");
  for (int i = 0; i < kBodies; ++i) {
    auto work = std::make_unique<CFeedBodyWork>();
    const std::string n = std::to_string(i);
    work->body.Set(("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>F" + n +
                    "</title><link>http://x/</link><description>d</description><item><title>Story " + n +
                    "</title><link>http://x/" + n + "</link></item></channel></rss>")
                       .c_str());
    work->responseHead.Set("HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\n\r\n");
    work->cachePath.Set(("feeds/f" + n + ".xml").c_str());
    work->statusPath.Set(("feeds/f" + n + ".xml.stat").c_str());
    work->markerMissing = i % 2 == 0;
    work->texts.feedName = "F" + n;
    work->texts.url = "http://x/f" + n;
    work->contentTime = platform::WallClockNow();
    auto seen =
        std::make_unique<CSeenUrlCache>(("feeds/f" + n + ".xml.stat.cache").c_str(), kFeedSeenCacheAge);
    seen->SetResident(false);
    seen->LoadWhenUsed();
    work->parse.seenCache = std::move(seen);
    std::unique_ptr<CWorkItem> item(work.release());
    ASSERT_TRUE(pool.Submit(item));
  }
  pool.WaitIdle();
  std::vector<std::unique_ptr<CWorkItem>> finished = pool.TakeFinished();
  ASSERT_EQ(finished.size(), size_t(kBodies));
  for (const std::unique_ptr<CWorkItem>& item : finished) {
    const auto& work = static_cast<const CFeedBodyWork&>(*item);
    SCOPED_TRACE(work.cachePath.c_str());
    EXPECT_TRUE(work.completed);
    EXPECT_EQ(work.status, 200);
    EXPECT_EQ(work.parse.result, 0);
    EXPECT_EQ(work.parse.stories.Count(), 1);
    EXPECT_TRUE(work.parse.seenTouched);
    EXPECT_EQ(testing::ReadText(work.cachePath.c_str()), work.body.c_str());
    if (work.markerMissing) {
      EXPECT_FALSE(std::filesystem::exists(work.statusPath.c_str()));
    } else {
      EXPECT_EQ(testing::ReadText(work.statusPath.c_str()), "0");
    }
  }
  EXPECT_GE(seam.Calls(), kBodies * 3);
  EXPECT_EQ(seam.Most(), 1);
}

// A platform seam that notes, for each write to an unnamed file, whether
// the feed folder's turn was held (another thread finds it taken).
class TurnAtUnnamedWrites : public platform::EnvWrapper {
 public:
  TurnAtUnnamedWrites() : EnvWrapper(platform::Env::Default()) {}
  int Open(const char* path, int flags, uint32_t mode) override {
    const int fd = EnvWrapper::Open(path, flags, mode);
    std::lock_guard<std::mutex> lock(mutex_);
    // A number closed outside the seam may come back for a named file.
    if (fd >= 0 && (flags & O_TMPFILE) == O_TMPFILE) {
      unnamed_.insert(fd);
    } else {
      unnamed_.erase(fd);
    }
    return fd;
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unnamed_.erase(fd);
    }
    return EnvWrapper::Close(fd);
  }
  ssize_t Write(int fd, const void* bytes, size_t count) override {
    bool tracked = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tracked = unnamed_.count(fd) != 0;
    }
    if (tracked) {
      const bool held = FeedFolderLock().Busy();
      std::lock_guard<std::mutex> lock(mutex_);
      ++(held ? inTurn_ : outside_);
    }
    return EnvWrapper::Write(fd, bytes, count);
  }
  int InTurn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inTurn_;
  }
  int Outside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outside_;
  }

 private:
  std::mutex mutex_;
  std::set<int> unnamed_;
  int inTurn_ = 0;
  int outside_ = 0;
};

// A new cache's body is written before its worker takes the folder's turn
// (only its link is taken in it), and ends as the cache, the marker made;
// whether the folder is there or not.
TEST(FeedBodyWorkFolderTest, ANewCacheIsWrittenOutsideTheFoldersTurn) {
  for (bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder there" : "no folder");
    testing::TempDir dir(true);
    if (folder) std::filesystem::create_directories("feeds");
    TurnAtUnnamedWrites seam;
    platform::ScopedEnv scoped(&seam);
    CFeedBodyWork work;
    work.body.Set(
        "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>N</title><link>http://x/</link>"
        "<description>d</description><item><title>Story</title><link>http://x/1</link></item>"
        "</channel></rss>");
    const std::string body = work.body.c_str();
    work.responseHead.Set("HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\n\r\n");
    work.cachePath.Set("feeds/n.xml");
    work.statusPath.Set("feeds/n.xml.stat");
    work.cacheMissing = true;
    work.markerMissing = true;
    work.texts.feedName = "N";
    work.texts.url = "http://x/n";
    work.contentTime = platform::WallClockNow();
    work.Run();
    EXPECT_EQ(work.status, 200);
    EXPECT_FALSE(work.cacheWriteFailed);
    EXPECT_EQ(work.parse.stories.Count(), 1);
    EXPECT_EQ(testing::ReadText("feeds/n.xml"), body);
    EXPECT_FALSE(std::filesystem::exists("feeds/n.xml.stat"));
    EXPECT_TRUE(work.markerLeftOut);
    EXPECT_GT(seam.Outside(), 0);
    EXPECT_EQ(seam.InTurn(), 0);
  }
}

// A charset the Content-Type names and nothing knows is noted for the
// feed's log; the body is read as its bytes say.
TEST(FeedBodyWorkFolderTest, AnUnknownHttpCharsetIsNotedForTheLog) {
  testing::TempDir dir(true);
  std::filesystem::create_directories("feeds");
  CFeedBodyWork work;
  work.body.Set(
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>N</title><link>http://x/</link>"
      "<description>d</description><item><title>Caf\xE9</title><link>http://x/1</link></item>"
      "</channel></rss>");
  work.responseHead.Set("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=x-no-such\r\n\r\n");
  work.cachePath.Set("feeds/n.xml");
  work.statusPath.Set("feeds/n.xml.stat");
  work.texts.feedName = "N";
  work.texts.url = "http://x/n";
  work.contentTime = platform::WallClockNow();
  work.Run();
  EXPECT_EQ(work.status, 200);
  ASSERT_EQ(work.parse.stories.Count(), 1);
  EXPECT_STREQ(work.parse.stories.At(0)->title.c_str(), "Caf\xC3\xA9");
  EXPECT_STREQ(work.charsetNote.c_str(), "charset 'x-no-such' is not known; read as windows-1252");
  EXPECT_STREQ(work.parse.stories.CharsetNote().c_str(), "");
}

// The marker is made or moved on except where the cache just written
// carries the fetch's time and no marker would say otherwise.
TEST(FeedBodyWorkFolderTest, TheMarkerIsLeftOutOnlyBesideACacheJustWrittenWithoutOne) {
  const std::string feed =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>N</title><link>http://x/</link>"
      "<description>d</description><item><title>Story</title><link>http://x/1</link></item>"
      "</channel></rss>";
  struct Case {
    const char* name;
    const char* cache;  // the cache's bytes before, or null for none
    bool marker;        // a marker there before
    bool hinted;        // the folder's listing was read (the hints hold)
    int status;
    bool markerAfter;
  };
  const Case cases[] = {
      {"new cache, no marker", nullptr, false, true, 200, false},
      {"new cache, an old marker", nullptr, true, true, 200, true},
      {"changed cache, no marker", "old bytes", false, true, 200, false},
      {"changed cache, an old marker", "old bytes", true, true, 200, true},
      {"the same bytes, no marker", "", false, true, 204, true},
      {"the same bytes, an old marker", "", true, true, 204, true},
      {"no listing, no marker", nullptr, false, false, 200, true},
  };
  const int64_t old = platform::WallClockNow() - 86400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir(true);
    std::filesystem::create_directories("feeds");
    if (c.cache != nullptr) testing::WriteText("feeds/n.xml", *c.cache != '\0' ? c.cache : feed);
    if (c.marker) {
      testing::WriteText("feeds/n.xml.stat", "0");
      ASSERT_TRUE(platform::SetFileTimes("feeds/n.xml.stat", old, old));
    }
    CFeedBodyWork work;
    work.body.Set(feed.c_str());
    work.responseHead.Set("HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\n\r\n");
    work.cachePath.Set("feeds/n.xml");
    work.statusPath.Set("feeds/n.xml.stat");
    work.cacheMissing = c.hinted && c.cache == nullptr;
    work.markerMissing = c.hinted && !c.marker;
    work.texts.feedName = "N";
    work.texts.url = "http://x/n";
    work.contentTime = platform::WallClockNow();
    const int64_t before = platform::WallClockNow();
    work.Run();
    EXPECT_EQ(work.status, c.status);
    EXPECT_EQ(testing::ReadText("feeds/n.xml"), feed);
    EXPECT_EQ(work.markerLeftOut, !c.markerAfter);
    struct stat marker {};
    ASSERT_EQ(::stat("feeds/n.xml.stat", &marker) == 0, c.markerAfter);
    if (c.markerAfter) {
      EXPECT_GE(int64_t(marker.st_mtime), before);
    }
  }
  // An empty body's cache has no time a restart reads: its marker is made.
  EXPECT_TRUE(FeedTakeWritesMarker(200, true, 0));
  EXPECT_FALSE(FeedTakeWritesMarker(200, true, 1));
  EXPECT_TRUE(FeedTakeWritesMarker(204, true, 1));
  EXPECT_TRUE(FeedTakeWritesMarker(500, true, 1));
}

// What a take of a new cache's body leaves: the work's results, its
// parse and the feed's files.
std::string DescribeNewBodyTake(bool besideTurn, const char* before, bool storiesOfCache, bool folderIsFile,
                                const std::string& feed) {
  testing::TempDir dir(true);
  if (folderIsFile) {
    testing::WriteText("feeds", "not a folder");
  } else {
    std::filesystem::create_directories("feeds");
  }
  if (before != nullptr) testing::WriteText("feeds/n.xml", *before != '\0' ? before : feed);
  testing::WriteText("feeds/n.xml.stat.cache", "");
  CFeedBodyWork work;
  work.parseBesideTurn = besideTurn;
  work.body.Set(feed.c_str());
  work.responseHead.Set(
      "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nETag: \"e1\"\r\nLast-Modified: Tue, 15 Dec "
      "2026 05:00:00 GMT\r\n\r\n");
  work.cachePath.Set("feeds/n.xml");
  work.statusPath.Set("feeds/n.xml.stat");
  work.cacheMissing = true;  // the hint, wrong where a cache is there before
  work.markerMissing = true;
  work.storiesOfCache = storiesOfCache;
  work.texts.feedName = "N";
  work.texts.url = "http://x/n";
  work.contentTime = 1765774800;
  if (!folderIsFile) {
    auto seen = std::make_unique<CSeenUrlCache>("feeds/n.xml.stat.cache", kFeedSeenCacheAge);
    seen->SetResident(false);
    seen->LoadWhenUsed();
    work.parse.seenCache = std::move(seen);
  }
  work.Run();
  std::ostringstream out;
  out << "status=" << work.status << " failed=" << work.cacheWriteFailed
      << " markerOut=" << work.markerLeftOut << " etag=" << work.validators.ETag()
      << " modified=" << work.validators.LastModified() << " missing=" << work.parse.missing
      << " unchanged=" << work.parse.unchanged << " crc=" << work.parse.crc << " result=" << work.parse.result
      << " error=" << work.parse.errorText.c_str() << " touched=" << work.parse.seenTouched
      << " stories=" << work.parse.stories.Count() << "\n";
  for (int i = 0; i < work.parse.stories.Count(); ++i) {
    const CStory* story = work.parse.stories.At(i);
    out << " key=" << story->key.c_str() << " date=" << story->date << " seen=" << story->firstSeen << "\n";
  }
  if (work.parse.seenCache != nullptr) out << "seen entries=" << work.parse.seenCache->Count() << "\n";
  out << "cache="
      << (std::filesystem::is_regular_file("feeds/n.xml") ? testing::ReadText("feeds/n.xml") : "<none>")
      << " marker=" << std::filesystem::exists("feeds/n.xml.stat") << "\n";
  return out.str();
}

// A new cache's body parsed while its link waits for the folder's turn
// leaves what the plain take leaves, also where the hint was wrong (a
// cache there, the same bytes or others), the cache cannot be written, or
// the body does not parse.
TEST(FeedBodyWorkFolderTest, ParsingBesideTheTurnLeavesWhatThePlainTakeLeaves) {
  const std::string good =
      "  <?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>N</title><link>http://x/</link>"
      "<description>d</description><item><title>One</title><link>http://x/1</link></item>"
      "<item><title>Two</title><link>http://x/2</link><description>&lt;b&gt;two&lt;/b&gt;</description>"
      "</item></channel></rss>\n";
  const std::string broken = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>N</title>";
  struct Case {
    const char* name;
    const std::string* feed;
    const char* before;  // the cache's bytes before ("": the feed's), or null for none
    bool storiesOfCache;
    bool folderIsFile;
    int status;
  };
  const Case cases[] = {
      {"new cache", &good, nullptr, false, false, 200},
      {"new cache, broken feed", &broken, nullptr, false, false, 200},
      {"a cache there, other bytes", &good, "old bytes", false, false, 200},
      {"a cache there, the same bytes", &good, "", false, false, 204},
      {"a cache there, the same bytes, its stories held", &good, "", true, false, 204},
      {"the cache cannot be written", &good, nullptr, false, true, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = DescribeNewBodyTake(false, c.before, c.storiesOfCache, c.folderIsFile, *c.feed);
    const std::string beside = DescribeNewBodyTake(true, c.before, c.storiesOfCache, c.folderIsFile, *c.feed);
    EXPECT_EQ(beside, plain);
    EXPECT_NE(plain.find("status=" + std::to_string(c.status) + " "), std::string::npos) << plain;
  }
}

TEST_F(FeedBodyWorkTest, WorkersLeaveWhatTheMainLoopLeaves) {
  int inlinePending = 0;
  int workerPending = 0;
  const std::string inLine = RunCycleAndDescribe(0, &inlinePending);
  const std::string workers = RunCycleAndDescribe(3, &workerPending);
  EXPECT_EQ(inlinePending, 0);
  EXPECT_GT(workerPending, 0);
  EXPECT_EQ(workers, inLine);
  // The description is of real work: stories, the unchanged cache, the errors.
  EXPECT_NE(inLine.find("rss status=200"), std::string::npos);
  EXPECT_NE(inLine.find("unchanged status=204"), std::string::npos);
  EXPECT_NE(inLine.find("missing status=404"), std::string::npos);
  EXPECT_NE(inLine.find("Feed 'broken': Error parsing XML"), std::string::npos);
  EXPECT_NE(inLine.find("gzip status=200"), std::string::npos);
  EXPECT_NE(inLine.find("Episode 12"), std::string::npos);
}

// Body workers: one fewer than the processors the process may run on (the
// main loop keeps one), at least one, at most kFeedBodyThreads; the pool
// follows the processors this thread may run on.
TEST(FeedBodyThreads, OneFewerThanTheUsableProcessorsWithinTheBounds) {
  struct Case {
    int usable;
    int workers;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{5, 4},
                        Case{kFeedBodyThreads, kFeedBodyThreads - 1},
                        Case{kFeedBodyThreads + 1, kFeedBodyThreads}, Case{64, kFeedBodyThreads}})
    EXPECT_EQ(FeedBodyThreadsFor(c.usable), c.workers) << c.usable;
  uint64_t mask = 0;
  ASSERT_TRUE(platform::GetProcessAffinity(&mask));
  struct Restore {
    uint64_t mask;
    ~Restore() { platform::SetProcessAffinity(mask); }
  } restore{mask};
  for (const int usable : {1, 3}) {
    if (std::popcount(mask) < usable) continue;
    uint64_t some = 0;
    for (uint64_t left = mask; std::popcount(some) < usable; left &= left - 1) some |= left & -left;
    ASSERT_TRUE(platform::SetProcessAffinity(some));
    CFeedsModule feeds;
    feeds.CreatePool();
    EXPECT_EQ(feeds.BodyThreads(), FeedBodyThreadsFor(usable)) << usable;
  }
}

TEST_F(FeedBodyWorkTest, AFailedCacheWriteIsReportedAndLaterFetchesWork) {
  for (int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    testing::TempDir dir(true);
    CFeedsModule feeds;
    feeds.log = std::make_unique<testing::CapturingLog>();
    feeds.CreatePool();
    feeds.SetBodyThreads(threads);
    feeds.Pool()->queue.retryDelay = 0;
    auto descriptor = testing::LoadDescriptor();
    ASSERT_NE(descriptor, nullptr);
    CConfigFile config;
    const std::string ini =
        "[Feeds]\r\nMaxConnections=2\r\nFeed0Name=blocked\r\nFeed0URL=" + Url("/fixture/rss20_content.xml") +
        "\r\nFeed1Name=open\r\nFeed1URL=" + Url("/fixture/atom10.xml") + "\r\n";
    ASSERT_EQ(config.Parse(ini.c_str()), 0);
    // A folder where the cache file goes: the replacement cannot rename onto it.
    std::filesystem::create_directories("feeds/blocked.xml");
    ASSERT_EQ(feeds.Configure(&config, descriptor->root.get(), nullptr), 1);
    CFeed* blocked = feeds.FindFeed(Url("/fixture/rss20_content.xml").c_str());
    CFeed* open = feeds.FindFeed(Url("/fixture/atom10.xml").c_str());
    ASSERT_NE(blocked, nullptr);
    ASSERT_NE(open, nullptr);
    Cycle(feeds);
    auto& log = *static_cast<testing::CapturingLog*>(feeds.log.get());
    EXPECT_EQ(blocked->status, -1);
    EXPECT_FALSE(blocked->busy);
    EXPECT_EQ(blocked->stories.Count(), 0);
    EXPECT_TRUE(log.Holds("Feed 'blocked': not updated: cannot write the cache file 'feeds/blocked.xml': "));
    EXPECT_FALSE(log.Holds("Error retrieving XML over HTTP"));
    EXPECT_FALSE(log.Holds("(500)"));
    EXPECT_EQ(open->status, 200);
    EXPECT_GT(open->stories.Count(), 0);
    EXPECT_EQ(feeds.downloadsInFlight, 0);
    EXPECT_EQ(feeds.PendingBodyWork(), 0);

    std::filesystem::remove("feeds/blocked.xml");
    blocked->ForceDue();
    open->ForceDue();
    Cycle(feeds);
    EXPECT_EQ(blocked->status, 200);
    EXPECT_GT(blocked->stories.Count(), 0);
    EXPECT_EQ(testing::ReadText("feeds/blocked.xml"), FixtureText("rss20_content.xml"));
    EXPECT_EQ(open->status, 204);
    EXPECT_GT(open->stories.Count(), 0);
  }
}

// A disk that is full at one write of a feed's download, each write in
// turn: the log names the file that could not be written and why, never a
// server's status, no empty file is left in the feed folder, and the next
// download with space brings the feed up to date.
TEST_F(FeedBodyWorkTest, AFullDiskAtEachWriteIsLoggedAsALocalFailure) {
  int failures = 0;
  for (int nth = 1; nth < 100; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    testing::TempDir dir(true);
    CFeedsModule feeds;
    feeds.log = std::make_unique<testing::CapturingLog>();
    feeds.CreatePool();
    feeds.SetBodyThreads(0);
    feeds.Pool()->queue.retryDelay = 0;
    auto descriptor = testing::LoadDescriptor();
    ASSERT_NE(descriptor, nullptr);
    CConfigFile config;
    const std::string ini =
        "[Feeds]\r\nFeed0Name=full\r\nFeed0URL=" + Url("/fixture/rss20_content.xml") + "\r\n";
    ASSERT_EQ(config.Parse(ini.c_str()), 0);
    ASSERT_EQ(feeds.Configure(&config, descriptor->root.get(), nullptr), 1);
    CFeed* feed = feeds.FindFeed(Url("/fixture/rss20_content.xml").c_str());
    ASSERT_NE(feed, nullptr);
    bool failed = false;
    {
      testing::FaultEnv env;
      platform::ScopedEnv scoped(&env);
      env.FailNth(testing::FaultEnv::kWrite, nth, ENOSPC);
      Cycle(feeds);
      failed = env.Count(testing::FaultEnv::kWrite) >= nth;
    }
    auto& log = *static_cast<testing::CapturingLog*>(feeds.log.get());
    std::string lines;
    for (const std::string& line : log.lines) lines += line + "\n";
    EXPECT_EQ(lines.find("Internal Server Error"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("(500)"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(": 500"), std::string::npos) << lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator("feeds"))
      if (entry.is_regular_file()) {
        EXPECT_GT(entry.file_size(), 0u) << entry.path() << "\n" << lines;
      }
    if (!failed) {
      EXPECT_EQ(feed->status, 200);
      break;
    }
    ++failures;
    EXPECT_NE(lines.find("No space left on device"), std::string::npos) << lines;
    if (feed->status != 200) {
      EXPECT_NE(lines.find("cannot write the cache file 'feeds/full.xml': No space left on device"),
                std::string::npos)
          << lines;
    }
    feed->ForceDue();
    Cycle(feeds);
    EXPECT_TRUE(feed->status == 200 || feed->status == 204) << feed->status;
    EXPECT_GT(feed->stories.Count(), 0);
    EXPECT_EQ(testing::ReadText("feeds/full.xml"), FixtureText("rss20_content.xml"));
  }
  EXPECT_GT(failures, 0);
}

// Body work held at a gate before it runs, for the states a pending result meets.
class GatedBodyWork : public CFeedBodyWork {
 public:
  explicit GatedBodyWork(Gate& gate) : gate_(gate) {}
  void Run() override {
    gate_.Pass();
    CFeedBodyWork::Run();
  }

 private:
  Gate& gate_;
};

const char kHeldBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\"><channel><title>Held</title>"
    "<item><title>Fetched</title><link>http://example.org/fetched</link></item></channel></rss>\n";
const char kPushedBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\"><channel><title>Held</title>"
    "<item><title>Pushed</title><link>http://example.org/pushed</link></item></channel></rss>\n";

class PendingBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptor_ = testing::LoadDescriptor();
    ASSERT_NE(descriptor_, nullptr);
    NewModule();
  }
  void NewModule() {
    module_ = std::make_unique<CFeedsModule>();
    module_->log = std::make_unique<testing::CapturingLog>();
    module_->CreatePool();
    module_->SetBodyThreads(1);
    gate_ = std::make_unique<Gate>();
  }
  int Configure(const std::string& ini) {
    CConfigFile config;
    EXPECT_EQ(config.Parse(ini.c_str()), 0);
    return module_->Configure(&config, descriptor_->root.get(), nullptr);
  }
  // The feed's download as a completion hands it over, held at the gate.
  void HandOff(CFeed* feed, const char* body = kHeldBody) {
    feed->MarkDownloadStarted();
    ++module_->downloadsInFlight;
    std::unique_ptr<CFeedBodyWork> work = std::make_unique<GatedBodyWork>(*gate_);
    work->body.Set(body);
    work->responseHead.Set("HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\n\r\n");
    work->cachePath.Set(feed->cachePath.c_str());
    work->statusPath.Set(feed->StatusPath().c_str());
    work->texts = feed->ParseTexts();
    work->contentTime = platform::WallClockNow();
    ASSERT_TRUE(module_->HandOffBody(feed, work));
    EXPECT_TRUE(feed->busy);
  }
  // The same, for a body a completion left in a spool file at path.
  void HandOffSpooled(CFeed* feed, const std::string& path) {
    feed->MarkDownloadStarted();
    ++module_->downloadsInFlight;
    std::unique_ptr<CFeedBodyWork> work = std::make_unique<GatedBodyWork>(*gate_);
    work->bodyPath.Set(path.c_str());
    work->responseHead.Set("HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\n\r\n");
    work->cachePath.Set(feed->cachePath.c_str());
    work->statusPath.Set(feed->StatusPath().c_str());
    work->texts = feed->ParseTexts();
    work->contentTime = platform::WallClockNow();
    ASSERT_TRUE(module_->HandOffBody(feed, work));
  }
  // Opens the gate and attaches results until no download is in flight.
  bool Settle() {
    gate_->Open();
    for (int i = 0; i < 100 && !module_->PumpDownloads(); ++i) AwaitWake(30);
    return module_->PumpDownloads();
  }

  testing::TempDir dir_{true};
  std::unique_ptr<CXmlDocument> descriptor_;
  std::unique_ptr<CFeedsModule> module_;
  std::unique_ptr<Gate> gate_;
};

const char kThreeFeeds[] =
    "[Feeds]\r\nFeed0Name=one\r\nFeed0URL=http://127.0.0.1:9/one.xml\r\n"
    "Feed1Name=two\r\nFeed1URL=http://127.0.0.1:9/two.xml\r\n"
    "Feed2Name=three\r\nFeed2URL=http://127.0.0.1:9/three.xml\r\n";

TEST_F(PendingBodyTest, PublishWaitsForEveryPendingResult) {
  ASSERT_EQ(Configure(kThreeFeeds), 1);
  CFeed* one = module_->FirstFeed();
  HandOff(one);
  gate_->AwaitArrivals(1);
  EXPECT_FALSE(module_->PumpDownloads());
  EXPECT_FALSE(one->parsed);
  ASSERT_TRUE(Settle());
  EXPECT_FALSE(one->busy);
  EXPECT_TRUE(one->parsed);
  EXPECT_EQ(one->status, 200);
  ASSERT_EQ(one->stories.Count(), 1);
  EXPECT_STREQ(one->stories.At(0)->title.c_str(), "Fetched");
  EXPECT_EQ(module_->downloadsInFlight, 0);
  EXPECT_EQ(module_->PendingBodyWork(), 0);
}

TEST_F(PendingBodyTest, StopWithResultsPendingLeavesEachFeedWholeAtTheNextStart) {
  ASSERT_EQ(Configure(kThreeFeeds), 1);
  std::vector<std::string> urls;
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
    urls.push_back(feed->url.c_str());
    HandOff(feed);
  }
  gate_->AwaitArrivals(1);
  gate_->Open();
  module_.reset();

  // Each feed either had its cache replaced (read at the next parse) or is
  // still due and is fetched again.
  NewModule();
  ASSERT_EQ(Configure(kThreeFeeds), 1);
  const int64_t now = platform::WallClockNow();
  for (const std::string& url : urls) {
    CFeed* feed = module_->FindFeed(url.c_str());
    ASSERT_NE(feed, nullptr);
    if (std::filesystem::exists(feed->cachePath.c_str())) {
      EXPECT_EQ(testing::ReadText(feed->cachePath.c_str()), kHeldBody);
      feed->Parse(module_->log.get());
      ASSERT_EQ(feed->stories.Count(), 1) << url;
      EXPECT_STREQ(feed->stories.At(0)->title.c_str(), "Fetched");
    } else {
      EXPECT_TRUE(feed->IsDue(now)) << url;
    }
  }
}

TEST_F(PendingBodyTest, AResultPendingAcrossAReconfigurationGoesToItsOwnFeed) {
  const struct {
    const char* name;
    const char* ini;  // the new configuration
  } cases[] = {
      {"kept", kThreeFeeds},
      {"removed", "[Feeds]\r\nFeed0Name=four\r\nFeed0URL=http://127.0.0.1:9/four.xml\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewModule();
    ASSERT_EQ(Configure(kThreeFeeds), 1);
    CFeed* old = module_->FindFeed("http://127.0.0.1:9/one.xml");
    ASSERT_NE(old, nullptr);
    HandOff(old);
    gate_->AwaitArrivals(1);
    ASSERT_EQ(Configure(c.ini), 1);
    EXPECT_EQ(module_->RetiredCount(), 1);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(module_->RetiredCount(), 0);
    EXPECT_EQ(module_->PendingBodyWork(), 0);
    EXPECT_EQ(testing::ReadText("feeds/one.xml"), kHeldBody);
    // A feed configured anew for the URL is not the one the result was for.
    if (CFeed* fresh = module_->FindFeed("http://127.0.0.1:9/one.xml")) {
      EXPECT_FALSE(fresh->busy);
      EXPECT_FALSE(fresh->parsed);
      EXPECT_EQ(fresh->stories.Count(), 0);
    }
    std::filesystem::remove_all("feeds");
  }
}

TEST_F(PendingBodyTest, APushWhileTheFetchedBodyIsPendingWinsOverIt) {
  ASSERT_EQ(Configure(kThreeFeeds), 1);
  CFeed* one = module_->FirstFeed();
  HandOff(one);
  gate_->AwaitArrivals(1);
  EXPECT_EQ(module_->AcceptPushedUpdate(one->url.c_str(), kPushedBody, int(sizeof kPushedBody - 1)), 1);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(testing::ReadText(one->cachePath.c_str()), kPushedBody);
  auto& log = *static_cast<testing::CapturingLog*>(module_->log.get());
  EXPECT_TRUE(log.Holds("Updated data accepted for feed 'one'"));
  // The next intake parses the pushed body.
  EXPECT_FALSE(one->parsed);
  one->Parse(module_->log.get());
  ASSERT_EQ(one->stories.Count(), 1);
  EXPECT_STREQ(one->stories.At(0)->title.c_str(), "Pushed");
}

TEST_F(PendingBodyTest, SeenTimesAreTheAttachTimeHoweverLongTheLoopWasQuiet) {
  const int64_t longAgo = 1790000000;
  const int64_t now = longAgo + 86400;
  testing::FakeClock clock(now);
  ASSERT_EQ(Configure(kThreeFeeds), 1);
  CFeed* one = module_->FirstFeed();
  HandOff(one);
  // The loop thread's cached reading is taken long ago, just before the
  // result comes back.
  clock.Set(longAgo);
  for (int i = 0; i < 64 && CachedTime() != longAgo; ++i) {
  }
  ASSERT_EQ(CachedTime(), longAgo);
  clock.Set(now);
  ASSERT_TRUE(Settle());
  ASSERT_EQ(one->stories.Count(), 1);
  CSeenUrlEntry* entry = one->seenCache->Find(one->stories.At(0)->key.c_str());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->firstSeen, now);
  EXPECT_EQ(entry->lastSeen, now);
}

TEST_F(PendingBodyTest, AFailureCallForADownloadWhoseBodyIsPendingChangesNothing) {
  ASSERT_EQ(Configure(kThreeFeeds), 1);
  CFeed* one = module_->FirstFeed();
  HandOff(one);
  gate_->AwaitArrivals(1);
  CFeedDownloadJob job(one);
  job.OnFailure(1, -10061, "refused");
  EXPECT_TRUE(one->busy);
  EXPECT_EQ(module_->downloadsInFlight, 1);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(module_->downloadsInFlight, 0);
}

// The seen cache goes with the body to the worker, which touches the
// stories there. A result the feed does not take leaves the cache as its
// file holds it; one it takes is what a parse on the loop gives.
TEST_F(PendingBodyTest, SeenEntriesTouchedAwayCountOnlyWhenTheFeedTakesTheParse) {
  const int64_t now = 1790000000;
  testing::FakeClock clock(now);
  // The held body's one story and its key.
  CStrBuf body(kHeldBody);
  FeedParseOutcome parsed;
  ParseFeedBody(&body, now, FeedParseTexts{}, parsed);
  ASSERT_EQ(parsed.stories.Count(), 1);
  const std::string key = parsed.stories.At(0)->key.c_str();
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "taken" : "not taken");
    NewModule();
    ASSERT_EQ(Configure(kThreeFeeds), 1);
    CFeed* one = module_->FirstFeed();
    const std::string seenPath = one->StatusPath() + ".cache";
    {
      CSeenUrlCache seed(seenPath.c_str(), 7 * 86400);
      seed.Add("http://example.org/old", 0, now - 10, 0, now - 10);
      seed.Add(key.c_str(), 0, now - 100, 0, now - 50);
      ASSERT_TRUE(seed.Save());
    }
    const std::string seeded = testing::ReadText(seenPath);
    one->SeenCache()->LoadWhenUsed();
    HandOff(one);
    gate_->AwaitArrivals(1);
    if (!takes) one->enabled = false;
    ASSERT_TRUE(Settle());
    ASSERT_NE(one->seenCache, nullptr);
    if (takes) {
      ASSERT_EQ(one->stories.Count(), 1);
      // Found in the cache: the story keeps its first-seen time.
      EXPECT_EQ(one->stories.At(0)->firstSeen, now - 100);
      ASSERT_TRUE(one->seenCache->Save());
    } else {
      EXPECT_EQ(one->stories.Count(), 0);
      EXPECT_EQ(testing::ReadText(seenPath), seeded);
      EXPECT_EQ(one->seenCache->Count(), 2);
    }
    CSeenUrlCache reread(seenPath.c_str(), 7 * 86400);
    reread.Load();
    EXPECT_EQ(reread.Count(), 2);
    // A good save leaves nothing in memory; a cache not saved is what its
    // file reads back as.
    std::vector<CSeenUrlCache*> caches{&reread};
    if (!takes) caches.push_back(one->seenCache.get());
    for (CSeenUrlCache* cache : caches) {
      CSeenUrlEntry* entry = cache->Find(key.c_str());
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->firstSeen, now - 100);
      EXPECT_EQ(entry->lastSeen, takes ? now : now - 50);
      entry = cache->Find("http://example.org/old");
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->lastSeen, now - 10);
    }
  }
}

// A start's read and parse of a feed's own cache, made by a body worker
// (held at the gate, then until the test attaches it): taken as the loop's
// parse would take it while the cache is the file read, with the last
// fetch the marker gave; set aside when the cache was replaced meanwhile
// (the next parse reads the new one); dropped with a feed a reconfiguration
// removed. No download starts while it is pending.
TEST_F(PendingBodyTest, ACacheParsedAwayIsTakenOnlyForTheFileItRead) {
  const int64_t now = 1790000000;
  testing::FakeClock clock(now);
  struct Case {
    const char* name;
    std::function<void(CFeed*)> meanwhile;
    const char* title;  // of the feed's story afterwards; null: the feed is gone
    bool taken;         // the parse made away was taken
  } cases[] = {
      {"unchanged", [](CFeed*) {}, "Fetched", true},
      {"replaced",
       [](CFeed* feed) { ASSERT_TRUE(ReplaceFeedCache(feed->cachePath.c_str(), CStrBuf(kPushedBody))); },
       "Pushed", false},
      {"removed",
       [this](CFeed*) {
         ASSERT_EQ(Configure("[Feeds]\r\nFeed0Name=two\r\nFeed0URL=http://127.0.0.1:9/two.xml\r\n"), 1);
       },
       nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("feeds");
    std::filesystem::create_directories("feeds");
    testing::WriteText("feeds/one.xml", kHeldBody);
    SetFileModifiedTime("feeds/one.xml", now - 900);
    testing::WriteText("feeds/one.xml.stat", "0");
    SetFileModifiedTime("feeds/one.xml.stat", now - 600);
    NewModule();
    ASSERT_EQ(Configure(kThreeFeeds), 1);
    CFeed* one = module_->FindFeed("http://127.0.0.1:9/one.xml");
    ASSERT_NE(one, nullptr);
    ASSERT_TRUE(one->WantsCacheParse());
    std::atomic<bool> ran{false};
    class HeldCacheParse : public GatedBodyWork {
     public:
      HeldCacheParse(Gate& gate, std::atomic<bool>& ran) : GatedBodyWork(gate), ran_(ran) {}
      void Run() override {
        GatedBodyWork::Run();
        ran_ = true;
      }

     private:
      std::atomic<bool>& ran_;
    };
    std::unique_ptr<CFeedBodyWork> work = std::make_unique<HeldCacheParse>(*gate_, ran);
    work->ofCache = true;
    work->cachePath.Set(one->cachePath.c_str());
    work->texts = one->ParseTexts();
    ASSERT_TRUE(module_->HandOffBody(one, work));
    EXPECT_FALSE(one->WantsCacheParse());
    one->ForceDue();
    EXPECT_FALSE(one->IsDue(now + 30 * 86400));
    gate_->Open();
    for (int i = 0; i < 6000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ran);
    c.meanwhile(one);
    for (int i = 0; i < 6000 && module_->PendingBodyWork() > 0; ++i) {
      module_->AttachFinishedBodies();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(module_->PendingBodyWork(), 0);
    module_->AttachFinishedBodies();  // a result whose feed went is dropped
    CFeed* after = module_->FindFeed("http://127.0.0.1:9/one.xml");
    if (c.title == nullptr) {
      EXPECT_EQ(after, nullptr);
      continue;
    }
    ASSERT_EQ(after, one);
    EXPECT_EQ(one->parsed, c.taken);
    // Set aside: the intake's parse reads the cache as it stands.
    one->Parse(module_->log.get());
    ASSERT_EQ(one->stories.Count(), 1);
    EXPECT_STREQ(one->stories.At(0)->title.c_str(), c.title);
    if (c.taken) {
      EXPECT_EQ(one->lastContent, now - 900);
      // The lent seen cache came back with the story touched.
      ASSERT_NE(one->SeenCache(), nullptr);
      EXPECT_NE(one->SeenCache()->Find(one->stories.At(0)->key.c_str()), nullptr);
    }
    // The last fetch is the marker's (ForceDue cleared it for the test).
    EXPECT_EQ(one->lastFetch, 0);
    EXPECT_TRUE(one->IsDue(now));
  }
}

// Without body workers the cache is parsed on the loop.
TEST_F(PendingBodyTest, WithoutBodyWorkersNoCacheParseIsHandedOff) {
  module_->SetBodyThreads(0);
  std::filesystem::create_directories("feeds");
  testing::WriteText("feeds/one.xml", kHeldBody);
  ASSERT_EQ(Configure(kThreeFeeds), 1);
  CFeed* one = module_->FindFeed("http://127.0.0.1:9/one.xml");
  ASSERT_NE(one, nullptr);
  EXPECT_FALSE(module_->ParseCacheAway(one));
  EXPECT_EQ(one->bodyWork, 0u);
  EXPECT_EQ(module_->PendingBodyWork(), 0);
}

}  // namespace
}  // namespace vireloft

namespace vireloft {
namespace {

// A feed body of one story titled title, padded with a comment to bytes.
std::string PaddedFeed(const std::string& title, size_t bytes) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\"><channel>"
      "<title>Held</title><item><title>" +
      title + "</title><link>http://example.org/" + title + "</link></item><!--";
  const std::string tail = "--></channel></rss>\n";
  return head + std::string(bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0, ' ') +
         tail;
}

TEST_F(PendingBodyTest, BodiesPastTheParseBudgetWaitTheirTurnInTheirSpoolFiles) {
  ASSERT_EQ(Configure(kThreeFeeds), 1);
  // Two large bodies do not fit the budget together; the small one waits
  // behind them, first come first served.
  const size_t large = size_t(kFeedParseBudgetBytes) * 5 / 8;
  const size_t sizes[] = {large, large, 1000};
  std::vector<CFeed*> feeds;
  std::vector<std::string> spools;
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
    const size_t n = feeds.size();
    spools.push_back("spool" + std::to_string(n) + ".tmp");
    testing::WriteText(spools.back(), PaddedFeed("story" + std::to_string(n), sizes[n]));
    feeds.push_back(feed);
    HandOffSpooled(feed, spools.back());
  }
  ASSERT_EQ(feeds.size(), 3u);
  gate_->AwaitArrivals(1);
  EXPECT_EQ(module_->PendingBodyWork(), 3);
  EXPECT_EQ(module_->WaitingBodyWork(), 2);
  EXPECT_EQ(module_->BytesInParse(), int64_t(large));
  // Waiting bodies hold no memory: they are still where the download left them.
  EXPECT_TRUE(std::filesystem::exists(spools[1]));
  EXPECT_TRUE(std::filesystem::exists(spools[2]));
  for (CFeed* feed : feeds) EXPECT_TRUE(feed->busy);

  ASSERT_TRUE(Settle());
  EXPECT_EQ(module_->WaitingBodyWork(), 0);
  EXPECT_EQ(module_->BytesInParse(), 0);
  for (size_t n = 0; n < feeds.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(feeds[n]->busy);
    EXPECT_EQ(feeds[n]->status, 200);
    ASSERT_EQ(feeds[n]->stories.Count(), 1);
    EXPECT_EQ(feeds[n]->stories.At(0)->title.c_str(), "story" + std::to_string(n));
    EXPECT_FALSE(std::filesystem::exists(spools[n]));
  }

  // Work still waiting when the module goes takes its spool file with it.
  NewModule();
  ASSERT_EQ(Configure(kThreeFeeds), 1);
  feeds.clear();
  for (CFeed* feed = module_->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
    testing::WriteText(spools[feeds.size()], PaddedFeed("again", large));
    HandOffSpooled(feed, spools[feeds.size()]);
    feeds.push_back(feed);
  }
  gate_->AwaitArrivals(1);
  EXPECT_EQ(module_->WaitingBodyWork(), 2);
  gate_->Open();
  module_.reset();
  EXPECT_FALSE(std::filesystem::exists(spools[1]));
  EXPECT_FALSE(std::filesystem::exists(spools[2]));
}

// The module's loop work (the pump, the attach of finished bodies) touches
// the feeds with no lock: called from a worker it would race the loop, and
// the check ends the process at the call.
TEST(FeedsModuleDeathTest, LoopWorkFromAWorkerThreadIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CFeedsModule feeds;
  feeds.CreatePool();
  EXPECT_TRUE(feeds.PumpDownloads());
  EXPECT_EQ(feeds.AttachFinishedBodies(), 0);
  EXPECT_DEBUG_DEATH(std::thread([&] { feeds.PumpDownloads(); }).join(),
                     "PumpDownloads called off the main loop's thread");
  EXPECT_DEBUG_DEATH(std::thread([&] { feeds.AttachFinishedBodies(); }).join(),
                     "AttachFinishedBodies called off the main loop's thread");
  EXPECT_TRUE(feeds.PumpDownloads());
}

}  // namespace
}  // namespace vireloft
