/*
 * Checks that libgd is loaded on demand, and that drawing returns error codes when it cannot be
 * found. Gd() hands out the function table or null, GdLoadError() holds the reason for a failure,
 * and SetGdLibraryForTest switches the library name. That switch outlasts the call, so a test that
 * changes it has to put it back, which WithoutLibgd does in its destructor.
 */
#include "shared/base/draw/gd_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "shared/base/draw/image_canvas.h"
#include "shared/base/draw/image_file.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::TempDir;

constexpr const char* kAbsentLibrary = "libvireloft-absent.so.9";

// Points the drawing code at a library that does not exist, and back at
// libgd when the test ends.
class WithoutLibgd {
 public:
  WithoutLibgd() { SetGdLibraryForTest(kAbsentLibrary); }
  ~WithoutLibgd() { SetGdLibraryForTest(nullptr); }
  // A copy would bring libgd back when destroyed, while the original still needs it absent.
  WithoutLibgd(const WithoutLibgd&) = delete;
  WithoutLibgd& operator=(const WithoutLibgd&) = delete;
};

// Lets the tests confirm that a failed save leaves no file behind.
bool FileThere(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(GdLibrary, LoadsAtTheFirstDrawingCall) {
  const GdFunctions* gd = Gd();
  ASSERT_NE(gd, nullptr) << GdLoadError();
  EXPECT_EQ(GdLoadError(), "");
  GdImageHandle image(gd->gdImageCreateTrueColor(3, 2));
  ASSERT_NE(image, nullptr);
  gd->gdImageSetPixel(image.get(), 1, 1, 0x123456);
  // A macro from gd's header that reads the pixel array directly, so it needs no entry in the
  // function table.
  EXPECT_EQ(gdImageTrueColorPixel(image.get(), 1, 1), 0x123456);
  EXPECT_EQ(Gd(), gd);
}

TEST(GdLibrary, WithoutLibgdEveryDrawingCallFailsCleanly) {
  TempDir folder;
  std::string bmp = folder / "made.bmp";
  std::string png = folder / "made.png";
  {
    // The input files are made while libgd is available, and this block destroys the canvas before
    // the library is switched away.
    CImageCanvas made;
    ASSERT_EQ(made.Create(40, 20), 0);
    made.FillRectangle(0, 0, 39, 19);
    ASSERT_EQ(made.Save(bmp.c_str()), 0);
    ASSERT_EQ(made.Save(png.c_str()), 0);
  }

  WithoutLibgd absent;
  EXPECT_EQ(Gd(), nullptr);
  EXPECT_NE(GdLoadError().find(kAbsentLibrary), std::string::npos) << GdLoadError();

  CImageCanvas canvas;
  EXPECT_EQ(canvas.Create(40, 20), -1);
  EXPECT_FALSE(canvas.HasImage());
  // Drawing on the empty canvas does nothing.
  CanvasPoint points[] = {{0, 0}, {5, 5}, {0, 5}};
  canvas.SetPen(CColour::FromRgb(1, 2, 3), 0);
  canvas.MoveTo(0, 0);
  canvas.LineTo(10, 10);
  canvas.FillRectangle(0, 0, 5, 5);
  canvas.FillPolygon(points, 3);
  canvas.FillPie(0, 0, 10, 10, 0, 90);
  canvas.FillEllipse(0, 0, 10, 10);
  canvas.DrawText(1, 1, "text");
  CStrBuf bytes;
  EXPECT_EQ(canvas.SaveToMemory(kImagePng, bytes), -1);
  EXPECT_EQ(canvas.Save((folder / "out.png").c_str()), -1);
  EXPECT_FALSE(FileThere(folder / "out.png"));

  CImageCanvas loaded;
  EXPECT_EQ(loaded.LoadBmp(bmp.c_str()), -1);
  EXPECT_FALSE(loaded.HasImage());
  // The argument checks come first, as with the library.
  EXPECT_EQ(loaded.LoadBmp((folder / "none.bmp").c_str()), -5);

  std::string resized = folder / "small.png";
  EXPECT_EQ(ResizeImageFile(png.c_str(), resized.c_str(), 10, 10), -1);
  EXPECT_FALSE(FileThere(resized));
  // -2 turns down the .tif name even though libgd is absent too, so the output type is checked
  // first.
  EXPECT_EQ(ResizeImageFile(png.c_str(), (folder / "small.tif").c_str(), 10, 10), -2);
}

TEST(GdLibrary, DrawingWorksAgainOnceLibgdCanBeFound) {
  {
    // Its destructor restores libgd at the end of this block. The failed load must not stick, or
    // the second Create would fail as well.
    WithoutLibgd absent;
    CImageCanvas canvas;
    EXPECT_EQ(canvas.Create(8, 8), -1);
  }
  CImageCanvas canvas;
  ASSERT_EQ(canvas.Create(8, 8), 0) << GdLoadError();
  canvas.SetPen(CColour::FromRgb(255, 0, 0), 0);
  canvas.FillRectangle(0, 0, 7, 7);
  CStrBuf bytes;
  ASSERT_EQ(canvas.SaveToMemory(kImagePng, bytes), 0);
  int width = 0;
  int height = 0;
  ASSERT_EQ(ProbeImageSize(kImagePng, static_cast<size_t>(bytes.length),
                           reinterpret_cast<const uint8_t*>(bytes.data), &width, &height),
            0);
  EXPECT_EQ(width, 8);
  EXPECT_EQ(height, 8);
  // A load that succeeds has to clear the message left by the earlier failure.
  EXPECT_EQ(GdLoadError(), "");
}

}  // namespace
}  // namespace vireloft
