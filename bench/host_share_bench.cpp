// What the download pool's choice of the next job costs once one host holds
// half of the connections: every job of a queue started, one at a time, on
// 8 connections that never connect (each start follows the end of another
// job), for a queue of one host and for one of two hosts each in one run
// of the table (half and half, or three quarters and one quarter), each
// with the resumed look (second argument 0) and with its plain form, a
// walk from the first waiting job every time (1). The choice alone, no
// sockets: the service's downloads are measured by service_bench. Run:
// build/bench/bench/host_share_bench (make bench).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "shared/net/http/http_client_connection.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/http/http_job.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

constexpr int kConnections = 8;

// Starts every job of the queue; how many started.
int StartAll(CHttpClientMultiplexer& pool) {
  int started = 0;
  for (int i = 0; i < pool.ConnectionCount(); ++i)
    if (pool.StartNextJob(static_cast<CHttpClientConnection*>(pool.ConnectionAt(i)))) ++started;
  for (int turn = 0; pool.queue.waiting.head != nullptr; ++turn) {
    auto* connection = static_cast<CHttpClientConnection*>(pool.ConnectionAt(turn % pool.ConnectionCount()));
    if (CHttpJob* job = connection->job) {
      connection->DetachJob();
      pool.OnJobDone(job);
    }
    if (pool.StartNextJob(connection)) ++started;
  }
  return started;
}

// firstQuarters: the part of the jobs (in quarters) of the first host, the
// rest shared by the others.
void Run(benchmark::State& state, int hosts, int firstQuarters) {
  testing::TempDir dir(true);
  const int jobs = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto pool = std::make_unique<CHttpClientMultiplexer>("bench", kConnections);
    pool->plainFairLook = state.range(1) != 0;
    for (int host = 0; host < hosts; ++host) {
      const std::string url = "http://h" + std::to_string(host) + ".example.test/feed.xml";
      const int count = host == 0 ? jobs * firstQuarters / 4 : jobs * (4 - firstQuarters) / 4 / (hosts - 1);
      for (int i = 0; i < count; ++i) pool->AddJob(new CHttpJob(nullptr, url.c_str(), "n", ""));
    }
    pool->AdjustConnections();
    state.ResumeTiming();
    benchmark::DoNotOptimize(StartAll(*pool));
    state.PauseTiming();
    pool.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * jobs);
}

void BM_OneHost(benchmark::State& state) { Run(state, 1, 4); }
void BM_TwoHostsInRuns(benchmark::State& state) { Run(state, 2, 2); }
void BM_TwoHostsInUnevenRuns(benchmark::State& state) { Run(state, 2, 3); }

BENCHMARK(BM_OneHost)->ArgsProduct({{1000, 20000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoHostsInRuns)->ArgsProduct({{1000, 20000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoHostsInUnevenRuns)->ArgsProduct({{1000, 20000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vireloft
