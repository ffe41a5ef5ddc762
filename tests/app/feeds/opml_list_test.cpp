#include "app/feeds/opml_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/time/date.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

std::string Fixture(const char* name) { return std::string(VIRELOFT_FIXTURES) + "/opml/" + name; }

CStrBuf ReadFixture(const char* name) {
  CStrBuf text;
  std::string bytes = testing::ReadText(Fixture(name));
  text.AppendBytes(int(bytes.size()), bytes.data());
  return text;
}

std::string Entries(const COpmlList& list) {
  std::string out;
  for (COpmlEntry* e = list.First(); e != nullptr; e = COpmlList::Next(e))
    out += std::string(e->xmlUrl.c_str()) + "=" + e->text.c_str() + (e->Enabled() ? "" : "(off)") + ";";
  return out;
}

class OpmlListTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{true};
};

TEST_F(OpmlListTest, TakesOneLevelOfCategoriesAndSkipsOtherUrls) {
  COpmlList list("subscriptions");
  ASSERT_EQ(list.Read(ReadFixture("categories.xml")), 0);
  // The third level is ignored, the javascript: outline gives no entry and
  // the repeated URL (other letter case) updates the first entry.
  EXPECT_EQ(Entries(list),
            "http://top.example.org/rss=Top feed again;"
            "https://world.example.org/feed.xml=World & more;"
            "http://local.example.org/atom=Local;"
            "http://tech.example.org/one.rss=Tech one(off);");
  COpmlEntry* top = list.Find("http://top.example.org/rss");
  ASSERT_NE(top, nullptr);
  EXPECT_STREQ(top->description.c_str(), "Renamed");
  EXPECT_STREQ(top->htmlUrl.c_str(), "");  // the second outline has none
  EXPECT_TRUE(list.HasHead());
  EXPECT_GT(list.GetLastModified(), 0);  // added when the head had none
}

TEST_F(OpmlListTest, MergeKeepsEntriesAndStampsTheHead) {
  testing::FakeClock clock(1796000000);
  COpmlList list("merged");
  ASSERT_EQ(list.Read(ReadFixture("categories.xml")), 0);
  ASSERT_TRUE(list.Save());
  clock.Set(1796000500);
  COpmlList again("merged");
  ASSERT_EQ(again.Merge(ReadFixture("merge.xml")), 0);  // loads the stored list first
  EXPECT_EQ(Entries(again),
            "http://top.example.org/rss=Top feed again;"
            "https://world.example.org/feed.xml=World & more;"
            "http://local.example.org/atom=Local renamed;"
            "http://tech.example.org/one.rss=Tech one(off);"
            "http://extra.example.org/rss=Extra;");
  EXPECT_EQ(again.GetLastModified(), 1796000500);
  ASSERT_TRUE(again.Save());
  COpmlList reread("merged");
  ASSERT_EQ(reread.Load(), 1);
  EXPECT_EQ(reread.GetLastModified(), 1796000500);
  EXPECT_EQ(reread.Count(), 5);
}

TEST_F(OpmlListTest, SavedFileIsValidAndReadsBackInPython) {
  COpmlList list("http://lists.example.org/feeds?id=1&x=<y>");
  ASSERT_EQ(list.Read(ReadFixture("categories.xml")), 0);
  COpmlEntry* world = list.Find("https://world.example.org/feed.xml");
  ASSERT_NE(world, nullptr);
  world->text.Set("W\xC3\xB6rld \"quoted\" <&>");
  world->downloadTime = 3600;
  world->downloadCycle = 6;
  ASSERT_TRUE(list.Save());
  CStrBuf path;
  list.GetPath(path);
  EXPECT_EQ(std::string(path.c_str()).rfind("data/opml/http___lists_example_org_feeds_id_1", 0), 0u);

  testing::ProgramPeer lint({"/usr/bin/xmllint", "--noout", path.c_str()});
  ASSERT_TRUE(lint.Started());
  EXPECT_EQ(lint.Wait(), 0);
  testing::PythonPeer python({std::string(VIRELOFT_SOURCE_DIR) + "/tests/app/feeds/opml_outlines.py",
                              path.c_str(), dir_ / "py.txt"});
  ASSERT_EQ(python.Wait(), 0);

  COpmlList reread(list.name.c_str());
  ASSERT_EQ(reread.Load(), 1);
  std::string expected;
  for (COpmlEntry* e = reread.First(); e != nullptr; e = COpmlList::Next(e)) {
    COpmlEntry* original = list.Find(e->xmlUrl.c_str());
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(e->addedDate, original->addedDate);
    EXPECT_EQ(e->flags, original->flags);
    expected += std::string(e->xmlUrl.c_str()) + "|" + e->text.c_str() + "|" + e->htmlUrl.c_str() + "|" +
                e->description.c_str() + "|" + (e->Enabled() ? "true" : "false") + "|" +
                std::to_string(e->ModificationCount()) + "|";
    char date[CDate::kBufferSize];
    CDate(e->addedDate, true).FormatRfc822(date, sizeof date);
    expected += std::string(date) + "|0|" + std::to_string(e->downloadTime) + "|" +
                std::to_string(e->downloadCycle) + "\n";
  }
  EXPECT_EQ(testing::ReadText(dir_ / "py.txt"), expected);
}

