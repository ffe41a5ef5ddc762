#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/mail/blockstore/block_file.h"
#include "shared/mail/blockstore/free_space_list.h"
#include "shared/mail/blockstore/store_entry.h"

namespace vireloft {

class CBlockStore;
class CLogTarget;

// The write-back cache of a block store: a main list kept in block order
// (searched by halving) and a recent list that takes arrivals and is merged
// in batches. Entries in either list have Cached set and belong to the
// cache; pinned entries are never evicted. Called only by its store.
class CEntryCache {
 public:
  static constexpr uint32_t kMaxRecent = 2000;

  CEntryCache(CBlockStore* store, uint32_t countLimit, uint64_t memoryLimit);
  virtual ~CEntryCache();
  CEntryCache(const CEntryCache&) = delete;
  CEntryCache& operator=(const CEntryCache&) = delete;

  bool Insert(CStoreEntry* entry, bool sort);
  // Hits grows by one on a find.
  CStoreEntry* Find(uint64_t block);
  void Evict(CStoreEntry* entry);
  // False when a dirty entry could not be written (it stays dirty).
  bool WriteBackAll();
  virtual bool NeedsTrim() const;
  // False when an entry to evict could not be written back; it then stays.
  bool Trim(CStoreEntry* keep, uint32_t extra);
  bool MergeRecent(bool sort);
  void MergeRecentUnsorted();
  // Writes back and evicts every unpinned entry; pinned ones stay.
  bool FlushAll();
  // Evicts everything without writing (the store is being torn down).
  void DropAll();

  uint32_t CountLimit() const { return countLimit_; }
  uint64_t MemoryLimit() const { return memoryLimit_; }
  uint64_t MemoryInUse() const { return memoryInUse_; }
  size_t MainCount() const { return main_.size(); }
  size_t RecentCount() const { return recent_.size(); }
  const std::vector<CStoreEntry*>& Main() const { return main_; }
  const std::vector<CStoreEntry*>& Recent() const { return recent_; }
  bool grow = false;

 private:
  friend class CBlockStore;
  void SortMainByBlock();
  bool Contains(const CStoreEntry* entry) const;

  uint32_t countLimit_;
  uint64_t memoryLimit_;
  uint64_t memoryInUse_ = 0;
  bool merged_ = false;
  bool resort_ = false;
  std::vector<CStoreEntry*> main_;
  size_t mainCapacity_;
  std::vector<CStoreEntry*> recent_;
  size_t recentCapacity_;
  CBlockStore* store_;
};

// Many variable-size records in fixed-size blocks over numbered data files
// "<folder>/<name>entrydata%04x.bid", with a 36-byte header
// "<folder>/<name>data.bih", a write-back entry cache and an optional
// free-space list. A record is addressed by its first block (from 1).
// Durability: Flush writes every dirty entry, syncs the data files, and only
// then replaces the header whole (temporary file, sync, rename, folder sync),
// so a header never counts blocks whose bytes are not on disk. One thread at
// a time: the owner holds its lock around every call.
class CBlockStore {
 public:
  static constexpr uint32_t kHeaderSize = 36;
  static constexpr uint32_t kDefaultInitialSize = 1048576;
  static constexpr uint32_t kMaxDataFiles = 10000;
  static constexpr uint64_t kFileSpan = 134217728;
  static constexpr uint64_t kFileSpanLimit = 681574400;

  using EntryFactory = std::function<CStoreEntry*()>;

  explicit CBlockStore(EntryFactory factory);
  virtual ~CBlockStore();
  CBlockStore(const CBlockStore&) = delete;
  CBlockStore& operator=(const CBlockStore&) = delete;

  // 0, -5 when the header was missing data or unusable and was rewritten
  // (or is held by another open), -12 when a data file cannot be created,
  // -1 when the arguments break the limits or the header cannot be written.
  int Open(const char* folder, const char* name, uint32_t blockSizeHint, uint64_t totalBlocks,
           uint32_t marker, uint32_t cacheCountLimit, uint64_t cacheMemoryLimit, uint32_t initialSize,
           bool closeAfterUse);

