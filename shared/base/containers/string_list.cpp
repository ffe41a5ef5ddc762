/*
 * Implements two owning lists of C strings over one shared core: a heap block of pointers whose
 * first count slots are in use, where a slot may be null. Stores end in StoreTake and removals
 * that close the gap in TakeOut, while the helper templates build the common operations from each
 * list's public members. A function that receives a char** takes the string over and nulls the
 * caller's pointer; the const char* forms store a copy. The lists differ mainly in their default
 * comparison, in what AddUnique returns, and in how Clear and ReplaceText treat the block. Strings
 * and blocks come from the malloc family, since they are released with free.
 */
#include "shared/base/containers/string_list.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/text/cleanup.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

namespace {

// Indexes beyond this are refused: they would only waste memory.
constexpr int kMaxIndex = 1 << 26;

char* HeapCopy(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

int ByteCompare(const char* a, const char* b) { return std::strcmp(a, b); }

// Slot comparisons for qsort; null items sort first.
int SlotOrder(const void* x, const void* y, bool caseSensitive) {
  const char* a = *static_cast<char* const*>(x);
  const char* b = *static_cast<char* const*>(y);
  // The difference of the two tests gives the order directly: null against text is 0 - 1 = -1,
  // text against null is 1, and two nulls are 0.
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  return caseSensitive ? std::strcmp(a, b) : strcasecmp(a, b);
}
int SlotBytes(const void* x, const void* y) { return SlotOrder(x, y, true); }
int SlotNoCase(const void* x, const void* y) { return SlotOrder(x, y, false); }

bool SameItem(const char* a, const char* b, bool caseSensitive) {
  if (a == nullptr || b == nullptr) return a == b;
  return caseSensitive ? std::strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
}

// What CStringList and CStrList do alike. Each helper works through the
// list's own public members, so overrides in derived lists still take part.

char* DetachSlot(CStringListCore& list, int index) {
  // Detaching leaves a null in the slot and the count as it was, so the indexes of other items
  // hold. TakeOut, in contrast, closes the gap.
  if (index < 0 || index >= list.count) return nullptr;
  char* text = list.items[index];
  list.items[index] = nullptr;
  return text;
}

template <class List>
int RemoveFirst(List& list, const char* text, StringCompare compare) {
  if (text == nullptr) return 0;
  // Only the first match goes; later equal items stay. Returning at once also means the loop never
  // goes on over indexes that DeleteAt has shifted.
  for (int i = 0; i < list.count; ++i) {
    if (list.items[i] != nullptr && compare(list.items[i], text) == 0) {
      list.DeleteAt(i);
      return 1;
    }
  }
  return 0;
}

template <class List>
void DeleteItem(List& list, int index) {
  if (index < 0 || index >= list.count) return;
  std::free(list.TakeAt(index));
}

template <class List>
void RemoveEach(List& list, const List& other) {
  // Each item of other removes at most one match, so an "a" held twice there takes out two.
  for (int i = 0; i < other.count && list.count > 0; ++i) {
    if (other.items[i] != nullptr) list.Remove(other.items[i]);
  }
}

template <class List>
bool AddUniqueTaken(List& list, char** text, StringCompare compare) {
  if (text == nullptr) return false;
  // Find reports null and empty texts as missing, so those are added however often they come. A
  // repeat is freed here because the caller has already handed it over.
  if (list.Find(*text, compare) >= 0) {
    std::free(*text);
    *text = nullptr;
    return false;
  }
  list.AddTake(text);
  return true;
}

template <class List>
int StoreCopy(List& list, int index, const char* text) {
  // A null text becomes a null item, which still takes up a slot and counts.
  char* copy = HeapCopy(text);
  return list.SetAtTake(index, &copy);
}

template <class List>
void AppendTaken(List& list, List** other) {
  if (other == nullptr || *other == nullptr) return;
  List* source = *other;
  *other = nullptr;
  if (source != &list) {
    for (int i = 0; i < source->count; ++i) {
      // Detaching empties the source slot, so deleting the source afterwards frees its block but
      // not the strings that moved. Null items move across as null slots.
      char* text = source->DetachAt(i);
      list.AddTake(&text);
    }
  }
  delete source;
}

template <class List>
void AppendCopies(List& list, const List& other) {
  int n = other.count;  // other may be this list
  // other.items is read anew on each pass, because appending a list to itself may move its block
  // when it grows.
  for (int i = 0; i < n; ++i) list.AddCopy(other.items[i]);
}

template <class Text>
void JoinItems(const CStringListCore& list, Text& out, const char* separator, bool leading, bool trailing) {
  // An empty list writes nothing, not even the leading or trailing separator. A null item adds no
  // text but keeps its separator: "a", null, "b" joined with "," gives "a,,b".
  if (list.count == 0) return;
  if (separator == nullptr) separator = "";
  if (leading) out.Append(separator);
  for (int i = 0; i < list.count; ++i) {
    if (i > 0) out.Append(separator);
    if (list.items[i] != nullptr) out.Append(list.items[i]);
  }
  if (trailing) out.Append(separator);
}

template <class List>
void SortAndDropRepeats(List& list, bool caseSensitive) {
  // Sorting first puts equal items side by side, so comparing neighbours is enough. After a
  // deletion i stays put, since the next item has moved into that slot. Nulls count as equal, so
  // one at most remains.
  list.Sort(caseSensitive);
  for (int i = 1; i < list.count;) {
    if (SameItem(list.items[i], list.items[i - 1], caseSensitive))
      list.DeleteAt(i);
    else
      ++i;
  }
}

template <class List>
int DiffersUnordered(List& list, List* other) {
  // 0 means the same items and 1 a difference. Case is ignored, but repeats count: "a", "a", "b"
  // differs from "a", "b", "b". When the counts agree, both lists are left sorted.
  if (other == nullptr || other->count != list.count) return 1;
  list.Sort(false);
  if (other != &list) other->Sort(false);
  for (int i = 0; i < list.count; ++i) {
    if (!SameItem(list.items[i], other->items[i], false)) return 1;
  }
  return 0;
}

}  // namespace

// --- shared core ---

CStringListCore::CStringListCore(int initialCapacity) {
  ResetArray(std::clamp(initialCapacity, 0, kMaxIndex));
}

CStringListCore::CStringListCore(int itemCount, const char* const* texts)
    : CStringListCore(std::max(itemCount, 1)) {
  for (int i = 0; texts != nullptr && i < itemCount; ++i) {
    char* copy = HeapCopy(texts[i]);
    StoreTake(-1, &copy);
  }
}

// Takes over a heap array with its strings. StoreTake nulls each entry as it moves it, after which
// only the array block is left to free.
CStringListCore::CStringListCore(int itemCount, char*** array) : CStringListCore(0) {
  if (array == nullptr || *array == nullptr) return;
  for (int i = 0; i < itemCount; ++i) StoreTake(-1, &(*array)[i]);
  std::free(*array);
  *array = nullptr;
}

CStringListCore::~CStringListCore() { FreeItems(); }

void CStringListCore::ResetArray(int newCapacity) {
  // The old block is not released here, so a list that has one must call FreeItems first, as Clear
  // does. If the allocation fails the capacity is 0 and the list is simply empty.
  items = newCapacity > 0 ? static_cast<char**>(std::calloc(size_t(newCapacity), sizeof(char*))) : nullptr;
  capacity = items != nullptr ? newCapacity : 0;
  count = 0;
}

void CStringListCore::FreeItems() {
  for (int i = 0; i < count; ++i) std::free(items[i]);
  std::free(items);
  items = nullptr;
  count = 0;
  capacity = 0;
}

// Drops the current contents and adopts the caller's block as it is, so the block and its strings
// must come from malloc. A null array just empties the list, and the count is held to the
// capacity.
void CStringListCore::AttachArray(int newCount, int newCapacity, char*** array) {
  FreeItems();
  if (array == nullptr) return;
  items = *array;
  *array = nullptr;
  capacity = items != nullptr ? newCapacity : 0;
  count = items != nullptr ? std::min(newCount, newCapacity) : 0;
}

// Central store: index -1 appends, an index below count replaces and frees the old string, and one
// above count leaves null items between. The string is taken over on every path, so a refused
// store frees it and the caller must not.
int CStringListCore::StoreTake(int index, char** item) {
  char* text = item != nullptr ? *item : nullptr;
  if (item != nullptr) *item = nullptr;
  if (index == -1) index = count;
  if (index < 0 || index > kMaxIndex) {
    std::free(text);
    return -1;
  }
  if (index < count) {
    std::free(items[index]);
    items[index] = text;
    return index;
  }
  if (index >= capacity) {
    int grown = capacity + std::max(index, std::min(std::max(capacity, 2), 64));
    auto* block = static_cast<char**>(std::realloc(items, size_t(grown) * sizeof(char*)));
    // A failed realloc leaves the old block valid, so the list keeps its contents and only the new
    // string is given up.
    if (block == nullptr) {
      std::free(text);
      return -1;
    }
    items = block;
    // realloc leaves the added slots unset. They are nulled because CStrList::ReplaceText may read
    // a slot beyond count.
    for (int i = capacity; i < grown; ++i) items[i] = nullptr;
    capacity = grown;
  }
  for (int i = count; i < index; ++i) items[i] = nullptr;
  items[index] = text;
  count = index + 1;
  return index;
}

char* CStringListCore::TakeOut(int index) {
  if (index < 0 || index >= count) return nullptr;
  char* text = items[index];
  // With four items and index 1, the two later pointers move down. The last slot then holds a
  // stale duplicate, which is nulled next.
  std::memmove(items + index, items + index + 1, size_t(count - index - 1) * sizeof(char*));
  items[--count] = nullptr;
  return text;
}

// The index is not checked here; callers do that. If memory runs out, the old text stays.
void CStringListCore::ReplaceInPlace(int index, const char* text) {
  if (text == nullptr) {
    std::free(items[index]);
    items[index] = nullptr;
    return;
  }
  size_t n = std::strlen(text);
  // The current text's length is a lower bound for its block, so a text no longer than that fits
  // without reallocating.
  if (items[index] == nullptr || std::strlen(items[index]) < n) {
    char* block = static_cast<char*>(std::realloc(items[index], n + 1));
    if (block == nullptr) return;
    items[index] = block;
  }
  // memmove, because text may be a tail of the very item being replaced. Such a tail is never
  // longer than the item, so the realloc above cannot have pulled it away.
  std::memmove(items[index], text, n + 1);
}

void CStringListCore::SortSlots(SlotCompare compare) {
  if (count > 1 && compare != nullptr) std::qsort(items, size_t(count), sizeof(char*), compare);
}

int CStringListCore::Find(const char* text, StringCompare compare) const {
  // An empty text is never found, even when the list holds an empty item; Contains does find one.
  if (text == nullptr || *text == '\0') return -1;
  if (compare == nullptr) compare = ByteCompare;
  for (int i = 0; i < count; ++i) {
    if (items[i] != nullptr && compare(text, items[i]) == 0) return i;
  }
  return -1;
}

int CStringListCore::FindN(const char* text, StringCompareN compare) const {
  return FindNLen(text, text != nullptr ? int(std::strlen(text)) : 0, compare);
}

// With a strncmp-like comparison this is a prefix search: "ab" with length 2 finds "abc".
int CStringListCore::FindNLen(const char* text, int length, StringCompareN compare) const {
  if (text == nullptr || *text == '\0' || compare == nullptr || length < 0) return -1;
  for (int i = 0; i < count; ++i) {
    if (items[i] != nullptr && compare(text, items[i], size_t(length)) == 0) return i;
  }
  return -1;
}

// Finds an item made of key, separator and value, ignoring case in the key. With keyLength 4, text
// "Host" and separator '=', the item "host=x" matches and valueOut points at "x". That pointer
// leads into the list's own string, so it lasts only as long as the item is unchanged.
int CStringListCore::FindKey(int keyLength, const char* text, const char** valueOut, char separator) const {
  if (valueOut != nullptr) *valueOut = nullptr;
  if (text == nullptr || keyLength < 0) return -1;
  for (int i = 0; i < count; ++i) {
    const char* item = items[i];
    // Skips items shorter than the key, for which item[keyLength] would lie past the terminator.
    if (item == nullptr || strnlen(item, size_t(keyLength)) < size_t(keyLength)) continue;
    if (strncasecmp(item, text, size_t(keyLength)) == 0 && item[keyLength] == separator) {
      if (valueOut != nullptr) *valueOut = item + keyLength + 1;
      return i;
    }
  }
  return -1;
}

bool CStringListCore::Contains(const char* text) const {
  if (text == nullptr) return false;
  for (int i = 0; i < count; ++i) {
    if (items[i] != nullptr && std::strcmp(items[i], text) == 0) return true;
  }
  return false;
}

// Treats the list as names each followed by a value. Every slot is searched, so a value equal to
// name can match too. Null is returned for an unknown name, a name in the last slot, or a null
// item after it.
const char* CStringListCore::GetValueAfter(const char* name, StringCompare compare) const {
  int found = Find(name, compare);
  return (found >= 0 && found + 1 < count) ? items[found + 1] : nullptr;
}

int32_t* CStringListCore::ToIntArray() const {
  // At least one element is allocated, so an empty list still gives a non-null block that the
  // caller frees. Text that does not start with a number becomes 0, and "12ab" becomes 12.
  auto* values = static_cast<int32_t*>(std::calloc(size_t(std::max(count, 1)), sizeof(int32_t)));
  if (values == nullptr) return nullptr;
  for (int i = 0; i < count; ++i)
    values[i] = items[i] != nullptr ? int32_t(std::strtol(items[i], nullptr, 10)) : 0;
  return values;
}

int CStringListCore::MinLength() const {
  // -1 marks that no item has been seen, and is also the result for an empty list, where MaxLength
  // gives 0. A null item counts as length 0.
  int shortest = -1;
  for (int i = 0; i < count; ++i) {
    int n = items[i] != nullptr ? int(std::strlen(items[i])) : 0;
    if (shortest < 0 || n < shortest) shortest = n;
  }
  return shortest;
}

int CStringListCore::MaxLength() const {
  int longest = 0;
  for (int i = 0; i < count; ++i)
    longest = std::max(longest, items[i] != nullptr ? int(std::strlen(items[i])) : 0);
  return longest;
}

long CStringListCore::TotalLength() const {
  long total = 0;
  for (int i = 0; i < count; ++i) total += items[i] != nullptr ? long(std::strlen(items[i])) : 0;
  return total;
}

// Null means that name is null or not in the list, so it can be used as it is. Otherwise the
// caller owns the returned string.
char* CStringListCore::MakeUniqueName(const char* name, bool underscoreForm, bool keepExtension) const {
  if (name == nullptr || !Contains(name)) return nullptr;
  std::string stem(name);
  std::string extension;
  if (keepExtension) {
    char* found = GetUrlExtension(name);
    if (found != nullptr) extension = found;
    std::free(found);
  }
  size_t dot = stem.rfind('.');
  // The cut at the last dot happens without keepExtension too, so "a.txt" then becomes "a(0)".
  // Trailing digits and parentheses go as well: "photo(1)" is numbered anew from "photo".
  if (dot != std::string::npos) stem.erase(dot);
  while (!stem.empty() && std::strchr("()0123456789", stem.back()) != nullptr) stem.pop_back();
  // Counts up from 0 to the first free name. The list is finite, so the search ends.
  for (long n = 0;; ++n) {
    char number[32];
    std::snprintf(number, sizeof(number), underscoreForm ? "_%ld" : "(%ld)", n);
    std::string candidate = stem + number;
    if (!extension.empty()) candidate += "." + extension;
    if (!Contains(candidate.c_str())) return strdup(candidate.c_str());
  }
}

// --- CStringList ---

CStringList::CStringList(int initialCapacity) : CStringListCore(initialCapacity) {}

CStringList::CStringList(int itemCount, const char* const* texts) : CStringListCore(itemCount, texts) {}

CStringList::CStringList(int itemCount, char*** array) : CStringListCore(itemCount, array) {}

CStringList::~CStringList() = default;

char* CStringList::DetachAt(int index) { return DetachSlot(*this, index); }

char* CStringList::TakeAt(int index) { return TakeOut(index); }

int CStringList::Remove(const char* text) { return RemoveFirst(*this, text, ByteCompare); }

void CStringList::DeleteAt(int index) { DeleteItem(*this, index); }

void CStringList::RemoveList(const CStringList& other) { RemoveEach(*this, other); }

bool CStringList::AddUnique(const char* text, StringCompare compare) {
  // Null and empty texts are never found, so each call adds another one.
  if (Find(text, compare) >= 0) return false;
  AddCopy(text);
  return true;
}

bool CStringList::AddUniqueTake(char** text, StringCompare compare) {
  return AddUniqueTaken(*this, text, compare);
}

int CStringList::SetAtCopy(int index, const char* text) { return StoreCopy(*this, index, text); }

int CStringList::AddCopy(const char* text) { return StoreCopy(*this, -1, text); }

int CStringList::SetAtTake(int index, char** item) { return StoreTake(index, item); }

int CStringList::AddTake(char** item) { return SetAtTake(-1, item); }

void CStringList::ReplaceText(int index, const char* text) {
  if (index >= 0 && index < count) ReplaceInPlace(index, text);
}

void CStringList::Sort(bool caseSensitive) { SortWith(caseSensitive ? SlotBytes : SlotNoCase); }

void CStringList::SortWith(SlotCompare compare) { SortSlots(compare); }

void CStringList::AppendListTake(CStringList** other) { AppendTaken(*this, other); }

void CStringList::AppendListViaStr(const CStringList& other) { AppendList(other); }

void CStringList::AppendList(const CStringList& other) { AppendCopies(*this, other); }

void CStringList::Join(CStrBuf& out, const char* separator, bool leading, bool trailing) const {
  JoinItems(*this, out, separator, leading, trailing);
}

int CStringList::Find(const char* text, StringCompare compare) const {
  return CStringListCore::Find(text, compare);
}

void CStringList::Unique(bool caseSensitive) { SortAndDropRepeats(*this, caseSensitive); }

int CStringList::EqualsUnordered(CStringList* other) { return DiffersUnordered(*this, other); }

void CStringList::Clear() {
  // Replaces the block with a fresh zeroed one of the same capacity, or 4 slots if there was none,
  // so pointers into the old block become invalid.
  int keep = capacity;
  FreeItems();
  ResetArray(keep > 0 ? keep : 4);
}

// --- CStrList ---

CStrList::CStrList(int initialCapacity) : CStringListCore(initialCapacity) {}

CStrList::CStrList(int itemCount, const char* const* texts) : CStringListCore(itemCount, texts) {}

CStrList::CStrList(int itemCount, char*** array) : CStringListCore(itemCount, array) {}

CStrList::CStrList(CStrList** other) : CStringListCore(4) {
  if (other == nullptr || *other == nullptr) return;
  CStrList* source = *other;
  *other = nullptr;
  // The strings are copied and the source is then deleted with its own, whereas AppendListTake
  // moves them.
  AppendList(*source);
  delete source;
}

CStrList::~CStrList() = default;

char* CStrList::DetachAt(int index) { return DetachSlot(*this, index); }

char* CStrList::TakeAt(int index) { return TakeOut(index); }

int CStrList::Remove(const char* text) { return RemoveFirst(*this, text, CompareStringsMbs); }

void CStrList::DeleteAt(int index) { DeleteItem(*this, index); }

void CStrList::RemoveList(const CStrList& other) { RemoveEach(*this, other); }

// Returns the index of the text, found or newly added, where CStringList reports only whether it
// was added.
int CStrList::AddUnique(const char* text, StringCompare compare) {
  int found = Find(text, compare);
  return found >= 0 ? found : AddCopy(text);
}

bool CStrList::AddUniqueTake(char** text, StringCompare compare) {
  return AddUniqueTaken(*this, text, compare);
}

int CStrList::AddStr(const CStr& text) { return AddCopy(text.c_str()); }

int CStrList::SetAtCopy(int index, const char* text) { return StoreCopy(*this, index, text); }

int CStrList::AddCopy(const char* text) { return StoreCopy(*this, -1, text); }

int CStrList::SetAtTake(int index, char** item) { return StoreTake(index, item); }

int CStrList::AddTake(char** item) { return SetAtTake(-1, item); }

void CStrList::ReplaceText(int index, const char* text) {
  // Any allocated slot may be written, not just those in use. Writing past count extends the list:
  // with count 2 and capacity 8, index 4 makes the count 5 and slots 2 and 3 become null items.
  if (index < 0 || index >= capacity) return;
  ReplaceInPlace(index, text);
  if (index >= count) count = index + 1;
}

void CStrList::Sort(bool caseSensitive) { SortWith(caseSensitive ? SlotBytes : SlotNoCase); }

void CStrList::SortWith(SlotCompare compare) { SortSlots(compare); }

void CStrList::AppendListTake(CStrList** other) { AppendTaken(*this, other); }

void CStrList::AppendList(const CStrList& other) { AppendCopies(*this, other); }

void CStrList::Join(CStr& out, const char* separator, bool leading, bool trailing) const {
  JoinItems(*this, out, separator, leading, trailing);
}

int CStrList::Find(const char* text, StringCompare compare) const {
  return CStringListCore::Find(text, compare != nullptr ? compare : CompareStringsMbs);
}

void CStrList::Unique(bool caseSensitive) { SortAndDropRepeats(*this, caseSensitive); }

int CStrList::EqualsUnordered(CStrList* other) { return DiffersUnordered(*this, other); }

// Compares slot by slot, ignoring case, and sorts neither list, unlike EqualsUnordered.
bool CStrList::EqualsOrdered(const CStrList& other) const {
  if (other.count != count) return false;
  for (int i = 0; i < count; ++i) {
    if (!SameItem(items[i], other.items[i], false)) return false;
  }
  return true;
}

void CStrList::Clear() {
  // The block is kept for refilling, so its slots are nulled to leave no freed pointers behind.
  for (int i = 0; i < count; ++i) {
    std::free(items[i]);
    items[i] = nullptr;
  }
  count = 0;
}

// --- free functions ---

int FindInArray(int count, const char* const* values, const char* key, StringCompare compare) {
  // A null comparison finds nothing here, as there is no default. The key is passed on unchecked,
  // so compare has to accept whatever key is given.
  if (values == nullptr || compare == nullptr) return -1;
  for (int i = 0; i < count; ++i) {
    if (values[i] != nullptr && compare(values[i], key) == 0) return i;
  }
  return -1;
}

// count must be the number of entries in the array. The caller's pointer is nulled, so a second
// call does nothing.
void FreeStringArray(int count, char*** array) {
  if (array == nullptr || *array == nullptr) return;
  for (int i = 0; i < count; ++i) std::free((*array)[i]);
  std::free(*array);
  *array = nullptr;
}

}  // namespace vireloft
