#include "app/pages/publishing_engine.h"

#include <strings.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/feeds/feeds_module.h"
#include "app/feeds/state_file_name.h"
#include "app/pages/page_preview.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/version.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/mail/store/email_store.h"
#include "shared/net/ftp/ftp_client_multiplexer.h"
#include "shared/net/resolve/host_names.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/process/memory.h"
#include "shared/platform/threads/thread_checker.h"
#include "shared/platform/time/clock.h"
#include "shared/service/app/application.h"

namespace vireloft {
namespace {

constexpr char kSection[] = "pages";

// The state files a page's name gave its stem: folder and suffix.
struct PageStateFile {
  const char* folder;
  const char* suffix;
};
constexpr PageStateFile kPageStateFiles[] = {{kPageCacheFolder, ".cache"},
                                             {kPageCacheFolder, ".delivered"},
                                             {kPageCacheFolder, ".published"},
                                             {kLastEmailFolder, ".html"}};

// Gives the heaps' free pages back to the system.
class CMemoryReleaseWork : public CWorkItem {
 public:
  void Run() override { platform::ReleaseFreeMemory(); }
};

}  // namespace

void TakeOverLegacyPageFiles(const std::vector<std::string>& names, CLogFile* log) {
  // Stems of earlier versions -> the stems of the names that had them.
  std::map<std::string, std::set<std::string>> claimed;
  std::set<std::string> stems;
  for (const std::string& name : names) {
    const std::string stem = StateFileStem(name, StemBytes::kStrict);
    claimed[LegacyFileStem(name, StemBytes::kStrict)].insert(stem);
    stems.insert(stem);
  }
  for (const auto& [legacy, owners] : claimed) {
    // A page whose stem it still is keeps it; the others take copies.
    const bool kept = stems.count(legacy) != 0;
    const bool shared = owners.size() - (kept ? 1 : 0) > 1;
    for (const PageStateFile& file : kPageStateFiles) {
      const std::string oldPath = std::string(file.folder) + "/" + legacy + file.suffix;
      if (!platform::LstatExists(oldPath.c_str())) continue;
      bool taken = true;
      for (const std::string& stem : owners) {
        if (stem == legacy) continue;
        const std::string newPath = std::string(file.folder) + "/" + stem + file.suffix;
        // A file of the stem is newer state.
        if (platform::LstatExists(newPath.c_str())) continue;
        const bool done = (!kept && !shared ? platform::MoveFile(oldPath.c_str(), newPath.c_str(), false)
                                            : platform::CopyFile(oldPath.c_str(), newPath.c_str(), false)) &&
                          platform::SyncParentFolder(newPath.c_str());
        if (!done) {
          taken = false;
          if (log != nullptr)
            log->LogF(kLogError, kLogCritical, "Cannot take '%s' over as '%s': %s", oldPath.c_str(),
                      newPath.c_str(), std::strerror(errno));
          continue;
        }
        if (log != nullptr)
          log->LogF(kLogMessage, kLogVerbose,
                    shared ? "'%s' was shared by pages: a copy is now '%s'" : "'%s' is now '%s'",
                    oldPath.c_str(), newPath.c_str());
      }
      // Gone once every page has its own copy.
      if (!kept && taken && DeleteFileIfExists(oldPath.c_str())) platform::SyncParentFolder(oldPath.c_str());
    }
  }
}

CPublishingEngine::CPublishingEngine(CServiceComponent* module)
    : CPageTemplates(module), ftpPool_(std::make_unique<CFtpClientMultiplexer>(kDefaultFtpConnections)) {
  ftpPool_->name.Set(kFtpPoolName);
  // A failed upload goes again on its own; each attempt says why it failed.
  ftpPool_->onRetry = [this](const CFtpJob& job, int64_t pause) {
    CLogFile* log = Log();
    if (log == nullptr) return;
    for (int i = 0; i < job.OperationCount(); ++i) {
      const CFtpOperation* operation = job.Operation(i);
      if (operation == nullptr || operation->resultCode == 0 || operation->resultCode == kFtpReplaced)
        continue;
      log->LogF(kLogError, kLogVerbose,
                "Page '%s' FTP transfer to file '%s' on server %s:%ld failed: %s; tried again in %ld seconds",
                job.name.c_str(), operation->remotePath.c_str(), job.host.c_str(), long(job.port),
                operation->resultText.c_str(), long(pause));
    }
  };
  senderName.Set(kProductName);
}

CPublishingEngine::~CPublishingEngine() {
  Clear();
  ftpPool_.reset();
}

CLogFile* CPublishingEngine::Log() const { return owner != nullptr ? owner->log.get() : nullptr; }

void CPublishingEngine::Clear() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  // A publish left unfinished: the heaps grow in large steps again.
  if (currentPage != nullptr) platform::SetHeapGrowth(platform::HeapGrowth::kLargeSteps);
  currentPage = nullptr;
  phase_ = Phase::kIntake;
  takenFeeds_.clear();
  ForgetParsesAhead();
  mailToPrepare_ = false;
  retries_.clear();
  // The look-ups still made for a page go with it.
  touchPool_.WaitIdle();
  touchPool_.TakeFinished();
  DeletePages();
}

