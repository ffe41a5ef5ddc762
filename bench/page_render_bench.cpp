// The render of one page that prints every story of its feeds, alone: the
// stories are in the page's stream already and the page is rendered in
// both forms or in HTML alone (the default templates) into memory. Feeds as
// service_bench.py's scale part serves them: 14 stories a feed, each a
// title, a link, a guid and a description of a paragraph of words with a
// link after them. Stories "kept" hold their descriptions as a parse
// leaves them (grouped a feed); stories "plain" keep theirs plain. The page
// sanitises each raw text as it prints it. Gives stories a second and page
// bytes a second. The parse side (BM_GroupFeedStories) is the cost of a
// feed's stories made and grouped.
//   build/rel/bench/page_render_bench --benchmark_filter=BM_RenderPage
// (arguments: feeds, kept, XML too)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/pages/page.h"
#include "app/pages/page_charset.h"
#include "app/stories/description_pack.h"
#include "shared/base/charset/charset_table.h"
#include "tests/app/pages/pages_testutil.h"

namespace vireloft {
namespace {

constexpr int kStoriesAFeed = 14;
// A story's share of a 12 KB feed, as the scale part's feeds give it.
constexpr size_t kStoryBytes = 12 * 1024 / kStoriesAFeed - 120;

const char* const kWords[] = {"city",   "council", "budget", "vote",   "school", "water",  "river",
                              "bridge", "road",    "market", "price",  "energy", "power",  "plant",
                              "report", "health",  "study",  "season", "player", "storm",  "court",
                              "police", "train",   "bank",   "house",  "family", "museum", "festival"};

struct FeedStory {
  std::string title, link, guid, description, raw;
};

// The stories of feed index, the same for the same index. With rewritten,
// the markup is written otherwise than the sanitiser writes it (upper-case
// names, attributes in apostrophes), so a parse keeps its sanitised form.
std::vector<FeedStory> FeedStories(int index, bool rewritten = false) {
  std::mt19937 random(unsigned(index) + 1);
  auto word = [&] { return kWords[random() % (sizeof kWords / sizeof kWords[0])]; };
  std::vector<FeedStory> stories(kStoriesAFeed);
  for (int n = 0; n < kStoriesAFeed; ++n) {
    FeedStory& story = stories[size_t(n)];
    for (int w = 0; w < 7; ++w) {
      if (w > 0) story.title += ' ';
      story.title += word();
    }
    story.link = "http://example.org/" + std::to_string(index) + "/" + std::to_string(n);
    story.guid = "feed-" + std::to_string(index) + "-story-" + std::to_string(n);
    std::string words;
    while (words.size() < kStoryBytes - 60) {
      if (!words.empty()) words += ' ';
      words += word();
    }
    story.description = words + ". Read more";
    story.raw = rewritten ? "<P>" + words + ". <A HREF='" + story.link + "/more'>Read more</A></P>"
                          : "<p>" + words + ". <a href=\"" + story.link + "/more\">Read more</a></p>";
  }
  return stories;
}

// A feed story's texts as a parse gives them.
StoryTexts TextsOf(const FeedStory& s) {
  return StoryTexts{.title = s.title.c_str(),
                    .link = s.link.c_str(),
                    .description = s.description.c_str(),
                    .rawDescription = s.raw.c_str(),
                    .sourceName = "Feed",
                    .guid = s.guid.c_str()};
}

// One feed's stories as a parse keeps them (kept) or plain.
void MakeFeedStories(int index, bool kept, std::vector<CStoryRef>& out, bool rewritten = false) {
  const std::vector<FeedStory> stories = FeedStories(index, rewritten);
  if (!kept) {
    for (const FeedStory& s : stories)
      out.push_back(
          CStoryRef::Adopt(CStory::Create(int(out.size()), TextsOf(s), false, testing::kPagesNow - 3600, 0,
                                          testing::kPagesNow - 3600, nullptr, nullptr, false)));
    return;
  }
  CStoryList list;
  list.StartPackingLater();
  for (const FeedStory& s : stories) list.AddStory(TextsOf(s), false, testing::kPagesNow - 3600, 0);
  list.PackWaitingDescriptions();
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Share(i));
}

// The stories of feeds 0 to feeds - 1, as MakeFeedStories makes each feed's.
std::vector<CStoryRef> EveryFeedsStories(int feeds, bool kept, bool rewritten = false) {
  std::vector<CStoryRef> stories;
  for (int i = 0; i < feeds; ++i) MakeFeedStories(i, kept, stories, rewritten);
  return stories;
}

// The page's stream given every story as a publish gives it a feed's:
// each story's duplicate key made, taken and placed.
void FillStream(CPage& page, const std::vector<CStoryRef>& stories) {
  // The stream takes a count of its own of each story.
  for (const CStoryRef& story : stories)
    page.TakeStory(const_cast<CStory*>(story.get()), 0, testing::kPagesNow);
}

// The page's stream holding every story, afresh.
void ShowAll(CPage& page, const std::vector<CStoryRef>& stories) {
  page.ClearStories();
  FillStream(page, stories);
}

// The world's one page, set to hold every story of total, with the extra
// settings; false, with the benchmark skipped, when they are refused.
bool ConfigureEveryStoryPage(testing::PagesWorld& world, int total, benchmark::State& state,
                             const std::string& extra = "") {
  if (world.Configure("[Pages]\r\nPage0Name=All\r\nPage0Page=all.html\r\nPage0DaysOld=0\r\n" + extra +
                      "Page0MaxStories=" + std::to_string(total) + "\r\n"))
    return true;
  state.SkipWithError("the page's configuration was refused");
  return false;
}

void BM_RenderPage(benchmark::State& state) {
  const int feeds = int(state.range(0));
  const bool kept = state.range(1) != 0;
  const bool xml = state.range(2) != 0;
  testing::PagesWorld world;
  const int total = feeds * kStoriesAFeed;
  if (!ConfigureEveryStoryPage(world, total, state, "Page0EnableXML=Yes\r\nPage0XMLFileName=all.xml\r\n"))
    return;
  const std::vector<CStoryRef> stories = EveryFeedsStories(feeds, kept);
  CPage* page = world.Page(0);
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ShowAll(*page, stories);
    state.ResumeTiming();
    CStrBuf html, xmlText;
    if (page->Render(true, xml, &html, &xmlText, false, nullptr, nullptr) != total) {
      state.SkipWithError("the page did not print every story");
      return;
    }
    bytes += html.length + xmlText.length;
    benchmark::DoNotOptimize(html.data);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * total);
  state.SetBytesProcessed(bytes);
  state.SetLabel(std::string(kept ? "kept" : "plain") + (xml ? ", HTML and XML" : ", HTML"));
}

