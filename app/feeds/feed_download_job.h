#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/feeds/feed.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/threads/combining_lock.h"
#include "shared/base/threads/work_pool.h"
#include "shared/net/http/http_job.h"

namespace vireloft {

class CFeed;

// A feed's body up to this size is received in memory, a longer one into
// a spool file.
inline constexpr int64_t kFeedBodyHeldBytes = 1 << 20;
class CFeedsModule;

// The CPU-heavy half of a completed 200 whose body is in memory, done on a
// worker with copies of what it needs: the body taken (inflated, its
// charset declaration repaired, compared with the cache, the cache replaced),
// the status marker written and the body parsed into stories of its own,
// unless it is the cache's bytes and the feed holds their stories.
// The main loop attaches the result to the feed (AttachFeedBody).
class CFeedBodyWork : public CWorkItem {
 public:
  ~CFeedBodyWork() override;
  void Run() override;
  // The body's size, in memory or in its spool file.
  int64_t BodyBytes() const;

  // Set by the main loop before the hand-off.
  uint64_t serial = 0;
  CStrBuf body;
  // A body received into a spool file stays there until Run reads it, so
  // that one waiting for its turn holds no memory; the work owns the file
  // and removes it.
  CStrBuf bodyPath;
  int64_t budgetBytes = 0;  // what the module's parse budget counts for it
  CStrBuf responseHead;
  CStr cachePath;
  CStr statusPath;
  bool markerMissing = false;  // the feed's hint (CFeed::markerMissing)
  bool cacheMissing = false;   // the feed's hint (CFeed::cacheMissing)
  FeedParseTexts texts;
  int64_t contentTime = 0;  // the completion's time: the new content's date
  // The feed holds the stories of its cache: a body equal to the cache is
  // not parsed again.
  bool storiesOfCache = false;
  CStrBuf debugRecord;  // for the feed's connection log; empty for none
  // Set by Run.
  int status = 500;  // the feed's new status (200, 204, 413, 415 or 500)
  bool cacheWriteFailed = false;
  // The errno of a local write that failed (0: none failed): the cache,
  // the status marker, the validators file.
  int cacheWriteError = 0;
  int markerWriteError = 0;
  int validatorsWriteError = 0;
  bool markerLeftOut = false;  // no marker made: the new cache's time is the fetch's
  CStrBuf charsetNote;         // the HTTP charset's warning, for the feed's log
  // The answer's validators, for a 200 or 204: made here and moved into
  // the feed, so that their block lies with the parse's rather than in a
  // hole the main loop's short-lived blocks leave (where it would keep
  // them from joining up again).
  CFeedValidators validators;
  // The feed's validators at the hand-off (what its validators file holds):
  // the file is written again only for new ones or a new cache.
  CFeedValidators previousValidators;
  FeedParseOutcome parse;
  // A new cache's body is parsed while its link waits for the folder's
  // turn (TakeNewBodyBesideTurn); false takes it the plain way, the parse
  // after the turn (TakeInTurn), as every other body.
  bool parseBesideTurn = true;
  // A read and parse of the feed's own cache at cachePath (with texts), not
  // of a download's body: no file is written, and the loop takes the parse
  // only while the cache is the file read (CFeed::TakeCacheParse).
  bool ofCache = false;
  CFeedCacheIdentity cacheRead;  // set by Run for ofCache

 private:
  // The feed's file steps, in the folder's turn: the cache (linked when
  // written, else compared and replaced) and the marker, and the read of
  // the seen cache a parse will use.
  void FileSteps(platform::UnlinkedFile* written);
  // The take's status asks for a parse.
  bool ParsesBody() const;
  void TakeInTurn(platform::UnlinkedFile* written);
  void TakeNewBodyBesideTurn(platform::UnlinkedFile& written);
  // For a body that may be cut: parsed before the turn, so that a cut one
  // leaves the cache as it was.
  void TakeParsedBeforeTurn();
  // Whether the parse made beside the file steps stands: a failed status
  // or a body the feed does not parse sets it aside.
  bool KeepsParse();