void CPublishingEngine::WaitForMemoryRelease() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  releasePool_.WaitIdle();
  releasePool_.TakeFinished();
}

bool CPublishingEngine::Configure(CXmlNode* descriptor, CConfigFile* configuration) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  CLogFile* log = Log();
  if (log != nullptr) log->Configure(configuration, descriptor, kSection);
  // A preview copies the templates and the host name: neither may change
  // while it does.
  CSingleLock guard(&previewLock);
  guard.Lock();
  char* host = nullptr;
  if (GetLocalHostName(&host) == 0 && host != nullptr) hostName.Set(host);
  std::free(host);
  mailHostName.Empty();
  if (CHostResolver* resolver = TheHostResolver(); resolver != nullptr)
    resolver->GetOwnHostName(mailHostName);
  if (mailHostName.IsEmpty()) mailHostName.Set(GetLocalFullHostName().c_str());
  if (mailHostName.IsEmpty()) mailHostName.Set(hostName.c_str());
  Clear();
  // The files of the names earlier versions gave the pages go to their
  // stems before any page reads them.
  std::vector<std::string> names;
  for (int i = 0;; ++i) {
    CStrBuf text;
    if (configuration->GetString(descriptor, "page:name", text, kSection, i, -1) != 0 || text.length == 0)
      break;
    names.emplace_back(text.c_str(), size_t(text.length));
  }
  TakeOverLegacyPageFiles(names, log);
  LoadDefaults(configuration, descriptor, kSection);
  struct {
    const char* key;
    CTemplate* target;
    const char* name;
  } xmlDefaults[] = {
      {"defaultxmltemplatetitle", &defaultXmlTitle, "defaultxmltemplatetitle"},
      {"defaultxmltemplatedescription", &defaultXmlDescription, "defaulttemplatexmldescription"},
      {"defaulthostcommenttemplate", &defaultHostComment, "defaulthostcommenttemplate"},
      {"defaultxmltemplateheader", &defaultXmlHeader, "defaultxmltemplateheader"},
      {"defaultxmltemplatestory", &defaultXmlStory, "defaultxmltemplatestory"},
      {"defaultxmltemplatefooter", &defaultXmlFooter, "defaultxmltemplatefooter"},
  };
  for (auto& entry : xmlDefaults) {
    CStrBuf text;
    configuration->GetString(descriptor, entry.key, text, kSection, -1, -1);
    ConvertLegacyTags(text);
    entry.target->LoadBuffer(&text, log, entry.name);
  }

  int connections = kDefaultFtpConnections;
  configuration->GetInt(descriptor, "ftpmaxconnections", connections, kSection, -1, -1);
  ftpPool_->SetConnectionCount(connections);
  ftpPool_->AdjustConnections();
  // Uploads waiting for a retry were made with the old settings (server,
  // log-in, file names): the pages publish at once and queue what their
  // records still lack.
  ftpPool_->DropRetryingJobs("Its page was configured again");

  int configured = 0;
  for (int i = 0;; ++i) {
    auto page = std::make_unique<CPage>(*this);
    if (!page->Configure(i, configuration, descriptor, kSection, log)) break;
    ++configured;
    if (page->IsEnabled()) {
      page->SetGeneratingHost(hostName.c_str());
      pages.push_back(std::move(page));
    }
  }
  if (configured == 0 && log != nullptr)
    log->LogF(kLogConfig, kLogGeneral,
              "No pages are configured and enabled, nothing will be written out. Create or enable at least "
              "one page to correct this.");
  feedCursor = nullptr;
  pageIndex = 0;
  if (currentPage != nullptr) platform::SetHeapGrowth(platform::HeapGrowth::kLargeSteps);
  currentPage = nullptr;
  phase_ = Phase::kIntake;
  takenFeeds_.clear();
  ForgetParsesAhead();
  return configured > 0;
}

