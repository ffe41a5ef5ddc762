// CRegex against POSIX regexec and std::regex on typical filter patterns,
// searching a feed-sized text (about 64 KB of story text) for the first match.
#include <benchmark/benchmark.h>
#include <regex.h>

#include <cstdint>
#include <regex>
#include <string>

#include "shared/base/text/regex.h"

namespace {

struct Filter {
  const char* pattern;
  bool caseSensitive;
};

// Patterns of the kind the filter rules hold; most do not match, so the
// whole text is searched.
const Filter kFilters[] = {
    {"v[i1l]agra", false},
    {"(free|cheap) (pills|loans|meds)", true},
    {"[0-9]+% off", true},
    {"stock (alert|tip)s?", false},
    {"casino.*bonus", true},
    {"^<rss", true},
    {"[A-Z][a-z]+ [A-Z][a-z]+ said", true},
    {"unsubscribe|click here", false},
};
// Taken from the array, so a new filter is picked up by all three DenseRange calls.
constexpr int kFilterCount = sizeof(kFilters) / sizeof(kFilters[0]);

// Built on the first call and shared by the three engines, so they search the same bytes. The
// first caller builds it ahead of its timed loop.
const std::string& FeedText() {
  static const std::string text = [] {
    const char* words[] = {"the",     "council", "said",      "on",       "Monday",   "that",   "new",
                           "rules",   "for",     "housing",   "would",    "take",     "effect", "next",
                           "year",    "after",   "a",         "long",     "debate",   "among",  "local",
                           "groups",  "and",     "residents", "Market",   "prices",   "rose",   "by",
                           "3",       "percent", "while",     "analysts", "warned",   "of",     "further",
                           "changes", "in",      "energy",    "costs",    "Officials"};
    std::string out = "<p>";
    uint32_t seed = 2024;
    while (out.size() < 64 * 1024) {
      // A linear congruential generator; unsigned arithmetic wraps at 32 bits by definition, so
      // the text is the same on each platform.
      seed = seed * 1103515245u + 12345u;
      // The upper bits choose the word because the low bits of such a generator repeat quickly.
      out += words[(seed >> 16) % (sizeof(words) / sizeof(words[0]))];
      // The low five bits run through all 32 values before they repeat, so a paragraph ends after
      // exactly every 32nd word.
      out += (seed & 0x1F) == 0 ? ".</p>\n<p>" : " ";
    }
    // "stock" is not among the words above, so the stock filter finds its first match only here,
    // after searching the whole text.
    out += "Stock alert: John Smith said buy now.</p>";
    return out;
  }();
  return text;
}

void BM_CRegex(benchmark::State& state) {
  const Filter& f = kFilters[state.range(0)];
  vireloft::CRegex re;
  // Compiled once, outside the timed loop, as in the other two benchmarks.
  if (re.Compile(f.pattern) == nullptr) {
    state.SkipWithError("compile failed");
    return;
  }
  // Case handling is a field of the compiled object here and is set before the first Find; the
  // other engines take it as a compile flag.
  re.caseSensitive = f.caseSensitive ? 1 : 0;
  const std::string& text = FeedText();
  for (auto _ : state) benchmark::DoNotOptimize(re.Find(text.c_str()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetLabel(f.pattern);
}

void BM_Posix(benchmark::State& state) {
  const Filter& f = kFilters[state.range(0)];
  regex_t re;
  // A failed regcomp leaves nothing to release, so this path returns without regfree.
  if (regcomp(&re, f.pattern, REG_EXTENDED | (f.caseSensitive ? 0 : REG_ICASE)) != 0) {
    state.SkipWithError("compile failed");
    return;
  }
  const std::string& text = FeedText();
  // One slot asks for the position of the whole match only, not of the groups.
  regmatch_t m[1];
  for (auto _ : state) benchmark::DoNotOptimize(regexec(&re, text.c_str(), 1, m, 0));
  regfree(&re);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetLabel(f.pattern);
}

void BM_StdRegex(benchmark::State& state) {
  const Filter& f = kFilters[state.range(0)];
  // The extended grammar makes std::regex read the patterns by the same POSIX rules as regcomp;
  // flag_type(0) adds nothing for case-sensitive filters.
  auto flags = std::regex::extended | (f.caseSensitive ? std::regex::flag_type(0) : std::regex::icase);
  // A bad pattern throws std::regex_error here, so there is no error branch as in the others.
  std::regex re(f.pattern, flags);
  const std::string& text = FeedText();
  std::smatch m;
  for (auto _ : state) benchmark::DoNotOptimize(std::regex_search(text, m, re));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetLabel(f.pattern);
}

BENCHMARK(BM_CRegex)->DenseRange(0, kFilterCount - 1);
BENCHMARK(BM_Posix)->DenseRange(0, kFilterCount - 1);
BENCHMARK(BM_StdRegex)->DenseRange(0, kFilterCount - 1);

}  // namespace
