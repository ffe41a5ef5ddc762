#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/stories/seen_story_index.h"
#include "app/stories/seen_story_save.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/threads/work_pool.h"
#include "shared/platform/fs/file_system.h"

namespace vireloft {

class CLogFile;
class CSeenUrlSaveBatch;

// Which stories (or URLs) were seen and when: normalised keys with their
// first-seen and last-seen times and a mark, kept in a text file between
// runs ("key:mark:first:last" lines, or "emptycache"). Keys are looked up
// without regard to ASCII case. Entries not seen for longer than the
// maximum age are dropped when the cache is saved. A save replaces the file
// atomically (synced as its SaveSync says); after a good save the entries
// are discarded, after a failed one they are kept. While a save batch is
// current, Refresh leaves its file to the batch (see CSeenUrlSaveBatch).
// Owned by one feed or page; main-loop thread only. The work of a
// RefreshInBackground runs on the batch's refresh thread; members called
// meanwhile wait for it.
class CSeenUrlCache {
 public:
  // When a save is synced. kEverySave: always (a page's marks). kNewEntries:
  // only when an entry was added since the file was last loaded or saved,
  // for an owner that never sets marks (a feed): first-seen times cannot
  // be read again, while a save that only moved last-seen times forward or
  // dropped aged entries is repeated by the owner's next refresh. Such an
  // unsynced save keeps what an earlier one synced where the file system
  // writes a renamed file's data before the rename (ext4 by default).
  enum class SaveSync { kEverySave, kNewEntries };

  CSeenUrlCache(const char* path, int maximumAgeSeconds);
  CSeenUrlCache(const CSeenUrlCache&) = delete;
  CSeenUrlCache& operator=(const CSeenUrlCache&) = delete;
  // Writes a save still waiting in a batch; no save of its own.
  virtual ~CSeenUrlCache();

  // The key of a text: everything before "://" dropped, punctuation turned
  // into blanks, whitespace collapsed. Answers the key's length.
  static int MakeKey(const char* text, CStrBuf& out) { return CSeenStoryIndex::MakeKey(text, out); }

  // A new entry for MakeKey(key), keeping only bit 28 of the mark bits.
  virtual CSeenUrlEntry* Add(const char* key, int markBits, int64_t firstSeenTime, int spareNumber,
                             int64_t lastSeenTime);
  // Replaces the entries by the lines of text (consumed); with onlyNew a key
  // already read is skipped. Answers the number added.
  virtual int LoadText(CStrBuf& text, bool onlyNew);
  // Appends a line per entry last seen at or after the cut-off (-1: every
  // entry; below -1: none). Answers the number written.
  virtual int WriteText(CStrBuf& out, int64_t cutOff, bool markAllEntries);

