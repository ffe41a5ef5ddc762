#include "app/stories/seen_story_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "shared/base/text/cleanup.h"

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

// Entry storage: the first block, and the largest one made for new entries
// while the entries are few; later blocks grow with the storage, so that
// their number stays small.
constexpr size_t kFirstBlockBytes = 1024;
constexpr size_t kLargestBlockBytes = 64 * 1024;
constexpr size_t kFirstSlots = 16;

// A slot refers to an entry by its block and its 4-byte unit there:
// entries start within the first 4 MB of a block, and there are fewer than
// 4,095 blocks (so no reference is kFreeSlot).
constexpr uint32_t kUnitBits = 20;
constexpr size_t kUnitBytes = 4;
constexpr size_t kBlockReach = (size_t(1) << kUnitBits) * kUnitBytes;
constexpr size_t kMostBlocks = (size_t(1) << (32 - kUnitBits)) - 1;
constexpr uint32_t kFreeSlot = 0xFFFFFFFFu;
static_assert(alignof(CSeenUrlEntry) == kUnitBytes, "entries start on units");

// A key's first digits stored two to a byte.
constexpr size_t kPackedDigits = 32;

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

// HashString's sum over a key already in lower case.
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

// Slots for keys, at most three quarters full: a power of two, and no
// fewer than least.
size_t SlotsFor(size_t keys, size_t least) {
  size_t slots = std::max(least, kFirstSlots);
  while (slots * 3 < keys * 4) slots *= 2;
  return slots;
}

}  // namespace

int CSeenUrlEntry::KeyLength() const {
  return int(StoredBytes() + ((keyBits_ & kPackedKey) != 0 ? kPackedDigits / 2 : 0));
}

