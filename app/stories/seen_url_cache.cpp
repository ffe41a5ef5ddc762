#include "app/stories/seen_url_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/stories/seen_story_codec.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/process/memory.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

namespace {

// Creates a cache file's folder when it is missing; the path with '/'.
std::string PreparedPath(const char* filePath) {
  std::string path(filePath);
  for (char& c : path)
    if (c == '\\') c = '/';
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string folder = path.substr(0, slash);
    if (!IsFolder(folder.c_str())) CreateFolderPath(folder.c_str(), 0700);
  }
  return path;
}

CSeenUrlSaveBatch* g_currentBatch = nullptr;  // main-loop thread only

int64_t MonotonicMs() { return platform::Env::Current()->MonotonicNanoseconds() / 1000000; }

// The entries of a file, read into index (after what it held); false when
// there is no file or it is empty.
bool ReadFileInto(const char* path, CSeenStoryIndex& index) {
  std::unique_ptr<CStrBuf> text = ReadWholeFile(path, nullptr, nullptr, "rb");
  if (text == nullptr || text->length < 1) return false;
  ReadSeenLines(*text, true, index);
  return true;
}

}  // namespace

CSeenUrlCache::CSeenUrlCache(const char* path, int maximumAgeSeconds) : maxAge(maximumAgeSeconds) {
  filePath.Set(path != nullptr ? path : "");
}

CSeenUrlCache::~CSeenUrlCache() {
  AwaitWriter();
  DropCommit();
  if (save_.text() != nullptr) WritePendingAlone();
}

void CSeenUrlCache::Changed() {
  asSaved_ = false;
  changed_ = true;
  prepared_.reset();
}

void CSeenUrlCache::Reserve(size_t count) { Entries().Reserve(count); }

CSeenUrlEntry* CSeenUrlCache::Add(const char* key, int markBits, int64_t firstSeenTime, int spareNumber,
                                  int64_t lastSeenTime) {
  (void)spareNumber;
  CSeenStoryIndex& index = Entries();
  added_ = true;
  Changed();
  return index.Add(key, markBits & kSeenUrlMark, firstSeenTime, lastSeenTime);
}

CSeenUrlEntry* CSeenUrlCache::Find(const char* key) {
  CSeenStoryIndex& index = Entries();
  // The caller may change what it finds.
  Changed();
  return index.Find(key);
}

CSeenUrlEntry* CSeenUrlCache::FindAndTouch(const char* key) {
  CSeenUrlEntry* entry = Find(key);
  if (entry != nullptr) entry->lastSeen = platform::WallClockNow();
  return entry;
}

CSeenUrlEntry* CSeenUrlCache::TouchOrAdd(const char* key, int64_t firstSeenTime, int64_t now, bool* found) {
  CSeenStoryIndex& index = Entries();
  Changed();
  CSeenUrlEntry* entry = index.FindOrAdd(key, 0, firstSeenTime, now, found);
  if (*found) {
    entry->lastSeen = platform::WallClockNow();
  } else {
    added_ = true;
  }
  return entry;
}

int CSeenUrlCache::LoadText(CStrBuf& text, bool onlyNew) {
  TakeBackEntries();
  return LoadLines(text, onlyNew);
}

int CSeenUrlCache::LoadLines(CStrBuf& text, bool onlyNew) {
  Index().Clear();
  unloaded_ = false;
  Changed();
  const int added = ReadSeenLines(text, onlyNew, Index());
  added_ = added_ || added > 0;
  return added;
}

int CSeenUrlCache::WriteText(CStrBuf& out, int64_t cutOff, bool markAllEntries) {
  const std::vector<CSeenUrlEntry*> written = SeenEntriesToWrite(Entries(), cutOff);
  std::string text;
  AppendSeenLines(written, markAllEntries, text);
  out.AppendBytes(int(text.size()), text.data());
  return int(written.size());
}

