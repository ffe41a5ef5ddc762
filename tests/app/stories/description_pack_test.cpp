#include "app/stories/description_pack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vireloft {
namespace {

// Words drawn at random: text that compresses about as prose does.
std::string Prose(size_t bytes, unsigned seed) {
  static const char* const kWords[] = {"the",    "council", "voted",  "on",     "a",
                                       "budget", "for",     "river",  "bridge", "works",
                                       "after",  "long",    "debate", "and",    "storm"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) {
    text += kWords[random() % (sizeof(kWords) / sizeof(kWords[0]))];
    text += ' ';
  }
  text.resize(bytes);
  return text;
}

// Bytes 0x01-0xFF at random: text no compression shrinks.
std::string Noise(size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(bytes, ' ');
  for (char& c : text) c = char(1 + random() % 255);
  return text;
}

// A cleaner for the tests: the raw text without its angle brackets.
void WithoutBrackets(int length, const char* raw, CStrBuf& out) {
  out.Empty();
  for (int i = 0; i < length; ++i)
    if (raw[i] != '<' && raw[i] != '>') out.AppendChar(raw[i]);
}

std::string Unpacked(const std::string& pack, bool raw) {
  CStrBuf out;
  EXPECT_TRUE(UnpackDescription(pack.c_str(), pack.size(), raw, WithoutBrackets, out));
  EXPECT_EQ(out.length, int(std::strlen(out.c_str())));
  return std::string(out.c_str(), size_t(out.length));
}

// What keeping both plain costs, as a story counts it.
size_t PlainBytes(const std::string& description, const std::string& raw) {
  size_t bytes = description.empty() ? 0 : description.size() + 1;
  if (!raw.empty() && raw != description) bytes += raw.size() + 1;
  return bytes;
}

TEST(DescriptionPack, BothTextsReadBackAsTheyWere) {
  const std::string prose = Prose(600, 1);
  // Bytes a pack escapes (0x01, and 0x02/0x03 after it) and UTF-8.
  const std::string awkward =
      Prose(300, 2) + "\x01\x02\x01\x03\x01" + "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC" + Prose(300, 3);
  struct Case {
    const char* what;
    std::string description;
    std::string raw;
    bool cleaned;  // the description is the cleaner's of the raw text
  };
  const std::vector<Case> cases = {
      {"description and its markup", prose, "<p>" + prose + " <a href=\"http://x/1\">more</a></p>", false},
      {"description made from the markup", "p" + prose + "/p", "<p>" + prose + "</p>", true},
      {"raw equal to the description", prose, prose, false},
      {"raw equal to the description, also its cleaned form", prose, prose, true},
      {"no description", "", "<p>" + prose + "</p>", false},
      {"no raw text", prose, "", false},
      {"escaped bytes", awkward, "<b>" + awkward + "</b>", false},
      {"escaped bytes, made from the markup", "b" + awkward + "/b", "<b>" + awkward + "</b>", true},
      {"past two-byte lengths", Prose(70000, 4), "<p>" + Prose(70000, 5) + "</p>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string pack;
    ASSERT_TRUE(PackDescriptions(c.description.data(), c.description.size(), c.raw.data(), c.raw.size(),
                                 c.cleaned, PlainBytes(c.description, c.raw), pack));
    // A C string: stored like any text of a story.
    EXPECT_EQ(std::strlen(pack.c_str()), pack.size());
    EXPECT_LT(pack.size(), PlainBytes(c.description, c.raw));
    EXPECT_EQ(Unpacked(pack, false), c.description);
    EXPECT_EQ(Unpacked(pack, true), c.raw);
    EXPECT_EQ(PackedTextLength(pack.c_str(), false), c.description.size());
    EXPECT_EQ(PackedTextLength(pack.c_str(), true), c.raw.size());
  }
}

TEST(DescriptionPack, ShortOrIncompressibleTextsStayPlain) {
  struct Case {
    const char* what;
    std::string description;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"short", "A short description", "<p>A short description</p>"},
      {"just under the minimum", std::string(kPackMinBytes - 1, 'x'), std::string(kPackMinBytes - 1, 'x')},
      {"noise", Noise(800, 6), Noise(800, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string pack;
    EXPECT_FALSE(PackDescriptions(c.description.data(), c.description.size(), c.raw.data(), c.raw.size(),
                                  false, PlainBytes(c.description, c.raw), pack));
  }
}

TEST(DescriptionPack, ADamagedPackReadsAsEmptyAndFalse) {
  const std::string prose = Prose(900, 8);
  std::string pack;
  ASSERT_TRUE(PackDescriptions(prose.data(), prose.size(), prose.data(), prose.size(), false,
                               prose.size() + 1, pack));
  std::string wrongMark = pack;
  wrongMark[0] = 'x';
  std::string badEscape = pack;
  badEscape.insert(1, "\x01\x07");
  const std::vector<std::string> damaged = {pack.substr(0, pack.size() / 2), pack.substr(0, 1), wrongMark,
                                            badEscape, ""};
  for (const std::string& bad : damaged) {
    for (const bool raw : {false, true}) {
      CStrBuf out("old");
      EXPECT_FALSE(UnpackDescription(bad.c_str(), bad.size(), raw, WithoutBrackets, out));
      EXPECT_TRUE(out.IsEmpty());
    }
  }
}

// Stories' texts put into one group read back as they were, each from its
// own entry, whatever the texts hold and whichever group the thread read
// last.
TEST(DescriptionGroup, EveryEntryReadsBackItsTexts) {
  const std::string prose = Prose(600, 9);
  struct Case {
    const char* what;
    std::string description, raw;
    bool cleaned;
  };
  const std::vector<Case> cases = {
      {"both", Prose(500, 10), "<p>" + Prose(500, 11) + "</p>", false},
      {"raw equal to the description", prose, prose, false},
      // WithoutBrackets's form of the raw text.
      {"description cleaned from the raw one", "p" + prose + "/p", "<p>" + prose + "</p>", true},
      {"cleaned flag on equal texts", prose, prose, true},
      {"only raw", "", "<img src=\"http://x/i.png\">" + Prose(300, 12), false},
      {"only a description", Prose(300, 13), "", false},
      {"escaped bytes", std::string("\x01\x02\x03 ") + Prose(200, 14), "\x01<b>" + Prose(200, 14), false},
      {"short", "Short one", "<b>Short</b> one", false},
  };
  std::string plain;
  std::vector<std::string> entries(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const size_t before = plain.size();
    AppendGroupTexts(c.description.data(), c.description.size(), c.raw.data(), c.raw.size(), c.cleaned, plain,
                     entries[i]);
    const bool same = c.description == c.raw;
    EXPECT_EQ(plain.size() - before,
              GroupTextLength(c.description.size(), c.raw.size(), same, c.cleaned && !same));
    EXPECT_EQ(std::strlen(entries[i].c_str()), entries[i].size()) << c.what;
  }
  CDescriptionGroup* group = CDescriptionGroup::Make(plain);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->PlainLength(), plain.size());
  CDescriptionGroup* other = CDescriptionGroup::Make("<p>" + Prose(900, 15) + "</p>");
  ASSERT_NE(other, nullptr);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // The thread's last group is another one, then this one.
    ASSERT_NE(other->Inflated(), nullptr);
    for (int read = 0; read < 2; ++read) {
      for (const bool raw : {false, true}) {
        CStrBuf out;
        ASSERT_TRUE(
            UnpackDescription(entries[i].c_str(), entries[i].size(), raw, WithoutBrackets, out, group));
        EXPECT_EQ(std::string(out.c_str(), size_t(out.length)), raw ? c.raw : c.description);
        EXPECT_EQ(PackedTextLength(entries[i].c_str(), raw), (raw ? c.raw : c.description).size());
      }
    }
  }
  other->Release();
  group->Release();
}

// Threads reading the stories of many feeds in turn, with a table current:
// each group is inflated once, and every read gives its story's texts; a
// table without room for all reads the rest as before.
TEST(DescriptionGroup, ASharedTableInflatesEachGroupOnce) {
  constexpr int kGroups = 40;
  constexpr int kEntries = 6;
  struct Feed {
    CDescriptionGroup* group = nullptr;
    std::vector<std::string> entries, descriptions, raws;
  };
  std::vector<Feed> feeds(kGroups);
  for (int g = 0; g < kGroups; ++g) {
    std::string plain;
    for (int e = 0; e < kEntries; ++e) {
      const std::string description = Prose(300 + size_t(e) * 20, unsigned(g * 100 + e));
      const std::string raw = "<p>" + Prose(400, unsigned(g * 100 + e + 50)) + "</p>";
      std::string entry;
      AppendGroupTexts(description.data(), description.size(), raw.data(), raw.size(), false, plain, entry);
      feeds[g].entries.push_back(entry);
      feeds[g].descriptions.push_back(description);
      feeds[g].raws.push_back(raw);
    }
    feeds[g].group = CDescriptionGroup::Make(plain);
    ASSERT_NE(feeds[g].group, nullptr);
  }
  for (const size_t stories : {size_t(kGroups * kEntries), size_t(0)}) {
    SCOPED_TRACE(stories);
    CSharedInflations table(stories);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&, t] {
        const CSharedInflations::Scope scope(table);
        // Entry e of every feed, then e + 1: never two of one group in a row.
        for (int e = 0; e < kEntries; ++e) {
          for (int i = 0; i < kGroups; ++i) {
            const Feed& feed = feeds[size_t((i + t * 7) % kGroups)];
            for (const bool raw : {false, true}) {
              CStrBuf out;
              const std::string& entry = feed.entries[size_t(e)];
              if (!UnpackDescription(entry.c_str(), entry.size(), raw, WithoutBrackets, out, feed.group) ||
                  std::string(out.c_str(), size_t(out.length)) !=
                      (raw ? feed.raws[size_t(e)] : feed.descriptions[size_t(e)]))
                ++wrong;
            }
          }
        }
      });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    if (stories > 0) {
      EXPECT_EQ(table.InflatedCount(), size_t(kGroups));
    } else {
      EXPECT_GT(table.InflatedCount(), size_t(0));
      EXPECT_LT(table.InflatedCount(), size_t(kGroups));
    }
  }
  // Without a current table, reads are the thread's own.
  EXPECT_EQ(CSharedInflations::Current(), nullptr);
  for (Feed& feed : feeds) feed.group->Release();
}

