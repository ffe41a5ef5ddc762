#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "shared/core/config/config_file.h"
#include "shared/net/hooks/net_hooks.h"
#include "shared/net/http/sync_client.h"
#include "shared/platform/registry/registry_store.h"
#include "shared/service/app/application.h"
#include "shared/service/cmdline/command_line.h"
#include "shared/service/directory/exchange_config.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

class OptionsApp : public CServiceApp {
 public:
  OptionsApp()
      : CServiceApp(0, "Quorvant", "https://example.invalid/", "Vireloft", "News", "0.1.0", nullptr) {}
  int OnStart() override {
    ++onStartCalls;
    return 0;
  }
  // Word 0 is the program name, as in argv, so the options of a test start at index 1.
  void SetArguments(const std::vector<const char*>& words) {
    arguments = std::make_unique<CStringList>();
    arguments->AddCopy("vireloft");
    for (const char* word : words) arguments->AddCopy(word);
  }
  int onStartCalls = 0;
};

// A stand-in pwsh that prints a fixed line, and an Exchange installation in
// a registry of the test's own.
class PowerShellOptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pwsh_ = dir_.path() + "/pwsh";
    std::ofstream(pwsh_) << "#!/bin/sh\necho 'shell ran'\nexit 0\n";
    // The stream is a temporary that closes at the end of its statement, so the script is complete
    // before it gets the execute bit, which a newly written file lacks.
    chmod(pwsh_.c_str(), 0755);
    setenv("VIRELOFT_PWSH", pwsh_.c_str(), 1);
    setenv("VIRELOFT_REGISTRY_DIR", dir_.path().c_str(), 1);
    std::string key = platform::RegistryRootFolder(platform::RegistryRoot::kLocalMachine);
    std::filesystem::create_directories(key);
    // key is passed both as parent and as result, so each pass goes one level deeper, and after
    // five passes it names the Setup key that gets the two values below.
    for (const char* element : {"SOFTWARE", "Microsoft", "ExchangeServer", "v14", "Setup"}) {
      ASSERT_TRUE(platform::OpenRegistryKey(key, element, true, &key));
    }
    ASSERT_TRUE(platform::WriteRegistryValue(key, {"MsiProductMajor", platform::kRegDword, "14"}));
    ASSERT_TRUE(platform::WriteRegistryValue(key, {"MsiInstallPath", platform::kRegSz, "/opt/Exchange/"}));
  }
  // The environment belongs to the process, so without this a later test would look for its shell
  // and registry in a folder that is gone. It also drops the /nonexistent path that some tests
  // set.
  void TearDown() override {
    unsetenv("VIRELOFT_PWSH");
    unsetenv("VIRELOFT_REGISTRY_DIR");
  }
  // Handled flag, exit status and standard output of one command line.
  std::string Run(std::initializer_list<const char*> words, int* handled, int* status) {
    // A new application for each line keeps the exit status of an earlier run out of this one;
    // both results are copied out before it is destroyed.
    OptionsApp app;
    app.SetArguments(words);
    ::testing::internal::CaptureStdout();
    *handled = app.ProcessCommandLine();
    *status = app.exitStatus;
    return ::testing::internal::GetCapturedStdout();
  }

  testing::TempDir dir_{true};  // the DNS resolver leaves its root list here
  std::string pwsh_;
};

TEST_F(PowerShellOptionTest, PresentAnswersFromTheInstalledShell) {
  int handled = 0;
  int status = 0;
  EXPECT_EQ(Run({"-powershellpresent"}, &handled, &status), "Powershell present\n");
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(status, 0);
  // The fixture's shell worked a moment ago, so this run passes only if the variable is read again
  // and no earlier answer is kept.
  setenv("VIRELOFT_PWSH", "/nonexistent/pwsh", 1);
  const std::string out = Run({"-powershellpresent"}, &handled, &status);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the text
  // after the colon is left open.
  EXPECT_EQ(out.rfind("Powershell not present:\n", 0), 0u) << out;
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(status, 1);
}

