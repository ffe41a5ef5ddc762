// The CPU one feed body costs a body worker, through the entry the workers
// use (ParseFeedBody: the checksum, the parse, the stories' build, the
// packing of their descriptions, the touches in a lent seen cache), over
// feeds shaped as service_bench.py's scale part makes them: 12 KB of 14
// stories, each a title, a link, a guid and an escaped HTML description of
// words drawn from a fixed list. The stages are timed apart beside it (the
// XML parse alone, the description group's compression and its level, the
// checksum, the cleaning of the descriptions), so that a profile of
// BM_ParseFeedBody (perf record on this program) reads against them; the
// heap a parsed feed keeps is reported with it (mallinfo2).
// Usage: feed_body_bench [--benchmark_filter=...] [--benchmark_min_time=...]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "app/feeds/feed.h"
#include "app/stories/description_pack.h"
#include "app/stories/feed_parser.h"
#include "shared/base/text/hashes.h"
#include "shared/base/xml/xml_document.h"

namespace {

constexpr int64_t kContentTime = 1797076800;
constexpr size_t kFeedBytes = 12 * 1024;
constexpr int kStories = 14;
constexpr int kFeedCount = 64;

// The words of service_bench.py's scale feeds.
const char* const kWords[] = {
    "city",     "council", "budget",     "vote",     "school",  "water",  "river",   "bridge",     "road",
    "market",   "price",   "energy",     "power",    "plant",   "report", "health",  "hospital",   "doctor",
    "patient",  "study",   "science",    "research", "team",    "game",   "season",  "player",     "coach",
    "weather",  "storm",   "rain",       "snow",     "summer",  "winter", "court",   "judge",      "law",
    "police",   "fire",    "station",    "train",    "airport", "flight", "company", "worker",     "union",
    "strike",   "bank",    "loan",       "rate",     "house",   "home",   "family",  "child",      "parent",
    "museum",   "art",     "music",      "festival", "film",    "book",   "library", "park",       "garden",
    "farm",     "food",    "restaurant", "street",   "village", "region", "country", "government", "minister",
    "election", "party",   "plan",       "project",  "year",    "month",  "week",    "today",      "local",
    "national", "new",     "old",        "first",    "last",    "big",    "small",   "early",      "late",
    "public",   "private", "open",       "closed",   "says",    "said",   "will",    "would",      "could",
    "after",    "before",  "during",     "while",    "about",   "over",   "under",   "near",       "with",
    "from",     "into",    "against",    "between",  "through"};

std::string Capitalized(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
  return text;
}

// One scale feed of about kFeedBytes, the same for the same index.
std::string ScaleFeed(int index) {
  std::mt19937 random{unsigned(index)};
  auto word = [&] { return std::string(kWords[random() % std::size(kWords)]); };
  char line[512];
  std::snprintf(line, sizeof line,
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\"><channel>"
                "<title>Feed %d</title><link>http://example.org/%d/</link>"
                "<description>Bench feed</description>\n",
                index, index);
  const std::string head = line;
  const std::string tail = "</channel></rss>\n";
  const size_t share = (kFeedBytes - head.size() - tail.size()) / kStories;
  std::string feed = head;
  for (int n = 0; n < kStories; ++n) {
    std::string title;
    for (int i = 0; i < 7; ++i) title += (i > 0 ? " " : "") + word();
    std::snprintf(line, sizeof line, "http://example.org/%d/%d", index, n);
    const std::string link = line;
    std::snprintf(line, sizeof line,
                  "<item><title>%s</title><link>%s</link><guid isPermaLink=\"false\">feed-%d-story-%d</guid>"
                  "<description>&lt;p&gt;",
                  Capitalized(title).c_str(), link.c_str(), index, n);
    const std::string before = line;
    const std::string after =
        " &lt;a href=\"" + link + "/more\"&gt;Read more&lt;/a&gt;&lt;/p&gt;</description></item>\n";
    std::string words;
    size_t length = before.size() + after.size();
    while (length < share) {
      const std::string next = word();
      words += (words.empty() ? "" : " ") + next;
      length += next.size() + 1;
    }
    feed += before + Capitalized(words) + "." + after;
  }
  return feed + tail;
}

const std::vector<std::string>& Feeds() {
  static const std::vector<std::string> feeds = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kFeedCount; ++i) out.push_back(ScaleFeed(i));
    return out;
  }();
  return feeds;
}

