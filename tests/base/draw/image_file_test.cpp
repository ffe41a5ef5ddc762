/*
 * Checks canvas saving, BMP loading, file resizing and the header probe that reads an image's type
 * and size without decoding it. Helpers draw and encode pictures directly with gd, so the code is
 * checked against bytes and decoders that do not come from it. The file tests work inside a
 * TempDir and pair most refusals with a check that no output was left behind. Results are compared
 * as plain numbers, and the last test ties those numbers to their named constants and texts.
 */
#include "shared/base/draw/image_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared/base/draw/image_canvas.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::TempDir;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A file that cannot be opened yields an empty vector, because an iterator over a failed stream
// equals the end iterator at once. Callers therefore assert the size before they index the bytes.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A small picture: red left half, blue right half, made directly with gd.
GdImageHandle MakePicture(int width, int height) {
  GdImageHandle image(gdImageCreateTrueColor(width, height));
  gdImageFilledRectangle(image.get(), 0, 0, width / 2, height - 1, 0xFF0000);
  // The blue half starts one column after the red half ends, since gd's corners are inclusive: at
  // width 400, red covers columns 0 to 200 and blue 201 to 399.
  gdImageFilledRectangle(image.get(), width / 2 + 1, 0, width - 1, height - 1, 0x0000FF);
  return image;
}

