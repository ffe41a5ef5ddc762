/*
 * Pins the product name exactly, but asks of the version only that it is not empty.
 */
#include "shared/base/version.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vireloft {
namespace {

TEST(Version, NamesTheProduct) {
  EXPECT_STREQ(kProductName, "Vireloft");
  EXPECT_GT(std::strlen(kProductVersion), 0u);
}

}  // namespace
}  // namespace vireloft
