/*
 * Runs searches, a walk and the statistics report against a small store that each test fills
 * through the fixture's Add. Files added with equal content become instances of one entry, so the
 * tests count entries in results and check the chosen instances by their indexes in selected. A
 * query is set up through its fields, then Run fills results and counter and returns 0 or a
 * refusal code.
 */
#include "shared/webui/filestore/file_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>

#include "tests/webui/filestore/file_store_test.h"

namespace vireloft::testing {
namespace {

namespace fs = std::filesystem;

class FileQueryTest : public FileStoreFixture {};

// Ten different contents make ten entries. The page is compared with positions 2 to 4 of a full
// run, so the test relies on both runs delivering the same order, not on a particular one.
TEST_F(FileQueryTest, PagingDeliversTheThirdToFifthMatches) {
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(Add("page" + std::to_string(i) + ".txt", "content " + std::to_string(i)).result, 0);
  CFileQuery all(store_.get());
  all.namePattern = "page*";
  all.maximum = 100;
  ASSERT_EQ(all.Run(), 0);
  ASSERT_EQ(all.results.size(), 10u);
  CFileQuery page(store_.get());
  page.namePattern = "PAGE*";  // case ignored
  page.offset = 2;
  page.maximum = 3;
  ASSERT_EQ(page.Run(), 0);
  // counter includes the skipped matches: 2 skipped and 3 delivered make 5. It is not 10, because
  // matches after a full page are not counted.
  EXPECT_EQ(page.counter, 5);
  ASSERT_EQ(page.results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(page.results[i]->metaPath, all.results[i + 2]->metaPath);
  // Running again starts over.
  ASSERT_EQ(page.Run(), 0);
  EXPECT_EQ(page.results.size(), 3u);
  // With maximum left at its default the run succeeds but counts nothing, even though the pattern
  // matches every name.
  CFileQuery none(store_.get());
  none.namePattern = "*";
  ASSERT_EQ(none.Run(), 0);
  EXPECT_EQ(none.counter, 0);
}

TEST_F(FileQueryTest, QueriesWithoutCriteriaAreRefused) {
  Add("a.txt", "a");
  CFileQuery flagsOnly(store_.get());
  // Flags only narrow a search; without a pattern or a bound beside them the query is refused, as
  // a null query is.
  flagsOnly.requiredFlags = 4;
  flagsOnly.maximum = 10;
  EXPECT_EQ(flagsOnly.Run(), kFileStoreNoSource);
  EXPECT_TRUE(flagsOnly.results.empty());
  EXPECT_EQ(store_->Search(nullptr), kFileStoreNoSource);
  CFileQuery longPattern(store_.get());
  // One byte over the limit. The pattern is all stars, so only its length can be the reason for
  // the refusal.
  longPattern.namePattern = std::string(kMaxQueryPatternBytes + 1, '*');
  longPattern.maximum = 10;
  EXPECT_EQ(longPattern.Run(), kFileStoreNoSource);
}

TEST_F(FileQueryTest, SelectedInstancesAndInclusiveBounds) {
  Added x = Add("keep1.txt", "three instances", "<d k=\"red\"/>");
  Add("drop.txt", "three instances", "<d k=\"blue\"/>");
  Add("keep2.txt", "three instances", "<d k=\"red\"/>");
  Add("other.txt", "other size content");
  CFileQuery q(store_.get());
  q.namePattern = "keep*";
  q.maximum = 10;
  ASSERT_EQ(q.Run(), 0);
  ASSERT_EQ(q.results.size(), 1u);
  // The three files share one entry in the order they were added: keep1 is instance 0, drop 1 and
  // keep2 2. The name pattern picks instances, not just entries.
  EXPECT_EQ(q.results[0]->selected, (std::vector<int>{0, 2}));

  // This is 15 bytes, while the content of other.txt has 18. A minimum of 16 therefore leaves one
  // entry and a maximum of 14 leaves none.
  int64_t size = int64_t(std::string("three instances").size());
  // The sources may be written on either side of a second boundary: the
  // bounds come from the earliest and latest instance of both entries.
  CFileQuery every(store_.get());
  every.namePattern = "*";
  every.maximum = 10;
  ASSERT_EQ(every.Run(), 0);
  ASSERT_EQ(every.results.size(), 2u);
  int64_t first = INT64_MAX, last = 0;
  for (const auto& result : every.results) {
    for (const auto& instance : result->instances) {
      first = std::min(first, instance->modTime);
      last = std::max(last, instance->modTime);
    }
  }
  // Each row sets one kind of criterion and no name pattern. A zero bound or an empty pattern
  // means no limit: the size above row has maxSize 0 and still finds the longer entry. Data
  // patterns ignore case, " + " separates parts instead of being matched literally, and a path
  // pattern may use either slash.
  struct Case {
    const char* what;
    int64_t minSize, maxSize, earliest, latest;
    const char* data;
    const char* path;
    size_t entries;
  } cases[] = {
      {"size equal both", size, size, 0, 0, "", "", 1},
      {"size above", size + 1, 0, 0, 0, "", "", 1},  // "other" is longer
      {"size below", 0, size - 1, 0, 0, "", "", 0},
      {"time equal both ends", 0, 0, first, last, "", "", 2},
      {"time after", 0, 0, last + 1, 0, "", "", 0},
      {"time before", 0, 0, 0, first - 1, "", "", 0},
      {"data", 0, 0, 0, 0, "*RED*", "", 1},
      {"data parts", 0, 0, 0, 0, "*d * + *blue*", "", 1},
      {"path backslash", 0, 0, 0, 0, "", "*\\f\\*.meta", 1},
      {"path", 0, 0, 0, 0, "", "*/f/*.meta", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CFileQuery b(store_.get());
    b.minSize = c.minSize;
    b.maxSize = c.maxSize;
    b.earliest = c.earliest;
    b.latest = c.latest;
    b.dataPattern = c.data;
    b.pathPattern = c.path;
    b.maximum = 10;
    ASSERT_EQ(b.Run(), 0);
    EXPECT_EQ(b.results.size(), c.entries);
  }
  (void)x;
}

TEST_F(FileQueryTest, FlagsAreTestedOnEntryAndInstance) {
  // Equal content puts both files into one entry, a.txt as instance 0 and b.txt as instance 1.
  Added a = Add("a.txt", "flagged entry");
  Add("b.txt", "flagged entry");
  ASSERT_EQ(store_->DeleteFile(a.reference.c_str(), nullptr, false), 0);  // instance 0 gets 4, the entry not
  struct Case {
    uint32_t required, excluded;
    std::vector<int> selected;  // empty: entry not delivered
  } cases[] = {
      {4, 0, {}},  // the entry shares no bit with 4
      {0, 4, {1}},
      {0, 0, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.required * 10 + c.excluded);
    CFileQuery q(store_.get());
    q.namePattern = "*";
    q.requiredFlags = c.required;
    q.excludedFlags = c.excluded;
    q.maximum = 10;
    ASSERT_EQ(q.Run(), 0);
    if (c.selected.empty()) {
      EXPECT_TRUE(q.results.empty());
    } else {
      ASSERT_EQ(q.results.size(), 1u);
      EXPECT_EQ(q.results[0]->selected, c.selected);
    }
  }
}

// Records what Walk hands over, keyed by stored name. The instance count is taken during the call,
// as it shows how much of the item was loaded at that moment.
class CountingCallback : public CFileStoreCallback {
 public:
  void OnItem(CFileStoreItem& item) override {
    names.insert(item.storedName);
    firstInstances[item.storedName] = item.instances.size();
  }
  std::set<std::string> names;
  std::map<std::string, size_t> firstInstances;
};

TEST_F(FileQueryTest, WalkHandsEveryEntryWithItsFirstInstance) {
  Add("a.txt", "walk one");
  Add("b.txt", "walk one");
  Add("c.bin", "walk two!");
  // An entry that cannot be parsed must not stop the walk: it still arrives, with an empty stored
  // name.
  WriteText(root_ + "/broken.meta", "<not xml");
  CountingCallback callback;
  EXPECT_EQ(store_->Walk(callback), 0);
  EXPECT_EQ(callback.names.size(), 3u);  // the broken one included
  EXPECT_EQ(callback.names.count(""), 1u);
  for (const auto& [name, count] : callback.firstInstances) {
    if (name.find("_txt") != std::string::npos) {
      // The entry shared by a.txt and b.txt has two instances in the store, yet the walk loads
      // just the first.
      EXPECT_EQ(count, 1u);
    }
  }
}

// Reads name and value pairs out of the report by plain text search; 12 and 7 are the lengths of
// the markers before the name and the value. It expects a value attribute after each name and does
// not decode entities.
std::map<std::string, std::string> ParseStats(const std::string& text) {
  std::map<std::string, std::string> values;
  size_t at = 0;
  while ((at = text.find("<stat name=\"", at)) != std::string::npos) {
    size_t nameEnd = text.find('"', at + 12);
    std::string name = text.substr(at + 12, nameEnd - at - 12);
    size_t valueAt = text.find("value=\"", nameEnd) + 7;
    values[name] = text.substr(valueAt, text.find('"', valueAt) - valueAt);
    at = valueAt;
  }
  return values;
}

TEST_F(FileQueryTest, StatisticsForecastFromInjectedFreeSpace) {
  // In the first row 10000 KB in 100 files is 100 KB a file, so 1000000 KB free holds 10000 more;
  // 10 days at 1000 KB a day leave 1000 days. The empty store shows that no divisor falls below 1,
  // as 777 KB free gives 777 files and days. In the last row an hour counts as one day, and
  // 6000000000 KB at 4 KB a day gives 1500000000 days, with values too large for 32 bits.
  struct Case {
    int64_t files, sizeKb, start, last, freeKb;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {100,
       10000,
       1000000,
       1000000 + 10 * 86400,
       1000000,
       {{"files", "100"},
        {"size", "10000"},
        {"livefiles", "100"},
        {"diskdata", "10000"},
        {"diskspace", "1000000"},
        {"diskfilesleft", "10000"},
        {"diskdaysleft", "1000"},
        {"days", "10"},
        {"diskmonthsleft", "32"},
        {"diskyearsleft", "2"}}},
      {0, 0, 0, 0, 777, {{"diskfilesleft", "777"}, {"diskdaysleft", "777"}, {"days", "1"}}},
      {4,
       4,
       5000,
       5000 + 3600,
       6000000000LL,  // within one day; free space past 4 TiB
       {{"days", "1"},
        {"diskspace", "6000000000"},
        {"diskfilesleft", "6000000000"},
        {"diskdaysleft", "1500000000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    // The totals are set directly, so no files of these sizes are needed.
    store_->files = store_->live = c.files;
    store_->sizeKb = c.sizeKb;
    store_->startTime = c.start;
    store_->lastAddTime = c.last;
    int64_t freeKb = c.freeKb;
    // The lambda stays in the store after this pass of the loop, so it captures its own copy of
    // the number.
    store_->SetFreeSpaceSource([freeKb](int64_t* out) {
      *out = freeKb;
      return true;
    });
    CStrBuf out;
    store_->GetStatistics(out);
    std::string text = out.c_str();
    EXPECT_EQ(text.find("<stat name=\"files\" value=\""), 0u);
    auto values = ParseStats(text);
    // Checked before the lookups below, since operator[] adds an empty value for a name that is
    // absent.
    EXPECT_EQ(values.size(), 10u);
    for (const auto& [name, value] : c.expected) EXPECT_EQ(values[name], value) << name;
  }
  // A source that reports failure counts as no free space.
  store_->SetFreeSpaceSource([](int64_t*) { return false; });
  CStrBuf out;
  store_->GetStatistics(out);
  EXPECT_EQ(ParseStats(out.c_str())["diskspace"], "0");
}

}  // namespace
}  // namespace vireloft::testing