  // The entry of MakeKey(key), its last-seen time set to now; null when absent.
  CSeenUrlEntry* FindAndTouch(const char* key);
  // The entry of MakeKey(key), or null; nothing changes.
  CSeenUrlEntry* Find(const char* key);
  // FindAndTouch, and when the key is absent Add(key, 0, now, 0, now), with
  // one look-up; *found says which.
  CSeenUrlEntry* TouchOrAdd(const char* key, int64_t now, bool* found) {
    return TouchOrAdd(key, now, now, found);
  }
  // The same, a new entry first seen at firstSeenTime.
  CSeenUrlEntry* TouchOrAdd(const char* key, int64_t firstSeenTime, int64_t now, bool* found);
  // Empties the cache and reads the file (after writing a save still
  // waiting in a batch); true when it had content.
  bool Load();
  // Writes the entries seen within the maximum age; true when the file was
  // replaced, after which the entries are discarded. On failure the old file
  // and the entries stay and the failure is logged. Nothing is written
  // (true) when nothing changed since the file, or the save waiting for it,
  // got the entries: since the last load with content, save, refresh or
  // LoadWhenUsed. Entries that would age out then stay in the file until
  // the next save that writes.
  bool Save();
  // Save, then what Load would read back: the entries written stay (their
  // marks and times as read back from the file), without reading the file.
  // A failed save keeps the entries, as Save does. While a batch is current
  // the file's text goes to the batch, which writes it: true then means
  // queued.
  bool Refresh();
  // Refresh with its work done on the current batch's refresh thread: the
  // entries to write and their text are made there, and the entries
  // settled as the file will read back, while the loop goes on; the loop
  // collects the result (StartDue, Poll, Wait) and queues the text as
  // Refresh queues it. Until then the entries are moved to that thread's
  // work: every member that uses them waits to take them back first, and
  // RefreshingInBackground says so. The refresh uses markAll and maxAge as
  // they were when it began (they may be set meanwhile). Entries out of memory (LoadWhenUsed) are read back
  // there too, unless a save of them is still waiting or being written.
  // Without a current batch, or for a cache that is not resident, this is
  // Refresh. True when handed over (or, for Refresh, as Refresh answers).
  bool RefreshInBackground();
  // A refresh handed over by RefreshInBackground has not been collected yet.
  bool RefreshingInBackground() const { return save_.refreshing(); }
  // RefreshInBackground for a save that must land right after a step of
  // the loop's (a page's marks, right after its mail is queued): the
  // batch's threads settle the entries and write and sync the new file
  // beside the old one, but leave the old one in place; NewFileWritten
  // says when that is done, then CommitNewFile puts the new file in place
  // or DiscardNewFile drops it. Anything else that saves, loads or ends the
  // cache meanwhile drops it as DiscardNewFile does. False, with nothing
  // done, where RefreshInBackground would refresh at once (no current
  // batch, a cache not resident, or out of memory while a save of it
  // waits). Without inBackground the entries are settled and the text made
  // on this thread at once (for a small cache: cheaper than the hand-over),
  // and only the file is left to the writer.
  bool RefreshForCommit(bool inBackground = true);
  // The new file waiting for its commit is written and synced, failed, or
  // had nothing to write: CommitNewFile or DiscardNewFile does not wait.
  bool NewFileWritten() const { return save_.commit() != CSeenStorySave::Commit::kPending; }
  // The name in the file's folder of the new file written for the commit
  // (platform::PendingReplacementName); empty when none waits.
  std::string NewFileName() const;
  // Renames the new file over the old one, on this thread and with no
  // sync, runs first (what must be durable before the new file is: the
  // syncs of the mail the marks were made for), then hands the sync of its
  // folder to the batch's writer, which ends the save (SaveEnded). A save
  // for a commit whose writing failed goes to the batch as any waiting
  // save. False when the file is not in place (the failure is logged, the
  // save waits in the batch); true with nothing to commit. first runs once
  // in every case. Call once NewFileWritten.
  bool CommitNewFile(const std::function<void()>& first = {});
  // Removes the new file and drops its save: the file keeps its old
  // content, and the entries differ from it (the caller loads it back).
  void DiscardNewFile();
  // Discards the entries and saves.
  bool Clear();
  // Room in the look-up for about count more keys, made at once.
  void Reserve(size_t count);
  // The part of Refresh that needs the cache alone: the entries to write
  // and their text, made now, so that the next Refresh only hands them
  // over. For a thread that holds the cache by itself (no save of it waits
  // in a batch); anything that changes the entries in between drops what
  // was made, and that Refresh makes it again.
  void PrepareRefresh();

