// The feeds module's configuration of 1,000 numbered feeds against the real
// descriptor and its index, as the service's start reads them: every key of
// every feed looked up, the file names claimed, the feed objects made.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app/feeds/feeds_module.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/core/config/config_file.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

constexpr int kFeeds = 1000;

void BM_FeedsConfigure(benchmark::State& state) {
  std::string ini = "[Feeds]\r\nMaxConnections=8\r\nUpdates=No\r\n";
  for (int i = 0; i < kFeeds; ++i) {
    const std::string n = std::to_string(i);
    ini += "Feed" + n + "Name=F" + n + "\r\nFeed" + n + "URL=http://127.0.0.1:8080/f" + n + ".xml\r\n";
  }
  std::unique_ptr<CXmlDocument> descriptor = testing::LoadDescriptor();
  CConfigDescriptorIndex index(descriptor->root.get());
  testing::TempDir dir(true);
  CConfigFile config;
  config.Parse(ini.c_str());
  for (auto _ : state) {
    auto module = std::make_unique<CFeedsModule>();
    module->Configure(&config, descriptor->root.get(), nullptr);
    benchmark::DoNotOptimize(module->FirstFeed());
    // The feeds' end (which saves their caches) is not the start's cost.
    state.PauseTiming();
    module.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFeeds);
}
BENCHMARK(BM_FeedsConfigure)->Unit(benchmark::kMillisecond);

void BM_FeedKeyLookup(benchmark::State& state) {
  // One numbered key that the file holds and one it lacks (the default).
  std::unique_ptr<CXmlDocument> descriptor = testing::LoadDescriptor();
  CConfigDescriptorIndex index(descriptor->root.get());
  CConfigFile config;
  config.Parse("[Feeds]\r\nFeed7Name=Seven\r\n");
  CStrBuf name;
  int flag = 0;
  for (auto _ : state) {
    config.GetString(descriptor->root.get(), "feeds:feed:name", name, nullptr, 7, -1);
    config.GetBool(descriptor->root.get(), "feeds:feed:enable", flag, nullptr, 7, -1);
    benchmark::DoNotOptimize(flag);
  }
}
BENCHMARK(BM_FeedKeyLookup);

}  // namespace
}  // namespace vireloft
