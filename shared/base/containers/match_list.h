#pragma once

#include <cstdint>

#include "shared/base/containers/string_list.h"

namespace vireloft {

// A list of match patterns that tells which entry, if any, matches a text.
// Entries holding '*' or '?' are wildcard entries (WildcardMatchAll, so
// "a* + *b" needs both parts); all others are plain. Plain entries are tried
// first, in list order, and only then the wildcard entries:
//  - not case-sensitive: entries are stored lower-cased and a plain entry
//    matches a text that starts with it;
//  - case-sensitive: a plain entry matches only the whole text.
// Entries are prepared when they are added (AddTake, AddCopy, SetEntries and
// the constructors); subclasses change the preparation and the plain test.
// Each entry keeps its wildcard flag and its prepared length beside it.
// Not thread-safe.
class CMatchList : public CStringList {
 public:
  int32_t caseSensitive = 0;
  int32_t* wildcardFlags = nullptr;  // 1 for a wildcard entry, per slot
  int32_t* entryLengths = nullptr;   // prepared byte length, per slot

  CMatchList(int initialCapacity, bool isCaseSensitive);
  CMatchList(int itemCount, const char* const* texts, bool isCaseSensitive);
  ~CMatchList() override;

  char* DetachAt(int index) override;
  char* TakeAt(int index) override;
  int AddCopy(const char* text) override;
  int AddTake(char** item) override;
  // Stores the entry as given (not prepared), classified by its bytes.
  int SetAtTake(int index, char** item) override;
  void SortWith(SlotCompare compare) override;

  // Replaces the entries by those of *other (destroyed, pointer nulled) and
  // prepares every one.
  virtual void SetEntries(CStringList** other);
  // Index of the matching entry, -1 when none.
  virtual int MatchN(int length, const char* text);
  virtual int Match(const char* text);
  void Join(CStrBuf& out, const char* separator, bool leading, bool trailing) const override {
    CStringList::Join(out, separator, leading, trailing);
  }
  // Hooks that rewrite an entry (a heap string, replaceable) before it is stored.
  virtual void PrepareWildcardEntry(char** entry) { (void)entry; }
  virtual void PreparePlainEntry(char** entry) { (void)entry; }

 protected:
  // Prepares *entry in place and returns its wildcard flag.
  int Prepare(char** entry);
  // Stores a prepared entry with its flag and length; returns its index.
  int StorePrepared(char** entry, int flag);
  // Keeps the flag and length arrays as large as the item array.
  bool SyncCapacity();
  int FlagAt(int index) const { return index < flagCapacity_ ? wildcardFlags[index] : 0; }
  int LengthAt(int index) const { return index < flagCapacity_ ? entryLengths[index] : 0; }
  // The plain phase: index of the first plain entry matching the text.
  virtual int MatchPlain(int length, const char* text);
  int MatchWildcards(int length, const char* text);
  void Classify(int index);
  // Fills entries from texts through this object's own hooks.
  void AddEntries(int itemCount, const char* const* texts);

  int flagCapacity_ = 0;
};

// Plain entries match anywhere in the text; wildcard entries are wrapped in
// '*' so that they too match inside the text.
class CSubstringMatchList : public CMatchList {
 public:
  CSubstringMatchList(int initialCapacity, bool isCaseSensitive)
      : CMatchList(initialCapacity, isCaseSensitive) {}
  CSubstringMatchList(int itemCount, const char* const* texts, bool isCaseSensitive);

  int MatchN(int length, const char* text) override;
  int Match(const char* text) override;
  void PrepareWildcardEntry(char** entry) override;

 protected:
  int MatchPlain(int length, const char* text) override;
};

// Whole-word matching: entries and texts have runs of whitespace collapsed
// to one blank (and, with the punctuation flag, punctuation turned into
// blanks) and plain entries get a blank at each end, so "cat" finds the word
// cat but not "category". SetEntries drops entries that end up empty.
class CWordMatchList : public CSubstringMatchList {
 public:
  int32_t punctuation = 0;

  CWordMatchList(int initialCapacity, bool isCaseSensitive, bool withPunctuation);
  CWordMatchList(int itemCount, const char* const* texts, bool isCaseSensitive, bool withPunctuation);

  void SetEntries(CStringList** other) override;
  int MatchN(int length, const char* text) override;
  int Match(const char* text) override;
  void PrepareWildcardEntry(char** entry) override;
  void PreparePlainEntry(char** entry) override;
};

// True when pattern is longer than one byte and has more than two bytes
// other than '*' and '?'.
bool IsSpecificPattern(const char* pattern);

}  // namespace vireloft
