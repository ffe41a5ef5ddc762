/*
 * Tests a growable array of pointers, two arrays of plain values and a quick sort that passes a
 * context to its comparator. The array tests check the growth steps, the zeroed slots beyond the
 * count, and the flag that lets Sort skip work until the next store. Ownership is the other theme:
 * DeleteAll destroys the elements, while Clear, overwriting and removal leave them to the caller.
 * The sort tests compare with std::sort over several element sizes, alignments and key ranges.
 */
#include "shared/base/containers/ptr_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "shared/base/containers/quick_sort.h"

namespace vireloft {
namespace {

// Shared by the tests that count destructions. Each of them sets it to 0 first, because the
// Counted objects of earlier tests have raised it.
int g_destroyed = 0;

struct Counted {
  explicit Counted(int v) : value(v) {}
  ~Counted() { ++g_destroyed; }
  int value;
};

// Index 0 would fit in the two initial slots, yet the array grows, since an insert has to leave
// spare slots: 2 * 2 + 8 = 12.
TEST(PtrArrayTest, FirstAppendGrowsToTwelveSlots) {
  CPtrArray<Counted> array;
  EXPECT_EQ(array.capacity, 2);
  Counted a(1);
  EXPECT_EQ(array.InsertAt(-1, &a), 0);
  EXPECT_EQ(array.capacity, 12);
  EXPECT_EQ(array.count, 1);
}

TEST(PtrArrayTest, GrowthKeepsFourFreeSlotsAndCapsTheStep) {
  CPtrArray<void> array;
  std::vector<int> capacities;
  int dummy = 0;
  for (int i = 0; i < 6000; ++i) {
    int before = array.capacity;
    ASSERT_EQ(array.InsertAt(-1, &dummy), i);
    // Only changes are recorded, so the list shows each growth step once, whatever the index that
    // caused it.
    if (array.capacity != before) capacities.push_back(array.capacity);
  }
  // 2 -> 12 -> 32 -> 72 -> ... doubling plus 8, then steps of 2048 + 8
  std::vector<int> expected = {12, 32, 72, 152, 312, 632, 1272, 2552, 4608, 6664};
  EXPECT_EQ(capacities, expected);
}

TEST(PtrArrayTest, ShrinkToFitKeepsTheElementsAndGrowsAgain) {
  struct Case {
    int count;
    int capacity;  // after the shrink
  };
  // A count of 0 still keeps one slot. The larger counts end with no free slot, so the append that
  // follows the shrink has to grow the array again.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{14, 14}, Case{12, 12}, Case{300, 300}}) {
    SCOPED_TRACE(c.count);
    CPtrArray<int> array;
    // One value more than the count gives the later append its own address. The vector is not
    // resized, so the stored pointers stay valid.
    std::vector<int> values(size_t(c.count) + 1);
    for (int i = 0; i < c.count; ++i) ASSERT_EQ(array.InsertAt(-1, &values[size_t(i)]), i);
    if (c.count == 0) {
      array.ShrinkToFit();
    } else {
      // Kept as the array is, free slots given back.
      array.sorted = 1;
      array.ShrinkToFit();
      EXPECT_EQ(array.sorted, 1);
    }
    EXPECT_EQ(array.capacity, c.capacity);
    ASSERT_EQ(array.count, c.count);
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(array.GetAt(i), &values[size_t(i)]);
    // Appending to a full array must move the old elements intact, which the loop below checks by
    // address.
    EXPECT_EQ(array.InsertAt(-1, &values[size_t(c.count)]), c.count);
    EXPECT_GT(array.capacity, c.count);
    for (int i = 0; i <= c.count; ++i) EXPECT_EQ(array.GetAt(i), &values[size_t(i)]);
  }
}

TEST(PtrArrayTest, SwapExchangesElementsAndKeepsComparators) {
  int values[20] = {};
  CPtrArray<int> many;
  CPtrArray<int> few;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(many.InsertAt(-1, &values[i]), i);
  ASSERT_EQ(few.InsertAt(-1, &values[0]), 0);
  // Set by hand after the inserts, because a store clears the flag. It then shows that the flag
  // travels with the elements.
  many.sorted = 1;
  // The comparator receives the addresses of two slots, not the elements, hence the cast to a
  // pointer to a pointer.
  auto byAddress = [](const void* a, const void* b) {
    const int* x = *static_cast<int* const*>(a);
    const int* y = *static_cast<int* const*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  };
  few.comparator = byAddress;
  const int manyCapacity = many.capacity;
  const int fewCapacity = few.capacity;
  // Elements, count, capacity and sorted flag change sides, while each array keeps its own
  // comparator.
  few.Swap(many);
  EXPECT_EQ(few.count, 20);
  EXPECT_EQ(few.capacity, manyCapacity);
  EXPECT_EQ(few.sorted, 1);
  EXPECT_EQ(many.count, 1);
  EXPECT_EQ(many.capacity, fewCapacity);
  EXPECT_EQ(many.sorted, 0);
  // The plus sign turns the lambda into a plain function pointer, which can be compared with the
  // stored one.
  EXPECT_EQ(few.comparator, +byAddress);
  EXPECT_EQ(many.comparator, nullptr);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(few.GetAt(i), &values[i]);
  EXPECT_EQ(many.GetAt(0), &values[0]);
  // Each keeps working with the storage it took.
  EXPECT_EQ(many.InsertAt(-1, &values[1]), 1);
  EXPECT_EQ(few.InsertAt(-1, &values[1]), 20);
}

TEST(PtrArrayTest, InsertPastCountFillsGapWithNulls) {
  CPtrArray<Counted> array;
  // The elements live on the stack, so the array must not destroy them on its own, neither on
  // overwriting nor when it goes out of scope.
  Counted a(1), b(2);
  EXPECT_EQ(array.InsertAt(5, &a), 5);
  EXPECT_EQ(array.count, 6);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(array.GetAt(i), nullptr);
  EXPECT_EQ(array.GetAt(5), &a);
  // below the count: overwrite, count unchanged, old element not destroyed
  g_destroyed = 0;
  EXPECT_EQ(array.InsertAt(5, &b), 5);
  EXPECT_EQ(array.count, 6);
  EXPECT_EQ(array.GetAt(5), &b);
  EXPECT_EQ(g_destroyed, 0);
}

TEST(PtrArrayTest, OutOfRangeIndexesChangeNothing) {
  CPtrArray<Counted> array;
  Counted a(1);
  array.InsertAt(-1, &a);
  // Index 1 equals the count, the first index that is out of range. Capacity 12 has a slot there,
  // so the check must use the count.
  EXPECT_EQ(array.GetAt(1), nullptr);
  EXPECT_EQ(array.GetAt(-1), nullptr);
  EXPECT_EQ(array.RemoveAt(1), nullptr);
  EXPECT_EQ(array.RemoveAt(-1), nullptr);
  EXPECT_EQ(array.count, 1);
  // negative indexes other than -1 and indexes too large to allocate fail
  EXPECT_EQ(array.InsertAt(-2, &a), -1);
  EXPECT_EQ(array.InsertAt(INT32_MAX, &a), -1);
  EXPECT_EQ(array.count, 1);
  EXPECT_EQ(array.capacity, 12);
}

TEST(PtrArrayTest, RemoveAtShiftsAndKeepsSortedFlag) {
  CPtrArray<Counted> array;
  Counted a(1), b(2), c(3);
  array.InsertAt(-1, &a);
  array.InsertAt(-1, &b);
  array.InsertAt(-1, &c);
  // There is no comparator, so this leaves the order alone and just sets the flag. Removing an
  // element cannot disturb an existing order, so the flag may stay set.
  array.Sort();
  EXPECT_EQ(array.sorted, 1);
  EXPECT_EQ(array.RemoveAt(0), &a);
  EXPECT_EQ(array.sorted, 1);
  EXPECT_EQ(array.count, 2);
  EXPECT_EQ(array.GetAt(0), &b);
  // TakeAt closes the gap as RemoveAt does, so the count drops from 2 to 1.
  EXPECT_EQ(array.TakeAt(1), &c);
  EXPECT_EQ(array.count, 1);
}

// Orders by value, given the addresses of two slots. It reads through both pointers without a null
// check, so an array sorted with it must hold no null. The difference of two comparisons gives -1,
// 0 or 1 and cannot overflow as a subtraction could.
int CompareCounted(const void* x, const void* y) {
  int a = (*static_cast<Counted* const*>(x))->value;
  int b = (*static_cast<Counted* const*>(y))->value;
  return (a > b) - (a < b);
}

// Reverses CompareCounted by negating it, which works since the result is -1, 0 or 1. The context
// points to an int that counts the calls, which proves that Sort hands its argument through.
int CompareCountedDescending(void* context, const void* x, const void* y) {
  ++*static_cast<int*>(context);
  return -CompareCounted(x, y);
}

TEST(PtrArrayTest, SortUsesComparatorThenContextComparator) {
  CPtrArray<Counted> array;
  Counted a(2), b(3), c(1);
  array.InsertAt(-1, &a);
  array.InsertAt(-1, &b);
  array.InsertAt(-1, &c);
  // neither comparator: nothing moves, but the array counts as sorted
  array.Sort();
  EXPECT_EQ(array.GetAt(0), &a);
  array.comparator = CompareCounted;
  array.Sort();
  EXPECT_EQ(array.GetAt(0), &a);  // still skipped until the next store
  // Storing a null clears the sorted flag. The null has to go again before Sort, as CompareCounted
  // would read through it, and RemoveAt leaves the flag cleared.
  array.InsertAt(-1, nullptr);
  array.RemoveAt(3);
  array.Sort();
  // Ascending values 1, 2, 3 give the order c, a, b.
  EXPECT_EQ(array.GetAt(0), &c);
  EXPECT_EQ(array.GetAt(2), &b);

  // With the plain comparator unset, Sort turns to the one that takes a context.
  array.comparator = nullptr;
  array.contextComparator = CompareCountedDescending;
  array.InsertAt(0, &c);  // a store clears the flag
  int calls = 0;
  array.Sort(&calls);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(array.GetAt(0), &b);
  EXPECT_EQ(array.GetAt(2), &c);
}

TEST(PtrArrayTest, ClearKeepsElementsDeleteAllDestroysThem) {
  CPtrArray<Counted> array;
  array.InsertAt(-1, new Counted(1));
  // Storing at index 3 leaves nulls at 1 and 2. DeleteAll must pass over them, so exactly two
  // destructions are counted.
  array.InsertAt(3, new Counted(2));
  g_destroyed = 0;
  array.DeleteAll();
  EXPECT_EQ(g_destroyed, 2);
  EXPECT_EQ(array.count, 0);

  Counted kept(3);
  array.InsertAt(-1, &kept);
  array.Clear();
  EXPECT_EQ(array.count, 0);
  // Reads a slot beyond the count: Clear has to null the slots as well as reset the count.
  EXPECT_EQ(array.items[0], nullptr);
  EXPECT_EQ(g_destroyed, 2);
}

TEST(PtrArrayTest, OwnedInsertKeepsTheElementOrDestroysIt) {
  CPtrArray<Counted> array;
  g_destroyed = 0;
  // This overload takes ownership. On success the array holds the raw pointer and nothing is
  // destroyed until DeleteAll.
  EXPECT_EQ(array.InsertAt(-1, std::make_unique<Counted>(1)), 0);
  EXPECT_EQ(array.GetAt(0)->value, 1);
  EXPECT_EQ(g_destroyed, 0);
  // A negative index other than -1 stores nothing: the element must not leak.
  EXPECT_EQ(array.InsertAt(-2, std::make_unique<Counted>(2)), -1);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(array.count, 1);
  array.DeleteAll();
  EXPECT_EQ(g_destroyed, 2);
}

// The expected capacities fit one doubling per append whenever index + 4 reaches the capacity.
// Starting from 4, index 0 gives 8, indexes 1 to 3 change nothing, and index 4 gives 16. Starting
// from 0, the first append gives 1.
TEST(ValueArrayTest, IntArrayGrowsWithoutPaddingAndZeroFills) {
  struct Case {
    int initial;
    std::vector<int> capacities;  // after each of six appends
  };
  const Case cases[] = {
      {0, {1, 2, 4, 8, 16, 16}},
      {4, {8, 8, 8, 8, 16, 16}},
  };
  for (const Case& c : cases) {
    CIntArray array(c.initial);
    std::vector<int> seen;
    for (int i = 0; i < 6; ++i) {
      int32_t* slot = array.InsertAt(-1, i * 10);
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(*slot, i * 10);
      seen.push_back(array.capacity);
    }
    EXPECT_EQ(seen, c.capacities) << "initial " << c.initial;
    // Looks at the slots between count and capacity, which growth must have zeroed.
    for (int i = array.count; i < array.capacity; ++i) EXPECT_EQ(array.items[i], 0);
  }
}

TEST(ValueArrayTest, PairArraySetAtPastCountZeroesGap) {
  CPairArray pairs(2);
  // Index 3 lies beyond the initial capacity of 2, so this grows the array and also zeroes the
  // skipped pairs 0 to 2.
  SIntPair* p = pairs.SetAt(3, 7, 8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->first, 7);
  EXPECT_EQ(p->second, 8);
  EXPECT_EQ(pairs.count, 4);
  EXPECT_EQ(pairs.GetAt(1).first, 0);
  EXPECT_EQ(pairs.GetAt(1).second, 0);
  EXPECT_EQ(pairs.SetAt(-3, 1, 1), nullptr);
  pairs.Clear();
  EXPECT_EQ(pairs.count, 0);
  // Clear keeps the storage, so the old slot can still be read and must be zero.
  EXPECT_EQ(pairs.items[3].first, 0);
}

// --- the sort ---

struct SortStats {
  int calls = 0;
};

// Orders by key through the context form of the comparator and counts each call in SortStats.
template <typename T>
int CompareKeys(void* context, const void* a, const void* b) {
  ++static_cast<SortStats*>(context)->calls;
  T x, y;  // elements may sit at unaligned addresses
  std::memcpy(&x, a, sizeof(T));
  std::memcpy(&y, b, sizeof(T));
  return (x.key > y.key) - (x.key < y.key);
}

struct Int4 {
  int32_t key;
};

// Three bytes with an alignment of one: such elements cannot be moved as whole 4-byte words.
struct Odd3 {
  unsigned char key;
  unsigned char pad[2];
};

// The tag carries the original index, so a lost or doubled element shows even among equal keys.
struct Wide12 {
  int32_t key;
  int32_t tag;
  int32_t other;
};

// Sorted keys must equal std::sort's, and the elements must be a permutation
// of the input (no element lost or duplicated by the swaps).
template <typename T>
void CheckAgainstStdSort(std::mt19937& rng, size_t n, int keyRange, size_t offset) {
  // The extra byte keeps the buffer non-empty for n = 0, and the offset can push the elements off
  // their natural alignment.
  std::vector<unsigned char> raw(n * sizeof(T) + offset + 1);
  T* data = reinterpret_cast<T*>(raw.data() + offset);
  std::vector<std::pair<long, long>> expected;
  for (size_t i = 0; i < n; ++i) {
    T value{};
    value.key = static_cast<decltype(value.key)>(rng() % keyRange);
    std::memcpy(reinterpret_cast<unsigned char*>(data) + i * sizeof(T), &value, sizeof(T));
    if constexpr (sizeof(T) > 4) {
      // tag each element so that a lost or doubled element shows
      if constexpr (std::is_same_v<T, Wide12>) value.tag = int32_t(i);
      std::memcpy(reinterpret_cast<unsigned char*>(data) + i * sizeof(T), &value, sizeof(T));
    }
  }
  // An empty vector may return null from data(), which memcpy must not be given even for zero
  // bytes.
  if (n == 0) return;
  std::vector<T> copy(n);
  // std::sort needs properly aligned elements, so it works on this copy while the tested sort
  // works on the raw bytes.
  std::memcpy(copy.data(), data, n * sizeof(T));
  SortStats stats;
  QuickSortWithContext(data, n, sizeof(T), &stats, CompareKeys<T>);
  std::sort(copy.begin(), copy.end(), [](const T& a, const T& b) { return a.key < b.key; });
  std::vector<T> sorted(n);
  std::memcpy(sorted.data(), data, n * sizeof(T));
  // Just the keys are compared, because elements with equal keys may come out in different orders
  // from the two sorts.
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i].key, copy[i].key) << "n=" << n << " i=" << i;
  if constexpr (std::is_same_v<T, Wide12>) {
    std::vector<int32_t> tags;
    for (const T& t : sorted) tags.push_back(t.tag);
    std::sort(tags.begin(), tags.end());
    // Once sorted, the tags must read 0 to n - 1 without a gap or a repeat.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(tags[i], int32_t(i));
  }
}

