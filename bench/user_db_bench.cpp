// User database speed: RecordRoute calls per second (100,000 messages over
// 2,000 addresses in one batch) and FindUser + LoadFromRow per second over
// 10,000 users. Compare with bench/user_db_bench.py, which runs the same
// UPDATE-then-INSERT and the same SELECT with bound parameters through
// Python's sqlite3 module, for the ratios. The route run includes the
// wrapper's batch commits (one every 1000 statements, each synced).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_record.h"

namespace {

using namespace vireloft;  // NOLINT

constexpr int kMessages = 100000;
constexpr int kAddresses = 2000;
constexpr int kUsers = 10000;

std::string NewFolder() {
  std::string dir = std::filesystem::temp_directory_path() / "vireloft-userdb-bench-XXXXXX";
  return ::mkdtemp(dir.data()) != nullptr ? dir : std::string();
}

std::string Address(int n) {
  return "user" + std::to_string(n) + "@host" + std::to_string(n % 13) + ".example";
}

void BM_RecordRoute(benchmark::State& state) {
  std::string dir = NewFolder();
  for (auto _ : state) {
    std::filesystem::remove(dir + "/users.db");
    CUserDatabase db;
    db.Open(dir.c_str(), "users");
    for (int i = 0; i < kMessages; ++i) {
      db.RecordRoute(Address(i % kAddresses).c_str(), Address((i * 7 + 3) % kAddresses).c_str(), 1000, 257);
    }
    db.CommitBatch();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordRoute)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_FindUser(benchmark::State& state) {
  std::string dir = NewFolder();
  CUserDatabase db;
  db.Open(dir.c_str(), "users");
  db.BeginBatch();
  for (int i = 0; i < kUsers; ++i) {
    CUserRecord record(&db);
    record.SetName(("user" + std::to_string(i)).c_str());
    record.SetEmail(Address(i).c_str());
    record.SetPassword("pw");
    record.flags = kUserActive;
    db.WriteUser(0, &record);
  }
  db.CommitBatch();
  int n = 0;
  for (auto _ : state) {
    CUserRecord* record = nullptr;
    db.FindUser(("user" + std::to_string(n++ % kUsers)).c_str(), &record, true);
    db.ReleaseUser(&record);
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FindUser)->UseRealTime();

}  // namespace
