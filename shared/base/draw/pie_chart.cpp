/*
 * Turns a list of valued slices into a pie with percentages, a legend and a title on a canvas.
 * Draw starts by recomputing the angles from the values, so slices may be added between two
 * drawings. It then fits a square for the pie and paints the background, the slices, the legend
 * and the title in that order, later parts covering earlier ones. The square stays in the members
 * for the getters to report.
 */
#include "shared/base/draw/pie_chart.h"

#include <algorithm>
#include <cstdio>

namespace vireloft {

void CPieChart::AddSlice(const CColour& fillColour, const CColour& textColour, int value, const char* label) {
  auto slice = std::make_unique<CPieSlice>();
  slice->fillColour = fillColour;
  slice->textColour = textColour;
  slice->value = value;
  if (label != nullptr) slice->label.Set(label);
  slices_.push_back(std::move(slice));
}

void CPieChart::ComputeAngles() {
  long long sum = 0;
  for (const auto& slice : slices_) sum += slice->value;
  // With nothing to share out (all slices 0) every angle stays 0; nothing
  // is divided and no slice claims the whole circle.
  if (sum <= 0) {
    for (auto& slice : slices_) slice->angle = 0;
    return;
  }
  // Each share is cut to whole degrees, so the last slice takes what is left to close the circle.
  // Seven slices of value 1 get 51 degrees each, 357 in all, and the last one becomes 54.
  int total = 0;
  for (auto& slice : slices_) {
    slice->angle = static_cast<int>(static_cast<long long>(slice->value) * 360 / sum);
    total += slice->angle;
  }
  if (total < 360 && !slices_.empty()) slices_.back()->angle += 360 - total;
}

void CPieChart::Draw(int width, int height, CCanvas& canvas) {
  ComputeAngles();

  int topMargin = height / 20;
  int bottomMargin = height / 20;
  int sideMargin = width / 18;
  if (!title_.IsEmpty()) {
    int titleWidth = 0;
    int titleHeight = 0;
    canvas.MeasureText(title_.c_str(), &titleWidth, &titleHeight);
    topMargin += 2 * titleHeight;
  }
  // The largest square that fits, centred across and resting on the bottom margin. At 360 x 200
  // without a title the margins are 20 and 10, so the side is 180 and the pie spans 90 to 270
  // across and 10 to 190 down.
  int side = std::min(height - topMargin - bottomMargin, width - 2 * sideMargin);
  if (side < 0) side = 0;
  pieLeft_ = (width - side) / 2;
  pieRight_ = pieLeft_ + side;
  pieBottom_ = height - bottomMargin;
  pieTop_ = pieBottom_ - side;
  int cx = (pieLeft_ + pieRight_) / 2;
  int cy = (pieTop_ + pieBottom_) / 2;

  canvas.SetPen(backgroundColour_, 0);
  canvas.FillRectangle(0, 0, width, height);

  // Smallest angle a slice must exceed to get its percentage. Narrow charts demand more: 10
  // degrees at width 700, 5 from width 1050 up.
  int threshold = width / 70 > 14 ? 5 : 20 - width / 70;
  int start = 0;
  for (const auto& slice : slices_) {
    int end = start + slice->angle;
    if (slice->angle != 0) {
      canvas.SetPen(slice->fillColour, 0);
      canvas.FillPie(pieLeft_, pieTop_, pieRight_, pieBottom_, start, end);
    }
    canvas.SetPen(edgeColour_, 0);
    canvas.Pie(pieLeft_, pieTop_, pieRight_, pieBottom_, start, end);
    if (slice->angle > threshold) {
      char text[32];
      std::snprintf(text, sizeof text, "%.0f%%", slice->angle / 3.6);
      int x = 0;
      int y = 0;
      RadialPoint(cx, cy, 0.3 * side, start + slice->angle / 2 + 5, &x, &y);
      int textWidth = 0;
      int textHeight = 0;
      canvas.MeasureText(text, &textWidth, &textHeight);
      canvas.SetPen(slice->textColour, 0);
      canvas.DrawText(x - textWidth / 2, y - textHeight / 2, text);
    }
    start = end;
  }

  std::vector<const CPieSlice*> legend;
  for (const auto& slice : slices_) {
    if (!slice->label.IsEmpty()) legend.push_back(slice.get());
  }
  // Longest labels go on top; the stable sort keeps labels of equal length in the order they were
  // added.
  std::stable_sort(legend.begin(), legend.end(),
                   [](const CPieSlice* a, const CPieSlice* b) { return a->label.length > b->label.length; });
  int rowTop = 0;
  for (const CPieSlice* slice : legend) {
    int textWidth = 0;
    int textHeight = 0;
    canvas.MeasureText(slice->label.c_str(), &textWidth, &textHeight);
    int left = width - textWidth - 6;
    canvas.SetPen(slice->fillColour, 0);
    canvas.FillRectangle(left, rowTop, width - 2, rowTop + textHeight);
    canvas.SetPen(edgeColour_, 0);
    canvas.Rectangle(left, rowTop, width - 2, rowTop + textHeight);
    canvas.DrawText(left + 2, rowTop, slice->label.c_str());
    rowTop += textHeight;
  }

  if (!title_.IsEmpty()) {
    canvas.SetPen(edgeColour_, 0);
    canvas.DrawText(4, 2, title_.c_str());
  }
}

}  // namespace vireloft
