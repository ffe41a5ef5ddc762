/*
 * Keeps a table of feeds fresh: it builds the table from the configuration and OPML lists,
 * downloads what is due and answers commands about lists and caches. Configure retires the old
 * table and fills a new one; OnIdle then starts due downloads through the schedule and the client
 * pool. A body handed over for parsing waits for a byte budget, runs on a worker and comes back
 * through PumpDownloads, which attaches it to its feed. Workers get self-contained work items; the
 * tables linking them to feeds are changed on the main loop thread, so attaching needs no lock.
 */
#include "app/feeds/feeds_module.h"

#include <strings.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/feeds/feed_download_job.h"
#include "app/feeds/feed_setting_reads.h"
#include "app/feeds/state_file_name.h"
#include "app/stories/description_pack.h"
#include "app/stories/feed_parser.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/text/encodings.h"
#include "shared/base/text/hashes.h"
#include "shared/base/threads/work_pool.h"
#include "shared/base/time/date_parse.h"
#include "shared/core/config/config_file.h"
#include "shared/core/config/config_keys.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/net/connection/deferred_reply.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/http/http_request.h"
#include "shared/net/resolve/host_names.h"
#include "shared/platform/env/env.h"
#include "shared/platform/process/spawn.h"
#include "shared/platform/threads/thread_checker.h"
#include "shared/platform/time/clock.h"
#include "shared/service/app/application.h"

namespace vireloft {
namespace {

constexpr int kFeedFolderMode = 0700;
// The default for the feed pool and the subscriber alike. A feed download replaces it with its
// feed's own maxRetries in StartDueDownloads.
constexpr int kPoolRetryLimit = 3;
// Feeds configured or started between two looks at the control server.
constexpr int kFeedsBetweenServes = 256;

// Tens of thousands of feeds would hold the control server: it is served
// between them.
void KeepControlServed(CApplication* owner) {
  if (owner != nullptr) owner->ServeControlWhileBusy();
}

std::string FeedFilePath(const std::string& fileName) { return std::string(kFeedFolder) + "/" + fileName; }

// The counts 7 and 8 are the lengths of the two prefixes, so just the scheme is compared, without
// regard to case; what follows it is not checked. The URL must not be null.
bool IsWebUrl(const char* url) {
  return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// A request parameter from the query or, failing that, the form; decoded.
const char* Parameter(CHttpRequest* request, const char* name) {
  if (request == nullptr) return nullptr;
  const int length = int(std::strlen(name));
  if (const char* value = request->GetQueryParam(length, name, true)) return value;
  return request->GetFormField(length, name, true);
}

void Reply(CSendBuffer* reply, const char* text) {
  if (reply != nullptr) reply->Append(text);
}

// Answers a "getopmlxml" whose list is being fetched: the saved list once
// the fetch ended, an empty body when it failed.
class COpmlFetchReply : public CDeferredReply {
 public:
  // GetOpmlXml gives the same result object to the download job and to this reply. Holding a share
  // here keeps the text and the done mark alive whatever becomes of the job.
  explicit COpmlFetchReply(std::shared_ptr<OpmlFetchResult> result) : result_(std::move(result)) {}
  int Poll(CSendBuffer& buffer) override {
    if (written_) return 0;
    // Marked before the text is appended, so the list goes out once and a later Poll adds nothing
    // and answers 0.
    written_ = true;
    buffer.Append(result_->text);
    return buffer.length > 0 ? 1 : 0;
  }
  int IsComplete() override { return result_->done ? 1 : 0; }

 private:
  std::shared_ptr<OpmlFetchResult> result_;
  bool written_ = false;
};

}  // namespace

CFeedsModule::CFeedsModule() : CServiceComponent("Feeds", "feeds") {}

CFeedsModule::~CFeedsModule() {
  // Jobs of the pool point at feeds: the pool goes first. Body work not
  // attached is dropped (a feed whose cache it replaced reads that copy at
  // the next start; one it never ran for is still due). Feeds detach from
  // the subscriber as they go, so it goes after them.
  pool_.reset();
  bodyWorkers_.reset();
  waitingBodies_.clear();
  pendingBodies_.clear();
  CMutexLock tableGuard(feedTableLock);
  feeds_.DeleteItems();
  retired_.clear();
  updateServer_.reset();
  subscriber_.reset();
}

void CFeedsModule::CreatePool() {
  pool_ = std::make_unique<CHttpClientMultiplexer>(kFeedPoolName, 1);
  pool_->queue.retryLimit = kPoolRetryLimit;
  pool_->queue.retryDelay = kFeedRetryDelay;
  pool_->limits.maxBodyBytes = kMaxFeedBytes;
  // The processors this process may run on.
  uint64_t mask = 0;
  // The mask has one bit for each processor, so its bit count is the number usable: 0b1011 gives
  // 3. A failed call or an empty mask falls back to the hardware count, which the standard library
  // may report as 0 when it cannot tell.
  const int usable = platform::GetProcessAffinity(&mask) && mask != 0
                         ? std::popcount(mask)
                         : int(std::thread::hardware_concurrency());
  SetBodyThreads(FeedBodyThreadsFor(usable));
}

int CFeedsModule::BodyThreads() const { return bodyWorkers_ != nullptr ? bodyWorkers_->MaxThreads() : 0; }

// Replaces the workers, which a new thread count needs. With a count of 0 or less no pool is made:
// HandOffBody then answers false and its caller keeps the work.
void CFeedsModule::SetBodyThreads(int threads) {
  if (bodyWorkers_ != nullptr) {
    // Waiting work goes as room frees: with nothing in parse the oldest
    // always fits.
    do {
      bodyWorkers_->WaitIdle();
      AttachFinishedBodies();
    } while (!waitingBodies_.empty());
  }
  bodyWorkers_.reset();
  // PumpDownloads takes every finished body on each turn of the loop.
  if (threads > 0)
    bodyWorkers_ = std::make_unique<CWorkPool>(threads, "feed-body", CWorkPool::Wake::kOnFirstFinished);
}

// True means the module has taken the work and the feed waits for its result. On false the caller
// still owns the work, because it is passed by reference and SubmitBody puts it back when the pool
// refuses it.
bool CFeedsModule::HandOffBody(CFeed* feed, std::unique_ptr<CFeedBodyWork>& work) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (bodyWorkers_ == nullptr || feed == nullptr || work == nullptr) return false;
  const uint64_t serial = ++lastBodySerial_;
  work->serial = serial;
  // A body queues behind those already waiting even if it would fit the budget itself. Otherwise a
  // stream of small bodies could keep overtaking a large one, which would never find enough room.
  if (waitingBodies_.empty() && FitsParseBudget(work->BodyBytes())) {
    if (!SubmitBody(feed, work)) return false;
  } else {
    waitingBodies_.push_back(std::move(work));
  }
  // Entering the serial after the submit is in time even if a worker has already finished:
  // finished work is picked up on this same thread, so nobody looks for the entry before it is
  // there. A bodyWork of 0 means the feed has no work out.
  feed->bodyWork = serial;
  pendingBodies_[serial] = feed;
  return true;
}

// Makes the parse of a feed's cache a work item with the path and texts it needs, so the worker
// does not have to reach into the feed. The ofCache mark later makes AttachBody pass the result to
// TakeCacheParse instead of treating it as a downloaded body.
bool CFeedsModule::ParseCacheAway(CFeed* feed) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (bodyWorkers_ == nullptr || feed == nullptr || !feed->WantsCacheParse()) return false;
  auto work = std::make_unique<CFeedBodyWork>();
  work->ofCache = true;
  work->cachePath.Set(feed->cachePath.c_str());
  work->texts = feed->ParseTexts();
  return HandOffBody(feed, work);
}

