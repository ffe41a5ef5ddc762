// What each output of a page is given at each publish: its records, and a
// page mailed to a local queue and uploaded to pyftpdlib on 127.0.0.1,
// published again after each kind of change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/pages/page_delivery.h"
#include "app/pages/publishing_engine.h"
#include "app/stories/seen_url_cache.h"
#include "shared/core/cipher/cipher.h"
#include "shared/mail/store/email_store.h"
#include "shared/net/ftp/ftp_client_multiplexer.h"
#include "tests/app/pages/pages_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/fault_env.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

constexpr char kDeliveryUser[] = "webuser";
constexpr char kDeliveryPassword[] = "s3cret-word";

TEST(DeliveryRecordsTest, SavedRecordsReadBackAndBadLinesAreSkipped) {
  testing::TempDir dir(true);
  DeliveryRecords records("data/cache/p.delivered");
  EXPECT_FALSE(records.Load());
  records.Set("file www/p.html", 0x1234abcdull);
  records.Set("mail a@example.org", ~0ull);
  ASSERT_TRUE(records.Save());
  DeliveryRecords again("data/cache/p.delivered");
  ASSERT_TRUE(again.Load());
  EXPECT_TRUE(again.Holds("file www/p.html", 0x1234abcdull));
  EXPECT_TRUE(again.Holds("mail a@example.org", ~0ull));
  EXPECT_FALSE(again.Holds("mail a@example.org", 1));
  EXPECT_FALSE(again.Has("mail b@example.org"));
  // Only the records file is left in the folder.
  int files = 0;
  for (const auto& entry : fs::directory_iterator("data/cache")) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);

  WriteText("data/cache/p.delivered", "zz file a\n12\n 12 x\n00000000000000ff ftp h:21 /p.html\n");
  ASSERT_TRUE(again.Load());
  EXPECT_TRUE(again.Holds("ftp h:21 /p.html", 0xff));
  EXPECT_FALSE(again.Has("file a"));

  // Records made after the page was configured again keep the others.
  ASSERT_TRUE(DeliveryRecords::Record("data/cache/p.delivered", {{"mail c@example.org", 7}}));
  ASSERT_TRUE(again.Load());
  EXPECT_TRUE(again.Holds("mail c@example.org", 7));
  EXPECT_TRUE(again.Holds("ftp h:21 /p.html", 0xff));
}

TEST(DeliveryRecordsTest, DestinationsNameChannelAndTarget) {
  EXPECT_EQ(PageDelivery::File(nullptr, "www/p.html").destination, "file www/p.html");
  EXPECT_EQ(PageDelivery::Ftp(nullptr, "www/p.xml", "h", 2121, "/p.xml").destination, "ftp h:2121 /p.xml");
  EXPECT_EQ(PageDelivery::Mail(nullptr, "a@example.org").destination, "mail a@example.org");
  std::vector<PageDelivery> list = {PageDelivery::File(nullptr, "a"), PageDelivery::Mail(nullptr, "b")};
  list[0].digest = 5;
  list[1].digest = 5;
  DeliveryRecords records("unused");
  records.Set("file a", 5);
  records.Set("mail b", 6);
  MarkDueDeliveries(records, list);
  EXPECT_FALSE(list[0].due);
  EXPECT_TRUE(list[1].due);
}

// An RSS feed of stories "Story <letter>" with links /<letter>.
std::string DeliveryStoryFeed(const std::string& letters) {
  std::string text = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>S</title>";
  int hour = 1;
  for (char c : letters) {
    text += std::string("<item><title>Story ") + c + "</title><link>http://example.org/" + c +
            "</link><pubDate>Thu, 11 Jun 2026 0" + std::to_string(hour++) + ":00:00 +0000</pubDate></item>";
  }
  return text + "</channel></rss>";
}

// A working folder with a feed, a local mail queue and a page publisher
// that can be stopped and started again (a stop drops the uploads it has
// not had reported, as a killed process does).
class DeliveryWorld {
 public:
  DeliveryWorld() {
    descriptor = testing::LoadDescriptor();
    feeds.log = std::make_unique<testing::CapturingLog>();
    queue.Setup("Queue store", "emailqueue", 0);
    Start();
  }
  ~DeliveryWorld() { publisher.reset(); }

  CPublishingEngine* Engine() { return publisher->Engine(); }
  testing::CapturingLog& Log() { return *static_cast<testing::CapturingLog*>(publisher->log.get()); }

