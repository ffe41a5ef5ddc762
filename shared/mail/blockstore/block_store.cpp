/*
 * Keeps variable-length records in runs of fixed-size blocks spread over numbered data files,
 * behind a write-back cache. Open takes the layout from the header or rebuilds the header from the
 * files; AddEntry places a record, and GetEntry finds it in the cache or loads it. Changed entries
 * reach disk through WriteEntryAt, which writes those marked dirty. One data file is open at a
 * time, tracked by current_, and closing it syncs it. Flushing writes the records first and the
 * header last, so the header does not count blocks that failed to reach disk.
 */
#include "shared/mail/blockstore/block_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/base/io/files.h"
#include "shared/core/model/log_target.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"

namespace vireloft {

// ---------------------------------------------------------------- cache

CEntryCache::CEntryCache(CBlockStore* store, uint32_t countLimit, uint64_t memoryLimit)
    : countLimit_(std::max<uint32_t>(countLimit, 1)),
      memoryLimit_(memoryLimit),
      mainCapacity_(std::max<uint32_t>(countLimit, 1)),
      recentCapacity_(std::min<uint32_t>(std::max<uint32_t>(countLimit, 1), kMaxRecent)),
      store_(store) {}

CEntryCache::~CEntryCache() { DropAll(); }

// Deletes without writing and regardless of pins, so changes must be written back before this
// runs.
void CEntryCache::DropAll() {
  for (auto* list : {&main_, &recent_}) {
    for (CStoreEntry* entry : *list) {
      entry->Cached = 0;
      delete entry;
    }
    list->clear();
  }
  memoryInUse_ = 0;
}

void CEntryCache::SortMainByBlock() {
  std::stable_sort(main_.begin(), main_.end(), EntryBlockLess);
  resort_ = false;
}

// Compares pointers, so another object holding the same block does not count.
bool CEntryCache::Contains(const CStoreEntry* entry) const {
  return std::find(main_.begin(), main_.end(), entry) != main_.end() ||
         std::find(recent_.begin(), recent_.end(), entry) != recent_.end();
}

// A successful insert gives the cache ownership. False has two meanings: the entry was null or
// already cached, or it was inserted but a merge could not write some older entry.
bool CEntryCache::Insert(CStoreEntry* entry, bool sort) {
  if (entry == nullptr || entry->Cached != 0) return false;
  bool ok = true;
  if (recent_.size() >= recentCapacity_) ok = MergeRecent(sort);
  memoryInUse_ += entry->MemoryCost();
  entry->Cached = 1;
  // Comparing with the last entry is enough to spot a break in ascending order, so adding blocks
  // in sequence costs no sort.
  bool broken = !recent_.empty() && entry->Block < recent_.back()->Block;
  recent_.push_back(entry);
  if (broken && sort) std::stable_sort(recent_.begin(), recent_.end(), EntryBlockLess);
  if (recent_.size() >= recentCapacity_) ok = MergeRecent(sort) && ok;
  return ok;
}

// Searches the small recent list one by one and the main list by halving. Each hit raises the
// counter that Trim and Age use to choose what leaves.
CStoreEntry* CEntryCache::Find(uint64_t block) {
  for (CStoreEntry* entry : recent_) {
    if (entry->Block == block) {
      ++entry->Hits;
      return entry;
    }
  }
  auto it = std::lower_bound(main_.begin(), main_.end(), block,
                             [](const CStoreEntry* e, uint64_t b) { return e->Block < b; });
  if (it != main_.end() && (*it)->Block == block) {
    ++(*it)->Hits;
    return *it;
  }
  // The main list can be out of order after an unsorted merge.
  if (resort_) {
    for (CStoreEntry* entry : main_) {
      if (entry->Block == block) {
        ++entry->Hits;
        return entry;
      }
    }
  }
  return nullptr;
}

// Removes and deletes without writing, so the caller must have written a dirty entry first. The
// caller's own pointer is dead afterwards.
void CEntryCache::Evict(CStoreEntry* entry) {
  if (entry == nullptr) return;
  auto drop = [entry](std::vector<CStoreEntry*>& list) {
    auto it = std::find(list.begin(), list.end(), entry);
    if (it != list.end()) list.erase(it);
  };
  drop(main_);
  drop(recent_);
  uint64_t cost = entry->MemoryCost();
  // The cost is computed anew here and may differ from what Insert added, so the subtraction stops
  // at zero.
  memoryInUse_ = memoryInUse_ > cost ? memoryInUse_ - cost : 0;
  // Must precede ReleaseEntry, which deletes an entry only when it is not marked as cached.
  entry->Cached = 0;
  store_->ReleaseEntry(entry);
}

// Writes everything but evicts nothing, unlike FlushAll. Ascending block order visits each data
// file once, which matters because switching files closes and syncs the previous one. A failure
// does not stop the rest.
bool CEntryCache::WriteBackAll() {
  bool ok = true;
  std::vector<CStoreEntry*> all(main_);
  all.insert(all.end(), recent_.begin(), recent_.end());
  std::stable_sort(all.begin(), all.end(), EntryBlockLess);
  for (CStoreEntry* entry : all)
    if (store_->WriteEntryAt(entry) != kStoreOk) ok = false;
  return ok;
}

// Counts both lists, but Trim can shrink only the main one, so an empty main list never asks for a
// trim.
bool CEntryCache::NeedsTrim() const {
  return !main_.empty() && (memoryInUse_ >= memoryLimit_ || main_.size() + recent_.size() >= mainCapacity_);
}

// Shrinks the main list below its count and memory targets, writing each victim before it goes.
// extra is the number of entries about to join. False means some victim could not be written.
bool CEntryCache::Trim(CStoreEntry* keep, uint32_t extra) {
  if (main_.empty()) return true;
  if (main_.size() + extra + 1 < mainCapacity_ && memoryInUse_ < memoryLimit_) return true;
  // Orders the list so that entries are given up from its tail; block order is restored at the
  // end.
  SortEntriesByHits(main_.data(), main_.size());
  // With a capacity of 1000 and 50 entries to come, the target is 850 - 50 = 800, and the loop
  // below then keeps 799 if memory allows.
  double target = 0.85 * double(mainCapacity_) - double(extra);
  size_t targetCount = target > 0 ? size_t(target) : 0;
  // Seven eighths of the limit, lowered if needed to leave room for keep: a limit of 8000 gives
  // 7000, or 6000 when keep costs 2000.
  uint64_t targetMemory = memoryLimit_ / 8 * 7;
  if (keep != nullptr && memoryLimit_ > keep->MemoryCost())
    targetMemory = std::min(targetMemory, memoryLimit_ - keep->MemoryCost());
  // Stays 0 when no position meets both targets, which makes the whole main list a candidate.
  size_t cut = 0;
  uint64_t memory = memoryInUse_;
  for (size_t i = main_.size() - 1; i >= 1; --i) {
    memory -= std::min(memory, main_[i]->MemoryCost());
    if (i < targetCount && memory < targetMemory) {
      cut = i;
      break;
    }
  }
  std::vector<CStoreEntry*> victims(main_.begin() + std::ptrdiff_t(cut), main_.end());
  main_.resize(cut);
  // Block order lets the writes below go through the data files in sequence.
  std::stable_sort(victims.begin(), victims.end(), EntryBlockLess);
  bool ok = true;
  for (CStoreEntry* entry : victims) {
    // An entry that could not be written stays, dirty, so nothing is lost.
    bool written = store_->WriteEntryAt(entry) == kStoreOk;
    ok = ok && written;
    // Pinned entries are written too, but stay listed because a caller still uses them.
    if (entry->Pins > 0 || !written) {
      main_.push_back(entry);
      continue;
    }
    memoryInUse_ -= std::min(memoryInUse_, entry->MemoryCost());
    entry->Cached = 0;
    // keep leaves the cache without being deleted; the caller then holds it alone.
    if (entry != keep) store_->ReleaseEntry(entry);
  }
  SortMainByBlock();
  return ok;
}

// Moves recent entries into the main list, making room first, either by raising the capacity when
// grow is set or by trimming.
bool CEntryCache::MergeRecent(bool sort) {
  bool ok = true;
  if (main_.size() + recent_.size() > mainCapacity_) {
    if (grow)
      mainCapacity_ = main_.size() + recent_.size() + 64;
    else
      ok = Trim(nullptr, uint32_t(recent_.size()));
  }
  // With a capacity of 100 and 95 pinned main entries, 5 of 20 recent entries move and 15 wait.
  size_t room = mainCapacity_ > main_.size() ? mainCapacity_ - main_.size() : 0;
  size_t move = std::min(room, recent_.size());
  // Pinned entries can keep the main list full; the recent list then
  // holds on to the rest until they are unpinned.
  if (move == 0) return ok;
  main_.insert(main_.end(), recent_.begin(), recent_.begin() + std::ptrdiff_t(move));
  recent_.erase(recent_.begin(), recent_.begin() + std::ptrdiff_t(move));
  // Find searches by halving only while the order holds.
  if (!std::is_sorted(main_.begin(), main_.end(), EntryBlockLess)) {
    // Without a sort, resort_ tells Find that halving can miss and a full scan must follow.
    if (sort)
      SortMainByBlock();
    else
      resort_ = true;
  }
  return ok;
}

// The result can be dropped because an entry that could not be written stays listed and dirty, so
// a later write-back meets it again.
void CEntryCache::MergeRecentUnsorted() {
  MergeRecent(false);
  merged_ = true;
}

// Writes everything and empties the cache except for pinned entries and those whose write failed.
// The merge runs before the copy is taken, since trimming inside it can delete entries. The copy
// is needed because Evict edits both lists during the loop.
bool CEntryCache::FlushAll() {
  bool ok = MergeRecent(true);
  // Recent entries that did not fit are written too.
  std::vector<CStoreEntry*> all(main_);
  all.insert(all.end(), recent_.begin(), recent_.end());
  std::stable_sort(all.begin(), all.end(), EntryBlockLess);
  for (CStoreEntry* entry : all) {
    bool written = store_->WriteEntryAt(entry) == kStoreOk;
    ok = ok && written;
    if (entry->Pins <= 0 && written) Evict(entry);
  }
  return ok;
}

// ---------------------------------------------------------------- store

namespace {

std::string JoinPath(const std::string& folder, const std::string& leaf) {
  if (folder.empty()) return leaf;
  if (folder.back() == '/' || folder.back() == '\\') return folder + leaf;
  return folder + "/" + leaf;
}

// Applied to computed values and to those read from a header. The product is taken in 64 bits so
// it cannot wrap: 65536 x 65535 passes, 65536 x 65536 is refused. Later divisions rely on the
// nonzero sizes.
bool ValidGeometry(uint32_t blockSize, uint32_t blocksPerFile, uint64_t totalBlocks) {
  return blockSize >= BlockStoreLimits::kMinBlockSize && blockSize <= BlockStoreLimits::kMaxBlockSize &&
         blockSize % 2 == 0 && blocksPerFile >= 1 && totalBlocks >= 1 &&
         uint64_t(blockSize) * blocksPerFile < BlockStoreLimits::kMaxFileBytes;
}

}  // namespace

CBlockStore::CBlockStore(EntryFactory factory) : factory_(std::move(factory)) {}

CBlockStore::~CBlockStore() {
  if (open_) {
    bool ok = !cache_ || cache_->WriteBackAll();
    ok = CloseCurrent() && ok;
    // The header never counts blocks whose bytes did not reach the file.
    if (ok) SaveHeader();
  }
  cache_.reset();
}

// The error is recorded before the log is looked at, so it is available even without one.
void CBlockStore::LogFailure(const char* what, int error) {
  lastError_ = error != 0 ? error : EIO;
  if (log_ == nullptr) return;
  char line[512];
  std::snprintf(line, sizeof line, "Block store %s: %s failed: %s", headerPath_.c_str(), what,
                std::strerror(lastError_));
  log_->Log(1, 1, line);
}

// Number 10 gives "entrydata000a.bid" after the store's name. Open recognises data files by this
// same pattern, so both must change together.
std::string CBlockStore::DataFilePath(uint32_t number) const {
  char leaf[64];
  std::snprintf(leaf, sizeof leaf, "entrydata%04x.bid", number);
  return JoinPath(folder_, name_ + leaf);
}

// The geometry arguments apply to a new store; a usable header overrides them.
// kStoreHeaderRewritten means either that the store was already open or that the header had to be
// rebuilt, in which case the store is usable. kStorePresizeFailed also leaves it open.
int CBlockStore::Open(const char* folder, const char* name, uint32_t blockSizeHint, uint64_t totalBlocks,
                      uint32_t marker, uint32_t cacheCountLimit, uint64_t cacheMemoryLimit,
                      uint32_t initialSize, bool closeAfterUse) {
  if (open_) return kStoreHeaderRewritten;
  folder_ = folder != nullptr ? folder : "";
  name_ = name != nullptr ? name : "";
  headerPath_ = JoinPath(folder_, name_ + "data.bih");
  closeAfterUse_ = closeAfterUse;
  // A hint of 1024 gives 512, 1023 gives 510 and 10 gives 4. The result is even, as ValidGeometry
  // requires.
  blockSize_ = std::max<uint32_t>(2 * (blockSizeHint / 4), 4);
  totalBlocks_ = totalBlocks;
  marker_ = marker;
  uint64_t perFile = totalBlocks;
  // Raises the file size step by step until 1024 files or fewer suffice or the span limit is
  // reached, then spreads the blocks evenly. For 1000000 blocks and a candidate of 300000, files
  // is 3 and perFile 333333; the one block left over falls into a fourth file.
  for (uint64_t k = 1;; ++k) {
    uint64_t candidate = k * kFileSpan / (4 * uint64_t(blockSize_));
    uint64_t files = candidate == 0 ? 0 : totalBlocks / candidate;
    if (files == 0 || files <= 1024 || k * kFileSpan >= kFileSpanLimit) {
      perFile = files == 0 ? totalBlocks : totalBlocks / files;
      break;
    }
  }
  blocksPerFile_ = uint32_t(std::min<uint64_t>(perFile, 0xFFFFFFFFu));
  nextFree_ = 1;
  records_ = 0;
  int result = kStoreOk;

  unsigned char header[kHeaderSize] = {};
  bool missing = false;
  bool usable = false;
  std::string bytes;
  if (!ReadSmallFile(headerPath_.c_str(), bytes, 4096)) {
    // A missing header with no data files is simply a new store, whereas one that exists but
    // cannot be used is reported to the caller.
    missing = errno == ENOENT;
  } else if (bytes.size() >= kHeaderSize) {
    std::memcpy(header, bytes.data(), kHeaderSize);
    bool allZero = true;
    for (uint32_t i = 0; i < 32; ++i) allZero = allZero && header[i] == 0;
    uint64_t next = GetU64(header);
    uint32_t size = GetU32(header + 16);
    uint32_t per = GetU32(header + 20);
    uint64_t total = GetU64(header + 24);
    // next is one past the last used block, so with 100 blocks in total 101 is still valid and
    // means full.
    usable = !allZero && ValidGeometry(size, per, total) && next >= 1 && next - 1 <= total;
    if (usable) {
      // Remembering what is on disk lets SaveHeader skip the write until a counter changes.
      headerSaved_ = true;
      savedNext_ = next;
      savedRecords_ = GetU32(header + 8);
      nextFree_ = next;
      records_ = GetU32(header + 8);
      reserved_ = GetU32(header + 12);
      // The data files were laid out with these values, so block numbers resolve correctly only
      // with them.
      blockSize_ = size;
      blocksPerFile_ = per;
      totalBlocks_ = total;
      marker_ = GetU32(header + 32);
    }
  }
  if (!ValidGeometry(blockSize_, blocksPerFile_, totalBlocks_)) return kStoreFailed;
  if (!usable) {
    // Data files written under a lost header still hold records: new ones
    // go past the end of the highest file, never over them.
    std::vector<platform::FolderEntry> entries;
    uint64_t highestEnd = 0;
    std::string prefix = name_ + "entrydata";
    platform::Env* env = platform::Env::Current();
    if (env->ListFolder(folder_.empty() ? "." : folder_.c_str(), &entries) == 0) {
      for (const auto& entry : entries) {
        unsigned number;
        char tail[8];
        // The eight extra characters are four hex digits and ".bid"; other names in the folder are
        // passed over.
        if (entry.name.size() != prefix.size() + 8 || entry.name.compare(0, prefix.size(), prefix) != 0 ||
            std::sscanf(entry.name.c_str() + prefix.size(), "%4x%7s", &number, tail) != 2 ||
            std::strcmp(tail, ".bid") != 0)
          continue;
        int64_t length = GetFileLength(JoinPath(folder_, entry.name).c_str());
        if (length <= 0) continue;
        // Rounds a partial block up. With 512-byte blocks and 100 per file, 1000 bytes in file 1
        // are 2 blocks, so the highest end is 102 and the next free block 103.
        uint64_t blocks = (uint64_t(length) + blockSize_ - 1) / blockSize_;
        highestEnd = std::max(highestEnd, uint64_t(number) * blocksPerFile_ + blocks);
      }
    }
    if (highestEnd > 0) {
      // Capped at one past the capacity, which AddEntry treats as having no room at the end.
      nextFree_ = std::min(highestEnd + 1, totalBlocks_ + 1);
      result = kStoreHeaderRewritten;
    } else if (!missing) {
      result = kStoreHeaderRewritten;
    }
    if (!SaveHeader()) return kStoreFailed;
  }

  zeroBlock_.assign(blockSize_, 0);
  initialSize_ = std::max(initialSize, blockSize_);
  cache_ = std::make_unique<CEntryCache>(this, cacheCountLimit, cacheMemoryLimit);
  spare_ = std::make_unique<CBlockFile>("noname.dat", blockSize_, blocksPerFile_);
  if (useFreeSpace_) {
    freeSpace_ = std::make_unique<CFreeSpaceList>();
    freeSpace_->Load(folder_.c_str(), name_.c_str());
  }
  // Set before the pre-sizing, so a failure there still leaves a working store.
  open_ = true;
  // Pre-size data files while the budget lasts.
  uint64_t budget = initialSize_;
  uint64_t fileBytes = uint64_t(blockSize_) * blocksPerFile_;
  // The budget usually ends the loop first. With files of 1000000 bytes and a budget of 2500000,
  // two files use 1000000 each and the third gets 500000. Files that already exist use up budget
  // as well.
  uint32_t fileCount = uint32_t(std::min<uint64_t>(2 * (totalBlocks_ / blocksPerFile_), kMaxDataFiles));
  for (uint32_t number = 0; number < std::max<uint32_t>(fileCount, 1) && budget > 0; ++number) {
    CBlockFile* file = FileObject(number);
    if (PathExists(file->Path().c_str())) {
      budget -= std::min(fileBytes, budget);
      continue;
    }
    file->SetInitialSize(uint32_t(budget));
    if (file->Create() != kStoreOk) {
      LogFailure("creating a data file", file->LastError());
      result = kStorePresizeFailed;
      break;
    }
    budget -= std::min(fileBytes, budget);
  }
  return result;
}

// Creates the object without touching the disk. Growing the vector moves the owning pointers, not
// the objects, so current_ stays valid.
CBlockFile* CBlockStore::FileObject(uint32_t number) {
  if (number >= files_.size()) files_.resize(size_t(number) + 1);
  if (!files_[number]) {
    files_[number] = std::make_unique<CBlockFile>(DataFilePath(number).c_str(), blockSize_, blocksPerFile_);
    files_[number]->SetInitialSize(initialSize_);
  }
  return files_[number].get();
}

// current_ keeps pointing at the closed file, so callers can reopen it.
bool CBlockStore::CloseCurrent() {
  if (current_ == nullptr || !current_->IsOpen()) return true;
  if (!current_->Close()) {
    LogFailure("writing a data file", current_->LastError());
    return false;
  }
  return true;
}

// With 100 blocks per file, block 201 lies in file number 2. A non-null result can still be closed
// when opening failed, so callers must check IsOpen.
CBlockFile* CBlockStore::SelectFile(uint64_t block) {
  if (!open_ || block == 0 || block > totalBlocks_) return nullptr;
  uint64_t number = (block - 1) / blocksPerFile_;
  if (number >= kMaxDataFiles) return nullptr;
  CBlockFile* file = FileObject(uint32_t(number));
  if (file != current_) {
    CloseCurrent();
    current_ = file;
  }
  if (!file->IsOpen() && file->Create() != kStoreOk) {
    LogFailure("creating a data file", file->LastError());
    return nullptr;
  }
  if (!file->IsOpen()) file->OpenDescriptor();
  return file;
}

// Adds 4 bytes each for the marker and the block count when they are in use, then rounds up. With
// both and 512-byte blocks, a record of 1016 bytes takes 2 blocks and one of 1020 takes 3.
uint64_t CBlockStore::BlocksFor(uint64_t storedSize) const {
  uint64_t framed = storedSize + (marker_ != 0 ? 4 : 0) + (freeSpace_ ? 4 : 0);
  return (framed + blockSize_ - 1) / blockSize_;
}

// With a free-space list, the count stored with the record wins over one computed from its size,
// because it is what was set aside at placement.
uint64_t CBlockStore::BlocksOf(const CStoreEntry* entry) const {
  if (freeSpace_ && entry->BlockCount > 0) return entry->BlockCount;
  return BlocksFor(entry->StoredSize());
}

CStoreEntry* CBlockStore::CreateEntry() { return factory_ ? factory_() : nullptr; }

// The caller's pointer becomes null in every case, but a cached entry lives on, since the cache
// owns it.
void CBlockStore::ReleaseEntry(CStoreEntry*& entry) {
  if (entry != nullptr && entry->Cached == 0) delete entry;
  entry = nullptr;
}

// Takes ownership whatever the outcome and nulls the caller's pointer; the returned first block,
// or 0 on refusal, is how to reach the record again. The header is not saved here.
uint64_t CBlockStore::AddEntry(CStoreEntry*& entry, bool writeNow, bool keep, bool sort) {
  if (entry == nullptr) return 0;
  if (!open_ || uint64_t(records_) + 1 > totalBlocks_) {
    ReleaseEntry(entry);
    return 0;
  }
  uint64_t blocks = BlocksFor(entry->StoredSize());
  uint64_t first = 0;
  // Space from the free list is tried first; first stays 0 when there is none.
  if (freeSpace_ && blocks <= 0xFFFFFFFFu) {
    uint32_t count = uint32_t(blocks);
    if (freeSpace_->Allocate(first, count)) entry->BlockCount = count;
  }
  // Placed at the end: with 100 blocks and the next free one 99, a 2-block record fits, while a
  // 3-block one would end at 101 and is refused.
  if (first == 0) {
    // A record that would pass the capacity is not placed: the store is full.
    if (nextFree_ + blocks - 1 > totalBlocks_) {
      ReleaseEntry(entry);
      return 0;
    }
    first = nextFree_;
    nextFree_ += blocks;
    entry->BlockCount = uint32_t(std::min<uint64_t>(blocks, 0xFFFFFFFFu));
  }
  // An entry given a new place has no bytes there yet, so it must be written even if its contents
  // are unchanged.
  if (entry->Block != first) entry->Dirty = 1;
  entry->Block = first;
  if (writeNow && entry->Dirty != 0) {
    WriteEntryAt(entry);
    if (closeAfterUse_) CloseCurrent();
  }
  // Must happen before the release below, which would otherwise discard the contents. A successful
  // writeNow has already cleared Dirty.
  if (!keep && entry->Dirty != 0) WriteEntryAt(entry);
  // An entry whose write failed stays cached and dirty, so that a later
  // flush writes it before the header counts its blocks.
  if (keep || entry->Dirty != 0) {
    if (entry->Cached == 0) cache_->Insert(entry, sort);
  } else {
    ReleaseEntry(entry);
  }
  ++records_;
  entry = nullptr;
  return first;
}

// Reads in the order WriteEntryAt writes: marker, block count, record. A false result can leave
// the entry partly filled, so callers release it.
bool CBlockStore::ReadEntryAt(CBlockFile* file, CStoreEntry* entry, uint64_t block) {
  if (file == nullptr || entry == nullptr || !file->IsOpen()) return false;
  if (!file->SeekBlock(block)) return false;
  if (marker_ != 0) {
    uint32_t mark;
    if (!ReadU32(*file, mark) || mark != marker_) return false;
  }
  if (freeSpace_) {
    uint32_t count;
    if (!ReadU32(*file, count)) return false;
    entry->BlockCount = count;
  }
  if (entry->Block != block) entry->Dirty = 1;
  entry->Block = block;
  if (!entry->Read(*file)) return false;
  entry->Dirty = 0;
  return true;
}

// The result belongs to the cache and can be deleted by later trimming, ageing or flushing unless
// it is pinned. The block must be the first of a record.
CStoreEntry* CBlockStore::GetEntry(uint64_t block, bool cacheOnly) {
  if (!open_) return nullptr;
  if (CStoreEntry* hit = cache_->Find(block)) return hit;
  if (cacheOnly || block == 0 || block >= nextFree_ || block > totalBlocks_) return nullptr;
  CStoreEntry* entry = LoadEntry(block);
  if (entry == nullptr) return nullptr;
  cache_->Insert(entry, true);
  // Still alive after the insert, because a merge trims the main list before the new entry joins
  // it.
  ++entry->Hits;
  return entry;
}

// Bypasses the cache, so the caller owns the result. A file that could not be selected is caught
// by ReadEntryAt.
CStoreEntry* CBlockStore::LoadEntry(uint64_t block) {
  if (!open_ || block == 0 || block >= nextFree_ || block > totalBlocks_) return nullptr;
  CBlockFile* file = SelectFile(block);
  CStoreEntry* entry = CreateEntry();
  if (entry == nullptr) return nullptr;
  if (!ReadEntryAt(file, entry, block)) {
    ReleaseEntry(entry);
    if (closeAfterUse_) CloseCurrent();
    return nullptr;
  }
  if (closeAfterUse_) CloseCurrent();
  return entry;
}

// Follows records by length: one at block 10 taking 3 blocks leads to 13. Null means either the
// end or a record that could not be read; FindEntryFrom can search past the latter.
CStoreEntry* CBlockStore::NextEntry(CStoreEntry* entry) {
  if (entry == nullptr) return nullptr;
  uint64_t next = entry->Block + BlocksOf(entry);
  if (next >= nextFree_) return nullptr;
  return GetEntry(next, false);
}

// Scans block by block for the next readable record after the given one, which works only in
// stores with a marker. The result is not cached, so the caller owns it.
CStoreEntry* CBlockStore::FindEntryFrom(uint64_t block) {
  if (!open_ || marker_ == 0 || block == 0) return nullptr;
  platform::Env* env = platform::Env::Current();
  uint64_t end = std::min(nextFree_, totalBlocks_ + 1);
  for (uint64_t at = block + 1; at < end;) {
    // The scan reads what the files hold: a missing file or the part past a
    // file's end is passed over whole, and no file is created.
    uint64_t number = (at - 1) / blocksPerFile_;
    // With 100 blocks per file, block 150 lies in file 1 and the next file starts at block 201.
    uint64_t nextFile = (number + 1) * blocksPerFile_ + 1;
    if (number >= kMaxDataFiles) break;
    if (!PathExists(DataFilePath(uint32_t(number)).c_str())) {
      at = nextFile;
      continue;
    }
    CBlockFile* file = SelectFile(at);
    platform::FsStat st;
    if (file == nullptr || !file->IsOpen() || env->StatDescriptor(file->Descriptor(), &st) != 0) {
      at = nextFile;
      continue;
    }
    if (file->BlockOffset(at) >= uint64_t(st.size)) {
      at = nextFile;
      continue;
    }
    uint32_t mark;
    if (!file->SeekBlock(at) || !ReadU32(*file, mark) || mark != marker_) {
      ++at;
      continue;
    }
    // Each candidate gets a fresh entry, so a failed read leaves nothing behind for the next.
    // ReadEntryAt seeks again, because the marker test has moved the position. A record reaching
    // past nextFree_ is rejected too.
    CStoreEntry* entry = CreateEntry();
    if (entry == nullptr) break;
    // A candidate that does not read whole or fails its check is marker
    // bytes inside other data: skip it.
    if (ReadEntryAt(file, entry, at) && entry->Check() && entry->Block + BlocksOf(entry) <= nextFree_) {
      entry->Dirty = 0;
      if (closeAfterUse_) CloseCurrent();
      return entry;
    }
    ReleaseEntry(entry);
    ++at;
  }
  if (closeAfterUse_) CloseCurrent();
  return nullptr;
}

// A clean entry succeeds without any disk access. On failure the entry stays dirty, so a later
// write-back repeats the whole record.
int CBlockStore::WriteEntryAt(CStoreEntry* entry) {
  if (entry == nullptr || entry->Dirty == 0) return kStoreOk;
  if (entry->Block == 0 || entry->Block > totalBlocks_) return kStorePastCapacity;
  CBlockFile* file = SelectFile(entry->Block);
  if (file == nullptr || !file->IsOpen()) {
    if (file != nullptr) LogFailure("opening a data file", file->LastError());
    return kStoreFailed;
  }
  if (!file->SeekBlockForWrite(entry->Block)) {
    LogFailure("writing a data file", file->LastError());
    return kStorePastCapacity;
  }
  uint32_t counter = 0;
  bool ok = true;
  if (marker_ != 0) ok = WriteU32(*file, marker_, counter);
  if (ok && freeSpace_) ok = WriteU32(*file, entry->BlockCount, counter);
  // Leaves marker and count out of the comparison below. The blocks were reserved from StoredSize,
  // so a record that writes a different number of bytes counts as failed.
  uint32_t before = counter;
  ok = ok && entry->Write(*file, counter);
  ok = ok && counter - before == entry->StoredSize();
  if (ok) {
    // Fills the rest of the run with zeros: 1028 bytes in 3 blocks of 512 leave 508. In reused
    // space this also overwrites what an earlier record left there.
    uint64_t span = BlocksOf(entry) * blockSize_;
    uint64_t pad = span > counter ? span - counter : 0;
    while (ok && pad > 0) {
      size_t step = size_t(std::min<uint64_t>(pad, zeroBlock_.size()));
      ok = file->Write(zeroBlock_.data(), 1, step) == step;
      pad -= step;
    }
  }
  // Clean only once the bytes left the buffer: a buffer flush that fails
  // later would otherwise lose an entry already taken for written.
  ok = ok && file->Flush();
  if (!ok) {
    LogFailure("writing a data file", file->LastError());
    return kStoreFailed;
  }
  entry->Dirty = 0;
  return kStoreOk;
}

bool CBlockStore::NeedsTrim() { return cache_ && cache_->NeedsTrim(); }

bool CBlockStore::MergeRecent(bool sort) { return cache_ ? cache_->MergeRecent(sort) : true; }

void CBlockStore::MergeRecentUnsorted() {
  if (cache_) cache_->MergeRecentUnsorted();
}

// With reopen set, closing the current file syncs the records just written to it.
bool CBlockStore::Trim(CStoreEntry* keep, uint32_t extra, bool reopen) {
  if (!cache_) return true;
  bool ok = cache_->Trim(keep, extra);
  if (reopen && current_ != nullptr) {
    ok = CloseCurrent() && ok;
    if (!closeAfterUse_) current_->OpenDescriptor();
  }
  return ok;
}

// Writes the main list, evicts rarely used entries, lowers the counters of the rest so that old
// popularity fades, then syncs and saves the header. Pinned entries and those that failed to write
// are kept.
bool CBlockStore::Age(uint32_t threshold, uint32_t evictCount, bool halve) {
  if (!cache_) return true;
  CEntryCache& cache = *cache_;
  size_t limit = cache.countLimit_;
  size_t n = evictCount;
  if (cache.main_.size() > limit) {
    // With a limit of 1000 and 1200 entries, no requested count gives 300, down to nine tenths of
    // the limit; a request for 100 becomes 400, twice the excess.
    n = n > 0 ? std::max(n, 2 * (cache.main_.size() - limit)) : cache.main_.size() - limit * 9 / 10;
  }
  bool ok = true;
  std::vector<CStoreEntry*> entries(cache.main_);
  for (CStoreEntry* entry : entries) {
    bool written = WriteEntryAt(entry) == kStoreOk;
    ok = ok && written;
    if (entry->Hits < threshold && entry->Pins <= 0 && written) {
      cache.Evict(entry);
      if (n > 0) --n;
    } else if (halve) {
      // Turns 9 into 5 and does not go below 1, whereas the other branch turns 6 into 2 and 3 into
      // 0.
      entry->Hits = entry->Hits / 2 + 1;
    } else {
      entry->Hits -= std::min<uint32_t>(entry->Hits, 4);
    }
  }
  if (cache.NeedsTrim() || n > 0) {
    SortEntriesByHits(cache.main_.data(), cache.main_.size());
    uint64_t nineTenths = cache.memoryLimit_ / 10 * 9;
    size_t index = cache.main_.size();
    while (index > 1) {
      // Evicts until n is used up, then goes on only under pressure: from count or memory without
      // a requested count, from memory alone with one.
      bool go = n > 0 ? true
                      : (cache.main_.size() >= limit * 9 / 10 || cache.memoryInUse_ >= nineTenths) &&
                            (evictCount == 0 || cache.memoryInUse_ >= nineTenths);
      if (!go) break;
      // Going from the tail keeps index right, since an eviction shifts only entries already
      // passed. The first entry is not reached.
      CStoreEntry* entry = cache.main_[--index];
      if (entry->Pins > 0 || entry->Dirty != 0) continue;
      cache.Evict(entry);
      if (n > 0) --n;
    }
    cache.SortMainByBlock();
  } else if (cache.resort_) {
    cache.SortMainByBlock();
    cache.resort_ = false;
  }
  // Closing syncs the records before the header that counts them is saved.
  ok = CloseCurrent() && ok;
  if (!closeAfterUse_ && current_ != nullptr) current_->OpenDescriptor();
  bool saved = ok && SaveHeader();
  if (freeSpace_) return freeSpace_->Save() && saved;
  return saved;
}

// Afterwards only pinned or unwritten entries remain cached, so unpinned pointers from GetEntry
// must not be used again.
bool CBlockStore::Flush() {
  if (!open_) return true;
  bool ok = cache_->FlushAll();
  // Every data file written since the last flush is synced by its close.
  ok = CloseCurrent() && ok;
  if (!closeAfterUse_ && current_ != nullptr) current_->OpenDescriptor();
  // The header is replaced only once the records it counts are on disk.
  return ok && SaveHeader();
}

// The offsets must match those Open reads. Comparing two counters is enough to detect a change,
// since Open settles the geometry.
bool CBlockStore::SaveHeader() {
  if (headerSaved_ && savedNext_ == nextFree_ && savedRecords_ == records_) return true;
  unsigned char header[kHeaderSize] = {};
  PutU64(header, nextFree_);
  PutU32(header + 8, records_);
  PutU32(header + 12, reserved_);
  PutU32(header + 16, blockSize_);
  PutU32(header + 20, blocksPerFile_);
  PutU64(header + 24, totalBlocks_);
  PutU32(header + 32, marker_);
  // A crash leaves either the old header or the new one, not a mix.
  if (!platform::ReplaceFileAtomically(headerPath_.c_str(), header, kHeaderSize,
                                       int(platform::kOwnerOnlyMode))) {
    LogFailure("saving the header", errno);
    return false;
  }
  // The replacement itself is an entry in the folder and survives a power loss only once the
  // folder is synced.
  if (!platform::SyncParentFolder(headerPath_.c_str())) {
    LogFailure("syncing the folder", errno);
    return false;
  }
  // Updated only after both steps succeed, so a failed save is tried again on the next call.
  headerSaved_ = true;
  savedNext_ = nextFree_;
  savedRecords_ = records_;
  return true;
}

}  // namespace vireloft
