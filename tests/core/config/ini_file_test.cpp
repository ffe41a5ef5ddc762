/*
 * Tests INI parsing, lookup, editing, writing and encrypted storage. Tests built on IniFileTest
 * load edge_cases.ini into a new object for every test, so edits in one do not reach the next; the
 * others build their text inline. Results are compared in two forms: Written gives the text, while
 * Shape lists the objects in memory and so also shows what the text hides, such as which section
 * is the fallback and whether a value is null. The long editing and key-shape tests hold a second,
 * slower answer beside the section and require the fast lookup to agree with it.
 */
#include "shared/core/config/ini_file.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shared/core/cipher/encrypted_file.h"
#include "tests/core/config/config_testutil.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const char* name) { return std::string(VIRELOFT_FIXTURES) + "/config/" + name; }

using testing::ReadText;
using testing::Written;

// Sections, entries, texts and values in order: what "the same object" means.
std::string Shape(const CIniFile& ini) {
  // A section prints as [display name|lookup name], with * after the fallback section, then
  // {key=value} for its entries. "[A]k=v" gives "[A|a]{k=v}": the display name keeps the letter
  // case of the file.
  std::string s;
  for (CNamedItem* item = ini.First(); item != nullptr; item = item->Next()) {
    auto* section = static_cast<CIniSection*>(item);
    s += "[" + section->DisplayName() + "|" + (section->name ? section->name : "") + "]";
    if (section == ini.DefaultSection()) s += "*";
    // A section that got no lines is marked, which keeps it apart from one whose entries were all
    // removed. The two are also written differently, as RemovedAndEmptySections checks.
    if (!section->HasLines()) {
      s += "(no lines)";
      continue;
    }
    // Text lines print without "=", and a null value prints as <null>, so that neither can pass
    // for a key with an empty value.
    section->ForEachEntry([&s](const CIniEntry& entry) {
      s += "{" + std::string(entry.Text()) +
           (entry.IsTextLine() ? "" : std::string("=") + (entry.Value() ? entry.Value() : "<null>")) + "}";
    });
  }
  return s;
}

class IniFileTest : public testing::ConfigFolderTest {
 protected:
  // The base class goes first because it prepares the folder that P() names. A failed ASSERT here
  // makes gtest skip the test body, so no test runs on a half-loaded object.
  void SetUp() override {
    ConfigFolderTest::SetUp();
    ASSERT_EQ(ini_.LoadFrom(Fixture("edge_cases.ini").c_str()), 0);
  }

  CIniFile ini_;
};

TEST_F(IniFileTest, LookupsOverTheFixture) {
  // Result 0 means found, in the section or in the Default section; -1 means not found, with the
  // default stored; -2 means an unusable key.
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
    int result;
  } cases[] = {
      {"main", "HOST", "a", 0},                                      // key from the Default section
      {"Other", "port", "25", 0},                                    // Default section for a missing section
      {"Main", "Port", "8080", 0},                                   // own value before the fallback
      {"MAIN", "port", "8080", 0},                                   // case-insensitive section and key
      {"Main", "Spaced", "dflt", -1},                                // the key kept its trailing blank
      {"Main", "Spaced ", "yes", 0},    {"Main", "Padded", "x", 0},  // " x\t" trimmed
      {"Main", "Empty", "", 0},                                      // null value reads as empty
      {"Main", "Dup", "second", 0},                                  // the newest of a name
      {"Main", "Missing", "dflt", -1},  {"Main", "=dropped line", "dflt", -1},
      {"Numbers", "Count", "1,234", 0}, {"Main", "", "unchanged", -2},  // empty key: out untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    // The starting text differs from "dflt", so the row with the empty key shows that out was left
    // alone and not filled with the default.
    CStrBuf out("unchanged");
    EXPECT_EQ(ini_.GetString(c.section, c.key, out, "dflt"), c.result);
    EXPECT_STREQ(out.c_str(), c.expected);
  }
  CStr path;
  EXPECT_EQ(ini_.GetPath("Main", "Padded", path, nullptr), 0);
  EXPECT_STREQ(path.data, "x");
}

