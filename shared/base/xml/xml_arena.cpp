/*
 * Supplies and recycles the memory blocks behind the arena's allocations. Blocks come from
 * TakeBlock and leave through GiveBack, which keeps at most one per thread for the next document.
 * The spare is thread-local and so needs no lock.
 */
#include "shared/base/xml/xml_arena.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vireloft {

namespace {

// The block a thread keeps between documents; freed when the thread ends.
struct SpareBlock {
  char* bytes = nullptr;
  size_t size = 0;
  ~SpareBlock() { std::free(bytes); }
};
thread_local SpareBlock t_spare;

}  // namespace

CXmlArena::~CXmlArena() {
  for (Block& block : blocks_) GiveBack(std::move(block));
}

CXmlArena::Block CXmlArena::TakeBlock(size_t size) {
  if (t_spare.bytes != nullptr && t_spare.size >= size) {
    // The exchange empties the spare, so the block has a single owner.
    Block block{std::unique_ptr<char, Free>(std::exchange(t_spare.bytes, nullptr)), t_spare.size};
    t_spare.size = 0;
    return block;
  }
  return Block{std::unique_ptr<char, Free>(static_cast<char*>(std::malloc(size))), size};
}

void CXmlArena::GiveBack(Block block) {
  // A block turned down here is freed as the parameter goes out of scope.
  if (block.bytes == nullptr || block.size > kMaxSpare || block.size <= t_spare.size) return;
  std::free(t_spare.bytes);
  t_spare.size = block.size;
  t_spare.bytes = block.bytes.release();
}

void* CXmlArena::AllocateInNewBlock(size_t size, size_t align) {
  // Adding align leaves room for the padding wherever the block starts.
  size_t blockSize = std::max(nextBlock_, size + align);
  nextBlock_ = std::min(nextBlock_ * 2, kMaxGrowth);
  Block block = TakeBlock(blockSize);
  if (block.bytes == nullptr) return nullptr;
  next_ = block.bytes.get();
  end_ = next_ + block.size;
  held_ += block.size;
  blocks_.push_back(std::move(block));
  auto at = reinterpret_cast<uintptr_t>(next_);
  // Rounds up: with align 8, 0x1003 becomes 0x1008.
  uintptr_t aligned = (at + (align - 1)) & ~uintptr_t(align - 1);
  next_ = reinterpret_cast<char*>(aligned + size);
  return reinterpret_cast<void*>(aligned);
}

void CXmlArena::Reset(size_t firstBlock) {
  nextBlock_ = std::max(firstBlock, kMinBlock);
  next_ = end_ = nullptr;
  held_ = 0;
  if (blocks_.empty()) return;
  auto largest = std::max_element(blocks_.begin(), blocks_.end(),
                                  [](const Block& a, const Block& b) { return a.size < b.size; });
  // Moving it out leaves a null entry, which GiveBack skips in the loop below.
  Block kept = std::move(*largest);
  for (Block& block : blocks_) GiveBack(std::move(block));
  blocks_.clear();
  if (kept.size < nextBlock_) {
    GiveBack(std::move(kept));
    return;
  }
  next_ = kept.bytes.get();
  end_ = next_ + kept.size;
  held_ = kept.size;
  blocks_.push_back(std::move(kept));
}

}  // namespace vireloft