void CPublishingEngine::SetEmailSender(const char* name, const char* address) {
  if (name != nullptr) {
    senderName.Set(name);
  } else {
    senderName.Set(CApplication::Instance != nullptr ? CApplication::Instance->productName.c_str()
                                                     : kProductName);
  }
  senderAddress.Set(address != nullptr ? address : "");
}

void CPublishingEngine::QueueFtpUpload(CFtpJob* job) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (job == nullptr) return;
  ftpPool_->QueueJob(job);
  ++ftpPending;
}

bool CPublishingEngine::FeedsReadyFor(CPageBase* page, int64_t now) {
  bool running = false;
  static const std::map<uint64_t, CFeed*> kNone;
  const std::map<uint64_t, CFeed*>& busy = feedsModule != nullptr ? feedsModule->Schedule().Busy() : kNone;
  for (auto it = busy.begin(); it != busy.end() && !running; ++it) {
    CFeed* feed = it->second;
    ++feedsModule->Schedule().looks;
    if (!feed->busy || !feed->enabled || !page->TakesFeed(feed->feedName.c_str())) continue;
    running = CFeedsModule::InAttempt(feed);
  }
  if (!running) {
    page->EndFeedWait();
    return true;
  }
  // Downloads that end keep the page waiting for the rest; one that stays
  // in its attempt after the others does not hold it back.
  const int64_t progress = std::max(page->MarkWaitingForFeeds(now), feedsModule->lastDownloadEnd);
  if (now - progress < kSlowFeedWaitSeconds) return false;
  if (CLogFile* log = Log())
    log->LogF(kLogMessage, kLogDebug, "Page '%s': published while feeds it takes are still downloading",
              page->GetName());
  page->EndFeedWait();
  return true;
}

bool CPublishingEngine::AwaitsFirstContent(CPageBase* page) {
  if (feedsModule == nullptr) return false;
  for (const auto& [serial, feed] : feedsModule->Schedule().Busy()) {
    ++feedsModule->Schedule().looks;
    if (feed->contentChange == 0 && feed->enabled && CFeedsModule::InAttempt(feed) &&
        page->TakesFeed(feed->feedName.c_str()))
      return true;
  }
  return false;
}

bool CPublishingEngine::TakesChangedFeed(CPageBase* page) {
  if (feedsModule == nullptr) return false;
  CFeedSchedule& schedule = feedsModule->Schedule();
  for (const CFeedSchedule::Change& change : schedule.ChangesAfter(page->ChangesSeen())) {
    ++schedule.looks;
    const CFeed* feed = change.feed;
    if (feed != nullptr && feed->changeNumber > page->PublishedChange() &&
        page->TakesFeed(feed->feedName.c_str()))
      return true;
    // Neither a later publish nor anything but a new change (a new number)
    // makes this one count for the page.
    page->NoteChangesSeen(change.number);
  }
  return false;
}

