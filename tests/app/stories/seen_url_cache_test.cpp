#include "app/stories/seen_url_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/stories/story.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/text/hashes.h"
#include "shared/base/time/date.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/env/env.h"
#include "shared/platform/time/clock.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/testutil/fault_env.h"
#include "tests/testutil/gate_env.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

int64_t g_now = 0;
int64_t FakeNow() { return g_now; }

// Sets the injected clock and lets the thread's cached clock catch up.
void SetNow(int64_t now) {
  g_now = now;
  for (int i = 0; i < 64 && CachedTime() != now; ++i) {
  }
}

class SeenUrlCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetWallClockSource(FakeNow);
    SetNow(1797076800);
  }
  void TearDown() override {
    platform::SetWallClockSource(nullptr);
    for (int i = 0; i < 64; ++i) CachedTime();
  }
  testing::TempDir dir_;
};

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Expects the two caches to hold the same entries for the keys prefix + i
// (i below count) and to write the same text.
void ExpectSameEntriesAndText(CSeenUrlCache& kept, CSeenUrlCache& loaded, const std::string& prefix,
                              int count) {
  for (int i = 0; i < count; ++i) {
    const std::string key = prefix + std::to_string(i);
    CSeenUrlEntry* a = kept.Find(key.c_str());
    CSeenUrlEntry* b = loaded.Find(key.c_str());
    ASSERT_EQ(a == nullptr, b == nullptr) << key;
    if (a == nullptr) continue;
    EXPECT_EQ(a->firstSeen, b->firstSeen) << key;
    EXPECT_EQ(a->lastSeen, b->lastSeen) << key;
    EXPECT_EQ(a->Mark(), b->Mark()) << key;
  }
  CStrBuf keptText;
  CStrBuf loadedText;
  EXPECT_EQ(kept.WriteText(keptText, -1, false), loaded.WriteText(loadedText, -1, false));
  EXPECT_STREQ(keptText.c_str(), loadedText.c_str());
}

// Texts made on several threads and let go on others, out of order, keep
// their bytes until they go, across many blocks and beside texts too large
// for one (the sanitizers see a block freed while a text in it lives).
TEST(SaveText, TextsKeepTheirBytesWhateverThreadLetsThemGo) {
  constexpr int kThreads = 4;
  constexpr int kTextsEach = 600;
  auto textOf = [](int thread, int n) {
    const size_t length = n % 50 == 0 ? kSaveTextAloneBytes + size_t(n) : size_t(20 + n % 700);
    return CSaveText(length, char('a' + (thread * 7 + n) % 26));
  };
  std::vector<std::vector<std::unique_ptr<CSaveText>>> made(kThreads);
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t) {
    makers.emplace_back([&, t] {
      for (int n = 0; n < kTextsEach; ++n) made[t].push_back(std::make_unique<CSaveText>(textOf(t, n)));
      // Every other text goes on the thread that made it.
      for (int n = 0; n < kTextsEach; n += 2) made[t][n].reset();
    });
  }
  for (std::thread& maker : makers) maker.join();
  size_t bytes = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 1; n < kTextsEach; n += 2) {
      ASSERT_EQ(*made[t][n], textOf(t, n)) << t << "/" << n;
      bytes += made[t][n]->size();
    }
  }
  EXPECT_GT(bytes, 2 * kSaveTextBlockBytes);
  // The rest go on other threads, newest first.
  std::vector<std::thread> droppers;
  for (int t = 0; t < kThreads; ++t) {
    droppers.emplace_back([&, t] {
      for (int n = kTextsEach - 1; n >= 0; --n) made[(t + 1) % kThreads][n].reset();
    });
  }
  for (std::thread& dropper : droppers) dropper.join();
}
TEST(SeenUrlKey, SchemeCaseAndPunctuation) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"http://www.example.com/a/b?x=1", "www example com a b x 1"},
      {"https://www.example.com/a/b?x=1", "www example com a b x 1"},
      {"HTTP://WWW.Example.com/a/b", "WWW Example com a b"},
      {"a tag:with;punctuation(and)brackets{x}[y]<z>", "a tag with punctuation and brackets x y z "},
      {"quotes\"'`$%^*+=@~#|\\ end", "quotes end"},
      {"\x92\xA3\x80\xAC!?.,", ""},
      {"keep-dash_and&amp", "keep-dash_and&amp"},
      {"line\r\nbreak\ttab", "line break tab"},
      {"", ""},
  };
  for (const Case& c : cases) {
    CStrBuf key;
    EXPECT_EQ(CSeenUrlCache::MakeKey(c.text, key), int(std::strlen(c.key))) << c.text;
    EXPECT_STREQ(key.c_str(), c.key) << c.text;
  }
}

// Keys, collected feed text and the words looked up in it blank the same
// bytes: every byte value between two letters.
TEST(SeenUrlKey, BlanksTheBytesTheStoryTextBlanks) {
  for (int value = 1; value < 256; ++value) {
    const char c = char(value);
    const char text[] = {'a', c, 'b', '\0'};
    CStrBuf key;
    CSeenUrlCache::MakeKey(text, key);
    CStrBuf story(text);
    BlankStoryText(story.length, story.data);
    const bool blank = IsStoryTextBlank(c) || IsWhitespace(c);
    EXPECT_EQ(std::string(key.c_str()) == "a b", blank) << "byte " << value;
    EXPECT_EQ(std::string(story.c_str()) == "a b", blank) << "byte " << value;
    if (!blank) {
      EXPECT_STREQ(key.c_str(), text) << "byte " << value;
    }
  }
}

TEST_F(SeenUrlCacheTest, SchemeCaseAndPunctuationFindOneEntry) {
  CSeenUrlCache cache((dir_ / "c.cache").c_str(), 3600);
  cache.Add("http://www.example.com/story?id=1", 0, 100, 0, 100);
  for (const char* key : {"https://www.example.com/story?id=1", "HTTP://WWW.EXAMPLE.COM/STORY?ID=1",
                          "ftp://www.example.com/story;id:1"}) {
    EXPECT_NE(cache.Find(key), nullptr) << key;
  }
  EXPECT_EQ(cache.Find("http://www.example.com/story?id=2"), nullptr);
  CSeenUrlEntry* entry = cache.FindAndTouch("https://www.example.com/story?id=1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->firstSeen, 100);
  EXPECT_EQ(entry->lastSeen, 1797076800);
}

TEST_F(SeenUrlCacheTest, WrittenFileReadsBackWithAwk) {
  std::string path = dir_ / "sub/folder/feed.cache";
  CSeenUrlCache cache(path.c_str(), 3600);
  int64_t now = 1797076800;
  cache.Add("http://example.org/plain", 0, now - 100, 0, now - 10);
  CSeenUrlEntry* marked = cache.Add("http://example.org/marked", 0, now - 200, 0, now - 20);
  marked->SetMarked(true);
  ASSERT_TRUE(cache.Save());
  EXPECT_EQ(cache.Count(), 0);  // a good save discards the entries

  std::string lines =
      Shell("awk -F: '{ print NF \" \" $1 \" \" $2 \" \" $3 \" \" $4 }' '" + path + "' | sort");
  int64_t low = (now - 20) & ((1 << 28) - 1);
  std::string expected = "4 example org marked " + std::to_string((1 << 28) + low) + " " +
                         std::to_string(now - 200) + " " + std::to_string(now - 20) + "\n" +
                         "4 example org plain " + std::to_string((now - 10) & ((1 << 28) - 1)) + " " +
                         std::to_string(now - 100) + " " + std::to_string(now - 10) + "\n";
  EXPECT_EQ(lines, expected);
  std::string text = testing::ReadText(path);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // The folder was made for the owner only.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "sub/folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Read back: the mark is bit 28 alone.
  ASSERT_TRUE(cache.Load());
  EXPECT_EQ(cache.Count(), 2);
  ASSERT_NE(cache.Find("http://example.org/marked"), nullptr);
  EXPECT_EQ(cache.Find("http://example.org/marked")->Mark(), kSeenUrlMark);
  EXPECT_EQ(cache.Find("http://example.org/plain")->Mark(), 0);
  EXPECT_EQ(cache.Find("http://example.org/plain")->firstSeen, now - 100);

  // With mark-all every line carries the bit.
  cache.markAll = true;
  ASSERT_TRUE(cache.Save());
  EXPECT_EQ(Shell("awk -F: '$2 >= 268435456 { n++ } END { print n }' '" + path + "'"), "2\n");
}

TEST_F(SeenUrlCacheTest, AgeingDropsEntriesNotSeenWithinTheMaximumAge) {
  std::string path = dir_ / "aged.cache";
  CSeenUrlCache cache(path.c_str(), 60);
  int64_t start = 1797076800;
  cache.Add("http://x/old", 0, start, 0, start);
  cache.Add("http://x/kept", 0, start, 0, start);
  cache.Add("http://x/edge", 0, start, 0, start);
  SetNow(start + 30);
  cache.FindAndTouch("http://x/edge");
  SetNow(start + 70);
  cache.FindAndTouch("http://x/kept");
  // Cut-off start + 10: "edge" (start + 30) and "kept" survive, "old" goes.
  ASSERT_TRUE(cache.Refresh());
  EXPECT_EQ(cache.Count(), 2);
  EXPECT_EQ(cache.Find("http://x/old"), nullptr);
  ASSERT_NE(cache.Find("http://x/kept"), nullptr);
  EXPECT_EQ(cache.Find("http://x/kept")->firstSeen, start);  // the first-seen time survives

  // All of them too old: "emptycache" without a line end.
  SetNow(start + 1000);
  ASSERT_TRUE(cache.Save());
  EXPECT_EQ(testing::ReadText(path), "emptycache");
  // It loads as one entry with times 0, which the next save drops.
  ASSERT_TRUE(cache.Load());
  ASSERT_EQ(cache.Count(), 1);
  EXPECT_EQ(cache.Find("emptycache")->lastSeen, 0);
  ASSERT_TRUE(cache.Save());
  EXPECT_EQ(testing::ReadText(path), "emptycache");
}

// Refresh keeps the table instead of reading the file back: what it keeps
// must be what a load of that file gives, down to the order of the lines a
// later save writes.
TEST_F(SeenUrlCacheTest, RefreshKeepsWhatALoadOfTheFileWouldGive) {
  const int64_t start = 1797076800;
  struct Case {
    const char* name;
    bool markAll;
    bool allAged;
  };
  for (const Case& c :
       {Case{"plain", false, false}, Case{"mark-all", true, false}, Case{"all aged", false, true}}) {
    SCOPED_TRACE(c.name);
    SetNow(start);
    const std::string path = dir_ / (std::string(c.name) + ".cache");
    CSeenUrlCache kept(path.c_str(), 600);
    for (int i = 0; i < 300; ++i) {
      const std::string key = "http://example.org/story/" + std::to_string(i);
      CSeenUrlEntry* entry =
          kept.Add(key.c_str(), 0, start - 1000 + i, 0, i % 7 == 0 ? start - 900 : start - i);
      if (i % 5 == 0) entry->SetMarked(true);
    }
    // The same key twice (in another case and scheme): one line each, the
    // first read back wins.
    kept.Add("https://EXAMPLE.org/story/3", 0, 5, 0, start);
    if (c.allAged) SetNow(start + 10000);
    kept.markAll = c.markAll;
    ASSERT_TRUE(kept.Refresh());

    CSeenUrlCache loaded(path.c_str(), 600);
    loaded.markAll = c.markAll;
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(kept.Count(), loaded.Count());
    EXPECT_EQ(kept.Count(), c.allAged ? 1 : 300 - 43);
    if (c.allAged) {
      ASSERT_NE(kept.Find("emptycache"), nullptr);
      EXPECT_EQ(kept.Find("emptycache")->lastSeen, 0);
    }
    for (CSeenUrlCache* cache : {&kept, &loaded}) {
      cache->Add("http://example.org/later", 0, start, 0, start);
    }
    ExpectSameEntriesAndText(kept, loaded, "http://example.org/story/", 300);
  }
}

// A refresh that drops only a few entries keeps the rest where they are:
// the cache still answers and writes what a load of its file gives, over
// several rounds of look-ups, additions and ageing.
TEST_F(SeenUrlCacheTest, RefreshDroppingAFewEntriesKeepsWhatALoadWouldGive) {
  const int64_t start = 1797076800;
  struct Case {
    const char* name;
    int agedEvery;  // every n-th entry ages out; 0: none
    bool fromEmptyFile;
  };
  for (const Case& c : {Case{"none aged", 0, false}, Case{"few aged", 40, false},
                        Case{"after an empty file", 0, true}, Case{"many aged", 3, false}}) {
    SCOPED_TRACE(c.name);
    SetNow(start);
    const std::string path = dir_ / (std::string(c.name) + ".cache");
    CSeenUrlCache kept(path.c_str(), 600);
    if (c.fromEmptyFile) {
      testing::WriteText(path, "emptycache");
      ASSERT_TRUE(kept.Load());
    }
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      SetNow(start + round * 300);
      for (int i = 0; i < 3000; ++i) {
        const std::string key = "http://example.org/s/" + std::to_string(round * 500 + i);
        const bool aged = c.agedEvery > 0 && i % c.agedEvery == 0;
        bool found = false;
        CSeenUrlEntry* entry = kept.TouchOrAdd(key.c_str(), start, &found);
        if (aged) entry->lastSeen = start - 10000;
        if (i % 11 == 0) entry->SetMarked(true);
      }
      ASSERT_TRUE(kept.Refresh());
      CSeenUrlCache loaded(path.c_str(), 600);
      ASSERT_TRUE(loaded.Load());
      ASSERT_EQ(kept.Count(), loaded.Count());
      EXPECT_EQ(kept.Find("emptycache"), nullptr);
      ExpectSameEntriesAndText(kept, loaded, "http://example.org/s/", 5000);
    }
  }
}

