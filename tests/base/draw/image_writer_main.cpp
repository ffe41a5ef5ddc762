// Writes a set of images into a folder for check_image_files.sh, which checks
// them with pngcheck and file(1).

#include <cstdio>
#include <string>

#include "shared/base/draw/image_canvas.h"
#include "shared/base/draw/image_file.h"

// Stops at the first failure with status 1, and answers 2 for wrong usage, so the calling script
// can tell them apart. The folder must already exist, because Save does not create it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s folder\n", argv[0]);
    return 2;
  }
  std::string folder = argv[1];
  using vireloft::CColour;
  vireloft::CImageCanvas canvas;
  if (canvas.Create(123, 45) != 0) return 1;
  canvas.SetPen(CColour::FromRgb(10, 200, 30), 0);
  canvas.FillRectangle(0, 0, 122, 44);
  canvas.SetPen(CColour::FromRgb(0, 0, 0), 0);
  canvas.DrawText(3, 3, "Vireloft");
  for (const char* name : {"canvas.png", "canvas.jpg", "canvas.gif", "canvas.bmp"}) {
    std::string path = folder + "/" + name;
    if (canvas.Save(path.c_str()) != 0) {
      std::fprintf(stderr, "cannot save %s\n", path.c_str());
      return 1;
    }
  }
  // The source has to exceed the 100 x 100 limit, since ResizeImageFile refuses a picture that
  // already fits. 400 x 200 shrinks to 100 x 50, and big.png stays in the folder beside the
  // results.
  vireloft::CImageCanvas big;
  if (big.Create(400, 200) != 0) return 1;
  big.SetPen(CColour::FromRgb(200, 0, 0), 0);
  big.FillRectangle(0, 0, 399, 199);
  std::string source = folder + "/big.png";
  if (big.Save(source.c_str()) != 0) return 1;
  for (const char* name : {"resized.jpg", "resized.png", "resized.bmp"}) {
    std::string path = folder + "/" + name;
    if (vireloft::ResizeImageFile(source.c_str(), path.c_str(), 100, 100) != 0) {
      std::fprintf(stderr, "cannot resize into %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
