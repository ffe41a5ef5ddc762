/*
 * Checks how OPML lists are read, merged, saved and loaded again, and how pending changes reach
 * the stored lists. Most tests feed a fixture or a generated text into a list, save it, and then
 * look at it through a second list object of the same name, so that what is compared has come from
 * the disk and not from memory. The name alone ties the objects to one file. Other tests push
 * texts past the outline and byte limits and check both the refusal and that the stored file is
 * left as it was.
 */
#include "app/feeds/opml_list.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// Puts a whole list into one string, in list order, so that a single comparison covers order,
// URLs, titles and the enabled state. A disabled entry shows as "url=text(off);".
std::string Entries(const COpmlList& list) {
  std::string out;
  for (COpmlEntry* e = list.First(); e != nullptr; e = COpmlList::Next(e))
    out += std::string(e->xmlUrl.c_str()) + "=" + e->text.c_str() + (e->Enabled() ? "" : "(off)") + ";";
  return out;
}

// An OPML text of count outlines, http://f<first + i>.example/rss each,
// with an optional description of the given size.
CStrBuf Outlines(int first, int count, size_t descriptionBytes = 0) {
  // The filler is a plain letter that needs no escaping, so the description takes up exactly the
  // asked number of bytes in the text.
  const std::string description =
      descriptionBytes > 0 ? " description=\"" + std::string(descriptionBytes, 'd') + "\"" : "";
  std::string text = "<opml version=\"1.0\"><body>";
  for (int i = first; i < first + count; ++i)
    text += "<outline text=\"F" + std::to_string(i) + "\" xmlUrl=\"http://f" + std::to_string(i) +
            ".example/rss\"" + description + "/>";
  text += "</body></opml>";
  CStrBuf buffer;
  buffer.AppendBytes(int(text.size()), text.data());
  return buffer;
}

// The temporary list serves only to turn the name into its path; it is not loaded, so this works
// for files that are too large to load as well.
std::string StoredText(const char* name) {
  CStrBuf path;
  COpmlList(name).GetPath(path);
  return testing::ReadText(path.c_str());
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
  // The clock moves 500 seconds after the save, so the head's time expected below can only come
  // from the merge and not from the stored file.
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
  // Load answers 1 when the stored list was taken and 0 when it was not, whereas Read and Merge
  // answer 0 for success and a negative number for a refusal.
  ASSERT_EQ(reread.Load(), 1);
  EXPECT_EQ(reread.GetLastModified(), 1796000500);
  // Four stored entries and one new one: the outline that renames "Local" matches an entry by its
  // URL and adds nothing.
  EXPECT_EQ(reread.Count(), 5);
}

TEST_F(OpmlListTest, SavedFileIsValidAndReadsBackInPython) {
  COpmlList list("http://lists.example.org/feeds?id=1&x=<y>");
  ASSERT_EQ(list.Read(ReadFixture("categories.xml")), 0);
  COpmlEntry* world = list.Find("https://world.example.org/feed.xml");
  ASSERT_NE(world, nullptr);
  // A two-byte UTF-8 letter, quotes and markup characters must all survive, which needs correct
  // escaping on writing and the reverse on reading.
  world->text.Set("W\xC3\xB6rld \"quoted\" <&>");
  world->downloadTime = 3600;
  world->downloadCycle = 6;
  ASSERT_TRUE(list.Save());
  CStrBuf path;
  list.GetPath(path);
  // The name is a URL, and each of its characters :, /, ., ? and = becomes an underscore in the
  // file name. Only the start of the path is compared here.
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
  // The expected rows are built from the entries as reread by Load, then compared with what the
  // Python script got from the same file, so both readers must agree on every column and on the
  // order. The lookup in the first list ties the added date and flags back to what was saved.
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
    // Two of the times lie one second either side of 2026-01-01 00:00:00 UTC (1767225600), so
    // local time puts one of them in another year: 1767225601 is still 31 December in New York,
    // and 1767225599 is already 1 January in Oslo. The other two fall in June and in late October
    // 2026, when Oslo has left summer time and New York has not. A date written with a wrong
    // offset would come back changed.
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
    // The second save must give the same text as the first, head included, so loading and saving
    // may not shift or restamp any date.
    EXPECT_EQ(testing::ReadText(path.c_str()), first) << zone;
  }
}

