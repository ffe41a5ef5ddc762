/*
 * Adds reading, rewriting and deleting of single records to a block store. Readers get entries
 * from a spare file and cache of their own. A rewrite goes to the sink, straight to the file or
 * stays dirty in the main cache, depending on the block and on whether the entry is cached.
 */
#include "shared/mail/blockstore/record_block_store.h"

#include <algorithm>

namespace vireloft {

// The pins are dropped here, while the base class and the cache that owns the staged entries still
// exist.
CRecordBlockStore::~CRecordBlockStore() { ReleaseStaged(); }

CStoreEntry* CRecordBlockStore::GetEntryForReader(uint64_t block) {
  if (!open_ || block == 0 || block >= nextFree_ || block > totalBlocks_) return nullptr;
  for (const auto& entry : spareCache_) {
    if (entry->Block == block) return entry.get();
  }
  // Blocks count from 1: with 100 blocks per file, block 100 lies in file 0 and block 101 in file
  // 1.
  uint32_t number = uint32_t((block - 1) / blocksPerFile_);
  std::string path = DataFilePath(number);
  if (!readerFile_ || readerFile_->Path() != path)
    readerFile_ = std::make_unique<CBlockFile>(path.c_str(), blockSize_, blocksPerFile_);
  if (!readerFile_->IsOpen() && !readerFile_->OpenDescriptor()) return nullptr;
  CStoreEntry* entry = CreateEntry();
  if (entry == nullptr) return nullptr;
  if (!ReadEntryAt(readerFile_.get(), entry, block)) {
    delete entry;
    return nullptr;
  }
  // A full spare cache is emptied whole, so pointers returned by earlier calls die here.
  if (spareCache_.size() >= cache_->CountLimit()) spareCache_.clear();
  spareCache_.emplace_back(entry);
  return entry;
}

int CRecordBlockStore::PutEntry(uint64_t block, CStoreEntry* entry, bool sort) {
  if (entry == nullptr) return kStoreFailed;
  if (block > totalBlocks_) return kStorePastCapacity;
  if (entry->Block != block) {
    entry->Block = block;
    entry->Dirty = 1;
  }
  if (entry->Dirty == 0) return kStoreOk;
  if (sink_ && block < DurableNextFree()) {
    if (!sink_(*this, entry)) return kStoreFailed;
    entry->Dirty = 0;
    // An entry rewritten twice is staged and pinned once, which matches the single unpin in
    // ReleaseStaged.
    if (entry->Cached != 0 && std::find(staged_.begin(), staged_.end(), entry) == staged_.end()) {
      ++entry->Pins;
      staged_.push_back(entry);
    }
    return kStoreOk;
  }
  if (entry->Cached == 0) return WriteEntryAt(entry);
  if (sort) cache_->MergeRecent(true);
  return kStoreOk;
}

void CRecordBlockStore::DeleteEntry(CStoreEntry*& entry) {
  if (entry == nullptr) return;
  entry->Dirty = 0;
  if (freeSpace_) freeSpace_->Release(entry->Block, entry->BlockCount);
  // A staged entry must leave the list before it is freed, or ReleaseStaged would touch a dead
  // pointer.
  auto staged = std::find(staged_.begin(), staged_.end(), entry);
  if (staged != staged_.end()) {
    --entry->Pins;
    staged_.erase(staged);
  }
  if (entry->Cached != 0) {
    cache_->Evict(entry);
  } else {
    ReleaseEntry(entry);
  }
  entry = nullptr;
  if (records_ > 0) --records_;
}

void CRecordBlockStore::ReleaseStaged() {
  for (CStoreEntry* entry : staged_) --entry->Pins;
  staged_.clear();
}

}  // namespace vireloft