// A refresh with nothing changed and nothing aged since the last one leaves
// the file as it is; every step writes what a cache that always writes
// writes.
TEST_F(SeenUrlCacheTest, RefreshWithNothingChangedLeavesTheFileAsItIs) {
  const int64_t start = 1797076800;
  const std::string lazyPath = dir_ / "lazy.cache";
  const std::string alwaysPath = dir_ / "always.cache";
  CSeenUrlCache lazy(lazyPath.c_str(), 600);
  CSeenUrlCache always(alwaysPath.c_str(), 600);
  for (CSeenUrlCache* cache : {&lazy, &always}) {
    cache->Add("http://example.org/a", 0, start - 500, 0, start - 500);
    cache->Add("http://example.org/b", 0, start - 100, 0, start - 100);
    cache->Add("http://example.org/c", 0, start, 0, start);
  }
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  struct Step {
    const char* name;
    int64_t now;
    std::function<void(CSeenUrlCache&)> change;
    bool writes;
  };
  const std::vector<Step> steps = {
      {"first", start, nullptr, true},
      {"unchanged", start + 50, nullptr, false},
      {"an entry aged", start + 150, nullptr, true},
      {"unchanged again", start + 160, nullptr, false},
      {"a mark set", start + 170, [](CSeenUrlCache& c) { c.Find("http://example.org/b")->SetMarked(true); },
       true},
      {"touched", start + 180, [](CSeenUrlCache& c) { c.FindAndTouch("http://example.org/c"); }, true},
      {"added", start + 190,
       [](CSeenUrlCache& c) {
         bool found = false;
         c.TouchOrAdd("http://example.org/d", start + 190, &found);
       },
       true},
      {"mark-all", start + 200, [](CSeenUrlCache& c) { c.markAll = true; }, true},
      {"mark-all kept", start + 210, nullptr, false},
      {"mark-all cleared", start + 220, [](CSeenUrlCache& c) { c.markAll = false; }, true},
      {"all aged", start + 5000, nullptr, true},
      {"empty", start + 5001, nullptr, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    SetNow(step.now);
    if (step.change) {
      step.change(lazy);
      step.change(always);
    }
    const ino_t before = inode(lazyPath);
    // A look-up that finds nothing still makes the next refresh write.
    always.Find("http://example.org/none");
    ASSERT_TRUE(lazy.Refresh());
    ASSERT_TRUE(always.Refresh());
    EXPECT_EQ(inode(lazyPath) != before, step.writes);
    EXPECT_EQ(testing::ReadText(lazyPath), testing::ReadText(alwaysPath));
    EXPECT_EQ(lazy.Count(), always.Count());
  }
}

// One look-up that finds or adds leaves what a find followed by an add
// leaves: the same entries, answers and file, also past index growth and
// for keys that differ only in scheme, case or punctuation.
TEST_F(SeenUrlCacheTest, TouchOrAddEqualsFindAndTouchThenAdd) {
  const int64_t now = 1797076800;
  CSeenUrlCache twoSteps((dir_ / "two.cache").c_str(), 3600);
  CSeenUrlCache oneStep((dir_ / "one.cache").c_str(), 3600);
  for (CSeenUrlCache* cache : {&twoSteps, &oneStep}) {
    cache->Add("http://example.org/known", kSeenUrlMark, now - 500, 0, now - 400);
    cache->Add("http://example.org/plain", 0, now - 300, 0, now - 300);
  }
  std::vector<std::string> keys = {"https://EXAMPLE.org/known", "http://example.org/plain", "", "...",
                                   "http://example.org/new",    "ftp://example.org/NEW"};
  for (int i = 0; i < 200; ++i) keys.push_back("http://example.org/s/" + std::to_string(i % 150));
  SetNow(now + 5);
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    const int64_t date = now - 1000 + int64_t(i);
    CSeenUrlEntry* a = twoSteps.FindAndTouch(keys[i].c_str());
    const bool foundA = a != nullptr;
    if (a == nullptr) a = twoSteps.Add(keys[i].c_str(), 0, date, 0, now);
    bool foundB = true;
    CSeenUrlEntry* b = oneStep.TouchOrAdd(keys[i].c_str(), date, now, &foundB);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(foundA, foundB);
    EXPECT_EQ(a->firstSeen, b->firstSeen);
    EXPECT_EQ(a->lastSeen, b->lastSeen);
    EXPECT_EQ(a->Mark(), b->Mark());
    EXPECT_EQ(twoSteps.Count(), oneStep.Count());
  }
  ASSERT_TRUE(twoSteps.Save());
  ASSERT_TRUE(oneStep.Save());
  EXPECT_EQ(testing::ReadText(dir_ / "two.cache"), testing::ReadText(dir_ / "one.cache"));
}

// A cache that leaves memory after each refresh answers and writes what a
// resident one does: its entries come back from the file, or from the save
// still waiting in a batch when there is one (the file then still holds the
// save before).
TEST_F(SeenUrlCacheTest, ACacheOutOfMemoryBetweenUsesActsAsAResidentOne) {
  const int64_t start = 1797076800;
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "at once");
    SetNow(start);
    const std::string tag = batched ? "b" : "a";
    const std::string residentPath = dir_ / (tag + "resident.cache");
    const std::string awayPath = dir_ / (tag + "away.cache");
    // A file with a marked entry, a repeated key, an aged entry and a short line.
    const std::string lines = "example org k1:" + std::to_string(kSeenUrlMark) + ":" +
                              std::to_string(start - 50) + ":" + std::to_string(start - 40) +
                              "\nexample org k2:0:" + std::to_string(start - 30) +
                              "\nEXAMPLE org K1:0:5:6\nexample org old:0:100:100\n";
    for (const std::string& path : {residentPath, awayPath}) testing::WriteText(path, lines);
    CSeenUrlCache resident(residentPath.c_str(), 600);
    CSeenUrlCache away(awayPath.c_str(), 600);
    away.SetResident(false);
    ASSERT_TRUE(resident.Load());
    away.LoadWhenUsed();
    EXPECT_TRUE(away.Unloaded());
    CSeenUrlSaveBatch batch;
    std::unique_ptr<CSeenUrlSaveBatch::Scope> scope;
    if (batched) scope = std::make_unique<CSeenUrlSaveBatch::Scope>(&batch);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      SetNow(start + round * 100);
      for (int i = 0; i < 40; ++i) {
        const std::string key = "http://example.org/k" + std::to_string((i * 7 + round * 13) % 50);
        bool foundA = false;
        bool foundB = false;
        CSeenUrlEntry* a = resident.TouchOrAdd(key.c_str(), start + round, &foundA);
        CSeenUrlEntry* b = away.TouchOrAdd(key.c_str(), start + round, &foundB);
        ASSERT_EQ(foundA, foundB) << key;
        EXPECT_EQ(a->firstSeen, b->firstSeen) << key;
        EXPECT_EQ(a->Mark(), b->Mark()) << key;
      }
      EXPECT_EQ(resident.Count(), away.Count());
      ASSERT_TRUE(resident.Refresh());
      ASSERT_TRUE(away.Refresh());
      EXPECT_TRUE(away.Unloaded());
      if (batched && round < 2) {
        // The next round reads the waiting save; the file is still the old one.
        EXPECT_TRUE(away.SavePending());
        EXPECT_EQ(testing::ReadText(awayPath), lines);
        continue;
      }
      if (batched) {
        ASSERT_TRUE(batch.Flush());
      }
      EXPECT_EQ(testing::ReadText(residentPath), testing::ReadText(awayPath));
    }
    // A save without a refresh, and a look-up, each bring the entries back.
    EXPECT_NE(away.Find("https://EXAMPLE.org/k1"), nullptr);
    EXPECT_FALSE(away.Unloaded());
    ASSERT_TRUE(away.Refresh());
    ASSERT_TRUE(resident.Refresh());
    if (batched) {
      ASSERT_TRUE(batch.Flush());
    }
    SetNow(start + 650);
    ASSERT_TRUE(resident.Save());
    ASSERT_TRUE(away.Save());
    EXPECT_EQ(testing::ReadText(residentPath), testing::ReadText(awayPath));
    EXPECT_NE(testing::ReadText(awayPath), "emptycache");
  }
}

// Counts the opens of one path.
class OpensOf : public platform::EnvWrapper {
 public:
  explicit OpensOf(std::string path) : EnvWrapper(platform::Env::Default()), path_(std::move(path)) {}
  int Open(const char* path, int flags, uint32_t mode) override {
    if (path != nullptr && path_ == path) ++count;
    return EnvWrapper::Open(path, flags, mode);
  }
  int count = 0;

 private:
  std::string path_;
};

// A cache whose file is known to be missing starts as one read back from no
// file does, without a look for the file: empty, and saving and refreshing
// as it does.
TEST_F(SeenUrlCacheTest, ACacheKnownMissingActsAsOneReadFromNoFile) {
  const std::string readPath = dir_ / "read.cache";
  const std::string knownPath = dir_ / "known.cache";
  CSeenUrlCache read(readPath.c_str(), 600);
  CSeenUrlCache known(knownPath.c_str(), 600);
  for (CSeenUrlCache* cache : {&read, &known}) cache->SetResident(false);
  read.LoadWhenUsed();
  known.LoadMissing();
  EXPECT_TRUE(read.Unloaded());
  EXPECT_FALSE(known.Unloaded());
  {
    OpensOf opens(knownPath);
    platform::ScopedEnv scoped(&opens);
    EXPECT_EQ(known.Count(), 0);
    EXPECT_EQ(opens.count, 0);
  }
  {
    OpensOf opens(readPath);
    platform::ScopedEnv scoped(&opens);
    EXPECT_EQ(read.Count(), 0);
    EXPECT_EQ(opens.count, 1);  // the look the other cache is spared
  }
  // Clean alike: a save writes a file for both or for neither.
  ASSERT_TRUE(read.Save());
  ASSERT_TRUE(known.Save());
  EXPECT_EQ(std::filesystem::exists(readPath), std::filesystem::exists(knownPath));
  for (int i = 0; i < 5; ++i) {
    const std::string key = "http://example.org/s" + std::to_string(i);
    bool foundRead = false;
    bool foundKnown = false;
    read.TouchOrAdd(key.c_str(), g_now, &foundRead);
    known.TouchOrAdd(key.c_str(), g_now, &foundKnown);
    EXPECT_FALSE(foundRead);
    EXPECT_FALSE(foundKnown);
  }
  ASSERT_TRUE(read.Refresh());
  ASSERT_TRUE(known.Refresh());
  EXPECT_EQ(testing::ReadText(readPath), testing::ReadText(knownPath));
  EXPECT_TRUE(known.Unloaded());  // out of memory after the refresh, as the other
}

