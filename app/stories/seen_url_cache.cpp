#include "app/stories/seen_url_cache.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/text/tokenize.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/process/memory.h"
#include "shared/platform/threads/wake_event.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

namespace {

// The bytes of a key that become blanks, as a table by byte value: the
// story text's punctuation and line breaks; tabs are left to the
// whitespace collapse that follows.
struct KeyBlankTable {
  KeyBlankTable() {
    for (const char* p = kPunctuationBlanks; *p != '\0'; ++p) blank[static_cast<unsigned char>(*p)] = true;
  }
  bool blank[256] = {};
};
const KeyBlankTable kBlank;

constexpr char kEmptyCache[] = "emptycache";
constexpr int kLowTimeBits = kSeenUrlMark - 1;

// Entry storage: the first block, and the largest one made for new entries
// while the entries are few; later blocks grow with the storage, so that
// their number stays small.
constexpr size_t kFirstBlockBytes = 1024;
constexpr size_t kLargestBlockBytes = 64 * 1024;
constexpr size_t kFirstIndexSlots = 16;

// An index slot refers to an entry by its block and its 4-byte unit there:
// entries start within the first 4 MB of a block, and there are fewer than
// 4,095 blocks (so no reference is kFreeSlot).
constexpr uint32_t kUnitBits = 20;
constexpr size_t kUnitBytes = 4;
constexpr size_t kBlockReach = (size_t(1) << kUnitBits) * kUnitBytes;
constexpr size_t kMostBlocks = (size_t(1) << (32 - kUnitBits)) - 1;
constexpr uint32_t kFreeSlot = 0xFFFFFFFFu;
static_assert(alignof(CSeenUrlEntry) <= kUnitBytes, "entries start on units");

// A key's first digits stored two to a byte.
constexpr size_t kPackedDigits = 32;

size_t EntryBytes(size_t storedBytes) {
  return (sizeof(CSeenUrlEntry) + storedBytes + kUnitBytes - 1) & ~(kUnitBytes - 1);
}

constexpr std::array<signed char, 256> kHexValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[size_t(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[size_t(c)] = static_cast<signed char>(c - 'a' + 10);
  return values;
}();

// A lower-case hex digit's value, else -1.
int HexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// Exactly kPackedDigits lower-case hex digits, as the feed parse makes a
// story's key: a text that LookupKey's cleaning leaves as it is.
bool IsDigestKey(const char* text) {
  for (size_t i = 0; i < kPackedDigits; ++i)
    if (HexValue(text[i]) < 0) return false;
  return text[kPackedDigits] == '\0';
}

constexpr char kHexDigits[] = "0123456789abcdef";

// One step of HashLowerKey.
uint32_t HashStep(uint32_t h, char c) { return h * 131u + uint32_t(int32_t(static_cast<signed char>(c))); }

// HashString's sum over a key already in lower case: the file's bucket of
// the key is (hash + 1) % buckets.
uint32_t HashLowerKey(const char* key, size_t length) {
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) h = HashStep(h, key[i]);
  return h;
}

size_t SlotOf(uint32_t hash, size_t mask) {
  uint32_t x = hash;
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  return size_t(x) & mask;
}

// Index slots for keys, at most three quarters full: a power of two, and
// no fewer than least.
size_t IndexSlotsFor(size_t keys, size_t least) {
  size_t slots = std::max(least, kFirstIndexSlots);
  while (slots * 3 < keys * 4) slots *= 2;
  return slots;
}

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

// A block of save texts: a header, then texts, each after the address of
// its block.
struct SaveTextBlock {
  // Texts in it, and one more while a thread fills it.
  std::atomic<size_t> holds{1};
  size_t used = 0;  // bytes from the block's start, header included
};
constexpr size_t kSaveTextAddressBytes = sizeof(SaveTextBlock*);
// The header and each text's room are whole numbers of addresses, so
// every address stored in a block is aligned.
static_assert(sizeof(SaveTextBlock) % kSaveTextAddressBytes == 0);

void ReleaseSaveTextBlock(SaveTextBlock* block) {
  if (block->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block->~SaveTextBlock();
  std::free(block);
}

// The block this thread fills; let go with the thread.
struct FilledSaveTextBlock {
  SaveTextBlock* block = nullptr;
  ~FilledSaveTextBlock() {
    if (block != nullptr) ReleaseSaveTextBlock(block);
  }
};
thread_local FilledSaveTextBlock filledSaveTextBlock;

// A text's bytes and its block's address, rounded up to whole addresses.
size_t SaveTextRoom(size_t bytes) {
  return (bytes + 2 * kSaveTextAddressBytes - 1) / kSaveTextAddressBytes * kSaveTextAddressBytes;
}

}  // namespace

void* AllocateSaveText(size_t bytes) {
  const size_t room = SaveTextRoom(bytes);
  if (room > kSaveTextAloneBytes) return ::operator new(bytes);
  SaveTextBlock*& block = filledSaveTextBlock.block;
  if (block == nullptr || kSaveTextBlockBytes - block->used < room) {
    void* memory = std::malloc(kSaveTextBlockBytes);
    if (memory == nullptr) throw std::bad_alloc();
    if (block != nullptr) ReleaseSaveTextBlock(block);
    block = new (memory) SaveTextBlock;
    block->used = sizeof(SaveTextBlock);
  }
  auto** at = reinterpret_cast<SaveTextBlock**>(reinterpret_cast<char*>(block) + block->used);
  block->used += room;
  block->holds.fetch_add(1, std::memory_order_relaxed);
  *at = block;
  return at + 1;
}

void FreeSaveText(void* text, size_t bytes) {
  if (SaveTextRoom(bytes) > kSaveTextAloneBytes) {
    ::operator delete(text);
    return;
  }
  ReleaseSaveTextBlock(static_cast<SaveTextBlock**>(text)[-1]);
}

int CSeenUrlEntry::KeyLength() const {
  return int(StoredBytes() + ((keyBits_ & kPackedKey) != 0 ? kPackedDigits / 2 : 0));
}

template <class Text>
void CSeenUrlEntry::AppendKey(Text& out) const {
  const unsigned char* stored = Stored();
  size_t bytes = StoredBytes();
  if ((keyBits_ & kPackedKey) != 0) {
    for (size_t i = 0; i < kPackedDigits / 2; ++i) {
      out.push_back(kHexDigits[stored[i] >> 4]);
      out.push_back(kHexDigits[stored[i] & 0xF]);
    }
    stored += kPackedDigits / 2;
    bytes -= kPackedDigits / 2;
  }
  out.append(reinterpret_cast<const char*>(stored), bytes);
}

template void CSeenUrlEntry::AppendKey(std::string& out) const;
template void CSeenUrlEntry::AppendKey(CSaveText& out) const;

CSeenUrlCache::CSeenUrlCache(const char* path, int maximumAgeSeconds) : maxAge(maximumAgeSeconds) {
  filePath.Set(path != nullptr ? path : "");
}

CSeenUrlCache::~CSeenUrlCache() {
  AwaitWriter();
  DropHeld();
  if (pendingText_ != nullptr) WritePendingAlone();
}

int CSeenUrlCache::MakeKey(const char* text, CStrBuf& out) {
  const char* from = text != nullptr ? text : "";
  if (const char* scheme = std::strstr(from, "://")) from = scheme;
  out.Set(from);
  if (out.data == nullptr) return 0;
  for (int i = 0; i < out.length; ++i) {
    if (kBlank.blank[static_cast<unsigned char>(out.data[i])]) out.data[i] = ' ';
  }
  out.length = CollapseWhitespaceN(out.length, out.data);
  out.data[out.length] = '\0';
  return out.length;
}

uint32_t CSeenUrlCache::LookupKey(const char* text) {
  if (text != nullptr && IsDigestKey(text)) {
    scratch_.assign(text, kPackedDigits);
    const uint32_t hash = HashLowerKey(scratch_.data(), scratch_.size());
    PackScratch();
    return hash;
  }
  const char* from = text != nullptr ? text : "";
  if (const char* scheme = std::strstr(from, "://")) from = scheme;
  scratch_.assign(from);
  char* data = scratch_.data();
  const int length = int(scratch_.size());
  for (int i = 0; i < length; ++i) {
    if (kBlank.blank[static_cast<unsigned char>(data[i])]) data[i] = ' ';
  }
  scratch_.resize(size_t(CollapseWhitespaceN(length, data)));
  // Keys are compared without regard to ASCII case: kept in lower case.
  for (char& c : scratch_) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  const uint32_t hash = HashLowerKey(scratch_.data(), scratch_.size());
  StoreKey(scratch_.data(), scratch_.size());
  return hash;
}

void CSeenUrlCache::StoreKey(const char* key, size_t length) {
  // A key longer than the bits can say (a gigabyte) keeps what they can.
  length = std::min<size_t>(length, CSeenUrlEntry::kStoredBytesMask);
  if (key != scratch_.data()) scratch_.assign(key, length);
  scratch_.resize(length);
  char* data = scratch_.data();
  bool packed = length >= kPackedDigits;
  for (size_t i = 0; packed && i < kPackedDigits; ++i) packed = HexValue(data[i]) >= 0;
  if (!packed) {
    scratchBits_ = uint32_t(length);
    return;
  }
  PackScratch();
}

void CSeenUrlCache::PackScratch() {
  char* data = scratch_.data();
  const size_t length = scratch_.size();
  // In place: each byte is written behind the two digits it is made from.
  for (size_t i = 0; i < kPackedDigits / 2; ++i)
    data[i] = char((HexValue(data[2 * i]) << 4) | HexValue(data[2 * i + 1]));
  std::memmove(data + kPackedDigits / 2, data + kPackedDigits, length - kPackedDigits);
  scratch_.resize(length - kPackedDigits / 2);
  scratchBits_ = uint32_t(scratch_.size()) | CSeenUrlEntry::kPackedKey;
}

uint32_t CSeenUrlCache::HashOf(const CSeenUrlEntry* entry) {
  const unsigned char* stored = entry->Stored();
  size_t bytes = entry->StoredBytes();
  uint32_t h = 0;
  if ((entry->keyBits_ & CSeenUrlEntry::kPackedKey) != 0) {
    for (size_t i = 0; i < kPackedDigits / 2; ++i) {
      h = HashStep(h, kHexDigits[stored[i] >> 4]);
      h = HashStep(h, kHexDigits[stored[i] & 0xF]);
    }
    stored += kPackedDigits / 2;
    bytes -= kPackedDigits / 2;
  }
  for (size_t i = 0; i < bytes; ++i) h = HashStep(h, char(stored[i]));
  return h;
}

CSeenUrlEntry* CSeenUrlCache::EntryAt(uint32_t ref) const {
  return reinterpret_cast<CSeenUrlEntry*>(blocks_[ref >> kUnitBits].bytes.get() +
                                          size_t(ref & ((1u << kUnitBits) - 1)) * kUnitBytes);
}

CSeenUrlEntry* CSeenUrlCache::FindKey(uint32_t hash, const unsigned char* stored, uint32_t bits) const {
  if (index_.empty() || bits == 0) return nullptr;
  const size_t mask = index_.size() - 1;
  const size_t bytes = bits & CSeenUrlEntry::kStoredBytesMask;
  for (size_t slot = SlotOf(hash, mask);; slot = (slot + 1) & mask) {
    const IndexSlot& at = index_[slot];
    if (at.ref == kFreeSlot) return nullptr;
    if (at.hash != hash) continue;
    CSeenUrlEntry* entry = EntryAt(at.ref);
    if (entry->KeyBits() == bits && std::memcmp(entry->Stored(), stored, bytes) == 0) return entry;
  }
}

void CSeenUrlCache::Rehash(size_t slots) {
  std::vector<IndexSlot> old;
  old.swap(index_);
  index_.assign(slots, IndexSlot{});
  const size_t mask = slots - 1;
  for (const IndexSlot& at : old) {
    if (at.ref == kFreeSlot) continue;
    size_t slot = SlotOf(at.hash, mask);
    while (index_[slot].ref != kFreeSlot) slot = (slot + 1) & mask;
    index_[slot] = at;
  }
}

void CSeenUrlCache::GrowIndex() { Rehash(index_.empty() ? kFirstIndexSlots : index_.size() * 2); }

void CSeenUrlCache::Reserve(size_t count) {
  Own();
  if (unloaded_) LoadBack();
  const size_t slots = IndexSlotsFor(size_t(indexed_) + count, index_.size());
  if (slots != index_.size()) Rehash(slots);
}

void CSeenUrlCache::Unindex(const CSeenUrlEntry* entry) {
  const size_t mask = index_.size() - 1;
  size_t hole = SlotOf(HashOf(entry), mask);
  while (EntryAt(index_[hole].ref) != entry) hole = (hole + 1) & mask;
  // Later entries of the run move back into the hole unless that would put
  // them before their home slot.
  for (size_t next = (hole + 1) & mask; index_[next].ref != kFreeSlot; next = (next + 1) & mask) {
    const size_t home = SlotOf(index_[next].hash, mask);
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      index_[hole] = index_[next];
      hole = next;
    }
  }
  index_[hole] = IndexSlot{};
  --indexed_;
}

