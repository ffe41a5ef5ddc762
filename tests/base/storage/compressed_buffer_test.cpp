/*
 * Checks that CCompressedBuffer turns its content into a blob and back in place, and that a
 * refused call leaves the bytes as they were. Most tests load text, call Compress with a type, a
 * level and perhaps a dictionary, look at the header and then call Decompress on the same object.
 * Type 3 draws on the built-in preset dictionary, type 6 on one that the caller must supply again
 * for reading. Bad input is made by editing the raw bytes of a good blob. Gunzipping and the
 * static zlib helpers, which report zlib's own codes, come last.
 */
#include "shared/base/storage/compressed_buffer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>

namespace vireloft {
namespace {

// Copies by length, because a blob has a zero byte inside its header and a conversion from c_str()
// alone would end there.
std::string Bytes(const CStrBuf& s) { return std::string(s.c_str(), size_t(s.length)); }

CCompressedBuffer Buffer(const std::string& bytes) {
  return CCompressedBuffer(int(bytes.size()), bytes.data());
}

const std::string kMailHeader =
    "Return-Path: <anna@example.org>\r\n"
    "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
    "\tby mx.example.net (Postfix) with ESMTPS id 1A2B3C\r\n"
    "Message-ID: <20250303.4711@mail.example.org>\r\n"
    "Date: Mon, 3 Mar 2025 09:14:02 +0100\r\n"
    "From: Anna Berg <anna@example.org>\r\n"
    "To: Team <team@example.net>\r\n"
    "Subject: Re: Meeting notes for the weekly update\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\n";

// The fixed seed yields the same bytes on each run, so a failure can be repeated. char() keeps the
// low 8 bits of each number.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = char(rng());
  return out;
}

TEST(CompressedBufferTest, Type1BlobOfAbc) {
  CCompressedBuffer buffer("abc");
  ASSERT_EQ(buffer.Compress(1, 5, 0, nullptr), kCompressOk);
  std::string blob = Bytes(buffer);
  ASSERT_GT(blob.size(), 19u);
  // The header of type 1 is 19 bytes: 8 of magic, the original length right-aligned in 10
  // characters (nine blanks and "3"), and a zero. The explicit 19 keeps that zero in the expected
  // string.
  EXPECT_EQ(blob.substr(0, 19), std::string("191605D2         3\0", 19));
  EXPECT_EQ(static_cast<unsigned char>(blob[19]), 0x78);  // a zlib stream follows
  EXPECT_TRUE(buffer.IsCompressed());
  EXPECT_EQ(buffer.BlobType(), 1);
  ASSERT_EQ(buffer.Decompress(0, nullptr), kCompressOk);
  EXPECT_EQ(Bytes(buffer), "abc");
  EXPECT_EQ(buffer.data[buffer.length], '\0');
  EXPECT_EQ(buffer.capacity, 3 + CCompressedBuffer::kDecompressSlack);
}

TEST(CompressedBufferTest, TypedHeaderCarriesTheTypeByte) {
  CCompressedBuffer buffer("hello, hello, hello");
  ASSERT_EQ(buffer.Compress(200, 9, 0, nullptr), kCompressOk);
  std::string blob = Bytes(buffer);
  // Other types have a second magic and one more byte: 8 of magic, the type (0xc8 is 200), 10 for
  // the length 19, and the zero, 20 in all.
  EXPECT_EQ(blob.substr(0, 20), std::string("59662D2T\xc8        19\0", 20));
  // The type byte must be read as unsigned; as a signed char 0xc8 would come out as -56.
  EXPECT_EQ(buffer.BlobType(), 200);
  // a type the reader does not know stays as it is
  EXPECT_EQ(buffer.Decompress(0, nullptr), kCompressDataError);
  EXPECT_EQ(Bytes(buffer), blob);
}

struct RoundTrip {
  int type;
  int level;
  std::string text;
};

TEST(CompressedBufferTest, RoundTripsEveryReadableType) {
  // Handed to every case, also to the types that do not depend on it, so passing a dictionary must
  // never disturb a round trip.
  const std::string dictionary = "Content-Type: text/plain; charset=utf-8 Subject: From: To: ";
  const RoundTrip cases[] = {
      {1, 5, "x"},
      {1, 0, std::string("binary\0with\0zeros\xff", 18)},
      {1, -1, std::string(100000, 'a')},
      {1, 9, RandomBytes(65536, 1)},  // does not compress at all
      {3, 1, kMailHeader},
      {3, 0, RandomBytes(3000, 2)},
      {6, -1, kMailHeader},
      {6, 1, kMailHeader + kMailHeader},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << ", " << c.text.size() << " bytes");
    CCompressedBuffer buffer = Buffer(c.text);
    ASSERT_EQ(buffer.Compress(c.type, c.level, int(dictionary.size()), dictionary.data()), kCompressOk);
    EXPECT_EQ(buffer.BlobType(), c.type);
    ASSERT_EQ(buffer.Decompress(int(dictionary.size()), dictionary.data()), kCompressOk);
    EXPECT_EQ(Bytes(buffer), c.text);
  }
}

