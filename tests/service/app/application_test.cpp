/*
 * Follows an application and its components through set-up, start, resume, stop and deletion,
 * using fakes that append each call to one shared list, so that a single comparison checks both
 * the calls and their order. Around that it covers what the application decides for its
 * components: which log a name leads to, who answers an action or a product variable, and which
 * standard modules and servers exist. The later tests read configuration files from a temporary
 * folder, down to a check that counts the files that fail. The log folder and the descriptor have
 * to be in place before components are set up.
 */
#include "shared/service/app/application.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/log/log_file.h"
#include "shared/service/control/service_server.h"
#include "shared/service/reports/reports_module.h"
#include "tests/core/service_testutil.h"
#include "tests/service/control/control_testutil.h"

namespace vireloft {
namespace {

using Calls = std::vector<std::string>;

// Records every lifecycle call, by name, into a shared list.
class RecordingComponent : public CServiceComponent {
 public:
  RecordingComponent(const char* name, const char* section, Calls* calls, int result = 1)
      : CServiceComponent(name, section), result(result), calls_(calls) {}
  // Runs while the base class is still whole, so DisplayName can be called. The shared list has to
  // be alive too.
  ~RecordingComponent() override { Note("delete"); }
  int Configure(CConfigFile*, CXmlNode*, const char*) override {
    Note("configure");
    return result;
  }
  void OnDisabled() override { Note("disabled"); }
  void RegisterStatistics() override { Note("statistics"); }
  void Start() override { Note("start"); }
  void Stop() override { Note("stop"); }
  void OnResume() override { Note("resume"); }
  long MemoryUsage(CStrBuf&) override { return 0; }
  std::string NotStartedReason() const override { return reason; }
  int HandleCommand(const char* command, int flag, CHttpRequest*, CSendBuffer*) override {
    Note((std::string("command ") + command + " " + std::to_string(flag)).c_str());
    return commandResult;
  }

  // What Configure answers; tests change it between two set-ups to let the same component fail and
  // then succeed.
  int result;
  // 11 passes an action on to the next component; the action test sets 15 to end the search.
  int commandResult = 11;
  std::string reason;

 private:
  void Note(const char* what) { calls_->push_back(std::string(DisplayName()) + ":" + what); }
  // Not owned, and written to by the destructor, so the list must outlive the component.
  Calls* calls_;
};

class RecordingApp : public CServiceApp {
 public:
  // Port 0 creates no control server, so these tests open no listening port.
  explicit RecordingApp(Calls* calls)
      : CServiceApp(0, "Maker", "https://example.invalid", "Vireloft", "News pages", "2.4.1", nullptr),
        calls_(calls) {}
  void Start() override { calls_->push_back("app:start"); }
  void OnResume() override { calls_->push_back("app:resume"); }

 private:
  Calls* calls_;
};

// Section a is on by default and b is off. Tests that read no file get these defaults, so the
// section a component names decides whether it is configured or disabled.
const char kDescriptor[] =
    "<configdescriptor><config>"
    "<section uid=\"a\" name=\"A\">"
    "<parameter uid=\"mainswitch\" name=\"MainSwitch\"><type>bool</type><default>yes</default></parameter>"
    "</section>"
    "<section uid=\"b\" name=\"B\">"
    "<parameter uid=\"mainswitch\" name=\"MainSwitch\"><type>bool</type><default>no</default></parameter>"
    "</section>"
    "</config><types></types></configdescriptor>";

class ComponentModelAppTest : public testing::InTempFolder {
 protected:
  void SetUp() override {
    InTempFolder::SetUp();
    // Made before OpenLog, which writes to logs/Vireloft.log below the current folder.
    std::filesystem::create_directory("logs");
    app_ = std::make_unique<RecordingApp>(&calls_);
    // The length leaves out the literal's terminating zero.
    ASSERT_EQ(app_->descriptor.Parse(int(sizeof(kDescriptor) - 1), kDescriptor), 0);
    app_->OpenLog();
  }
  void TearDown() override {
    // The application goes before the temporary folder, as its log lies in there.
    app_.reset();
    InTempFolder::TearDown();
  }
  // The application takes ownership. The returned pointer is for looking at the component and is
  // dangling once Shutdown or a switched-off module has deleted it.
  RecordingComponent* Add(const char* name, const char* section, int result = 1) {
    auto* c = new RecordingComponent(name, section, &calls_, result);
    app_->AddServiceComponent(c);
    return c;
  }
  std::string AppLog() {
    // Flushed first, so that lines the log still holds are in the file when it is read.
    app_->log->Flush(1);
    return ReadText("logs/Vireloft.log");
  }

