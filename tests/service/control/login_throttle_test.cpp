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

TEST(LoginThrottle, KeysAreCapped) {
  CLoginThrottle throttle;
  for (int i = 0; i < CLoginThrottle::kMaxKeys + 500; ++i)
    throttle.AddFailure(("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                         std::to_string(i % 256))
                            .c_str(),
                        1000 + i);
  EXPECT_EQ(throttle.KeyCount(), CLoginThrottle::kMaxKeys);
}

}  // namespace
}  // namespace vireloft