TEST_F(IniFileTest, TypedLookups) {
  // Both start at 7, a value that no lookup below gives, so a call that reports success without
  // storing anything is noticed.
  int n = 7;
  long l = 7;
  // The text is "1,234": the comma is skipped and does not end the number. The Negative value
  // "-5x" shows the other case, where reading stops at the first character that fits no number.
  EXPECT_EQ(ini_.GetInt("Numbers", "Count", n, 0), 0);
  EXPECT_EQ(n, 1234);
  EXPECT_EQ(ini_.GetLong("Numbers", "Negative", l, 0), 0);
  EXPECT_EQ(l, -5);
  EXPECT_EQ(ini_.GetInt("Numbers", "None", n, 42), -1);
  EXPECT_EQ(n, 42);
  // With an empty key GetInt stores the default, 9, while GetLong below leaves its output at 3.
  // Callers may depend on either, so the difference is pinned here.
  EXPECT_EQ(ini_.GetInt("Numbers", "", n, 9), -2);
  EXPECT_EQ(n, 9);
  l = 3;
  EXPECT_EQ(ini_.GetLong("Numbers", "", l, 9), -2);
  EXPECT_EQ(l, 3);
  int b = 0;
  EXPECT_EQ(ini_.GetBool("Numbers", "Flag", b, 0), 0);
  EXPECT_EQ(b, 1);

  // GetEnum gives the index of the matching name, ignoring letter case: the file's "Medium"
  // matches modes[1].
  const char* modes[] = {"low", "medium", "high"};
  int mode = -1;
  EXPECT_EQ(ini_.GetEnum("Numbers", "Mode", 3, modes, mode, 0), 0);
  EXPECT_EQ(mode, 1);
  // 5 is neither a valid index nor the default 0, so the next check can tell an untouched output
  // from a defaulted one.
  mode = 5;
  EXPECT_EQ(ini_.GetEnum("Numbers", "Count", 3, modes, mode, 0), 0);  // found, no name matches
  EXPECT_EQ(mode, 5);
  EXPECT_EQ(ini_.GetEnum("Numbers", "None", 3, modes, mode, 2), -1);
  EXPECT_EQ(mode, 2);

  // A name's position gives its bit: read is 1, write is 2. The value "read+write|READ" also shows
  // that both + and | separate names.
  const char* flags[] = {"read", "write", "exec"};
  int f = 0;
  EXPECT_EQ(ini_.GetFlags("Numbers", "Flags", 3, flags, f, 0), 0);
  EXPECT_EQ(f, 1 + 2 + 1);  // READ given twice counts twice
  EXPECT_EQ(ini_.GetFlags("Numbers", "None", 3, flags, f, 4), -1);
  EXPECT_EQ(f, 4);
}

TEST_F(IniFileTest, WrittenFormAndRoundTrip) {
  // Keys and values come out raw: the blanks in "Spaced = yes" and the tab after x survive,
  // because trimming happens when a value is read. A blank line closes a section and one more
  // newline closes the file, hence the three at the end after gone=1.
  const std::string expected =
      "[Main]\nPort=8080\n; a comment line without an equals sign\nSpaced = yes\nPadded= x\t\n"
      "Empty=\nDup=first\nDup=second\n\n"
      "[Default]\nport=25\nhost=a\n\n"
      "[Numbers]\nCount=1,234\nNegative=-5x\nFlag=on\nMode=Medium\nFlags=read+write|READ\n\n"
      "[Cleared]\ngone=1\n\n\n";
  std::string written = Written(ini_);
  EXPECT_EQ(written, expected);

  // Equal text alone would not prove a faithful copy, so the objects are compared as well. The
  // second write must then repeat the first exactly.
  CIniFile again;
  ASSERT_EQ(again.Parse(written.c_str()), 0);
  EXPECT_EQ(Shape(again), Shape(ini_));
  EXPECT_EQ(Written(again), written);
  ASSERT_NE(again.DefaultSection(), nullptr);
  EXPECT_EQ(again.DefaultSection()->DisplayName(), "Default");
}