  int Count() { return Entries().Count(); }
  // false: the entries leave memory after each good Refresh and come back
  // when next used, from the save still waiting in a batch or else from
  // the file (for an owner that uses its cache only now and then).
  void SetResident(bool resident) { resident_ = resident; }
  // Load, deferred until the entries are next used (a waiting save is
  // what they come back from).
  void LoadWhenUsed();
  // LoadWhenUsed for a file known not to be there (and no save waiting):
  // empty and clean at once, with nothing to read back when used.
  void LoadMissing();
  // The entries are out of memory until next used.
  bool Unloaded() {
    TakeBackEntries();
    return unloaded_;
  }
  // Failures of Save are written here when set (not owned).
  void SetLog(CLogFile* log) { log_ = log; }
  void SetSaveSync(SaveSync sync) { saveSync_ = sync; }
  // A save waits in a batch (not yet handed to its writer).
  bool SavePending() const { return save_.batch() != nullptr; }
  // No save of it waits or is being written: its entries are all it holds,
  // so a thread that holds it alone may use it.
  bool Settled() const { return save_.Settled(); }
  // Nothing of it is being written and its last save is on disk, or that
  // save failed and was logged (it is tried again at the batch's next
  // start): what waits for the file need wait no longer.
  bool SaveEnded() const { return save_.Ended(); }
  // Its entries are out of memory and nothing of it waits, is written,
  // made on the refresh thread or waits for its commit: its file holds all
  // of it, and a new cache of the file (LoadWhenUsed) reads the same, so
  // the owner may let it go.
  bool Idle() const {
    return unloaded_ && save_.stage() == CSeenStorySave::Stage::kNone && save_.inFlight() == 0 &&
           save_.commit() == CSeenStorySave::Commit::kNone && prepared_ == nullptr;
  }

  // Fields in their documented order.
  CStr filePath;
  int maxAge = 0;
  bool markAll = false;

 private:
  friend class CSeenUrlSaveBatch;

  // What a save writes: unchanged when the file (or the save waiting for
  // it) already holds those bytes.
  struct PreparedSave {
    bool unchanged = false;
    bool markAll = false;
    int64_t cutOff = 0;
    std::vector<CSeenUrlEntry*> written;
    std::unique_ptr<CSaveText> text;
  };
  // The save of the entries of index as of now: markAll and cutOff as the
  // save sees them; asSaved: nothing changed since a refresh wrote them
  // with markAll as savedMarkAll (so with keep, the same bytes need not be
  // made again unless an entry ages out).
  static std::unique_ptr<PreparedSave> MakeSave(CSeenStoryIndex& index, bool keep, bool markAll,
                                                int64_t cutOff, bool asSaved, bool savedMarkAll);
  // prepared_ is what MakeSave(keep) would make now.
  bool PreparedStillHolds();
  // A refresh made on the batch's refresh thread, which holds the entries
  // meanwhile: what it began with, and what it made.
  struct BackgroundRefresh {
    std::unique_ptr<CSeenStoryIndex> entries;
    bool forCommit = false;  // made for RefreshForCommit
    bool markAll = false;
    int64_t cutOff = 0;
    bool asSaved = false;
    bool savedMarkAll = false;
    // The entries are out of memory: read from this file first.
    bool readBack = false;
    std::string path;
    // Made: nothing to write, or the text.
    bool unchanged = false;
    std::unique_ptr<CSaveText> text;
    // On the refresh thread: the save made and the entries settled as the
    // file will read back.
    void Run();
  };
  // The batch's refresh thread may make a refresh of this cache.
  bool CanRefreshInBackground(const CSeenUrlSaveBatch* batch) const;
  // Hands the entries to the batch's refresh thread (forCommit: for
  // RefreshForCommit; here: made on this thread at once).
  void HandEntriesToRefresher(CSeenUrlSaveBatch* batch, bool forCommit, bool here);
  // The loop's part once the refresh thread is done (completed false: it
  // failed, and the entries are written again by the next save).
  void TakeBackRefresh(BackgroundRefresh& refresh, CSeenUrlSaveBatch* batch, bool completed);

