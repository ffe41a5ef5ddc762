#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace vireloft {

// A bump allocator for the nodes, names and texts of one parsed document:
// blocks are taken from the heap as needed and all released together by
// Reset or the destructor; single allocations are never freed. Each thread
// keeps one released block of up to kMaxSpare bytes for its next document,
// so that one small document after another takes nothing from the heap.
// One thread at a time (the document's owner).
class CXmlArena {
 public:
  static constexpr size_t kMaxSpare = 1 << 20;

  CXmlArena() = default;
  ~CXmlArena();
  CXmlArena(const CXmlArena&) = delete;
  CXmlArena& operator=(const CXmlArena&) = delete;

  // size bytes aligned to align (a power of two, at most alignof(max_align_t));
  // null when the heap is exhausted.
  void* Allocate(size_t size, size_t align) {
    auto at = reinterpret_cast<uintptr_t>(next_);
    uintptr_t aligned = (at + (align - 1)) & ~uintptr_t(align - 1);
    if (next_ == nullptr || aligned + size > reinterpret_cast<uintptr_t>(end_))
      return AllocateInNewBlock(size, align);
    next_ = reinterpret_cast<char*>(aligned + size);
    return reinterpret_cast<void*>(aligned);
  }
  // Grows the last allocation, block of size bytes, to newSize bytes where
  // it stands; false when block is not the last one or its block is full.
  bool Extend(void* block, size_t size, size_t newSize) {
    char* at = static_cast<char*>(block);
    if (at + size != next_ || newSize > size_t(end_ - at)) return false;
    next_ = at + newSize;
    return true;
  }
  // Releases every block but the largest, which is kept for the next
  // document; the next block taken is at least firstBlock bytes.
  void Reset(size_t firstBlock);
  // Bytes taken from the heap.
  size_t HeldBytes() const { return held_; }

 private:
  static constexpr size_t kMinBlock = 16 << 10;
  static constexpr size_t kMaxGrowth = 4 << 20;  // largest block taken for small allocations

  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  struct Block {
    std::unique_ptr<char, Free> bytes;
    size_t size = 0;
  };
  // A block of at least size bytes: the thread's spare one when it is
  // large enough, else a new one.
  static Block TakeBlock(size_t size);
  // Keeps block as the thread's spare when it fits and beats the one kept.
  static void GiveBack(Block block);
  void* AllocateInNewBlock(size_t size, size_t align);

  std::vector<Block> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t nextBlock_ = kMinBlock;
  size_t held_ = 0;
};

}  // namespace vireloft
