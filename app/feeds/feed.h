#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/stories/seen_url_cache.h"
#include "app/stories/story.h"
#include "app/stories/story_stream.h"
#include "shared/base/containers/named_item.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/threads/sync.h"

namespace vireloft {

class CConfigFile;
class CFeedSettingReads;
class CFeedDownloadJob;
class CFeedsModule;
class CLogFile;
class COpmlEntry;
class CStoryStream;
class CXmlNode;

// What the parse of one feed body gave, made without the feed so that a
// worker thread may make it: the feed takes it over on the main loop.
struct FeedParseOutcome {
  bool missing = true;  // there was no body (or an empty one)
  // The body is the cache's bytes whose stories the feed holds: not parsed,
  // the feed keeps its stories (and the rest of the fields stay unset).
  bool unchanged = false;
  // The body was cut and left the cache file as it was.
  bool cacheKept = false;
  uint32_t crc = 0;         // of the body as read, before the parse
  int64_t contentTime = 0;  // the time the parse dated the body's content by
  int result = 0;           // ParseFeed's
  CStrBuf errorText;
  CStoryList stories;
  // The feed's seen cache, lent for the parse when no save of it waits:
  // a good parse touches its stories there and prepares its refresh
  // (touched), and the feed takes it back with the outcome.
  std::unique_ptr<CSeenUrlCache> seenCache;
  bool seenTouched = false;

  // Drops what a parse gave (not the lent seen cache): as if no body came.
  void Forget();
};

// Which file a feed's cache path named when it was read: a parse of it
// made away from the main loop is taken only while the path names the same
// file (a replacement links a new one). Two unknown identities never match.
struct CFeedCacheIdentity {
  bool known = false;
  bool present = false;  // a regular file
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t writeTime = 0;