// gd allocates the encoded block, so it is copied into the vector and then released with gdFree. A
// type outside the four cases leaves the block null and the size 0, which gives an empty vector.
Bytes Encoded(gdImagePtr image, int type) {
  int size = 0;
  void* block = nullptr;
  switch (type) {
    case kImageGif:
      block = gdImageGifPtr(image, &size);
      break;
    case kImagePng:
      block = gdImagePngPtr(image, &size);
      break;
    case kImageJpeg:
      block = gdImageJpegPtr(image, &size, 90);
      break;
    case kImageBmp:
      // The last argument turns BMP compression off.
      block = gdImageBmpPtr(image, &size, 0);
      break;
  }
  Bytes bytes(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
  gdFree(block);
  return bytes;
}

// gd picks the decoder from the extension in the path, so the name must match the format written.
// The handle is null when the file cannot be opened or decoded, which is why callers assert it
// before use.
GdImageHandle DecodeFile(const std::string& path) {
  return GdImageHandle(gdImageCreateFromFile(path.c_str()));
}

// The red fill reaches far past the small canvases used here and relies on clipping. The blue
// corner has to come second, or red would cover it; tests then expect blue at (2, 2) and red at
// points such as (10, 6).
void FillCanvas(CImageCanvas& canvas) {
  canvas.SetPen(CColour::FromRgb(255, 0, 0), 0);
  canvas.FillRectangle(0, 0, 1000, 1000);
  canvas.SetPen(CColour::FromRgb(0, 0, 255), 0);
  canvas.FillRectangle(0, 0, 5, 5);
}

// The last dot decides, so a.gif.png is a PNG, and a dot in a folder name does not count. Text
// after a known extension is tolerated, as in p.png#frag, yet a.pngjpg counts as JPEG. A tif name
// answers 5, like a name with no extension, although type 4 has the extension text tif.
TEST(ImageTypes, TypeOfFileByExtension) {
  struct Case {
    const char* path;
    int type;
  } cases[] = {
      {"a.jpg", 2},      {"a.jpeg", 2},   {"x/y.jpe", 2}, {"a.gif", 0},     {"a.bmp", 3},
      {"a.png", 1},      {"a.tif", 5},    {"a", 5},       {"a.", 5},        {"a.extension1", 5},
      {"p.png#frag", 1}, {"a.pngjpg", 2}, {"a.txt", 5},   {"a.gif.png", 1}, {"dir.gif/file", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageTypeOfFile(c.path), c.type) << c.path;
  EXPECT_EQ(ImageTypeOfFile(nullptr), 5);
}

TEST(ImageTypes, ExtensionOfType) {
  const char* expected[] = {"gif", "png", "jpg", "bmp", "tif", "???", "???"};
  for (int type = 0; type <= 6; ++type) EXPECT_STREQ(ImageExtensionOfType(type), expected[type]);
  // Checked outside the loop because -1 cannot index the table of expected texts.
  EXPECT_STREQ(ImageExtensionOfType(-1), "???");
}

TEST(ImageSave, EachExtensionWritesItsOwnFormat) {
  struct Case {
    const char* name;
    Bytes magic;
  } cases[] = {
      {"a.png", {0x89, 'P', 'N', 'G'}}, {"a.gif", {'G', 'I', 'F', '8'}}, {"a.bmp", {'B', 'M'}},
      {"a.jpg", {0xFF, 0xD8, 0xFF}},    {"a.JPEG", {0xFF, 0xD8, 0xFF}},
  };
  TempDir folder;
  for (const Case& c : cases) {
    CImageCanvas canvas;
    ASSERT_EQ(canvas.Create(37, 23), 0);
    FillCanvas(canvas);
    std::string path = folder / c.name;
    // The canvas is made anew for each name, so one format's save cannot influence the next.
    ASSERT_EQ(canvas.Save(path.c_str()), 0) << c.name;
    Bytes bytes = ReadAll(path);
    // Stops the test before the comparison below could read past the end of a short or missing
    // file.
    ASSERT_GE(bytes.size(), c.magic.size()) << c.name;
    EXPECT_TRUE(std::equal(c.magic.begin(), c.magic.end(), bytes.begin())) << c.name;
    // gd reads each back by its content with the same size and colours.
    GdImageHandle back(gdImageCreateFromFile(path.c_str()));
    // Decoding the bytes explicitly as JPEG keeps this case independent of how gd treats an
    // upper-case extension.
    if (std::string(c.name) == "a.JPEG") {
      back.reset(gdImageCreateFromJpegPtr(static_cast<int>(bytes.size()), bytes.data()));
    }
    ASSERT_NE(back, nullptr) << c.name;
    EXPECT_EQ(gdImageSX(back.get()), 37);
    EXPECT_EQ(gdImageSY(back.get()), 23);
    // The point (20, 15) lies outside the blue corner, so it must be red. The limits of 200 and 50
    // leave room for the small colour shifts of JPEG, and the gd macros resolve both palette
    // indexes and true-colour values.
    int pixel = gdImageGetPixel(back.get(), 20, 15);
    EXPECT_GT(gdImageRed(back.get(), pixel), 200) << c.name;
    EXPECT_LT(gdImageBlue(back.get(), pixel), 50) << c.name;
  }
}

TEST(ImageSave, FailuresLeaveNoFile) {
  TempDir folder;
  CImageCanvas empty;
  // The name is valid here, so the missing image alone causes the refusal.
  EXPECT_EQ(empty.Save((folder / "a.png").c_str()), -1);
  EXPECT_FALSE(Exists(folder / "a.png"));

  CImageCanvas canvas;
  ASSERT_EQ(canvas.Create(4, 4), 0);
  // A name without an extension answers -3, while one with an unsupported extension answers -2.
  EXPECT_EQ(canvas.Save((folder / "noextension").c_str()), -3);
  EXPECT_EQ(canvas.Save((folder / "a.tif").c_str()), -2);
  // The type has to be refused before the output is opened, otherwise an empty file would remain.
  EXPECT_FALSE(Exists(folder / "a.tif"));
  EXPECT_EQ(canvas.Save((folder / "a.xyz").c_str()), -2);
  EXPECT_FALSE(Exists(folder / "a.xyz"));
  EXPECT_EQ(canvas.Save((folder / "missing/a.png").c_str()), -5);
}

// /dev/full can be opened, but each write to it fails with a no-space error. The encoded picture
// is small, so with buffered output the error may first appear on flush or close, and those
// results have to reach the caller too.
TEST(ImageSave, FullDiskIsAFailure) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  CImageCanvas canvas;
  ASSERT_EQ(canvas.Create(200, 200), 0);
  // The extension decides the format; /dev/full has none, so go through a link.
  TempDir folder;
  std::string link = folder / "full.png";
  ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
  EXPECT_EQ(canvas.Save(link.c_str()), -5);
}

// GIF, PNG and BMP can be encoded to memory. Types 2 and 4 are known but answer -4 here, and
// numbers outside 0 to 4 answer -3. Before Create there is no image, so even a supported type
// answers -1.
TEST(ImageSave, ToMemoryByType) {
  CImageCanvas canvas;
  CStrBuf out;
  EXPECT_EQ(canvas.SaveToMemory(1, out), -1);
  ASSERT_EQ(canvas.Create(9, 7), 0);
  FillCanvas(canvas);
  struct Case {
    int type;
    int result;
    const char* magic;
  } cases[] = {
      {0, 0, "GIF8"},   {1, 0, "\x89PNG"}, {3, 0, "BM"},      {2, -4, nullptr},
      {4, -4, nullptr}, {5, -3, nullptr},  {-1, -3, nullptr},
  };
  for (const Case& c : cases) {
    CStrBuf encoded;
    EXPECT_EQ(canvas.SaveToMemory(c.type, encoded), c.result) << c.type;
    if (c.magic == nullptr) {
      // A refused type must not leave partial data in the buffer.
      EXPECT_EQ(encoded.length, 0);
      continue;
    }
    // Guarantees enough bytes for the longest signature in the table, which has four.
    ASSERT_GT(encoded.length, 4);
    EXPECT_EQ(std::string(encoded.data, std::strlen(c.magic)), c.magic);
    int w = 0;
    int h = 0;
    EXPECT_EQ(ProbeImageSize(c.type, static_cast<size_t>(encoded.length),
                             reinterpret_cast<const uint8_t*>(encoded.data), &w, &h),
              0);
    EXPECT_EQ(w, 9);
    EXPECT_EQ(h, 7);
  }
}

TEST(ImageLoad, BmpRoundTripAndFailures) {
  TempDir folder;
  CImageCanvas canvas;
  ASSERT_EQ(canvas.Create(12, 8), 0);
  FillCanvas(canvas);
  // The upper-case extension also checks that Save ignores case when it chooses the format.
  std::string bmp = folder / "pic.BMP";
  ASSERT_EQ(canvas.Save(bmp.c_str()), 0);

  CImageCanvas loaded;
  ASSERT_EQ(loaded.LoadBmp(bmp.c_str()), 0);
  CStrBuf png;
  ASSERT_EQ(loaded.SaveToMemory(1, png), 0);
  GdImageHandle back(gdImageCreateFromPngPtr(png.length, png.data));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(gdImageSX(back.get()), 12);
  EXPECT_EQ(gdImageSY(back.get()), 8);
  // The mask drops gd's alpha bits and leaves 0xRRGGBB. BMP stores its channels in the opposite
  // order, so a swap of red and blue on the way through would fail both this check and the next.
  EXPECT_EQ(gdImageGetTrueColorPixel(back.get(), 2, 2) & 0xFFFFFF, 0x0000FF);
  EXPECT_EQ(gdImageGetTrueColorPixel(back.get(), 10, 6) & 0xFFFFFF, 0xFF0000);

  std::string png2 = folder / "pic.png";
  ASSERT_EQ(canvas.Save(png2.c_str()), 0);
  std::string garbage = folder / "garbage.bmp";
  // The BM signature is right but the rest is no usable header, so this gets further than the PNG
  // file does and fails as unreadable data, -1, not as a wrong type, -4.
  WriteAll(garbage, Bytes{'B', 'M', 1, 2, 3, 4, 5});
  CImageCanvas other;
  EXPECT_EQ(other.LoadBmp(""), -1);
  EXPECT_EQ(other.LoadBmp(nullptr), -1);
  EXPECT_EQ(other.LoadBmp((folder / "none.bmp").c_str()), -5);
  EXPECT_EQ(other.LoadBmp(png2.c_str()), -4);
  EXPECT_EQ(other.LoadBmp(garbage.c_str()), -1);
  // The same canvas took all five failed loads, so none of them may leave an image in it.
  EXPECT_FALSE(other.HasImage());
}

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and a
// fresh 400 x 200 source.png, red on the left and blue on the right.
class ResizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = folder_ / "source.png";
    GdImageHandle picture = MakePicture(400, 200);
    WriteAll(source_, Encoded(picture.get(), kImagePng));
  }
  TempDir folder_;
  std::string source_;
};

