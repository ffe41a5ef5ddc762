// Parse throughput of CXmlDocument against a bare expat parse of the same
// 1 MB feed-like document (bytes/s of input). With VIRELOFT_XML_BENCH_FEED
// set, the document is also written to that path, so that xml_bench.py can
// time Python's xml.etree on the very same bytes.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "shared/base/xml/xml_document.h"

namespace {

using namespace vireloft;

// A lower limit of 1,048,576 bytes, not the exact size: Feed tests it between items and then still
// adds the closing tags.
constexpr size_t kSize = 1 << 20;

// An RSS 2.0 feed of real shape: channel header, then items with entities,
// character references, non-ASCII text, CDATA bodies and attributes.
std::string Feed() {
  // A fixed seed and the plain remainder below, rather than a library distribution, make the text
  // the same with each standard library. Each statement calls words at most once, so the order of
  // the draws is fixed as well.
  std::mt19937 rng(7);
  static const char* kWords[] = {"market",   "caf\xC3\xA9",         "update", "\xE2\x80\x94",
                                 "report",   "Z\xC3\xBCrich",       "news",   "&amp;",
                                 "analysis", "&#8220;quote&#8221;", "week",   "\xE6\x97\xA5\xE6\x9C\xAC"};
  // Captures rng by reference, so successive calls continue one sequence instead of repeating the
  // same words.
  auto words = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += ' ';
      s += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
    }
    return s;
  };
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"2.0\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n<channel>\n"
      "  <title>Benchmark feed</title>\n  <link>http://example.org/</link>\n"
      "  <description>A feed of real shape</description>\n";
  // The size is tested only before an item starts, so the last item is complete and the document
  // stays well formed.
  for (int n = 0; s.size() < kSize; ++n) {
    std::string id = std::to_string(n);
    s += "  <item>\n    <title>" + words(6) + "</title>\n";
    s += "    <link>http://example.org/news/" + id + "?ref=rss&amp;src=feed</link>\n";
    s += "    <guid isPermaLink=\"false\">tag:example.org,2026:" + id + "</guid>\n";
    s += "    <dc:creator>" + words(2) + "</dc:creator>\n";
    s += "    <pubDate>Sat, 12 Dec 2026 10:00:00 GMT</pubDate>\n";
    s += "    <category domain=\"http://example.org/cat\">" + words(1) + "</category>\n";
    // The escaped tags reach the parser as entities to be replaced and come out as character data,
    // not as elements.
    s += "    <description>&lt;p&gt;" + words(30) + "&lt;/p&gt;</description>\n";
    // Inside CDATA nothing is expanded: the tags, and any "&amp;" that words picks, come through
    // literally.
    s += "    <content:encoded><![CDATA[<p>" + words(60) + "</p>]]></content:encoded>\n";
    s += "    <enclosure url=\"http://example.org/a" + id + ".mp3\" length=\"12345\" type=\"audio/mpeg\"/>\n";
    s += "  </item>\n";
  }
  s += "</channel>\n</rss>\n";
  return s;
}

// The document is built once, on first use, so the parsers all read identical bytes and the file
// is written at most once per process. If the path cannot be opened, the benchmarks run without
// the copy.
const std::string& Document() {
  static const std::string doc = [] {
    std::string d = Feed();
    if (const char* path = std::getenv("VIRELOFT_XML_BENCH_FEED")) {
      if (FILE* f = std::fopen(path, "wb")) {
        std::fwrite(d.data(), 1, d.size(), f);
        std::fclose(f);
      }
    }
    return d;
  }();
  return doc;
}

void BM_CXmlDocumentParse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    // The document is created and destroyed in each iteration, so building and freeing its
    // contents are both timed. The benchmark argument, 0 or 1, is the constructor's first
    // parameter.
    CXmlDocument xml(int(state.range(0)), false);
    if (xml.Parse(int(doc.size()), doc.data(), nullptr) != 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(xml.root.get());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_CXmlDocumentParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BareExpatParse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    // An expat parser handles one document, hence a new one per iteration. The null encoding
    // leaves the choice to the XML declaration.
    XML_Parser p = XML_ParserCreate(nullptr);
    // XML_TRUE marks this buffer as the last one, so an unfinished document counts as an error.
    if (XML_Parse(p, doc.data(), int(doc.size()), XML_TRUE) == XML_STATUS_ERROR)
      state.SkipWithError("parse failed");
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_BareExpatParse)->Unit(benchmark::kMillisecond);

// Expat with empty handlers: what delivering the events costs by itself.
void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoText(void*, const XML_Char*, int) {}

void BM_ExpatEmptyHandlers(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate(nullptr);
    // The handlers are the sole difference from BM_BareExpatParse, so subtracting that time leaves
    // the cost of the callbacks.
    XML_SetElementHandler(p, NoStart, NoEnd);
    XML_SetCharacterDataHandler(p, NoText);
    if (XML_Parse(p, doc.data(), int(doc.size()), XML_TRUE) == XML_STATUS_ERROR)
      state.SkipWithError("parse failed");
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_ExpatEmptyHandlers)->Unit(benchmark::kMillisecond);

}  // namespace
