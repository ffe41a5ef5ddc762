/*
 * Packs the object's own bytes into a blob with a small text header, unpacks such a blob, and also
 * unpacks gzip data. The header holds an eight-character mark, a type byte except in type 1, the
 * plain length as ten characters and a NUL; a zlib stream follows. Decompress reads the type
 * first, because it decides the header's size and the dictionary. Each operation builds its result
 * in a separate block and attaches it only after the last check, so a failure leaves the old
 * contents in place.
 */
#include "shared/base/storage/compressed_buffer.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "shared/platform/handles/handles.h"

namespace vireloft {

namespace {

constexpr char kType1Magic[] = "191605D2";
constexpr char kTypedMagic[] = "59662D2T";
constexpr int kMagicLength = 8;
// Ten characters hold any positive 32-bit int, whose largest value is 2147483647.
constexpr int kLengthField = 10;
constexpr int kPresetLevel = 9;

// gzip header flags (RFC 1952).
constexpr unsigned char kGzipHeaderCrc = 0x02;
constexpr unsigned char kGzipExtra = 0x04;
constexpr unsigned char kGzipName = 0x08;
constexpr unsigned char kGzipComment = 0x10;
// A header with any of these bits set is refused, as its layout would be unknown.
constexpr unsigned char kGzipReserved = 0xE0;

using Block = platform::UniqueMalloc<char>;

// zlib's results as ours.
int FromZlib(int z) {
  switch (z) {
    case Z_OK:
      return kCompressOk;
    case Z_BUF_ERROR:
      return kCompressBufferFull;
    case Z_MEM_ERROR:
      // Running out of memory shares a code with bad arguments, as the result text says.
      return kCompressBadArgument;
    case Z_DATA_ERROR:
      return kCompressDataError;
    case Z_NEED_DICT:
      return kCompressNeedDictionary;
    default:
      return kCompressError;
  }
}

// The "%10ld" field: blanks, then decimal digits; -1 when it is anything else.
int64_t ReadLengthField(const char* field) {
  // "       123" gives 123; an all-blank field or a blank after a digit gives -1. Ten digits at
  // most cannot overflow the 64-bit value.
  int i = 0;
  while (i < kLengthField && field[i] == ' ') ++i;
  if (i == kLengthField) return -1;
  int64_t value = 0;
  for (; i < kLengthField; ++i) {
    if (field[i] < '0' || field[i] > '9') return -1;
    value = value * 10 + (field[i] - '0');
  }
  return value;
}

// Keeps a negative count from turning into a huge unsigned one.
uInt Unsigned(int n) { return n > 0 ? uInt(n) : 0; }

}  // namespace

const char* CompressResultText(int result) {
  switch (result) {
    case kCompressOk:
      return "OK";
    case kCompressError:
      return "compression error";
    case kCompressBadArgument:
      return "bad argument or out of memory";
    case kCompressBufferFull:
      return "output longer than expected";
    case kCompressDataError:
      return "not a readable blob or damaged data";
    case kCompressNeedDictionary:
      return "dictionary needed";
    default:
      return "unknown result";
  }
}

// Returns zlib's codes, not ours; callers pass them through FromZlib. On entry *outputSize is the
// room in output, and once deflate has run it is the number of bytes written.
int CCompressedBuffer::DeflateWithDictionary(char* output, int* outputSize, const char* input,
                                             int inputLength, int level, int dictionaryLength,
                                             const char* dictionary) {
  if (output == nullptr || outputSize == nullptr || *outputSize < 0 || inputLength < 0) return Z_STREAM_ERROR;
  z_stream stream{};
  int z = deflateInit(&stream, level);
  if (z != Z_OK) return z;
  if (dictionary != nullptr && dictionaryLength > 0) {
    // zlib takes the dictionary only before the first deflate call on such a stream.
    z = deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary), Unsigned(dictionaryLength));
    if (z != Z_OK) {
      deflateEnd(&stream);
      return z;
    }
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
  stream.avail_in = Unsigned(inputLength);
  stream.next_out = reinterpret_cast<Bytef*>(output);
  stream.avail_out = Unsigned(*outputSize);
  z = deflate(&stream, Z_FINISH);
  *outputSize = int(stream.total_out);
  deflateEnd(&stream);
  if (z == Z_STREAM_END) return Z_OK;
  // With Z_FINISH, Z_OK means that the output ran out before the stream ended, so it must not pass
  // for success.
  return z == Z_OK ? Z_BUF_ERROR : z;
}

