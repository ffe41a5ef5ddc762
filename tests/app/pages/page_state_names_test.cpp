// The files a page's, feed's or list's name gives its state: names that
// differ only in bytes an earlier version folded, and names too long for
// a file name, each keep records of their own across starts; the files of
// the earlier names are taken over.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/feeds/opml_list.h"
#include "app/feeds/state_file_name.h"
#include "app/pages/page.h"
#include "tests/app/pages/mail_world.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::MailWorld;
using testing::ReadText;
using testing::WriteText;

const std::string kLong(300, 'L');

// Names an earlier version gave one file name, in pairs, and long ones.
const std::vector<std::string> kCollidingNames = {
    "\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8 \xD0\xBC\xD0\xB8\xD1\x80\xD0\xB0",  // Новости
                                                                                                  // мира
    "\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8 \xD0\xA0\xD0\xB8\xD0\xBC\xD0\xB0",  // Новости
                                                                                                  // Рима
    "\xE6\x9D\xB1\xE4\xBA\xAC",  // 東京
    "\xE5\xA4\xA7\xE9\x98\xAA",  // 大阪
    "Tech News",
    "Tech-News",
    kLong,
    kLong + "2",
};

TEST(StateFileStemTest, DifferentNamesNeverShareAStemAndEveryStemFits) {
  for (StemBytes bytes : {StemBytes::kFileSystem, StemBytes::kStrict, StemBytes::kStrictNoDots}) {
    std::set<std::string> stems;
    for (const std::string& name : kCollidingNames) {
      const std::string stem = StateFileStem(name, bytes);
      EXPECT_TRUE(stems.insert(stem).second) << name;
      EXPECT_LE(stem.size(), kReadableStemBytes + 1 + kStemHashDigits) << name;
      EXPECT_EQ(stem.find('/'), std::string::npos) << stem;
      // The same name always gives the same stem.
      EXPECT_EQ(StateFileStem(name, bytes), stem);
    }
  }
  // The form that gives the earlier version's stem too gives both as the
  // two plain calls do.
  for (StemBytes bytes : {StemBytes::kFileSystem, StemBytes::kStrict, StemBytes::kStrictNoDots}) {
    std::vector<std::string> names = kCollidingNames;
    names.insert(names.end(), {"", "Front", "a/b", "a_b", "tab\there", "News: World", "x.y"});
    for (const std::string& name : names) {
      std::string legacy = "left over";
      EXPECT_EQ(StateFileStem(name, bytes, legacy), StateFileStem(name, bytes)) << name;
      EXPECT_EQ(legacy, LegacyFileStem(name, bytes)) << name;
    }
  }
  struct Case {
    const char* name;
    StemBytes bytes;
    const char* stemStart;  // the whole stem when it has no hash
    bool hashed;
  } cases[] = {
      {"Front", StemBytes::kStrict, "Front", false},
      {"Front.Page", StemBytes::kStrict, "Front.Page", false},
      {"Front.Page", StemBytes::kStrictNoDots, "Front_Page-", true},
      {"Tech News", StemBytes::kStrict, "Tech_News-", true},
      {"Tech News", StemBytes::kFileSystem, "Tech News", false},
      {"News: World", StemBytes::kFileSystem, "News_ World-", true},
      {"\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8 \xD0\xBC\xD0\xB8\xD1\x80\xD0\xB0",
       StemBytes::kStrict,
       "\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8_\xD0\xBC\xD0\xB8\xD1\x80\xD0\xB0-", true},
      // A byte that is not UTF-8 and a control byte read as '_'.
      {"a\xFF"
       "b\x01",
       StemBytes::kFileSystem, "a_b_-", true},
      {"..", StemBytes::kStrictNoDots, "__-", true},
  };
  for (const Case& c : cases) {
    const std::string stem = StateFileStem(c.name, c.bytes);
    if (c.hashed) {
      EXPECT_EQ(stem.rfind(c.stemStart, 0), 0u) << stem;
      EXPECT_EQ(stem.size(), std::string(c.stemStart).size() + kStemHashDigits) << stem;
    } else {
      EXPECT_EQ(stem, c.stemStart);
    }
  }
}