bool CSeenUrlCache::Load() {
  TakeBackEntries();
  DropCommit();
  // The file must hold the last save before it is read back.
  if (save_.text() != nullptr) WritePendingAlone();
  Index().Clear();
  Changed();
  unloaded_ = false;
  added_ = false;
  if (!ReadFileInto(filePath.c_str(), Index())) return false;
  added_ = false;
  MarkClean(false);
  return true;
}

bool CSeenUrlCache::Save() {
  TakeBackEntries();
  // The file already holds the entries (a save still waiting or being
  // written is left to the full path, which keeps the entries should it
  // fail).
  if (!changed_ && (!markAll || cleanMarkAll_) && save_.Settled()) return true;
  return Write(false);
}

void CSeenUrlCache::MarkClean(bool writtenMarkAll) {
  changed_ = false;
  cleanMarkAll_ = writtenMarkAll;
}

void CSeenUrlCache::LoadWhenUsed() {
  TakeBackEntries();
  Index().Clear();
  Changed();
  added_ = false;
  unloaded_ = true;
  MarkClean(false);
}

void CSeenUrlCache::LoadMissing() {
  // What LoadBack leaves when it finds no file.
  LoadWhenUsed();
  unloaded_ = false;
  fileListedMissing_ = true;
}

void CSeenUrlCache::LoadBack() {
  unloaded_ = false;
  // What a load reads adds nothing a save must sync, nor changes anything.
  const bool added = added_;
  const bool changed = changed_;
  Index().Clear();
  if (save_.text() != nullptr) {
    CStrBuf text;
    text.AppendBytes(int(save_.text()->size()), save_.text()->data());
    if (text.length >= 1) ReadSeenLines(text, true, Index());
  } else {
    ReadFileInto(filePath.c_str(), Index());
  }
  Changed();
  added_ = added;
  changed_ = changed;
}

void CSeenUrlCache::MarkSaved(bool writtenMarkAll) {
  asSaved_ = true;
  savedMarkAll_ = writtenMarkAll;
}

void CSeenUrlCache::Unload() {
  index_ = std::make_unique<CSeenStoryIndex>();
  Changed();
  unloaded_ = true;
}

bool CSeenUrlCache::Refresh() {
  TakeBackEntries();
  return Write(true);
}

bool CSeenUrlCache::RefreshInBackground() {
  TakeBackEntries();
  DropCommit();
  CSeenUrlSaveBatch* batch = CSeenUrlSaveBatch::Current();
  // One that leaves memory after the save has nothing to settle. Entries
  // out of memory are read back there from the file, unless a save of
  // them is still waiting or being written (the loop owns those).
  if (!CanRefreshInBackground(batch)) return Refresh();
  HandEntriesToRefresher(batch, false, false);
  return true;
}

bool CSeenUrlCache::CanRefreshInBackground(const CSeenUrlSaveBatch* batch) const {
  return batch != nullptr && resident_ && !(unloaded_ && !save_.Settled());
}

bool CSeenUrlCache::RefreshForCommit(bool inBackground) {
  TakeBackEntries();
  DropCommit();
  CSeenUrlSaveBatch* batch = CSeenUrlSaveBatch::Current();
  if (!CanRefreshInBackground(batch)) return false;
  HandEntriesToRefresher(batch, true, !inBackground);
  return true;
}

void CSeenUrlCache::HandEntriesToRefresher(CSeenUrlSaveBatch* batch, bool forCommit, bool here) {
  prepared_.reset();
  auto work = std::make_unique<CSeenUrlSaveBatch::RefreshWork>(this);
  BackgroundRefresh& refresh = work->refresh;
  refresh.forCommit = forCommit;
  refresh.markAll = markAll;
  refresh.cutOff = CutOffNow();
  refresh.asSaved = asSaved_;
  refresh.savedMarkAll = savedMarkAll_;
  refresh.readBack = unloaded_;
  if (refresh.readBack) refresh.path = filePath.c_str();
  refresh.entries = std::move(index_);
  save_.BeginRefresh(batch);
  if (forCommit) save_.BeginCommit();
  batch->SubmitRefresh(std::move(work), here);
}