void CSeenUrlCache::Index(CSeenUrlEntry* entry, uint32_t hash, uint32_t ref) {
  if (size_t(indexed_ + 1) * 4 > index_.size() * 3) GrowIndex();
  const size_t mask = index_.size() - 1;
  size_t slot = SlotOf(hash, mask);
  for (; index_[slot].ref != kFreeSlot; slot = (slot + 1) & mask) {
    if (index_[slot].hash != hash) continue;
    const CSeenUrlEntry* other = EntryAt(index_[slot].ref);
    if (other->KeyBits() == entry->KeyBits() &&
        std::memcmp(other->Stored(), entry->Stored(), entry->StoredBytes()) == 0) {
      // The newest entry of a key is the one found.
      index_[slot].ref = ref;
      repeatedKeys_ = true;
      return;
    }
  }
  index_[slot] = IndexSlot{ref, hash};
  ++indexed_;
}

CSeenUrlEntry* CSeenUrlCache::Allocate(size_t storedBytes, uint32_t* ref) {
  const size_t bytes = EntryBytes(storedBytes);
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < bytes ||
      blocks_.back().used >= kBlockReach) {
    if (blocks_.size() >= kMostBlocks) throw std::bad_alloc();
    Block block;
    // A rebuild's blocks hold what it plans; else the blocks grow with the
    // storage (a sixteenth of it), from a kilobyte.
    size_t size = plannedBytes_ > 0 ? std::min(plannedBytes_, kBlockReach)
                                    : std::max(nextBlockBytes_, std::min(blockBytes_ / 16, kBlockReach));
    block.size = std::max(bytes, size);
    block.bytes.reset(new unsigned char[block.size]);
    blockBytes_ += block.size;
    blocks_.push_back(std::move(block));
    nextBlockBytes_ = std::min(nextBlockBytes_ * 2, kLargestBlockBytes);
  }
  plannedBytes_ -= std::min(plannedBytes_, bytes);
  Block& block = blocks_.back();
  *ref = uint32_t(((blocks_.size() - 1) << kUnitBits) | (block.used / kUnitBytes));
  auto* entry = new (block.bytes.get() + block.used) CSeenUrlEntry();
  block.used += bytes;
  return entry;
}