  bool keepCache_ = false;  // the body is cut: the cache is not replaced
};

// Takes a 200 body for the cache at cachePath: the new status (200 cache
// replaced, 204 same bytes as the cache, 413 too large, 415 unsupported type
// or coding, 500 cache not written, with cacheWriteFailed set). Any thread.
// CheckFeedBody, then StoreFeedBody.
int TakeFeedBody(CStrBuf& body, const CStrBuf& responseHead, const char* cachePath, bool* cacheWriteFailed);
// The part of TakeFeedBody that needs no file: 413 or 415, or 0 with the
// body inflated and read by its HTTP charset (ReadBodyByHttpCharset, whose
// warning goes to charsetNote when given). A body served with a type that
// names no feed is taken when it is a feed document (IsFeedDocument), else
// refused with 415.
int CheckFeedBody(CStrBuf& body, const CStrBuf& responseHead, CStrBuf* charsetNote = nullptr);
// Whether the root element of body (UTF-8, UTF-16 or a byte-order mark;
// after the declaration, comments, processing instructions and document
// type) is rss, feed or rdf:RDF.
bool IsFeedDocument(const CStrBuf& body);
// The part that compares the body with the cache and replaces it: 200, 204
// or 500.
int StoreFeedBody(const CStrBuf& body, const char* cachePath, bool* cacheWriteFailed);
// StoreFeedBody for a cache the feed folder's listing showed missing: 200
// with the body written as a new file (CreateFeedCache), 500 when it could
// not be; a cache there after all (the hint was wrong) goes StoreFeedBody's
// way. Its plain twin is StoreFeedBody.
int StoreNewFeedBody(const CStrBuf& body, const char* cachePath, bool* cacheWriteFailed);
// StoreNewFeedBody's last step, for a body already written unnamed
// (WriteNewFeedCache, whose failure it reports): the link that names it,
// the one step that needs the folder's turn.
int StoreWrittenFeedBody(platform::UnlinkedFile& written, const CStrBuf& body, const char* cachePath,
                         bool* cacheWriteFailed);
// The ETag and Last-Modified values of an answer's head; empty for one it
// lacks.
void ReadValidators(const CStrBuf& responseHead, CFeedValidators& validators);
// Whether a take that ended in status writes the feed's status marker:
// not when a body of some bytes was just written (200) and no marker
// exists, since a feed without one takes its last fetch from the time of
// a cache that is not empty, the same moment. An existing marker always
// takes the new time.
bool FeedTakeWritesMarker(int status, bool markerMissing, int64_t bodyBytes);
// Taken by a body worker for a feed's file steps (the cache's link or
// replacement, the status marker, the read of the seen cache), never for
// the write of a new cache's body or a parse: the workers
// change the feed folder one at a time. Creating and renaming a file, and
// the first look for a missing name, each take the folder's own lock;
// workers that meet there sleep and wake each other in turn, and several
// at once get through fewer files than one. The worker that holds the
// lock runs the steps of those that wait for it too, so that the folder
// is not idle while a waiting worker wakes.
CCombiningLock& FeedFolderLock();

// Makes a finished body work the feed's state on the main loop, in the
// order a completion does it: status, logs, validators, connection log,
// stories and seen cache, end of the download.
void AttachFeedBody(CFeed* feed, CFeedBodyWork& work);

// The HTTP job that fetches one feed through the module's pool. On a
// response it decides whether the body is new content (inflating an unasked
// gzip or deflate body, repairing a missing charset declaration from the
// Content-Type), replaces the cache through a temporary file, writes the
// status marker and parses; a body held in memory is handed to the module's
// workers for that (CFeedBodyWork) and the download ends when the module
// attaches the result. Ends the feed's download exactly once. Owned by the
// pool's queue; the feed outlives it (busy feeds are retired, never deleted,
// while their job lives).
class CFeedDownloadJob : public CHttpJob {
 public:
  explicit CFeedDownloadJob(CFeed* feed);
  ~CFeedDownloadJob() override;

  void OnStart() override;
  void OnComplete() override;
  void OnFailure(int final, int code, const char* text) override;
  void OnRetry(int code, const char* text, int64_t nextAttempt) override;

  CFeed* feed;

 private:
  void BuildDebugRecord(CStrBuf& record);
  // Keeps the URL a chain of permanent redirects (301, 308) from the
  // configured URL has reached, for the line that names it.
  void TrackPermanentRedirect();
  // The failure's text, its code when asked, and its cause when known.
  std::string FailureWithCause(int code, const char* text, bool withCode) const;

  CStrBuf movedTo_;
  int movedStatus_ = 0;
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

// Where the charset a Content-Type value names decides how a body is read
// (DecideBodyCharset) and the body alone would be read otherwise: reads it
// into UTF-8 behind a byte-order mark, so that its cache reads the same
// without the header; true when it did. A charset name nothing knows gives
// note (may be null) a warning naming it and the charset read instead.
bool ReadBodyByHttpCharset(CStrBuf& body, const char* contentType, CStrBuf* note);

// A response or request head with the values of Cookie, Set-Cookie and
// Authorization lines replaced by "[hidden]".
void HideSecretHeaders(const char* head, CStrBuf& out);

}  // namespace vireloft
