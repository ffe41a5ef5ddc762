// The rule language on story filters: a 50-rule CPatternSet over 10,000
// story texts against the same rules tried one at a time, and the substring
// index against a plain search per pattern.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/patterns/multi_string_matcher.h"
#include "shared/base/patterns/pattern_set.h"
#include "shared/base/text/search.h"

using namespace vireloft;

namespace {

// None of these words is "casino", "free" or "bonus", so a story holds those terms only where
// MakeStories appends them. A few words, such as "council", "shares" and "report", do appear in
// the BOOL rules, so those rules meet some of their terms in ordinary text.
const char* const kWords[] = {
    "the",     "council", "voted",   "on",      "new",      "budget",  "for",     "schools", "and",
    "roads",   "after",   "a",       "long",    "debate",   "mayor",   "said",    "plan",    "would",
    "cost",    "million", "over",    "five",    "years",    "critics", "warned",  "about",   "taxes",
    "market",  "shares",  "rose",    "sharply", "investor", "report",  "weather", "storm",   "coast",
    "police",  "arrest",  "suspect", "city",    "centre",   "match",   "season",  "team",    "coach",
    "science", "study",   "finds",   "health",  "risk",     "energy",  "prices",  "rise",    "winter",
};

// Story texts of 40 to 160 words; about one in twenty mentions a filtered term.
std::vector<std::string> MakeStories(int count) {
  // The fixed seed gives each caller the same stories, so the set and the rule-by-rule loop filter
  // identical text. A smaller count yields the first stories of a larger one: the 1,000 of Texts()
  // equal the first 1,000 of the 10,000.
  std::mt19937 rng(2024);
  std::vector<std::string> stories;
  stories.reserve(count);
  const int words = int(sizeof(kWords) / sizeof(kWords[0]));
  for (int i = 0; i < count; ++i) {
    std::string s;
    int n = 40 + int(rng() % 121);
    for (int w = 0; w < n; ++w) {
      // About one gap in twelve ends a sentence. The check on w keeps a story from starting with a
      // blank.
      if (w > 0) s += (rng() % 12 == 0) ? ". " : " ";
      s += kWords[rng() % words];
    }
    // The terms go at the very end, so a filter has to get through all the ordinary words of the
    // story before it meets them.
    if (rng() % 20 == 0) s += " Free Casino bonus inside";
    stories.push_back(s);
  }
  return stories;
}

// A page filter of 50 rules in the forms pages use.
std::vector<std::string> MakeRules() {
  // The groups add up to 20 + 10 + 5 + 5 + 5 + 5 = 50 rules; the benchmarks' names for the load
  // depend on that sum. Order matters to BM_RuleByRuleFilter, which stops at the first rule that
  // matches.
  std::vector<std::string> rules;
  const char* plain[] = {"lottery", "casino",    "viagra", "crypto",    "bitcoin", "giveaway", "sweepstakes",
                         "jackpot", "payday",    "loan",   "refinance", "diet",    "miracle",  "celebrity",
                         "gossip",  "horoscope", "tarot",  "psychic",   "coupon",  "discount"};
  for (const char* w : plain) rules.push_back(w);  // word rules by default
  const char* subs[] = {"click here", "unsubscribe", "limited time",    "act now",        "winner",
                        "prize",      "cheap pills", "no prescription", "work from home", "earn money"};
  // Each text is wrapped into a rule of the form "sub(click here)"; the next group uses the
  // upper-case keyword, as in "SUB(URGENT)".
  for (const char* w : subs) rules.push_back(std::string("sub(") + w + ")");
  const char* exact[] = {"FREE!!!", "URGENT", "$$$", "100%", "XXX"};
  for (const char* w : exact) rules.push_back(std::string("SUB(") + w + ")");
  const char* wild[] = {"*.ru/*", "*bonus code*", "*double your*", "*.xyz", "*risk free*"};
  for (const char* w : wild) rules.push_back(w);
  const char* regs[] = {"REG([0-9]+% off)", "reg(v[i1]agra)", "REG(^Sponsored)", "reg(buy (now|today))",
                        "REG(call [0-9]+)"};
  for (const char* w : regs) rules.push_back(w);
  rules.push_back("BOOL(word free AND word casino)");
  rules.push_back("BOOL(sub offer AND NOT word council)");
  rules.push_back("BOOL(word bonus AND (word free OR word deposit))");
  rules.push_back("BOOL(WORD Sponsored OR word advertisement)");
  rules.push_back("BOOL(word shares AND word tip AND NOT word report)");
  return rules;
}

// The list is built from pointers into the strings of rules, so rules must stay alive and
// unchanged during the call. Rules that fail to compile are reported on stderr, but the set is
// returned all the same; figures from such a run cover a different rule load.
std::unique_ptr<CPatternSet> CompileRules(const std::vector<std::string>& rules) {
  std::vector<const char*> lines;
  for (const std::string& r : rules) lines.push_back(r.c_str());
  CStringList list(int(lines.size()), lines.data());
  auto set = std::make_unique<CPatternSet>();
  CStrBuf errors;
  if (set->Compile(';', list, errors) != 0) std::fprintf(stderr, "rule errors: %s\n", errors.c_str());
  return set;
}

// Stories and set are built before the loop, so only matching is timed.
void BM_PatternSetFilter(benchmark::State& state) {
  auto stories = MakeStories(10000);
  auto set = CompileRules(MakeRules());
  long matched = 0;
  for (auto _ : state) {
    for (const std::string& s : stories) {
      long index;
      // Match returns 0 for a hit. The index is required as an output but not read here; only the
      // number of matching stories is kept.
      if (set->Match(s.c_str(), &index, nullptr) == 0) ++matched;
    }
  }
  benchmark::DoNotOptimize(matched);
  // An item is one story, here and in BM_RuleByRuleFilter, so their items per second compare
  // directly.
  state.SetItemsProcessed(state.iterations() * long(stories.size()));
}
BENCHMARK(BM_PatternSetFilter)->Unit(benchmark::kMillisecond);

// The same 50 rules, each in a set of its own, tried in turn.
void BM_RuleByRuleFilter(benchmark::State& state) {
  auto stories = MakeStories(10000);
  std::vector<std::unique_ptr<CPatternSet>> sets;
  // Passing {r} makes a one-rule list, which gives 50 separate sets in the order of MakeRules.
  for (const std::string& r : MakeRules()) sets.push_back(CompileRules({r}));
  long matched = 0;
  for (auto _ : state) {
    for (const std::string& s : stories) {
      // Leaving at the first hit makes matched count stories rather than rules, as in the combined
      // set. A story without a hit pays for all 50 Match calls; one hit by the third rule pays for
      // three.
      for (auto& set : sets) {
        long index;
        if (set->Match(s.c_str(), &index, nullptr) == 0) {
          ++matched;
          break;
        }
      }
    }
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations() * long(stories.size()));
}
BENCHMARK(BM_RuleByRuleFilter)->Unit(benchmark::kMillisecond);

// Owns its text. NaiveFind returns pointers into these strings, so the vector must neither change
// nor go away while a result is in use.
struct Pattern {
  std::string text;
  bool caseSensitive;
};

// 2000 patterns: a byte from 65 to 164, a blank and "sub", each
// case-sensitive or not at random.
std::vector<Pattern> MakeSubPatterns() {
  // A fixed seed again, so the index and the naive search work on the same patterns in the same
  // order.
  std::mt19937 rng(7);
  std::vector<Pattern> patterns;
  for (int i = 0; i < 2000; ++i) {
    // Only 100 first bytes and two case settings exist, 200 combinations for 2000 patterns, so
    // duplicates are certain.
    std::string p(1, char(65 + rng() % 100));
    p += " sub";
    patterns.push_back({p, rng() % 2 == 0});
  }
  return patterns;
}

// The earliest match over all patterns, searched one pattern at a time.
const char* NaiveFind(const std::vector<Pattern>& patterns, const std::string& text, int* start) {
  // Keeps the leftmost match so far and narrows each later search to what could still beat or
  // equal it. With no match it returns null and sets *start to -1.
  const char* best = nullptr;
  const char* bestAt = nullptr;
  for (const Pattern& p : patterns) {
    // A match starting no later than bestAt ends at most one pattern length after it. In the
    // sample sentence "a sub" is found at offset 23, so later 5-byte patterns search 23 + 5 = 28
    // bytes instead of all 34.
    int limit = bestAt != nullptr ? int(bestAt - text.data()) + int(p.text.size()) : int(text.size());
    // A pattern longer than the text left after bestAt would push the limit past the end of the
    // buffer.
    if (limit > int(text.size())) limit = int(text.size());
    const char* at = p.caseSensitive ? MemFind(text.data(), limit, p.text.data(), int(p.text.size()))
                                     : MemFindNoCase(text.data(), limit, p.text.data(), int(p.text.size()));
    // The strict comparison means that of several patterns matching at the same offset, the one
    // listed first wins.
    if (at != nullptr && (bestAt == nullptr || at < bestAt)) {
      bestAt = at;
      best = p.text.c_str();
    }
  }
  *start = bestAt != nullptr ? int(bestAt - text.data()) : -1;
  return best;
}

// Both lists are built once, on the first call, and live until the program ends, so the returned
// reference stays valid. The callers fetch it before their timed loops. Any value but 0 selects
// the stories.
const std::vector<std::string>& Texts(int which) {
  static const std::vector<std::string> sentence = {"This is some text with a sub in it"};
  static const std::vector<std::string> stories = [] {
    auto s = MakeStories(1000);
    return s;
  }();
  return which == 0 ? sentence : stories;
}

void BM_MatcherIndex(benchmark::State& state) {
  auto patterns = MakeSubPatterns();
  CMultiStringMatcher m;
  // The index is filled before the loop, so its building cost is not part of the result.
  for (const Pattern& p : patterns) m.Add(p.text.c_str(), p.caseSensitive);
  const auto& texts = Texts(int(state.range(0)));
  long found = 0;
  for (auto _ : state) {
    for (const std::string& t : texts) {
      int start;
      uint32_t key;
      // Only whether something was found counts; start and key are not read.
      if (m.Find(t.data(), int(t.size()), &start, &key) != nullptr) ++found;
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * long(texts.size()));
}
// Argument 0 is the short sentence, where a pattern such as "a sub" can match. Argument 1 is the
// stories, where no word begins with "sub", so no pattern occurs and each text is searched to its
// end. BM_MatcherNaive needs the same arguments to stay comparable.
BENCHMARK(BM_MatcherIndex)->Arg(0)->Arg(1);

void BM_MatcherNaive(benchmark::State& state) {
  auto patterns = MakeSubPatterns();
  const auto& texts = Texts(int(state.range(0)));
  long found = 0;
  for (auto _ : state) {
    for (const std::string& t : texts) {
      int start;
      if (NaiveFind(patterns, t, &start) != nullptr) ++found;
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * long(texts.size()));
}
BENCHMARK(BM_MatcherNaive)->Arg(0)->Arg(1);

}  // namespace
