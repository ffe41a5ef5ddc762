// Feed sanitiser throughput on 1 MB of feed HTML (feed_fragment.html
// repeated). Compare with sanitize_bench.py, which runs Python's bleach
// over the same bytes.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "shared/base/html/sanitize.h"

using namespace vireloft;

namespace {

std::string FeedHtml() {
  std::string path = __FILE__;
  path = path.substr(0, path.find_last_of('/') + 1) + "feed_fragment.html";
  std::ifstream in(path, std::ios::binary);
  std::string fragment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  while (!fragment.empty() && text.size() < (1u << 20)) text += fragment;
  return text;
}

void BM_SanitizeFeedHtml(benchmark::State& state) {
  const std::string input = FeedHtml();
  for (auto _ : state) {
    CStrBuf out;
    SanitizeFeedHtml(int(input.size()), input.data(), out);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

}  // namespace

BENCHMARK(BM_SanitizeFeedHtml)->Unit(benchmark::kMillisecond);
