/*
 * Stores patterns in a prepared form and reports the index of the first one that fits a text.
 * Adding lower-cases the entry when case is ignored, classifies it as plain or wildcard, lets a
 * virtual hook rewrite it, then stores it with its flag and length in arrays parallel to the
 * items. Matching brings the text into the same form and runs the virtual plain phase before the
 * wildcard phase. Both sides must be prepared alike, because the plain phase compares raw bytes,
 * and each change to the items must keep the two arrays in step.
 */
#include "shared/base/containers/match_list.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/text/cleanup.h"
#include "shared/base/text/tokenize.h"

namespace vireloft {

namespace {

// The bytes a word list with the punctuation flag treats as blanks.
constexpr unsigned char kPunctuation[] = {0x2E, 0x21, 0x22, 0x27, 0x60, 0x92, 0xA3, 0x80, 0x24, 0x3B, 0x3A,
                                          0x2C, 0x28, 0x29, 0x7B, 0x7D, 0x5B, 0x5D, 0x3C, 0x3E, 0xAC, 0x25,
                                          0x5E, 0x2B, 0x3D, 0x40, 0x7E, 0x23, 0x2F, 0x7C, 0x5C, 0x5F};

bool IsPunctuation(unsigned char c) { return std::memchr(kPunctuation, c, sizeof(kPunctuation)) != nullptr; }

// Folds ASCII letters only and ignores the locale. Entries and texts both go through it, so their
// bytes stay comparable.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

void LowerInPlace(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; ++p) *p = AsciiLower(*p);
}

std::string LowerCopy(int length, const char* text) {
  std::string copy(text, size_t(length));
  for (char& c : copy) c = AsciiLower(c);
  return copy;
}

// Replaces the heap string *entry with text.
void ReplaceEntry(char** entry, const std::string& text) {
  // Copied before the old string is freed; when the copy fails, the entry keeps its former text.
  char* copy = strdup(text.c_str());
  if (copy == nullptr) return;
  std::free(*entry);
  *entry = copy;
}

// "*%s*", "%s*" or "*%s" as needed so that the pattern matches inside a text.
std::string WrapInStars(const std::string& text) {
  // A lone "*" counts as both first and last and comes back unchanged; "a?b" becomes "*a?b*" and
  // "a*" becomes "*a*".
  bool starFirst = !text.empty() && text.front() == '*';
  bool starLast = !text.empty() && text.back() == '*';
  if (starFirst && starLast) return text;
  if (starFirst) return text + "*";
  if (starLast) return "*" + text;
  return "*" + text + "*";
}

void PunctuationToBlanks(std::string& text) {
  for (char& c : text) {
    if (IsPunctuation(static_cast<unsigned char>(c))) c = ' ';
  }
}

// The word form of a plain entry or a text: runs of whitespace become one
// blank and each end that did not start as a blank gets one. A text of
// nothing but blanks becomes empty.
std::string WordForm(std::string text, bool punctuation) {
  if (text.empty()) return text;
  char first = text.front();
  char last = text.back();
  if (punctuation) PunctuationToBlanks(text);
  std::string buffer = text;
  buffer.resize(size_t(CollapseCharsOf(buffer.data(), " \r\n\t", ' ')));
  // Tested before the end blanks are added: "\t\n" collapses to one blank and must come out empty,
  // not as a longer run of blanks.
  if (buffer.find_first_not_of(' ') == std::string::npos) return std::string();
  if (first != ' ') buffer.insert(buffer.begin(), ' ');
  if (last != ' ') buffer.push_back(' ');
  return buffer;
}

}  // namespace

// --- CMatchList ---

CMatchList::CMatchList(int initialCapacity, bool isCaseSensitive)
    : CStringList(initialCapacity), caseSensitive(isCaseSensitive ? 1 : 0) {
  SyncCapacity();
}

// The hooks called from here are CMatchList's own, since a derived part does not exist yet while
// this constructor runs. Subclasses therefore start from the capacity constructor and add their
// texts themselves.
CMatchList::CMatchList(int itemCount, const char* const* texts, bool isCaseSensitive)
    : CMatchList(itemCount, isCaseSensitive) {
  AddEntries(itemCount, texts);
}

CMatchList::~CMatchList() {
  std::free(wildcardFlags);
  std::free(entryLengths);
}

void CMatchList::AddEntries(int itemCount, const char* const* texts) {
  for (int i = 0; texts != nullptr && i < itemCount; ++i) AddCopy(texts[i]);
}

// Only grows. Returns false when memory runs out, with flagCapacity_ unchanged; FlagAt and
// LengthAt then answer 0 for the slots beyond it.
bool CMatchList::SyncCapacity() {
  if (flagCapacity_ >= capacity) return true;
  auto* flags = static_cast<int32_t*>(std::realloc(wildcardFlags, size_t(capacity) * sizeof(int32_t)));
  // Each new block is kept at once, even if the other realloc fails, because a successful realloc
  // has already released the old one. flagCapacity_ rises only when both arrays have the new size.
  if (flags != nullptr) wildcardFlags = flags;
  auto* lengths = static_cast<int32_t*>(std::realloc(entryLengths, size_t(capacity) * sizeof(int32_t)));
  if (lengths != nullptr) entryLengths = lengths;
  if (flags == nullptr || lengths == nullptr) return false;
  for (int i = flagCapacity_; i < capacity; ++i) {
    wildcardFlags[i] = 0;
    entryLengths[i] = 0;
  }
  flagCapacity_ = capacity;
  return true;
}