  void Start() {
    publisher = std::make_unique<CPagePublisherModule>();
    publisher->log = std::make_unique<testing::CapturingLog>();
    Engine()->feedsModule = &feeds;
    Engine()->queueStore = &queue;
  }
  // A new publisher with a new log, as a new process would have.
  void Restart() {
    publisher.reset();
    Start();
    ++restarts;
  }
  int restarts = 0;
  void WriteFeed(const std::string& letters) {
    fs::create_directories("feeds");
    WriteText("feeds/S.xml", DeliveryStoryFeed(letters));
    SetFileModifiedTime("feeds/S.xml", testing::kPagesNow - 3600);
  }
  bool Configure(const std::string& ini) {
    config = std::make_unique<CConfigFile>();
    if (config->Parse(ini.c_str()) != 0) return false;
    config->SetString(descriptor->root.get(), "defaultftpuser", kDeliveryUser, "pages", -1, -1);
    config->SetPassword(descriptor->root.get(), "defaultftppass", kDeliveryPassword, "pages");
    feeds.Configure(config.get(), descriptor->root.get(), nullptr);
    return publisher->Configure(config.get(), descriptor->root.get(), nullptr) != 0;
  }
  // Steps until the engine has nothing to do; with pump, until its uploads
  // were reported too.
  void Publish(bool pump = true) {
    testing::StepUntilIdle(Engine());
    if (!pump || Engine()->ftpPending == 0) return;
    CFtpClientMultiplexer* pool = Engine()->FtpPool();
    pool->stateTimeout = 20;
    testing::ConnectionPump pumpLoop({pool});
    pumpLoop.Until(
        [&] {
          Engine()->Step();
          return Engine()->ftpPending == 0 || UploadsWaitForRetry();
        },
        60);
  }
  // Every upload not reported failed and waits for its retry.
  bool UploadsWaitForRetry() {
    const CJobQueue& queue = Engine()->FtpPool()->queue;
    if (queue.active.head != nullptr) return false;
    for (const CQueuedJob* job = queue.waiting.head; job != nullptr; job = job->next)
      if (job->status != kJobRetrying) return false;
    return true;
  }
  int LogCount(const std::string& part) {
    return int(std::count_if(Log().lines.begin(), Log().lines.end(),
                             [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }
  // The queued mails' texts.
  static std::vector<std::string> Mails() {
    std::vector<std::string> texts;
    if (!fs::exists("emailqueue")) return texts;
    for (const auto& entry : fs::recursive_directory_iterator("emailqueue"))
      if (entry.is_regular_file()) texts.push_back(ReadText(entry.path().string()));
    return texts;
  }

  testing::ScopedZone zone{"UTC"};
  testing::FakeClock clock{testing::kPagesNow};
  testing::TempDir dir{true};
  std::unique_ptr<CXmlDocument> descriptor;
  std::unique_ptr<CConfigFile> config;
  CFeedsModule feeds;
  CEmailStore queue{"Queue store", 0};
  std::unique_ptr<CPagePublisherModule> publisher;
};

class PageDeliveryTest : public ::testing::Test {
 public:
  void SetUp() override {
    SetCipherKeyFolder((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys").c_str());
    fs::create_directories(home_ + "/www");
    peer_ = std::make_unique<testing::PythonPeer>(std::vector<std::string>{
        std::string(VIRELOFT_SOURCE_DIR) + "/tests/fixtures/ftp/ftp_server.py", server_.path() + "/port",
        home_, kDeliveryUser, kDeliveryPassword, server_.path() + "/log", "normal"});
    ASSERT_TRUE(peer_->Started());
    port_ = testing::WaitForPortFile(server_.path() + "/port", 15);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { SetCipherKeyFolder(nullptr); }

 public:
  // One page, its HTML file mailed and uploaded; extra lines after the
  // page's own (a later key of the same name wins).
  std::string Ini(const std::string& extra) const {
    return "[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
           "[Pages]\r\nPage0Name=P\r\nPage0Page=www/p.html\r\nPage0DaysOld=0\r\n"
           "Page0EnableEmail=Yes\r\nPage0EmailList=reader@example.org\r\n"
           "Page0FTP=Yes\r\nPage0FTPHost=127.0.0.1\r\nPage0FTPPort=" +
           std::to_string(port_) + "\r\nPage0FTPFileName=/www/p.html\r\n" + extra;
  }

  testing::TempDir server_;
  std::string home_ = server_.path() + "/home";
  std::unique_ptr<testing::PythonPeer> peer_;
  int port_ = 0;
};

TEST_F(PageDeliveryTest, EachChannelGetsWhatDiffersFromItsRecord) {
  struct Case {
    const char* name;
    // The first run's extra settings; it publishes and its uploads end.
    std::string first;
    // What happens before the publish that is counted.
    std::function<void(DeliveryWorld&, PageDeliveryTest&)> change;
    size_t mails;
    int uploads;
    const char* newRecipient;  // the only recipient of the one mail, when set
  };
  auto restartWith = [](const std::string& extra) {
    return [extra](DeliveryWorld& world, PageDeliveryTest& test) {
      world.Restart();
      ASSERT_TRUE(world.Configure(test.Ini(extra)));
    };
  };
  const std::vector<Case> cases = {
      {"same output after a restart", "", restartWith(""), 0, 0, nullptr},
      {"same output at the next scheduled publish", "",
       [](DeliveryWorld& world, PageDeliveryTest&) { world.clock.Advance(2 * 86400); }, 0, 0, nullptr},
      {"same output after a reconfiguration", "",
       [](DeliveryWorld& world, PageDeliveryTest& test) { ASSERT_TRUE(world.Configure(test.Ini(""))); }, 0, 0,
       nullptr},
      {"same output after a reload and the feed read again", "",
       [](DeliveryWorld& world, PageDeliveryTest& test) {
         ASSERT_TRUE(world.Configure(test.Ini("")));
         world.Publish();
         world.WriteFeed("AB");
         world.feeds.FindFeed("http://example.org/s")->parsed = false;
         world.clock.Advance(2 * 86400);
       },
       0, 0, nullptr},
      {"recipient added", "", restartWith("Page0EmailList=reader@example.org,new@example.org\r\n"), 1, 0,
       "new@example.org"},
      {"mail switched on", "Page0EnableEmail=No\r\n", restartWith(""), 1, 0, "reader@example.org"},
      {"story template changed", "", restartWith("Page0TemplateStory=<p><?QVT_TITLE?></p>\r\n"), 1, 1,
       nullptr},
      {"FTP switched on", "Page0FTP=No\r\n", restartWith(""), 0, 1, nullptr},
      {"FTP file name changed", "",
       [](DeliveryWorld& world, PageDeliveryTest& test) {
         world.Restart();
         ASSERT_TRUE(world.Configure(test.Ini("Page0FTPFileName=/www/q.html\r\n")));
       },
       0, 1, nullptr},
      {"upload failed last time", "Page0FTPUser=nobody\r\n", restartWith(""), 0, 1, nullptr},
      {"new stories", "",
       [](DeliveryWorld& world, PageDeliveryTest&) {
         world.WriteFeed("ABC");
         world.feeds.FindFeed("http://example.org/s")->parsed = false;
         world.clock.Advance(2 * 86400);
       },
       1, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryWorld world;
    world.WriteFeed("AB");
    ASSERT_TRUE(world.Configure(Ini(c.first)));
    world.Publish();
    // Done, or (failed) waiting for its retry.
    ASSERT_TRUE(world.Engine()->ftpPending == 0 || world.UploadsWaitForRetry());
    const size_t mailsBefore = DeliveryWorld::Mails().size();
    const int uploadsBefore = world.LogCount("transferred via FTP");
    const int restartsBefore = world.restarts;
    c.change(world, *this);
    if (world.restarts != restartsBefore) {
      world.Publish();
      EXPECT_EQ(world.LogCount("transferred via FTP"), c.uploads);
    } else {
      world.Publish();
      EXPECT_EQ(world.LogCount("transferred via FTP") - uploadsBefore, c.uploads);
    }
    const std::vector<std::string> mails = DeliveryWorld::Mails();
    EXPECT_EQ(mails.size() - mailsBefore, c.mails);
    if (c.newRecipient != nullptr && mails.size() == mailsBefore + 1) {
      std::string last;
      for (const std::string& text : mails)
        if (text.find(c.newRecipient) != std::string::npos) last = text;
      EXPECT_NE(last.find(c.newRecipient), std::string::npos);
      if (std::string(c.newRecipient) != "reader@example.org") {
        EXPECT_EQ(last.find("reader@example.org"), std::string::npos) << last;
      }
    }
  }
}

// A stop after the upload was queued and before the server confirmed it:
// the next start uploads the page again (and does not mail it again).
TEST_F(PageDeliveryTest, AnUploadNotConfirmedBeforeAStopGoesAtTheNextStart) {
  DeliveryWorld world;
  world.WriteFeed("AB");
  ASSERT_TRUE(world.Configure(Ini("")));
  world.Publish(false);
  ASSERT_EQ(world.Engine()->ftpPending, 1);
  EXPECT_EQ(DeliveryWorld::Mails().size(), 1u);
  EXPECT_EQ(ReadText("data/cache/P.delivered").find(" ftp "), std::string::npos);
  world.Restart();
  ASSERT_TRUE(world.Configure(Ini("")));
  world.Publish();
  EXPECT_EQ(world.LogCount("transferred via FTP"), 1);
  EXPECT_EQ(DeliveryWorld::Mails().size(), 1u);
  EXPECT_EQ(ReadText(home_ + "/www/p.html"), ReadText("www/p.html"));
  EXPECT_NE(ReadText("data/cache/P.delivered").find(" ftp 127.0.0.1:"), std::string::npos);
}

// A reload while an upload of the same page is still on its way does not
// queue it a second time.
TEST_F(PageDeliveryTest, AReloadDuringAnUploadDoesNotQueueItAgain) {
  DeliveryWorld world;
  world.WriteFeed("AB");
  ASSERT_TRUE(world.Configure(Ini("")));
  world.Publish(false);
  ASSERT_EQ(world.Engine()->ftpPending, 1);
  ASSERT_TRUE(world.Configure(Ini("")));
  world.Publish();
  EXPECT_EQ(world.LogCount("Transferring page 'P'"), 1);
  EXPECT_EQ(world.LogCount("transferred via FTP"), 1);
  EXPECT_EQ(DeliveryWorld::Mails().size(), 1u);
}

// The first start over the record an earlier version kept (the keys of the
// stories last sent, and no delivery records): nothing is sent when the
// stories are those, the records are made, the old record goes.
TEST_F(PageDeliveryTest, AnEarlierVersionsRecordIsTakenOverWithoutSending) {
  struct Case {
    const char* keys;
    size_t mails;
    int uploads;
  } cases[] = {
      // The keys of stories B and A, newest first, as the page shows them.
      {"585cdb34a6fb3e53a94282cd7f62e69a\n39ad78cb5c315ed388f4c2888fa8877f\n", 0, 0},
      // Story A alone: B is new since.
      {"39ad78cb5c315ed388f4c2888fa8877f\n", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    DeliveryWorld world;
    world.WriteFeed("AB");
    fs::create_directories("www");
    fs::create_directories("data/cache");
    WriteText("www/p.html", "the page an earlier version published");
    WriteText("data/cache/P.published", c.keys);
    ASSERT_TRUE(world.Configure(Ini("")));
    world.Publish();
    EXPECT_EQ(DeliveryWorld::Mails().size(), c.mails);
    EXPECT_EQ(world.LogCount("transferred via FTP"), c.uploads);
    EXPECT_FALSE(fs::exists("data/cache/P.published"));
    const std::string records = ReadText("data/cache/P.delivered");
    EXPECT_NE(records.find(" mail reader@example.org\n"), std::string::npos) << records;
    EXPECT_NE(records.find(" ftp 127.0.0.1:"), std::string::npos) << records;
    // Nothing goes at the next start either.
    world.Restart();
    ASSERT_TRUE(world.Configure(Ini("")));
    world.Publish();
    EXPECT_EQ(DeliveryWorld::Mails().size(), c.mails);
    EXPECT_EQ(world.LogCount("transferred via FTP"), 0);
  }
}

// An upload whose copy cannot be written locally is logged as that, and
// goes with the publish's next try.
TEST_F(PageDeliveryTest, AnUploadWhoseCopyCannotBeWrittenGoesWithTheNextTry) {
  DeliveryWorld world;
  world.WriteFeed("AB");
  ASSERT_TRUE(world.Configure(Ini("Page0EnableEmail=No\r\n")));
  // A file where the copies' folder goes.
  fs::create_directories("temp");
  WriteText("temp/ftp", "in the way");
  world.Publish();
  EXPECT_EQ(world.LogCount("transferred via FTP"), 0);
  EXPECT_EQ(world.LogCount("Page 'P': not uploading 'www/p.html': cannot write its copy 'temp/ftp/p.html'"),
            1);
  EXPECT_EQ(world.LogCount("Not uploading empty file"), 0);
  fs::remove("temp/ftp");
  world.clock.Advance(kPublishRetryFirstSeconds);
  world.Publish();
  EXPECT_EQ(world.LogCount("transferred via FTP"), 1);
  EXPECT_EQ(ReadText(home_ + "/www/p.html"), ReadText("www/p.html"));
  EXPECT_EQ(world.Engine()->RetryTime(world.Engine()->pages[0].get()), 0);
}

// An upload that failed waits for its retry with the settings it was made
// with: a reload that mends them drops it, and the publish that follows
// uploads with the new ones.
TEST_F(PageDeliveryTest, AReloadThatMendsTheLogInTakesOverTheUploadWaitingForItsRetry) {
  DeliveryWorld world;
  world.WriteFeed("AB");
  ASSERT_TRUE(world.Configure(Ini("Page0FTPUser=nobody\r\n")));
  world.Publish();
  ASSERT_TRUE(world.UploadsWaitForRetry());
  EXPECT_EQ(world.Engine()->ftpPending, 1);
  EXPECT_EQ(world.LogCount("failed: Invalid password"), 1);
  ASSERT_TRUE(world.Configure(Ini("")));
  world.Publish();
  EXPECT_EQ(world.Engine()->ftpPending, 0);
  EXPECT_EQ(world.LogCount("dropped: Its page was configured again"), 1);
  EXPECT_EQ(world.LogCount("transferred via FTP"), 1);
  EXPECT_EQ(ReadText(home_ + "/www/p.html"), ReadText("www/p.html"));
}

// FaultEnv that also notes the path of the write it failed.
class NamedFaultEnv : public testing::FaultEnv {
 public:
  int Open(const char* path, int flags, uint32_t mode) override {
    const int fd = FaultEnv::Open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      paths_[fd] = path;
    }
    return fd;
  }
  ssize_t Write(int fd, const void* bytes, size_t count) override {
    return Noted(fd, FaultEnv::Write(fd, bytes, count));
  }
  ssize_t WriteAt(int fd, const void* bytes, size_t count, int64_t offset) override {
    return Noted(fd, FaultEnv::WriteAt(fd, bytes, count, offset));
  }
  int Rename(const char* from, const char* to, bool replace) override {
    return NotedName(to, FaultEnv::Rename(from, to, replace));
  }
  int Exchange(const char* first, const char* second) override {
    return NotedName(second, FaultEnv::Exchange(first, second));
  }
  std::string Failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

 private:
  ssize_t Noted(int fd, ssize_t result) {
    const int error = errno;
    if (result < 0 && error == ENOSPC) {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = paths_[fd];
    }
    errno = error;
    return result;
  }
  int NotedName(const char* path, int result) {
    const int error = errno;
    if (result < 0 && error == ENOSPC) {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = path;
    }
    errno = error;
    return result;
  }
  std::mutex mutex_;
  std::map<int, std::string> paths_;
  std::string failed_;
};

// A page with its HTML and XML files, mailed; no upload.
std::string PairIni(const std::string& extra = "") {
  return "[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
         "[Pages]\r\nPage0Name=P\r\nPage0Page=www/p.html\r\nPage0DaysOld=0\r\n"
         "Page0EnableXML=Yes\r\nPage0XMLFileName=www/p.xml\r\n"
         "Page0EnableEmail=Yes\r\nPage0EmailList=reader@example.org\r\n" +
         extra;
}

int MailsHolding(const std::string& part) {
  int count = 0;
  for (const std::string& text : DeliveryWorld::Mails())
    count += text.find(part) != std::string::npos ? 1 : 0;
  return count;
}

// The record of the last scheduled mail that cannot be written is logged
// with its path and reason; the mail goes all the same.
TEST(PageLastEmailTest, ARecordThatCannotBeWrittenIsLogged) {
  DeliveryWorld world;
  world.WriteFeed("AB");
  // A file where the records' folder goes.
  fs::create_directories("data");
  WriteText("data/lastemail", "in the way");
  ASSERT_TRUE(world.Configure(PairIni("Page0EmailScheduleOnly=Yes\r\n")));
  world.Publish(false);
  EXPECT_EQ(MailsHolding("Story B"), 1);
  EXPECT_EQ(world.LogCount("Page 'P': cannot write 'data/lastemail/P.html': Not a directory"), 1);
}

// A disk that is full at one write (or rename) of a publish, each in turn: the
// HTML and XML files stay a pair (both of the last publish or both of
// this one), what failed is logged with its reason, nothing is recorded
// as delivered that was not, and the publish goes again at the first step
// after its pause, which gives every output what it missed, the mail once.
TEST(PageFullDiskTest, EachFailedWriteLeavesThePairWholeAndIsMadeGoodWhenSpaceReturns) {
  struct Case {
    testing::FaultEnv::Op op;
    const char* mail;  // the page's mail settings
  };
  const Case cases[] = {
      {testing::FaultEnv::kWrite, ""},
      {testing::FaultEnv::kRename, ""},
      // The mail sends only stories no earlier mail sent.
      {testing::FaultEnv::kWrite, "Page0EmailSkipSeen=Yes\r\n"},
      {testing::FaultEnv::kRename, "Page0EmailSkipSeen=Yes\r\n"},
      // The mail goes once a period at most: one not queued leaves the
      // period open.
      {testing::FaultEnv::kWrite, "Page0EmailScheduleOnly=Yes\r\n"},
  };
  for (const Case& c : cases) {
    const testing::FaultEnv::Op op = c.op;
    int failures = 0;
    for (int nth = 1; nth < 200; ++nth) {
      SCOPED_TRACE(std::string(testing::FaultEnv::OpName(op)) + " " + std::to_string(nth) + " " + c.mail);
      DeliveryWorld world;
      world.WriteFeed("AB");
      ASSERT_TRUE(world.Configure(PairIni(c.mail)));
      world.Publish(false);
      ASSERT_EQ(MailsHolding("Story B"), 1);
      ASSERT_EQ(ReadText("www/p.xml").find("Story C"), std::string::npos);

      world.WriteFeed("ABC");
      world.feeds.FindFeed("http://example.org/s")->parsed = false;
      world.clock.Advance(2 * 86400);
      std::string failed;
      {
        NamedFaultEnv env;
        platform::ScopedEnv scoped(&env);
        env.FailNth(op, nth, ENOSPC);
        world.Publish(false);
        failed = env.Failed();
      }
      const bool htmlNew = ReadText("www/p.html").find("Story C") != std::string::npos;
      const bool xmlNew = ReadText("www/p.xml").find("Story C") != std::string::npos;
      EXPECT_EQ(htmlNew, xmlNew);
      if (failed.empty()) {
        // Past the publish's last write: it went through whole.
        EXPECT_TRUE(htmlNew);
        EXPECT_EQ(MailsHolding("Story C"), 1);
        EXPECT_EQ(world.Engine()->RetryTime(world.Engine()->pages[0].get()), 0);
        break;
      }
      ++failures;
      SCOPED_TRACE("failed write to " + failed);
      const int mailedBefore = MailsHolding("Story C");
      // No output is recorded with what it was not given.
      for (const auto& [destination, newer] : {std::pair<std::string, bool>{"file www/p.html", htmlNew},
                                               {"file www/p.xml", xmlNew},
                                               {"mail reader@example.org", mailedBefore > 0}}) {
        if (newer) continue;
        DeliveryRecords records("data/cache/P.delivered");
        records.Load();
        std::vector<PageDelivery> now =
            world.Engine()->pages.empty() ? std::vector<PageDelivery>{}
                                          : static_cast<CPage*>(world.Engine()->pages[0].get())->Deliveries();
        for (const PageDelivery& delivery : now) {
          if (delivery.destination == destination) {
            EXPECT_FALSE(records.Holds(destination, delivery.digest));
          }
        }
      }

      const bool complete = htmlNew && mailedBefore > 0;
      const bool recordsLost = failed.find("data/cache") != std::string::npos;
      CPageBase* page = world.Engine()->pages[0].get();
      if (!complete) {
        EXPECT_EQ(world.Engine()->RetryTime(page), platform::WallClockNow() + kPublishRetryFirstSeconds);
      }
      // What was not given or not recorded is logged with the reason.
      if (!complete || recordsLost) {
        EXPECT_GT(world.LogCount("No space left on device"), 0) << [&] {
          std::string all;
          for (const std::string& line : world.Log().lines) all += line + "\n";
          return all;
        }();
      }
      // Not before its pause; at the first step after it.
      world.clock.Advance(kPublishRetryFirstSeconds - 1);
      world.Publish(false);
      EXPECT_EQ(MailsHolding("Story C"), mailedBefore);
      world.clock.Advance(1);
      world.Publish(false);
      EXPECT_NE(ReadText("www/p.html").find("Story C"), std::string::npos);
      EXPECT_NE(ReadText("www/p.xml").find("Story C"), std::string::npos);
      // A record that could not be written after its mail was queued is the
      // one case where the mail goes again.
      if (recordsLost) {
        EXPECT_GE(MailsHolding("Story C"), 1);
      } else {
        EXPECT_EQ(MailsHolding("Story C"), 1);
      }
      EXPECT_EQ(world.Engine()->RetryTime(page), 0);
      // No temporary file is left beside the pages.
      for (const auto& entry : fs::directory_iterator("www")) {
        EXPECT_TRUE(entry.path().filename() == "p.html" || entry.path().filename() == "p.xml")
            << entry.path();
      }
    }
    EXPECT_GT(failures, 3);
  }
}

// Writes to files opened under www/ fail with a full disk while failing is
// set.
class FullPageFolder : public platform::EnvWrapper {
 public:
  FullPageFolder() : EnvWrapper(platform::Env::Default()) {}
  int Open(const char* path, int flags, uint32_t mode) override {
    const int fd = target()->Open(path, flags, mode);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd >= 0 && std::string(path).rfind("www/", 0) == 0) pageFiles_.insert(fd);
    return fd;
  }
  ssize_t Write(int fd, const void* bytes, size_t count) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failing && pageFiles_.count(fd) != 0) {
        errno = ENOSPC;
        return -1;
      }
    }
    return target()->Write(fd, bytes, count);
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pageFiles_.erase(fd);
    }
    return target()->Close(fd);
  }

  bool failing = false;  // set between publishes

 private:
  std::mutex mutex_;
  std::set<int> pageFiles_;
};

// A page's files are written beside their targets before the publish knows
// whether they are due: a publish that changes nothing removes them and
// leaves the published files as they were, and one whose files could not be
// written then is no failure. A due file that cannot be written is one.
TEST(PageFullDiskTest, AnUnchangedPublishLeavesItsFilesAndNeedsNoSpace) {
  DeliveryWorld world;
  world.WriteFeed("AB");
  ASSERT_TRUE(world.Configure(PairIni()));
  world.Publish(false);
  ASSERT_NE(ReadText("www/p.html").find("Story B"), std::string::npos);
  const auto inode = [](const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
  };
  const auto onlyThePages = [] {
    for (const auto& entry : fs::directory_iterator("www"))
      EXPECT_TRUE(entry.path().filename() == "p.html" || entry.path().filename() == "p.xml") << entry.path();
  };
  const ino_t html = inode("www/p.html");
  const ino_t xml = inode("www/p.xml");
  CPageBase* page = world.Engine()->pages[0].get();
  FullPageFolder env;
  platform::ScopedEnv scoped(&env);
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full disk" : "space");
    env.failing = full;
    world.clock.Advance(2 * 86400);
    world.Publish(false);
    EXPECT_EQ(world.LogCount("cannot write"), 0);
    EXPECT_EQ(world.LogCount("Page 'P' unchanged for file 'www/p.html'"), full ? 2 : 1);
    EXPECT_EQ(world.LogCount("Page 'P' unchanged for file 'www/p.xml'"), full ? 2 : 1);
    EXPECT_EQ(world.Engine()->RetryTime(page), 0);
    EXPECT_EQ(inode("www/p.html"), html);
    EXPECT_EQ(inode("www/p.xml"), xml);
    onlyThePages();
  }
  EXPECT_EQ(MailsHolding("Story B"), 1);

  // New stories on a full disk: logged, the pair kept, tried again.
  world.WriteFeed("ABC");
  world.feeds.FindFeed("http://example.org/s")->parsed = false;
  world.clock.Advance(2 * 86400);
  world.Publish(false);
  EXPECT_EQ(world.LogCount("Page 'P': cannot write 'www/p.html': No space left on device"), 1);
  EXPECT_EQ(world.LogCount("Page 'P': cannot write 'www/p.xml': No space left on device"), 1);
  EXPECT_EQ(ReadText("www/p.html").find("Story C"), std::string::npos);
  EXPECT_EQ(ReadText("www/p.xml").find("Story C"), std::string::npos);
  EXPECT_NE(world.Engine()->RetryTime(page), 0);
  onlyThePages();
}

// The memory a round's publishes free goes back to the system once, after
// its last page: the next page of the round takes it up again.
TEST(PublishRoundTest, FreedMemoryGoesBackOnceAfterTheRoundsLastPage) {
  class Releases : public platform::EnvWrapper {
   public:
    Releases() : EnvWrapper(platform::Env::Default()) {}
    void ReleaseFreeMemory() override {
      ++releases;
      pagesThen = int(fs::exists("www/p.html")) + int(fs::exists("www/q.html"));
      thread = std::this_thread::get_id();
    }
    int releases = 0;
    int pagesThen = 0;
    std::thread::id thread;
  };
  DeliveryWorld world;
  world.WriteFeed("AB");
  ASSERT_TRUE(
      world.Configure("[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
                      "[Pages]\r\nPage0Name=P\r\nPage0Page=www/p.html\r\nPage0DaysOld=0\r\n"
                      "Page1Name=Q\r\nPage1Page=www/q.html\r\nPage1DaysOld=0\r\n"));
  Releases env;
  platform::ScopedEnv scoped(&env);
  world.Publish(false);
  world.Engine()->WaitForMemoryRelease();
  EXPECT_EQ(env.releases, 1);
  EXPECT_EQ(env.pagesThen, 2);
  // Away from the loop, which answers meanwhile.
  EXPECT_NE(env.thread, std::this_thread::get_id());
  // A round with nothing to publish gives nothing back.
  world.Publish(false);
  world.Engine()->WaitForMemoryRelease();
  EXPECT_EQ(env.releases, 1);
}

// A first publish with no earlier version's record is not taken for one:
// a page without stories that publishes a message is written and mailed.
TEST(PageFullDiskTest, AFirstPublishWithoutStoriesIsWritten) {
  DeliveryWorld world;
  world.WriteFeed("");
  ASSERT_TRUE(
      world.Configure(PairIni("Page0NoStoryPublish=Yes\r\nPage0NoStoryMessage=<p>Nothing new</p>\r\n")));
  world.Publish(false);
  EXPECT_EQ(world.LogCount("holds the same stories as its last publish"), 0);
  EXPECT_NE(ReadText("www/p.html").find("Nothing new"), std::string::npos);
  EXPECT_TRUE(fs::exists("www/p.xml"));
  EXPECT_EQ(MailsHolding("Nothing new"), 1);
}

// A publish that keeps failing is tried again after pauses that double up
// to a bound; one that completes ends them.
TEST(PageFullDiskTest, RetryPausesDoubleToTheirBoundAndEndWithAPublish) {
  DeliveryWorld world;
  world.WriteFeed("AB");
  ASSERT_TRUE(world.Configure(PairIni()));
  CPageBase* page = world.Engine()->pages[0].get();
  // A file where the pages' folder goes: no page file can be written.
  WriteText("www", "in the way");
  std::vector<int64_t> pauses;
  for (int attempt = 0; attempt < 9; ++attempt) {
    world.Publish(false);
    const int64_t at = world.Engine()->RetryTime(page);
    ASSERT_GT(at, 0);
    pauses.push_back(at - platform::WallClockNow());
    world.clock.Set(at);
  }
  EXPECT_EQ(pauses, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
  // A clock set back before the last failure does not hold the next try
  // back by the step.
  const int64_t failedAt = world.Engine()->RetryTime(page) - 300;
  world.clock.Set(failedAt - 3600);
  world.Publish(false);
  EXPECT_EQ(world.Engine()->RetryTime(page), failedAt - 3600 + 300);
  world.clock.Set(world.Engine()->RetryTime(page));
  EXPECT_EQ(world.LogCount("Page 'P': cannot write 'www/p.html': Not a directory"), 10);
  // The mail, made from the page's text, went the first time, and only then.
  EXPECT_EQ(MailsHolding("Story B"), 1);
  fs::remove("www");
  world.Publish(false);
  EXPECT_EQ(world.Engine()->RetryTime(page), 0);
  EXPECT_NE(ReadText("www/p.html").find("Story B"), std::string::npos);
  EXPECT_NE(ReadText("www/p.xml").find("Story B"), std::string::npos);
  EXPECT_EQ(MailsHolding("Story B"), 1);
}

// Refuses to put in place a delivery record that would replace a mail's
// intent by its record (as a full or read-only disk does), while blocked;
// with all, every delivery record.
class IntentKeepingEnv : public platform::EnvWrapper {
 public:
  IntentKeepingEnv() : EnvWrapper(platform::Env::Default()) {}
  int Rename(const char* from, const char* to, bool replace) override {
    const std::string target(to);
    if (blocked.load() && target.size() > 10 && target.compare(target.size() - 10, 10, ".delivered") == 0 &&
        (all.load() || (ReadText(target).find(" intent ") != std::string::npos &&
                        ReadText(from).find(" intent ") == std::string::npos))) {
      ++refused;
      errno = ENOSPC;
      return -1;
    }
    return EnvWrapper::Rename(from, to, replace);
  }
  std::atomic<bool> blocked{true};
  std::atomic<bool> all{false};
  std::atomic<int> refused{0};
};

// One page mailed to two recipients, without uploads.
std::string MailIni() {
  return "[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
         "[Pages]\r\nPage0Name=P\r\nPage0Page=www/p.html\r\nPage0DaysOld=0\r\n"
         "Page0EnableEmail=Yes\r\nPage0EmailList=reader@example.org,other@example.org\r\n";
}

// Spool files in every folder a queued mail passes through.
int MailFiles() {
  int count = 0;
  for (const char* folder : {"emailqueue", "emailout", "emailretry", "emailsent", "emailerror"}) {
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file()) ++count;
  }
  return count;
}

std::string RecordsText(DeliveryWorld& world) {
  return ReadText(static_cast<CPage*>(world.Engine()->pages[0].get())->DeliveryRecordsPath());
}

// The record of a queued mail cannot be written: its intent stands, the
// publish goes again and records it then, without a second mail; the next
// start mails nothing.
TEST(PageMailRecordTest, ARecordNotWrittenAfterQueueingIsWrittenByTheRetry) {
  DeliveryWorld world;
  world.WriteFeed("AB");
  ASSERT_TRUE(world.Configure(MailIni()));
  IntentKeepingEnv env;
  {
    platform::ScopedEnv scoped(&env);
    world.Publish();
    EXPECT_EQ(MailFiles(), 1);
    EXPECT_GE(env.refused.load(), 1);
    EXPECT_EQ(world.LogCount("cannot write"), 1);
    EXPECT_NE(RecordsText(world).find(" intent "), std::string::npos);
    // The retry cannot write it either: still no second mail.
    const int64_t retry = world.Engine()->RetryTime(world.Engine()->pages[0].get());
    ASSERT_GT(retry, 0);
    world.clock.Set(retry);
    world.Publish();
    EXPECT_EQ(MailFiles(), 1);
    // Now it can.
    env.blocked = false;
    world.clock.Set(world.Engine()->RetryTime(world.Engine()->pages[0].get()));
    world.Publish();
  }
  EXPECT_EQ(world.Engine()->RetryTime(world.Engine()->pages[0].get()), 0);
  const std::string records = RecordsText(world);
  EXPECT_EQ(records.find(" intent "), std::string::npos) << records;
  EXPECT_NE(records.find(" mail reader@example.org"), std::string::npos) << records;
  EXPECT_NE(records.find(" mail other@example.org"), std::string::npos) << records;
  // The next start mails nothing: neither recipient is given it again.
  world.Restart();
  ASSERT_TRUE(world.Configure(MailIni()));
  world.clock.Advance(2 * 86400);
  world.Publish();
  EXPECT_EQ(MailFiles(), 1);
}

// Where not even the mail's intent can be written (a full or read-only
// cache folder), the mail is not queued: the publish goes again, and mails
// it once the intent can be written.
TEST(PageMailRecordTest, AMailWhoseIntentCannotBeWrittenIsNotQueuedUntilItCan) {
  DeliveryWorld world;
  world.WriteFeed("AB");
  ASSERT_TRUE(world.Configure(MailIni()));
  IntentKeepingEnv env;
  env.all = true;
  {
    platform::ScopedEnv scoped(&env);
    world.Publish();
    EXPECT_EQ(MailFiles(), 0);
    EXPECT_EQ(world.LogCount("its e-mail is not queued"), 1);
    EXPECT_TRUE(!fs::exists("emailprocess") || fs::is_empty("emailprocess"));
    const int64_t retry = world.Engine()->RetryTime(world.Engine()->pages[0].get());
    ASSERT_GT(retry, 0);
    env.blocked = false;
    world.clock.Set(retry);
    world.Publish();
  }
  EXPECT_EQ(MailFiles(), 1);
  EXPECT_EQ(world.Engine()->RetryTime(world.Engine()->pages[0].get()), 0);
  world.Restart();
  ASSERT_TRUE(world.Configure(MailIni()));
  world.clock.Advance(2 * 86400);
  world.Publish();
  EXPECT_EQ(MailFiles(), 1);
}

// A stop between queueing the mail and writing its record leaves its
// intent: the next start takes the mail as delivered wherever it went
// (queued, being sent, sent, failed), and mails again only one that never
// reached the queue.
TEST(PageMailRecordTest, AnIntentLeftByAStopIsResolvedByWhereItsMailIs) {
  struct Case {
    const char* folder;  // where the mail is at the next start (null: nowhere)
    int mailed;          // mails made by the next start
  } cases[] = {{"emailqueue", 0}, {"emailout", 0}, {"emailsent", 0}, {"emailerror", 0}, {nullptr, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder != nullptr ? c.folder : "nowhere");
    DeliveryWorld world;
    world.WriteFeed("AB");
    ASSERT_TRUE(world.Configure(MailIni()));
    IntentKeepingEnv env;
    {
      platform::ScopedEnv scoped(&env);
      world.Publish();
    }
    // The stop: no retry in this run.
    ASSERT_EQ(MailFiles(), 1);
    ASSERT_NE(RecordsText(world).find(" intent "), std::string::npos);
    const fs::path spool = fs::directory_iterator("emailqueue")->path();
    if (c.folder == nullptr) {
      fs::remove(spool);
    } else if (std::string(c.folder) != "emailqueue") {
      fs::create_directories(c.folder);
      fs::rename(spool, fs::path(c.folder) / ("Other store_" + spool.filename().string().substr(12)));
    }
    world.Restart();
    ASSERT_TRUE(world.Configure(MailIni()));
    // Resolved at the start, before the relay could send it and remove it.
    const std::string resolved = RecordsText(world);
    EXPECT_EQ(resolved.find(" intent "), std::string::npos) << resolved;
    EXPECT_EQ(resolved.find(" mail reader@example.org") != std::string::npos, c.folder != nullptr)
        << resolved;
    world.clock.Advance(2 * 86400);
    world.Publish();
    EXPECT_EQ(DeliveryWorld::Mails().size(),
              size_t((c.folder != nullptr && std::string(c.folder) == "emailqueue" ? 1 : 0) + c.mailed));
  }
}

// Copies the page's data folder and the mail queue as they stand at the
// first rename onto target: what a stop right there leaves on disk.
class StopAtRenameEnv : public platform::EnvWrapper {
 public:
  StopAtRenameEnv(std::string target, std::string keep)
      : EnvWrapper(platform::Env::Default()), target_(std::move(target)), keep_(std::move(keep)) {}
  int Rename(const char* from, const char* to, bool replace) override {
    if (!taken && std::string(to).find(target_) != std::string::npos) {
      taken = true;
      for (const char* folder : {"data", "emailqueue"})
        if (fs::exists(folder)) fs::copy(folder, keep_ + "/" + folder, fs::copy_options::recursive);
    }
    return EnvWrapper::Rename(from, to, replace);
  }
  // The folders as they were at the rename, in place of today's.
  void Stop() const {
    for (const char* folder : {"data", "emailqueue"}) {
      fs::remove_all(folder);
      if (fs::exists(keep_ + "/" + folder))
        fs::copy(keep_ + "/" + folder, folder, fs::copy_options::recursive);
    }
  }
  bool taken = false;

