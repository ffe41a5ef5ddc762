#pragma once

#include <cstdint>

#include "shared/base/containers/string_list.h"

namespace vireloft {

// Finds, in one pass over a text, the first occurrence of any of many fixed
// patterns. Patterns sit in buckets by their first byte: case-sensitive ones
// as given in the exact table, case-insensitive ones lower-cased (ASCII) in
// the lower-case table, so that at each position only the patterns that can
// start there are tried. The earliest position wins; at one position exact
// patterns win over case-insensitive ones, and within a bucket the pattern
// added first (not the longest).
//
// A match is named by a key: for an exact pattern bits 0-7 hold its first
// byte; for a case-insensitive one bits 0-7 are 0 and bits 8-15 hold the
// text byte where the match started; bits 16-31 hold the position in the
// bucket. The matcher owns its buckets and the pattern copies. Not
// thread-safe.
class CMultiStringMatcher {
 public:
  static constexpr int kBuckets = 257;           // one per byte value; the last stays empty
  static constexpr int kMaxPerBucket = 0x10000;  // positions must fit the key's 16 bits

  CMultiStringMatcher();
  CMultiStringMatcher(const CMultiStringMatcher&) = delete;
  CMultiStringMatcher& operator=(const CMultiStringMatcher&) = delete;
  virtual ~CMultiStringMatcher();

  // Adds a copy of pattern (lower-cased when not case-sensitive). 0 when
  // added; -1 for a null or empty pattern; -2 when its bucket is full.
  int Add(const char* pattern, bool caseSensitive);

  // The stored pattern found first in the text (C string, or count bytes),
  // with the position where it starts and its key; null when none.
  const char* Find(const char* text, int* matchStart, uint32_t* key) const;
  const char* Find(const char* text, int count, int* matchStart, uint32_t* key) const;

  // 0 when text, lower-cased byte by byte, starts with lowerPattern; else -1.
  static int MatchLowerPrefix(const char* text, const char* lowerPattern);

  // The pattern at an overall position: the exact table's buckets in order,
  // then the lower-case table's; null past the end.
  const char* GetPattern(int position) const;
  // True when the pattern at that position is in the lower-case table.
  bool IsNoCasePosition(int position) const;
  // The pattern a key names; null when out of range.
  const char* GetPatternByKey(uint32_t key) const;
  int GetPatternCount() const { return patternCount; }
  // Estimate: the object, plus a list and a slot per pattern for every used
  // bucket of the exact table.
  long MemoryUsed() const;

  int32_t patternCount = 0;
  CStringList* exact[kBuckets] = {};
  CStringList* lower[kBuckets] = {};
};

}  // namespace vireloft