TEST(IniFileComments, ACommentHoldingAnEqualsSignIsNoKey) {
  // A generated file carries its example as comments: "; Feed0Name=News"
  // stays a comment, is written back as it was, and is no key.
  const std::string text =
      "[Application]\n; [Feeds]\n; Feed0Name=News\n  # Port=1\n// Page0Name=Front\nKey=value\n\n";
  CIniFile ini;
  ASSERT_EQ(ini.Parse(text.c_str()), 0);
  CStrBuf value;
  // Keys are tried with and without their comment marker, so neither the whole line up to "=" nor
  // the part after the marker may answer.
  for (const char* key : {"; Feed0Name", "Feed0Name", "# Port", "Port", "// Page0Name"})
    EXPECT_NE(ini.GetString("Application", key, value, nullptr), 0) << key;
  EXPECT_EQ(ini.GetString("Application", "Key", value, nullptr), 0);
  // The commented "[Feeds]" holds a bracket but must not open a section; otherwise Key would have
  // landed in it.
  EXPECT_EQ(ini.Find("Feeds"), nullptr);
  EXPECT_EQ(Written(ini), text + "\n");  // a blank line ends each section
}

TEST_F(IniFileTest, RemovedAndEmptySections) {
  // The second removal fails because the key is gone, yet removing from a section that does not
  // exist succeeds, since the section is created on the way.
  EXPECT_EQ(ini_.RemoveKey("Cleared", "gone"), 0);
  EXPECT_EQ(ini_.RemoveKey("Cleared", "gone"), -2);
  EXPECT_EQ(ini_.RemoveKey("Ghost", "key"), 0);  // creates Ghost, without lines
  ASSERT_NE(ini_.Find("ghost"), nullptr);
  std::string written = Written(ini_);
  // Cleared once had lines, so its header is still written over an empty body. Ghost has none and
  // is left out, although Find sees it.
  EXPECT_NE(written.find("[Cleared]\n\n\n"), std::string::npos);
  EXPECT_EQ(written.find("Ghost"), std::string::npos);
}

TEST_F(IniFileTest, SettersAppendAndReplace) {
  // Port is replaced in place: the written text still has it directly under [Main], not at the
  // section's end.
  EXPECT_EQ(ini_.SetString("Main", "Port", "9090"), 0);
  // The section New does not exist yet; the first setter creates it and the later ones append in
  // call order.
  EXPECT_EQ(ini_.SetInt("New", "Count", -3), 0);
  EXPECT_EQ(ini_.SetLong("New", "Big", 1234567890L), 0);
  EXPECT_EQ(ini_.SetBool("New", "On", 1), 0);
  // A null value is accepted and written as "Cleared=". The empty key after it is refused, and the
  // expected text shows that it left no line.
  EXPECT_EQ(ini_.SetString("New", "Cleared", nullptr), 0);
  EXPECT_EQ(ini_.SetString("New", "", "x"), -2);
  std::string written = Written(ini_);
  EXPECT_NE(written.find("[Main]\nPort=9090\n"), std::string::npos);
  EXPECT_NE(written.find("[New]\nCount=-3\nBig=1234567890\nOn=1\nCleared=\n\n"), std::string::npos);
}

