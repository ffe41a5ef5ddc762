/*
 * Finds the phrases that several texts share and ranks them by the number of texts that contain
 * them. FindCommonPhrases gathers shared runs from pairs of texts with a count of 0, counts the
 * texts in a second pass and sorts last, since the order depends on the final counts. The array
 * deletes its entries, and each entry frees its own text.
 */
#include "shared/base/words/common_phrases.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/search.h"
#include "shared/base/text/wide_str.h"

namespace vireloft {

CPhraseCount::CPhraseCount(int32_t initialCount, const char* phrase)
    : count(initialCount), text(StrDupAlloc(phrase != nullptr ? phrase : "")) {}

CPhraseCount::~CPhraseCount() { std::free(text); }

int ComparePhraseCounts(const CPhraseCount* a, const CPhraseCount* b) {
  if (a->count != b->count) return a->count > b->count ? -1 : 1;
  size_t la = a->text != nullptr ? std::strlen(a->text) : 0;
  size_t lb = b->text != nullptr ? std::strlen(b->text) : 0;
  if (la != lb) return la > lb ? -1 : 1;
  return 0;
}

namespace {

// The sort passes the addresses of two array slots, so one dereference yields the entries.
int ComparePhraseSlots(const void* slotA, const void* slotB) {
  return ComparePhraseCounts(*static_cast<CPhraseCount* const*>(slotA),
                             *static_cast<CPhraseCount* const*>(slotB));
}

}  // namespace

CPhraseCountArray::CPhraseCountArray() { comparator = ComparePhraseSlots; }

CPhraseCountArray::~CPhraseCountArray() { DeleteAll(); }

int CPhraseCountArray::FindText(const char* text) const {
  if (text == nullptr) return -1;
  for (int i = 0; i < count; ++i) {
    const CPhraseCount* entry = GetAt(i);
    if (entry != nullptr && entry->text != nullptr && strcasecmp(entry->text, text) == 0) return i;
  }
  return -1;
}

int FindCommonPhrases(const CStringList& texts, CPhraseCountArray& phrases, int minimumLength,
                      int minimumCount) {
  phrases.DeleteAll();
  if (texts.count < 2) return 0;
  std::string run;
  for (int i = 0; i < texts.count; ++i) {
    const char* first = texts.GetAt(i);
    if (first == nullptr) continue;
    for (int j = i + 1; j < texts.count; ++j) {
      const char* second = texts.GetAt(j);
      if (second == nullptr) continue;
      // p moves on by one byte even after a match, so tails of a shared run can become entries
      // too.
      for (const char* p = first; *p != '\0'; ++p) {
        int n = LongestCommonRunAt(p, second);
        if (n < 1 || n < minimumLength) continue;
        run.assign(p, size_t(n));
        if (phrases.FindText(run.c_str()) >= 0) continue;
        auto entry = std::make_unique<CPhraseCount>(0, run.c_str());
        // The unique_ptr owns the entry until release(), so a failed insert frees it just once.
        if (entry->text == nullptr || phrases.InsertAt(-1, entry.get()) < 0) {
          phrases.DeleteAll();
          return 0;
        }
        entry.release();
      }
    }
  }
  // A text adds 1 however often it contains the phrase.
  for (int e = 0; e < phrases.count; ++e) {
    CPhraseCount* entry = phrases.GetAt(e);
    int length = int(std::strlen(entry->text));
    for (int i = 0; i < texts.count; ++i) {
      const char* text = texts.GetAt(i);
      if (text != nullptr && StrFindNoCase(text, entry->text, length) != nullptr) ++entry->count;
    }
  }
  phrases.Sort();
  // Counts fall from here on: 5, 3, 1 with minimumCount 1 gives 2.
  int found = 0;
  while (found < phrases.count && phrases.GetAt(found)->count > minimumCount) ++found;
  return found;
}

}  // namespace vireloft