bool CFeedsModule::SubmitBody(CFeed* feed, std::unique_ptr<CFeedBodyWork>& work) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  // The size is fixed in the work item now, and AttachFinishedBodies subtracts this same number.
  // Asking BodyBytes again after the run could give another value, and bytesInParse_ would drift.
  work->budgetBytes = work->BodyBytes();
  const int64_t bytes = work->budgetBytes;
  // The seen cache goes with the work when no save of it waits or is being
  // written (the batch writes from it): nothing else uses it until it is
  // back.
  if (feed->SeenCache() != nullptr && feed->seenCache->Settled())
    work->parse.seenCache = std::move(feed->seenCache);
  std::unique_ptr<CWorkItem> item(work.release());
  if (!bodyWorkers_->Submit(item)) {
    // A refused item is still held here, so it goes back to the caller as the type it was, and the
    // seen cache returns to its feed. Without that the feed would lose its cache to work that
    // never ran.
    work.reset(static_cast<CFeedBodyWork*>(item.release()));
    if (work->parse.seenCache != nullptr) feed->seenCache = std::move(work->parse.seenCache);
    return false;
  }
  // Counted after the pool has accepted the item, so a refusal has nothing to undo. The local copy
  // of the size is needed because the work pointer is empty by now.
  bytesInParse_ += bytes;
  return true;
}

void CFeedsModule::SubmitWaitingBodies() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  while (!waitingBodies_.empty()) {
    // The first body that does not fit ends the round, even if a smaller one stands behind it:
    // bodies leave the queue in the order they came. The next call to AttachFinishedBodies tries
    // again.
    if (!FitsParseBudget(waitingBodies_.front()->BodyBytes())) return;
    std::unique_ptr<CFeedBodyWork> work = std::move(waitingBodies_.front());
    waitingBodies_.pop_front();
    auto found = pendingBodies_.find(work->serial);
    if (found == pendingBodies_.end()) continue;
    CFeed* feed = found->second;
    if (SubmitBody(feed, work)) continue;
    // The pool takes no more: the work runs here, as without workers.
    pendingBodies_.erase(found);
    // The pending entry and the feed's mark are cleared before attaching, as in
    // AttachFinishedBodies. A mark left behind would make AcceptPushedUpdate hold back later
    // pushes for work that has already ended.
    feed->bodyWork = 0;
    work->Run();
    // Set by hand for the run on this thread. Without it AttachBody would take a cache parse for
    // one cut short and pass an empty cache identity with it.
    work->completed = true;
    AttachBody(feed, *work);
  }
}

// The end of both kinds of work, whether a worker or this thread ran it. The fetched or cached
// state goes into the feed first and a push that arrived meanwhile second, so the newer push has
// the last word.
void CFeedsModule::AttachBody(CFeed* feed, CFeedBodyWork& work) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (work.ofCache) {
    // Work cut short by an exception is set aside.
    feed->TakeCacheParse(log.get(), work.parse, work.completed ? work.cacheRead : CFeedCacheIdentity());
  } else {
    AttachFeedBody(feed, work);
  }
  if (feed->deferredPush != nullptr) {
    // Moved out of the feed before it is applied, so the push is used once and the feed is free to
    // hold another.
    std::unique_ptr<CStrBuf> pushed = std::move(feed->deferredPush);
    ApplyPushedBody(feed, pushed->data, pushed->length);
  }
}