CSeenUrlEntry* CSeenUrlCache::AddKey(uint32_t hash, const unsigned char* stored, uint32_t bits, int mark,
                                     int64_t firstSeenTime, int64_t lastSeenTime) {
  const size_t bytes = bits & CSeenUrlEntry::kStoredBytesMask;
  uint32_t ref = 0;
  CSeenUrlEntry* entry = Allocate(bytes, &ref);
  entry->firstSeen = firstSeenTime;
  entry->lastSeen = lastSeenTime;
  entry->mark = mark;
  entry->keyBits_ = bits;
  if (bytes > 0) std::memcpy(entry + 1, stored, bytes);
  ++count_;
  asSaved_ = false;
  changed_ = true;
  prepared_.reset();
  // An empty key is counted and kept but never found nor written.
  if (bits != 0) Index(entry, hash, ref);
  return entry;
}

template <typename F>
void CSeenUrlCache::ForEachEntry(F visit) const {
  for (const Block& block : blocks_) {
    for (size_t at = 0; at < block.used;) {
      auto* entry = reinterpret_cast<CSeenUrlEntry*>(block.bytes.get() + at);
      at += EntryBytes(entry->StoredBytes());
      visit(entry);
    }
  }
}

void CSeenUrlCache::DeleteEntries() {
  std::vector<Block>().swap(blocks_);
  std::vector<IndexSlot>().swap(index_);
  blockBytes_ = 0;
  plannedBytes_ = 0;
  indexed_ = 0;
  count_ = 0;
  droppedBytes_ = 0;
  repeatedKeys_ = false;
  nextBlockBytes_ = kFirstBlockBytes;
  asSaved_ = false;
  changed_ = true;
  prepared_.reset();
}

