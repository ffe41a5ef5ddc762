/*
 * Saves and loads gd images, shrinks image files, and reads dimensions straight from image bytes.
 * Saving and resizing go through Encode, which builds the whole output in memory, and for files
 * then through WriteImageFile, so an encoding failure leaves the target path untouched.
 * ProbeImageSize works without gd: ProbeReader bounds the reads, GIF and BMP sizes come from fixed
 * offsets, JPEG sizes from a marker walk and PNG sizes from libpng. Failures come back as result
 * codes, which ImageResultText turns into text.
 */
#include "shared/base/draw/image_file.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/draw/image_canvas.h"
#include "shared/base/text/cleanup.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/stream.h"

namespace vireloft {

namespace {

// Indexed directly by the image type value, so the order must match the type constants, with the
// unknown type's text last.
constexpr const char* kTypeExtensions[] = {"gif", "png", "jpg", "bmp", "tif", "???"};
constexpr int kResizedJpegQuality = 50;
constexpr int kSavedJpegQuality = -1;  // gd's default quality

// The URL-style extension of the path (at most 7 bytes, before any "#"
// fragment); empty when there is none.
std::string ExtensionOf(const char* path) {
  char* extension = GetUrlExtension(path);
  if (extension == nullptr) return {};
  std::string result(extension);
  // The extension arrives as a heap block that this function must free once it is copied.
  std::free(extension);
  return result;
}

std::string Lower(std::string text) {
  ToLowerN(static_cast<int>(text.size()), text.data());
  return text;
}

// unique_ptr does not call its deleter on null, so a failed open can be wrapped without a check.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Blocks come only from a loaded table.
struct GdFreeDeleter {
  void operator()(void* block) const {
    // Blocks made by gd must go back through gd's own free, since the library may use a different
    // allocator.
    if (const GdFunctions* gd = Gd()) gd->gdFree(block);
  }
};
using GdBlock = std::unique_ptr<void, GdFreeDeleter>;

// The image encoded in the given type; null (and size 0) when gd gives nothing.
GdBlock Encode(const GdFunctions& gd, gdImagePtr image, int type, int jpegQuality, int* size) {
  *size = 0;
  void* block = nullptr;
  switch (type) {
    case kImageGif:
      block = gd.gdImageGifPtr(image, size);
      break;
    case kImagePng:
      block = gd.gdImagePngPtr(image, size);
      break;
    case kImageJpeg:
      block = gd.gdImageJpegPtr(image, size, jpegQuality);
      break;
    case kImageBmp:
      block = gd.gdImageBmpPtr(image, size, 0);
      break;
    default:
      break;
  }
  // The block is wrapped before the checks, so it is freed even when gd returns one with a size of
  // zero or less.
  GdBlock result(block);
  if (result == nullptr || *size <= 0) {
    *size = 0;
    return nullptr;
  }
  return result;
}

// Writes the bytes to a new file; a short write or a failed close removes the
// file, so that a failure never leaves an image that looks complete.
int WriteImageFile(const char* path, const void* bytes, int size) {
  FILE* raw = platform::OpenStream(path, "wb");
  if (raw == nullptr) return kImageFileFailed;
  bool written = std::fwrite(bytes, 1, static_cast<size_t>(size), raw) == static_cast<size_t>(size);
  // The close is checked because buffered bytes may reach the disk only then, and a full disk can
  // show up here. That is why the stream is not held in a FileHandle, which would drop the result.
  bool closed = std::fclose(raw) == 0;
  if (!written || !closed) {
    platform::Env::Current()->Unlink(path);
    return kImageFileFailed;
  }
  return kImageOk;
}

// Decodes from the stream's current position and leaves the stream open for the caller to close.
// Null means a failed decode or a type without a reader here.
gdImagePtr ReadImage(const GdFunctions& gd, FILE* file, int type) {
  switch (type) {
    case kImageGif:
      return gd.gdImageCreateFromGif(file);
    case kImagePng:
      return gd.gdImageCreateFromPng(file);
    case kImageJpeg:
      return gd.gdImageCreateFromJpeg(file);
    case kImageBmp:
      return gd.gdImageCreateFromBmp(file);
    default:
      return nullptr;
  }
}

bool EndsWithNoCase(const char* text, const char* suffix) {
  size_t textLength = std::strlen(text);
  size_t suffixLength = std::strlen(suffix);
  // The length test must come first, or the pointer would land before the start of a text shorter
  // than the suffix.
  return textLength >= suffixLength && strcasecmp(text + textLength - suffixLength, suffix) == 0;
}

// Reads of a probe: n bytes at p only when p + n stays below the length.
class ProbeReader {
 public:
  ProbeReader(size_t length, const uint8_t* bytes) : length_(length), bytes_(bytes) {}
  // Written as a subtraction so that position + count cannot overflow. The comparison is strict:
  // with a length of 10, Has(0, 9) is true and Has(0, 10) is false. At, Be16, Le16 and Le32 check
  // nothing themselves, so Has must be asked first.
  bool Has(size_t position, size_t count) const { return position < length_ && count < length_ - position; }
  uint8_t At(size_t position) const { return bytes_[position]; }
  unsigned Be16(size_t p) const { return static_cast<unsigned>(bytes_[p] << 8 | bytes_[p + 1]); }
  unsigned Le16(size_t p) const { return static_cast<unsigned>(bytes_[p] | bytes_[p + 1] << 8); }
  uint32_t Le32(size_t p) const {
    // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<uint32_t>(bytes_[p]) | static_cast<uint32_t>(bytes_[p + 1]) << 8 |
           static_cast<uint32_t>(bytes_[p + 2]) << 16 | static_cast<uint32_t>(bytes_[p + 3]) << 24;
  }
  size_t length() const { return length_; }
  const uint8_t* bytes() const { return bytes_; }