TEST(QuickSortTest, AgreesWithStdSortOnRandomArrays) {
  std::mt19937 rng(12345);
  // The lengths 6, 7 and 8 lie around the point from which a pivot is chosen.
  const size_t sizes[] = {0, 1, 2, 6, 7, 8, 40, 41, 100, 1000, 5000};
  for (size_t n : sizes) {
    for (int keyRange : {2, 10, 1000000}) {
      CheckAgainstStdSort<Int4>(rng, n, keyRange, 0);
      CheckAgainstStdSort<Int4>(rng, n, keyRange, 1);  // unaligned base: byte swaps
      // The key is one byte wide, so the range is capped at 256, which gives keys 0 to 255.
      CheckAgainstStdSort<Odd3>(rng, n, std::min(keyRange, 256), 0);
      CheckAgainstStdSort<Wide12>(rng, n, keyRange, 0);
    }
  }
}

// Inputs that can push a quick sort into lopsided partitions: already ordered, reversed from n
// down to 1, and all keys equal.
TEST(QuickSortTest, HandlesSortedReversedAndConstantInput) {
  for (size_t n : {7u, 41u, 1000u}) {
    std::vector<Int4> ascending(n), descending(n), constant(n);
    for (size_t i = 0; i < n; ++i) {
      ascending[i].key = int32_t(i);
      descending[i].key = int32_t(n - i);
      constant[i].key = 5;
    }
    for (auto* v : {&ascending, &descending, &constant}) {
      SortStats stats;
      QuickSortWithContext(v->data(), n, sizeof(Int4), &stats, CompareKeys<Int4>);
      EXPECT_TRUE(std::is_sorted(v->begin(), v->end(), [](Int4 a, Int4 b) { return a.key < b.key; }));
    }
  }
}

TEST(QuickSortTest, SmallArraysUseInsertionSortOnly) {
  // below 7 elements no pivot is chosen: insertion sort on sorted input
  // costs exactly n - 1 comparisons
  std::vector<Int4> v(6);
  for (int i = 0; i < 6; ++i) v[i].key = i;
  SortStats stats;
  QuickSortWithContext(v.data(), v.size(), sizeof(Int4), &stats, CompareKeys<Int4>);
  EXPECT_EQ(stats.calls, 5);
}

}  // namespace
}  // namespace vireloft
