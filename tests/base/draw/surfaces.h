/*
 * Lets a test draw through CCanvas and compare pixels without knowing which library holds them.
 * MakeSurface chooses the library, and Pixel turns its colour layout into the 0x00BBGGRR order.
 * The gd side encodes and decodes the whole picture for each pixel read, while the cairo side
 * reads its memory directly.
 */
#pragma once

// Test surfaces: the two canvases behind one face, with pixel read-back, so
// that one drawing can be checked on both.

#include <cairo.h>
#include <gd.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/base/draw/gdi_canvas.h"
#include "shared/base/draw/image_canvas.h"
#include "shared/base/text/str_buf.h"

namespace vireloft::testing {

class Surface {
 public:
  virtual ~Surface() = default;
  virtual CCanvas& canvas() = 0;
  // The pixel as a colour value 0x00BBGGRR.
  virtual uint32_t Pixel(int x, int y) = 0;
  virtual std::string name() const = 0;
};

// Decodes the canvas's own PNG encoding, so the encoder is exercised too.
class ImageSurface : public Surface {
 public:
  ImageSurface(int width, int height) { canvas_.Create(width, height); }
  CCanvas& canvas() override { return canvas_; }
  CImageCanvas& image() { return canvas_; }
  uint32_t Pixel(int x, int y) override {
    CStrBuf png;
    // A colour value has a zero top byte, so 0xFFFFFFFF cannot be mistaken for a pixel.
    if (canvas_.SaveToMemory(1, png) != 0) return 0xFFFFFFFF;
    GdImageHandle decoded(gdImageCreateFromPngPtr(png.length, png.data));
    if (decoded == nullptr) return 0xFFFFFFFF;
    int c = gdImageGetTrueColorPixel(decoded.get(), x, y);
    return static_cast<uint32_t>(gdTrueColorGetRed(c) | gdTrueColorGetGreen(c) << 8 |
                                 gdTrueColorGetBlue(c) << 16);
  }
  std::string name() const override { return "gd"; }

 private:
  CImageCanvas canvas_;
};

class CairoSurface : public Surface {
 public:
  CairoSurface(int width, int height)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)),
        context_(cairo_create(surface_)) {
    // Black like a fresh gd image.
    cairo_set_source_rgb(context_, 0, 0, 0);
    cairo_paint(context_);
    canvas_ = std::make_unique<CGdiCanvas>(context_);
  }
  ~CairoSurface() override {
    // The canvas works on the context, so it goes first; as a member it would otherwise outlive
    // this body and the context.
    canvas_.reset();
    cairo_destroy(context_);
    cairo_surface_destroy(surface_);
  }
  CCanvas& canvas() override { return *canvas_; }
  cairo_t* context() { return context_; }
  uint32_t Pixel(int x, int y) override {
    // Cairo may hold back drawing until a flush, so reading the memory without one could show old
    // pixels.
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    uint32_t xrgb = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    // Swaps red and blue and drops the unused top byte: 0x00FF8000 becomes 0x000080FF.
    return ((xrgb >> 16) & 0xFF) | (xrgb & 0xFF00) | ((xrgb & 0xFF) << 16);
  }
  std::string name() const override { return "cairo"; }

 private:
  // Must stay declared before context_, which is created from it in the initialiser list.
  cairo_surface_t* surface_;
  cairo_t* context_;
  std::unique_ptr<CGdiCanvas> canvas_;
};

inline std::unique_ptr<Surface> MakeSurface(const std::string& kind, int width, int height) {
  // Any kind other than gd gives the cairo surface.
  if (kind == "gd") return std::make_unique<ImageSurface>(width, height);
  return std::make_unique<CairoSurface>(width, height);
}

inline uint32_t Rgb(int r, int g, int b) { return CColour::FromRgb(r, g, b).value; }

}  // namespace vireloft::testing