bool CPublishingEngine::CachesOnDisk(const std::vector<CSeenUrlCache*>& caches) {
  CSeenUrlSaveBatch* batch = CSeenUrlSaveBatch::Current();
  if (batch == nullptr) return true;
  batch->Poll();
  bool ended = true;
  bool waiting = false;
  for (const CSeenUrlCache* cache : caches) {
    if (cache == nullptr || cache->SaveEnded()) continue;
    ended = false;
    waiting = waiting || cache->SavePending();
  }
  // The writer syncs them and wakes the loop when they are on disk.
  if (waiting) batch->StartWhenIdle();
  return ended;
}

bool CPublishingEngine::HeldSaveWritten(CSeenUrlCache* cache) {
  if (cache == nullptr || cache->NewFileWritten()) return true;
  CSeenUrlSaveBatch* batch = CSeenUrlSaveBatch::Current();
  if (batch == nullptr) return true;
  batch->Poll();
  if (cache->NewFileWritten()) return true;
  // The writer syncs it and wakes the loop.
  if (cache->SavePending()) batch->StartWhenIdle();
  return false;
}

bool CPublishingEngine::RefreshMade(CSeenUrlCache* cache) {
  if (cache == nullptr || !cache->RefreshingInBackground()) return true;
  if (CSeenUrlSaveBatch* batch = CSeenUrlSaveBatch::Current()) batch->Poll();
  return !cache->RefreshingInBackground();
}

void CPublishingEngine::StartWaitingSaves() {
  CSeenUrlSaveBatch* batch = CSeenUrlSaveBatch::Current();
  if (batch != nullptr && batch->Waiting() > 0) batch->StartWhenIdle();
}

bool CPublishingEngine::IntakeStepSpent(int64_t began) const {
  if (intakeStepMicros <= 0) return true;
  return platform::MonotonicTicks() - began >=
         intakeStepMicros * platform::MonotonicTicksPerSecond() / 1000000;
}

void CPublishingEngine::EndPage() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  // The parses after a publish grow the heaps in large steps again.
  platform::SetHeapGrowth(platform::HeapGrowth::kLargeSteps);
  // A feed that changed after the page took it (a body pushed or fetched
  // while the page was published) is shown by the next publish, which its
  // change time, not later than this publish, would not bring about.
  currentPage->NoteChangedAfterTake(
      std::any_of(takenFeeds_.begin(), takenFeeds_.end(),
                  [](const TakenFeed& taken) { return taken.feed->changeNumber != taken.changeNumber; }));
  ++pageIndex;
  currentPage = nullptr;
  phase_ = Phase::kIntake;
  takenFeeds_.clear();
}