 private:
  size_t length_;
  const uint8_t* bytes_;
};

constexpr uint8_t kJfifStart[] = {0xFF, 0xD8, 0xFF, 0xE0};
constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// 0xC4, 0xC8 and 0xCC lie in the same range but are not frame headers (0xC4, for one, holds
// Huffman tables), so reading a size from them would give nonsense.
bool IsStartOfFrame(uint8_t marker) {
  return (marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC5 && marker <= 0xC7) ||
         (marker >= 0xC9 && marker <= 0xCB) || (marker >= 0xCD && marker <= 0xCF);
}

// One marker walk from position; true with the frame size when a
// start-of-frame marker comes before the scan or the end of the image. A walk
// only moves forward and depends on nothing but where it stands, so a walk
// that reaches a place an earlier failed walk stood on fails too: seen marks
// those places (two per byte: looking for 0xFF, skipping 0xFF fill), which
// keeps all the walks of one probe linear in the length together.
bool ScanJpegFrame(const ProbeReader& in, size_t position, int* width, int* height, std::vector<bool>& seen) {
  for (;;) {
    // Finds the next 0xFF without stepping past it; the second loop then skips the run of 0xFF and
    // stops on the marker byte. The 0xFF found here therefore gets both of its marks, one from
    // each loop.
    while (true) {
      if (!in.Has(position, 1) || seen[2 * position]) return false;
      seen[2 * position] = true;
      if (in.At(position) == 0xFF) break;
      ++position;
    }
    while (true) {
      if (!in.Has(position, 1) || seen[2 * position + 1]) return false;
      seen[2 * position + 1] = true;
      if (in.At(position) != 0xFF) break;
      ++position;
    }
    uint8_t marker = in.At(position++);
    if (IsStartOfFrame(marker)) {
      // length (2), precision (1), height (2), width (2)
      if (!in.Has(position, 7)) return false;
      *height = static_cast<int>(in.Be16(position + 3));
      *width = static_cast<int>(in.Be16(position + 5));
      return true;
    }
    // 0xD9 ends the image and 0xDA starts the scan. Compressed data follows the scan header, and
    // it has no segment lengths to walk by.
    if (marker == 0xD9 || marker == 0xDA) return false;
    if (!in.Has(position, 2)) return false;
    unsigned segment = in.Be16(position);
    // The length counts its own two bytes, so a smaller value is malformed, and zero would not
    // move the walk on at all.
    if (segment < 2) return false;
    // Lands on the next marker. For FF E0 at offset 2, position is 4 after the marker byte; a
    // length of 16 then leads to offset 20.
    position += segment;
  }
}

// The first frame of the JFIF stream. A further JFIF start inside the data
// (an embedded thumbnail) is looked at only when the main walk found no frame.
int ProbeJpeg(const ProbeReader& in, int* width, int* height) {
  if (!in.Has(0, 4) || std::memcmp(in.bytes(), kJfifStart, 4) != 0) return kImageBadInput;
  // One mark table serves the main walk and the later ones, so trying many embedded starts does
  // not scan the same bytes again and again.
  std::vector<bool> seen(2 * in.length(), false);
  // Starts at 2, just behind the FF D8 pair, where the first segment's marker stands.
  if (ScanJpegFrame(in, 2, width, height, seen)) return kImageOk;
  for (size_t p = 2; in.Has(p, 4); ++p) {
    if (std::memcmp(in.bytes() + p, kJfifStart, 4) == 0 && ScanJpegFrame(in, p + 2, width, height, seen)) {
      return kImageOk;
    }
  }
  return kImageBadInput;
}

// The read cursor that libpng hands back to ReadPngFromMemory; each read moves position forward.
struct PngMemorySource {
  const ProbeReader* in;
  size_t position;
};

// libpng requires that an error handler does not return. Throwing leaves libpng for the catch in
// ProbePng, so no setjmp is needed there. Warnings throw too, so a PNG that merely causes a
// warning is refused.
[[noreturn]] void ThrowPngError(png_structp, png_const_charp) { throw CPNGException(); }
[[noreturn]] void ThrowPngWarning(png_structp, png_const_charp) { throw CPNGException(); }

void ReadPngFromMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngMemorySource*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when the bytes are there.
  if (!source->in->Has(source->position, count)) png_error(png, "short image buffer");
  std::memcpy(out, source->in->bytes() + source->position, count);
  source->position += count;
}

// Owns libpng's read structures for one probe.
class PngReadHandle {
 public:
  // Either structure can be null after a failed creation, so users must check both png() and
  // info(). The info structure needs the read structure and is not tried without it.
  PngReadHandle() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ThrowPngError, ThrowPngWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  PngReadHandle(const PngReadHandle&) = delete;
  PngReadHandle& operator=(const PngReadHandle&) = delete;
  ~PngReadHandle() {
    // Also handles the case where only the read structure was created, by passing no info pointer.
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

int ProbePng(const ProbeReader& in, int* width, int* height) {
  if (!in.Has(0, 8) || std::memcmp(in.bytes(), kPngSignature, 8) != 0) return kImageBadInput;
  // The handle and the source are declared outside the try block, so they outlive the libpng calls
  // that use them, and the handle's destructor frees the structures on every way out.
  PngReadHandle handle;
  if (handle.png() == nullptr || handle.info() == nullptr) return kImageBadFormat;
  PngMemorySource source{&in, 0};
  try {
    png_set_read_fn(handle.png(), &source, ReadPngFromMemory);
    // Reads the chunks before the pixel data and decodes no pixels. The cursor starts at 0 because
    // libpng expects to read the signature itself.
    png_read_info(handle.png(), handle.info());
    png_uint_32 pngWidth = 0;
    png_uint_32 pngHeight = 0;
    int bitDepth = 0;
    int colourType = 0;
    png_get_IHDR(handle.png(), handle.info(), &pngWidth, &pngHeight, &bitDepth, &colourType, nullptr, nullptr,
                 nullptr);
    *width = static_cast<int>(pngWidth);
    *height = static_cast<int>(pngHeight);
    return kImageOk;
  } catch (const CPNGException&) {
    *width = 0;
    *height = 0;
    return kImageBadFormat;
  }
}

}  // namespace

const char* ImageResultText(int result) {
  switch (result) {
#define VIRELOFT_IMAGE_RESULT_TEXT(name, value, text) \
  case name:                                          \
    return text;
    // The list expands to one case per result code, so a code added there gets its text here
    // without a change to this function.
    VIRELOFT_IMAGE_RESULTS(VIRELOFT_IMAGE_RESULT_TEXT)
#undef VIRELOFT_IMAGE_RESULT_TEXT
    default:
      return "unknown result";
  }
}

int ImageTypeOfFile(const char* path) {
  std::string extension = ExtensionOf(path);
  if (extension.empty()) return kImageUnknown;
  // Matches parts of the extension, so "jpg", "jpe" and "jpeg" all count as JPEG. A TIFF extension
  // is not recognised and gives kImageUnknown.
  if (extension.find("jpg") != std::string::npos || extension.find("jpe") != std::string::npos) {
    return kImageJpeg;
  }
  if (extension.find("gif") != std::string::npos) return kImageGif;
  if (extension.find("bmp") != std::string::npos) return kImageBmp;
  if (extension.find("png") != std::string::npos) return kImagePng;
  return kImageUnknown;
}

const char* ImageExtensionOfType(int type) {
  // Values outside the table get the unknown text instead of being used as an index.
  if (type < 0 || type > kImageUnknown) return kTypeExtensions[kImageUnknown];
  return kTypeExtensions[type];
}

// Replaces the current image, but only after a successful decode, so a failure keeps the old one.
// The file is opened before the extension is checked, so a missing file answers kImageFileFailed
// whatever its name.
int CImageCanvas::LoadBmp(const char* path) {
  if (path == nullptr || *path == '\0') return kImageBadInput;
  FileHandle file(platform::OpenStream(path, "rb"));
  if (file == nullptr) return kImageFileFailed;
  if (!EndsWithNoCase(path, ".bmp")) return kImageWrongType;
  const GdFunctions* gd = Gd();
  if (gd == nullptr) return kImageBadInput;
  gdImagePtr loaded = gd->gdImageCreateFromBmp(file.get());
  if (loaded == nullptr) return kImageBadInput;
  image_.reset(loaded);
  return kImageOk;
}

// The type comes from the path's extension, compared whole and without regard to case, unlike the
// partial match in ImageTypeOfFile.
int CImageCanvas::Save(const char* path) {
  if (image_ == nullptr) return kImageBadInput;
  std::string extension = Lower(ExtensionOf(path));
  if (extension.empty()) return kImageBadFormat;
  int type;
  if (extension == "png") {
    type = kImagePng;
  } else if (extension == "gif") {
    type = kImageGif;
  } else if (extension == "bmp") {
    type = kImageBmp;
  } else if (extension == "jpg" || extension == "jpeg") {
    type = kImageJpeg;
  } else {
    return kImageUnsupportedType;  // checked before the file is created: no empty file is left
  }
  const GdFunctions* gd = Gd();
  if (gd == nullptr) return kImageBadInput;
  int size = 0;
  GdBlock encoded = Encode(*gd, image_.get(), type, kSavedJpegQuality, &size);
  if (encoded == nullptr) return kImageBadInput;
  return WriteImageFile(path, encoded.get(), size);
}

int CImageCanvas::SaveToMemory(int type, CStrBuf& out) {
  if (image_ == nullptr) return kImageBadInput;
  // JPEG and TIFF are known types that this call does not offer, so they get a different code from
  // values that name no usable type. out is touched only on success.
  if (type == kImageJpeg || type == kImageTiff) return kImageWrongType;
  if (type != kImageGif && type != kImagePng && type != kImageBmp) return kImageBadFormat;
  const GdFunctions* gd = Gd();
  if (gd == nullptr) return kImageBadInput;
  int size = 0;
  GdBlock encoded = Encode(*gd, image_.get(), type, kSavedJpegQuality, &size);
  if (encoded == nullptr) return kImageBadInput;
  out.Assign(size, static_cast<const char*>(encoded.get()));
  return kImageOk;
}

// Scales an image file down, keeping its proportions, and converts it when the two extensions
// differ. A limit below 1 leaves that side free, but at least one must be set. An image that
// already fits is refused with kImageBadInput, and no output is written.
int ResizeImageFile(const char* inputPath, const char* outputPath, int maxWidth, int maxHeight) {
  if (inputPath == nullptr || *inputPath == '\0' || outputPath == nullptr || *outputPath == '\0')
    return kImageBadInput;
  if (maxWidth < 1 && maxHeight < 1) return kImageBadInput;
  int inputType = ImageTypeOfFile(inputPath);
  int outputType = ImageTypeOfFile(outputPath);
  if (inputType == kImageUnknown || inputType == kImageTiff || outputType == kImageUnknown ||
      outputType == kImageTiff) {
    return kImageUnsupportedType;
  }
  const GdFunctions* library = Gd();
  if (library == nullptr) return kImageBadInput;
  const GdFunctions& gd = *library;
  GdImageHandle source;
  {
    // The inner scope closes the input before the output is opened, so both paths may name the
    // same file.
    FileHandle file(platform::OpenStream(inputPath, "rb"));
    if (file == nullptr) return kImageFileFailed;
    source.reset(ReadImage(gd, file.get(), inputType));
  }
  if (source == nullptr) return kImageBadInput;

  long long sourceWidth = gdImageSX(source.get());
  long long sourceHeight = gdImageSY(source.get());
  long long newWidth;
  long long newHeight;
  if (maxWidth < 1) {
    if (maxHeight >= sourceHeight) return kImageBadInput;
    // The check above also proves that sourceHeight is above 1, so the division is defined. The
    // product is formed in 64 bits before dividing: 4000 x 3000 with a maximum height of 600 gives
    // 600 * 4000 / 3000 = 800.
    newWidth = maxHeight * sourceWidth / sourceHeight;
    newHeight = maxHeight;
  } else if (maxHeight < 1) {
    if (maxWidth >= sourceWidth) return kImageBadInput;
    newHeight = maxWidth * sourceHeight / sourceWidth;
    newWidth = maxWidth;
  } else {
    double fx = static_cast<double>(sourceWidth) / maxWidth;
    double fy = static_cast<double>(sourceHeight) / maxHeight;
    if (fx <= 1 && fy <= 1) return kImageBadInput;
    // The larger factor belongs to the tighter limit and sets the scale for both sides. For 1600 x
    // 1200 within 400 x 400, fx is 4 and fy is 3, so the result is 400 x 300.
    if (fx > fy) {
      newHeight = static_cast<long long>(sourceHeight / fx);
      newWidth = maxWidth;
    } else {
      newWidth = static_cast<long long>(sourceWidth / fy);
      newHeight = maxHeight;
    }
  }
  // A very thin image can round down to nothing: 1000 x 1 at a maximum width of 100 gives a height
  // of 100 * 1 / 1000 = 0.
  if (newWidth <= 0 || newHeight <= 0) return kImageBadInput;

  gdImagePtr raw = source.get();
  // In a palette image the transparent entry still has a colour, which could show at the edges
  // after resampling, so it is made white. Only the decoded copy changes. The range test skips the
  // -1 that means no transparent colour and keeps the index inside the palette arrays.
  if (!gdImageTrueColor(raw)) {
    int transparent = gdImageGetTransparent(raw);
    if (transparent >= 0 && transparent < gdMaxColors) {
      raw->red[transparent] = 255;
      raw->green[transparent] = 255;
      raw->blue[transparent] = 255;
    }
  }
  GdImageHandle target(gd.gdImageCreateTrueColor(static_cast<int>(newWidth), static_cast<int>(newHeight)));
  if (target == nullptr) return kImageBadInput;
  int lastX = static_cast<int>(newWidth) - 1;
  int lastY = static_cast<int>(newHeight) - 1;
  if (outputType == kImagePng) {
    // PNG keeps transparency: a clear white ground, alpha saved.
    gd.gdImageAlphaBlending(target.get(), 0);
    gd.gdImageSaveAlpha(target.get(), 1);
    int clearWhite = gd.gdImageColorAllocateAlpha(target.get(), 255, 255, 255, gdAlphaTransparent);
    // With blending off the fill stores the clear value itself; blended, a fully transparent fill
    // would leave the black ground as it was.
    gd.gdImageFilledRectangle(target.get(), 0, 0, lastX, lastY, clearWhite);
    gd.gdImageColorTransparent(target.get(), clearWhite);
  } else {
    // JPEG and BMP have no transparency, and gd's palette conversion for GIF
    // drops alpha: transparent parts are laid on white, since resampling
    // gives them black colour channels.
    gd.gdImageFilledRectangle(target.get(), 0, 0, lastX, lastY, 0xFFFFFF);
    // Blending lets partly transparent source pixels mix with the white ground during the copy.
    gd.gdImageAlphaBlending(target.get(), 1);
  }
  gd.gdImageCopyResampled(target.get(), raw, 0, 0, 0, 0, static_cast<int>(newWidth),
                          static_cast<int>(newHeight), static_cast<int>(sourceWidth),
                          static_cast<int>(sourceHeight));

  int size = 0;
  GdBlock encoded = Encode(gd, target.get(), outputType, kResizedJpegQuality, &size);
  if (encoded == nullptr) return kImageBadInput;
  return WriteImageFile(outputPath, encoded.get(), size);
}

// width and height are written on success and, for a PNG that libpng rejects, set to 0; other
// failures leave them unchanged. Because Has is strict, the buffer must go at least one byte
// beyond the fields that are read.
int ProbeImageSize(int type, size_t length, const uint8_t* bytes, int* width, int* height) {
  if (length == 0 || bytes == nullptr) return kImageBadInput;
  ProbeReader in(length, bytes);
  switch (type) {
    case kImageGif:
      // The 13 bytes are the 6-byte signature and version plus the 7-byte screen descriptor. The
      // result is the size of the whole screen, not that of a single frame.
      if (!in.Has(0, 13) || std::memcmp(bytes, "GIF8", 4) != 0) return kImageBadInput;
      *width = static_cast<int>(in.Le16(6));
      *height = static_cast<int>(in.Le16(8));
      return kImageOk;
    case kImageBmp: {
      if (!in.Has(0, 2) || bytes[0] != 'B' || bytes[1] != 'M') return kImageBadInput;
      if (!in.Has(18, 4) || !in.Has(22, 4)) return kImageBadInput;
      int32_t bmpWidth = static_cast<int32_t>(in.Le32(18));
      // The field is signed: a stored -480 is reported as 480. The smallest 32-bit value is
      // refused because it has no positive counterpart.
      int32_t bmpHeight = static_cast<int32_t>(in.Le32(22));
      // A negative height marks a top-down bitmap; its size is the magnitude.
      if (bmpWidth < 0 || bmpHeight == INT32_MIN) return kImageBadInput;
      *width = bmpWidth;
      *height = bmpHeight < 0 ? -bmpHeight : bmpHeight;
      return kImageOk;
    }
    case kImageJpeg: {
      int frameWidth = 0;
      int frameHeight = 0;
      if (ProbeJpeg(in, &frameWidth, &frameHeight) != kImageOk) return kImageBadInput;
      *width = frameWidth;
      *height = frameHeight;
      return kImageOk;
    }
    case kImagePng:
      return ProbePng(in, width, height);
    default:
      return kImageWrongType;
  }
}

// Looks at the leading bytes only, so a match does not promise that ProbeImageSize succeeds: the
// two bytes "BM" are enough here but too short there. A JPEG is recognised only when an FF E0
// segment comes first. type is left alone when nothing matches.
int DetectImageType(size_t length, const uint8_t* bytes, int* type) {
  if (bytes == nullptr) return kImageBadInput;
  if (length >= 8 && std::memcmp(bytes, kPngSignature, 8) == 0) {
    *type = kImagePng;
  } else if (length >= 2 && bytes[0] == 'B' && bytes[1] == 'M') {
    *type = kImageBmp;
  } else if (length >= 4 && std::memcmp(bytes, "GIF8", 4) == 0) {
    *type = kImageGif;
  } else if (length >= 4 && std::memcmp(bytes, kJfifStart, 4) == 0) {
    *type = kImageJpeg;
  } else {
    return kImageBadInput;
  }
  return kImageOk;
}

// Moves position past one GIF extension. On entry it must point at the label byte, after the 0x21
// introducer. Returns 1 on success; on 0 position is unchanged. For F9 04, four data bytes and 00,
// p goes 1, 2, 6, 7.
int SkipGifExtension(size_t length, const uint8_t* bytes, size_t* position) {
  if (bytes == nullptr) return 0;
  size_t p = *position;
  auto take = [&](size_t count) {
    // Testing p first keeps length - p from wrapping when the caller's position is already beyond
    // the end. After a take, the last byte taken is at p - 1.
    if (p > length || count > length - p) return false;
    p += count;
    return true;
  };
  if (!take(1)) return 0;
  uint8_t label = bytes[p - 1];
  if (label == 0xF9 || label == 0xFE || label == 0xFF) {
    if (!take(1)) return 0;
    uint8_t size = bytes[p - 1];
    // These two labels have a fixed first block, 4 bytes for the graphic control and 11 for the
    // application extension, so another size means damaged data.
    if (label == 0xF9 && size != 4) return 0;
    if (label == 0xFF && size != 11) return 0;
    if (!take(size)) return 0;
  }
  // Data sub-blocks up to the zero-size terminator.
  for (;;) {
    if (!take(1)) return 0;
    uint8_t size = bytes[p - 1];
    if (size == 0) break;
    if (!take(size)) return 0;
  }
  *position = p;
  return 1;
}

}  // namespace vireloft
