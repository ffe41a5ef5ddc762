#pragma once

#include <memory>

#include "shared/net/update/file_cache_updater.h"

namespace vireloft {

class CLogFile;

// The service's IP-location data: local file, download file and interval.
inline constexpr char kIpLocationLocalPath[] = "data/iplocation.dat";
inline constexpr char kIpLocationDownloadPath[] = "iplocation.dat";
inline constexpr int kIpLocationInterval = 172800;

// The update entry of the IP-location data from url (http or https),
// checked with the locator's own parser before it is installed; it logs to
// log. A plain http URL is noted once in configLog: the data then comes
// unauthenticated. Null for an unusable URL.
std::unique_ptr<CHTTPFileCacheEntry> MakeIpLocationEntry(const char* url, CLogFile* log, CLogFile* configLog);

}  // namespace vireloft