// The flag is taken before the hook runs, so it reflects the caller's pattern and decides which
// hook rewrites it. A null entry counts as plain.
int CMatchList::Prepare(char** entry) {
  if (*entry == nullptr) return 0;
  if (caseSensitive == 0) LowerInPlace(*entry);
  int flag = std::strpbrk(*entry, "*?") != nullptr ? 1 : 0;
  if (flag != 0)
    PrepareWildcardEntry(entry);
  else
    PreparePlainEntry(entry);
  return flag;
}

int CMatchList::StorePrepared(char** entry, int flag) {
  int length = *entry != nullptr ? int(std::strlen(*entry)) : 0;
  // Calls the base version directly, since this class's own SetAtTake would classify the entry
  // again. The length is measured beforehand, while the string is still in the caller's hands.
  int index = CStringList::SetAtTake(-1, entry);
  if (index >= 0 && SyncCapacity()) {
    wildcardFlags[index] = flag;
    entryLengths[index] = length;
  }
  return index;
}

void CMatchList::Classify(int index) {
  // The range test also covers the -1 that a failed store passes on.
  if (index < 0 || index >= count || !SyncCapacity()) return;
  const char* entry = items[index];
  wildcardFlags[index] = entry != nullptr && std::strpbrk(entry, "*?") != nullptr ? 1 : 0;
  entryLengths[index] = entry != nullptr ? int(std::strlen(entry)) : 0;
}

int CMatchList::AddTake(char** item) {
  if (item == nullptr) return -1;
  int flag = Prepare(item);
  return StorePrepared(item, flag);
}

int CMatchList::AddCopy(const char* text) {
  char* copy = text != nullptr ? strdup(text) : nullptr;
  return AddTake(&copy);
}

// The caller must supply the stored form. In a list that ignores case, "ABC" put in here cannot
// match in the plain phase, because the text is lowered and the entry is not.
int CMatchList::SetAtTake(int index, char** item) {
  int stored = CStringList::SetAtTake(index, item);
  Classify(stored);
  return stored;
}

char* CMatchList::DetachAt(int index) { return CStringList::DetachAt(index); }

char* CMatchList::TakeAt(int index) {
  if (index < 0 || index >= count) return nullptr;
  // Worked out before the base call, while count still includes the entry being taken. With five
  // entries and index 1, three flags and lengths move down from slots 2 to 4 and slot 4 is zeroed.
  int last = std::min(count, flagCapacity_);
  if (index < last) {
    std::memmove(wildcardFlags + index, wildcardFlags + index + 1,
                 size_t(last - index - 1) * sizeof(int32_t));
    std::memmove(entryLengths + index, entryLengths + index + 1, size_t(last - index - 1) * sizeof(int32_t));
    wildcardFlags[last - 1] = 0;
    entryLengths[last - 1] = 0;
  }
  return CStringList::TakeAt(index);
}

void CMatchList::SortWith(SlotCompare compare) {
  CStringList::SortWith(compare);
  for (int i = 0; i < count; ++i) Classify(i);  // flags follow their entries
}

void CMatchList::SetEntries(CStringList** other) {
  // The old entries go first, so a null argument simply empties the list.
  FreeItems();
  if (other == nullptr || *other == nullptr) return;
  CStringList* source = *other;
  *other = nullptr;
  for (int i = 0; i < source->count; ++i) {
    char* entry = source->DetachAt(i);
    AddTake(&entry);
  }
  delete source;
}

int CMatchList::MatchPlain(int length, const char* text) {
  std::string lower = caseSensitive == 0 ? LowerCopy(length, text) : std::string();
  for (int i = 0; i < count; ++i) {
    int n = LengthAt(i);
    // A length of 0 must be skipped: an empty entry would otherwise be a prefix of every text.
    if (items[i] == nullptr || FlagAt(i) != 0 || n <= 0) continue;
    if (caseSensitive == 0) {
      // Entry "abc" and text "ABCdef": the lowered text is "abcdef", 3 is at most 6 and the first
      // three bytes agree, so the entry matches.
      if (n <= length && std::memcmp(lower.data(), items[i], size_t(n)) == 0) return i;
    } else if (n == length && std::memcmp(text, items[i], size_t(n)) == 0) {
      return i;
    }
  }
  return -1;
}

int CMatchList::MatchWildcards(int length, const char* text) {
  // The copy supplies the terminator the matcher needs, as text may go on past length.
  std::string copy(text, size_t(length));
  for (int i = 0; i < count; ++i) {
    if (items[i] == nullptr || FlagAt(i) == 0) continue;
    if (WildcardMatchAll(items[i], copy.c_str(), caseSensitive) != 0) return i;
  }
  return -1;
}

