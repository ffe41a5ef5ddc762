#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/stories/seen_time.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// The mark bit that survives a save and a load.
inline constexpr int kSeenUrlMark = 1 << 28;

// One seen key with its times and mark. An entry lives in its index's
// storage, its normalised key (in lower case) right behind the fields, so it
// is one piece of memory of 12 bytes and the key, rounded up to four bytes
// (a page's cache holds an entry for every story it published): a key that
// starts with 32 lower-case hex digits (a story key made from a digest)
// keeps those as 16 bytes. Pointers to it stay good until its index is
// cleared, rebuilt (KeepOnly) or let go.
class CSeenUrlEntry {
 public:
  CSeenTime firstSeen;
  CSeenTime lastSeen;
  // The mark: kSeenUrlMark or 0, kept as one bit of the key's.
  int Mark() const { return Marked() ? kSeenUrlMark : 0; }
  bool Marked() const { return (keyBits_ & kMarkedEntry) != 0; }
  void SetMarked(bool marked) { keyBits_ = marked ? keyBits_ | kMarkedEntry : keyBits_ & ~kMarkedEntry; }

  // The key's length in bytes (as text); 0 for an empty key.
  int KeyLength() const;
  // Appends the key's text.
  template <class Text>
  void AppendKey(Text& out) const;

 private:
  friend class CSeenStoryIndex;
  // Bits 0-28: the bytes stored behind the fields; kMarkedEntry: the mark;
  // kPackedKey: the first 32 hex digits are stored as 16 bytes;
  // kDroppedEntry: dropped by KeepOnly, which kept the rest in place
  // (neither found nor visited nor counted).
  static constexpr uint32_t kStoredBytesMask = (1u << 29) - 1;
  static constexpr uint32_t kMarkedEntry = 1u << 29;
  static constexpr uint32_t kPackedKey = 1u << 30;
  static constexpr uint32_t kDroppedEntry = 1u << 31;
  // The bytes holding a packed key's 32 digits.
  static constexpr size_t kPackedBytes = 16;
  const unsigned char* Stored() const { return reinterpret_cast<const unsigned char*>(this + 1); }
  uint32_t StoredBytes() const { return keyBits_ & kStoredBytesMask; }
  // The stored form's bits: length and packing, without the mark and the
  // dropped flag.
  uint32_t KeyBits() const { return keyBits_ & ~(kMarkedEntry | kDroppedEntry); }
  bool Dropped() const { return (keyBits_ & kDroppedEntry) != 0; }

  uint32_t keyBits_ = 0;
};

static_assert(sizeof(CSeenUrlEntry) == 12, "an entry is its times and its key's bits with the mark");
static_assert(alignof(CSeenUrlEntry) == 4, "entries lie on four-byte units");

template <class Text>
void CSeenUrlEntry::AppendKey(Text& out) const {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  const unsigned char* stored = Stored();
  size_t bytes = StoredBytes();
  if ((keyBits_ & kPackedKey) != 0) {
    for (size_t i = 0; i < kPackedBytes; ++i) {
      out.push_back(kHexDigits[stored[i] >> 4]);
      out.push_back(kHexDigits[stored[i] & 0xF]);
    }
    stored += kPackedBytes;
    bytes -= kPackedBytes;
  }
  out.append(reinterpret_cast<const char*>(stored), bytes);
}

// The entries of a seen-story cache: normalised keys with their times and
// marks, found without regard to ASCII case, kept in the order they came.
// Data only: no file, no clock, no thread; whoever holds it uses it.
class CSeenStoryIndex {
 public:
  CSeenStoryIndex() = default;
  CSeenStoryIndex(const CSeenStoryIndex&) = delete;
  CSeenStoryIndex& operator=(const CSeenStoryIndex&) = delete;

  // The key of a text: everything before "://" dropped, punctuation turned
  // into blanks, whitespace collapsed. Answers the key's length.
  static int MakeKey(const char* text, CStrBuf& out);

  // The entry of MakeKey(key), or null.
  CSeenUrlEntry* Find(const char* key);
  // A new entry for MakeKey(key) listed last and, unless its key is empty,
  // found for it from now on (before an earlier entry of the same key).
  CSeenUrlEntry* Add(const char* key, int mark, int64_t firstSeen, int64_t lastSeen);
  // Find, else Add(key, mark, firstSeen, lastSeen), with one look-up;
  // *found says which.
  CSeenUrlEntry* FindOrAdd(const char* key, int mark, int64_t firstSeen, int64_t lastSeen, bool* found);
  // Entries, empty keys included.
  int Count() const { return count_; }
  // Room in the look-up for about count more keys, made at once.
  void Reserve(size_t count);
  // Every entry gone; storage and look-up start small again.
  void Clear();

