/*
 * Checks that random bytes fill a whole buffer and differ from one call to the next.
 */
#include "shared/platform/random/random_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>

namespace vireloft::platform {
namespace {

TEST(RandomBytes, FillsTheWholeBufferWithDifferingBytes) {
  uint8_t buffer[4096] = {};
  ASSERT_TRUE(RandomBytes(buffer, sizeof(buffer)));
  std::set<uint8_t> seen(buffer, buffer + sizeof(buffer));
  EXPECT_GT(seen.size(), 200u);  // all 256 values are almost certain in 4 KiB
  uint8_t again[4096] = {};
  ASSERT_TRUE(RandomBytes(again, sizeof(again)));
  EXPECT_NE(0, std::memcmp(buffer, again, sizeof(buffer)));
  // Asking for no bytes succeeds even without a buffer, so callers need no special case for empty
  // output.
  EXPECT_TRUE(RandomBytes(nullptr, 0));
}

}  // namespace
}  // namespace vireloft::platform
