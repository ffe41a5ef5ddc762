#pragma once

#include <cstdint>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Result codes of the compressed buffer.
enum CompressResult {
  kCompressOk = 0,
  kCompressError = -1,        // any other zlib error
  kCompressBadArgument = -2,  // empty string, bad type, or out of memory
  kCompressBufferFull = -3,   // the output did not fit (a blob longer than its header says)
  kCompressDataError = -4,    // not a blob we read, or its data is damaged
  kCompressNeedDictionary = -5,
};
const char* CompressResultText(int result);

// A CStrBuf that holds either a plain text or a self-describing compressed
// blob of it, and turns one into the other in place:
//   type 1:     "191605D2", the plain length as "%10ld", a zero byte, zlib data
//   other types: "59662D2T", the type byte, the length as "%10ld", a zero byte, zlib data
// Type 3 uses level 9 and the built-in preset dictionary of mail vocabulary
// (PresetDictionary), so its blobs can only be read with that identical text.
// Decompression reads types 1, 3 and 6. Every failure leaves the string as
// it was. One thread at a time, like any CStrBuf.
class CCompressedBuffer : public CStrBuf {
 public:
  // Limits on what Decompress believes of a header: the plain length can be
  // at most this, and at most kMaxInflateRatio times the zlib data (deflate
  // cannot do better than about 1032:1), so that a lying header never makes
  // us allocate what the data cannot fill.
  static constexpr int64_t kMaxPlainLength = 512LL * 1024 * 1024;
  static constexpr int64_t kMaxInflateRatio = 1032;
  // Output of GunzipInPlace.
  static constexpr int kMaxGunzipLength = 10000;

  static constexpr int kType1HeaderLength = 19;
  static constexpr int kTypedHeaderLength = 20;
  static constexpr int kDecompressSlack = 256;

  CCompressedBuffer() = default;
  using CStrBuf::CStrBuf;
  ~CCompressedBuffer() override = default;

  // type 1-255; level -1 (zlib's default) to 9, used by types other than 1,
  // 2 and 3; the dictionary (may be null) is used by types other than 3.
  int Compress(int type, int level, int dictionaryLength, const char* dictionary);
  // dictionary: the one type 6 (or type 1) blobs were made with (may be
  // null); zlib is handed it only when the data asks for one.
  int Decompress(int dictionaryLength, const char* dictionary);
  // The type byte after "59662D2T", 1 for "191605D2", 0 for anything else.
  int BlobType() const;
  bool IsCompressed() const;
  // Replaces a gzip member (RFC 1952) held in the string by its plain text,
  // after checking its CRC and length. 0, kCompressDataError for anything
  // that is not a whole sound member, kCompressBufferFull when the text would
  // pass kMaxGunzipLength.
  int GunzipInPlace();

  // zlib's compressor in one call: *outputSize in bytes available, out bytes
  // written. 0 or zlib's error; Z_BUF_ERROR (-5) when it did not finish.
  static int DeflateWithDictionary(char* output, int* outputSize, const char* input, int inputLength,
                                   int level, int dictionaryLength, const char* dictionary);
  // zlib's decompressor in one call; the dictionary is supplied when the
  // stream asks for one (Z_NEED_DICT, 2, when none was given). 0 or zlib's
  // error; Z_BUF_ERROR (-5) when it did not finish.
  static int InflateWithDictionary(char* output, int* outputSize, const char* input, int inputLength,
                                   int dictionaryLength, const char* dictionary);
};

// The built-in preset dictionary of type 3, made by CDictionaryBuilder from
// the project's sample mail (data/dictmime.dat) and compiled in.
const char* PresetDictionary();
int PresetDictionaryLength();

}  // namespace vireloft
