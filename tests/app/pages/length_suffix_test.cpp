// The length-suffix forms of old templates and the default host comment.
#include "app/pages/length_suffix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/pages/page.h"
#include "shared/platform/time/clock.h"
#include "shared/service/app/application.h"

namespace vireloft {
namespace {

std::string Apply(const std::string& text, const char* value) {
  CStrBuf buffer(int(text.size()), text.data());
  // The 6 counts "$title" without its closing sign, which is passed on its own because the length
  // and unit stand between the two, as in $title10c$.
  ApplyLengthSuffix(buffer, "$title", 6, "$", value);
  return buffer.c_str();
}

// The length counts the value as it is written, references included: "Tom &amp; " is exactly 10
// characters, while a cut at 7 would fall inside &amp; and so leaves "Tom ". With the dots, the
// mark after the last word goes too, so "Go!" gives "Go...".
TEST(LengthSuffix, CharactersAndWordsReplaceEachForm) {
  struct Case {
    const char* text;
    const char* value;
    const char* result;
  } cases[] = {
      {"<b>$title10c$</b>", "The quick brown fox", "<b>The quick </b>"},
      {"$title10c...$", "The quick brown fox", "The quick ..."},
      {"$title3w$", "One two. Three four", "One two. Three"},
      {"$title2w...$!", "Stop? Go! now", "Stop? Go...!"},
      {"$title50c$", "Short", "Short"},  // nothing to cut
      {"$title9w$", "Few words", "Few words"},
      // A cut inside a reference goes back to its '&'.
      {"$title7c$", "Tom &amp; Jerry", "Tom "},
      {"$title10c$", "Tom &amp; Jerry", "Tom &amp; "},
      // UTF-8 characters, not bytes.
      {"$title3c$", "K\xC3\xB6ln", "K\xC3\xB6l"},
      // Two forms, and text that only looks like one.
      {"$title1w$ / $title4c$", "Alpha beta", "Alpha / Alph"},
      {"$title$ $titlex$ $title5$ $title5c", "Alpha beta", "$title$ $titlex$ $title5$ $title5c"},
      {"$title0c...$", "Alpha", "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(Apply(c.text, c.value), c.result) << c.text;

  CStrBuf text("a $title2c$ b $title2c$");
  // The result is the number of forms replaced. Each is cut from the full value, so both give
  // "xy".
  EXPECT_EQ(ApplyLengthSuffix(text, "$title", 6, "$", "xyz"), 2);
  EXPECT_STREQ(text.c_str(), "a xy b xy");
}

// The base is noon UTC, and 3723 seconds are 1 hour, 2 minutes and 3 seconds.
int64_t FixedNow() { return 1797076800 + 3723; }  // 2026-12-12 13:02:03 UTC

class HostCommentTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetWallClockSource(&FixedNow); }
  void TearDown() override { platform::SetWallClockSource(nullptr); }
  static std::string HostName() {
    char name[256] = {};
    // One byte less than the array is offered, so the last zero stays and the name is terminated
    // even when it is cut.
    gethostname(name, sizeof name - 1);
    return name;
  }
};

class NamedApp : public CServiceApp {
 public:
  NamedApp() : CServiceApp(0, "Maker", "https://example.invalid", "Vireloft", "News", "2.4.1", nullptr) {
    programName = "vireloft";
  }
  int Configure(CConfigFile*, CXmlNode*, const char*) override { return 1; }
};

TEST_F(HostCommentTest, PublisherHostAndUtcTime) {
  // With no application the comment names "DLL" as the publisher. The pointer is kept and put back
  // because it is shared by the whole process.
  CApplication* saved = CApplication::Instance;
  CApplication::Instance = nullptr;
  CStrBuf out("x");
  CPage::DefaultHostComment(out);
  EXPECT_EQ(std::string(out.c_str()),
            "x<!-- Publisher: DLL Host: " + HostName() + " Time: Sat, 12 Dec 2026 13:02:03 GMT -->");
  CApplication::Instance = saved;

  NamedApp app;
  out.Empty();
  CPage::DefaultHostComment(out);
  EXPECT_EQ(std::string(out.c_str()),
            "<!-- Publisher: vireloft Host: " + HostName() + " Time: Sat, 12 Dec 2026 13:02:03 GMT -->");
}

}  // namespace
}  // namespace vireloft
