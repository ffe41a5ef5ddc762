#pragma once

#include <functional>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Draws the picture of a verification code on a grey grid and encodes it as
// PNG. The random draws come from a source that tests may replace; by default
// the kernel's generator. Holds no state between calls; one thread at a time.
class CVerificationImage {
 public:
  // A source of non-negative random numbers, called in the drawing's order.
  using RandomSource = std::function<int()>;

  // Sizes outside these bounds are refused: the character rows need H - 14
  // to be positive, the columns W - 20.
  static constexpr int kMinWidth = 21;
  static constexpr int kMaxWidth = 1024;
  static constexpr int kMinHeight = 15;
  static constexpr int kMaxHeight = 1024;

  CVerificationImage();
  explicit CVerificationImage(RandomSource random);
  CVerificationImage(const CVerificationImage&) = delete;
  CVerificationImage& operator=(const CVerificationImage&) = delete;
  virtual ~CVerificationImage();

  // Replaces the random source; an empty one restores the default.
  void SetRandomSource(RandomSource random);

  // Draws the first codeLength bytes of code into a new width x height image
  // and appends its PNG bytes to out. 0 on success; negative (nothing
  // appended) for a size outside the bounds, a negative length, a code
  // shorter than the length, or a canvas or encoding failure.
  int Draw(int codeLength, const char* code, int width, int height, CStrBuf& out);

 private:
  int Next();

  RandomSource random_;
};

// A non-negative number below 2^31 from the kernel's generator.
int SecureRandomNumber();

}  // namespace vireloft