 private:
  std::string target_;
  std::string keep_;
};

// A page that mails what its readers have not seen, published, given a new
// story and published again: a stop between the first mail's rename into
// the queue and its marks' rename onto the page's seen cache (the marks'
// file is left beside it) or before the mail reached the queue, a clean
// restart, or none. The second mail never carries a story the first did.
TEST(PageMailRecordTest, MarksLeftBesideTheCacheByAStopGoWithTheirMail) {
  struct Case {
    const char* name;
    const char* stopAt;  // rename target where the run stops, or null
    bool restart;
  } cases[] = {
      {"stop before the marks' rename", "data/cache/P.cache", true},
      {"stop before the mail's rename", "emailqueue/", true},
      {"clean restart", nullptr, true},
      {"no restart", nullptr, false},
  };
  const std::string ini = MailIni() + "Page0EmailSkipSeen=Yes\r\nPage0CacheURLDays=7\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryWorld world;
    CSeenUrlSaveBatch batch;
    CSeenUrlSaveBatch::Scope current(&batch);
    world.WriteFeed("AB");
    ASSERT_TRUE(world.Configure(ini));
    testing::TempDir keep;
    StopAtRenameEnv env(c.stopAt != nullptr ? c.stopAt : "(none)", keep.path());
    {
      platform::ScopedEnv scoped(&env);
      world.Publish();
    }
    ASSERT_EQ(MailsHolding("Story B"), 1);
    ASSERT_EQ(env.taken, c.stopAt != nullptr);
    if (c.stopAt != nullptr) env.Stop();
    world.WriteFeed("ABC");
    world.feeds.FindFeed("http://example.org/s")->parsed = false;
    if (c.restart) {
      world.Restart();
      ASSERT_TRUE(world.Configure(ini));
    }
    world.clock.Advance(2 * 86400);
    world.Publish();
    EXPECT_EQ(MailsHolding("Story C"), 1);
    EXPECT_EQ(MailsHolding("Story B"), 1);
    EXPECT_EQ(MailsHolding("Story A"), 1);
    // Nothing is left beside the cache, nor named in the records.
    for (const auto& entry : fs::directory_iterator("data/cache"))
      EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();
    EXPECT_EQ(RecordsText(world).find(" marks "), std::string::npos) << RecordsText(world);
    EXPECT_EQ(world.LogCount("the marks of its mail queued before the stop"),
              c.stopAt != nullptr && std::string(c.stopAt) == "data/cache/P.cache" ? 1 : 0);
  }
}

