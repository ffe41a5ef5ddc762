#pragma once

#include <cstdint>

#include "shared/base/text/str_buf.h"

namespace vireloft {

class CStringList;

// Limits of one shell run.
struct PowerShellLimits {
  static constexpr int kRunTimeoutSeconds = 600;     // the child is killed then
  static constexpr int kMaxOutputBytes = 16 << 20;   // output beyond this is dropped
  static constexpr int kMaxOverrideBytes = 1 << 20;  // debug override files
};

// Appends text as one single-quoted PowerShell literal: "'" doubled, and the
// typographic single quotes U+2018 to U+201B doubled as PowerShell reads them
// as quotes too. -4 for text holding NUL, CR or LF or that is not UTF-8.
int AppendPowerShellLiteral(CStrBuf& out, const char* text);

// True when pwsh is found: at $VIRELOFT_PWSH when set, else on PATH. The
// message, when given, says where it looked.
bool IsPowerShellInstalled(CStrBuf* message);
// The Exchange installation folder from the registry; true when found.
bool GetExchangeInstallPath(CStrBuf& path, CStrBuf& message);

// Exchange shell tasks run through pwsh with an argument vector (never a
// shell command line), the process-scoped execution policy "Bypass", output
// capped and a deadline. Values from arguments enter scripts only as quoted
// literals. message collects failures. One thread per instance.
class CPowerShell {
 public:
  CPowerShell() = default;
  virtual ~CPowerShell() = default;
  CPowerShell(const CPowerShell&) = delete;
  CPowerShell& operator=(const CPowerShell&) = delete;

  // 0 when the shell ran (output trimmed into output), -2 when it could not.
  int RunPowerShell(int version, const char* command, CStrBuf* output, bool show, bool debug);
  // -4 when the script file could not be written or a value was refused.
  int RunScript(int version, const char* script, CStrBuf* output, bool show, bool debug);
  int RunScriptFile(int version, const char* path, CStrBuf* output, bool show, bool debug);
  int SetExecutionPolicy(const char* policy, bool show, bool debug);
  int GetExecutionPolicy(CStrBuf* output);

  int SetAnonymousRelay(int version, bool add, const char* connector, CStrBuf* output, bool show, bool debug);
  int GrantStorePermission(int version, CStrBuf* output, bool show, bool debug);
  int SetupJournalMailbox(int version, const CStrBuf& mailbox, CStrBuf* output, bool show, bool debug);
  // Exports a mailbox's content to a file (Export-Mailbox on version 3, a
  // mailbox export request on version 4). after, before: seconds, 0 for none;
  // sizes 0 for none (minSize in bytes, maxSize in thousands of bytes); rule
  // lists may be null. -5 for other versions, -2 without PowerShell.
  int ExportMailbox(int version, const char* mailbox, int64_t after, int64_t before, long minSize,
                    long maxSize, const CStringList* subjectInclude, const CStringList* subjectExclude,
                    const CStringList* folderInclude, const CStringList* folderExclude, bool permission,
                    bool deleteContent, const char* targetPath, CStrBuf* output, bool show, bool debug);
  int DeleteMailboxContent(int version, const char* mailbox, CStrBuf* output, bool show, bool debug);
  int CreateReceiveConnector(int version, const char* name, const char* bindingAddress, int port,
                             const char* remoteIpRanges, const char* hostName, const char* server,
                             bool bypass, CStrBuf* output, bool show, bool debug);

  // Deadline of one run in seconds (tests shorten it).
  void SetRunTimeout(int seconds) { runTimeoutSeconds_ = seconds; }

  CStrBuf message;

 private:
  int runTimeoutSeconds_ = PowerShellLimits::kRunTimeoutSeconds;
};

// Rules of the pattern language as a PowerShell filter (property given) or
// folder list (property null); 1 when every rule was expressed.
int RulesToShellFilter(const CStringList& rules, CStrBuf& out, const char* property, bool folder);

// The command-line front ends: "-powershellpresent" and "-powershell <what>
// ...". args are the words after the option. Exit status: 0 or 1.
int PowerShellPresentCommand(CStrBuf& out);
int PowerShellCommand(int count, const char* const* args, CStrBuf& out);

}  // namespace vireloft
