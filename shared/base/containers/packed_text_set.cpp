/*
 * Sorts and deduplicates texts, packs them into one block and answers membership by binary search.
 */
#include "shared/base/containers/packed_text_set.h"

#include <algorithm>

namespace vireloft {

CPackedTextSet::CPackedTextSet(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  size_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  block_.reserve(bytes);
  ends_.reserve(texts.size());
  for (const std::string& text : texts) {
    block_ += text;
    ends_.push_back(block_.size());
  }
}

std::string_view CPackedTextSet::At(size_t index) const {
  // For "ab" and "c" the ends are 2 and 3, so text 1 is the byte at offset 2.
  const size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(block_).substr(begin, ends_[index] - begin);
}

bool CPackedTextSet::Contains(std::string_view text) const {
  size_t low = 0;
  size_t high = ends_.size();
  // Texts before low sort below text; those from high on do not.
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (At(middle) < text)
      low = middle + 1;
    else
      high = middle;
  }
  return low < ends_.size() && At(low) == text;
}

}  // namespace vireloft
