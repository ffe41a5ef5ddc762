// Throughput of the base64 and quoted-printable encoders (bytes/s of input).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "shared/base/text/encodings.h"
#include "shared/base/text/str_buf.h"

namespace {

using namespace vireloft;

constexpr int kSize = 1 << 20;

std::string RandomBytes() {
  // The fixed seed gives the same bytes in every run, so results can be compared between runs.
  std::mt19937 rng(1);
  std::string s(kSize, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// Mail-like text: mostly letters and blanks, some 8-bit bytes and line ends.
std::string MailText() {
  std::mt19937 rng(2);
  std::string s;
  while (int(s.size()) < kSize) {
    int r = int(rng() % 100);
    // Of 100 draws 0 to 14 give a blank, 15 and 16 a line end, 17 to 19 a byte from 0xC0 to 0xFF,
    // and the other 80 a letter. No zero byte can occur, which matters because the
    // quoted-printable encoder is given a C string without a length.
    s += r < 15 ? ' ' : r < 17 ? '\n' : r < 20 ? char(0xC0 + rng() % 64) : char('a' + rng() % 26);
  }
  s += '\n';
  return s;
}

void BM_Base64Encode(benchmark::State& state) {
  std::string in = RandomBytes();
  for (auto _ : state) {
    char* out = nullptr;
    benchmark::DoNotOptimize(Base64Encode(in.data(), int(in.size()), &out, true));
    // The encoder allocates the output and the caller frees it, so both costs are in the measured
    // time.
    std::free(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
  std::string raw = RandomBytes();
  char* encoded = nullptr;
  Base64Encode(raw.data(), int(raw.size()), &encoded, true);
  for (auto _ : state) {
    char* out = nullptr;
    benchmark::DoNotOptimize(Base64Decode(encoded, &out));
    std::free(out);
  }
  std::free(encoded);
  // Counts the decoded bytes, not the longer base64 text, so the rate lines up with the encoder's.
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_Base64Decode);

void BM_QuotedPrintableEncode(benchmark::State& state) {
  std::string in = MailText();
  for (auto _ : state) {
    char* out = nullptr;
    benchmark::DoNotOptimize(QuotedPrintableEncode(in.c_str(), &out, 80));
    std::free(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_QuotedPrintableEncode);

void BM_QuotedPrintableDecode(benchmark::State& state) {
  std::string in = MailText();
  char* encoded = nullptr;
  int n = QuotedPrintableEncode(in.c_str(), &encoded, 80);
  std::string copy(encoded, size_t(n));
  std::free(encoded);
  for (auto _ : state) {
    // The decoder gets a writable buffer and no separate output, so each pass needs a fresh copy
    // of the encoded text; making it is kept out of the timing.
    state.PauseTiming();
    std::string buf = copy;
    state.ResumeTiming();
    benchmark::DoNotOptimize(QuotedPrintableDecode(int(buf.size()), buf.data(), false));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_QuotedPrintableDecode);

void BM_MemcpyBaseline(benchmark::State& state) {
  std::string in = RandomBytes();
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    // Makes the compiler assume the copied bytes are read, so the memcpy is not dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_MemcpyBaseline);

}  // namespace