// Every grouped story keeps its entry: one mark byte, then the lengths and
// the offset, here a byte each.
TEST(DescriptionGroup, AnEntryKeepsOneMarkByte) {
  const std::string description = "Short one";
  const std::string raw = "<b>Short</b> one";
  std::string plain = "xx";
  std::string entry;
  AppendGroupTexts(description.data(), description.size(), raw.data(), raw.size(), false, plain, entry);
  EXPECT_EQ(entry.size(), 4u);
  CDescriptionGroup* group = CDescriptionGroup::Make(plain);
  ASSERT_NE(group, nullptr);
  for (const bool readRaw : {false, true}) {
    CStrBuf out;
    ASSERT_TRUE(UnpackDescription(entry.c_str(), entry.size(), readRaw, WithoutBrackets, out, group));
    EXPECT_EQ(std::string(out.c_str(), size_t(out.length)), readRaw ? raw : description);
  }
  group->Release();
}

TEST(DescriptionGroup, AnEntryWithoutItsGroupOrPastItReadsAsEmptyAndFalse) {
  const std::string prose = Prose(700, 16);
  std::string plain;
  std::string first, second;
  AppendGroupTexts(prose.data(), prose.size(), prose.data(), prose.size(), false, plain, first);
  AppendGroupTexts(prose.data(), prose.size(), prose.data(), prose.size(), false, plain, second);
  // A group that ends before the second entry's text.
  CDescriptionGroup* shorter = CDescriptionGroup::Make(prose);
  ASSERT_NE(shorter, nullptr);
  std::string trailing = first + "x";
  struct Case {
    const char* what;
    const std::string& entry;
    const CDescriptionGroup* group;
  };
  const std::vector<Case> cases = {
      {"no group", first, nullptr},
      {"past the group's end", second, shorter},
      {"bytes after the entry", trailing, shorter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CStrBuf out("old");
    EXPECT_FALSE(UnpackDescription(c.entry.c_str(), c.entry.size(), false, WithoutBrackets, out, c.group));
    EXPECT_TRUE(out.IsEmpty());
  }
  CStrBuf out;
  EXPECT_TRUE(UnpackDescription(first.c_str(), first.size(), false, WithoutBrackets, out, shorter));
  EXPECT_EQ(std::string(out.c_str(), size_t(out.length)), prose);
  shorter->Release();
}

// Samples that share a passage of noise, which no frame can shrink on its
// own: a group holding it comes out small only through a dictionary that
// holds it.
std::vector<std::string> SharedPassageSamples(const std::string& passage, unsigned seed) {
  std::vector<std::string> samples;
  for (unsigned i = 0; i < 40; ++i)
    samples.push_back(Prose(700, seed + i) + passage + Prose(700, seed + 100 + i));
  return samples;
}

// A group made with a dictionary reads back as it was, also once another
// dictionary has taken its place.
TEST(DescriptionGroup, AGroupMadeWithADictionaryReadsBackAndOutlivesIt) {
  const std::string passage = Noise(4000, 31);
  ASSERT_TRUE(TrainGroupDictionary(SharedPassageSamples(passage, 40)));
  EXPECT_TRUE(GroupDictionaryReady());
  std::string plain, entry;
  const std::string description = Prose(300, 32) + passage + Prose(300, 33);
  AppendGroupTexts(description.data(), description.size(), description.data(), description.size(), false,
                   plain, entry);
  CDescriptionGroup* group = CDescriptionGroup::Make(plain);
  ASSERT_NE(group, nullptr);
  EXPECT_LT(group->Bytes(), passage.size() / 2);
  ASSERT_TRUE(TrainGroupDictionary(SharedPassageSamples(Noise(4000, 34), 50)));
  CDescriptionGroup* later = CDescriptionGroup::Make("<p>" + Prose(900, 35) + "</p>");
  ASSERT_NE(later, nullptr);
  for (const CDescriptionGroup* read : {later, group}) ASSERT_NE(read->Inflated(), nullptr);
  CStrBuf out;
  ASSERT_TRUE(UnpackDescription(entry.c_str(), entry.size(), false, WithoutBrackets, out, group));
  EXPECT_EQ(std::string(out.c_str(), size_t(out.length)), description);
  EXPECT_EQ(*later->Inflated(), "<p>" + Prose(900, 35) + "</p>");
  later->Release();
  group->Release();
}

// Samples too few to train from change nothing.
TEST(DescriptionGroup, SamplesTooFewTrainNoDictionary) {
  EXPECT_FALSE(TrainGroupDictionary({}));
  EXPECT_FALSE(TrainGroupDictionary({"one short sample"}));
}

// The first groups a process makes train its dictionary on a thread of
// their own once the process is idle, not while they are made, and every
// group made meanwhile reads back.
TEST(DescriptionGroup, TheFirstGroupsTrainTheDictionaryWhenIdle) {
  const bool trainedBefore = GroupDictionaryReady();
  std::vector<std::pair<CDescriptionGroup*, std::string>> made;
  size_t bytes = 0;
  for (unsigned i = 0; bytes <= kDictionarySampleBytes; ++i) {
    std::string plain = "<p>" + Prose(9000, 200 + i) + "</p>";
    bytes += plain.size();
    made.emplace_back(CDescriptionGroup::Make(plain), std::move(plain));
    ASSERT_NE(made.back().first, nullptr);
  }
  if (!trainedBefore) {
    // Long enough for a training started with the samples to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(GroupDictionaryReady());
  }
  StartGroupDictionaryTraining();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!GroupDictionaryReady() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(GroupDictionaryReady());
  std::string plain = "<p>" + Prose(9000, 199) + "</p>";
  made.emplace_back(CDescriptionGroup::Make(plain), std::move(plain));
  for (auto& [group, text] : made) {
    ASSERT_NE(group, nullptr);
    const std::string* inflated = group->Inflated();
    ASSERT_NE(inflated, nullptr);
    EXPECT_EQ(*inflated, text);
    group->Release();
  }
}

}  // namespace
}  // namespace vireloft