int CFeedsModule::AttachFinishedBodies() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (bodyWorkers_ == nullptr) return 0;
  int attached = 0;
  for (std::unique_ptr<CWorkItem>& item : bodyWorkers_->TakeFinished()) {
    auto* work = static_cast<CFeedBodyWork*>(item.get());
    // The budget is given back before the feed is looked up, so work whose feed has gone frees its
    // share too. Skipping that would shrink the room for later bodies for good.
    bytesInParse_ -= work->budgetBytes;
    auto found = pendingBodies_.find(work->serial);
    // Its feed went (the module's end); nothing to attach to.
    if (found == pendingBodies_.end()) continue;
    CFeed* feed = found->second;
    pendingBodies_.erase(found);
    feed->bodyWork = 0;
    AttachBody(feed, *work);
    ++attached;
  }
  // Comes after the loop because the bytes just returned may make room for bodies that wait. Any
  // of these that end up running on this thread are attached as well but are not in the returned
  // count.
  SubmitWaitingBodies();
  return attached;
}

// Lets a feed go while its work is out. Work still waiting is removed here; work the pool already
// has runs to its end, and AttachFinishedBodies then finds no pending entry and drops the result
// instead of touching a deleted feed.
void CFeedsModule::ForgetBodyWork(uint64_t serial) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  pendingBodies_.erase(serial);
  std::erase_if(waitingBodies_, [serial](const auto& work) { return work->serial == serial; });
}

CLogFile* CFeedsModule::CreateLog() { return new CLockedLogFile(DisplayName(), 0, 1); }

// Builds the whole table anew each time. The order matters: old feeds are retired before new ones
// are made, numbered feeds come before those from OPML lists so that they win duplicate URLs, and
// the administrator's URLs are gathered once the table is complete. Answers 1 if the table holds a
// feed, otherwise 0.
int CFeedsModule::Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* /*sectionUid*/) {
  if (log != nullptr) log->Configure(configuration, descriptor, Section());
  if (pool_ != nullptr) pool_->log = log.get();
  // Kept for the synchronous client; feed downloads go direct.
  configuration->GetString(descriptor, "proxy:proxyhost", proxyHost, nullptr, -1, -1);
  configuration->GetString(descriptor, "proxy:proxyuser", proxyUser, nullptr, -1, -1);
  configuration->GetPassword(descriptor, "proxy:proxypass", proxyPassword, nullptr, -1, -1);
  configuration->GetInt(descriptor, "proxy:proxyport", proxyPort, nullptr, -1, -1);
  configuration->GetEnum(descriptor, "proxy:proxytype", proxyType, nullptr, -1, -1);

  // Held until Configure returns, so a thread that takes this lock does not see the table half
  // built.
  CMutexLock tableGuard(feedTableLock);
  // Waiting OPML fetches go; feeds whose download is under way are retired.
  if (pool_ != nullptr) pool_->CancelJobs(this);
  // What the log told of a feed (failing since when, moved where) holds
  // for the feed of the same URL the reconfiguration makes anew.
  std::unordered_map<std::string, std::pair<int64_t, std::string>> told;
  // Must run before RetireFeeds, which may delete the feeds. The map therefore keeps its own
  // copies of the URL and the moved-to text, and feeds with neither fact to carry over are left
  // out.
  for (CFeed* feed = FirstFeed(); feed != nullptr; feed = NextFeed(feed)) {
    if (feed->FailingSince() != 0 || !feed->MovedTo().IsEmpty())
      told.emplace(feed->url.c_str(), std::make_pair(feed->FailingSince(), feed->MovedTo().c_str()));
  }
  RetireFeeds();
  stems_.clear();
  legacyStems_.clear();
  stemUrls_.clear();

  if (!IsFolder(kFeedFolder)) CreateFolderPath(kFeedFolder, kFeedFolderMode);
  ++configurationCount;
  std::vector<platform::FolderEntry> entries;
  // One listing of the folder replaces a look at the disk for each possible file of each feed. If
  // the listing fails, folderNames_ stays unset and the lookups ask the disk or answer that the
  // file may exist.
  if (platform::Env::Current()->ListFolder(kFeedFolder, &entries) == 0) {
    folderNames_.emplace();
    folderNames_->reserve(entries.size());
    for (platform::FolderEntry& entry : entries) folderNames_->insert(std::move(entry.name));
  }

  // Settings no feed has are read once for all of them.
  CFeedSettingReads settings(configuration, descriptor, true);
  for (int i = 0;; ++i) {
    auto feed = std::make_unique<CFeed>(this);
    // Feeds are numbered without gaps: the first number that Configure refuses ends the loop. With
    // 0, 1 and 3 set up and 2 refused, number 3 is not read.
    if (!feed->Configure(i, settings)) break;
    AddFeed(std::move(feed));
    if (i % kFeedsBetweenServes == 0) KeepControlServed(owner);
  }
  // The listing serves the numbered feeds alone. From here on MayHoldFeedFile answers true and
  // TakeOverFeedFiles looks at the disk.
  folderNames_.reset();

  for (int j = 0;; ++j) {
    CStrBuf entry;
    configuration->GetString(descriptor, "opml:opmlentry", entry, nullptr, j, -1);
    if (entry.length == 0) break;
    COpmlList list(entry.c_str(), log.get());
    list.Load();
    int outlines = 0;
    for (COpmlEntry* outline = list.First(); outline != nullptr; outline = COpmlList::Next(outline)) {
      if (++outlines % kFeedsBetweenServes == 0) KeepControlServed(owner);
      auto feed = std::make_unique<CFeed>(this);
      // An outline that cannot be configured is passed over and the next one is tried, unlike a
      // numbered feed, where a refusal ends the loop.
      if (!feed->ConfigureFromOpml(*outline, entry.c_str(), descriptor, configuration)) continue;
      AddFeed(std::move(feed));
    }
    if (pool_ != nullptr && std::strncmp(entry.c_str(), "http://", 7) == 0) {
      auto* job = new COpmlDownloadJob(this, entry.c_str());
      // The feeds above come from the copy that Load found. The queued fetch asks for the list
      // just if it changed since that copy, and Configure does not wait for it.
      job->SetIfModifiedSince(list.GetLastModified());
      pool_->AddJob(job);
    }
  }
  stems_ = {};
  legacyStems_ = {};
  stemUrls_ = {};
  if (std::exchange(feedFilesRenamed_, false)) platform::SyncPath(kFeedFolder);
  KeepControlServed(owner);
  if (!told.empty()) {
    // The facts are matched by URL, so a feed keeps them under a new name or number. Those of a
    // URL no longer configured are dropped with the map.
    for (CFeed* feed = FirstFeed(); feed != nullptr; feed = NextFeed(feed)) {
      const auto found = told.find(feed->url.c_str());
      if (found == told.end()) continue;
      feed->SetFailingSince(found->second.first);
      feed->SetRareText(&FeedRareTexts::movedTo, found->second.second.c_str());
    }
  }

  // Where a remote document (a redirect, a hub or cloud link) may send the
  // service on this machine: the feeds' own URLs and the administrator's list.
  // A downloaded list's feeds are the remote's, not the administrator's.
  std::vector<std::string> administratorUrls;
  administratorUrls.reserve(feeds_.itemCount);
  CStrBuf canonical;
  int seen = 0;
  for (CFeed* feed = FirstFeed(); feed != nullptr; feed = NextFeed(feed)) {
    if (feed->NamedByRemote()) continue;
    // Stored in canonical form so that different spellings of one URL can compare equal. The
    // buffer is shared by all rounds, which is why each result is copied into the list.
    CanonicalUrl(feed->url.c_str(), canonical);
    administratorUrls.emplace_back(canonical.c_str(), canonical.length);
    if (++seen % kFeedsBetweenServes == 0) KeepControlServed(owner);
  }
  for (int k = 0;; ++k) {
    CStrBuf url;
    configuration->GetString(descriptor, kLocalUrlSetting, url, nullptr, k, -1);
    url.Trim();
    // The numbered list ends at the first entry that is empty after trimming, so entries after a
    // blank one are not read.
    if (url.length == 0) break;
    CanonicalUrl(url.c_str(), canonical);
    administratorUrls.emplace_back(canonical.c_str(), canonical.length);
  }
  KeepControlServed(owner);
  SetCanonicalAdministratorUrls(std::move(administratorUrls));
  KeepControlServed(owner);

  configuration->GetInt(descriptor, "feeds:maxconnections", maxConnections, nullptr, -1, -1);
  if (pool_ != nullptr) {
    pool_->SetConnectionCount(maxConnections);
    pool_->AdjustConnections();
  }

  int flag = 0;
  configuration->GetBool(descriptor, "feeds:updates", flag, nullptr, -1, -1);
  updates = flag != 0;
  // The two kinds of update are read just when updates as a whole are on. When they are off both
  // fields keep their former values, which does no harm because SubscribeFeed tests updates first.
  // The flag is zeroed before each read so that one answer cannot carry over into the next.
  if (updates) {
    flag = 0;
    configuration->GetBool(descriptor, "feeds:updatescloud", flag, nullptr, -1, -1);
    updatesCloud = flag != 0;
    flag = 0;
    configuration->GetBool(descriptor, "feeds:updatespubsubhubbub", flag, nullptr, -1, -1);
    updatesPubSubHubbub = flag != 0;
    if (updatesCloud || updatesPubSubHubbub) SetUpUpdates(configuration, descriptor);
  }

  feedCount = feeds_.itemCount;
  return feedCount > 0 ? 1 : 0;
}