void CSeenUrlCache::BackgroundRefresh::Run() {
  if (readBack) {
    entries->Clear();
    ReadFileInto(path.c_str(), *entries);
    // Read back as the file holds it.
    asSaved = false;
  }
  std::unique_ptr<PreparedSave> save = MakeSave(*entries, true, markAll, cutOff, asSaved, savedMarkAll);
  unchanged = save->unchanged;
  if (unchanged) return;
  KeepAsWritten(*entries, save->written, cutOff, markAll);
  text = std::move(save->text);
}

void CSeenUrlCache::TakeBackRefresh(BackgroundRefresh& refresh, CSeenUrlSaveBatch* batch, bool completed) {
  index_ = std::move(refresh.entries);
  if (refresh.readBack && completed) unloaded_ = false;
  // A refresh for a commit with nothing to write leaves nothing to commit:
  // the file is as the entries, or the next save writes them.
  if (refresh.forCommit && (!completed || refresh.unchanged)) save_.ForgetCommit();
  if (!completed || refresh.unchanged) save_.EndRefresh();
  if (!completed) {
    // The entries stand as the refresh left them; the next save writes them.
    Changed();
    if (log_ != nullptr)
      log_->LogF(kLogError, kLogGeneral,
                 "Could not save the seen-story cache %s: out of memory; trying again", filePath.c_str());
    return;
  }
  if (refresh.unchanged) return;
  // As Write queues a refresh in a batch; the entries are settled already.
  QueueSave(std::move(refresh.text), saveSync_ == SaveSync::kEverySave || added_ || save_.sync(), batch);
  save_.EndRefresh();
  added_ = false;
  prepared_.reset();
  MarkSaved(refresh.markAll);
  MarkClean(refresh.markAll);
}

void CSeenUrlCache::QueueSave(std::unique_ptr<CSaveText> text, bool sync, CSeenUrlSaveBatch* batch) {
  if (save_.batch() != nullptr) save_.batch()->Remove(this);
  save_.Queue(std::move(text), sync, batch);
  batch->Add(this);
}

std::string CSeenUrlCache::NewFileName() const {
  const platform::PendingReplacement* file = save_.NewFile();
  if (save_.commit() != CSeenStorySave::Commit::kWritten || file == nullptr) return std::string();
  return platform::PendingReplacementName(*file);
}

bool CSeenUrlCache::CommitNewFile(const std::function<void()>& first) {
  const auto runFirst = [&first] {
    if (first) first();
  };
  // Not written yet (a caller that did not wait): the save goes as any other.
  if (save_.commit() == CSeenStorySave::Commit::kPending) AwaitWriter();
  if (save_.commit() == CSeenStorySave::Commit::kPending) save_.ForgetCommit();
  if (save_.commit() == CSeenStorySave::Commit::kNone) {
    runFirst();
    return true;
  }
  CSeenUrlSaveBatch* batch = CSeenUrlSaveBatch::Current();
  const bool written = save_.commit() == CSeenStorySave::Commit::kWritten;
  platform::PendingReplacement file = save_.TakeNewFile();
  if (written && platform::CommitReplacement(file)) {
    runFirst();
    // A new save: what failed before is said again should it fail too.
    save_.ForgetFailure();
    if (batch != nullptr) {
      batch->StartSettle(this, file.target);
    } else if (platform::SyncPath(platform::ParentFolder(file.target).c_str())) {
      save_.Written();
    } else {
      ReportSaveFailure(file.target, errno, true);
    }
    return true;
  }
  if (written) ReportSaveFailure(file.target, errno, true);
  runFirst();
  // Written again as any waiting save, after what the caller did first.
  if (batch != nullptr && save_.batch() == nullptr) {
    save_.Requeue(batch);
    batch->Add(this);
  } else if (batch == nullptr) {
    WritePendingAlone();
  }
  return false;
}

