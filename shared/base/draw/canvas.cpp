#include "shared/base/draw/canvas.h"

#include <cmath>
#include <cstdlib>

namespace vireloft {

void RadialPoint(int cx, int cy, double distance, int angle, int* x, int* y) {
  if (angle < 0) {
    angle = 359 - ((359 - angle) % 360);
  } else if (angle >= 360) {
    angle %= 360;
  }
  double theta = angle * 3.1415926535 / 180.0;
  *x = static_cast<int>(cx + distance * std::sin(theta));
  *y = static_cast<int>(cy - distance * std::cos(theta));
}

namespace {

using Wide = __int128;

struct Conic {
  Wide a, b, c, d, e, f;

  Wide ValueAt(Wide x, Wide y) const { return a * x * x + b * x * y + c * y * y + d * x + e * y + f; }
};

int Sign(Wide v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }
Wide Abs(Wide v) { return v < 0 ? -v : v; }

}  // namespace

void DrawConic(long long a, long long b, long long c, long long d, long long e, long long f, int startX,
               int startY, int endX, int endY, ConicPlotFn plot, void* context) {
  if (startX == endX && startY == endY) return;
  Conic conic{a, b, c, d, e, f};
  long long x = startX;
  long long y = startY;
  plot(startX, startY, context);
  // A closed conic through both points is never longer than this many steps;
  // the bound only guards against points that are not on the curve.
  long long reach = std::llabs(static_cast<long long>(startX)) + std::llabs(static_cast<long long>(startY)) +
                    std::llabs(static_cast<long long>(endX)) + std::llabs(static_cast<long long>(endY));
  long long steps = 8 * (reach + 1);
  while (steps-- > 0) {
    if (std::llabs(x - endX) <= 1 && std::llabs(y - endY) <= 1) {
      plot(endX, endY, context);
      return;
    }
    Wide gx = 2 * conic.a * x + conic.b * y + conic.d;
    Wide gy = conic.b * x + 2 * conic.c * y + conic.e;
    Wide tx = -gy;
    Wide ty = gx;
    if (tx == 0 && ty == 0) return;  // a singular point: nowhere to go
    // In each octant the curve moves either along the tangent's larger axis
    // (a side move) or diagonally; take the candidate nearer the curve.
    int sideX, sideY;
    if (Abs(tx) >= Abs(ty)) {
      sideX = Sign(tx);
      sideY = 0;
    } else {
      sideX = 0;
      sideY = Sign(ty);
    }
    int diagX = Sign(tx);
    int diagY = Sign(ty);
    long long nextX = x + sideX;
    long long nextY = y + sideY;
    if (diagX != 0 && diagY != 0) {
      Wide valueSide = conic.ValueAt(x + sideX, y + sideY);
      Wide valueDiag = conic.ValueAt(x + diagX, y + diagY);
      if (Abs(valueDiag) < Abs(valueSide)) {
        nextX = x + diagX;
        nextY = y + diagY;
      }
    }
    x = nextX;
    y = nextY;
    plot(static_cast<int>(x), static_cast<int>(y), context);
  }
}

}  // namespace vireloft