// Records of one page that hold mail intents beside records read back
// as written.
TEST(DeliveryRecordsTest, IntentsReadBackAndResolve) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/p.delivered";
  ASSERT_TRUE(DeliveryRecords::Record(path, {{"file www/p.html", 1}}));
  ASSERT_TRUE(
      DeliveryRecords::RecordIntent(path, "abc123", {{"mail a@example.org", 2}, {"mail b@example.org", 3}}));
  ASSERT_TRUE(DeliveryRecords::RecordIntent(path, "def456", {{"mail c@example.org", 4}}));
  EXPECT_FALSE(DeliveryRecords::RecordIntent(path, "bad id", {{"mail d@example.org", 5}}));
  DeliveryRecords records(path);
  ASSERT_TRUE(records.Load());
  ASSERT_EQ(records.Intents().size(), 3u);
  EXPECT_EQ(records.Intents().at("mail b@example.org").mailId, "abc123");
  EXPECT_EQ(records.Intents().at("mail b@example.org").digest, 3u);
  EXPECT_FALSE(records.Has("mail a@example.org"));
  EXPECT_TRUE(records.ResolveIntents([](const std::string& id) { return id == "abc123"; }));
  EXPECT_TRUE(records.Holds("mail a@example.org", 2));
  EXPECT_TRUE(records.Holds("mail b@example.org", 3));
  EXPECT_FALSE(records.Has("mail c@example.org"));
  EXPECT_TRUE(records.Intents().empty());
  EXPECT_FALSE(records.ResolveIntents([](const std::string&) { return true; }));
  // A record set for a destination ends its intent.
  records.SetIntent("mail e@example.org", 6, "ghi789");
  records.Set("mail e@example.org", 7);
  EXPECT_TRUE(records.Intents().empty());
  ASSERT_TRUE(records.Save());
  DeliveryRecords again(path);
  ASSERT_TRUE(again.Load());
  EXPECT_TRUE(again.Holds("file www/p.html", 1));
  EXPECT_TRUE(again.Holds("mail e@example.org", 7));
  EXPECT_TRUE(again.Intents().empty());
}

