// The user record store's lookups and inserts against SQLite in the same
// process (through the wrapper's handle), with the same keys in the same
// order: disk index finds of present and absent keys in an index of
// 1,000,000, key-text finds of 100,000 user names, and inserts with the
// final flush against one transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "shared/base/sql/sql_database.h"
#include "shared/mail/users/key_index.h"

namespace vireloft {
namespace {

constexpr size_t kKeys = 1000000;
constexpr size_t kNames = 100000;

// mkdtemp rewrites the X's inside pattern itself, so on success the same string already holds the
// real folder name.
std::string MakeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vireloft-users-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string(".");
}

// Distinct 28-bit keys in random order, and as many absent ones.
struct Keys {
  std::vector<uint32_t> present;
  std::vector<uint32_t> absent;
  // The fixed seed gives each run the same keys in the same order. Both loops insert into the one
  // seen set, so no absent key can equal a present one, and the mask with the zero test keeps keys
  // in 1 to 268435455.
  Keys() {
    std::mt19937 random(42);
    std::unordered_set<uint32_t> seen;
    while (present.size() < kKeys) {
      uint32_t key = random() & 0x0FFFFFFF;
      if (key != 0 && seen.insert(key).second) present.push_back(key);
    }
    while (absent.size() < kKeys) {
      uint32_t key = random() & 0x0FFFFFFF;
      if (key != 0 && seen.insert(key).second) absent.push_back(key);
    }
  }
};

// Built on the first call and then shared, so both stores are filled and searched with identical
// sequences.
const Keys& TheKeys() {
  static Keys keys;
  return keys;
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  // 7919 and the prime 1000003 share no factor, so the remainders differ for all these i and no
  // name repeats: i = 1 gives user7919, and i = 127 gives 1005713 - 1000003, so user5710.
  for (size_t i = 0; i < kNames; ++i)
    names.push_back("user" + std::to_string(i * 7919 % 1000003) + "@example.com");
  return names;
}

struct Sqlite {
  std::string folder = MakeFolder();
  CSqlDatabase db;
  Sqlite() {
    std::string path = folder + "/bench.db";
    db.Open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 60000, "WAL", false, nullptr);
  }
  ~Sqlite() {
    // The database has to be closed before its folder is deleted; db's own destructor would run
    // too late, after this body.
    db.Close();
    // The error_code overload reports a failure without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  void Exec(const char* sql) { sqlite3_exec(db.Handle(), sql, nullptr, nullptr, nullptr); }
  void FillKeys() {
    // INTEGER PRIMARY KEY makes k the rowid itself, so a lookup descends the table's own tree
    // without a second index.
    Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v INTEGER)");
    // Without an open transaction SQLite would commit each insert separately.
    Exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db.Handle(), "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
    const auto& keys = TheKeys().present;
    for (size_t i = 0; i < keys.size(); ++i) {
      sqlite3_bind_int64(insert, 1, keys[i]);
      sqlite3_bind_int64(insert, 2, int64_t(i + 1));
      sqlite3_step(insert);
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
  }
};

struct Index {
  std::string folder = MakeFolder();
  std::unique_ptr<CDiskIndex> index = std::make_unique<CDiskIndex>();
  Index() { index->Open(folder.c_str(), "b", 28, 683); }
  ~Index() {
    // The index is held by pointer so that it can be destroyed here, ahead of the folder its files
    // live in.
    index.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  void Fill() {
    const auto& keys = TheKeys().present;
    for (size_t i = 0; i < keys.size(); ++i) {
      // Storing i + 1 keeps the values above 0, because BM_DiskIndexFind counts a Find result of 0
      // as absent.
      index->Insert(keys[i], i + 1);
      if (index->IsCacheFull()) index->FlushAndTrim();
    }
    // Keys inserted since the cache was last full are still waiting, so the fill ends with a flush
    // of its own.
    index->SortCache();
    index->FlushAndTrim();
  }
};

void BM_DiskIndexInsertAndFlush(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration starts from an empty folder; opening and removing it fall inside the measured
    // time, as they do in the SQLite counterpart.
    Index index;
    index.Fill();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kKeys));
}
BENCHMARK(BM_DiskIndexInsertAndFlush)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SqliteInsertOneTransaction(benchmark::State& state) {
  for (auto _ : state) {
    Sqlite sql;
    sql.FillKeys();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kKeys));
}
BENCHMARK(BM_SqliteInsertOneTransaction)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DiskIndexFind(benchmark::State& state) {
  Index index;
  index.Fill();
  // Arg(1) searches the present keys and Arg(0) the absent ones. Both operands are lvalues of one
  // type, so the reference binds without copying a million keys.
  const auto& keys = state.range(0) != 0 ? TheKeys().present : TheKeys().absent;
  uint64_t found = 0;
  for (auto _ : state) {
    for (uint32_t key : keys) found += index.index->Find(key) != 0;
  }
  // Using the count keeps the optimizer from dropping the lookups.
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(int64_t(state.iterations() * keys.size()));
}
BENCHMARK(BM_DiskIndexFind)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SqliteFind(benchmark::State& state) {
  Sqlite sql;
  sql.FillKeys();
  const auto& keys = state.range(0) != 0 ? TheKeys().present : TheKeys().absent;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(sql.db.Handle(), "SELECT v FROM t WHERE k=?", -1, &select, nullptr);
  uint64_t found = 0;
  for (auto _ : state) {
    for (uint32_t key : keys) {
      sqlite3_bind_int64(select, 1, key);
      // k is unique, so a single step settles it: a row is a hit, anything else is not counted.
      found += sqlite3_step(select) == SQLITE_ROW;
      sqlite3_reset(select);
    }
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(int64_t(state.iterations() * keys.size()));
}
BENCHMARK(BM_SqliteFind)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FindKey(benchmark::State& state) {
  std::string folder = MakeFolder();
  std::vector<std::string> names = Names();
  {
    // The inner block ends the index's life before remove_all deletes its folder below.
    CStringKeyIndex index;
    index.freeSpace = false;
    index.Open(folder.c_str(), "ki", 32, 50000000, 25000, 1048576, 28);
    for (size_t i = 0; i < names.size(); ++i) {
      // AddKey gets a copy, so names stays intact for the lookups whatever happens to the buffer.
      // A name has at most 23 characters, well within uint16_t.
      std::string copy = names[i];
      index.AddKey(uint16_t(copy.size()), copy.data(), i + 1);
    }
    index.SortCaches();
    index.FlushAndTrim(1, 0);
    uint64_t found = 0;
    for (auto _ : state) {
      for (const auto& name : names) found += index.FindKey(name.c_str()) != nullptr;
    }
    benchmark::DoNotOptimize(found);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  state.SetItemsProcessed(int64_t(state.iterations() * names.size()));
}
BENCHMARK(BM_FindKey)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SqliteFindName(benchmark::State& state) {
  Sqlite sql;
  std::vector<std::string> names = Names();
  // A TEXT primary key is not the rowid: SQLite keeps a separate index on name, and a lookup goes
  // from there to the table row for link.
  sql.Exec("CREATE TABLE keys (name TEXT PRIMARY KEY, link INTEGER)");
  sql.Exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(sql.db.Handle(), "INSERT INTO keys VALUES (?, ?)", -1, &insert, nullptr);
  for (size_t i = 0; i < names.size(); ++i) {
    // SQLITE_STATIC makes SQLite use the string in place, so names must stay alive and unchanged
    // while it is bound.
    sqlite3_bind_text(insert, 1, names[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, int64_t(i + 1));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sql.Exec("COMMIT");
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(sql.db.Handle(), "SELECT link FROM keys WHERE name=?", -1, &select, nullptr);
  uint64_t found = 0;
  for (auto _ : state) {
    for (const auto& name : names) {
      sqlite3_bind_text(select, 1, name.c_str(), -1, SQLITE_STATIC);
      found += sqlite3_step(select) == SQLITE_ROW;
      sqlite3_reset(select);
    }
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(int64_t(state.iterations() * names.size()));
}
BENCHMARK(BM_SqliteFindName)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vireloft
