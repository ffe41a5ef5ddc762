/*
 * Checks that the hooks put in place by InstallWebUiModuleHooks make a CServiceApp create, poll
 * and remove a web module as its webAdministrationEnabled flag changes. The fixture installs the
 * hooks before it makes the app, and the tests then drive the app's own calls and look at the
 * module that results. The second test swaps in IIS functions that write to a shared call list, so
 * it can follow an integration being made and taken down within one RemoveService call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "shared/service/app/application.h"
#include "shared/service/directory/iis_integration.h"
#include "shared/webui/ui/help_page.h"
#include "shared/webui/ui/settings_page.h"
#include "shared/webui/ui/web_ui_module.h"
#include "tests/core/service_testutil.h"
#include "tests/webui/ui/web_ui_module_testutil.h"

namespace vireloft {
namespace {

// Configure ignores its arguments and returns 1, so the tests fill the app's descriptor and
// configuration through the fixture instead.
class HookApp : public CServiceApp {
 public:
  HookApp() : CServiceApp(0, "Maker", "https://example.invalid", "Vireloft", "News", "2.4.1", nullptr) {}
  int Configure(CConfigFile*, CXmlNode*, const char*) override { return 1; }
};

// Global because the recorders are plain functions with no object to write to. It outlives a test,
// so a test clears it before relying on its contents.
std::vector<std::string> g_iisCalls;

// Version 6.0 leads to the default.asp script, which is why SetUp writes default.asp.tmpl and no
// template for default.aspx.
int InstalledIis(CStrBuf& version, CStrBuf& issues) {
  version.Set("6.0");
  issues.Empty();
  return 1;
}
int RecordCreate(int, const char* name, const char*, int, CStrBuf&) {
  g_iisCalls.push_back(std::string("create ") + name);
  return 0;
}
int RecordRemove(int, const char* name, const char*, int, CStrBuf&) {
  g_iisCalls.push_back(std::string("remove ") + name);
  return 0;
}

// The service library's web administration hooks filled by the module.
class WebUiModuleHooks : public testing::InTempFolder {
 protected:
  // The folders and the template have relative paths, so the base SetUp has to come first.
  void SetUp() override {
    InTempFolder::SetUp();
    std::filesystem::create_directories("logs");
    std::filesystem::create_directories("webui/wwwroot");
    testing::WriteText("webui/default.asp.tmpl", "<?QVT_WEBUI_HOST?>");
    InstallWebUiModuleHooks();
    app_ = std::make_unique<HookApp>();
  }
  // Destroys the app while the hooks are still set, then clears the hooks and IIS functions, which
  // would otherwise carry over into later tests.
  void TearDown() override {
    app_.reset();
    SetWebAdministrationHooks(WebAdministrationHooks());
    SetIisFunctions(nullptr);
    InTempFolder::TearDown();
  }
  // Gives null both for no module and for a module of another type, so a non-null result proves
  // the type too.
  CWebUiModule* Module() { return dynamic_cast<CWebUiModule*>(app_->webAdministrationModule); }
  bool Listed(CServiceComponent* component) {
    return std::any_of(app_->components.begin(), app_->components.end(),
                       [&](const std::unique_ptr<CServiceComponent>& c) { return c.get() == component; });
  }
  // Loads the settings into the app but does not configure the module; the caller does that. A
  // failed ASSERT leaves this helper, not the calling test.
  void Configure(const std::string& text) {
    std::unique_ptr<CXmlDocument> descriptor = testing::LoadWebUiDescriptor();
    ASSERT_NE(descriptor, nullptr);
    app_->descriptor.root = std::move(descriptor->root);
    app_->configuration = testing::ConfigFromText(text);
    ASSERT_NE(app_->configuration, nullptr);
  }

  std::unique_ptr<HookApp> app_;
};

TEST_F(WebUiModuleHooks, FlagMakesAndRemovesTheModule) {
  app_->CreateStandardComponents();
  EXPECT_EQ(app_->webAdministrationModule, nullptr);

  app_->webAdministrationEnabled = 1;
  app_->CreateStandardComponents();
  CWebUiModule* module = Module();
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(Listed(module));
  EXPECT_NE(module->log, nullptr);
  EXPECT_NE(module->server.GetSettingsPage(), nullptr);
  EXPECT_NE(module->server.GetHelpPage(), nullptr);
  EXPECT_STREQ(module->Section(), "webui");
  EXPECT_STREQ(module->DisplayName(), "Web UI");
  ASSERT_TRUE(module->fileRoot.has_value());
  EXPECT_EQ(*module->fileRoot, "./webui");
  EXPECT_EQ(*module->customFolder, "./mywebui");
  EXPECT_EQ(*module->includePatterns, "*.tmpl,*.css");
  EXPECT_EQ(*module->excludePatterns, "*.asp*,*.php*");
  // Once.
  app_->CreateStandardComponents();
  EXPECT_EQ(Module(), module);

  // Its server is polled while it is active, stopped otherwise.
  Configure("[WebUI]\r\nPortEnable=0\r\n");
  module->Configure(app_->configuration.get(), app_->descriptor.root.get(), nullptr);
  app_->StartComponents();
  // PortEnable=0 does not keep the server off the list; the module's active field decides that.
  EXPECT_NE(std::find(app_->socketObjects.begin(), app_->socketObjects.end(), &module->server),
            app_->socketObjects.end());
  module->active = 0;
  // Starting again drops the server from the earlier start, so the list does not simply grow.
  app_->StartComponents();
  EXPECT_TRUE(app_->socketObjects.empty());

  app_->webAdministrationEnabled = 0;
  app_->CreateStandardComponents();
  EXPECT_EQ(app_->webAdministrationModule, nullptr);
  EXPECT_FALSE(Listed(module));
}

TEST_F(WebUiModuleHooks, RemovingTheServiceTakesIisDown) {
  IisFunctions functions;
  functions.detect = InstalledIis;
  functions.createVirtualDirectory = RecordCreate;
  functions.removeVirtualDirectory = RecordRemove;
  SetIisFunctions(&functions);
  g_iisCalls.clear();
  const std::string units = dir_->path() + "/units";
  std::filesystem::create_directories(units);
  const std::string systemctl = dir_->path() + "/systemctl";
  std::ofstream(systemctl) << "#!/bin/sh\nexit 0\n";
  // The stream creates the script without an execute bit, so it is added here.
  chmod(systemctl.c_str(), 0755);
  setenv("VIRELOFT_UNIT_DIR", units.c_str(), 1);
  setenv("VIRELOFT_SYSTEMCTL", systemctl.c_str(), 1);
  Configure("[WebUI]\r\nPortEnable=0\r\nIntegrate=iis\r\nIISVDir=admin\r\n");

  // Off: nothing is made.
  app_->RemoveService();
  EXPECT_TRUE(g_iisCalls.empty());
  // On: a module is made, configured (which integrates here) and takes
  // its integration down.
  app_->webAdministrationEnabled = 1;
  app_->RemoveService();
  // Comparing the whole list also proves the order and that neither call came twice. The name
  // comes from IISVDir.
  EXPECT_EQ(g_iisCalls, (std::vector<std::string>{"create admin", "remove admin"}));
  EXPECT_EQ(app_->webAdministrationModule, nullptr);
  unsetenv("VIRELOFT_UNIT_DIR");
  unsetenv("VIRELOFT_SYSTEMCTL");
}

}  // namespace
}  // namespace vireloft
