#pragma once

#include <memory>

#include "shared/base/text/str_buf.h"
#include "shared/net/http/http_job.h"

namespace vireloft {

class CFeed;

// A feed's body up to this size is received in memory, a longer one into
// a spool file.
inline constexpr int64_t kFeedBodyHeldBytes = 1 << 20;
class CFeedsModule;

// The HTTP job that fetches one feed through the module's pool. On a
// response it decides whether the body is new content (inflating an unasked
// gzip or deflate body, repairing a missing charset declaration from the
// Content-Type), replaces the cache through a temporary file, writes the
// status marker and parses. Ends the feed's download exactly once, on
// completion or failure. Owned by the pool's queue; the feed outlives it
// (busy feeds are retired, never deleted, while their job lives).
class CFeedDownloadJob : public CHttpJob {
 public:
  explicit CFeedDownloadJob(CFeed* feed);

  void OnStart() override;
  void OnComplete() override;
  void OnFailure(int final, int code, const char* text) override;

  CFeed* feed;

 private:
  // Takes a 200 body: the feed's new status (200, 204, 413 or 415).
  int TakeBody(CStrBuf& body);
  void WriteDebugRecord();
};

// Where a fetched OPML list goes when a control command waits for it:
// done once the job ended, with the saved list's text or empty.
struct OpmlFetchResult {
  bool done = false;
  CStrBuf text;
};

// Fetches an OPML source and merges it into the stored list of that name.
// With a result it also reports the saved list (or an empty text on any
// failure, also when the job is deleted unrun).
class COpmlDownloadJob : public CHttpJob {
 public:
  COpmlDownloadJob(CFeedsModule* module, const char* entry,
                   std::shared_ptr<OpmlFetchResult> result = nullptr);
  ~COpmlDownloadJob() override;

  void OnComplete() override;
  void OnFailure(int final, int code, const char* text) override;

  CStrBuf entry;

 private:
  CFeedsModule* module_;
  std::shared_ptr<OpmlFetchResult> result_;
};

// Inflates a gzip or zlib/deflate body in place; false when it is not one or
// would exceed limit bytes.
bool InflateBody(CStrBuf& body, int limit);

// Gives a declaration without a known encoding the charset that a
// Content-Type value names ("CharSet=" up to CR, LF, ';' or a blank,
// quotes removed); true when the body was rewritten.
bool RepairCharsetDeclaration(CStrBuf& body, const char* contentType);

// A response or request head with the values of Cookie, Set-Cookie and
// Authorization lines replaced by "[hidden]".
void HideSecretHeaders(const char* head, CStrBuf& out);

}  // namespace vireloft
