#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// One word of a CWordDictionary: where its key lies in the dictionary's pool
// and its count word (bits 0-27 the count, bit 30 changed since the last save).
struct CWordEntry {
  int keyOffset = 0;
  uint32_t countWord = 0;

  int Count() const { return int(countWord & kCountMask); }

  static constexpr uint32_t kCountMask = 0x0FFFFFFF;
  static constexpr uint32_t kChangedBit = 0x40000000;
};

// Counts words: a hash table from a word to a 28-bit count (counts wrap),
// with every key kept once in one growing string pool so that entries hold
// offsets and the pool may move. Entries are written and read as text: key,
// count separator, count, entry separator ("word=12\n" with the settings the
// compression-dictionary builder uses). Not thread-safe; owners serialise.
class CWordDictionary {
 public:
  explicit CWordDictionary(int bucketCount);
  virtual ~CWordDictionary() = default;
  CWordDictionary(const CWordDictionary&) = delete;
  CWordDictionary& operator=(const CWordDictionary&) = delete;

  // Settings; callers change them after construction, before adding words.
  int changed = 0;              // set whenever an entry is created, cleared by Load
  int minWordLength = 2;        // the tokenizer counts words longer than this
  int maxWordLength = 15;       // and cuts words after this many bytes
  char countSeparator = ':';    // between a key and its count
  CStrBuf entrySeparator{";"};  // each byte separates entries when loading; written whole after each
  int caseSensitive = 0;        // 0: keys stored lower-case, compared ignoring case

  virtual CWordEntry* FindEntry(const char* key);
  virtual bool Contains(const char* key);
  // Adds n to the key's count, creating the entry when missing; the new count.
  virtual int AddCount(const char* key, int n);
  // Copies the key into the pool and creates an entry without looking for an
  // existing one; null when memory is exhausted.
  virtual CWordEntry* Add(const char* key, int n);
  // Replaces the contents by the entries of text, whose buffer the pool takes
  // over; *text is released and cleared. With merge a key present already
  // gets the loaded count; without, every entry is created, provided minimum
  // or maximum is -1, or its count lies below minimum or above maximum.
  // 1, or 0 (dictionary cleared) for a null text.
  virtual int Load(std::unique_ptr<CStrBuf>* text, bool merge, int minimum, int maximum);
  // Appends the entries whose count is at least minimum (-1: any; below -1:
  // none), is not 0, and that changed since the last save or when all is set.
  // Clears the changed bit of every entry written. 1.
  virtual int Save(CStrBuf& out, int minimum, bool all);
  // The entry or null; the key's bucket goes to *bucket (may be null).
  virtual CWordEntry* Find(const char* key, int* bucket);

  // Exact comparison: a case-insensitive dictionary is asked in lower case.
  int GetCount(const char* key);
  int GetCountOrMinusOne(const char* key);
  // The n-th entry counting through the buckets in order, or null.
  CWordEntry* GetEntryAt(int n);
  const char* KeyOf(const CWordEntry& entry) const { return pool_.data + entry.keyOffset; }
  int EntryCount() const { return entryCount_; }
  int BucketCount() const { return int(buckets_.size()); }
  void Clear();

 private:
  CWordEntry* AddAt(int bucket, const char* key, int n);
  // Creates an entry in its bucket for a key already in the pool, lower-casing it in place first when
  // the dictionary ignores case.
  CWordEntry* AddInPlace(int keyOffset, int n);
  CWordEntry* NewEntry(int bucket, int keyOffset, int n);
  int HashKey(const char* key) const;
  bool KeysEqual(const char* stored, const char* key) const;

  int entryCount_ = 0;
  std::vector<std::vector<CWordEntry>> buckets_;
  CStrBuf pool_;  // every key, NUL-terminated, one after another; never shrinks
  // Position of the last GetEntryAt, so that walking entries in order stays linear.
  int cursorIndex_ = -1;
  int cursorBucket_ = 0;
  int cursorSlot_ = 0;
};

}  // namespace vireloft
