#include "app/pages/page_preview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "app/pages/publishing_engine.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/model/service_result.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/service/control/service_server.h"
#include "tests/app/pages/pages_testutil.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/service/control/control_testutil.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::PagesWorld;
using testing::ReadText;

constexpr char kIni[] =
    "[Feeds]\r\nFeed0Name=News\r\nFeed0URL=http://news.example.org/rss\r\n"
    "Feed1Name=Sport\r\nFeed1URL=http://sport.example.org/rss\r\n"
    "[Pages]\r\nPage0Name=Town\r\nPage0Page=www/town.html\r\nPage0DaysOld=0\r\nPage0CacheURLDays=7\r\n"
    "Page0EnableXML=Yes\r\nPage0XMLFileName=www/town.xml\r\nPage0EnableEmail=Yes\r\n"
    "Page0EmailList=a@example.org\r\nPage0EmailSkipSeen=Yes\r\n";

// The settings a preview sends: the same page with no memory of seen
// stories and only the sport feed.
constexpr char kPreviewSettings[] =
    "Page0Name=Town\r\nPage0Page=www/town.html\r\nPage0DaysOld=0\r\nPage0CacheURLDays=0\r\n"
    "Page0Feeds=Sport\r\nPage0EnableXML=Yes\r\nPage0XMLFileName=www/town.xml\r\nPage0EnableEmail=Yes\r\n"
    "Page0EmailList=a@example.org\r\nPage0EmailSkipSeen=Yes\r\n";

// Every file below the folder with its size and modification time.
std::map<std::string, std::tuple<uintmax_t, fs::file_time_type>> Snapshot(const std::string& folder) {
  std::map<std::string, std::tuple<uintmax_t, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    files[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
  }
  return files;
}

// The application a preview runs for: the shipped descriptor, and every
// action but GETSTATUS handed to the publisher.
class PreviewApp : public CServiceApp {
 public:
  PreviewApp(int port, CPagePublisherModule* module)
      : CServiceApp(port, "Maker", "https://example.invalid", "Vireloft", "News pages", "2.4.1", nullptr),
        module_(module) {}
  int HandleAction(const char* action, int flag, CHttpRequest* request, CSendBuffer* reply) override {
    if (std::string(action) == "GETSTATUS") {
      reply->Append(testing::kStubStatus);
      return kServiceSuccess;
    }
    return module_->HandleCommand(action, flag, request, reply);
  }

 private:
  CPagePublisherModule* module_;
};

class PagePreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCipherKeyFolder((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys").c_str());
    world_.CopyFeed("news.xml", "News");
    world_.CopyFeed("sport.xml", "Sport");
    ASSERT_TRUE(world_.Configure(kIni));
    port_ = testing::FreeLoopbackPort();
    app_ = std::make_unique<PreviewApp>(port_, &world_.publisher);
    ASSERT_TRUE(testing::LoadShippedDescriptor(VIRELOFT_SOURCE_DIR, app_->descriptor));
    world_.publisher.owner = app_.get();
    // The real page publishes once: its files and its seen cache exist.
    world_.RunSteps();
    ASSERT_TRUE(fs::exists("data/cache/Town.cache"));
    ASSERT_TRUE(fs::exists("www/town.html"));
  }
  void TearDown() override {
    world_.publisher.owner = nullptr;
    app_.reset();
    SetCipherKeyFolder(nullptr);
  }
  // A preview run straight on its thread; the result.
  std::string RunPreview(const std::string& settings, int mode) {
    CPreviewTask task(world_.Engine());
    EXPECT_TRUE(task.Start(app_.get(), settings.c_str(), mode));
    for (int i = 0; i < 2000 && task.IsFinished() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CSendBuffer out(1024);
    task.TakeResult(out);
    return std::string(out.c_str(), size_t(out.length));
  }

  PagesWorld world_;
  int port_ = 0;
  std::unique_ptr<PreviewApp> app_;
};

TEST_F(PagePreviewTest, PreviewRendersAndLeavesTheWorkingFolderAlone) {
  const auto before = Snapshot(".");
  const std::string html = RunPreview("[Pages]\r\n" + std::string(kPreviewSettings), kPreviewHtml);
  const std::string xml = RunPreview("[Pages]\r\n" + std::string(kPreviewSettings), kPreviewXml);
  EXPECT_TRUE(html.find("Home team wins 3&ndash;1") != std::string::npos) << html;
  EXPECT_TRUE(html.find("Bridge closed") == std::string::npos) << html;  // not a sport story
  EXPECT_TRUE(xml.find("<rss version=\"2.0\">") != std::string::npos) << xml;
  EXPECT_TRUE(xml.find("http://sport.example.org/match") != std::string::npos) << xml;
  // No cache removed or written, no page, mail or temporary file.
  EXPECT_EQ(Snapshot("."), before);
  // Settings that configure no page give nothing.
  EXPECT_EQ(RunPreview("[Pages]\r\nPage0Enable=Yes\r\n", kPreviewHtml), "");
}

TEST_F(PagePreviewTest, ControlServerAnswersWhileAPreviewWaits) {
  testing::ControlSettings settings;
  settings.port = port_;
  testing::ConfigureControlServer(*app_->controlServer, app_->descriptor, settings);
  int plain = 1;
  int tls = 1;
  app_->controlServer->Listen(&plain, &tls, nullptr, nullptr);
  ASSERT_NE(app_->controlServer->listening, 0);
  // This thread is the main loop: it serves the control server and parses
  // the feeds; the requests come from threads of their own.
  testing::ConnectionPump loop({app_->controlServer.get()}, 10);
  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/service?";
  auto curl = [](const std::string& url) {
    std::string out;
    testing::RunCapture({"curl", "-s", "--max-time", "30", url}, &out, nullptr);
    return out;
  };
  // The preview waits for the feed table, held as a reconfiguration holds it.
  std::string preview;
  std::atomic<bool> previewDone{false};
  world_.feeds.feedTableLock.Lock();
  std::thread client([&] {
    std::string query = "action=GetHTMLPagePreview&section=Pages&escapedata=";
    for (unsigned char c : std::string(kPreviewSettings)) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      query += std::isalnum(c) != 0 ? std::string(1, char(c)) : std::string(hex);
    }
    preview = curl(base + query);
    previewDone = true;
  });
  const auto waited = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  loop.Until([&] { return std::chrono::steady_clock::now() >= waited; }, 5);
  std::string status;
  std::atomic<bool> statusDone{false};
  std::thread statusClient([&] {
    status = curl(base + "action=GETSTATUS");
    statusDone = true;
  });
  loop.Until([&] { return statusDone.load(); }, 30);
  statusClient.join();
  EXPECT_EQ(status, testing::kStubStatus);
  world_.feeds.feedTableLock.Unlock();
  // Meanwhile the loop re-parses the feeds the preview reads.
  CFeed* sport = world_.feeds.FindFeed("http://sport.example.org/rss");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!previewDone && std::chrono::steady_clock::now() < deadline) {
    loop.Pass();
    sport->parsed = false;
    sport->Parse(nullptr);
  }
  client.join();
  EXPECT_TRUE(preview.find("Home team wins 3&ndash;1") != std::string::npos) << preview;
}

}  // namespace
}  // namespace vireloft
