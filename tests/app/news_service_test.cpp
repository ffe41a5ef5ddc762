#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/feeds/feeds_module.h"
#include "app/news_service.h"
#include "app/pages/page.h"
#include "app/pages/publishing_engine.h"
#include "shared/base/io/files.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/mail/message/email_message.h"
#include "shared/mail/queue/queued_email.h"
#include "shared/mail/smtp/smtp_relay.h"
#include "shared/net/ftp/ftp_client_multiplexer.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/platform/time/clock.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// A feeds module whose downloads are in flight as long as the test says.
class ScriptedFeeds : public CFeedsModule {
 public:
  bool PumpDownloads() override {
    ++pumps;
    return !inFlight;
  }
  bool StartDueDownloads() override {
    ++starts;
    return true;
  }
  bool inFlight = false;
  int pumps = 0;
  int starts = 0;
};

// The service with a publisher whose steps the test scripts.
class ScriptedService : public CNewsService {
 public:
  int PublishStep() override {
    ++steps;
    return stepResult;
  }
  int steps = 0;
  int stepResult = 0;
};

class NewsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto feeds = std::make_unique<ScriptedFeeds>();
    feeds_ = feeds.get();
    service_.AddServiceComponent(feeds.release());
    service_.feedsModule = feeds_;
  }

  // One feed, never fetched: due at once.
  void ConfigureOneFeed() {
    auto descriptor = testing::LoadDescriptor();
    ASSERT_NE(descriptor, nullptr);
    CConfigFile config;
    ASSERT_EQ(config.Parse("[Feeds]\r\nFeed0Name=a\r\nFeed0URL=http://127.0.0.1:9/a\r\n"), 0);
    ASSERT_EQ(feeds_->Configure(&config, descriptor->root.get(), nullptr), 1);
  }

  // Entered before the service exists and left after it is gone: feeds save
  // their caches when destroyed.
  testing::TempDir dir_{true};
  ScriptedService service_;
  ScriptedFeeds* feeds_ = nullptr;
};

// Downloads in flight do not stop the publisher: each page waits for the
// feeds it takes (the engine decides), so a slow feed holds back no other
// page. Every turn takes the finished downloads in first.
TEST_F(NewsServiceTest, PublishStepsRunWhileDownloadsAreInFlight) {
  service_.StartComponents();
  EXPECT_EQ(feeds_->publisherIdle, &service_.publisherIdle);
  EXPECT_EQ(feeds_->starts, 1);
  EXPECT_EQ(service_.firstBatch, 1);
  feeds_->inFlight = true;
  service_.stepResult = 1;
  service_.publisherIdle = 1;
  EXPECT_EQ(service_.Turn(), 1);
  EXPECT_EQ(service_.steps, 1);
  EXPECT_EQ(service_.publisherIdle, 0);
  feeds_->inFlight = false;
  EXPECT_EQ(service_.Turn(), 1);
  EXPECT_EQ(service_.steps, 2);
  EXPECT_EQ(service_.publisherIdle, 0);
  service_.stepResult = 0;
  EXPECT_EQ(service_.Turn(), 0);
  EXPECT_EQ(service_.steps, 3);
  EXPECT_EQ(service_.publisherIdle, 1);
  EXPECT_EQ(feeds_->pumps, 3);
}

TEST_F(NewsServiceTest, DownloadsStartOnlyOnATwentiethIdlePassOfAnIdlePublisher) {
  service_.StartComponents();
  feeds_->starts = 0;
  service_.publisherIdle = 0;
  EXPECT_EQ(feeds_->OnIdle(20), 0);
  service_.publisherIdle = 1;
  EXPECT_EQ(feeds_->OnIdle(19), 0);
  EXPECT_EQ(feeds_->starts, 0);
  EXPECT_EQ(feeds_->OnIdle(40), 1);
  EXPECT_EQ(feeds_->starts, 1);
}

// Socket traffic keeps the idle count from reaching twenty; a due feed still
// starts, checked once a second while the publisher is idle.
TEST_F(NewsServiceTest, DueFeedStartsWithinASecondWhateverTheIdleCount) {
  testing::FakeClock clock(1700000000);
  ConfigureOneFeed();
  ASSERT_LE(feeds_->NextDueTime(), 1700000000);
  service_.publisherIdle = 0;
  EXPECT_FALSE(service_.StartDueFeeds());
  EXPECT_EQ(feeds_->starts, 0);
  service_.publisherIdle = 1;
  EXPECT_TRUE(service_.StartDueFeeds());
  EXPECT_EQ(feeds_->starts, 1);
  EXPECT_FALSE(service_.StartDueFeeds());  // the same second
  EXPECT_EQ(feeds_->starts, 1);
  clock.Advance(1);
  EXPECT_TRUE(service_.StartDueFeeds());
  EXPECT_EQ(feeds_->starts, 2);
}