  // The first block, or 0 when the store is full; the store takes the
  // entry over (also on failure) and clears the reference.
  uint64_t AddEntry(CStoreEntry*& entry, bool writeNow, bool keep, bool sort);
  CStoreEntry* GetEntry(uint64_t block, bool cacheOnly);
  CStoreEntry* LoadEntry(uint64_t block);
  bool ReadEntryAt(CBlockFile* file, CStoreEntry* entry, uint64_t block);
  CStoreEntry* NextEntry(CStoreEntry* entry);
  // The first marked record after block that reads whole and passes its
  // type's Check; never cached, never dirty.
  CStoreEntry* FindEntryFrom(uint64_t block);
  int WriteEntryAt(CStoreEntry* entry);

  virtual CStoreEntry* CreateEntry();
  virtual void ReleaseEntry(CStoreEntry*& entry);
  virtual bool NeedsTrim();
  virtual bool Flush();
  virtual bool MergeRecent(bool sort);
  virtual bool Trim(CStoreEntry* keep, uint32_t extra, bool reopen);
  virtual bool Age(uint32_t threshold, uint32_t evictCount, bool halve);
  virtual void MergeRecentUnsorted();

  // Replaces the header whole unless it already holds these values.
  bool SaveHeader();
  // Null when the data file cannot be created or pre-sized.
  CBlockFile* SelectFile(uint64_t block);
  // Not numbered, never opened by the mail store.
  CBlockFile* SpareFile() { return spare_.get(); }

  // Blocks a record of that many stored bytes takes, framing included.
  uint64_t BlocksFor(uint64_t storedSize) const;
  uint64_t BlocksOf(const CStoreEntry* entry) const;

  bool IsOpen() const { return open_; }
  uint64_t NextFreeBlock() const { return nextFree_; }
  uint32_t RecordCount() const { return records_; }
  uint32_t BlockSize() const { return blockSize_; }
  uint32_t BlocksPerFile() const { return blocksPerFile_; }
  uint64_t TotalBlocks() const { return totalBlocks_; }
  uint32_t Marker() const { return marker_; }
  const std::string& HeaderPath() const { return headerPath_; }
  std::string DataFilePath(uint32_t number) const;
  CEntryCache* Cache() { return cache_.get(); }
  CFreeSpaceList* FreeSpace() { return freeSpace_.get(); }
  // Turns the free-space list on (before Open only).
  void EnableFreeSpaceList() { useFreeSpace_ = true; }
  // errno of the last failure and where errors are logged (may be null).
  int LastError() const { return lastError_; }
  void SetLog(CLogTarget* log) { log_ = log; }

 protected:
  CBlockFile* FileObject(uint32_t number);
  bool CloseCurrent();
  void LogFailure(const char* what, int error);

  EntryFactory factory_;
  std::vector<std::unique_ptr<CBlockFile>> files_;
  std::string name_;
  std::string folder_;
  std::string headerPath_;
  uint64_t nextFree_ = 1;
  uint32_t records_ = 0;
  uint32_t reserved_ = 0;
  bool closeAfterUse_ = false;
  uint32_t initialSize_ = kDefaultInitialSize;
  uint32_t blockSize_ = 512;
  uint32_t blocksPerFile_ = 1;
  uint64_t totalBlocks_ = 0;
  std::vector<char> zeroBlock_;
  uint32_t marker_ = 0;
  CBlockFile* current_ = nullptr;
  std::unique_ptr<CBlockFile> spare_;
  bool useFreeSpace_ = false;
  std::unique_ptr<CFreeSpaceList> freeSpace_;
  std::unique_ptr<CEntryCache> cache_;
  bool open_ = false;
  // What the header file holds, so that an unchanged header is not rewritten.
  bool headerSaved_ = false;
  uint64_t savedNext_ = 0;
  uint32_t savedRecords_ = 0;
  int lastError_ = 0;
  CLogTarget* log_ = nullptr;
};

}  // namespace vireloft
