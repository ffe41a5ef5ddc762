/*
 * Tests colour parsing, name lookup, lightening and the conversions between RGB and HSV, mostly
 * against known results. Two integer layouts meet here: CColour keeps red in the low byte, so pure
 * red is 0x0000FF, while ColourByName returns it as 0xFF0000. HSV also comes in two forms, one on
 * byte arrays and one on doubles, with different hue units. A mix-up of layouts or units yields a
 * wrong colour without an error, so check which form an expected number uses.
 */
#include "shared/base/draw/colour.h"

#include <gtest/gtest.h>

namespace vireloft {
namespace {

TEST(ColourParse, ReadsHexAsRedGreenBlueIntoColourLayout) {
  struct Case {
    const char* text;
    int set;
    uint32_t value;
  } cases[] = {
      {"#ff0000", 1, 0x0000FF},
      {"##00ff00", 1, 0x00FF00},
      {"0000ff", 1, 0xFF0000},
      {"#123456", 1, 0x563412},
      {"#12zz", 1, 0x120000},  // stops at the first non-hex byte: 0x000012
      {"#", 1, 0},
      {"", 0, 0},
      {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    // Starts from a set colour, so the empty and null cases prove that Parse clears both set and
    // value.
    CColour colour(0xABCDEF);
    colour.Parse(c.text);
    EXPECT_EQ(colour.set, c.set) << (c.text ? c.text : "null");
    EXPECT_EQ(colour.value, c.value) << (c.text ? c.text : "null");
  }
}

TEST(ColourBasics, ConstructionCopyAndAssign) {
  CColour unset;
  EXPECT_EQ(unset.set, 0);
  CColour red(0x0000FF);
  EXPECT_EQ(red.set, 1);
  EXPECT_EQ(red.Red(), 255);
  CColour copy(red);
  EXPECT_EQ(copy.value, 0x0000FFu);
  unset.Assign(red);
  EXPECT_EQ(unset.set, 1);
  EXPECT_EQ(unset.value, 0x0000FFu);
}

// The byte hue is degrees * 256 / 360, rounded: green at 120 gives 85, blue at 240 gives 171,
// yellow at 60 gives 43. Greys report 0 for hue and saturation.
TEST(ColourHsv, IntegerConversionsOfKnownColours) {
  struct Case {
    uint8_t r, g, b, h, s, v;
  } cases[] = {
      {255, 0, 0, 0, 255, 255},     {0, 255, 0, 85, 255, 255},  {0, 0, 255, 171, 255, 255},
      {0, 0, 0, 0, 0, 0},           {128, 128, 128, 0, 0, 128}, {255, 255, 0, 43, 255, 255},
      {255, 0, 255, 213, 255, 255},
  };
  for (const Case& c : cases) {
    uint8_t rgb[3] = {c.r, c.g, c.b};
    uint8_t hsv[3] = {};
    RgbToHsv(rgb, hsv, 1);
    EXPECT_EQ(hsv[0], c.h) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(hsv[1], c.s);
    EXPECT_EQ(hsv[2], c.v);
  }
}

TEST(ColourHsv, GreyAndPrimaryBackToRgb) {
  // The first pixel has saturation 0, so its hue of 99 must have no effect. The count passed below
  // is in pixels of three bytes.
  uint8_t hsv[6] = {99, 0, 77, 0, 255, 255};
  uint8_t rgb[6] = {};
  HsvToRgb(hsv, rgb, 2);
  EXPECT_EQ(rgb[0], 77);
  EXPECT_EQ(rgb[1], 77);
  EXPECT_EQ(rgb[2], 77);
  EXPECT_EQ(rgb[3], 255);
  EXPECT_EQ(rgb[4], 0);
  EXPECT_EQ(rgb[5], 0);
}

TEST(ColourHsv, RoundTripStaysClose) {
  for (int r = 0; r < 256; r += 51) {
    for (int g = 0; g < 256; g += 51) {
      for (int b = 0; b < 256; b += 51) {
        uint8_t rgb[3] = {uint8_t(r), uint8_t(g), uint8_t(b)};
        uint8_t hsv[3];
        uint8_t back[3];
        RgbToHsv(rgb, hsv, 1);
        HsvToRgb(hsv, back, 1);
        // One hue step moves a channel by about 6 levels at full saturation (6 * 255 / 256), so a
        // hue rounded to a byte rules out an exact match.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], rgb[i], 6) << r << "," << g << "," << b;
      }
    }
  }
}

TEST(ColourLighten, ChangesValueChannelWithinRange) {
  CColour grey = CColour::FromRgb(100, 100, 100);
  grey.Lighten(50);
  EXPECT_EQ(grey.value, CColour::FromRgb(150, 150, 150).value);
  // Results are clamped: 150 + 500 stops at 255, and 255 - 1000 stops at 0.
  grey.Lighten(500);
  EXPECT_EQ(grey.value, CColour::FromRgb(255, 255, 255).value);
  grey.Lighten(-1000);
  EXPECT_EQ(grey.value, 0u);

  CColour light = CColour::FromRgb(100, 100, 100);
  // The change is a share of the current value channel, and the new one is returned: 100 plus 50%
  // is 150, then 150 plus 100% is 300, cut to 255.
  EXPECT_EQ(light.LightenPercent(50), 150);
  EXPECT_EQ(light.value, CColour::FromRgb(150, 150, 150).value);
  EXPECT_EQ(light.LightenPercent(100), 255);
  CColour dark = CColour::FromRgb(200, 100, 0);
  EXPECT_EQ(dark.LightenPercent(-300), 0);
  EXPECT_EQ(dark.value, 0u);
}

TEST(ColourLighten, KeepsHue) {
  CColour red = CColour::FromRgb(200, 0, 0);
  red.Lighten(-100);
  EXPECT_EQ(red.value, CColour::FromRgb(100, 0, 0).value);
}

TEST(ColourGrey, GreyLevelAndContrast) {
  CColour red = CColour::FromRgb(255, 0, 0);
  red.GreyLevel();
  // Red is weighted at about 0.3, giving 76; a plain average of the channels would give 85.
  EXPECT_EQ(red.value, CColour::FromRgb(76, 76, 76).value);
  EXPECT_EQ(CColour::FromRgb(255, 255, 255).ContrastColour().value, 0u);
  CColour navyContrast = CColour::FromRgb(0, 0, 128).ContrastColour();
  EXPECT_EQ(navyContrast.value, 0xFFFFFFu);
  EXPECT_EQ(navyContrast.set, 1);
}

// Names are tried before hex: "beige" starts with hex digits yet gives the named colour. Case
// matters, so "Red" falls through to hex and gives 0. Eight hex digits are kept and a ninth is
// dropped.
TEST(ColourByNameTest, NamesAndHexFallback) {
  struct Case {
    const char* text;
    uint32_t rgb;
  } cases[] = {
      {"red", 0xFF0000},
      {"aliceblue", 0xF0F8FF},
      {"yellowgreen", 0x9ACD32},
      {"lightgrey", 0xD3D3D3},
      {"lightgray", 0},
      {"darkslategray", 0x2F4F4F},
      {"aqua", 0x00FFFF},
      {"cyan", 0x00FFFF},
      {"fuchsia", 0xFF00FF},
      {"magenta", 0xFF00FF},
      {"beige", 0xF5F5DC},
      {"Red", 0},
      {"#00ff00", 0x00FF00},
      {"1a2b3c", 0x1A2B3C},
      {"deadbeef", 0xDEADBEEF},
      {"nonsense", 0},
      {"", 0},
      {"#123456789", 0x12345678},
  };
  for (const Case& c : cases) EXPECT_EQ(ColourByName(c.text), c.rgb) << c.text;
  EXPECT_EQ(ColourByName(nullptr), 0u);
}

TEST(ColourHsvFloat, PrimariesAndGrey) {
  EXPECT_EQ(HsvToRgbF(0, 1, 1), CColour::FromRgb(255, 0, 0).value);
  EXPECT_EQ(HsvToRgbF(120, 1, 1), CColour::FromRgb(0, 255, 0).value);
  EXPECT_EQ(HsvToRgbF(240, 1, 0.5), CColour::FromRgb(0, 0, 128).value);
  EXPECT_EQ(HsvToRgbF(77, 0, 1), CColour::FromRgb(255, 255, 255).value);

  double h, s, v;
  RgbToHsvF(CColour::FromRgb(128, 128, 128).value, &h, &s, &v);
  // -1 marks a colour without a hue.
  EXPECT_EQ(h, -1);
  EXPECT_EQ(s, 0);
  EXPECT_NEAR(v, 128 / 255.0, 1e-9);
  RgbToHsvF(CColour::FromRgb(0, 0, 255).value, &h, &s, &v);
  EXPECT_NEAR(h, 240 / 360.0, 1e-9);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(v, 1);
  // Each is the other's inverse on a mixed colour.
  uint32_t orange = CColour::FromRgb(255, 128, 0).value;
  RgbToHsvF(orange, &h, &s, &v);
  // RgbToHsvF gives the hue as a fraction of the circle but HsvToRgbF takes degrees, hence the
  // factor of 360.
  EXPECT_EQ(HsvToRgbF(h * 360, s, v), orange);
}

}  // namespace
}  // namespace vireloft
