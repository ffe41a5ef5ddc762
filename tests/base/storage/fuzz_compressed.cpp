// Fuzz target of the blob readers: Decompress and GunzipInPlace over any
// bytes must refuse or succeed without reading or allocating out of bounds,
// and a refusal leaves the bytes as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shared/base/storage/compressed_buffer.h"

namespace {
constexpr char kDictionary[] = "Content-Type: text/plain; charset=utf-8\r\nSubject: ";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  vireloft::CCompressedBuffer blob(int(size), bytes);
  blob.BlobType();
  blob.IsCompressed();
  if (blob.Decompress(int(sizeof(kDictionary) - 1), kDictionary) != 0) {
    if (blob.length != int(size) || std::memcmp(blob.data, bytes, size) != 0) std::abort();
  } else if (blob.data[blob.length] != '\0') {
    std::abort();
  }
  vireloft::CCompressedBuffer gzip(int(size), bytes);
  if (gzip.GunzipInPlace() != 0) {
    if (gzip.length != int(size) || std::memcmp(gzip.data, bytes, size) != 0) std::abort();
  } else if (gzip.length > vireloft::CCompressedBuffer::kMaxGunzipLength) {
    std::abort();
  }
  return 0;
}
