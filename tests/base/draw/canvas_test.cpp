/*
 * Draws simple shapes, paths and text on small surfaces and checks single pixels inside, on and
 * outside them. The parameterised tests run on both the gd and the cairo canvas and hold them to
 * the same results; the rest cover behaviour of the gd image canvas and the geometry helpers for
 * pies and ellipses. A drawing test makes a surface, sets the pen, draws, then reads pixels back
 * through the surface.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shared/base/draw/canvas.h"
#include "tests/base/draw/surfaces.h"

namespace vireloft {
namespace {

using testing::MakeSurface;
using testing::Rgb;
using testing::Surface;

// The value that pixels nobody has drawn on are expected to have.
constexpr uint32_t kBlack = 0;
// The same red in two forms: as Pixel returns it and as SetPen takes it.
const uint32_t kRed = Rgb(255, 0, 0);
const CColour kRedPen = CColour::FromRgb(255, 0, 0);

// Every behaviour below holds on both canvases.
class CanvasTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The test parameter picks the canvas, and each call gives a fresh surface.
  std::unique_ptr<Surface> Make(int width, int height) { return MakeSurface(GetParam(), width, height); }
};

TEST_P(CanvasTest, ConnectedLinesReachTheirEndPoints) {
  auto s = Make(20, 20);
  CCanvas& c = s->canvas();
  c.SetPen(kRedPen, 0);
  c.MoveTo(0, 0);
  // Each line starts where the previous one ended, so this second corner also checks that LineTo
  // moves the current point.
  c.LineTo(10, 0);
  c.LineTo(10, 10);
  EXPECT_EQ(s->Pixel(0, 0), kRed);
  EXPECT_EQ(s->Pixel(5, 0), kRed);
  EXPECT_EQ(s->Pixel(10, 0), kRed);
  EXPECT_EQ(s->Pixel(10, 5), kRed);
  // The check stops one pixel short of the end point (10, 10), so it does not fix whether that
  // last pixel is painted.
  EXPECT_EQ(s->Pixel(10, 9), kRed);
  EXPECT_EQ(s->Pixel(5, 5), kBlack);
  EXPECT_EQ(s->Pixel(0, 5), kBlack);
}

TEST_P(CanvasTest, DashedRectangleHasGapsOnEveryEdge) {
  auto s = Make(60, 60);
  CCanvas& c = s->canvas();
  // The second argument selects the line style: 1 gives dashes here, 0 a solid line.
  c.SetPen(kRedPen, 1);
  c.Rectangle(5, 5, 45, 45);
  // Walks the 41 pixels of one edge and counts those in pen colour and the others. Asking for more
  // than 8 of each proves dashes without fixing their exact length or phase, which may differ
  // between the canvases.
  auto edge = [&](int x0, int y0, int dx, int dy) {
    int on = 0;
    int off = 0;
    for (int i = 0; i <= 40; ++i) {
      (s->Pixel(x0 + i * dx, y0 + i * dy) == kRed ? on : off)++;
    }
    EXPECT_GT(on, 8);
    EXPECT_GT(off, 8);
  };
  edge(5, 5, 1, 0);
  edge(45, 5, 0, 1);
  edge(5, 45, 1, 0);
  edge(5, 5, 0, 1);
  EXPECT_EQ(s->Pixel(25, 25), kBlack);
}

TEST_P(CanvasTest, SolidRectangleOutlineOnly) {
  auto s = Make(30, 30);
  s->canvas().SetPen(kRedPen, 0);
  s->canvas().Rectangle(5, 5, 20, 20);
  EXPECT_EQ(s->Pixel(12, 5), kRed);
  EXPECT_EQ(s->Pixel(5, 12), kRed);
  // The right and bottom coordinates belong to the rectangle, so x = 20 and y = 20 are painted.
  EXPECT_EQ(s->Pixel(20, 12), kRed);
  EXPECT_EQ(s->Pixel(12, 20), kRed);
  EXPECT_EQ(s->Pixel(12, 12), kBlack);
}

// Angles are degrees clockwise from 12 o'clock, so 0 to 90 is the upper right quarter around the
// centre (50, 50). The filled and the outlined pie must agree on which quarter that is.
TEST_P(CanvasTest, PieFromNoonToThreeCoversUpperRightQuarter) {
  for (bool filled : {true, false}) {
    auto s = Make(101, 101);
    CCanvas& c = s->canvas();
    c.SetPen(kRedPen, 0);
    if (filled) {
      c.FillPie(0, 0, 100, 100, 0, 90);
      EXPECT_EQ(s->Pixel(70, 30), kRed) << filled;
    } else {
      c.Pie(0, 0, 100, 100, 0, 90);
      EXPECT_EQ(s->Pixel(70, 30), kBlack);
      EXPECT_EQ(s->Pixel(50, 25), kRed);  // the radius to 12 o'clock
      EXPECT_EQ(s->Pixel(75, 50), kRed);  // the radius to 3 o'clock
    }
    EXPECT_EQ(s->Pixel(30, 30), kBlack) << filled;
    EXPECT_EQ(s->Pixel(30, 70), kBlack) << filled;
    EXPECT_EQ(s->Pixel(70, 70), kBlack) << filled;
  }
}

TEST_P(CanvasTest, PieAnglesBeyondACircleWrap) {
  // -270 is 90 and 450 is 90: from 3 o'clock round to 6 o'clock... and
  // -90 to 0 is the upper left quarter.
  auto s = Make(101, 101);
  s->canvas().SetPen(kRedPen, 0);
  // The start angle is negative: -90 stands for 9 o'clock.
  s->canvas().FillPie(0, 0, 100, 100, -90, 0);
  EXPECT_EQ(s->Pixel(30, 30), kRed);
  EXPECT_EQ(s->Pixel(70, 30), kBlack);
  EXPECT_EQ(s->Pixel(30, 70), kBlack);
  auto t = Make(101, 101);
  t->canvas().SetPen(kRedPen, 0);
  // 450 and 540 come down to 90 and 180, the lower right quarter.
  t->canvas().FillPie(0, 0, 100, 100, 450, 540);
  EXPECT_EQ(t->Pixel(70, 70), kRed);
  EXPECT_EQ(t->Pixel(70, 30), kBlack);
}

TEST_P(CanvasTest, FilledEllipseCoversItsInsideOnly) {
  auto s = Make(60, 40);
  s->canvas().SetPen(kRedPen, 0);
  s->canvas().FillEllipse(10, 10, 50, 30);  // centre (30, 20), radii 20 and 10
  EXPECT_EQ(s->Pixel(30, 20), kRed);
  EXPECT_EQ(s->Pixel(48, 20), kRed);
  EXPECT_EQ(s->Pixel(30, 11), kRed);
  // Inside the bounding box but outside the curve: (19/20)² + (9/10)² is about 1.71, more than 1.
  EXPECT_EQ(s->Pixel(11, 11), kBlack);
  EXPECT_EQ(s->Pixel(49, 29), kBlack);
  EXPECT_EQ(s->Pixel(55, 20), kBlack);
}

TEST_P(CanvasTest, EllipseOutlineLeavesCentreEmpty) {
  auto s = Make(60, 40);
  s->canvas().SetPen(kRedPen, 0);
  s->canvas().Ellipse(10, 10, 50, 30);
  EXPECT_EQ(s->Pixel(30, 20), kBlack);
  EXPECT_EQ(s->Pixel(30, 10), kRed);
  EXPECT_EQ(s->Pixel(30, 30), kRed);
}

// A radius of zero must not lead to a division by zero or an empty shape. What remains is the line
// from (10, 10) to (10, 30), one pixel wide.
TEST_P(CanvasTest, ZeroWidthEllipseIsAVerticalLine) {
  auto s = Make(30, 40);
  s->canvas().SetPen(kRedPen, 0);
  s->canvas().FillEllipse(10, 10, 10, 30);
  EXPECT_EQ(s->Pixel(10, 10), kRed);
  EXPECT_EQ(s->Pixel(10, 20), kRed);
  EXPECT_EQ(s->Pixel(10, 30), kRed);
  EXPECT_EQ(s->Pixel(11, 20), kBlack);
  EXPECT_EQ(s->Pixel(9, 20), kBlack);
}

TEST_P(CanvasTest, StrokedPathIsAClosedOutline) {
  auto s = Make(60, 60);
  CCanvas& c = s->canvas();
  c.SetPen(kRedPen, 0);
  c.BeginPath();
  // The path starts with LineTo instead of MoveTo, so its first point has to open the outline and
  // not draw a line from an older position.
  c.LineTo(10, 10);
  c.LineTo(50, 10);
  c.LineTo(10, 50);
  c.EndPath();
  EXPECT_EQ(s->Pixel(30, 10), kBlack) << "nothing drawn before StrokePath";
  c.StrokePath();
  EXPECT_EQ(s->Pixel(30, 10), kRed);
  // Lies on the slanted edge, where x + y = 60. The point (18, 18) below has a sum of 36 and so
  // lies inside the outline.
  EXPECT_EQ(s->Pixel(30, 30), kRed);
  EXPECT_EQ(s->Pixel(10, 30), kRed) << "closing edge";
  EXPECT_EQ(s->Pixel(18, 18), kBlack);
}

TEST_P(CanvasTest, PathCanBeFilledThenStroked) {
  auto s = Make(60, 60);
  CCanvas& c = s->canvas();
  c.SetPen(kRedPen, 0);
  c.BeginPath();
  c.MoveTo(10, 10);
  c.LineTo(50, 10);
  c.LineTo(50, 50);
  c.LineTo(10, 50);
  c.EndPath();
  // Filling must leave the path in place for the StrokePath that follows.
  c.FillPath();
  EXPECT_EQ(s->Pixel(30, 30), kRed);
  // The colour counts at the time of stroking, not while the path was built.
  c.SetPen(CColour::FromRgb(0, 0, 255), 0);
  c.StrokePath();
  EXPECT_EQ(s->Pixel(30, 10), Rgb(0, 0, 255));
  EXPECT_EQ(s->Pixel(30, 30), kRed);
  EXPECT_EQ(s->Pixel(5, 5), kBlack);
}

TEST_P(CanvasTest, PolygonsAndFilledRectangle) {
  auto s = Make(60, 60);
  CCanvas& c = s->canvas();
  CanvasPoint square[] = {{5, 5}, {25, 5}, {25, 25}, {5, 25}};
  c.SetPen(kRedPen, 0);
  c.Polygon(square, 4);
  EXPECT_EQ(s->Pixel(15, 5), kRed);
  EXPECT_EQ(s->Pixel(15, 15), kBlack);
  CanvasPoint other[] = {{30, 30}, {55, 30}, {55, 55}, {30, 55}};
  c.FillPolygon(other, 4);
  EXPECT_EQ(s->Pixel(42, 42), kRed);
  c.SetPen(CColour::FromRgb(0, 255, 0), 0);
  c.FillRectangle(0, 40, 10, 50);
  EXPECT_EQ(s->Pixel(5, 45), Rgb(0, 255, 0));
  // A null array or a count of 0 must draw nothing; coming back from the calls is the check.
  c.Polygon(nullptr, 3);
  c.FillPolygon(other, 0);
}

// Mainly checks that coordinates far outside the surface are tolerated. The first ellipse, centred
// on (0, 0) with radius 50, already covers the whole surface, so the final pixel says little about
// the later shapes.
TEST_P(CanvasTest, ShapesPartlyOutsideAreClipped) {
  auto s = Make(20, 20);
  CCanvas& c = s->canvas();
  c.SetPen(kRedPen, 0);
  c.FillEllipse(-50, -50, 50, 50);
  c.Ellipse(-100, -5, 100, 30);
  c.FillPie(-30, -30, 60, 60, 10, 300);
  c.MoveTo(-100, -100);
  c.LineTo(100, 100);
  EXPECT_EQ(s->Pixel(0, 0), kRed);
}

TEST_P(CanvasTest, TextIsDrawnInPenColour) {
  auto s = Make(120, 30);
  CCanvas& c = s->canvas();
  c.SetPen(kRedPen, 0);
  c.DrawText(2, 2, "MWMWMW");
  int red = 0;
  for (int y = 0; y < 20; ++y) {
    // Counts exact pen colour only, so blended pixels at the edges of letters do not add to the
    // total.
    for (int x = 0; x < 60; ++x) red += s->Pixel(x, y) == kRed;
  }
  EXPECT_GT(red, 20);
  int w = 0;
  int h = 0;
  c.MeasureText("MWMWMW", &w, &h);
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0);
}

// Without this line the parameterised tests above would not run. Each string reaches MakeSurface
// through GetParam.
INSTANTIATE_TEST_SUITE_P(BothCanvases, CanvasTest, ::testing::Values("gd", "cairo"));

TEST(ImageCanvasTest, MeasureTextFollowsTheScaleNotTheFont) {
  CImageCanvas canvas;
  // Starting from -1 shows that the outputs are really set to 0 when there is no image.
  int w = -1;
  int h = -1;
  canvas.MeasureText("0123456789", &w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  ASSERT_EQ(canvas.Create(10, 10), 0);
  canvas.MeasureText("0123456789", &w, &h);
  EXPECT_EQ(w, 68);
  EXPECT_EQ(h, 12);
  canvas.SetFontSize(100);
  canvas.MeasureText("0123456789", &w, &h);
  EXPECT_EQ(w, 68);
  EXPECT_EQ(h, 12);
  // Size 60 halves the result, 68 by 12 to 34 by 6, instead of scaling it to 60 percent: the
  // measure moves in steps.
  canvas.SetFontSize(60);
  canvas.MeasureText("0123456789", &w, &h);
  EXPECT_EQ(w, 34);
  EXPECT_EQ(h, 6);
}

// A refused size leaves the canvas without an image, so a proper Create can still follow. Once an
// image exists, a further Create fails and returns -1.
TEST(ImageCanvasTest, CreateOnlyOnce) {
  CImageCanvas canvas;
  EXPECT_EQ(canvas.Create(0, 5), -1);
  EXPECT_EQ(canvas.Create(5, -1), -1);
  EXPECT_FALSE(canvas.HasImage());
  EXPECT_EQ(canvas.Create(5, 5), 0);
  EXPECT_EQ(canvas.Create(5, 5), -1);
}

// Calls the drawing methods before Create. Each must return without touching the missing image,
// and none may create one.
TEST(ImageCanvasTest, DrawingWithoutAnImageDoesNothing) {
  CImageCanvas canvas;
  CanvasPoint points[] = {{0, 0}, {5, 5}, {0, 5}};
  canvas.SetPen(kRedPen, 1);
  canvas.MoveTo(1, 1);
  canvas.LineTo(5, 5);
  canvas.Rectangle(0, 0, 5, 5);
  canvas.Polygon(points, 3);
  canvas.FillPolygon(points, 3);
  canvas.Pie(0, 0, 5, 5, 0, 90);
  canvas.FillPie(0, 0, 5, 5, 0, 90);
  canvas.Ellipse(0, 0, 5, 5);
  canvas.FillEllipse(0, 0, 5, 5);
  canvas.FillRectangle(0, 0, 5, 5);
  canvas.DrawText(0, 0, "x");
  canvas.BeginPath();
  canvas.LineTo(3, 3);
  canvas.EndPath();
  canvas.StrokePath();
  canvas.FillPath();
  canvas.SetTransparentColour(kRedPen);
  EXPECT_FALSE(canvas.HasImage());
}

TEST(ImageCanvasTest, SwapRedBlueGivesGdOrderAndDropsTopByte) {
  // The colour keeps red in its lowest byte: 0x11 moves to the top of the three bytes, 0x22 stays,
  // and 0x33 moves down.
  EXPECT_EQ(CImageCanvas::SwapRedBlue(CColour(0x00332211)), 0x112233);
  EXPECT_EQ(CImageCanvas::SwapRedBlue(CColour(0xFF0000FF)), 0xFF0000);
}

TEST(ImageCanvasTest, TransparentColourSurvivesPng) {
  testing::ImageSurface s(10, 10);
  s.image().SetPen(CColour::FromRgb(255, 255, 255), 0);
  s.image().FillRectangle(0, 0, 9, 9);
  s.image().SetTransparentColour(CColour::FromRgb(255, 255, 255));
  CStrBuf png;
  ASSERT_EQ(s.image().SaveToMemory(1, png), 0);
  // Decodes the PNG from memory, so the check covers what was written and not the state of the
  // canvas.
  GdImageHandle back(gdImageCreateFromPngPtr(png.length, png.data));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(gdImageGetTransparent(back.get()), 0xFFFFFF);
}

TEST(CanvasGeometry, RadialPointTable) {
  // Angles run clockwise from 12 o'clock and wrap. For 45 degrees the offset is about 7.07, so
  // 107.07 and 92.93 are cut to 107 and 92. -450 ends up at 270, the point (90, 100).
  struct Case {
    int angle;
    int x, y;
  } cases[] = {
      // Coordinates are truncated, and pi is taken to ten places, so a
      // point at 3 o'clock lands a hair above the centre line.
      {0, 100, 90},   {90, 110, 99},  {180, 100, 110}, {270, 90, 100},  {-90, 90, 100},
      {360, 100, 90}, {450, 110, 99}, {45, 107, 92},   {-450, 90, 100},
  };
  for (const Case& c : cases) {
    int x = 0;
    int y = 0;
    RadialPoint(100, 100, 10, c.angle, &x, &y);
    EXPECT_EQ(x, c.x) << c.angle;
    EXPECT_EQ(y, c.y) << c.angle;
  }
}

struct Traced {
  std::vector<std::pair<int, int>> points;
};

// The plotting callback: DrawConic passes the context back untyped with each point, and here it
// collects them in order.
void Collect(int x, int y, void* context) { static_cast<Traced*>(context)->points.emplace_back(x, y); }

TEST(CanvasGeometry, ConicTracesAConnectedQuarterOnTheCurve) {
  // Covers a flat, a steep, the smallest and a large round ellipse.
  for (auto [rx, ry] : {std::pair{20, 10}, std::pair{3, 40}, std::pair{1, 1}, std::pair{100, 100}}) {
    Traced traced;
    // The curve is a * x² + c * y² = a * c, the ellipse equation multiplied out to whole numbers.
    // The factor 1LL makes the products 64 bits wide, since a * c grows with the fourth power of
    // the radii.
    long long a = 1LL * ry * ry;
    long long c = 1LL * rx * rx;
    DrawConic(a, 0, c, 0, 0, -a * c, rx, 0, 0, ry, Collect, &traced);
    ASSERT_GE(traced.points.size(), 2u);
    EXPECT_EQ(traced.points.front(), std::make_pair(rx, 0));
    EXPECT_EQ(traced.points.back(), std::make_pair(0, ry));
    for (size_t i = 1; i < traced.points.size(); ++i) {
      auto [x0, y0] = traced.points[i - 1];
      auto [x1, y1] = traced.points[i];
      // Neighbouring points may differ by at most one in each direction, so the outline has no
      // gaps.
      EXPECT_LE(std::abs(x1 - x0), 1);
      EXPECT_LE(std::abs(y1 - y0), 1);
      // Every point lies within a pixel of the true ellipse.
      double e = double(x1) * x1 / (double(rx) * rx) + double(y1) * y1 / (double(ry) * ry);
      // An error of one pixel shifts this value by about 2 / radius, so the tolerance follows the
      // smaller radius: 0.2 for 20 by 10.
      EXPECT_NEAR(e, 1.0, 2.0 / std::min(rx, ry) + 0.5 * (rx == 1 || ry == 1)) << rx << "x" << ry;
    }
  }
  Traced none;
  // With the same start and end point nothing is traced, not a full turn.
  DrawConic(1, 0, 1, 0, 0, -1, 1, 0, 1, 0, Collect, &none);
  EXPECT_TRUE(none.points.empty());
}

}  // namespace
}  // namespace vireloft