// The tighter limit sets the scale, and 0 means no limit on that side. With limits 300 x 60 the
// ratios are 300/400 = 0.75 and 60/200 = 0.3, so 0.3 wins and gives 120 x 60. With 500 x 100 the
// width already fits, and the height alone halves the picture.
TEST_F(ResizeTest, ShrinksToFitKeepingAspect) {
  struct Case {
    const char* output;
    int maxWidth;
    int maxHeight;
    int width;
    int height;
  } cases[] = {
      {"a.jpg", 100, 100, 100, 50}, {"b.png", 200, 0, 200, 100},   {"c.gif", 0, 50, 100, 50},
      {"d.bmp", 300, 60, 120, 60},  {"e.png", 500, 100, 200, 100},
  };
  for (const Case& c : cases) {
    std::string out = folder_ / c.output;
    ASSERT_EQ(ResizeImageFile(source_.c_str(), out.c_str(), c.maxWidth, c.maxHeight), 0) << c.output;
    GdImageHandle back = DecodeFile(out);
    ASSERT_NE(back, nullptr) << c.output;
    EXPECT_EQ(gdImageSX(back.get()), c.width) << c.output;
    EXPECT_EQ(gdImageSY(back.get()), c.height) << c.output;
    // Red stays left and blue right (palette images answer in true colour too).
    int left = gdImageGetTrueColorPixel(back.get(), c.width / 4, c.height / 2);
    // Sampling at a quarter and three quarters of the width, columns 25 and 75 of 100, stays clear
    // of the middle, where scaling and JPEG blend the two colours.
    int right = gdImageGetTrueColorPixel(back.get(), 3 * c.width / 4, c.height / 2);
    EXPECT_GT(gdTrueColorGetRed(left), 200) << c.output;
    EXPECT_GT(gdTrueColorGetBlue(right), 200) << c.output;
  }
  // The source is a PNG, so a BMP signature shows that the output's extension chooses the written
  // format.
  Bytes bmp = ReadAll(folder_ / "d.bmp");
  ASSERT_GE(bmp.size(), 2u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
}

// Limits that the 400 x 200 source already meets answer -1, as there is nothing to shrink.
// source.tif does not exist yet answers -2 and not -5, so the extension is judged before the file
// is opened. An output without an extension is -2 here, whereas CImageCanvas::Save answers -3.
TEST_F(ResizeTest, RefusalsLeaveNoOutput) {
  struct Case {
    const char* input;
    const char* output;
    int maxWidth;
    int maxHeight;
    int result;
  } cases[] = {
      {nullptr, "o1.png", 100, 100, -1},       {"", "o2.png", 100, 100, -1},
      {"source.png", "", 100, 100, -1},        {"source.png", "o3.png", 0, 0, -1},
      {"source.png", "o4.png", 800, 600, -1},  {"source.png", "o5.png", 400, 0, -1},
      {"source.png", "o6.png", 0, 200, -1},    {"source.png", "o7.tif", 100, 100, -2},
      {"source.tif", "o8.png", 100, 100, -2},  {"source.png", "o9", 100, 100, -2},
      {"absent.png", "o10.png", 100, 100, -5}, {"source.png", "nofolder/o11.png", 100, 100, -5},
  };
  for (const Case& c : cases) {
    // Null and empty names must reach the function as they are, so only real names get the folder
    // in front. A std::string cannot hold null, so the call below passes that case separately.
    std::string input = c.input == nullptr ? "" : (*c.input ? (folder_ / c.input) : "");
    std::string output = *c.output ? (folder_ / c.output) : "";
    EXPECT_EQ(ResizeImageFile(c.input == nullptr ? nullptr : input.c_str(), output.c_str(), c.maxWidth,
                              c.maxHeight),
              c.result)
        << c.output;
    // With an empty output name there is no path to look for.
    if (*c.output) {
      EXPECT_FALSE(Exists(output)) << c.output;
    }
  }
  std::string corrupt = folder_ / "corrupt.png";
  // The name and the first four signature bytes suit a PNG, so the refusal has to come from
  // decoding.
  WriteAll(corrupt, Bytes{0x89, 'P', 'N', 'G', 1, 2, 3});
  EXPECT_EQ(ResizeImageFile(corrupt.c_str(), (folder_ / "o12.png").c_str(), 10, 10), -1);
  EXPECT_FALSE(Exists(folder_ / "o12.png"));
}

// The left half of the source is transparent and the right half red. PNG output keeps the
// transparency, while JPEG, BMP and also GIF output must show white there. The transparent colour
// is black in the palette, so a resize that merely copied its RGB value would fail.
TEST_F(ResizeTest, TransparentAreasStayTransparentOrTurnWhite) {
  GdImageHandle palette(gdImageCreate(40, 20));
  // The pixels of a new gd palette image hold index 0, so the colour allocated first becomes the
  // background.
  int clear = gdImageColorAllocate(palette.get(), 0, 0, 0);
  int red = gdImageColorAllocate(palette.get(), 255, 0, 0);
  gdImageColorTransparent(palette.get(), clear);
  gdImageFilledRectangle(palette.get(), 20, 0, 39, 19, red);
  std::string gif = folder_ / "clear.gif";
  WriteAll(gif, Encoded(palette.get(), kImageGif));
  // clear.gif is the source itself, so that resize replaces its own input. It must stay last,
  // because the other three names still read the 40 x 20 original.
  for (const char* name : {"clear.png", "clear.jpg", "clear.bmp", "clear.gif"}) {
    std::string out = folder_ / name;
    ASSERT_EQ(ResizeImageFile(gif.c_str(), out.c_str(), 20, 10), 0);
    GdImageHandle back = DecodeFile(out);
    ASSERT_NE(back, nullptr);
    // At half size the border moves from column 20 to column 10, so column 4 comes from the clear
    // half and column 16 from the red one.
    int inside = gdImageGetTrueColorPixel(back.get(), 4, 5);
    int solid = gdImageGetTrueColorPixel(back.get(), 16, 5);
    if (std::string(name) == "clear.png") {
      // gd counts alpha from 0 for opaque to 127 for transparent.
      EXPECT_EQ(gdTrueColorGetAlpha(inside), gdAlphaTransparent);
    } else {
      EXPECT_GT(gdTrueColorGetRed(inside), 240) << name;
      EXPECT_GT(gdTrueColorGetGreen(inside), 240) << name;
      EXPECT_GT(gdTrueColorGetBlue(inside), 240) << name;
    }
    EXPECT_EQ(gdTrueColorGetAlpha(solid), 0) << name;
    EXPECT_GT(gdTrueColorGetRed(solid), 240) << name;
    EXPECT_LT(gdTrueColorGetGreen(solid), 20) << name;
  }
}

// --- The header probe ---

struct Sample {
  int type;
  Bytes bytes;
};

// Tests pick samples by position, 0 for GIF, 1 for PNG, 2 for JPEG and 3 for BMP, so this order
// must not change.
std::vector<Sample> SamplesOfSize(int width, int height) {
  GdImageHandle picture = MakePicture(width, height);
  return {{kImageGif, Encoded(picture.get(), kImageGif)},
          {kImagePng, Encoded(picture.get(), kImagePng)},
          {kImageJpeg, Encoded(picture.get(), kImageJpeg)},
          {kImageBmp, Encoded(picture.get(), kImageBmp)}};
}

// A vector may own spare capacity beyond its size, which could hide an overrun; the copy has none.
// Empty input still gets one byte of storage, but the size passed on stays 0.
int Probe(int type, const Bytes& bytes, int* width, int* height) {
  // An exact-size heap copy, so that a read past the end is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return ProbeImageSize(type, bytes.size(), copy.get(), width, height);
}

TEST(ImageProbe, AgreesWithImagesMadeByGd) {
  // 300 is 0x012C and needs two bytes, so reading a size field in the wrong byte order would show.
  // 1 x 1 covers the smallest picture.
  for (auto [width, height] : {std::pair{37, 23}, std::pair{1, 1}, std::pair{300, 2}, std::pair{640, 480}}) {
    for (const Sample& sample : SamplesOfSize(width, height)) {
      // Starting at -1 makes a size that was never written fail the comparison.
      int w = -1;
      int h = -1;
      ASSERT_EQ(Probe(sample.type, sample.bytes, &w, &h), 0) << sample.type;
      EXPECT_EQ(w, width) << sample.type;
      EXPECT_EQ(h, height) << sample.type;
      int detected = -1;
      EXPECT_EQ(DetectImageType(sample.bytes.size(), sample.bytes.data(), &detected), 0);
      EXPECT_EQ(detected, sample.type);
    }
  }
}

// A prefix may succeed once it holds the whole size field, but then the size must be exact. The
// error code is left open because it depends on where the cut falls.
TEST(ImageProbe, TruncatedHeadersAreRefusedNeverMisread) {
  for (const Sample& sample : SamplesOfSize(37, 23)) {
    // The cap keeps the work small, since each length makes its own copies of the prefix.
    size_t limit = std::min<size_t>(sample.bytes.size(), 400);
    for (size_t length = 1; length < limit; ++length) {
      Bytes prefix(sample.bytes.begin(), sample.bytes.begin() + static_cast<long>(length));
      int w = -1;
      int h = -1;
      int result = Probe(sample.type, prefix, &w, &h);
      if (result == 0) {
        EXPECT_EQ(w, 37) << sample.type << " at " << length;
        EXPECT_EQ(h, 23) << sample.type << " at " << length;
      } else {
        EXPECT_LT(result, 0);
      }
    }
  }
}

TEST(ImageProbe, HeaderLengthBoundaries) {
  auto samples = SamplesOfSize(37, 23);
  const Bytes& gif = samples[0].bytes;
  int w = 0;
  int h = 0;
  // The GIF signature and screen descriptor take 6 + 7 = 13 bytes; the probe wants at least one
  // more.
  EXPECT_EQ(Probe(kImageGif, Bytes(gif.begin(), gif.begin() + 13), &w, &h), -1);
  EXPECT_EQ(Probe(kImageGif, Bytes(gif.begin(), gif.begin() + 14), &w, &h), 0);
  EXPECT_EQ(w, 37);
  const Bytes& png = samples[1].bytes;
  EXPECT_EQ(Probe(kImagePng, Bytes(png.begin(), png.begin() + 8), &w, &h), -1);
  w = h = 5;
  // Twenty bytes are the 8-byte signature, the chunk's length and name, and the width, so the cut
  // falls inside the header chunk: -3 instead of the -1 for a bare signature. The sizes were set
  // to 5 to show that this failure resets them to 0.
  EXPECT_EQ(Probe(kImagePng, Bytes(png.begin(), png.begin() + 20), &w, &h), -3);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
}

TEST(ImageProbe, RefusesWrongSignaturesAndArguments) {
  auto samples = SamplesOfSize(10, 10);
  int w = 0;
  int h = 0;
  Bytes jpeg = samples[2].bytes;
  jpeg[3] = 0xE1;  // an Exif start, not JFIF
  EXPECT_EQ(Probe(kImageJpeg, jpeg, &w, &h), -1);
  Bytes png = samples[1].bytes;
  png[1] = 'X';
  EXPECT_EQ(Probe(kImagePng, png, &w, &h), -1);
  Bytes badCrc = samples[1].bytes;
  // Byte 20 is the first byte of the height. The changed value no longer matches the chunk's
  // checksum, so it must be refused and not reported as a size.
  badCrc[20] ^= 0xFF;  // inside the header chunk
  EXPECT_EQ(Probe(kImagePng, badCrc, &w, &h), -3);
  EXPECT_EQ(Probe(kImageGif, samples[3].bytes, &w, &h), -1);
  EXPECT_EQ(Probe(kImageBmp, samples[0].bytes, &w, &h), -1);
  EXPECT_EQ(Probe(7, samples[0].bytes, &w, &h), -4);
  EXPECT_EQ(Probe(-1, samples[0].bytes, &w, &h), -4);
  // Size 0 with a valid pointer and a null pointer with a claimed size are refused separately.
  EXPECT_EQ(ProbeImageSize(kImageGif, 0, samples[0].bytes.data(), &w, &h), -1);
  EXPECT_EQ(ProbeImageSize(kImageGif, 100, nullptr, &w, &h), -1);
}

TEST(ImageProbe, TopDownBmpGivesItsHeight) {
  Bytes bmp = SamplesOfSize(37, 23)[3].bytes;
  int32_t negative = -23;
  // The height of a BMP is a signed number at offset 22, and a negative one means that the rows
  // run from top to bottom. The probe must return its absolute value, 23.
  std::memcpy(&bmp[22], &negative, 4);
  int w = 0;
  int h = 0;
  EXPECT_EQ(Probe(kImageBmp, bmp, &w, &h), 0);
  EXPECT_EQ(w, 37);
  EXPECT_EQ(h, 23);
}

TEST(ImageProbe, JpegWithEmbeddedThumbnailGivesTheMainImage) {
  Bytes main = SamplesOfSize(40, 30)[2].bytes;
  Bytes thumbnail = SamplesOfSize(8, 6)[2].bytes;
  // After the main image's APP0 segment, a comment segment holding a whole
  // JFIF thumbnail.
  size_t app0End = 4 + (static_cast<size_t>(main[4]) << 8 | main[5]);
  // The segment's length sits after the 2-byte start and 2-byte marker and counts itself, so the
  // segment ends at 4 plus that length: a length of 16 ends it at byte 20.
  Bytes combined(main.begin(), main.begin() + static_cast<long>(app0End));
  // The length field counts its own two bytes but not the marker, and is stored high byte first.
  size_t segment = thumbnail.size() + 2;
  combined.insert(combined.end(), {0xFF, 0xFE, uint8_t(segment >> 8), uint8_t(segment & 0xFF)});
  combined.insert(combined.end(), thumbnail.begin(), thumbnail.end());
  combined.insert(combined.end(), main.begin() + static_cast<long>(app0End), main.end());
  int w = 0;
  int h = 0;
  // Searching the bytes for the first frame marker would answer 8 x 6; the probe has to step over
  // the comment by its length.
  ASSERT_EQ(Probe(kImageJpeg, combined, &w, &h), 0);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 30);
  // gd agrees that this is still the 40 x 30 picture.
  GdImageHandle decoded(gdImageCreateFromJpegPtr(static_cast<int>(combined.size()), combined.data()));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(gdImageSX(decoded.get()), 40);
}