std::string CFeedsModule::NotStartedReason() const {
  // Configure answers 0 only for a table without feeds.
  return "configured nothing: no feed is set up. A feed needs Feed0Name and Feed0URL in the section [Feeds] "
         "of vireloft.cfg (or an OPML list in OpmlEntry0 of [OPML]); hlp/config-index.html describes every "
         "key";
}

// The server and the subscriber are made once and kept over later configurations, which just
// refresh their settings. The server comes first because the subscriber is built with a pointer to
// it, and it then gets a pointer back.
void CFeedsModule::SetUpUpdates(CConfigFile* configuration, CXmlNode* descriptor) {
  if (updateServer_ == nullptr) updateServer_ = std::make_unique<CFeedUpdateServer>(this);
  updateServer_->Configure(configuration, descriptor, Section(), log.get());
  if (subscriber_ == nullptr) {
    subscriber_ = std::make_unique<CUpdateSubscriber>(updateServer_.get());
    subscriber_->queue.retryLimit = kPoolRetryLimit;
    subscriber_->queue.retryDelay = kFeedRetryDelay;
  }
  updateServer_->subscriber = subscriber_.get();
  subscriber_->log = log.get();
  subscriber_->SetConnectionCount(kSubscriberConnections);
  subscriber_->AdjustConnections();
  if (CServiceApp::Instance != nullptr) CServiceApp::Instance->StartServer(updateServer_.get());
}

