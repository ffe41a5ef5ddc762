#pragma once

#include <cstddef>
#include <cstdint>

namespace vireloft {

class CStrBuf;
class CStr;

// Comparison of a looked-up text with an item: 0 when they match.
using StringCompare = int (*)(const char* text, const char* item);
// The counted form: compare (text, item, length).
using StringCompareN = int (*)(const char* text, const char* item, size_t length);
// qsort form over two item slots (const char* const*).
using SlotCompare = int (*)(const void* slotA, const void* slotB);

// Storage and algorithms shared by the two list classes: a heap array of
// capacity slots holding owned heap C strings (a slot may hold null; slots at
// and above the count hold null). Items handed in by pointer-to-pointer
// ("Take") become the list's and the caller's pointer is nulled.
class CStringListCore {
 public:
  int32_t count = 0;
  int32_t capacity = 0;
  char** items = nullptr;

  CStringListCore(const CStringListCore&) = delete;
  CStringListCore& operator=(const CStringListCore&) = delete;

  const char* GetAt(int index) const { return (index >= 0 && index < count) ? items[index] : nullptr; }

  // Index of the first non-null item with compare(text, item) == 0; -1 when
  // none or when text is null or empty.
  int Find(const char* text, StringCompare compare) const;
  int FindWith(const char* text, StringCompare compare) const { return Find(text, compare); }
  int FindN(const char* text, StringCompareN compare) const;
  int FindNLen(const char* text, int length, StringCompareN compare) const;
  // Index of the first item whose first keyLength bytes equal text's ignoring
  // ASCII case and are followed by separator; *valueOut points behind it.
  int FindKey(int keyLength, const char* text, const char** valueOut, char separator) const;
  bool Contains(const char* text) const;
  // For lists of alternating names and values: the item after the first one
  // matching name; null when it is the last or absent.
  const char* GetValueAfter(const char* name, StringCompare compare) const;
  // malloc'ed array of count decimal values (0 for null items); the caller frees it.
  int32_t* ToIntArray() const;
  // Frees every item and the array: count and capacity 0.
  void FreeItems();
  void AttachArray(int newCount, int newCapacity, char*** array);
  int MinLength() const;
  int MaxLength() const;
  long TotalLength() const;
  // A malloc'ed variant of name not yet in the list ("name(0).ext" or
  // "name_0.ext"), or null when name itself is not in the list.
  char* MakeUniqueName(const char* name, bool underscoreForm, bool keepExtension) const;

 protected:
  explicit CStringListCore(int initialCapacity);
  // Copies of texts; the texts of a malloc'ed array (the array freed, *array nulled).
  CStringListCore(int itemCount, const char* const* texts);
  CStringListCore(int itemCount, char*** array);
  ~CStringListCore();

  // Stores *item at index (-1 appends), growing as needed; nulls *item.
  // Returns the index, or -1 (the item freed) when the index is invalid.
  int StoreTake(int index, char** item);
  char* TakeOut(int index);
  void ReplaceInPlace(int index, const char* text);
  void ResetArray(int newCapacity);
  void SortSlots(SlotCompare compare);
};

// The list of owned strings over CStrBuf, with byte comparisons.
// Not thread-safe.
class CStringList : public CStringListCore {
 public:
  explicit CStringList(int initialCapacity = 4);
  CStringList(int itemCount, const char* const* texts);
  // Takes the texts of a malloc'ed array of malloc'ed strings, frees the
  // array and nulls *array.
  CStringList(int itemCount, char*** array);
  virtual ~CStringList();

  // The item at index (below the count) with null left in its slot.
  virtual char* DetachAt(int index);
  // Takes the item out (not freed), moving later ones down; null out of range.
  virtual char* TakeAt(int index);
  // Deletes the first item equal to text; 1 when one was found.
  virtual int Remove(const char* text);
  virtual void DeleteAt(int index);
  virtual void RemoveList(const CStringList& other);
  virtual bool AddUnique(const char* text, StringCompare compare);
  virtual bool AddUniqueTake(char** text, StringCompare compare);
  virtual int SetAtCopy(int index, const char* text);
  virtual int AddCopy(const char* text);
  virtual int SetAtTake(int index, char** item);
  virtual int AddTake(char** item);
  // Overwrites the item in place (null frees it and leaves null).
  virtual void ReplaceText(int index, const char* text);
  virtual int PutAt(int index, char** item) { return SetAtTake(index, item); }
  // Byte order, or ASCII case-insensitive order; null items first.
  virtual void Sort(bool caseSensitive);
  virtual void SortWith(SlotCompare compare);
  virtual void EmptyHook() {}
  // Moves every item of *other here, destroys it and nulls the pointer.
  virtual void AppendListTake(CStringList** other);
  virtual void AppendListViaStr(const CStringList& other);
  virtual void AppendList(const CStringList& other);
  virtual void Join(CStrBuf& out, const char* separator, bool leading, bool trailing) const;

  int Find(const char* text, StringCompare compare = nullptr) const;
  // Sort, then drop each item equal to its predecessor.
  void Unique(bool caseSensitive);
  // 1 when other is null, of another count, or holds other items ignoring
  // case and order (both lists are sorted in place); 0 when equal.
  int EqualsUnordered(CStringList* other);
  // Frees every item and starts a fresh zeroed array.
  void Clear();
};

// The twin list over CStr; comparisons are those of the multibyte code page.
class CStrList : public CStringListCore {
 public:
  explicit CStrList(int initialCapacity = 4);
  CStrList(int itemCount, const char* const* texts);
  CStrList(int itemCount, char*** array);
  // Copies the items of *other, destroys it and nulls the pointer.
  explicit CStrList(CStrList** other);
  virtual ~CStrList();

  virtual char* DetachAt(int index);
  virtual char* TakeAt(int index);
  virtual int Remove(const char* text);
  virtual void DeleteAt(int index);
  virtual void RemoveList(const CStrList& other);
  // Index of the matching item, else the index AddCopy gave.
  virtual int AddUnique(const char* text, StringCompare compare);
  virtual bool AddUniqueTake(char** text, StringCompare compare);
  virtual int AddStr(const CStr& text);
  virtual int SetAtCopy(int index, const char* text);
  virtual int AddCopy(const char* text);
  virtual int SetAtTake(int index, char** item);
  virtual int AddTake(char** item);
  // Any index below the capacity; the count rises to index + 1 when needed.
  virtual void ReplaceText(int index, const char* text);
  virtual int PutAt(int index, char** item) { return SetAtTake(index, item); }
  virtual void Sort(bool caseSensitive);
  virtual void SortWith(SlotCompare compare);
  virtual void EmptyHook() {}
  virtual void AppendListTake(CStrList** other);
  virtual void AppendList(const CStrList& other);
  virtual void Join(CStr& out, const char* separator, bool leading, bool trailing) const;

  int Find(const char* text, StringCompare compare = nullptr) const;
  void Unique(bool caseSensitive);
  int EqualsUnordered(CStrList* other);
  // True when both lists hold the same items in the same order, ignoring case.
  bool EqualsOrdered(const CStrList& other) const;
  // Frees every item; the capacity stays.
  void Clear();
};

// Index of the first value with compare(value, key) == 0, else -1.
int FindInArray(int count, const char* const* values, const char* key, StringCompare compare);
// Frees each non-null text and the array; nulls *array.
void FreeStringArray(int count, char*** array);

}  // namespace vireloft
