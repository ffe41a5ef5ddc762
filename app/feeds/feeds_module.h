#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/feeds/feed.h"
#include "app/feeds/feed_schedule.h"
#include "app/feeds/opml_list.h"
#include "app/notify/feed_update_server.h"
#include "app/notify/update_subscriber.h"
#include "shared/base/containers/bucket_table.h"
#include "shared/base/text/str_buf.h"
#include "shared/core/component/service_object.h"

namespace vireloft {

class CFeedBodyWork;
class CHttpClientMultiplexer;
class CWorkPool;

// The pool every feed download runs through.
inline constexpr char kFeedPoolName[] = "NewsFeedDownloader";
// Worker threads that take and parse feed bodies beside the main loop, at
// most: one fewer than the processors the process may run on (the main
// loop keeps one), at least one.
inline constexpr int kFeedBodyThreads = 8;
// The body workers for a process that may run on usable processors.
constexpr int FeedBodyThreadsFor(int usable) { return std::clamp(usable - 1, 1, kFeedBodyThreads); }
// Bytes of feed bodies the body workers hold at once. A body that would
// pass it waits for its turn (one received into a spool file waits there),
// unless nothing is in parse: a single body up to kMaxFeedBytes always goes.
inline constexpr int64_t kFeedParseBudgetBytes = 16 << 20;
// Seconds between attempts of a failed download.
inline constexpr int kFeedRetryDelay = 60;

// The service component that owns the configured feeds (numbered entries
// and the outlines of OPML lists, unique by URL), owns the download pool,
// starts the downloads that are due, tells the main loop whether any is in
// flight and answers the commands "getopmlxml", "setopmlxml" and
// "clearfeedcache". With update notifications on it owns the subscriber
// and the callback server too. A feed whose download is running when the feeds are
// configured anew is retired, never deleted, until its download ends.
// The loop's work (the pump, hand-off and attach of bodies, starting due
// downloads, the commands) checks that it runs on the main loop's thread.
class CFeedsModule : public CServiceComponent, public CFeedUpdateTarget {
 public:
  CFeedsModule();
  ~CFeedsModule() override;

  // Makes the pool with one connection, 3 retries, 60 s apart, and the
  // body workers.
  void CreatePool();
  // Body work runs on up to threads workers; 0: on the main loop, at once.
  // Pending work is finished and attached first.
  void SetBodyThreads(int threads);
  // Gives a completed download's body work to the workers, or queues it
  // while the bodies in parse fill kFeedParseBudgetBytes; false (work kept)
  // when there are no workers. The feed stays busy until it is attached.
  bool HandOffBody(CFeed* feed, std::unique_ptr<CFeedBodyWork>& work);
  // Hands the read and parse of a feed's own cache to the body workers when
  // the feed wants one (CFeed::WantsCacheParse): a page's intake then finds
  // it parsed once the work is attached. False when it was not handed off
  // (no workers, or the feed wants none): Parse makes it on the loop.
  bool ParseCacheAway(CFeed* feed);
  // Attaches the finished body work to its feeds and starts waiting work
  // that now fits the budget; how many were attached.
  int AttachFinishedBodies();
  // The feed is going: its pending result is dropped when it comes.
  void ForgetBodyWork(uint64_t serial);
  // The most body workers that run at once; 0 without workers.
  int BodyThreads() const;
  int PendingBodyWork() const { return int(pendingBodies_.size()); }
  int WaitingBodyWork() const { return int(waitingBodies_.size()); }
  int64_t BytesInParse() const { return bytesInParse_; }
  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) override;
  int OnIdle(int idlePasses) override;
  CLogFile* CreateLog() override;
  int HandleCommand(const char* command, int flag, CHttpRequest* request, CSendBuffer* reply) override;
  long MemoryUsage(CStrBuf& detail) override;
  std::string NotStartedReason() const override;

  // Queues a download for every due feed, in table order; whether any was
  // due. Looks only at the due feeds.
  virtual bool StartDueDownloads();
  // The first second at which a feed is due; INT64_MAX with none. One look.
  int64_t NextDueTime() const;
  // Puts a feed of the table where its state says it is due (out of the
  // due order while it is switched off or busy); a feed outside the table
  // is left alone. The feed calls it wherever its due time may change.
  void ScheduleFeed(CFeed* feed);
  // The wall clock stepped by step seconds (now is its new reading): due
  // times and the time of the last download's end follow it.
  void ClockStepped(int64_t now, int64_t step);
  // A feed of the table has a new content time (contentChange).
  void NoteContentChange(CFeed* feed);
  // The table's feeds in due, busy and change order.
  CFeedSchedule& Schedule() { return schedule_; }
  // Attaches finished body work; then true when no download is in flight
  // (pending OPML changes written); else the pool's connections adjusted
  // and false.
  virtual bool PumpDownloads();
  bool KnowsFeed(const char* url) override;
  int ForceRedownload(const char* url) override;
  int AcceptPushedUpdate(const char* url, const char* body, int length) override;