// Takes the feed into the table unless its URL is already there; a duplicate is destroyed on
// return. The first one wins, so a numbered feed keeps its place against an OPML outline with the
// same URL.
bool CFeedsModule::AddFeed(std::unique_ptr<CFeed> feed) {
  if (CFeed* existing = FindFeed(feed->url.c_str())) {
    if (log != nullptr)
      log->LogF(kLogWarning, kLogGeneral,
                "The feeds '%s' and '%s' both collect data from '%s', '%s' will not be collected.",
                existing->feedName.c_str(), feed->feedName.c_str(), feed->url.c_str(),
                feed->feedName.c_str());
    return false;
  }
  CFeed* added = feed.release();
  feeds_.AddItem(added, true, true);
  // The feed must be in the schedule before ScheduleFeed runs, which ignores feeds the schedule
  // does not hold.
  schedule_.Add(added);
  ScheduleFeed(added);
  // Content from a cache: a page published before it takes it is due.
  if (added->contentChange != 0) NoteContentChange(added);
  return true;
}

// Gives each feed a file name of its own. If two feeds with different URLs both come to the stem
// "News", the first keeps "News" and the second gets "News-" and the eight hex digits of its URL's
// checksum. The checksum depends on the URL alone, so the suffix stays the same from start to
// start.
void CFeedsModule::ClaimFileStem(const char* name, const char* url, CStrBuf& stem) {
  // The claimant's URL in lower case, kept once for both tables.
  const auto claimant = uint32_t(stemUrls_.size());
  std::string& key = stemUrls_.emplace_back(url);
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  const auto claim = [&](std::unordered_map<std::string, uint32_t>& stems,
                         std::string claimed) -> const std::string& {
    auto found = stems.find(claimed);
    // A stem is taken just when its owner has another URL. URLs that differ in case alone have the
    // same key and share the stem.
    if (found != stems.end() && stemUrls_[found->second] != key) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "-%08x", Crc32(int(std::strlen(url)), url));
      claimed += suffix;
    }
    // try_emplace leaves an existing entry with its first owner. The returned reference stays
    // valid while the table grows, since an unordered map does not move its elements.
    return stems.try_emplace(std::move(claimed), claimant).first->first;
  };
  std::string legacyStem;
  std::string plain = StateFileStem(name, StemBytes::kFileSystem, legacyStem);
  // Both stay in their tables until Configure ends.
  const std::string& claimed = claim(stems_, plain);
  if (claimed != plain && log != nullptr)
    log->LogF(kLogWarning, kLogGeneral, "Feed '%s' (%s): its cache name '%s' is taken, it uses '%s'", name,
              url, plain.c_str(), claimed.c_str());
  stem.Assign(int(claimed.size()), claimed.data());
  // The files an earlier version named after this feed are its own.
  const std::string& legacy = claim(legacyStems_, std::move(legacyStem));
  if (legacy != claimed) TakeOverFeedFiles(name, legacy, claimed);
}

void CFeedsModule::TakeOverFeedFiles(const char* name, const std::string& legacy, const std::string& stem) {
  static constexpr const char* kSuffixes[] = {".xml", ".xml.stat", ".xml.stat.cache", ".xml.validators"};
  for (const char* suffix : kSuffixes) {
    const std::string oldName = legacy + suffix;
    const std::string newName = stem + suffix;
    // The listing answers if there is one, otherwise the disk does. A missing old file is the
    // usual case and needs nothing more.
    if (folderNames_ ? folderNames_->count(oldName) == 0
                     : !platform::LstatExists(FeedFilePath(oldName).c_str()))
      continue;
    const std::string oldPath = FeedFilePath(oldName);
    const std::string newPath = FeedFilePath(newName);
    // A file of the new name is newer state: the old one goes. One that
    // cannot be renamed stays for the next start.
    const bool newer = platform::LstatExists(newPath.c_str());
    const bool moved = !newer && platform::MoveFile(oldPath.c_str(), newPath.c_str(), false);
    if (newer) DeleteFileIfExists(oldPath.c_str());
    // The folder is synced once for all (Configure); a rename lost before
    // that is made again at the next start.
    if (moved) feedFilesRenamed_ = true;
    if (!newer && !moved) {
      if (log != nullptr)
        log->LogF(kLogError, kLogCritical, "Feed '%s': cannot rename '%s' to '%s': %s", name, oldPath.c_str(),
                  newPath.c_str(), std::strerror(errno));
      continue;
    }
    // Keeps the listing in step with the disk. MayHoldFeedFile relies on it, and a renamed cache
    // missing from it would be reported as not there.
    if (folderNames_) {
      folderNames_->erase(oldName);
      if (platform::LstatExists(newPath.c_str())) folderNames_->insert(newName);
    }
    if (moved && log != nullptr)
      log->LogF(kLogMessage, kLogVerbose, "Feed '%s': its file '%s' is now '%s'", name, oldPath.c_str(),
                newPath.c_str());
  }
}

// False means the folder listing lacks the file, so the caller can spare itself the disk. Whatever
// the listing cannot decide gets true: no listing, a path outside the folder, or a name with a
// further separator, because just the folder's direct entries are listed.
bool CFeedsModule::MayHoldFeedFile(const char* path) const {
  if (!folderNames_ || path == nullptr) return true;
  const size_t folderLength = std::strlen(kFeedFolder);
  if (std::strncmp(path, kFeedFolder, folderLength) != 0 || path[folderLength] != '/') return true;
  const char* name = path + folderLength + 1;
  if (*name == '\0' || std::strpbrk(name, "/\\") != nullptr) return true;
  return !folderNames_->empty() && folderNames_->find(std::string_view(name)) != folderNames_->end();
}