int CSeenStoryIndex::MakeKey(const char* text, CStrBuf& out) {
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

uint32_t CSeenStoryIndex::LookupKey(const char* text) {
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

void CSeenStoryIndex::StoreKey(const char* key, size_t length) {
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

void CSeenStoryIndex::PackScratch() {
  char* data = scratch_.data();
  const size_t length = scratch_.size();
  // In place: each byte is written behind the two digits it is made from.
  for (size_t i = 0; i < kPackedDigits / 2; ++i)
    data[i] = char((HexValue(data[2 * i]) << 4) | HexValue(data[2 * i + 1]));
  std::memmove(data + kPackedDigits / 2, data + kPackedDigits, length - kPackedDigits);
  scratch_.resize(length - kPackedDigits / 2);
  scratchBits_ = uint32_t(scratch_.size()) | CSeenUrlEntry::kPackedKey;
}

uint32_t CSeenStoryIndex::KeyHash(const CSeenUrlEntry* entry) {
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

CSeenUrlEntry* CSeenStoryIndex::EntryAt(uint32_t ref) const {
  return reinterpret_cast<CSeenUrlEntry*>(blocks_[ref >> kUnitBits].bytes.get() +
                                          size_t(ref & ((1u << kUnitBits) - 1)) * kUnitBytes);
}

CSeenUrlEntry* CSeenStoryIndex::FindKey(uint32_t hash, const unsigned char* stored, uint32_t bits) const {
  if (slots_.empty() || bits == 0) return nullptr;
  const size_t mask = slots_.size() - 1;
  const size_t bytes = bits & CSeenUrlEntry::kStoredBytesMask;
  for (size_t slot = SlotOf(hash, mask);; slot = (slot + 1) & mask) {
    const Slot& at = slots_[slot];
    if (at.ref == kFreeSlot) return nullptr;
    if (at.hash != hash) continue;
    CSeenUrlEntry* entry = EntryAt(at.ref);
    if (entry->KeyBits() == bits && std::memcmp(entry->Stored(), stored, bytes) == 0) return entry;
  }
}

void CSeenStoryIndex::Rehash(size_t slots) {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(slots, Slot{});
  const size_t mask = slots - 1;
  for (const Slot& at : old) {
    if (at.ref == kFreeSlot) continue;
    size_t slot = SlotOf(at.hash, mask);
    while (slots_[slot].ref != kFreeSlot) slot = (slot + 1) & mask;
    slots_[slot] = at;
  }
}

void CSeenStoryIndex::Reserve(size_t count) {
  const size_t slots = SlotsFor(size_t(indexed_) + count, slots_.size());
  if (slots != slots_.size()) Rehash(slots);
}

void CSeenStoryIndex::Remove(const CSeenUrlEntry* entry) {
  const size_t mask = slots_.size() - 1;
  size_t hole = SlotOf(KeyHash(entry), mask);
  while (EntryAt(slots_[hole].ref) != entry) hole = (hole + 1) & mask;
  // Later entries of the run move back into the hole unless that would put
  // them before their home slot.
  for (size_t next = (hole + 1) & mask; slots_[next].ref != kFreeSlot; next = (next + 1) & mask) {
    const size_t home = SlotOf(slots_[next].hash, mask);
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Slot{};
  --indexed_;
}

void CSeenStoryIndex::Insert(CSeenUrlEntry* entry, uint32_t hash, uint32_t ref) {
  if (size_t(indexed_ + 1) * 4 > slots_.size() * 3) Rehash(slots_.empty() ? kFirstSlots : slots_.size() * 2);
  const size_t mask = slots_.size() - 1;
  size_t slot = SlotOf(hash, mask);
  for (; slots_[slot].ref != kFreeSlot; slot = (slot + 1) & mask) {
    if (slots_[slot].hash != hash) continue;
    const CSeenUrlEntry* other = EntryAt(slots_[slot].ref);
    if (other->KeyBits() == entry->KeyBits() &&
        std::memcmp(other->Stored(), entry->Stored(), entry->StoredBytes()) == 0) {
      // The newest entry of a key is the one found.
      slots_[slot].ref = ref;
      repeatedKeys_ = true;
      return;
    }
  }
  slots_[slot] = Slot{ref, hash};
  ++indexed_;
}

CSeenUrlEntry* CSeenStoryIndex::Allocate(size_t storedBytes, uint32_t* ref) {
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

CSeenUrlEntry* CSeenStoryIndex::AddKey(uint32_t hash, const unsigned char* stored, uint32_t bits, int mark,
                                       int64_t firstSeen, int64_t lastSeen) {
  const size_t bytes = bits & CSeenUrlEntry::kStoredBytesMask;
  uint32_t ref = 0;
  CSeenUrlEntry* entry = Allocate(bytes, &ref);
  entry->firstSeen = firstSeen;
  entry->lastSeen = lastSeen;
  entry->keyBits_ = bits | (mark != 0 ? CSeenUrlEntry::kMarkedEntry : 0);
  if (bytes > 0) std::memcpy(entry + 1, stored, bytes);
  ++count_;
  // An empty key is counted and kept but never found nor written.
  if (bits != 0) Insert(entry, hash, ref);
  return entry;
}

void CSeenStoryIndex::Clear() {
  std::vector<Block>().swap(blocks_);
  std::vector<Slot>().swap(slots_);
  blockBytes_ = 0;
  plannedBytes_ = 0;
  indexed_ = 0;
  count_ = 0;
  droppedBytes_ = 0;
  repeatedKeys_ = false;
  nextBlockBytes_ = kFirstBlockBytes;
}

CSeenUrlEntry* CSeenStoryIndex::Find(const char* key) {
  const uint32_t hash = LookupKey(key);
  return FindKey(hash, Scratch(), scratchBits_);
}

CSeenUrlEntry* CSeenStoryIndex::Add(const char* key, int mark, int64_t firstSeen, int64_t lastSeen) {
  const uint32_t hash = LookupKey(key);
  return AddKey(hash, Scratch(), scratchBits_, mark, firstSeen, lastSeen);
}

CSeenUrlEntry* CSeenStoryIndex::FindOrAdd(const char* key, int mark, int64_t firstSeen, int64_t lastSeen,
                                          bool* found) {
  const uint32_t hash = LookupKey(key);
  CSeenUrlEntry* entry = FindKey(hash, Scratch(), scratchBits_);
  *found = entry != nullptr;
  if (entry != nullptr) return entry;
  return AddKey(hash, Scratch(), scratchBits_, mark, firstSeen, lastSeen);
}

bool CSeenStoryIndex::AnyToDrop(int64_t cutOff) const {
  bool any = false;
  Walk([&](const CSeenUrlEntry* entry) {
    if (entry->Dropped()) return;
    any = any || entry->KeyBits() == 0 || (cutOff >= 0 && entry->lastSeen < cutOff);
  });
  return any;
}

void CSeenStoryIndex::KeepOnly(const std::vector<CSeenUrlEntry*>& kept, int64_t cutOff, bool markAll) {
  auto settle = [markAll](CSeenUrlEntry* entry) {
    entry->SetMarked(entry->Marked() || markAll);
    if (entry->lastSeen == 0) entry->lastSeen = entry->firstSeen;
  };
  // Without repeated keys the entries are settled in place, those not kept
  // dropped where they lie (a refresh after a refresh, a page's intake, a
  // few entries aged out). The order of the entries needs no change: a
  // later save sorts them by bucket keeping their order within each, as it
  // sorts the lines a load would give. Storage with much room to spare is
  // made anew.
  if (!kept.empty() && !repeatedKeys_) {
    size_t used = 0;
    size_t size = 0;
    for (const Block& block : blocks_) {
      used += block.used;
      size += block.size;
    }
    size_t dropping = 0;
    if (int(kept.size()) != count_) {
      Walk([&](const CSeenUrlEntry* entry) {
        if (entry->Dropped()) return;
        if (entry->KeyBits() == 0 || (cutOff >= 0 && entry->lastSeen < cutOff))
          dropping += EntryBytes(entry->StoredBytes());
      });
    }
    if (size - used + droppedBytes_ + dropping <= used / 8) {
      if (dropping > 0) {
        Walk([&](CSeenUrlEntry* entry) {
          if (entry->Dropped()) return;
          if (entry->KeyBits() != 0 && (cutOff < 0 || entry->lastSeen >= cutOff)) return;
          if (entry->KeyBits() != 0) Remove(entry);
          entry->keyBits_ |= CSeenUrlEntry::kDroppedEntry;
        });
        droppedBytes_ += dropping;
        count_ = int(kept.size());
      }
      for (CSeenUrlEntry* entry : kept) settle(entry);
      return;
    }
  }
  // Else the entries are made anew, in the order given, in blocks of their
  // exact size.
  size_t bytes = 0;
  for (const CSeenUrlEntry* entry : kept) bytes += EntryBytes(entry->StoredBytes());
  std::vector<Block> old;
  old.swap(blocks_);
  Clear();
  plannedBytes_ = bytes;
  // Room for one more entry (an empty cache's word).
  slots_.assign(SlotsFor(kept.size() + 1, 0), Slot{});
  for (const CSeenUrlEntry* entry : kept) {
    const uint32_t hash = KeyHash(entry);
    if (FindKey(hash, entry->Stored(), entry->KeyBits()) != nullptr) continue;
    settle(AddKey(hash, entry->Stored(), entry->KeyBits(), entry->Mark(), entry->firstSeen, entry->lastSeen));
  }
  plannedBytes_ = 0;
}

}  // namespace vireloft