// The count shares one number with the enabled flag, and 268435455 is 2^28 - 1, the highest count.
// One more must wrap to 0 without carrying into the flag: the enabled entry gives the bare flag
// and the disabled one gives 0. The first entry also shows that a count with grouping commas is
// read as the same number.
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
  // An unknown URL also gives 0, the same answer as a disabled entry whose count has wrapped, so
  // the result alone does not tell whether the entry exists.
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
  // One outline more than the limit, all with the same URL. They would add a single entry at most,
  // so the refusal shows that a text's outlines are counted before repeats are folded together.
  const std::string many = repeat("<outline text=\"x\" xmlUrl=\"http://x.example/\"/>", kMaxOpmlOutlines + 1);
  const std::string million = repeat("<outline/>", 1000000);
  // The attribute value alone fills the byte limit, and the markup around it takes the text past
  // it.
  const std::string huge =
      "<opml><body><outline text=\"" + std::string(kMaxOpmlBytes, 'a') + "\"/></body></opml>";
  for (const std::string* text : std::vector<const std::string*>{&many, &million, &huge}) {
    COpmlList list("hostile");
    ASSERT_EQ(list.Load(), 1);
    CStrBuf buffer;
    buffer.AppendBytes(int(text->size()), text->data());
    EXPECT_EQ(list.Merge(buffer), -1) << text->size();
    // A refused Read keeps the entries already loaded instead of leaving the list empty, as the
    // count below checks.
    EXPECT_EQ(list.Read(buffer), -1) << text->size();
    EXPECT_EQ(list.Count(), 4);  // unchanged
  }
  EXPECT_EQ(testing::ReadText(path.c_str()), before);

  COpmlList scripts("scripts");
  CStrBuf text(
      "<opml><body><outline text=\"j\" xmlUrl=\"javascript:alert(1)\"/>"
      "<outline text=\"d\" xmlUrl=\"data:text/xml,x\"/><outline text=\"f\" xmlUrl=\"file:///etc/passwd\"/>"
      "<outline text=\"ok\" xmlUrl=\"https://ok.example/\"/></body></opml>");
  // Outlines with other schemes are dropped one by one; they do not make the whole text fail.
  ASSERT_EQ(scripts.Read(text), 0);
  EXPECT_EQ(Entries(scripts), "https://ok.example/=ok;");

  COpmlList broken("broken");
  CStrBuf notXml("<opml><body><outline");
  // Text that does not parse gives -2, apart from the -1 of a text past a limit.
  EXPECT_EQ(broken.Read(notXml), -2);
  EXPECT_EQ(broken.Count(), 0);
  EXPECT_FALSE(broken.HasHead());
}

TEST_F(OpmlListTest, MergePastTheOutlineLimitIsRefusedAndTheStoredListKept) {
  testing::CapturingLog log;
  {
    COpmlList first("big", &log);
    ASSERT_EQ(first.Merge(Outlines(0, 6000)), 0);
    ASSERT_TRUE(first.Save());
  }
  const std::string stored = StoredText("big");
  COpmlList list("big", &log);
  // The new object has nothing loaded, so Merge first takes the 6000 stored entries. With 6000 new
  // ones that makes 12000, over the limit of 10000, and the list stays at the loaded 6000.
  EXPECT_EQ(list.Merge(Outlines(6000, 6000)), -1);
  EXPECT_EQ(list.Count(), 6000);
  EXPECT_TRUE(log.Holds("12000 feeds")) << (log.lines.empty() ? "" : log.lines.back());
  // Outlines already listed add nothing: this merge reaches the limit exactly.
  EXPECT_EQ(list.Merge(Outlines(3000, 7000)), 0);
  EXPECT_EQ(list.Count(), kMaxOpmlOutlines);
  EXPECT_EQ(list.Merge(Outlines(20000, 1)), -1);
  EXPECT_TRUE(log.Holds("10001 feeds"));
  // Merges change only the list in memory. Without a Save the file still holds the first 6000
  // entries, although the list has grown to 10000.
  EXPECT_EQ(StoredText("big"), stored);
  COpmlList reread("big");
  ASSERT_EQ(reread.Load(), 1);
  EXPECT_EQ(reread.Count(), 6000);
}

TEST_F(OpmlListTest, StoredListPastTheOutlineLimitLoadsItsFirstEntries) {
  // A list saved before the limit was kept at merges.
  const CStrBuf over = Outlines(0, kMaxOpmlOutlines + 2000);
  std::filesystem::create_directories(kOpmlFolder);
  // Written directly, because a merge of these 12000 outlines would be refused.
  testing::WriteText(std::string(kOpmlFolder) + "/over.xml", over.c_str());
  testing::CapturingLog log;
  COpmlList list("over", &log);
  ASSERT_EQ(list.Load(), 1);
  EXPECT_EQ(list.Count(), kMaxOpmlOutlines);
  EXPECT_STREQ(list.First()->xmlUrl.c_str(), "http://f0.example/rss");
  EXPECT_NE(list.Find("http://f9999.example/rss"), nullptr);
  // Loading is milder than merging: it keeps the first 10000 entries, f0 to f9999, and drops the
  // rest with a line in the log.
  EXPECT_EQ(list.Find("http://f10000.example/rss"), nullptr);
  EXPECT_TRUE(log.Holds("12000 feeds")) << (log.lines.empty() ? "" : log.lines.back());
  // Nothing new fits, and the file is not overwritten.
  EXPECT_EQ(list.Merge(Outlines(50000, 1)), -1);
  // A list that was never loaded must refuse too, since Merge loads the stored file itself.
  COpmlList fresh("over", &log);
  EXPECT_EQ(fresh.Merge(Outlines(50000, 1)), -1);
  EXPECT_EQ(StoredText("over"), over.c_str());
}

