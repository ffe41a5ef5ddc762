#pragma once

#include <gd.h>
#include <gdfonts.h>

#include <string>

namespace vireloft {

// Every libgd function the drawing code calls. The executable does not link
// libgd: the table is filled from libgd.so.3 at the first drawing call, so a
// run that never draws never loads it (nor the image codecs it pulls in).
#define VIRELOFT_GD_FUNCTIONS(X) \
  X(gdImageCreateTrueColor)      \
  X(gdImageDestroy)              \
  X(gdImageCreateFromGif)        \
  X(gdImageCreateFromPng)        \
  X(gdImageCreateFromJpeg)       \
  X(gdImageCreateFromBmp)        \
  X(gdImageGifPtr)               \
  X(gdImagePngPtr)               \
  X(gdImageJpegPtr)              \
  X(gdImageBmpPtr)               \
  X(gdFree)                      \
  X(gdImageSaveAlpha)            \
  X(gdImageAlphaBlending)        \
  X(gdImageColorTransparent)     \
  X(gdImageColorAllocateAlpha)   \
  X(gdImageCopyResampled)        \
  X(gdImageSetPixel)             \
  X(gdImageLine)                 \
  X(gdImageDashedLine)           \
  X(gdImageRectangle)            \
  X(gdImageFilledRectangle)      \
  X(gdImagePolygon)              \
  X(gdImageFilledPolygon)        \
  X(gdImageFilledArc)            \
  X(gdImageString)               \
  X(gdFontGetSmall)

// The table: one member per function, named as in gd.h.
struct GdFunctions {
#define VIRELOFT_GD_MEMBER(name) decltype(&::name) name = nullptr;
  VIRELOFT_GD_FUNCTIONS(VIRELOFT_GD_MEMBER)
#undef VIRELOFT_GD_MEMBER
};

// The table, loading libgd at the first call (once, any thread); nullptr
// when the library or one of its functions cannot be found.
const GdFunctions* Gd();
// Why the last load failed; empty when libgd is loaded or not tried yet.
std::string GdLoadError();

// Tests only, while no other thread draws: load the library named soname
// at the next drawing call instead of libgd.so.3 (nullptr: libgd.so.3 again).
void SetGdLibraryForTest(const char* soname);

}  // namespace vireloft
