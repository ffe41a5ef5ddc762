// Header probe and type detection over arbitrary bytes: the first byte picks
// the image type, the rest is the image.
#include <cstddef>
#include <cstdint>

#include "shared/base/draw/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int type = data[0] % 6;
  int width = 0;
  int height = 0;
  vireloft::ProbeImageSize(type, size - 1, size > 1 ? data + 1 : nullptr, &width, &height);
  int detected = -1;
  vireloft::DetectImageType(size - 1, data + 1, &detected);
  size_t position = 0;
  vireloft::SkipGifExtension(size - 1, data + 1, &position);
  return 0;
}