CSeenUrlEntry* CSeenUrlCache::Add(const char* key, int markBits, int64_t firstSeenTime, int spareNumber,
                                  int64_t lastSeenTime) {
  (void)spareNumber;
  Own();
  if (unloaded_) LoadBack();
  const uint32_t hash = LookupKey(key);
  added_ = true;
  return AddKey(hash, Scratch(), scratchBits_, markBits & kSeenUrlMark, firstSeenTime, lastSeenTime);
}

CSeenUrlEntry* CSeenUrlCache::Find(const char* key) {
  Own();
  if (unloaded_) LoadBack();
  // The caller may change what it finds.
  asSaved_ = false;
  changed_ = true;
  prepared_.reset();
  const uint32_t hash = LookupKey(key);
  return FindKey(hash, Scratch(), scratchBits_);
}

CSeenUrlEntry* CSeenUrlCache::FindAndTouch(const char* key) {
  CSeenUrlEntry* entry = Find(key);
  if (entry != nullptr) entry->lastSeen = platform::WallClockNow();
  return entry;
}

CSeenUrlEntry* CSeenUrlCache::TouchOrAdd(const char* key, int64_t firstSeenTime, int64_t now, bool* found) {
  Own();
  if (unloaded_) LoadBack();
  asSaved_ = false;
  changed_ = true;
  prepared_.reset();
  const uint32_t hash = LookupKey(key);
  CSeenUrlEntry* entry = FindKey(hash, Scratch(), scratchBits_);
  *found = entry != nullptr;
  if (entry != nullptr) {
    entry->lastSeen = platform::WallClockNow();
    return entry;
  }
  added_ = true;
  return AddKey(hash, Scratch(), scratchBits_, 0, firstSeenTime, now);
}

int CSeenUrlCache::LoadText(CStrBuf& text, bool onlyNew) {
  Own();
  return LoadLines(text, onlyNew);
}

int CSeenUrlCache::LoadLines(CStrBuf& text, bool onlyNew) {
  DeleteEntries();
  unloaded_ = false;
  int added = 0;
  char* state = nullptr;
  for (char* line = NextToken(text.data, "\n", &state); line != nullptr;
       line = NextToken(nullptr, "\n", &state)) {
    long markBits = 0;
    long first = 0;
    long last = 0;
    char* colon = std::strchr(line, ':');
    if (colon != nullptr) {
      *colon = '\0';
      const char* field = colon + 1;
      markBits = std::atol(field);
      const char* next = std::strchr(field, ':');
      if (next != nullptr) {
        first = std::atol(next + 1);
        next = std::strchr(next + 1, ':');
        if (next != nullptr) last = std::atol(next + 1);
      }
      if (last == 0) last = first;
    }
    if (*line == '\0') continue;
    const uint32_t hash = LookupKey(line);
    if (onlyNew && FindKey(hash, Scratch(), scratchBits_) != nullptr) continue;
    added_ = true;
    AddKey(hash, Scratch(), scratchBits_, int(markBits) & kSeenUrlMark, first, last);
    ++added;
  }
  text.Empty();
  return added;
}

std::vector<CSeenUrlEntry*> CSeenUrlCache::EntriesToWrite(int64_t cutOff) const {
  std::vector<CSeenUrlEntry*> written;
  if (cutOff < -1) return written;
  // The lines go out in the order of the file's buckets, each in the order
  // its entries came. After a refresh the entries already lie in that order.
  // The entries of each bucket are counted first and then placed at once:
  // no list in the order they lie and a second one sorted (a page's cache
  // holds hundreds of thousands, and a thread other than the loop's keeps
  // what it let go as room of its own).
  auto kept = [cutOff](const CSeenUrlEntry* entry) {
    return entry->KeyBits() != 0 && !entry->Dropped() && (cutOff < 0 || entry->lastSeen >= cutOff);
  };
  auto bucketOf = [](const CSeenUrlEntry* entry) { return (HashOf(entry) + 1u) % kFileBuckets; };
  std::vector<uint32_t> start(kFileBuckets + 1, 0);
  size_t count = 0;
  bool ordered = true;
  uint32_t lastBucket = 0;
  ForEachEntry([&](const CSeenUrlEntry* entry) {
    if (!kept(entry)) return;
    const uint32_t bucket = bucketOf(entry);
    ordered = ordered && bucket >= lastBucket;
    lastBucket = bucket;
    ++start[bucket + 1];
    ++count;
  });
  written.resize(count);
  if (ordered) {
    size_t next = 0;
    ForEachEntry([&](CSeenUrlEntry* entry) {
      if (kept(entry)) written[next++] = entry;
    });
    return written;
  }
  // A stable counting sort by bucket.
  for (uint32_t i = 1; i <= kFileBuckets; ++i) start[i] += start[i - 1];
  ForEachEntry([&](CSeenUrlEntry* entry) {
    if (kept(entry)) written[start[bucketOf(entry)]++] = entry;
  });
  return written;
}

