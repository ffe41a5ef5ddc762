#pragma once

#include <cstdint>

namespace vireloft {

// A colour of the drawing layer in the Windows colour-reference layout
// 0x00BBGGRR (red in the low byte), with a flag telling a real colour from
// "no colour". Canvases, charts and the statistics graphs pass these by value.
class CColour {
 public:
  int set = 0;         // 1 when the colour holds a value
  uint32_t value = 0;  // 0x00BBGGRR

  CColour() = default;
  explicit CColour(uint32_t colourValue) : set(1), value(colourValue) {}
  CColour(const CColour& other) = default;
  CColour& operator=(const CColour& other) = default;
  virtual ~CColour() = default;

  static CColour FromRgb(int red, int green, int blue) {
    return CColour(static_cast<uint32_t>((red & 0xFF) | (green & 0xFF) << 8 | (blue & 0xFF) << 16));
  }

  int Red() const { return static_cast<int>(value & 0xFF); }
  int Green() const { return static_cast<int>((value >> 8) & 0xFF); }
  int Blue() const { return static_cast<int>((value >> 16) & 0xFF); }

  // Copies the other colour's value and marks this one set.
  void Assign(const CColour& other);
  // "#RRGGBB" (any number of leading '#'); empty or null text unsets.
  void Parse(const char* text);
  // Hue, saturation and value on the 0..255 scale.
  void GetHsv(int* hue, int* saturation, int* hsvValue) const;
  // Adds amount to the HSV value channel, clamped to 0..255.
  void Lighten(int amount);
  // Scales the HSV value channel by (100 + percent)%; returns the new value channel.
  int LightenPercent(int percent);
  // Replaces the colour by its grey level.
  void GreyLevel();
  // White or black, whichever reads better on this colour.
  CColour ContrastColour() const;
};

// Integer RGB <-> HSV on byte triples (h, s, v and r, g, b), 0..255 scale;
// a hue circle is 256 steps.
void RgbToHsv(const uint8_t* rgbIn, uint8_t* hsvOut, int count);
void HsvToRgb(const uint8_t* hsvIn, uint8_t* rgbOut, int count);

// Floating-point HSV: hue in degrees, saturation and value 0..1. Gives a
// colour value in the CColour layout.
uint32_t HsvToRgbF(double hueDegrees, double saturation, double hsvValue);
// Hue as a fraction of the circle (-1 for a grey), saturation and value 0..1.
void RgbToHsvF(uint32_t colourValue, double* hue, double* saturation, double* hsvValue);

// The 140 classic web colour names (case-sensitive) as 0xRRGGBB; "#hex",
// hex text and unknown names read as hexadecimal.
uint32_t ColourByName(const char* text);

}  // namespace vireloft