// A publish of the same page, HTML only as service_bench.py's page of every
// story: its files written (no records), or unchanged (records hold it);
// markup as the sanitiser writes it, or rewritten, which it must parse
// (once a story: the page keeps what it made while the story is shown).
void BM_PublishPage(benchmark::State& state) {
  const int feeds = int(state.range(0));
  const bool written = state.range(1) != 0;
  const bool rewritten = state.range(2) != 0;
  testing::PagesWorld world;
  const int total = feeds * kStoriesAFeed;
  if (!ConfigureEveryStoryPage(world, total, state)) return;
  const std::vector<CStoryRef> stories = EveryFeedsStories(feeds, true, rewritten);
  CPage* page = world.Page(0);
  for (auto _ : state) {
    state.PauseTiming();
    ShowAll(*page, stories);
    if (written) std::remove(page->DeliveryRecordsPath().c_str());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (page->Publish(nullptr) != 1) {
      state.SkipWithError("the page was not published");
      return;
    }
    // The first publish makes what the page keeps; the others reuse it.
    if (!state.counters.count("first_ms"))
      state.counters["first_ms"] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * total);
  state.SetLabel(std::string(written ? "written" : "unchanged") + (rewritten ? ", markup rewritten" : ""));
}

// The fill of the page's stream with every story (FillStream).
void BM_FillPageStream(benchmark::State& state) {
  const int feeds = int(state.range(0));
  testing::PagesWorld world;
  const int total = feeds * kStoriesAFeed;
  if (!ConfigureEveryStoryPage(world, total, state)) return;
  const std::vector<CStoryRef> stories = EveryFeedsStories(feeds, true);
  CPage* page = world.Page(0);
  for (auto _ : state) {
    state.PauseTiming();
    page->ClearStories();
    state.ResumeTiming();
    FillStream(*page, stories);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * total);
}

