#pragma once

#include <memory>
#include <vector>

#include "shared/base/draw/canvas.h"
#include "shared/base/draw/gd_library.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

struct GdImageDeleter {
  void operator()(gdImagePtr image) const;
};
using GdImageHandle = std::unique_ptr<gdImage, GdImageDeleter>;

// A canvas over an in-memory true-colour gd image, which it owns. Empty until
// Create or LoadBmp succeeds; every drawing call does nothing while empty.
// Colours reach gd through SwapRedBlue. One thread at a time.
class CImageCanvas : public CCanvas {
 public:
  CImageCanvas() = default;
  CImageCanvas(const CImageCanvas&) = delete;
  CImageCanvas& operator=(const CImageCanvas&) = delete;
  ~CImageCanvas() override = default;

  // 0, or -1 when an image exists already or gd cannot make one (or
  // cannot be loaded: GdLoadError says why).
  int Create(int width, int height);
  bool HasImage() const { return image_ != nullptr; }

  // Image files (image_file.cpp). Results: 0 success, -1 no image or
  // unreadable data, -2 unsupported type, -3 no extension or unknown
  // type, -4 wrong type for the operation, -5 file cannot be opened or
  // created. Without libgd every call answers -1 (GdLoadError says why).
  int LoadBmp(const char* path);
  int Save(const char* path);
  int SaveToMemory(int type, CStrBuf& out);

  void SetTransparentColour(const CColour& colour);
  // 0x00BBGGRR <-> gd's 0x00RRGGBB; the top byte becomes 0 (opaque for gd).
  static int SwapRedBlue(const CColour& colour);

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
  void DrawEllipse(int left, int top, int right, int bottom, bool filled);
  int PenColour() const { return SwapRedBlue(penColour_); }
  // gd's table while there is an image to draw on (an image exists only
  // where the table was loaded); null otherwise.
  const GdFunctions* Drawable() const { return image_ != nullptr ? Gd() : nullptr; }

  int penX_ = 0;
  int penY_ = 0;
  int penStyle_ = 0;
  CColour penColour_ = CColour::FromRgb(255, 255, 255);
  double textScale_ = 80.0;
  GdImageHandle image_;
  bool recordingPath_ = false;
  std::vector<gdPoint> path_;
};

}  // namespace vireloft
