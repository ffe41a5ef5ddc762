/*
 * Checks CVerificationImage::Draw through its result, the bytes it appends and the count of random
 * numbers it asks for. On success Draw returns 0 and adds a PNG behind whatever the buffer held;
 * on refusal it returns -1 and leaves the buffer as it was. Tests that need a fixed answer or a
 * count pass in a CountingSource, which reports back through a pointer to a local counter.
 */
#include "shared/webui/ui/verification_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vireloft::testing {
namespace {

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// Counts the draws and answers a fixed number.
struct CountingSource {
  // Points at the test's own local, so the count is right whichever copy of the functor is called;
  // the local must outlive the image.
  int* calls;
  int value;
  int operator()() const {
    ++*calls;
    return value;
  }
};

TEST(WebUiVerificationImage, AppendsThePngAfterWhatOutHeld) {
  CVerificationImage image;
  CStrBuf out("head:");
  ASSERT_EQ(image.Draw(6, "Ab3xYz", 120, 32, out), 0);
  ASSERT_GT(out.length, 5 + 8);
  EXPECT_EQ(std::string(out.data, 5), "head:");
  EXPECT_EQ(std::memcmp(out.data + 5, kPngSignature, 8), 0);
}

TEST(WebUiVerificationImage, RefusesSizesOutsideTheLimitsAndAppendsNothing) {
  struct Case {
    int width;
    int height;
    int result;
  };
  // The rows sit on both sides of each limit: width passes from 21 to 1024, height from 15 to
  // 1024.
  const Case cases[] = {
      {120, 14, -1},  {120, 15, 0},    {20, 32, -1}, {21, 32, 0},    {1024, 1024, 0},
      {1025, 32, -1}, {120, 1025, -1}, {0, 0, -1},   {-120, 32, -1}, {120, -32, -1},
  };
  for (const Case& c : cases) {
    int calls = 0;
    CVerificationImage image(CountingSource{&calls, 5});
    CStrBuf out("kept");
    EXPECT_EQ(image.Draw(3, "abc", c.width, c.height, out), c.result) << c.width << "x" << c.height;
    if (c.result != 0) {
      EXPECT_STREQ(out.c_str(), "kept") << c.width << "x" << c.height;
      EXPECT_EQ(calls, 0) << c.width << "x" << c.height;
    }
  }
}

TEST(WebUiVerificationImage, RefusesACodeShorterThanItsLength) {
  CVerificationImage image;
  CStrBuf out;
  // Six characters are claimed but the terminator comes after three, so Draw has to notice the end
  // instead of reading past it.
  EXPECT_EQ(image.Draw(6, "abc", 120, 32, out), -1);
  EXPECT_EQ(image.Draw(1, nullptr, 120, 32, out), -1);
  EXPECT_EQ(image.Draw(-1, "abc", 120, 32, out), -1);
  EXPECT_EQ(out.length, 0);
  EXPECT_EQ(image.Draw(0, nullptr, 120, 32, out), 0);
  EXPECT_GT(out.length, 0);
}

TEST(WebUiVerificationImage, DrawsOncePerGridLineAndThreeTimesPerCharacter) {
  // A source answering 0 gives 20 vertical and 5 horizontal lines.
  for (int length : {0, 1, 6}) {
    int calls = 0;
    CVerificationImage image(CountingSource{&calls, 0});
    CStrBuf out;
    ASSERT_EQ(image.Draw(length, "abcdef", 120, 32, out), 0);
    // One draw picks each line count, then each line takes one and each character three: length 6
    // gives 1 + 20 + 1 + 5 + 18 = 45.
    EXPECT_EQ(calls, 1 + 20 + 1 + 5 + 3 * length) << length;
  }
  // 9 gives 29 vertical and 6 horizontal lines.
  int calls = 0;
  CVerificationImage image(CountingSource{&calls, 9});
  CStrBuf out;
  ASSERT_EQ(image.Draw(2, "ab", 120, 32, out), 0);
  EXPECT_EQ(calls, 1 + 29 + 1 + 6 + 3 * 2);
}

TEST(WebUiVerificationImage, NegativeDrawsStayInRange) {
  // A source may answer the full int range; the picture is still drawn.
  int calls = 0;
  // The lowest int, written as a subtraction because 2147483648 does not fit an int. Negating it
  // would overflow, so a plain sign flip cannot bring it into range.
  CVerificationImage image(CountingSource{&calls, -2147483647 - 1});
  CStrBuf out;
  EXPECT_EQ(image.Draw(6, "abcdef", 120, 32, out), 0);
}

TEST(WebUiVerificationImage, KernelNumbersAreNonNegative) {
  for (int i = 0; i < 64; ++i) EXPECT_GE(SecureRandomNumber(), 0);
}

}  // namespace
}  // namespace vireloft::testing