TEST(IniParseTest, TextCases) {
  struct Case {
    const char* what;
    const char* text;
    int result;
    const char* shape;
  } cases[] = {
      {"lower-case default is no fallback", "[default]\nk=v\n", 0, "[default|default]{k=v}"},
      {"bracket inside a line before any section", "note [x]\n[A]\nk=v\n", 0, ""},
      {"no bracket", "k=v\n", -3, ""},
      {"empty text", "", -2, ""},
      {"header without ]", "[A\nk=v\n[B]\nj=w\n", 0, "[B|b]{j=w}"},
      {"text after ] is the first line", "[A]k=v\nj=w", 0, "[A|a]{k=v}{j=w}"},
      {"CR line ends", "[A]\rk=v\r[B]\rj=w\r", 0, "[A|a]{k=v}[B|b]{j=w}"},
      {"CRLF line ends", "[A]\r\nk=v\r\n\r\n[B]\r\nj=w\r\n", 0, "[A|a]{k=v}[B|b]{j=w}"},
      {"section without lines", "[A]\n[B]\nk=v\n", 0, "[A|a](no lines)[B|b]{k=v}"},
  };
  // The result and the shape are checked separately, because a parse can fail and must then leave
  // no sections behind, as with "k=v\n".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CIniFile ini;
    EXPECT_EQ(ini.Parse(c.text), c.result);
    EXPECT_EQ(Shape(ini), c.shape);
  }
  // Finding a section ignores letter case, but the role of fallback needs the exact spelling
  // "Default". So "[default]" is found by name and still answers nothing for the section Other.
  CIniFile lower;
  lower.Parse("[default]\nk=v\n");
  CStrBuf out;
  EXPECT_EQ(lower.GetString("Other", "k", out, "d"), -1);
  EXPECT_NE(lower.Find("Default"), nullptr);
}

TEST(IniParseTest, ParseAddsAndLaterSectionWins) {
  CIniFile ini;
  // Parse adds to what the object holds. The two spellings stay separate items, which is why the
  // count is 2, and the lookup takes the one added last.
  ASSERT_EQ(ini.Parse("[A]\nk=1\n"), 0);
  ASSERT_EQ(ini.Parse("[a]\nk=2\n"), 0);
  CStrBuf out;
  EXPECT_EQ(ini.GetString("A", "k", out, nullptr), 0);
  EXPECT_STREQ(out.c_str(), "2");
  EXPECT_EQ(ini.itemCount, 2);
}

// A section of thousands of numbered keys: every key is found whatever its
// letter case, a repeated key answers its newest value (a removal takes the
// oldest first), and the file is written in its own order.
TEST(IniParseTest, LargeSectionsKeepLookupsAndOrder) {
  constexpr int kFeeds = 3000;
  std::string text = "[Feeds]\n";
  for (int i = 0; i < kFeeds; ++i)
    text += "Feed" + std::to_string(i) + "Name=F" + std::to_string(i) + "\nFeed" + std::to_string(i) +
            "URL=http://127.0.0.1/f" + std::to_string(i) + ".xml\n";
  // This repeats a key already given as F7, so the section now holds two lines of that name far
  // apart.
  text += "Feed7Name=Newer\n";
  CIniFile ini;
  ASSERT_EQ(ini.Parse(text.c_str()), 0);
  CStrBuf out;
  // Section and key are asked for in another letter case than the file's, so the lookup has to
  // fold case for stored and requested names alike.
  for (int i = 0; i < kFeeds; ++i) {
    ASSERT_EQ(ini.GetString("feeds", ("FEED" + std::to_string(i) + "url").c_str(), out, nullptr), 0) << i;
    ASSERT_EQ(std::string(out.c_str()), "http://127.0.0.1/f" + std::to_string(i) + ".xml");
  }
  EXPECT_EQ(ini.GetString("Feeds", "Feed7Name", out, nullptr), 0);
  EXPECT_STREQ(out.c_str(), "Newer");
  EXPECT_EQ(ini.GetString("Feeds", "Feed3000Name", out, "none"), -1);
  EXPECT_EQ(Written(ini), text + "\n\n");
  // The line holding F7 goes and "Newer" stays. Dropping one line must not remove the name from
  // the lookup while another line still carries it.
  EXPECT_EQ(ini.RemoveKey("Feeds", "Feed7Name"), 0);
  EXPECT_EQ(ini.GetString("Feeds", "Feed7Name", out, nullptr), 0);
  EXPECT_STREQ(out.c_str(), "Newer");
}

