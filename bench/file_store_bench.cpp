// The file store against the durable minimum: adds of 2,000 files of 4 KB
// and 50 of 4 MB (unpacked) against platform::CopyFile into the same
// two-level tree plus a 300-byte sidecar written with WriteWholeFile;
// lookups with reads against plain opens and reads; packed adds against
// `zip -8` of the same files. Counters: files/s and bytes/s.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/platform/fs/file_system.h"
#include "shared/webui/filestore/file_store.h"

namespace {

namespace fs = std::filesystem;

// A source set on disk. bytes is the sum of the file sizes; together with the number of files it
// tells sets apart in Sources, and Report turns both into rates.
struct Set {
  std::string folder;
  std::vector<std::string> files;
  int64_t bytes = 0;
};

// Sources of distinct random bytes (half of each block repeated, so they pack).
const Set& Sources(int count, size_t size) {
  // Sets live until the process ends, so benchmarks of the same shape share one, and the library's
  // repeated calls of a benchmark do not write it again. The unique_ptr keeps a returned reference
  // valid when the vector grows and moves its elements.
  static std::vector<std::unique_ptr<Set>> made;
  for (const auto& s : made) {
    // Equal count and equal total mean equal file size: 2,000 files of 4,096 bytes are 8,192,000
    // bytes, 50 files of 4 MiB are 209,715,200.
    if (int(s->files.size()) == count && s->bytes == int64_t(count) * int64_t(size)) return *s;
  }
  auto set = std::make_unique<Set>();
  std::string pattern = (fs::temp_directory_path() / "fsbench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside pattern itself, which is why it needs a writable string;
  // the assignment copies the resulting path.
  set->folder = ::mkdtemp(pattern.data());
  // The seed depends on the shape alone (4096 + 2000 = 6096 for the small set), so another run
  // makes the same bytes. One generator runs on through the files, so their contents differ.
  std::mt19937_64 rng(size + size_t(count));
  for (int i = 0; i < count; ++i) {
    std::string bytes(size, '\0');
    for (size_t k = 0; k < size / 2; k += 8) {
      // Eight random bytes a step: 256 draws fill the first 2,048 bytes of a 4,096-byte file. The
      // min cuts the last copy where half the size is not a multiple of eight.
      uint64_t v = rng();
      std::memcpy(&bytes[k], &v, std::min<size_t>(8, size / 2 - k));
    }
    std::memcpy(&bytes[size / 2], bytes.data(), size - size / 2);
    std::string path = set->folder + "/f" + std::to_string(i) + ".bin";
    // The temporary stream is closed at the end of this statement, so the file is flushed before
    // its path is listed.
    std::ofstream(path, std::ios::binary) << bytes;
    set->files.push_back(path);
    set->bytes += int64_t(size);
  }
  made.push_back(std::move(set));
  return *made.back();
}

// Makes a new empty folder at every call, so no run finds files of an earlier one. Removing it is
// up to the caller.
std::string FreshFolder() {
  std::string pattern = (fs::temp_directory_path() / "fsbench-root-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

void Report(benchmark::State& state, const Set& set) {
  // kIsRate divides the total by the measured time: 3 iterations over 2,000 files count as 6,000
  // files.
  state.counters["files/s"] =
      benchmark::Counter(double(set.files.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(set.bytes * int64_t(state.iterations()));
}

// Times the AddFile calls alone. A new root and a new store for each iteration keep an add from
// meeting what the previous iteration stored.
void BM_StoreAdd(benchmark::State& state, int count, size_t size, bool pack) {
  const Set& set = Sources(count, size);
  for (auto _ : state) {
    state.PauseTiming();
    std::string root = FreshFolder();
    {
      // The inner block ends the store's life before its root is removed below.
      vireloft::CFileStore store;
      store.Open(root.c_str(), nullptr);
      state.ResumeTiming();
      for (const auto& file : set.files) {
        vireloft::CStrBuf ref;
        store.AddFile("f.bin", file.c_str(), "", "", &ref, nullptr, nullptr, pack);
      }
      // Pausing inside the block keeps the store's destructor out of the time.
      state.PauseTiming();
    }
    fs::remove_all(root);
    state.ResumeTiming();
  }
  Report(state, set);
}

// The durable minimum: the same copy, the same tree, one synced sidecar.
void BM_DurableCopy(benchmark::State& state, int count, size_t size) {
  const Set& set = Sources(count, size);
  std::string sidecar(300, 'm');
  for (auto _ : state) {
    state.PauseTiming();
    std::string root = FreshFolder();
    state.ResumeTiming();
    int i = 0;
    for (const auto& file : set.files) {
      // File 1500 goes to 476/260. Since i and i + 1024 give the same pair, 2,000 files share
      // 1,024 folders; the number in the file name keeps them apart there.
      std::string folder = root + "/" + std::to_string(i % 1024) + "/" + std::to_string((i * 7) % 1024) + "/";
      vireloft::CreateFolderPath(folder.c_str(), 0700);
      std::string target = folder + "f" + std::to_string(i);
      vireloft::platform::CopyFile(file.c_str(), (target + ".bin").c_str(), true);
      vireloft::WriteWholeFile((target + ".meta").c_str(), long(sidecar.size()), sidecar.data(), "wb", 1, 0);
      // Comes after the copy and the sidecar, so that one sync of the folder follows both new
      // entries.
      vireloft::platform::SyncPath(folder.c_str());
      ++i;
    }
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  Report(state, set);
}

// The store is filled once before the loop, outside the time; an iteration then turns every ref
// into a path and reads that file.
void BM_LookupRead(benchmark::State& state) {
  const Set& set = Sources(2000, 4096);
  std::string root = FreshFolder();
  vireloft::CFileStore store;
  store.Open(root.c_str(), nullptr);
  std::vector<std::string> refs;
  for (const auto& file : set.files) {
    vireloft::CStrBuf ref;
    store.AddFile("f.bin", file.c_str(), "", "", &ref, nullptr, nullptr, false);
    refs.push_back(ref.c_str());
  }
  // Twice the file size, so a single fread takes a whole 4,096-byte file.
  std::vector<char> buffer(8192);
  for (auto _ : state) {
    for (const auto& ref : refs) {
      vireloft::CStrBuf path;
      store.GetFilePath(ref.c_str(), &path);
      FILE* f = std::fopen(path.c_str(), "rb");
      if (f != nullptr) {
        benchmark::DoNotOptimize(std::fread(buffer.data(), 1, buffer.size(), f));
        std::fclose(f);
      }
    }
  }
  Report(state, set);
  fs::remove_all(root);
}

// Reads the source files by their known paths with the same buffer and calls as BM_LookupRead,
// which leaves the lookup as the main difference.
void BM_PlainRead(benchmark::State& state) {
  const Set& set = Sources(2000, 4096);
  std::vector<char> buffer(8192);
  for (auto _ : state) {
    for (const auto& file : set.files) {
      FILE* f = std::fopen(file.c_str(), "rb");
      if (f != nullptr) {
        benchmark::DoNotOptimize(std::fread(buffer.data(), 1, buffer.size(), f));
        std::fclose(f);
      }
    }
  }
  Report(state, set);
}

// `zip -8` of each file into its own archive, as the packed store makes them.
void BM_ZipCommand(benchmark::State& state, int count, size_t size) {
  const Set& set = Sources(count, size);
  for (auto _ : state) {
    state.PauseTiming();
    std::string root = FreshFolder();
    state.ResumeTiming();
    int i = 0;
    for (const auto& file : set.files) {
      // -j stores the file without its folders and -q silences zip. The counter gives every
      // archive its own name, so zip does not add to an existing one. The time includes starting a
      // shell and zip per file.
      std::string command = "zip -8 -q -j '" + root + "/z" + std::to_string(i++) + ".zip' '" + file + "'";
      benchmark::DoNotOptimize(std::system(command.c_str()));
    }
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  Report(state, set);
}

// Wall time is used because waiting for the disk costs no CPU time. The fixed iteration count
// keeps the library from repeating these slow runs until its minimum time is reached.
BENCHMARK_CAPTURE(BM_StoreAdd, small_4k, 2000, 4096, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_DurableCopy, small_4k, 2000, 4096)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_StoreAdd, large_4m, 50, 4u << 20, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_DurableCopy, large_4m, 50, 4u << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_LookupRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_StoreAdd, packed_4m, 50, 4u << 20, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_ZipCommand, packed_4m, 50, 4u << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
