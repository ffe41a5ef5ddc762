/*
 * Draws slot values as areas or bars over a time or plain numbered axis. The setters store the
 * axis and the series; Draw then rounds the end time, derives the value scale and paints in
 * layers: background, labels with weekend shading, grid, series and the value box. The series
 * share stackHeights_: each fill pass updates it, and a last pass over the first series traces it
 * as the common outline. Draw must therefore clear it and run the fill passes before the outline.
 */
#include "shared/base/draw/time_series_chart.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "shared/base/text/search.h"
#include "shared/base/time/date.h"

namespace vireloft {

namespace {

constexpr int kDefaultFontSize = 80;
constexpr int kMinLabelBand = 19;
constexpr int kWeekendDarkening = 28;
constexpr int64_t kDay = 86400;
constexpr int64_t kFourWeeks = 28 * kDay;

// A time that cannot be converted gives an all-zero tm. Its weekday and month are still valid
// indexes for the name tables, though it counts as a Sunday.
std::tm LocalTime(int64_t t) {
  const std::tm* local = LocalTimeOf(t);
  return local != nullptr ? *local : std::tm{};
}

bool IsWeekend(const std::tm& day) { return day.tm_wday == 0 || day.tm_wday == 6; }

}  // namespace

// A negative count or a null pointer empties the series. count always equals the size of values,
// which the drawing loops rely on when they index by slot.
void CChartSeries::SetValues(int newCount, const int* newValues) {
  if (newCount < 0 || newValues == nullptr) newCount = 0;
  values.assign(newValues, newValues + newCount);
  count = newCount;
  maximum = -1;
  for (int v : values) maximum = std::max(maximum, v);
}

// majorGridColour is copied from gridColour, which works because gridColour is declared first. The
// copy is made once, so a later change to gridColour does not carry over to the major lines.
CTimeSeriesChart::CTimeSeriesChart() : majorGridColour(gridColour) {
  majorGridColour.Lighten(-darkeningAmount);
  stackHeights_.assign(1, 0);
}

void CTimeSeriesChart::SetTimeAxis(const char* kind, const char* scale, int slotLength, int gridDivisions,
                                   int labelDivisions, int64_t endTime) {
  timeAxis_.isTime = kind != nullptr && std::strcmp(kind, "time") == 0;
  timeAxis_.scale = scale != nullptr ? scale : "";
  timeAxis_.slotLength = slotLength;
  timeAxis_.gridDivisions = gridDivisions;
  timeAxis_.labelDivisions = labelDivisions;
  if (endTime != 0) timeAxis_.endTime = endTime;
}

// Null switches the value box off; an empty text keeps it, showing the number alone.
void CTimeSeriesChart::SetValueLabel(const char* text) {
  hasValueLabel_ = text != nullptr;
  valueLabel_ = text != nullptr ? text : "";
}

// Creates every missing series up to index, so index must not be negative; both callers check
// that. The series are held by pointer, so a returned reference survives later growth of the list.
CChartSeries& CTimeSeriesChart::SeriesAt(int index) {
  while (static_cast<int>(series_.size()) <= index) series_.push_back(std::make_unique<CChartSeries>());
  return *series_[static_cast<size_t>(index)];
}

void CTimeSeriesChart::SetSeriesColour(int index, const CColour& colour) {
  if (index < 0) return;
  SeriesAt(index).colour = colour;
}

void CTimeSeriesChart::SetSeriesValues(int index, int count, const int* values) {
  if (index < 0) return;
  CChartSeries& series = SeriesAt(index);
  series.SetValues(count, values);
  // Grows to the longest series set so far and never shrinks, so DrawSeries can index it with any
  // slot of any series.
  size_t needed = static_cast<size_t>(std::max(series.count, 1));
  if (stackHeights_.size() < needed) stackHeights_.resize(needed, 0);
}

// Picks a round axis top above the largest value, or above the largest slot sum when the series
// are stacked, and the number of horizontal divisions below it.
void CTimeSeriesChart::ComputeValueScale() {
  int64_t largest = 0;
  bool stacked = std::strncmp(style.c_str(), "stacked", 7) == 0;
  if (stacked && !series_.empty()) {
    int slots = series_[0]->count;
    for (int k = 0; k < slots; ++k) {
      int64_t sum = 0;
      for (const auto& series : series_) {
        if (k < series->count) sum += series->values[static_cast<size_t>(k)];
      }
      largest = std::max(largest, sum);
    }
  } else {
    for (const auto& series : series_) largest = std::max<int64_t>(largest, series->maximum);
  }
  // An empty or all-zero graph has no scale: top 0, no horizontal divisions.
  if (largest <= 0) {
    valueTop_ = 0;
    valueDivisions_ = 0;
    return;
  }
  // The top is the next multiple of twice the leading power of ten, strictly above the largest
  // value. For 37 the magnitude is 10 and the step 20, so the top is 40; its 4 divisions are
  // doubled to 8, one line per 5 units. For 730 the top is 800 with 8 divisions.
  int64_t magnitude = 1;
  while (magnitude * 10 <= largest) magnitude *= 10;
  int64_t step = 2 * magnitude;
  valueTop_ = (largest / step + 1) * step;
  int64_t divisions = valueTop_ / magnitude;
  if (divisions <= 4 && valueTop_ > 10) divisions *= 2;
  divisions = std::min(divisions, valueTop_);
  valueDivisions_ = static_cast<int>(divisions);
}

void CTimeSeriesChart::Draw(int width, int height, CCanvas& canvas) {
  int slot = std::max(timeAxis_.slotLength, 1);
  int64_t endTime = timeAxis_.endTime != 0 ? timeAxis_.endTime : CachedTime();
  std::tm end = LocalTime(endTime);

  // Move the end to a round time so that the labels fall on it; the slots
  // in between are future and are dropped from the start of the series.
  shift_ = 0;
  const std::string& scale = timeAxis_.scale;
  if (scale == "hour" || scale == "halfhour") {
    // Moves to the next half or full hour. From 14:10:20 that is 1180 seconds, to 14:30:00, and
    // with slots of 300 seconds the shift is 3. A time exactly on the half hour moves on a whole
    // 30 minutes.
    int64_t moved =
        end.tm_min < 30 ? (30 - end.tm_min) * 60 - end.tm_sec : (60 - end.tm_min) * 60 - end.tm_sec;
    endTime += moved;
    if (moved / slot >= 1) shift_ += static_cast<int>(moved / slot);
  } else if (scale == "day") {
    // Only the shift changes here: the labels are weekday names, which need no round end time. At
    // 15:00 with hourly slots the shift is 8.
    if (end.tm_hour != 0) shift_ += (23 - end.tm_hour) * 3600 / slot;
  } else if (scale == "month") {
    // First to the coming midnight, then on to a Monday 00:00, so the four-week labels fall on
    // week boundaries. Wednesday 18:00 becomes Thursday 00:00 and, four days later, Monday. The tm
    // in end still holds the time before these moves.
    endTime += kDay - (end.tm_hour * 3600 + end.tm_min * 60 + end.tm_sec);
    shift_ += static_cast<int>((6 - end.tm_wday) * kDay / slot);
    endTime += (7 - end.tm_wday) * kDay;
  }

  ComputeValueScale();

  canvas.SetFontSize(kDefaultFontSize);
  int textWidth = 0;
  int textHeight = 0;
  canvas.MeasureText("0123456789", &textWidth, &textHeight);
  int band = std::max(kMinLabelBand, textHeight + 1);
  Layout layout;
  layout.plotHeight = height - 2 * margin - band;
  // valueScale is pixels per unit of value: a plot 200 high with a top of 40 gives 5.
  layout.plotWidth = width - 2 * margin;
  layout.valueScale = valueTop_ > 0 ? static_cast<double>(layout.plotHeight) / static_cast<double>(valueTop_)
                                    : layout.plotHeight;

  canvas.SetPen(backgroundColour, 0);
  canvas.FillRectangle(0, 0, width, height);
  canvas.SetPen(plotColour, 0);
  canvas.FillRectangle(margin, margin, width - margin, height - margin + band);

  // The shading fills whole columns of the plot, so it has to come before the grid and the series
  // or it would cover them.
  DrawTimeLabels(width, endTime, layout, canvas);
  DrawGrid(layout, canvas);

  if (series_.empty() || series_[0]->count == 0) {
    canvas.SetPen(textColour, 0);
    canvas.DrawText(margin + layout.plotWidth / 2 - 100, margin + layout.plotHeight / 2 - 8, "No data yet");
    return;
  }
  // Left over from the previous Draw, these heights would add to the new stacks or raise the new
  // outline.
  std::fill(stackHeights_.begin(), stackHeights_.end(), 0);
  for (const auto& series : series_) DrawSeries(*series, false, layout, canvas);
  DrawSeries(*series_[0], true, layout, canvas);

  if (hasValueLabel_) DrawValueBox(canvas);
}

// Labels a time axis from the right edge backwards, stepping t back by one label interval each
// round. A plain axis just gets the numbers 0 to divisions - 1, and only if a scale is set.
void CTimeSeriesChart::DrawTimeLabels(int width, int64_t endTime, const Layout& layout, CCanvas& canvas) {
  int divisions = timeAxis_.labelDivisions;
  int plotWidth = layout.plotWidth;
  int plotHeight = layout.plotHeight;
  const std::string& scale = timeAxis_.scale;
  if (!timeAxis_.isTime) {
    if (scale.empty() || divisions <= 0) return;
    canvas.SetPen(textColour, 0);
    for (int i = 0; i < divisions; ++i) {
      char text[24];
      std::snprintf(text, sizeof text, "%d", i);
      canvas.DrawText(margin + 2 + i * plotWidth / divisions, margin + plotHeight - 12, text);
    }
    return;
  }
  if (divisions < 0) return;
  double step = divisions > 0 ? static_cast<double>(plotWidth) / divisions : 0.0;
  CColour shade(plotColour);
  shade.Lighten(-kWeekendDarkening);
  bool hourly = scale == "hour" || scale == "halfhour";
  // The hour scale sizes its labels by the width: 75 at width 500, never under 60. At 70 or less,
  // up to width 455, every second label is left out further down.
  int fontSize = scale == "hour" ? std::max(60, width * 45 / 500 + 30) : kDefaultFontSize;
  canvas.SetFontSize(fontSize);

  auto shadeColumn = [&](double from, double to) {
    canvas.SetPen(shade, 0);
    canvas.FillRectangle(margin + static_cast<int>(from), margin, margin + static_cast<int>(to),
                         margin + plotHeight);
  };

  int64_t t = endTime;
  for (int i = 0; i <= divisions; ++i) {
    double x = plotWidth - i * step;
    char text[48] = "";
    std::tm when = LocalTime(t);
    if (hourly) {
      std::snprintf(text, sizeof text, "%02d:%02d", when.tm_hour, when.tm_min);
      if (IsWeekend(when)) shadeColumn(0, plotWidth);
      t -= scale == "hour" ? 3600 : 1800;
    } else if (scale == "day") {
      // Labels sit between the lines, one per day column.
      if (i < divisions) {
        std::snprintf(text, sizeof text, "%s", DayNames()[when.tm_wday]);
        if (IsWeekend(when)) shadeColumn(x - step, x);
      }
      // Moves the label to the middle of its column. With a plot of 490 and 7 divisions the step
      // is 70, so the last day is centred on 455.
      x -= step / 2;
      t -= kDay;
    } else if (scale == "month") {
      std::snprintf(text, sizeof text, "%d %s", when.tm_mday, ShortMonthNames()[when.tm_mon]);
      if (i < divisions) {
        double dayWidth = step / 28;
        for (int d = 0; d < 28; ++d) {
          // t is the midnight that ends day d = 0, so one second less falls inside the day itself:
          // Monday 00:00 gives Sunday 23:59:59.
          std::tm day = LocalTime(t - d * kDay - 1);
          double right = x - d * dayWidth;
          double left = right - dayWidth;
          if (IsWeekend(day)) shadeColumn(left, right);
          if (width > 640) {
            char initial[4];
            std::snprintf(initial, sizeof initial, "%c", DayNames()[day.tm_wday][0]);
            canvas.SetPen(textColour, 0);
            canvas.DrawText(margin + static_cast<int>(left) + 3, margin + plotHeight + 1, initial);
          }
        }
      }
      t -= kFourWeeks;
    } else {
      continue;
    }
    if (text[0] == '\0') continue;
    if (scale == "hour" && fontSize <= 70 && i % 2 != 0) continue;
    int labelWidth = 0;
    int labelHeight = 0;
    canvas.MeasureText(text, &labelWidth, &labelHeight);
    int left = static_cast<int>(x) - labelWidth / 2;
    // The rightmost label would stick out of the plot, so it moves left by another half width and
    // ends at the edge. At x 490 a label 40 wide goes from 470 to 450.
    if (i == 0 && left + labelWidth > plotWidth) left -= labelWidth / 2;
    if (left < 0) left = 0;
    canvas.SetPen(textColour, 0);
    canvas.DrawText(left + margin, margin + plotHeight + 2, text);
  }
}

void CTimeSeriesChart::DrawGrid(const Layout& layout, CCanvas& canvas) {
  int plotWidth = layout.plotWidth;
  int plotHeight = layout.plotHeight;
  canvas.SetPen(gridColour, 0);
  int grid = timeAxis_.gridDivisions;
  for (int i = 0; grid > 0 && i <= grid; ++i) {
    int x = margin + i * plotWidth / grid;
    canvas.MoveTo(x, margin);
    canvas.LineTo(x, margin + plotHeight);
  }
  // Without a value scale there is only the top line.
  int rows = valueDivisions_;
  for (int j = 0; j <= rows; ++j) {
    int y = rows > 0 ? margin + j * plotHeight / rows : margin;
    canvas.MoveTo(margin, y);
    canvas.LineTo(margin + plotWidth, y);
  }
  int labels = timeAxis_.labelDivisions;
  // Drawn last so that the major lines stay on top where they meet the fine grid.
  canvas.SetPen(majorGridColour, 0);
  for (int i = 0; labels > 0 && i <= labels; ++i) {
    int x = margin + i * plotWidth / labels;
    canvas.MoveTo(x, margin);
    canvas.LineTo(x, margin + plotHeight);
  }
}

void CTimeSeriesChart::DrawSeries(const CChartSeries& series, bool outlinePass, const Layout& layout,
                                  CCanvas& canvas) {
  int count = series.count;
  if (count <= 0) return;
  // Drops the oldest shift_ slots but keeps at least one. The slot width still comes from the full
  // count, so the space gained is left empty on the right for the future: with 100 slots and a
  // shift of 8, slot 8 starts at the margin and 8 slot widths at the end stay free.
  int first = std::min(shift_, count - 1);
  double slotWidth = static_cast<double>(layout.plotWidth) / count;
  int baseline = margin + layout.plotHeight;
  bool stacked = std::strncmp(style.c_str(), "stacked", 7) == 0;
  bool bars = StrFindNoCase(style.c_str(), "bar", 3) != nullptr;
  auto heightOf = [&](int k) {
    int value = series.values[static_cast<size_t>(k)];
    int h = static_cast<int>(value * layout.valueScale);
    // A small positive value still shows as one pixel, to tell it from zero.
    if (value > 0 && h < 1) h = 1;
    return std::max(h, 0);
  };
  auto xOf = [&](int k) { return margin + (k - first) * slotWidth; };

  canvas.SetPen(outlinePass ? outlineColour : series.colour, 0);
  canvas.BeginPath();
  if (stacked) {
    if (outlinePass) {
      canvas.MoveTo(margin, baseline);
      for (int k = first; k < count; ++k) {
        canvas.LineTo(static_cast<int>(xOf(k)), baseline - stackHeights_[static_cast<size_t>(k)]);
      }
      canvas.LineTo(static_cast<int>(xOf(count - 1)), baseline);
    } else {
      canvas.MoveTo(margin, baseline - stackHeights_[static_cast<size_t>(first)]);
      for (int k = first + 1; k < count; ++k) {
        canvas.LineTo(static_cast<int>(xOf(k)), baseline - stackHeights_[static_cast<size_t>(k)]);
      }
      // The heights must be raised between the two edges: the path runs right along the old tops,
      // then back along the new ones. With 30 already stacked and a height of 20, the band fills
      // 30 to 50.
      for (int k = first; k < count; ++k) stackHeights_[static_cast<size_t>(k)] += heightOf(k);
      for (int k = count - 1; k >= first; --k) {
        canvas.LineTo(static_cast<int>(xOf(k)), baseline - stackHeights_[static_cast<size_t>(k)]);
      }
    }
  } else {
    auto heightAt = [&](int k) {
      // Unstacked series overlap, so the shared height keeps the maximum: heights of 30 and 45 in
      // a slot give an outline at 45. The outline pass only reads it.
      int& stack = stackHeights_[static_cast<size_t>(k)];
      if (outlinePass) return stack;
      int h = heightOf(k);
      stack = std::max(stack, h);
      return h;
    };
    canvas.MoveTo(margin, baseline);
    double lastX = margin;
    if (bars) {
      for (int k = first; k < count; ++k) {
        double left = xOf(k) - slotWidth / 2;
        double right = left + slotWidth;
        int h = heightAt(k);
        canvas.LineTo(static_cast<int>(left), baseline - h);
        canvas.LineTo(static_cast<int>(right), baseline - h);
        // Drops to the baseline after each bar so that neighbours are separated; bars of 4 pixels
        // or less would be all edges, so they share one contour.
        if (outlinePass && slotWidth > 4) canvas.LineTo(static_cast<int>(right), baseline);
        lastX = right;
      }
    } else {
      for (int k = first; k < count; ++k) {
        lastX = xOf(k);
        canvas.LineTo(static_cast<int>(lastX), baseline - heightAt(k));
      }
    }
    canvas.LineTo(static_cast<int>(lastX), baseline);
  }
  canvas.EndPath();
  // The outline is only stroked, because filling it would hide the series drawn before.
  if (!outlinePass) canvas.FillPath();
  canvas.StrokePath();
  if (outlinePass) {
    canvas.MoveTo(margin, baseline);
    canvas.LineTo(margin + layout.plotWidth, baseline);
  }
}

void CTimeSeriesChart::DrawValueBox(CCanvas& canvas) {
  // The hour labels may have left another font size set.
  canvas.SetFontSize(kDefaultFontSize);
  char text[256];
  // Puts a comma before the last three digits, padded with zeros: 2000 reads "2,000".
  if (valueTop_ >= 1000) {
    std::snprintf(text, sizeof text, "%lld,%03lld %s", static_cast<long long>(valueTop_ / 1000),
                  static_cast<long long>(valueTop_ % 1000), valueLabel_.c_str());
  } else {
    std::snprintf(text, sizeof text, "%lld %s", static_cast<long long>(valueTop_), valueLabel_.c_str());
  }
  int textWidth = 0;
  int textHeight = 0;
  canvas.MeasureText(text, &textWidth, &textHeight);
  canvas.SetPen(plotColour, 0);
  canvas.FillRectangle(margin, margin, margin + textWidth + 8, margin + textHeight + 5);
  canvas.SetPen(majorGridColour, 0);
  canvas.Rectangle(margin, margin, margin + textWidth + 8, margin + textHeight + 5);
  canvas.DrawText(margin + 3, margin + 2, text);
}

}  // namespace vireloft