template <class Text>
void CSeenUrlCache::AppendLines(const std::vector<CSeenUrlEntry*>& written, bool markAllEntries, Text& out) {
  // "key:mark:first:last\n" as "%s:%ld:%ld:%ld\n" writes it. The text is
  // reserved at its exact size: a page's save waits in memory for its batch.
  auto markFieldOf = [markAllEntries](const CSeenUrlEntry* entry) {
    long markField = long(entry->lastSeen & kLowTimeBits);
    if (entry->mark != 0 || markAllEntries) markField |= kSeenUrlMark;
    return markField;
  };
  char number[24];
  auto digits = [&number](long value) {
    return size_t(std::to_chars(number, number + sizeof number, value).ptr - number);
  };
  size_t bytes = out.size();
  for (const CSeenUrlEntry* entry : written) {
    bytes += size_t(entry->KeyLength()) + 4 + digits(markFieldOf(entry)) + digits(long(entry->firstSeen)) +
             digits(long(entry->lastSeen));
  }
  out.reserve(bytes);
  for (const CSeenUrlEntry* entry : written) {
    entry->AppendKey(out);
    for (const long value : {markFieldOf(entry), long(entry->firstSeen), long(entry->lastSeen)}) {
      out.push_back(':');
      const std::to_chars_result end = std::to_chars(number, number + sizeof number, value);
      out.append(number, end.ptr);
    }
    out.push_back('\n');
  }
}

int CSeenUrlCache::WriteText(CStrBuf& out, int64_t cutOff, bool markAllEntries) {
  Own();
  if (unloaded_) LoadBack();
  const std::vector<CSeenUrlEntry*> written = EntriesToWrite(cutOff);
  std::string text;
  AppendLines(written, markAllEntries, text);
  out.AppendBytes(int(text.size()), text.data());
  return int(written.size());
}

bool CSeenUrlCache::Load() {
  Own();
  DropHeld();
  // The file must hold the last save before it is read back.
  if (pendingText_ != nullptr) WritePendingAlone();
  DeleteEntries();
  unloaded_ = false;
  added_ = false;
  std::unique_ptr<CStrBuf> text = ReadWholeFile(filePath.c_str(), nullptr, nullptr, "rb");
  if (text == nullptr || text->length < 1) return false;
  LoadText(*text, true);
  added_ = false;
  MarkClean(false);
  return true;
}

bool CSeenUrlCache::Save() {
  Own();
  // The file already holds the entries (a save still waiting or being
  // written is left to the full path, which keeps the entries should it
  // fail).
  if (!changed_ && (!markAll || cleanMarkAll_) && pendingText_ == nullptr && writing_ == 0) return true;
  return Write(false);
}

void CSeenUrlCache::MarkClean(bool writtenMarkAll) {
  changed_ = false;
  cleanMarkAll_ = writtenMarkAll;
}

void CSeenUrlCache::LoadWhenUsed() {
  Own();
  DeleteEntries();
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
  std::unique_ptr<CStrBuf> text;
  if (pendingText_ != nullptr) {
    text = std::make_unique<CStrBuf>();
    text->AppendBytes(int(pendingText_->size()), pendingText_->data());
  } else {
    text = ReadWholeFile(filePath.c_str(), nullptr, nullptr, "rb");
  }
  // What a load reads adds nothing a save must sync, nor changes anything.
  const bool added = added_;
  const bool changed = changed_;
  if (text != nullptr && text->length >= 1) {
    LoadLines(*text, true);
  } else {
    DeleteEntries();
  }
  added_ = added;
  changed_ = changed;
}

bool CSeenUrlCache::AnyToDrop(int64_t cutOff) const {
  bool any = false;
  ForEachEntry([&](const CSeenUrlEntry* entry) {
    if (entry->Dropped()) return;
    any = any || entry->KeyBits() == 0 || (cutOff >= 0 && entry->lastSeen < cutOff);
  });
  return any;
}

void CSeenUrlCache::MarkSaved(bool writtenMarkAll) {
  asSaved_ = true;
  savedMarkAll_ = writtenMarkAll;
}

void CSeenUrlCache::Unload() {
  DeleteEntries();
  std::string().swap(scratch_);
  unloaded_ = true;
}

bool CSeenUrlCache::Refresh() {
  Own();
  return Write(true);
}

bool CSeenUrlCache::RefreshApart() {
  Own();
  DropHeld();
  CSeenUrlSaveBatch* batch = CSeenUrlSaveBatch::Current();
  // One that leaves memory after the save has nothing to settle. Entries
  // out of memory are read back there from the file, unless a save of
  // them is still waiting or being written (the loop owns those).
  if (!CanRefreshApart(batch)) return Refresh();
  HandApart(batch, false, false);
  return true;
}

bool CSeenUrlCache::CanRefreshApart(const CSeenUrlSaveBatch* batch) const {
  return batch != nullptr && resident_ && !(unloaded_ && (pendingText_ != nullptr || writing_ > 0));
}

bool CSeenUrlCache::RefreshHeld(bool apart) {
  Own();
  DropHeld();
  CSeenUrlSaveBatch* batch = CSeenUrlSaveBatch::Current();
  if (!CanRefreshApart(batch)) return false;
  hold_ = Hold::kPending;
  HandApart(batch, true, !apart);
  return true;
}

void CSeenUrlCache::HandApart(CSeenUrlSaveBatch* batch, bool held, bool here) {
  prepared_.reset();
  auto work = std::make_unique<CSeenUrlSaveBatch::ApartWork>(this);
  work->refresh.held = held;
  work->refresh.markAll = markAll;
  work->refresh.cutOff = CutOffNow();
  apart_ = true;
  writer_ = batch;
  ++writing_;
  batch->SubmitApart(std::move(work), here);
}