// A folder for the seen caches, removed at exit.
struct TempFolder {
  std::string path;
  TempFolder() {
    char pattern[] = "/tmp/feed_body_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::string& CacheFolder() {
  static const TempFolder folder;
  return folder.path;
}

vireloft::FeedParseTexts Texts(int index) {
  vireloft::FeedParseTexts texts;
  texts.url = "http://127.0.0.1/feeds/" + std::to_string(index) + ".xml";
  return texts;
}

// One body as a worker gets it: the downloaded bytes in a buffer of their
// own, with a first cycle's seen cache (no file yet) lent.
void ParseOneBody(int index, vireloft::FeedParseOutcome& outcome) {
  const std::string& feed = Feeds()[size_t(index)];
  vireloft::CStrBuf body;
  body.Assign(int(feed.size()), feed.data());
  const std::string path = CacheFolder() + "/" + std::to_string(index) + ".seen";
  outcome.seenCache = std::make_unique<vireloft::CSeenUrlCache>(path.c_str(), 7 * 86400);
  vireloft::ParseFeedBody(&body, kContentTime, Texts(index), outcome);
  if (outcome.result != 0 || outcome.stories.Count() != kStories) {
    std::fprintf(stderr, "feed %d: result %d, %d stories: %s\n", index, outcome.result,
                 outcome.stories.Count(), outcome.errorText.c_str());
    std::abort();
  }
}

void BM_ParseFeedBody(benchmark::State& state) {
  int index = 0;
  for (auto _ : state) {
    vireloft::FeedParseOutcome outcome;
    ParseOneBody(index, outcome);
    index = (index + 1) % kFeedCount;
    benchmark::DoNotOptimize(outcome.stories.Count());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Feeds()[0].size()));
  if (state.threads() > 1) return;
  // The heap a parsed feed's stories keep (their texts, packs and groups),
  // over every feed parsed and held at once.
  std::vector<vireloft::FeedParseOutcome> held(kFeedCount);
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kFeedCount; ++i) {
    ParseOneBody(i, held[size_t(i)]);
    held[size_t(i)].seenCache.reset();
  }
  state.counters["kept_bytes_a_feed"] = double(mallinfo2().uordblks - before) / kFeedCount;
}
// With 2 to 8 threads parsing at once, as the body workers do, the CPU
// column is one feed's CPU on a thread among that many.
BENCHMARK(BM_ParseFeedBody)->Unit(benchmark::kMicrosecond)->ThreadRange(1, 8)->UseRealTime();