void CFeedsModule::RetireFeeds() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  // The count taken at the start bounds the loop, so it ends even if a removal should leave the
  // first feed in place.
  for (int n = feeds_.itemCount; n > 0 && FirstFeed() != nullptr; --n) {
    CFeed* feed = FirstFeed();
    schedule_.Remove(feed);
    if (feed->IsBusy()) {
      // A busy feed is still pointed at by its download, so it leaves the table undeleted and
      // moves to retired_. The mark says it is in use; PurgeRetiredFeeds deletes it once the mark
      // has been cleared.
      feed->retired = true;
      feeds_.RemoveItem(feed->CNamedObject::name);
      retired_.emplace_back(feed);
    } else {
      feeds_.RemoveAndDelete(feed->CNamedObject::name);
    }
  }
}

void CFeedsModule::PurgeRetiredFeeds() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  std::erase_if(retired_, [](const std::unique_ptr<CFeed>& feed) { return !feed->retired; });
}

void CFeedsModule::DownloadEnded() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (downloadsInFlight > 0) --downloadsInFlight;
  lastDownloadEnd = platform::WallClockNow();
}

std::vector<const CFeed*> CFeedsModule::FeedsWaitingForRetry() const {
  std::vector<const CFeed*> feeds;
  if (pool_ == nullptr) return feeds;
  for (CQueuedJob* job = pool_->queue.waiting.head; job != nullptr; job = job->next) {
    if (job->status != kJobRetrying) continue;
    if (const auto* download = dynamic_cast<const CFeedDownloadJob*>(job)) feeds.push_back(download->feed);
  }
  // Sorted by address for the binary search in the second InAttempt.
  std::sort(feeds.begin(), feeds.end());
  return feeds;
}

// A busy feed counts as in an attempt unless its job is waiting for a retry. One that is busy
// without a job counts too.
bool CFeedsModule::InAttempt(const CFeed* feed) {
  // A job waits for its retry in the waiting list with this status, as
  // FeedsWaitingForRetry finds it there.
  return feed->busy && (feed->downloadJob == nullptr || feed->downloadJob->status != kJobRetrying);
}

// For callers that ask about many feeds: the waiting list is walked once and each question is then
// a binary search. The list must be sorted, as FeedsWaitingForRetry returns it.
bool CFeedsModule::InAttempt(const CFeed* feed, const std::vector<const CFeed*>& retrying) {
  return feed->busy && !std::binary_search(retrying.begin(), retrying.end(), feed);
}

bool CFeedsModule::StartDueDownloads() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  const int64_t now = platform::WallClockNow();
  bool any = false;
  int started = 0;
  const std::vector<CFeed*> due = schedule_.DueBy(now);
  // Those that start leave the due heap together (a start of many feeds).
  if (pool_ != nullptr) {
    std::vector<CFeed*> starting;
    starting.reserve(due.size());
    for (CFeed* feed : due)
      if (feed->IsDue(now)) starting.push_back(feed);
    schedule_.LeaveDue(starting);
  }
  for (CFeed* feed : due) {
    // Asked again for each feed because the schedule holds times computed earlier, while the
    // feed's own state decides.
    if (!feed->IsDue(now)) {
      // Its place was stale: it goes where its state says.
      ScheduleFeed(feed);
      continue;
    }
    any = true;
    if (++started % kFeedsBetweenServes == 0) KeepControlServed(owner);
    if (pool_ == nullptr) continue;
    auto* job = new CFeedDownloadJob(feed);
    feed->TakeOverValidatorsFile();
    // Conditional headers are sent just when the feed already has content. Without any, a "not
    // modified" answer would leave it with nothing to show.
    if (feed->ifModified && feed->lastContent > 0) {
      const CFeedValidators& validators = feed->RequestValidators();
      const char* lastModified = validators.LastModified();
      // The server's own Last-Modified text is preferred, as it goes back exactly as it came. The
      // time of the last content stands in when there is none.
      if (*lastModified != '\0') {
        job->SetHeader("If-Modified-Since", lastModified);
      } else {
        job->SetIfModifiedSince(feed->lastContent);
      }
      const char* etag = validators.ETag();
      if (*etag != '\0') job->SetHeader("If-None-Match", etag);
    }
    job->retryLimit = feed->maxRetries;
    job->ownRetryLimit = true;
    job->acceptUntrusted = feed->allowUntrusted ? 1 : 0;
    if (pool_->AddJob(job) != 0) ++downloadsInFlight;
    feed->MarkDownloadStarted();
  }
  PurgeRetiredFeeds();
  return any;
}

int64_t CFeedsModule::NextDueTime() const { return schedule_.NextDue(); }

// Puts a feed where its state says; call it after changing enabled, busy, lastFetch or interval.
// With lastFetch 1000 and interval 3600 the time is 4601, because at 4600 the difference is not
// yet greater than the interval. A feed never fetched gets 0 and is due at once; a disabled or
// busy one is not due.
void CFeedsModule::ScheduleFeed(CFeed* feed) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (!schedule_.Holds(feed)) return;
  int64_t due = CFeedSchedule::kNotDue;
  // The same rule as CFeed::IsDue: due once now - lastFetch > interval.
  if (feed->enabled && !feed->busy) due = feed->lastFetch == 0 ? 0 : feed->lastFetch + feed->interval + 1;
  schedule_.Place(feed, due, feed->busy);
}

void CFeedsModule::ClockStepped(int64_t now, int64_t step) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  // Moved along with the clock so that the time passed since the last download stays right: an end
  // at 5000 and a step of -600 give 4400. Zero means none has ended and must stay zero.
  if (lastDownloadEnd != 0) lastDownloadEnd += step;
  // After a step forward, old fetch times just make feeds due sooner. After a step back they could
  // lie in the future and hold feeds up, so each feed adjusts itself.
  if (step > 0) return;
  for (CFeed* feed = FirstFeed(); feed != nullptr; feed = NextFeed(feed)) feed->ClockSteppedBack(now);
}

