/*
 * Checks the hooks a service installs when it starts: that the standard wiring fills them, that a
 * hook left empty is reported by name, and that installing them carries the values to the layers
 * that use them. Installed hooks are process-wide state, so the fixture resets them after a test.
 * The log, handler and clock defined here are simple substitutes, recognised afterwards by their
 * address or by the value they return.
 */
#include "shared/core/hooks/service_hooks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/core/cipher/cipher.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/threads/lock_file.h"
#include "tests/core/service_testutil.h"

namespace vireloft {
namespace {

using Names = std::vector<std::string>;

class RecordingLog : public CLogTarget {
 public:
  void Log(int, int, const char* text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

class NoHandler : public CTemplateHandler {};

int64_t FixedClock() { return 1234567; }

// Puts back the process-wide settings a test installed.
class StartupHooksTest : public testing::InTempFolder {
 protected:
  // The log and the handler are members of this fixture, so process-wide pointers to them must be
  // replaced before it is destroyed. The base class goes last because the lock folder may be its
  // temporary folder.
  void TearDown() override {
    InstallStartupHooks(StartupHooks{});
    platform::SetLockFolder("");
    SetCipherKeyFolder(nullptr);
    InTempFolder::TearDown();
  }
  RecordingLog log_;
  NoHandler handler_;
};

TEST_F(StartupHooksTest, TheServiceWiringLeavesNoHookEmpty) {
  for (bool unclean : {false, true}) {
    // Both values are tried because logUncleanStart can also be unset: false is an answer and must
    // not be reported as an empty hook.
    StartupHooks hooks = ServiceStartupHooks({&log_, &handler_, unclean});
    EXPECT_EQ(EmptyStartupHooks(hooks), Names{});
    EXPECT_EQ(hooks.service.logUncleanStart, unclean);
  }
}

TEST_F(StartupHooksTest, EachEmptyHookIsNamed) {
  struct Case {
    std::function<void(StartupHooks&)> clear;
    const char* name;
  } cases[] = {
      {[](StartupHooks& h) { h.platform.wallClock = nullptr; }, "platform.wallClock"},
      {[](StartupHooks& h) { h.platform.lockFolder.clear(); }, "platform.lockFolder"},
      {[](StartupHooks& h) { h.base.xmlEncryptedFileReader = nullptr; }, "base.xmlEncryptedFileReader"},
      {[](StartupHooks& h) { h.base.templateLogWriter = nullptr; }, "base.templateLogWriter"},
      {[](StartupHooks& h) { h.base.templateApplicationHandler = nullptr; },
       "base.templateApplicationHandler"},
      {[](StartupHooks& h) { h.base.sqlTraceLogFactory = nullptr; }, "base.sqlTraceLogFactory"},
      {[](StartupHooks& h) { h.service.configWarningLog = nullptr; }, "service.configWarningLog"},
      {[](StartupHooks& h) { h.service.cipherKeyFolder.clear(); }, "service.cipherKeyFolder"},
      {[](StartupHooks& h) { h.service.logUncleanStart.reset(); }, "service.logUncleanStart"},
  };
  for (const Case& c : cases) {
    // A full set is built anew for each case and one hook is cleared, so the result must hold
    // exactly that one name.
    StartupHooks hooks = ServiceStartupHooks({&log_, &handler_, false});
    c.clear(hooks);
    EXPECT_EQ(EmptyStartupHooks(hooks), Names{c.name});
  }
  // The service's start leaves out what only it can give.
  EXPECT_EQ(EmptyStartupHooks(ServiceStartupHooks({})),
            (Names{"base.templateApplicationHandler", "service.configWarningLog"}));
}

TEST_F(StartupHooksTest, InstallFillsEveryLayer) {
  StartupHooks hooks = ServiceStartupHooks({&log_, &handler_, true});
  // These replace the service's own choices with values the checks below can recognise.
  hooks.platform.wallClock = FixedClock;
  hooks.platform.lockFolder = dir_->path();
  hooks.service.cipherKeyFolder = "keys-here";
  InstallStartupHooks(hooks);

  EXPECT_EQ(platform::WallClockNow(), 1234567);
  EXPECT_EQ(platform::LockFolder(), dir_->path());
  EXPECT_EQ(GetXmlEncryptedFileReader(), hooks.base.xmlEncryptedFileReader);
  EXPECT_EQ(GetSqlTraceLogFactory(), hooks.base.sqlTraceLogFactory);
  EXPECT_EQ(CTemplate::GetApplicationHandler(), &handler_);
  EXPECT_EQ(GetConfigWarningLog(), &log_);
  EXPECT_EQ(CipherKeyFolder(), "keys-here");
  EXPECT_TRUE(LogUncleanStart());

  // The template writer reaches the log the template names.
  TemplateLogWriter writer = GetTemplateLogWriter();
  ASSERT_NE(writer, nullptr);
  {
    // The log is named "tmpl" and writes tmpl.log, the file read below.
    CLogFile templateLog("tmpl", 1, 0, 0);
    writer(&templateLog, kLogError, kLogCritical, "missing include");
    templateLog.Flush(1);
  }
  EXPECT_NE(ReadText("tmpl.log").find("missing include"), std::string::npos);
  // Without a log the writer must simply return; there is no result to check.
  writer(nullptr, kLogError, kLogCritical, "nowhere");
}

}  // namespace
}  // namespace vireloft
