#pragma once

#include <string>

#include "shared/base/version.h"
#include "shared/net/http/http_job.h"

namespace vireloft {

// The User-Agent of the service's own requests (feeds, hubs, OPML lists):
// the product's name and the version the binary reports.
inline std::string ProductUserAgent() { return std::string(kProductName) + "/" + kProductVersion; }

inline void SetProductUserAgent(CHttpJob& job) { job.SetHeader("User-Agent", ProductUserAgent().c_str()); }

}  // namespace vireloft
