// One full feed cycle of the feeds module over local feeds (download,
// charset check, CRC, cache write, parse, seen cache) with 8 connections.
// bench/feed_cycle_bench.sh starts nginx with the feeds, runs curl over the
// same URLs and this benchmark under /usr/bin/time -v, and prints the ratio
// of wall times and the peak resident memory. The feeds are named by
// VIRELOFT_FEED_BASE (".../f<n>.xml") and VIRELOFT_FEED_COUNT.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/feeds/feeds_module.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/startup/network.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

void BM_FeedCycle(benchmark::State& state) {
  const char* base = std::getenv("VIRELOFT_FEED_BASE");
  const char* countText = std::getenv("VIRELOFT_FEED_COUNT");
  if (base == nullptr || countText == nullptr) {
    state.SkipWithError("run bench/feed_cycle_bench.sh, which starts nginx with the feeds");
    return;
  }
  const int count = std::atoi(countText);
  std::string ini = "[Feeds]\r\nMaxConnections=8\r\nLogLevel=General\r\n";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    ini += "Feed" + n + "Name=f" + n + "\r\nFeed" + n + "URL=" + base + "/f" + n + ".xml\r\n";
  }
  std::unique_ptr<CXmlDocument> descriptor = testing::LoadDescriptor();
  NetworkStartup(0);
  double seconds = 0;
  int fetched = 0;
  for (auto _ : state) {
    testing::TempDir dir(true);
    CFeedsModule module;
    module.CreatePool();
    module.Pool()->SetBandwidth(1 << 24, 1 << 24);
    CConfigFile config;
    config.Parse(ini.c_str());
    module.Configure(&config, descriptor->root.get(), nullptr);
    const auto start = std::chrono::steady_clock::now();
    module.StartDueDownloads();
    testing::ConnectionPump pump({module.Pool()}, 20, 0);
    pump.Until([&] { return module.PumpDownloads(); }, 1200);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fetched = 0;
    for (CFeed* feed = module.FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
      fetched += feed->status == 200 && feed->stories.Count() > 0 ? 1 : 0;
  }
  NetworkCleanup();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["fetched"] = fetched;
  state.counters["cycle_s"] = seconds;
  state.counters["maxrss_kb"] = double(usage.ru_maxrss);
  std::printf("cycle_s=%.3f fetched=%d of %d maxrss_kb=%ld\n", seconds, fetched, count,
              long(usage.ru_maxrss));
}
BENCHMARK(BM_FeedCycle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vireloft