  // Visits each entry with a key, in the order they came.
  template <typename F>
  void ForEach(F visit) const {
    Walk([&visit](CSeenUrlEntry* entry) {
      if (!entry->Dropped() && entry->KeyBits() != 0) visit(entry);
    });
  }
  // An entry would be left out by KeepOnly(cutOff): an empty key, or one
  // last seen before cutOff (-1: none is).
  bool AnyToDrop(int64_t cutOff) const;
  // Only the entries kept stay (their order kept; entries of this index,
  // with keys, each once, as a walk gave them): those of a key kept twice
  // are found by their first. Each then holds what a load of its line
  // would give: marked as kSeenUrlMark (every one with markAll), a zero
  // last-seen time taken from the first-seen one. cutOff: the time before
  // which the others were left out (-1: none was), for a rebuild's sizing.
  // Pointers to entries left out go bad; so may the others.
  void KeepOnly(const std::vector<CSeenUrlEntry*>& kept, int64_t cutOff, bool markAll);

  // The hash of an entry's key text, HashString's sum over it.
  static uint32_t KeyHash(const CSeenUrlEntry* entry);

 private:
  // Where entries live: blocks that never move, each filled in the order
  // entries come, so walking them gives that order.
  struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
    size_t used = 0;
  };
  // Open addressing over entry references (block number and 4-byte unit
  // in it; all bits set: free) with their keys' hashes, a power of two in
  // size, at most three quarters full.
  struct Slot {
    uint32_t ref = 0xFFFFFFFFu;
    uint32_t hash = 0;
  };

  // An entry's bytes with its stored key, rounded up to four.
  static size_t EntryBytes(size_t storedBytes) {
    return (sizeof(CSeenUrlEntry) + storedBytes + alignof(CSeenUrlEntry) - 1) & ~(alignof(CSeenUrlEntry) - 1);
  }
  // Every entry, dropped ones and empty keys included.
  template <typename F>
  void Walk(F visit) const {
    for (const Block& block : blocks_) {
      for (size_t at = 0; at < block.used;) {
        auto* entry = reinterpret_cast<CSeenUrlEntry*>(block.bytes.get() + at);
        at += EntryBytes(entry->StoredBytes());
        visit(entry);
      }
    }
  }
  // MakeKey's text in lower case, in its stored form, into scratch_ and
  // scratchBits_; answers the text's hash.
  uint32_t LookupKey(const char* text);
  // The stored form of a key in lower case into scratch_ and scratchBits_.
  void StoreKey(const char* key, size_t length);
  // StoreKey of the key in scratch_ once its first 32 bytes are known to
  // be hex digits.
  void PackScratch();
  const unsigned char* Scratch() const { return reinterpret_cast<const unsigned char*>(scratch_.data()); }
  // The entry found for a stored key with its text's hash, or null.
  CSeenUrlEntry* FindKey(uint32_t hash, const unsigned char* stored, uint32_t bits) const;
  // A new entry of a stored key listed last and, unless its key is empty,
  // found for its key from now on.
  CSeenUrlEntry* AddKey(uint32_t hash, const unsigned char* stored, uint32_t bits, int mark,
                        int64_t firstSeen, int64_t lastSeen);
  // Room for an entry storing storedBytes; *ref says where it lies.
  CSeenUrlEntry* Allocate(size_t storedBytes, uint32_t* ref);
  CSeenUrlEntry* EntryAt(uint32_t ref) const;
  void Insert(CSeenUrlEntry* entry, uint32_t hash, uint32_t ref);
  // Takes an entry out of the look-up.
  void Remove(const CSeenUrlEntry* entry);
  // The look-up made anew with this many slots.
  void Rehash(size_t slots);

  std::vector<Block> blocks_;
  size_t blockBytes_ = 0;  // their sizes together
  // Bytes a rebuild is about to add: its blocks are made to hold them.
  size_t plannedBytes_ = 0;
  size_t nextBlockBytes_ = 1024;
  std::vector<Slot> slots_;
  int indexed_ = 0;
  int count_ = 0;
  size_t droppedBytes_ = 0;  // storage of dropped entries
  // An entry was added whose key was already found.
  bool repeatedKeys_ = false;
  std::string scratch_;  // the key being looked up, stored form
  uint32_t scratchBits_ = 0;
};

}  // namespace vireloft
