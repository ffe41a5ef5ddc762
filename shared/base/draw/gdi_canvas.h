#pragma once

#include <cairo.h>

#include "shared/base/draw/canvas.h"

namespace vireloft {

// The device-context canvas: draws on a cairo context that the caller owns
// and keeps alive for the canvas's lifetime. The context's state (source,
// line style, font, path) is saved at construction and restored at
// destruction, as a device context gets its pen, brush and font back.
// Shapes are drawn without anti-aliasing so that pixels come out in the pen
// colour exactly. One thread at a time.
class CGdiCanvas : public CCanvas {
 public:
  explicit CGdiCanvas(cairo_t* context);
  CGdiCanvas(const CGdiCanvas&) = delete;
  CGdiCanvas& operator=(const CGdiCanvas&) = delete;
  ~CGdiCanvas() override;

  void SetPen(const CColour& colour, int style) override;
  void MoveTo(int x, int y) override;
  void LineTo(int x, int y) override;
  void Rectangle(int left, int top, int right, int bottom) override;
  void Polygon(const CanvasPoint* points, int count) override;
  void Pie(int left, int top, int right, int bottom, int startAngle, int endAngle) override;
  void Ellipse(int left, int top, int right, int bottom) override;
  void FillRectangle(int left, int top, int right, int bottom) override;
  void FillPolygon(const CanvasPoint* points, int count) override;
  void FillPie(int left, int top, int right, int bottom, int startAngle, int endAngle) override;
  void FillEllipse(int left, int top, int right, int bottom) override;
  void SetFontSize(int size) override;
  void MeasureText(const char* text, int* width, int* height) override;
  void DrawText(int x, int y, const char* text) override;
  void BeginPath() override;
  void EndPath() override;
  void StrokePath() override;
  void FillPath() override;

 private:
  void UsePen();
  void AddPieOutline(int left, int top, int right, int bottom, int startAngle, int endAngle);
  void AddEllipseOutline(int left, int top, int right, int bottom);

  cairo_t* context_;  // not owned
  CColour penColour_ = CColour::FromRgb(0, 0, 0);
  int penStyle_ = 0;
  int penX_ = 0;
  int penY_ = 0;
  bool recordingPath_ = false;
  cairo_path_t* path_ = nullptr;  // the last recorded figure, owned
};

}  // namespace vireloft