TEST(CompressedBufferTest, PresetDictionaryMakesMailHeadersSmaller) {
  ASSERT_GT(PresetDictionaryLength(), 0);
  CCompressedBuffer plain = Buffer(kMailHeader);
  CCompressedBuffer preset = Buffer(kMailHeader);
  // Level 0 has to compress here. As zlib's own level 0 it would only store the text, and no
  // dictionary could then make the second blob smaller.
  ASSERT_EQ(plain.Compress(1, 0, 0, nullptr), kCompressOk);
  ASSERT_EQ(preset.Compress(3, 0, 0, nullptr), kCompressOk);
  EXPECT_LT(preset.length, plain.length * 9 / 10);
}

TEST(CompressedBufferTest, DictionaryBlobsNeedTheIdenticalDictionary) {
  const std::string made = "Content-Type: text/plain; charset=utf-8";
  // Same length as the other one and different only in the last character, so neither a length
  // check nor a look at the beginning could tell them apart.
  const std::string other = "Content-Type: text/plain; charset=utf-9";
  CCompressedBuffer buffer = Buffer(kMailHeader);
  ASSERT_EQ(buffer.Compress(6, 9, int(made.size()), made.data()), kCompressOk);
  std::string blob = Bytes(buffer);
  // zlib tells dictionaries apart by their Adler-32
  EXPECT_EQ(buffer.Decompress(int(other.size()), other.data()), kCompressDataError);
  EXPECT_EQ(buffer.Decompress(0, nullptr), kCompressNeedDictionary);
  // Both refusals left the blob whole, which is why the same object can still be unpacked with the
  // right dictionary below.
  EXPECT_EQ(Bytes(buffer), blob);
  EXPECT_EQ(buffer.Decompress(int(made.size()), made.data()), kCompressOk);
}

TEST(CompressedBufferTest, RefusalsLeaveTheStringAsItWas) {
  CCompressedBuffer empty;
  EXPECT_EQ(empty.Compress(1, 0, 0, nullptr), kCompressBadArgument);
  EXPECT_FALSE(empty.IsCompressed());
  EXPECT_EQ(empty.BlobType(), 0);
  EXPECT_EQ(empty.Decompress(0, nullptr), kCompressDataError);

  CCompressedBuffer plain("just some text, not a blob");
  EXPECT_EQ(plain.Decompress(0, nullptr), kCompressDataError);
  EXPECT_STREQ(plain.c_str(), "just some text, not a blob");
  EXPECT_EQ(plain.BlobType(), 0);
  // The type must fit the single header byte, so 256 and -1 are out, and 0 is what BlobType
  // returns for something that is no blob.
  for (int type : {0, 256, -1}) {
    EXPECT_EQ(plain.Compress(type, 0, 0, nullptr), kCompressBadArgument) << type;
  }
  EXPECT_EQ(plain.Compress(7, 12, 0, nullptr), kCompressError);  // zlib refuses the level
  EXPECT_STREQ(plain.c_str(), "just some text, not a blob");

  // Writing accepts types that reading does not: the blob is made and its type recognised, yet
  // Decompress refuses it.
  CCompressedBuffer type2("a blob of type two");
  ASSERT_EQ(type2.Compress(2, 0, 0, nullptr), kCompressOk);
  EXPECT_EQ(type2.BlobType(), 2);
  EXPECT_EQ(type2.Decompress(0, nullptr), kCompressDataError);

  // IsCompressed is content with the 8 magic bytes, while BlobType also needs the type byte behind
  // them and gives 0 without it.
  CCompressedBuffer magicOnly("59662D2T");
  EXPECT_TRUE(magicOnly.IsCompressed());
  EXPECT_EQ(magicOnly.BlobType(), 0);
  EXPECT_EQ(magicOnly.Decompress(0, nullptr), kCompressDataError);
}

