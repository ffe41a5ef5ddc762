/*
 * Converts colours between RGB and hue, saturation and value, once in byte integers and once in
 * floating point, and reads them from text. The brightness methods of CColour split the colour
 * with GetHsv, change only the value channel and write back through SetFromHsv, so they inherit
 * the rounding of the integer converters. Two layouts meet here: CColour keeps red in the low
 * byte, while the name table and ColourByName keep it in the high one.
 */
#include "shared/base/draw/colour.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "shared/base/text/cleanup.h"

namespace vireloft {

namespace {

// Swaps red and blue and leaves green in place, dropping bits above the low 24: 0xFF8000 becomes
// 0x0080FF.
uint32_t RrggbbToColourRef(uint32_t rgb) {
  return ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
}

void RgbToHsvOne(int r, int g, int b, int* h, int* s, int* v) {
  int top = std::max({r, g, b});
  *v = top;
  // Black has no saturation or hue, and top is the divisor of the next step.
  if (top == 0) {
    *h = *s = 0;
    return;
  }
  int bottom = std::min({r, g, b});
  int d = top - bottom;
  *s = (d * 255 + top / 2) / top;
  // With byte inputs this means d is 0, which would otherwise divide by zero in the hue formula.
  if (*s == 0) {
    *h = 0;
    return;
  }
  // base is the hue of the top channel in 1536ths of the circle, and the + 3 rounds the division
  // by 6. Red uses a full turn instead of 0 so that a negative difference stays positive; the mask
  // removes the turn. Magenta (255, 0, 255) gives (1536 + 3 - 256) / 6 = 213.
  int base;
  int difference;
  if (r == top) {
    base = 1536;
    difference = g - b;
  } else if (g == top) {
    base = 512;
    difference = b - r;
  } else {
    base = 1024;
    difference = r - g;
  }
  *h = ((d * (base + 3) + difference * 256) / (d * 6)) & 0xFF;
}

// Inverse of RgbToHsvOne up to rounding: pure green becomes hue 85 (exactly 85.33), which comes
// back as (2, 255, 0).
void HsvToRgbOne(int h, int s, int v, int* r, int* g, int* b) {
  if (s == 0) {
    *r = *g = *b = v;
    return;
  }
  // The circle is cut into six sectors of 256 steps; f is the position inside one. A hue of at
  // most 255 gives sector 5 at most, which the default case handles.
  int f = (h * 6) % 256;
  int sector = (h * 6) / 256;
  // p is the lowest channel, q the one falling across the sector and t the one rising. The added
  // 127 and 32640 are about half of each divisor, to round to nearest.
  int p = ((255 - s) * v + 127) / 255;
  int q = ((65280 - f * s) * v + 32640) / 65280;
  int t = ((65280 - (256 - f) * s) * v + 32640) / 65280;
  switch (sector) {
    case 0:
      *r = v;
      *g = t;
      *b = p;
      break;
    case 1:
      *r = q;
      *g = v;
      *b = p;
      break;
    case 2:
      *r = p;
      *g = v;
      *b = t;
      break;
    case 3:
      *r = p;
      *g = q;
      *b = v;
      break;
    case 4:
      *r = t;
      *g = p;
      *b = v;
      break;
    default:
      *r = v;
      *g = p;
      *b = q;
      break;
  }
}

struct NamedColour {
  const char* name;
  // 0xRRGGBB, not the CColour layout.
  uint32_t rgb;
};

// The classic web colour names ("gray" spellings, plus "lightgrey"), sorted.
constexpr NamedColour kNamedColours[] = {
    {"aliceblue", 0xF0F8FF},
    {"antiquewhite", 0xFAEBD7},
    {"aqua", 0x00FFFF},
    {"aquamarine", 0x7FFFD4},
    {"azure", 0xF0FFFF},
    {"beige", 0xF5F5DC},
    {"bisque", 0xFFE4C4},
    {"black", 0x000000},
    {"blanchedalmond", 0xFFEBCD},
    {"blue", 0x0000FF},
    {"blueviolet", 0x8A2BE2},
    {"brown", 0xA52A2A},
    {"burlywood", 0xDEB887},
    {"cadetblue", 0x5F9EA0},
    {"chartreuse", 0x7FFF00},
    {"chocolate", 0xD2691E},
    {"coral", 0xFF7F50},
    {"cornflowerblue", 0x6495ED},
    {"cornsilk", 0xFFF8DC},
    {"crimson", 0xDC143C},
    {"cyan", 0x00FFFF},
    {"darkblue", 0x00008B},
    {"darkcyan", 0x008B8B},
    {"darkgoldenrod", 0xB8860B},
    {"darkgray", 0xA9A9A9},
    {"darkgreen", 0x006400},
    {"darkkhaki", 0xBDB76B},
    {"darkmagenta", 0x8B008B},
    {"darkolivegreen", 0x556B2F},
    {"darkorange", 0xFF8C00},
    {"darkorchid", 0x9932CC},
    {"darkred", 0x8B0000},
    {"darksalmon", 0xE9967A},
    {"darkseagreen", 0x8FBC8F},
    {"darkslateblue", 0x483D8B},
    {"darkslategray", 0x2F4F4F},
    {"darkturquoise", 0x00CED1},
    {"darkviolet", 0x9400D3},
    {"deeppink", 0xFF1493},
    {"deepskyblue", 0x00BFFF},
    {"dimgray", 0x696969},
    {"dodgerblue", 0x1E90FF},
    {"firebrick", 0xB22222},
    {"floralwhite", 0xFFFAF0},
    {"forestgreen", 0x228B22},
    {"fuchsia", 0xFF00FF},
    {"gainsboro", 0xDCDCDC},
    {"ghostwhite", 0xF8F8FF},
    {"gold", 0xFFD700},
    {"goldenrod", 0xDAA520},
    {"gray", 0x808080},
    {"green", 0x008000},
    {"greenyellow", 0xADFF2F},
    {"honeydew", 0xF0FFF0},
    {"hotpink", 0xFF69B4},
    {"indianred", 0xCD5C5C},
    {"indigo", 0x4B0082},
    {"ivory", 0xFFFFF0},
    {"khaki", 0xF0E68C},
    {"lavender", 0xE6E6FA},
    {"lavenderblush", 0xFFF0F5},
    {"lawngreen", 0x7CFC00},
    {"lemonchiffon", 0xFFFACD},
    {"lightblue", 0xADD8E6},
    {"lightcoral", 0xF08080},
    {"lightcyan", 0xE0FFFF},
    {"lightgoldenrodyellow", 0xFAFAD2},
    {"lightgreen", 0x90EE90},
    {"lightgrey", 0xD3D3D3},
    {"lightpink", 0xFFB6C1},
    {"lightsalmon", 0xFFA07A},
    {"lightseagreen", 0x20B2AA},
    {"lightskyblue", 0x87CEFA},
    {"lightslategray", 0x778899},
    {"lightsteelblue", 0xB0C4DE},
    {"lightyellow", 0xFFFFE0},
    {"lime", 0x00FF00},
    {"limegreen", 0x32CD32},
    {"linen", 0xFAF0E6},
    {"magenta", 0xFF00FF},
    {"maroon", 0x800000},
    {"mediumaquamarine", 0x66CDAA},
    {"mediumblue", 0x0000CD},
    {"mediumorchid", 0xBA55D3},
    {"mediumpurple", 0x9370DB},
    {"mediumseagreen", 0x3CB371},
    {"mediumslateblue", 0x7B68EE},
    {"mediumspringgreen", 0x00FA9A},
    {"mediumturquoise", 0x48D1CC},
    {"mediumvioletred", 0xC71585},
    {"midnightblue", 0x191970},
    {"mintcream", 0xF5FFFA},
    {"mistyrose", 0xFFE4E1},
    {"moccasin", 0xFFE4B5},
    {"navajowhite", 0xFFDEAD},
    {"navy", 0x000080},
    {"oldlace", 0xFDF5E6},
    {"olive", 0x808000},
    {"olivedrab", 0x6B8E23},
    {"orange", 0xFFA500},
    {"orangered", 0xFF4500},
    {"orchid", 0xDA70D6},
    {"palegoldenrod", 0xEEE8AA},
    {"palegreen", 0x98FB98},
    {"paleturquoise", 0xAFEEEE},
    {"palevioletred", 0xDB7093},
    {"papayawhip", 0xFFEFD5},
    {"peachpuff", 0xFFDAB9},
    {"peru", 0xCD853F},
    {"pink", 0xFFC0CB},
    {"plum", 0xDDA0DD},
    {"powderblue", 0xB0E0E6},
    {"purple", 0x800080},
    {"red", 0xFF0000},
    {"rosybrown", 0xBC8F8F},
    {"royalblue", 0x4169E1},
    {"saddlebrown", 0x8B4513},
    {"salmon", 0xFA8072},
    {"sandybrown", 0xF4A460},
    {"seagreen", 0x2E8B57},
    {"seashell", 0xFFF5EE},
    {"sienna", 0xA0522D},
    {"silver", 0xC0C0C0},
    {"skyblue", 0x87CEEB},
    {"slateblue", 0x6A5ACD},
    {"slategray", 0x708090},
    {"snow", 0xFFFAFA},
    {"springgreen", 0x00FF7F},
    {"steelblue", 0x4682B4},
    {"tan", 0xD2B48C},
    {"teal", 0x008080},
    {"thistle", 0xD8BFD8},
    {"tomato", 0xFF6347},
    {"turquoise", 0x40E0D0},
    {"violet", 0xEE82EE},
    {"wheat", 0xF5DEB3},
    {"white", 0xFFFFFF},
    {"whitesmoke", 0xF5F5F5},
    {"yellow", 0xFFFF00},
    {"yellowgreen", 0x9ACD32},
};
// Adding or removing a name stops the build until this count is changed too.
static_assert(sizeof(kNamedColours) / sizeof(kNamedColours[0]) == 140);

}  // namespace

// Unlike plain assignment, this ignores other.set, so copying an unset colour still gives a set
// one.
void CColour::Assign(const CColour& other) {
  value = other.value;
  set = 1;
}

// Reads hexadecimal only; colour names are not looked up here.
void CColour::Parse(const char* text) {
  if (text == nullptr || *text == '\0') {
    set = 0;
    value = 0;
    return;
  }
  while (*text == '#') ++text;
  value = RrggbbToColourRef(ParseHex8(text));
  set = 1;
}

void CColour::GetHsv(int* hue, int* saturation, int* hsvValue) const {
  RgbToHsvOne(Red(), Green(), Blue(), hue, saturation, hsvValue);
}

namespace {

// Writes value alone and leaves the set flag as it was.
void SetFromHsv(CColour* colour, int h, int s, int v) {
  int r, g, b;
  HsvToRgbOne(h, s, v, &r, &g, &b);
  colour->value = CColour::FromRgb(r, g, b).value;
}

}  // namespace

// A negative amount darkens. The clamp matters because FromRgb keeps only the low eight bits of a
// channel, so a larger one would wrap. Black has saturation 0 and so turns grey: Lighten(40) gives
// (40, 40, 40).
void CColour::Lighten(int amount) {
  int h, s, v;
  GetHsv(&h, &s, &v);
  SetFromHsv(this, h, s, std::clamp(v + amount, 0, 255));
}

// A value of 200 with percent 50 scales to 300 and is clamped to 255. Black stays black whatever
// the percentage.
int CColour::LightenPercent(int percent) {
  int h, s, v;
  GetHsv(&h, &s, &v);
  int scaled = static_cast<int>(v * (percent + 100) * 0.01);
  scaled = std::clamp(scaled, 0, 255);
  SetFromHsv(this, h, s, scaled);
  return scaled;
}

void CColour::GreyLevel() {
  int grey = static_cast<int>(0.299 * Red() + 0.587 * Green() + 0.114 * Blue());
  value = FromRgb(grey, grey, grey).value;
}

// The weights add up to 8, so 1025 lies just above the sum for middle grey: grey 128 gives 1024
// and gets white, grey 129 gives 1032 and gets black.
CColour CColour::ContrastColour() const {
  if (2 * Red() + 5 * Green() + Blue() < 1025) return FromRgb(255, 255, 255);
  return FromRgb(0, 0, 0);
}

// Each triple is read completely before it is written, so both pointers may name the same buffer
// of 3 * count bytes.
void RgbToHsv(const uint8_t* rgbIn, uint8_t* hsvOut, int count) {
  for (int i = 0; i < count; ++i) {
    int h, s, v;
    RgbToHsvOne(rgbIn[3 * i], rgbIn[3 * i + 1], rgbIn[3 * i + 2], &h, &s, &v);
    hsvOut[3 * i] = static_cast<uint8_t>(h);
    hsvOut[3 * i + 1] = static_cast<uint8_t>(s);
    hsvOut[3 * i + 2] = static_cast<uint8_t>(v);
  }
}

void HsvToRgb(const uint8_t* hsvIn, uint8_t* rgbOut, int count) {
  for (int i = 0; i < count; ++i) {
    int r, g, b;
    HsvToRgbOne(hsvIn[3 * i], hsvIn[3 * i + 1], hsvIn[3 * i + 2], &r, &g, &b);
    rgbOut[3 * i] = static_cast<uint8_t>(r);
    rgbOut[3 * i + 1] = static_cast<uint8_t>(g);
    rgbOut[3 * i + 2] = static_cast<uint8_t>(b);
  }
}

uint32_t HsvToRgbF(double hueDegrees, double saturation, double hsvValue) {
  saturation = std::clamp(saturation, 0.0, 1.0);
  hsvValue = std::clamp(hsvValue, 0.0, 1.0);
  double r = hsvValue, g = hsvValue, b = hsvValue;
  if (saturation > 0) {
    double h = std::fmod(hueDegrees, 360.0);
    // fmod keeps the sign of its first argument, so -60 degrees becomes 300.
    if (h < 0) h += 360.0;
    h /= 60.0;
    int sector = static_cast<int>(h);
    double f = h - sector;
    double p = hsvValue * (1 - saturation);
    double q = hsvValue * (1 - saturation * f);
    double t = hsvValue * (1 - saturation * (1 - f));
    switch (sector) {
      case 0:
        r = hsvValue;
        g = t;
        b = p;
        break;
      case 1:
        r = q;
        g = hsvValue;
        b = p;
        break;
      case 2:
        r = p;
        g = hsvValue;
        b = t;
        break;
      case 3:
        r = p;
        g = q;
        b = hsvValue;
        break;
      case 4:
        r = t;
        g = p;
        b = hsvValue;
        break;
      default:
        r = hsvValue;
        g = p;
        b = q;
        break;
    }
  }
  auto byte = [](double c) { return static_cast<int>(std::lround(c * 255.0)); };
  return CColour::FromRgb(byte(r), byte(g), byte(b)).value;
}

// The hue is a fraction here but degrees in HsvToRgbF, so multiply by 360 before passing it back.
// The -1 of a grey does no harm there, as saturation 0 skips the hue.
void RgbToHsvF(uint32_t colourValue, double* hue, double* saturation, double* hsvValue) {
  CColour colour(colourValue);
  double r = colour.Red() / 255.0;
  double g = colour.Green() / 255.0;
  double b = colour.Blue() / 255.0;
  double top = std::max({r, g, b});
  double bottom = std::min({r, g, b});
  double d = top - bottom;
  *hsvValue = top;
  *saturation = top > 0 ? d / top : 0.0;
  if (*saturation == 0) {
    *hue = -1;
    return;
  }
  double h;
  if (r == top) {
    h = (g - b) / d;
  } else if (g == top) {
    h = 2 + (b - r) / d;
  } else {
    h = 4 + (r - g) / d;
  }
  h *= 60.0;
  // Only the red branch can go negative: magenta gives -1, then -60 and 300 degrees, stored as
  // 0.833.
  if (h < 0) h += 360.0;
  *hue = h / 360.0;
}

// Red is in the high byte of the result, so it must not go straight into a CColour. Null gives 0,
// the same as "black".
uint32_t ColourByName(const char* text) {
  if (text == nullptr) return 0;
  if (*text == '#') return ParseHex8(text + 1);
  if (*text >= '0' && *text <= '9') return ParseHex8(text);
  for (const NamedColour& named : kNamedColours) {
    if (std::strcmp(named.name, text) == 0) return named.rgb;
  }
  // Reached by hex text that starts with a letter, such as "ff8000".
  return ParseHex8(text);
}

}  // namespace vireloft