TEST_F(PowerShellOptionTest, CommandWordsFollowTheOption) {
  int handled = 0;
  int status = 0;
  std::string out = Run({"-powershell", "recvconnector", "-name", "Relay"}, &handled, &status);
  EXPECT_NE(out.find("shell ran"), std::string::npos) << out;
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(status, 0);
  out = Run({"-powershell"}, &handled, &status);
  EXPECT_EQ(out, "Powershell missing argument\n");
  EXPECT_EQ(status, 1);
  // Now a word is given but the shell is gone. The message is this one line exactly, without the
  // detail that -powershellpresent adds after a colon.
  setenv("VIRELOFT_PWSH", "/nonexistent/pwsh", 1);
  out = Run({"-powershell", "recvconnector"}, &handled, &status);
  EXPECT_EQ(out, "Powershell not present\n");
  EXPECT_EQ(status, 1);
}

TEST_F(PowerShellOptionTest, TheOptionWordIsCaseSensitive) {
  OptionsApp app;
  app.SetArguments({"-PowershellPresent"});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int handled = app.ProcessCommandLine();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Not the shell's option: the product's switches are asked, then it is
  // an unknown option.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(app.exitStatus, 2);
  EXPECT_NE(err.find("unknown option '-PowershellPresent'"), std::string::npos) << err;
  // OnStart was asked once although the word ends as refused: it returned 0, so it did not claim
  // the word.
  EXPECT_EQ(app.onStartCalls, 1);
}

// The child's exit status carries the verdict: 0 only if the setting 0 left Exchange absent and
// the setting 1 then made it present. The order matters, because a flag that was already set would
// spoil the first check. The registry folder is new and empty, so no installation can be found
// there.
TEST(ApplicationInitializeTest, ExchangeForcePresentSettingForcesExchange) {
  // In a child: the flag is process-wide and cannot be cleared.
  EXPECT_EXIT(
      {
        testing::TempDir dir;
        setenv("VIRELOFT_REGISTRY_DIR", dir.path().c_str(), 1);
        OptionsApp app;
        CConfigFile off;
        off.Parse("[Default]\nExchangeForcePresent=0\n");
        app.CApplication::Initialize(&off, nullptr);
        const bool offAbsent = !IsExchangePresent();
        CConfigFile on;
        on.Parse("[Default]\nExchangeForcePresent=1\n");
        app.CApplication::Initialize(&on, nullptr);
        _exit(offAbsent && IsExchangePresent() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Every option of the usage text has a line of meaning: after its operands
// in the same line, or on the next line when the option is long.
void ExpectOneMeaningPerOption(const std::string& usage) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < usage.size();) {
    const size_t end = usage.find('\n', at);
    // On a last line without a newline, end is npos and the count is huge; substr cuts it at the
    // end of the text, and the next statement ends the loop.
    lines.push_back(usage.substr(at, end - at));
    at = end == std::string::npos ? usage.size() : end + 1;
  }
  std::set<std::string> listed;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("  -", 0) != 0) continue;
    // In "  -action <NAME>" the first blank after index 2 is at 9, so the word is the 7 characters
    // "-action". If neither blank nor comma follows, the rest of the line is taken.
    const std::string word = line.substr(2, line.find_first_of(" ,", 2) - 2);
    listed.insert(word);
    // One blank separates an option from its operand, two or more set off the meaning. Trailing
    // blanks alone do not count, hence the second search.
    const size_t gap = line.find("  ", 2);
    const bool sameLine = gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos;
    // A meaning on the next line has 24 blanks before it, and a size above 30 leaves at least 7
    // characters after them.
    const bool nextLine =
        i + 1 < lines.size() && lines[i + 1].rfind(std::string(24, ' '), 0) == 0 && lines[i + 1].size() > 30;
    EXPECT_TRUE(sameLine || nextLine) << "no meaning for " << line;
  }
  int count = 0;
  const CommandLineOption* tools = ToolOptions(&count);
  // An option added to the table without a usage line fails here. listed is a set, so this proves
  // presence and does not notice a word listed twice.
  for (int i = 0; i < count; ++i) EXPECT_EQ(listed.count(tools[i].word), 1u) << tools[i].word;
  for (const char* word : {"-install", "-action", "-stop", "-testproxy", "-mxlookup", "-runafter", "--help"})
    EXPECT_EQ(listed.count(word), 1u) << word;
  EXPECT_NE(usage.find("  -action <NAME> "), std::string::npos) << usage;
}

