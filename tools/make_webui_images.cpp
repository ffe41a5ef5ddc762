// Draws the images of the web interface (the size buttons, the spacer and the
// tab icons) into a folder. scripts/make-webui-images runs it into
// webui/wwwroot/img; the images there are committed.
// Usage: make_webui_images <output folder>
#include <cstdio>
#include <string>

#include "shared/base/draw/colour.h"
#include "shared/base/draw/image_canvas.h"

namespace {

using vireloft::CanvasPoint;
using vireloft::CColour;
using vireloft::CImageCanvas;

// Paints small images from filled rectangles, lines and a few other shapes, and saves each under
// its table name. main walks the table and hands a fresh canvas to each drawing function, which
// first has it created at 16 by 16 pixels, either transparent or as a bordered button face, and
// then paints over that base. Coordinates run from 0 to 15, and later shapes cover earlier ones,
// so the order of calls matters. The first failure ends the run with status 1, leaving files
// already saved in place.
constexpr int kIconSize = 16;

// Never drawn with: the transparent background of the icons.
const CColour kClear = CColour::FromRgb(255, 0, 255);
const CColour kFace = CColour::FromRgb(236, 238, 242);
const CColour kEdge = CColour::FromRgb(150, 156, 168);
const CColour kGlyph = CColour::FromRgb(52, 60, 76);
const CColour kAccent = CColour::FromRgb(40, 96, 168);
const CColour kWhite = CColour::FromRgb(255, 255, 255);

// The fill takes its colour from the pen, and the pen stays changed afterwards, so code that draws
// on the canvas directly sets its own pen first.
void Fill(CImageCanvas& canvas, const CColour& colour, int left, int top, int right, int bottom) {
  canvas.SetPen(colour, 0);
  canvas.FillRectangle(left, top, right, bottom);
}

void Line(CImageCanvas& canvas, const CColour& colour, int x1, int y1, int x2, int y2) {
  canvas.SetPen(colour, 0);
  canvas.MoveTo(x1, y1);
  canvas.LineTo(x2, y2);
}

// A transparent square icon.
bool NewIcon(CImageCanvas& canvas) {
  if (canvas.Create(kIconSize, kIconSize) != 0) return false;
  Fill(canvas, kClear, 0, 0, kIconSize - 1, kIconSize - 1);
  // Pixels still in this colour become the see-through ones, so a glyph must not be painted in it.
  canvas.SetTransparentColour(kClear);
  return true;
}

// A square button face with a border, the glyph drawn on top.
bool NewButton(CImageCanvas& canvas) {
  if (canvas.Create(kIconSize, kIconSize) != 0) return false;
  Fill(canvas, kFace, 0, 0, kIconSize - 1, kIconSize - 1);
  canvas.SetPen(kEdge, 0);
  canvas.Rectangle(0, 0, kIconSize - 1, kIconSize - 1);
  return true;
}

// A window outline with a thick title bar.
void Window(CImageCanvas& canvas, int left, int top, int right, int bottom) {
  canvas.SetPen(kGlyph, 0);
  canvas.Rectangle(left, top, right, bottom);
  Fill(canvas, kGlyph, left, top, right, top + 2);
}

bool DrawMin(CImageCanvas& canvas) {
  if (!NewButton(canvas)) return false;
  Fill(canvas, kGlyph, 4, 10, 11, 11);
  return true;
}

bool DrawMed(CImageCanvas& canvas) {
  if (!NewButton(canvas)) return false;
  Window(canvas, 4, 5, 11, 11);
  return true;
}

bool DrawMax(CImageCanvas& canvas) {
  if (!NewButton(canvas)) return false;
  Window(canvas, 3, 3, 12, 12);
  return true;
}

bool DrawClose(CImageCanvas& canvas) {
  if (!NewButton(canvas)) return false;
  // Offset 0 draws the two main diagonals; offset 1 adds a neighbour on either side, such as (5,4)
  // to (11,10) and (4,5) to (10,11), which thickens the cross within 4 to 11.
  for (int offset = 0; offset < 2; ++offset) {
    Line(canvas, kGlyph, 4 + offset, 4, 11, 11 - offset);
    Line(canvas, kGlyph, 4, 4 + offset, 11 - offset, 11);
    Line(canvas, kGlyph, 11 - offset, 4, 4, 11 - offset);
    Line(canvas, kGlyph, 11, 4 + offset, 4 + offset, 11);
  }
  return true;
}

bool DrawSpacer(CImageCanvas& canvas) { return NewIcon(canvas); }

// A house: roof, walls and a door.
bool DrawHome(CImageCanvas& canvas) {
  if (!NewIcon(canvas)) return false;
  const CanvasPoint roof[] = {{1, 8}, {8, 1}, {15, 8}};
  canvas.SetPen(kAccent, 0);
  canvas.FillPolygon(roof, 3);
  Fill(canvas, kAccent, 3, 8, 12, 14);
  // The door comes after the walls, which would otherwise paint over it.
  Fill(canvas, kWhite, 7, 10, 9, 14);
  return true;
}

// Three sliders.
bool DrawGeneral(CImageCanvas& canvas) {
  if (!NewIcon(canvas)) return false;
  const int knobs[] = {10, 4, 8};
  for (int row = 0; row < 3; ++row) {
    // The rows fall at y = 3, 8 and 13. Each knob reaches two pixels up and down, covering 1 to 5,
    // 6 to 10 and 11 to 15, so the knobs neither overlap nor leave the icon.
    int y = 3 + row * 5;
    Line(canvas, kGlyph, 1, y, 14, y);
    Fill(canvas, kAccent, knobs[row] - 1, y - 2, knobs[row] + 1, y + 2);
  }
  return true;
}

// A question mark on a disc.
bool DrawHelp(CImageCanvas& canvas) {
  if (!NewIcon(canvas)) return false;
  canvas.SetPen(kAccent, 0);
  canvas.FillEllipse(0, 0, 15, 15);
  canvas.SetPen(kWhite, 0);
  canvas.DrawText(5, 1, "?");
  return true;
}

// A folder.
bool DrawArea(CImageCanvas& canvas) {
  if (!NewIcon(canvas)) return false;
  Fill(canvas, kAccent, 1, 2, 6, 4);
  // The body starts on row 4, where the tab ends, so no gap shows between them.
  Fill(canvas, kAccent, 1, 4, 14, 13);
  Line(canvas, kWhite, 2, 6, 13, 6);
  return true;
}

// An address card: a frame with lines of text.
bool DrawImport(CImageCanvas& canvas) {
  if (!NewIcon(canvas)) return false;
  // The white card goes first, since it has the same bounds as the frame and would hide it.
  Fill(canvas, kWhite, 1, 3, 14, 12);
  canvas.SetPen(kGlyph, 0);
  canvas.Rectangle(1, 3, 14, 12);
  Line(canvas, kAccent, 3, 6, 11, 6);
  Line(canvas, kAccent, 3, 9, 8, 9);
  return true;
}

struct Image {
  const char* name;
  bool (*draw)(CImageCanvas& canvas);
};

// A new image needs a drawing function and an entry here; the name becomes the file name.
constexpr Image kImages[] = {
    {"min.gif", DrawMin},
    {"med.gif", DrawMed},
    {"max.gif", DrawMax},
    {"close.gif", DrawClose},
    {"spcr.gif", DrawSpacer},
    {"tabhome.gif", DrawHome},
    {"tabgeneral.gif", DrawGeneral},
    {"tabhelp.gif", DrawHelp},
    {"tabarea.gif", DrawArea},
    {"tabimport.gif", DrawImport},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  std::string folder = argv[1];
  // "img" becomes "img/" and "img/" stays as it is. An empty argument stays empty, so the files go
  // to the current folder, not the root.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  for (const Image& image : kImages) {
    // Made anew for each image, so no pen or transparent colour carries over to the next.
    CImageCanvas canvas;
    std::string path = folder + image.name;
    if (!image.draw(canvas)) {
      std::fprintf(stderr, "%s: could not be drawn\n", image.name);
      return 1;
    }
    if (canvas.Save(path.c_str()) != 0) {
      std::fprintf(stderr, "%s: could not be written\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
