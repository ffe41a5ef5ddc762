/*
 * Files patterns into two bucket tables indexed by first byte, then scans a text once, comparing
 * at each position just the patterns in the matching buckets. Add fills the tables and keeps
 * patternCount in step with them; Find reports a hit with a key built from the first byte and the
 * slot in the bucket. GetPatternByKey undoes that key, while GetPattern and IsNoCasePosition
 * number the same slots straight through, so both schemes depend on the order of adding.
 */
#include "shared/base/patterns/multi_string_matcher.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace vireloft {

namespace {

inline unsigned char Lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Patterns are stored without a length; compares the pattern's bytes after
// the first against text[1..count). True when all of them match.
inline bool RestMatches(const char* pattern, const char* text, int count) {
  // Starts at 1 because the bucket index has already proved the first byte equal.
  int i = 1;
  for (; pattern[i] != '\0'; ++i) {
    // The bound is tested before text[i] is read, so a text cut off by count needs no terminator.
    if (i >= count || pattern[i] != text[i]) return false;
  }
  return true;
}

// Folds the text side alone, so the pattern must already be lower-case, as Add stores it.
inline bool RestMatchesLower(const char* pattern, const char* text, int count) {
  int i = 1;
  for (; pattern[i] != '\0'; ++i) {
    if (i >= count || static_cast<unsigned char>(pattern[i]) != Lower(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

CMultiStringMatcher::CMultiStringMatcher() = default;

CMultiStringMatcher::~CMultiStringMatcher() {
  for (int b = 0; b < kBuckets; ++b) {
    delete exact[b];
    delete lower[b];
  }
}

// A pattern added twice takes two slots and counts twice; Find then returns the earlier one.
int CMultiStringMatcher::Add(const char* pattern, bool caseSensitive) {
  if (pattern == nullptr || *pattern == '\0') return -1;
  unsigned char first = static_cast<unsigned char>(*pattern);
  if (!caseSensitive) first = Lower(first);
  CStringList*& bucket = caseSensitive ? exact[first] : lower[first];
  // Checked before adding, so the highest slot is 65535, which still fits the upper 16 bits of a
  // key.
  if (bucket != nullptr && bucket->count >= kMaxPerBucket) return -2;
  if (bucket == nullptr) bucket = new CStringList(1);
  if (caseSensitive) {
    bucket->AddCopy(pattern);
  } else {
    size_t n = std::strlen(pattern);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) return -2;
    // Running to i <= n copies the terminator too, which Lower leaves at zero.
    for (size_t i = 0; i <= n; ++i) copy[i] = char(Lower(static_cast<unsigned char>(pattern[i])));
    bucket->AddTake(&copy);
  }
  ++patternCount;
  return 0;
}

const char* CMultiStringMatcher::Find(const char* text, int* matchStart, uint32_t* key) const {
  return Find(text, text != nullptr ? int(std::strlen(text)) : 0, matchStart, key);
}

const char* CMultiStringMatcher::Find(const char* text, int count, int* matchStart, uint32_t* key) const {
  // The outputs are reset before the early return, so every miss leaves -1 and 0 in them.
  if (matchStart != nullptr) *matchStart = -1;
  if (key != nullptr) *key = 0;
  if (text == nullptr || patternCount == 0) return nullptr;
  for (int at = 0; at < count; ++at) {
    const unsigned char b = static_cast<unsigned char>(text[at]);
    const char* here = text + at;
    const int rest = count - at;
    if (const CStringList* bucket = exact[b]) {
      for (int i = 0; i < bucket->count; ++i) {
        const char* p = bucket->items[i];
        if (RestMatches(p, here, rest)) {
          if (matchStart != nullptr) *matchStart = at;
          // Slot 2 of the bucket for 'a' (0x61) gives 0x00020061.
          if (key != nullptr) *key = uint32_t(b) | (uint32_t(i) << 16);
          return p;
        }
      }
    }
    if (const CStringList* bucket = lower[Lower(b)]) {
      for (int i = 0; i < bucket->count; ++i) {
        const char* p = bucket->items[i];
        if (RestMatchesLower(p, here, rest)) {
          if (matchStart != nullptr) *matchStart = at;
          // Stores the text byte unfolded: a match starting at 'A' (0x41) in slot 1 gives
          // 0x00014100, and GetPatternByKey folds it again to reach the bucket.
          if (key != nullptr) *key = (uint32_t(b) << 8) | (uint32_t(i) << 16);
          return p;
        }
      }
    }
  }
  return nullptr;
}

// An empty lowerPattern gives 0. Since the pattern itself is not folded, an upper-case letter in
// it can never match.
int CMultiStringMatcher::MatchLowerPrefix(const char* text, const char* lowerPattern) {
  if (text == nullptr || lowerPattern == nullptr) return -1;
  for (; *lowerPattern != '\0'; ++text, ++lowerPattern) {
    if (*text == '\0' ||
        Lower(static_cast<unsigned char>(*text)) != static_cast<unsigned char>(*lowerPattern)) {
      return -1;
    }
  }
  return 0;
}

const char* CMultiStringMatcher::GetPattern(int position) const {
  if (position < 0) return nullptr;
  for (CStringList* const* table : {exact, lower}) {
    for (int b = 0; b < kBuckets; ++b) {
      const CStringList* bucket = table[b];
      if (bucket == nullptr) continue;
      if (position < bucket->count) return bucket->items[position];
      // Turns the overall position into one relative to the next bucket: with buckets of 2 and 3,
      // position 4 becomes 2, the last slot of the second.
      position -= bucket->count;
    }
  }
  return nullptr;
}

// With 5 exact patterns out of 8, position 4 ends at -1 (false) and 5 at 0 (true).
bool CMultiStringMatcher::IsNoCasePosition(int position) const {
  if (position < 0 || position >= patternCount) return false;
  for (int b = 0; b < kBuckets; ++b) {
    if (exact[b] != nullptr) position -= exact[b]->count;
  }
  return position >= 0;
}

// Add refuses empty patterns, so no first byte is zero and a zero low byte can mark the lower-case
// table. The key 0 of a miss leads to lower[0], which Add never fills, and gives null.
const char* CMultiStringMatcher::GetPatternByKey(uint32_t key) const {
  const unsigned char first = static_cast<unsigned char>(key & 0xFF);
  const int position = int(key >> 16);
  const CStringList* bucket =
      first != 0 ? exact[first] : lower[Lower(static_cast<unsigned char>((key >> 8) & 0xFF))];
  if (bucket == nullptr || position >= bucket->count) return nullptr;
  return bucket->items[position];
}

long CMultiStringMatcher::MemoryUsed() const {
  // The object's size already includes both pointer tables.
  long total = long(sizeof(CMultiStringMatcher));
  for (const CStringList* bucket : exact) {
    if (bucket != nullptr) total += long(sizeof(CStringList)) + long(sizeof(char*)) * bucket->count;
  }
  return total;
}

}  // namespace vireloft