// A configuration the size of a hundred thousand feeds: more than 8,192
// sections and a section of more than 8,192 keys load whole, every section
// and key is found, the Default section stays the fallback, and both
// tables have grown with them (a look-up compares a few names, not
// thousands).
// A section answers a look for a key of a shape none of its keys has
// without its table; every look gives what the plain look gives, as keys
// come and go, whatever their letter case, numbers and length.
TEST(IniParseTest, KeyShapesAnswerAsThePlainLookup) {
  CIniFile ini;
  // 5 + 200 + 4 = 209 characters, to cover keys far longer than ordinary ones.
  const std::string longKey = "Feed1" + std::string(200, 'x') + "Note";
  ASSERT_EQ(ini.Parse(("[Feeds]\nFeed0Name=a\nFeed12Name=b\nFeed12URL=u\nfeed007time=1:00\nDefaultCycle=2\n"
                       "; a note\nPlain=p\nKey#1=h\nA1B22C=c\n" +
                       longKey + "=n\n")
                          .c_str()),
            0);
  CIniSection* section = ini.FindSection("feeds");
  ASSERT_NE(section, nullptr);
  // Stored keys stand beside near misses: feed7time next to the stored feed007time, Feed12Enable
  // next to Feed12Name, A1B2 next to A1B22C, and the long key with one letter more. Comparing
  // numbers by value, or cutting long keys short, would make the two lookups disagree.
  const std::vector<std::string> keys = {"Feed0Name",
                                         "FEED0NAME",
                                         "Feed12Name",
                                         "Feed3Name",
                                         "Feed99999Name",
                                         "Feed12url",
                                         "Feed12Enable",
                                         "feed7time",
                                         "feed007time",
                                         "Feed7Time",
                                         "DefaultCycle",
                                         "DefaultCycle2",
                                         "Plain",
                                         "plai",
                                         "Key#1",
                                         "Key#2",
                                         "Key1",
                                         "A1B22C",
                                         "A9B9C",
                                         "a1b2c",
                                         "A1B2",
                                         "1",
                                         "#",
                                         "; a note",
                                         longKey,
                                         longKey + "x",
                                         "Feed1" + std::string(200, 'x') + "note",
                                         "Feed"};
  auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      // The pointers are compared, not the values: both lookups must give the same entry, or both
      // null.
      EXPECT_EQ(section->FindEntry(key.c_str()), section->FindEntryPlain(key.c_str()));
    }
  };
  same("parsed");
  ASSERT_NE(section->FindEntry("feed12NAME"), nullptr);
  EXPECT_EQ(section->FindEntry("Feed12Enable"), nullptr);
  // No key ended in Enable until now, as the null result above shows. A quick rejection that is
  // not updated by a set would go on hiding this key.
  ASSERT_EQ(section->SetString("Feed5Enable", "No"), kIniOk);
  ASSERT_EQ(section->SetString("Plain2", "q"), kIniOk);
  same("set");
  EXPECT_NE(section->FindEntry("Feed5ENABLE"), nullptr);
  // Feed12URL stays while Feed12Name goes, so a removal must not hide the keys that remain.
  for (const char* key : {"Feed0Name", "Feed12Name", "Plain", "A1B22C", "Feed5Enable"})
    ASSERT_EQ(section->RemoveKey(key), kIniOk) << key;
  same("removed");
  EXPECT_EQ(section->FindEntry("Feed5Enable"), nullptr);
  EXPECT_EQ(section->FindEntry("Feed77Name"), nullptr);
  EXPECT_EQ(section->RemoveKey("Feed0Name"), kIniBadArgument);
  // A key that was removed and set again has to be found like a new one.
  ASSERT_EQ(section->SetString("Feed0Name", "again"), kIniOk);
  same("set again");
  ASSERT_NE(section->FindEntry("FEED0name"), nullptr);
}