void CFeedsModule::NoteContentChange(CFeed* feed) { schedule_.NoteChange(feed); }

// True means no download is in flight; it says nothing of bodies still in parse. Finished bodies
// are attached first, so what that changes is seen in the same pass. Recorded OPML changes are
// written once the downloads are over, together rather than one by one.
bool CFeedsModule::PumpDownloads() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  AttachFinishedBodies();
  if (downloadsInFlight < 1) {
    if (pending_.IsPending()) pending_.FlushAll(log.get());
    PurgeRetiredFeeds();
    return true;
  }
  if (pool_ != nullptr) pool_->AdjustConnections();
  return false;
}

int CFeedsModule::OnIdle(int idlePasses) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  // Looks for due feeds on every twentieth idle pass: 0, 20, 40 and so on. The publisher must be
  // idle too, if one is attached.
  if (idlePasses % 20 != 0) return 0;
  if (publisherIdle != nullptr && *publisherIdle == 0) return 0;
  // Nothing downloads, parses or publishes: the group dictionary the first
  // parses gave samples for is trained now, off their processors.
  if (downloadsInFlight < 1 && pendingBodies_.empty()) StartGroupDictionaryTraining();
  return StartDueDownloads() ? 1 : 0;
}

bool CFeedsModule::KnowsFeed(const char* url) { return url != nullptr && FindFeed(url) != nullptr; }

int CFeedsModule::ForceRedownload(const char* url) {
  if (CFeed* feed = url != nullptr ? FindFeed(url) : nullptr) {
    if (log != nullptr)
      log->LogF(kLogMessage, kLogDebug, "Update forcing redownload of feed '%s'", feed->feedName.c_str());
    feed->ForceDue();
  }
  return 1;
}

int CFeedsModule::AcceptPushedUpdate(const char* url, const char* body, int length) {
  CFeed* feed = url != nullptr ? FindFeed(url) : nullptr;
  if (feed == nullptr) return 1;
  if (feed->bodyWork != 0) {
    // A worker is replacing the cache with the fetched body: the push is
    // newer and goes after it.
    if (body != nullptr && length >= 0 && length <= kMaxFeedBytes) {
      // The bytes are copied because they are used after this call has returned. A second push
      // during the same work replaces the first, so the latest is applied.
      feed->deferredPush = std::make_unique<CStrBuf>();
      feed->deferredPush->AppendBytes(length, body);
    }
    return 1;
  }
  ApplyPushedBody(feed, body, length);
  return 1;
}

void CFeedsModule::ApplyPushedBody(CFeed* feed, const char* body, int length) {
  if (feed->AcceptPushedBody(body, length) && log != nullptr)
    log->LogF(kLogMessage, kLogDebug, "Updated data accepted for feed '%s'", feed->feedName.c_str());
}

// Feeds that do not come from a list have no OPML source and nothing to record. PumpDownloads
// writes the notes out later.
void CFeedsModule::RecordOpmlChange(CFeed* feed) {
  if (feed->OpmlSource().length == 0) return;
  pending_.Record(feed->OpmlSource().c_str(), feed->url.c_str(), platform::WallClockNow());
}

void CFeedsModule::SubscribeFeed(CFeed* feed, CXmlNode* element) {
  if (!updates || subscriber_ == nullptr || updateServer_ == nullptr || element == nullptr) return;
  const int result = subscriber_->Subscribe(updatesCloud, updatesPubSubHubbub, element,
                                            feed->feedName.c_str(), feed->url.c_str());
  // Both 0 and 1 count as subscribed, but just 0 is logged as a new subscription. Any other result
  // is logged as an error code and leaves the mark as it was.
  if (result == 0 || result == 1) feed->subscribed = true;
  if (log == nullptr) return;
  if (result == 0) {
    log->LogF(kLogMessage, kLogDebug, "Subscribing to update notifications for feed '%s'...",
              feed->feedName.c_str());
  } else if (result != 1) {
    log->LogF(kLogMessage, kLogDebug, "Error subscribing to updates for feed '%s' (0x%x)",
              feed->feedName.c_str(), unsigned(result));
  }
}

void CFeedsModule::DetachSubscription(const CFeed* feed) {
  // A feed configured anew for the URL has taken the subscription over.
  const CFeed* current = FindFeed(feed->url.c_str());
  // The subscriber knows subscriptions by URL alone. A retired feed that goes after its successor
  // was added would otherwise take the successor's subscription with it.
  if (current != nullptr && current != feed) return;
  if (subscriber_ != nullptr) subscriber_->Detach(feed->url.c_str());
}

int64_t CFeedsModule::NewestContentTime() const {
  int64_t newest = 0;
  for (CFeed* feed = FirstFeed(); feed != nullptr; feed = NextFeed(feed))
    if (feed->enabled && feed->lastContent > newest) newest = feed->lastContent;
  return newest;
}

long CFeedsModule::MemoryUsage(CStrBuf& /*detail*/) { return 0; }

int CFeedsModule::HandleCommand(const char* command, int /*flag*/, CHttpRequest* request,
                                CSendBuffer* reply) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (command == nullptr) return kServiceMethodNotFound;
  if (strcasecmp(command, "getopmlxml") == 0) return GetOpmlXml(request, reply);
  if (strcasecmp(command, "setopmlxml") == 0) return SetOpmlXml(request, reply);
  if (strcasecmp(command, "clearfeedcache") == 0) return ClearFeedCache(request, reply);
  return kServiceMethodNotFound;
}

