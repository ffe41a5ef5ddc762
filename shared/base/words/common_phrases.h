#pragma once

#include <cstdint>

#include "shared/base/containers/ptr_array.h"

namespace vireloft {

class CStringList;

// A phrase and the number of texts that contain it.
class CPhraseCount {
 public:
  int32_t count = 0;
  char* text = nullptr;  // owned (malloc)

  CPhraseCount(int32_t initialCount, const char* phrase);
  CPhraseCount(const CPhraseCount&) = delete;
  CPhraseCount& operator=(const CPhraseCount&) = delete;
  virtual ~CPhraseCount();
};

// Higher count first; equal counts: longer text first.
int ComparePhraseCounts(const CPhraseCount* a, const CPhraseCount* b);

// The phrases found by FindCommonPhrases; owns its entries.
class CPhraseCountArray : public CPtrArray<CPhraseCount> {
 public:
  CPhraseCountArray();
  ~CPhraseCountArray() override;
  // Index of the entry whose text equals text ignoring ASCII case, else -1.
  int FindText(const char* text) const;
};

// Collects the longest runs that each pair of texts shares (at least
// minimumLength bytes, one entry per text ignoring case), counts the texts
// that contain each, and sorts the array by ComparePhraseCounts. The array's
// earlier entries are deleted first. Returns the number of leading entries
// found in more than minimumCount texts.
int FindCommonPhrases(const CStringList& texts, CPhraseCountArray& phrases, int minimumLength,
                      int minimumCount);

}  // namespace vireloft