bool CPublishingEngine::PickPage() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  const int64_t now = platform::WallClockNow();
  bool held = false;
  while (pageIndex < int(pages.size())) {
    CPageBase* page = pages[size_t(pageIndex)].get();
    // Due by its schedule, by a change of a feed it takes, or to try a
    // failed publish again.
    // A clock set back before the failure does not hold the try back.
    const auto retry = retries_.find(page);
    const bool retryDue =
        retry != retries_.end() && (now >= retry->second.at || now < retry->second.at - retry->second.pause);
    // A mail held for the first download of a feed goes once it ended.
    const bool mailReleased = page->MailAwaitsFeeds() && !AwaitsFirstContent(page);
    if (retryDue || mailReleased || page->ChangedAfterTake() || page->IsDue(now, nullptr) != 0 ||
        TakesChangedFeed(page)) {
      if (FeedsReadyFor(page, now)) {
        currentPage = static_cast<CPage*>(page);
        currentPage->StartPublish(touchesApart ? &touchPool_ : nullptr);
        phase_ = Phase::kIntakeCache;
        takenFeeds_.clear();
        ForgetParsesAhead();
        // The publish's large blocks (its cache's text, the page) go
        // back to the system when freed, until EndPage.
        platform::SetHeapGrowth(platform::HeapGrowth::kSmallSteps);
        // Its seen cache is refreshed apart, then the page will
        // wait for its feeds' seen caches: they are written while it
        // takes their stories in.
        currentPage->BeginIntake();
        StartWaitingSaves();
        return true;
      }
      // Due, but waits for its feeds' downloads: the pages after it go on.
      held = true;
    }
    ++pageIndex;
  }
  feedCursor = nullptr;
  pageIndex = 0;
  waiting_ = held;
  // The heaps of a large installation take tens of milliseconds to trim:
  // done on a thread of their own, one trim at a time, so that the loop
  // answers meanwhile. One still running when the next is due holds it.
  releasePool_.TakeFinished();
  if (memoryToRelease_ && releasePool_.Outstanding() == 0) {
    memoryToRelease_ = false;
    std::unique_ptr<CWorkItem> release = std::make_unique<CMemoryReleaseWork>();
    if (!releasePool_.Submit(release)) release->Run();
  }
  // And while the rest of its feeds come, for a page held for them.
  if (held) StartWaitingSaves();
  return false;
}

int CPublishingEngine::Step() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  waiting_ = false;
  // A cursor into a feed table that was rebuilt since would dangle.
  if (feedsModule != nullptr && feedGeneration_ != feedsModule->configurationCount) {
    feedCursor = nullptr;
    takenFeeds_.clear();
    ForgetParsesAhead();
    feedGeneration_ = feedsModule->configurationCount;
  }
  if (feedCursor == nullptr && feedsModule != nullptr &&
      (phase_ == Phase::kIntakeCache || phase_ == Phase::kIntake))
    feedCursor = feedsModule->FirstFeed();
  if (currentPage == nullptr && !PickPage()) {
    ReportFtpResults();
    return 0;
  }
  // Each phase answers the one to go on with in this step, kWait when the
  // page waits for the writer, or kNextStep when the step's share is spent.
  for (;;) {
    Phase next = Phase::kWait;
    switch (phase_) {
      case Phase::kIntakeCache:
        next = DoIntakeCache();
        break;
      case Phase::kIntake:
        next = DoIntake();
        break;
      case Phase::kFeedCaches:
        next = DoFeedCaches();
        break;
      case Phase::kHeldMarks:
        next = DoHeldMarks();
        break;
      case Phase::kPageMarks:
        next = DoPageMarks();
        break;
      case Phase::kDone:
      case Phase::kWait:
      case Phase::kNextStep:
        assert(!"not a phase a page stands in");
        break;
    }
    if (next == Phase::kWait) {
      waiting_ = true;
      break;
    }
    if (next == Phase::kNextStep) break;
    if (next == Phase::kDone) {
      EndPage();
      break;
    }
    phase_ = next;
  }
  ReportFtpResults();
  return 1;
}

CPublishingEngine::Phase CPublishingEngine::DoIntakeCache() {
  return RefreshMade(currentPage->SeenCache()) ? Phase::kIntake : Phase::kWait;
}