  static CFeedCacheIdentity Of(const char* path);
  bool SameFile(const CFeedCacheIdentity& other) const;
};

// Copies of the texts of a feed that its stories carry, for a parse away
// from it.
struct FeedParseTexts {
  std::string feedName;
  std::string url;
  std::string feedNote;
  std::string imageUrl;
  std::string category;
  bool collectText = false;
};

// Parses body (null or empty: missing; changed in place) into the
// outcome's own story list, and touches the stories in a seen cache lent
// to the outcome. Touches no shared state: any thread.
void ParseFeedBody(CStrBuf* body, int64_t contentTime, const FeedParseTexts& texts, FeedParseOutcome& out);
// Reads and parses a feed's own copy of its cache (ParseFeedBody): a file
// that is gone, not regular or past kMaxFeedBytes is missing; the content
// is dated by the file's time. With read, the file's identity as read (an
// unknown one when the file was replaced during the read). Any thread.
void ParseOwnCopy(const char* cachePath, const FeedParseTexts& texts, FeedParseOutcome& out,
                  CFeedCacheIdentity* read = nullptr);
// ParseFeedBody's two halves: the parse, which touches nothing but its
// arguments, and the touch of the stories in the lent seen cache (after a
// good parse), which needs the cache's entries read.
void ParseFeedStories(CStrBuf* body, int64_t contentTime, const FeedParseTexts& texts, FeedParseOutcome& out);
void TouchParsedStories(FeedParseOutcome& out);
// Bodies ParseFeedBody has parsed in this process (any thread): what an
// unchanged cycle must leave alone.
uint64_t FeedBodiesParsed();
// The stories' keys touched in (or added to) a seen cache at the clock's
// time; a story found there takes its first-seen time. With redate (for
// stories not handed out yet), a story dated by its feed (dateOfFeed) is
// first seen at its date and keeps the earliest date its entry records:
// the same content read again dates it alike.
void TouchSeenStories(CStoryList& stories, CSeenUrlCache& cache, bool redate = true);

// Replaces the cache file at path by body through a temporary file,
// without a sync. Any thread.
bool ReplaceFeedCache(const char* path, const CStrBuf& body);
// ReplaceFeedCache for a cache the feed folder's listing showed missing:
// the body becomes a new file (CreateFileWhole), one change of the folder
// where a replacement makes two, and no look for an old one. False with
// errno EEXIST when a cache is there after all. Any thread.
bool CreateFeedCache(const char* path, const CStrBuf& body);
// CreateFeedCache's write, the body left unnamed until LinkUnlinkedFile
// (which fails as CreateFeedCache would when this does). Any thread.
bool WriteNewFeedCache(const char* path, const CStrBuf& body, platform::UnlinkedFile* out);
// The byte "0" to the status marker at path (empty: none); its time records
// the fetch. An existing marker only takes the time; a missing one is made
// in place. knownMissing (a hint: a wrong one costs a call, never the
// result) skips the look for an existing one. Any thread.
bool WriteFeedStatusMarker(const char* path, bool knownMissing = false);

// Seconds a feed's seen-URL cache keeps a story not seen again.
inline constexpr int kFeedSeenCacheAge = 604800;
// Folder of the feed cache.
inline constexpr char kFeedFolder[] = "feeds";

// The texts of a feed that most feeds leave empty: made only when one of
// them is set (see CFeed::SetRareText).
struct FeedRareTexts {
  CStrBuf errorText;
  CStrBuf opmlSource;
  CStrBuf feedNote;
  CStrBuf imageUrl;
  CStrBuf category;
  CStrBuf debugLogPath;
  // Why the last download failed (socket layer text), for the log.
  CStrBuf failureText;
  // Where a permanent redirect last sent the feed (logged once per URL).
  CStrBuf movedTo;
  // The first failed attempt of the present run of failures; 0: none.
  int64_t failingSince = 0;
};

// The validators of a feed's last 200: its Last-Modified and ETag texts
// (empty: none), kept in one block, as every configured feed keeps them.
class CFeedValidators {
 public:
  const char* LastModified() const { return texts_ != nullptr ? texts_.get() : ""; }
  const char* ETag() const { return texts_ != nullptr ? texts_.get() + std::strlen(texts_.get()) + 1 : ""; }
  // Replaces both (each up to its first NUL); one holding a control byte
  // other than a tab is taken as empty.
  void Set(const char* lastModified, const char* etag);
  void Clear() { texts_.reset(); }
  bool IsEmpty() const { return texts_ == nullptr; }
  bool SameAs(const CFeedValidators& other) const {
    return std::strcmp(LastModified(), other.LastModified()) == 0 && std::strcmp(ETag(), other.ETag()) == 0;
  }

 private:
  // Last-Modified, NUL, ETag, NUL; null when both are empty.
  std::unique_ptr<char[]> texts_;
};

// A feed keeps the validators of the answer whose body its cache holds in
// its status marker, after the marker's byte "0" (an OPML feed, which keeps
// no marker, in a validators file beside the cache, as earlier versions did
// for every feed), with the identity of the cache file then (inode, size
// and time), so that they survive a restart only as long as that file is
// the cache: they never claim a content the cache does not hold.
//
// Writes the validators file at path (none: the file is removed); false
// when not written. Any thread.
bool WriteFeedValidators(const char* path, const CFeedValidators& validators, const char* cachePath);
// The validators of the file at path when it is whole and the cache file
// is still the one they came with; false (out left alone) otherwise, as
// for a cache written before there were validators. Any thread.
bool ReadFeedValidators(const char* path, const char* cachePath, CFeedValidators& out);
// The validators file beside the cache at cachePath.
std::string FeedValidatorsPath(const char* cachePath);
// WriteFeedStatusValidators' time for a marker made beside a new cache: the
// cache's, which a feed without a marker takes for its last fetch.
inline constexpr int64_t kFeedCacheTime = -1;
// The status marker at path made anew with validators after its byte (none:
// the byte alone), written in place without a sync, its time the fetch's
// (now) or, given keepTime, that time (kFeedCacheTime: the cache's). A
// marker torn by a crash lacks the validators' end and holds none. False
// when not written (and the marker then gone: a cut one would stand for a
// fetch). Any thread.
bool WriteFeedStatusValidators(const char* path, const CFeedValidators& validators, const char* cachePath,
                               int64_t keepTime = 0);
// The validators kept in the status marker at path, as ReadFeedValidators
// reads a validators file. Any thread.
bool ReadFeedStatusValidators(const char* path, const char* cachePath, CFeedValidators& out);

// One configured news feed: where it comes from, when it is due, its cache
// files ("feeds/<name>.xml", ".xml.stat" whose time is the last fetch,
// ".xml.stat.cache" the seen stories), the outcome of its last download and
// parse, and the stories of that parse. Its item name is its URL, the key of
// the module's table. Owned by the feeds module (table or retired list);
// main-loop thread only.
class CFeed : public CNamedItem {
 public:
  explicit CFeed(CFeedsModule* module);
  ~CFeed() override;