// The lines follow the buckets of a 1024-bucket table, each bucket in the
// order its keys came, also for a cache far larger than 1024 entries.
TEST_F(SeenUrlCacheTest, LinesFollowTheFileBucketsInTheOrderKeysCame) {
  const std::string path = dir_ / "large.cache";
  CSeenUrlCache cache(path.c_str(), 3600);
  const int64_t now = 1797076800;
  std::map<std::string, int> came;
  for (int i = 0; i < 5000; ++i) {
    const std::string key = "http://example.org/k" + std::to_string((i * 7919) % 5000);
    cache.Add(key.c_str(), 0, now, 0, now);
    CStrBuf normalised;
    CSeenUrlCache::MakeKey(key.c_str(), normalised);
    came[normalised.c_str()] = i;
  }
  ASSERT_TRUE(cache.Save());
  std::istringstream lines(testing::ReadText(path));
  std::string line;
  int count = 0;
  uint32_t lastBucket = 0;
  int lastCame = -1;
  while (std::getline(lines, line)) {
    const std::string key = line.substr(0, line.find(':'));
    ASSERT_EQ(came.count(key), 1u) << key;
    const uint32_t bucket = HashString(key.c_str(), false, 1024);
    ASSERT_GE(bucket, lastBucket) << key;
    if (bucket == lastBucket) {
      ASSERT_GT(came[key], lastCame) << key;
    }
    lastBucket = bucket;
    lastCame = came[key];
    ++count;
  }
  EXPECT_EQ(count, 5000);
}

// Story keys made from a digest start with 32 hex digits, which an entry
// keeps in half the bytes: every such key is still found as itself only,
// in any case, and written and read back as its text.
TEST_F(SeenUrlCacheTest, DigestKeysAreFoundAndWrittenAsTheirText) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string added;  // as given to Add
    std::string text;   // the key as written
  } cases[] = {
      {hex, hex},
      {hex + "guid7", hex + "guid7"},
      {hex + " tail", hex + " tail"},
      {hex + "f", hex + "f"},
      {hex.substr(0, 31), hex.substr(0, 31)},
      {hex.substr(0, 31) + "g", hex.substr(0, 31) + "g"},
      {"g" + hex.substr(1), "g" + hex.substr(1)},
      {"ffffffffffffffffffffffffffffffff", "ffffffffffffffffffffffffffffffff"},
      {"00000000000000000000000000000000", "00000000000000000000000000000000"},
      {"00000000000000000000000000000000x", "00000000000000000000000000000000x"},
      {"http://feed.example/" + hex, "feed example " + hex},
      {"ABCDEF0123456789ABCDEF0123456789" + std::string("Zed"), "abcdef0123456789abcdef0123456789zed"},
  };
  const std::string path = dir_ / "digest.cache";
  CSeenUrlCache cache(path.c_str(), 3600);
  const int64_t now = 1797076800;
  for (size_t i = 0; i < std::size(cases); ++i)
    cache.Add(cases[i].added.c_str(), 0, now - 100 - int(i), 0, now);
  auto expectEach = [&](CSeenUrlCache& c, const char* where) {
    EXPECT_EQ(c.Count(), int(std::size(cases))) << where;
    for (size_t i = 0; i < std::size(cases); ++i) {
      for (const std::string& key : {cases[i].added, cases[i].text}) {
        CSeenUrlEntry* entry = c.Find(key.c_str());
        ASSERT_NE(entry, nullptr) << where << ": " << key;
        EXPECT_EQ(entry->firstSeen, now - 100 - int(i)) << where << ": " << key;
        EXPECT_EQ(entry->KeyLength(), int(cases[i].text.size())) << where << ": " << key;
        std::string text;
        entry->AppendKey(text);
        EXPECT_EQ(text, cases[i].text) << where;
      }
    }
    // Upper-case digits find the lower-case key.
    EXPECT_EQ(c.Find("0123456789ABCDEF0123456789ABCDEF"), c.Find(hex.c_str())) << where;
    for (const std::string& absent : {hex + "g", hex.substr(0, 30), "1" + hex.substr(1), hex + "guid"})
      EXPECT_EQ(c.Find(absent.c_str()), nullptr) << where << ": " << absent;
  };
  expectEach(cache, "added");
  ASSERT_TRUE(cache.Refresh());
  expectEach(cache, "refreshed");
  std::string lines = testing::ReadText(path);
  for (const Case& c : cases) EXPECT_NE(lines.find(c.text + ":"), std::string::npos) << c.text;
  CSeenUrlCache loaded(path.c_str(), 3600);
  ASSERT_TRUE(loaded.Load());
  expectEach(loaded, "loaded");
  ExpectSameEntriesAndText(cache, loaded, hex, 0);
}

// Entries lie side by side, each rounded up to four bytes: keys of every
// length up to past a digest, plain and digest-led, keep their own key,
// times and mark beside their neighbours, added, refreshed and loaded.
TEST_F(SeenUrlCacheTest, KeysOfEveryLengthKeepTheirOwnFieldsSideBySide) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  std::vector<std::string> keys;
  for (size_t length = 1; length <= 41; ++length) {
    std::string plain;
    for (size_t i = 0; i < length; ++i) plain += char('a' + (length + i) % 26);
    keys.push_back(plain);
    if (length <= 9) keys.push_back(hex + plain);
  }
  const std::string path = dir_ / "lengths.cache";
  CSeenUrlCache cache(path.c_str(), 1 << 30);
  const int64_t now = 1797076800;
  for (size_t i = 0; i < keys.size(); ++i) {
    CSeenUrlEntry* entry = cache.Add(keys[i].c_str(), 0, now - 1000 - int64_t(i), 0, now - int64_t(i));
    if (i % 3 == 0) entry->SetMarked(true);
  }
  auto expectEach = [&](CSeenUrlCache& c, const char* where) {
    ASSERT_EQ(c.Count(), int(keys.size())) << where;
    for (size_t i = 0; i < keys.size(); ++i) {
      const CSeenUrlEntry* entry = c.Find(keys[i].c_str());
      ASSERT_NE(entry, nullptr) << where << ": " << keys[i];
      std::string text;
      entry->AppendKey(text);
      EXPECT_EQ(text, keys[i]) << where;
      EXPECT_EQ(entry->firstSeen, now - 1000 - int64_t(i)) << where << ": " << keys[i];
      EXPECT_EQ(entry->lastSeen, now - int64_t(i)) << where << ": " << keys[i];
      EXPECT_EQ(entry->Marked(), i % 3 == 0) << where << ": " << keys[i];
    }
  };
  expectEach(cache, "added");
  ASSERT_TRUE(cache.Refresh());
  expectEach(cache, "refreshed");
  CSeenUrlCache loaded(path.c_str(), 1 << 30);
  ASSERT_TRUE(loaded.Load());
  expectEach(loaded, "loaded");
}

// Entries beyond the first blocks and a rebuilt table far larger than a
// block stay found with their own times; the table then grows again.
TEST_F(SeenUrlCacheTest, ALargeCacheKeepsEveryEntryThroughRebuildsAndLoads) {
  const std::string path = dir_ / "large-digest.cache";
  CSeenUrlCache cache(path.c_str(), 1 << 30);
  const int64_t now = 1797076800;
  constexpr int kKeys = 240000;
  auto keyOf = [](int i) {
    char key[64];
    // Digest keys, some with a guid behind them, and a few plain ones.
    if (i % 10 == 9) {
      std::snprintf(key, sizeof key, "http://example.org/s/%d", i);
    } else {
      std::snprintf(key, sizeof key, "%08x%08x%08x%08x%s", i * 2654435761u, i, ~i, i * 40503u,
                    i % 3 == 0 ? "g12" : "");
    }
    return std::string(key);
  };
  for (int i = 0; i < kKeys; ++i) {
    CSeenUrlEntry* entry = cache.Add(keyOf(i).c_str(), 0, now - i, 0, now);
    if (i % 7 == 0) entry->SetMarked(true);
  }
  // A repeated key makes the refresh rebuild the table.
  cache.Add(keyOf(5).c_str(), 0, 1, 0, now);
  ASSERT_TRUE(cache.Refresh());
  ASSERT_EQ(cache.Count(), kKeys);
  cache.Add("http://example.org/after", 0, now, 0, now);
  CSeenUrlCache loaded(path.c_str(), 1 << 30);
  ASSERT_TRUE(loaded.Load());
  loaded.Add("http://example.org/after", 0, now, 0, now);
  for (CSeenUrlCache* c : {&cache, &loaded}) {
    for (int i = 0; i < kKeys; ++i) {
      const CSeenUrlEntry* entry = c->Find(keyOf(i).c_str());
      ASSERT_NE(entry, nullptr) << i;
      ASSERT_EQ(entry->firstSeen, now - i) << i;
      ASSERT_EQ(entry->Mark(), i % 7 == 0 ? kSeenUrlMark : 0) << i;
    }
    EXPECT_NE(c->Find("http://example.org/after"), nullptr);
  }
  ExpectSameEntriesAndText(cache, loaded, "http://example.org/s/", 100);
}

TEST(SeenUrlLoad, ShortLinesAndCutOffs) {
  CSeenUrlCache cache("unused.cache", 60);
  CStrBuf text(
      "a:0:1000\n"
      "b:0:1000:0\n"
      "c:268435456:5:7\n"
      "d\n"
      ":1:2:3\n"
      "e:3:9:8\n"
      "a:0:1:1\n"
      // Times are kept in 32 bits: one before 1970 reads as 0, one past
      // 2106 as the last second they hold.
      "f:0:-5:99999999999\n"
      "g:0:4294967295:4294967294\n");
  EXPECT_EQ(cache.LoadText(text, true), 7);
  EXPECT_TRUE(text.IsEmpty());
  struct Case {
    const char* key;
    int mark;
    int64_t first;
    int64_t last;
  } cases[] = {
      {"a", 0, 1000, 1000}, {"b", 0, 1000, 1000},    {"c", kSeenUrlMark, 5, 7},        {"d", 0, 0, 0},
      {"e", 0, 9, 8},       {"f", 0, 0, 4294967295}, {"g", 0, 4294967295, 4294967294},
  };
  for (const Case& c : cases) {
    CSeenUrlEntry* entry = cache.Find(c.key);
    ASSERT_NE(entry, nullptr) << c.key;
    EXPECT_EQ(entry->Mark(), c.mark) << c.key;
    EXPECT_EQ(entry->firstSeen, c.first) << c.key;
    EXPECT_EQ(entry->lastSeen, c.last) << c.key;
  }
  // Without only-new a repeated key is added again.
  CStrBuf twice("a:0:1\na:0:2\n");
  EXPECT_EQ(cache.LoadText(twice, false), 2);

  CStrBuf again("x:0:10:10\ny:0:20:20\n");
  cache.LoadText(again, true);
  struct Cut {
    int64_t cutOff;
    int lines;
  } cuts[] = {{-1, 2}, {0, 2}, {15, 1}, {20, 1}, {21, 0}, {-2, 0}};
  for (const Cut& c : cuts) {
    CStrBuf out;
    EXPECT_EQ(cache.WriteText(out, c.cutOff, false), c.lines) << c.cutOff;
  }
}

