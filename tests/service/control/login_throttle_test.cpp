#include "shared/service/control/login_throttle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vireloft {
namespace {

TEST(LoginThrottle, TenFailuresHoldTheAddressUntilTheWindowPasses) {
  CLoginThrottle throttle;
  const int64_t start = 1000000;
  for (int i = 0; i < CLoginThrottle::kMaxFailures - 1; ++i) throttle.AddFailure("10.0.0.1", start + i);
  EXPECT_EQ(throttle.RetryAfter("10.0.0.1", start + 20), 0);
  throttle.AddFailure("10.0.0.1", start + 20);
  EXPECT_EQ(throttle.RetryAfter("10.0.0.1", start + 20), CLoginThrottle::kWindowSeconds - 20);
  EXPECT_EQ(throttle.RetryAfter("10.0.0.2", start + 20), 0);
  EXPECT_TRUE(throttle.TakeWarning("10.0.0.1"));
  EXPECT_FALSE(throttle.TakeWarning("10.0.0.1"));
  EXPECT_EQ(throttle.RetryAfter("10.0.0.1", start + CLoginThrottle::kWindowSeconds), 0);
  // A new window starts with a new count and a new warning.
  throttle.AddFailure("10.0.0.1", start + CLoginThrottle::kWindowSeconds);
  EXPECT_EQ(throttle.RetryAfter("10.0.0.1", start + CLoginThrottle::kWindowSeconds), 0);
  for (int i = 0; i < CLoginThrottle::kMaxFailures; ++i)
    throttle.AddFailure("10.0.0.1", start + CLoginThrottle::kWindowSeconds + 1);
  EXPECT_TRUE(throttle.TakeWarning("10.0.0.1"));
}

std::string AddressOf(int i) {
  return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

TEST(LoginThrottle, KeysAreCapped) {
  CLoginThrottle throttle;
  for (int i = 0; i < CLoginThrottle::kMaxKeys + 500; ++i)
    throttle.AddFailure(AddressOf(i).c_str(), 1000 + i / 16);
  EXPECT_EQ(throttle.KeyCount(), CLoginThrottle::kMaxKeys);
  // Ended windows make room.
  throttle.AddFailure("192.0.2.1", 1000 + CLoginThrottle::kWindowSeconds + 30);
  EXPECT_LT(throttle.KeyCount(), CLoginThrottle::kMaxKeys);
}

// A held-back address used to be dropped as the oldest once 4,096 other
// addresses had made one wrong guess each, and could guess again at once.
TEST(LoginThrottle, AHeldBackAddressOutlastsAFullTableAndNewAddressesShareOneGroup) {
  CLoginThrottle throttle;
  const int64_t start = 5000;
  for (int i = 0; i < CLoginThrottle::kMaxFailures; ++i) throttle.AddFailure("192.0.2.1", start);
  ASSERT_EQ(throttle.RetryAfter("192.0.2.1", start), CLoginThrottle::kWindowSeconds);
  for (int i = 0; i < 2 * CLoginThrottle::kMaxKeys; ++i) throttle.AddFailure(AddressOf(i).c_str(), start + 1);
  EXPECT_EQ(throttle.KeyCount(), CLoginThrottle::kMaxKeys);
  EXPECT_EQ(throttle.RetryAfter("192.0.2.1", start + 2), CLoginThrottle::kWindowSeconds - 2);
  // The addresses past the table counted as one: far more than the limit,
  // so a new address is held back with them, while those with an entry of
  // their own keep their own count.
  EXPECT_GT(throttle.RetryAfter("198.51.100.7", start + 2), 0);
  EXPECT_TRUE(throttle.TakeWarning("198.51.100.7"));
  EXPECT_FALSE(throttle.TakeWarning("198.51.100.8"));
  EXPECT_EQ(throttle.RetryAfter(AddressOf(0).c_str(), start + 2), 0);
  // Once the windows have passed, every address has its own entry again.
  const int64_t later = start + 1 + CLoginThrottle::kWindowSeconds;
  EXPECT_EQ(throttle.RetryAfter("198.51.100.7", later), 0);
  EXPECT_EQ(throttle.RetryAfter("192.0.2.1", later), 0);
  throttle.AddFailure("198.51.100.7", later);
  EXPECT_EQ(throttle.KeyCount(), 1);
}

}  // namespace
}  // namespace vireloft