CPublishingEngine::Phase CPublishingEngine::DoIntake() {
  SkipDisabledFeeds();
  if (feedCursor == nullptr) return Phase::kFeedCaches;
  CLogFile* log = Log();
  const int64_t began = intakeStepMicros > 0 ? platform::MonotonicTicks() : 0;
  ParseCachesAhead();
  while (feedCursor != nullptr) {
    CFeed* feed = feedCursor;
    if (!parsesAhead_.empty() && parsesAhead_.front() == feed) {
      // Its cache is read and parsed away; taken in once that is attached.
      if (feed->bodyWork != 0) return Phase::kWait;
      parsesAhead_.pop_front();
      ParseCachesAhead();
    }
    const int taken = currentPage->AddFeedStories(feed, log);
    // Noted after the parse, which may change the feed's content.
    if (currentPage->TakesFeed(feed->feedName.c_str())) takenFeeds_.push_back({feed, feed->changeNumber});
    feedCursor = static_cast<CFeed*>(feed->Next());
    SkipDisabledFeeds();
    if (taken != 0 && IntakeStepSpent(began)) break;
  }
  return feedCursor != nullptr ? Phase::kNextStep : Phase::kFeedCaches;
}

void CPublishingEngine::ParseCachesAhead() {
  if (feedsModule == nullptr || parseWalkEnded_) return;
  // Enough to keep every body worker busy while the loop takes stories in.
  const size_t window = size_t(std::max(8, 4 * feedsModule->BodyThreads()));
  if (parseCursor_ == nullptr) parseCursor_ = feedCursor;
  while (parseCursor_ != nullptr && parsesAhead_.size() < window) {
    CFeed* feed = parseCursor_;
    parseCursor_ = static_cast<CFeed*>(feed->Next());
    if (feed->WantsCacheParse() && currentPage->TakesFeed(feed->feedName.c_str()) &&
        feedsModule->ParseCacheAway(feed))
      parsesAhead_.push_back(feed);
  }
  parseWalkEnded_ = parseCursor_ == nullptr;
}

void CPublishingEngine::ForgetParsesAhead() {
  // Work already handed off is attached to its feeds all the same.
  parsesAhead_.clear();
  parseCursor_ = nullptr;
  parseWalkEnded_ = false;
}

CPublishingEngine::Phase CPublishingEngine::DoFeedCaches() {
  CPage* page = currentPage;
  if (!page->TouchesMade()) return Phase::kWait;
  // The first-seen times of the stories shown are on disk before the
  // page and its mail are: a restart dates them as this page did.
  std::vector<CSeenUrlCache*> caches;
  caches.reserve(takenFeeds_.size());
  for (const TakenFeed& taken : takenFeeds_) caches.push_back(taken.feed->seenCache.get());
  if (!CachesOnDisk(caches)) return Phase::kWait;
  // Their entries are in their files now: idle caches go until next used.
  for (const TakenFeed& taken : takenFeeds_) taken.feed->ReleaseIdleSeenCache();
  WritePageFiles(page, Log());
  return Phase::kHeldMarks;
}

CPublishingEngine::Phase CPublishingEngine::DoHeldMarks() {
  CPage* page = currentPage;
  CLogFile* log = Log();
  // The marks the mail sets are on disk beside the cache before the mail
  // is queued: they are put in place right after it. The mail is made
  // once the writer has them (their text is made on the refresh thread).
  CSeenUrlCache* cache = page->SeenCache();
  if (mailToPrepare_) {
    if (!RefreshMade(cache)) return Phase::kWait;
    mailToPrepare_ = false;
    // The marks go to the writer first.
    HeldSaveWritten(cache);
    page->PrepareEmail(log, queueStore, senderName.c_str(), senderAddress.c_str());
  }
  if (!HeldSaveWritten(cache)) return Phase::kWait;
  SendPage(page, log);
  return Phase::kPageMarks;
}

CPublishingEngine::Phase CPublishingEngine::DoPageMarks() {
  // The page's marks (which stories were shown and mailed) are on disk
  // before the publish is done and the next page builds on them.
  if (!CachesOnDisk({currentPage->SeenCache()})) return Phase::kWait;
  // The publish's feeds were parsed, its stream built and emptied and its
  // cache's text written: the pages they freed go back to the system once
  // no page is left to publish in this round (the next takes them up
  // again), on a thread of their own (the heap of many feeds takes tens of
  // milliseconds to trim).
  memoryToRelease_ = true;
  return Phase::kDone;
}