// The turn that queues due downloads does not sit out the idle wait before
// their connections open: its pump takes them at once.
TEST_F(NewsServiceTest, ATurnThatStartsDownloadsDoesNotWait) {
  testing::FakeClock clock(1700000000);
  ConfigureOneFeed();
  service_.publisherIdle = 1;
  const int64_t began = platform::MonotonicTicks();
  EXPECT_EQ(service_.Turn(), 0);
  EXPECT_EQ(feeds_->starts, 1);
  // The idle wait is a second; a turn that does not wait takes far less
  // even on a loaded machine.
  EXPECT_LT(platform::MonotonicTicks() - began, platform::MonotonicTicksPerSecond() / 2);
}

// Nor does the first turn after the start, whose downloads the start
// queued: their connections open without the idle wait.
TEST_F(NewsServiceTest, TheFirstTurnOpensTheStartsDownloadsWithoutWaiting) {
  service_.StartComponents();
  ASSERT_EQ(service_.firstBatch, 1);
  service_.publisherIdle = 1;
  const int64_t began = platform::MonotonicTicks();
  EXPECT_EQ(service_.Turn(), 0);
  EXPECT_LT(platform::MonotonicTicks() - began, platform::MonotonicTicksPerSecond() / 2);
  EXPECT_EQ(service_.firstBatch, 0);
}

TEST_F(NewsServiceTest, ConfigureReadsTheAdministratorsSettings) {
  auto descriptor = testing::LoadDescriptor();
  ASSERT_NE(descriptor, nullptr);
  const struct {
    const char* ini;
    const char* address;
    const char* name;
    int pause;
  } cases[] = {
      {"[Administrator]\r\nEmailFromAddress=news@example.org\r\nEmailFromName=News desk\r\n"
       "ServiceStartPause=7\r\n",
       "news@example.org", "News desk", 7},
      {"[Administrator]\r\n", "", "", 0},
  };
  for (const auto& c : cases) {
    CConfigFile config;
    ASSERT_EQ(config.Parse(c.ini), 0);
    service_.publisherIdle = 0;
    EXPECT_EQ(service_.Configure(&config, descriptor->root.get(), nullptr), 1);
    EXPECT_STREQ(service_.senderAddress.c_str(), c.address);
    EXPECT_STREQ(service_.senderName.c_str(), c.name);
    EXPECT_EQ(service_.startPause, c.pause);
    EXPECT_EQ(service_.publisherIdle, 1);
  }
}

