// CStrBuf appends against std::string building the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "shared/base/text/str_buf.h"

namespace {

// One pass of the small appends builds 100,000 x 17 = 1,700,000 bytes; the single-character runs
// use ten times as many appends for 1,000,000 bytes.
constexpr int kPieces = 100000;
const char kPiece[] = "<item>news</item>";  // 17 bytes

void SmallAppendsCStrBuf(benchmark::State& state) {
  for (auto _ : state) {
    // A new string per pass, so growth from empty and the final release are both timed.
    vireloft::CStrBuf s;
    // sizeof counts the terminating zero, hence the -1. AppendBytes takes the length first,
    // std::string::append takes it last.
    for (int i = 0; i < kPieces; ++i) s.AppendBytes(sizeof(kPiece) - 1, kPiece);
    benchmark::DoNotOptimize(s.data);
  }
  // iterations() is a 64-bit count and comes first in the product, so the multiplication does not
  // overflow an int.
  state.SetBytesProcessed(state.iterations() * kPieces * int64_t(sizeof(kPiece) - 1));
}

void SmallAppendsStdString(benchmark::State& state) {
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < kPieces; ++i) s.append(kPiece, sizeof(kPiece) - 1);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * kPieces * int64_t(sizeof(kPiece) - 1));
}

void CharAppendsCStrBuf(benchmark::State& state) {
  for (auto _ : state) {
    vireloft::CStrBuf s;
    // Cycles through a to z: i = 25 gives z, i = 26 gives a again.
    for (int i = 0; i < kPieces * 10; ++i) s.AppendChar(char('a' + i % 26));
    benchmark::DoNotOptimize(s.data);
  }
  state.SetBytesProcessed(state.iterations() * kPieces * 10);
}

void CharAppendsStdString(benchmark::State& state) {
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < kPieces * 10; ++i) s.push_back(char('a' + i % 26));
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * kPieces * 10);
}

// Large blocks: past 2 MiB the growth step stops doubling.
void BlockAppendsCStrBuf(benchmark::State& state) {
  // 256 blocks of 64 KiB make 16 MiB. The 2 MiB mark is reached after 32 blocks, so most of the
  // run lies in the range where growth no longer doubles.
  std::string block(64 * 1024, 'x');
  for (auto _ : state) {
    vireloft::CStrBuf s;
    for (int i = 0; i < 256; ++i) s.AppendBytes(int(block.size()), block.data());
    benchmark::DoNotOptimize(s.data);
  }
  state.SetBytesProcessed(state.iterations() * 256 * int64_t(block.size()));
}

void BlockAppendsStdString(benchmark::State& state) {
  std::string block(64 * 1024, 'x');
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < 256; ++i) s.append(block);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * 256 * int64_t(block.size()));
}

void IntAppendsCStrBuf(benchmark::State& state) {
  for (auto _ : state) {
    vireloft::CStrBuf s;
    // The largest value is 99,999 x 7919 = 791,892,081, which still fits an int. The numbers run
    // from one to nine digits.
    for (int i = 0; i < kPieces; ++i) s.AppendInt(i * 7919);
    benchmark::DoNotOptimize(s.data);
  }
  // Counted in numbers and not in bytes, because their lengths differ.
  state.SetItemsProcessed(state.iterations() * kPieces);
}

void IntAppendsStdString(benchmark::State& state) {
  for (auto _ : state) {
    std::string s;
    // to_string builds a temporary for each number, and that cost is part of this side of the
    // comparison.
    for (int i = 0; i < kPieces; ++i) s += std::to_string(i * 7919);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
}

// Each CStrBuf run is registered next to its std::string twin, so the pairs stand together in the
// report.
BENCHMARK(SmallAppendsCStrBuf);
BENCHMARK(SmallAppendsStdString);
BENCHMARK(CharAppendsCStrBuf);
BENCHMARK(CharAppendsStdString);
BENCHMARK(BlockAppendsCStrBuf);
BENCHMARK(BlockAppendsStdString);
BENCHMARK(IntAppendsCStrBuf);
BENCHMARK(IntAppendsStdString);

}  // namespace