void CPublishingEngine::WritePageFiles(CPage* page, CLogFile* log) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  page->HoldMailForFeeds(page->EmailOn() && AwaitsFirstContent(page));
  pagePublished_ = page->Publish(log) != 0;
  // The mail is made while its marks are written.
  mailToPrepare_ = pagePublished_ && page->HoldMarks();
}

void CPublishingEngine::SendPage(CPage* page, CLogFile* log) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (pagePublished_) {
    if (page->EmailOn() && page->EmailDue())
      page->CreateEmail(log, queueStore, senderName.c_str(), senderAddress.c_str());
    if (page->UploadsOn()) {
      PendingUpload pending;
      pending.recordsPath = page->DeliveryRecordsPath();
      if (CFtpJob* job = page->CreateFtpJob(log, &pending.operations)) {
        if (log != nullptr) {
          const bool detail = log->level >= 5 && (log->typeMask & 8) != 0;
          if (detail) {
            log->LogF(kLogMessage, kLogDebug,
                      job->passive != 0
                          ? "Transferring page '%s' (%s) via FTP to server %s:%ld for user %s (PASSIVE FTP)"
                          : "Transferring page '%s' (%s) via FTP to server %s:%ld for user %s",
                      page->GetName(), page->FtpFileName(), job->host.c_str(), long(job->port),
                      job->user.c_str());
          } else {
            log->LogF(kLogMessage, log->level >= 4 && (log->typeMask & 8) != 0 ? kLogFull : kLogVerbose,
                      "Transferring page '%s' via FTP to server %s:%ld", page->GetName(), job->host.c_str(),
                      long(job->port));
          }
        }
        job->name.Set(page->GetName());
        // Recorded when the pool reports the upload done, not before: a
        // stop in between uploads it again at the next start.
        uploads_[job] = std::move(pending);
        QueueFtpUpload(job);
      }
    }
  }
  NoteOutcome(page, log);
  page->MarkPublished();
}

void CPublishingEngine::NoteOutcome(CPage* page, CLogFile* log) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (!pagePublished_ || !page->DeliveryFailed()) {
    if (retries_.erase(page) != 0 && log != nullptr)
      log->LogF(kLogMessage, kLogVerbose, "Page '%s': publish completed after a failed one", page->GetName());
    return;
  }
  Retry& retry = retries_[page];
  retry.pause =
      retry.pause == 0 ? kPublishRetryFirstSeconds : std::min(retry.pause * 2, kPublishRetryLastSeconds);
  retry.at = platform::WallClockNow() + retry.pause;
  if (log != nullptr)
    log->LogF(kLogMessage, kLogGeneral, "Page '%s': publish tried again in %ld seconds", page->GetName(),
              long(retry.pause));
}

int64_t CPublishingEngine::RetryTime(const CPageBase* page) const {
  const auto retry = retries_.find(page);
  return retry != retries_.end() ? retry->second.at : 0;
}

bool CPublishingEngine::UploadInFlight(const std::string& recordsPath, const std::string& destination,
                                       uint64_t digest) const {
  for (const auto& [job, pending] : uploads_) {
    // One that failed and waits for its retry is taken over by a new one,
    // made with the page's settings as they are now; one that ended (not
    // yet reported) uploads nothing more.
    if (pending.recordsPath != recordsPath || job->status == kJobRetrying || job->status == kJobFinished)
      continue;
    for (const auto& operation : pending.operations)
      if (operation.first == destination && operation.second == digest) return true;
  }
  return false;
}

