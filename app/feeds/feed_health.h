#pragma once

#include <cstdint>
#include <string>

namespace vireloft {

class CFeed;
class CLogFile;

// What an administrator reads when a feed stops answering, answers again or
// has moved: one line when a run of failed attempts starts (what failed and
// what to check), one when it ends (how long it lasted), and one when a
// permanent redirect is first followed (the new URL and the setting to
// change). The line of each attempt is the download's own. Main loop only.

// A download attempt of the feed ended: answered (a 200, 204 or 304) or
// failed with the text of what failed and its HTTP status (0: none).
void NoteFeedAnswered(CFeed& feed, int64_t now, CLogFile* log);
void NoteFeedFailed(CFeed& feed, int64_t now, int httpStatus, const char* what, CLogFile* log);

// The same from the feed's status after a completed download: 200, 204
// and 304 answered, any other HTTP status failed.
void NoteFeedStatus(CFeed& feed, int64_t now, CLogFile* log);

// The feed's download was answered at newUrl after a permanent redirect
// (301 or 308) from its configured URL; logged once for each new URL.
void NoteFeedMoved(CFeed& feed, int status, const char* newUrl, CLogFile* log);

// Why a connection to host failed, when a socket code and text tell: "no
// address for the name 'x'" for a name the resolver could not find; empty
// when nothing more is known.
std::string ConnectFailureCause(const char* host, int code, const char* text);

// The setting that holds the feed's URL: "Feed3URL in [Feeds]", or the
// outline of its OPML list.
std::string FeedUrlSetting(const CFeed& feed);

// "2 h 5 min", "3 min 20 s", "12 s".
std::string DurationText(int64_t seconds);

}  // namespace vireloft