void BM_GroupFeedStories(benchmark::State& state) {
  std::vector<std::vector<FeedStory>> feeds;
  for (int i = 0; i < 64; ++i) feeds.push_back(FeedStories(i));
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<FeedStory>& stories = feeds[next++ % feeds.size()];
    CStoryList list;
    list.StartPackingLater();
    for (const FeedStory& s : stories) list.AddStory(TextsOf(s), false, testing::kPagesNow - 3600, 0);
    list.PackWaitingDescriptions();
    benchmark::DoNotOptimize(list.At(0));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kStoriesAFeed);
}

// The bytes a feed's stories keep for their descriptions once a parse has
// grouped them (their groups, or their own packs), markup written as the
// sanitiser writes it or otherwise.
void BM_FeedDescriptionBytes(benchmark::State& state) {
  const bool rewritten = state.range(0) != 0;
  constexpr int kFeeds = 200;
  double bytes = 0;
  for (auto _ : state) {
    // Twice: the first groups train the process's dictionary, which the
    // second pass's groups are made with.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) StartGroupDictionaryTraining();
      for (int wait = 0; pass == 1 && !GroupDictionaryReady() && wait < 200; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      bytes = 0;
      for (int i = 0; i < kFeeds; ++i) {
        const std::vector<FeedStory> stories = FeedStories(i, rewritten);
        CStoryList list;
        list.StartPackingLater();
        for (const FeedStory& s : stories) list.AddStory(TextsOf(s), false, testing::kPagesNow - 3600, 0);
        list.PackWaitingDescriptions();
        const CDescriptionGroup* last = nullptr;
        for (int k = 0; k < list.Count(); ++k) {
          const CStory& story = *list.At(k);
          const CDescriptionGroup* group = story.DescriptionGroup();
          if (group != nullptr && group != last) bytes += double(group->Bytes());
          if (group == nullptr && story.DescriptionsPacked())
            bytes += story.LengthOf(kStoryRawDescription) + 1;
          last = group;
        }
      }
    }
  }
  state.counters["bytes_a_feed"] = bytes / kFeeds;
  state.SetLabel(rewritten ? "markup rewritten" : "markup as the sanitiser writes it");
}

// The charset an 11.4 MB page of list items declares when it has no meta
// tag: the whole text is searched.
void BM_DeclaredPageCharset(benchmark::State& state) {
  std::string text = "<html><head><title>x</title></head><body><ul>";
  while (text.size() < 11400000)
    text +=
        "<li><a href=\"http://example.org/a\">Story title</a> <small>F0001, 12 Dec 2026</small>"
        "<div>words of the story</div></li>\n";
  for (auto _ : state)
    benchmark::DoNotOptimize(DeclaredPageCharset(PageTextKind::kHtml, int(text.size()), text.data()));
}

// An 11.4 MB page of list items, a few characters in each beyond ASCII,
// written in ISO-8859-1 (the default header's charset).
void BM_PageInCharset(benchmark::State& state) {
  std::string text = "<html><head><meta charset=\"ISO-8859-1\"></head><body><ul>";
  while (text.size() < 11400000)
    text +=
        "<li><a href=\"http://example.org/a\">Gr\xC3\xBC\xC3\x9F"
        "e vom Stadtrat</a> <small>F0001, 12 Dec 2026</small>"
        "<div>words of the story \xE2\x82\xAC 5</div></li>\n";
  for (auto _ : state) {
    CStrBuf out;
    AppendInCharset(PageTextKind::kHtml, kCharsetIso88591, int(text.size()), text.data(), out);
    benchmark::DoNotOptimize(out.data);
  }
}

}  // namespace
}  // namespace vireloft

BENCHMARK(vireloft::BM_RenderPage)
    ->Args({1000, 1, 1})
    ->Args({1000, 0, 1})
    ->Args({1000, 1, 0})
    ->Args({1000, 0, 0})
    ->Args({5000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(vireloft::BM_PublishPage)
    ->Args({1000, 1, 0})
    ->Args({1000, 0, 0})
    ->Args({1000, 1, 1})
    ->Args({1000, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(vireloft::BM_FillPageStream)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(vireloft::BM_GroupFeedStories)->Unit(benchmark::kMicrosecond);
BENCHMARK(vireloft::BM_FeedDescriptionBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(vireloft::BM_DeclaredPageCharset)->Unit(benchmark::kMillisecond);
BENCHMARK(vireloft::BM_PageInCharset)->Unit(benchmark::kMillisecond);
