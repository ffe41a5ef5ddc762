/*
 * Draws shapes, text and recorded figures on a cairo context. The constructor saves the context's
 * state and sets up the font, and UsePen turns the stored pen into cairo's source, width, dash and
 * cap, which strokes, fills and text then share. Shape methods clear the current path, build a new
 * one and paint it at once. Between BeginPath and EndPath, MoveTo and LineTo build a figure in the
 * context's current path instead; EndPath copies it to path_, from which StrokePath and FillPath
 * paint.
 */
#include "shared/base/draw/gdi_canvas.h"

#include <cmath>
#include <numbers>

namespace vireloft {

namespace {

constexpr const char* kFontFace = "Arial";
// 80 tenths are 8 points, which come out as 80 / 10 * 96 / 72 = 10.67 pixels.
constexpr int kDefaultFontTenths = 80;
constexpr double kDash[] = {4.0, 4.0};

// Integer coordinates name pixels; cairo's pixel centres lie at +0.5.
double Centre(int v) { return v + 0.5; }

// Font sizes come in tenths of a point; the surface has 96 pixels an inch.
double TenthsOfPointToPixels(int tenths) { return tenths / 10.0 * 96.0 / 72.0; }

}  // namespace

CGdiCanvas::CGdiCanvas(cairo_t* context) : context_(context) {
  cairo_save(context_);
  // cairo_save does not cover the current path, so points left by the caller are dropped here;
  // otherwise they could join the first figure.
  cairo_new_path(context_);
  cairo_set_antialias(context_, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_t* fontOptions = cairo_font_options_create();
  cairo_font_options_set_antialias(fontOptions, CAIRO_ANTIALIAS_NONE);
  cairo_set_font_options(context_, fontOptions);
  cairo_font_options_destroy(fontOptions);
  cairo_select_font_face(context_, kFontFace, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(context_, TenthsOfPointToPixels(kDefaultFontTenths));
  UsePen();
}

CGdiCanvas::~CGdiCanvas() {
  if (path_ != nullptr) cairo_path_destroy(path_);
  // Leaves no points behind for the caller, since cairo_restore does not touch the path. The
  // restore pairs with the constructor's save, so saves made on the context in between must be
  // balanced by then.
  cairo_new_path(context_);
  cairo_restore(context_);
}

void CGdiCanvas::UsePen() {
  cairo_set_source_rgb(context_, penColour_.Red() / 255.0, penColour_.Green() / 255.0,
                       penColour_.Blue() / 255.0);
  cairo_set_line_width(context_, 1.0);
  if (penStyle_ != 0) {
    cairo_set_dash(context_, kDash, 2, 0);
    // A square cap would lengthen each dash by half the line width at both ends, turning 4 on and
    // 4 off into 5 on and 3 off.
    cairo_set_line_cap(context_, CAIRO_LINE_CAP_BUTT);
  } else {
    cairo_set_dash(context_, nullptr, 0, 0);
    // The square cap adds half a pixel at both ends, so a line from x = 0 to x = 10 runs from 0.5
    // to 10.5 and still covers pixels 0 and 10 whole.
    cairo_set_line_cap(context_, CAIRO_LINE_CAP_SQUARE);
  }
}

void CGdiCanvas::SetPen(const CColour& colour, int style) {
  penColour_ = colour;
  penStyle_ = style;
  UsePen();
}

void CGdiCanvas::MoveTo(int x, int y) {
  penX_ = x;
  penY_ = y;
  // While recording this also starts a new subpath, so a figure can have several separate parts.
  if (recordingPath_) cairo_move_to(context_, Centre(x), Centre(y));
}

void CGdiCanvas::LineTo(int x, int y) {
  if (recordingPath_) {
    // Only recorded points make the figure; a first LineTo starts it.
    cairo_line_to(context_, Centre(x), Centre(y));
  } else {
    // Each segment is stroked on its own from the stored pen position, so a dash pattern starts
    // afresh with every call.
    cairo_new_path(context_);
    cairo_move_to(context_, Centre(penX_), Centre(penY_));
    cairo_line_to(context_, Centre(x), Centre(y));
    cairo_stroke(context_);
  }
  // The pen position follows the points in recording mode too, so drawing after EndPath goes on
  // from the last recorded point.
  penX_ = x;
  penY_ = y;
}

void CGdiCanvas::Rectangle(int left, int top, int right, int bottom) {
  cairo_new_path(context_);
  // The corners sit on pixel centres, so the outline includes the right and bottom pixels: left 2
  // and right 5 draw columns 2 and 5.
  cairo_rectangle(context_, Centre(left), Centre(top), right - left, bottom - top);
  cairo_stroke(context_);
}

void CGdiCanvas::Polygon(const CanvasPoint* points, int count) {
  if (points == nullptr || count <= 0) return;
  cairo_new_path(context_);
  // With no current point after cairo_new_path, the first cairo_line_to acts as a move.
  for (int i = 0; i < count; ++i) cairo_line_to(context_, Centre(points[i].x), Centre(points[i].y));
  cairo_close_path(context_);
  cairo_stroke(context_);
}

void CGdiCanvas::FillPolygon(const CanvasPoint* points, int count) {
  if (points == nullptr || count <= 0) return;
  cairo_new_path(context_);
  for (int i = 0; i < count; ++i) cairo_line_to(context_, Centre(points[i].x), Centre(points[i].y));
  cairo_close_path(context_);
  // The path is kept so that the stroke can follow the same outline; the fill alone would miss
  // part of the boundary pixels.
  cairo_fill_preserve(context_);
  cairo_stroke(context_);
}

// Builds the closed sector in the current path for Pie and FillPie to paint. A box without width
// or height leaves the path empty, so they then paint nothing.
void CGdiCanvas::AddPieOutline(int left, int top, int right, int bottom, int startAngle, int endAngle) {
  double cx = (left + right) / 2.0 + 0.5;
  double cy = (top + bottom) / 2.0 + 0.5;
  double rx = (right - left) / 2.0;
  double ry = (bottom - top) / 2.0;
  cairo_new_path(context_);
  if (rx == 0 || ry == 0) return;
  // The radial points fix where the arc starts and ends, as they do for a
  // device context; the arc runs clockwise on screen from start to end.
  int distance = bottom - top;
  int icx = (left + right) / 2;
  int icy = (top + bottom) / 2;
  int sx, sy, ex, ey;
  RadialPoint(icx, icy, distance, startAngle, &sx, &sy);
  RadialPoint(icx, icy, distance, endAngle, &ex, &ey);
  // Dividing by the radii moves the radial point into the unit circle that is scaled up below, so
  // the arc ends on the true ray. With rx 20 and ry 10, an offset of (10, 10) becomes (0.5, 1),
  // about 63 degrees; scaled back, that is (8.9, 8.9), still on the 45 degree ray.
  double start = std::atan2((sy - icy) / ry, (sx - icx) / rx);
  double end = std::atan2((ey - icy) / ry, (ex - icx) / rx);
  // Equal radial points mean a full turn, as with 0 and 360 degrees; without this the arc would be
  // empty. An end below the start needs no such care, because cairo_arc adds full turns until it
  // is larger.
  if (sx == ex && sy == ey) end = start + 2 * std::numbers::pi;
  cairo_move_to(context_, cx, cy);
  // Points are transformed when they are added, so restoring the scale keeps the arc and lets the
  // later stroke use an unscaled one-pixel pen.
  cairo_save(context_);
  cairo_translate(context_, cx, cy);
  cairo_scale(context_, rx, ry);
  cairo_arc(context_, 0, 0, 1, start, end);
  cairo_restore(context_);
  cairo_close_path(context_);
}

void CGdiCanvas::Pie(int left, int top, int right, int bottom, int startAngle, int endAngle) {
  AddPieOutline(left, top, right, bottom, startAngle, endAngle);
  cairo_stroke(context_);
}

void CGdiCanvas::FillPie(int left, int top, int right, int bottom, int startAngle, int endAngle) {
  AddPieOutline(left, top, right, bottom, startAngle, endAngle);
  cairo_fill_preserve(context_);
  cairo_stroke(context_);
}

void CGdiCanvas::AddEllipseOutline(int left, int top, int right, int bottom) {
  double rx = (right - left) / 2.0;
  double ry = (bottom - top) / 2.0;
  cairo_new_path(context_);
  // A flat box has no usable scale (cairo rejects a zero factor), so the ellipse becomes a
  // straight line between the corners.
  if (rx == 0 || ry == 0) {
    cairo_move_to(context_, Centre(left), Centre(top));
    cairo_line_to(context_, Centre(right), Centre(bottom));
    return;
  }
  cairo_save(context_);
  cairo_translate(context_, (left + right) / 2.0 + 0.5, (top + bottom) / 2.0 + 0.5);
  cairo_scale(context_, rx, ry);
  cairo_arc(context_, 0, 0, 1, 0, 2 * std::numbers::pi);
  cairo_restore(context_);
  cairo_close_path(context_);
}

void CGdiCanvas::Ellipse(int left, int top, int right, int bottom) {
  AddEllipseOutline(left, top, right, bottom);
  cairo_stroke(context_);
}

void CGdiCanvas::FillEllipse(int left, int top, int right, int bottom) {
  AddEllipseOutline(left, top, right, bottom);
  cairo_fill_preserve(context_);
  cairo_stroke(context_);
}

void CGdiCanvas::FillRectangle(int left, int top, int right, int bottom) {
  cairo_new_path(context_);
  // Uses pixel edges, not centres, so right and bottom are excluded: left 2 and right 5 fill
  // columns 2, 3 and 4.
  cairo_rectangle(context_, left, top, right - left, bottom - top);
  cairo_fill(context_);
}

void CGdiCanvas::SetFontSize(int size) { cairo_set_font_size(context_, TenthsOfPointToPixels(size)); }

void CGdiCanvas::MeasureText(const char* text, int* width, int* height) {
  *width = 0;
  *height = 0;
  if (text == nullptr) return;
  cairo_text_extents_t extents;
  cairo_font_extents_t font;
  // The width is the advance, which counts trailing spaces, and the height comes from the font, so
  // it is the same for every string at one size.
  cairo_text_extents(context_, text, &extents);
  cairo_font_extents(context_, &font);
  *width = static_cast<int>(std::lround(extents.x_advance));
  *height = static_cast<int>(std::lround(font.ascent + font.descent));
}

void CGdiCanvas::DrawText(int x, int y, const char* text) {
  if (text == nullptr) return;
  cairo_font_extents_t font;
  cairo_font_extents(context_, &font);
  cairo_new_path(context_);
  // y is the top of the text, while cairo places text by its baseline, hence the added ascent.
  cairo_move_to(context_, x, y + font.ascent);
  cairo_show_text(context_, text);
  cairo_new_path(context_);
}

// Drops the previous figure and starts recording. The points stay in the context's current path
// until EndPath, so a shape or text call in between would wipe them with its own cairo_new_path.
void CGdiCanvas::BeginPath() {
  if (path_ != nullptr) {
    cairo_path_destroy(path_);
    path_ = nullptr;
  }
  cairo_new_path(context_);
  recordingPath_ = true;
}

void CGdiCanvas::EndPath() {
  // Without a matching BeginPath the stored figure stays as it is. After one, path_ is null here,
  // so the copy below overwrites nothing that needs freeing.
  if (!recordingPath_) return;
  recordingPath_ = false;
  cairo_close_path(context_);
  path_ = cairo_copy_path(context_);
  cairo_new_path(context_);
}

// Paints from the stored copy, which is kept, so one figure can be filled and stroked in either
// order, any number of times.
void CGdiCanvas::StrokePath() {
  if (path_ == nullptr) return;
  cairo_new_path(context_);
  cairo_append_path(context_, path_);
  cairo_stroke(context_);
}

void CGdiCanvas::FillPath() {
  if (path_ == nullptr) return;
  cairo_new_path(context_);
  cairo_append_path(context_, path_);
  // Fills without a stroke, unlike FillPolygon; call StrokePath as well for an outline.
  cairo_fill(context_);
}

}  // namespace vireloft
