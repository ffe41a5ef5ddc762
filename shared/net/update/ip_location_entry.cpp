/*
 * Builds the cache entry for the IP-location data; a null or empty URL, or one that Set refuses,
 * gives null before the log, the content check or the plain-http notice is reached.
 */
#include "shared/net/update/ip_location_entry.h"

#include <strings.h>

#include "shared/base/log/log_codes.h"
#include "shared/core/log/log_file.h"
#include "shared/net/iplocate/ip_locator.h"

namespace vireloft {

std::unique_ptr<CHTTPFileCacheEntry> MakeIpLocationEntry(const char* url, CLogFile* log,
                                                         CLogFile* configLog) {
  auto entry = std::make_unique<CHTTPFileCacheEntry>();
  if (url == nullptr || *url == '\0' ||
      entry->Set(nullptr, kIpLocationLocalPath, kIpLocationDownloadPath, url, kIpLocationInterval, 0, 0) != 0)
    return nullptr;
  entry->SetLog(log);
  // Only the parser's result counts: 0 lets the body be installed, another value refuses it with
  // why as the reason.
  entry->SetContentCheck([](const char* data, size_t length, std::string* why) {
    return ParseIpLocationData(data, length, nullptr, nullptr, why) == 0;
  });
  if (entry->UsesPlainHttp() && configLog != nullptr)
    configLog->LogF(kLogConfig, kLogGeneral,
                    "IP location data comes from %s over plain http: it is fetched unauthenticated.", url);
  return entry;
}

}  // namespace vireloft
