/*
 * Checks the base class CServiceComponent through a small subclass that records the calls it gets.
 * ConfigureWithMainSwitch looks up the main switch of the component's section in the configuration
 * and the descriptor, sets the active flag, and then calls either Configure or OnDisabled. The
 * remaining tests cover the texts of the result codes, the defaults of a new component, its log,
 * and the folders and memory count of the file commands.
 */
#include "shared/core/component/service_object.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "tests/core/service_testutil.h"

namespace vireloft {
namespace {

// Records what the framework asks of it.
class RecordingComponent : public CServiceComponent {
 public:
  // The list of calls is borrowed, so it must outlive the component; the tests declare it first.
  RecordingComponent(const char* name, const char* section, std::vector<std::string>* calls, int result = 1)
      : CServiceComponent(name, section), calls_(calls), result_(result) {}
  int Configure(CConfigFile*, CXmlNode*, const char* sectionUid) override {
    // A null section uid is recorded as "none", which is what the cases below expect from
    // ConfigureWithMainSwitch.
    calls_->push_back(std::string("Configure:") + (sectionUid ? sectionUid : "none"));
    return result_;
  }
  void OnDisabled() override { calls_->push_back("OnDisabled"); }
  long MemoryUsage(CStrBuf&) override { return BaseMemoryUsage(); }