// A type-1 blob of text whose length field says something else.
std::string BlobWithLength(const std::string& text, const std::string& field) {
  CCompressedBuffer buffer = Buffer(text);
  // EXPECT, not ASSERT, because the fatal form returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_EQ(buffer.Compress(1, 9, 0, nullptr), kCompressOk);
  std::string blob = Bytes(buffer);
  // Overwrites the 10 characters after the 8 magic bytes. A field of any other width would shift
  // the closing zero and the zlib stream behind it.
  blob.replace(8, 10, field);
  return blob;
}

TEST(CompressedBufferTest, LyingLengthHeadersAreRefused) {
  const std::string text(5000, 'q');  // compresses about 200:1
  // The stream still yields 5000 bytes in each case and only the claim changes. A claim that is
  // too small fails as a full buffer, one that is too large as bad data. Digits must be decimal
  // and right-aligned: "0x00001388" is 5000 in hex and is still refused.
  struct Case {
    const char* field;
    int expected;
  } cases[] = {
      {"9999999999", kCompressDataError},  // above the cap: nothing is allocated
      {" 900000000", kCompressDataError},  // below the cap, beyond what the data can give
      {"      5001", kCompressDataError},  // one byte more than the data holds
      {"      4999", kCompressBufferFull}, {"      4000", kCompressBufferFull},
      {"         0", kCompressDataError},  {"          ", kCompressDataError},
      {"     -5000", kCompressDataError},  {"  5000    ", kCompressDataError},
      {"0x00001388", kCompressDataError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::string blob = BlobWithLength(text, c.field);
    CCompressedBuffer buffer = Buffer(blob);
    EXPECT_EQ(buffer.Decompress(0, nullptr), c.expected);
    EXPECT_EQ(Bytes(buffer), blob);
  }
  // The counter-check: the same editing with the true length unpacks, so the refusals above come
  // from the number and not from the helper.
  CCompressedBuffer honest = Buffer(BlobWithLength(text, "      5000"));
  EXPECT_EQ(honest.Decompress(0, nullptr), kCompressOk);
}

TEST(CompressedBufferTest, DamagedDataIsRefused) {
  CCompressedBuffer buffer = Buffer(kMailHeader);
  ASSERT_EQ(buffer.Compress(1, 9, 0, nullptr), kCompressOk);
  std::string blob = Bytes(buffer);
  // Takes off the 4 checksum bytes and the last 6 bytes before them.
  std::string cut = blob.substr(0, blob.size() - 10);
  CCompressedBuffer truncated = Buffer(cut);
  EXPECT_EQ(truncated.Decompress(0, nullptr), kCompressBufferFull);  // zlib ran out of input
  EXPECT_EQ(Bytes(truncated), cut);

  std::string flipped = blob;
  flipped[flipped.size() - 2] ^= 0x55;  // the Adler-32 no longer matches
  CCompressedBuffer damaged = Buffer(flipped);
  EXPECT_EQ(damaged.Decompress(0, nullptr), kCompressDataError);

  std::string noZero = blob;
  // Offset 18 is the zero that ends the header. The stream behind it is intact, so only the header
  // check can refuse this.
  noZero[18] = ' ';
  CCompressedBuffer badHeader = Buffer(noZero);
  EXPECT_EQ(badHeader.Decompress(0, nullptr), kCompressDataError);
}

// A gzip member made by zlib itself, with the file name flag when name is given.
std::string Gzip(const std::string& text, const char* name) {
  // Window bits 31 are 15 for a 32 KB window plus 16 for the gzip wrapper. The zeroed stream makes
  // zlib use its own allocator.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
  header.hcrc = 1;
  if (name != nullptr) deflateSetHeader(&stream, &header);
  // Asked for after the header is set, so that the bound can count it. The single Z_FINISH call
  // needs room for everything, or it would not return Z_STREAM_END.
  std::string out(deflateBound(&stream, uLong(text.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = uInt(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(CompressedBufferTest, GunzipInPlace) {
  // The name makes the gzip header longer, so the reader has to find where the data starts. The
  // cast lets both list elements have one type.
  for (const char* name : {static_cast<const char*>(nullptr), "notes.txt"}) {
    CCompressedBuffer buffer = Buffer(Gzip(kMailHeader, name));
    ASSERT_EQ(buffer.GunzipInPlace(), kCompressOk);
    EXPECT_EQ(Bytes(buffer), kMailHeader);
  }
  std::string limit(CCompressedBuffer::kMaxGunzipLength, 'z');
  CCompressedBuffer full = Buffer(Gzip(limit, nullptr));
  EXPECT_EQ(full.GunzipInPlace(), kCompressOk);
  EXPECT_EQ(full.length, CCompressedBuffer::kMaxGunzipLength);

  std::string tooLong = Gzip(limit + "z", nullptr);
  CCompressedBuffer big = Buffer(tooLong);
  EXPECT_EQ(big.GunzipInPlace(), kCompressBufferFull);
  EXPECT_EQ(Bytes(big), tooLong);

  std::string badCrc = Gzip(kMailHeader, nullptr);
  // A gzip member ends with 4 bytes of CRC-32 and 4 of length, so this changes the first CRC byte
  // while the data still inflates.
  badCrc[badCrc.size() - 8] ^= 1;
  CCompressedBuffer damaged = Buffer(badCrc);
  EXPECT_EQ(damaged.GunzipInPlace(), kCompressDataError);
  EXPECT_EQ(Bytes(damaged), badCrc);

  // 14 bytes are exactly the header: 10 fixed, "n" with its zero, and 2 of header CRC. No
  // compressed data follows.
  for (std::string bad : {std::string("not gzip at all, not at all"), Gzip(kMailHeader, "n").substr(0, 14)}) {
    CCompressedBuffer buffer = Buffer(bad);
    EXPECT_EQ(buffer.GunzipInPlace(), kCompressDataError);
  }
}

TEST(CompressedBufferTest, OneCallHelpers) {
  const std::string text = kMailHeader + kMailHeader;
  std::string packed(16, '\0');
  // The size goes in as the room available and comes back as the bytes written, so it is set again
  // before each call.
  int size = int(packed.size());
  EXPECT_EQ(CCompressedBuffer::DeflateWithDictionary(packed.data(), &size, text.data(), int(text.size()), 9,
                                                     0, nullptr),
            Z_BUF_ERROR);

  const std::string dictionary = "Content-Type: Subject: From: ";
  packed.assign(4096, '\0');
  size = int(packed.size());
  ASSERT_EQ(CCompressedBuffer::DeflateWithDictionary(packed.data(), &size, text.data(), int(text.size()), 9,
                                                     int(dictionary.size()), dictionary.data()),
            Z_OK);
  std::string plain(text.size(), '\0');
  int plainSize = int(plain.size());
  EXPECT_EQ(
      CCompressedBuffer::InflateWithDictionary(plain.data(), &plainSize, packed.data(), size, 0, nullptr),
      Z_NEED_DICT);
  plainSize = int(plain.size());
  ASSERT_EQ(CCompressedBuffer::InflateWithDictionary(plain.data(), &plainSize, packed.data(), size,
                                                     int(dictionary.size()), dictionary.data()),
            Z_OK);
  EXPECT_EQ(plainSize, int(text.size()));
  EXPECT_EQ(plain, text);
}

}  // namespace
}  // namespace vireloft
