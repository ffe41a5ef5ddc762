#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vireloft {

// A set of texts made once and then only asked: the texts sorted and kept
// end to end in one block, with one offset each. A text costs its bytes and
// one offset, where a std::set<std::string> spends a tree node on it and,
// for a long text, a second heap block. A value type with no lock of its
// own; its owner guards it.
class CPackedTextSet {
 public:
  CPackedTextSet() = default;
  // The distinct texts of texts.
  explicit CPackedTextSet(std::vector<std::string> texts);

  bool Contains(std::string_view text) const;
  size_t Size() const { return ends_.size(); }

 private:
  std::string_view At(size_t index) const;

  std::string block_;         // the sorted texts, end to end
  std::vector<size_t> ends_;  // where text i ends in block_
};

}  // namespace vireloft
