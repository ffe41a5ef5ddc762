#include "shared/base/xml/xml_arena.h"

#include <algorithm>
#include <cstdint>

namespace vireloft {

void* CXmlArena::Allocate(size_t size, size_t align) {
  auto at = reinterpret_cast<uintptr_t>(next_);
  uintptr_t aligned = (at + (align - 1)) & ~uintptr_t(align - 1);
  if (next_ == nullptr || aligned + size > reinterpret_cast<uintptr_t>(end_)) {
    size_t blockSize = std::max(nextBlock_, size + align);
    nextBlock_ = std::min(nextBlock_ * 2, kMaxGrowth);
    Block block{std::unique_ptr<char, Free>(static_cast<char*>(std::malloc(blockSize))), blockSize};
    if (block.bytes == nullptr) return nullptr;
    next_ = block.bytes.get();
    end_ = next_ + blockSize;
    held_ += blockSize;
    blocks_.push_back(std::move(block));
    at = reinterpret_cast<uintptr_t>(next_);
    aligned = (at + (align - 1)) & ~uintptr_t(align - 1);
  }
  next_ = reinterpret_cast<char*>(aligned + size);
  return reinterpret_cast<void*>(aligned);
}

void CXmlArena::Reset(size_t firstBlock) {
  nextBlock_ = std::max(firstBlock, kMinBlock);
  if (blocks_.empty()) return;
  auto largest = std::max_element(blocks_.begin(), blocks_.end(),
                                  [](const Block& a, const Block& b) { return a.size < b.size; });
  Block kept = std::move(*largest);
  blocks_.clear();
  if (kept.size < nextBlock_) {
    next_ = end_ = nullptr;
    held_ = 0;
    return;
  }
  next_ = kept.bytes.get();
  end_ = next_ + kept.size;
  held_ = kept.size;
  blocks_.push_back(std::move(kept));
}

}  // namespace vireloft
