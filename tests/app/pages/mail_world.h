#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/feeds/feed.h"
#include "app/feeds/feeds_module.h"
#include "app/pages/publishing_engine.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/mail/store/email_store.h"
#include "tests/app/pages/pages_testutil.h"

namespace vireloft::testing {

// A working folder with feeds, a local mail queue and a page publisher
// that can be started again (a stop of the service) or configured again (a
// reload), under a held clock and zone.
class MailWorld {
 public:
  MailWorld() {
    descriptor = LoadDescriptor();
    queue.Setup("Queue store", "emailqueue", 0);
    Start();
  }
  ~MailWorld() {
    publisher.reset();
    feeds.reset();
  }

  CPublishingEngine* Engine() { return publisher->Engine(); }
  CapturingLog& Log() { return *static_cast<CapturingLog*>(publisher->log.get()); }
  CPage* Page(int index) { return static_cast<CPage*>(Engine()->pages[size_t(index)].get()); }

  // New modules, as a start of the service makes them.
  void Start() {
    publisher.reset();
    feeds = std::make_unique<CFeedsModule>();
    feeds->log = std::make_unique<CapturingLog>();
    publisher = std::make_unique<CPagePublisherModule>();
    publisher->log = std::make_unique<CapturingLog>();
    Engine()->feedsModule = feeds.get();
    Engine()->queueStore = &queue;
  }
  // Both modules configured from the INI text (again).
  bool Configure(const std::string& text) {
    ini = text;
    config = std::make_unique<CConfigFile>();
    if (config->Parse(ini.c_str()) != 0) return false;
    feeds->Configure(config.get(), descriptor->root.get(), nullptr);
    return publisher->Configure(config.get(), descriptor->root.get(), nullptr) != 0;
  }
  // A stop and a start with the same configuration.
  bool Restart() {
    Start();
    return Configure(ini);
  }
  // A download of the feed of this URL that brings body.
  void Download(const char* url, const std::string& body) {
    CFeed* feed = feeds->FindFeed(url);
    if (feed == nullptr) return;
    feed->MarkDownloadStarted();
    std::filesystem::create_directories("feeds");
    WriteText(feed->cachePath.c_str(), body);
    feed->SetBusy(false);
    feed->Parse(nullptr);
  }
  // Steps until the engine has nothing to do.
  void Publish() { StepUntilIdle(Engine()); }
  // The queued mails.
  static int Mails() {
    int count = 0;
    if (!std::filesystem::exists("emailqueue")) return 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator("emailqueue"))
      if (entry.is_regular_file()) ++count;
    return count;
  }

  ScopedZone zone{"UTC"};
  FakeClock clock{kPagesNow};
  TempDir dir{true};
  std::unique_ptr<CXmlDocument> descriptor;
  std::unique_ptr<CConfigFile> config;
  std::string ini;
  CEmailStore queue{"Queue store", 0};
  std::unique_ptr<CFeedsModule> feeds;
  std::unique_ptr<CPagePublisherModule> publisher;
};

}  // namespace vireloft::testing