// The counterpart of DeflateWithDictionary, with the same use of *outputSize and the same kind of
// result.
int CCompressedBuffer::InflateWithDictionary(char* output, int* outputSize, const char* input,
                                             int inputLength, int dictionaryLength, const char* dictionary) {
  if (output == nullptr || outputSize == nullptr || *outputSize < 0 || inputLength < 0) return Z_STREAM_ERROR;
  z_stream stream{};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
  stream.avail_in = Unsigned(inputLength);
  int z = inflateInit(&stream);
  if (z != Z_OK) return z;
  stream.next_out = reinterpret_cast<Bytef*>(output);
  stream.avail_out = Unsigned(*outputSize);
  z = inflate(&stream, Z_FINISH);
  // A stream packed with a dictionary stops here before giving any output. Once the dictionary is
  // set, a second call carries on from the same place. Without one, Z_NEED_DICT goes back to the
  // caller.
  if (z == Z_NEED_DICT && dictionary != nullptr && dictionaryLength > 0) {
    z = inflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary), Unsigned(dictionaryLength));
    if (z == Z_OK) z = inflate(&stream, Z_FINISH);
  }
  *outputSize = int(stream.total_out);
  inflateEnd(&stream);
  if (z == Z_STREAM_END) return Z_OK;
  return z == Z_OK ? Z_BUF_ERROR : z;
}

// Replaces the plain text with the blob. Empty text is refused, and the type must fit the header's
// single byte.
int CCompressedBuffer::Compress(int type, int level, int dictionaryLength, const char* dictionary) {
  if (length <= 0 || data == nullptr || type < 1 || type > 255) return kCompressBadArgument;
  // Type 3 overrides the caller's level and dictionary. Decompress picks the same preset, so both
  // sides agree without storing it.
  if (type == 3) {
    level = kPresetLevel;
    dictionary = PresetDictionary();
    dictionaryLength = PresetDictionaryLength();
  } else if (type == 1 || type == 2 || (type == 6 && level == -1)) {
    // Types 1 and 2 ignore the caller's level; type 6 keeps it unless it is -1.
    level = Z_DEFAULT_COMPRESSION;
  }
  int headerLength = type == 1 ? kType1HeaderLength : kTypedHeaderLength;
  // 1.201 times the text and 256 bytes more always hold zlib's worst case
  int64_t room = 256 + (int64_t(length) * 1201) / 1000;
  // Guards the int casts below. A text of 1000 bytes gets 256 + 1201 = 1457 bytes of room, plus
  // the header and a final NUL.
  if (room + headerLength >= INT_MAX) return kCompressBadArgument;
  Block block(static_cast<char*>(std::malloc(size_t(room + headerLength + 1))));
  if (block == nullptr) return kCompressBadArgument;

  int packed = int(room);
  // The stream is written behind a gap left for the header, so nothing has to be moved afterwards.
  int z = DeflateWithDictionary(block.get() + headerLength, &packed, data, length, level, dictionaryLength,
                                dictionary);
  if (z != Z_OK) return FromZlib(z);

  char header[kTypedHeaderLength + 1];
  if (type == 1) {
    std::snprintf(header, sizeof(header), "%s%10ld", kType1Magic, long(length));
  } else {
    std::memcpy(header, kTypedMagic, kMagicLength);
    header[kMagicLength] = char(type);
    std::snprintf(header + kMagicLength + 1, sizeof(header) - kMagicLength - 1, "%10ld", long(length));
  }
  // Decompress checks for this NUL as the end of the header.
  header[headerLength - 1] = '\0';
  std::memcpy(block.get(), header, size_t(headerLength));
  int total = headerLength + packed;
  block.get()[total] = '\0';
  // Ownership leaves the block here; otherwise its destructor would free memory that the object
  // now uses.
  char* raw = block.release();
  AttachBuffer(int(room) + headerLength + 1, total, &raw);
  return kCompressOk;
}

// Replaces the blob with its plain text. The caller's dictionary matters for types 1 and 6 only.
int CCompressedBuffer::Decompress(int dictionaryLength, const char* dictionary) {
  int type = BlobType();
  if (type == 0) return kCompressDataError;
  int headerLength = type == 1 ? kType1HeaderLength : kTypedHeaderLength;
  // The length test must come first, as it keeps the read of the header's last byte inside the
  // data.
  if (length < headerLength || data[headerLength - 1] != '\0') return kCompressDataError;
  if (type == 3) {
    dictionary = PresetDictionary();
    dictionaryLength = PresetDictionaryLength();
  } else if (type != 1 && type != 6) {
    return kCompressDataError;
  }

  // The header is outside input: believe its length only as far as the data
  // behind it could fill it, before allocating anything.
  int64_t stored = ReadLengthField(data + headerLength - 1 - kLengthField);
  int packedLength = length - headerLength;
  // An unreadable field arrives as -1 and fails the first test. Zero fails as well, in keeping
  // with Compress, which takes no empty text. The product is formed in 64 bits so that it cannot
  // overflow an int.
  if (stored <= 0 || stored > kMaxPlainLength || stored > int64_t(packedLength) * kMaxInflateRatio) {
    return kCompressDataError;
  }

  // The slack gives a stream that is slightly too long somewhere to go, so that it shows up as
  // plain > stored.
  int size = int(stored) + kDecompressSlack;
  Block block(static_cast<char*>(std::malloc(size_t(size))));
  if (block == nullptr) return kCompressBadArgument;
  int plain = size - 1;  // one byte stays free for the NUL
  int z = InflateWithDictionary(block.get(), &plain, data + headerLength, packedLength, dictionaryLength,
                                dictionary);
  if (z != Z_OK) return FromZlib(z);
  // The data must give exactly what the header promised.
  if (plain > stored) return kCompressBufferFull;
  if (plain < stored) return kCompressDataError;
  block.get()[plain] = '\0';
  char* raw = block.release();
  AttachBuffer(size, plain, &raw);
  return kCompressOk;
}

