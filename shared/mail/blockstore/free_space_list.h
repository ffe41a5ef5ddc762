#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vireloft {

// One run of free blocks; 16 bytes on disk (count, reserved 0, first block).
struct CExtent {
  uint32_t count = 0;
  uint32_t reserved = 0;
  uint64_t first = 0;
};

// A growable array of extents with a sorted flag: appends clear it, Sort by
// first block sets it. Capacity starts at 2 and grows by itself (at most
// 2048) when fewer than 4 free slots would remain.
class CExtentArray {
 public:
  CExtentArray() { items_.reserve(2); }

  void Append(const CExtent& extent);
  void RemoveAt(size_t index);
  void Sort();
  void Clear();
  size_t Count() const { return items_.size(); }
  size_t Capacity() const { return items_.capacity(); }
  bool Sorted() const { return sorted_; }
  CExtent& operator[](size_t index) { return items_[index]; }
  const CExtent& operator[](size_t index) const { return items_[index]; }

 private:
  std::vector<CExtent> items_;
  bool sorted_ = false;
};

// The free block runs of one store, kept in "<folder>/<name>free.dat". No
// store of this system enables it. Save replaces the file whole (temporary
// file, sync, rename). Owned by one store, which serialises all calls.
class CFreeSpaceList {
 public:
  static constexpr uint32_t kDefaultMergeLimit = 268435455;
  // Allocations between two merges of adjacent extents.
  static constexpr uint32_t kMergeInterval = 4096;
  // The most extents a free.dat may claim; a larger count is cut to what
  // the file holds.
  static constexpr uint32_t kMaxExtents = 1u << 24;

  CFreeSpaceList() = default;
  CFreeSpaceList(const CFreeSpaceList&) = delete;
  CFreeSpaceList& operator=(const CFreeSpaceList&) = delete;

  // True when every counted record was read; a missing file is created
  // empty (mode 0600).
  bool Load(const char* folder, const char* name);
  // Writes the list when dirty; false (still dirty) when it could not.
  bool Save();
  bool Allocate(uint64_t& first, uint32_t& count);
  void Release(uint64_t first, uint32_t count);
  bool IsFree(uint64_t first) const;
  void SetMergeLimit(uint32_t blocks) { mergeLimit_ = blocks; }

  bool Dirty() const { return dirty_; }
  const CExtentArray& Extents() const { return extents_; }
  uint32_t LargestSize() const { return largest_; }
  const std::string& Path() const { return path_; }

 private:
  void Merge();

  bool dirty_ = false;
  std::string path_;
  uint32_t largest_ = 0;
  uint32_t allocations_ = 0;
  uint32_t mergeLimit_ = kDefaultMergeLimit;
  CExtentArray extents_;
};

}  // namespace vireloft