bool CSeenUrlCache::CommitHeld(const std::function<void()>& first) {
  const auto runFirst = [&first] {
    if (first) first();
  };
  // Not written yet (a caller that did not wait): the save goes as any other.
  if (hold_ == Hold::kPending) AwaitWriter();
  if (hold_ == Hold::kPending) hold_ = Hold::kNone;
  if (hold_ == Hold::kNone) {
    runFirst();
    return true;
  }
  CSeenUrlSaveBatch* batch = CSeenUrlSaveBatch::Current();
  const bool written = hold_ == Hold::kWritten;
  hold_ = Hold::kNone;
  platform::PendingReplacement file = held_ != nullptr ? std::move(*held_) : platform::PendingReplacement{};
  held_.reset();
  if (written && platform::CommitReplacement(file)) {
    runFirst();
    // A new save: what failed before is said again should it fail too.
    failureLogged_ = false;
    if (batch != nullptr) {
      batch->StartSettle(this, file.target);
    } else if (platform::SyncPath(platform::ParentFolder(file.target).c_str())) {
      pendingText_.reset();
      pendingSync_ = false;
    } else {
      ReportSaveFailure(file.target, errno, true);
    }
    return true;
  }
  if (written) ReportSaveFailure(file.target, errno, true);
  runFirst();
  // Written again as any waiting save, after what the caller did first.
  if (batch != nullptr && batch_ == nullptr) {
    batch->Add(this);
    batch_ = batch;
  } else if (batch == nullptr) {
    WritePendingAlone();
  }
  return false;
}

void CSeenUrlCache::DiscardHeld() {
  if (hold_ == Hold::kNone) return;
  // Whatever the threads still do with it ends first.
  AwaitWriter();
  if (hold_ == Hold::kWritten && held_ != nullptr) platform::DiscardReplacement(*held_);
  hold_ = Hold::kNone;
  held_.reset();
  if (pendingText_ != nullptr) {
    if (batch_ != nullptr) batch_->Remove(this);
    batch_ = nullptr;
    pendingText_.reset();
    added_ = added_ || pendingSync_;
    pendingSync_ = false;
  }
  // The file holds none of what the entries say now.
  asSaved_ = false;
  changed_ = true;
}

void CSeenUrlCache::MakeApart(ApartRefresh& refresh) {
  std::unique_ptr<PreparedSave> save = MakeSave(true, refresh.markAll, refresh.cutOff);
  refresh.unchanged = save->unchanged;
  if (save->unchanged) return;
  KeepWritten(save->written, refresh.cutOff, refresh.markAll);
  refresh.text = std::move(save->text);
}

void CSeenUrlCache::TakeApart(ApartRefresh& refresh, CSeenUrlSaveBatch* batch, bool completed) {
  apart_ = false;
  if (--writing_ == 0) writer_ = nullptr;
  // A held refresh with nothing to write holds nothing: the file is as the
  // entries, or the next save writes them.
  if (refresh.held && (!completed || refresh.unchanged)) hold_ = Hold::kNone;
  if (!completed) {
    // The entries stand as the writer left them; the next save writes them.
    asSaved_ = false;
    changed_ = true;
    if (log_ != nullptr)
      log_->LogF(kLogError, kLogGeneral,
                 "Could not save the seen-story cache %s: out of memory; trying again", filePath.c_str());
    return;
  }
  if (refresh.unchanged) return;
  // As Write queues a refresh in a batch; the entries are settled already.
  const bool sync = saveSync_ == SaveSync::kEverySave || added_ || pendingSync_;
  if (batch_ != nullptr) batch_->Remove(this);
  pendingText_ = std::move(refresh.text);
  pendingSync_ = sync;
  batch->Add(this);
  batch_ = batch;
  added_ = false;
  MarkSaved(refresh.markAll);
  MarkClean(refresh.markAll);
}

void CSeenUrlCache::ReportSaveFailure(const std::string& path, int error, bool waiting) {
  if (waiting) {
    // A waiting save is tried again at every flush: said once. Noted also
    // without a log: what waits for the file stops waiting (SaveEnded).
    if (failureLogged_) return;
    failureLogged_ = true;
    if (log_ == nullptr) return;
    log_->LogF(kLogError, kLogGeneral, "Could not save the seen-story cache %s: %s; trying again",
               path.c_str(), std::strerror(error));
    return;
  }
  if (log_ == nullptr) return;
  log_->LogF(kLogError, kLogGeneral, "Could not save the seen-story cache %s: %s; %d entries kept in memory",
             path.c_str(), std::strerror(error), count_);
}

void CSeenUrlCache::AwaitWriter() {
  if (writing_ > 0 && writer_ != nullptr) writer_->Collect(true);
}

void CSeenUrlCache::DropPendingSave() {
  AwaitWriter();
  if (pendingText_ == nullptr) return;
  if (batch_ != nullptr) batch_->Remove(this);
  batch_ = nullptr;
  pendingText_.reset();
  // A save that replaces it syncs what it would have synced.
  added_ = added_ || pendingSync_;
  pendingSync_ = false;
}

bool CSeenUrlCache::WritePendingAlone() {
  AwaitWriter();
  if (pendingText_ == nullptr) return true;
  const std::string path = PreparedPath(filePath.c_str());
  fileListedMissing_ = false;
  const bool ok = platform::ReplaceFileAtomically(
      path.c_str(), pendingText_->data(), pendingText_->size(), platform::kKeepMode,
      pendingSync_ ? platform::Durability::kSynced : platform::Durability::kUnsynced);
  if (!ok) ReportSaveFailure(path, errno, false);
  if (batch_ != nullptr) batch_->Remove(this);
  batch_ = nullptr;
  pendingText_.reset();
  pendingSync_ = false;
  return ok;
}

