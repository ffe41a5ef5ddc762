// A page's raw descriptions that the sanitiser must parse are parsed once a
// story while it stays on the page: not again for the second output, nor at
// the next publish.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pages/page.h"
#include "app/pages/printed_raw_texts.h"
#include "app/stories/story_stream.h"
#include "shared/base/html/sanitize.h"
#include "tests/app/pages/pages_testutil.h"

namespace vireloft {
namespace {

using testing::PagesWorld;
using testing::ReadText;

// Raw descriptions, the first three in need of the parser.
const std::vector<std::string> kRawTexts = {
    "<p class=\"lead\">One<br/>two &nbsp;three</p>",
    "<div onclick=\"x()\">Click <script>bad()</script>here</div>",
    "a > b and it's <b>bold",
    "<p>Already <a href=\"http://example.org/\">clean</a></p>",
    "",
};
constexpr size_t kParsedTexts = 3;

CStoryRef MakeStory(int index) {
  const std::string title = "Story " + std::to_string(index);
  const std::string& raw = kRawTexts[size_t(index) % kRawTexts.size()];
  return CStoryRef::Adopt(CStory::Create(index,
                                         StoryTexts{.title = title.c_str(),
                                                    .link = "http://example.org/s",
                                                    .description = title.c_str(),
                                                    .rawDescription = raw.c_str()},
                                         false, testing::kPagesNow - 3600 + index, 0,
                                         testing::kPagesNow - 3600, nullptr, nullptr, false));
}

std::string Sanitized(const std::string& raw) {
  CStrBuf out;
  SanitizeFeedHtml(int(raw.size()), raw.data(), out);
  return std::string(out.c_str(), size_t(out.length));
}

TEST(PrintedRawTexts, ParsesEachTextOnceWhileItsStoryIsPrinted) {
  std::vector<CStoryRef> stories;
  std::vector<std::unique_ptr<CPageStory>> shown;
  for (int i = 0; i < int(kRawTexts.size()); ++i) {
    stories.push_back(MakeStory(i));
    shown.push_back(std::make_unique<CPageStory>(stories.back(), 0, false));
  }
  CPrintedRawTexts texts;
  CStrBuf out;
  // Two outputs of one render, then a second render of every story.
  for (int render = 0; render < 2; ++render) {
    for (int output = 0; output < 2; ++output) {
      for (size_t i = 0; i < shown.size(); ++i) {
        texts.Write(*shown[i], out);
        EXPECT_EQ(std::string(out.c_str(), size_t(out.length)), Sanitized(kRawTexts[i])) << kRawTexts[i];
      }
    }
    texts.EndRender();
    EXPECT_EQ(texts.ParsedCount(), kParsedTexts);
    EXPECT_EQ(texts.KeptCount(), kParsedTexts);
  }
  // A render without the first story drops its text; printed again, it is
  // parsed again.
  for (size_t i = 1; i < shown.size(); ++i) texts.Write(*shown[i], out);
  texts.EndRender();
  EXPECT_EQ(texts.KeptCount(), kParsedTexts - 1);
  texts.Write(*shown[0], out);
  EXPECT_EQ(texts.ParsedCount(), kParsedTexts + 1);
  // A new story of the same text is another story.
  CPageStory other(MakeStory(0), 0, false);
  texts.Write(other, out);
  EXPECT_EQ(texts.ParsedCount(), kParsedTexts + 2);
  EXPECT_EQ(std::string(out.c_str(), size_t(out.length)), Sanitized(kRawTexts[0]));
}

// Through a page's publishes: the HTML and XML outputs share the parse, the
// next publish of the same stories parses nothing, and the files are the
// same as before.
TEST(PrintedRawTexts, APagesPublishesParseEachStoryOnce) {
  PagesWorld world;
  ASSERT_TRUE(world.Configure(
      "[Pages]\r\nPage0Name=R\r\nPage0Page=r.html\r\nPage0EnableXML=Yes\r\nPage0XMLFileName=r.xml\r\n"
      "Page0TemplateStory=<li><?QVT_TITLE?>: <?QVT_RAWDESCRIPTION?></li>\r\n"));
  CPage* page = world.Page(0);
  std::vector<CStoryRef> stories;
  for (int i = 0; i < 10; ++i) stories.push_back(MakeStory(i));
  // The stream is filled afresh for each publish, as the engine does.
  auto show = [&](size_t count) {
    page->ClearStories();
    for (size_t i = 0; i < count; ++i) {
      auto* story = new CPageStory(stories[i], 0, false);
      page->ShowStory(story, testing::kPagesNow);
    }
  };
  show(stories.size());
  ASSERT_EQ(page->Publish(nullptr), 1);
  const std::string html = ReadText("r.html");
  const std::string xml = ReadText("r.xml");
  EXPECT_NE(html.find("<p>One<br>two"), std::string::npos) << html;
  EXPECT_EQ(html.find("bad()"), std::string::npos) << html;
  EXPECT_EQ(page->PrintedRawTexts().ParsedCount(), 2 * kParsedTexts);

  show(stories.size());
  ASSERT_EQ(page->Publish(nullptr), 1);
  EXPECT_EQ(page->PrintedRawTexts().ParsedCount(), 2 * kParsedTexts);
  EXPECT_EQ(ReadText("r.html"), html);
  EXPECT_EQ(ReadText("r.xml"), xml);

  // Half the stories left the page: their texts go with them.
  show(stories.size() / 2);
  ASSERT_EQ(page->Publish(nullptr), 1);
  EXPECT_EQ(page->PrintedRawTexts().KeptCount(), kParsedTexts);
}

}  // namespace
}  // namespace vireloft
