#pragma once

#include <algorithm>
#include <cstring>

namespace vireloft {

// In-place edits shared by the two byte-string classes, which keep the same
// fields (data, length) but are separate types by design.

// Keeps min(length - position, count) bytes from position (a negative
// position counts as 0); a position past the end or no buffer changes
// nothing. Returns the new length.
template <class ByteString>
int KeepMidOf(ByteString& s, int position, int count) {
  if (s.data == nullptr || position > s.length) return s.length;
  if (position < 0) position = 0;
  if (count < 0) count = 0;
  int keep = std::min(s.length - position, count);
  if (position > 0 && keep > 0) std::memmove(s.data, s.data + position, size_t(keep));
  s.length = keep;
  s.data[s.length] = '\0';
  return s.length;
}

}  // namespace vireloft