void CSeenUrlCache::DiscardNewFile() {
  if (save_.commit() == CSeenStorySave::Commit::kNone) return;
  // Whatever the threads still do with it ends first.
  AwaitWriter();
  if (save_.commit() == CSeenStorySave::Commit::kPending) {
    save_.ForgetCommit();
  } else if (save_.commit() != CSeenStorySave::Commit::kNone) {
    const bool written = save_.commit() == CSeenStorySave::Commit::kWritten;
    platform::PendingReplacement file = save_.TakeNewFile();
    if (written) platform::DiscardReplacement(file);
  }
  if (save_.text() != nullptr) {
    if (save_.batch() != nullptr) save_.batch()->Remove(this);
    added_ = save_.Drop() || added_;
  }
  // The file holds none of what the entries say now.
  asSaved_ = false;
  changed_ = true;
}

void CSeenUrlCache::ReportSaveFailure(const std::string& path, int error, bool waiting) {
  if (waiting) {
    // A waiting save is tried again at every flush: said once. Noted also
    // without a log: what waits for the file stops waiting (SaveEnded).
    if (save_.failureReported()) return;
    save_.NoteFailureReported();
    if (log_ == nullptr) return;
    log_->LogF(kLogError, kLogGeneral, "Could not save the seen-story cache %s: %s; trying again",
               path.c_str(), std::strerror(error));
    return;
  }
  if (log_ == nullptr) return;
  log_->LogF(kLogError, kLogGeneral, "Could not save the seen-story cache %s: %s; %d entries kept in memory",
             path.c_str(), std::strerror(error), index_ != nullptr ? index_->Count() : 0);
}

void CSeenUrlCache::AwaitWriter() {
  if (save_.inFlight() > 0 && save_.writer() != nullptr) save_.writer()->Collect(true);
}

void CSeenUrlCache::DropPendingSave() {
  AwaitWriter();
  if (save_.text() == nullptr) return;
  if (save_.batch() != nullptr) save_.batch()->Remove(this);
  // A save that replaces it syncs what it would have synced.
  added_ = save_.Drop() || added_;
}

bool CSeenUrlCache::WritePendingAlone() {
  AwaitWriter();
  if (save_.text() == nullptr) return true;
  const std::string path = PreparedPath(filePath.c_str());
  fileListedMissing_ = false;
  const CSaveText& text = *save_.text();
  const bool ok = platform::ReplaceFileAtomically(
      path.c_str(), text.data(), text.size(), platform::kKeepMode,
      save_.sync() ? platform::Durability::kSynced : platform::Durability::kUnsynced);
  if (!ok) ReportSaveFailure(path, errno, false);
  if (save_.batch() != nullptr) save_.batch()->Remove(this);
  save_.Written();
  return ok;
}

std::unique_ptr<CSeenUrlCache::PreparedSave> CSeenUrlCache::MakeSave(CSeenStoryIndex& index, bool keep,
                                                                     bool markAll, int64_t cutOff,
                                                                     bool asSaved, bool savedMarkAll) {
  auto save = std::make_unique<PreparedSave>();
  save->markAll = markAll;
  save->cutOff = cutOff;
  if (keep && asSaved && markAll == savedMarkAll && !index.AnyToDrop(cutOff)) {
    // The file (or the save waiting for it) already holds these bytes.
    save->unchanged = true;
    return save;
  }
  save->written = SeenEntriesToWrite(index, cutOff);
  save->text = std::make_unique<CSaveText>();
  AppendSeenLines(save->written, markAll, *save->text);
  if (save->text->empty()) save->text->assign(kEmptySeenFile);
  return save;
}

int64_t CSeenUrlCache::CutOffNow() const {
  // The same clock as the last-seen times it is compared with.
  return platform::WallClockNow() - maxAge;
}

void CSeenUrlCache::PrepareRefresh() {
  CSeenStoryIndex& index = Entries();
  prepared_ = MakeSave(index, true, markAll, CutOffNow(), asSaved_, savedMarkAll_);
}