// A section edited at length (values replaced by longer and shorter ones,
// values copied from its own lines, keys repeated and removed, enough to
// pack its texts again several times) answers every look and writes every
// line as a plain list of its lines does.
TEST(IniParseTest, EditedSectionAnswersAsAPlainList) {
  // An empty optional stands for a null value and for a comment line alike; the expected text at
  // the end tells them apart by the leading ';'.
  struct Line {
    std::string key;
    std::optional<std::string> value;
  };
  std::vector<Line> plain;
  // The sizes are compared first, since strncasecmp over the length of a alone would accept any b
  // that merely begins with a.
  auto same = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
  };
  auto newest = [&](const std::string& key) -> const Line* {
    // The search runs backwards because the newest line of a name answers. Testing i before the
    // decrement ends the loop at index 0 without wrapping the unsigned counter, and handles an
    // empty list.
    for (size_t i = plain.size(); i-- > 0;)
      if (same(plain[i].key, key)) return &plain[i];
    return nullptr;
  };
  CIniFile ini;
  ASSERT_EQ(ini.Parse("[Feeds]\n; kept note\nFeed0Name=first\n"), 0);
  plain = {{"; kept note", std::nullopt}, {"Feed0Name", std::string("first")}};
  CIniSection* section = ini.FindSection("feeds");
  ASSERT_NE(section, nullptr);
  // The standard fixes the sequence mt19937 gives for a seed, and the draws use % and not a
  // library distribution, so a failing step number can be reproduced. An added or removed draw
  // changes every step after it.
  std::mt19937 random(75);
  for (int step = 0; step < 20000; ++step) {
    const int number = int(random() % 60);
    const std::string key = (random() % 2 ? "Feed" : "FEED") + std::to_string(number) + "Name";
    // Of ten outcomes, five set a value, two copy one from the same section, one adds a repeated
    // key and two remove a key.
    const int what = int(random() % 10);
    if (what < 5) {
      // Lengths run from 0 to 89, so a replacement may be shorter, longer or empty. The letter
      // follows the number: 27 gives 'b'.
      std::string value(size_t(random() % 90), char('a' + number % 26));
      const bool none = random() % 8 == 0;
      ASSERT_EQ(section->SetString(key.c_str(), none ? nullptr : value.c_str()), kIniOk);
      // SetString replaces the newest line of a name and appends only if there is none; the list
      // does the same. The const_cast is valid because plain itself is not const.
      if (Line* line = const_cast<Line*>(newest(key))) {
        line->value = none ? std::nullopt : std::optional<std::string>(value);
      } else {
        plain.push_back({key, none ? std::nullopt : std::optional<std::string>(value)});
      }
    } else if (what < 7) {
      // A value of its own section, taken before the change.
      const std::string from = "Feed" + std::to_string(random() % 60) + "Name";
      const CIniEntry* source = section->FindEntry(from.c_str());
      const Line* plainSource = newest(from);
      ASSERT_EQ(source != nullptr, plainSource != nullptr);
      // Without a value there is nothing to copy, so the step ends here, before the lookups below.
      if (source == nullptr || source->Value() == nullptr) continue;
      // The text is copied before the call because source points into the section, which the
      // change may rearrange. The section itself gets the original pointer: accepting its own text
      // as input is what this branch tests.
      const std::string value = source->Value();
      ASSERT_EQ(section->SetString(key.c_str(), source->Value()), kIniOk);
      if (Line* line = const_cast<Line*>(newest(key))) {
        line->value = value;
      } else {
        plain.push_back({key, value});
      }
    } else if (what < 8) {
      // A repeated key (as a file may hold): the newest answers, the
      // oldest goes first.
      const std::string value = "again" + std::to_string(step);
      // AddEntry appends without looking for an existing line of that name, which is how
      // duplicates arise here.
      section->AddEntry(key, value.c_str());
      plain.push_back({key, value});
    } else {
      const int result = section->RemoveKey(key.c_str());
      // find_if runs from the front and so finds the oldest line, the opposite end from newest().
      auto oldest = std::find_if(plain.begin(), plain.end(), [&](const Line& l) { return same(l.key, key); });
      ASSERT_EQ(result, oldest != plain.end() ? kIniOk : kIniBadArgument) << step;
      if (oldest != plain.end()) plain.erase(oldest);
    }
    // Nine keys are checked after a step, 0, 7 and so on to 56, in a letter case the edits do not
    // use.
    for (int n = 0; n < 60; n += 7) {
      const std::string look = "feed" + std::to_string(n) + "NAME";
      const CIniEntry* found = section->FindEntry(look.c_str());
      ASSERT_EQ(found, section->FindEntryPlain(look.c_str())) << step << " " << look;
      const Line* expected = newest(look);
      ASSERT_EQ(found != nullptr, expected != nullptr) << step << " " << look;
      if (found == nullptr) continue;
      ASSERT_EQ(found->Value() != nullptr, expected->value.has_value()) << step << " " << look;
      if (found->Value() != nullptr) {
        ASSERT_EQ(std::string(found->Value()), *expected->value) << step;
      }
    }
  }
  // The expected text is built from the list alone. A null value gives "key=" just like an empty
  // one, and a comment line gets no "=".
  std::string text = "[Feeds]\n";
  for (const Line& line : plain)
    text += line.key + (line.key[0] == ';' ? "" : "=" + line.value.value_or("")) + "\n";
  EXPECT_EQ(Written(ini), text + "\n\n");
  // The comment line counts as an entry too, as it does in the list.
  EXPECT_EQ(section->EntryCount(), int(plain.size()));
}

