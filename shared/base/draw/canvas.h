#pragma once

#include "shared/base/draw/colour.h"

namespace vireloft {

// One point of a polygon, in integer pixels.
struct CanvasPoint {
  int x = 0;
  int y = 0;
};

// The drawing surface charts, statistics graphs and the verification image
// draw on: integer pixel coordinates, x to the right, y downwards; angles in
// whole degrees clockwise from 12 o'clock. CImageCanvas draws into a gd image,
// CGdiCanvas onto a cairo context. A canvas belongs to one thread.
class CCanvas {
 public:
  virtual ~CCanvas() = default;

  virtual void SetPen(const CColour& colour, int style) = 0;  // style 0 solid, else dashed
  virtual void MoveTo(int x, int y) = 0;
  virtual void LineTo(int x, int y) = 0;
  virtual void Rectangle(int left, int top, int right, int bottom) = 0;
  virtual void Polygon(const CanvasPoint* points, int count) = 0;
  virtual void Pie(int left, int top, int right, int bottom, int startAngle, int endAngle) = 0;
  virtual void Ellipse(int left, int top, int right, int bottom) = 0;
  virtual void FillRectangle(int left, int top, int right, int bottom) = 0;
  virtual void FillPolygon(const CanvasPoint* points, int count) = 0;
  virtual void FillPie(int left, int top, int right, int bottom, int startAngle, int endAngle) = 0;
  virtual void FillEllipse(int left, int top, int right, int bottom) = 0;
  virtual void SetFontSize(int size) = 0;
  virtual void MeasureText(const char* text, int* width, int* height) = 0;
  virtual void DrawText(int x, int y, const char* text) = 0;
  // Between BeginPath and EndPath, MoveTo and LineTo record points; the
  // recorded figure is closed by StrokePath and FillPath and kept until the
  // next BeginPath, so it can be filled and then stroked.
  virtual void BeginPath() = 0;
  virtual void EndPath() = 0;
  virtual void StrokePath() = 0;
  virtual void FillPath() = 0;
};

// The point at distance from (cx, cy) in the direction of angle (degrees
// clockwise from 12 o'clock), each coordinate truncated.
void RadialPoint(int cx, int cy, double distance, int angle, int* x, int* y);

// Integer tracer of the conic A x^2 + B xy + C y^2 + D x + E y + F = 0 from
// start to end (both on the curve), stepping along (-Gy, Gx) where G is the
// gradient; every visited point goes to plot. A start equal to the end
// plots nothing.
using ConicPlotFn = void (*)(int x, int y, void* context);
void DrawConic(long long a, long long b, long long c, long long d, long long e, long long f, int startX,
               int startY, int endX, int endY, ConicPlotFn plot, void* context);

}  // namespace vireloft