// Every 8 bytes a JFIF start whose walk runs through all the later ones:
// each start is a walk of its own once the main walk finds no frame.
TEST(ImageProbe, ManyJfifStartsWithoutAFrameAreRefusedInOnePass) {
  // The length field at byte 4 says 6, so the walk goes on at byte 10, which is byte 2 of the next
  // unit and again a segment marker. Each walk thus passes through the units that follow.
  const Bytes unit = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x06, 0x00, 0x00};
  Bytes hostile;
  hostile.reserve(1 << 20);
  while (hostile.size() < (1u << 20)) hostile.insert(hostile.end(), unit.begin(), unit.end());
  int w = 0;
  int h = 0;
  EXPECT_EQ(Probe(kImageJpeg, hostile, &w, &h), -1);

  // The same starts ahead of a real picture, behind a main stream that ends
  // at once: a later start's walk still finds the picture's frame.
  Bytes picture = SamplesOfSize(40, 30)[2].bytes;
  // An APP0 segment of length 2 is empty, and the end marker FF D9 follows it directly.
  Bytes found = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xD9};
  for (int i = 0; i < 1000; ++i) found.insert(found.end(), unit.begin(), unit.end());
  // The last unit's length leads to byte 2 of the picture, its own APP0 marker, so that walk goes
  // on to the real frame.
  found.insert(found.end(), picture.begin(), picture.end());
  ASSERT_EQ(Probe(kImageJpeg, found, &w, &h), 0);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 30);
}