TEST(NewsServiceComponents, CreatedInOrderWithTheirStores) {
  testing::TempDir dir{true};
  CNewsService service;
  EXPECT_EQ(service.CreateComponents(), 0);
  ASSERT_EQ(service.components.size(), 3u);
  EXPECT_EQ(service.components[0].get(), service.feedsModule);
  EXPECT_EQ(service.components[1].get(), service.pagePublisher);
  EXPECT_EQ(service.engine, service.pagePublisher->Engine());
  EXPECT_EQ(static_cast<CServiceComponent*>(service.relay), service.components[2].get());
  ASSERT_NE(service.feedsModule->Pool(), nullptr);
  EXPECT_STREQ(service.feedsModule->Pool()->name.c_str(), "NewsFeedDownloader");
  struct stat info {};
  ASSERT_EQ(::stat("data", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const struct {
    CEmailStore* store;
    const char* folder;
    const char* name;
  } stores[] = {{&service.queueStore, "./emailqueue", "Queue store"},
                {&service.outStore, "./emailout", "Out store"},
                {&service.retryStore, "./emailretry", "Retry store"},
                {&service.sentStore, "./emailsent", "Sent store"},
                {&service.errorStore, "./emailerror", "Error store"}};
  for (const auto& s : stores) {
    EXPECT_EQ(s.store->Items().Folder(), s.folder);
    EXPECT_EQ(s.store->Items().Name(), s.name);
    EXPECT_EQ(s.store->Items().TrashFolder(), "./trash");
  }
  EXPECT_EQ(service.relay->GetStore(1), &service.sentStore);
  EXPECT_EQ(service.relay->GetStore(0), &service.errorStore);
  service.StartComponents();
  ASSERT_EQ(service.socketObjects.size(), 3u);
  EXPECT_EQ(service.socketObjects[0], static_cast<CMultiplexer*>(service.relay));
  EXPECT_EQ(service.socketObjects[1], service.engine->FtpPool());
  EXPECT_EQ(service.socketObjects[2], service.feedsModule->Pool());
  service.senderName.Set("");
  service.senderAddress.Set("news@example.org");
  service.WireEngine();
  EXPECT_EQ(service.engine->feedsModule, service.feedsModule);
  EXPECT_EQ(service.engine->queueStore, &service.queueStore);
  EXPECT_STREQ(service.engine->senderAddress.c_str(), "news@example.org");
  EXPECT_STREQ(service.engine->senderName.c_str(), "Vireloft");
  EXPECT_EQ(service.feedsModule->publisherIdle, &service.publisherIdle);
}

TEST(NewsServiceComponents, EveryConfigureHandsTheSenderToThePublisher) {
  testing::TempDir dir{true};
  auto descriptor = testing::LoadDescriptor();
  ASSERT_NE(descriptor, nullptr);
  CNewsService service;
  ASSERT_EQ(service.CreateComponents(), 0);
  const struct {
    const char* ini;
    const char* address;
    const char* name;
  } cases[] = {
      {"[Administrator]\r\nEmailFromAddress=news@example.org\r\nEmailFromName=News desk\r\n",
       "news@example.org", "News desk"},
      // A reconfiguration that changes the sender changes the next mail's.
      {"[Administrator]\r\nEmailFromAddress=desk@example.org\r\nEmailFromName=Town desk\r\n",
       "desk@example.org", "Town desk"},
      // Taken away again, the built-in sender applies.
      {"[Administrator]\r\n", "", "Vireloft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    CConfigFile config;
    ASSERT_EQ(config.Parse(c.ini), 0);
    EXPECT_EQ(service.Configure(&config, descriptor->root.get(), nullptr), 1);
    EXPECT_STREQ(service.engine->senderAddress.c_str(), c.address);
    EXPECT_STREQ(service.engine->senderName.c_str(), c.name);
  }
}

TEST(NewsServiceComponents, StartRemovesUploadCopiesOfAnEarlierRun) {
  testing::TempDir dir{true};
  // What killed runs leave behind: copies, one of them made unique.
  ASSERT_EQ(::mkdir("temp", 0700), 0);
  ASSERT_EQ(::mkdir("temp/ftp", 0700), 0);
  for (const char* name : {"temp/ftp/p0.html", "temp/ftp/p0(1).html", "temp/ftp/p0.xml"}) {
    FILE* f = std::fopen(name, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("page", f);
    std::fclose(f);
  }
  // Files beside the folder are not the uploads'.
  FILE* other = std::fopen("temp/keep.txt", "wb");
  ASSERT_NE(other, nullptr);
  std::fclose(other);
  CNewsService service;
  ASSERT_EQ(service.CreateComponents(), 0);
  service.StartComponents();
  struct stat info {};
  for (const char* name : {"temp/ftp/p0.html", "temp/ftp/p0(1).html", "temp/ftp/p0.xml"})
    EXPECT_NE(::stat(name, &info), 0) << name;
  EXPECT_EQ(::stat("temp/keep.txt", &info), 0);
}

// A reload starts the components again while this run's uploads wait for
// their retry: their copies are theirs, not an earlier run's. (Removed, a
// newer upload reused the name and the older job's clean-up deleted it.)
TEST(NewsServiceComponents, AReloadKeepsTheCopiesOfThisRunsUploads) {
  testing::TempDir dir{true};
  CNewsService service;
  ASSERT_EQ(service.CreateComponents(), 0);
  service.StartComponents();
  std::filesystem::create_directories("temp/ftp");
  FILE* f = std::fopen("temp/ftp/p0.html", "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("page", f);
  std::fclose(f);
  service.StartComponents();
  struct stat info {};
  EXPECT_EQ(::stat("temp/ftp/p0.html", &info), 0);
}

// A run killed while it published leaves its mail in the folder the page
// builds it in: the next start queues a whole one and removes the rest.
// A mail an earlier run made but did not queue has no delivery record: its
// page mails it again, so start removes it rather than queue it twice.
TEST(NewsServiceComponents, StartRemovesTheMailsAnEarlierRunLeftUnqueued) {
  testing::TempDir dir{true};
  std::string whole;
  std::string noRecipient;
  {
    CEmailStore process("Email process", 0);
    process.Setup("Email process", kEmailProcessFolder, 0);
    for (std::string* uid : {&whole, &noRecipient}) {
      CEmailMessage message;
      ASSERT_EQ(message.CreateInStore(&process.Items(), "example.org", platform::WallClockNow()), 0);
      message.SetSubject("Latest news");
      message.SetFrom("<news@example.org>");
      message.SetSender("<news@example.org>");
      CStrBuf body("<p>news</p>");
      message.SetBody(kMimeHtml, kMime8bit, body);
      if (uid == &whole) {
        CEmailAddress address("reader@example.org", nullptr);
        message.AddRecipientAndTo(&address, true);
      }
      ASSERT_EQ(message.Save(), 0);
      *uid = message.GetUidText();
      message.Release();
    }
  }
  const std::string wholePath = std::string(kEmailProcessFolder) + "/Email process_" + whole + ".qvtl";
  const std::string emptyPath = std::string(kEmailProcessFolder) + "/Email process_" + noRecipient + ".qvtl";
  ASSERT_TRUE(IsRegularFile(wholePath.c_str()));
  // A file cut short under an item name, and a write that never finished.
  const std::string tornPath = std::string(kEmailProcessFolder) + "/Email process_18c0000000deadbeef.qvtl";
  const std::string tempPath = std::string(kEmailProcessFolder) + "/.spool-0123456789abcdef.tmp";
  for (const std::string& path : {tornPath, tempPath}) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("EMAIL   \x01", f);
    std::fclose(f);
  }
  CNewsService service;
  ASSERT_EQ(service.CreateComponents(), 0);
  service.log = std::make_unique<CLogFile>("service", 1, 0, 0);
  service.StartComponents();
  for (const std::string& path : {wholePath, emptyPath, tornPath, tempPath})
    EXPECT_FALSE(PathExists(path.c_str())) << path;
  std::unique_ptr<CQueuedEmail> queued(service.queueStore.FirstQueued());
  EXPECT_EQ(queued, nullptr);
  service.log->Flush(1);
  const std::string log = testing::ReadText(service.log->LivePath());
  for (const std::string& path : {wholePath, emptyPath, tornPath})
    EXPECT_NE(log.find("'" + path + "' an earlier run did not queue is removed"), std::string::npos) << log;
  EXPECT_NE(log.find("'" + tempPath + "' an earlier run left is removed"), std::string::npos) << log;
}

TEST(NewsServiceTools, TestUtf8MatchesItsGoldenFile) {
  testing::TempDir dir;
  const std::string output = dir / "out.txt";
  ASSERT_EQ(CNewsService::TestUtf8(VIRELOFT_FIXTURES "/app/testutf8-input.txt", output.c_str()), 0);
  std::unique_ptr<CStrBuf> written = ReadWholeFile(output.c_str(), nullptr, nullptr, "rb");
  std::unique_ptr<CStrBuf> expected =
      ReadWholeFile(VIRELOFT_FIXTURES "/app/testutf8-expected.txt", nullptr, nullptr, "rb");
  ASSERT_NE(written, nullptr);
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(std::string(written->data, size_t(written->length)),
            std::string(expected->data, size_t(expected->length)));
  EXPECT_EQ(CNewsService::TestUtf8((dir / "missing").c_str(), output.c_str()), -1);
  EXPECT_EQ(CNewsService::TestUtf8("", output.c_str()), -1);
}

void AppendRecord(std::string& file, const std::vector<uint32_t>& lengths, uint32_t count) {
  file += "EML";
  file.append(reinterpret_cast<const char*>(&count), 4);
  for (uint32_t length : lengths) file.append(reinterpret_cast<const char*>(&length), 4);
}

TEST(NewsServiceTools, TextShapeStopsAtARecordLongerThanTheFile) {
  testing::TempDir dir{true};
  std::string data;
  // Twelve filled lines, first five of length 40, last five of length 10.
  std::vector<uint32_t> shaped = {40, 40, 40, 40, 40, 0, 20, 20, 10, 10, 10, 10, 10};
  AppendRecord(data, shaped, uint32_t(shaped.size()));
  AppendRecord(data, {0, 0, 5, 0}, 4);
  // A count far past the bytes that follow.
  AppendRecord(data, {1, 2}, 0xfffffff0u);
  ASSERT_EQ(WriteWholeFile("shape.dat", long(data.size()), data.data(), "wb", 1, 0), long(data.size()));
  ASSERT_EQ(CNewsService::AnalyseTextShape("shape.dat", "out"), 0);
  long major = 0;
  std::unique_ptr<CStrBuf> csv = ReadWholeFile("out.csv", &major, nullptr, "rb");
  ASSERT_NE(csv, nullptr);
  const std::string text = csv->c_str();
  EXPECT_EQ(
      text.rfind(
          "slot, Av line length , Av filled line length , Blank line ratio , Total lines , firstlast  \n", 0),
      0u);
  // Largest count 13 and largest ratio 200/50 = 4.
  EXPECT_NE(text.find("slotsize, 1.0125, 1.0125, 0.0125, 0.1625, 0.0500, \n"), std::string::npos) << text;
  EXPECT_NE(text.find("email, lastfirst ratio, email, firstlast ratio\n0, 4.0000, 0, 0.2500\n"),
            std::string::npos)
      << text;
  // Both records count: the blank-ratio slots of 1/13 and 3/4 hold half each.
  EXPECT_NE(text.find("\n6, "), std::string::npos);
  EXPECT_EQ(CNewsService::AnalyseTextShape("missing.dat", "none"), -1);
}

}  // namespace
}  // namespace vireloft
