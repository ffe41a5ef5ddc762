/*
 * Logs a feed's turn between answering and failing, and its permanent moves, rather than each
 * attempt. NoteFeedStatus sorts a finished download by status and hands it to NoteFeedAnswered or
 * NoteFeedFailed, which share the feed's FailingSince as their memory: 0 means no failing run is
 * open. NoteFeedMoved compares with the redirect target stored in the feed instead. All three
 * change the feed before they test the log, so a null log costs the line but not the state.
 */
#include "app/feeds/feed_health.h"

#include <netinet/in.h>

#include <cstring>
#include <ctime>

#include "app/feeds/feed.h"
#include "shared/base/log/log_codes.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/net/http/http_job.h"
#include "shared/net/http/http_response.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/net/socket/socket_errors.h"
#include "shared/service/app/application.h"

namespace vireloft {
namespace {

// "2026-12-17 12:40:01", local time.
std::string LocalTimeText(int64_t when) {
  const time_t at = time_t(when);
  struct tm local {};
  localtime_r(&at, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// What to look at first for a failure of this kind.
std::string WhatToCheck(const CFeed& feed, int httpStatus, const char* what) {
  const std::string setting = FeedUrlSetting(feed);
  // The exact codes come before the ranges: 404 would also pass the test for any status above 0
  // further down and get the vaguer advice.
  if (httpStatus == 404 || httpStatus == 410)
    return "check that the feed's URL (" + setting + ") is still the address its site gives";
  if (httpStatus == 401 || httpStatus == 403)
    return "the server refuses the request: check on the feed's site whether it moved or needs a login";
  if (httpStatus >= 500)
    return "the server reports a fault of its own: check the feed's site; the download is tried again";
  if (httpStatus > 0) return "check the feed's URL (" + setting + ") in a browser";
  // Reached only without an HTTP status. The phrase must stay the same as the one
  // ConnectFailureCause builds, or a name failure gets the firewall advice below.
  if (what != nullptr && std::strstr(what, "no address for the name") != nullptr)
    return "check the host name in " + setting + " and this machine's name servers (/etc/resolv.conf)";
  return "check that the server of " + setting + " is up and reachable from this machine (firewall, proxy)";
}

}  // namespace

// Shows the two largest units and cuts off the rest without rounding: 7500 s gives 7500 / 3600 = 2
// h and 300 / 60 = 5 min, while 90061 s gives "1 d 1 h".
std::string DurationText(int64_t seconds) {
  // The difference of two wall-clock times is negative when the clock was set back in between.
  if (seconds < 0) seconds = 0;
  char text[64];
  if (seconds >= 86400) {
    std::snprintf(text, sizeof text, "%lld d %lld h", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds % 86400 / 3600));
  } else if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld h %lld min", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  } else if (seconds >= 60) {
    std::snprintf(text, sizeof text, "%lld min %lld s", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(seconds));
  }
  return text;
}

std::string FeedUrlSetting(const CFeed& feed) {
  // A feed from an OPML list is named by its outline, so the numbered settings are not searched
  // for it.
  if (feed.OpmlSource().length > 0)
    return std::string("the xmlUrl of its outline in the OPML list ") + feed.OpmlSource().c_str();
  CServiceApp* app = CServiceApp::Instance;
  // Stays -1 when there is no application, configuration or descriptor to search, or no setting
  // matches the URL; the general wording then stands in for the number.
  int index = -1;
  if (app != nullptr && app->configuration != nullptr && app->descriptor.root != nullptr)
    app->configuration->FindNumbered(app->descriptor.root.get(), "feeds:feed:url", feed.url.c_str(), index,
                                     nullptr, 0, -1);
  if (index < 0) return "the feed's URL setting in [Feeds]";
  return "Feed" + std::to_string(index) + "URL in [Feeds]";
}

// Answers only for texts that begin with the 16 characters "Couldn't connect"; a failure later in
// the download has another cause. A bad-host code settles it at once, a general failure needs the
// resolver's word, and other codes leave the cause empty.
std::string ConnectFailureCause(const char* host, int code, const char* text) {
  if (host == nullptr || *host == '\0' || text == nullptr || std::strncmp(text, "Couldn't connect", 16) != 0)
    return std::string();
  if (code == kSocketBadHost) return std::string("no address for the name '") + host + "'";
  if (code != kSocketFailed) return std::string();
  // The resolver keeps its answer: a name it could not find fails there.
  CHostResolver* resolver = TheHostResolver();
  sockaddr_in address{};
  if (resolver == nullptr) return std::string();
  const int rc = resolver->GetHostByName(host, 80, &address, 0);
  // A pending lookup has not failed yet, so it must not be reported as a missing name. The address
  // is not used, just the result code.
  if (rc != kHostResolved && rc != kHostPending) return std::string("no address for the name '") + host + "'";
  return std::string();
}

void NoteFeedAnswered(CFeed& feed, int64_t now, CLogFile* log) {
  const int64_t since = feed.FailingSince();
  if (since == 0) return;
  // Cleared before the log is tested: otherwise a run that ends without a log would stay open, and
  // the next failure would be taken for part of it.
  feed.SetFailingSince(0);
  if (log == nullptr) return;
  log->LogF(kLogMessage, kLogGeneral, "Feed '%s' (%s) answers again after failing for %s (since %s)",
            feed.feedName.c_str(), feed.url.c_str(), DurationText(now - since).c_str(),
            LocalTimeText(since).c_str());
  log->Flush(0);
}

void NoteFeedFailed(CFeed& feed, int64_t now, int httpStatus, const char* what, CLogFile* log) {
  // Later failures of the same run stop here, which keeps the first failure's time for the
  // duration and logs the run once. As 0 means "not failing", now must not be 0.
  if (feed.FailingSince() != 0) return;
  feed.SetFailingSince(now);
  if (log == nullptr) return;
  log->LogF(kLogWarning, kLogGeneral, "Feed '%s' (%s) is failing since %s: %s; %s", feed.feedName.c_str(),
            feed.url.c_str(), LocalTimeText(now).c_str(), what != nullptr ? what : "",
            WhatToCheck(feed, httpStatus, what).c_str());
  log->Flush(0);
}

void NoteFeedStatus(CFeed& feed, int64_t now, CLogFile* log) {
  if (feed.status == 200 || feed.status == 204 || feed.status == 304) {
    NoteFeedAnswered(feed, now, log);
    return;
  }
  CStrBuf what;
  if (feed.status > 0) {
    what.Set("HTTP ");
    GetHttpStatusText(feed.status, what, true);
  } else {
    // A status of 0 or below is no HTTP answer, so the number is shown with the feed's own failure
    // text.
    what.Format("%d %s", feed.status, feed.FailureText().c_str());
  }
  // Codes of 0 and below are passed as 0, which leads WhatToCheck to its name and connection
  // advice.
  NoteFeedFailed(feed, now, feed.status > 0 ? feed.status : 0, what.c_str(), log);
}

void NoteFeedMoved(CFeed& feed, int status, const char* newUrl, CLogFile* log) {
  // Only the latest target is remembered: redirects to A, A, B and then A again log three lines.
  if (newUrl == nullptr || *newUrl == '\0' || std::strcmp(feed.MovedTo().c_str(), newUrl) == 0) return;
  feed.SetRareText(&FeedRareTexts::movedTo, newUrl);
  if (log == nullptr) return;
  CStrBuf reason;
  GetHttpStatusText(status, reason, true);
  log->LogF(kLogWarning, kLogGeneral,
            "Feed '%s' (%s) has moved permanently (%s) to %s: change %s to the new URL; until then every "
            "download asks twice",
            feed.feedName.c_str(), feed.url.c_str(), reason.c_str(), newUrl, FeedUrlSetting(feed).c_str());
  log->Flush(0);
}

}  // namespace vireloft
