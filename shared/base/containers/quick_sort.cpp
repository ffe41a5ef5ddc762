/*
 * Sorts an array of fixed-size elements in place, knowing them only as byte ranges and a caller's
 * comparison. The entry function turns away input with nothing to sort and gives the rest to a
 * Sorter, which holds the element size, context, comparison and swap mode for the run. Each pass
 * picks a pivot, partitions around it, recurses into the lower part and loops on the upper one.
 * Small ranges, and ranges the partition left untouched, end in insertion sort.
 */
#include "shared/base/containers/quick_sort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vireloft {

namespace {

// How two elements are exchanged: one 32-bit word, runs of words, or bytes.
enum class SwapMode { kWord, kWords, kBytes };

void SwapBytes(char* a, char* b, size_t n, SwapMode mode) {
  if (mode != SwapMode::kBytes) {
    for (size_t i = 0; i < n; i += 4) {
      uint32_t x, y;
      std::memcpy(&x, a + i, 4);
      std::memcpy(&y, b + i, 4);
      std::memcpy(a + i, &y, 4);
      std::memcpy(b + i, &x, 4);
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) std::swap(a[i], b[i]);
}

class Sorter {
 public:
  Sorter(size_t size, void* context, ContextCompare compare)
      : size_(size), context_(context), compare_(compare) {}

  void Sort(char* a, size_t n) {
    for (;;) {
      // Word moves need a 4-byte aligned start and a size divisible by 4: aligned 8-byte elements
      // use kWords, 6-byte ones kBytes. Sub-ranges start a whole number of elements further on, so
      // a recursive call computes the same mode again.
      mode_ = (reinterpret_cast<uintptr_t>(a) % 4 != 0 || size_ % 4 != 0) ? SwapMode::kBytes
              : size_ == 4                                                ? SwapMode::kWord
                                                                          : SwapMode::kWords;
      if (n < 7) {
        InsertionSort(a, n);
        return;
      }
      char* pm = a + (n / 2) * size_;
      if (n > 7) {
        char* pl = a;
        char* pn = a + (n - 1) * size_;
        if (n > 40) {
          // Nine samples spread over the range: with n = 41, d spans 5 elements and the medians
          // come from indexes 0, 5, 10, then 15, 20, 25, then 30, 35, 40.
          size_t d = (n / 8) * size_;
          pl = Median(pl, pl + d, pl + 2 * d);
          pm = Median(pm - d, pm, pm + d);
          pn = Median(pn - 2 * d, pn - d, pn);
        }
        pm = Median(pl, pm, pn);
      }
      Swap(a, pm);

      // a holds the pivot; [a+size, pa) and (pd, end) gather equal keys.
      char* pa = a + size_;
      char* pb = pa;
      char* pc = a + (n - 1) * size_;
      char* pd = pc;
      bool swapped = false;
      for (;;) {
        int r;
        // The bound is tested before Compare, so the scans stay inside the range and r is read
        // only once it is set.
        while (pb <= pc && (r = Compare(pb, a)) <= 0) {
          if (r == 0) {
            swapped = true;
            Swap(pa, pb);
            pa += size_;
          }
          pb += size_;
        }
        while (pb <= pc && (r = Compare(pc, a)) >= 0) {
          if (r == 0) {
            swapped = true;
            Swap(pc, pd);
            pd -= size_;
          }
          pc -= size_;
        }
        if (pb > pc) break;
        Swap(pb, pc);
        swapped = true;
        pb += size_;
        pc -= size_;
      }
      if (!swapped) {  // already partitioned: finish by insertion
        InsertionSort(a, n);
        return;
      }

      char* pn = a + n * size_;
      // Swapping just the shorter of the equal block and the smaller keys brings the equal ones to
      // the middle, since order inside either block does not matter yet.
      size_t r = std::min<size_t>(pa - a, pb - pa);
      VecSwap(a, pb - r, r);
      r = std::min<size_t>(pd - pc, pn - pd - size_);
      VecSwap(pb, pn - r, r);
      // pb - pa is the byte length of the smaller keys; a part of one element or none needs no
      // sorting.
      if ((r = pb - pa) > size_) Sort(a, r / size_);
      if ((r = pd - pc) <= size_) return;
      // the upper part by iteration, to bound the stack depth
      a = pn - r;
      n = r / size_;
    }
  }

 private:
  int Compare(const char* x, const char* y) const { return compare_(context_, x, y); }

  void Swap(char* x, char* y) const {
    if (mode_ == SwapMode::kWord) {
      uint32_t t, u;
      std::memcpy(&t, x, 4);
      std::memcpy(&u, y, 4);
      std::memcpy(x, &u, 4);
      std::memcpy(y, &t, 4);
    } else {
      SwapBytes(x, y, size_, mode_);
    }
  }

  void VecSwap(char* x, char* y, size_t n) const {
    if (n > 0) SwapBytes(x, y, n, mode_);
  }

  char* Median(char* x, char* y, char* z) const {
    return Compare(x, y) < 0 ? (Compare(y, z) < 0 ? y : (Compare(x, z) < 0 ? z : x))
                             : (Compare(y, z) > 0 ? y : (Compare(x, z) < 0 ? x : z));
  }

  void InsertionSort(char* a, size_t n) const {
    for (char* pm = a + size_; pm < a + n * size_; pm += size_) {
      for (char* pl = pm; pl > a && Compare(pl - size_, pl) > 0; pl -= size_) Swap(pl, pl - size_);
    }
  }

  size_t size_;
  void* context_;
  ContextCompare compare_;
  SwapMode mode_ = SwapMode::kBytes;
};

}  // namespace

void QuickSortWithContext(void* base, size_t count, size_t size, void* context, ContextCompare compare) {
  if (base == nullptr || count < 2 || size == 0 || compare == nullptr) return;
  Sorter(size, context, compare).Sort(static_cast<char*>(base), count);
}

}  // namespace vireloft
