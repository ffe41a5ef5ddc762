// The stories each page prints, and their order, compared with pages
// published by the copying stream this selection replaced (golden files in
// tests/fixtures/pages/selection, written with VIRELOFT_WRITE_GOLDEN=1).
// Pages of every sort order, with filters, duplicates, per-feed and page
// limits, over the fixture feeds and over 1,000 generated feeds.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/pages/page.h"
#include "tests/app/pages/pages_testutil.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::PagesWorld;
using testing::ReadText;

// Ends every printed story, so the page splits into one line per story.
constexpr char kStoryEnd[] = "~~";

// Page settings, one page each; every page prints the same story line.
const char* const kPageSettings[] = {
    "SortBy=Newest\r\nMaxStories=32",
    "SortBy=Arrival\r\nMaxStories=10",
    "SortBy=Oldest\r\nMaxStories=25",
    "SortBy=TitleUp\r\nMaxStories=40",
    "SortBy=TitleDown\r\nMaxStories=7",
    "SortBy=SourceUp\r\nMaxStories=20",
    "SortBy=SourceDown\r\nMaxStories=20",
    "SortBy=Newest\r\nMaxStories=0",
    "SortBy=Oldest\r\nMaxStories=300",
    "SortBy=Newest\r\nMaxStories=50\r\nMaxStoriesPerFeed=2",
    "SortBy=TitleUp\r\nMaxStories=30\r\nMaxStoriesPerFeed=3",
    "SortBy=Newest\r\nMaxStories=32\r\nMustHave=word(budget)",
    "SortBy=Oldest\r\nMaxStories=32\r\nCantHave=word(vote),SUB(Storm)",
    "SortBy=Newest\r\nMaxStories=32\r\nDedupTitles=No",
    "SortBy=TitleDown\r\nMaxStories=24\r\nDaysOld=2",
    "SortBy=Arrival\r\nMaxStories=15\r\nFeeds=F01,News,Sport,rss*",
    "SortBy=SourceUp\r\nMaxStories=12\r\nMaxStoriesPerFeed=1\r\nMustHave=sub(a)",
    "SortBy=SourceDown\r\nMaxStories=1000\r\nMustHave=word(storm)\r\nDedupTitles=No",
};

std::string PagesIni() {
  std::string ini = "[Pages]\r\n";
  const int count = int(sizeof(kPageSettings) / sizeof(kPageSettings[0]));
  for (int i = 0; i < count; ++i) {
    const std::string p = "Page" + std::to_string(i);
    ini += p + "Name=P" + std::to_string(i) + "\r\n" + p + "Page=www/p" + std::to_string(i) + ".html\r\n" +
           p + "DaysOld=0\r\n" + p + "TemplateHeader=\r\n" + p + "TemplateFooter=\r\n" + p +
           "TemplateStory=<?QVT_UTCDATE?>|<?QVT_SOURCE?>|<?QVT_TITLE?>|<?QVT_LINK?>" + kStoryEnd + "\r\n";
    // A later key of the same name wins, so the page's own settings follow.
    std::string settings = kPageSettings[i];
    size_t at = 0;
    while (at <= settings.size()) {
      size_t end = settings.find("\r\n", at);
      if (end == std::string::npos) end = settings.size();
      ini += p + settings.substr(at, end - at) + "\r\n";
      at = end + 2;
    }
  }
  return ini;
}

// Every page of the run as "P<n>" lines followed by its story lines.
std::string PrintedPages() {
  std::string out;
  const int count = int(sizeof(kPageSettings) / sizeof(kPageSettings[0]));
  for (int i = 0; i < count; ++i) {
    out += "P" + std::to_string(i) + "\n";
    const std::string path = "www/p" + std::to_string(i) + ".html";
    if (!fs::exists(path)) continue;
    std::string html = ReadText(path);
    size_t at = 0;
    for (size_t end; (end = html.find(kStoryEnd, at)) != std::string::npos; at = end + 2)
      out += html.substr(at, end - at) + "\n";
  }
  return out;
}

void CompareWithGolden(const std::string& name, const std::string& printed) {
  const std::string golden = testing::PagesFixture("selection/" + name);
  const char* write = std::getenv("VIRELOFT_WRITE_GOLDEN");
  if (write != nullptr && *write == '1') {
    fs::create_directories(fs::path(golden).parent_path());
    std::ofstream(golden, std::ios::binary) << printed;
  }
  const std::string expected = ReadText(golden);
  ASSERT_FALSE(expected.empty()) << golden;
  // Line by line, so a difference names its page and story.
  std::istringstream a(expected);
  std::istringstream b(printed);
  std::string wanted;
  std::string got;
  int line = 0;
  std::string page;
  while (true) {
    const bool moreA = static_cast<bool>(std::getline(a, wanted));
    const bool moreB = static_cast<bool>(std::getline(b, got));
    ++line;
    if (!moreA && !moreB) break;
    if (moreA && wanted.rfind("P", 0) == 0 && wanted.find('|') == std::string::npos) page = wanted;
    ASSERT_EQ(moreA ? wanted : "<end>", moreB ? got : "<end>")
        << name << " line " << line << " page " << page;
  }
}

