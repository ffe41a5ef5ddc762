/*
 * Draws on an in-memory gd image through gd's function table. Drawable() guards the drawing calls:
 * without an image or a table nothing is drawn. The pen is stored state that is turned into a gd
 * colour at each call. Between BeginPath and EndPath, MoveTo and LineTo add points to path_
 * instead of moving the pen or drawing, and StrokePath and FillPath paint that list as one
 * polygon. Ellipses are plotted here pixel by pixel, by mirroring the quarter curve that DrawConic
 * traces.
 */
#include "shared/base/draw/image_canvas.h"

#include <algorithm>
#include <cstring>

namespace vireloft {

namespace {

// gd counts arc angles from 3 o'clock; ours start at 12 o'clock.
int ToGdAngle(int angle) {
  // 0 becomes 270 and 90 becomes 0. The remainder keeps the sign in C++, so -300 gives -30, which
  // the next line lifts to 330. 0 and 360 both become 270, so a full turn reaches gd as equal
  // start and end angles.
  int converted = (angle + 270) % 360;
  return converted < 0 ? converted + 360 : converted;
}

// What PlotEllipsePoint needs, passed through DrawConic's untyped context pointer. lastRow is the
// row offset filled last; it starts at -1 because real offsets begin at 0.
struct EllipsePlot {
  const GdFunctions* gd;
  gdImagePtr image;
  int cx;
  int cy;
  int colour;
  bool filled;
  long long lastRow;
};

// count must not be negative, since the cast would turn it into a huge reserve; callers check this
// first.
std::vector<gdPoint> ToGdPoints(const CanvasPoint* points, int count) {
  std::vector<gdPoint> result;
  result.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) result.push_back(gdPoint{points[i].x, points[i].y});
  return result;
}

// Takes wide coordinates because centre plus offset can exceed an int. The bounds test comes
// before the casts, so they lose nothing.
void SetPixelIfInside(const GdFunctions* gd, gdImagePtr image, long long x, long long y, int colour) {
  if (x < 0 || y < 0 || x >= gdImageSX(image) || y >= gdImageSY(image)) return;
  gd->gdImageSetPixel(image, static_cast<int>(x), static_cast<int>(y), colour);
}

void FillSpan(const GdFunctions* gd, gdImagePtr image, long long fromX, long long toX, long long row,
              int colour) {
  if (row < 0 || row >= gdImageSY(image)) return;
  // Clipping the ends first keeps the loop within the image width: in an image 100 wide, a span
  // from -5 to 120 runs from 0 to 99. A span wholly outside gives first > last and draws nothing.
  long long first = std::max<long long>(fromX, 0);
  long long last = std::min<long long>(toX, gdImageSX(image) - 1);
  for (long long x = first; x <= last; ++x) {
    gd->gdImageSetPixel(image, static_cast<int>(x), static_cast<int>(row), colour);
  }
}

// Receives offsets from the centre for one quarter and mirrors them: an outline sets four pixels,
// a filled ellipse draws one span below and one above the centre.
void PlotEllipsePoint(int x, int y, void* context) {
  auto* plot = static_cast<EllipsePlot*>(context);
  long long cx = plot->cx;
  long long cy = plot->cy;
  if (!plot->filled) {
    SetPixelIfInside(plot->gd, plot->image, cx + x, cy + y, plot->colour);
    SetPixelIfInside(plot->gd, plot->image, cx - x, cy + y, plot->colour);
    SetPixelIfInside(plot->gd, plot->image, cx + x, cy - y, plot->colour);
    SetPixelIfInside(plot->gd, plot->image, cx - x, cy - y, plot->colour);
    return;
  }
  // The quarter is traced with y growing, so the first point of a row holds
  // its widest x; later points of the same row lie inside that span.
  if (y == plot->lastRow) return;
  plot->lastRow = y;
  FillSpan(plot->gd, plot->image, cx - x, cx + x, cy + y, plot->colour);
  // At y = 0 both mirrored rows are the centre row, which is already filled.
  if (y != 0) FillSpan(plot->gd, plot->image, cx - x, cx + x, cy - y, plot->colour);
}

}  // namespace

void GdImageDeleter::operator()(gdImagePtr image) const {
  // An image exists only where the table was loaded.
  if (const GdFunctions* gd = Gd()) gd->gdImageDestroy(image);
}