// The new file of the marks a mail sets is read back with the mail's
// intents, goes with the last of them, and is given with whether its mail
// was queued when they are resolved.
TEST(DeliveryRecordsTest, MarksFilesGoWithTheirMailsIntents) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/p.delivered";
  ASSERT_TRUE(DeliveryRecords::RecordIntent(path, "abc123", {{"mail a@example.org", 2}}, ".tmp0123456789ab"));
  ASSERT_TRUE(DeliveryRecords::RecordIntent(path, "def456", {{"mail b@example.org", 3}}, ".tmpba9876543210"));
  EXPECT_FALSE(DeliveryRecords::RecordIntent(path, "ghi789", {{"mail c@example.org", 4}}, "two words"));
  DeliveryRecords records(path);
  ASSERT_TRUE(records.Load());
  EXPECT_EQ(records.MarksFiles(), (std::map<std::string, std::string>{{"abc123", ".tmp0123456789ab"},
                                                                      {"def456", ".tmpba9876543210"}}));
  EXPECT_FALSE(records.Has("mail c@example.org"));
  // A record of the mail's only destination ends its marks file too.
  records.Set("mail b@example.org", 3);
  ASSERT_TRUE(records.Save());
  ASSERT_TRUE(records.Load());
  EXPECT_EQ(records.MarksFiles(), (std::map<std::string, std::string>{{"abc123", ".tmp0123456789ab"}}));
  std::vector<std::pair<std::string, bool>> given;
  EXPECT_TRUE(records.ResolveIntents(
      [](const std::string& id) { return id == "abc123"; },
      [&](const std::string& name, bool queued) { given.emplace_back(name, queued); }));
  EXPECT_EQ(given, (std::vector<std::pair<std::string, bool>>{{".tmp0123456789ab", true}}));
  EXPECT_TRUE(records.MarksFiles().empty());
  EXPECT_TRUE(records.Holds("mail a@example.org", 2));
}

}  // namespace
}  // namespace vireloft
