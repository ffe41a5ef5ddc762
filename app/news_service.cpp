#include "app/news_service.h"

#include "shared/base/log/log_codes.h"
#include "shared/base/version.h"
#include "shared/platform/threads/sync.h"
#include "shared/service/log/log_file.h"

namespace vireloft {

namespace {

constexpr int kControlPort = 10000;
constexpr uint32_t kIdleTurnSleepMs = 50;

}  // namespace

CNewsService::CNewsService()
    : CServiceApp(kControlPort, "Quorvant", "https://www.quorvant.example/", kProductName,
                  "Publishes RSS news feeds as web pages on an intranet or Internet site.", kProductVersion,
                  nullptr) {}

int CNewsService::Configure(CConfigFile* /*configuration*/, CXmlNode* /*descriptor*/,
                            const char* /*sectionUid*/) {
  if (log != nullptr) log->LogF(kLogConfig, kLogVerbose, "Initializing %s...", DisplayName());
  return 1;
}

int CNewsService::RunLoop() {
  if (log != nullptr) log->Log(kLogMessage, kLogGeneral, "Starting...");
  if (log != nullptr) {
    log->Log(kLogMessage, kLogGeneral, "Starting processing");
    log->Flush(1);
  }
  while (Tick() != 0) {
    // No feed or publishing work yet: every turn is an idle one.
    const int work = 0;
    SleepMs(kIdleTurnSleepMs);
    PollMultiplexer(work);
  }
  if (log != nullptr) log->Log(kLogMessage, kLogGeneral, "Terminating");
  return 0;
}

}  // namespace vireloft