std::unique_ptr<CSeenUrlCache::PreparedSave> CSeenUrlCache::MakeSave(bool keep, bool markAllEntries,
                                                                     int64_t cutOff) {
  if (unloaded_) LoadBack();
  auto save = std::make_unique<PreparedSave>();
  save->markAll = markAllEntries;
  save->cutOff = cutOff;
  if (keep && asSaved_ && markAllEntries == savedMarkAll_ && !AnyToDrop(save->cutOff)) {
    // The file (or the save waiting for it) already holds these bytes.
    save->unchanged = true;
    return save;
  }
  save->written = EntriesToWrite(save->cutOff);
  save->text = std::make_unique<CSaveText>();
  AppendLines(save->written, markAllEntries, *save->text);
  if (save->text->empty()) save->text->assign(kEmptyCache);
  return save;
}

int64_t CSeenUrlCache::CutOffNow() const {
  // The same clock as the last-seen times it is compared with.
  return platform::WallClockNow() - maxAge;
}

void CSeenUrlCache::PrepareRefresh() {
  Own();
  prepared_ = MakeSave(true, markAll, CutOffNow());
}

bool CSeenUrlCache::PreparedStillHolds() const {
  if (prepared_->markAll != markAll) return false;
  const int64_t cutOff = CutOffNow();
  if (cutOff == prepared_->cutOff) return true;
  // A clock set back would keep entries the prepared save left out.
  if (cutOff < prepared_->cutOff || prepared_->cutOff < 0) return false;
  // The clock moved on: what it would age out now must be out already.
  if (prepared_->unchanged) return !AnyToDrop(cutOff);
  return std::none_of(prepared_->written.begin(), prepared_->written.end(),
                      [cutOff](const CSeenUrlEntry* entry) { return entry->lastSeen < cutOff; });
}

