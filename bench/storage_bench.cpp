// Compressed buffers against zlib's own one-call functions on the same text
// (bytes/s of plain text), and the size of type-3 blobs of short mail
// against type 1 (counter "bytes": blob size).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "shared/base/storage/compressed_buffer.h"

namespace {

using vireloft::CCompressedBuffer;

// The samples lie beside this file's folder.
std::string Sample(const char* name) {
  // The source path is cut at its last "/bench/": /src/bench/storage_bench.cpp gives the root
  // /src. This needs the compiler to be given a path that has that folder in it.
  std::string here = __FILE__;
  std::string root = here.substr(0, here.rfind("/bench/"));
  std::ifstream in(root + "/tests/fixtures/storage/mail_samples/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// About 1 MB of mail: the samples one after another.
std::string MailText() {
  std::string all;
  for (const char* name : {"01-plain.eml", "02-html.eml", "03-multipart.eml", "04-attachment.eml",
                           "05-newsletter.eml", "06-reply.eml"}) {
    all += Sample(name);
  }
  std::string out;
  while (out.size() < (1u << 20)) out += all;
  return out;
}

void BM_CompressType1(benchmark::State& state) {
  std::string text = MailText();
  for (auto _ : state) {
    // Compress works in place, so a used buffer holds packed data and each pass needs a new one.
    // The copy of the text is therefore timed too.
    CCompressedBuffer buffer(int(text.size()), text.data());
    benchmark::DoNotOptimize(buffer.Compress(1, 0, 0, nullptr));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_CompressType1);

void BM_ZlibCompress(benchmark::State& state) {
  std::string text = MailText();
  // compressBound gives the worst-case packed size, so compress2 cannot run out of room. The
  // output string is allocated once and reused.
  std::string out(compressBound(uLong(text.size())), '\0');
  for (auto _ : state) {
    std::string copy = text;  // as the buffer above copies its text in
    // compress2 reads the capacity from size and writes the packed length back, so it has to be
    // set again before each call.
    uLongf size = uLongf(out.size());
    benchmark::DoNotOptimize(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                                       reinterpret_cast<const Bytef*>(copy.data()), uLong(copy.size()),
                                       Z_DEFAULT_COMPRESSION));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ZlibCompress);

void BM_DecompressType1(benchmark::State& state) {
  std::string text = MailText();
  // The blob is made once, before the timing, and then serves as input for each pass.
  CCompressedBuffer blob(int(text.size()), text.data());
  blob.Compress(1, 0, 0, nullptr);
  // Packed data may contain zero bytes, so it is copied by length and not as a C string.
  std::string packed(blob.data, size_t(blob.length));
  for (auto _ : state) {
    CCompressedBuffer buffer(int(packed.size()), packed.data());
    benchmark::DoNotOptimize(buffer.Decompress(0, nullptr));
  }
  // Plain bytes are counted, not packed ones, which puts this rate in the same unit as the
  // compression runs.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DecompressType1);

void BM_ZlibUncompress(benchmark::State& state) {
  std::string text = MailText();
  std::string packed(compressBound(uLong(text.size())), '\0');
  uLongf packedSize = uLongf(packed.size());
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(text.data()),
            uLong(text.size()), Z_DEFAULT_COMPRESSION);
  // Cuts off the unused tail of the worst-case buffer, so the copy in the loop moves only real
  // packed bytes.
  packed.resize(packedSize);
  for (auto _ : state) {
    std::string copy = packed;
    // Allocated inside the loop, so the cost of an output buffer is part of the pass. uncompress
    // needs room for the whole plain text; 256 bytes are spare.
    std::string out(text.size() + 256, '\0');
    uLongf size = uLongf(out.size());
    benchmark::DoNotOptimize(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                                        reinterpret_cast<const Bytef*>(copy.data()), uLong(copy.size())));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ZlibUncompress);

// Blob sizes of one short mail's header block.
void BM_ShortMailBlob(benchmark::State& state) {
  std::string mail = Sample("06-reply.eml");
  // Keeps the blank line that ends the headers: in "A: b\n\nHi" the match is at 4, so 6 characters
  // stay. The search expects bare LF line ends.
  std::string text = mail.substr(0, mail.find("\n\n") + 2);
  int size = 0;
  for (auto _ : state) {
    CCompressedBuffer buffer(int(text.size()), text.data());
    // The argument is the compression type, 1 or 3 as registered below.
    buffer.Compress(int(state.range(0)), 0, 0, nullptr);
    size = buffer.length;
  }
  // The input is the same on each pass, so the last size stands for them all. The plain size next
  // to it lets the two types be read as ratios.
  state.counters["bytes"] = size;
  state.counters["plain"] = double(text.size());
}
BENCHMARK(BM_ShortMailBlob)->Arg(1)->Arg(3);

}  // namespace
