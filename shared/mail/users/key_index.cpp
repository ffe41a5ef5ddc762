/*
 * Stores key texts as entries in a block store and finds them by hash through a disk B-tree that
 * maps a hash to one block number. CKeyedIndex opens the two together and passes lookups, changes
 * and flushes on to them. CStringKeyIndex adds access by text: it normalises the text, hashes it,
 * asks the tree for the first block and follows the entries' Key fields until the text matches.
 * Block 0 stands for "none" in the tree and in the chains. Open has to run first, as the
 * CKeyedIndex methods use both pointers unchecked.
 */
#include "shared/mail/users/key_index.h"

#include <cstring>
#include <string>

namespace vireloft {

namespace {

CKeyTextEntry* AsKey(CStoreEntry* entry) { return dynamic_cast<CKeyTextEntry*>(entry); }

}  // namespace

// The private copy is made before the base call, so text may point into this entry's own buffer.
// It also ends the key after length bytes.
void CKeyTextEntry::SetText(uint32_t length, const char* text) {
  std::string copy(text != nullptr ? text : "", text != nullptr ? length : 0);
  CStringEntry::SetText(copy.c_str());
  Dirty = 1;
}

// Both passes wrap modulo 2^32. "a" gives 97 after the first and 97 * 65599 + 97 = 6363200 after
// the second, which the default modulus leaves as it is. Bytes from 0x80 up are sign-extended
// (0xE9 becomes 0xFFFFFFE9). Indexes on disk hold these hashes, so a change here would make their
// keys unfindable.
uint32_t HashKey(const char* text, uint32_t keyMask) {
  if (text == nullptr || *text == '\0' || keyMask == 0) return 0;
  uint32_t h = 0;
  for (const char* p = text; *p != '\0'; ++p)
    h = (h * 16777619u) ^ uint32_t(int32_t(static_cast<signed char>(*p)));
  for (const char* p = text; *p != '\0'; ++p)
    h = h * 65599u + uint32_t(int32_t(static_cast<signed char>(*p)));
  return h % keyMask;
}

CKeyedIndex::CKeyedIndex() = default;

// Explicit resets close the index before the store; members would otherwise be destroyed in
// reverse order, store first.
CKeyedIndex::~CKeyedIndex() {
  index_.reset();
  store_.reset();
}

int CKeyedIndex::Open(const char* folder, const char* name, uint32_t blockSizeHint, uint64_t totalBlocks,
                      uint32_t cacheCountLimit, uint64_t cacheMemoryLimit, int keyBits) {
  index_ = std::make_unique<CDiskIndex>();
  store_ = std::make_unique<CRecordBlockStore>([] { return static_cast<CStoreEntry*>(new CKeyTextEntry()); });
  // 28 bits give 0x0FFFFFFF. 32 bits need their own case, because shifting a 32-bit one by 32 is
  // undefined.
  keyMask_ = keyBits >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << keyBits) - 1;
  // Order 683 makes a node slot of 12 * 683 - 4 = 8192 bytes.
  int result = index_->Open(folder, name, keyBits, 683);
  if (result != 0) return result;
  if (freeSpace) store_->EnableFreeSpaceList();
  return store_->Open(folder, name, blockSizeHint, totalBlocks, 0, cacheCountLimit, cacheMemoryLimit, 2097152,
                      false);
}

// -2 means the index has no such key; -1 means it names a block the store could not deliver.
int CKeyedIndex::FindEntryForReader(uint32_t key, CStoreEntry*& entry) {
  entry = nullptr;
  uint64_t block = index_->FindForReader(key);
  if (block == 0) return -2;
  entry = store_->GetEntryForReader(block);
  return entry != nullptr ? 0 : -1;
}

int CKeyedIndex::ReadEntryForReader(uint64_t block, CStoreEntry*& entry) {
  entry = store_->GetEntryForReader(block);
  return entry != nullptr ? 0 : -2;
}

CStoreEntry* CKeyedIndex::NewEntryForReader() { return store_->CreateEntry(); }

int CKeyedIndex::FindEntry(uint32_t key, CStoreEntry*& entry) {
  entry = nullptr;
  uint64_t block = index_->Find(key);
  if (block == 0) return -2;
  entry = store_->GetEntry(block, false);
  return entry != nullptr ? 0 : -1;
}

int CKeyedIndex::ReadEntry(uint64_t block, CStoreEntry*& entry) {
  entry = store_->GetEntry(block, false);
  return entry != nullptr ? 0 : -2;
}

uint64_t CKeyedIndex::AddEntry(uint32_t key, CStoreEntry*& entry) {
  uint64_t block = store_->AddEntry(entry, false, true, true);
  if (block != 0) index_->Insert(key, block);
  return block;
}

uint64_t CKeyedIndex::RemoveEntry(uint32_t key, CStoreEntry*& entry) {
  uint64_t previous = index_->Update(key, 0);
  if (previous != 0) store_->DeleteEntry(entry);
  return previous;
}