// One schedule-free page per name, each mailed to the same reader.
std::string NamedPagesIni(const std::vector<std::string>& names) {
  std::string ini = "[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n[Pages]\r\n";
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string n = "Page" + std::to_string(i);
    ini += n + "Name=" + names[i] + "\r\n" + n + "DaysOld=0\r\n" + n + "CacheURLDays=7\r\n" + n +
           "Page=www/" + std::to_string(i) + ".html\r\n" + n + "EnableEmail=Yes\r\n" + n +
           "EmailList=reader@example.org\r\n";
  }
  return ini;
}

std::string LetterFeed(const std::string& letters) {
  std::string text = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>S</title>";
  int hour = 1;
  for (char c : letters)
    text += std::string("<item><title>Story ") + c + "</title><link>http://example.org/" + c +
            "</link><pubDate>Thu, 11 Jun 2026 0" + std::to_string(hour++) + ":00:00 +0000</pubDate></item>";
  return text + "</channel></rss>";
}

void WriteFeedCache(const std::string& letters) {
  fs::create_directories("feeds");
  WriteText("feeds/S.xml", LetterFeed(letters));
  SetFileModifiedTime("feeds/S.xml", testing::kPagesNow - 3600);
}

// Pages whose names an earlier version folded to one file name, or could
// not make a file name of, each get their own records: mailed once each,
// and not again at the next start.
TEST(PageStateNamesTest, CollidingAndLongNamesKeepTheirOwnRecordsAcrossStarts) {
  MailWorld world;
  WriteFeedCache("AB");
  ASSERT_TRUE(world.Configure(NamedPagesIni(kCollidingNames)));
  ASSERT_EQ(world.Engine()->pages.size(), kCollidingNames.size());
  world.Publish();
  EXPECT_EQ(MailWorld::Mails(), int(kCollidingNames.size()));
  std::set<std::string> records;
  for (size_t i = 0; i < kCollidingNames.size(); ++i) {
    const std::string path = world.Page(int(i))->DeliveryRecordsPath();
    EXPECT_TRUE(records.insert(path).second) << path;
    EXPECT_NE(ReadText(path).find(" mail reader@example.org\n"), std::string::npos) << path;
    EXPECT_TRUE(fs::exists(world.Page(int(i))->CachePath())) << kCollidingNames[i];
  }

  ASSERT_TRUE(world.Restart());
  world.Publish();
  EXPECT_EQ(MailWorld::Mails(), int(kCollidingNames.size()));
  // A story more is mailed once to each page's reader.
  world.Download("http://example.org/s", LetterFeed("ABC"));
  world.Publish();
  EXPECT_EQ(MailWorld::Mails(), 2 * int(kCollidingNames.size()));
}