TEST(ServiceOptionsTest, HelpPrintsTheOptionsAndUnknownOptionsAreRefused) {
  testing::TempDir dir(true);  // the DNS resolver leaves its root list here
  // "-installx" shows that -install is not matched by its beginning, and "plain" that a word
  // without a dash is refused as well.
  struct Case {
    const char* word;
    int status;
    bool usageOut;  // the full usage on standard output
    bool errorOut;  // a usage line on standard error
  } cases[] = {
      {"--help", 0, true, false},  {"-h", 0, true, false},        {"-?", 0, true, false},
      {"--bogus", 2, false, true}, {"-installx", 2, false, true}, {"plain", 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    OptionsApp app;
    // The usage line prints this name, so it has to be set before the run.
    app.programName = "vireloft";
    app.SetArguments({c.word});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app.ProcessCommandLine(), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app.exitStatus, c.status);
    EXPECT_EQ(out.find("Usage: vireloft [option]") != std::string::npos, c.usageOut) << out;
    if (c.usageOut) ExpectOneMeaningPerOption(out);
    EXPECT_EQ(err.find("unknown option") != std::string::npos, c.errorOut) << err;
  }
  // Options that go on to the normal start are not unknown.
  for (const char* word : {"-teststringcounter", "-imageresizedir", "-runafter"}) {
    OptionsApp app;
    app.SetArguments({word});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app.ProcessCommandLine(), 0) << word;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << word;
    EXPECT_EQ(app.exitStatus, 0) << word;
  }
}

// Both lookups accept a value joined to its word or standing in the next argument. They return
// null when the word is absent but an empty string when nothing follows it, so a caller can tell
// "not given" from "given without a value".
TEST(ServiceOptionsTest, OptionValuesAreJoinedOrTheNextArgument) {
  struct Case {
    std::vector<const char*> arguments;
    const char* word;
    const char* value;  // null: absent
  } cases[] = {
      {{"-actionGETSTATUS", "-host127.0.0.1:10000"}, "-host", "127.0.0.1:10000"},
      {{"-action", "GETSTATUS", "-host", "127.0.0.1:10000"}, "-host", "127.0.0.1:10000"},
      {{"-action", "GETSTATUS", "-password", "a b"}, "-password", "a b"},
      {{"-action", "GETSTATUS", "-params", "x=1&y=2"}, "-params", "x=1&y=2"},
      {{"-action", "GETSTATUS", "-password"}, "-password", ""},
      {{"-action", "GETSTATUS"}, "-password", nullptr},
      {{"-stop", "-Password", "x"}, "-password", nullptr},  // the prefix is case-sensitive
  };
  for (const Case& c : cases) {
    OptionsApp app;
    app.SetArguments(c.arguments);
    const char* value = ArgumentValue(app, c.word);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr) << c.word;
    } else {
      ASSERT_NE(value, nullptr) << c.word;
      EXPECT_STREQ(value, c.value) << c.word;
    }
  }
  // ArgumentAfter ignores case: -URL answers to -url here, while ArgumentValue above does not take
  // -Password for -password.
  struct After {
    std::vector<const char*> arguments;
    const char* word;
    const char* value;
  } afters[] = {
      {{"-testproxy", "-url", "http://a/"}, "-url", "http://a/"},
      {{"-testproxy", "-urlhttp://a/"}, "-url", "http://a/"},
      {{"-testproxy", "-URL", "http://a/"}, "-url", "http://a/"},
      {{"-testproxy", "-port"}, "-port", ""},
      {{"-testproxy"}, "-type", nullptr},
  };
  for (const After& c : afters) {
    OptionsApp app;
    app.SetArguments(c.arguments);
    const char* value = ArgumentAfter(app, c.word);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr) << c.word;
    } else {
      ASSERT_NE(value, nullptr) << c.word;
      EXPECT_STREQ(value, c.value) << c.word;
    }
  }
}

TEST(ApplicationNetHooksTest, HostResolverFetchesWithTheHttpClient) {
  NetHooks hooks = ServiceNetHooks();
  EXPECT_TRUE(EmptyNetHooks(hooks).empty());
  EXPECT_EQ(hooks.hostResolverFetch, &FetchWithHttpClient);
  OptionsApp app;
  app.programName = "vireloft";
  // The hooks were built before this application existed, so the name has to be read when the hook
  // is called.
  EXPECT_EQ(hooks.dnsProgramName(), "vireloft");
}

}  // namespace
}  // namespace vireloft
