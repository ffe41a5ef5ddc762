#include "app/news_service.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/feeds/feeds_module.h"
#include "app/pages/page.h"
#include "app/pages/publishing_engine.h"
#include "app/stories/seen_url_cache.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/version.h"
#include "shared/core/config/config_file.h"
#include "shared/core/config/config_keys.h"
#include "shared/core/log/log_file.h"
#include "shared/mail/queue/queued_email.h"
#include "shared/mail/smtp/smtp_relay.h"
#include "shared/mail/spool/spool_file.h"
#include "shared/net/ftp/ftp_client_multiplexer.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/platform/threads/sync.h"
#include "shared/platform/threads/thread_checker.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

namespace {

constexpr int kControlPort = 10000;
constexpr int kDataFolderMode = 0700;
constexpr char kTrashFolder[] = "./trash";

}  // namespace

CNewsService::CNewsService()
    : CServiceApp(kControlPort, "Quorvant", "https://www.quorvant.example/", kProductName,
                  "Publishes RSS news feeds as web pages on an intranet or Internet site.", kProductVersion,
                  nullptr) {}

CNewsService::~CNewsService() {
  // The relay points at the stores, which go with this object: the
  // components go first, last registered first.
  feedsModule = nullptr;
  pagePublisher = nullptr;
  engine = nullptr;
  relay = nullptr;
  CApplication::Shutdown();
}

int CNewsService::Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* /*sectionUid*/) {
  // A reconfiguration replaces feeds and pages: their saves go first.
  seenSaves.Flush();
  if (log != nullptr) log->LogF(kLogConfig, kLogVerbose, "Initializing %s...", DisplayName());
  if (configuration != nullptr) {
    configuration->GetString(descriptor, kEmailFromAddressSetting, senderAddress, nullptr, -1, -1);
    configuration->GetString(descriptor, kEmailFromNameSetting, senderName, nullptr, -1, -1);
    configuration->GetInt(descriptor, kServiceStartPauseSetting, startPause, nullptr, -1, -1);
  }
  // The sender of the page mails follows every reconfiguration.
  WireEngine();
  publisherIdle = 1;
  return 1;
}

int CNewsService::CreateComponents() {
  auto* feeds = new CFeedsModule();
  feeds->CreatePool();
  AddServiceComponent(feeds);
  feedsModule = feeds;
  auto* publisher = new CPagePublisherModule();
  AddServiceComponent(publisher);
  pagePublisher = publisher;
  engine = publisher->Engine();
  if (!IsFolder("data")) CreateFolderPath("data", kDataFolderMode);
  auto* smtpRelay = new CSmtpRelay(nullptr);
  AddServiceComponent(smtpRelay);
  relay = smtpRelay;
  SetupStores();
  return 0;
}

void CNewsService::SetupStores() {
  struct StoreName {
    CEmailStore* store;
    const char* folder;
    const char* displayName;
  };
  const StoreName stores[] = {{&queueStore, "./emailqueue", "Queue store"},
                              {&errorStore, "./emailerror", "Error store"},
                              {&retryStore, "./emailretry", "Retry store"},
                              {&outStore, "./emailout", "Out store"},
                              {&sentStore, "./emailsent", "Sent store"}};
  for (const StoreName& entry : stores) {
    entry.store->Setup(entry.displayName, entry.folder, 0);
    entry.store->Items().SetTrashFolder(kTrashFolder);
  }
  if (relay != nullptr)
    relay->SetStores(&queueStore, &outStore, &retryStore, &errorStore, &sentStore, nullptr);
}

