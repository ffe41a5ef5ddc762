// Index speed: messages written to the e-mail store index per second by
// AddEmail (batches of 660 adds in exclusive transactions). Compare with
// bench/email_index_bench.py, which sends the same INSERT statements with
// bound parameters in one transaction from Python's sqlite3 module.
// VIRELOFT_INDEX_BENCH_COUNT: messages (5000).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/mail/index/email_store_db.h"
#include "shared/mail/queue/queued_email.h"
#include "shared/mail/store/item_store.h"

namespace {

using namespace vireloft;

void BM_AddEmail(benchmark::State& state) {
  const char* env = std::getenv("VIRELOFT_INDEX_BENCH_COUNT");
  int count = env != nullptr ? std::atoi(env) : 5000;
  std::string dir = std::filesystem::temp_directory_path() / "vireloft-index-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return;
  std::filesystem::current_path(dir);
  CItemStore items("Bench", "items", 1);
  std::vector<std::unique_ptr<CQueuedEmail>> messages;
  for (int i = 0; i < count; ++i) {
    auto m = std::make_unique<CQueuedEmail>();
    m->CreateInStore(&items, "example.com", 1700000000 + i);
    m->SetSubject(("bench message " + std::to_string(i)).c_str());
    m->SetFrom(
        ("\"Sender " + std::to_string(i % 50) + "\" <s" + std::to_string(i % 50) + "@example.com>").c_str());
    m->AddRecipient(("r" + std::to_string(i % 200) + "@example.org").c_str());
    m->AddRecipient(("r" + std::to_string((i * 7) % 200) + "@example.net").c_str());
    messages.push_back(std::move(m));
  }
  for (auto _ : state) {
    std::filesystem::remove("data/emailstore.db");
    int64_t store = 0;
    EmailStoreDb().GetStoreUid("Bench store", &store);
    for (auto& m : messages) EmailStoreDb().AddEmail(store, m.get());
    EmailStoreDb().Close();
  }
  state.SetItemsProcessed(state.iterations() * count);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AddEmail)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
