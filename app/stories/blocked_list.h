#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <vector>

namespace vireloft {

// Pointers in position order, kept in blocks of at most kMaxBlock, so that
// an insertion anywhere moves at most one block's pointers: a list of n
// filled at the front costs n times a block, not n squared. Positions are
// found by walking the block sizes. The list does not own what it points to.
template <class T>
class CBlockedList {
 public:
  // A block that reaches kMaxBlock is split into two halves.
  static constexpr size_t kMaxBlock = 512;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T* At(size_t position) const {
    assert(position < size_);
    const auto [block, offset] = Locate(position);
    return blocks_[block][offset];
  }
  T* Back() const { return blocks_.back().back(); }

  // Inserts item before position (size() appends).
  void Insert(size_t position, T* item) {
    assert(position <= size_);
    if (blocks_.empty()) blocks_.emplace_back();
    auto [block, offset] =
        position == size_ ? Place{blocks_.size() - 1, blocks_.back().size()} : Locate(position);
    std::vector<T*>& into = blocks_[block];
    into.insert(into.begin() + std::ptrdiff_t(offset), item);
    ++size_;
    if (into.size() >= kMaxBlock) {
      const auto half = into.begin() + std::ptrdiff_t(into.size() / 2);
      std::vector<T*> second(half, into.end());
      into.erase(half, into.end());
      blocks_.insert(blocks_.begin() + std::ptrdiff_t(block) + 1, std::move(second));
    }
  }

  T* PopBack() {
    assert(size_ > 0);
    T* last = blocks_.back().back();
    blocks_.back().pop_back();
    if (blocks_.back().empty()) blocks_.pop_back();
    --size_;
    return last;
  }

  // The first position whose item fails test, where test holds for a
  // prefix of the list and fails for the rest (std::partition_point).
  template <class Test>
  size_t PartitionPoint(Test test) const {
    // The first block whose last item fails holds the point.
    const auto block = std::partition_point(blocks_.begin(), blocks_.end(),
                                            [&](const std::vector<T*>& b) { return test(b.back()); });
    size_t before = 0;
    for (auto b = blocks_.begin(); b != block; ++b) before += b->size();
    if (block == blocks_.end()) return before;
    return before + size_t(std::partition_point(block->begin(), block->end(), test) - block->begin());
  }

  template <class Visit>
  void ForEach(Visit visit) const {
    for (const std::vector<T*>& block : blocks_)
      for (T* item : block) visit(item);
  }

  // Every item in order, and the list made again from such a vector.
  std::vector<T*> Flat() const {
    std::vector<T*> all;
    all.reserve(size_);
    ForEach([&all](T* item) { all.push_back(item); });
    return all;
  }
  void Assign(const std::vector<T*>& all) {
    Release();
    for (size_t at = 0; at < all.size(); at += kMaxBlock / 2) {
      const size_t end = std::min(all.size(), at + kMaxBlock / 2);
      blocks_.emplace_back(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(end));
    }
    size_ = all.size();
  }

  // Empties the list and gives its memory back.
  void Release() {
    std::vector<std::vector<T*>>().swap(blocks_);
    size_ = 0;
  }

 private:
  struct Place {
    size_t block, offset;
  };
  // The block and offset of an existing position.
  Place Locate(size_t position) const {
    size_t block = 0;
    while (position >= blocks_[block].size()) position -= blocks_[block++].size();
    return {block, position};
  }

  // No block is empty.
  std::vector<std::vector<T*>> blocks_;
  size_t size_ = 0;
};

}  // namespace vireloft