  // Numbered feed i; false when its name or URL is missing from the file.
  virtual bool Configure(int index, CXmlNode* descriptor, CConfigFile* configuration);
  // The same through the reads of a configuration pass over every feed.
  bool Configure(int index, CFeedSettingReads& settings);
  // From an outline of an OPML list; answers the outline's enable flag.
  bool ConfigureFromOpml(const COpmlEntry& entry, const char* source, CXmlNode* descriptor,
                         CConfigFile* configuration);
  // Not while a download runs or body work for the feed is pending.
  bool IsDue(int64_t now) const;
  virtual void MarkDownloadStarted();
  virtual bool IsBusy() const { return busy; }
  virtual void SetBusy(bool flag) {
    busy = flag;
    Reschedule();
  }
  void ForceDue();
  // The wall clock stepped back (now is its new reading): the next download
  // is due at the first boundary after now, not a cycle later. A step
  // forward leaves it: a boundary passed is due at once.
  void ClockSteppedBack(int64_t now);
  // Tells the module's schedule that the due time or the busy state may
  // have changed. Every change of enabled, busy, lastFetch or interval
  // after the feed joined the table is followed by one.
  void Reschedule();
  // Parses the cache once per download.
  void Parse(CLogFile* log);
  // For a page that does not wait for the feed's running download: the
  // stories of the copy kept from before it, parsed from the cache when
  // the feed has none from a parse yet, their first-seen times saved in
  // the seen cache. The download's state (parsed flag, times, status) is
  // left to the download.
  void ParseKeptCopy(CLogFile* log);
  // Parse would read the feed's own cache now (a page's first intake after
  // a start): the read and parse may be made away from the loop instead
  // (CFeedsModule::ParseCacheAway).
  bool WantsCacheParse() const;
  // A parse of the cache made away from the loop, as Parse would have made
  // it: taken when the feed still wants it and the cache is the file read;
  // else set aside (a lent seen cache comes back) for Parse to make anew.
  void TakeCacheParse(CLogFile* log, FeedParseOutcome& outcome, const CFeedCacheIdentity& read);
  // The second half of a parse, on the main loop: the outcome of a body
  // parsed at now (with ParseFeedBody) becomes the feed's state, stories
  // and seen cache, as Parse leaves them.
  void ApplyParse(CLogFile* log, int64_t now, FeedParseOutcome& outcome);
  // The texts its stories carry.
  FeedParseTexts ParseTexts() const;
  // Hands the parsed stories to a page's stream; false when none may match.
  // With touches, the look-ups in the page's cache are listed there (the
  // stories' sent flags are kSentAfterTouches) instead of made now.
  virtual bool AddStoriesToStream(CStoryStream& stream, CSeenUrlCache* pageCache, CLogFile* log,
                                  std::vector<CSeenTouch>* touches = nullptr);
  // A pushed body: the cache replaced (within the feed limit), the fetch
  // recorded and the feed due for parsing again; false when refused or not
  // written.
  bool AcceptPushedBody(const char* text, int length);
  // The byte "0" to the status marker; its time records the fetch.
  bool WriteStatusMarker();
  // The listing of the feed folder at Configure showed no status marker and
  // none was written since: the first write makes it without a look.
  bool markerMissing = false;
  // The same for the cache: the first write makes it as a new file, without
  // a look for one to compare or replace.
  bool cacheMissing = false;
  // The flags below sit beside these two and the others, where they fill
  // the padding: every configured feed is one of these objects.
  bool busy = false;
  // An update subscription runs for this URL (the subscriber keeps it).
  bool subscribed = false;
  // Its slot in the schedule's due heap while it waits to be due (see
  // CFeedSchedule); beside the flags, where it takes no room of its own.
  uint32_t dueSlot = 0;
  // The stories touched in the seen cache (unless a parse did that with
  // the cache lent to it) and the cache refreshed. Without redate the
  // stories keep their dates (pages may hold them).
  void RefreshSeenCache(bool touched = false, bool redate = true);
  // The seen cache, made when first used and again after it was let go
  // while idle; null for a feed without one (an OPML feed) and while a
  // parse holds it.
  CSeenUrlCache* SeenCache();
  // The status marker's file (".xml.stat", beside the cache); empty for an
  // OPML feed, which keeps none. Made when asked: a feed is asked for it
  // once a download, and keeps only the cache's path.
  std::string StatusPath() const;
  // The seen cache's file (".xml.stat.cache").
  std::string SeenCachePath() const { return StatusPath() + ".cache"; }
  // Lets the seen cache go when it is idle (CSeenUrlCache::Idle): between
  // parses a feed keeps its seen stories only in their file.
  void ReleaseIdleSeenCache();
  // The download ended (completion or final failure): not busy, not
  // retired, no longer in flight. A second call changes nothing.
  void EndDownload();
  // Replaces the cache by body through a temporary file, without a sync.
  bool ReplaceCache(const CStrBuf& body);
  // The cache is missing or unusable: the feed is due at once and asks for
  // the whole body (no If-Modified-Since or If-None-Match to keep the copy).
  void ForgetCache();

