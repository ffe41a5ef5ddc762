/*
 * Tests the web module from its settings down to its page tree: virtual directory names,
 * configuration, IIS integration with its script files, and the linking of areas under a root
 * page. The configuration tests feed text to one module and then read its fields, its captured log
 * and the files it wrote. Its state carries over from one Configure call to the next, and several
 * tests depend on that. IIS is replaced by recorder functions that have to be installed before the
 * Configure call they are meant to observe. The area tests work on a bare server, where SetUpAreas
 * turns the registered areas into a tree.
 */
#include "shared/webui/ui/web_ui_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/core/config/config_file.h"
#include "shared/service/directory/iis_integration.h"
#include "shared/webui/ui/help_page.h"
#include "shared/webui/ui/settings_page.h"
#include "shared/webui/ui/web_ui_page.h"
#include "tests/core/service_testutil.h"
#include "tests/webui/ui/web_ui_module_testutil.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::ConfigFromText;
using testing::LoadWebUiDescriptor;
using testing::WebUiCaptureLog;

// The check edits the name in place: slashes, backslashes and spaces go from both ends, and what
// is left is tested for levels and forbidden characters.
TEST(WebUiModuleVirtualDirectory, ValidatesAndTrims) {
  struct Case {
    std::string name;
    int valid;
    // Null for invalid names, so nothing is required of the buffer's contents after a failure.
    const char* stored;  // the name after the check (valid names)
    const char* message;
  };
  // An empty name and one that trims away to nothing, such as "/ /", get different messages. In
  // "ab:c;d" the first bad character, the colon, is the one reported.
  const Case cases[] = {
      {"/name/", 1, "name", ""},
      {"\\ name \\", 1, "name", ""},
      {"my dir", 1, "my dir", ""},
      {"a/b", 0, nullptr, "Only single level paths supported"},
      {"/a\\b/", 0, nullptr, "Only single level paths supported"},
      {"", 0, nullptr, "Empty path specified"},
      {"/ /", 0, nullptr, "Root paths not supported"},
      {"ab:c;d", 0, nullptr, "Invalid character ':'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CStrBuf name(c.name.c_str());
    CStrBuf message;
    EXPECT_EQ(CWebUiModule::ValidateVirtualDirectory(name, message), c.valid);
    EXPECT_STREQ(message.c_str(), c.message);
    if (c.stored != nullptr) {
      EXPECT_STREQ(name.c_str(), c.stored);
    }
  }
  // Every forbidden byte, including the pound and not signs of Latin-1.
  const std::string forbidden = ":;@#'{}[]+=!\"\xA3$%^&*()<>,?|`\xAC\r\n\t";
  for (char c : forbidden) {
    // Goes through unsigned char because plain char may be signed: byte 0xA3 is traced as 163, not
    // -93.
    SCOPED_TRACE(int(static_cast<unsigned char>(c)));
    // The byte sits between "ok" and "x", so trimming the ends cannot remove it before it is
    // tested.
    CStrBuf name((std::string("ok") + c + "x").c_str());
    CStrBuf message;
    EXPECT_EQ(CWebUiModule::ValidateVirtualDirectory(name, message), 0);
    EXPECT_EQ(std::string(message.c_str()), std::string("Invalid character '") + c + "'");
  }
}

// The IIS functions replaced by a recorder.
struct IisRecorder {
  // The state is static because the functions are installed as plain pointers. It survives from
  // test to test, so Install sets all of it anew.
  static inline int installed = 0;
  static inline std::string version;
  static inline int createResult = 0;
  static inline std::vector<std::string> calls;

  static int Detect(CStrBuf& v, CStrBuf& issues) {
    v.Set(version.c_str());
    issues.Empty();
    return installed;
  }
  // Keeps just the last element of the path, so the expected text does not depend on the folder
  // the test runs in. A call reads "create 1 admin wwwroot 13": site, name, folder, mask.
  static int Create(int site, const char* name, const char* path, int mask, CStrBuf& error) {
    calls.push_back("create " + std::to_string(site) + " " + name + " " + fs::path(path).filename().string() +
                    " " + std::to_string(mask));
    // The call is already recorded here, so a refused creation still shows in the list.
    if (createResult != 0) error.Set("access denied");
    return createResult;
  }
  // Uses the same layout as Create, so a removal can be compared with the values the directory was
  // made with.
  static int Remove(int site, const char* name, const char* path, int mask, CStrBuf&) {
    calls.push_back("remove " + std::to_string(site) + " " + name + " " + fs::path(path).filename().string() +
                    " " + std::to_string(mask));
    return 0;
  }
  // Also clears the recorded calls, so a test can install again halfway through and count from
  // zero. A nonzero result makes each later creation fail with "access denied".
  static void Install(const char* v, int result = 0) {
    installed = 1;
    version = v;
    createResult = result;
    calls.clear();
    IisFunctions functions;
    functions.detect = Detect;
    functions.createVirtualDirectory = Create;
    functions.removeVirtualDirectory = Remove;
    SetIisFunctions(&functions);
  }
};

class WebUiModuleConfigure : public testing::InTempFolder {
 protected:
  void SetUp() override {
    InTempFolder::SetUp();
    descriptor_ = LoadWebUiDescriptor();
    ASSERT_NE(descriptor_, nullptr);
    // The module owns the log; log_ is a plain pointer to it and stays valid while the module
    // keeps that log.
    auto capture = std::make_unique<WebUiCaptureLog>();
    log_ = capture.get();
    module_.log = std::move(capture);
    fs::create_directories("webui/wwwroot");
    // The two templates start with different words and use different placeholders, so the text
    // written shows which one was taken.
    testing::WriteText("webui/default.asp.tmpl", "asp <?QVT_WEBUI_PROTOCOL?>://<?QVT_WEBUI_HOST?>");
    testing::WriteText("webui/default.aspx.tmpl", "aspx <?QVT_WEBUI_PORT?>");
  }
  // The module is a member and is destroyed after this, by which time the recorder is no longer
  // installed.
  void TearDown() override {
    SetIisFunctions(nullptr);
    InTempFolder::TearDown();
  }

  // A null descriptor means the fixture's own. Configure has to return 1 even where integration
  // fails, since those problems show up in the log and fields instead.
  void Configure(const std::string& text, CXmlDocument* descriptor = nullptr) {
    std::unique_ptr<CConfigFile> config = ConfigFromText(text);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(
        module_.Configure(config.get(), (descriptor ? descriptor : descriptor_.get())->root.get(), nullptr),
        1);
  }

  std::unique_ptr<CXmlDocument> descriptor_;
  CWebUiModule module_;
  WebUiCaptureLog* log_ = nullptr;
};

TEST_F(WebUiModuleConfigure, SessionExpiryFromTheFileOnly) {
  Configure("[WebUI]\r\nSessionExpiry=20\r\n");
  // The file gives minutes and the server keeps seconds: 20 * 60 = 1200.
  EXPECT_EQ(module_.server.sessionExpiry, 1200);

  // Absent from the file: 900 s, whatever the descriptor's default.
  std::unique_ptr<CXmlDocument> thirty = LoadWebUiDescriptor(
      "<parameter uid=\"sessionexpiry\" name=\"SessionExpiry\">\n        <type>long</type>\n        "
      "<default>15</default>",
      "<parameter uid=\"sessionexpiry\" name=\"SessionExpiry\">\n        <type>long</type>\n        "
      "<default>30</default>");
  // Without this check a null would make Configure fall back to the fixture's descriptor, whose
  // default of 15 minutes also gives 900, and the test would prove nothing. A default of 30 that
  // was honoured would give 1800.
  ASSERT_NE(thirty, nullptr);
  Configure("[WebUI]\r\nPort=8080\r\n", thirty.get());
  EXPECT_EQ(module_.server.sessionExpiry, 900);

  // Outside the descriptor's range (1 to 10080 minutes): its nearest end.
  const struct {
    const char* value;
    int seconds;
  } outside[] = {{"0", 60}, {"-5", 60}, {"10081", 604800}};
  // 0 and -5 rise to 1 minute, 60 s; 10081 falls to 10080 minutes, 10080 * 60 = 604800 s.
  for (const auto& c : outside) {
    SCOPED_TRACE(c.value);
    Configure(std::string("[WebUI]\r\nSessionExpiry=") + c.value + "\r\n");
    EXPECT_EQ(module_.server.sessionExpiry, c.seconds);
  }
  // The upper end itself is accepted and gives the same seconds as the clamped 10081.
  Configure("[WebUI]\r\nSessionExpiry=10080\r\n");
  EXPECT_EQ(module_.server.sessionExpiry, 604800);
}

TEST_F(WebUiModuleConfigure, ReadsTheServerSettings) {
  // Undeclared reads pile up outside the module, so earlier ones are dropped before the check at
  // the end.
  ClearUndeclaredConfigReads();
  Configure(
      "[WebUI]\r\nPort=8080\r\nHost=127.0.0.1\r\nConnections=3\r\nMaxRecvBps=2000\r\nMaxSendBps=3000\r\n"
      "DebugRequests=1\r\nEncoding=UTF-8\r\nURL=HTTP:\\\\admin.example.org\\\r\n"
      "[Administrator]\r\nEmailAddressList=root@example.org, ops@example.org\r\nDisplayName=Ops\r\n");
  EXPECT_EQ(module_.server.port, 8080);
  EXPECT_EQ(module_.server.wantedCount, 3);
  EXPECT_EQ(module_.server.receiveTotal, 2000);
  EXPECT_EQ(module_.server.sendTotal, 3000);
  EXPECT_EQ(module_.server.debug, 1);
  EXPECT_STREQ(module_.encoding.c_str(), "UTF-8");
  // The scheme is lowered, backslashes become slashes and the closing one is removed.
  EXPECT_STREQ(module_.server.url.c_str(), "http://admin.example.org");
  // The first address of the list becomes the server's contact, while the whole list of two is
  // kept in administratorAddresses.
  EXPECT_STREQ(module_.server.adminEmail.c_str(), "root@example.org");
  EXPECT_STREQ(module_.server.adminName.c_str(), "Ops");
  ASSERT_NE(module_.administratorAddresses, nullptr);
  EXPECT_EQ(module_.administratorAddresses->count, 2);
  EXPECT_EQ(module_.integrationMode, kIntegrateNone);
  // The older key stands in for a missing URL.
  Configure("[WebUI]\r\nPort=8080\r\n[SieveWall]\r\nWebUIURL=old.example.org:8080\r\n");
  EXPECT_STREQ(module_.server.url.c_str(), "http://old.example.org:8080");
  // Every setting the module read is declared in the shipped descriptor.
  EXPECT_EQ(UndeclaredConfigReads(), std::vector<std::string>());
}

// The separators are comma, space, plus, bar, backslash and slash, each used once between two
// neighbouring addresses.
TEST_F(WebUiModuleConfigure, AddressListsSplitAtSixSeparators) {
  Configure(
      "[WebUI]\r\nAllowedIP=10.0.0.1,10.0.0.2 10.0.0.3+10.0.0.4|10.0.0.5\\10.0.0.6/10.0.0.7\r\n"
      "DisallowedIP=10.0.0.7\r\nSslPortEnable=1\r\nSslPort=8443\r\n");
  // The TLS port's socket gets the same lists as the plain one.
  ASSERT_NE(module_.server.sslSocket, nullptr);
  for (CIpFilter* filter : {&module_.server.socket.filter, &module_.server.sslSocket->filter}) {
    for (const char* allowed : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"})
      EXPECT_TRUE(filter->IsAllowed(allowed, nullptr)) << allowed;
    // This address is on both lists, and the disallowed one wins.
    EXPECT_FALSE(filter->IsAllowed("10.0.0.7", nullptr));
    // On neither list: once there is an allowed list, an address missing from it is refused.
    EXPECT_FALSE(filter->IsAllowed("10.0.0.8", nullptr));
  }
  EXPECT_TRUE(log_->Holds("Allowing connections from 10.0.0.1,10.0.0.2"));
  EXPECT_TRUE(log_->Holds("Disallowing connections from 10.0.0.7"));
}

TEST_F(WebUiModuleConfigure, PlainHttpWarningUnlessLoopbackOrOff) {
  struct Case {
    const char* text;
    bool warned;
  };
  const Case cases[] = {
      {"[WebUI]\r\nPort=8080\r\n", true},
      {"[WebUI]\r\nPort=8080\r\nHost=10.1.2.3\r\n", true},
      {"[WebUI]\r\nPort=8080\r\nHost=127.0.0.1\r\n", false},
      {"[WebUI]\r\nPort=8080\r\nHost=localhost\r\n", false},
      {"[WebUI]\r\nPortEnable=0\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The cases share one module and log, so lines left from an earlier case would be counted
    // again.
    log_->lines.clear();
    Configure(c.text);
    EXPECT_EQ(log_->Count("2/1 Web interface on plain HTTP: log-ins are not encrypted; enable "
                          "webui:sslportenable"),
              c.warned ? 1 : 0);
  }
}

// No recorder is installed here, and detection yields an empty version, hence "IIS ()" in the
// message. The mode is matched without regard to case.
TEST_F(WebUiModuleConfigure, IisInCapitalsWithoutIis) {
  Configure("[WebUI]\r\nPort=8080\r\nIntegrate=IIS\r\nIISVDir=/admin/\r\nURL=http://h.example.org\r\n");
  EXPECT_EQ(module_.integrationMode, kIntegrateIis);
  EXPECT_STREQ(module_.virtualDirectory.c_str(), "admin");
  EXPECT_TRUE(
      log_->Holds("1/1 Could not integrate with IIS on this machine: IIS () detected is not compatible"));
  EXPECT_EQ(module_.integrated, 0);
  // The directory is added to the URL although the integration failed: the URL follows the chosen
  // mode, not the integrated flag.
  EXPECT_STREQ(module_.server.url.c_str(), "http://h.example.org/admin/?");
}

TEST_F(WebUiModuleConfigure, InvalidDirectoryKeepsTheMode) {
  Configure("[WebUI]\r\nIntegrate=apache\r\nApacheVDir=ok\r\n");
  EXPECT_EQ(module_.integrationMode, kIntegrateApache);
  // The rejected name discards the new mode along with it, so the apache mode and directory "ok"
  // from the previous call stay and still shape the URL.
  Configure("[WebUI]\r\nIntegrate=iis\r\nIISVDir=a/b\r\nURL=http://h.example.org\r\n");
  EXPECT_EQ(module_.integrationMode, kIntegrateApache);
  EXPECT_STREQ(module_.virtualDirectory.c_str(), "ok");
  EXPECT_STREQ(module_.server.url.c_str(), "http://h.example.org/ok/?");
  EXPECT_TRUE(log_->Holds("2/1 The virtual directory 'a/b' is invalid: Only single level paths supported"));
  // Choosing none needs no directory, so this change goes through and clears the old name.
  Configure("[WebUI]\r\nIntegrate=none\r\n");
  EXPECT_EQ(module_.integrationMode, kIntegrateNone);
  EXPECT_STREQ(module_.virtualDirectory.c_str(), "");
}

TEST_F(WebUiModuleConfigure, IisSevenWritesAspxAndRemovesAsp) {
  IisRecorder::Install("7.5");
  // A script of the other kind is left in place so that its removal can be seen.
  testing::WriteText("webui/wwwroot/default.asp", "old");
  Configure("[WebUI]\r\nPort=8080\r\nIntegrate=iis\r\nIISVDir=admin\r\n");
  EXPECT_FALSE(fs::exists("webui/wwwroot/default.asp"));
  // The port placeholder brings its own colon with it.
  EXPECT_EQ(testing::ReadText("webui/wwwroot/default.aspx"), "aspx :8080");
  EXPECT_TRUE(log_->Holds("2/1 IIS 7.5 integrating using ASP.net (webui/wwwroot/default.aspx)"));
  ASSERT_EQ(IisRecorder::calls.size(), 1u);
  EXPECT_EQ(IisRecorder::calls[0], "create 1 admin wwwroot 13");
  EXPECT_EQ(module_.integrated, 1);
  EXPECT_TRUE(log_->Holds("3/5 Integrated with IIS on this machine, virtual dir 'admin'"));

  // Away from IIS: the directory made here goes, with the values it was made with.
  Configure("[WebUI]\r\nPort=8080\r\nIntegrate=apache\r\nApacheVDir=other\r\n");
  ASSERT_EQ(IisRecorder::calls.size(), 2u);
  // The new settings already name "other", yet the removal has to use "admin", the name that was
  // created.
  EXPECT_EQ(IisRecorder::calls[1], "remove 1 admin wwwroot 13");
  EXPECT_EQ(module_.integrated, 0);
  EXPECT_FALSE(fs::exists("webui/wwwroot/default.aspx"));
  EXPECT_EQ(module_.integrationMode, kIntegrateApache);
  // With nothing integrated, a further call succeeds without reaching IIS, so the count stays at
  // two.
  EXPECT_EQ(module_.DisengageFromIis(), 0);
  EXPECT_EQ(IisRecorder::calls.size(), 2u);
}

TEST_F(WebUiModuleConfigure, OtherIisWritesAspAndFailuresStop) {
  IisRecorder::Install("6.0");
  Configure("[WebUI]\r\nPort=80\r\nIntegrate=iis\r\n");
  // No Host is configured, so the script gets 127.0.0.1. IISVDir is missing as well, and the
  // integration still succeeds.
  EXPECT_EQ(testing::ReadText("webui/wwwroot/default.asp"), "asp http://127.0.0.1");
  EXPECT_EQ(module_.integrated, 1);

  // A directory that cannot be made leaves the flag clear.
  IisRecorder::Install("6.0", -2);
  // module_ is already integrated by now, so a fresh module is needed to show that a failed
  // creation leaves the flag at 0.
  CWebUiModule other;
  auto capture = std::make_unique<WebUiCaptureLog>();
  WebUiCaptureLog* otherLog = capture.get();
  other.log = std::move(capture);
  std::unique_ptr<CConfigFile> config = ConfigFromText("[WebUI]\r\nIntegrate=iis\r\n");
  other.Configure(config.get(), descriptor_->root.get(), nullptr);
  EXPECT_EQ(other.integrated, 0);
  EXPECT_TRUE(otherLog->Holds("2/1 Could not integrate with IIS on this machine: access denied"));

  // A script that cannot be written stops the integration before IIS.
  IisRecorder::Install("6.0");
  fs::remove_all("webui/wwwroot");
  // A plain file in the folder's place makes opening the script fail for every user, root
  // included, which permission bits would not do.
  testing::WriteText("webui/wwwroot", "a file where the folder belongs");
  otherLog->lines.clear();
  other.Configure(config.get(), descriptor_->root.get(), nullptr);
  EXPECT_TRUE(IisRecorder::calls.empty());
  EXPECT_EQ(other.integrated, 0);
  EXPECT_TRUE(otherLog->Holds(
      "2/1 Could not write the integration script webui/wwwroot/default.asp: Not a directory"));
}

// Calls the script writer directly, without Configure, so the port and host are set on the server
// by hand.
TEST_F(WebUiModuleConfigure, IntegrationScriptFromFixture) {
  const std::string fixture = std::string(VIRELOFT_FIXTURES) + "/webui/module/integration.tmpl";
  module_.server.SetPort(80);
  EXPECT_EQ(module_.WriteIntegrationScript(fixture.c_str(), "out80.asp"), 0);
  // Port 80 is the default for http and is left out of the address; 8080 below is written after
  // the host.
  EXPECT_EQ(testing::ReadText("out80.asp"), "Location: http://127.0.0.1/index\r\n");
  module_.server.SetPort(8080);
  module_.server.SetBindHost("127.0.0.2");
  EXPECT_EQ(module_.WriteIntegrationScript(fixture.c_str(), "out8080.asp"), 0);
  EXPECT_EQ(testing::ReadText("out8080.asp"), "Location: http://127.0.0.2:8080/index\r\n");

  // A target whose folder cannot take it, and a missing template.
  testing::WriteText("locked", "");
  EXPECT_EQ(module_.WriteIntegrationScript(fixture.c_str(), "locked/out.asp"), kIntegrationScriptFailed);
  EXPECT_TRUE(log_->Holds("2/1 Could not write the integration script locked/out.asp: Not a directory"));
  fs::create_directory("readonly");
  fs::permissions("readonly", fs::perms::owner_read | fs::perms::owner_exec);
  // Root is not held back by the missing write permission, so this part would fail when run as
  // root.
  if (geteuid() != 0) {
    EXPECT_EQ(module_.WriteIntegrationScript(fixture.c_str(), "readonly/out.asp"), kIntegrationScriptFailed);
    EXPECT_TRUE(log_->Holds("readonly/out.asp: Permission denied"));
  }
  EXPECT_EQ(module_.WriteIntegrationScript("missing.tmpl", "out.asp"), kIntegrationScriptFailed);
  // A missing template must not leave an empty target file behind.
  EXPECT_FALSE(fs::exists("out.asp"));
}

// The page tree over registered areas.
class WebUiModuleAreas : public testing::InTempFolder {
 protected:
  // A child value of 1 offers the area for the page tree, and 0 keeps it detached. The server
  // takes ownership, and the returned pointer is for setting fields and comparing.
  CWebUiPage* AddArea(const char* name, int order, int child, int settingsRoot = 0) {
    auto area = std::make_unique<CWebUiPage>(&server_, name);
    area->order = order;
    area->childFlag = child;
    area->settingsRoot = settingsRoot;
    CWebUiPage* raw = area.get();
    server_.AddArea(std::move(area));
    return raw;
  }
  void SetUp() override {
    InTempFolder::SetUp();
    // The settings and help pages have to exist before SetUpAreas, which links them into the tree.
    server_.CreateBuiltInPages();
    server_.moduleLog = &moduleLog_;
  }

  CWebUiServer server_;
  WebUiCaptureLog moduleLog_;
  // Passed to SetUpAreas in each call, and kept apart from moduleLog_ so a test can tell which log
  // received a message.
  WebUiCaptureLog log_;
};

TEST_F(WebUiModuleAreas, NoAreaDisables) {
  server_.SetUpAreas(kIntegrateNone, "", "UTF-8", &log_);
  EXPECT_EQ(server_.GetRootPage(), nullptr);
  EXPECT_TRUE(log_.Holds("3/4 Disabling web interface, no web components enabled"));
  EXPECT_TRUE(moduleLog_.Holds("3/4 Disabling web interface, no web components enabled"));
  // Only detached areas: still nothing to hang the tree on.
  AddArea("loose", 5, 0);
  server_.SetUpAreas(kIntegrateNone, "", "UTF-8", &log_);
  EXPECT_EQ(server_.GetRootPage(), nullptr);
}

TEST_F(WebUiModuleAreas, HomeAreaIsRootWithBuiltInPagesAndChildren) {
  // Added in an order that differs from the order values: home comes last but, with 20 against 30,
  // sorts before second. The detached area sorts first of all and still does not become the root.
  CWebUiPage* loose = AddArea("loose", 1, 0);
  CWebUiPage* second = AddArea("second", 30, 1);
  CWebUiPage* home = AddArea("home", 20, 1);
  home->loginMode = kLoginInherit;  // nothing above it decides: log-in required
  second->loginMode = kLoginInherit;
  server_.SetUpAreas(kIntegrateNone, "", "UTF-8", &log_);
  EXPECT_EQ(server_.GetRootPage(), home);
  EXPECT_EQ(server_.GetArea(0), loose);  // sorted by order
  EXPECT_EQ(home->FindChild("settings"), server_.GetSettingsPage());
  EXPECT_EQ(home->FindChild("help"), server_.GetHelpPage());
  EXPECT_EQ(home->FindChild("second"), second);
  EXPECT_EQ(home->FindChild("loose"), nullptr);
  ASSERT_EQ(server_.DetachedAreas().size(), 1u);
  EXPECT_EQ(server_.DetachedAreas()[0], loose);
  EXPECT_EQ(home->loginMode, kLoginRequired);
  // second keeps inheriting and gets its answer from its parent, whereas the root has no parent
  // and had its own field changed.
  EXPECT_EQ(second->EffectiveLoginMode(), kLoginRequired);  // from the root
  EXPECT_EQ(loose->loginMode, kLoginPublic);
  EXPECT_STREQ(home->charsetName.c_str(), "UTF-8");
  EXPECT_EQ(server_.FindArea("SECOND"), second);
  // Built-in pages hang in the tree but are not registered areas, so this lookup does not find
  // them.
  EXPECT_EQ(server_.FindArea("settings"), nullptr);
  // Several areas: the module log records the log-ins unless quiet.
  EXPECT_EQ(server_.requestLog, &moduleLog_);
  // quiet takes effect at the next SetUpAreas, which then has to clear the log set by the first
  // one.
  server_.quiet = 1;
  server_.SetUpAreas(kIntegrateNone, "", "UTF-8", &log_);
  EXPECT_EQ(server_.requestLog, nullptr);
  // A second set-up links the same pages again, none lost or doubled.
  EXPECT_EQ(server_.GetRootPage(), home);
  // The three are settings, help and second; the detached area is not counted.
  EXPECT_EQ(home->ChildCount(), 3);
}

// The area is marked as a child, but its settingsRoot flag counts for more: the settings page
// takes the root and the area itself ends up detached.
TEST_F(WebUiModuleAreas, SettingsRootAreaMakesTheSettingsPageRoot) {
  CWebUiPage* home = AddArea("home", 10, 1, 1);
  server_.SetUpAreas(kIntegrateNone, "", "ISO-8859-1", &log_);
  CWebUiSettingsPage* settings = server_.GetSettingsPage();
  EXPECT_EQ(server_.GetRootPage(), settings);
  EXPECT_EQ(settings->loginMode, kLoginRequired);
  EXPECT_EQ(settings->FindChild("help"), server_.GetHelpPage());
  ASSERT_EQ(server_.DetachedAreas().size(), 1u);
  EXPECT_EQ(server_.DetachedAreas()[0], home);
  // One area: the module log is the request log unless the root is "spam".
  EXPECT_EQ(server_.requestLog, &moduleLog_);
}

// Differs from the single-area case above in the root's name, which alone turns the request log
// off.
TEST_F(WebUiModuleAreas, SingleSpamAreaKeepsNoRequestLog) {
  AddArea("spam", 10, 1);
  server_.SetUpAreas(kIntegrateNone, "", "ISO-8859-1", &log_);
  EXPECT_EQ(server_.requestLog, nullptr);
}

TEST_F(WebUiModuleAreas, PortWarnings) {
  AddArea("home", 10, 1);
  server_.SetPort(8080);
  server_.configuredUrl.Set("http://h.example.org/");
  server_.SetUpAreas(kIntegrateNone, "", "UTF-8", &log_);
  // The message quotes the URL without the closing slash it was configured with.
  EXPECT_TRUE(
      log_.Holds("2/1 The URL specified ('http://h.example.org') does not include the port information "
                 "('8080'). Normally the "
                 "port is required unless you are using port rerouting at your firewall or NAT router."));
  // Removes the warning from the first set-up, which would otherwise make the next check fail.
  log_.lines.clear();
  server_.configuredUrl.Set("http://h.example.org:8080/");
  server_.SetUpAreas(kIntegrateNone, "", "UTF-8", &log_);
  EXPECT_FALSE(log_.Holds("does not include the port"));
  log_.lines.clear();
  server_.configuredUrl.Empty();
  server_.hostResolver = nullptr;
  server_.SetUpAreas(kIntegrateNone, "", "UTF-8", &log_);
  // Even with no configured URL and no resolver the server may still hold a URL, so the warning is
  // expected just when it is empty.
  if (server_.url.IsEmpty()) {
    EXPECT_TRUE(log_.Holds(
        "2/1 URL for web interface not setup - some features may be disabled or not function as expected"));
  }
}

TEST(WebUiModuleMemory, CountsPagesAndStrings) {
  testing::TempDir dir(true);
  CWebUiModule module;
  CStrBuf detail;
  // The baseline is measured rather than written as a number, because object sizes differ between
  // platforms; the test asks for growth alone.
  const long bare = module.MemoryUsage(detail);
  module.server.CreateBuiltInPages();
  EXPECT_GT(module.MemoryUsage(detail), bare);
}

}  // namespace
}  // namespace vireloft
