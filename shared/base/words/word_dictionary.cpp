#include "shared/base/words/word_dictionary.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "shared/base/text/hashes.h"

namespace vireloft {

namespace {

// Buckets grow by their own size, by at most this many entries at a time.
constexpr size_t kMaxBucketGrowth = 2048;

void LowerInPlace(char* text) {
  for (; *text != '\0'; ++text) *text = char(std::tolower(static_cast<unsigned char>(*text)));
}

}  // namespace

CWordDictionary::CWordDictionary(int bucketCount) : buckets_(size_t(bucketCount > 0 ? bucketCount : 1)) {}

int CWordDictionary::HashKey(const char* key) const {
  return int(HashString(key, caseSensitive != 0, uint32_t(buckets_.size())));
}

bool CWordDictionary::KeysEqual(const char* stored, const char* key) const {
  return caseSensitive != 0 ? std::strcmp(stored, key) == 0 : strcasecmp(stored, key) == 0;
}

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
    uint32_t count = (entry->countWord + uint32_t(n)) & CWordEntry::kCountMask;
    entry->countWord = (entry->countWord & ~CWordEntry::kCountMask) | count | CWordEntry::kChangedBit;
    return int(count);
  }
  CWordEntry* entry = AddAt(bucket, key, n);
  return entry != nullptr ? entry->Count() : 0;
}

CWordEntry* CWordDictionary::Add(const char* key, int n) {
  if (key == nullptr) return nullptr;
  return AddAt(HashKey(key), key, n);
}

CWordEntry* CWordDictionary::AddAt(int bucket, const char* key, int n) {
  int offset = pool_.length;
  int keyLength = int(std::strlen(key));
  // the NUL after the key is part of the pool: append it explicitly
  if (pool_.AppendRaw(keyLength, key) != offset + keyLength) return nullptr;
  if (pool_.AppendRaw(1, "") != offset + keyLength + 1) {
    pool_.length = offset;
    return nullptr;
  }
  if (caseSensitive == 0) LowerInPlace(pool_.data + offset);
  return NewEntry(bucket, offset, n);
}

CWordEntry* CWordDictionary::AddInPlace(int keyOffset, int n) {
  char* key = pool_.data + keyOffset;
  if (caseSensitive == 0) LowerInPlace(key);
  return NewEntry(HashKey(key), keyOffset, n);
}

CWordEntry* CWordDictionary::NewEntry(int bucket, int keyOffset, int n) {
  auto& entries = buckets_[size_t(bucket)];
  if (entries.size() == entries.capacity()) {
    entries.reserve(entries.size() + std::max<size_t>(1, std::min(entries.size(), kMaxBucketGrowth)));
  }
  CWordEntry entry;
  entry.keyOffset = keyOffset;
  entry.countWord = (uint32_t(n) & CWordEntry::kCountMask) | CWordEntry::kChangedBit;
  entries.push_back(entry);
  ++entryCount_;
  changed = 1;
  cursorIndex_ = -1;
  return &entries.back();
}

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
    pool_.data[position] = '\0';  // a separator byte, or the NUL after the text
    ++position;

    long count = 0;
    if (char* mark = std::strchr(pool_.data + start, countSeparator);
        mark != nullptr && countSeparator != '\0') {
      *mark = '\0';
      count = std::strtol(mark + 1, nullptr, 10);
    }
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
  changed = 0;
  return 1;
}

int CWordDictionary::Save(CStrBuf& out, int minimum, bool all) {
  if (minimum < -1) return 1;
  for (auto& entries : buckets_) {
    for (CWordEntry& entry : entries) {
      int count = entry.Count();
      if (count == 0 || (minimum != -1 && count < minimum)) continue;
      if (!all && (entry.countWord & CWordEntry::kChangedBit) == 0) continue;
      out.Append(KeyOf(entry));
      out.AppendChar(countSeparator);
      out.AppendFormat("%ld", long(count));
      out.Append(entrySeparator);
      entry.countWord &= ~CWordEntry::kChangedBit;
    }
  }
  return 1;
}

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
  for (auto& entries : buckets_) entries.clear();
  entryCount_ = 0;
  pool_.Empty();
  cursorIndex_ = -1;
}

}  // namespace vireloft