  // Stem of the cache files: the safe form of the name, unless another feed
  // of the module already uses it.
  void SetFileStem(const char* stem);

  // The rare texts; "" when not set.
  const CStrBuf& ErrorText() const { return Rare().errorText; }
  const CStrBuf& OpmlSource() const { return Rare().opmlSource; }
  // The feed's URL came from a downloaded OPML list (IsDownloadedOpmlList),
  // not from the administrator.
  bool NamedByRemote() const;
  const CStrBuf& FeedNote() const { return Rare().feedNote; }
  const CStrBuf& ImageUrl() const { return Rare().imageUrl; }
  const CStrBuf& Category() const { return Rare().category; }
  const CStrBuf& DebugLogPath() const { return Rare().debugLogPath; }
  const CStrBuf& FailureText() const { return Rare().failureText; }
  const CStrBuf& MovedTo() const { return Rare().movedTo; }
  int64_t FailingSince() const { return Rare().failingSince; }
  // 0 ends a run of failures (and makes no block).
  void SetFailingSince(int64_t when);
  // Sets one of them (null: empty); an empty text makes no block.
  void SetRareText(CStrBuf FeedRareTexts::*field, const char* text);
  // Moves text into one of them, leaving text empty.
  void TakeRareText(CStrBuf FeedRareTexts::*field, CStrBuf& text);