  void RecordOpmlChange(CFeed* feed);
  // Subscribes the feed to the updates its cloud or hub element offers.
  void SubscribeFeed(CFeed* feed, CXmlNode* element);
  // The feed is going; its subscription is left to itself unless another
  // feed of the table has the URL.
  void DetachSubscription(const CFeed* feed);
  int64_t NewestContentTime() const;
  // A feed's download ended; counted once per feed download.
  void DownloadEnded();
  // The feeds whose download waits in the pool for a later attempt after a
  // failed one, sorted by address. Walks the whole queue.
  std::vector<const CFeed*> FeedsWaitingForRetry() const;
  // A download attempt of the feed is queued or running: it is busy and
  // its download job does not wait for a retry. One look at the feed.
  static bool InAttempt(const CFeed* feed);
  // The same answer from a list made by FeedsWaitingForRetry (its plain
  // twin, a walk of the queue).
  static bool InAttempt(const CFeed* feed, const std::vector<const CFeed*>& retrying);
  // The cache file stem of a feed: its name's state file stem
  // (StateFileStem), or, when another URL of this configuration has that
  // stem, the stem with "-" and the URL's CRC. The files of the stem an
  // earlier version gave the feed in this configuration (its safe name,
  // claimed the same way) are renamed to it, unless files of the new stem
  // are there (the old ones then go).
  void ClaimFileStem(const char* name, const char* url, CStrBuf& stem);
  // False only when Configure's listing of the feed folder shows that the
  // file at path (a name in that folder) is not there; true outside
  // Configure and for any other path.
  bool MayHoldFeedFile(const char* path) const;

  CFeed* FindFeed(const char* url) { return static_cast<CFeed*>(feeds_.Find(url)); }
  CFeed* FirstFeed() const { return static_cast<CFeed*>(feeds_.First()); }
  static CFeed* NextFeed(const CFeed* feed) { return static_cast<CFeed*>(feed->Next()); }
  int FeedCount() const { return feeds_.itemCount; }
  int RetiredCount() const { return int(retired_.size()); }
  CHttpClientMultiplexer* Pool() const { return pool_.get(); }
  CUpdateSubscriber* UpdateSubscriber() const { return subscriber_.get(); }
  CFeedUpdateServer* UpdateServer() const { return updateServer_.get(); }

  // Fields in their documented order.
  int proxyType = 0;
  CStrBuf proxyHost;
  int proxyPort = 0;
  CStrBuf proxyUser;
  CStrBuf proxyPassword;
  int maxConnections = 4;
  int downloadsInFlight = 0;
  int configurationCount = 0;
  bool updates = false;
  bool updatesCloud = false;
  bool updatesPubSubHubbub = false;
  int feedCount = 0;
  int* publisherIdle = nullptr;  // not owned
  // Wall-clock second at which a feed download last ended (0: none yet).
  int64_t lastDownloadEnd = 0;
  // Held while a configuration deletes or rebuilds the feed table, and by a
  // page preview while it walks the table.
  CMutex feedTableLock;

 private:
  void RetireFeeds();
  void ApplyPushedBody(CFeed* feed, const char* body, int length);
  void PurgeRetiredFeeds();
  // Adds a configured feed unless its URL is taken; false when dropped.
  bool AddFeed(std::unique_ptr<CFeed> feed);
  int GetOpmlXml(CHttpRequest* request, CSendBuffer* reply);
  int SetOpmlXml(CHttpRequest* request, CSendBuffer* reply);
  int ClearFeedCache(CHttpRequest* request, CSendBuffer* reply);

  CNamedItemTable feeds_{1024, CNamedItemTable::Sizing::kGrowing};
  // Every feed of feeds_ and none other.
  CFeedSchedule schedule_;
  std::vector<std::unique_ptr<CFeed>> retired_;
  // Creates, configures and starts the callback server and the subscriber.
  void SetUpUpdates(CConfigFile* configuration, CXmlNode* descriptor);

  std::unique_ptr<CHttpClientMultiplexer> pool_;
  std::unique_ptr<CWorkPool> bodyWorkers_;
  // Gives body work to the workers (its feed's seen cache with it when
  // settled); false (work kept) when the pool takes none.
  bool SubmitBody(CFeed* feed, std::unique_ptr<CFeedBodyWork>& work);
  // Submits waiting work, oldest first, while it fits the budget.
  void SubmitWaitingBodies();
  // Whether a body of bytes may join those in parse: always when none is.
  bool FitsParseBudget(int64_t bytes) const {
    return bytesInParse_ == 0 || bytesInParse_ + bytes <= kFeedParseBudgetBytes;
  }
  // Makes finished work its feed's state, then applies a push that waited.
  void AttachBody(CFeed* feed, CFeedBodyWork& work);

  // Body work handed over and not attached yet, waiting or with the
  // workers, by serial.
  std::unordered_map<uint64_t, CFeed*> pendingBodies_;
  // Work waiting for room in the budget, oldest first.
  std::deque<std::unique_ptr<CFeedBodyWork>> waitingBodies_;
  // Bytes of the bodies with the workers.
  int64_t bytesInParse_ = 0;
  uint64_t lastBodySerial_ = 0;
  std::unique_ptr<CFeedUpdateServer> updateServer_;
  std::unique_ptr<CUpdateSubscriber> subscriber_;
  COpmlPendingRegistry pending_;
  // Cache stem -> the claimant's place in stemUrls_ of the feeds
  // configured so far, while Configure runs: no feed claims a stem after it.
  std::unordered_map<std::string, uint32_t> stems_;
  // The same for the stems earlier versions gave them.
  std::unordered_map<std::string, uint32_t> legacyStems_;
  // The URL (lower case) of each claim of ClaimFileStem, in order.
  std::vector<std::string> stemUrls_;
  // Renames the feed's files of the legacy stem to the stem.
  void TakeOverFeedFiles(const char* name, const std::string& legacy, const std::string& stem);
  // A file was renamed since the feed folder was last synced.
  bool feedFilesRenamed_ = false;
  // The feed folder's names while Configure runs: feeds whose files are
  // not there are configured without a look at each.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  std::optional<std::unordered_set<std::string, NameHash, std::equal_to<>>> folderNames_;
};

}  // namespace vireloft