// The files of a name an earlier version made are taken over at the first
// start: nothing is sent for the stories they record, and they are gone.
// Where two names of the configuration had one such file, each gets a copy
// of what it held.
TEST(PageStateNamesTest, FilesOfTheEarlierNamesAreTakenOverWithoutSending) {
  const std::vector<std::string> names = {"Front Page", "Tech News", "Tech-News", "Plain"};
  MailWorld world;
  WriteFeedCache("AB");
  ASSERT_TRUE(world.Configure(NamedPagesIni(names)));
  world.Publish();
  ASSERT_EQ(MailWorld::Mails(), int(names.size()));
  // The files as an earlier version named them: "Tech News" and
  // "Tech-News" shared theirs, which held the last one written.
  const auto legacy = [](const std::string& name, const char* folder, const char* suffix) {
    return std::string(folder) + "/" + LegacyFileStem(name, StemBytes::kStrict) + suffix;
  };
  std::vector<std::string> current;
  for (size_t i = 0; i < names.size(); ++i) {
    CPage* page = world.Page(int(i));
    const std::string records = page->DeliveryRecordsPath();
    const std::string seen = page->CachePath();
    ASSERT_TRUE(fs::exists(records) && fs::exists(seen)) << names[i];
    current.push_back(ReadText(records));
    if (names[i] == "Plain") continue;
    fs::rename(records, legacy(names[i], kPageCacheFolder, ".delivered"));
    fs::rename(seen, legacy(names[i], kPageCacheFolder, ".cache"));
  }
  ASSERT_TRUE(fs::exists("data/cache/Front_Page.delivered"));
  ASSERT_TRUE(fs::exists("data/cache/Tech_News.delivered"));

  ASSERT_TRUE(world.Restart());
  world.Publish();
  // The shared file held the records "Tech-News" wrote last: "Tech News",
  // whose own the earlier version had lost, goes once more.
  EXPECT_EQ(MailWorld::Mails(), int(names.size()) + 1);
  EXPECT_FALSE(fs::exists("data/cache/Front_Page.delivered"));
  EXPECT_FALSE(fs::exists("data/cache/Front_Page.cache"));
  EXPECT_FALSE(fs::exists("data/cache/Tech_News.delivered"));
  EXPECT_FALSE(fs::exists("data/cache/Tech_News.cache"));
  for (size_t i = 0; i < names.size(); ++i) {
    CPage* page = world.Page(int(i));
    EXPECT_TRUE(fs::exists(page->CachePath())) << names[i];
    EXPECT_NE(ReadText(page->DeliveryRecordsPath()).find(" mail reader@example.org\n"), std::string::npos)
        << names[i];
  }
  EXPECT_EQ(ReadText(world.Page(0)->DeliveryRecordsPath()), current[0]);
  EXPECT_EQ(ReadText(world.Page(3)->DeliveryRecordsPath()), current[3]);
  EXPECT_TRUE(world.Log().Holds("was shared by pages: a copy is now"));
}

// The older ".published" record of a folded name is taken over as well.
TEST(PageStateNamesTest, AnOlderPublishedRecordOfAFoldedNameIsTakenOver) {
  const std::vector<std::string> names = {"Front Page"};
  MailWorld world;
  WriteFeedCache("AB");
  fs::create_directories("data/cache");
  // The keys of stories B and A, newest first, as the page shows them.
  WriteText("data/cache/Front_Page.published",
            "585cdb34a6fb3e53a94282cd7f62e69a\n39ad78cb5c315ed388f4c2888fa8877f\n");
  ASSERT_TRUE(world.Configure(NamedPagesIni(names)));
  world.Publish();
  EXPECT_EQ(MailWorld::Mails(), 0);
  EXPECT_FALSE(fs::exists("data/cache/Front_Page.published"));
  EXPECT_NE(ReadText(world.Page(0)->DeliveryRecordsPath()).find(" mail reader@example.org\n"),
            std::string::npos);
}

// Lists named by URLs take their stems; the file of the earlier name is
// renamed to it, and a list of a plain name keeps its file.
TEST(PageStateNamesTest, OpmlListFilesTakeTheirStems) {
  testing::TempDir dir(true);
  const std::string url = "http://lists.example.org/feeds.opml";
  const std::string other = "http://lists.example.org/feeds_opml";
  fs::create_directories(kOpmlFolder);
  const std::string old =
      std::string(kOpmlFolder) + "/" + LegacyFileStem(url, StemBytes::kStrictNoDots) + ".xml";
  WriteText(old,
            "<opml version=\"1.1\"><head><title>t</title></head><body>"
            "<outline text=\"A\" xmlUrl=\"http://a.example.org/rss\"/></body></opml>");
  COpmlList list(url.c_str());
  EXPECT_EQ(list.Load(), 1);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_FALSE(fs::exists(old));
  CStrBuf path, otherPath, plainPath;
  list.GetPath(path);
  EXPECT_TRUE(fs::exists(path.c_str()));
  COpmlList(other.c_str()).GetPath(otherPath);
  EXPECT_STRNE(path.c_str(), otherPath.c_str());
  COpmlList(std::string(400, 'o').c_str()).GetPath(plainPath);
  EXPECT_LT(std::strlen(plainPath.c_str()), 255u);
  COpmlList("myfeeds").GetPath(plainPath);
  EXPECT_STREQ(plainPath.c_str(), "data/opml/myfeeds.xml");
}

}  // namespace
}  // namespace vireloft