CStoreEntry* CKeyedIndex::NewEntry() { return store_->CreateEntry(); }

bool CKeyedIndex::NeedsFlush() { return store_->NeedsTrim() || index_->IsCacheFull(); }

void CKeyedIndex::SortCaches() {
  store_->MergeRecentUnsorted();
  index_->SortCache();
}

int CKeyedIndex::FlushAndTrim(uint32_t threshold, uint32_t count) {
  // Both parts run before either result is looked at, so a failure in the store does not keep the
  // index from being written.
  bool stored = store_->Age(threshold, count, false);
  int indexed = index_->FlushAndTrim();
  return stored && indexed == 0 ? 0 : -1;
}

uint64_t CKeyedIndex::SizeInKb() { return uint64_t(store_->BlockSize()) * store_->NextFreeBlock() / 1024; }

CStoreEntry* CKeyedIndex::FirstKeyEntry() {
  return store_->RecordCount() > 0 ? store_->GetEntry(1, false) : nullptr;
}

CStoreEntry* CKeyedIndex::NextKeyEntry(uint64_t block) {
  CStoreEntry* entry = store_->GetEntry(block, false);
  if (entry == nullptr) return nullptr;
  // An entry can span several blocks: one at block 10 that takes 3 is followed by the one at 13.
  uint64_t next = block + store_->BlocksOf(entry);
  return next < store_->NextFreeBlock() ? store_->GetEntry(next, false) : nullptr;
}

void CStringKeyIndex::NormaliseKey(char* text) {
  if (caseSensitive || text == nullptr) return;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = char(*p - 'A' + 'a');
  }
}

CKeyTextEntry* CStringKeyIndex::FindKey(const char* text) {
  if (text == nullptr || !store_ || !index_) return nullptr;
  std::string key(text);
  NormaliseKey(key.data());
  uint64_t block = index_->Find(HashKey(key.c_str(), keyMask_));
  for (int step = 0; block != 0 && step < kMaxChain; ++step) {
    CKeyTextEntry* entry = AsKey(store_->GetEntry(block, false));
    if (entry == nullptr) return nullptr;
    if (entry->Length() == key.size() && std::memcmp(entry->GetText(), key.data(), key.size()) == 0)
      return entry;
    // The chain only runs forward, to entries added later.
    if (entry->Key <= block) return nullptr;
    block = entry->Key;
  }
  return nullptr;
}

// Walks the whole chain first, both to find an existing entry and to learn the last block, where a
// new one is hooked on. With 5 -> 9 -> 0 in place, lastBlock ends as 9, and a new entry at block
// 12 makes it 5 -> 9 -> 12.
uint64_t CStringKeyIndex::AddKey(uint16_t length, char* text, uint64_t value) {
  if (text == nullptr || !store_ || !index_) return 0;
  NormaliseKey(text);
  if (length == 0 || *text == '\0' || length > kMaxKeyLength || std::strlen(text) < length) return 0;
  uint32_t hash = HashKey(text, keyMask_);
  uint64_t head = index_->Find(hash);
  uint64_t lastBlock = 0;
  for (uint64_t block = head; block != 0;) {
    CKeyTextEntry* entry = AsKey(store_->GetEntry(block, false));
    // An unreadable or looping chain cannot take the new key.
    if (entry == nullptr) return 0;
    if (entry->Length() == length && std::memcmp(entry->GetText(), text, length) == 0) return block;
    lastBlock = block;
    // Links must strictly rise, which is also what guarantees that this loop ends.
    if (entry->Key != 0 && entry->Key <= block) return 0;
    block = entry->Key;
  }
  auto* fresh = new CKeyTextEntry();
  fresh->SetText(length, text);
  fresh->Link = value;
  fresh->Sequence = 1;
  CStoreEntry* added = fresh;
  uint64_t block = store_->AddEntry(added, false, true, true);
  if (block == 0) return 0;
  bool recorded;
  if (lastBlock == 0) {
    // Insert returns 0 only when it stored the pair; an existing value and kDiskIndexFailed both
    // count as not recorded.
    recorded = index_->Insert(hash, block) == 0;
  } else {
    // The chain's last entry may have left the cache while the new one went in.
    CKeyTextEntry* last = AsKey(store_->GetEntry(lastBlock, false));
    recorded = last != nullptr;
    if (recorded) {
      last->Key = block;
      last->Dirty = 1;
      recorded = store_->PutEntry(last->Block, last, true) == 0;
    }
  }
  if (!recorded) {
    // Nothing finds the entry; it no longer names a record either.
    if (CStoreEntry* orphan = store_->GetEntry(block, false)) {
      AsKey(orphan)->Link = 0;
      orphan->Dirty = 1;
    }
    return 0;
  }
  return block;
}

}  // namespace vireloft