// A PNG needs its full 8-byte signature, and a JPEG needs E0 as its fourth byte. On failure the
// type must stay untouched, which the 99 shows.
TEST(ImageProbe, DetectTypeTable) {
  struct Case {
    Bytes bytes;
    int result;
    int type;
  } cases[] = {
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, 0, 1},
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}, -1, 99},
      {{'B', 'M'}, 0, 3},
      {{'G', 'I', 'F', '8', '9', 'a'}, 0, 0},
      {{0xFF, 0xD8, 0xFF, 0xE0}, 0, 2},
      {{0xFF, 0xD8, 0xFF, 0xE1}, -1, 99},
      {{'x'}, -1, 99},
  };
  for (const Case& c : cases) {
    int type = 99;
    EXPECT_EQ(DetectImageType(c.bytes.size(), c.bytes.data(), &type), c.result);
    EXPECT_EQ(type, c.type);
  }
}

// The bytes begin at the extension's label, and counted blocks follow until a count of 0. In the
// second row the counts are at 1 and 5 and the closing 0 at 8, so the position ends at 9. Label F9
// requires a first block of 4 bytes and FF one of 11. On refusal the position does not move.
TEST(ImageProbe, SkipGifExtensionTable) {
  struct Case {
    Bytes bytes;
    int result;
    size_t end;
  } cases[] = {
      {{0xFE, 3, 'a', 'b', 'c', 0}, 1, 6},
      {{0xFE, 3, 'a', 'b', 'c', 2, 'd', 'e', 0, 0x2C}, 1, 9},
      {{0xF9, 4, 0, 0, 0, 0, 0}, 1, 7},
      {{0xF9, 5, 0, 0, 0, 0, 0, 0}, 0, 0},
      {{0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0}, 1, 18},
      {{0xFF, 10, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', 0}, 0, 0},
      {{0xFE, 3, 'a', 'b'}, 0, 0},
      {{0xFE, 3, 'a', 'b', 'c'}, 0, 0},
  };
  for (const Case& c : cases) {
    size_t position = 0;
    EXPECT_EQ(SkipGifExtension(c.bytes.size(), c.bytes.data(), &position), c.result);
    EXPECT_EQ(position, c.end);
  }
}

// Callers and tests compare against the bare numbers, so renumbering a constant has to fail here.
// Positive values are unknown results too.
TEST(ImageResult, ValuesAndTexts) {
  struct Case {
    int result;
    int value;
    const char* text;
  } cases[] = {
      {kImageOk, 0, "done"},
      {kImageBadInput, -1, "bad argument, no image, nothing to do or unreadable data"},
      {kImageUnsupportedType, -2, "unsupported file type"},
      {kImageBadFormat, -3, "no extension, an error inside libpng or an unknown type"},
      {kImageWrongType, -4, "wrong type for the operation"},
      {kImageFileFailed, -5, "file cannot be opened or created"},
      {-6, -6, "unknown result"},
      {1, 1, "unknown result"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.value);
    EXPECT_STREQ(ImageResultText(c.result), c.text) << c.value;
  }
}

}  // namespace
}  // namespace vireloft
