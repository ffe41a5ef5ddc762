// One full cycle over local feeds through the service's main loop: the
// application object with its components, the feeds configured, the first
// batch of downloads started, then main-loop turns until no download is in
// flight. Two loops: the service's own (a turn sleeps 50 ms only when
// neither the publisher nor a download had work; while downloads are in
// flight the pump's wait paces it), and one that sleeps 50 ms on every turn
// without publish work, downloads in flight or not. Run through
// bench/feed_cycle_bench.sh (BENCH=build/bench/bench/service_cycle_bench),
// which starts nginx with the feeds; VIRELOFT_FEED_BASE and
// VIRELOFT_FEED_COUNT name them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/feeds/feeds_module.h"
#include "app/news_service.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/net/startup/network.h"
#include "shared/platform/threads/sync.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// The pause the loop once took on every idle turn.
constexpr uint32_t kIdleTurnSleepMs = 50;

// The loop as first described: every turn without publish work sleeps.
class SleepingService : public CNewsService {
 public:
  int SleepingTurn() {
    int work = 0;
    if (feedsModule->PumpDownloads()) work = PublishStep();
    publisherIdle = work == 0 ? 1 : 0;
    if (work == 0) SleepMs(kIdleTurnSleepMs);
    PollMultiplexer(work);
    return work;
  }
};

void BM_ServiceCycle(benchmark::State& state) {
  const char* base = std::getenv("VIRELOFT_FEED_BASE");
  const char* countText = std::getenv("VIRELOFT_FEED_COUNT");
  if (base == nullptr || countText == nullptr) {
    state.SkipWithError("run bench/feed_cycle_bench.sh with BENCH set to this program");
    return;
  }
  const bool sleepEveryTurn = state.range(0) != 0;
  const int count = std::atoi(countText);
  std::string ini = "[Feeds]\r\nLogLevel=General\r\n";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    ini += "Feed" + n + "Name=f" + n + "\r\nFeed" + n + "URL=" + base + "/f" + n + ".xml\r\n";
  }
  std::unique_ptr<CXmlDocument> descriptor = testing::LoadDescriptor();
  NetworkStartup(0);
  double seconds = 0;
  int fetched = 0;
  long turns = 0;
  for (auto _ : state) {
    testing::TempDir dir(true);
    SleepingService service;
    service.CreateComponents();
    CConfigFile config;
    config.Parse(ini.c_str());
    service.feedsModule->Configure(&config, descriptor->root.get(), nullptr);
    const auto start = std::chrono::steady_clock::now();
    service.StartComponents();
    turns = 0;
    while (!service.feedsModule->PumpDownloads() && turns < 10000000) {
      if (sleepEveryTurn) {
        service.SleepingTurn();
      } else {
        service.Turn();
      }
      ++turns;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fetched = 0;
    for (CFeed* feed = service.feedsModule->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
      fetched += feed->status == 200 && feed->stories.Count() > 0 ? 1 : 0;
  }
  NetworkCleanup();
  state.counters["fetched"] = fetched;
  state.counters["cycle_s"] = seconds;
  state.counters["turns"] = double(turns);
  std::printf("%s: cycle_s=%.3f fetched=%d of %d turns=%ld\n",
              sleepEveryTurn ? "sleep every turn" : "service loop", seconds, fetched, count, turns);
}
BENCHMARK(BM_ServiceCycle)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vireloft
