#pragma once

#include <cstdint>
#include <memory>

#include "shared/mail/blockstore/record_block_store.h"
#include "shared/mail/blockstore/store_entry.h"
#include "shared/mail/users/disk_index.h"

namespace vireloft {

// A key text and the first block of its record in the data store; Key
// chains entries of the same hash. Stored in the short form (one length
// byte), so key texts longer than 255 bytes are refused by the index.
class CKeyTextEntry : public CStringEntry {
 public:
  bool Read(CBlockFile& file) override { return ReadShort(file); }
  bool Write(CBlockFile& file, uint32_t& counter) override { return WriteShort(file, counter); }
  uint64_t StoredSize() const override { return ShortStoredSize(); }
  uint64_t MemoryCost() const override { return 72 + uint64_t(Length()) + 1; }

  void SetText(uint32_t length, const char* text);
};

// Hash of a normalised key text (bytes taken as signed), modulo keyMask.
uint32_t HashKey(const char* text, uint32_t keyMask = 0x0FFFFFFF);

// A disk index of key hashes over a block store of key entries; entries
// with the same hash are chained. Entries it hands out belong to the key
// store's cache. One thread at a time.
class CKeyedIndex {
 public:
  // Longest key text kept whole by the short entry form.
  static constexpr uint32_t kMaxKeyLength = CStringEntry::kMaxShortLength;
  // A chain longer than this is damage.
  static constexpr int kMaxChain = 4096;

  CKeyedIndex();
  virtual ~CKeyedIndex();
  CKeyedIndex(const CKeyedIndex&) = delete;
  CKeyedIndex& operator=(const CKeyedIndex&) = delete;

  virtual int Open(const char* folder, const char* name, uint32_t blockSizeHint, uint64_t totalBlocks,
                   uint32_t cacheCountLimit, uint64_t cacheMemoryLimit, int keyBits);
  virtual int FindEntryForReader(uint32_t key, CStoreEntry*& entry);
  virtual int ReadEntryForReader(uint64_t block, CStoreEntry*& entry);
  virtual CStoreEntry* NewEntryForReader();
  virtual int FindEntry(uint32_t key, CStoreEntry*& entry);
  virtual int ReadEntry(uint64_t block, CStoreEntry*& entry);
  virtual uint64_t AddEntry(uint32_t key, CStoreEntry*& entry);
  virtual uint64_t RemoveEntry(uint32_t key, CStoreEntry*& entry);
  virtual CStoreEntry* NewEntry();
  virtual bool NeedsFlush();
  virtual void SortCaches();
  // 0, or -1 when the key store or the index could not be written.
  virtual int FlushAndTrim(uint32_t threshold, uint32_t count);
  virtual uint64_t SizeInKb();

  CStoreEntry* FirstKeyEntry();
  CStoreEntry* NextKeyEntry(uint64_t block);

  CDiskIndex* Index() { return index_.get(); }
  CRecordBlockStore* Store() { return store_.get(); }
  uint32_t KeyMask() const { return keyMask_; }

  bool freeSpace = true;
  bool caseSensitive = false;

 protected:
  std::unique_ptr<CDiskIndex> index_;
  std::unique_ptr<CRecordBlockStore> store_;
  uint32_t keyMask_ = 0x0FFFFFFF;
};

class CStringKeyIndex : public CKeyedIndex {
 public:
  // The key entry of the text, or null.
  virtual CKeyTextEntry* FindKey(const char* text);
  // The block of the key entry of the text (the existing one, whose Link is
  // left as it is, or a new one with Link = value); 0 when nothing could be
  // recorded: an empty or over-long text, a full store, an unreadable chain
  // or index. Lower-cases text in place unless case-sensitive.
  virtual uint64_t AddKey(uint16_t length, char* text, uint64_t value);
  virtual void NormaliseKey(char* text);
};

}  // namespace vireloft