TEST_F(SeenUrlCacheTest, FailedSaveKeepsTheOldFileAndTheEntriesForTheNextGoodOne) {
  std::string path = dir_ / "full.cache";
  {
    CSeenUrlCache cache(path.c_str(), 3600);
    cache.Add("http://x/previous", 0, 1797076000, 0, 1797076000);
    ASSERT_TRUE(cache.Save());
  }
  std::string before = testing::ReadText(path);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    CSeenUrlCache cache(path.c_str(), 3600);
    cache.Load();
    for (int i = 0; i < 50; ++i) {
      cache.Add(("http://x/new/" + std::to_string(i)).c_str(), 0, 1797076800, 0, 1797076800);
    }
    bool saved = cache.Save();
    bool kept = cache.Count() == 51 && cache.Find("http://x/new/49") != nullptr;
    bool refreshed = cache.Refresh();  // no reload of the old file
    kept = kept && cache.Count() == 51;
    const bool failedBefore = !saved && !refreshed && kept && testing::ReadText(path) == before;
    // Room again: the next refresh writes everything the failed ones kept,
    // and keeps what a load of it gives.
    limit.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    cache.Add("http://x/later", 0, 1797076800, 0, 1797076800);
    const bool refreshedLater = cache.Refresh() && cache.Count() == 52;
    CSeenUrlCache loaded(path.c_str(), 3600);
    const bool written = loaded.Load() && loaded.Count() == 52 && loaded.Find("http://x/new/0") != nullptr &&
                         loaded.Find("http://x/later") != nullptr;
    ::_exit(failedBefore && refreshedLater && written ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(testing::ReadText(path), before);
  EXPECT_EQ(Shell("ls -A '" + dir_.path() + "'"), "full.cache\n");  // no temporary left
}

TEST_F(SeenUrlCacheTest, ClearSavesAnEmptyCache) {
  std::string path = dir_ / "clear.cache";
  CSeenUrlCache cache(path.c_str(), 3600);
  cache.Add("http://x/1", 0, 1797076800, 0, 1797076800);
  ASSERT_TRUE(cache.Clear());
  EXPECT_EQ(testing::ReadText(path), "emptycache");
  CSeenUrlCache missing((dir_ / "none.cache").c_str(), 60);
  EXPECT_FALSE(missing.Load());
  EXPECT_EQ(missing.Count(), 0);
}

TEST_F(SeenUrlCacheTest, SelfTestWithTheInjectedClock) {
  EXPECT_TRUE(TestSeenUrlCache(dir_.path().c_str(), [](int seconds) { SetNow(g_now + seconds); }));
  EXPECT_EQ(Shell("cat '" + (dir_ / "testurl.cache") + "' | wc -l"), "1\n");
}

// Which saves are synced: every one of a page's cache; of a feed's only one
// that wrote an entry the file did not hold, since a save that only moved
// last-seen times forward is made again by the next refresh.
TEST_F(SeenUrlCacheTest, SavesAreSyncedWhenTheyRecordNewEntries) {
  using SaveSync = CSeenUrlCache::SaveSync;
  struct Case {
    const char* name;
    SaveSync sync;
    bool add;    // a new key before the save
    bool touch;  // the stored key seen again before the save
    int syncs;
  } cases[] = {
      {"page, nothing new", SaveSync::kEverySave, false, true, 1},
      {"page, new key", SaveSync::kEverySave, true, true, 1},
      {"feed, touched only", SaveSync::kNewEntries, false, true, 0},
      {"feed, nothing at all", SaveSync::kNewEntries, false, false, 0},
      {"feed, new key", SaveSync::kNewEntries, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "sync.cache";
    {
      CSeenUrlCache first(path.c_str(), 3600);
      first.Add("http://x/stored", 0, 1797076000, 0, 1797076000);
      ASSERT_TRUE(first.Save());
    }
    testing::FaultEnv env;
    platform::ScopedEnv scoped(&env);
    CSeenUrlCache cache(path.c_str(), 3600);
    cache.SetSaveSync(c.sync);
    ASSERT_TRUE(cache.Load());
    if (c.touch) {
      ASSERT_NE(cache.FindAndTouch("http://x/stored"), nullptr);
    }
    if (c.add) cache.Add("http://x/new", 0, 1797076800, 0, 1797076800);
    ASSERT_TRUE(cache.Refresh());
    EXPECT_EQ(env.Count(testing::FaultEnv::kSync), c.syncs);
    EXPECT_EQ(cache.Count(), c.add ? 2 : 1);
    const std::string text = testing::ReadText(path);
    EXPECT_NE(text.find(c.touch ? ":1797076000:1797076800\n" : ":1797076000:1797076000\n"), std::string::npos)
        << text;
    // A load is what the file holds: the next save of a feed's cache, with
    // nothing new, is not synced again. (Seen again, so that it writes.)
    ASSERT_NE(cache.FindAndTouch("http://x/stored"), nullptr);
    ASSERT_TRUE(cache.Save());
    EXPECT_EQ(env.Count(testing::FaultEnv::kSync), c.syncs + (c.sync == SaveSync::kEverySave ? 1 : 0));
  }
}

// A save writes only a cache that changed since the file got its entries
// (from a load, a save, a refresh or a deferred load): a stop after the
// cycle's refreshes renames nothing. A save right after a save keeps the
// file, where writing the emptied entries would lose them. What a save
// writes is what it wrote before.
TEST_F(SeenUrlCacheTest, SaveWritesOnlyWhatChangedSinceTheFileGotIt) {
  const int64_t now = 1797076800;
  enum From { kLoaded, kRefreshed, kRefreshedOut, kDeferred, kSaved, kFresh };
  const int64_t stored = 1797076000;
  struct Case {
    const char* name;
    From from;
    std::function<void(CSeenUrlCache&)> change;
    bool writes;
    // What the file holds after the save: its entry count, and one key
    // with its last-seen time and mark.
    int count;
    const char* key;
    int64_t lastSeen;
    bool marked;
  } cases[] = {
      {"loaded, nothing", kLoaded, nullptr, false, 1, "http://x/stored", stored, false},
      {"refreshed, nothing", kRefreshed, nullptr, false, 1, "http://x/stored", stored, false},
      {"refreshed out of memory, nothing", kRefreshedOut, nullptr, false, 1, "http://x/stored", stored,
       false},
      {"load deferred, nothing", kDeferred, nullptr, false, 1, "http://x/stored", stored, false},
      {"saved, saved again", kSaved, nullptr, false, 1, "http://x/stored", stored, false},
      {"loaded, seen again", kLoaded, [](CSeenUrlCache& c) { c.FindAndTouch("http://x/stored"); }, true, 1,
       "http://x/stored", now, false},
      {"refreshed out of memory, a key added", kRefreshedOut,
       [now](CSeenUrlCache& c) {
         bool found = false;
         c.TouchOrAdd("http://x/new", now, &found);
       },
       true, 2, "http://x/new", now, false},
      {"deferred, a look-up", kDeferred, [](CSeenUrlCache& c) { c.Find("http://x/none"); }, true, 1,
       "http://x/stored", stored, false},
      {"loaded, mark-all set", kLoaded, [](CSeenUrlCache& c) { c.markAll = true; }, true, 1,
       "http://x/stored", stored, true},
      {"loaded, cleared", kLoaded, [](CSeenUrlCache& c) { c.Clear(); }, true, 1, "emptycache", 0, false},
      {"never loaded", kFresh, nullptr, true, 1, "emptycache", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "changed.cache";
    {
      CSeenUrlCache first(path.c_str(), 3600);
      first.Add("http://x/stored", 0, stored, 0, stored);
      ASSERT_TRUE(first.Save());
    }
    SetNow(now);
    CSeenUrlCache cache(path.c_str(), 3600);
    switch (c.from) {
      case kLoaded:
        ASSERT_TRUE(cache.Load());
        break;
      case kRefreshed:
      case kRefreshedOut:
        cache.SetResident(c.from == kRefreshed);
        ASSERT_TRUE(cache.Load());
        ASSERT_TRUE(cache.Refresh());
        break;
      case kDeferred:
        cache.LoadWhenUsed();
        break;
      case kSaved:
        ASSERT_TRUE(cache.Load());
        ASSERT_TRUE(cache.Save());
        break;
      case kFresh:
        break;
    }
    testing::FaultEnv env;
    platform::ScopedEnv scoped(&env);
    if (c.change) c.change(cache);
    ASSERT_TRUE(cache.Save());
    EXPECT_EQ(env.Count(testing::FaultEnv::kRename), c.writes ? 1 : 0);
    CSeenUrlCache reread(path.c_str(), 3600);
    ASSERT_TRUE(reread.Load());
    EXPECT_EQ(reread.Count(), c.count) << testing::ReadText(path);
    const CSeenUrlEntry* entry = reread.Find(c.key);
    ASSERT_NE(entry, nullptr) << testing::ReadText(path);
    EXPECT_EQ(entry->lastSeen, c.lastSeen);
    EXPECT_EQ(entry->Marked(), c.marked);
  }
}

// The new entries of a feed's cache survive a power cut right after their
// save.
TEST_F(SeenUrlCacheTest, NewEntriesOfAFeedCacheSurviveAPowerCut) {
  const std::string path = dir_ / "feed.cache";
  testing::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  CSeenUrlCache cache(path.c_str(), 3600);
  cache.SetSaveSync(CSeenUrlCache::SaveSync::kNewEntries);
  cache.Add("http://x/one", 0, 1797076000, 0, 1797076800);
  cache.Add("http://x/two", 0, 1797076500, 0, 1797076800);
  ASSERT_TRUE(cache.Refresh());
  env.DropUnsyncedData();
  CSeenUrlCache after(path.c_str(), 3600);
  ASSERT_TRUE(after.Load());
  ASSERT_EQ(after.Count(), 2);
  EXPECT_EQ(after.Find("http://x/one")->firstSeen, 1797076000);
  EXPECT_EQ(after.Find("http://x/two")->firstSeen, 1797076500);
}

// A fault-injecting seam whose monotonic clock the test sets.
class BatchEnv : public testing::FaultEnv {
 public:
  int64_t MonotonicNanoseconds() override { return monotonicMs * 1000000; }
  int64_t monotonicMs = 1000;
};

// Feed caches saved through a batch: each had "http://x/old" saved (synced)
// before the batch; the batch adds one key per cache.
class SeenUrlSaveBatchTest : public SeenUrlCacheTest {
 protected:
  static constexpr int64_t kNow = 1797076800;

  std::string PathOf(int i) { return dir_ / ("feeds/f" + std::to_string(i) + ".cache"); }

  // count caches on disk with their old key, loaded again, new keys added.
  void MakeCaches(int count) {
    for (int i = 0; i < count; ++i) {
      CSeenUrlCache first(PathOf(i).c_str(), 3600);
      first.Add("http://x/old", 0, kNow - 100, 0, kNow - 100);
      ASSERT_TRUE(first.Save());
      oldText_.push_back(testing::ReadText(PathOf(i)));
    }
    for (int i = 0; i < count; ++i) {
      auto cache = std::make_unique<CSeenUrlCache>(PathOf(i).c_str(), 3600);
      cache->SetSaveSync(CSeenUrlCache::SaveSync::kNewEntries);
      cache->SetLog(&log_);
      ASSERT_TRUE(cache->Load());
      ASSERT_NE(cache->FindAndTouch("http://x/old"), nullptr);
      cache->Add(("http://x/new/" + std::to_string(i)).c_str(), 0, kNow, 0, kNow);
      caches_.push_back(std::move(cache));
    }
  }
  // Whether cache i's file holds its old key and its new one.
  bool Whole(int i) {
    CSeenUrlCache loaded(PathOf(i).c_str(), 3600);
    return loaded.Load() && loaded.Count() == 2 && loaded.Find("http://x/old") != nullptr &&
           loaded.Find(("http://x/new/" + std::to_string(i)).c_str()) != nullptr;
  }
  // Files other than the caches in the feeds folder (temporary ones).
  int Strays() {
    int strays = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "feeds"))
      strays += entry.path().extension() == ".cache" ? 0 : 1;
    return strays;
  }

  testing::CapturingLog log_;
  std::vector<std::string> oldText_;
  std::vector<std::unique_ptr<CSeenUrlCache>> caches_;
};

// The texts of the saves written go on the loop when collected, often after
// a publish gave the heaps' free pages back: once enough of them went and
// nothing more waits or is written, the refresh thread gives the pages back
// again, once; fewer bytes since ask for nothing.
TEST_F(SeenUrlSaveBatchTest, PagesOfTheTextsWrittenAreGivenBackOnceTheWritingEnds) {
  // Counts the free pages given back, and gives none.
  struct ReleaseCountingEnv : platform::EnvWrapper {
    ReleaseCountingEnv() : EnvWrapper(platform::Env::Default()) {}
    void ReleaseFreeMemory() override { releases.fetch_add(1); }
    std::atomic<int> releases{0};
  } env;
  platform::ScopedEnv scoped(&env);
  std::filesystem::create_directories(dir_ / "feeds");
  constexpr int kCaches = 4;
  // Lines of about 60 bytes: a little more than the bytes asked for in all.
  const int entries = int(CSeenUrlSaveBatch::kReleaseAfterBytes / kCaches / 60) + 1000;
  std::vector<std::unique_ptr<CSeenUrlCache>> caches;
  for (int i = 0; i < kCaches; ++i) {
    auto cache = std::make_unique<CSeenUrlCache>(PathOf(i).c_str(), 10 * 365 * 86400);
    for (int n = 0; n < entries; ++n)
      cache->Add(("http://x/a-longer-story-key/" + std::to_string(n)).c_str(), 0, kNow, 0, kNow);
    caches.push_back(std::move(cache));
  }
  CSeenUrlSaveBatch batch;
  {
    CSeenUrlSaveBatch::Scope current(&batch);
    for (auto& cache : caches) ASSERT_TRUE(cache->Refresh());
  }
  ASSERT_TRUE(batch.Flush());
  // Asked for when the written texts were collected, and made before the
  // next wait ends.
  EXPECT_TRUE(batch.Wait());
  EXPECT_EQ(env.releases.load(), 1);
  EXPECT_TRUE(batch.Wait());
  EXPECT_EQ(env.releases.load(), 1);
  // A small save since: nothing more.
  caches[0]->Add("http://x/one-more", 0, kNow, 0, kNow);
  {
    CSeenUrlSaveBatch::Scope current(&batch);
    ASSERT_TRUE(caches[0]->Refresh());
  }
  ASSERT_TRUE(batch.Flush());
  EXPECT_TRUE(batch.Wait());
  EXPECT_EQ(env.releases.load(), 1);
  for (int i = 0; i < kCaches; ++i) {
    CSeenUrlCache read(PathOf(i).c_str(), 10 * 365 * 86400);
    ASSERT_TRUE(read.Load());
    EXPECT_EQ(read.Count(), entries + (i == 0 ? 1 : 0)) << i;
  }
}

// Many caches refreshed in a batch are written whole with one sync of the
// file system and one of their folder; a few are synced one by one. Until
// the flush each file holds its old save; after it a power cut keeps all.
TEST_F(SeenUrlSaveBatchTest, ABatchIsWrittenWholeWithOneSyncForAll) {
  struct Case {
    int caches;
    int syncs;
  } cases[] = {
      {3, 3 + 1},
      {CSeenUrlSaveBatch::kFewFilesToSync + 8, 1 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caches);
    std::filesystem::remove_all(dir_ / "feeds");
    oldText_.clear();
    caches_.clear();
    MakeCaches(c.caches);
    BatchEnv env;
    platform::ScopedEnv scoped(&env);
    CSeenUrlSaveBatch batch;
    {
      CSeenUrlSaveBatch::Scope current(&batch);
      for (auto& cache : caches_) ASSERT_TRUE(cache->Refresh());
    }
    EXPECT_EQ(batch.Waiting(), c.caches);
    EXPECT_EQ(env.Count(testing::FaultEnv::kSync), 0);
    for (int i = 0; i < c.caches; ++i) {
      EXPECT_EQ(testing::ReadText(PathOf(i)), oldText_[size_t(i)]);
      EXPECT_TRUE(caches_[size_t(i)]->SavePending());
      // The entries are already what the file will hold.
      EXPECT_EQ(caches_[size_t(i)]->Count(), 2);
    }
    ASSERT_TRUE(batch.Flush());
    EXPECT_EQ(env.Count(testing::FaultEnv::kSync), c.syncs);
    EXPECT_EQ(batch.Waiting(), 0);
    env.DropUnsyncedData();
    for (int i = 0; i < c.caches; ++i) {
      EXPECT_TRUE(Whole(i)) << i;
      EXPECT_FALSE(caches_[size_t(i)]->SavePending());
    }
    EXPECT_EQ(Strays(), 0);
    EXPECT_TRUE(log_.lines.empty());
  }
}

// Caches that have no file yet get theirs made whole under its own name:
// one change of the folder each (the link, counted as a rename), no
// temporary file. A power cut after the flush keeps every one, whether a
// few were synced one by one or many with one sync for all. When that sync
// fails, the saves are made again, over the files now there.
TEST_F(SeenUrlSaveBatchTest, NewFilesAreMadeWholeUnderTheirNames) {
  struct Case {
    int caches;
    bool syncFails;
  } cases[] = {{3, false},
               {CSeenUrlSaveBatch::kFewFilesToSync + 8, false},
               {3, true},
               {CSeenUrlSaveBatch::kFewFilesToSync + 8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.caches << (c.syncFails ? ", the sync fails" : ""));
    std::filesystem::remove_all(dir_ / "feeds");
    std::filesystem::create_directories(dir_ / "feeds");
    caches_.clear();
    log_.lines.clear();
    for (int i = 0; i < c.caches; ++i) {
      auto cache = std::make_unique<CSeenUrlCache>(PathOf(i).c_str(), 3600);
      cache->SetSaveSync(CSeenUrlCache::SaveSync::kNewEntries);
      cache->SetLog(&log_);
      // No file yet: the load finds nothing.
      EXPECT_FALSE(cache->Load());
      cache->Add("http://x/old", 0, kNow, 0, kNow);
      cache->Add(("http://x/new/" + std::to_string(i)).c_str(), 0, kNow, 0, kNow);
      caches_.push_back(std::move(cache));
    }
    BatchEnv env;
    platform::ScopedEnv scoped(&env);
    CSeenUrlSaveBatch batch;
    CSeenUrlSaveBatch::Scope current(&batch);
    for (auto& cache : caches_) ASSERT_TRUE(cache->Refresh());
    if (c.syncFails) {
      env.FailNth(testing::FaultEnv::kSync, 1, EIO);
      EXPECT_FALSE(batch.Flush());
      const int failed = c.caches > CSeenUrlSaveBatch::kFewFilesToSync ? c.caches : 1;
      EXPECT_EQ(batch.Waiting(), failed);
      EXPECT_EQ(int(log_.lines.size()), failed);
      // The power cut takes the files never synced; the next flush
      // writes them again.
      env.DropUnsyncedData();
    }
    const int renamesBefore = env.Count(testing::FaultEnv::kRename);
    ASSERT_TRUE(batch.Flush());
    EXPECT_EQ(batch.Waiting(), 0);
    if (!c.syncFails) {
      EXPECT_EQ(env.Count(testing::FaultEnv::kRename) - renamesBefore, c.caches);
      // Every file made was made as the cache's own.
      for (const auto& [path, mode] : env.CreatedModes())
        EXPECT_EQ(std::filesystem::path(path).extension(), ".cache") << path;
    }
    env.DropUnsyncedData();
    for (int i = 0; i < c.caches; ++i) {
      EXPECT_TRUE(Whole(i)) << i;
      EXPECT_FALSE(caches_[size_t(i)]->SavePending()) << i;
    }
    EXPECT_EQ(Strays(), 0);
    if (!c.syncFails) {
      EXPECT_TRUE(log_.lines.empty());
    }
  }
}

// Caches whose files the folder's listing found missing get them made
// without a look first; one whose file came after the listing (another
// save made it) is still saved whole, and later saves look again.
TEST_F(SeenUrlSaveBatchTest, FilesListedMissingAreMadeWithoutALook) {
  class LookCountingEnv : public BatchEnv {
   public:
    int Stat(const char* path, platform::FsStat* out, bool followLinks) override {
      if (!followLinks) {
        std::lock_guard<std::mutex> guard(lock);
        ++looks[std::filesystem::path(path).filename().string()];
      }
      return BatchEnv::Stat(path, out, followLinks);
    }
    int LooksAt(const std::string& path) {
      std::lock_guard<std::mutex> guard(lock);
      return looks[std::filesystem::path(path).filename().string()];
    }
    std::mutex lock;
    std::map<std::string, int> looks;
  };
  constexpr int kCaches = CSeenUrlSaveBatch::kFewFilesToSync + 3;
  std::filesystem::create_directories(dir_ / "feeds");
  for (int i = 0; i < kCaches; ++i) {
    auto cache = std::make_unique<CSeenUrlCache>(PathOf(i).c_str(), 3600);
    cache->SetSaveSync(CSeenUrlCache::SaveSync::kNewEntries);
    cache->SetLog(&log_);
    cache->LoadMissing();
    cache->Add("http://x/old", 0, kNow, 0, kNow);
    cache->Add(("http://x/new/" + std::to_string(i)).c_str(), 0, kNow, 0, kNow);
    caches_.push_back(std::move(cache));
  }
  testing::WriteText(PathOf(0), "made after the listing\n");
  LookCountingEnv env;
  platform::ScopedEnv scoped(&env);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  for (auto& cache : caches_) ASSERT_TRUE(cache->Refresh());
  ASSERT_TRUE(batch.Flush());
  for (int i = 1; i < kCaches; ++i) EXPECT_EQ(env.LooksAt(PathOf(i)), 0) << i;
  for (int i = 0; i < kCaches; ++i) EXPECT_TRUE(Whole(i)) << i;
  EXPECT_EQ(Strays(), 0);
  EXPECT_TRUE(log_.lines.empty());

  for (int i = 0; i < kCaches; ++i) {
    caches_[size_t(i)]->Add("http://x/later", 0, kNow, 0, kNow);
    ASSERT_TRUE(caches_[size_t(i)]->Refresh());
  }
  ASSERT_TRUE(batch.Flush());
  for (int i = 1; i < kCaches; ++i) EXPECT_GT(env.LooksAt(PathOf(i)), 0) << i;
  for (int i = 0; i < kCaches; ++i) {
    CSeenUrlCache loaded(PathOf(i).c_str(), 3600);
    EXPECT_TRUE(loaded.Load());
    EXPECT_EQ(loaded.Count(), 3) << i;
  }
  EXPECT_EQ(Strays(), 0);
}

// Saves that come while the writer writes are not handed over behind it:
// they wait, and go together with one sync once it is done.
TEST_F(SeenUrlSaveBatchTest, SavesMadeWhileTheWriterWritesGoTogetherAfterIt) {
  MakeCaches(6);
  testing::CreateGateEnv<BatchEnv> env;
  platform::ScopedEnv scoped(&env);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(caches_[size_t(i)]->Refresh());
  env.monotonicMs += CSeenUrlSaveBatch::kLongestWaitMs;
  batch.StartDue();
  EXPECT_EQ(batch.Waiting(), 0);
  ASSERT_TRUE(env.AwaitArrival());
  for (int i = 3; i < 6; ++i) ASSERT_TRUE(caches_[size_t(i)]->Refresh());
  env.monotonicMs += CSeenUrlSaveBatch::kLongestWaitMs;
  EXPECT_FALSE(batch.StartDue());
  batch.StartWhenIdle();
  EXPECT_EQ(batch.Waiting(), 3);
  env.OpenGate();
  // The writer wakes the loop once the first three are on disk; the rest
  // then go at once.
  for (int tries = 0; tries < 5000 && batch.Waiting() > 0; ++tries) {
    batch.StartWhenIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(batch.Waiting(), 0);
  ASSERT_TRUE(batch.Wait());
  env.DropUnsyncedData();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(Whole(i)) << i;
  EXPECT_EQ(Strays(), 0);
  EXPECT_TRUE(log_.lines.empty());
}

// Saves a page asked for while the writer wrote go at the turn the writer
// is done, not when the oldest has waited its time.
TEST_F(SeenUrlSaveBatchTest, SavesAPageAskedForGoOnceTheWriterIsDone) {
  MakeCaches(4);
  testing::CreateGateEnv<BatchEnv> env;
  platform::ScopedEnv scoped(&env);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  ASSERT_TRUE(caches_[0]->Refresh());
  batch.StartWhenIdle();
  ASSERT_TRUE(env.AwaitArrival());
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(caches_[size_t(i)]->Refresh());
  batch.StartWhenIdle();
  EXPECT_EQ(batch.Waiting(), 3);
  env.OpenGate();
  // The loop's turns call StartDue; the clock does not move.
  for (int tries = 0; tries < 5000 && batch.Waiting() > 0; ++tries) {
    batch.StartDue();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(batch.Waiting(), 0);
  ASSERT_TRUE(batch.Wait());
  env.DropUnsyncedData();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Whole(i)) << i;
  // Once they went, a later save waits its time again.
  caches_[0]->Add("http://x/later", 0, kNow, 0, kNow);
  ASSERT_TRUE(caches_[0]->Refresh());
  EXPECT_FALSE(batch.StartDue());
  EXPECT_EQ(batch.Waiting(), 1);
  ASSERT_TRUE(batch.Flush());
}

// The batch's file is the text an immediate refresh writes, byte for byte.
TEST_F(SeenUrlSaveBatchTest, TheBatchWritesWhatAnImmediateRefreshWrites) {
  auto fill = [](CSeenUrlCache& cache) {
    for (int i = 0; i < 500; ++i) {
      const std::string key = "http://example.org/Story/" + std::to_string(i * 37 % 500);
      CSeenUrlEntry* entry =
          cache.Add(key.c_str(), 0, kNow - 1000 + i, 0, i % 9 == 0 ? kNow - 5000 : kNow - i);
      if (i % 4 == 0) entry->SetMarked(true);
    }
    cache.Add("https://EXAMPLE.org/story/3", 0, 5, 0, kNow);
  };
  CSeenUrlCache now((dir_ / "now.cache").c_str(), 3600);
  CSeenUrlCache later((dir_ / "later.cache").c_str(), 3600);
  fill(now);
  fill(later);
  ASSERT_TRUE(now.Refresh());
  CSeenUrlSaveBatch batch;
  {
    CSeenUrlSaveBatch::Scope current(&batch);
    ASSERT_TRUE(later.Refresh());
  }
  ASSERT_TRUE(batch.Flush());
  EXPECT_EQ(testing::ReadText(dir_ / "later.cache"), testing::ReadText(dir_ / "now.cache"));
  EXPECT_EQ(later.Count(), now.Count());
  // And the next save of each again.
  ASSERT_TRUE(now.Save());
  ASSERT_TRUE(later.Save());
  EXPECT_EQ(testing::ReadText(dir_ / "later.cache"), testing::ReadText(dir_ / "now.cache"));
}

// A crash between writing the new files and renaming them, shown by a
// failed sync or rename: the old files stay whole, no temporary file stays,
// the failure is logged once and the next flush writes everything.
TEST_F(SeenUrlSaveBatchTest, AFailureBeforeTheRenamesLeavesTheOldFilesAndIsTriedAgain) {
  struct Case {
    const char* name;
    testing::FaultEnv::Op op;
    int nth;
    int error;
    int failed;  // caches whose save failed
  } cases[] = {
      {"the file system's sync", testing::FaultEnv::kSync, 1, EIO, CSeenUrlSaveBatch::kFewFilesToSync + 4},
      {"the third rename", testing::FaultEnv::kRename, 3, EIO, 1},
      {"the fifth write", testing::FaultEnv::kWrite, 5, ENOSPC, 1},
      {"the folder's sync", testing::FaultEnv::kSync, 2, EIO, CSeenUrlSaveBatch::kFewFilesToSync + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "feeds");
    oldText_.clear();
    caches_.clear();
    log_.lines.clear();
    const int count = CSeenUrlSaveBatch::kFewFilesToSync + 4;
    MakeCaches(count);
    BatchEnv env;
    platform::ScopedEnv scoped(&env);
    CSeenUrlSaveBatch batch;
    CSeenUrlSaveBatch::Scope current(&batch);
    for (auto& cache : caches_) ASSERT_TRUE(cache->Refresh());
    env.FailNth(c.op, c.nth, c.error);
    EXPECT_FALSE(batch.Flush());
    EXPECT_EQ(batch.Waiting(), c.failed);
    EXPECT_EQ(int(log_.lines.size()), c.failed);
    if (!log_.lines.empty()) {
      EXPECT_NE(log_.lines[0].find("Could not save the seen-story cache"), std::string::npos)
          << log_.lines[0];
    }
    EXPECT_EQ(Strays(), 0);
    if (c.op != testing::FaultEnv::kSync || c.nth == 1) {
      // Not renamed: the old save, which a power cut keeps.
      env.DropUnsyncedData();
      int old = 0;
      for (int i = 0; i < count; ++i) {
        if (caches_[size_t(i)]->SavePending()) {
          EXPECT_EQ(testing::ReadText(PathOf(i)), oldText_[size_t(i)]) << i;
          ++old;
        } else {
          EXPECT_TRUE(Whole(i)) << i;
        }
      }
      EXPECT_EQ(old, c.failed);
    }
    // A failure goes on: logged only once.
    env.FailNth(c.op, 1, c.error);
    EXPECT_FALSE(batch.Flush());
    EXPECT_EQ(int(log_.lines.size()), c.failed);
    // Then everything gets written.
    ASSERT_TRUE(batch.Flush());
    EXPECT_EQ(batch.Waiting(), 0);
    env.DropUnsyncedData();
    for (int i = 0; i < count; ++i) EXPECT_TRUE(Whole(i)) << i;
    EXPECT_EQ(Strays(), 0);
  }
}

// A save still waiting is written before the file is read back or the
// cache goes, and a later save replaces it.
// Room made in the look-up, empty or among many keys, finds every key as
// before and changes nothing written.
TEST_F(SeenUrlCacheTest, RoomMadeAheadFindsEveryKeyAndWritesTheSame) {
  for (const int before : {0, 5, 300}) {
    for (const size_t room : {size_t(0), size_t(20), size_t(10000)}) {
      SCOPED_TRACE(std::to_string(before) + " then room for " + std::to_string(room));
      CSeenUrlCache plain((dir_.path() + "/plain.cache").c_str(), 86400);
      CSeenUrlCache roomy((dir_.path() + "/roomy.cache").c_str(), 86400);
      for (CSeenUrlCache* cache : {&plain, &roomy}) {
        for (int i = 0; i < before; ++i)
          cache->Add(("http://x/" + std::to_string(i)).c_str(), 0, g_now - i, 0, g_now - i);
        if (cache == &roomy) cache->Reserve(room);
        for (int i = 0; i < before + 500; ++i) {
          bool found = false;
          cache->TouchOrAdd(("http://x/" + std::to_string(i)).c_str(), g_now, &found);
          EXPECT_EQ(found, i < before) << i;
        }
      }
      EXPECT_EQ(roomy.Count(), before + 500);
      CStrBuf plainText, roomyText;
      plain.WriteText(plainText, -1, false);
      roomy.WriteText(roomyText, -1, false);
      EXPECT_STREQ(roomyText.c_str(), plainText.c_str());
    }
  }
}

// A refresh prepared away from the loop writes what a refresh made at
// once writes, also when the entries change in between (the preparation
// is then made again), batched or not, resident or not.
TEST_F(SeenUrlCacheTest, APreparedRefreshWritesWhatAPlainRefreshWrites) {
  struct Case {
    const char* name;
    std::function<void(CSeenUrlCache&)> between;
  };
  const Case cases[] = {
      {"nothing", [](CSeenUrlCache&) {}},
      {"a touch later",
       [](CSeenUrlCache& c) {
         SetNow(g_now + 5);
         c.FindAndTouch("http://example.org/a");
       }},
      {"an entry added", [](CSeenUrlCache& c) { c.Add("http://example.org/new", 0, g_now, 0, g_now); }},
      {"a mark set", [](CSeenUrlCache& c) { c.Find("http://example.org/b")->SetMarked(true); }},
      {"an aged entry", [](CSeenUrlCache&) { SetNow(g_now + 3 * 86400); }},
      {"the clock set back", [](CSeenUrlCache&) { SetNow(g_now - 3 * 86400); }},
  };
  const int64_t start = g_now;
  for (const Case& c : cases) {
    for (const bool batched : {false, true}) {
      for (const bool resident : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (batched ? " batched" : "") + (resident ? " resident" : ""));
        SetNow(start);
        const std::string seed = "example org a:0:" + std::to_string(start - 86400 * 5) + ":" +
                                 std::to_string(start - 86400 * 5) +
                                 "\nexample org b:0:" + std::to_string(start) + ":" + std::to_string(start) +
                                 "\nexample org d:0:" + std::to_string(start - 86400 * 8) + ":" +
                                 std::to_string(start - 86400 * 8) + "\n";
        const std::string preparedPath = dir_.path() + "/prepared.cache";
        const std::string plainPath = dir_.path() + "/plain.cache";
        std::string texts[2];
        for (const bool prepare : {true, false}) {
          SetNow(start);
          const std::string& path = prepare ? preparedPath : plainPath;
          testing::WriteText(path, seed);
          CSeenUrlCache cache(path.c_str(), 7 * 86400);
          cache.SetResident(resident);
          ASSERT_TRUE(cache.Load());
          bool found = false;
          cache.TouchOrAdd("http://example.org/c", g_now, &found);
          if (prepare) cache.PrepareRefresh();
          c.between(cache);
          CSeenUrlSaveBatch batch;
          {
            std::unique_ptr<CSeenUrlSaveBatch::Scope> scope;
            if (batched) scope = std::make_unique<CSeenUrlSaveBatch::Scope>(&batch);
            ASSERT_TRUE(cache.Refresh());
          }
          ASSERT_TRUE(batch.Flush());
          texts[prepare ? 0 : 1] = testing::ReadText(path);
          // What stays in memory is what the file reads back as.
          CStrBuf kept;
          cache.WriteText(kept, -1, false);
          CSeenUrlCache reread(path.c_str(), 7 * 86400);
          reread.Load();
          CStrBuf read;
          reread.WriteText(read, -1, false);
          EXPECT_STREQ(kept.c_str(), read.c_str());
        }
        EXPECT_EQ(texts[0], texts[1]);
        EXPECT_NE(texts[0].find("example org c"), std::string::npos) << texts[0];
      }
    }
  }
}

// A refresh made on the batch's refresh thread writes the file a refresh
// on the loop writes and leaves the same entries (as the file reads back),
// also when it reads them first, with markAll cleared as soon as it began,
// as a page clears it. Without a batch, or for a cache that leaves memory
// after its save, it is that refresh.
TEST_F(SeenUrlCacheTest, ARefreshInTheBackgroundWritesAndKeepsWhatARefreshDoes) {
  struct Case {
    const char* name;
    std::function<void(CSeenUrlCache&)> before;  // after the load
    bool batched;
    bool resident;
  };
  const Case cases[] = {
      {"entries added and touched",
       [](CSeenUrlCache& c) {
         bool found = false;
         c.TouchOrAdd("http://example.org/c", g_now, &found);
         SetNow(g_now + 5);
         c.FindAndTouch("http://example.org/a");
       },
       true, true},
      {"a mark and markAll",
       [](CSeenUrlCache& c) {
         c.Find("http://example.org/b")->SetMarked(true);
         c.markAll = true;
       },
       true, true},
      {"an entry ages out", [](CSeenUrlCache&) { SetNow(g_now + 3 * 86400); }, true, true},
      {"a key added twice",
       [](CSeenUrlCache& c) {
         c.Add("http://example.org/e", 0, g_now - 10, 0, g_now - 10);
         c.Add("http://example.org/e", 0, g_now, 0, g_now);
       },
       true, true},
      {"nothing changed since the last refresh", [](CSeenUrlCache& c) { ASSERT_TRUE(c.Refresh()); }, true,
       true},
      {"read when first used",
       [](CSeenUrlCache& c) {
         c.LoadWhenUsed();
         SetNow(g_now + 3 * 86400);
       },
       true, true},
      {"no batch", [](CSeenUrlCache& c) { c.markAll = true; }, false, true},
      {"not resident", [](CSeenUrlCache& c) { c.markAll = true; }, true, false},
  };
  const int64_t start = g_now;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string texts[2];
    std::string tables[2];
    int counts[2] = {0, 0};
    for (const bool inBackground : {false, true}) {
      SetNow(start);
      const std::string path = dir_.path() + (inBackground ? "/background.cache" : "/plain.cache");
      testing::WriteText(
          path, "example org a:0:" + std::to_string(start - 86400 * 5) + ":" +
                    std::to_string(start - 86400 * 5) + "\nexample org b:0:" + std::to_string(start) + ":" +
                    std::to_string(start) + "\nexample org d:0:" + std::to_string(start - 86400 * 8) + ":" +
                    std::to_string(start - 86400 * 8) + "\n");
      CSeenUrlCache cache(path.c_str(), 7 * 86400);
      cache.SetResident(c.resident);
      ASSERT_TRUE(cache.Load());
      c.before(cache);
      CSeenUrlSaveBatch batch;
      {
        std::unique_ptr<CSeenUrlSaveBatch::Scope> scope;
        if (c.batched) scope = std::make_unique<CSeenUrlSaveBatch::Scope>(&batch);
        ASSERT_TRUE(inBackground ? cache.RefreshInBackground() : cache.Refresh());
        cache.markAll = false;
        EXPECT_TRUE(batch.Flush());
      }
      EXPECT_FALSE(cache.RefreshingInBackground());
      EXPECT_TRUE(cache.SaveEnded());
      texts[inBackground ? 1 : 0] = testing::ReadText(path);
      CStrBuf kept;
      cache.WriteText(kept, -1, false);
      tables[inBackground ? 1 : 0] = kept.c_str();
      counts[inBackground ? 1 : 0] = cache.Count();
    }
    EXPECT_EQ(texts[1], texts[0]);
    EXPECT_EQ(tables[1], tables[0]);
    EXPECT_EQ(counts[1], counts[0]);
  }
}