bool CSeenUrlCache::Write(bool keep) {
  DropHeld();
  std::unique_ptr<PreparedSave> save;
  if (keep && prepared_ != nullptr && PreparedStillHolds()) save = std::move(prepared_);
  prepared_.reset();
  if (save == nullptr) save = MakeSave(keep, markAll, CutOffNow());
  if (save->unchanged) return true;
  const std::vector<CSeenUrlEntry*>& written = save->written;
  const int64_t cutOff = save->cutOff;
  std::unique_ptr<CSaveText> text = std::move(save->text);

  CSeenUrlSaveBatch* batch = keep ? CSeenUrlSaveBatch::Current() : nullptr;
  if (batch != nullptr) {
    // The file waits for the batch; the entries become what it will hold.
    const bool sync = saveSync_ == SaveSync::kEverySave || added_ || pendingSync_;
    if (batch_ != nullptr) batch_->Remove(this);
    pendingText_ = std::move(text);
    pendingSync_ = sync;
    batch->Add(this);
    batch_ = batch;
    added_ = false;
    if (resident_) {
      KeepWritten(written, cutOff, save->markAll);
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
  failureLogged_ = false;
  text.reset();  // its bytes are on disk; the table is remade next
  if (keep && resident_) {
    KeepWritten(written, cutOff, save->markAll);
    MarkSaved(save->markAll);
  } else if (keep) {
    Unload();
  } else {
    DeleteEntries();
  }
  MarkClean(save->markAll);
  return true;
}

void CSeenUrlCache::KeepWritten(const std::vector<CSeenUrlEntry*>& written, int64_t cutOff,
                                bool markAllEntries) {
  // The table becomes what loading the file just written would give: the
  // entries written, a key written twice only once (its first line), marks
  // reduced to bit 28, a zero last-seen time taken from the first-seen one,
  // and for an empty file the one entry "emptycache".
  auto settle = [markAllEntries](CSeenUrlEntry* entry) {
    entry->mark = entry->mark != 0 || markAllEntries ? kSeenUrlMark : 0;
    if (entry->lastSeen == 0) entry->lastSeen = entry->firstSeen;
  };
  // Without repeated keys the entries are settled in place, those not
  // written dropped where they lie (a refresh after a refresh, a page's
  // intake, a few entries aged out). The order of the entries needs no
  // change: a later save sorts them by bucket keeping their order within
  // each, as it sorts the lines a load would give. Storage with much room
  // to spare is made anew.
  if (!written.empty() && !repeatedKeys_) {
    size_t used = 0;
    size_t size = 0;
    for (const Block& block : blocks_) {
      used += block.used;
      size += block.size;
    }
    size_t dropping = 0;
    if (int(written.size()) != count_) {
      ForEachEntry([&](const CSeenUrlEntry* entry) {
        if (entry->Dropped()) return;
        if (entry->KeyBits() == 0 || (cutOff >= 0 && entry->lastSeen < cutOff))
          dropping += EntryBytes(entry->StoredBytes());
      });
    }
    if (size - used + droppedBytes_ + dropping <= used / 8) {
      if (dropping > 0) {
        ForEachEntry([&](CSeenUrlEntry* entry) {
          if (entry->Dropped()) return;
          if (entry->KeyBits() != 0 && (cutOff < 0 || entry->lastSeen >= cutOff)) return;
          if (entry->KeyBits() != 0) Unindex(entry);
          entry->keyBits_ |= CSeenUrlEntry::kDroppedEntry;
        });
        droppedBytes_ += dropping;
        count_ = int(written.size());
      }
      for (CSeenUrlEntry* entry : written) settle(entry);
      return;
    }
  }
  // Else the entries are made anew, in the order of their lines, in blocks
  // of their exact size.
  size_t bytes = 0;
  for (const CSeenUrlEntry* entry : written) bytes += EntryBytes(entry->StoredBytes());
  if (written.empty()) bytes = EntryBytes(sizeof kEmptyCache - 1);
  std::vector<Block> old;
  old.swap(blocks_);
  DeleteEntries();
  plannedBytes_ = bytes;
  // Room for the one entry of an empty cache too.
  index_.assign(IndexSlotsFor(written.size() + 1, 0), IndexSlot{});
  for (const CSeenUrlEntry* entry : written) {
    // A key written twice reads back as its first line.
    const uint32_t hash = HashOf(entry);
    if (FindKey(hash, entry->Stored(), entry->KeyBits()) != nullptr) continue;
    settle(AddKey(hash, entry->Stored(), entry->KeyBits(), entry->mark, entry->firstSeen, entry->lastSeen));
  }
  if (written.empty()) {
    // An empty cache is stored as one word, which reads back as a key.
    const size_t length = sizeof kEmptyCache - 1;
    StoreKey(kEmptyCache, length);
    AddKey(HashLowerKey(kEmptyCache, length), Scratch(), scratchBits_, 0, 0, 0);
  }
  plannedBytes_ = 0;
}

bool CSeenUrlCache::Clear() {
  Own();
  DeleteEntries();
  unloaded_ = false;
  return Save();
}

// --- CSeenUrlSaveBatch ---

CSeenUrlSaveBatch::~CSeenUrlSaveBatch() {
  Flush();
  writer_.Stop();
  refresher_.Stop();
  // What could not be written is written by each cache when it goes.
  for (CSeenUrlCache* cache : waiting_) cache->batch_ = nullptr;
}

CSeenUrlSaveBatch* CSeenUrlSaveBatch::Current() { return g_currentBatch; }

CSeenUrlSaveBatch::Scope::Scope(CSeenUrlSaveBatch* batch) : previous_(g_currentBatch) {
  g_currentBatch = batch;
}

CSeenUrlSaveBatch::Scope::~Scope() { g_currentBatch = previous_; }

void CSeenUrlSaveBatch::Add(CSeenUrlCache* cache) {
  if (waiting_.empty()) firstWaitMs_ = MonotonicMs();
  waiting_.push_back(cache);
  waitingBytes_ += cache->pendingText_->size();
}

void CSeenUrlSaveBatch::SubmitApart(std::unique_ptr<ApartWork> work, bool here) {
  ++apartOut_;
  std::unique_ptr<CWorkItem> item = std::move(work);
  if (!here && refresher_.Submit(item)) return;
  // Asked for, or no thread to make it: made here.
  item->Run();
  item->completed = true;
  static_cast<ApartWork&>(*item).TakeInto(*this);
}

void CSeenUrlSaveBatch::Remove(CSeenUrlCache* cache) {
  const auto at = std::find(waiting_.begin(), waiting_.end(), cache);
  if (at == waiting_.end()) return;
  waiting_.erase(at);
  waitingBytes_ -= std::min(waitingBytes_, cache->pendingText_->size());
}

void CSeenUrlSaveBatch::Start() {
  if (waiting_.empty()) return;
  Group group;
  group.reserve(waiting_.size());
  for (CSeenUrlCache* cache : waiting_) {
    WriteItem item;
    item.cache = cache;
    item.path = cache->filePath.c_str();
    item.text = cache->pendingText_;
    const bool held = cache->hold_ == CSeenUrlCache::Hold::kPending;
    item.step = held ? WriteStep::kHold : WriteStep::kReplace;
    item.sync = cache->pendingSync_ || held;
    item.listedMissing = std::exchange(cache->fileListedMissing_, false);
    cache->batch_ = nullptr;
    cache->writer_ = this;
    ++cache->writing_;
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
  item.text = cache->pendingText_;
  item.sync = true;
  item.step = WriteStep::kSettle;
  cache->writer_ = this;
  ++cache->writing_;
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
  if (handedOver_ == 0 && apartOut_ == 0 && releasesOut_ == 0) return;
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
    if (--cache->writing_ == 0) cache->writer_ = nullptr;
    // No later save of the cache came meanwhile.
    const bool last = cache->pendingText_ == item.text;
    if (item.step == WriteStep::kHold) {
      // Dropped meanwhile (DiscardHeld waits for the writer, so this is
      // only a guard): its file goes.
      if (!last || cache->hold_ != CSeenUrlCache::Hold::kPending) {
        if (item.done) platform::DiscardReplacement(item.held);
        continue;
      }
      if (item.done) {
        cache->held_ = std::make_unique<platform::PendingReplacement>(std::move(item.held));
        cache->hold_ = CSeenUrlCache::Hold::kWritten;
      } else {
        // Left for CommitHeld, which hands it to the batch: never written
        // before what it waits for.
        cache->ReportSaveFailure(item.failedPath, item.error, true);
        cache->hold_ = CSeenUrlCache::Hold::kFailed;
      }
      continue;
    }
    if (item.done) {
      if (last) {
        cache->pendingText_.reset();
        cache->pendingSync_ = false;
        cache->failureLogged_ = false;
      }
      continue;
    }
    cache->ReportSaveFailure(item.failedPath, item.error, true);
    if (last && cache->batch_ == nullptr) {
      // Tried again at the next flush.
      Add(cache);
      cache->batch_ = this;
    } else if (cache->pendingText_ != nullptr && item.sync) {
      // The later save replaces it, and syncs what it would have synced.
      cache->pendingSync_ = true;
    }
  }
}

bool CSeenUrlSaveBatch::Wait() {
  Collect(true);
  return waiting_.empty();
}

bool CSeenUrlSaveBatch::Flush() {
  // Refreshes made apart first: their saves go with the rest.
  if (apartOut_ > 0) Collect(true);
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
  // A held file is synced by itself: its caller waits for it alone.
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
    const platform::Durability durability = item.step == WriteStep::kHold ? platform::Durability::kSynced
                                            : each && item.sync           ? platform::Durability::kStarted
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
    if (item.step == WriteStep::kHold) {
      // Left beside the old file for the loop to put in place.
      item.held = std::move(files[i]);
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
      if (item.done && item.sync && item.step != WriteStep::kHold &&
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