bool CSeenUrlCache::PreparedStillHolds() {
  if (prepared_->markAll != markAll) return false;
  const int64_t cutOff = CutOffNow();
  if (cutOff == prepared_->cutOff) return true;
  // A clock set back would keep entries the prepared save left out.
  if (cutOff < prepared_->cutOff || prepared_->cutOff < 0) return false;
  // The clock moved on: what it would age out now must be out already.
  if (prepared_->unchanged) return !Index().AnyToDrop(cutOff);
  return std::none_of(prepared_->written.begin(), prepared_->written.end(),
                      [cutOff](const CSeenUrlEntry* entry) { return entry->lastSeen < cutOff; });
}

bool CSeenUrlCache::Write(bool keep) {
  DropCommit();
  CSeenStoryIndex& index = Entries();
  std::unique_ptr<PreparedSave> save;
  if (keep && prepared_ != nullptr && PreparedStillHolds()) save = std::move(prepared_);
  prepared_.reset();
  if (save == nullptr) save = MakeSave(index, keep, markAll, CutOffNow(), asSaved_, savedMarkAll_);
  if (save->unchanged) return true;
  const std::vector<CSeenUrlEntry*>& written = save->written;
  const int64_t cutOff = save->cutOff;
  std::unique_ptr<CSaveText> text = std::move(save->text);

  CSeenUrlSaveBatch* batch = keep ? CSeenUrlSaveBatch::Current() : nullptr;
  if (batch != nullptr) {
    // The file waits for the batch; the entries become what it will hold.
    QueueSave(std::move(text), saveSync_ == SaveSync::kEverySave || added_ || save_.sync(), batch);
    added_ = false;
    if (resident_) {
      KeepAsWritten(index, written, cutOff, save->markAll);
      Changed();
      MarkSaved(save->markAll);
    } else {
      Unload();
    }
    MarkClean(save->markAll);
    return true;
  }

  DropPendingSave();
  const bool sync = saveSync_ == SaveSync::kEverySave || added_;
  const std::string path = PreparedPath(filePath.c_str());
  fileListedMissing_ = false;
  if (!platform::ReplaceFileAtomically(
          path.c_str(), text->data(), text->size(), platform::kKeepMode,
          sync ? platform::Durability::kSynced : platform::Durability::kUnsynced)) {
    ReportSaveFailure(path, errno, false);
    changed_ = true;  // the file does not hold them
    return false;
  }
  added_ = false;
  save_.ForgetFailure();
  text.reset();  // its bytes are on disk; the entries are remade next
  if (keep && resident_) {
    KeepAsWritten(index, written, cutOff, save->markAll);
    Changed();
    MarkSaved(save->markAll);
  } else if (keep) {
    Unload();
  } else {
    index.Clear();
    Changed();
  }
  MarkClean(save->markAll);
  return true;
}

bool CSeenUrlCache::Clear() {
  TakeBackEntries();
  Index().Clear();
  Changed();
  unloaded_ = false;
  return Save();
}

// --- CSeenUrlSaveBatch ---

CSeenUrlSaveBatch::~CSeenUrlSaveBatch() {
  Flush();
  writer_.Stop();
  refresher_.Stop();
  // What could not be written is written by each cache when it goes.
  for (CSeenUrlCache* cache : waiting_) cache->save_.LeaveBatch();
}

CSeenUrlSaveBatch* CSeenUrlSaveBatch::Current() { return g_currentBatch; }

CSeenUrlSaveBatch::Scope::Scope(CSeenUrlSaveBatch* batch) : previous_(g_currentBatch) {
  g_currentBatch = batch;
}

CSeenUrlSaveBatch::Scope::~Scope() { g_currentBatch = previous_; }

void CSeenUrlSaveBatch::Add(CSeenUrlCache* cache) {
  if (waiting_.empty()) firstWaitMs_ = MonotonicMs();
  waiting_.push_back(cache);
  waitingBytes_ += cache->save_.text()->size();
}