TEST_F(SeenUrlSaveBatchTest, AWaitingSaveIsWrittenBeforeALoadAndWhenTheCacheGoes) {
  MakeCaches(3);
  testing::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  for (auto& cache : caches_) ASSERT_TRUE(cache->Refresh());
  ASSERT_EQ(batch.Waiting(), 3);

  ASSERT_TRUE(caches_[0]->Load());
  EXPECT_EQ(caches_[0]->Count(), 2);
  EXPECT_TRUE(Whole(0));
  caches_[1].reset();
  EXPECT_TRUE(Whole(1));
  caches_[2]->Add("http://x/more", 0, kNow, 0, kNow);
  ASSERT_TRUE(caches_[2]->Save());
  EXPECT_EQ(batch.Waiting(), 0);
  // Its new entries were not synced before: this save is.
  EXPECT_EQ(env.Count(testing::FaultEnv::kSync), 3);
  env.DropUnsyncedData();
  CSeenUrlCache loaded(PathOf(2).c_str(), 3600);
  ASSERT_TRUE(loaded.Load());
  EXPECT_EQ(loaded.Count(), 3);
  EXPECT_TRUE(Whole(0));
  EXPECT_TRUE(Whole(1));
}

// A cache is idle (its owner may let it go) only while its entries are out
// of memory and its last save is on disk; a new cache of the file then
// reads what it held.
TEST_F(SeenUrlSaveBatchTest, ACacheIsIdleOnlyWhileAllOfItIsInItsFile) {
  MakeCaches(2);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  CSeenUrlCache& away = *caches_[0];
  away.SetResident(false);
  CSeenUrlCache& resident = *caches_[1];
  EXPECT_FALSE(away.Idle());  // its entries are in memory
  ASSERT_TRUE(away.Refresh());
  ASSERT_TRUE(resident.Refresh());
  EXPECT_FALSE(away.Idle());  // its save waits in the batch
  ASSERT_TRUE(batch.Flush());
  EXPECT_TRUE(away.Idle());
  EXPECT_FALSE(resident.Idle());
  EXPECT_TRUE(Whole(0));
  // Used again, it is not idle until its next save is on disk.
  ASSERT_NE(away.FindAndTouch("http://x/new/0"), nullptr);
  EXPECT_FALSE(away.Idle());
  away.Add("http://x/later", 0, kNow, 0, kNow);
  ASSERT_TRUE(away.Refresh());
  EXPECT_FALSE(away.Idle());
  ASSERT_TRUE(batch.Flush());
  EXPECT_TRUE(away.Idle());
  CSeenUrlCache again(PathOf(0).c_str(), 3600);
  again.LoadWhenUsed();
  EXPECT_EQ(again.Count(), 3);
  EXPECT_NE(again.Find("http://x/later"), nullptr);
}

