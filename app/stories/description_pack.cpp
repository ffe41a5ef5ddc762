#include "app/stories/description_pack.h"

#include <zstd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

namespace vireloft {

namespace {

// The first byte of a pack: both texts, the raw text equal to the
// description (stored once), or the raw text alone with the description
// its cleaned form. None is an escape byte.
constexpr unsigned char kMarkBoth = 0x02;
constexpr unsigned char kMarkSame = 0x03;
constexpr unsigned char kMarkCleaned = 0x04;
constexpr unsigned char kEscape = 0x01;
// zstd's level 1: on descriptions it packs as small as deflate's best and
// three times as fast as deflate's fastest, and each parse packs them all.
constexpr int kPackLevel = 1;
// A pack's texts are stories' texts: each below 2 GB.
constexpr size_t kMaxPackedText = size_t(INT_MAX) - 64;
// Bytes of unescaped pack a thread keeps between packs and reads.
constexpr size_t kKeptScratch = 64 * 1024;

// One compression and one decompression context a thread, used again for
// each pack: making one allocates its tables.
class CPackContexts {
 public:
  CPackContexts() : compress_(ZSTD_createCCtx()), decompress_(ZSTD_createDCtx()) {
    if (compress_ == nullptr || decompress_ == nullptr) {
      Free();
      throw std::bad_alloc();
    }
    // The pack holds the lengths: no size or checksum in the frame.
    ZSTD_CCtx_setParameter(compress_, ZSTD_c_compressionLevel, kPackLevel);
    ZSTD_CCtx_setParameter(compress_, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(compress_, ZSTD_c_checksumFlag, 0);
  }
  ~CPackContexts() { Free(); }
  CPackContexts(const CPackContexts&) = delete;
  CPackContexts& operator=(const CPackContexts&) = delete;

  ZSTD_CCtx* Compressor() { return compress_; }
  ZSTD_DCtx* Decompressor() { return decompress_; }

 private:
  void Free() {
    ZSTD_freeCCtx(compress_);
    ZSTD_freeDCtx(decompress_);
  }
  ZSTD_CCtx* compress_;
  ZSTD_DCtx* decompress_;
};

CPackContexts& Contexts() {
  thread_local CPackContexts contexts;
  return contexts;
}

// A thread's scratch bytes, given back when a long text made them large.
std::string& Scratch() {
  thread_local std::string scratch;
  return scratch;
}

void ReleaseLargeScratch(std::string& scratch) {
  if (scratch.capacity() > kKeptScratch) std::string().swap(scratch);
}

void AppendLength(std::string& out, size_t value) {
  do {
    const unsigned char low = value & 0x7F;
    value >>= 7;
    out.push_back(char(value != 0 ? (low | 0x80) : low));
  } while (value != 0);
}

// Reads a pack's bytes through its escapes.
class CPackReader {
 public:
  CPackReader(const char* pack, size_t length)
      : at_(reinterpret_cast<const unsigned char*>(pack)), end_(at_ + length) {}
  bool Next(unsigned char& byte) {
    if (at_ == end_) return false;
    byte = *at_++;
    if (byte != kEscape) return true;
    if (at_ == end_ || (*at_ != 0x02 && *at_ != 0x03)) return false;
    byte = *at_++ == 0x02 ? 0x00 : 0x01;
    return true;
  }
  // The rest of the pack, unescaped, into out; false at a bad escape.
  bool Unescape(std::string& out) {
    out.clear();
    while (at_ != end_) {
      const auto* escape = static_cast<const unsigned char*>(std::memchr(at_, kEscape, size_t(end_ - at_)));
      if (escape == nullptr) escape = end_;
      out.append(reinterpret_cast<const char*>(at_), size_t(escape - at_));
      at_ = escape;
      unsigned char byte = 0;
      if (at_ != end_ && !Next(byte)) return false;
      if (escape != end_) out.push_back(char(byte));
    }
    return true;
  }
  bool Length(size_t& value) {
    value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      unsigned char byte = 0;
      if (!Next(byte)) return false;
      value |= size_t(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value <= kMaxPackedText;
    }
    return false;
  }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
};

struct PackHeader {
  bool same = false;     // the frame holds the description, also the raw text
  bool cleaned = false;  // the frame holds the raw text; the description is made from it
  size_t descriptionLength = 0;
  size_t rawLength = 0;
};

bool ReadHeader(CPackReader& reader, PackHeader& header) {
  unsigned char mark = 0;
  if (!reader.Next(mark) || (mark != kMarkBoth && mark != kMarkSame && mark != kMarkCleaned)) return false;
  header.same = mark == kMarkSame;
  header.cleaned = mark == kMarkCleaned;
  if (!reader.Length(header.descriptionLength)) return false;
  header.rawLength = header.descriptionLength;
  return header.same || reader.Length(header.rawLength);
}

// Bytes of the frame's plain content.
size_t FrameLength(const PackHeader& header) {
  if (header.same) return header.descriptionLength;
  if (header.cleaned) return header.rawLength;
  return header.descriptionLength + header.rawLength;
}

}  // namespace

bool PackDescriptions(const char* description, size_t descriptionLength, const char* raw, size_t rawLength,
                      bool cleaned, size_t plainBytes, std::string& out) {
  const bool same = descriptionLength == rawLength &&
                    (descriptionLength == 0 || std::memcmp(description, raw, descriptionLength) == 0);
  cleaned = cleaned && !same;
  // Texts plain, as they would be kept (the limit for a pack).
  const size_t plainLength = same ? descriptionLength : descriptionLength + rawLength;
  if (plainLength < kPackMinBytes || descriptionLength > kMaxPackedText || rawLength > kMaxPackedText ||
      plainLength > kMaxPackedText)
    return false;
  // The pack may take up to 7/8 of the plain bytes.
  const size_t limit = plainBytes - plainBytes / 8;
  // The texts one after the other: the raw text compresses against the
  // description before it.
  std::string& packed = Scratch();
  packed.clear();
  packed.push_back(char(same ? kMarkSame : cleaned ? kMarkCleaned : kMarkBoth));
  AppendLength(packed, descriptionLength);
  if (!same) AppendLength(packed, rawLength);
  const size_t headerLength = packed.size();
  const size_t frameLength = same ? descriptionLength : cleaned ? rawLength : plainLength;
  const size_t bound = ZSTD_compressBound(frameLength);
  std::string plain;
  const char* source = same ? description : raw;
  if (!same && !cleaned) {
    plain.reserve(plainLength);
    if (descriptionLength > 0) plain.append(description, descriptionLength);
    plain.append(raw, rawLength);
    source = plain.data();
  }
  packed.resize(headerLength + bound);
  const size_t written =
      ZSTD_compress2(Contexts().Compressor(), packed.data() + headerLength, bound, source, frameLength);
  if (ZSTD_isError(written)) {
    ReleaseLargeScratch(packed);
    return false;
  }
  packed.resize(headerLength + written);
  bool smaller = packed.size() < limit;
  if (smaller) {
    // At most two bytes a byte; cut to what was written.
    out.resize(2 * packed.size());
    char* to = out.data();
    for (const char c : packed) {
      const unsigned char byte = static_cast<unsigned char>(c);
      if (byte <= kEscape) {
        *to++ = char(kEscape);
        *to++ = char(byte == 0 ? 0x02 : 0x03);
      } else {
        *to++ = c;
      }
    }
    out.resize(size_t(to - out.data()));
    smaller = out.size() < limit;
  }
  ReleaseLargeScratch(packed);
  return smaller;
}

size_t PackedTextLength(const char* pack, bool raw) {
  CPackReader reader(pack, std::strlen(pack));
  PackHeader header;
  if (!ReadHeader(reader, header)) return 0;
  return raw ? header.rawLength : header.descriptionLength;
}

bool UnpackDescription(const char* pack, size_t packLength, bool raw, DescriptionCleaner cleaner,
                       CStrBuf& out) {
  out.Empty();
  CPackReader reader(pack, packLength);
  PackHeader header;
  if (!ReadHeader(reader, header)) return false;
  // The compressed frame without its escapes.
  const size_t plainLength = FrameLength(header);
  if (plainLength > kMaxPackedText) return false;
  std::string& frame = Scratch();
  if (!reader.Unescape(frame)) {
    ReleaseLargeScratch(frame);
    return false;
  }
  out.Reserve(int(plainLength), false);
  if (out.data == nullptr || size_t(out.capacity) <= plainLength) throw std::bad_alloc();
  const size_t read =
      ZSTD_decompressDCtx(Contexts().Decompressor(), out.data, plainLength, frame.data(), frame.size());
  ReleaseLargeScratch(frame);
  if (ZSTD_isError(read) || read != plainLength) {
    out.Empty();
    return false;
  }
  out.data[plainLength] = '\0';
  out.length = int(plainLength);
  if (header.cleaned) {
    if (raw) return true;
    // The description, made from the raw text as when it was packed.
    const CStrBuf rawText(out);
    cleaner(rawText.length, rawText.c_str(), out);
    if (size_t(out.length) == header.descriptionLength) return true;
    out.Empty();
    return false;
  }
  size_t length = header.descriptionLength;
  if (raw && !header.same) {
    std::memmove(out.data, out.data + header.descriptionLength, header.rawLength);
    length = header.rawLength;
  }
  out.data[length] = '\0';
  out.length = int(length);
  return true;
}

}  // namespace vireloft
