#include "app/pages/publishing_engine.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "app/feeds/feeds_module.h"
#include "app/pages/page_preview.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/version.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/mail/store/email_store.h"
#include "shared/net/ftp/ftp_client_multiplexer.h"
#include "shared/net/resolve/host_names.h"
#include "shared/platform/process/memory.h"
#include "shared/platform/time/clock.h"
#include "shared/service/app/application.h"

namespace vireloft {
namespace {

constexpr char kSection[] = "pages";

}  // namespace

CPublishingEngine::CPublishingEngine(CServiceComponent* module)
    : CPageTemplates(module), ftpPool_(std::make_unique<CFtpClientMultiplexer>(kDefaultFtpConnections)) {
  ftpPool_->name.Set(kFtpPoolName);
  senderName.Set(kProductName);
}

CPublishingEngine::~CPublishingEngine() {
  Clear();
  ftpPool_.reset();
}

CLogFile* CPublishingEngine::Log() const { return owner != nullptr ? owner->log.get() : nullptr; }

void CPublishingEngine::Clear() {
  currentPage = nullptr;
  DeletePages();
}

bool CPublishingEngine::Configure(CXmlNode* descriptor, CConfigFile* configuration) {
  CLogFile* log = Log();
  if (log != nullptr) log->Configure(configuration, descriptor, kSection);
  // A preview copies the templates and the host name: neither may change
  // while it does.
  CSingleLock guard(&previewLock);
  guard.Lock();
  char* host = nullptr;
  if (GetLocalHostName(&host) == 0 && host != nullptr) hostName.Set(host);
  std::free(host);
  Clear();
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
  if (connections < 1) connections = 1;
  ftpPool_->SetConnectionCount(connections);
  ftpPool_->AdjustConnections();

  int configured = 0;
  for (int i = 0;; ++i) {
    auto page = std::make_unique<CPage>(*this);
    if (page->Configure(i, configuration, descriptor, kSection, log) == 0) break;
    ++configured;
    if (page->enabled != 0) {
      page->generatingHost.Set(hostName.c_str());
      pages.push_back(std::move(page));
    }
  }
  if (configured == 0 && log != nullptr)
    log->LogF(kLogConfig, kLogGeneral,
              "No pages are configured and enabled, nothing will be written out. Create or enable at least "
              "one page to correct this.");
  feedCursor = nullptr;
  pageIndex = 0;
  currentPage = nullptr;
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
  if (job == nullptr) return;
  CQueuedJob* holder = job;
  ftpPool_->queue.AddTake(&holder, false);
  ++ftpPending;
}

int CPublishingEngine::Step() {
  CLogFile* log = Log();
  int result = 0;
  // A cursor into a feed table that was rebuilt since would dangle.
  if (feedsModule != nullptr && feedCursor != nullptr && feedGeneration_ != feedsModule->configurationCount)
    feedCursor = nullptr;
  if (feedCursor == nullptr && feedsModule != nullptr) {
    feedCursor = feedsModule->FirstFeed();
    feedGeneration_ = feedsModule->configurationCount;
  }
  if (currentPage == nullptr) {
    const int64_t now = platform::WallClockNow();
    while (pageIndex < int(pages.size())) {
      CPageBase* page = pages[size_t(pageIndex)].get();
      if (page->IsDue(now, feedCursor) != 0) {
        currentPage = static_cast<CPage*>(page);
        break;
      }
      ++pageIndex;
    }
    if (currentPage == nullptr) {
      feedCursor = nullptr;
      pageIndex = 0;
      ReportFtpResults();
      return 0;
    }
  }

  SkipDisabledFeeds();
  if (feedCursor != nullptr) {
    while (feedCursor != nullptr) {
      const int taken = currentPage->AddFeedStories(feedCursor, log);
      feedCursor = static_cast<CFeed*>(feedCursor->Next());
      SkipDisabledFeeds();
      if (taken != 0) break;
    }
    if (feedCursor != nullptr) {
      ReportFtpResults();
      return 1;
    }
  }

  CPage* page = currentPage;
  if (page->Publish(log) != 0) {
    if (page->email != 0 && page->emailDue != 0)
      page->CreateEmail(log, queueStore, senderName.c_str(), senderAddress.c_str());
    if (page->ftp != 0 || page->xmlToFtp != 0) {
      if (CFtpJob* job = page->CreateFtpJob(log)) {
        if (log != nullptr) {
          const bool detail = log->level >= 5 && (log->typeMask & 8) != 0;
          if (detail) {
            log->LogF(kLogMessage, kLogDebug,
                      job->passive != 0
                          ? "Transferring page '%s' (%s) via FTP to server %s:%ld for user %s (PASSIVE FTP)"
                          : "Transferring page '%s' (%s) via FTP to server %s:%ld for user %s",
                      page->GetName(), page->ftpFileName.c_str(), job->host.c_str(), long(job->port),
                      job->user.c_str());
          } else {
            log->LogF(kLogMessage, log->level >= 4 && (log->typeMask & 8) != 0 ? kLogFull : kLogVerbose,
                      "Transferring page '%s' via FTP to server %s:%ld", page->GetName(), job->host.c_str(),
                      long(job->port));
          }
        }
        job->name.Set(page->GetName());
        QueueFtpUpload(job);
      }
    }
  }
  page->MarkPublished();
  // The publish's feeds were parsed and its stream built and emptied in
  // this pass: give the pages they freed back.
  platform::ReleaseFreeMemory();
  ++pageIndex;
  currentPage = nullptr;
  result = 1;
  ReportFtpResults();
  return result;
}

void CPublishingEngine::ReportFtpResults() {
  if (ftpPending <= 0 || ftpPool_->queue.FinishedCount() == 0) return;
  CLogFile* log = Log();
  for (CQueuedJob* queued = ftpPool_->queue.finished.head; queued != nullptr; queued = queued->next) {
    auto* job = static_cast<CFtpJob*>(queued);
    for (int i = 0; i < job->OperationCount(); ++i) {
      CFtpOperation* operation = job->Operation(i);
      if (operation == nullptr || log == nullptr) continue;
      if (operation->resultCode == 0) {
        log->LogF(kLogMessage, kLogVerbose, "Page '%s' transferred via FTP to server %s:%ld",
                  job->name.c_str(), job->host.c_str(), long(job->port));
      } else {
        log->LogF(kLogError, kLogVerbose, "Page '%s' FTP transfer to file '%s' on server %s:%ld failed: %s",
                  job->name.c_str(), operation->remotePath.c_str(), job->host.c_str(), long(job->port),
                  operation->resultText.c_str());
      }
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

int CPagePublisherModule::HandleCommand(const char* command, int flag, CHttpRequest* request,
                                        CSendBuffer* reply) {
  const int result = CPublisherModule::HandleCommand(command, flag, request, reply);
  if (result != kServiceMethodNotFound || command == nullptr) return result;
  if (strcasecmp(command, "GetHTMLPagePreview") == 0) {
    StartHtmlPreview(this, request, reply);
    return kServiceSuccess;
  }
  if (strcasecmp(command, "GetXMLPagePreview") == 0) {
    StartXmlPreview(this, request, reply);
    return kServiceSuccess;
  }
  return kServiceMethodNotFound;
}

long CPagePublisherModule::MemoryUsage(CStrBuf& detail) {
  return CPublisherModule::MemoryUsage(detail) + 116;
}

}  // namespace vireloft