int CNewsService::RemoveUnqueuedEmails() {
  if (!IsFolder(kEmailProcessFolder)) return 0;
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kEmailProcessFolder, error)) {
    std::error_code itemError;
    if (entry.is_regular_file(itemError)) names.push_back(entry.path().filename().string());
  }
  // Opening the store removes the temporary files of writes that never
  // finished.
  CEmailStore process("Email process", 0);
  process.Setup("Email process", kEmailProcessFolder, 0);
  process.Items().Rescan();
  int removed = 0;
  for (const std::string& name : names) {
    const std::string path = std::string(kEmailProcessFolder) + "/" + name;
    if (IsSpoolTempName(name.c_str())) {
      if (log != nullptr && !PathExists(path.c_str()))
        log->LogF(kLogWarning, kLogCritical, "The unfinished e-mail '%s' an earlier run left is removed",
                  path.c_str());
      continue;
    }
    // A page records a mail as delivered only once it is in the queue: the
    // page mails this one again, so queueing it too would send it twice.
    const bool gone = DeleteFileIfExists(path.c_str());
    removed += gone ? 1 : 0;
    if (log != nullptr)
      log->LogF(
          gone ? kLogWarning : kLogError, kLogCritical, "The e-mail '%s' an earlier run did not queue %s",
          path.c_str(),
          gone ? "is removed: its page, which holds no record of it, mails it again" : "cannot be removed");
  }
  return removed;
}

void CNewsService::StartComponents() {
  CServiceApp::StartComponents();
  if (!componentsStarted) {
    // No upload runs yet: every copy left in the upload folder is stale.
    RemoveStaleFtpCopies();
    RemoveUnqueuedEmails();
    componentsStarted = true;
  }
  AddSocketObject(relay);
  if (engine != nullptr) AddSocketObject(engine->FtpPool());
  if (feedsModule != nullptr) {
    AddSocketObject(feedsModule->Pool());
    if (feedsModule->UpdateSubscriber() != nullptr) {
      AddSocketObject(feedsModule->UpdateSubscriber());
      AddSocketObject(feedsModule->UpdateServer());
    }
  }
  publisherIdle = 1;
  if (feedsModule != nullptr) {
    feedsModule->publisherIdle = &publisherIdle;
    firstBatch = feedsModule->StartDueDownloads() ? 1 : 0;
  }
}

void CNewsService::WireEngine() {
  if (engine == nullptr) return;
  engine->feedsModule = feedsModule;
  engine->intakeStepMicros = kIntakeStepMicros;
  engine->touchesApart = true;
  engine->queueStore = &queueStore;
  engine->SetEmailSender(senderName.length > 0 ? senderName.c_str() : nullptr, senderAddress.c_str());
}

int CNewsService::PublishStep() { return engine != nullptr ? engine->Step() : 0; }

bool CNewsService::OutStoreHasItems() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  std::unique_ptr<CQueuedEmail> first(outStore.FirstQueued());
  return first != nullptr;
}

void CNewsService::ClockStepped(int64_t step) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  const int64_t now = platform::WallClockNow();
  if (log != nullptr)
    log->LogF(kLogWarning, kLogGeneral,
              "The system clock stepped %s by %ld seconds; due times computed again",
              step > 0 ? "forward" : "back", long(step > 0 ? step : -step));
  if (feedsModule != nullptr) feedsModule->ClockStepped(now, step);
  if (engine != nullptr) engine->ClockStepped(now, step);
  lastDueCheck = 0;
}

int CNewsService::Turn() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (const int64_t step = clockWatch.Look(); step != 0) ClockStepped(step);
  // Finished feed bodies are taken in first. Each page waits for the
  // downloads of its own feeds (in the engine), so one slow feed holds back
  // no other page.
  if (feedsModule != nullptr) feedsModule->PumpDownloads();
  const int work = PublishStep();
  // A publish waiting for its files or its feeds has nothing to do until
  // the writer or a download wakes the loop.
  const bool waiting = engine != nullptr && engine->Waiting();
  publisherIdle = work == 0 && !waiting ? 1 : 0;
  // Downloads just queued get their connections in this turn's pump, which
  // then does not wait: those the start queued in the first turn.
  const bool started = StartDueFeeds() || std::exchange(firstBatch, 0) != 0;
  // The pump's wait paces the loop: it ends as soon as a socket or the
  // wake-up is ready. Control-server traffic counts as work.
  PollMultiplexer((work != 0 && !waiting) || serverPumpResult != 0 || started ? 1 : 0);
  // The seen-story caches refreshed lately, with one sync for all, handed
  // to the batch's writer.
  seenSaves.StartDue();
  return work;
}

