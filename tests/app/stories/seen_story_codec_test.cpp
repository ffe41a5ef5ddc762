#include "app/stories/seen_story_codec.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "shared/base/text/hashes.h"

namespace vireloft {
namespace {

// The file's text of every entry of index.
std::string TextOf(const CSeenStoryIndex& index, int64_t cutOff = -1, bool markAll = false) {
  std::string text;
  AppendSeenLines(SeenEntriesToWrite(index, cutOff), markAll, text);
  return text;
}

int Read(const std::string& text, CSeenStoryIndex& index, bool onlyNew = true) {
  CStrBuf buffer(int(text.size()), text.data());
  const int added = ReadSeenLines(buffer, onlyNew, index);
  EXPECT_TRUE(buffer.IsEmpty());
  return added;
}

// Each line alone, as a load reads it: the entry it gives, or none.
TEST(SeenStoryCodec, LinesReadAsTheirFieldsSay) {
  struct Case {
    const char* line;
    const char* key;  // null: no entry
    int mark;
    int64_t first;
    int64_t last;
  } cases[] = {
      {"key:268435456:5:7", "key", kSeenUrlMark, 5, 7},
      {"key:0:1000", "key", 0, 1000, 1000},
      {"key:0:1000:0", "key", 0, 1000, 1000},
      {"key", "key", 0, 0, 0},
      {"key:", "key", 0, 0, 0},
      {"key:3:9:8", "key", 0, 9, 8},
      {"key:805306368:1:2", "key", kSeenUrlMark, 1, 2},
      {"key:x:y:z", "key", 0, 0, 0},
      {"key:0:-5:99999999999", "key", 0, 0, 4294967295},
      {"key:0:4294967295:4294967294", "key", 0, 4294967295, 4294967294},
      {"Mixed Case/Key:0:1:2", "mixed case key", 0, 1, 2},
      {"key:0:1:2:extra", "key", 0, 1, 2},
      {"key with trailing cr:0:1:2\r", "key with trailing cr", 0, 1, 2},
      {":1:2:3", nullptr, 0, 0, 0},
      {"", nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CSeenStoryIndex index;
    const int added = Read(c.line, index);
    if (c.key == nullptr) {
      EXPECT_EQ(added, 0);
      EXPECT_EQ(index.Count(), 0);
      continue;
    }
    EXPECT_EQ(added, 1);
    const CSeenUrlEntry* entry = index.Find(c.key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Mark(), c.mark);
    EXPECT_EQ(entry->firstSeen, c.first);
    EXPECT_EQ(entry->lastSeen, c.last);
  }
}

// Lines together: blank lines skipped, a key read twice kept once unless
// every line is to be added.
TEST(SeenStoryCodec, RepeatedKeysAndBlankLines) {
  const std::string text = "a:0:1:1\n\n\nb:0:2:2\nA:0:3:3\n";
  CSeenStoryIndex onlyNew;
  EXPECT_EQ(Read(text, onlyNew, true), 2);
  EXPECT_EQ(onlyNew.Find("a")->firstSeen, 1);
  CSeenStoryIndex every;
  EXPECT_EQ(Read(text, every, false), 3);
  EXPECT_EQ(every.Find("a")->firstSeen, 3);
  // The text written of a key read twice has both lines; read back, the
  // first is the one kept.
  CSeenStoryIndex again;
  EXPECT_EQ(Read(TextOf(every), again, true), 2);
  EXPECT_EQ(again.Find("a")->firstSeen, 1);
}

// Written and read back, entries give the same text again: keys of every
// kind, marks, the mark field's low bits from the last-seen time, times at
// both ends of what a line holds; with markAll every entry is marked.
TEST(SeenStoryCodec, WrittenEntriesReadBackToTheSameText) {
  CSeenStoryIndex index;
  const std::string hex = "0123456789abcdef0123456789abcdef";
  index.Add(hex.c_str(), 0, 1797000000, 1797076800);
  index.Add((hex + "guid").c_str(), kSeenUrlMark, 1797000000, 1797076801);
  index.Add("https://example.org/story?id=1", 0, 0, 1);
  index.Add("A title: with punctuation!", kSeenUrlMark, 4294967295, 4294967295);
  index.Add("plain", 0, 5, 0);
  const std::string text = TextOf(index);
  EXPECT_NE(
      text.find(hex + ":" + std::to_string((1797076800 & (kSeenUrlMark - 1))) + ":1797000000:1797076800\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("plain:0:5:0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("a title with punctuation :" +
                      std::to_string(kSeenUrlMark | (4294967295 & (kSeenUrlMark - 1))) +
                      ":4294967295:4294967295\n"),
            std::string::npos)
      << text;

  CSeenStoryIndex loaded;
  EXPECT_EQ(Read(text, loaded), 5);
  // A zero last-seen time reads back as the first-seen one.
  EXPECT_EQ(loaded.Find("plain")->lastSeen, 5);
  std::string expected = text;
  expected.replace(expected.find("plain:0:5:0"), 11, "plain:5:5:5");
  EXPECT_EQ(TextOf(loaded), expected);

  const std::string marked = TextOf(index, -1, true);
  CSeenStoryIndex markedLoaded;
  Read(marked, markedLoaded);
  markedLoaded.ForEach([](const CSeenUrlEntry* entry) { EXPECT_EQ(entry->Mark(), kSeenUrlMark); });
}

// The lines go out bucket by bucket, each bucket in the order its keys
// came; only entries last seen at or after the cut-off, none below -1.
TEST(SeenStoryCodec, LinesFollowTheBucketsAndTheCutOff) {
  CSeenStoryIndex index;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "k" + std::to_string((i * 7919) % 3000);
    index.Add(key.c_str(), 0, i, i);
  }
  std::istringstream lines(TextOf(index));
  std::string line;
  uint32_t lastBucket = 0;
  int64_t lastCame = -1;
  int count = 0;
  while (std::getline(lines, line)) {
    const std::string key = line.substr(0, line.find(':'));
    const uint32_t bucket = HashString(key.c_str(), false, kSeenFileBuckets);
    ASSERT_GE(bucket, lastBucket) << key;
    const int64_t came = index.Find(key.c_str())->firstSeen;
    if (bucket == lastBucket) {
      ASSERT_GT(came, lastCame) << key;
    }
    lastBucket = bucket;
    lastCame = came;
    ++count;
  }
  EXPECT_EQ(count, 3000);
  struct Cut {
    int64_t cutOff;
    size_t lines;
  } cuts[] = {{-1, 3000}, {0, 3000}, {1000, 2000}, {2999, 1}, {3000, 0}, {-2, 0}};
  for (const Cut& c : cuts) EXPECT_EQ(SeenEntriesToWrite(index, c.cutOff).size(), c.lines) << c.cutOff;
}

// KeepAsWritten leaves the index as reading the text written would: the
// same text again, and for no entries the one word of an empty file.
TEST(SeenStoryCodec, KeptAsWrittenEqualsWhatTheFileReadsBack) {
  CSeenStoryIndex index;
  for (int i = 0; i < 200; ++i) {
    const std::string key = "story " + std::to_string(i);
    index.Add(key.c_str(), i % 4 == 0 ? 1 : 0, 1000 + i, i % 9 == 0 ? 0 : 2000 + i);
  }
  index.Add("story 3", 0, 1, 1);
  const int64_t cutOff = 2100;
  const std::vector<CSeenUrlEntry*> written = SeenEntriesToWrite(index, cutOff);
  const std::string text = [&] {
    std::string out;
    AppendSeenLines(written, false, out);
    return out;
  }();
  KeepAsWritten(index, written, cutOff, false);
  CSeenStoryIndex loaded;
  Read(text, loaded);
  EXPECT_EQ(index.Count(), loaded.Count());
  EXPECT_EQ(TextOf(index), TextOf(loaded));

  const std::vector<CSeenUrlEntry*> none = SeenEntriesToWrite(index, 1 << 30);
  ASSERT_TRUE(none.empty());
  KeepAsWritten(index, none, 1 << 30, false);
  CSeenStoryIndex empty;
  Read(kEmptySeenFile, empty);
  EXPECT_EQ(index.Count(), 1);
  EXPECT_EQ(TextOf(index), TextOf(empty));
  EXPECT_EQ(TextOf(index), std::string(kEmptySeenFile) + ":0:0:0\n");
}

}  // namespace
}  // namespace vireloft
