#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/draw/canvas.h"
#include "shared/base/draw/colour.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// One series of a time graph: slot values, oldest first.
class CChartSeries {
 public:
  virtual ~CChartSeries() = default;

  void SetValues(int newCount, const int* newValues);

  std::vector<int> values;
  int count = 0;
  CColour colour = CColour::FromRgb(0, 0, 0);
  int maximum = -1;  // -1 while empty
};

// A time graph of one or more series of slot values that ends at the current
// time (or a given end time): time labels, weekend shading, filled, stacked or
// bar areas, and a value-axis box. Draws onto any canvas; the owner sets the
// appearance fields before Draw. One thread at a time.
class CTimeSeriesChart {
 public:
  CTimeSeriesChart();
  CTimeSeriesChart(const CTimeSeriesChart&) = delete;
  CTimeSeriesChart& operator=(const CTimeSeriesChart&) = delete;
  virtual ~CTimeSeriesChart() = default;

  // kind "time" makes a time axis; scale "hour", "halfhour", "day", "month"
  // or empty; an end time of 0 keeps the previous one (0: now at Draw).
  void SetTimeAxis(const char* kind, const char* scale, int slotLength, int gridDivisions, int labelDivisions,
                   int64_t endTime);
  void SetValueLabel(const char* text);
  void SetSeriesColour(int index, const CColour& colour);
  void SetSeriesValues(int index, int count, const int* values);

  void Draw(int width, int height, CCanvas& canvas);

  // Computed by Draw.
  int64_t valueTop() const { return valueTop_; }
  int valueDivisions() const { return valueDivisions_; }
  int shift() const { return shift_; }
  int seriesCount() const { return static_cast<int>(series_.size()); }

  CColour plotColour = CColour::FromRgb(255, 255, 255);
  int margin = 2;
  CColour textColour = CColour::FromRgb(0, 0, 0);
  CColour gridColour = CColour::FromRgb(208, 208, 208);
  CColour majorGridColour;
  int darkeningAmount = 60;
  CColour outlineColour = CColour::FromRgb(128, 128, 128);
  CColour backgroundColour = CColour::FromRgb(224, 224, 224);
  // "stacked" at the start stacks the series; "bar" anywhere draws bars.
  CStrBuf style;

 private:
  struct TimeAxis {
    bool isTime = true;
    std::string scale;
    int slotLength = 1;
    int gridDivisions = 20;
    int labelDivisions = 10;
    int64_t endTime = 0;
  };
  struct Layout {
    int plotWidth = 0;   // R
    int plotHeight = 0;  // P
    double valueScale = 0;
  };

  CChartSeries& SeriesAt(int index);
  void ComputeValueScale();
  void DrawTimeLabels(int width, int64_t endTime, const Layout& layout, CCanvas& canvas);
  void DrawGrid(const Layout& layout, CCanvas& canvas);
  void DrawSeries(const CChartSeries& series, bool outlinePass, const Layout& layout, CCanvas& canvas);
  void DrawValueBox(CCanvas& canvas);

  std::vector<std::unique_ptr<CChartSeries>> series_;
  std::vector<int> stackHeights_;
  TimeAxis timeAxis_;
  std::string valueLabel_;
  bool hasValueLabel_ = false;
  int64_t valueTop_ = 0;
  int valueDivisions_ = 0;
  int shift_ = 0;
};

}  // namespace vireloft