bool CNewsService::StartDueFeeds() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  // The idle round starts downloads too, but socket traffic keeps resetting
  // its count; a due feed must not wait for quiet.
  if (feedsModule == nullptr || publisherIdle == 0) return false;
  const int64_t now = platform::WallClockNow();
  if (now == lastDueCheck) return false;
  lastDueCheck = now;
  return feedsModule->NextDueTime() <= now && feedsModule->StartDueDownloads();
}

int CNewsService::IdleWaitLimitMs() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (feedsModule == nullptr) return -1;
  const int64_t due = feedsModule->NextDueTime();
  const int64_t now = platform::WallClockNow();
  // Due already: the check of this second ran, or the publisher is busy.
  if (due <= now || due == CFeedSchedule::kNotDue) return -1;
  const int64_t wait = (due - now) * 1000 - platform::MillisecondsIntoWallSecond();
  return int(std::min<int64_t>(wait, std::numeric_limits<int>::max()));
}

int CNewsService::RunLoop() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (log != nullptr) log->Log(kLogMessage, kLogGeneral, "Starting...");
  WireEngine();
  if (startPause > 0) {
    if (log != nullptr) {
      log->LogF(kLogMessage, kLogDebug, "Pausing for %d seconds", startPause);
      log->Flush(1);
    }
    const int64_t until = platform::WallClockNow() + startPause;
    while (platform::WallClockNow() < until && Tick() != 0) PollMultiplexer(0);
  }
  if (log != nullptr) {
    log->Log(kLogMessage, kLogGeneral, "Starting processing");
    log->Flush(1);
  }
  {
    CSeenUrlSaveBatch::Scope batched(&seenSaves);
    while (Tick() != 0) Turn();
    seenSaves.Flush();
  }
  if (log != nullptr) log->Log(kLogMessage, kLogGeneral, "Terminating");
  return 0;
}

const char* CNewsService::GeneratedConfigComments() const {
  // The README's worked example: two feeds and one page, written to a
  // folder, uploaded by FTP and mailed. tests/app/readme_example.py holds
  // the two equal.
  return "//\r\n"
         "// A first page: take out the \"; \" before the lines below, put in your own feeds, FTP server,\r\n"
         "// mail server and addresses, and save the file; the service reads it again within two minutes.\r\n"
         "; [Feeds]\r\n"
         "; Feed0Name=Debian news\r\n"
         "; Feed0URL=https://www.debian.org/News/news\r\n"
         "; Feed1Name=LWN headlines\r\n"
         "; Feed1URL=https://lwn.net/headlines/rss\r\n"
         ";\r\n"
         "; [Pages]\r\n"
         "; Page0Name=News of the day\r\n"
         "; Page0Page=www/news.html\r\n"
         "; Page0DaysOld=0\r\n"
         "; Page0FTP=Yes\r\n"
         "; Page0FTPHost=ftp.example.org\r\n"
         "; Page0FTPUser=news\r\n"
         "; Page0FTPPass=change-me\r\n"
         "; Page0FTPFileName=news.html\r\n"
         "; Page0EnableEmail=Yes\r\n"
         "; Page0EmailList=J\xC3\xBCrgen M\xC3\xBCller <juergen@example.org>,ann@example.org\r\n"
         ";\r\n"
         "; [Administrator]\r\n"
         "; EmailFromAddress=news@example.org\r\n"
         "; EmailFromName=Vireloft news\r\n"
         ";\r\n"
         "; [SMTPSender]\r\n"
         "; UseSmartHost=Yes\r\n"
         "; SmartHost=mail.example.org\r\n"
         "; SmartPort=25\r\n";
}

}  // namespace vireloft
