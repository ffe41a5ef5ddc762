#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "shared/base/containers/quick_sort.h"

namespace vireloft {

// The framework's growable array of pointers. It does not own its elements:
// only DeleteAll destroys them, and owners that use the array as a container
// call it before they let the array go. Storing at an index past the count
// fills the gap with nulls. Growth keeps at least four free slots, roughly
// doubling the capacity (plus 8) up to steps of 2048 + 8 slots.
// Not thread-safe: the owner serialises access.
class CPtrArrayBase {
 public:
  // qsort form over two slot pointers.
  using Comparator = int (*)(const void* slotA, const void* slotB);
  // Sort form with the context given to Sort first.
  using ContextComparator = ContextCompare;

  // Fields in their documented order.
  int capacity = 0;
  int count = 0;
  void** items = nullptr;
  int sorted = 0;
  Comparator comparator = nullptr;
  ContextComparator contextComparator = nullptr;

  CPtrArrayBase();
  CPtrArrayBase(const CPtrArrayBase&) = delete;
  CPtrArrayBase& operator=(const CPtrArrayBase&) = delete;
  virtual ~CPtrArrayBase();

  // Stores element at index (-1 appends); returns the slot used, -1 when
  // the storage cannot grow or the index is not -1 and negative.
  int InsertAt(int index, void* element);
  // The element at index; null out of range.
  void* GetAt(int index) const;
  // Takes the element out, moving the later ones down; null out of range.
  void* RemoveAt(int index);
  // Forgets every element without destroying any.
  void Clear();
  // Gives back the free slots (keeping one while empty), for an array that
  // is kept long once filled: the elements move into a new block of their
  // size, made by the calling thread. The next store grows it again.
  // Nothing changes when the storage cannot be made smaller.
  void ShrinkToFit();
  // Exchanges the elements and storage with other's (count, capacity and
  // sorted state go with them; the comparators stay).
  void Swap(CPtrArrayBase& other);
  // Sorts by comparator, else by contextComparator with context; a sorted
  // array is left alone until the next store. Returns 0.
  int Sort(void* context = nullptr);
};

// The typed form in which owners hold the array.
template <typename T>
class CPtrArray : public CPtrArrayBase {
 public:
  int InsertAt(int index, T* element) { return CPtrArrayBase::InsertAt(index, element); }
  // Stores an element whose owner is the array from now on (until DeleteAll
  // or a RemoveAt); when it cannot be stored it is destroyed and -1 returned.
  int InsertAt(int index, std::unique_ptr<T> element) {
    int slot = CPtrArrayBase::InsertAt(index, element.get());
    if (slot >= 0) element.release();
    return slot;
  }
  T* GetAt(int index) const { return static_cast<T*>(CPtrArrayBase::GetAt(index)); }
  T* RemoveAt(int index) { return static_cast<T*>(CPtrArrayBase::RemoveAt(index)); }
  T* TakeAt(int index) { return RemoveAt(index); }

  // Destroys every element below the count and empties the array.
  void DeleteAll() requires(!std::is_void_v<T>) {
    for (int i = 0; i < count; ++i) {
      delete static_cast<T*>(items[i]);
      items[i] = nullptr;
    }
    count = 0;
  }
};

// The value flavours of the same shape: slots hold values, the block grows
// without the "+ 8" and new slots are zero-filled. Stores return a pointer
// to the stored slot (valid until the next store), null on failure.
template <typename V>
class CValueArray {
 public:
  int capacity = 0;
  int count = 0;
  V* items = nullptr;
  int sorted = 0;
  int (*comparator)(const void*, const void*) = nullptr;
  ContextCompare contextComparator = nullptr;

  explicit CValueArray(int initialCapacity);
  CValueArray(const CValueArray&) = delete;
  CValueArray& operator=(const CValueArray&) = delete;
  virtual ~CValueArray();

  // The value at index; a zero value out of range.
  V GetAt(int index) const { return (index >= 0 && index < count) ? items[index] : V{}; }
  void Clear();

 protected:
  V* Store(int index, const V& value);
};

// 32-bit values.
class CIntArray : public CValueArray<int32_t> {
 public:
  explicit CIntArray(int initialCapacity) : CValueArray(initialCapacity) {}
  int32_t* InsertAt(int index, int32_t value) { return Store(index, value); }
};

struct SIntPair {
  int32_t first = 0;
  int32_t second = 0;
};

// Pairs of 32-bit values.
class CPairArray : public CValueArray<SIntPair> {
 public:
  explicit CPairArray(int initialCapacity) : CValueArray(initialCapacity) {}
  SIntPair* SetAt(int index, int32_t first, int32_t second) { return Store(index, SIntPair{first, second}); }
};

extern template class CValueArray<int32_t>;
extern template class CValueArray<SIntPair>;

}  // namespace vireloft
