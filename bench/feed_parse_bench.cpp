// Feeds parsed per second by ParseFeed over the fixed set in bench/feeds
// (80 feeds of the fixture shapes, about 1 MB, made by make_feeds.py), and
// the same set read by python3-feedparser (in one process) and by sfeed (the
// whole set concatenated on its standard input): both ratios are printed.
// BM_FiftyMegabytesAgainstSfeed repeats the set to 50 MB and compares with
// sfeed twice: as whole processes over the same bytes (feed_parse_tool over
// the files, sfeed over their concatenation), and in memory (ParseFeed's
// time against sfeed's user time less its start-up, medians of several
// rounds).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/stories/feed_parser.h"

extern char** environ;

namespace {

constexpr int64_t kContentTime = 1797076800;

const std::vector<std::string>& Feeds() {
  static const std::vector<std::string> feeds = [] {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(VIRELOFT_BENCH_FEEDS))
      if (entry.path().extension() == ".xml") paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> out;
    for (const auto& path : paths) {
      std::ifstream in(path, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }();
  return feeds;
}

// Parses one feed; answers its number of stories.
int ParseOne(vireloft::CStrBuf& body) {
  vireloft::CStoryList list;
  vireloft::CStrBuf error;
  if (vireloft::ParseFeed(list, body, kContentTime, error, nullptr, nullptr, nullptr, nullptr, nullptr) !=
      0) {
    std::fprintf(stderr, "parse failed: %s\n", error.c_str());
    std::abort();
  }
  return list.Count();
}

// Parses the whole set once; answers the number of stories. Each feed is
// copied into one buffer, as a download leaves it, since the parse may
// change it in place.
int ParseSet() {
  static vireloft::CStrBuf body;
  int stories = 0;
  for (const std::string& feed : Feeds()) {
    body.Assign(int(feed.size()), feed.data());
    stories += ParseOne(body);
  }
  return stories;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs argv with standard input from inputPath (or /dev/null) and standard
// output into outputPath; the exit code, -1 when it could not run. usage
// (when given) gets the child's resource usage.
int RunProgram(const std::vector<std::string>& argv, const char* inputPath, const std::string& outputPath,
               struct rusage* usage = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inputPath != nullptr ? inputPath : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  struct rusage ignored {};
  if (wait4(pid, &status, 0, usage != nullptr ? usage : &ignored) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Times feedparser.parse over the set inside one Python process.
constexpr char kFeedparserTimer[] = R"(
import glob, os, sys, time
import feedparser
datas = [open(p, "rb").read() for p in sorted(glob.glob(os.path.join(sys.argv[1], "*.xml")))]
rounds, start = 0, time.perf_counter()
while True:
    entries = sum(len(feedparser.parse(d).entries) for d in datas)
    rounds += 1
    elapsed = time.perf_counter() - start
    if elapsed >= 2.0:
        break
print(len(datas) * rounds / elapsed, entries)
)";

void BM_ParseFeedSet(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseSet());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(Feeds().size()));
  state.counters["feeds_per_s"] =
      benchmark::Counter(double(state.iterations()) * double(Feeds().size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseFeedSet)->Unit(benchmark::kMillisecond);

void BM_CompareWithFeedparserAndSfeed(benchmark::State& state) {
  for (auto _ : state) {
    // Ours: the best of several passes over the set.
    int stories = 0;
    double best = 1e9;
    for (int i = 0; i < 20; ++i) {
      auto start = std::chrono::steady_clock::now();
      stories = ParseSet();
      best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
    }
    double ours = double(Feeds().size()) / best;

    std::string temp = std::filesystem::temp_directory_path().string();
    std::string output = temp + "/feed_parse_bench." + std::to_string(getpid()) + ".out";
    double python = 0;
    if (RunProgram({"/usr/bin/python3", "-c", kFeedparserTimer, VIRELOFT_BENCH_FEEDS}, nullptr, output) == 0)
      python = std::atof(ReadAll(output).c_str());

    std::string joined = temp + "/feed_parse_bench." + std::to_string(getpid()) + ".xml";
    {
      std::ofstream out(joined, std::ios::binary);
      for (const std::string& feed : Feeds()) out << feed;
    }
    double sfeedBest = 1e9;
    long sfeedItems = -1;
    for (int i = 0; i < 10; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (RunProgram({"/usr/bin/sfeed"}, joined.c_str(), output) != 0) break;
      sfeedBest = std::min(sfeedBest, Seconds(std::chrono::steady_clock::now() - start));
      std::string lines = ReadAll(output);
      sfeedItems = long(std::count(lines.begin(), lines.end(), '\n'));
    }
    std::remove(joined.c_str());
    std::remove(output.c_str());

    std::printf("ParseFeed: %.0f feeds/s over %zu feeds (%d stories)\n", ours, Feeds().size(), stories);
    if (python > 0) {
      std::printf("python3-feedparser: %.1f feeds/s; ratio %.1fx (goal 50x)\n", python, ours / python);
      state.counters["ratio_feedparser"] = ours / python;
    } else {
      std::printf("python3-feedparser: not run\n");
    }
    if (sfeedItems == stories) {
      double sfeed = double(Feeds().size()) / sfeedBest;
      std::printf("sfeed: %.0f feeds/s (%ld items); ratio %.2fx (goal 1x)\n", sfeed, sfeedItems,
                  ours / sfeed);
      state.counters["ratio_sfeed"] = ours / sfeed;
    } else {
      std::printf("sfeed: printed %ld items, ParseFeed found %d: no ratio\n", sfeedItems, stories);
    }
  }
}
BENCHMARK(BM_CompareWithFeedparserAndSfeed)->Iterations(1)->Unit(benchmark::kMillisecond);

double UserSeconds(const struct rusage& usage) {
  return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
}

double CpuSeconds(const struct rusage& usage) {
  return UserSeconds(usage) + double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
}

long CountLines(const std::string& path) {
  std::string lines = ReadAll(path);
  return long(std::count(lines.begin(), lines.end(), '\n'));
}

constexpr int64_t kFiftyMegabytes = 50'000'000;
constexpr int kRounds = 11;

// Start-up is a tick or none of user time: its mean, not its median.
double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values) sum += value;
  return sum / double(values.size());
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_FiftyMegabytesAgainstSfeed(benchmark::State& state) {
  for (auto _ : state) {
    int64_t setBytes = 0;
    for (const std::string& feed : Feeds()) setBytes += int64_t(feed.size());
    const int copies = int((kFiftyMegabytes + setBytes - 1) / setBytes);
    const double megabytes = double(setBytes) * copies / 1e6;

    // The repeated set as files of one folder and as one concatenation.
    std::string temp =
        std::filesystem::temp_directory_path().string() + "/feed_parse_bench." + std::to_string(getpid());
    std::string folder = temp + "/feeds";
    std::filesystem::create_directories(folder);
    std::string joined = temp + "/joined.xml";
    std::string output = temp + "/out.txt";
    {
      std::ofstream all(joined, std::ios::binary);
      for (int copy = 0; copy < copies; ++copy) {
        for (size_t i = 0; i < Feeds().size(); ++i) {
          char name[48];
          std::snprintf(name, sizeof name, "/%04d_%03zu.xml", copy, i);
          std::ofstream one(folder + name, std::ios::binary);
          one << Feeds()[i];
          all << Feeds()[i];
        }
      }
    }

    // Both parsers on one processor (the one the bench is on: the tools
    // inherit it), whose speed may differ from its neighbours', and in turns:
    // each round runs the tool, sfeed and the in-memory parse once. Whole
    // processes compare their best wall times. In memory compares medians:
    // the system splits a process's CPU time into user and system time by
    // sampling, so one run's user time may be several ticks short, and the
    // best of several would pick the shortest split rather than the fastest
    // parse.
    cpu_set_t before;
    const bool pinned = sched_getaffinity(0, sizeof before, &before) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (pinned) sched_setaffinity(0, sizeof one, &one);
    double oursWall = 1e9, oursCpu = 1e9, sfeedWall = 1e9, sfeedCpu = 1e9;
    std::vector<double> inMemory, sfeedUser, sfeedTotal, startUser, startTotal;
    long oursLines = -1, sfeedLines = -1;
    vireloft::CStrBuf body;
    for (int run = 0; run < kRounds; ++run) {
      struct rusage usage {};
      auto start = std::chrono::steady_clock::now();
      if (RunProgram({VIRELOFT_FEED_PARSE_TOOL, folder}, nullptr, output, &usage) != 0) break;
      oursWall = std::min(oursWall, Seconds(std::chrono::steady_clock::now() - start));
      oursCpu = std::min(oursCpu, CpuSeconds(usage));
      oursLines = CountLines(output);

      start = std::chrono::steady_clock::now();
      if (RunProgram({"/usr/bin/sfeed"}, joined.c_str(), output, &usage) != 0) break;
      sfeedWall = std::min(sfeedWall, Seconds(std::chrono::steady_clock::now() - start));
      sfeedCpu = std::min(sfeedCpu, CpuSeconds(usage));
      sfeedUser.push_back(UserSeconds(usage));
      sfeedTotal.push_back(CpuSeconds(usage));
      sfeedLines = CountLines(output);

      if (RunProgram({"/usr/bin/sfeed"}, nullptr, output, &usage) == 0) {
        startUser.push_back(UserSeconds(usage));
        startTotal.push_back(CpuSeconds(usage));
      }

      // In memory: each feed copied into a buffer, as a download leaves it
      // (the parse may change it in place), and timed from there: sfeed's
      // reads are system time, outside the user time it is compared with.
      int stories = 0;
      std::chrono::steady_clock::duration parsing{};
      for (int copy = 0; copy < copies; ++copy) {
        for (const std::string& feed : Feeds()) {
          body.Assign(int(feed.size()), feed.data());
          start = std::chrono::steady_clock::now();
          stories += ParseOne(body);
          parsing += std::chrono::steady_clock::now() - start;
        }
      }
      inMemory.push_back(Seconds(parsing));
      benchmark::DoNotOptimize(stories);
    }
    if (pinned) sched_setaffinity(0, sizeof before, &before);
    std::filesystem::remove_all(temp);

    std::printf("set repeated %d times: %.1f MB in %d files\n", copies, megabytes,
                copies * int(Feeds().size()));
    if (oursLines < 0 || sfeedLines < 0) {
      std::printf("a process failed: no ratio\n");
      continue;
    }
    if (oursLines != sfeedLines)
      std::printf("items differ: feed_parse_tool %ld, sfeed %ld\n", oursLines, sfeedLines);
    std::printf(
        "whole processes: feed_parse_tool %.3f s wall (%.3f s cpu, %.0f MB/s), sfeed %.3f s wall "
        "(%.3f s cpu, %.0f MB/s); ratio %.2fx wall, %.2fx cpu (goal 1x)\n",
        oursWall, oursCpu, megabytes / oursWall, sfeedWall, sfeedCpu, megabytes / sfeedWall,
        sfeedWall / oursWall, sfeedCpu / oursCpu);
    if (inMemory.empty() || startUser.empty()) {
      std::printf("in memory: no rounds\n");
      continue;
    }
    const double ours = Median(inMemory);
    const double sfeedParse = std::max(Median(sfeedUser) - Mean(startUser), 1e-6);
    const double sfeedWhole = std::max(Median(sfeedTotal) - Mean(startTotal), 1e-6);
    std::printf(
        "in memory (medians of %zu rounds): ParseFeed %.3f s (%.0f MB/s; fastest %.3f s), sfeed user %.3f s "
        "less start-up %.3f s = %.3f s (%.0f MB/s); ratio %.2fx (goal 1x); against sfeed's user and system "
        "time less start-up (%.3f s): %.2fx\n",
        inMemory.size(), ours, megabytes / ours, *std::min_element(inMemory.begin(), inMemory.end()),
        Median(sfeedUser), Mean(startUser), sfeedParse, megabytes / sfeedParse, sfeedParse / ours, sfeedWhole,
        sfeedWhole / ours);
    state.counters["ratio_sfeed_process"] = sfeedWall / oursWall;
    state.counters["ratio_sfeed_memory"] = sfeedParse / ours;
  }
}
BENCHMARK(BM_FiftyMegabytesAgainstSfeed)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