void CPublishingEngine::ReportFtpResults() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (ftpPending <= 0 || ftpPool_->queue.FinishedCount() == 0) return;
  CLogFile* log = Log();
  for (CQueuedJob* queued = ftpPool_->queue.finished.head; queued != nullptr; queued = queued->next) {
    auto* job = static_cast<CFtpJob*>(queued);
    const auto pending = uploads_.find(queued);
    std::vector<std::pair<std::string, uint64_t>> done;
    for (int i = 0; i < job->OperationCount(); ++i) {
      CFtpOperation* operation = job->Operation(i);
      if (operation == nullptr) continue;
      if (operation->resultCode == 0 && pending != uploads_.end() &&
          size_t(i) < pending->second.operations.size())
        done.push_back(pending->second.operations[size_t(i)]);
      if (log == nullptr) continue;
      if (operation->resultCode == kFtpReplaced) {
        log->LogF(kLogMessage, kLogVerbose, "Page '%s': upload to file '%s' on server %s:%ld dropped: %s",
                  job->name.c_str(), operation->remotePath.c_str(), job->host.c_str(), long(job->port),
                  operation->resultText.c_str());
      } else if (operation->resultCode == 0) {
        if (operation->replacedByDelete != 0)
          log->LogF(kLogMessage, kLogGeneral,
                    "Page '%s': server %s:%ld would not rename over file '%s'; it was deleted and replaced",
                    job->name.c_str(), job->host.c_str(), long(job->port), operation->remotePath.c_str());
        log->LogF(kLogMessage, kLogVerbose, "Page '%s' transferred via FTP to file '%s' on server %s:%ld",
                  job->name.c_str(), operation->remotePath.c_str(), job->host.c_str(), long(job->port));
      } else {
        log->LogF(kLogError, kLogVerbose, "Page '%s' FTP transfer to file '%s' on server %s:%ld failed: %s",
                  job->name.c_str(), operation->remotePath.c_str(), job->host.c_str(), long(job->port),
                  operation->resultText.c_str());
      }
    }
    // Confirmed uploads are recorded; a failed one (given up, or taken
    // over by a newer one) differs from its record and goes again with the
    // next publish.
    if (pending != uploads_.end()) {
      if (!done.empty() && !DeliveryRecords::Record(pending->second.recordsPath, done) && log != nullptr)
        log->LogF(kLogError, kLogCritical, "Page '%s': cannot record its upload in '%s': %s",
                  job->name.c_str(), pending->second.recordsPath.c_str(), std::strerror(errno));
      uploads_.erase(pending);
    }
    --ftpPending;
  }
  ftpPool_->ClearFinishedJobs();
}

// --- CPagePublisherModule ---

CPagePublisherModule::CPagePublisherModule() : CPublisherModule("Page Publisher", kSection) {
  engine = std::make_unique<CPublishingEngine>(this);
}

CPagePublisherModule::~CPagePublisherModule() { engine.reset(); }

int CPagePublisherModule::Configure(CConfigFile* configuration, CXmlNode* descriptor,
                                    const char* /*sectionUid*/) {
  return Engine()->Configure(descriptor, configuration) ? 1 : 0;
}

std::string CPagePublisherModule::NotStartedReason() const {
  // Configure answers 0 only when no page is set up.
  return "configured nothing: no page is set up. A page needs Page0Name in the section [Pages] of "
         "vireloft.cfg; Page0Page names the file it is written to, and hlp/config-index.html describes every "
         "key";
}

int CPagePublisherModule::HandleCommand(const char* command, int flag, CHttpRequest* request,
                                        CSendBuffer* reply) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  const int result = CPublisherModule::HandleCommand(command, flag, request, reply);
  if (result != kServiceMethodNotFound || command == nullptr) return result;
  if (strcasecmp(command, "GetHTMLPagePreview") == 0) {
    return StartHtmlPreview(this, request, reply);
  }
  if (strcasecmp(command, "GetXMLPagePreview") == 0) {
    return StartXmlPreview(this, request, reply);
  }
  return kServiceMethodNotFound;
}

long CPagePublisherModule::MemoryUsage(CStrBuf& detail) {
  return CPublisherModule::MemoryUsage(detail) + 116;
}

}  // namespace vireloft