void CSeenUrlSaveBatch::SubmitRefresh(std::unique_ptr<RefreshWork> work, bool here) {
  ++refreshesOut_;
  std::unique_ptr<CWorkItem> item = std::move(work);
  if (!here && refresher_.Submit(item)) return;
  // Asked for, or no thread to make it: made here.
  item->Run();
  item->completed = true;
  static_cast<RefreshWork&>(*item).TakeInto(*this);
}

void CSeenUrlSaveBatch::Remove(CSeenUrlCache* cache) {
  const auto at = std::find(waiting_.begin(), waiting_.end(), cache);
  if (at == waiting_.end()) return;
  waiting_.erase(at);
  waitingBytes_ -= std::min(waitingBytes_, cache->save_.text()->size());
}

void CSeenUrlSaveBatch::Start() {
  if (waiting_.empty()) return;
  Group group;
  group.reserve(waiting_.size());
  for (CSeenUrlCache* cache : waiting_) {
    WriteItem item;
    item.cache = cache;
    item.path = cache->filePath.c_str();
    item.text = cache->save_.text();
    const bool forCommit = cache->save_.commit() == CSeenStorySave::Commit::kPending;
    item.step = forCommit ? WriteStep::kBesideOld : WriteStep::kReplace;
    item.sync = cache->save_.sync() || forCommit;
    item.listedMissing = std::exchange(cache->fileListedMissing_, false);
    cache->save_.HandToWriter(this);
    group.push_back(std::move(item));
  }
  waiting_.clear();
  waitingBytes_ = 0;
  startWanted_ = false;
  Submit(std::move(group));
}

void CSeenUrlSaveBatch::StartSettle(CSeenUrlCache* cache, const std::string& target) {
  WriteItem item;
  item.cache = cache;
  item.path = target;
  item.text = cache->save_.text();
  item.sync = true;
  item.step = WriteStep::kSettle;
  cache->save_.HandFolderSyncToWriter(this);
  Group group;
  group.push_back(std::move(item));
  Submit(std::move(group));
}

void CSeenUrlSaveBatch::Submit(Group group) {
  ++handedOver_;
  // The writer wakes the loop when a group is done; the loop takes the
  // results in.
  std::unique_ptr<CWorkItem> work = std::make_unique<GroupWork>(std::move(group));
  if (!writer_.Submit(work)) {
    // No thread to write them (nothing else is handed over then): written
    // here.
    work->Run();
    TakeResults(static_cast<GroupWork&>(*work).group);
  }
}

void CSeenUrlSaveBatch::Collect(bool wait) {
  if (handedOver_ == 0 && refreshesOut_ == 0 && releasesOut_ == 0) return;
  if (wait) {
    refresher_.WaitIdle();
    writer_.WaitIdle();
  }
  for (CWorkPool* pool : {&refresher_, &writer_}) {
    for (std::unique_ptr<CWorkItem>& work : pool->TakeFinished())
      static_cast<BatchWork&>(*work).TakeInto(*this);
  }
  // The texts of the groups just taken are gone with them.
  if (releasedBytes_ >= kReleaseAfterBytes && handedOver_ == 0 && waiting_.empty() && releasesOut_ == 0) {
    releasedBytes_ = 0;
    std::unique_ptr<CWorkItem> release = std::make_unique<ReleaseWork>();
    if (refresher_.Submit(release)) ++releasesOut_;
  }
}

void CSeenUrlSaveBatch::ReleaseWork::Run() { platform::ReleaseFreeMemory(); }

void CSeenUrlSaveBatch::TakeResults(Group& group) {
  --handedOver_;
  for (WriteItem& item : group) {
    CSeenUrlCache* cache = item.cache;
    if (item.text != nullptr) releasedBytes_ += item.text->size();
    const CSeenStorySave::AfterWrite after = cache->save_.WriteEnded(
        item.text, item.step == WriteStep::kBesideOld, item.done, item.sync, &item.newFile);
    if (after == CSeenStorySave::AfterWrite::kDiscardFile) platform::DiscardReplacement(item.newFile);
    if (after == CSeenStorySave::AfterWrite::kReport || after == CSeenStorySave::AfterWrite::kRequeue)
      cache->ReportSaveFailure(item.failedPath, item.error, true);
    if (after == CSeenStorySave::AfterWrite::kRequeue) {
      // Tried again at the next flush.
      cache->save_.Requeue(this);
      Add(cache);
    }
  }
}