// Answers from the stored list if it loads; otherwise a web URL is fetched and the reply deferred.
// In that case success is returned at once and COpmlFetchReply supplies the text when the job is
// done, so the main loop does not block.
int CFeedsModule::GetOpmlXml(CHttpRequest* request, CSendBuffer* reply) {
  const char* url = Parameter(request, "opmlurl");
  if (url == nullptr || *url == '\0') {
    Reply(reply, "Invalid parameter\n");
    return kServiceInternal;
  }
  const std::string listName(url);
  int64_t since = 0;
  if (const char* text = Parameter(request, "ifmodifiedsince")) since = ParseDateText(text);
  COpmlList list(listName.c_str(), log.get());
  const int loaded = list.Load();
  if (list.GetLastModified() < since) return kServiceNotModified;
  if (loaded != 0) {
    CStrBuf text;
    list.Write(text);
    if (reply != nullptr) reply->Append(text);
    return kServiceSuccess;
  }
  if (!IsWebUrl(listName.c_str()) || pool_ == nullptr) return kServiceFileNotFound;
  auto result = std::make_shared<OpmlFetchResult>();
  auto* job = new COpmlDownloadJob(this, listName.c_str(), result);
  // The job is not yet in the pool, so it is deleted here.
  if (!job->urlError.IsEmpty()) {
    delete job;
    return kServiceFileNotFound;
  }
  job->retryLimit = 0;
  pool_->AddJob(job);
  pool_->AdjustConnections();
  if (reply != nullptr) reply->SetDeferred(std::make_unique<COpmlFetchReply>(result));
  return kServiceSuccess;
}

int CFeedsModule::SetOpmlXml(CHttpRequest* request, CSendBuffer* reply) {
  const char* url = Parameter(request, "opmlurl");
  if (url == nullptr) {
    Reply(reply, "Invalid parameter\n");
    return kServiceInternal;
  }
  const std::string listName(url);
  CStrBuf body;
  if (request != nullptr && request->GetBody() != nullptr)
    body.AppendBytes(request->GetBodyLength(), request->GetBody());
  // An empty list name or body skips all of this and gets the failure answer, with nothing
  // written.
  if (!listName.empty() && body.length > 0) {
    COpmlList list(listName.c_str(), log.get());
    // A stored list that does not load for its size is merged into, which
    // refuses, rather than replaced.
    const int read = list.Load() != 0 || list.GetFileTime() != 0 ? list.Merge(body) : list.Read(body);
    if (read == 0 && list.Save()) {
      Reply(reply, "File write successful\n");
      return kServiceSuccess;
    }
  }
  Reply(reply, "File write failed\n");
  return kServiceInternal;
}

int CFeedsModule::ClearFeedCache(CHttpRequest* request, CSendBuffer* reply) {
  const char* files = Parameter(request, "files");
  if (files == nullptr) return kServiceSuccess;
  if (std::strcmp(files, "*") == 0) {
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(kFeedFolder, error)) {
      // Folders stay. Removing a symbolic link takes the link itself and not the file it points
      // to.
      if (item.is_regular_file(error) || item.is_symlink(error)) std::filesystem::remove(item.path(), error);
    }
    Reply(reply, "Feed cache cleared of all files");
    return kServiceSuccess;
  }
  std::vector<std::string> names;
  std::string all(files);
  size_t at = 0;
  // Splits at commas and skips empty parts: "a,,b" gives "a" and "b". The last part ends at the
  // text's length, and the step past it ends the loop.
  while (at <= all.size()) {
    size_t comma = all.find(',', at);
    if (comma == std::string::npos) comma = all.size();
    if (comma > at) names.push_back(all.substr(at, comma - at));
    at = comma + 1;
  }
  if (names.empty()) {
    Reply(reply, "No files selected");
    return kServiceSuccess;
  }
  bool firstDeleted = false;
  for (size_t i = 0; i < names.size(); ++i) {
    // Decoded first, then made safe: no name leaves the feed folder.
    std::string decoded(names[i]);
    // Decoding works in place and returns the new length, which the string is cut to.
    decoded.resize(size_t(UrlDecodeN(int(decoded.size()), decoded.data(), false)));
    // A configured feed's name names its cache, whatever its stem.
    const CFeed* named = nullptr;
    for (const CFeed* feed = FirstFeed(); feed != nullptr && named == nullptr; feed = NextFeed(feed))
      if (decoded == feed->feedName.c_str()) named = feed;
    CStrBuf path;
    if (named != nullptr) {
      path.Set(named->cachePath.c_str());
    } else {
      CStrBuf stem(decoded.c_str());
      MakeSafeFileNameBuf(stem, false, false);
      path.Set(kFeedFolder);
      path.AppendChar('/');
      path.Append(stem);
      path.Append(".xml");
    }
    const bool deleted = IsRegularFile(path.c_str()) && DeleteFileIfExists(path.c_str());
    // Kept for the first name alone, because just the answer for a single name says whether the
    // file was there.
    if (i == 0) firstDeleted = deleted;
    path.Append(".stat");
    // Removed even if the cache file was already gone, so no state is left behind that describes a
    // missing cache.
    DeleteFileIfExists(path.c_str());
  }
  CStrBuf text;
  if (names.size() == 1) {
    text.Format(firstDeleted ? "Feed cache cleared for %s"
                             : "Unable to delete feed cache for %s, file already removed",
                names[0].c_str());
  } else {
    text.Set("Feed cache cleared for selected file(s)");
  }
  Reply(reply, text.c_str());
  return kServiceSuccess;
}

}  // namespace vireloft