TEST(IniParseTest, ConfigurationsOfAHundredThousandFeedsLoadWhole) {
  constexpr int kSections = 10000;
  constexpr int kFeeds = 50000;
  std::string text = "[Default]\nCycle=6\n";
  for (int i = 0; i < kSections; ++i)
    text += "[Page" + std::to_string(i) + "]\nTitle=P" + std::to_string(i) + "\n";
  text += "[Feeds]\n";
  for (int i = 0; i < kFeeds; ++i)
    text += "Feed" + std::to_string(i) + "Name=F" + std::to_string(i) + "\nFeed" + std::to_string(i) +
            "URL=http://127.0.0.1/f" + std::to_string(i) + ".xml\n";
  CIniFile ini;
  ASSERT_EQ(ini.LoadText(CStrBuf(text.c_str())), 0);
  // The two extra sections are Default and Feeds, which makes 10002.
  EXPECT_EQ(ini.itemCount, kSections + 2);
  // At least one bucket for every kItemsPerBucket sections; a table that kept its first size would
  // fail here.
  EXPECT_GE(ini.bucketCount, kSections / CNamedItemTable::kItemsPerBucket);
  CStrBuf out;
  for (int i = 0; i < kSections; ++i) {
    const std::string section = "PAGE" + std::to_string(i);
    ASSERT_EQ(ini.GetString(section.c_str(), "title", out, nullptr), 0) << section;
    ASSERT_EQ(std::string(out.c_str()), "P" + std::to_string(i));
    // Neither the starting 0 nor the default 1 equals 6, so the value can only have come from the
    // Default section.
    int cycle = 0;
    ASSERT_EQ(ini.GetInt(section.c_str(), "Cycle", cycle, 1), 0);
    ASSERT_EQ(cycle, 6);
  }
  CIniSection* feeds = ini.FindSection("feeds");
  ASSERT_NE(feeds, nullptr);
  ASSERT_TRUE(feeds->HasLines());
  EXPECT_EQ(feeds->EntryCount(), 2 * kFeeds);
  // A feed has two lines, Name and URL, so 100000 entries need at least as many slots.
  EXPECT_GE(feeds->IndexSlots(), size_t(2 * kFeeds));
  for (int i = 0; i < kFeeds; ++i) {
    ASSERT_EQ(ini.GetString("Feeds", ("Feed" + std::to_string(i) + "URL").c_str(), out, nullptr), 0) << i;
    ASSERT_EQ(std::string(out.c_str()), "http://127.0.0.1/f" + std::to_string(i) + ".xml");
  }
  EXPECT_EQ(ini.GetString("Feeds", ("Feed" + std::to_string(kFeeds) + "URL").c_str(), out, "none"), -1);
  // Written in its own order, and read back the same (compared whole: a
  // failure is not diffed line by line).
  const std::string written = Written(ini);
  // Sections must come out in the order they were read, not in the order of the table's buckets.
  EXPECT_LT(written.find("[Default]"), written.find("[Page0]"));
  EXPECT_LT(written.find("[Page0]"), written.find("[Page9999]"));
  EXPECT_LT(written.find("[Page9999]"), written.find("[Feeds]"));
  CIniFile again;
  ASSERT_EQ(again.LoadText(CStrBuf(written.c_str())), 0);
  EXPECT_EQ(again.itemCount, ini.itemCount);
  EXPECT_TRUE(Written(again) == written);
}

