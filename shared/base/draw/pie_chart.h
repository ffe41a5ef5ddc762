#pragma once

#include <memory>
#include <vector>

#include "shared/base/draw/canvas.h"
#include "shared/base/draw/colour.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// One slice of a pie: its value, and its angle in degrees once drawn.
class CPieSlice {
 public:
  CColour fillColour;
  CColour textColour;
  int value = 0;
  int angle = 0;  // set by CPieChart::Draw
  CStrBuf label;
};

// A pie of labelled slices with percentage labels, a legend and a title.
// Draws onto any canvas. One thread at a time.
class CPieChart {
 public:
  CPieChart() = default;
  CPieChart(const CPieChart&) = delete;
  CPieChart& operator=(const CPieChart&) = delete;
  virtual ~CPieChart() = default;

  void AddSlice(const CColour& fillColour, const CColour& textColour, int value, const char* label);
  void SetEdgeColour(const CColour& colour) { edgeColour_ = colour; }
  void SetBackgroundColour(const CColour& colour) { backgroundColour_ = colour; }
  void SetTitle(const char* text) { title_.Set(text != nullptr ? text : ""); }

  void Draw(int width, int height, CCanvas& canvas);

  const std::vector<std::unique_ptr<CPieSlice>>& slices() const { return slices_; }
  // The pie's square as last drawn: left, top, right, bottom.
  int pieLeft() const { return pieLeft_; }
  int pieTop() const { return pieTop_; }
  int pieRight() const { return pieRight_; }
  int pieBottom() const { return pieBottom_; }

 private:
  void ComputeAngles();

  std::vector<std::unique_ptr<CPieSlice>> slices_;
  CColour edgeColour_ = CColour::FromRgb(128, 128, 128);
  CColour backgroundColour_ = CColour::FromRgb(224, 224, 224);
  CStrBuf title_;
  int pieLeft_ = 0;
  int pieTop_ = 0;
  int pieRight_ = 0;
  int pieBottom_ = 0;
};

}  // namespace vireloft
