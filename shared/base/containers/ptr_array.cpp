#include "shared/base/containers/ptr_array.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vireloft {

namespace {

constexpr int kInitialSlots = 2;
constexpr int kMaxGrowthStep = 2048;
// The largest slot count we ask for: keeps byte sizes and index + 1 in range.
constexpr int64_t kMaxSlots = INT32_MAX / 16;

// Slots needed to store at index; -1 when the request is out of range.
int64_t NeededSlots(int index, int count, int capacity) {
  if (index < -1) return -1;
  int64_t needed = index < capacity ? int64_t(count) + 1 : int64_t(index) + 1;
  return needed > kMaxSlots ? -1 : needed;
}

// The slot a store at index (-1: the end) uses once room is made: the count
// rises past it and the slots skipped over are emptied.
template <typename T>
int ClaimSlot(T* items, int& count, int index) {
  if (index == -1 || index == count) return count++;
  if (index < count) return index;
  for (int i = count; i < index; ++i) items[i] = T{};
  count = index + 1;
  return index;
}

}  // namespace

CPtrArrayBase::CPtrArrayBase() {
  items = static_cast<void**>(std::calloc(kInitialSlots, sizeof(void*)));
  if (items != nullptr) capacity = kInitialSlots;
}

CPtrArrayBase::~CPtrArrayBase() { std::free(items); }

int CPtrArrayBase::InsertAt(int index, void* element) {
  int64_t needed = NeededSlots(index, count, capacity);
  if (needed < 0) return -1;
  if (needed > int64_t(capacity) - 4) {
    int64_t grown = std::max<int64_t>(needed, int64_t(capacity) + std::min(capacity, kMaxGrowthStep) + 8);
    grown = std::min(grown, std::max(needed, kMaxSlots));
    auto* block = static_cast<void**>(std::realloc(items, size_t(grown) * sizeof(void*)));
    // On failure the old block, its capacity and the count stay as they were.
    if (block == nullptr) return -1;
    items = block;
    capacity = int(grown);
  }
  if (count >= capacity || needed > capacity) return -1;
  int slot = ClaimSlot(items, count, index);
  items[slot] = element;
  sorted = 0;
  return slot;
}

void* CPtrArrayBase::GetAt(int index) const { return (index >= 0 && index < count) ? items[index] : nullptr; }

void* CPtrArrayBase::RemoveAt(int index) {
  if (index < 0 || index >= count) return nullptr;
  void* element = items[index];
  std::memmove(items + index, items + index + 1, size_t(count - index - 1) * sizeof(void*));
  --count;
  items[count] = nullptr;
  return element;
}

void CPtrArrayBase::Clear() {
  if (count > 0) std::memset(items, 0, size_t(count) * sizeof(void*));
  count = 0;
}

void CPtrArrayBase::ShrinkToFit() {
  const int slots = std::max(count, 1);
  if (items == nullptr || capacity <= slots) return;
  // A new block rather than a realloc, which would cut the old one where
  // it grew: the kept block comes from the calling thread's heap.
  auto* block = static_cast<void**>(std::malloc(size_t(slots) * sizeof(void*)));
  if (block == nullptr) return;
  std::memcpy(block, items, size_t(count) * sizeof(void*));
  if (count == 0) block[0] = nullptr;
  std::free(items);
  items = block;
  capacity = slots;
}

void CPtrArrayBase::Swap(CPtrArrayBase& other) {
  std::swap(capacity, other.capacity);
  std::swap(count, other.count);
  std::swap(items, other.items);
  std::swap(sorted, other.sorted);
}

int CPtrArrayBase::Sort(void* context) {
  if (sorted == 1) return 0;
  if (count > 1) {
    if (comparator != nullptr) {
      std::qsort(items, size_t(count), sizeof(void*), comparator);
    } else if (contextComparator != nullptr) {
      QuickSortWithContext(items, size_t(count), sizeof(void*), context, contextComparator);
    }
  }
  sorted = 1;
  return 0;
}

template <typename V>
CValueArray<V>::CValueArray(int initialCapacity) {
  if (initialCapacity > 0 && initialCapacity <= kMaxSlots) {
    items = static_cast<V*>(std::calloc(size_t(initialCapacity), sizeof(V)));
    if (items != nullptr) capacity = initialCapacity;
  }
}

template <typename V>
CValueArray<V>::~CValueArray() {
  std::free(items);
}

template <typename V>
void CValueArray<V>::Clear() {
  for (int i = 0; i < count; ++i) items[i] = V{};
  count = 0;
}

template <typename V>
V* CValueArray<V>::Store(int index, const V& value) {
  int64_t needed = NeededSlots(index, count, capacity);
  if (needed < 0) return nullptr;
  if (needed > int64_t(capacity) - 4) {
    int64_t grown = std::max<int64_t>(needed, int64_t(capacity) + std::min(capacity, kMaxGrowthStep));
    grown = std::min(grown, std::max(needed, kMaxSlots));
    auto* block = static_cast<V*>(std::realloc(items, size_t(grown) * sizeof(V)));
    if (block == nullptr) return nullptr;
    for (int64_t i = capacity; i < grown; ++i) block[i] = V{};
    items = block;
    capacity = int(grown);
  }
  if (count >= capacity || needed > capacity) return nullptr;
  int slot = ClaimSlot(items, count, index);
  items[slot] = value;
  sorted = 0;
  return &items[slot];
}

template class CValueArray<int32_t>;
template class CValueArray<SIntPair>;

}  // namespace vireloft