  // Declared before app_ and so destroyed after it: components deleted along with the application
  // still write here.
  Calls calls_;
  std::unique_ptr<RecordingApp> app_;
};

TEST_F(ComponentModelAppTest, SetUpStartStopAndDeleteInOrder) {
  RecordingComponent* on = Add("on", "a");
  RecordingComponent* off = Add("off", "b");
  EXPECT_EQ(on->owner, app_.get());
  EXPECT_NE(on->log, nullptr);
  app_->statisticsManager = std::make_unique<CStatistics>();
  app_->SetupComponents();
  // Set-up passes over the components twice: first each is configured or told it is disabled and
  // registers its statistics, then the active ones start, with the application last. The disabled
  // component registers statistics all the same.
  EXPECT_EQ(calls_, (Calls{"on:configure", "on:statistics", "off:disabled", "off:statistics", "on:start",
                           "app:start"}));
  EXPECT_EQ(off->statistics, app_->statisticsManager.get());
  EXPECT_EQ(off->active, 0);
  calls_.clear();
  app_->ResumeAll();
  // The application resumes first, and the inactive component is told as well.
  EXPECT_EQ(calls_, (Calls{"app:resume", "on:resume", "off:resume"}));
  calls_.clear();
  app_->Shutdown();
  // Stopping goes in the order of adding, deletion in reverse. Stop also reaches a component that
  // never started, so it has to cope with that.
  EXPECT_EQ(calls_, (Calls{"on:stop", "off:stop", "off:delete", "on:delete"}));
  EXPECT_TRUE(app_->components.empty());
}

TEST_F(ComponentModelAppTest, ConfigureAnsweringZeroLeavesTheComponentInactiveUntilItSucceeds) {
  RecordingComponent* weak = Add("weak", "a", 0);
  app_->SetupComponents();
  // A failed Configure is not the same as being switched off: OnDisabled is not called. No
  // statistics calls appear, as this test makes no statistics manager.
  EXPECT_EQ(calls_, (Calls{"weak:configure", "app:start"}));
  EXPECT_EQ(weak->active, 0);
  EXPECT_NE(AppLog().find("Component 'weak' configured nothing or failed"), std::string::npos);
  // A component that can tell why says so in place of "nothing or failed".
  weak->reason = "configured nothing: no feed is set up";
  // Set-up may run again over the same components, and an inactive one gets another try at
  // Configure.
  app_->SetupComponents();
  EXPECT_NE(AppLog().find("Component 'weak' not started: configured nothing: no feed is set up"),
            std::string::npos);
  weak->reason.clear();
  calls_.clear();
  weak->result = 1;
  app_->SetupComponents();
  EXPECT_EQ(calls_, (Calls{"weak:configure", "weak:start", "app:start"}));
  EXPECT_EQ(weak->active, 1);
  calls_.clear();
  weak->result = 0;
  app_->SetupComponents();
  app_->Shutdown();
  // The failure after a success leads to no Stop during set-up; the component is simply not
  // started again, and Stop comes with Shutdown.
  EXPECT_EQ(calls_, (Calls{"weak:configure", "app:start", "weak:stop", "weak:delete"}));
}

TEST_F(ComponentModelAppTest, ConfigurationDisabledStartsEveryComponent) {
  // With configuration off the main switches are not consulted: b starts although its default is
  // no, and neither Configure nor OnDisabled is called.
  app_->configurationEnabled = 0;
  Add("on", "a");
  Add("off", "b");
  app_->statisticsManager = std::make_unique<CStatistics>();
  app_->SetupComponents();
  EXPECT_EQ(calls_, (Calls{"on:statistics", "off:statistics", "on:start", "off:start", "app:start"}));
}

TEST_F(ComponentModelAppTest, ComponentLogByExactSectionOrName) {
  // Both share a section, so a search by section has to settle on the one added first, while the
  // second can still be reached by its name.
  RecordingComponent* first = Add("First", "same");
  RecordingComponent* second = Add("Second", "same");
  CLogFile* own = app_->log.get();
  // Names are compared with their case, so "Second" finds the component but "second" falls back to
  // the application's log, as do null, the empty string and unknown names.
  struct Case {
    const char* name;
    CLogFile* log;
  } cases[] = {
      {nullptr, own},
      {"", own},
      {"application", own},
      {"Vireloft", own},
      {"same", first->log.get()},
      {"Second", second->log.get()},
      {"second", own},
      {"nothing", own},
  };
  for (const Case& c : cases) EXPECT_EQ(app_->GetComponentLog(c.name), c.log) << (c.name ? c.name : "null");
  // A null component is ignored and leaves no empty slot in the list.
  app_->AddServiceComponent(nullptr);
  EXPECT_EQ(app_->components.size(), 2u);
}

TEST_F(ComponentModelAppTest, ProductVariables) {
  // A token matches by its beginning: NAMEX still counts as NAME, while NAM is too short. Case
  // matters, and an unhandled token leaves the output empty.
  struct Case {
    const char* token;
    int handled;
    const char* text;
  } cases[] = {
      {"QVT_PRODUCT_NAME", 1, "Vireloft"},
      {"QVT_PRODUCT_NAMEX", 1, "Vireloft"},
      {"QVT_PRODUCT_VERSION", 1, "2.4.1"},
      {"QVT_PRODUCT_BUILD", 1, "1-1-1"},
      {"QVT_PRODUCT_", 0, ""},
      {"QVT_PRODUCT_NAM", 0, ""},
      {"qvt_product_name", 0, ""},
      {"QVT_OTHER", 0, ""},
  };
  for (const Case& c : cases) {
    CStrBuf out;
    EXPECT_EQ(app_->HandleToken(nullptr, 0, c.token, &out), c.handled) << c.token;
    EXPECT_STREQ(out.c_str(), c.text) << c.token;
  }
}

TEST_F(ComponentModelAppTest, ActionsGoToTheComponentsUntilOneKnowsIt) {
  Add("first", "a");
  RecordingComponent* second = Add("second", "b");
  // The descriptor has no section c, which does not matter here because no set-up is run.
  Add("third", "c");
  // Three components each answer 11, so the search runs to the end and 11 is also the overall
  // answer.
  EXPECT_EQ(app_->HandleAction("X", 1, nullptr, nullptr), 11);
  second->commandResult = 15;
  // The second component's 15 ends the search, so the third sees only X in the list below.
  EXPECT_EQ(app_->HandleAction("Y", 1, nullptr, nullptr), 15);
  EXPECT_EQ(calls_, (Calls{"first:command X 1", "second:command X 1", "third:command X 1",
                           "first:command Y 1", "second:command Y 1"}));
}

TEST_F(ComponentModelAppTest, SwitchedOffWebAdministrationModuleIsDeleted) {
  Add("reports", "a");
  RecordingComponent* web = Add("web", "b");
  // A plain pointer to a component that the list owns. It has to become null when that component
  // is deleted.
  app_->webAdministrationModule = web;
  app_->webAdministrationEnabled = 1;
  EXPECT_EQ(app_->CreateStandardComponents(), 1);
  // The reports module joins once, first of all components.
  ASSERT_EQ(app_->components.size(), 3u);
  EXPECT_EQ(app_->components[0].get(), app_->reportsModule);
  EXPECT_STREQ(app_->components[0]->DisplayName(), "Reports");
  EXPECT_EQ(app_->components[0]->owner, app_.get());
  app_->webAdministrationEnabled = 0;
  // The second call removes the web component and adds no second reports module.
  EXPECT_EQ(app_->CreateStandardComponents(), 1);
  EXPECT_EQ(calls_, (Calls{"web:delete"}));
  EXPECT_EQ(app_->webAdministrationModule, nullptr);
  ASSERT_EQ(app_->components.size(), 2u);
  EXPECT_STREQ(app_->components[0]->DisplayName(), "Reports");
  // The test's own "reports" differs from the built-in "Reports" only by case, which shows that
  // neither was taken for the other.
  EXPECT_STREQ(app_->components[1]->DisplayName(), "reports");
}

TEST_F(ComponentModelAppTest, NoReportsModuleWhenReportsAreDisabled) {
  app_->reportsEnabled = 0;
  EXPECT_EQ(app_->CreateStandardComponents(), 1);
  EXPECT_EQ(app_->reportsModule, nullptr);
  EXPECT_TRUE(app_->components.empty());
}

// An application whose product settings always load.
class ConfiguredApp : public RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  // Answers 1 without reading anything, so that a file holding only the lines a test needs still
  // counts as a valid configuration.
  int Configure(CConfigFile*, CXmlNode*, const char*) override { return 1; }
};

// The IP location file is registered once, and only when the configuration
// file read at start-up names a usable URL: the standard components come
// before the file is read.
TEST_F(ComponentModelAppTest, IpLocationEntryOnlyForAUsableUrlAndOnce) {
  struct Case {
    const char* url;
    size_t entries;
  };
  const Case cases[] = {{"", 0}, {"https://updates.example.invalid/iplocation.dat", 1}, {"ftp://x/y", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Declared before the application, which may write to it until its end.
    Calls calls;
    ConfiguredApp app(&calls);
    // The shipped descriptor is needed here, as the small one above describes no Service section.
    ASSERT_TRUE(testing::LoadShippedDescriptor(VIRELOFT_SOURCE_DIR, app.descriptor));
    ASSERT_NE(app.updater, nullptr);
    WriteText("vireloft.cfg", std::string("[Service]\nIpLocationUrl=") + c.url + "\n");
    EXPECT_EQ(app.CreateStandardComponents(), 1);
    // Still none: the standard components exist by now, but the URL has not been read.
    EXPECT_EQ(app.updater->EntryCount(), 0u);
    EXPECT_EQ(app.ReadConfigFile("vireloft"), 1);
    EXPECT_EQ(app.updater->EntryCount(), c.entries);
    // Runs the initialisation a second time with the same URL; an entry added without a look at
    // the existing ones would make the count 2.
    EXPECT_EQ(app.InitializeFromConfig(), 1);  // a reconfiguration
    EXPECT_EQ(app.updater->EntryCount(), c.entries);
  }
}

// Reports in the configuration file load at the first set-up, before the
// module has its own pointer to the statistics.
TEST_F(ComponentModelAppTest, ReportsOfTheFileLoadAtTheFirstSetUp) {
  Calls calls;
  ConfiguredApp app(&calls);
  ASSERT_TRUE(testing::LoadShippedDescriptor(VIRELOFT_SOURCE_DIR, app.descriptor));
  app.statisticsManager = std::make_unique<CStatistics>();
  std::filesystem::create_directories("reports/templates");
  // Written before the configuration is read, because the report loads its template then.
  // "Report0Template=weekly" leads to weekly.tmpl in this folder.
  WriteText("reports/templates/weekly.tmpl", "<p><?QVT_STAT_ReportsIssued?></p>");
  WriteText("vireloft.cfg",
            "[Reports]\nReport0Enable=Yes\nReport0UID=weekly\nReport0Name=Weekly\n"
            "Report0Template=weekly\nReport0Period=HalfHour\n");
  ASSERT_EQ(app.CreateStandardComponents(), 1);
  ASSERT_NE(app.reportsModule, nullptr);
  ASSERT_EQ(app.ReadConfigFile("vireloft"), 1);
  CReportsModule* module = app.reportsModule;
  // Stops the test here if the list is empty, before the first report is looked at.
  ASSERT_EQ(module->List()->reports.size(), 1u);
  EXPECT_EQ(module->List()->reports[0]->uid, "weekly");
  EXPECT_NE(module->List()->reports[0]->tmpl, nullptr);
}

// Each key file under today's size is named in the log at start; the keys
// still serve.
TEST_F(ComponentModelAppTest, KeyFilesUnderTodaysSizeAreNamedAtStart) {
  const std::string old = std::string(VIRELOFT_FIXTURES) + "/cipher/keys1024";
  const std::string shipped = std::string(VIRELOFT_SOURCE_DIR) + "/data/keys";
  // The first folder must give a line for each of the three key files, the second none.
  const struct {
    std::string folder;
    bool weak;
  } cases[] = {{old, true}, {shipped, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Calls calls;
    ConfiguredApp app(&calls);
    ASSERT_TRUE(testing::LoadShippedDescriptor(VIRELOFT_SOURCE_DIR, app.descriptor));
    app.OpenLog();
    WriteText("vireloft.cfg", "[Application]\nKeyFolder=" + c.folder + "\n");
    EXPECT_EQ(app.ReadConfigFile("vireloft"), 1);
    app.log->Flush(1);
    const std::string log = ReadText("logs/Vireloft.log");
    for (const char* name : {"rsa1_private.hex", "rsa2_private.hex", "rsa2_public.hex"}) {
      const std::string line = "The key file " + c.folder + "/" + name + " holds a 1024-bit RSA key";
      EXPECT_EQ(log.find(line) != std::string::npos, c.weak) << line;
    }
    // Looks for the common part of the message too, so a line about some other key file would fail
    // the shipped keys.
    EXPECT_EQ(log.find("-bit RSA key") != std::string::npos, c.weak);
    // Otherwise the second case would find the first one's lines in the same log.
    std::filesystem::remove("logs/Vireloft.log");
  }
  // The key folder is set for the whole process and would outlast this test's applications.
  SetCipherKeyFolder(nullptr);
}

TEST_F(ComponentModelAppTest, ControlServerOnlyAbovePort1024) {
  EXPECT_EQ(app_->controlServer, nullptr);
  app_.reset();
  struct Case {
    // The limit itself is excluded: 1024 makes no server, 1025 does.
    int port;
    bool made;
  } cases[] = {{0, false}, {1024, false}, {1025, true}, {10000, true}};
  for (const Case& c : cases) {
    CServiceApp app(c.port, "Maker", "https://example.invalid", "Vireloft", "News pages", "2.4.1", nullptr);
    ASSERT_EQ(app.controlServer != nullptr, c.made) << c.port;
    if (!c.made) continue;
    EXPECT_EQ(app.controlServer->port, c.port);
    EXPECT_EQ(app.controlServer->application, &app);
    EXPECT_STREQ(app.controlServer->DisplayName(), "ServiceServer");
    EXPECT_STREQ(app.controlServer->Section(), "service");
    EXPECT_STREQ(app.controlServer->name.c_str(), "ServiceServer");
    EXPECT_EQ(app.controlServer->wantedCount, 16);
    ASSERT_NE(app.controlServer->CServiceObject::log, nullptr);
    // The server inherits a log member from two bases, so each has to be named. The service object
    // owns the log and the listener holds a plain pointer to the same one.
    EXPECT_EQ(app.controlServer->CListener::log, app.controlServer->CServiceObject::log.get());
  }
}

}  // namespace
}  // namespace vireloft

namespace vireloft {
namespace {

TEST_F(ComponentModelAppTest, TemplateEngineAsksTheApplication) {
  // The handler is shared by all templates, so it is cleared after rendering and before TearDown
  // deletes the application it points to.
  CTemplate::SetApplicationHandler(app_.get());
  WriteText("t.tmpl", "<p><?QVT_PRODUCT_NAME?> <?QVT_PRODUCT_VERSION?></p>");
  CTemplate page;
  ASSERT_EQ(page.LoadFile("t.tmpl", nullptr), 1);
  CStrBuf out;
  page.Render(&out);
  CTemplate::SetApplicationHandler(nullptr);
  // rfind from position 0 tests only the beginning, so text after the paragraph is allowed.
  EXPECT_EQ(std::string(out.c_str()).rfind("<p>Vireloft 2.4.1</p>", 0), 0u) << out.c_str();
}

// Initialises only from a configuration whose [Application] has Usable=1.
class ConfigCheckApp : public CServiceApp {
 public:
  ConfigCheckApp()
      : CServiceApp(0, "Maker", "https://example.invalid", "Vireloft", "News pages", "2.4.1", nullptr) {
    programName = "vireloft";
  }
  int Configure(CConfigFile* config, CXmlNode*, const char*) override {
    int usable = 0;
    // A null configuration and a missing key both leave 0, so only an explicit Usable=1 is
    // accepted.
    if (config != nullptr) config->GetBool("Application", "Usable", usable, 0);
    return usable;
  }
};

// Like the fixture above but with no components, so that a file passes or fails by the
// application's Configure alone.
class ConfigCheckTest : public testing::InTempFolder {
 protected:
  void SetUp() override {
    InTempFolder::SetUp();
    std::filesystem::create_directory("logs");
    app_ = std::make_unique<ConfigCheckApp>();
    ASSERT_EQ(app_->descriptor.Parse(int(sizeof(kDescriptor) - 1), kDescriptor), 0);
    app_->OpenLog();
  }
  void TearDown() override {
    app_.reset();
    InTempFolder::TearDown();
  }
  // Three configurations (good, empty, refused by Configure) and a note.
  static void WriteFolder(const std::string& folder) {
    std::filesystem::create_directories(folder);
    WriteText(folder + "/a.cfg", "[Application]\nUsable=1\n");
    // The empty file already fails at loading and c.cfg only at Configure, which gives the two
    // different messages. The note must not be taken for a configuration, or the count would be 3.
    WriteText(folder + "/b.cfg", "");
    WriteText(folder + "/c.cfg", "[Application]\nUsable=0\n");
    WriteText(folder + "/notes.txt", "not a configuration");
  }
  // The log with its newest history file: the test's configurations give
  // the log no size limit of their own, so it rotates past 1 KB, and a
  // line written while a rotation is under way lands in the file moved.
  std::string AppLog() {
    app_->log->Flush(1);
    // With the rotation finished, no lines can move from one file to the other between the two
    // reads. The history file goes first to keep the lines in order.
    app_->log->WaitForRotation();
    return ReadText("logs/Vireloft0.log") + ReadText("logs/Vireloft.log");
  }

