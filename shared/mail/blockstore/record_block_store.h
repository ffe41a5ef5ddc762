#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "shared/mail/blockstore/block_store.h"

namespace vireloft {

// A block store with the record operations of keyed stores: reads through
// a spare file and cache that leave the main ones alone, rewriting a record
// at a given block, and deleting one. An in-place sink, when set, takes
// every rewrite of a record the header on disk already counts instead of
// the cache writing it back: the entry is then clean and pinned until
// ReleaseStaged (its new bytes live only in memory and in the sink's hands).
// One thread at a time.
class CRecordBlockStore : public CBlockStore {
 public:
  using InPlaceSink = std::function<bool(CRecordBlockStore&, CStoreEntry*)>;

  using CBlockStore::CBlockStore;
  ~CRecordBlockStore() override;

  // Null for block 0, a block not in use, or a record that does not read.
  CStoreEntry* GetEntryForReader(uint64_t block);
  // 0, -2 for a block past the capacity, or WriteEntryAt's failure codes.
  int PutEntry(uint64_t block, CStoreEntry* entry, bool sort);
  void DeleteEntry(CStoreEntry*& entry);

  void SetInPlaceSink(InPlaceSink sink) { sink_ = std::move(sink); }
  void ReleaseStaged();
  // Blocks the header on disk counts: records below are rewritten in place.
  uint64_t DurableNextFree() const { return headerSaved_ ? savedNext_ : 1; }

 private:
  std::vector<std::unique_ptr<CStoreEntry>> spareCache_;
  std::unique_ptr<CBlockFile> readerFile_;
  std::vector<CStoreEntry*> staged_;
  InPlaceSink sink_;
};

}  // namespace vireloft