// StartDue waits until the oldest save has waited its time or the waiting
// files have grown large.
TEST_F(SeenUrlSaveBatchTest, StartDueWaitsForTheOldestSaveOrForSize) {
  MakeCaches(2);
  BatchEnv env;
  platform::ScopedEnv scoped(&env);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  ASSERT_TRUE(caches_[0]->Refresh());
  env.monotonicMs += CSeenUrlSaveBatch::kLongestWaitMs - 1;
  ASSERT_TRUE(caches_[1]->Refresh());
  EXPECT_FALSE(batch.StartDue());
  EXPECT_EQ(batch.Waiting(), 2);
  env.monotonicMs += 1;
  EXPECT_TRUE(batch.StartDue());
  EXPECT_TRUE(batch.Wait());
  EXPECT_EQ(batch.Waiting(), 0);
  EXPECT_TRUE(Whole(0));
  EXPECT_TRUE(Whole(1));

  // A large cache is written at once.
  CSeenUrlCache large((dir_ / "large.cache").c_str(), 3600);
  const std::string padding(200, 'k');
  for (size_t i = 0; i * 200 < CSeenUrlSaveBatch::kMostWaitingBytes; ++i)
    large.Add(("http://x/" + padding + std::to_string(i)).c_str(), 0, kNow, 0, kNow);
  ASSERT_TRUE(large.Refresh());
  EXPECT_TRUE(batch.StartDue());
  EXPECT_TRUE(batch.Wait());
  EXPECT_FALSE(large.SavePending());
}