bool CSeenUrlSaveBatch::Wait() {
  Collect(true);
  return waiting_.empty();
}

bool CSeenUrlSaveBatch::Flush() {
  // Refreshes on the refresh thread first: their saves go with the rest.
  if (refreshesOut_ > 0) Collect(true);
  Start();
  return Wait();
}

bool CSeenUrlSaveBatch::StartDue() {
  Collect(false);
  if (waiting_.empty()) return true;
  // What comes while the writer writes waits, and goes with one sync when
  // it is done (the writer wakes the loop).
  if (handedOver_ > 0) return false;
  if (!startWanted_ && MonotonicMs() - firstWaitMs_ < kLongestWaitMs && waitingBytes_ < kMostWaitingBytes)
    return false;
  Start();
  return true;
}

void CSeenUrlSaveBatch::StartWhenIdle() {
  Collect(false);
  if (handedOver_ == 0) {
    Start();
  } else {
    startWanted_ = !waiting_.empty();
  }
}

bool CSeenUrlSaveBatch::CreateMissingFile(WriteItem& item, platform::PendingReplacement& file) {
  if (!item.listedMissing && platform::LstatExists(item.path.c_str())) return false;
  if (!platform::CreateFileWhole(item.path.c_str(), item.text->data(), item.text->size())) {
    if (errno == EEXIST) return false;
    item.error = errno;
    item.failedPath = item.path;
    return true;
  }
  file.target = item.path;
  item.done = true;
  return true;
}

