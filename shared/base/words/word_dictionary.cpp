/*
 * Counts words in a hash table whose keys lie NUL-terminated in one shared pool. An entry holds
 * its key's offset in the pool, so the pool may move as it grows, and a word that joins the count
 * with a changed bit. Load takes over a text buffer as the pool and cuts the keys out in place,
 * Save writes entries back as text, and Tokenize splits running text and feeds the words to the
 * counting methods. Adding, removing or clearing entries must reset the cursor that GetEntryAt
 * keeps between calls.
 */
#include "shared/base/words/word_dictionary.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/text/cleanup.h"
#include "shared/base/text/hashes.h"
#include "shared/base/words/word_list.h"

namespace vireloft {

namespace {

// Buckets grow by their own size, by at most this many entries at a time.
constexpr size_t kMaxBucketGrowth = 2048;

void LowerInPlace(char* text) {
  // The cast matters: tolower is undefined for negative char values, which bytes from 0x80 up can
  // be.
  for (; *text != '\0'; ++text) *text = char(std::tolower(static_cast<unsigned char>(*text)));
}

// NUL is never in the set, so a loop that trims forwards stops at the end of its string.
bool InTrimSet(const CStrBuf& set, char c) {
  return c != '\0' && set.length > 0 && std::memchr(set.data, c, size_t(set.length)) != nullptr;
}

bool IsUpperAscii(char c) { return c >= 'A' && c <= 'Z'; }

bool IsCurrency(char c) { return c == '$' || c == '\xA3' || c == '\x80'; }

// Runs of '_' and of '-' become one byte; a run at the end goes.
void CollapseRuns(std::string& word) {
  size_t write = 0;
  for (char c : word) {
    // Only equal neighbours merge: "a--b" becomes "a-b" while "a-_b" stays. At the end, mixed runs
    // go as well.
    if ((c == '_' || c == '-') && write > 0 && word[write - 1] == c) continue;
    word[write++] = c;
  }
  while (write > 0 && (word[write - 1] == '_' || word[write - 1] == '-')) --write;
  word.resize(write);
}

}  // namespace

// At least one bucket must exist, since each lookup indexes buckets_ with the hash.
CWordDictionary::CWordDictionary(int bucketCount) : buckets_(size_t(bucketCount > 0 ? bucketCount : 1)) {}

// Must treat case as KeysEqual does; otherwise two spellings of one key could land in different
// buckets and never be compared.
int CWordDictionary::HashKey(const char* key) const {
  return int(HashString(key, caseSensitive != 0, uint32_t(buckets_.size())));
}

bool CWordDictionary::KeysEqual(const char* stored, const char* key) const {
  return caseSensitive != 0 ? std::strcmp(stored, key) == 0 : strcasecmp(stored, key) == 0;
}

// Searches from the newest entry back, so of several entries with an equal key the last one added
// wins. *bucket is set even when the key is not found, which lets AddCount insert without hashing
// again. The result points into a vector and is good only until that bucket changes.
CWordEntry* CWordDictionary::Find(const char* key, int* bucket) {
  if (key == nullptr) return nullptr;
  int index = HashKey(key);
  if (bucket != nullptr) *bucket = index;
  auto& entries = buckets_[size_t(index)];
  for (size_t i = entries.size(); i-- > 0;) {
    if (KeysEqual(KeyOf(entries[i]), key)) return &entries[i];
  }
  return nullptr;
}

CWordEntry* CWordDictionary::FindEntry(const char* key) { return Find(key, nullptr); }

bool CWordDictionary::Contains(const char* key) { return Find(key, nullptr) != nullptr; }

int CWordDictionary::AddCount(const char* key, int n) {
  if (key == nullptr) return 0;
  int bucket = 0;
  if (CWordEntry* entry = Find(key, &bucket)) {
    // The sum wraps within kCountMask, so a negative n subtracts and the count cannot spill into
    // the other bits of countWord.
    uint32_t count = (entry->countWord + uint32_t(n)) & CWordEntry::kCountMask;
    entry->countWord = (entry->countWord & ~CWordEntry::kCountMask) | count | CWordEntry::kChangedBit;
    return int(count);
  }
  CWordEntry* entry = AddAt(bucket, key, n);
  return entry != nullptr ? entry->Count() : 0;
}

// Lowers the caller's buffer itself when case is ignored, so key must be writable. Stored keys
// were lowered on insertion, which is why the exact strcmp below is enough.
int CWordDictionary::AddCountLower(char* key, int n) {
  if (key == nullptr) return 0;
  if (caseSensitive == 0) LowerInPlace(key);
  int bucket = HashKey(key);
  auto& entries = buckets_[size_t(bucket)];
  for (size_t i = entries.size(); i-- > 0;) {
    CWordEntry& entry = entries[i];
    if (std::strcmp(KeyOf(entry), key) != 0) continue;
    uint32_t count = (entry.countWord + uint32_t(n)) & CWordEntry::kCountMask;
    entry.countWord = (entry.countWord & ~CWordEntry::kCountMask) | count | CWordEntry::kChangedBit;
    return int(count);
  }
  CWordEntry* entry = AddAt(bucket, key, n);
  return entry != nullptr ? entry->Count() : 0;
}

void CWordDictionary::Merge(CWordDictionary& other) {
  // Merging a dictionary into itself would double its counts.
  if (&other == this) return;
  for (const auto& entries : other.buckets_) {
    for (const CWordEntry& entry : entries) AddCount(other.KeyOf(entry), entry.Count());
  }
}

bool CWordDictionary::Remove(const char* key) {
  if (key == nullptr) return false;
  auto& entries = buckets_[size_t(HashKey(key))];
  for (size_t i = entries.size(); i-- > 0;) {
    if (!KeysEqual(KeyOf(entries[i]), key)) continue;
    // Only the entry goes; its key text stays in the pool until the pool is emptied or replaced.
    // Later entries of the bucket move down one slot, so pointers to them and the cursor no longer
    // hold.
    entries.erase(entries.begin() + long(i));
    --entryCount_;
    cursorIndex_ = -1;
    return true;
  }
  return false;
}

void CWordDictionary::TakeFrom(CWordDictionary& other) {
  if (&other == this) return;
  Clear();
  caseSensitive = other.caseSensitive;
  minWordLength = other.minWordLength;
  maxWordLength = other.maxWordLength;
  countSeparator = other.countSeparator;
  entrySeparator.Assign(other.entrySeparator.length, other.entrySeparator.data);
  // Pool and buckets have to move together, because the entries' offsets mean nothing in another
  // pool.
  pool_.TakeFrom(other.pool_);
  buckets_.swap(other.buckets_);
  entryCount_ = other.entryCount_;
  // The other dictionary gets as many empty buckets as it gave away, so it can be used again at
  // once.
  other.buckets_.assign(buckets_.size(), {});
  other.entryCount_ = 0;
  other.cursorIndex_ = -1;
  cursorIndex_ = -1;
}

// An estimate: entries are charged by number, not by the capacity reserved for them.
long CWordDictionary::MemoryUsage() const {
  long total = long(sizeof(CWordDictionary)) + entrySeparator.length + trimCharacters.length + pool_.capacity;
  for (const auto& entries : buckets_) {
    if (entries.capacity() > 0) total += long(sizeof(entries));
  }
  return total + long(entryCount_) * long(sizeof(CWordEntry));
}

// Does not look for an existing key, so calling it twice with one key makes two entries.
CWordEntry* CWordDictionary::Add(const char* key, int n) {
  if (key == nullptr) return nullptr;
  return AddAt(HashKey(key), key, n);
}

CWordEntry* CWordDictionary::AddAt(int bucket, const char* key, int n) {
  // The key will start at the pool's present end; the appends below are checked against this
  // offset.
  int offset = pool_.length;
  int keyLength = int(std::strlen(key));
  // the NUL after the key is part of the pool: append it explicitly
  if (pool_.AppendRaw(keyLength, key) != offset + keyLength) return nullptr;
  if (pool_.AppendRaw(1, "") != offset + keyLength + 1) {
    // Drops the key without its NUL, which would otherwise run into the next key appended.
    pool_.length = offset;
    return nullptr;
  }
  // Lowers the pool's copy, not the caller's key.
  if (caseSensitive == 0) LowerInPlace(pool_.data + offset);
  return NewEntry(bucket, offset, n);
}

// For a key that already lies NUL-terminated in the pool, as Load leaves it; nothing is copied.
CWordEntry* CWordDictionary::AddInPlace(int keyOffset, int n) {
  char* key = pool_.data + keyOffset;
  if (caseSensitive == 0) LowerInPlace(key);
  return NewEntry(HashKey(key), keyOffset, n);
}

CWordEntry* CWordDictionary::NewEntry(int bucket, int keyOffset, int n) {
  auto& entries = buckets_[size_t(bucket)];
  if (entries.size() == entries.capacity()) {
    // Capacity runs 1, 2, 4 and so on to 2048, 4096, then 6144, 8192.
    entries.reserve(entries.size() + std::max<size_t>(1, std::min(entries.size(), kMaxBucketGrowth)));
  }
  CWordEntry entry;
  entry.keyOffset = keyOffset;
  entry.countWord = (uint32_t(n) & CWordEntry::kCountMask) | CWordEntry::kChangedBit;
  entries.push_back(entry);
  ++entryCount_;
  changed = 1;
  // A new entry in an early bucket shifts the number of each entry in later buckets.
  cursorIndex_ = -1;
  return &entries.back();
}

// Empties the dictionary first, even when text is null and 0 is returned. Otherwise it takes the
// text's buffer and resets the caller's pointer.
int CWordDictionary::Load(std::unique_ptr<CStrBuf>* text, bool merge, int minimum, int maximum) {
  Clear();
  if (text == nullptr || *text == nullptr) return 0;
  pool_.TakeFrom(**text);
  text->reset();
  pool_.capacity = pool_.length + (pool_.data != nullptr ? 1 : 0);  // the NUL after the text is ours

  const char* separators = entrySeparator.c_str();
  int end = pool_.length;
  int position = 0;
  while (position < end) {
    // entries are tokens between separator bytes; empty ones do not occur
    while (position < end && std::strchr(separators, pool_.data[position]) != nullptr) ++position;
    if (position >= end) break;
    int start = position;
    while (position < end && std::strchr(separators, pool_.data[position]) == nullptr) ++position;
    // This turns the token into a C string inside the pool, so its offset can serve as the key.
    pool_.data[position] = '\0';  // a separator byte, or the NUL after the text
    ++position;

    while (InTrimSet(trimCharacters, pool_.data[start])) ++start;
    long count = 0;
    // A countSeparator of NUL would match the string's own end, hence the second test. With ':' as
    // separator and a blank in trimCharacters, " apple :12" gives the key "apple" and the count
    // 12; a token without the separator counts 0.
    if (char* mark = std::strchr(pool_.data + start, countSeparator);
        mark != nullptr && countSeparator != '\0') {
      *mark = '\0';
      count = std::strtol(mark + 1, nullptr, 10);
      for (char* last = mark; last > pool_.data + start && InTrimSet(trimCharacters, last[-1]);)
        *--last = '\0';
    }
    // As the dictionary was emptied above, merging concerns repeats within this text: "a:1"
    // followed by "a:5" leaves one entry with 5. The count is replaced, not added.
    if (merge) {
      if (CWordEntry* entry = Find(pool_.data + start, nullptr)) {
        entry->countWord = (uint32_t(count) & CWordEntry::kCountMask) | CWordEntry::kChangedBit;
      } else {
        AddInPlace(start, int(count));
      }
    } else if (minimum == -1 || count < minimum || maximum == -1 || count > maximum) {
      AddInPlace(start, int(count));
    }
  }
  // NewEntry has set this for each word added; loading alone leaves it 0.
  changed = 0;
  return 1;
}

int CWordDictionary::Save(CStrBuf& out, int minimum, bool all) {
  if (minimum < -1) return 1;
  for (auto& entries : buckets_) {
    for (CWordEntry& entry : entries) {
      int count = entry.Count();
      // Entries with count 0 are never written, and a minimum of -1 sets no lower limit.
      if (count == 0 || (minimum != -1 && count < minimum)) continue;
      if (!all && (entry.countWord & CWordEntry::kChangedBit) == 0) continue;
      const char* key = KeyOf(entry);
      while (InTrimSet(trimCharacters, *key)) ++key;
      int keyLength = int(std::strlen(key));
      while (keyLength > 0 && InTrimSet(trimCharacters, key[keyLength - 1])) --keyLength;
      out.AppendRaw(keyLength, key);
      out.AppendChar(countSeparator);
      out.AppendFormat("%ld", long(count));
      out.Append(entrySeparator);
      // Clearing the bit means that the next Save without all writes only entries touched since
      // this one.
      entry.countWord &= ~CWordEntry::kChangedBit;
    }
  }
  return 1;
}

// The comparison is exact, so when case is ignored key must be in lower case like the stored keys.
// A result of 0 can mean a missing key or a zero count; GetCountOrMinusOne tells them apart.
int CWordDictionary::GetCount(const char* key) {
  if (key == nullptr) return 0;
  for (const CWordEntry& entry : buckets_[size_t(HashKey(key))]) {
    if (std::strcmp(KeyOf(entry), key) == 0) return entry.Count();
  }
  return 0;
}

int CWordDictionary::GetCountOrMinusOne(const char* key) {
  CWordEntry* entry = Find(key, nullptr);
  return entry != nullptr ? entry->Count() : -1;
}

// Numbers entries bucket by bucket. Walking n upwards continues from the cursor, while a smaller n
// starts again at the first bucket.
CWordEntry* CWordDictionary::GetEntryAt(int n) {
  if (n < 0 || n >= entryCount_) return nullptr;
  // continue from the last position when walking forwards
  int index = 0;
  size_t bucket = 0;
  size_t slot = 0;
  if (cursorIndex_ >= 0 && cursorIndex_ <= n) {
    index = cursorIndex_;
    bucket = size_t(cursorBucket_);
    slot = size_t(cursorSlot_);
  }
  while (bucket < buckets_.size()) {
    size_t size = buckets_[bucket].size();
    // index is the number of the entry at slot. With buckets of 2, 0 and 3 entries and n = 3,
    // index is 2 at the third bucket and slot becomes 1.
    if (slot < size && index + int(size - slot) > n) {
      slot += size_t(n - index);
      cursorIndex_ = n;
      cursorBucket_ = int(bucket);
      cursorSlot_ = int(slot);
      return &buckets_[bucket][slot];
    }
    if (slot < size) index += int(size - slot);
    ++bucket;
    slot = 0;
  }
  return nullptr;
}

void CWordDictionary::Clear() {
  // The buckets keep their capacity for refilling, and the settings are untouched.
  for (auto& entries : buckets_) entries.clear();
  entryCount_ = 0;
  pool_.Empty();
  cursorIndex_ = -1;
}

// Returns how many words were counted, repeats included and word pairs not.
int CWordDictionary::Tokenize(const char* text, int length, const char* delimiters, CWordList* stopList1,
                              CWordList* stopList2, bool html, int n, int flags, int chunkLength) {
  if (text == nullptr || length <= 0) return 0;
  if (chunkLength < -1) chunkLength = -1;
  size_t delimiterCount = delimiters != nullptr ? std::strlen(delimiters) : 0;
  auto isDelimiter = [&](char c) {
    return c == '\0' || std::memchr(delimiters, c, delimiterCount) != nullptr;
  };

  // Works on a copy, since the markup removal below edits the text.
  CStrBuf copy;
  copy.AppendRaw(length, text);
  if (copy.length != length) return 0;
  // a last word that no delimiter ends may be cut off: leave it out
  for (int i = copy.length; i-- > 0;) {
    // If there is no delimiter at all, nothing is cut off.
    if (isDelimiter(copy.data[i])) {
      copy.length = i + 1;
      copy.data[copy.length] = '\0';
      break;
    }
  }
  // Done before splitting, so "vi<b></b>llage" is read as the one word "village".
  if (html) {
    copy.RemoveBetweenMarkers(4, "<!--", 3, "-->", '\0', false);
    copy.RemoveAllNoCase(7, "<b></b>");
    copy.RemoveAllNoCase(4, "</n>");
    copy.RemoveBetweenMarkers(6, "<input", 1, ">", '\0', false);
  }

  const char* data = copy.data;
  int end = copy.length;
  int minimum = minWordLength;
  // A negative maxWordLength becomes 0, and then no word is counted.
  size_t maximum = size_t(std::max(maxWordLength, 0));
  int counted = 0;
  bool havePrevious = false;
  std::string previous;
  char previousTerminator = ' ';
  std::string word;
  int position = 0;
  while (position < end) {
    while (position < end && isDelimiter(data[position])) ++position;
    if (position >= end) break;
    int start = position;
    int stop = start;
    if (chunkLength >= 0) {
      int limit = start + std::min(chunkLength, end - start);
      while (stop < limit && !isDelimiter(data[stop])) ++stop;
    } else if ((flags & kSplitCase) != 0) {
      while (stop < end && IsUpperAscii(data[stop])) ++stop;
      while (stop < end && !isDelimiter(data[stop]) && !IsUpperAscii(data[stop])) ++stop;
    } else {
      while (stop < end && !isDelimiter(data[stop])) ++stop;
    }
    // False only when the word runs to the end of the copy.
    bool terminated = stop < end;
    char terminator = terminated ? data[stop] : '\0';
    word.assign(data + start, size_t(stop - start));

    CollapseRuns(word);
    // Longer words are cut to maxWordLength, not skipped.
    size_t looked = std::min(word.size(), maximum);
    bool capitals = looked > 0;
    for (size_t i = 0; i < looked; ++i) {
      auto byte = static_cast<unsigned char>(word[i]);
      // Maps a high byte to a capital letter, so it also passes the capitals test: 0xE9 is 233,
      // 233 % 26 is 25, giving 'Z'.
      if (byte >= 0x80) word[i] = char('A' + byte % 26);
      if (!IsUpperAscii(word[i]) && word[i] != '!') capitals = false;
    }
    // The length must exceed minWordLength: with 3, the shortest word counted has 4 bytes.
    bool count = looked > 0 && int(looked) > minimum;
    if (count) {
      word.resize(looked);
      int kinds = ClassifyChars(word.c_str());
      if (kinds == 2) {
        count = false;
      } else if (kinds == 6) {
        count = false;
        if ((flags & kAmounts) != 0) {
          size_t percent = word.find('%');
          // The sign may be at index 3 at most, as in "100%"; whatever follows it is dropped.
          if (percent != std::string::npos && percent < 4) {
            word.resize(percent + 1);
            count = true;
          } else if (IsCurrency(word[0])) {
            // Keeps the last of several leading signs and stops before the next sign, '!' or '%':
            // "$$$50!" becomes "$50".
            size_t from = 0;
            while (from + 1 < word.size() && IsCurrency(word[from + 1])) ++from;
            size_t to = from + 1;
            while (to < word.size() && !IsCurrency(word[to]) && word[to] != '!' && word[to] != '%') ++to;
            word = word.substr(from, to - from);
            count = true;
          }
        }
      } else if (kinds == 3) {
        count = (flags & kShortMixed) != 0 && word.size() <= 8;
      }
    }
    if (count && (flags & kEndAtBang) != 0) {
      // "free!!now" becomes "free!".
      if (size_t bang = word.find('!'); bang != std::string::npos) word.resize(bang + 1);
    }
    // Looked up after all cuts but before the "_C" prefix, so the lists must hold words in their
    // cut form.
    if (count && ((stopList1 != nullptr && stopList1->Find(word.c_str()) != nullptr) ||
                  (stopList2 != nullptr && stopList2->Find(word.c_str()) != nullptr))) {
      count = false;
    }
    if (!count) {
      havePrevious = false;
    } else {
      if (capitals && (flags & kCapitals) != 0) {
        // The prefix keeps a word in capitals apart from its ordinary spelling: "SALE" is counted
        // as "_CSALE". This choice comes before kLowerKeys.
        AddCount(("_C" + word).c_str(), n);
      } else if ((flags & kLowerKeys) != 0) {
        // AddCountLower may change its argument, and word is still needed for the pair.
        std::string key = word;
        AddCountLower(key.data(), n);
      } else {
        AddCount(word.c_str(), n);
      }
      ++counted;
      if ((flags & kWordPairs) != 0) {
        // A pair needs white space right after the first word, so "one, two" makes none. strchr
        // would also accept NUL, hence the extra test.
        if (havePrevious && std::strchr(" \t\r\n", previousTerminator) != nullptr &&
            previousTerminator != '\0') {
          // "quick brown" is counted as "quic-brow".
          std::string pair = previous.substr(0, 4) + "-" + word.substr(0, 4);
          AddCountLower(pair.data(), n);
        }
        previous = word;
        havePrevious = true;
      }
    }
    if (!terminated) break;
    // The capital that ended this word starts the next one, so it must not be skipped: "parseDate"
    // gives "parse" and "Date".
    if ((flags & kSplitCase) != 0 && chunkLength < 0 && IsUpperAscii(terminator))
      position = stop;
    else
      position = stop + 1;
    // After a case split this is a letter, so the two halves form no pair.
    previousTerminator = terminator;
  }
  return counted;
}

// Strictly greater, so equal words give false, as a std::sort predicate must.
bool CompareEntriesByCount(const CWordEntry* a, const CWordEntry* b) { return a->countWord > b->countWord; }

}  // namespace vireloft
