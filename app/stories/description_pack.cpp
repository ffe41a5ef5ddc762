#include "app/stories/description_pack.h"

#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

namespace vireloft {

namespace {

// The first byte of a pack: both texts, or the raw text equal to the
// description (stored once). Neither is an escape byte.
constexpr unsigned char kMarkBoth = 0x02;
constexpr unsigned char kMarkSame = 0x03;
constexpr unsigned char kEscape = 0x01;
// Deflate's fastest level: the slower ones gain a few percent on
// descriptions and cost each parse twice the time.
constexpr int kPackLevel = Z_BEST_SPEED;
// A pack's texts are stories' texts: each below 2 GB.
constexpr size_t kMaxPackedText = size_t(INT_MAX) - 64;
// Bytes of unescaped pack a thread keeps between reads.
constexpr size_t kKeptScratch = 64 * 1024;

// One deflate and one inflate stream a thread, reset for each pack: making
// one allocates and clears about 300 KB.
class CDeflater {
 public:
  CDeflater() {
    if (deflateInit2(&stream_, kPackLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~CDeflater() { deflateEnd(&stream_); }
  CDeflater(const CDeflater&) = delete;
  CDeflater& operator=(const CDeflater&) = delete;
  z_stream* Reset() {
    deflateReset(&stream_);
    return &stream_;
  }

 private:
  z_stream stream_{};
};

class CInflater {
 public:
  CInflater() {
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~CInflater() { inflateEnd(&stream_); }
  CInflater(const CInflater&) = delete;
  CInflater& operator=(const CInflater&) = delete;
  z_stream* Reset() {
    inflateReset(&stream_);
    return &stream_;
  }

 private:
  z_stream stream_{};
};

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
  const unsigned char* at() const { return at_; }
  const unsigned char* end() const { return end_; }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
};

struct PackHeader {
  bool same = false;
  size_t descriptionLength = 0;
  size_t rawLength = 0;
};

bool ReadHeader(CPackReader& reader, PackHeader& header) {
  unsigned char mark = 0;
  if (!reader.Next(mark) || (mark != kMarkBoth && mark != kMarkSame)) return false;
  header.same = mark == kMarkSame;
  if (!reader.Length(header.descriptionLength)) return false;
  header.rawLength = header.descriptionLength;
  return header.same || reader.Length(header.rawLength);
}

}  // namespace

bool PackDescriptions(const char* description, size_t descriptionLength, const char* raw, size_t rawLength,
                      size_t plainBytes, std::string& out) {
  const bool same = descriptionLength == rawLength &&
                    (descriptionLength == 0 || std::memcmp(description, raw, descriptionLength) == 0);
  const size_t plainLength = same ? descriptionLength : descriptionLength + rawLength;
  if (plainLength < kPackMinBytes || descriptionLength > kMaxPackedText || rawLength > kMaxPackedText ||
      plainLength > kMaxPackedText)
    return false;
  // The pack may take up to 7/8 of the plain bytes: a bound that also holds
  // the deflate output before escaping.
  const size_t limit = plainBytes - plainBytes / 8;
  std::string packed;
  packed.push_back(char(same ? kMarkSame : kMarkBoth));
  AppendLength(packed, descriptionLength);
  if (!same) AppendLength(packed, rawLength);
  const size_t headerLength = packed.size();
  if (headerLength >= limit) return false;
  packed.resize(limit);
  thread_local CDeflater deflater;
  z_stream* stream = deflater.Reset();
  stream->next_out = reinterpret_cast<Bytef*>(packed.data() + headerLength);
  stream->avail_out = uInt(limit - headerLength);
  // The description, then the raw text with the finish (deflate takes no
  // empty input but the finish's).
  if (!same && descriptionLength > 0) {
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(description));
    stream->avail_in = uInt(descriptionLength);
    if (deflate(stream, Z_NO_FLUSH) != Z_OK || stream->avail_in != 0) return false;  // out of room
  }
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(same ? description : raw));
  stream->avail_in = uInt(same ? descriptionLength : rawLength);
  if (deflate(stream, Z_FINISH) != Z_STREAM_END) return false;  // out of room
  packed.resize(limit - stream->avail_out);
  out.clear();
  out.reserve(packed.size() + packed.size() / 64 + 1);
  for (const char c : packed) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= kEscape) {
      out.push_back(char(kEscape));
      out.push_back(char(byte == 0 ? 0x02 : 0x03));
    } else {
      out.push_back(c);
    }
  }
  return out.size() < limit;
}

size_t PackedTextLength(const char* pack, bool raw) {
  CPackReader reader(pack, std::strlen(pack));
  PackHeader header;
  if (!ReadHeader(reader, header)) return 0;
  return raw ? header.rawLength : header.descriptionLength;
}

bool UnpackDescription(const char* pack, size_t packLength, bool raw, CStrBuf& out) {
  out.Empty();
  CPackReader reader(pack, packLength);
  PackHeader header;
  if (!ReadHeader(reader, header)) return false;
  // The deflate data without its escapes.
  thread_local std::string data;
  data.clear();
  for (unsigned char byte = 0; reader.Next(byte);) data.push_back(char(byte));
  const bool second = raw && !header.same;
  const size_t wanted = header.descriptionLength + (second ? header.rawLength : 0);
  if (wanted > kMaxPackedText) return false;
  out.Reserve(int(wanted), false);
  if (out.data == nullptr || size_t(out.capacity) <= wanted) throw std::bad_alloc();
  thread_local CInflater inflater;
  z_stream* stream = inflater.Reset();
  stream->next_in = reinterpret_cast<Bytef*>(data.data());
  stream->avail_in = uInt(data.size());
  stream->next_out = reinterpret_cast<Bytef*>(out.data);
  stream->avail_out = uInt(wanted);
  // Only the bytes asked for: the description is read without the raw
  // text after it.
  while (stream->avail_out > 0) {
    const int result = inflate(stream, Z_SYNC_FLUSH);
    if (result == Z_STREAM_END) break;
    if (result != Z_OK) break;
  }
  // A long text's bytes are not kept for the next read.
  if (data.capacity() > kKeptScratch) std::string().swap(data);
  if (stream->avail_out != 0) {
    out.Empty();
    return false;
  }
  size_t length = wanted;
  if (second) {
    std::memmove(out.data, out.data + header.descriptionLength, header.rawLength);
    length = header.rawLength;
  }
  out.data[length] = '\0';
  out.length = int(length);
  return true;
}

}  // namespace vireloft