 private:
  std::vector<std::string>* calls_;
  int result_;
};

// The section "other" declares no main switch, for the case where the setting is unknown.
const char kDescriptor[] =
    "<configdescriptor><config>"
    "<section uid=\"feeds\" name=\"Feeds\">"
    "<parameter uid=\"mainswitch\" name=\"MainSwitch\"><type>bool</type><default>yes</default></parameter>"
    "</section>"
    "<section uid=\"pages\" name=\"Pages\">"
    "<parameter uid=\"mainswitch\" name=\"MainSwitch\"><type>bool</type><default>no</default></parameter>"
    "</section>"
    "<section uid=\"other\" name=\"Other\"></section>"
    "</config><types></types></configdescriptor>";

class ComponentModelTest : public testing::InTempFolder {
 protected:
  void SetUp() override {
    InTempFolder::SetUp();
    // The size of the array includes the closing zero byte, which is not part of the XML.
    ASSERT_EQ(descriptor_.Parse(int(sizeof(kDescriptor) - 1), kDescriptor), 0);
  }
  CXmlDocument descriptor_;
};

TEST(ComponentModelResultTest, EveryCodeHasItsText) {
  // The codes 9, 17 and 25 share their text with numbers outside the range on both sides, such as
  // -1 and 99.
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {1, "Manager not initialized"},
      {2, "Does not exist"},
      {3, "Create failed"},
      {4, "Remove failed"},
      {5, "Missing service main"},
      {6, "Out of memory"},
      {7, "Bad parameter"},
      {8, "Communications error"},
      {9, "Unknown"},
      {10, "File not found"},
      {11, "Method not found"},
      {12, "Could not listen"},
      {13, "Thread error"},
      {14, "Fork error"},
      {15, "Not modified"},
      {16, "Not authorized"},
      {17, "Unknown"},
      {18, "Autostart"},
      {19, "Retry"},
      {20, "Internal"},
      {21, "Disabled"},
      {22, "Dependency missing"},
      {23, "Timeout"},
      {24, "Incorrect service state"},
      {25, "Unknown"},
      {-1, "Unknown"},
      {99, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_STREQ(ServiceResultText(c.code), c.text) << c.code;
}

TEST_F(ComponentModelTest, MainSwitchDecidesBetweenConfigureAndOnDisabled) {
  struct Case {
    const char* section;
    const char* file;  // configuration text
    int result;        // Configure's answer
    int expectResult;
    int expectActive;
    const char* expectCall;
  } cases[] = {
      {"feeds", "", 1, 1, 1, "Configure:none"},                               // descriptor default on
      {"pages", "", 1, 1, 0, "OnDisabled"},                                   // descriptor default off
      {"pages", "[Pages]\r\nMainSwitch=yes\r\n", 1, 1, 1, "Configure:none"},  // file switches on
      {"feeds", "[Feeds]\r\nMainSwitch=no\r\n", 1, 1, 0, "OnDisabled"},       // file switches off
      {"other", "", 1, 1, 1, "Configure:none"},                               // unknown parameter: on
      {"feeds", "", 0, 0, 1, "Configure:none"},                               // Configure's answer passes
      {"pages", "", 0, 1, 0, "OnDisabled"},                                   // off answers 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.file);
    CConfigFile config;
    // With an empty text the configuration stays unparsed, so the switch comes from the
    // descriptor.
    if (*c.file) {
      ASSERT_EQ(config.Parse(c.file), 0);
    }
    std::vector<std::string> calls;
    RecordingComponent component("Name", c.section, &calls, c.result);
    // Starts from the opposite of what is expected, so the check below fails unless the call sets
    // the flag: for an expected 1 it starts at 0.
    component.active = 1 - c.expectActive;
    // Configure's own answer is passed on, a 0 included, and the component stays active then. A
    // component that is switched off answers 1 without Configure being asked.
    EXPECT_EQ(component.ConfigureWithMainSwitch(&config, descriptor_.root.get()), c.expectResult);
    EXPECT_EQ(component.active, c.expectActive);
    // Exactly one of the two methods may be called, and once.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.expectCall);
  }
}

TEST_F(ComponentModelTest, DefaultsAndTheLogNamedAfterTheDisplayName) {
  std::filesystem::create_directory("logs");
  std::vector<std::string> calls;
  RecordingComponent component("Feeds Module", "feeds", &calls);
  EXPECT_STREQ(component.DisplayName(), "Feeds Module");
  EXPECT_STREQ(component.Section(), "feeds");
  EXPECT_EQ(component.active, 1);
  EXPECT_EQ(component.log, nullptr);
  EXPECT_EQ(component.statistics, nullptr);
  EXPECT_EQ(component.owner, nullptr);
  // The base class answers for a component that overrides none of these methods.
  EXPECT_EQ(component.HandleCommand("ANY", 1, nullptr, nullptr), kServiceMethodNotFound);
  EXPECT_EQ(component.GetStoreCount(), 0);
  EXPECT_EQ(component.GetStore(0), nullptr);
  EXPECT_EQ(component.OnIdle(5), 0);
  CLogFile* first = component.OpenLog();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->Name(), "Feeds Module");
  CLogFile* second = component.OpenLog();
  // The component owns its log and keeps the one from the latest OpenLog. The first pointer may no
  // longer be valid by now, so it is not used again.
  EXPECT_EQ(component.log.get(), second);
}

TEST_F(ComponentModelTest, FileCommandFoldersUseForwardSlashesAndCountInMemory) {
  std::vector<std::string> calls;
  RecordingComponent component("Web", "webadmin", &calls);
  CStrBuf detail;
  EXPECT_EQ(component.MemoryUsage(detail), 0);
  // A null argument leaves the field without a value, while an empty text is a value of length 0.
  component.SetFileCommandFolders("C:\\web\\root", "custom\\web", nullptr, "*.htm", "");
  EXPECT_EQ(*component.fileRoot, "C:/web/root");
  EXPECT_EQ(*component.customFolder, "custom/web");
  EXPECT_FALSE(component.folderPattern.has_value());
  EXPECT_EQ(*component.includePatterns, "*.htm");
  EXPECT_EQ(*component.excludePatterns, "");
  // The count is 11 + 10 + 5 = 26 characters: the missing pattern and the empty one add nothing.
  long strings = long(std::string("C:/web/root").size() + std::string("custom/web").size() + 5);
  EXPECT_EQ(component.MemoryUsage(detail), strings);
  component.disabledList = std::make_unique<CStrList>();
  component.disabledList->AddCopy("/srv/a.htm");
  // The list costs more than its 10 characters, since its own storage is counted as well.
  EXPECT_GT(component.MemoryUsage(detail), strings + long(std::string("/srv/a.htm").size()));
  component.SetFileCommandFolders(nullptr, nullptr, nullptr, nullptr, nullptr);
  // Passing null again clears a field that had a value.
  EXPECT_FALSE(component.fileRoot.has_value());
}

}  // namespace
}  // namespace vireloft
