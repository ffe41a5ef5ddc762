// The SQL wrapper's write paths: one INSERT per transaction against inserts
// grouped by the batch rules, and the cost of the trace when no log exists.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "shared/base/sql/sql_database.h"

namespace vireloft {
namespace {

struct TempDatabase {
  std::string folder;
  CSqlDatabase db;
  TempDatabase() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vireloft-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string(".");
    std::string path = (std::filesystem::path(folder) / "bench.db").string();
    db.Open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 60000, "WAL", false, nullptr);
    db.ExecuteSql(-1, "CREATE TABLE t (name TEXT, n INTEGER)", nullptr);
  }
  ~TempDatabase() {
    db.Close();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

void Insert(CSqlDatabase& db, int64_t n) {
  CSqlQuery& q = db.Query();
  q.BeginInsert("t");
  q.AddText("name", "it's a name");
  q.AddInt("n", n);
  q.BuildInsert();
  q.Execute(&db);
}

void BM_InsertEachCommitted(benchmark::State& state) {
  TempDatabase temp;
  int64_t n = 0;
  for (auto _ : state) Insert(temp.db, ++n);
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_InsertEachCommitted);

void BM_InsertBatched(benchmark::State& state) {
  TempDatabase temp;
  int64_t n = 0;
  for (auto _ : state) {
    temp.db.BeginBatch();
    Insert(temp.db, ++n);
  }
  temp.db.EndBatch();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_InsertBatched);

// A statement that is prepared, stepped and traced (without a log) each time.
void BM_SelectUntraced(benchmark::State& state) {
  TempDatabase temp;
  CSqlQuery q;
  for (auto _ : state) {
    q.Reset();
    q.Append("SELECT 1 WHERE 'a'='a';");
    benchmark::DoNotOptimize(q.Execute(&temp.db));
  }
}
BENCHMARK(BM_SelectUntraced);

}  // namespace
}  // namespace vireloft