// Holds the files the batch's writer creates at a gate, so that the loop
// acts while the writer is in the middle of a group.
using GatedEnv = testing::CreateGateEnv<BatchEnv>;

// Whatever comes after saves were handed to the writer (a later save, a
// save made at once, a load, the cache or the batch going, a flush), each
// file ends with the last save of its cache, whole.
TEST_F(SeenUrlSaveBatchTest, WhatComesWhileTheWriterHoldsASaveLandsAfterIt) {
  struct Case {
    const char* name;
    // Acts on cache 0 (whose later key is http://x/later) and the batch;
    // may end either.
    std::function<void(std::unique_ptr<CSeenUrlCache>&, std::unique_ptr<CSeenUrlSaveBatch>&)> act;
    bool later;  // cache 0 ends with the later key
  };
  auto addLater = [](CSeenUrlCache& cache) {
    ASSERT_NE(cache.FindAndTouch("http://x/new/0"), nullptr);
    cache.Add("http://x/later", 0, kNow, 0, kNow);
  };
  const Case cases[] = {
      {"a later save, then a flush",
       [&](auto& cache, auto& batch) {
         addLater(*cache);
         ASSERT_TRUE(cache->Refresh());
         EXPECT_TRUE(batch->Flush());
       },
       true},
      {"a save at once",
       [&](auto& cache, auto&) {
         addLater(*cache);
         EXPECT_TRUE(cache->Save());
       },
       true},
      {"a later save, then the cache goes",
       [&](auto& cache, auto&) {
         addLater(*cache);
         ASSERT_TRUE(cache->Refresh());
         cache.reset();
       },
       true},
      {"a load", [&](auto& cache, auto&) { EXPECT_TRUE(cache->Load()); }, false},
      {"the batch goes (the stop)", [&](auto&, auto& batch) { batch.reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "feeds");
    oldText_.clear();
    caches_.clear();
    MakeCaches(3);
    GatedEnv env;
    platform::ScopedEnv scoped(&env);
    auto batch = std::make_unique<CSeenUrlSaveBatch>();
    {
      CSeenUrlSaveBatch::Scope current(batch.get());
      for (auto& cache : caches_) ASSERT_TRUE(cache->Refresh());
      batch->Start();
      EXPECT_EQ(batch->Waiting(), 0);
      EXPECT_TRUE(env.AwaitArrival());
      std::thread opener([&env] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        env.OpenGate();
      });
      c.act(caches_[0], batch);
      opener.join();
      if (batch != nullptr) {
        EXPECT_TRUE(batch->Flush());
      }
    }
    batch.reset();
    for (int i = 1; i < 3; ++i) EXPECT_TRUE(Whole(i)) << i;
    CSeenUrlCache loaded(PathOf(0).c_str(), 3600);
    ASSERT_TRUE(loaded.Load());
    EXPECT_NE(loaded.Find("http://x/new/0"), nullptr);
    EXPECT_EQ(loaded.Find("http://x/later") != nullptr, c.later);
    EXPECT_EQ(Strays(), 0);
    EXPECT_TRUE(log_.lines.empty());
  }
}

// A refresh in the background leaves the loop free: it returns at once, and
// nothing of it is queued until the loop collects it, while the writer
// holds earlier saves. Whatever the loop then does with the cache (uses its
// entries, saves or refreshes it on the loop, lets it go) or with the batch
// (collects, flushes, ends it) takes the refresh in first, and each file
// ends with its cache's last save, whole.
TEST_F(SeenUrlSaveBatchTest, WhatComesAfterARefreshInTheBackgroundWaitsForIt) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<CSeenUrlCache>&, std::unique_ptr<CSeenUrlSaveBatch>&)> act;
    bool later;  // cache 0 ends with the later key
  };
  auto addLater = [](CSeenUrlCache& cache) {
    ASSERT_NE(cache.FindAndTouch("http://x/new/0"), nullptr);
    EXPECT_FALSE(cache.RefreshingInBackground());
    cache.Add("http://x/later", 0, kNow, 0, kNow);
  };
  const Case cases[] = {
      {"its entries used",
       [](auto& cache, auto&) {
         EXPECT_EQ(cache->Count(), 2);
         EXPECT_FALSE(cache->RefreshingInBackground());
         EXPECT_TRUE(cache->SavePending());
       },
       false},
      {"collected by the loop",
       [](auto& cache, auto& batch) {
         for (int i = 0; i < 10000 && cache->RefreshingInBackground(); ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
           batch->Poll();
         }
         EXPECT_FALSE(cache->RefreshingInBackground());
         EXPECT_TRUE(cache->SavePending());
       },
       false},
      {"a refresh on the loop",
       [&](auto& cache, auto&) {
         addLater(*cache);
         ASSERT_TRUE(cache->Refresh());
       },
       true},
      {"a save at once",
       [&](auto& cache, auto&) {
         addLater(*cache);
         EXPECT_TRUE(cache->Save());
       },
       true},
      {"the cache goes", [](auto& cache, auto&) { cache.reset(); }, false},
      {"a flush", [](auto&, auto& batch) { EXPECT_TRUE(batch->Flush()); }, false},
      {"the batch goes (the stop)", [](auto&, auto& batch) { batch.reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "feeds");
    oldText_.clear();
    caches_.clear();
    MakeCaches(3);
    GatedEnv env;
    platform::ScopedEnv scoped(&env);
    auto batch = std::make_unique<CSeenUrlSaveBatch>();
    {
      CSeenUrlSaveBatch::Scope current(batch.get());
      for (int i = 1; i < 3; ++i) ASSERT_TRUE(caches_[size_t(i)]->Refresh());
      batch->Start();
      EXPECT_TRUE(env.AwaitArrival());
      ASSERT_TRUE(caches_[0]->RefreshInBackground());
      EXPECT_TRUE(caches_[0]->RefreshingInBackground());
      EXPECT_FALSE(caches_[0]->SaveEnded());
      EXPECT_EQ(batch->Waiting(), 0);
      std::thread opener([&env] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        env.OpenGate();
      });
      c.act(caches_[0], batch);
      opener.join();
      if (batch != nullptr) {
        EXPECT_TRUE(batch->Flush());
      }
    }
    batch.reset();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Whole(i) || (i == 0 && c.later)) << i;
    CSeenUrlCache loaded(PathOf(0).c_str(), 3600);
    ASSERT_TRUE(loaded.Load());
    EXPECT_NE(loaded.Find("http://x/new/0"), nullptr);
    EXPECT_EQ(loaded.Find("http://x/later") != nullptr, c.later);
    EXPECT_EQ(Strays(), 0);
    EXPECT_TRUE(log_.lines.empty());
  }
}