// Returns 0 for anything that is not a blob, and also for a typed mark with no type byte behind
// it.
int CCompressedBuffer::BlobType() const {
  if (data == nullptr || length < kMagicLength) return 0;
  if (std::memcmp(data, kType1Magic, kMagicLength) == 0) return 1;
  if (std::memcmp(data, kTypedMagic, kMagicLength) == 0) {
    // Read as unsigned, so that types from 128 to 255 do not come out negative.
    return length > kMagicLength ? static_cast<unsigned char>(data[kMagicLength]) : 0;
  }
  return 0;
}

// Looks at the mark alone: eight bytes of the typed mark pass here, although BlobType gives 0 for
// them.
bool CCompressedBuffer::IsCompressed() const {
  return data != nullptr && length >= kMagicLength &&
         (std::memcmp(data, kType1Magic, kMagicLength) == 0 ||
          std::memcmp(data, kTypedMagic, kMagicLength) == 0);
}

// Replaces a gzip file image with its plain text, up to kMaxGunzipLength bytes.
int CCompressedBuffer::GunzipInPlace() {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  int n = length;
  // 18 bytes are the fixed 10-byte header plus the 8-byte trailer, so the fixed fields can be read
  // without further tests.
  if (bytes == nullptr || n < 18 || bytes[0] != 0x1F || bytes[1] != 0x8B || bytes[2] != Z_DEFLATED) {
    return kCompressDataError;
  }
  unsigned char flags = bytes[3];
  if ((flags & kGzipReserved) != 0) return kCompressDataError;
  int position = 10;
  if ((flags & kGzipExtra) != 0) {
    if (position + 2 > n) return kCompressDataError;
    // The field starts with its own length, low byte first: bytes 5 and 0 skip 2 + 5 = 7. The
    // position may now lie beyond the data; the loops below then read nothing, and the check after
    // them refuses it.
    position += 2 + (bytes[position] | (bytes[position + 1] << 8));
  }
  // The file name comes before the comment in the header, so the order of this list matters.
  for (unsigned char text : {kGzipName, kGzipComment}) {
    if ((flags & text) == 0) continue;
    while (position < n && bytes[position] != 0) ++position;
    ++position;  // the zero byte
  }
  if ((flags & kGzipHeaderCrc) != 0) position += 2;
  // Covers all the skipping above and leaves at least the trailer's eight bytes.
  if (position + 8 > n) return kCompressDataError;

  z_stream stream{};
  // Negative window bits make zlib expect a bare deflate stream, as the gzip header has been
  // parsed here and the trailer is checked below.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return kCompressBadArgument;
  // The full limit is allocated at once, as the plain size is known only from the trailer; the
  // extra byte is for the NUL.
  Block block(static_cast<char*>(std::malloc(size_t(kMaxGunzipLength) + 1)));
  if (block == nullptr) {
    inflateEnd(&stream);
    return kCompressBadArgument;
  }
  stream.next_in = const_cast<Bytef*>(bytes + position);
  stream.avail_in = uInt(n - position);
  stream.next_out = reinterpret_cast<Bytef*>(block.get());
  stream.avail_out = uInt(kMaxGunzipLength);
  int z = inflate(&stream, Z_FINISH);
  int plain = int(stream.total_out);
  // Tells where the deflate data ended, and so where the trailer starts.
  int consumed = int(stream.total_in);
  inflateEnd(&stream);
  // A full output means that the text is over the limit. The same code with room left means that
  // the input was cut short, which counts as damaged data.
  if (z == Z_BUF_ERROR && stream.avail_out == 0) return kCompressBufferFull;
  if (z != Z_STREAM_END) return kCompressDataError;

  // the trailer: CRC-32 and length of the plain text, little-endian
  const unsigned char* trailer = bytes + position + consumed;
  // The stream may have used up bytes that the trailer needs, so the room is checked again before
  // the eight bytes are read.
  if (position + consumed + 8 > n) return kCompressDataError;
  uint32_t crc = uint32_t(trailer[0]) | uint32_t(trailer[1]) << 8 | uint32_t(trailer[2]) << 16 |
                 uint32_t(trailer[3]) << 24;
  uint32_t size = uint32_t(trailer[4]) | uint32_t(trailer[5]) << 8 | uint32_t(trailer[6]) << 16 |
                  uint32_t(trailer[7]) << 24;
  uLong actual = crc32(0L, reinterpret_cast<const Bytef*>(block.get()), uInt(plain));
  // Both must match: the checksum over the text, and its length.
  if (crc != uint32_t(actual) || size != uint32_t(plain)) return kCompressDataError;

  block.get()[plain] = '\0';
  char* raw = block.release();
  // The old data holds both the input and the trailer, so it may be replaced only now.
  AttachBuffer(kMaxGunzipLength + 1, plain, &raw);
  return kCompressOk;
}

}  // namespace vireloft