// Does not replace an existing image. If gd returns null the canvas stays empty, so a later call
// may try again.
int CImageCanvas::Create(int width, int height) {
  if (image_ != nullptr || width <= 0 || height <= 0) return -1;
  const GdFunctions* gd = Gd();
  if (gd == nullptr) return -1;
  image_.reset(gd->gdImageCreateTrueColor(width, height));
  return image_ != nullptr ? 0 : -1;
}

int CImageCanvas::SwapRedBlue(const CColour& colour) {
  uint32_t v = colour.value;
  // 0x00112233 becomes 0x00332211: the low byte moves up 16 bits, the middle byte stays and the
  // third moves down. Applying it twice gives the colour back, less its top byte.
  return static_cast<int>(((v & 0xFF) << 16) | (v & 0xFF00) | ((v >> 16) & 0xFF));
}

void CImageCanvas::SetTransparentColour(const CColour& colour) {
  const GdFunctions* gd = Drawable();
  if (gd == nullptr) return;
  // gd writes a transparent colour (a tRNS chunk) only while alpha saving is
  // off; with it on, the colour would come out opaque.
  gd->gdImageSaveAlpha(image_.get(), 0);
  // The value must go through the same swap as the pen colour, or it would not match the pixels
  // drawn in that colour.
  gd->gdImageColorTransparent(image_.get(), SwapRedBlue(colour));
}

void CImageCanvas::SetPen(const CColour& colour, int style) {
  penColour_ = colour;
  penStyle_ = style;
}

void CImageCanvas::MoveTo(int x, int y) {
  if (image_ == nullptr) return;
  // Recorded points leave the pen alone, so after EndPath lines start from where the pen stood
  // before. path_ is one flat list, so a move in the middle of a figure is just another corner.
  if (recordingPath_) {
    path_.push_back(gdPoint{x, y});
    return;
  }
  penX_ = x;
  penY_ = y;
}

void CImageCanvas::LineTo(int x, int y) {
  const GdFunctions* gd = Drawable();
  if (gd == nullptr) return;
  if (recordingPath_) {
    path_.push_back(gdPoint{x, y});
    return;
  }
  if (penStyle_ != 0) {
    gd->gdImageDashedLine(image_.get(), penX_, penY_, x, y, PenColour());
  } else {
    gd->gdImageLine(image_.get(), penX_, penY_, x, y, PenColour());
  }
  penX_ = x;
  penY_ = y;
}

void CImageCanvas::Rectangle(int left, int top, int right, int bottom) {
  const GdFunctions* gd = Drawable();
  if (gd == nullptr) return;
  // The dashed outline is drawn side by side through LineTo, which picks the dashed call. This
  // leaves the pen at (left, top), while the solid branch does not move it.
  if (penStyle_ != 0) {
    MoveTo(left, top);
    LineTo(right, top);
    LineTo(right, bottom);
    LineTo(left, bottom);
    LineTo(left, top);
    return;
  }
  gd->gdImageRectangle(image_.get(), left, top, right, bottom, PenColour());
}

void CImageCanvas::Polygon(const CanvasPoint* points, int count) {
  const GdFunctions* gd = Drawable();
  if (gd == nullptr || points == nullptr || count <= 0) return;
  std::vector<gdPoint> gdPoints = ToGdPoints(points, count);
  // The pen style is not consulted here, so the outline is solid even with a dashed pen.
  gd->gdImagePolygon(image_.get(), gdPoints.data(), count, PenColour());
}

void CImageCanvas::FillPolygon(const CanvasPoint* points, int count) {
  const GdFunctions* gd = Drawable();
  if (gd == nullptr || points == nullptr || count <= 0) return;
  std::vector<gdPoint> gdPoints = ToGdPoints(points, count);
  gd->gdImageFilledPolygon(image_.get(), gdPoints.data(), count, PenColour());
}

void CImageCanvas::Pie(int left, int top, int right, int bottom, int startAngle, int endAngle) {
  const GdFunctions* gd = Drawable();
  if (gd == nullptr) return;
  // gdNoFill with gdEdged draws the arc and the two lines to the centre. FillPie differs just by
  // leaving out gdNoFill.
  gd->gdImageFilledArc(image_.get(), (left + right) / 2, (top + bottom) / 2, right - left, bottom - top,
                       ToGdAngle(startAngle), ToGdAngle(endAngle), PenColour(), gdNoFill | gdEdged);
}

void CImageCanvas::FillPie(int left, int top, int right, int bottom, int startAngle, int endAngle) {
  const GdFunctions* gd = Drawable();
  if (gd == nullptr) return;
  gd->gdImageFilledArc(image_.get(), (left + right) / 2, (top + bottom) / 2, right - left, bottom - top,
                       ToGdAngle(startAngle), ToGdAngle(endAngle), PenColour(), gdEdged);
}

