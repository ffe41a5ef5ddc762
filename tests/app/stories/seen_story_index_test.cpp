#include "app/stories/seen_story_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vireloft {
namespace {

std::string KeyText(const CSeenUrlEntry* entry) {
  std::string text;
  entry->AppendKey(text);
  return text;
}

// The keys of the entries a walk visits, in its order.
std::vector<std::string> Walked(const CSeenStoryIndex& index) {
  std::vector<std::string> keys;
  index.ForEach([&keys](const CSeenUrlEntry* entry) { keys.push_back(KeyText(entry)); });
  return keys;
}

const std::string kHex = "0123456789abcdef0123456789abcdef";

// What a key is stored and found as, case by case: the text added, every
// text that finds it, one that must not.
TEST(SeenStoryIndex, KeysAreFoundAsTheirNormalisedText) {
  struct Case {
    std::string added;
    std::string stored;
    std::vector<std::string> finds;
    std::string missed;
  } cases[] = {
      {"http://Example.org/A",
       "example org a",
       {"HTTP://EXAMPLE.ORG/a", "ftp://example.org/a", "example org a"},
       "example.org/b"},
      {"Breaking:  news, today!",
       "breaking news today ",
       {"breaking news today ", "BREAKING;news/today?"},
       "breaking news today"},
      {kHex, kHex, {"0123456789ABCDEF0123456789ABCDEF"}, kHex.substr(1)},
      {kHex + "Guid7", kHex + "guid7", {kHex + "GUID7"}, kHex + "guid"},
      {kHex.substr(0, 31) + "g", kHex.substr(0, 31) + "g", {kHex.substr(0, 31) + "G"}, kHex.substr(0, 31)},
      {"tab\there", "tab here", {"tab here", "tab\t\there"}, "tabhere"},
  };
  CSeenStoryIndex index;
  int64_t time = 1000;
  for (const Case& c : cases) {
    CSeenUrlEntry* entry = index.Add(c.added.c_str(), 0, time, time + 1);
    EXPECT_EQ(KeyText(entry), c.stored) << c.added;
    EXPECT_EQ(entry->KeyLength(), int(c.stored.size())) << c.added;
    ++time;
  }
  time = 1000;
  for (const Case& c : cases) {
    for (const std::string& text : c.finds) {
      const CSeenUrlEntry* entry = index.Find(text.c_str());
      ASSERT_NE(entry, nullptr) << c.added << " by " << text;
      EXPECT_EQ(entry->firstSeen, time) << c.added << " by " << text;
    }
    EXPECT_EQ(index.Find(c.missed.c_str()), nullptr) << c.missed;
    ++time;
  }
  EXPECT_EQ(index.Count(), int(std::size(cases)));
}

// An empty key is counted but never found nor visited; a key added twice
// is found as its newest entry, and both are visited in the order they came.
// The mark lies in the bits of the key's stored form: setting and clearing
// it leaves every kind of key (plain, with packed digits, empty) as it was
// found and read, and a mark given to Add is kept.
TEST(SeenStoryIndex, TheMarkLeavesTheKeyAsItWas) {
  for (const std::string& key :
       {std::string("a"), std::string("feed 12345 story 7"), kHex, kHex + "tail", std::string()}) {
    SCOPED_TRACE(key);
    CSeenStoryIndex index;
    CSeenUrlEntry* plain = index.Add(key.c_str(), 0, 1, 2);
    EXPECT_FALSE(plain->Marked());
    plain->SetMarked(true);
    EXPECT_EQ(plain->Mark(), kSeenUrlMark);
    EXPECT_EQ(KeyText(plain), key);
    EXPECT_EQ(plain->KeyLength(), int(key.size()));
    EXPECT_EQ(index.Find(key.c_str()), key.empty() ? nullptr : plain);
    plain->SetMarked(false);
    EXPECT_EQ(plain->Mark(), 0);
    EXPECT_EQ(KeyText(plain), key);
    EXPECT_EQ(index.Find(key.c_str()), key.empty() ? nullptr : plain);
    CSeenUrlEntry* marked = index.Add((key + "x").c_str(), kSeenUrlMark, 3, 4);
    EXPECT_TRUE(marked->Marked());
    EXPECT_EQ(KeyText(marked), key + "x");
    EXPECT_EQ(index.Find((key + "x").c_str()), marked);
    EXPECT_EQ(int64_t(marked->firstSeen), 3);
    EXPECT_EQ(int64_t(marked->lastSeen), 4);
  }
}

TEST(SeenStoryIndex, EmptyAndRepeatedKeys) {
  CSeenStoryIndex index;
  index.Add("first", 0, 1, 1);
  index.Add("...", 0, 2, 2);
  index.Add("FIRST", kSeenUrlMark, 3, 3);
  EXPECT_EQ(index.Count(), 3);
  EXPECT_EQ(index.Find("..."), nullptr);
  EXPECT_EQ(index.Find(""), nullptr);
  ASSERT_NE(index.Find("first"), nullptr);
  EXPECT_EQ(index.Find("first")->firstSeen, 3);
  EXPECT_EQ(Walked(index), (std::vector<std::string>{"first", "first"}));
  EXPECT_TRUE(index.AnyToDrop(-1));

  bool found = true;
  CSeenUrlEntry* added = index.FindOrAdd("second", 0, 5, 6, &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(index.FindOrAdd("Second", 0, 7, 8, &found), added);
  EXPECT_TRUE(found);
  EXPECT_EQ(added->firstSeen, 5);
  EXPECT_EQ(index.Count(), 4);

  index.Clear();
  EXPECT_EQ(index.Count(), 0);
  EXPECT_EQ(index.Find("first"), nullptr);
  EXPECT_TRUE(Walked(index).empty());
  EXPECT_FALSE(index.AnyToDrop(-1));
}

// KeepOnly keeps the entries it is given, in their order, settled as a
// load of their lines reads them, whether it drops the rest where they lie
// (a few aged out) or makes the storage anew (many gone, or a repeated key).
TEST(SeenStoryIndex, KeepOnlyKeepsWhatItIsGiven) {
  struct Case {
    const char* name;
    int entries;
    int cutOff;        // entries last seen before it are left out
    bool repeatedKey;  // one key added twice
    bool markAll;
  } cases[] = {
      {"a few aged out", 4000, 10, false, false},
      {"most aged out", 4000, 3000, false, true},
      {"a repeated key", 400, 10, true, false},
      {"none left out", 50, -1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSeenStoryIndex index;
    for (int i = 0; i < c.entries; ++i) {
      const std::string key = i % 2 == 0 ? "story " + std::to_string(i) : kHex + std::to_string(i);
      // A few entries with a zero last-seen time, every third one marked.
      index.Add(key.c_str(), i % 3 == 0 ? kSeenUrlMark : 0, 100000 + i, i % 50 == 1 ? 0 : i + 1);
    }
    if (c.repeatedKey) index.Add("story 0", 0, 5, 5);
    std::vector<CSeenUrlEntry*> kept;
    std::vector<std::string> keptKeys;
    index.ForEach([&](CSeenUrlEntry* entry) {
      const bool again = c.repeatedKey && entry->firstSeen == 5;
      if (!again && (c.cutOff < 0 || entry->lastSeen >= c.cutOff)) {
        kept.push_back(entry);
        keptKeys.push_back(KeyText(entry));
      }
    });
    // The same key given twice stays once.
    if (c.repeatedKey) kept.push_back(kept.front());
    std::vector<int64_t> firstSeen;
    for (const CSeenUrlEntry* entry : kept) firstSeen.push_back(entry->firstSeen);

    index.KeepOnly(kept, c.cutOff, c.markAll);
    EXPECT_EQ(Walked(index), keptKeys);
    EXPECT_EQ(index.Count(), int(keptKeys.size()));
    EXPECT_FALSE(index.AnyToDrop(c.cutOff));
    for (size_t i = 0; i < keptKeys.size(); ++i) {
      const CSeenUrlEntry* entry = index.Find(keptKeys[i].c_str());
      ASSERT_NE(entry, nullptr) << keptKeys[i];
      EXPECT_EQ(entry->firstSeen, firstSeen[i]) << keptKeys[i];
      const int number = int(entry->firstSeen - 100000);
      EXPECT_EQ(entry->lastSeen, number % 50 == 1 ? int64_t(entry->firstSeen) : int64_t(number + 1))
          << keptKeys[i];
      EXPECT_EQ(entry->Mark(), c.markAll || number % 3 == 0 ? kSeenUrlMark : 0) << keptKeys[i];
    }
    for (int i = 0; i < c.entries; ++i) {
      const std::string key = i % 2 == 0 ? "story " + std::to_string(i) : kHex + std::to_string(i);
      const bool expected = c.cutOff < 0 || (i % 50 != 1 && i + 1 >= c.cutOff);
      EXPECT_EQ(index.Find(key.c_str()) != nullptr, expected) << key;
    }
    // New entries go on after the kept ones.
    index.Add("after", 0, 1, 1);
    ASSERT_NE(index.Find("after"), nullptr);
    EXPECT_EQ(Walked(index).back(), "after");
  }
}

// Many entries, far beyond the first blocks and look-up, with room made
// ahead for some: every one stays found with its own fields, walked in the
// order it came.
TEST(SeenStoryIndex, ManyEntriesStayFoundInTheirOrder) {
  CSeenStoryIndex index;
  index.Reserve(1000);
  constexpr int kKeys = 100000;
  auto keyOf = [](int i) {
    char key[64];
    if (i % 5 == 4) {
      std::snprintf(key, sizeof key, "http://example.org/s/%d", i);
    } else {
      std::snprintf(key, sizeof key, "%08x%08x%08x%08x%s", i * 2654435761u, unsigned(i), ~unsigned(i),
                    i * 40503u, i % 3 == 0 ? "g" : "");
    }
    return std::string(key);
  };
  for (int i = 0; i < kKeys; ++i) index.Add(keyOf(i).c_str(), i % 7 == 0 ? kSeenUrlMark : 0, i, i + 1);
  ASSERT_EQ(index.Count(), kKeys);
  int walked = 0;
  bool inOrder = true;
  index.ForEach([&](const CSeenUrlEntry* entry) {
    inOrder = inOrder && entry->firstSeen == walked;
    ++walked;
  });
  EXPECT_EQ(walked, kKeys);
  EXPECT_TRUE(inOrder);
  for (int i = 0; i < kKeys; ++i) {
    const CSeenUrlEntry* entry = index.Find(keyOf(i).c_str());
    ASSERT_NE(entry, nullptr) << i;
    ASSERT_EQ(entry->firstSeen, i);
    ASSERT_EQ(entry->lastSeen, i + 1);
    ASSERT_EQ(entry->Mark(), i % 7 == 0 ? kSeenUrlMark : 0);
  }
}

}  // namespace
}  // namespace vireloft