  // Fields in their documented order.
  CFeedsModule* owner;
  CStrBuf url;
  CStrBuf feedName;  // the feed's name (the item name is its URL)
  CStr cachePath;
  int timeOfDay = 0;
  int cycle = 86400;
  int64_t lastFetch = 0;
  int64_t lastContent = 0;
  int64_t contentChange = 0;
  int64_t interval = 0;
  bool parsed = false;
  bool enabled = true;
  bool ifModified = true;
  // The stories come from a parse of the cache (they are the feed's
  // previous stories while a download runs).
  bool storiesTaken = false;
  int status = 200;
  int parseResult = 0;  // of the last parse: 0, kFeedRepaired or kFeedCut (ErrorText names the repair)
  uint32_t contentCrc = 0;
  CStoryList stories;
  // Null until first used and between parses (see SeenCache).
  std::unique_ptr<CSeenUrlCache> seenCache;
  bool retired = false;
  bool downloading = false;
  bool bypassProxy = false;
  bool allowUntrusted = false;
  int maxRetries = 0;
  // Validators of the last 200, sent back on the next request.
  CFeedValidators validators;
  // The validators for the next request: those of this run's last 200 or
  // 204, or else the ones kept with the cache (read at the first call).
  const CFeedValidators& RequestValidators();
  // A validators file of an earlier version beside the cache: its
  // validators, while the cache is still the one they came with, go into
  // the status marker (its time kept), then the file goes. Once a run, at
  // the feed's first download; false when the marker could not be written
  // (the file stays for the next start).
  bool TakeOverValidatorsFile();
  // When the stories were last touched in the seen cache (0: not in this
  // run). An unchanged feed touches them again once half the cache's age
  // has passed, so that no save ages out the stories it still shows.
  int64_t seenTouched = 0;
  // Serial of the body work a worker does for this feed's download, 0 when
  // none; the feed stays busy until the module attaches its result.
  uint64_t bodyWork = 0;
  // A pushed body that came while body work was pending, applied after it.
  std::unique_ptr<CStrBuf> deferredPush;
  // The feed's download job while it lives in the pool's queue (the job
  // sets and clears it): whether the download waits there for a retry is
  // its status.
  const CFeedDownloadJob* downloadJob = nullptr;
  // Its places in the module's schedule (CFeedSchedule): the serial that
  // gives its table order (0: not in the table), the second it is due
  // there, the number of its last content change (0: none).
  uint64_t scheduleSerial = 0;
  int64_t scheduledDue = 0;
  uint64_t changeNumber = 0;
  // Guards stories: held by a parse while it replaces them and by whoever
  // reads them off the main loop (a page preview copies them).
  CMutex storiesLock;

 private:
  const FeedRareTexts& Rare() const;
  // The stories of the cache's copy taken (dated and touched in the seen
  // cache as a parse does) by a feed that has none yet; false when the
  // copy gives none. The download's state is left alone.
  bool TakeCachedStories();
  // A seen cache of the feed's file, its entries read when first used.
  void MakeSeenCache();

  std::unique_ptr<FeedRareTexts> rare_;
  // The feed has a seen cache, made when next used (SeenCache): from the
  // start, and again once an idle one was let go.
  bool seenCacheDeferred_ = false;
  // The configuration's listing of the folder showed no seen-cache file.
  bool seenCacheListedMissing_ = false;
  // The feed keeps a status marker (StatusPath): not an OPML feed.
  bool statusMarker_ = false;
  // The status marker (or an OPML feed's validators file) may hold what the
  // next request sends: not read yet, and the configuration's listing did
  // not show it missing.
  bool validatorsUnread_ = false;
  // The listing showed a validators file of an earlier version beside the
  // cache of a feed that keeps a marker: taken over at the feed's first
  // download (TakeOverValidatorsFile).
  bool validatorsFile_ = false;

 public:
  // Beside the flags above, where it fills the padding.
  // The stories are those of the cache's present bytes: a 304 or the same
  // body again needs no parse. Cleared whenever the cache changes without
  // a parse taken from it.
  bool storiesOfCache = false;
};

// Local seconds after midnight of a time.
int LocalSecondsOfDay(int64_t time);

}  // namespace vireloft