// The XML parse alone, on the same bodies: what the walk and the stories
// add to it is BM_ParseFeedBody's time less this.
void BM_FeedXmlOnly(benchmark::State& state) {
  int index = 0;
  for (auto _ : state) {
    const std::string& feed = Feeds()[size_t(index)];
    vireloft::CStrBuf body;
    body.Assign(int(feed.size()), feed.data());
    vireloft::CXmlDocument document(1);
    document.useArena = true;
    document.htmlEntities = true;
    document.encodingMode = vireloft::kXmlEncodingUtf8;
    vireloft::CStrBuf error;
    if (document.Parse(body, &error) != 0) std::abort();
    index = (index + 1) % kFeedCount;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedXmlOnly)->Unit(benchmark::kMicrosecond);

// The raw descriptions of a parsed scale feed.
std::vector<std::string> RawDescriptions(int index) {
  std::vector<std::string> raws;
  vireloft::FeedParseOutcome outcome;
  ParseOneBody(index, outcome);
  for (int i = 0; i < outcome.stories.Count(); ++i) {
    const vireloft::CStoryTextRead raw = outcome.stories.At(i)->RawDescription();
    raws.emplace_back(raw.c_str(), size_t(raw.length));
  }
  return raws;
}

// The plain text of a feed's description group, as the story list lays it
// out: each story's raw description alone (its description is the raw
// one cleaned).
std::string GroupPlainText(int index) {
  std::string plain;
  std::string entry;
  vireloft::CStrBuf cleaned;
  for (const std::string& raw : RawDescriptions(index)) {
    vireloft::CleanDescriptionText(int(raw.size()), raw.data(), cleaned);
    vireloft::AppendGroupTexts(cleaned.data, size_t(cleaned.length), raw.data(), raw.size(), true, plain,
                               entry);
  }
  return plain;
}

// The group's compression as the parse makes it (CDescriptionGroup::Make),
// with the bytes the group keeps a feed.
void BM_DescriptionGroupMake(benchmark::State& state) {
  std::vector<std::string> plains;
  for (int i = 0; i < 8; ++i) plains.push_back(GroupPlainText(i));
  size_t kept = 0;
  for (const std::string& plain : plains) {
    const vireloft::CDescriptionGroup* group = vireloft::CDescriptionGroup::Make(plain);
    kept += group->Bytes();
    group->Release();
  }
  int index = 0;
  for (auto _ : state) {
    const vireloft::CDescriptionGroup* group = vireloft::CDescriptionGroup::Make(plains[size_t(index)]);
    benchmark::DoNotOptimize(group);
    group->Release();
    index = (index + 1) % 8;
  }
  state.counters["plain_bytes"] = double(plains[0].size());
  state.counters["group_bytes"] = double(kept) / 8;
}
BENCHMARK(BM_DescriptionGroupMake)->Unit(benchmark::kMicrosecond);

// The same text through zstd at other levels, one context reused: what a
// level saves in time against what it costs in bytes a feed.
void BM_GroupFrameLevel(benchmark::State& state) {
  const int level = int(state.range(0));
  std::vector<std::string> plains;
  for (int i = 0; i < 8; ++i) plains.push_back(GroupPlainText(i));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0);
  std::string frame(ZSTD_compressBound(64 * 1024), '\0');
  size_t bytes = 0;
  for (const std::string& plain : plains)
    bytes += ZSTD_compress2(context, frame.data(), frame.size(), plain.data(), plain.size());
  int index = 0;
  for (auto _ : state) {
    const std::string& plain = plains[size_t(index)];
    benchmark::DoNotOptimize(ZSTD_compress2(context, frame.data(), frame.size(), plain.data(), plain.size()));
    index = (index + 1) % 8;
  }
  ZSTD_freeCCtx(context);
  state.counters["frame_bytes"] = double(bytes) / 8;
}
BENCHMARK(BM_GroupFrameLevel)
    ->Arg(19)
    ->Arg(9)
    ->Arg(3)
    ->Arg(2)
    ->Arg(1)
    ->Arg(-1)
    ->Arg(-3)
    ->Arg(-5)
    ->Unit(benchmark::kMicrosecond);

// The checksum ParseFeedBody takes of each body.
void BM_FeedBodyCrc(benchmark::State& state) {
  const std::string& feed = Feeds()[0];
  for (auto _ : state) benchmark::DoNotOptimize(vireloft::Crc32(int(feed.size()), feed.data()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(feed.size()));
}
BENCHMARK(BM_FeedBodyCrc)->Unit(benchmark::kMicrosecond);

// The descriptions' cleaning alone: each story's raw description (the
// escaped HTML the XML parse leaves) made into its text.
void BM_FeedDescriptionCleaning(benchmark::State& state) {
  const std::vector<std::string> raws = RawDescriptions(0);
  vireloft::CStrBuf out;
  for (auto _ : state) {
    for (const std::string& raw : raws) vireloft::CleanDescriptionText(int(raw.size()), raw.data(), out);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedDescriptionCleaning)->Unit(benchmark::kMicrosecond);

}  // namespace