int CMatchList::MatchN(int length, const char* text) {
  if (length <= 0 || text == nullptr || *text == '\0') return -1;
  // A plain hit wins over an earlier wildcard entry. With "a*" at 0 and "abc" at 1 in a list that
  // ignores case, "abcd" gives 1.
  int found = MatchPlain(length, text);
  return found >= 0 ? found : MatchWildcards(length, text);
}

int CMatchList::Match(const char* text) { return MatchN(text != nullptr ? int(std::strlen(text)) : 0, text); }

// --- CSubstringMatchList ---

CSubstringMatchList::CSubstringMatchList(int itemCount, const char* const* texts, bool isCaseSensitive)
    : CMatchList(itemCount, isCaseSensitive) {
  // Filled here and not through the base constructor, so that wildcard entries get this class's
  // stars.
  AddEntries(itemCount, texts);
}

void CSubstringMatchList::PrepareWildcardEntry(char** entry) { ReplaceEntry(entry, WrapInStars(*entry)); }

int CSubstringMatchList::MatchPlain(int length, const char* text) {
  std::string subject = caseSensitive == 0 ? LowerCopy(length, text) : std::string(text, size_t(length));
  for (int i = 0; i < count; ++i) {
    int n = LengthAt(i);
    if (items[i] == nullptr || FlagAt(i) != 0 || n <= 0) continue;
    // memmem takes explicit lengths, so the search does not stop at a zero byte in the subject.
    if (memmem(subject.data(), subject.size(), items[i], size_t(n)) != nullptr) return i;
  }
  return -1;
}

int CSubstringMatchList::MatchN(int length, const char* text) { return CMatchList::MatchN(length, text); }

int CSubstringMatchList::Match(const char* text) {
  return MatchN(text != nullptr ? int(std::strlen(text)) : 0, text);
}

// --- CWordMatchList ---

CWordMatchList::CWordMatchList(int initialCapacity, bool isCaseSensitive, bool withPunctuation)
    : CSubstringMatchList(initialCapacity, isCaseSensitive), punctuation(withPunctuation ? 1 : 0) {}

CWordMatchList::CWordMatchList(int itemCount, const char* const* texts, bool isCaseSensitive,
                               bool withPunctuation)
    : CWordMatchList(itemCount, isCaseSensitive, withPunctuation) {
  // Goes through SetEntries, which drops blank texts; indexes can therefore differ from positions
  // in texts.
  auto* entries = new CStringList(itemCount, texts);
  SetEntries(&entries);
}

void CWordMatchList::PreparePlainEntry(char** entry) {
  ReplaceEntry(entry, WordForm(*entry, punctuation != 0));
}

// Unlike plain entries, these get no blanks at the ends: "c?t" becomes "*c?t*", which can also
// match inside a longer word.
void CWordMatchList::PrepareWildcardEntry(char** entry) {
  std::string text = *entry;
  if (punctuation != 0) PunctuationToBlanks(text);
  size_t begin = text.find_first_not_of(" \r\n\t");
  size_t end = text.find_last_not_of(" \r\n\t");
  text = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
  ReplaceEntry(entry, WrapInStars(text));
}

void CWordMatchList::SetEntries(CStringList** other) {
  FreeItems();
  if (other == nullptr || *other == nullptr) return;
  CStringList* source = *other;
  *other = nullptr;
  for (int i = 0; i < source->count; ++i) {
    char* entry = source->DetachAt(i);
    if (entry == nullptr) continue;
    int flag = Prepare(&entry);
    // Dropped entries close the gap: "cat", "  ", "dog" leaves "dog" at index 1.
    if (entry == nullptr || *entry == '\0') {  // nothing left to match
      std::free(entry);
      continue;
    }
    StorePrepared(&entry, flag);
  }
  delete source;
}

int CWordMatchList::MatchN(int length, const char* text) {
  if (length <= 0 || text == nullptr) return -1;
  // The text gets the same form as the plain entries: "a  cat" becomes " a cat " and contains "
  // cat ", while " category " does not. strnlen keeps bytes after a terminator out. A blank text
  // becomes empty and yields -1.
  std::string prepared = WordForm(std::string(text, strnlen(text, size_t(length))), punctuation != 0);
  return CSubstringMatchList::MatchN(int(prepared.size()), prepared.c_str());
}

int CWordMatchList::Match(const char* text) {
  return MatchN(text != nullptr ? int(std::strlen(text)) : 0, text);
}

// --- patterns ---

bool IsSpecificPattern(const char* pattern) {
  if (pattern == nullptr || std::strlen(pattern) <= 1) return false;
  int specific = 0;
  for (const char* p = pattern; *p != '\0'; ++p) specific += (*p != '*' && *p != '?');
  // "ab*" has two such bytes and fails; "abc*" has three and passes.
  return specific > 2;
}

}  // namespace vireloft