  std::unique_ptr<ConfigCheckApp> app_;
};

TEST_F(ConfigCheckTest, EachFileThatFailsIsReported) {
  WriteFolder("cfgs");
  // The extra key makes this file differ from the tested ones, so a copy written over it would
  // show.
  WriteText("vireloft.cfg", "[Application]\nUsable=1\nMine=1\n");
  ::testing::internal::CaptureStderr();
  // The answer is the number of files that failed: b.cfg and c.cfg.
  EXPECT_EQ(app_->TestConfigFiles("cfgs"), 2);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report,
            "Configuration test: cfgs/b.cfg did not load\n"
            "Configuration test: cfgs/c.cfg did not initialise\n");
  EXPECT_NE(AppLog().find("Configuration test: cfgs/c.cfg did not initialise"), std::string::npos);
  // The program's own configuration is never written over.
  EXPECT_EQ(ReadText("vireloft.cfg"), "[Application]\nUsable=1\nMine=1\n");

  // The pattern picks a.cfg alone, which passes, so 0 means no failures; a folder that does not
  // exist gives -1 instead.
  EXPECT_EQ(app_->TestConfigFiles("cfgs", "a.*"), 0);
  EXPECT_EQ(app_->TestConfigFiles("missing"), -1);
}

TEST_F(ConfigCheckTest, DefaultFolderLiesThreeUpFromTheStartFolder) {
  const std::string here = std::filesystem::current_path().string();
  std::filesystem::create_directories("x/y/z");
  WriteFolder("TestData/cfg/vireloft");
  // Three levels up from x/y/z is the current folder, and TestData/cfg/vireloft is looked for
  // below it.
  app_->startFolder = here + "/x/y/z";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app_->TestConfigFiles(), 2);
  const std::string report = ::testing::internal::GetCapturedStderr();
  // Only the end of the path is compared, as the folder in front of it is a temporary one.
  EXPECT_NE(report.find("TestData/cfg/vireloft/c.cfg did not initialise"), std::string::npos) << report;
}

}  // namespace
}  // namespace vireloft
