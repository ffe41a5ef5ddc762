// Messages: load each message of a deterministic 10 MB mbox-like file
// (written by message_corpus.py), read From, To, Cc, the decoded Subject and
// the Date, and walk every part; then generate each text with NextPiece.
// After the runs the same work is timed with Python's email package on the
// same file and the rates and ratios are printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/io/streams.h"
#include "shared/mail/message/email_message.h"

namespace vireloft {
namespace {

// Times loading and generating mail messages, then prints the rates beside those of Python's email
// package. On first use Messages() runs the corpus script, splits the file it writes and keeps the
// texts for the rest of the process. LoadAndRead() and Generate() are the units of work, shared by
// the registered benchmarks and by CompareWithPython(), which main() calls last and which runs the
// script again with --time.
const char kCorpusPath[] = "/tmp/vireloft_message_bench.mbox";

const std::vector<std::string>& Messages() {
  static const std::vector<std::string> messages = [] {
    std::string command =
        std::string("/usr/bin/python3 ") + VIRELOFT_BENCH_DIR "/message_corpus.py " + kCorpusPath;
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot write the corpus\n");
    std::vector<std::string> out;
    FILE* f = std::fopen(kCorpusPath, "rb");
    // Without a file the list stays empty, and CompareWithPython() then returns at once.
    if (f == nullptr) return out;
    std::string data;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
    std::fclose(f);
    const std::string marker = "From bench@example.com ";
    size_t pos = 0;
    while (pos < data.size()) {
      // A marker counts only at the start of a line. With its CRLF at offset 500, end is 502: the
      // message keeps the CRLF and the next entry begins at the marker, which the next search
      // passes over because the CRLF before it lies behind pos.
      size_t next = data.find("\r\n" + marker, pos);
      size_t end = next == std::string::npos ? data.size() : next + 2;
      std::string entry = data.substr(pos, end - pos);
      size_t line = entry.find("\r\n");
      out.push_back(line == std::string::npos ? entry : entry.substr(line + 2));
      pos = end;
    }
    return out;
  }();
  return messages;
}

size_t LoadAndRead(const std::string& raw) {
  CEmailMessage message;
  CStream* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
  message.LoadStream(&stream, -1);
  // Each value read adds to the result, which callers hand to DoNotOptimize so that the work is
  // not optimised away.
  size_t seen = 0;
  if (message.GetFrom() != nullptr) ++seen;
  seen += size_t(message.GetToCount() + message.GetCcCount());
  seen += std::string(message.GetSubjectDecoded()).size();
  seen += message.GetDate(false) > 0;
  for (CMimePart* p = message.FirstDescendant(true); p != nullptr; p = message.NextDescendant(p, true))
    ++seen;
  return seen;
}

// Callers repeat this on the same loaded messages, so the timings count on NextPiece starting over
// once it has returned an empty result.
size_t Generate(CEmailMessage& message) {
  size_t bytes = 0;
  while (auto piece = message.NextPiece()) bytes += size_t(piece->length);
  return bytes;
}

void BM_LoadReadWalk(benchmark::State& state) {
  const auto& messages = Messages();
  for (auto _ : state) {
    for (const auto& raw : messages) benchmark::DoNotOptimize(LoadAndRead(raw));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(messages.size()));
}
BENCHMARK(BM_LoadReadWalk)->Unit(benchmark::kMillisecond);

void BM_Generate(benchmark::State& state) {
  const auto& messages = Messages();
  std::vector<std::unique_ptr<CEmailMessage>> loaded;
  size_t total = 0;
  for (const auto& raw : messages) {
    auto message = std::make_unique<CEmailMessage>();
    CStream* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
    message->LoadStream(&stream, -1);
    message->SetMessageId("bench@example.com");
    loaded.push_back(std::move(message));
    total += raw.size();
  }
  for (auto _ : state) {
    for (auto& message : loaded) benchmark::DoNotOptimize(Generate(*message));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(BM_Generate)->Unit(benchmark::kMillisecond);

template <typename F>
double BestSeconds(F&& work) {
  // Higher than any real run, so the first run replaces it; the fastest of three is the least
  // disturbed by other work on the machine.
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

double JsonNumber(const std::string& json, const std::string& key) {
  // The number starts after the key, its two quotes and the colon, so the key default skips 7 + 3
  // = 10 characters; strtod passes over a space there. A missing key gives 0.
  size_t pos = json.find("\"" + key + "\":");
  return pos == std::string::npos ? 0 : std::strtod(json.c_str() + pos + key.size() + 3, nullptr);
}

void CompareWithPython() {
  const auto& messages = Messages();
  if (messages.empty()) return;
  double loadSeconds = BestSeconds([&] {
    for (const auto& raw : messages) benchmark::DoNotOptimize(LoadAndRead(raw));
  });
  std::vector<std::unique_ptr<CEmailMessage>> loaded;
  size_t total = 0;
  for (const auto& raw : messages) {
    auto message = std::make_unique<CEmailMessage>();
    CStream* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
    message->LoadStream(&stream, -1);
    message->SetMessageId("bench@example.com");
    loaded.push_back(std::move(message));
    total += raw.size();
  }
  size_t generated = 0;
  // An untimed pass to learn how many bytes are generated, as the rate below is in stored bytes.
  for (auto& message : loaded) generated += Generate(*message);
  std::printf("generated %zu bytes from %zu stored bytes\n", generated, total);
  double generateSeconds = BestSeconds([&] {
    for (auto& message : loaded) benchmark::DoNotOptimize(Generate(*message));
  });
  std::string command =
      std::string("/usr/bin/python3 ") + VIRELOFT_BENCH_DIR "/message_corpus.py " + kCorpusPath + " --time";
  std::string json;
  // If the script prints nothing, json stays empty, the Python figures become 0 and the guards
  // below print a ratio of 0 instead of dividing by it.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) json += buffer;
    pclose(pipe);
  }
  // loadSeconds covers one pass over the whole corpus; a ratio above 1 means this code is the
  // faster.
  double ours = double(messages.size()) / loadSeconds;
  double compat = JsonNumber(json, "compat32");
  double modern = JsonNumber(json, "default");
  double oursMb = double(total) / generateSeconds / 1e6;
  double asBytes = JsonNumber(json, "as_bytes_mb");
  std::printf(
      "load, read, walk: ours %.0f messages/s; Python compat32 %.0f (ratio %.1f), default %.0f (ratio "
      "%.1f)\n",
      ours, compat, compat > 0 ? ours / compat : 0, modern, modern > 0 ? ours / modern : 0);
  std::printf("generate: ours %.1f MB/s; Python as_bytes %.1f MB/s (ratio %.1f)\n", oursMb, asBytes,
              asBytes > 0 ? oursMb / asBytes : 0);
}

}  // namespace
}  // namespace vireloft

// Written out rather than taken from BENCHMARK_MAIN, because the comparison has to follow the
// benchmarks; it runs whatever --benchmark_filter selects.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vireloft::CompareWithPython();
  return 0;
}
