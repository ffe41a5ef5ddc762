#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "shared/base/log/log_codes.h"
#include "shared/base/text/str_buf.h"
#include "shared/net/startup/network.h"
#include "shared/service/app/application.h"
#include "shared/service/cmdline/command_line.h"
#include "shared/service/log/log_file.h"
#include "shared/service/powershell/powershell.h"

namespace vireloft {

namespace {

[[maybe_unused]] CServiceApp& Service(CApplication& app) { return static_cast<CServiceApp&>(app); }

[[maybe_unused]] void LogExecuted(CApplication& app, const char* option) {
  if (app.log == nullptr) return;
  app.log->LogF(kLogService, kLogGeneral, "Command line option '%s' executed, application exited.", option);
  app.log->Flush(1);
}

// "-powershellpresent", or "-powershell" and the words after it.
int PowerShell(CApplication& app) {
  CStrBuf out;
  int status = 0;
  if (std::strcmp(CommandArgument(app, 1), "-powershellpresent") == 0) {
    status = PowerShellPresentCommand(out);
  } else {
    std::vector<const char*> words;
    for (int i = 2; i < CommandArgumentCount(app); ++i) words.push_back(CommandArgument(app, i));
    status = PowerShellCommand(int(words.size()), words.data(), out);
  }
  if (!out.IsEmpty()) {
    std::fwrite(out.c_str(), 1, size_t(out.length), stdout);
    if (out.LastChar() != '\n') std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  return status;
}

const CommandLineOption kServiceOptions[] = {
    {"-powershell", CommandLineOption::kPrefix, true, true, PowerShell},
};

}  // namespace

int CServiceApp::ProcessCommandLine() {
  if (CommandArgumentCount(*this) > 1 && networkStarted == 0 && NetworkStartup(dnsEnabled) == 0)
    networkStarted = 1;
  const int count = int(sizeof(kServiceOptions) / sizeof(kServiceOptions[0]));
  const CommandLineOption* option = FindCommandLineOption(kServiceOptions, count, CommandArgument(*this, 1));
  int handled = 0;
  if (option != nullptr) {
    exitStatus = option->run(*this);
    handled = option->endsRun ? 1 : 0;
    if (handled == 0) exitStatus = 0;
  }
  if (handled != 0) {
    if (const char* command = ArgumentAfter(*this, "-runafter"); command != nullptr)
      runAfterCommand = command;
    SetFinished(1);
    return 1;
  }
  if (CApplication::ProcessCommandLine() == 0) return 0;
  SetFinished(1);
  return 1;
}

}  // namespace vireloft