  // The entries, once the refresh thread has given them back (a member
  // that used them before would find none).
  CSeenStoryIndex& Index() {
    assert(index_ != nullptr);
    return *index_;
  }
  // Waits for a refresh on the batch's refresh thread to hand the entries
  // back.
  void TakeBackEntries() {
    if (save_.refreshing()) AwaitWriter();
  }
  // The entries, back from the refresh thread and in memory.
  CSeenStoryIndex& Entries() {
    TakeBackEntries();
    if (unloaded_) LoadBack();
    return Index();
  }
  // The entries may differ from the file from now on.
  void Changed();
  // The entries replaced by the lines of text (consumed).
  int LoadLines(CStrBuf& text, bool onlyNew);
  // Save; with keep the entries become what a load of the file would give.
  bool Write(bool keep);
  // Logs a failed save; one still waiting in a batch only once.
  void ReportSaveFailure(const std::string& path, int error, bool waiting);
  // Waits until a batch's threads have ended the work they hold of this
  // cache (writes, a refresh), so that a write made now lands after them.
  void AwaitWriter();
  // The newest save waits in batch, in place of one waiting before.
  void QueueSave(std::unique_ptr<CSaveText> text, bool sync, CSeenUrlSaveBatch* batch);
  // Takes a waiting save out of its batch; its need of a sync carries over.
  void DropPendingSave();
  // Writes a waiting save now, outside its batch.
  bool WritePendingAlone();
  // The entries back from the waiting save or the file.
  void LoadBack();
  // The entries leave memory until next used (after a good refresh).
  void Unload();
  // Now less the maximum age: entries last seen before it age out.
  int64_t CutOffNow() const;
  // The file (or the save waiting for it) holds the entries, written with
  // markAll as given.
  void MarkClean(bool writtenMarkAll);
  // The entries are what the save just made holds, written with markAll
  // as given.
  void MarkSaved(bool writtenMarkAll);
  // Drops a save waiting for its commit (DiscardNewFile) before anything else
  // saves or loads.
  void DropCommit() {
    if (save_.commit() != CSeenStorySave::Commit::kNone) DiscardNewFile();
  }

  // Null only while the refresh thread holds the entries.
  std::unique_ptr<CSeenStoryIndex> index_ = std::make_unique<CSeenStoryIndex>();
  CSeenStorySave save_;
  CLogFile* log_ = nullptr;
  SaveSync saveSync_ = SaveSync::kEverySave;
  // Add was called since the last Load or good Save.
  bool added_ = false;
  // The entries may differ from what the file, or the save waiting for it,
  // holds: set by every change (and by Find, whose caller may change what
  // it finds), cleared when a load with content, a good save or refresh,
  // or LoadWhenUsed makes them the same. A clean cache is not written by
  // Save unless markAll asks for marks it was not written with.
  bool changed_ = true;
  bool cleanMarkAll_ = false;
  // Nothing changed since a refresh wrote (or queued) the entries with
  // markAll as savedMarkAll_: the next one would write the same bytes.
  bool asSaved_ = false;
  bool savedMarkAll_ = false;
  // The folder's listing found no file: the next save makes it without
  // looking first. Any write clears it (a wrong hint only costs a look).
  bool fileListedMissing_ = false;
  bool resident_ = true;
  bool unloaded_ = false;
  // Made by PrepareRefresh for the next Refresh; dropped by any change.
  std::unique_ptr<PreparedSave> prepared_;
};

// Saves of several seen-URL caches written together, away from the loop.
// While a batch is current (Scope), a cache's Refresh keeps its result in
// memory at once and leaves the file to the batch. Start hands every
// waiting save to the batch's writer thread, which writes each file under
// a temporary name, makes them durable with one sync of their file system
// (or, for a few, one sync each), renames them into place and syncs each
// of their folders once; groups handed over are written one after the
// other, in the order they came, so saves of one cache land in order.
// Until then a file holds its previous save, so a crash or a power cut
// leaves each cache old or new, never cut short, and loses at most the
// saves not yet written. The loop collects what the writer finished
// (StartDue does, and the writer wakes the loop when it finishes): a save
// that failed is logged once and waits for the next flush. The owner
// starts the writing when StartDue says so (once per turn of its loop at
// most), and Flush waits for the files where something relies on them (a
// page's publish, a reconfiguration, the stop). A second thread makes the
// refreshes of large caches handed to the batch (CSeenUrlCache::
// RefreshInBackground); the loop collects them as it collects the groups, and
// their saves then wait like any other. Every member but the threads' own
// is for the main-loop thread.
class CSeenUrlSaveBatch {
 public:
  CSeenUrlSaveBatch() = default;
  CSeenUrlSaveBatch(const CSeenUrlSaveBatch&) = delete;
  CSeenUrlSaveBatch& operator=(const CSeenUrlSaveBatch&) = delete;
  // Flushes what is still waiting and ends the threads.
  ~CSeenUrlSaveBatch();

