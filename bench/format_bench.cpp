// FormatToBuffer against the C library's snprintf on the same directives.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>

#include "shared/base/text/format.h"

namespace {

// FormatToBuffer takes a va_list; this wrapper gives it the variadic signature that the templates
// below expect. Theirs does the same for vsnprintf, so both sides pay for the same extra call.
int Ours(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vireloft::FormatToBuffer(buffer, size, format, args);
  va_end(args);
  return n;
}

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int Theirs(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

// The formatter is a template argument, so each instantiation has its callee fixed at compile
// time.
template <int (*format)(char*, size_t, const char*, ...)>
void Integers(benchmark::State& state) {
  char buffer[256];
  int i = 0;
  for (auto _ : state) {
    // The arguments change with i, so the digits differ between rounds. For i = 1 the text is "1
    // 7919 deadbeee 1000003|-1    |".
    benchmark::DoNotOptimize(format(buffer, sizeof(buffer), "%d %5u %08x %ld|%-6d|", i, unsigned(i) * 7919u,
                                    unsigned(i) ^ 0xdeadbeefu, long(i) * 1000003L, -i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

template <int (*format)(char*, size_t, const char*, ...)>
void Strings(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    // Covers padding and cutting: %-20s adds nine spaces after "example.org", and %.8s stops after
    // "abcdefgh".
    benchmark::DoNotOptimize(format(buffer, sizeof(buffer), "GET %s HTTP/1.1\r\nHost: %-20s\r\nX: %.8s\r\n",
                                    "/feeds/news.xml", "example.org", "abcdefghijkl"));
  }
  state.SetItemsProcessed(state.iterations());
}

template <int (*format)(char*, size_t, const char*, ...)>
void LogLine(benchmark::State& state) {
  char buffer[256];
  int i = 0;
  for (auto _ : state) {
    // Zero-padded fields mixed with text, as in a log: i = 61 gives second 01 and 2257 bytes.
    benchmark::DoNotOptimize(format(buffer, sizeof(buffer),
                                    "%04d-%02d-%02d %02d:%02d:%02d [%s] feed %d: %s (%ld bytes)", 2024, 6, 11,
                                    12, 34, i % 60, "Message", i, "downloaded", long(i) * 37));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(Integers, Ours)->Name("Integers/FormatToBuffer");
BENCHMARK_TEMPLATE(Integers, Theirs)->Name("Integers/snprintf");
BENCHMARK_TEMPLATE(Strings, Ours)->Name("Strings/FormatToBuffer");
BENCHMARK_TEMPLATE(Strings, Theirs)->Name("Strings/snprintf");
BENCHMARK_TEMPLATE(LogLine, Ours)->Name("LogLine/FormatToBuffer");
BENCHMARK_TEMPLATE(LogLine, Theirs)->Name("LogLine/snprintf");

}  // namespace
