/*
 * Follows a setting from its reference to its value. CConfigParameter resolves a reference such as
 * "app:title" through the descriptor XML to an ini section and key; the getters of CConfigFile
 * read that key or fall back to a default, and the setters write or remove it. One fixture uses a
 * small descriptor and configuration from the fixture folder, others the descriptor the build
 * encrypted. The warning log, the key folder, the unclean-start flag and the list of undeclared
 * reads are shared by the process, so tests reset them.
 */
#include "shared/core/config/config_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "shared/base/containers/match_list.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/io/files.h"
#include "shared/base/text/cstr.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/config/config_file.h"
#include "shared/core/config/config_keys.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/log_target.h"
#include "tests/base/time/time_testutil.h"
#include "tests/core/service_testutil.h"

namespace vireloft {
namespace {

// Every parameter of a descriptor with a uid, in document order, with the
// uid of the section it stands in (null outside any).
void ForEachParameter(CXmlNode* root,
                      const std::function<void(const char* sectionUid, const char* uid)>& visit) {
  // Held in a std::function so that the lambda can call itself. The uid handed down is that of the
  // nearest enclosing section that has one; a section without a uid is walked like any other
  // element.
  std::function<void(CXmlNode*, const char*)> walk = [&](CXmlNode* node, const char* sectionUid) {
    for (CXmlNode* c = node->firstChild; c != nullptr; c = c->next) {
      const char* uid = c->GetAttribute("uid");
      if (std::strcmp(c->Name(), "section") == 0 && uid != nullptr) {
        walk(c, uid);
        continue;
      }
      // The parameter is reported before its children are walked, which keeps document order.
      if (std::strcmp(c->Name(), "parameter") == 0 && uid != nullptr) visit(sectionUid, uid);
      walk(c, sectionUid);
    }
  };
  walk(root, nullptr);
}

namespace fs = std::filesystem;

const std::string kFixtures = std::string(VIRELOFT_FIXTURES) + "/config/";

// A null list gives "(none)" and an empty one an empty text, so the tests can tell them apart.
std::string Items(const CStringListCore* list) {
  if (list == nullptr) return "(none)";
  std::string out;
  for (int i = 0; i < list->count; ++i) out += std::string(i ? "|" : "") + list->GetAt(i);
  return out;
}

// The descriptor fixture (one parameter of each type) and the configuration
// fixture read into memory.
class ConfigDescriptorTest : public testing::InTempFolder {
 protected:
  void SetUp() override {
    InTempFolder::SetUp();
    std::unique_ptr<CStrBuf> text =
        ReadWholeFile((kFixtures + "descriptor.xml").c_str(), nullptr, nullptr, "rb");
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(descriptor_.Parse(*text), 0);
    // Points into descriptor_, so it is valid as long as that document is kept and not parsed
    // anew.
    root_ = descriptor_.root.get();
    ASSERT_EQ(config_.LoadFrom((kFixtures + "config.cfg").c_str()), 0);
    // The password getter and setter need the RSA keys; the other getters do not.
    SetCipherKeyFolder((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys").c_str());
  }
  void TearDown() override {
    SetCipherKeyFolder(nullptr);
    InTempFolder::TearDown();
  }

  // One getter by kind; the value as text ("keep" when it was left alone).
  std::pair<int, std::string> Read(ConfigValueKind kind, const char* ref, const char* section = nullptr,
                                   int index = -1, int sub = -1) {
    // The outputs start from values the fixture does not hold ("keep", -99), so a getter that
    // leaves its output alone can be seen.
    switch (kind) {
      case ConfigValueKind::kString: {
        CStrBuf out("keep");
        int r = config_.GetString(root_, ref, out, section, index, sub);
        return {r, out.c_str()};
      }
      case ConfigValueKind::kPath: {
        CStr out("keep");
        int r = config_.GetPath(root_, ref, out, section, index, sub);
        return {r, out.c_str()};
      }
      case ConfigValueKind::kInt: {
        int out = -99;
        int r = config_.GetInt(root_, ref, out, section, index, sub);
        return {r, std::to_string(out)};
      }
      case ConfigValueKind::kLong: {
        long out = -99;
        int r = config_.GetLong(root_, ref, out, section, index, sub);
        return {r, std::to_string(out)};
      }
      case ConfigValueKind::kBool: {
        int out = -99;
        int r = config_.GetBool(root_, ref, out, section, index, sub);
        return {r, std::to_string(out)};
      }
      case ConfigValueKind::kEnum: {
        int out = -99;
        int r = config_.GetEnum(root_, ref, out, section, index, sub);
        return {r, std::to_string(out)};
      }
      case ConfigValueKind::kFlags: {
        int out = -99;
        int r = config_.GetFlags(root_, ref, out, section, index, sub);
        char hex[16];
        // An untouched -99 shows up here as 0xFFFFFF9D, its 32-bit pattern.
        std::snprintf(hex, sizeof(hex), "0x%X", unsigned(out));
        return {r, hex};
      }
      case ConfigValueKind::kPassword: {
        CStrBuf out("keep");
        int r = config_.GetPassword(root_, ref, out, section, index, sub);
        return {r, out.c_str()};
      }
      case ConfigValueKind::kList: {
        CStringList* list = nullptr;
        int r = config_.GetStringList(root_, ref, &list, section, index, sub);
        // The getter allocates the list and the caller deletes it, so the items are turned into
        // text first. Deleting a null list does nothing.
        std::string items = Items(list);
        delete list;
        return {r, items};
      }
    }
    // The switch names each kind and has no default branch, so a compiler can point out a kind
    // that is added later. This line merely satisfies the return type.
    return {-99, ""};
  }

  CXmlDocument descriptor_;
  CXmlNode* root_ = nullptr;
  CConfigFile config_;
};

TEST_F(ConfigDescriptorTest, EveryGetterReadsItsValueOrDefault) {
  using K = ConfigValueKind;
  // A result of 0 means the file had the value, in the section itself or in its Default section;
  // -1 means it did not, and the default is given, or nothing where there is none; -2 means the
  // reference leads to no usable setting. On -2 the getters differ: GetInt gives 0 and GetPassword
  // an empty text, while GetString, GetLong, GetEnum and GetFlags leave the output as it was.
  struct Case {
    K kind;
    const char* ref;
    const char* section;
    int index, sub;
    int result;
    const char* value;
  } cases[] = {
      {K::kString, "app:title", nullptr, -1, -1, 0, "World"},
      {K::kString, "title", "app", -1, -1, 0, "World"},
      {K::kString, "app:nothing", nullptr, -1, -1, -2, "keep"},
      {K::kPath, "app:folder", nullptr, -1, -1, 0, "data\\x\ty"},
      {K::kInt, "app:port", nullptr, -1, -1, 0, "25"},  // from the Default section
      {K::kInt, "app:nothing", nullptr, -1, -1, -2, "0"},
      {K::kInt, "nosection:shared", nullptr, -1, -1, -1, "7"},  // types entry, Default section
      {K::kLong, "app:big", nullptr, -1, -1, -1, "1234567"},
      {K::kLong, "app:nothing", nullptr, -1, -1, -2, "-99"},
      {K::kBool, "app:on", nullptr, -1, -1, -1, "1"},
      {K::kEnum, "app:mode", nullptr, -1, -1, 0, "1"},
      {K::kEnum, "app:loglevel", nullptr, -1, -1, -1, "4"},  // from the types list
      {K::kEnum, "app:noallowed", nullptr, -1, -1, -2, "-99"},
      {K::kFlags, "app:bits", nullptr, -1, -1, 0, "0xA"},
      {K::kFlags, "app:allbits", nullptr, -1, -1, -1, "0xFFFFFF"},
      {K::kFlags, "app:nothing", nullptr, -1, -1, -2, "0xFFFFFF9D"},
      {K::kList, "app:names", nullptr, -1, -1, 0, "One|Two|Three,3"},
      {K::kList, "app:defaultnames", nullptr, -1, -1, -1, "x|y"},
      {K::kList, "app:nothing", nullptr, -1, -1, -2, "(none)"},
      {K::kPassword, "app:secret", nullptr, -1, -1, 0, "plainpw"},
      {K::kPassword, "app:nothing", nullptr, -1, -1, -2, ""},
      {K::kString, "feeds:feed:url", nullptr, 1, -1, 0, "http://b"},
      {K::kString, "feeds:feed:url", nullptr, -1, -1, 0, "http://a"},  // index -1 reads number 0
      {K::kString, "feeds:feed:url", nullptr, 7, -1, -1, ""},
      {K::kString, "feeds:feed:note", nullptr, 1, 1, 0, "n11"},
      {K::kString, "feeds:feed:note", nullptr, 1, -1, 0, "n10"},
      {K::kString, "feeds:feed:note", nullptr, -1, 3, -1, ""},  // no index: both numbers are 0
      {K::kString, "feeds:bad", nullptr, 2, -1, -2, "keep"},    // numbered name without a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + " " + std::to_string(c.index) + "/" + std::to_string(c.sub));
    auto [result, value] = Read(c.kind, c.ref, c.section, c.index, c.sub);
    // A failed comparison here does not stop the loop, so one run shows each case that is wrong.
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(ConfigDescriptorTest, DatesAndTimesOfDay) {
  int64_t since = 0;
  EXPECT_EQ(config_.GetDate(root_, "app:since", since, nullptr, -1, -1), 0);
  // The date comes back as seconds in UTC.
  EXPECT_EQ(since, testing::UtcTime(2003, 6, 17, 19, 3, 0));
  int at = 0;
  EXPECT_EQ(config_.GetTimeOfDay(root_, "app:at", at, nullptr, -1, -1), -1);
  // A time of day is counted in seconds from midnight: 9:30 is 34200. The -1 says that it is the
  // default.
  EXPECT_EQ(at, 9 * 3600 + 30 * 60);
  // SetString takes the text as it is and does not check it against the declared type; the getter
  // notices later.
  ASSERT_EQ(config_.SetString(root_, "app:since", "not a date", nullptr, -1, -1), 0);
  // Not a date: the default (none here) takes its place.
  EXPECT_EQ(config_.GetDate(root_, "app:since", since, nullptr, -1, -1), -1);
  // The earlier date must not survive the failed read.
  EXPECT_EQ(since, 0);
}

TEST_F(ConfigDescriptorTest, MatchAndPathLists) {
  // The getter receives the address of this pointer and can put another list, or null, in its
  // place. The calls below pass the same variable on purpose, so each starts from the result of
  // the one before.
  CMatchList* match = new CMatchList(1, true);
  EXPECT_EQ(config_.GetMatchList(root_, "app:names", &match, nullptr, -1, -1), 0);
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(match->caseSensitive, 0);
  // The item is "Three,3". The text matches in another case and with more behind it.
  EXPECT_GE(match->Match("three,3 and more"), 0);
  EXPECT_EQ(config_.GetMatchList(root_, "app:defaultnames", &match, nullptr, -1, -1), -1);
  EXPECT_NE(match, nullptr);
  // A null text removes the key, so the next read falls back to the default, which this setting
  // does not have.
  config_.SetString(root_, "app:names", nullptr, nullptr, -1, -1);
  EXPECT_EQ(config_.GetMatchList(root_, "app:names", &match, nullptr, -1, -1), -1);
  EXPECT_EQ(match, nullptr);  // an empty list leaves none

  CStrList* paths = nullptr;
  EXPECT_EQ(config_.GetPathList(root_, "app:defaultnames", &paths, nullptr, -1, -1), -1);
  EXPECT_EQ(Items(paths), "x|y");
  delete paths;
}

TEST_F(ConfigDescriptorTest, SettersRemoveAKeyThatEqualsTheDefault) {
  // Looks at the raw entry, past the descriptor and its defaults. "(absent)" is a key that is
  // gone, an empty text a key stored with nothing behind it.
  auto stored = [&](const char* section, const char* key) {
    CIniSection* s = config_.FindSection(section);
    const CIniEntry* e = s != nullptr ? s->FindEntry(key) : nullptr;
    return e != nullptr && e->Value() != nullptr ? std::string(e->Value()) : std::string("(absent)");
  };
  // A setter stores nothing that would be read anyway: if the text equals what applies without the
  // key, the key is removed and the answer is -2. The value compared with is the one in the
  // Default section if there is one, otherwise the descriptor's. That is why port 25 is removed
  // and 10000 is stored. The cases share one configuration and run in this order.
  struct Case {
    const char* ref;
    const char* text;
    int result;
    const char* section;
    const char* key;
    const char* stored;
  } cases[] = {
      {"app:title", "Hello", -2, "Application", "Title", "(absent)"},  // the descriptor's default
      {"app:title", "", 0, "Application", "Title", ""},                // a text overrides it with nothing
      {"app:title", "a\tb \"q\"", 0, "Application", "Title", "\"a\\tb \\\"q\\\"\""},
      {"app:port", "25", -2, "Application", "Port", "(absent)"},  // the Default section's value
      {"app:port", "10000", 0, "Application", "Port", "10000"},
      {"app:port", "", -2, "Application", "Port", "(absent)"},  // a number: empty removes
      {"app:mode", "Three", -2, "Application", "Mode", "(absent)"},
      {"nosection:shared", "9", 0, "Default", "SharedKey", "9"},
      {"nosection:shared", "7", -2, "Default", "SharedKey", "(absent)"},
      {"feeds:feed:url", "http://z", 0, "Feeds", "Feed5Url", "http://z"},
      {"app:nothing", "x", -2, "Application", "nothing", "(absent)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + "=" + c.text);
    // The numbered reference needs an index; with 5 its key becomes Feed5Url. The others have no
    // number.
    int index = std::string(c.ref) == "feeds:feed:url" ? 5 : -1;
    EXPECT_EQ(config_.SetString(root_, c.ref, c.text, nullptr, index, -1), c.result);
    EXPECT_EQ(stored(c.section, c.key), c.stored);
  }
  CStrBuf title;
  config_.SetString(root_, "app:title", "a\tb", nullptr, -1, -1);
  EXPECT_EQ(config_.GetString(root_, "app:title", title, nullptr, -1, -1), 0);
  // The getter undoes the quoting and escaping that the setter applied.
  EXPECT_STREQ(title.c_str(), "a\tb");

  // Without a Default section the descriptor's default is the one to match.
  CConfigFile bare;
  ASSERT_EQ(bare.Parse("[Application]\r\nTitle=World\r\n"), 0);
  // "Hello" is the descriptor's default, so the stored "World" is removed and the read below
  // answers -1.
  EXPECT_EQ(bare.SetString(root_, "app:title", "Hello", nullptr, -1, -1), -2);
  CStrBuf out;
  EXPECT_EQ(bare.GetString(root_, "app:title", out, nullptr, -1, -1), -1);

  EXPECT_EQ(config_.SetInt(root_, "app:port", 10000, nullptr, -1, -1), 0);  // no comparison
  EXPECT_EQ(stored("Application", "Port"), "10000");
  // Remove answers -2, the same as a setter that ended up removing the key.
  EXPECT_EQ(config_.Remove(root_, "app:port", nullptr, -1, -1), -2);
  EXPECT_EQ(stored("Application", "Port"), "(absent)");
}

TEST_F(ConfigDescriptorTest, ListsAndPasswordsRoundTrip) {
  CStringList list;
  // Of these five items four come back: the empty one is dropped and the quoted one loses its
  // quotes. The comma and the tab survive.
  for (const char* item : {"plain", "with,comma", "", "\"quoted\"", "tab\there"}) list.AddCopy(item);
  ASSERT_EQ(config_.SetStringList(root_, "app:names", &list, nullptr, -1, -1), 0);
  EXPECT_EQ(Read(ConfigValueKind::kList, "app:names"),
            std::make_pair(0, std::string("plain|with,comma|quoted|tab\there")));

  // Longer than the 64 bytes of one cipher line, so this password is stored as two lines.
  std::string longPassword(100, 'p');
  for (const std::string& password : {std::string("s3cret pass"), longPassword}) {
    ASSERT_EQ(config_.SetPassword(root_, "app:secret", password.c_str(), nullptr), 0);
    CStrBuf raw;
    // The qualified call reaches the base class, which returns the entry as stored and does not
    // decrypt it.
    config_.CIniFile::GetString("Application", "Secret", raw, nullptr);
    EXPECT_EQ(std::string(raw.c_str()).find(password), std::string::npos);
    EXPECT_NE(std::string(raw.c_str()).find(kRsaTextPrefix), std::string::npos);
    EXPECT_EQ(Read(ConfigValueKind::kPassword, "app:secret"), std::make_pair(0, password));
  }
}

// The shipped keys are 3072 bits: a protected password is a 768-digit line
// per 64 bytes, and it reads back after a save and a new load.
TEST_F(ConfigDescriptorTest, PasswordProtectedWithA3072BitPairReadsBackFromTheFile) {
  // The digit counts below hold for this key size alone, so a pair of another size stops the test
  // here.
  ASSERT_EQ(RsaKeyFileBits((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys/" + kType2PublicKeyFile).c_str()),
            3072);
  // 70 = 64 + 6 bytes, hence the second line.
  const std::string password(70, 'q');  // two lines
  ASSERT_EQ(config_.SetPassword(root_, "app:secret", password.c_str(), nullptr), 0);
  CStrBuf raw;
  config_.CIniFile::GetString("Application", "Secret", raw, nullptr);
  const std::string stored = raw.c_str();
  ASSERT_NE(stored.find(kRsaTextPrefix), std::string::npos);
  // 3072 bits are 384 bytes or 768 hex digits a line, so two lines take 1536 digits plus the
  // prefix. Line ends may add more, so this is a lower bound.
  EXPECT_GE(stored.size(), size_t(kRsaTextPrefixLength) + 2 * 768);
  ASSERT_EQ(config_.Save("saved.cfg"), 0);
  // A second object makes sure that the value comes from the file and not from memory.
  CConfigFile reread;
  ASSERT_EQ(reread.LoadFrom("saved.cfg"), 0);
  CStrBuf out;
  EXPECT_EQ(reread.GetPassword(root_, "app:secret", out, nullptr, -1, -1), 0);
  EXPECT_EQ(std::string(out.c_str()), password);
}

TEST_F(ConfigDescriptorTest, PlainPasswordWarnsOnceWithoutTheValue) {
  fs::create_directory("logs");
  {
    CLogFile log("cfg", 1, 0, 0);
    // The log is registered by address, so it has to be taken out before the block ends and
    // destroys it. Leaving the block also closes the file before it is read.
    SetConfigWarningLog(&log);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Read(ConfigValueKind::kPassword, "app:secret").second, "plainpw");
    SetConfigWarningLog(nullptr);
  }
  std::string text = ReadText("cfg.log");
  // The warning names the setting but must not give the password away.
  EXPECT_EQ(text.find("plainpw"), std::string::npos);
  const std::string warning = "Application:Secret is stored in plain text";
  size_t first = text.find(warning);
  EXPECT_NE(first, std::string::npos);
  // Three reads, one warning: a second search starting just behind the first hit finds nothing.
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
}

// Collects the warnings the getters log.
class WarningLog : public CLogTarget {
 public:
  // Type and level are ignored, and the text is copied into the list.
  void Log(int, int, const char* text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// The shipped descriptor with a configuration text; warnings are collected
// while the test runs.
class ConfigWarningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The built descriptor is an encrypted file, which LoadConfigDescriptor decrypts and parses
    // into the document.
    ASSERT_EQ(LoadConfigDescriptor(VIRELOFT_BUILT_DESCRIPTOR, document_), 0);
    root_ = document_.root.get();
    SetConfigWarningLog(&log_);
  }
  // log_ is a member of the fixture, so it must be unregistered before the fixture is destroyed.
  void TearDown() override { SetConfigWarningLog(nullptr); }

  CXmlDocument document_;
  CXmlNode* root_ = nullptr;
  WarningLog log_;
};

TEST_F(ConfigWarningTest, BadValuesAreReplacedByTheDefaultAndWarnedOnce) {
  struct Case {
    const char* line;      // the file's entry
    ConfigValueKind kind;  // kString stands for a time of day here
    const char* reference;
    int index;
    std::string used;     // what the getter gives
    int result;           // 0 the stored value, -1 the default in its place
    const char* warning;  // the warning, or "" for none
  };
  // Result and warning go together. A value that cannot be read gives -1 and "the default"; a
  // number outside its range gives 0 and "the nearest allowed value", since the stored value still
  // decided the result. So Page0DaysOld=abc gives 7 with -1, and Page0Cycle=9000 gives 8760 with
  // 0. Times are in seconds from midnight: 18:30:15 is 64800 + 1800 + 15 = 66615.
  const Case cases[] = {
      // Numbers: no number gives the default, one outside the declared range
      // its nearest limit.
      {"[Pages]\nPage0DaysOld=abc", ConfigValueKind::kInt, "pages:page:daysold", 0, "7", -1,
       "Configuration [Pages] Page0DaysOld=abc: not a whole number; using 7 (the default)"},
      {"[Pages]\nPage0DaysOld=", ConfigValueKind::kInt, "pages:page:daysold", 0, "7", -1,
       "Configuration [Pages] Page0DaysOld=: not a whole number; using 7 (the default)"},
      {"[Pages]\nPage0DaysOld=12x", ConfigValueKind::kInt, "pages:page:daysold", 0, "7", -1,
       "Configuration [Pages] Page0DaysOld=12x: not a whole number; using 7 (the default)"},
      {"[Pages]\nPage0DaysOld=1,000", ConfigValueKind::kInt, "pages:page:daysold", 0, "1000", 0, ""},
      {"[Pages]\nPage0DaysOld=-3", ConfigValueKind::kInt, "pages:page:daysold", 0, "0", 0,
       "Configuration [Pages] Page0DaysOld=-3: below the smallest allowed value 0; using 0 (the nearest "
       "allowed value)"},
      {"[Pages]\nPage0Cycle=9000", ConfigValueKind::kInt, "pages:page:cycle", 0, "8760", 0,
       "Configuration [Pages] Page0Cycle=9000: above the largest allowed value 8760; using 8760 (the nearest "
       "allowed value)"},
      {"[Pages]\nPage0Cycle=-1", ConfigValueKind::kInt, "pages:page:cycle", 0, "0", 0,
       "Configuration [Pages] Page0Cycle=-1: below the smallest allowed value 0; using 0 (the nearest "
       "allowed "
       "value)"},
      {"[Application]\nLogFlushPeriod=soon", ConfigValueKind::kLong, "application:logflushperiod", -1, "0",
       -1, "Configuration [Application] LogFlushPeriod=soon: not a whole number; using 0 (the default)"},
      // Enumerations, log levels among them.
      {"[Pages]\nPage0SortBy=Newset", ConfigValueKind::kEnum, "pages:page:sortby", 0, "1", -1,
       "Configuration [Pages] Page0SortBy=Newset: not one of Arrival, Newest, Oldest, TitleUp, TitleDown, "
       "SourceUp, SourceDown; using Newest (the default)"},
      {"[Pages]\nPage0SortBy=oldest", ConfigValueKind::kEnum, "pages:page:sortby", 0, "2", 0, ""},
      {"[Application]\nLogLevel=Loud", ConfigValueKind::kEnum, "application:loglevel", -1, "4", -1,
       "Configuration [Application] LogLevel=Loud: not one of Off, Critical, General, Verbose, Full, Debug; "
       "using Full (the default)"},
      {"[Application]\nLogLevel=debug", ConfigValueKind::kEnum, "application:loglevel", -1, "5", 0, ""},
      // Booleans.
      {"[Pages]\nPage0Enable=maybe", ConfigValueKind::kBool, "pages:page:enable", 0, "1", -1,
       "Configuration [Pages] Page0Enable=maybe: not Yes/No, On/Off, True/False or a number; using Yes (the "
       "default)"},
      {"[Pages]\nPage0Enable=nope", ConfigValueKind::kBool, "pages:page:enable", 0, "1", -1,
       "Configuration [Pages] Page0Enable=nope: not Yes/No, On/Off, True/False or a number; using Yes (the "
       "default)"},
      {"[Pages]\nPage0Enable=Off", ConfigValueKind::kBool, "pages:page:enable", 0, "0", 0, ""},
      {"[Pages]\nPage0Enable=1", ConfigValueKind::kBool, "pages:page:enable", 0, "1", 0, ""},
      // Times of day; an empty one is no value and takes the default quietly.
      {"[Feeds]\nFeed6Time=25:99", ConfigValueKind::kString, "feeds:feed:time", 6, "0", -1,
       "Configuration [Feeds] Feed6Time=25:99: not a time of day (such as 6:00 or 18:30); using 0:00:00 (the "
       "default)"},
      {"[Feeds]\nFeed6Time=noon", ConfigValueKind::kString, "feeds:feed:time", 6, "0", -1,
       "Configuration [Feeds] Feed6Time=noon: not a time of day (such as 6:00 or 18:30); using 0:00:00 (the "
       "default)"},
      {"[Feeds]\nDefaultTime=24:00", ConfigValueKind::kString, "feeds:defaulttime", -1, "0", -1,
       "Configuration [Feeds] DefaultTime=24:00: not a time of day (such as 6:00 or 18:30); using 0:00:00 "
       "(the "
       "default)"},
      {"[Feeds]\nFeed6Time=", ConfigValueKind::kString, "feeds:feed:time", 6, "0", -1, ""},
      {"[Feeds]\nFeed6Time=18:30:15", ConfigValueKind::kString, "feeds:feed:time", 6, "66615", 0, ""},
      {"[Feeds]\nFeed6Time=6:00 pm", ConfigValueKind::kString, "feeds:feed:time", 6, "64800", 0, ""},
      {"[Feeds]\nFeed6Time=7", ConfigValueKind::kString, "feeds:feed:time", 6, "25200", 0, ""},
      // Flags: a word outside the list drops the whole value for the default.
      {"[Application]\nLogTypes=Error+Bogus", ConfigValueKind::kFlags, "application:logtypes", -1, "16777215",
       -1,
       "Configuration [Application] LogTypes=Error+Bogus: words other than Error, Warning, Message, Config, "
       "Service, All or None; using All (the default)"},
      {"[Application]\nLogTypes=All", ConfigValueKind::kFlags, "application:logtypes", -1, "16777215", 0, ""},
      {"[Application]\nLogTypes=Error+Warning", ConfigValueKind::kFlags, "application:logtypes", -1, "6", 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CConfigFile config;
    ASSERT_EQ(config.Parse(c.line), 0);
    log_.lines.clear();
    SetConfigWarningLog(&log_);  // a fresh log hears every warning again
    std::string value;
    // The value and the result must be the same in each round, although the warning comes with the
    // first one alone.
    for (int round = 0; round < 3; ++round) {
      int out = -99;
      long wide = -99;
      // Starts at -2, which no case expects, so a getter that was not called would be noticed.
      int result = -2;
      switch (c.kind) {
        case ConfigValueKind::kInt:
          result = config.GetInt(root_, c.reference, out, nullptr, c.index, -1);
          break;
        case ConfigValueKind::kLong:
          result = config.GetLong(root_, c.reference, wide, nullptr, c.index, -1);
          // The one case with a long expects 0, so narrowing it loses nothing.
          out = int(wide);
          break;
        case ConfigValueKind::kEnum:
          result = config.GetEnum(root_, c.reference, out, nullptr, c.index, -1);
          break;
        case ConfigValueKind::kBool:
          result = config.GetBool(root_, c.reference, out, nullptr, c.index, -1);
          break;
        case ConfigValueKind::kFlags:
          result = config.GetFlags(root_, c.reference, out, nullptr, c.index, -1);
          break;
        // kString marks the time-of-day cases in this table, so they go to GetTimeOfDay and not to
        // GetString.
        default:
          result = config.GetTimeOfDay(root_, c.reference, out, nullptr, c.index, -1);
          break;
      }
      EXPECT_EQ(result, c.result);
      value = std::to_string(out);
    }
    EXPECT_EQ(value, c.used);
    if (*c.warning == '\0') {
      // The message is built when the check fails, and then there is a first line to show.
      EXPECT_TRUE(log_.lines.empty()) << log_.lines.front();
    } else {
      ASSERT_EQ(log_.lines.size(), 1u);  // once, however often it is read
      EXPECT_EQ(log_.lines[0], c.warning);
    }
  }
}

TEST_F(ConfigWarningTest, DeclaredRangeClampsToTheNearestLimit) {
  CXmlDocument descriptor;
  // A descriptor with a single number, allowed from 1 to 10 and with the default 5, so that limit
  // and default cannot be mistaken for each other.
  ASSERT_EQ(descriptor.Parse(CStrBuf(
                "<configdescriptor><config><section uid=\"s\" name=\"S\"><parameter uid=\"n\" name=\"N\">"
                "<type>int</type><default>5</default><allowed min=\"1\" max=\"10\"/></parameter>"
                "</section></config></configdescriptor>")),
            0);
  // The limits themselves, 1 and 10, are allowed and give no warning. The number of twenty nines
  // is too large for 64 bits and must still count as below the smallest value, not wrap round or
  // be taken for no number. "ten" is no number and therefore gets the default 5 and the result -1.
  struct Case {
    const char* text;
    int used;
    int result;
    const char* warning;  // the end of the warning; null for none
  } cases[] = {
      {"0", 1, 0, "; using 1 (the nearest allowed value)"},
      {"99", 10, 0, "; using 10 (the nearest allowed value)"},
      {"-99999999999999999999", 1, 0, "; using 1 (the nearest allowed value)"},
      {"7", 7, 0, nullptr},
      {"1", 1, 0, nullptr},
      {"10", 10, 0, nullptr},
      {"ten", 5, -1, "; using 5 (the default)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CConfigFile config;
    ASSERT_EQ(config.Parse((std::string("[S]\nN=") + c.text + "\n").c_str()), 0);
    log_.lines.clear();
    int out = 0;
    EXPECT_EQ(config.GetInt(descriptor.root.get(), "s:n", out, nullptr, -1, -1), c.result);
    EXPECT_EQ(out, c.used);
    EXPECT_EQ(log_.lines.size(), c.warning == nullptr ? 0u : 1u);
    if (!log_.lines.empty()) {
      // The warning quotes the text as it stands in the file, next to what is used in its place.
      EXPECT_NE(log_.lines[0].find("[S] N=" + std::string(c.text)), std::string::npos);
      EXPECT_NE(log_.lines[0].find(c.warning), std::string::npos) << log_.lines[0];
    }
  }
}

TEST_F(ConfigWarningTest, ReplacementHoldsWithoutALog) {
  // SetUp registered a log; without one the warning has nowhere to go, but the bad values must be
  // replaced all the same.
  SetConfigWarningLog(nullptr);
  CConfigFile config;
  ASSERT_EQ(config.Parse("[Pages]\nPage0SortBy=Newset\nPage0DaysOld=abc\n"), 0);
  int sort = -1;
  int days = -1;
  EXPECT_EQ(config.GetEnum(root_, "pages:page:sortby", sort, nullptr, 0, -1), -1);
  EXPECT_EQ(config.GetInt(root_, "pages:page:daysold", days, nullptr, 0, -1), -1);
  EXPECT_EQ(sort, 1);
  EXPECT_EQ(days, 7);
}

TEST_F(ConfigWarningTest, CheckConfigValuesNamesEveryBadValueOfAText) {
  CConfigFile config;
  // Six of these eight entries are wrong. Page0Name and LogMaxSize are there to show that good
  // values are not reported.
  ASSERT_EQ(config.Parse("[Pages]\nPage0Name=News\nPage0DaysOld=abc\nPage3SortBy=Newset\nPage0Time=25:99\n"
                         "Page0Typo=1\n[Application]\nLogLevel=Loud\nLogMaxSize=64\n"
                         "[Feeds]\nFeed2Enable=perhaps\n"),
            0);
  // The log heard one of them already; the capture still hears it.
  int sort = 0;
  config.GetEnum(root_, "pages:page:sortby", sort, nullptr, 3, -1);
  // From here until it goes out of scope the capture receives the warnings.
  CConfigWarningCapture capture;
  EXPECT_EQ(CheckConfigValues(config, root_), 6);
  // The unknown key comes first although it stands fifth in the text; the bad values follow in the
  // order of the file.
  std::vector<std::string> expected = {
      "Configuration [Pages] Page0Typo: no such setting; the key is ignored",
      "Configuration [Pages] Page0DaysOld=abc: not a whole number; using 7 (the default)",
      "Configuration [Pages] Page3SortBy=Newset: not one of Arrival, Newest, Oldest, TitleUp, TitleDown, "
      "SourceUp, SourceDown; using Newest (the default)",
      "Configuration [Pages] Page0Time=25:99: not a time of day (such as 6:00 or 18:30); using 0:00:00 (the "
      "default)",
      "Configuration [Application] LogLevel=Loud: not one of Off, Critical, General, Verbose, Full, Debug; "
      "using Full (the default)",
      "Configuration [Feeds] Feed2Enable=perhaps: not Yes/No, On/Off, True/False or a number; using Yes (the "
      "default)"};
  EXPECT_EQ(capture.Lines(), expected);
}

TEST_F(ConfigWarningTest, UnknownKeysAreNamedOnce) {
  CConfigFile config;
  // Four keys are unknown: a misspelt name, a numbered name without its number, a name no section
  // declares, and a key in a section that does not exist. A key in other letter case is known, and
  // so is a name of the Feeds section placed in Default. The comment line is not taken for a key.
  ASSERT_EQ(config.Parse("[Application]\n// a note\nLogLevel=Debug\n"
                         "[Pages]\nPage0Name=News\nPage0MaxStorys=3\nPage12MaxStories=4\nPageMaxStories=5\n"
                         "[Feeds]\nFeed0URL=http://a\nfeed3name=x\n"
                         "[Default]\nServiceVersion=1.0\nFeed0Name=shared\nNoSuchDefault=1\n"
                         "[Nowhere]\nKey=1\n"),
            0);
  EXPECT_EQ(WarnUnknownConfigKeys(config, root_), 4);
  // The count is the same on the second run, while the log below still holds each warning once.
  EXPECT_EQ(WarnUnknownConfigKeys(config, root_), 4);
  std::vector<std::string> expected = {
      "Configuration [Pages] Page0MaxStorys: no such setting; the key is ignored",
      "Configuration [Pages] PageMaxStories: no such setting; the key is ignored",
      "Configuration [Default] NoSuchDefault: no such setting; the key is ignored",
      "Configuration [Nowhere] Key: no such section; the key is ignored"};
  EXPECT_EQ(log_.lines, expected);
}

// The names found by shape in a hash set know the keys the names compared
// one by one know: every name of the descriptor written with numbers, in
// other cases, cut short or run on, in every section and in none, and
// odd keys.
TEST_F(ConfigWarningTest, UnknownKeysByShapeAreThoseByEveryName) {
  std::vector<std::string> names;
  ForEachParameter(root_, [&](const char* sectionUid, const char* uid) {
    // A parameter outside any section, such as a types entry, is looked up with its own uid in the
    // place of the section.
    CConfigParameter p(root_, uid, sectionUid != nullptr ? sectionUid : uid, 0);
    if (const char* name = p.GetAttribute("name"); name != nullptr && *name != '\0') names.emplace_back(name);
  });
  // Guards against a descriptor that yields hardly any names, with which the comparison would
  // prove little.
  ASSERT_GT(names.size(), 50u);
  // These are exactly 20 odd keys. The loops below count on that number: keys 0 to 19 are these,
  // and from 20 on each name adds a group of five. Adding one here means changing the loops too.
  std::vector<std::string> keys = {"Feed12Name", "feed3name",   "FEED0URL",         "Feed3Name4",
                                   "Feed-1Name", "FeedName",    "Feed01Name",       "Feed1Name ",
                                   "Feed%dName", "Feed%ldName", "Feed\x01Name",     "Feed7\x01",
                                   "x",          "12",          "Page12MaxStories", "LocalUrl",
                                   "LocalUrl5",  "LocalUrl5x",  "Page0Feeds9",      "page0FEEDS"};
  for (const std::string& name : names) {
    // Both number forms become 42, so "Row%ldCell%d" would turn into "Row42Cell42". The search
    // ends because the replacement has no percent sign.
    std::string numbered = name;
    for (const char* form : {"%ld", "%d"})
      for (size_t at; (at = numbered.find(form)) != std::string::npos;)
        numbered.replace(at, std::strlen(form), "42");
    std::string upper = numbered;
    // The cast is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // The order matters to the Default section below: the name as declared, numbered, in upper
    // case, run on with "7x", and without its first letter. The last form needs a name that is not
    // empty, which the collection above ensures.
    keys.insert(keys.end(), {name, numbered, upper, numbered + "7x", numbered.substr(1)});
  }
  // Every form in two sections of few names; in the Default section, which
  // knows every name, the names and their numbered forms; the odd keys in
  // a section the descriptor lacks.
  std::string ini;
  for (const char* section : {"Feeds", "Pages"}) {
    ini += std::string("[") + section + "]\n";
    for (const std::string& key : keys) ini += key + "=1\n";
  }
  ini += "[Default]\n";
  // Takes the forms at offsets 1 to 3 of each group. The condition lets the last complete group
  // through: its first index is five below the size.
  for (size_t i = 20; i + 4 < keys.size(); i += 5)
    ini += keys[i + 1] + "=1\n" + keys[i + 2] + "=1\n" + keys[i + 3] + "=1\n";
  ini += "[Nowhere]\n";
  for (size_t i = 0; i < 20; ++i) ini += keys[i] + "=1\n";
  CConfigFile config;
  ASSERT_EQ(config.Parse(ini.c_str()), 0);
  int byShape = 0;
  std::vector<std::string> shapeLines;
  {
    // The first capture ends with this block, so the two runs are recorded apart from each other.
    CConfigWarningCapture capture;
    byShape = WarnUnknownConfigKeys(config, root_);
    shapeLines = capture.Lines();
  }
  CConfigWarningCapture capture;
  // This function compares the names one by one and serves as the reference. Count, texts and
  // order of the warnings must agree.
  EXPECT_EQ(WarnUnknownConfigKeysPlain(config, root_), byShape);
  EXPECT_EQ(capture.Lines(), shapeLines);
  // Both know some keys and not others.
  EXPECT_GT(byShape, int(keys.size()));
  // Feeds and Pages alone hold twice as many entries as there are keys, so staying below that
  // number shows that many keys were recognized.
  EXPECT_LT(byShape, 2 * int(keys.size()));
}

TEST_F(ConfigWarningTest, NothingIsLoggedWithoutALog) {
  SetConfigWarningLog(nullptr);
  CConfigFile config;
  ASSERT_EQ(config.Parse("[Pages]\nPage0DaysOld=abc\nPage0Typo=1\n"), 0);
  int out = -1;
  EXPECT_EQ(config.GetInt(root_, "pages:page:daysold", out, nullptr, 0, -1), -1);
  EXPECT_EQ(out, 7);
  // The count covers unknown keys, so Page0Typo is in it and the bad number is not. It is returned
  // whether a log is registered or not.
  EXPECT_EQ(WarnUnknownConfigKeys(config, root_), 1);
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(ConfigDescriptorTest, NumberedGroups) {
  int index = 0;
  int sub = -1;
  // Index and sub are input and output at once. The answer is the last number in use, not how many
  // there are: three feeds, 0 to 2, give 2.
  config_.CountNumbered(root_, "feeds:feed:url", index, sub, nullptr);
  EXPECT_EQ(index, 2);
  index = 1;
  // With a sub of 0 the second number is counted, within the feed the index names. Feed 1 has the
  // notes 0 and 1, so the answer is 1.
  sub = 0;
  config_.CountNumbered(root_, "feeds:feed:note", index, sub, nullptr);
  EXPECT_EQ(sub, 1);
  int found = 0;
  EXPECT_EQ(config_.FindNumbered(root_, "feeds:feed:url", "http://b", found, nullptr, 0, -1), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(config_.FindNumbered(root_, "feeds:feed:url", "http://q", found, nullptr, 0, -1), -1);
  // A failed search does not keep the earlier hit but sets the position to -1.
  EXPECT_EQ(found, -1);

  // The first list names the settings that carry the feed number, the second those that have a
  // second number below it. Both kinds must move along when feeds are renumbered.
  CStringList group;
  group.AddCopy("feeds:feed:url");
  CStringList nested;
  nested.AddCopy("feeds:feed:note");
  // The Feeds entries, sorted.
  auto feeds = [&] {
    CStrBuf text;
    config_.Write(text);
    std::string all(text.c_str());
    std::vector<std::string> lines;
    // Skips the 7 characters of the section name and then reads to the end of the text, so it
    // counts on Feeds being the last section written.
    size_t pos = all.find("[Feeds]") + 7;
    while (pos < all.size()) {
      // Carriage return and line feed each end a piece; the empty piece between them is skipped
      // below.
      size_t end = all.find_first_of("\r\n", pos);
      if (end == std::string::npos) end = all.size();
      if (end > pos) lines.push_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
    // Sorting makes the comparison independent of the order in which entries are moved.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + ";";
    return out;
  };
  // Removing feed 0 closes the gap: feed 1 becomes 0 and feed 2 becomes 1, each with its notes.
  // The answer is the number of feeds removed.
  ASSERT_EQ(config_.DeleteNumberedEntry(root_, "feeds:feed:url", &group, &nested, nullptr, 0, -1), 1);
  EXPECT_EQ(feeds(), "Feed0Note0=n10;Feed0Note1=n11;Feed0Url=http://b;Feed1Note0=n20;Feed1Url=http://c;");

  // The deletion above changed the entries, so the fixture is loaded again.
  ASSERT_EQ(config_.LoadFrom((kFixtures + "config.cfg").c_str()), 0);
  // The numbers are those before the deletion and need not be sorted. Feed 1 is the one left and
  // becomes feed 0.
  int doomed[] = {2, 0};
  ASSERT_EQ(
      config_.DeleteNumberedEntries(root_, "feeds:feed:url", &group, &nested, 2, doomed, nullptr, 0, -1), 2);
  EXPECT_EQ(feeds(), "Feed0Note0=n10;Feed0Note1=n11;Feed0Url=http://b;");

  // A sub-entry of one index.
  ASSERT_EQ(config_.LoadFrom((kFixtures + "config.cfg").c_str()), 0);
  // Here the setting with two numbers is the group itself, so it is passed in the first list and
  // there is no list below it. Index 1 and sub 0 select one note.
  ASSERT_EQ(config_.DeleteNumberedEntry(root_, "feeds:feed:note", &nested, nullptr, nullptr, 1, 0), 1);
  // Note 1 has moved up to 0, so its old place is empty and answers -1.
  EXPECT_EQ(Read(ConfigValueKind::kString, "feeds:feed:note", nullptr, 1, 0).second, "n11");
  EXPECT_EQ(Read(ConfigValueKind::kString, "feeds:feed:note", nullptr, 1, 1).first, -1);
}

TEST_F(ConfigDescriptorTest, LogConfigurationFromTheDescriptor) {
  struct Case {
    const char* level;
    const char* types;
    int wantLevel;
    const char* message;
  } cases[] = {
      {"Off", "All", 1, nullptr},  // Off still writes critical lines
      {"Debug", "All", 5, "(Level Debug, Types [*], MaxSizeKBytes 1024, History 3"},
      {"Verbose", "Error+Config", 3, "(Level Verbose, Types [Error|Config|, MaxSizeKBytes 1024"},
  };
  fs::create_directory("logs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    CConfigFile config;
    std::string text =
        std::string("[Application]\r\nLogLevel=") + c.level + "\r\nLogTypes=" + c.types + "\r\n";
    ASSERT_EQ(config.Parse(text.c_str()), 0);
    // Starts each case without the log of the one before, whose message could otherwise be found
    // again.
    fs::remove("logs/conf.log");
    {
      // The block closes the log, so its lines are in the file when it is read.
      CLogFile log("conf", 0, 1, 0);
      EXPECT_EQ(log.Configure(&config, root_, "app"), 1);
      EXPECT_EQ(log.level, c.wantLevel);
    }
    std::string written = ReadText("logs/conf.log");
    if (c.message != nullptr) {
      // The message shows "All" as a star; otherwise each type is followed by a bar, so Error and
      // Config read "Error|Config|".
      EXPECT_NE(written.find(std::string("Log configuration ") + c.message), std::string::npos) << written;
    } else {
      EXPECT_EQ(written.find("Log configuration"), std::string::npos);
    }
  }
  // After an unclean start the log goes to Debug, level 5, whatever is configured. The flag
  // belongs to the process, so it is reset right after the one call that needs it.
  SetLogUncleanStart(true);
  CConfigFile empty;
  CLogFile log("resume", 1, 1, 0);
  log.Configure(&empty, root_, "app");
  SetLogUncleanStart(false);
  EXPECT_EQ(log.level, 5);
  // This log is still open, unlike those above, so its text has to be flushed before the file is
  // read.
  log.Flush(1);
  EXPECT_NE(ReadText("resume.log").find("Resume log switched to debug"), std::string::npos);
}

TEST_F(ConfigDescriptorTest, PrefixedLogKeysAndMessagesOnlyWithTheBanner) {
  fs::create_directory("logs");
  CConfigFile config;
  // LogLevel=Debug is here to mislead: the prefix "smtp" must select SmtpLogLevel and leave the
  // general key alone. The types are joined with bars here, where other tests use plus signs.
  ASSERT_EQ(config.Parse("[Application]\r\nSmtpLogLevel=General\r\nSmtpLogTypes=Config|Warning|Error\r\n"
                         "LogLevel=Debug\r\n"),
            0);
  // Stays set for both rounds, so the banner is the one thing that differs between them.
  SetLogUncleanStart(true);
  for (int banner : {0, 1}) {
    SCOPED_TRACE(banner);
    std::string name = "smtp" + std::to_string(banner);
    {
      CLogFile log(name.c_str(), 1, banner, 0);
      EXPECT_EQ(log.ConfigurePrefixed(&config, root_, "app", "smtp"), 1);
      // The unclean start raises the level only where the banner is on.
      EXPECT_EQ(log.level, banner ? kLogDebug : kLogGeneral);
      // The mask has one bit for each type, at the position of the type's number.
      EXPECT_EQ(log.typeMask, (1 << kLogError) | (1 << kLogWarning) | (1 << kLogConfig));
      // The text sets none of these four values, so they are defaults.
      EXPECT_EQ(log.maxSize, 64);
      EXPECT_EQ(log.history, 2);
      EXPECT_EQ(log.flushSize, 4);
      EXPECT_EQ(log.flushPeriod, 30);
      log.Log(kLogError, kLogCritical, "end");
    }
    std::string text = ReadText((name + ".log").c_str());
    const std::string message =
        "Log configuration (Level General, Types [Error|Warning|Config|, MaxSizeKBytes 64, History 2, "
        "FlushSizeKBytes 4, "
        "Flush Period 30)";
    // Level Verbose is above the configured General: the message is filtered.
    EXPECT_EQ(text.find(message), std::string::npos);
    EXPECT_EQ(text.find("Resume log switched to debug") != std::string::npos, banner == 1) << text;
  }
  SetLogUncleanStart(false);

  // With its level high enough, the prefixed log reports its configuration.
  ASSERT_EQ(config.Parse("[Application]\r\nSmtpLogLevel=Verbose\r\n"), 0);
  {
    // The unclean start is switched off by now, so the level stays at the configured Verbose, just
    // high enough for the message.
    CLogFile log("smtpv", 1, 1, 1);
    log.ConfigurePrefixed(&config, root_, "app", "smtp");
  }
  EXPECT_NE(
      ReadText("smtpv.log").find("Config: Log configuration (Level Verbose, Types [*], MaxSizeKBytes 64"),
      std::string::npos);
}

TEST_F(ConfigDescriptorTest, ParameterLookupsAndDump) {
  EXPECT_STREQ(GetParameterChildText(root_, "app:mode", "allowed"), "One, Two, Three");
  EXPECT_STREQ(GetParameterChildText(root_, "app:loglevel", "default"), "Full");  // from the types list
  // A child element that is missing gives null, and so does a missing descriptor on the next line.
  EXPECT_EQ(GetParameterChildText(root_, "app:mode", "hint"), nullptr);
  EXPECT_EQ(GetParameterChildText(nullptr, "app:mode", "type"), nullptr);

  CConfigParameter parameter(root_, "app:loglevel", nullptr, 0);
  EXPECT_STREQ(parameter.IniSection(), "Application");
  CStrBuf dump;
  parameter.Dump(dump);
  std::string text(dump.c_str());
  // The dump must begin with the section's own node, and the entry from the types list follows it.
  EXPECT_EQ(text.rfind("<SECTION>\n<parameter uid=\"loglevel\"", 0), 0u) << text;
  EXPECT_NE(text.find("\n</SECTION>\n<TYPES>\n<parameter uid=\"loglevel\" name=\"LogLevel\">"),
            std::string::npos);
  // No page node was set on this parameter, so the dump has no part for one.
  EXPECT_EQ(text.find("<PAGE>"), std::string::npos);
  // The ending is 10 characters long, both line feeds included.
  EXPECT_EQ(text.substr(text.size() - 10), "\n</TYPES>\n");

  CConfigParameter unknown(root_, "nosection:shared", nullptr, 0);
  // A section the descriptor lacks falls back to the name "default", while the parameter is still
  // found in the types list.
  EXPECT_STREQ(unknown.IniSection(), "default");
  EXPECT_EQ(unknown.parameterNode, nullptr);
  EXPECT_NE(unknown.typesNode, nullptr);
}

// A getter asked for a setting the descriptor does not declare, or through
// a kind its declared type does not read, notes the read; declared reads
// note nothing, nor do reads without a descriptor.
TEST_F(ConfigDescriptorTest, ReadsOfUndeclaredSettingsAreNoted) {
  // The list belongs to the process and may hold reads of earlier tests.
  ClearUndeclaredConfigReads();
  int number = 0;
  long wide = 0;
  CStrBuf text;
  CStr path;
  int64_t date = 0;
  CStringList* list = nullptr;
  // Declared, each through its own getter, numbered or not; a types entry
  // read for a section the descriptor lacks lives in the Default section.
  config_.GetString(root_, "app:title", text, nullptr, -1, -1);
  config_.GetInt(root_, "app:port", number, nullptr, -1, -1);
  config_.GetLong(root_, "app:big", wide, nullptr, -1, -1);
  config_.GetBool(root_, "app:on", number, nullptr, -1, -1);
  config_.GetEnum(root_, "app:mode", number, nullptr, -1, -1);
  config_.GetFlags(root_, "app:bits", number, nullptr, -1, -1);
  config_.GetPassword(root_, "app:secret", text, nullptr, -1, -1);
  config_.GetPath(root_, "app:folder", path, nullptr, -1, -1);
  config_.GetDate(root_, "app:since", date, nullptr, -1, -1);
  // A setting declared as a time is read by GetTimeOfDay without a note, although that getter
  // counts as reading text, as a case below shows.
  config_.GetTimeOfDay(root_, "app:at", number, nullptr, -1, -1);
  config_.GetStringList(root_, "app:names", &list, nullptr, -1, -1);
  delete list;
  list = nullptr;
  // The section may be given apart from the reference; "feed:url" in "feeds" is the same setting
  // as "feeds:feed:url".
  config_.GetString(root_, "feed:url", text, "feeds", 3, -1);
  config_.GetEnum(root_, "loglevel", number, "app", -1, -1);
  config_.GetInt(root_, "nosection:shared", number, nullptr, -1, -1);
  config_.GetString(nullptr, "app:missing", text, nullptr, -1, -1);
  EXPECT_EQ(UndeclaredConfigReads(), std::vector<std::string>());

  // Each note has the full reference with its section, the kind of the read, and the reason: no
  // entry in the descriptor, or a declared type that this getter does not read. The reads are
  // lambdas so that the loop can clear the list first and then repeat them.
  const struct {
    std::function<void()> read;
    const char* noted;
  } cases[] = {
      {[&] { config_.GetString(root_, "app:missing", text, nullptr, -1, -1); },
       "app:missing (read as text): no descriptor entry"},
      {[&] { config_.GetInt(root_, "feed:count", number, "feeds", 2, -1); },
       "feeds:feed:count (read as number): no descriptor entry"},
      // A types entry does not declare a setting of a section that lacks it.
      {[&] { config_.GetInt(root_, "feeds:shared", number, nullptr, -1, -1); },
       "feeds:shared (read as number): no descriptor entry"},
      {[&] { config_.GetBool(root_, "nothing:at:all", number, nullptr, -1, -1); },
       "nothing:at:all (read as bool): no descriptor entry"},
      // A password read as text would hand out the stored cipher text.
      {[&] { config_.GetString(root_, "app:secret", text, nullptr, -1, -1); },
       "app:secret (read as text): declared as password"},
      {[&] { config_.GetInt(root_, "app:title", number, nullptr, -1, -1); },
       "app:title (read as number): declared as text"},
      {[&] { config_.GetBool(root_, "app:port", number, nullptr, -1, -1); },
       "app:port (read as bool): declared as int"},
      {[&] { config_.GetTimeOfDay(root_, "app:port", number, nullptr, -1, -1); },
       "app:port (read as text): declared as int"},
      {[&] { config_.GetEnum(root_, "app:bits", number, nullptr, -1, -1); },
       "app:bits (read as enum): declared as flags"},
      {[&] { config_.GetPassword(root_, "app:title", text, nullptr, -1, -1); },
       "app:title (read as password): declared as text"},
      {[&] {
         // The read runs twice, so the list is freed and set back to null each time.
         config_.GetStringList(root_, "app:port", &list, nullptr, -1, -1);
         delete list;
         list = nullptr;
       },
       "app:port (read as list): declared as int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noted);
    ClearUndeclaredConfigReads();
    c.read();
    c.read();  // noted once
    EXPECT_EQ(UndeclaredConfigReads(), std::vector<std::string>{c.noted});
  }

  // The list is bounded; what does not fit is counted.
  ClearUndeclaredConfigReads();
  // Each name is different, since a repeated one would be noted once and never fill the list.
  for (size_t i = 0; i < kMaxUndeclaredConfigReads + 3; ++i)
    config_.GetInt(root_, ("app:gone" + std::to_string(i)).c_str(), number, nullptr, -1, -1);
  const std::vector<std::string> reads = UndeclaredConfigReads();
  // The extra entry is the closing line that counts the three reads for which there was no room.
  ASSERT_EQ(reads.size(), kMaxUndeclaredConfigReads + 1);
  EXPECT_EQ(reads.back(), "and 3 more");
  ClearUndeclaredConfigReads();
  // Clearing also drops the count of what did not fit, or the closing line would still be there.
  EXPECT_TRUE(UndeclaredConfigReads().empty());
}

// The shipped descriptor, as the build encrypted it, declares the keys of
// every log and describes every setting, and a plain copy of it is refused.
// That the code reads no other setting is held by the test that configures
// the whole service (DeclaredSettings).
class ShippedDescriptorTest : public testing::InTempFolder {};

TEST_F(ShippedDescriptorTest, DeclaresTheLogKeysAndDescribesEverySetting) {
  CXmlDocument plain;
  // A file without the encrypted header answers -2, even if its XML is well formed.
  EXPECT_EQ(
      LoadConfigDescriptor((std::string(VIRELOFT_SOURCE_DIR) + "/cfgml/vireloft.cfgml.xml").c_str(), plain),
      -2);
  CXmlDocument document;
  ASSERT_EQ(LoadConfigDescriptor(VIRELOFT_BUILT_DESCRIPTOR, document), 0);
  CXmlNode* root = document.root.get();
  // Left empty on purpose: each read then has to come from the descriptor, and a declared setting
  // answers -1. An undeclared one would answer -2.
  CConfigFile config;
  auto check = [&](const char* ref, const char* section, ConfigValueKind kind) {
    SCOPED_TRACE(std::string(section ? section : "") + ":" + ref);
    int i = 0;
    long l = 0;
    CStrBuf s;
    CStr p;
    // Starts at the answer for an undeclared setting, so a kind without a branch below would fail
    // the check.
    int result = -2;
    switch (kind) {
      case ConfigValueKind::kString:
        result = config.GetString(root, ref, s, section, -1, -1);
        break;
      case ConfigValueKind::kPath:
        result = config.GetPath(root, ref, p, section, -1, -1);
        break;
      case ConfigValueKind::kInt:
        result = config.GetInt(root, ref, i, section, -1, -1);
        break;
      case ConfigValueKind::kLong:
        result = config.GetLong(root, ref, l, section, -1, -1);
        break;
      case ConfigValueKind::kBool:
        result = config.GetBool(root, ref, i, section, -1, -1);
        break;
      case ConfigValueKind::kEnum:
        result = config.GetEnum(root, ref, i, section, -1, -1);
        break;
      case ConfigValueKind::kFlags:
        result = config.GetFlags(root, ref, i, section, -1, -1);
        break;
      case ConfigValueKind::kPassword:
        result = config.GetPassword(root, ref, s, section, -1, -1);
        break;
      case ConfigValueKind::kList: {
        CStringList* list = nullptr;
        result = config.GetStringList(root, ref, &list, section, -1, -1);
        delete list;
        break;
      }
    }
    EXPECT_EQ(result, -1);  // declared, with its default
    CConfigParameter parameter(root, ref, section, 0);
    EXPECT_NE(parameter.GetValue("description"), nullptr);
  };
  // Each section that configures a log must declare the complete set of log keys.
  for (const char* section : kLogSections)
    for (const ConfigKeyRead& key : kLogKeys) check(key.key, section, key.kind);
  // Every setting it declares reads its default through the getter of its
  // type and has its help text.
  const std::pair<const char*, ConfigValueKind> kinds[] = {
      {"text", ConfigValueKind::kString}, {"time", ConfigValueKind::kString},
      {"date", ConfigValueKind::kString}, {"path", ConfigValueKind::kPath},
      {"int", ConfigValueKind::kInt},     {"long", ConfigValueKind::kLong},
      {"bool", ConfigValueKind::kBool},   {"enum", ConfigValueKind::kEnum},
      {"flags", ConfigValueKind::kFlags}, {"password", ConfigValueKind::kPassword},
      {"list", ConfigValueKind::kList}};
  int declared = 0;
  ForEachParameter(root, [&](const char* sectionUid, const char* uid) {
    // Entries of the types list are not settings by themselves; they are reached through the
    // sections that use them.
    if (sectionUid == nullptr) return;
    // The type may come from the types list as well. "time" and "date" are read as text here,
    // because the check has no branch for them.
    const std::string type = CConfigParameter(root, uid, sectionUid, 0).Type();
    const auto kind =
        std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return type == k.first; });
    // Inside a lambda an ASSERT leaves just that lambda, so the walk goes on with the next
    // parameter.
    ASSERT_NE(kind, std::end(kinds)) << sectionUid << ":" << uid << " " << type;
    check(uid, sectionUid, kind->second);
    ++declared;
  });
  // A lower bound, so a walk that finds nothing cannot pass for success.
  EXPECT_GT(declared, 200);

  // The defaults are the ones the code starts from.
  CLogFile log("shipped", 1, 0, 0);
  // Kept before Configure overwrites them, to compare the built-in values with the descriptor's
  // defaults.
  int level = log.level, mask = log.typeMask, maxSize = log.maxSize, history = log.history;
  log.Configure(&config, root, "application");
  EXPECT_EQ(log.level, level);
  EXPECT_EQ(log.maxSize, maxSize);
  EXPECT_EQ(log.history, history);
  // Compares bits 1 to 5 alone; "All" sets more bits than that, and the built-in mask need not.
  EXPECT_EQ(log.typeMask & 0x3e, mask & 0x3e);
  CStr folder;
  config.GetPath(root, kKeyFolderSetting, folder, nullptr, -1, -1);
  EXPECT_STREQ(folder.c_str(), kDefaultCipherKeyFolder);

  // The setting points the cipher at another key folder.
  CConfigFile keys;
  ASSERT_EQ(keys.Parse("[Application]\r\nKeyFolder=/srv/vireloft/keys\r\n"), 0);
  ConfigureCipherKeyFolder(&keys, root);
  EXPECT_EQ(CipherKeyFolder(), "/srv/vireloft/keys");
  // The empty configuration leads back to the default folder, so the earlier setting does not
  // stick.
  ConfigureCipherKeyFolder(&config, root);
  EXPECT_EQ(CipherKeyFolder(), kDefaultCipherKeyFolder);
  SetCipherKeyFolder(nullptr);
}

// Every whole-number setting of the shipped descriptor states its range,
// so that the help shows it and a value outside it is warned about, and its
// default lies within it.
TEST_F(ShippedDescriptorTest, EveryNumberHasARangeThatHoldsItsDefault) {
  CXmlDocument document;
  ASSERT_EQ(LoadConfigDescriptor(VIRELOFT_BUILT_DESCRIPTOR, document), 0);
  CXmlNode* root = document.root.get();
  int numbers = 0;
  auto check = [&](const char* uid, const char* sectionUid) {
    CConfigParameter p(root, uid, sectionUid, 0);
    const std::string type = p.Type();
    // Other types have no range and are not counted.
    if (type != "int" && type != "long") return;
    ++numbers;
    SCOPED_TRACE(std::string(sectionUid != nullptr ? sectionUid : "types") + ":" + uid);
    const char* min = p.GetChildAttribute("allowed", "min");
    const char* max = p.GetChildAttribute("allowed", "max");
    // Both limits must be present and not empty before they are converted, since atoll cannot take
    // null and reads an empty text as 0.
    ASSERT_TRUE(min != nullptr && *min != '\0' && max != nullptr && *max != '\0');
    EXPECT_LE(std::atoll(min), std::atoll(max));
    const char* value = p.GetValue("default");
    // A number without a default is allowed; there is then nothing to hold against the range.
    if (value != nullptr && *value != '\0') {
      EXPECT_GE(std::atoll(value), std::atoll(min));
      EXPECT_LE(std::atoll(value), std::atoll(max));
    }
  };
  CXmlNode* config = root->FindChild("config", nullptr, true);
  ASSERT_NE(config, nullptr);
  // Goes through the direct children alone: the sections of the configuration and the parameters
  // of each.
  for (CXmlNode* section = config->firstChild; section != nullptr; section = section->next) {
    if (std::strcmp(section->Name(), "section") != 0) continue;
    for (CXmlNode* parameter = section->firstChild; parameter != nullptr; parameter = parameter->next) {
      if (std::strcmp(parameter->Name(), "parameter") == 0 && parameter->GetAttribute("uid") != nullptr)
        check(parameter->GetAttribute("uid"), section->GetAttribute("uid"));
    }
  }
  // Makes sure that the loops met numbers at all.
  EXPECT_GT(numbers, 40);

  // A value outside the range is warned about with what is used instead.
  const struct {
    const char* file;
    const char* reference;
    int index;
    int used;
    const char* warned;
  } cases[] = {
      {"[Pages]\r\nPage0MaxStories=-5\r\n", "pages:page:maxstories", 0, 1,
       "Configuration [Pages] Page0MaxStories=-5: below the smallest allowed value 1; using 1"},
      {"[Feeds]\r\nMaxConnections=500\r\n", "feeds:maxconnections", -1, 64,
       "Configuration [Feeds] MaxConnections=500: above the largest allowed value 64; using 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CConfigFile file;
    ASSERT_EQ(file.Parse(c.file), 0);
    CConfigWarningCapture capture;
    int out = 0;
    // The result is 0 and not -1, because the stored number was used after being moved to the
    // limit.
    EXPECT_EQ(file.GetInt(root, c.reference, out, nullptr, c.index, -1), 0);
    EXPECT_EQ(out, c.used);
    // The capture lives for one case, so it must hold that case's warning and no other.
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].rfind(c.warned, 0), 0u) << capture.Lines()[0];
  }
}

// The index answers, for every reference, the nodes the document walk finds:
// the first section of a uid in document order, the first parameter of a uid
// anywhere below it (a nested section's too, each node before its children),
// and the types entry; unknown uids find nothing.
TEST(ConfigDescriptorIndexTest, ResolvesTheNodesTheWalkFinds) {
  // Uids are repeated on purpose, each time with a different name, so the name tells which node
  // was found. There are two sections "app", an "inner" within "app" and another beside it,
  // parameters inside a group, a parameter without a uid and a section without one.
  const char* kDescriptor =
      "<cfgml><pages><config>"
      "<section uid='app' name='Application'>"
      "<group><parameter uid='deep' name='Deep1'/></group>"
      "<parameter uid='deep' name='Deep2'/>"
      "<section uid='inner' name='Inner1'><parameter uid='nested' name='Nested1'/></section>"
      "<parameter uid='nested' name='Nested2'/>"
      "<parameter name='NoUid'/>"
      "</section>"
      "<section uid='app' name='Second'><parameter uid='only' name='Only'/></section>"
      "<section uid='inner' name='Inner2'><parameter uid='late' name='Late'/></section>"
      "<section name='Unnamed'><parameter uid='x' name='X'/></section>"
      "</config></pages>"
      "<types><parameter uid='deep' name='TypeDeep'/><group><parameter uid='t' name='T1'/></group>"
      "<parameter uid='t' name='T2'/></types></cfgml>";
  CXmlDocument document;
  ASSERT_EQ(document.Parse(CStrBuf(kDescriptor)), 0);
  CXmlNode* root = document.root.get();

  struct Ref {
    const char* reference;
    const char* section;
  };
  // Besides plain references these are uids that do not exist, a reference without a section, a
  // section given apart, one given both ways, an empty section, and references with nothing before
  // or after the colon.
  const Ref refs[] = {{"app:deep", nullptr},
                      {"app:nested", nullptr},
                      {"inner:nested", nullptr},
                      {"inner:late", nullptr},
                      {"app:only", nullptr},
                      {"app:t", nullptr},
                      {"none:t", nullptr},
                      {"t", nullptr},
                      {"app", nullptr},
                      {"deep", "app"},
                      {"a:b", "inner"},
                      {"nested", "inner"},
                      {"x", ""},
                      {"app:", nullptr},
                      {":deep", nullptr}};
  auto names = [&](const Ref& ref) {
    CConfigParameter p(root, ref.reference, ref.section, 0);
    auto name = [](CXmlNode* node) {
      const char* n = node != nullptr ? node->GetAttribute("name") : nullptr;
      return std::string(n != nullptr ? n : "-");
    };
    // The three parts are the ini section, the parameter in the section and the entry in the types
    // list, with "-" for a node that was not found.
    return std::string(p.IniSection()) + "|" + name(p.parameterNode) + "|" + name(p.typesNode);
  };
  std::vector<std::string> walked;
  // Resolved while no index exists, so these are the answers of the document walk.
  for (const Ref& ref : refs) walked.push_back(names(ref));
  // Deep1 stands in a group but comes before Deep2 in the document, so it wins.
  EXPECT_EQ(walked[0], "Application|Deep1|TypeDeep");
  // The parameter of the nested section comes before the one directly in "app".
  EXPECT_EQ(walked[1], "Application|Nested1|-");
  // The first "inner" is the nested one, and it has no "late". The search does not go on to the
  // second "inner", which has.
  EXPECT_EQ(walked[3], "Inner1|-|-");
  EXPECT_EQ(walked[5], "Application|-|T1");
  {
    // Nothing else mentions the index: CConfigParameter uses it for this root as long as it
    // exists, so the same lambda now takes the other path.
    CConfigDescriptorIndex index(root);
    for (size_t i = 0; i < std::size(refs); ++i) {
      SCOPED_TRACE(std::string(refs[i].reference) + " in " + (refs[i].section ? refs[i].section : "(none)"));
      EXPECT_EQ(names(refs[i]), walked[i]);
    }
  }
  // Without its index the document is walked again.
  EXPECT_EQ(names(refs[0]), walked[0]);

  // The shipped descriptor: every parameter of every section, by both forms
  // of reference.
  CXmlDocument shipped;
  ASSERT_EQ(LoadConfigDescriptor(VIRELOFT_BUILT_DESCRIPTOR, shipped), 0);
  CXmlNode* shippedRoot = shipped.root.get();
  std::vector<std::pair<std::string, std::string>> pairs;
  ForEachParameter(shippedRoot, [&](const char* sectionUid, const char* uid) {
    pairs.emplace_back(sectionUid != nullptr ? sectionUid : "", uid);
  });
  ASSERT_GT(pairs.size(), 200u);
  // With split true the section is part of the reference, as in "app:title"; with false it is
  // passed as an argument of its own.
  auto resolve = [&](const std::string& sectionUid, const std::string& uid, bool split) {
    const std::string joined = sectionUid + ":" + uid;
    CConfigParameter p(shippedRoot, split ? joined.c_str() : uid.c_str(),
                       split ? nullptr : sectionUid.c_str(), 0);
    // Returns the nodes themselves and not their names, so an equal name on another node would not
    // pass.
    return std::make_tuple(std::string(p.IniSection()), p.parameterNode, p.typesNode);
  };
  std::vector<std::tuple<std::string, CXmlNode*, CXmlNode*>> expected;
  for (const auto& [s, u] : pairs) {
    // Two answers for each pair, at 2 * i and 2 * i + 1. The loop below must ask in the same
    // order.
    expected.push_back(resolve(s, u, false));
    expected.push_back(resolve(s, u, true));
  }
  // Made after the expected answers were collected, since those have to come from the walk.
  CConfigDescriptorIndex index(shippedRoot);
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(pairs[i].first + ":" + pairs[i].second);
    EXPECT_EQ(resolve(pairs[i].first, pairs[i].second, false), expected[2 * i]);
    EXPECT_EQ(resolve(pairs[i].first, pairs[i].second, true), expected[2 * i + 1]);
  }
}

// The index keeps what the getters read of each reference (name, numbers,
// default, type); every answer is the one the document itself gives, and a
// page the help generator sets, or nodes changed after the lookup, are read
// from the nodes again.
TEST(ConfigDescriptorIndexTest, KeysDefaultsAndTypesAreThoseOfTheDocument) {
  // The four parameters differ in where their facts come from: "row" has its own name and default,
  // "cell" takes default and type from the types list and has two numbers, "typed" takes its name
  // and default from there but has its own type, and "plain" has no number.
  const char* kDescriptor =
      "<cfgml><pages><config>"
      "<section uid='s' name='Sec'>"
      "<parameter uid='row' name='Row%dName' numbered='true'><default>d1</default></parameter>"
      "<parameter uid='cell' name='Row%ldCell%d' numbered='true' subnumbered='true'/>"
      "<parameter uid='typed'><type>text</type></parameter>"
      "<parameter uid='plain' name='Plain' "
      "numbered='false'><type>bool</type><default>Yes</default></parameter>"
      "</section></config></pages>"
      "<types><parameter uid='typed' name='Typed%d' numbered='true'><default>td</default></parameter>"
      "<parameter uid='cell'><default>c</default><type>int</type></parameter></types></cfgml>";
  CXmlDocument small;
  ASSERT_EQ(small.Parse(CStrBuf(kDescriptor)), 0);
  CXmlDocument shipped;
  ASSERT_EQ(LoadConfigDescriptor(VIRELOFT_BUILT_DESCRIPTOR, shipped), 0);
  for (CXmlNode* root : {small.root.get(), shipped.root.get()}) {
    std::vector<std::string> references;
    ForEachParameter(root, [&](const char* sectionUid, const char* uid) {
      if (sectionUid != nullptr) references.push_back(std::string(sectionUid) + ":" + uid);
    });
    // Two references that do not resolve fully, so the index is compared on misses as well.
    references.push_back("nosuchsection:typed");
    references.push_back("s:nosuchparameter");
    // The parts are the name, the key without a number, with 3, and with 4 and 2, then the
    // default, the type and the ini section.
    auto facts = [&](const std::string& reference) {
      CConfigParameter p(root, reference.c_str(), nullptr, 0);
      const char* name = p.GetAttribute("name");
      return std::string(name != nullptr ? name : "-") + "|" + p.FormatKey(-1, -1) + "|" +
             p.FormatKey(3, -1) + "|" + p.FormatKey(4, 2) + "|" + p.DefaultText() + "|" + p.Type() + "|" +
             p.IniSection();
    };
    // Collected before the index is made, as the reference for both passes.
    std::vector<std::string> walked;
    for (const std::string& reference : references) walked.push_back(facts(reference));
    CConfigDescriptorIndex index(root);
    for (int pass = 0; pass < 2; ++pass) {  // made, then kept
      for (size_t i = 0; i < references.size(); ++i)
        EXPECT_EQ(facts(references[i]), walked[i]) << references[i];
    }
    // The literal texts below belong to the small descriptor; the shipped one is only compared
    // with itself.
    if (root != small.root.get()) continue;
    // A missing number is written as 0, so the key without one is Row0Name. The empty part is the
    // type, which "row" does not declare.
    EXPECT_EQ(walked[0], "Row%dName|Row0Name|Row3Name|Row4Name|d1||Sec");
    // The second number is used where the name has a place for it: 3 alone gives Row3Cell0, 4 and
    // 2 give Row4Cell2.
    EXPECT_EQ(walked[1], "Row%ldCell%d|Row0Cell0|Row3Cell0|Row4Cell2|c|int|Sec");
    EXPECT_EQ(walked[2], "Typed%d|Typed0|Typed3|Typed4|td|text|Sec");
    // Without a number in the name the indexes make no difference.
    EXPECT_EQ(walked[3], "Plain|Plain|Plain|Plain|Yes|bool|Sec");

    // The help generator's page comes first; changed nodes are read anew.
    CXmlDocument page;
    ASSERT_EQ(
        page.Parse(CStrBuf("<parameter name='Paged%d' numbered='true'><default>p</default></parameter>")), 0);
    // The index already knows "s:row" at this point. Setting the page node after the lookup must
    // still win over what it has kept.
    CConfigParameter paged(root, "s:row", nullptr, 1);
    paged.pageNode = page.root.get();
    EXPECT_STREQ(paged.GetAttribute("name"), "Paged%d");
    EXPECT_EQ(paged.FormatKey(5, -1), "Paged5");
    EXPECT_STREQ(paged.DefaultText(), "p");
    CConfigParameter moved(root, "s:row", nullptr, 0);
    // With the node taken away there is nothing left to read, since the types list has no "row".
    // The kept name Row%dName and default d1 must not come back.
    moved.parameterNode = nullptr;
    EXPECT_EQ(moved.GetAttribute("name"), nullptr);
    EXPECT_EQ(moved.FormatKey(5, -1), "");
    EXPECT_STREQ(moved.DefaultText(), "");
  }
}

}  // namespace
}  // namespace vireloft