TEST_F(IniFileTest, LoadAndSaveFailuresKeepContent) {
  std::string before = Written(ini_);
  EXPECT_EQ(ini_.LoadFrom(P("missing.ini").c_str()), -3);
  // The stream is a temporary that closes at the end of the statement, so the one-character file
  // is complete before it is loaded.
  std::ofstream(P("tiny.ini")) << "[";
  EXPECT_EQ(ini_.LoadFrom(P("tiny.ini").c_str()), -3);
  EXPECT_EQ(ini_.LoadFrom(""), -2);
  // The three failed loads must not have cleared or changed what was loaded before.
  EXPECT_EQ(Written(ini_), before);

  EXPECT_EQ(ini_.Save(P("no/such/dir/x.ini").c_str()), -3);
  ASSERT_EQ(ini_.Save(P("saved.ini").c_str()), 0);
  EXPECT_EQ(ReadText(P("saved.ini")), before);
  // After a save the object also holds the written text, equal to the file's content.
  EXPECT_EQ(std::string(ini_.Text()), before);

  CIniFile empty;
  // An object without sections is refused, and no empty file may be left behind.
  EXPECT_EQ(empty.Save(P("empty.ini").c_str()), -3);
  EXPECT_FALSE(fs::exists(P("empty.ini")));

  CIniFile reloaded;
  ASSERT_EQ(reloaded.LoadFrom(P("saved.ini").c_str()), 0);
  EXPECT_EQ(Shape(reloaded), Shape(ini_));
}

TEST_F(IniFileTest, EncryptedIniRoundTrip) {
  // The object takes over the cipher and is given its path here, which is why SaveEncrypted and
  // Load take no arguments.
  CEncryptedIniFile out(std::make_unique<CXorCipher>(), P("data.ini").c_str());
  ASSERT_EQ(out.Parse(Written(ini_).c_str()), 0);
  ASSERT_EQ(out.SaveEncrypted(), 0);
  // The header is 17 characters long, and its closing 03 agrees with the type 3 detected below.
  EXPECT_EQ(ReadText(P("data.ini")).substr(0, 17), "ENCRYPTED.V001.03");
  EXPECT_EQ(DetectEncryptedFileType(P("data.ini").c_str()), 3);
  // The cipher stays with the object across several writes and reads.
  ASSERT_EQ(out.SaveEncrypted(), 0);

  // A separate object with its own cipher reads the file, so the content can only have come from
  // disk.
  CEncryptedIniFile in(std::make_unique<CXorCipher>(), P("data.ini").c_str());
  ASSERT_EQ(in.Load(), 0);
  EXPECT_EQ(Shape(in), Shape(ini_));
  // A second load must give the same shape: unlike Parse, which adds sections, Load replaces the
  // content.
  ASSERT_EQ(in.Load(), 0);
  EXPECT_EQ(Shape(in), Shape(ini_));

  // A plain INI file lacks the header and is refused, not read as ordinary text.
  CEncryptedIniFile plain(std::make_unique<CXorCipher>(), Fixture("edge_cases.ini").c_str());
  EXPECT_EQ(plain.Load(), -3);
  CEncryptedIniFile nowhere(std::make_unique<CXorCipher>(), P("no/dir/x.ini").c_str());
  // The object is given content first, so that the failure comes from the missing folder and not
  // from having nothing to write.
  ASSERT_EQ(nowhere.Parse("[A]\nk=v\n"), 0);
  EXPECT_EQ(nowhere.SaveEncrypted(), -3);
}

}  // namespace
}  // namespace vireloft
