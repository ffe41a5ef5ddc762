#pragma once

#include <cstdint>

namespace vireloft {

// A seen time: seconds of the wall clock, kept in 32 bits, which hold them
// from 1970 into 2106 (a page's cache keeps two for every story it
// published, and every story kept between cycles one). An earlier time is
// kept as 0, a later one as the last second they hold. Read and assigned
// as an int64_t.
class CSeenTime {
 public:
  CSeenTime() = default;
  CSeenTime(int64_t seconds)
      : seconds_(seconds <= 0                     ? 0
                 : seconds >= int64_t(UINT32_MAX) ? UINT32_MAX
                                                  : uint32_t(seconds)) {}
  operator int64_t() const { return seconds_; }

 private:
  uint32_t seconds_ = 0;
};

}  // namespace vireloft