TEST_F(OpmlListTest, DatesSurviveSaveLoadSaveInAnyZone) {
  for (const char* zone : {"UTC", "Europe/Oslo", "America/New_York"}) {
    testing::ScopedZone scoped(zone);
    COpmlList list("dates");
    ASSERT_EQ(list.Read(ReadFixture("categories.xml")), 0);
    const int64_t times[][2] = {{1781001234, 1767225601}, {1767225599, 1793000007}};
    int i = 0;
    for (COpmlEntry* e = list.First(); e != nullptr && i < 2; e = COpmlList::Next(e), ++i) {
      e->addedDate = times[i][0];
      e->lastModified = times[i][1];
    }
    ASSERT_TRUE(list.Save());
    CStrBuf path;
    list.GetPath(path);
    const std::string first = testing::ReadText(path.c_str());
    COpmlList reread("dates");
    ASSERT_EQ(reread.Load(), 1);
    i = 0;
    for (COpmlEntry* e = reread.First(); e != nullptr && i < 2; e = COpmlList::Next(e), ++i) {
      EXPECT_EQ(e->addedDate, times[i][0]) << zone;
      EXPECT_EQ(e->lastModified, times[i][1]) << zone;
    }
    ASSERT_TRUE(reread.Save());
    EXPECT_EQ(testing::ReadText(path.c_str()), first) << zone;
  }
}

TEST_F(OpmlListTest, ModificationCountWrapsAndKeepsTheEnabledBit) {
  COpmlList list("counts");
  CStrBuf text(
      "<opml><body>"
      "<outline text=\"a\" xmlUrl=\"http://a.example/\"><modifiedtimes>268,435,455</modifiedtimes></outline>"
      "<outline text=\"b\" xmlUrl=\"http://b.example/\"><enable>false</enable>"
      "<modifiedtimes>268435455</modifiedtimes></outline></body></opml>");
  ASSERT_EQ(list.Read(text), 0);
  EXPECT_EQ(list.RecordModification("http://a.example/", 1790000000), kOpmlEnabledFlag);
  EXPECT_EQ(list.RecordModification("http://b.example/", 1790000000), 0u);
  EXPECT_EQ(list.Find("http://b.example/")->lastModified, 1790000000);
  EXPECT_EQ(list.RecordModification("http://a.example/", 1790000001), kOpmlEnabledFlag | 1);
  EXPECT_EQ(list.RecordModification("http://none.example/", 1), 0u);
  EXPECT_EQ(list.SetEnabled("http://b.example/", true), kOpmlEnabledFlag);
}

TEST_F(OpmlListTest, HostileListsAreRefusedAndTheStoredListKept) {
  COpmlList stored("hostile");
  ASSERT_EQ(stored.Read(ReadFixture("categories.xml")), 0);
  ASSERT_TRUE(stored.Save());
  CStrBuf path;
  stored.GetPath(path);
  const std::string before = testing::ReadText(path.c_str());

  auto repeat = [](const std::string& piece, int count) {
    std::string text = "<opml><body>";
    for (int i = 0; i < count; ++i) text += piece;
    return text + "</body></opml>";
  };
  const std::string many = repeat("<outline text=\"x\" xmlUrl=\"http://x.example/\"/>", kMaxOpmlOutlines + 1);
  const std::string million = repeat("<outline/>", 1000000);
  const std::string huge =
      "<opml><body><outline text=\"" + std::string(kMaxOpmlBytes, 'a') + "\"/></body></opml>";
  for (const std::string* text : std::vector<const std::string*>{&many, &million, &huge}) {
    COpmlList list("hostile");
    ASSERT_EQ(list.Load(), 1);
    CStrBuf buffer;
    buffer.AppendBytes(int(text->size()), text->data());
    EXPECT_EQ(list.Merge(buffer), -1) << text->size();
    EXPECT_EQ(list.Read(buffer), -1) << text->size();
    EXPECT_EQ(list.Count(), 4);  // unchanged
  }
  EXPECT_EQ(testing::ReadText(path.c_str()), before);

  COpmlList scripts("scripts");
  CStrBuf text(
      "<opml><body><outline text=\"j\" xmlUrl=\"javascript:alert(1)\"/>"
      "<outline text=\"d\" xmlUrl=\"data:text/xml,x\"/><outline text=\"f\" xmlUrl=\"file:///etc/passwd\"/>"
      "<outline text=\"ok\" xmlUrl=\"https://ok.example/\"/></body></opml>");
  ASSERT_EQ(scripts.Read(text), 0);
  EXPECT_EQ(Entries(scripts), "https://ok.example/=ok;");

  COpmlList broken("broken");
  CStrBuf notXml("<opml><body><outline");
  EXPECT_EQ(broken.Read(notXml), -2);
  EXPECT_EQ(broken.Count(), 0);
  EXPECT_FALSE(broken.HasHead());
}

TEST_F(OpmlListTest, PendingChangesAreWrittenIntoTheirLists) {
  COpmlList list("pending");
  ASSERT_EQ(list.Read(ReadFixture("categories.xml")), 0);
  ASSERT_TRUE(list.Save());
  COpmlPendingRegistry registry;
  EXPECT_FALSE(registry.IsPending());
  registry.Record("pending", "http://local.example.org/atom", 1790000000);
  registry.Record("pending", "http://local.example.org/atom", 1790000100);  // replaces the time
  registry.Record("pending", "HTTP://TOP.EXAMPLE.ORG/rss", 1790000200);
  EXPECT_TRUE(registry.IsPending());
  registry.FlushAll(nullptr);
  EXPECT_FALSE(registry.IsPending());
  COpmlList reread("pending");
  ASSERT_EQ(reread.Load(), 1);
  COpmlEntry* local = reread.Find("http://local.example.org/atom");
  EXPECT_EQ(local->lastModified, 1790000100);
  EXPECT_EQ(local->ModificationCount(), 1);
  EXPECT_EQ(reread.Find("http://top.example.org/rss")->ModificationCount(), 1);
  EXPECT_EQ(reread.Find("http://tech.example.org/one.rss")->ModificationCount(), 0);
}

}  // namespace
}  // namespace vireloft