void CImageCanvas::Ellipse(int left, int top, int right, int bottom) {
  DrawEllipse(left, top, right, bottom, false);
}

void CImageCanvas::FillEllipse(int left, int top, int right, int bottom) {
  DrawEllipse(left, top, right, bottom, true);
}

// Works with whole radii around a whole centre, so an odd width loses a pixel: left 10 and right
// 21 give cx 15 and rx 5, which covers 10 to 20. Swapped edges are accepted because the radii are
// made positive.
void CImageCanvas::DrawEllipse(int left, int top, int right, int bottom, bool filled) {
  const GdFunctions* gd = Drawable();
  if (gd == nullptr) return;
  int cx = (left + right) / 2;
  int cy = (top + bottom) / 2;
  int rx = (right - left) / 2;
  int ry = (bottom - top) / 2;
  if (rx < 0) rx = -rx;
  if (ry < 0) ry = -ry;
  // A flat ellipse has no curve to trace; it becomes a line, or a single pixel when both radii are
  // 0.
  if (rx == 0 || ry == 0) {
    gd->gdImageLine(image_.get(), cx - rx, cy - ry, cx + rx, cy + ry, PenColour());
    return;
  }
  // The curve is ry² x² + rx² y² - rx² ry² = 0, traced from (rx, 0) to (0, ry). For rx 4 and ry 3
  // that is 9x² + 16y² - 144, which is zero at (4, 0) and (0, 3). The squares are taken in 64 bits
  // because an int overflows above 46340.
  long long a = static_cast<long long>(ry) * ry;
  long long c = static_cast<long long>(rx) * rx;
  EllipsePlot plot{gd, image_.get(), cx, cy, PenColour(), filled, -1};
  DrawConic(a, 0, c, 0, 0, -(a * c), rx, 0, 0, ry, PlotEllipsePoint, &plot);
}

void CImageCanvas::FillRectangle(int left, int top, int right, int bottom) {
  const GdFunctions* gd = Drawable();
  if (gd == nullptr) return;
  // gd includes the right and bottom edges, so this covers one more column and row than the cairo
  // canvas does for the same arguments.
  gd->gdImageFilledRectangle(image_.get(), left, top, right, bottom, PenColour());
}

// Affects MeasureText alone; DrawText uses gd's small font at any size.
void CImageCanvas::SetFontSize(int size) { textScale_ = size - 20; }

void CImageCanvas::MeasureText(const char* text, int* width, int* height) {
  *width = 0;
  *height = 0;
  if (image_ == nullptr || text == nullptr) return;
  // The size is an estimate from the byte count, not from glyphs. At the initial scale of 80, five
  // bytes give 80 * 8 * 5 / 94 = 34 pixels of width, and the height is 12.
  size_t length = std::strlen(text);
  *width = static_cast<int>(textScale_ * 8 * static_cast<double>(length) / 94);
  *height = static_cast<int>(textScale_ * 12 * 0.0125);
}

void CImageCanvas::DrawText(int x, int y, const char* text) {
  const GdFunctions* gd = Drawable();
  if (gd == nullptr || text == nullptr) return;
  // gd's signature wants non-const unsigned characters but gd only reads them, so the casts are
  // harmless.
  gd->gdImageString(image_.get(), gd->gdFontGetSmall(), x, y,
                    reinterpret_cast<unsigned char*>(const_cast<char*>(text)), PenColour());
}

void CImageCanvas::BeginPath() {
  if (image_ == nullptr) return;
  path_.clear();
  recordingPath_ = true;
}

// The points stay in path_ until the next BeginPath, so the figure can be both filled and stroked.
// No closing point is added, because gd's polygon calls join the last point to the first.
void CImageCanvas::EndPath() { recordingPath_ = false; }

void CImageCanvas::StrokePath() {
  const GdFunctions* gd = Drawable();
  if (gd == nullptr || path_.empty()) return;
  gd->gdImagePolygon(image_.get(), path_.data(), static_cast<int>(path_.size()), PenColour());
}

void CImageCanvas::FillPath() {
  const GdFunctions* gd = Drawable();
  if (gd == nullptr || path_.empty()) return;
  gd->gdImageFilledPolygon(image_.get(), path_.data(), static_cast<int>(path_.size()), PenColour());
}

}  // namespace vireloft