void CSeenUrlSaveBatch::WriteGroup(Group& group) {
  // A few files are synced one by one: a sync of the file system also
  // writes out everything else written there lately. Their writeback is
  // started as each is written and they are synced once all are: the
  // first sync waits for them all, and the rest find theirs done.
  // A file beside the old one is synced by itself: its caller waits for
  // it alone.
  int toSync = 0;
  for (const WriteItem& item : group) toSync += item.sync && item.step == WriteStep::kReplace ? 1 : 0;
  const bool each = toSync <= kFewFilesToSync;
  std::vector<platform::PendingReplacement> files(group.size());
  // Files made whole under their own name: no old file to keep, nothing to
  // rename.
  std::vector<bool> named(group.size(), false);
  // A new file lies on its folder's file system: the folder is looked at
  // once, not each file.
  std::string lastFolder;
  uint64_t lastFolderDevice = 0;
  auto folderDevice = [&](const std::string& path) {
    std::string folder = platform::ParentFolder(path);
    if (folder != lastFolder) {
      platform::FsStat st;
      lastFolderDevice = platform::StatFile(folder.c_str(), &st) ? st.device : 0;
      lastFolder = std::move(folder);
    }
    return lastFolderDevice;
  };
  // Every new file first, none in place yet.
  for (size_t i = 0; i < group.size(); ++i) {
    WriteItem& item = group[i];
    if (item.step == WriteStep::kSettle) {
      // In place already (the path is the target it was renamed onto).
      files[i].target = item.path;
      item.done = true;
      continue;
    }
    item.path = PreparedPath(item.path.c_str());
    if (item.step == WriteStep::kReplace && CreateMissingFile(item, files[i])) {
      named[i] = true;
      if (item.done) files[i].device = folderDevice(item.path);
      continue;
    }
    const platform::Durability durability = item.step == WriteStep::kBesideOld ? platform::Durability::kSynced
                                            : each && item.sync ? platform::Durability::kStarted
                                                                : platform::Durability::kUnsynced;
    if (platform::WriteReplacement(item.path.c_str(), item.text->data(), item.text->size(),
                                   platform::kKeepMode, durability, &files[i])) {
      item.done = true;
    } else {
      item.error = errno;
      item.failedPath = item.path;
    }
  }
  auto fail = [](WriteItem& item, const std::string& path, int error) {
    item.done = false;
    item.error = error;
    item.failedPath = path;
  };
  for (size_t i = 0; each && i < group.size(); ++i) {
    WriteItem& item = group[i];
    if (!item.done || !item.sync || item.step != WriteStep::kReplace) continue;
    if (named[i] ? platform::SyncPath(files[i].target.c_str()) : platform::SyncReplacement(files[i]))
      continue;
    const int error = errno;
    // A named file stays: it is whole, and the save's next try replaces it.
    if (!named[i]) platform::DiscardReplacement(files[i]);
    fail(item, files[i].target, error);
  }
  // Else one sync per file system makes every file that needs it durable.
  struct Device {
    uint64_t id;
    int error;  // 0: synced
  };
  std::vector<Device> devices;
  auto deviceOf = [&devices](uint64_t id) -> Device* {
    for (Device& device : devices)
      if (device.id == id) return &device;
    return nullptr;
  };
  for (size_t i = 0; i < group.size(); ++i) {
    const WriteItem& item = group[i];
    if (each || !item.done || !item.sync || item.step != WriteStep::kReplace ||
        deviceOf(files[i].device) != nullptr)
      continue;
    const bool synced = platform::SyncFileSystem((named[i] ? files[i].target : files[i].temp).c_str());
    devices.push_back(Device{files[i].device, synced ? 0 : errno});
  }
  // Then the renames, and one sync of each folder a synced file went to.
  std::vector<std::string> folders;
  for (size_t i = 0; i < group.size(); ++i) {
    WriteItem& item = group[i];
    if (!item.done) continue;
    if (item.step == WriteStep::kBesideOld) {
      // Left beside the old file for the loop to put in place.
      item.newFile = std::move(files[i]);
      continue;
    }
    if (item.sync && item.step == WriteStep::kReplace) {
      const Device* device = deviceOf(files[i].device);
      if (device != nullptr && device->error != 0) {
        if (!named[i]) platform::DiscardReplacement(files[i]);
        fail(item, files[i].target, device->error);
        continue;
      }
    }
    if (item.step == WriteStep::kReplace && !named[i] && !platform::CommitReplacement(files[i])) {
      fail(item, files[i].target, errno);
      continue;
    }
    if (item.sync) {
      const std::string folder = platform::ParentFolder(files[i].target);
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
  }
  for (const std::string& folder : folders) {
    if (platform::SyncPath(folder.c_str())) continue;
    // The renames there may not last: those saves are made again.
    const int error = errno;
    for (size_t i = 0; i < group.size(); ++i) {
      WriteItem& item = group[i];
      if (item.done && item.sync && item.step != WriteStep::kBesideOld &&
          platform::ParentFolder(files[i].target) == folder)
        fail(item, files[i].target, error);
    }
  }
}

bool TestSeenUrlCache(const char* folder, const std::function<void(int seconds)>& wait) {
  std::string path = std::string(folder != nullptr ? folder : ".") + "/testurl.cache";
  CSeenUrlCache cache(path.c_str(), 60);
  const char* keys[] = {"http://www.example.com/one", "http://www.example.com/two",
                        "http://www.example.com/three", "http://www.example.com/four"};
  for (const char* key : keys) {
    int64_t now = platform::WallClockNow();
    cache.Add(key, 0, now, 0, now);
  }
  if (cache.FindAndTouch(keys[1]) == nullptr) return false;
  if (wait) {
    wait(70);
  } else {
    ::sleep(70);
  }
  if (cache.FindAndTouch(keys[3]) == nullptr) return false;
  if (!cache.Save()) return false;
  cache.Load();
  return cache.Count() == 1 && cache.Find(keys[3]) != nullptr;
}

}  // namespace vireloft
