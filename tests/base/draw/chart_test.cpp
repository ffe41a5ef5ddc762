/*
 * Checks the time series and pie charts in two ways: by recording the calls a chart makes on its
 * canvas, and by reading back pixels from real drawing surfaces. A test fills a chart with values,
 * calls Draw with a size and a canvas, then compares the recorded texts and arcs, results kept by
 * the chart such as valueTop and pieTop, or single pixels. Draw has to come before those reads,
 * because the layout depends on the size handed to it. Tests that loop over gd and cairo hold both
 * canvases to the same colours.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "shared/base/draw/pie_chart.h"
#include "shared/base/draw/time_series_chart.h"
#include "tests/base/draw/surfaces.h"

namespace vireloft {
namespace {

using testing::MakeSurface;
using testing::Rgb;

// Records what a chart asks of its canvas; measures text like the gd canvas.
class RecordingCanvas : public CCanvas {
 public:
  // fontSize is copied at the time of DrawText, so a later SetFontSize does not change what an
  // earlier text reports.
  struct Text {
    int x, y, fontSize;
    std::string text;
  };
  // Angles are whole degrees as the chart passed them. Fills and outlines share one list, so their
  // order can be checked.
  struct Arc {
    bool filled;
    int start, end;
  };
  std::vector<Text> texts;
  std::vector<Arc> arcs;
  int fontSize = 0;  // as last set; 0 before any SetFontSize
  // Equals a font size of 100, since SetFontSize stores size - 20.
  double scale = 80;

  void SetPen(const CColour&, int) override {}
  void MoveTo(int, int) override {}
  void LineTo(int, int) override {}
  void Rectangle(int, int, int, int) override {}
  void Polygon(const CanvasPoint*, int) override {}
  void Pie(int, int, int, int, int s, int e) override { arcs.push_back({false, s, e}); }
  void Ellipse(int, int, int, int) override {}
  void FillRectangle(int, int, int, int) override {}
  void FillPolygon(const CanvasPoint*, int) override {}
  void FillPie(int, int, int, int, int s, int e) override { arcs.push_back({true, s, e}); }
  void FillEllipse(int, int, int, int) override {}
  void SetFontSize(int size) override {
    fontSize = size;
    scale = size - 20;
  }
  // Results are truncated: at scale 80, "ccc" is 80 * 8 * 3 / 94 = 20 wide, and the height is 80 *
  // 12 * 0.0125 = 12 whatever the text. The legend test relies on both numbers, so a change to the
  // formula moves its expected positions.
  void MeasureText(const char* text, int* width, int* height) override {
    *width = static_cast<int>(scale * 8 * static_cast<double>(std::strlen(text)) / 94);
    *height = static_cast<int>(scale * 12 * 0.0125);
  }
  void DrawText(int x, int y, const char* text) override { texts.push_back({x, y, fontSize, text}); }
  void BeginPath() override {}
  void EndPath() override {}
  void StrokePath() override {}
  void FillPath() override {}

  // regex_match has to cover the whole text, so "[0-9]" finds single-digit labels but not "10:30".
  // Results keep the drawing order, which tests that index into them depend on.
  std::vector<Text> TextsMatching(const char* pattern) const {
    std::vector<Text> result;
    std::regex re(pattern);
    for (const Text& t : texts) {
      if (std::regex_match(t.text, re)) result.push_back(t);
    }
    return result;
  }
};

constexpr int64_t kEnd = 1700000000;  // a fixed end time keeps graphs repeatable

// The top is the peak rounded up, and stays above the peak even when that is round itself: 9 gives
// 10, but 10 gives 20. Unstacked series use the largest single value, so {3} and {123} give 200.
// Stacked ones use the largest sum per slot, here 10 + 30 = 40 against 20 + 5 = 25, which gives 60
// in 6 steps of 10. A peak of zero or below gives top 0 and no divisions.
TEST(TimeSeriesChartTest, ValueScaleTable) {
  struct Case {
    const char* style;
    std::vector<std::vector<int>> series;
    // 64 bits wide because a peak of 2,000,000,000 leads to a top of 4,000,000,000, past the range
    // of a 32-bit int.
    int64_t top;
    int divisions;
  } cases[] = {
      {"", {{37, 2}}, 40, 8},
      {"", {{5}}, 6, 6},
      {"", {{1}}, 2, 2},
      {"", {{9}}, 10, 10},
      {"", {{10}}, 20, 4},
      {"", {{1000}}, 2000, 4},
      {"", {{3}, {123}}, 200, 4},
      {"", {{0, 0, 0}}, 0, 0},
      {"", {{-5, -1}}, 0, 0},
      {"", {{2000000000}}, 4000000000LL, 8},
      {"stacked", {{10, 20}, {30, 5}}, 60, 6},
      {"stacked bars", {{0, 0}, {0, 0}}, 0, 0},
  };
  for (const Case& c : cases) {
    CTimeSeriesChart chart;
    chart.style.Set(c.style);
    chart.SetTimeAxis("time", "", 60, 20, 10, kEnd);
    for (size_t i = 0; i < c.series.size(); ++i) {
      chart.SetSeriesValues(static_cast<int>(i), static_cast<int>(c.series[i].size()), c.series[i].data());
    }
    RecordingCanvas canvas;
    chart.Draw(300, 150, canvas);
    // Failures are labelled with the first value of the first series, so a case needs at least one
    // series with one value.
    EXPECT_EQ(chart.valueTop(), c.top) << c.series[0][0];
    EXPECT_EQ(chart.valueDivisions(), c.divisions) << c.series[0][0];
  }
}

// Values that are all zero differ from no values: the plot and its grid still appear. On a 204 x
// 123 surface the plot is 200 x 100 from (2, 2), so y = 50 is near its middle and y = 2 its top
// edge.
TEST(TimeSeriesChartTest, AllZeroValuesDrawGridAndZeroAreas) {
  for (const char* style : {"", "stacked", "bar"}) {
    testing::ImageSurface surface(204, 123);
    CTimeSeriesChart chart;
    chart.style.Set(style);
    chart.SetTimeAxis("time", "hour", 60, 20, 10, kEnd);
    chart.SetValueLabel("hits");
    std::vector<int> zeros(30, 0);
    chart.SetSeriesValues(0, 30, zeros.data());
    chart.SetSeriesValues(1, 30, zeros.data());
    chart.SetSeriesColour(0, CColour::FromRgb(255, 0, 0));
    chart.Draw(204, 123, surface.canvas());
    EXPECT_EQ(chart.valueTop(), 0);
    // The plot is there, with its top grid line, and no series area above the baseline.
    EXPECT_EQ(surface.Pixel(107, 50), Rgb(255, 255, 255)) << style;
    EXPECT_EQ(surface.Pixel(107, 2), Rgb(208, 208, 208)) << style;
  }
}

// The count of one text shows that neither the axis title nor the value label is drawn without
// values.
TEST(TimeSeriesChartTest, NoSeriesSaysNoDataYet) {
  CTimeSeriesChart chart;
  chart.SetTimeAxis("time", "", 60, 20, 10, kEnd);
  chart.SetValueLabel("hits");
  RecordingCanvas canvas;
  chart.Draw(300, 150, canvas);
  ASSERT_EQ(canvas.texts.size(), 1u);
  EXPECT_EQ(canvas.texts[0].text, "No data yet");
  // margin + R / 2 - 100, margin + P / 2 - 8, with R = 296 and P = 150 - 4 - 19
  EXPECT_EQ(canvas.texts[0].x, 2 + 148 - 100);
  // 127 / 2 is integer division, 63, so y is 57.
  EXPECT_EQ(canvas.texts[0].y, 2 + 127 / 2 - 8);

  // No time axis is set here, so the message must not depend on SetTimeAxis having been called.
  CTimeSeriesChart empty;
  empty.SetSeriesColour(0, CColour::FromRgb(1, 2, 3));  // a series without values
  RecordingCanvas other;
  empty.Draw(300, 150, other);
  ASSERT_EQ(other.TextsMatching("No data yet").size(), 1u);
}

// The width decides both the font size and the number of labels. Between 400 and 500 pixels the
// count goes from 6 to 11, so the same axis has ten gaps between labels instead of five.
TEST(TimeSeriesChartTest, HourLabelsThinOutOnNarrowGraphs) {
  struct Case {
    int width;
    int fontSize;
    size_t labels;
  } cases[] = {{200, 60, 6}, {400, 66, 6}, {500, 75, 11}, {1000, 120, 11}};
  for (const Case& c : cases) {
    CTimeSeriesChart chart;
    chart.SetTimeAxis("time", "hour", 60, 20, 10, kEnd);
    int values[] = {1, 2, 3};
    chart.SetSeriesValues(0, 3, values);
    RecordingCanvas canvas;
    chart.Draw(c.width, 150, canvas);
    auto labels = canvas.TextsMatching("[0-2][0-9]:[0-5][0-9]");
    EXPECT_EQ(labels.size(), c.labels) << c.width;
    for (const auto& label : labels) {
      EXPECT_EQ(label.fontSize, c.fontSize) << c.width;
      // No label may start left of the plot; the y expected below is 2 + 127 + 2 = 131, just under
      // it.
      EXPECT_GE(label.x, 2) << c.width;
      EXPECT_EQ(label.y, 2 + (150 - 4 - 19) + 2) << c.width;
    }
  }
}

TEST(TimeSeriesChartTest, HourScaleMovesTheEndToTheNextHalfHour) {
  // 10:10 local: the end moves 20 minutes on, which is 20 one-minute slots.
  std::tm local{};
  local.tm_year = 123;
  local.tm_mon = 5;
  local.tm_mday = 14;
  local.tm_hour = 10;
  local.tm_min = 10;
  // -1 makes mktime work out daylight saving itself; a fixed 0 or 1 could move the hour in some
  // time zones.
  local.tm_isdst = -1;
  int64_t end = static_cast<int64_t>(std::mktime(&local));
  CTimeSeriesChart chart;
  chart.SetTimeAxis("time", "hour", 60, 20, 10, end);
  int values[] = {1, 2, 3};
  chart.SetSeriesValues(0, 3, values);
  RecordingCanvas canvas;
  chart.Draw(500, 150, canvas);
  // From 10:10 to 10:30 is 1200 seconds, which at 60 seconds a slot is 20.
  EXPECT_EQ(chart.shift(), 20);
  auto labels = canvas.TextsMatching("[0-2][0-9]:[0-5][0-9]");
  ASSERT_FALSE(labels.empty());
  // Labels are drawn from the newest time backwards, one hour apart at this width.
  EXPECT_EQ(labels[0].text, "10:30");
  EXPECT_EQ(labels[1].text, "09:30");
}

// The day scale gives one weekday name for each of the 7 columns. The month scale gives 8 dates,
// one more than the columns, and 7 * 28 = 196 single weekday letters.
TEST(TimeSeriesChartTest, DayAndMonthScalesLabelEveryColumn) {
  for (const char* scale : {"day", "month"}) {
    CTimeSeriesChart chart;
    chart.SetTimeAxis("time", scale, 3600, 14, 7, kEnd);
    std::vector<int> values(200, 7);
    chart.SetSeriesValues(0, 200, values.data());
    RecordingCanvas canvas;
    chart.Draw(700, 200, canvas);
    if (std::string(scale) == "day") {
      EXPECT_EQ(canvas.TextsMatching("(Sun|Mon|Tue|Wed|Thu|Fri|Sat)").size(), 7u);
    } else {
      EXPECT_EQ(canvas.TextsMatching("[0-9]+ (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)").size(), 8u);
      EXPECT_EQ(canvas.TextsMatching("[SMTWF]").size(), 7u * 28u);
    }
  }
}

// The box shows the rounded top of the scale, not the value itself, with commas between thousands:
// 1500 becomes "2,000 hits". It is the last text drawn, which is why back() finds it.
TEST(TimeSeriesChartTest, ValueBoxText) {
  struct Case {
    int value;
    const char* text;
  } cases[] = {{37, "40 hits"}, {1500, "2,000 hits"}, {123456, "200,000 hits"}};
  for (const Case& c : cases) {
    CTimeSeriesChart chart;
    chart.SetTimeAxis("count", "", 60, 20, 10, kEnd);
    chart.SetValueLabel("hits");
    chart.SetSeriesValues(0, 1, &c.value);
    RecordingCanvas canvas;
    chart.Draw(300, 150, canvas);
    ASSERT_FALSE(canvas.texts.empty());
    EXPECT_EQ(canvas.texts.back().text, c.text);
    EXPECT_EQ(canvas.texts.back().x, 5);
    EXPECT_EQ(canvas.texts.back().y, 4);
  }
}

TEST(TimeSeriesChartTest, NumberedAxisLabels) {
  CTimeSeriesChart chart;
  chart.SetTimeAxis("count", "n", 1, 4, 4, kEnd);
  int values[] = {1, 2};
  chart.SetSeriesValues(0, 2, values);
  RecordingCanvas canvas;
  chart.Draw(104, 100, canvas);
  auto numbers = canvas.TextsMatching("[0-9]");
  ASSERT_EQ(numbers.size(), 4u);
  EXPECT_EQ(numbers[3].text, "3");
  // The plot is 104 - 4 = 100 wide, so four columns are 25 apart and this label starts at 2 + 2 +
  // 75 = 79.
  EXPECT_EQ(numbers[3].x, 2 + 2 + 3 * 100 / 4);
}

// The same graph on both canvases: the probes fall inside areas, away from
// grid lines. Plot 200 x 100 at (2, 2); baseline at y = 102.
struct GraphProbe {
  int x, y;
  uint32_t colour;
};

// The 204 x 123 size is what yields the 200 x 100 plot: the margins take 4 pixels each way and
// another 19 go below the plot. At most two series may be passed, since colours has two entries
// and is indexed by series number.
void CheckGraph(const char* style, const std::vector<std::vector<int>>& series,
                const std::vector<GraphProbe>& probes) {
  const CColour colours[] = {CColour::FromRgb(255, 0, 0), CColour::FromRgb(0, 0, 255)};
  for (const char* kind : {"gd", "cairo"}) {
    auto surface = MakeSurface(kind, 204, 123);
    CTimeSeriesChart chart;
    chart.style.Set(style);
    chart.SetTimeAxis("time", "", 60, 20, 10, kEnd);
    for (size_t i = 0; i < series.size(); ++i) {
      chart.SetSeriesValues(int(i), int(series[i].size()), series[i].data());
      chart.SetSeriesColour(int(i), colours[i]);
    }
    chart.Draw(204, 123, surface->canvas());
    for (const GraphProbe& p : probes) {
      EXPECT_EQ(surface->Pixel(p.x, p.y), p.colour) << kind << " " << style << " at " << p.x << "," << p.y;
    }
  }
}

const uint32_t kRed = Rgb(255, 0, 0);
const uint32_t kBlue = Rgb(0, 0, 255);
const uint32_t kWhite = Rgb(255, 255, 255);

// The edge comes from 102 - 100 * 10 / 20 = 52, so y = 60 must be red and y = 40 white. The probe
// at (1, 1) lies in the margin and sees the grey around the plot.
TEST(TimeSeriesChartTest, FilledAreaOnBothCanvases) {
  // 10 of a top of 20: the area reaches halfway, y = 52.
  CheckGraph(
      "", {{10, 10, 10, 10, 10}},
      {{107, 90, kRed}, {107, 60, kRed}, {107, 40, kWhite}, {107, 15, kWhite}, {1, 1, Rgb(224, 224, 224)}});
}

// The sum of 20 per slot leads to the top of 40. Red then covers y = 77 to 102 and blue y = 52 to
// 77.
TEST(TimeSeriesChartTest, StackedBandsOnBothCanvases) {
  // Top 40: each band is 25 pixels, red from the baseline, blue above it.
  CheckGraph("stacked", {{10, 10, 10, 10, 10}, {10, 10, 10, 10, 10}},
             {{107, 90, kRed}, {107, 65, kBlue}, {107, 40, kWhite}});
}

// The third bar spans x = 77 to 127, so 85 and 120 must both be red, while 55 and 150 fall in
// slots of value 0, whose bars have no height.
TEST(TimeSeriesChartTest, BarsOnBothCanvases) {
  // Four slots 50 wide, centred on x = 2, 52, 102, 152; the third is 50 high.
  CheckGraph("Bar", {{10, 0, 10, 0}}, {{85, 60, kRed}, {120, 60, kRed}, {55, 90, kWhite}, {150, 90, kWhite}});
}

// Angles are cut to whole degrees and the last slice takes the rest: 360 / 7 gives 51, six of
// those make 306, and the seventh gets 54. The circle thus closes without a gap. A total of zero
// leaves no shares to work out, so the angles are 0.
TEST(PieChartTest, AnglesTable) {
  struct Case {
    std::vector<int> values;
    std::vector<int> angles;
  } cases[] = {
      {{1, 1, 1}, {120, 120, 120}},
      {{1, 1, 0}, {180, 180, 0}},
      {{1, 2}, {120, 240}},
      {{1, 1, 1, 1, 1, 1, 1}, {51, 51, 51, 51, 51, 51, 54}},
      {{0, 0, 0}, {0, 0, 0}},
      {{5}, {360}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    CPieChart pie;
    for (int v : c.values) pie.AddSlice(CColour(0), CColour(0), v, nullptr);
    RecordingCanvas canvas;
    pie.Draw(200, 200, canvas);
    std::vector<int> angles;
    for (const auto& slice : pie.slices()) angles.push_back(slice->angle);
    EXPECT_EQ(angles, c.angles);
  }
}

// A slice with an angle makes two arcs and the zero slice one, hence 2 + 2 + 1 = 5. The last
// outline starts at 360, where the running angle stands after two halves.
TEST(PieChartTest, ZeroSlicesAreOutlinedOnly) {
  CPieChart pie;
  pie.AddSlice(CColour(0), CColour(0), 1, nullptr);
  pie.AddSlice(CColour(0), CColour(0), 1, nullptr);
  pie.AddSlice(CColour(0), CColour(0), 0, nullptr);
  RecordingCanvas canvas;
  pie.Draw(200, 200, canvas);
  ASSERT_EQ(canvas.arcs.size(), 5u);
  EXPECT_TRUE(canvas.arcs[0].filled);
  EXPECT_EQ(canvas.arcs[2].start, 180);
  EXPECT_EQ(canvas.arcs[2].end, 360);
  EXPECT_FALSE(canvas.arcs[4].filled);
  EXPECT_EQ(canvas.arcs[4].start, 360);
}

// The values add up to 360, so each is its own angle in degrees. A slice is labelled when its
// angle exceeds the threshold: at width 200, 18 gets no label and 19 does. Percentages are rounded
// to the nearest: 341 / 360 is 94.7%, shown as "95%".
TEST(PieChartTest, PercentLabelsAboveTheThreshold) {
  struct Case {
    int width;
    std::vector<int> values;
    std::vector<std::string> labels;
  } cases[] = {
      {200, {4, 356}, {"99%"}},  // threshold 18 degrees
      {200, {18, 342}, {"95%"}},       {200, {19, 341}, {"5%", "95%"}},
      {1400, {6, 354}, {"2%", "98%"}},  // threshold 5 degrees
      {1400, {5, 355}, {"99%"}},       {200, {90, 90, 90, 90}, {"25%", "25%", "25%", "25%"}},
  };
  for (const Case& c : cases) {
    CPieChart pie;
    for (int v : c.values) pie.AddSlice(CColour(0), CColour(0), v, nullptr);
    RecordingCanvas canvas;
    pie.Draw(c.width, c.width, canvas);
    std::vector<std::string> labels;
    for (const auto& t : canvas.texts) labels.push_back(t.text);
    EXPECT_EQ(labels, c.labels) << c.width << " " << c.values[0];
  }
}

// Zero values bring no percentages, and the empty label gets no row, which leaves three legend
// rows and the title.
TEST(PieChartTest, LegendLongestFirstAndTitle) {
  CPieChart pie;
  pie.AddSlice(CColour(0), CColour(0), 0, "a");
  pie.AddSlice(CColour(0), CColour(0), 0, "ccc");
  pie.AddSlice(CColour(0), CColour(0), 0, "");
  pie.AddSlice(CColour(0), CColour(0), 0, "bb");
  pie.SetTitle("Test Title");
  RecordingCanvas canvas;
  pie.Draw(300, 200, canvas);
  ASSERT_EQ(canvas.texts.size(), 4u);
  EXPECT_EQ(canvas.texts[0].text, "ccc");
  EXPECT_EQ(canvas.texts[1].text, "bb");
  EXPECT_EQ(canvas.texts[2].text, "a");
  EXPECT_EQ(canvas.texts[1].y, 12);  // one row of text height 12 down
  // 20 is the width of "ccc", the longest row, so the legend is placed back from the right edge by
  // its widest text.
  EXPECT_EQ(canvas.texts[0].x, 300 - 20 - 6 + 2);
  EXPECT_EQ(canvas.texts[3].text, "Test Title");
  EXPECT_EQ(canvas.texts[3].x, 4);
  EXPECT_EQ(canvas.texts[3].y, 2);
  // The title pushes the pie down by twice its height: top margin 10 + 24.
  EXPECT_EQ(pie.pieBottom(), 190);
  EXPECT_EQ(pie.pieTop(), 190 - (200 - 34 - 10));
}

// Equal values give 90 degrees each. Probes 20 and 70 degrees into a slice stay off its boundary
// lines, and 0.4 * side is four fifths of the radius, so they stay inside the rim.
TEST(PieChartTest, QuadrantsOnBothCanvases) {
  const CColour colours[] = {CColour::FromRgb(255, 0, 0), CColour::FromRgb(0, 255, 0),
                             CColour::FromRgb(0, 0, 255), CColour::FromRgb(255, 255, 0)};
  for (const char* kind : {"gd", "cairo"}) {
    auto surface = MakeSurface(kind, 200, 200);
    CPieChart pie;
    pie.SetEdgeColour(CColour::FromRgb(0, 0, 0));
    pie.SetBackgroundColour(CColour::FromRgb(255, 255, 255));
    // Text in the fill colour keeps the percentages out of the probes' way.
    for (const CColour& c : colours) pie.AddSlice(c, c, 25, nullptr);
    pie.Draw(200, 200, surface->canvas());
    int cx = (pie.pieLeft() + pie.pieRight()) / 2;
    int cy = (pie.pieTop() + pie.pieBottom()) / 2;
    int side = pie.pieRight() - pie.pieLeft();
    for (int q = 0; q < 4; ++q) {
      for (int offset : {20, 70}) {
        int x = 0;
        int y = 0;
        RadialPoint(cx, cy, 0.4 * side, q * 90 + offset, &x, &y);
        // Pixel is compared with CColour's value directly, so it has to report red in the low byte
        // as well.
        EXPECT_EQ(surface->Pixel(x, y), colours[q].value) << kind << " quadrant " << q << " at " << offset;
      }
    }
    EXPECT_EQ(surface->Pixel(3, 3), kWhite) << kind;
    EXPECT_EQ(surface->Pixel(cx, pie.pieTop()), 0u) << kind << " edge at 12 o'clock";
  }
}

TEST(PieChartTest, AllZeroPieDrawsItsOutlineOnly) {
  for (const char* kind : {"gd", "cairo"}) {
    auto surface = MakeSurface(kind, 200, 200);
    CPieChart pie;
    pie.SetEdgeColour(CColour::FromRgb(0, 0, 0));
    pie.SetBackgroundColour(CColour::FromRgb(255, 255, 255));
    pie.AddSlice(CColour::FromRgb(255, 0, 0), CColour::FromRgb(0, 0, 0), 0, "none");
    pie.AddSlice(CColour::FromRgb(0, 255, 0), CColour::FromRgb(0, 0, 0), 0, nullptr);
    pie.Draw(200, 200, surface->canvas());
    int cx = (pie.pieLeft() + pie.pieRight()) / 2;
    int cy = (pie.pieTop() + pie.pieBottom()) / 2;
    // Neither red nor green may show, as slices without an angle are not filled. The black pixel
    // on the left rim proves that the outline was still drawn.
    EXPECT_EQ(surface->Pixel(cx - 30, cy + 30), kWhite) << kind;
    EXPECT_EQ(surface->Pixel(cx + 30, cy + 30), kWhite) << kind;
    EXPECT_EQ(surface->Pixel(pie.pieLeft(), cy), 0u) << kind;
  }
}

}  // namespace
}  // namespace vireloft
