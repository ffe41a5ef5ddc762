// The seen-story cache of a large page: its file written, read back, and
// refreshed after a round of look-ups, with 200,000 entries (digest keys,
// some with a guid behind, a tenth plain URLs).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/stories/seen_url_cache.h"

namespace {

using vireloft::CSeenUrlCache;
using vireloft::CStrBuf;

constexpr int kEntries = 200000;
constexpr int64_t kNow = 1797076800;

std::string KeyOf(int i) {
  char key[80];
  if (i % 10 == 9) {
    std::snprintf(key, sizeof key, "http://news.example.org/story/%d", i);
  } else {
    std::snprintf(key, sizeof key, "%08x%08x%08x%08x%s", i * 2654435761u, unsigned(i), ~unsigned(i),
                  i * 40503u, i % 3 == 0 ? "guid" : "");
  }
  return key;
}

std::string CachePath() {
  return std::string("/tmp/seen_cache_bench.") + std::to_string(::getpid()) + ".cache";
}

void Fill(CSeenUrlCache& cache) {
  for (int i = 0; i < kEntries; ++i) cache.Add(KeyOf(i).c_str(), 0, kNow - i, 0, kNow);
}

// Entries added, then the file written (unsynced: the bench measures the
// cache, not the disk).
void SaveLarge(benchmark::State& state) {
  const std::string path = CachePath();
  for (auto _ : state) {
    CSeenUrlCache cache(path.c_str(), 1 << 30);
    cache.SetSaveSync(CSeenUrlCache::SaveSync::kNewEntries);
    Fill(cache);
    benchmark::DoNotOptimize(cache.Save());
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// The file read back into a cache.
void LoadLarge(benchmark::State& state) {
  const std::string path = CachePath();
  {
    CSeenUrlCache cache(path.c_str(), 1 << 30);
    Fill(cache);
    cache.Save();
  }
  for (auto _ : state) {
    CSeenUrlCache cache(path.c_str(), 1 << 30);
    benchmark::DoNotOptimize(cache.Load());
    benchmark::DoNotOptimize(cache.Count());
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// A page's turn: every key looked up again, then the cache refreshed (its
// file rewritten, the entries kept as the file reads back).
void TouchAndRefreshLarge(benchmark::State& state) {
  const std::string path = CachePath();
  CSeenUrlCache cache(path.c_str(), 1 << 30);
  cache.SetSaveSync(CSeenUrlCache::SaveSync::kNewEntries);
  Fill(cache);
  for (auto _ : state) {
    bool found = false;
    for (int i = 0; i < kEntries; ++i) cache.TouchOrAdd(KeyOf(i).c_str(), kNow, &found);
    benchmark::DoNotOptimize(cache.Refresh());
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// The text of every entry, without a file.
void WriteTextLarge(benchmark::State& state) {
  CSeenUrlCache cache("/nonexistent/seen.cache", 1 << 30);
  Fill(cache);
  for (auto _ : state) {
    CStrBuf text;
    benchmark::DoNotOptimize(cache.WriteText(text, -1, false));
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

}  // namespace

BENCHMARK(SaveLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(TouchAndRefreshLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteTextLarge)->Unit(benchmark::kMillisecond);
