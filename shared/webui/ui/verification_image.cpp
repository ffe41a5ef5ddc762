/*
 * Draws a verification code on a bordered white canvas with a grey grid of random density, one
 * letter per column at a random offset. The caller's buffer is touched only once encoding has
 * succeeded. Every random choice goes through Next, so the order of those calls decides the
 * picture a given source produces.
 */
#include "shared/webui/ui/verification_image.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "shared/base/draw/colour.h"
#include "shared/base/draw/image_canvas.h"
#include "shared/base/draw/image_file.h"
#include "shared/base/text/hashes.h"

namespace vireloft {

namespace {

constexpr int kWhite = 255;
constexpr int kBorderGrey = 0xD0;

CColour Grey(int level) { return CColour::FromRgb(level, level, level); }

// 208 to 239: the grid's greys.
int GridGrey(int draw) { return ((draw % 32) - 48) & 0xFF; }

}  // namespace

int SecureRandomNumber() { return static_cast<int>(SecureRandom32() & 0x7FFFFFFF); }

CVerificationImage::CVerificationImage() : random_(SecureRandomNumber) {}

CVerificationImage::CVerificationImage(RandomSource random) : random_(std::move(random)) {
  // Calling an empty std::function throws, so random_ must hold a callable at all times.
  if (!random_) random_ = SecureRandomNumber;
}

CVerificationImage::~CVerificationImage() = default;

void CVerificationImage::SetRandomSource(RandomSource random) {
  random_ = random ? std::move(random) : RandomSource(SecureRandomNumber);
}

// Folds negative numbers from a replaced source, so the remainders in Draw stay in range. Adding
// one before negating keeps the smallest int from overflowing: -5 gives 4.
int CVerificationImage::Next() {
  int value = random_();
  return value < 0 ? -(value + 1) : value;
}

int CVerificationImage::Draw(int codeLength, const char* code, int width, int height, CStrBuf& out) {
  if (width < kMinWidth || width > kMaxWidth || height < kMinHeight || height > kMaxHeight) return -1;
  // strnlen reads at most codeLength bytes, so the code needs no terminator; null passes only with
  // length zero, which draws the bare grid.
  if (codeLength < 0 ||
      (codeLength > 0 && (code == nullptr || strnlen(code, codeLength) < size_t(codeLength))))
    return -1;
  CImageCanvas canvas;
  if (canvas.Create(width, height) != 0) return -1;

  canvas.SetPen(Grey(kWhite), 0);
  canvas.FillRectangle(0, 0, width, height);
  int verticalCount = 20 + Next() % 10;
  canvas.SetPen(Grey(kBorderGrey), 0);
  canvas.Rectangle(0, 0, width - 1, height - 1);
  for (int k = 0; k < verticalCount; ++k) {
    canvas.SetPen(Grey(GridGrey(Next())), 0);
    int x = (k * (width - 1)) / verticalCount;
    canvas.MoveTo(x, 0);
    canvas.LineTo(x, height - 1);
  }
  int horizontalCount = Next() % 2 + 5;
  for (int k = 0; k < horizontalCount; ++k) {
    canvas.SetPen(Grey(GridGrey(Next())), 0);
    int y = (k * (height - 1)) / horizontalCount;
    canvas.MoveTo(0, y);
    canvas.LineTo(width - 1, y);
  }
  for (int i = 0; i < codeLength; ++i) {
    canvas.SetPen(Grey(Next() % 192), 0);
    int jitter = Next() % 14;
    // Width 120 and four letters give columns 25 wide, so letter 1 starts at 25 + 8 plus a jitter
    // of 0 to 13: 33 to 46.
    int x = static_cast<int>(jitter + static_cast<double>(i) * (width - 20) / codeLength + 15 - 7);
    int y = Next() % (height - 14) + 2;
    char letter[2] = {code[i], '\0'};
    canvas.DrawText(x, y, letter);
  }
  // SaveToMemory replaces its buffer's text, and the caller's bytes must stay.
  CStrBuf encoded;
  int result = canvas.SaveToMemory(kImagePng, encoded);
  if (result == 0) out.Append(encoded);
  return result;
}

}  // namespace vireloft
