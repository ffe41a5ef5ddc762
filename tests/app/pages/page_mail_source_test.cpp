// Where a page's mail takes its HTML from: the published file when there
// is one, else a render of its own; a mail is never lost because the page
// writes no HTML file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/pages/page.h"
#include "tests/app/pages/mail_world.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::MailWorld;

std::string MailSourceFeed(int stories) {
  std::string text = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>S</title>";
  for (int i = 1; i <= stories; ++i)
    text += "<item><title>Mail story " + std::to_string(i) + "</title><link>http://example.org/" +
            std::to_string(i) + "</link></item>";
  return text + "</channel></rss>";
}

// The text of every queued mail, one after another.
std::string QueuedMailText() {
  std::string all;
  if (!fs::exists("emailqueue")) return all;
  for (const auto& entry : fs::recursive_directory_iterator("emailqueue"))
    if (entry.is_regular_file()) all += testing::ReadText(entry.path().string());
  return all;
}

TEST(PageMailSourceTest, EveryPageWithMailOnQueuesTheStoriesWhateverItsFiles) {
  struct Case {
    const char* name;
    const char* outputs;
  } cases[] = {
      {"html file", "Page0Page=www/p.html\r\n"},
      {"html off, xml on", "Page0EnableHTML=No\r\nPage0EnableXML=Yes\r\nPage0XMLFileName=www/p.xml\r\n"},
      {"html off, nothing written", "Page0EnableHTML=No\r\n"},
      {"html on without a file", "Page0Page=\r\n"},
      {"html off, skip seen", "Page0EnableHTML=No\r\nPage0EmailSkipSeen=Yes\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailWorld world;
    fs::create_directories("feeds");
    testing::WriteText("feeds/S.xml", MailSourceFeed(2));
    ASSERT_TRUE(world.Configure(std::string("[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
                                            "[Pages]\r\nPage0Name=Mailed\r\nPage0DaysOld=0\r\n") +
                                c.outputs + "Page0EnableEmail=Yes\r\nPage0EmailList=reader@example.org\r\n"));
    world.Publish();
    ASSERT_EQ(MailWorld::Mails(), 1);
    const std::string first = QueuedMailText();
    EXPECT_NE(first.find("Mail story 2"), std::string::npos) << first.substr(0, 2000);

    // The same stories again: nothing new to mail.
    world.Download("http://example.org/s", MailSourceFeed(2));
    world.Publish();
    EXPECT_EQ(MailWorld::Mails(), 1);

    // A new story: one more mail, holding it.
    world.Download("http://example.org/s", MailSourceFeed(3));
    world.Publish();
    EXPECT_EQ(MailWorld::Mails(), 2);
    EXPECT_NE(QueuedMailText().find("Mail story 3"), std::string::npos);
  }
}

}  // namespace
}  // namespace vireloft