// A stored file too large to load is neither merged over nor rewritten by
// pending changes.
TEST_F(OpmlListTest, StoredFilePastTheByteLimitIsKept) {
  std::filesystem::create_directories(kOpmlFolder);
  const std::string path = std::string(kOpmlFolder) + "/huge.xml";
  // The spaces alone reach the limit and the tags go past it. The text is otherwise well-formed,
  // so only its size can stop the load.
  const std::string huge = "<opml><body>" + std::string(size_t(kMaxStoredOpmlBytes), ' ') + "</body></opml>";
  testing::WriteText(path, huge);
  testing::CapturingLog log;
  COpmlList list("huge", &log);
  EXPECT_EQ(list.Load(), 0);
  EXPECT_EQ(list.Merge(Outlines(0, 1)), -1);
  EXPECT_TRUE(log.Holds("OPML list 'huge' not loaded: " + std::to_string(huge.size()) + " bytes"));
  COpmlPendingRegistry registry;
  registry.Record("huge", "http://f0.example/rss", 1790000000);
  registry.FlushAll(&log);
  // A change that cannot be written is dropped and not kept for another try, so the registry is
  // empty even though the file was not touched.
  EXPECT_FALSE(registry.IsPending());
  // Compared inside EXPECT_TRUE so that a failure does not print both of these very long texts.
  EXPECT_TRUE(testing::ReadText(path) == huge);
}

TEST_F(OpmlListTest, SaveRefusesAListPastTheByteLimitAndKeepsTheFile) {
  testing::CapturingLog log;
  COpmlList list("wide", &log);
  const size_t description = 1000000;
  // As many outlines as fit in one text, with 100 bytes allowed for the markup around each
  // description. Each merge therefore stays within the limit for a single text, while the three
  // together are too large to save.
  const int perText = kMaxOpmlBytes / int(description + 100);
  ASSERT_EQ(list.Merge(Outlines(0, perText, description)), 0);
  ASSERT_TRUE(list.Save());
  const std::string stored = StoredText("wide");
  // Starting at i * perText gives each text new URLs; repeated ones would update entries and the
  // list would not grow.
  for (int i = 1; i < 3; ++i) ASSERT_EQ(list.Merge(Outlines(i * perText, perText, description)), 0);
  EXPECT_FALSE(list.Save());
  EXPECT_TRUE(log.Holds("bytes, more than the limit")) << (log.lines.empty() ? "" : log.lines.back());
  EXPECT_EQ(StoredText("wide"), stored);
}

TEST_F(OpmlListTest, PendingChangesAreWrittenIntoTheirLists) {
  COpmlList list("pending");
  ASSERT_EQ(list.Read(ReadFixture("categories.xml")), 0);
  ASSERT_TRUE(list.Save());
  COpmlPendingRegistry registry;
  EXPECT_FALSE(registry.IsPending());
  registry.Record("pending", "http://local.example.org/atom", 1790000000);
  registry.Record("pending", "http://local.example.org/atom", 1790000100);  // replaces the time
  // The scheme and host differ in letter case from the stored URL, yet the change must reach that
  // entry.
  registry.Record("pending", "HTTP://TOP.EXAMPLE.ORG/rss", 1790000200);
  EXPECT_TRUE(registry.IsPending());
  registry.FlushAll(nullptr);
  EXPECT_FALSE(registry.IsPending());
  COpmlList reread("pending");
  ASSERT_EQ(reread.Load(), 1);
  COpmlEntry* local = reread.Find("http://local.example.org/atom");
  EXPECT_EQ(local->lastModified, 1790000100);
  // Two records for one URL before a flush count as one modification, and the later time is the
  // one stored.
  EXPECT_EQ(local->ModificationCount(), 1);
  EXPECT_EQ(reread.Find("http://top.example.org/rss")->ModificationCount(), 1);
  EXPECT_EQ(reread.Find("http://tech.example.org/one.rss")->ModificationCount(), 0);
}

}  // namespace
}  // namespace vireloft