std::string Rfc822(int64_t when) {
  time_t t = time_t(when);
  struct tm fields {};
  gmtime_r(&t, &fields);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &fields);
  return text;
}

// A small deterministic generator (the same stories on every run).
class Lcg {
 public:
  explicit Lcg(uint32_t seed) : state_(seed) {}
  uint32_t Next(uint32_t bound) {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % bound;
  }

 private:
  uint32_t state_;
};

// Feed i of the generated set: 4 to 11 stories, titles drawn from a small
// vocabulary (so titles repeat across feeds, also differing only in case
// and punctuation), dates on a coarse grid (so many are equal), words for
// the pages' Must Have and Cant Have rules.
std::string GeneratedFeed(int index, Lcg& random) {
  static const char* const kWords[] = {"Budget", "vote",   "Storm",   "harbour", "market",
                                       "bridge", "school", "budget",  "STORM",   "election",
                                       "rail",   "a",      "festival"};
  const int words = int(sizeof(kWords) / sizeof(kWords[0]));
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss version=\"2.0\"><channel><title>Feed " +
                     std::to_string(index) + "</title><link>http://example.org/" + std::to_string(index) +
                     "/</link><description>d</description>";
  const int stories = 4 + int(random.Next(8));
  for (int s = 0; s < stories; ++s) {
    std::string title =
        std::string(kWords[random.Next(uint32_t(words))]) + " " + kWords[random.Next(uint32_t(words))];
    if (random.Next(4) == 0) title += "!";
    if (random.Next(3) != 0) title += " " + std::to_string(random.Next(400));
    std::string description = "Story about " + std::string(kWords[random.Next(uint32_t(words))]) + " and " +
                              kWords[random.Next(uint32_t(words))];
    const int64_t date = testing::kPagesNow - int64_t(random.Next(96)) * 1800;
    std::string link = "http://example.org/" + std::to_string(index) + "/" + std::to_string(s);
    if (random.Next(10) == 0) link = "http://example.org/shared/" + std::to_string(random.Next(50));
    text += "<item><title>" + title + "</title><link>" + link + "</link><description>" + description +
            "</description><pubDate>" + Rfc822(date) + "</pubDate></item>";
  }
  return text + "</channel></rss>";
}

TEST(PageSelectionTest, FixtureFeedsPrintAsTheCopyingStreamPrinted) {
  PagesWorld world;
  std::vector<std::string> fixtures;
  for (const auto& entry : fs::directory_iterator(std::string(VIRELOFT_FIXTURES) + "/feeds"))
    fixtures.push_back(entry.path().string());
  for (const char* name : {"news.xml", "sport.xml", "hostile.xml"})
    fixtures.push_back(testing::PagesFixture(name));
  std::sort(fixtures.begin(), fixtures.end());
  std::string ini = "[Feeds]\r\n";
  for (size_t i = 0; i < fixtures.size(); ++i) {
    std::string name = fs::path(fixtures[i]).stem().string();
    if (name == "news") name = "News";
    if (name == "sport") name = "Sport";
    world.WriteFeed(name, ReadText(fixtures[i]));
    ini += "Feed" + std::to_string(i) + "Name=" + name + "\r\nFeed" + std::to_string(i) +
           "URL=http://example.org/" + name + "\r\n";
  }
  ASSERT_TRUE(world.Configure(ini + PagesIni()));
  world.RunSteps();
  CompareWithGolden("fixture_feeds.txt", PrintedPages());
}

TEST(PageSelectionTest, ThousandGeneratedFeedsPrintAsTheCopyingStreamPrinted) {
  PagesWorld world;
  Lcg random(20260612);
  std::string ini = "[Feeds]\r\n";
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d", i);
    world.WriteFeed(name, GeneratedFeed(i, random));
    ini += "Feed" + std::to_string(i) + "Name=" + name + "\r\nFeed" + std::to_string(i) +
           "URL=http://example.org/" + name + "\r\n";
  }
  ASSERT_TRUE(world.Configure(ini + PagesIni()));
  // A page takes one feed a step: about 1,000 steps a page.
  int steps = 0;
  while (world.Engine()->Step() != 0 && steps < 100000) ++steps;
  for (size_t i = 0; i < sizeof(kPageSettings) / sizeof(kPageSettings[0]); ++i)
    EXPECT_TRUE(fs::exists("www/p" + std::to_string(i) + ".html")) << i;
  CompareWithGolden("generated_feeds.txt", PrintedPages());
}

}  // namespace
}  // namespace vireloft