  // The batch Refresh leaves its files to; null: files are written at once.
  static CSeenUrlSaveBatch* Current();
  // Makes a batch the current one for its life, then puts the previous back.
  class Scope {
   public:
    explicit Scope(CSeenUrlSaveBatch* batch);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CSeenUrlSaveBatch* previous_;
  };

  // Hands every waiting save to the writer; returns at once.
  void Start();
  // Waits until the writer has ended everything handed to it and collects
  // the results; true when nothing waits any more (every save handed over
  // is on disk; a refresh collected here leaves its save waiting).
  bool Wait();
  // The refreshes on the refresh thread collected, then Start, then Wait: true when
  // every save is on disk.
  bool Flush();
  // Collects what the writer finished, without waiting.
  void Poll() { Collect(false); }
  // Collects what the writer finished, then Start once the oldest waiting
  // save has waited kLongestWait or the waiting files hold
  // kMostWaitingBytes: a sync costs about as much for one file as for
  // hundreds, and a turn of the loop finishes a few feeds. While the writer
  // writes, nothing more is handed over: what waits goes with one sync
  // when it is done. Time is the platform's monotonic clock. True when
  // nothing waits any more.
  bool StartDue();
  // Collects what the writer finished, then Start; while the writer is
  // still writing, what waits goes at the first StartDue once it is done,
  // however short its wait: for saves a page will wait for.
  void StartWhenIdle();
  // Saves waiting (not yet handed to the writer).
  int Waiting() const { return int(waiting_.size()); }

  static constexpr int64_t kLongestWaitMs = 1000;
  // Up to this many files to sync are synced one by one.
  static constexpr int kFewFilesToSync = 32;
  static constexpr size_t kMostWaitingBytes = 4 << 20;
  // The texts of the saves written are let go on the loop once collected,
  // often after the publish that gave the heaps' free pages back (a cycle
  // of many feeds leaves megabytes of them): once this many bytes of them
  // went since, and nothing more waits or is written, the refresh thread
  // gives the free pages back again (platform::ReleaseFreeMemory), away
  // from the loop.
  static constexpr size_t kReleaseAfterBytes = 4 << 20;

