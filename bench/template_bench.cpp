// Template rendering speed (a page with 50 stories through a handler chain)
// and HtmlToText throughput. Compare BM_HtmlToText with template_bench.py,
// which runs Python's html.parser over the same input.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "shared/base/html/html_text.h"
#include "shared/base/template/template.h"

using namespace vireloft;

namespace {

// Seven tags per story. With 50 stories, two page titles and three footer tags, a page has 50 x 7
// + 5 = 355 tags.
const char kStory[] =
    "<div class=\"story\"><h2><a href=\"<?QVT_LINK?>\"><?QVT_TITLE?></a></h2>\n"
    "<p class=\"meta\"><?QVT_SOURCE?> &middot; <?QVT_DATE?> <?QVT_TIME?></p>\n"
    "<p><?QVT_DESCRIPTION?></p><?QVT_TMPL_OPTION[a,b]?></div>\n";

std::string PageText() {
  std::string page =
      "<!DOCTYPE html>\n<html><head><title><?QVT_PAGETITLE?></title>"
      "<link rel=\"stylesheet\" href=\"news.css\"></head>\n<body><h1><?QVT_PAGETITLE?></h1>\n";
  for (int i = 0; i < 50; ++i) page += kStory;
  page +=
      "<p class=\"footer\">Built by <?QVT_PRODUCT?> <?QVT_VERSION?> at "
      "<?QVT_PUBLISHTIME?></p></body></html>\n";
  return page;
}

// Story tags with fixed values; the application's tags in a second handler.
class StoryHandler : public CTemplateHandler {
 public:
  // Picks the value by the letters after the four-character prefix "QVT_". A result of 1 means the
  // token is handled; 0 leaves it, as for QVT_PRODUCT, which AppHandler then answers.
  int HandleToken(CTemplate*, int, const char* token, CStrBuf* output) override {
    // Claimed without writing anything, so such a token leaves no text in the page.
    if (token[0] == ' ') return 1;
    if (token[4] == 'T' && token[5] == 'I')
      return output->Append("Council approves new budget for schools"), 1;
    // The comma operator runs Append, drops its result and returns 1.
    if (token[4] == 'L') return output->Append("http://news.example.com/2026/12/story.html?id=42"), 1;
    // Has to come before the test for D alone, or QVT_DESCRIPTION would get the date meant for
    // QVT_DATE.
    if (token[4] == 'D' && token[5] == 'E') {
      output->Append(
          "The council voted 7&ndash;2 on Tuesday to approve a modest budget for roads and schools.");
      return 1;
    }
    if (token[4] == 'S') return output->Append("Example News"), 1;
    if (token[4] == 'D') return output->Append("Sat, 12 Dec 2026"), 1;
    if (token[4] == 'T' && token[5] == 'I') return output->Append("18:00"), 1;
    return 0;
  }
};

class AppHandler : public CTemplateHandler {
 public:
  // Accepts whatever token it is given, so StoryHandler has to be asked first or its tags would be
  // filled from here.
  int HandleToken(CTemplate*, int, const char*, CStrBuf* output) override {
    output->Append("Vireloft");
    return 1;
  }
};

void BM_CompileTemplate(benchmark::State& state) {
  CStrBuf text(PageText().c_str());
  for (auto _ : state) {
    // A new template per pass, so no load builds on an earlier one; constructing and destroying it
    // are timed as well.
    CTemplate t;
    benchmark::DoNotOptimize(t.LoadBuffer(&text, nullptr, "page"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileTemplate);

void BM_RenderPage50Stories(benchmark::State& state) {
  CStrBuf text(PageText().c_str());
  CTemplate t;
  // Compiled once before the loop, so only rendering is timed.
  t.LoadBuffer(&text, nullptr, "page");
  StoryHandler stories;
  AppHandler app;
  // Handlers are passed by address and must stay alive through the last Render.
  t.AddHandler(&stories);
  t.AddHandler(&app);
  CStrBuf out;
  for (auto _ : state) {
    // Emptied before each render, so that after the loop out.length is the size of one page and
    // can be multiplied by the iterations.
    out.Empty();
    t.Render(&out);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations());  // renders per second
  state.SetBytesProcessed(int64_t(state.iterations()) * out.length);
}
BENCHMARK(BM_RenderPage50Stories);

void BM_HtmlToText(benchmark::State& state) {
  std::string path = __FILE__;
  // Swaps the file name in this source's path: /src/bench/template_bench.cpp gives
  // /src/bench/feed_fragment.html. Without a slash, npos + 1 wraps to 0 and the bare name is
  // looked up in the current folder.
  path = path.substr(0, path.find_last_of('/') + 1) + "feed_fragment.html";
  std::ifstream in(path, std::ios::binary);
  std::string fragment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened also reads as empty, so this catches a missing one before the
  // loop would time empty input.
  if (fragment.empty()) {
    state.SkipWithError("feed_fragment.html not found");
    return;
  }
  std::string input;
  for (int i = 0; i < 200; ++i) input += fragment;
  for (auto _ : state) {
    // HtmlToText changes its argument in place, so each pass starts from a fresh copy, and that
    // copy is timed.
    CStrBuf text(int(input.size()), input.data());
    HtmlToText(text);
    benchmark::DoNotOptimize(text.data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}
BENCHMARK(BM_HtmlToText);

}  // namespace
