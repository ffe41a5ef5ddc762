#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/base/text/str_buf.h"

namespace vireloft {

class CWordList;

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
  CStrBuf trimCharacters;       // bytes stripped around keys when loading and saving; empty: none
  int caseSensitive = 0;        // 0: keys stored lower-case, compared ignoring case

  virtual CWordEntry* FindEntry(const char* key);
  virtual bool Contains(const char* key);
  // Adds n to the key's count, creating the entry when missing; the new count.
  virtual int AddCount(const char* key, int n);
  // As AddCount after lower-casing the caller's key in place (unless
  // case-sensitive), matching it exactly.
  virtual int AddCountLower(char* key, int n);
  // AddCount of every entry of other with its count.
  virtual void Merge(CWordDictionary& other);
  // Copies the key into the pool and creates an entry in that bucket; null
  // when memory is exhausted.
  virtual CWordEntry* AddAt(int bucket, const char* key, int n);
  // Copies the key into the pool and creates an entry without looking for an
  // existing one; null when memory is exhausted.
  virtual CWordEntry* Add(const char* key, int n);
  // Removes the last matching entry of the key's bucket; true when one was.
  virtual bool Remove(const char* key);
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
  // Creates an entry in the bucket for a key already in the pool.
  virtual CWordEntry* NewEntry(int bucket, int keyOffset, int n);
  // Lower-cases a pooled key in place (unless case-sensitive) and creates
  // its entry in its bucket.
  virtual CWordEntry* AddInPlace(int keyOffset, int n);

  // Token flags.
  static constexpr int kWordPairs = 0x01;
  static constexpr int kShortMixed = 0x02;
  static constexpr int kEndAtBang = 0x04;
  static constexpr int kAmounts = 0x08 | 0x10;
  static constexpr int kCapitals = 0x20;
  static constexpr int kSplitCase = 0x40;
  static constexpr int kLowerKeys = 0x200;
  // Splits length bytes of text into words at the delimiter bytes (a NUL
  // always delimits) and counts each word with n; words that either stop
  // list holds are skipped. html drops comments and a few tags first; a
  // chunk length of -1 or less means words end only at delimiters. A final
  // word that no delimiter follows is not counted unless the text holds no
  // delimiter. The number of words counted (pairs not included).
  int Tokenize(const char* text, int length, const char* delimiters, CWordList* stopList1,
               CWordList* stopList2, bool html, int n, int flags, int chunkLength);
  // Takes over other's settings (not its trim characters), pool and
  // entries; other keeps as many empty buckets and an empty pool.
  void TakeFrom(CWordDictionary& other);
  // Bytes held: the object, separators, pool, buckets in use and entries.
  long MemoryUsage() const;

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

// Sort order putting the larger count word (flag bits included) first.
bool CompareEntriesByCount(const CWordEntry* a, const CWordEntry* b);

}  // namespace vireloft