 private:
  friend class CSeenUrlCache;
  // What the writer does with a save. kReplace: the new file written,
  // synced as asked, renamed into place, its folder synced. kBesideOld: the
  // new file written and synced, left beside the old one. kSettle: the
  // new file was put in place on the loop; its folder synced.
  enum class WriteStep { kReplace, kBesideOld, kSettle };
  // One save handed to the writer. The writer reads path, text, sync and
  // step and sets the result (and newFile); cache is for the loop.
  struct WriteItem {
    CSeenUrlCache* cache = nullptr;
    std::string path;
    std::shared_ptr<const CSaveText> text;
    bool sync = false;
    // No file was there when last looked: made without a look first.
    bool listedMissing = false;
    WriteStep step = WriteStep::kReplace;
    platform::PendingReplacement newFile;
    bool done = false;
    int error = 0;
    std::string failedPath;
  };
  using Group = std::vector<WriteItem>;
  // Work for the batch's threads, handed back to the loop when done.
  struct BatchWork : CWorkItem {
    // On the loop: the results into the caches.
    virtual void TakeInto(CSeenUrlSaveBatch& batch) = 0;
  };
  // A group as the writer's work: its files written on the writer thread.
  struct GroupWork : BatchWork {
    explicit GroupWork(Group written) : group(std::move(written)) {}
    void Run() override { WriteGroup(group); }
    void TakeInto(CSeenUrlSaveBatch& batch) override { batch.TakeResults(group); }
    Group group;
  };
  // The heaps' free pages given back, on the refresh thread.
  struct ReleaseWork : BatchWork {
    void Run() override;
    void TakeInto(CSeenUrlSaveBatch& batch) override { --batch.releasesOut_; }
  };
  // A cache's refresh made on the refresh thread (RefreshInBackground): the
  // work holds the cache's entries until the loop takes them back.
  struct RefreshWork : BatchWork {
    explicit RefreshWork(CSeenUrlCache* refreshed) : cache(refreshed) {}
    void Run() override { refresh.Run(); }
    void TakeInto(CSeenUrlSaveBatch& batch) override {
      --batch.refreshesOut_;
      cache->TakeBackRefresh(refresh, &batch, completed);
    }
    CSeenUrlCache* cache;
    CSeenUrlCache::BackgroundRefresh refresh;
  };

  void Add(CSeenUrlCache* cache);
  void Remove(CSeenUrlCache* cache);
  // Hands the writer the sync of the folder of a new file just put in
  // place.
  void StartSettle(CSeenUrlCache* cache, const std::string& target);
  // Hands a group to the writer (written here when it has no thread).
  void Submit(Group group);
  // Hands a cache's refresh to the refresh thread (made here when it has
  // no thread, or with here).
  void SubmitRefresh(std::unique_ptr<RefreshWork> work, bool here);
  // Takes the results of the groups the writer finished (waiting for the
  // rest first with wait) into the caches.
  void Collect(bool wait);
  // One finished group's results into its caches.
  void TakeResults(Group& group);
  // Writes one group's files; on the writer.
  static void WriteGroup(Group& group);
  // A save whose file does not exist yet, made whole under its name at
  // once (platform::CreateFileWhole): one change of the folder where a
  // temporary file and its rename make two. No earlier file is replaced,
  // so nothing is lost before the group's sync. True when it was tried
  // (item.done tells how it went), false with nothing done for a file that
  // exists or appeared meanwhile: that one is replaced the usual way.
  // The file's device is left for the caller.
  static bool CreateMissingFile(WriteItem& item, platform::PendingReplacement& file);

  std::vector<CSeenUrlCache*> waiting_;  // in the order they came
  size_t waitingBytes_ = 0;              // their texts together
  int64_t firstWaitMs_ = 0;              // when the oldest waiting save came
  int handedOver_ = 0;                   // groups not yet collected
  bool startWanted_ = false;             // StartWhenIdle came while the writer wrote
  int refreshesOut_ = 0;                 // refreshes on the refresh thread not yet collected
  size_t releasedBytes_ = 0;             // texts of saves collected since the last ReleaseWork
  int releasesOut_ = 0;                  // ReleaseWork not yet collected
  // One thread, started with the first group: groups are written one
  // after the other, in the order they came.
  CWorkPool writer_{1, "seen-writer"};
  // The refreshes in the background, on a thread of their own: one never waits
  // behind a group's sync.
  CWorkPool refresher_{1, "seen-refresh"};
};

// The self-test: a cache "testurl.cache" in folder with a maximum age of 60
// seconds, four keys, two touched (the second after wait(70)), saved,
// emptied and loaded again; true when exactly the late-touched key remains.
// wait defaults to sleeping.
bool TestSeenUrlCache(const char* folder, const std::function<void(int seconds)>& wait = {});

}  // namespace vireloft