// A save the writer could not write is logged once and written by the
// next flush, also when a later save of the cache replaced it meanwhile;
// that later save is synced as the failed one would have been.
TEST_F(SeenUrlSaveBatchTest, AFailedWriteThenMoreSavesIsWrittenByTheNextFlush) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "a later save" : "no later save");
    std::filesystem::remove_all(dir_ / "feeds");
    oldText_.clear();
    caches_.clear();
    log_.lines.clear();
    MakeCaches(2);
    BatchEnv env;
    platform::ScopedEnv scoped(&env);
    CSeenUrlSaveBatch batch;
    CSeenUrlSaveBatch::Scope current(&batch);
    for (auto& cache : caches_) ASSERT_TRUE(cache->Refresh());
    env.FailNth(testing::FaultEnv::kWrite, 1, ENOSPC);
    batch.Start();
    // The loop goes on and collects the failure later.
    if (later) {
      ASSERT_NE(caches_[0]->FindAndTouch("http://x/new/0"), nullptr);
      ASSERT_NE(caches_[1]->FindAndTouch("http://x/new/1"), nullptr);
      ASSERT_TRUE(caches_[0]->Refresh());
      ASSERT_TRUE(caches_[1]->Refresh());
    }
    EXPECT_FALSE(batch.Wait());
    EXPECT_EQ(log_.lines.size(), 1u);
    const int syncs = env.Count(testing::FaultEnv::kSync);
    ASSERT_TRUE(batch.Flush());
    EXPECT_EQ(batch.Waiting(), 0);
    EXPECT_EQ(log_.lines.size(), 1u);
    // The failed save recorded a new entry: its replacement is synced.
    EXPECT_GT(env.Count(testing::FaultEnv::kSync), syncs);
    env.DropUnsyncedData();
    EXPECT_TRUE(Whole(0));
    EXPECT_TRUE(Whole(1));
  }
}

// Steps the loop's side of a batch until the cache's save for a commit is written
// (within a long wait).
bool AwaitNewFile(CSeenUrlSaveBatch& batch, CSeenUrlCache& cache) {
  for (int tries = 0; tries < 10000 && !cache.NewFileWritten(); ++tries) {
    batch.StartWhenIdle();
    if (!cache.NewFileWritten()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cache.NewFileWritten();
}

// A save for a commit is written and synced beside the old file, which stays in
// place (a power cut keeps it) until the commit; the commit is a rename,
// and the folder's sync ends the save on the writer.
TEST_F(SeenUrlSaveBatchTest, ASaveForACommitWaitsSyncedBesideTheOldFileUntilItsCommit) {
  MakeCaches(1);
  BatchEnv env;
  platform::ScopedEnv scoped(&env);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  CSeenUrlCache& cache = *caches_[0];
  ASSERT_TRUE(cache.RefreshForCommit());
  EXPECT_FALSE(cache.NewFileWritten());
  ASSERT_TRUE(AwaitNewFile(batch, cache));
  EXPECT_EQ(testing::ReadText(PathOf(0)), oldText_[0]);
  EXPECT_EQ(Strays(), 1);
  EXPECT_FALSE(cache.SaveEnded());
  // The new file is synced: a power cut now leaves both files whole.
  env.DropUnsyncedData();
  EXPECT_EQ(Strays(), 1);
  EXPECT_EQ(testing::ReadText(PathOf(0)), oldText_[0]);
  const int syncs = env.Count(testing::FaultEnv::kSync);
  const int renames = env.Count(testing::FaultEnv::kRename);
  // What must be durable first runs right after the rename, before any
  // sync.
  bool ranFirst = false;
  ASSERT_TRUE(cache.CommitNewFile([&] {
    ranFirst = true;
    EXPECT_TRUE(Whole(0));
    EXPECT_EQ(env.Count(testing::FaultEnv::kSync), syncs);
  }));
  EXPECT_TRUE(ranFirst);
  EXPECT_EQ(env.Count(testing::FaultEnv::kRename), renames + 1);
  EXPECT_TRUE(Whole(0));
  EXPECT_EQ(Strays(), 0);
  ASSERT_TRUE(batch.Wait());
  EXPECT_TRUE(cache.SaveEnded());
  EXPECT_FALSE(cache.SavePending());
  // One sync more: the folder's.
  EXPECT_EQ(env.Count(testing::FaultEnv::kSync), syncs + 1);
  EXPECT_EQ(cache.Count(), 2);
  EXPECT_TRUE(log_.lines.empty());
  // Nothing changed since: a later refresh writes nothing.
  ASSERT_TRUE(cache.Refresh());
  EXPECT_EQ(batch.Waiting(), 0);
}

// A save for a commit dropped, by its owner or by anything else that saves, loads
// or ends the cache meanwhile, leaves no temporary file, and a commit after
// it puts nothing in place.
TEST_F(SeenUrlSaveBatchTest, ADroppedSaveForACommitLeavesNoFileBehindAndIsNeverPutInPlace) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<CSeenUrlCache>&)> drop;
    bool written;  // the file holds the new key after it
  } cases[] = {
      {"DiscardNewFile", [](std::unique_ptr<CSeenUrlCache>& cache) { cache->DiscardNewFile(); }, false},
      {"Load", [](std::unique_ptr<CSeenUrlCache>& cache) { EXPECT_TRUE(cache->Load()); }, false},
      {"the cache's end", [](std::unique_ptr<CSeenUrlCache>& cache) { cache.reset(); }, false},
      {"Save", [](std::unique_ptr<CSeenUrlCache>& cache) { EXPECT_TRUE(cache->Save()); }, true},
      {"Refresh", [](std::unique_ptr<CSeenUrlCache>& cache) { EXPECT_TRUE(cache->Refresh()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "feeds");
    oldText_.clear();
    caches_.clear();
    MakeCaches(1);
    testing::FaultEnv env;
    platform::ScopedEnv scoped(&env);
    CSeenUrlSaveBatch batch;
    CSeenUrlSaveBatch::Scope current(&batch);
    ASSERT_TRUE(caches_[0]->RefreshForCommit());
    ASSERT_TRUE(AwaitNewFile(batch, *caches_[0]));
    ASSERT_EQ(Strays(), 1);
    c.drop(caches_[0]);
    ASSERT_TRUE(batch.Flush());
    EXPECT_EQ(Strays(), 0);
    if (caches_[0] != nullptr) {
      EXPECT_TRUE(caches_[0]->NewFileWritten());
      EXPECT_TRUE(caches_[0]->CommitNewFile());
      ASSERT_TRUE(batch.Flush());
    }
    if (c.written) {
      EXPECT_TRUE(Whole(0));
    } else {
      EXPECT_EQ(testing::ReadText(PathOf(0)), oldText_[0]);
    }
    EXPECT_EQ(Strays(), 0);
  }
}

// The new file cannot be written: the failure is logged, the old file
// stays, and the save waits outside the batch (a flush does not write it)
// until the commit hands it over, after whatever the caller did first.
TEST_F(SeenUrlSaveBatchTest, ASaveForACommitThatFailsIsWrittenOnlyAfterItsCommit) {
  MakeCaches(1);
  BatchEnv env;
  platform::ScopedEnv scoped(&env);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  CSeenUrlCache& cache = *caches_[0];
  env.FailNth(testing::FaultEnv::kSync, 1, EIO);
  ASSERT_TRUE(cache.RefreshForCommit());
  ASSERT_TRUE(AwaitNewFile(batch, cache));
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_NE(log_.lines[0].find("Could not save the seen-story cache"), std::string::npos) << log_.lines[0];
  EXPECT_EQ(Strays(), 0);
  EXPECT_TRUE(batch.Flush());
  EXPECT_EQ(testing::ReadText(PathOf(0)), oldText_[0]);
  // Waiting for its file ends: the failure was said.
  EXPECT_TRUE(cache.SaveEnded());
  EXPECT_FALSE(cache.CommitNewFile());
  EXPECT_EQ(batch.Waiting(), 1);
  ASSERT_TRUE(batch.Flush());
  env.DropUnsyncedData();
  EXPECT_TRUE(Whole(0));
  EXPECT_EQ(Strays(), 0);
}

// The entries of a cache file written earlier: digest keys (alone and with
// a guid behind), plain keys made from URLs and texts, marks, times at
// both ends of what a file holds.
void AddFileEntries(CSeenUrlCache& cache) {
  const int64_t now = 1797076800;
  for (int i = 0; i < 300; ++i) {
    char key[96];
    if (i % 4 == 0) {
      std::snprintf(key, sizeof key, "%08x%08x%08x%08x", i * 2654435761u, i, ~i, i * 40503u);
    } else if (i % 4 == 1) {
      std::snprintf(key, sizeof key, "%08x%08x%08x%08xguid-%d", i * 40503u, ~i, i, i * 2654435761u, i);
    } else if (i % 4 == 2) {
      std::snprintf(key, sizeof key, "https://News.Example.org/Story/%d?page=%d#top", i, i % 7);
    } else {
      std::snprintf(key, sizeof key, "A headline, number %d: \"quoted\"; and (more)", i);
    }
    cache.Add(key, i % 5 == 0 ? kSeenUrlMark : 0, now - 86400 - i, 0, now - i);
  }
  cache.Add("http://example.org/oldest", 0, 0, 0, 800000000);
  cache.Add("http://example.org/latest", kSeenUrlMark, 4294967294, 0, 4294967295);
}

// A file written by an earlier build is read and written back byte for
// byte; the same entries added anew write the same file.
TEST_F(SeenUrlCacheTest, AFileWrittenEarlierIsWrittenBackAsItWas) {
  const std::string fixture = std::string(VIRELOFT_SOURCE_DIR) + "/tests/fixtures/seen_cache/written.cache";
  const std::string path = dir_ / "written.cache";
  {
    CSeenUrlCache cache(path.c_str(), 1 << 30);
    AddFileEntries(cache);
    ASSERT_TRUE(cache.Save());
  }
  const char* write = std::getenv("VIRELOFT_WRITE_GOLDEN");
  if (write != nullptr && *write == '1') {
    std::filesystem::create_directories(std::filesystem::path(fixture).parent_path());
    std::filesystem::copy_file(path, fixture, std::filesystem::copy_options::overwrite_existing);
  }
  const std::string expected = testing::ReadText(fixture);
  ASSERT_FALSE(expected.empty()) << fixture;
  EXPECT_EQ(testing::ReadText(path), expected);

  // Read back and written again: by a refresh, by a save that must write
  // and as text.
  const std::string again = dir_ / "again.cache";
  std::filesystem::copy_file(fixture, again);
  CSeenUrlCache loaded(again.c_str(), 1 << 30);
  ASSERT_TRUE(loaded.Load());
  CStrBuf text;
  loaded.WriteText(text, -1, false);
  EXPECT_EQ(std::string(text.c_str()), expected);
  loaded.Find("http://example.org/latest");
  ASSERT_TRUE(loaded.Refresh());
  EXPECT_EQ(testing::ReadText(again), expected);
  loaded.Find("http://example.org/latest");
  ASSERT_TRUE(loaded.Save());
  EXPECT_EQ(testing::ReadText(again), expected);
}

}  // namespace
}  // namespace vireloft
