#pragma once

#include <cstddef>
#include <cstdint>

namespace vireloft {

// Image type numbers, as stored and passed between the drawing functions.
enum ImageType : int {
  kImageGif = 0,
  kImagePng = 1,
  kImageJpeg = 2,
  kImageBmp = 3,
  kImageTiff = 4,  // named only: never read or written
  kImageUnknown = 5,
};

// Results of the image-file functions: name, value, text.
#define VIRELOFT_IMAGE_RESULTS(X)                                                   \
  X(kImageOk, 0, "done")                                                            \
  X(kImageBadInput, -1, "bad argument, no image, nothing to do or unreadable data") \
  X(kImageUnsupportedType, -2, "unsupported file type")                             \
  X(kImageBadFormat, -3, "no extension, an error inside libpng or an unknown type") \
  X(kImageWrongType, -4, "wrong type for the operation")                            \
  X(kImageFileFailed, -5, "file cannot be opened or created")

enum ImageResult : int {
#define VIRELOFT_IMAGE_RESULT_ENUM(name, value, text) name = value,
  VIRELOFT_IMAGE_RESULTS(VIRELOFT_IMAGE_RESULT_ENUM)
#undef VIRELOFT_IMAGE_RESULT_ENUM
};
// The text of a result; "unknown result" for any other value.
const char* ImageResultText(int result);

// Thrown by libpng's error and warning callbacks during a probe and caught
// there; it never leaves the probe.
class CPNGException {};

// Type by the file's extension: "jpg"/"jpe" anywhere in it give JPEG, then
// "gif", "bmp", "png"; anything else, or no extension, kImageUnknown.
int ImageTypeOfFile(const char* path);
// "gif", "png", "jpg", "bmp", "tif", "???".
const char* ImageExtensionOfType(int type);

// Shrinks the image at inputPath to fit maxWidth x maxHeight (a limit below 1
// is no limit), keeping its aspect ratio, and writes it in the format of
// outputPath's extension. 0, or -1 bad argument / nothing to shrink /
// unreadable / libgd cannot be loaded (GdLoadError says why), -2 unsupported
// type, -5 file cannot be opened or created.
int ResizeImageFile(const char* inputPath, const char* outputPath, int maxWidth, int maxHeight);

// Width and height from the header of an image in memory, without decoding.
// 0, or -1 bad argument or unreadable header, -3 libpng refused the PNG
// header, -4 unknown type. Never reads past length.
int ProbeImageSize(int type, size_t length, const uint8_t* bytes, int* width, int* height);

// The type by the leading signature; 0 and *type set, or -1 and *type unchanged.
int DetectImageType(size_t length, const uint8_t* bytes, int* type);

// Skips the GIF extension whose label is at *position (just after the 0x21
// introducer) and its data sub-blocks. 1 and *position moved past it, or 0 on
// a short buffer or a malformed application block.
int SkipGifExtension(size_t length, const uint8_t* bytes, size_t* position);

}  // namespace vireloft
