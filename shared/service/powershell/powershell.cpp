/*
 * Runs PowerShell on behalf of the Exchange functions: it builds cmdlet text, starts pwsh and
 * hands back the captured output. The builder methods turn their arguments into script text,
 * quoting them with AppendPowerShellLiteral, and pass it to RunScript. RunScript writes a
 * temporary script, RunScriptFile turns its path into a call command, and RunPowerShell starts the
 * process and reads its output up to a time and a size limit. Explanations for the caller gather
 * in the member "message", beside an integer result where 0 is success. PowerShellCommand maps
 * command-line words onto these methods.
 */
#include "shared/service/powershell/powershell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/io/paths.h"
#include "shared/base/registry/registry_key.h"
#include "shared/platform/process/spawn.h"
#include "shared/service/directory/exchange_config.h"
#include "shared/service/shell/message_box.h"

namespace vireloft {

namespace {

// Returned when a text cannot be quoted as a literal or the temporary script cannot be written;
// the script concerned is then not started.
constexpr int kRefused = -4;
// Covers no pwsh, no usable Exchange path, a failed spawn, a missing script file and a run that
// was killed. A script that ran to its end with a non-zero exit code gives -1 instead.
constexpr int kNotAvailable = -2;
constexpr const char* kCaption = "PowerShell";

// Checks lead bytes and the number of continuation bytes. 0xC0, 0xC1 and values above 0xF4 are
// refused as lead bytes.
bool IsUtf8Text(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    unsigned char c = *p;
    int extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    // The terminating zero is not a continuation byte, so a sequence cut short at the end of the
    // text returns false here before anything behind the terminator is read.
    for (int k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

// Where pwsh is: $VIRELOFT_PWSH when set, else the first "pwsh" on PATH.
bool FindPwsh(std::string* program, CStrBuf* trace) {
  // A non-empty VIRELOFT_PWSH decides alone: when it does not name something executable the search
  // fails, and PATH is not tried as a fallback.
  const char* configured = getenv("VIRELOFT_PWSH");
  if (configured != nullptr && *configured != '\0') {
    bool ok = access(configured, X_OK) == 0;
    if (trace != nullptr)
      trace->AppendFormat("VIRELOFT_PWSH %s:%s\n", configured, ok ? "FOUND" : "NOT FOUND");
    if (ok) *program = configured;
    return ok;
  }
  const char* path = getenv("PATH");
  std::string folders = path != nullptr ? path : "";
  size_t start = 0;
  // With PATH "/opt/ps:/usr/bin" the candidates are /opt/ps/pwsh and then /usr/bin/pwsh. Empty
  // entries, as in "a::b", are skipped and do not stand for the current folder.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!folder.empty()) {
      std::string candidate = folder + "/pwsh";
      if (access(candidate.c_str(), X_OK) == 0) {
        if (trace != nullptr) trace->AppendFormat("PATH %s:FOUND\n", candidate.c_str());
        *program = candidate;
        return true;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (trace != nullptr) trace->AppendFormat("pwsh not on PATH %s\n", folders.c_str());
  return false;
}

// An override file is honoured only when it is a regular file of this user
// that nobody else may write.
bool ReadOverride(const char* name, CStrBuf& content, CStrBuf& message) {
  struct stat info {};
  // lstat looks at the name itself, so a symbolic link fails the regular-file test below even when
  // its target would pass. A missing file is the normal case and leaves no message.
  if (lstat(name, &info) != 0) return false;
  // The mask 022 covers write permission for group and others: mode 0644 passes, 0664 is refused.
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 022) != 0) {
    message.AppendFormat("Override %s ignored: not a private regular file\n", name);
    return false;
  }
  FILE* file = fopen(name, "rb");
  if (file == nullptr) return false;
  content.Empty();
  char buffer[4096];
  size_t n = 0;
  bool ok = true;
  while (ok && (n = fread(buffer, 1, sizeof buffer, file)) > 0) {
    // The size is tested before the block is added. A file over the limit is dropped as a whole,
    // not cut, since half a script must not run; content may then hold a part, so callers use it
    // only when the result is true.
    ok = content.length + static_cast<int>(n) <= PowerShellLimits::kMaxOverrideBytes &&
         content.AppendBytes(static_cast<int>(n), buffer) >= 0;
  }
  ok = ok && ferror(file) == 0;
  fclose(file);
  if (!ok || content.IsEmpty()) return false;
  message.AppendFormat("Override %s used\n", name);
  return true;
}

// Strips blanks, tabs and line ends from both ends; text made of nothing else becomes empty, which
// RunPowerShell relies on to report that there was no output.
void Trim(CStrBuf& text) {
  std::string s(text.c_str(), static_cast<size_t>(text.length));
  size_t first = s.find_first_not_of(" \t\r\n");
  size_t last = s.find_last_not_of(" \t\r\n");
  s = first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
  text.Assign(static_cast<int>(s.size()), s.data());
}

bool AppendToFile(const char* path, const char* text) {
  FILE* file = fopen(path, "ab");
  if (file == nullptr) return false;
  bool ok = fputs(text, file) >= 0 && fputc('\n', file) != EOF;
  // fclose stands first so that the file is closed even when writing failed; its own result counts
  // too, because buffered text may reach the disk only then.
  return fclose(file) == 0 && ok;
}

// Appends literals of a comma-separated list, joined by ",".
int AppendLiteralList(CStrBuf& out, const char* list) {
  std::string all = list != nullptr ? list : "";
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t comma = all.find(',', start);
    std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!first) out.Append(",");
    first = false;
    if (AppendPowerShellLiteral(out, item.c_str()) < 0) return kRefused;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return 0;
}

// A local time as the Exchange cmdlets read it: "MM/DD/YYYY H:MM".
void AppendShellDate(CStrBuf& out, int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&t, &local);
  out.AppendFormat("%02ld/%02ld/%ld %ld:%02ld", static_cast<long>(local.tm_mon + 1),
                   static_cast<long>(local.tm_mday), static_cast<long>(local.tm_year + 1900),
                   static_cast<long>(local.tm_hour), static_cast<long>(local.tm_min));
}

// Rules of a comma-separated list; commas inside a rule's parentheses stay.
void SplitRules(const char* list, CStringList& rules) {
  if (list == nullptr || *list == '\0') return;
  std::string rule;
  int depth = 0;
  for (const char* p = list;; ++p) {
    if (*p == '\0' || (*p == ',' && depth == 0)) {
      if (!rule.empty()) rules.AddCopy(rule.c_str());
      rule.clear();
      if (*p == '\0') break;
      continue;
    }
    if (*p == '(') ++depth;
    if (*p == ')' && depth > 0) --depth;
    rule += *p;
  }
}

// Goes between a permission cmdlet and the quoted name of the right; the blanks at both ends are
// needed because callers add none.
constexpr const char* kAnonymous = " -User \"NT AUTHORITY\\ANONYMOUS LOGON\" -ExtendedRights ";

}  // namespace

// Makes a single-quoted literal, in which PowerShell expands neither variables nor subexpressions:
// O'Brien becomes 'O''Brien', and null becomes ''. Text with a line break or malformed UTF-8 is
// refused before anything is appended, so out is unchanged on failure. Names and paths from
// callers have to pass through here before they join a script.
int AppendPowerShellLiteral(CStrBuf& out, const char* text) {
  if (text == nullptr) text = "";
  if (strpbrk(text, "\r\n") != nullptr || !IsUtf8Text(text)) return kRefused;
  out.AppendChar('\'');
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\'') {
      // PowerShell also takes the typographic quotes U+2018 to U+201B for single quotes. In UTF-8
      // they are E2 80 98 to E2 80 9B, so the whole three-byte character is doubled, just like a
      // plain quote.
      out.Append("''");
    } else if (c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
               static_cast<unsigned char>(p[2]) >= 0x98 && static_cast<unsigned char>(p[2]) <= 0x9B) {
      out.AppendBytes(3, p);
      out.AppendBytes(3, p);
      // Skips two bytes; the loop's own step takes the third.
      p += 2;
    } else {
      out.AppendChar(*p);
    }
  }
  out.AppendChar('\'');
  return 0;
}

bool IsPowerShellInstalled(CStrBuf* message) {
  std::string program;
  return FindPwsh(&program, message);
}

// Fills path only for the two versions handled below; any other detected version returns false.
// RunPowerShell calls this before each start, so supporting a further version begins here.
bool GetExchangeInstallPath(CStrBuf& path, CStrBuf& message) {
  path.Empty();
  int version = 0;
  if (DetectExchange(&version, &message) == 0) return false;
  CRegistryKey view32;
  CRegistryKey view64;
  view64.Open("", nullptr, CRegistryKey::kOption64Bit, nullptr);
  // The setup key of this version is looked for in both registry views, and the first one that
  // answers wins; the newer version is read from the 64-bit view alone.
  if (version == kExchange8) {
    return view32.ReadPathString(true, "Microsoft\\Exchange\\v8.0\\Setup", "MsiInstallPath", &path,
                                 &message) ||
           view64.ReadPathString(true, "Microsoft\\Exchange\\v8.0\\Setup", "MsiInstallPath", &path, &message);
  }
  if (version == kExchange14) {
    return view64.ReadPathString(true, "Microsoft\\ExchangeServer\\v14\\Setup", "MsiInstallPath", &path,
                                 &message);
  }
  return false;
}

// Runs one command and returns 0, -1 for a non-zero exit code, or kNotAvailable. The version
// argument is ignored, which is why the execution policy methods can pass 0.
int CPowerShell::RunPowerShell(int /*version*/, const char* command, CStrBuf* output, bool show, bool debug) {
  CStrBuf trace;
  std::string program;
  if (!FindPwsh(&program, &trace)) {
    message.Format("Powershell not found (%s)", trace.c_str());
    return kNotAvailable;
  }
  // The path is not used further in this method; the lookup acts as a condition, and without an
  // Exchange installation no command is started.
  CStrBuf exchangePath;
  if (!GetExchangeInstallPath(exchangePath, trace)) {
    message.Format("Could not get Exchange path (%s)", trace.c_str());
    return kNotAvailable;
  }
  CStrBuf text(command != nullptr ? command : "");
  CStrBuf overridden;
  if (debug && ReadOverride("psoverridecmd.txt", overridden, message)) text.TakeFrom(overridden);
  // The command has to be the last element, because pwsh takes everything after -Command as
  // command text.
  std::vector<std::string> argv = {program,  "-NonInteractive", "-ExecutionPolicy",
                                   "Bypass", "-Command",        text.c_str()};
  if (debug) {
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    AppendToFile("pscmd.log", line.c_str());
  }
  int fd = -1;
  pid_t pid = platform::SpawnCaptured(program, argv, &fd);
  if (pid < 0) {
    message.Format("Powershell spawn failed (%d for %s) ", errno, program.c_str());
    if (show) ShowMessage(nullptr, 0, nullptr, "ShellExecuteEx failed", kCaption);
    return kNotAvailable;
  }
  CStrBuf collected;
  // A steady clock keeps the limit right when the system time is changed during a run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(runTimeoutSeconds_);
  bool killed = false;
  char buffer[65536];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      // The child is killed before the loop ends, as WaitProcess below would otherwise wait for a
      // run that has already used up its time.
      kill(pid, SIGKILL);
      killed = true;
      message.AppendFormat("Powershell run stopped after %d seconds\n", runTimeoutSeconds_);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // Waits one second at most, or less when less time is left. A quiet interval or an interrupted
    // call goes back to the deadline check.
    int ready = poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With room for 100 bytes and 500 bytes read, 100 are kept. That reaches the limit, and the
    // run is stopped below. Output of exactly the limit is treated the same way.
    int room = PowerShellLimits::kMaxOutputBytes - collected.length;
    collected.AppendBytes(static_cast<int>(n < room ? n : room), buffer);
    if (collected.length >= PowerShellLimits::kMaxOutputBytes) {
      kill(pid, SIGKILL);
      killed = true;
      message.AppendFormat("Powershell output cut at %d bytes\n", PowerShellLimits::kMaxOutputBytes);
      break;
    }
  }
  close(fd);
  int exitCode = platform::WaitProcess(pid);
  Trim(collected);
  if (output != nullptr) output->Set(collected.c_str());
  if (show) {
    ShowMessage(nullptr, 0, nullptr, collected.IsEmpty() ? "No output produced" : collected.c_str(),
                kCaption);
  }
  if (debug) {
    std::filesystem::create_directories("logs");
    AppendToFile("logs/ps.log", collected.c_str());
  }
  // A killed run is reported as such whatever its exit code; what it wrote until then has already
  // gone to the caller.
  if (killed) return kNotAvailable;
  return exitCode == 0 ? 0 : -1;
}

// Wraps script text in a temporary .ps1 file and runs it. The file is deleted after a success
// without debug; otherwise it is kept for inspection.
int CPowerShell::RunScript(int version, const char* script, CStrBuf* output, bool show, bool debug) {
  CStrBuf text;
  if (version == kExchange14) {
    CStrBuf exchangePath, trace;
    if (!GetExchangeInstallPath(exchangePath, trace)) {
      message.Format("Could not get Exchange path (%s)", trace.c_str());
      return kNotAvailable;
    }
    // Loads the Exchange shell into the session and connects it, so that the cmdlets in the script
    // exist. No separator is added here, so the installation path has to end with one. Scripts for
    // other versions run without this prologue.
    exchangePath.Append("Bin/RemoteExchange.Ps1");
    text.Append(". ");
    if (AppendPowerShellLiteral(text, exchangePath.c_str()) < 0) return kRefused;
    text.Append("; Connect-ExchangeServer -auto; ");
  }
  text.Append(script != nullptr ? script : "");
  if (text.LastChar() != '\n') text.Append("\n");
  // A file of this name in the current folder switches debug on without a change to the caller. It
  // then holds for the rest of the call, including the logs and overrides in RunPowerShell.
  if (access("psdebug.txt", F_OK) == 0) debug = true;
  CStrBuf overridden;
  // An override replaces the complete text, including the Exchange prologue, so it has to bring
  // its own connection commands.
  if (debug && ReadOverride("psoverrideps.txt", overridden, message)) text.TakeFrom(overridden);
  char tempName[] = "ps-XXXXXX.ps1";
  // The 4 is the length of ".ps1", which mkstemps leaves in place while it fills in the X
  // characters. The suffix matters, as PowerShell runs a file as a script only with that
  // extension.
  int fd = mkstemps(tempName, 4);
  if (fd < 0) return kRefused;
  bool written = write(fd, text.data, static_cast<size_t>(text.length)) == text.length;
  // close comes first in the condition so that the descriptor is released even after a short
  // write, and the file is complete before pwsh opens it.
  if (close(fd) != 0 || !written) {
    unlink(tempName);
    return kRefused;
  }
  int rc = RunScriptFile(version, tempName, output, show, debug);
  if (rc == 0 && !debug) {
    unlink(tempName);
    return rc;
  }
  // Kept under logs/, named after the script's first word.
  size_t cut = strcspn(text.c_str(), " \"\r\n\t");
  CStrBuf name(static_cast<int>(cut), text.c_str());
  MakeSafeFileName(name, false, false);
  CStrBuf kept(rc != 0 ? "./logs/failed_" : "./logs/");
  kept.Append(name);
  kept.Append(".ps");
  std::filesystem::create_directories("logs");
  // rename replaces an existing target, so the name is made unique first to keep scripts from
  // earlier runs.
  MakeUniqueFileName(kept, false);
  if (rename(tempName, kept.c_str()) != 0) unlink(tempName);
  return rc;
}

// Returns kNotAvailable when the file does not exist, and otherwise passes on the result of
// RunPowerShell.
int CPowerShell::RunScriptFile(int version, const char* path, CStrBuf* output, bool show, bool debug) {
  struct stat info {};
  if (path == nullptr || stat(path, &info) != 0) return kNotAvailable;
  // PowerShell does not run a bare file name from the current folder, so the path is made
  // absolute. The returned string belongs to this method and is freed once the literal has been
  // built.
  char* absolute = MakeAbsolutePath(path);
  CStrBuf command("& ");
  int quoted = AppendPowerShellLiteral(command, absolute != nullptr ? absolute : path);
  free(absolute);
  if (quoted < 0) return kRefused;
  return RunPowerShell(version, command.c_str(), output, show, debug);
}

int CPowerShell::SetExecutionPolicy(const char* policy, bool show, bool debug) {
  CStrBuf command("Set-ExecutionPolicy ");
  if (AppendPowerShellLiteral(command, policy) < 0) return kRefused;
  return RunPowerShell(0, command.c_str(), nullptr, show, debug);
}

int CPowerShell::GetExecutionPolicy(CStrBuf* output) {
  return RunPowerShell(0, "Get-ExecutionPolicy", output, false, false);
}

// Adds or removes two extended rights for anonymous logon on one receive connector. Each right
// needs a pipeline of its own; both go into one script and use the same quoted name.
int CPowerShell::SetAnonymousRelay(int version, bool add, const char* connector, CStrBuf* output, bool show,
                                   bool debug) {
  if (!IsPowerShellInstalled(nullptr)) {
    message.Set("Powershell not found");
    return kNotAvailable;
  }
  CStrBuf name;
  if (AppendPowerShellLiteral(name, connector) < 0) return kRefused;
  const char* cmdlet = add ? " | Add-ADPermission" : " | Remove-ADPermission";
  CStrBuf script;
  script.AppendFormat("Get-ReceiveConnector %s%s%s\"ms-Exch-SMTP-Accept-Any-Sender\"; ", name.c_str(), cmdlet,
                      kAnonymous);
  script.AppendFormat("Get-ReceiveConnector %s%s%s\"ms-Exch-SMTP-Submit\"\n", name.c_str(), cmdlet,
                      kAnonymous);
  return RunScript(version, script.c_str(), output, show, debug);
}

int CPowerShell::GrantStorePermission(int, CStrBuf*, bool, bool) { return kNotAvailable; }

// Prepares the mailbox that receives journal mail: it restricts the senders, lifts the quotas,
// gives SYSTEM full access and names the mailbox as journal target.
int CPowerShell::SetupJournalMailbox(int version, const CStrBuf& mailbox, CStrBuf* output, bool show,
                                     bool debug) {
  CStrBuf box;
  if (AppendPowerShellLiteral(box, mailbox.c_str()) < 0) return kRefused;
  // Points into box, which therefore must not change while the scripts are being put together.
  const char* b = box.c_str();
  CStrBuf permission;
  permission.AppendFormat(
      "Add-MailboxPermission -Identity %s -User 'NT AUTHORITY\\SYSTEM' -AccessRights Fullaccess "
      "-InheritanceType all",
      b);
  // For this version all statements share one script, so the Exchange connection in RunScript's
  // prologue is made once. Journaling is set up by a global rule here, while the other branch sets
  // the recipient on the mailbox database.
  if (version == kExchange14) {
    CStrBuf script;
    script.AppendFormat(
        "Set-Mailbox %s -AcceptMessagesOnlyFromSendersOrMembers \"Microsoft Exchange\" "
        "-RequireSenderAuthenticationEnabled:$true; ",
        b);
    script.AppendFormat(
        "Set-Mailbox %s -UseDatabaseQuotaDefaults:$false -IssueWarningQuota unlimited "
        "-ProhibitSendQuota unlimited -ProhibitSendReceiveQuota unlimited; ",
        b);
    script.AppendFormat("%s; ", permission.c_str());
    script.AppendFormat(
        "New-JournalRule -Name \"Quorvant Archiver Journaling\" -JournalEmailAddress %s -Scope "
        "Global -Enabled:$true\n",
        b);
    return RunScript(version, script.c_str(), output, show, debug);
  }
  CStrBuf scripts[4];
  scripts[0].Format(
      "Set-Mailbox %s -AcceptMessagesOnlyFrom \"Microsoft Exchange\" "
      "-RequireSenderAuthenticationEnabled $true\n",
      b);
  scripts[1].Format(
      "Set-Mailbox %s -UseDatabaseQuotaDefaults $false -IssueWarningQuota unlimited "
      "-ProhibitSendQuota unlimited -ProhibitSendReceiveQuota unlimited%s\n",
      b,
      version == kExchange8 ? " -RetainDeletedItemsFor 00.00:00:00 -UseDatabaseRetentionDefaults $false"
                            : "");
  scripts[2].Format("%s\n", permission.c_str());
  scripts[3].Format("set-mailboxdatabase -identity \"Mailbox Database\" -journalrecipient %s\n", b);
  int rc = 0;
  for (CStrBuf& s : scripts) rc = RunScript(version, s.c_str(), output, show, debug);
  return rc;
}

// Exports one mailbox to a PST path, optionally granting SYSTEM access first. Zero for a date or
// size means no limit, and null rule lists count as empty. Versions other than the two handled
// here return -5 before any script runs.
int CPowerShell::ExportMailbox(int version, const char* mailbox, int64_t after, int64_t before, long minSize,
                               long maxSize, const CStringList* subjectInclude,
                               const CStringList* subjectExclude, const CStringList* folderInclude,
                               const CStringList* folderExclude, bool permission, bool deleteContent,
                               const char* targetPath, CStrBuf* output, bool show, bool debug) {
  if (!IsPowerShellInstalled(nullptr)) {
    message.Set("Powershell not found");
    return kNotAvailable;
  }
  if (version != kExchange8 && version != kExchange14) return -5;
  CStrBuf box, path;
  if (AppendPowerShellLiteral(box, mailbox) < 0 || AppendPowerShellLiteral(path, targetPath) < 0)
    return kRefused;
  const bool folderFlag = version == kExchange14;
  CStringList none;
  CStrBuf include, exclude;
  // The result is 1 only when every rule could be expressed. A partly translated include list
  // would leave out wanted folders, so it is then not used and the folders are not restricted.
  // Exclusions are kept even when some of them could not be translated.
  int includeAll =
      RulesToShellFilter(folderInclude != nullptr ? *folderInclude : none, include, nullptr, folderFlag);
  RulesToShellFilter(folderExclude != nullptr ? *folderExclude : none, exclude, nullptr, folderFlag);
  // "*" alone means every folder: no include list then.
  bool useInclude = includeAll == 1 && !include.IsEmpty() && strcmp(include.c_str(), "'*'") != 0;
  int rc = 0;
  if (permission) {
    rc = RunScript(version,
                   "Add-AdPermission -identity 'Mailbox Database' -AccessRights GenericAll -user "
                   "'NT AUTHORITY\\SYSTEM'\n",
                   output, show, debug);
    CStrBuf script("Add-MailboxPermission -identity ");
    script.Append(box);
    script.Append(" -Accessrights FULLACCESS -User 'NT AUTHORITY\\SYSTEM'\n");
    rc = RunScript(version, script.c_str(), output, show, debug);
  }
  if (version == kExchange8) {
    CStrBuf command("Export-Mailbox -Identity ");
    command.Append(box);
    command.Append(" -PSTFolderPath ");
    command.Append(path);
    command.Append(" -confirm:$false");
    if (after != 0) {
      command.Append(" -StartDate \"");
      AppendShellDate(command, after);
      command.Append("\"");
    }
    if (before != 0) {
      command.Append(" -EndDate \"");
      AppendShellDate(command, before);
      command.Append("\"");
    }
    if (!exclude.IsEmpty()) {
      command.Append(" -ExcludeFolders ");
      command.Append(exclude);
    }
    if (useInclude) {
      command.Append(" -IncludeFolders ");
      command.Append(include);
    }
    // The command itself stays without a line end, so that the delete run below can add its switch
    // to the same line and keep the same dates and folders.
    CStrBuf script(command);
    script.Append("\n");
    rc = RunScript(version, script.c_str(), output, show, debug);
    if (deleteContent) {
      script.Set(command.c_str());
      script.Append(" -DeleteContent:$true\n");
      rc = RunScript(version, script.c_str(), output, show, debug);
    }
    return rc;
  }
  // The request name is fixed, so a request left from an earlier export is removed first to free
  // it.
  CStrBuf script(
      "Get-MailboxExportRequest -Name 'QuorvantExport0' | Remove-MailboxExportRequest -Confirm:$false; "
      "New-MailboxExportRequest -Mailbox ");
  script.Append(box);
  script.Append(" -Name 'QuorvantExport0'");
  if (useInclude) {
    script.Append(" -IncludeFolders ");
    script.Append(include);
  }
  if (!exclude.IsEmpty()) {
    script.Append(" -ExcludeFolders ");
    script.Append(exclude);
  }
  std::vector<std::string> terms;
  // A date limit applies to both times of a message: the lower one gives (Received -gt "date" -and
  // Sent -gt "date"), the upper one the same with -lt.
  auto dateTerm = [&](int64_t seconds, const char* op) {
    CStrBuf date;
    AppendShellDate(date, seconds);
    CStrBuf term;
    term.Format("(Received  %s \"%s\" -and Sent %s \"%s\")", op, date.c_str(), op, date.c_str());
    terms.emplace_back(term.c_str());
  };
  if (after != 0) dateTerm(after, "-gt");
  if (before != 0) dateTerm(before, "-lt");
  if (minSize != 0) terms.push_back("(Size  -gt " + std::to_string(minSize) + ")");
  if (maxSize != 0)
    terms.push_back("(Size  -lt " + std::to_string(static_cast<int64_t>(maxSize) * 1000) + ")");
  CStrBuf subject;
  // A subject condition is used only when all its rules could be translated; a partial list would
  // select different mail from what was asked for.
  if (subjectInclude != nullptr && subjectInclude->count > 0 &&
      RulesToShellFilter(*subjectInclude, subject, "Subject", false) == 1 && !subject.IsEmpty()) {
    terms.emplace_back(subject.c_str());
  }
  // The buffer can be reused because RulesToShellFilter empties it first. For sub(a) and sub(b)
  // the term becomes -not ((Subject -like '*a*') -or (Subject -like '*b*')); the outer parentheses
  // make -not cover both.
  if (subjectExclude != nullptr && subjectExclude->count > 0 &&
      RulesToShellFilter(*subjectExclude, subject, "Subject", false) == 1 && !subject.IsEmpty()) {
    terms.push_back(std::string("-not ") + subject.c_str());
  }
  if (!terms.empty()) {
    script.Append(" -ContentFilter {");
    for (size_t i = 0; i < terms.size(); ++i) {
      if (i > 0) script.Append(" -and ");
      script.Append(terms[i].c_str());
    }
    script.Append("}");
  }
  script.Append(" -ExcludeDumpster:$true  -FilePath ");
  script.Append(path);
  script.Append("\n");
  return RunScript(version, script.c_str(), output, show, debug);
}

int CPowerShell::DeleteMailboxContent(int version, const char* mailbox, CStrBuf* output, bool show,
                                      bool debug) {
  // Other versions return success without doing anything; for kExchange8 the deletion is part of
  // ExportMailbox.
  if (version != kExchange14) return 0;
  CStrBuf script("Search-Mailbox -Identity ");
  if (AppendPowerShellLiteral(script, mailbox) < 0) return kRefused;
  script.Append(" -Confirm:$false -DeleteContent\n");
  return RunScript(version, script.c_str(), output, show, debug);
}

int CPowerShell::CreateReceiveConnector(int version, const char* name, const char* bindingAddress, int port,
                                        const char* remoteIpRanges, const char* hostName, const char* server,
                                        bool bypass, CStrBuf* output, bool show, bool debug) {
  if (!IsPowerShellInstalled(nullptr)) {
    message.Set("Powershell not found");
    return kNotAvailable;
  }
  CStrBuf quotedName;
  if (AppendPowerShellLiteral(quotedName, name) < 0) return kRefused;
  CStrBuf binding(bindingAddress != nullptr ? bindingAddress : "");
  binding.AppendFormat(":%d", port);
  CStrBuf script("New-ReceiveConnector -Name ");
  script.Append(quotedName);
  script.Append(" -usage Custom -Bindings ");
  if (AppendPowerShellLiteral(script, binding.c_str()) < 0) return kRefused;
  // An empty host name leaves the whole parameter out, as an empty literal would be passed to the
  // cmdlet as a value; the server below is treated alike.
  if (hostName != nullptr && *hostName != '\0') {
    script.Append(" -fqdn ");
    if (AppendPowerShellLiteral(script, hostName) < 0) return kRefused;
  }
  script.Append(" -RemoteIPRanges ");
  if (AppendLiteralList(script, remoteIpRanges) < 0) return kRefused;
  if (server != nullptr && *server != '\0') {
    script.Append(" -server ");
    if (AppendPowerShellLiteral(script, server) < 0) return kRefused;
  }
  if (bypass) {
    script.Append(" -permissiongroups ExchangeServers -AuthMechanism 'TLS, ExternalAuthoritative'\n");
  } else {
    script.Append(" -permissiongroups AnonymousUsers\n");
    // The connector has to exist before the permission can be added, so this statement follows on
    // a line of its own.
    script.AppendFormat("Get-ReceiveConnector %s | Add-ADPermission%s\"ms-Exch-SMTP-Accept-Any-Recipient\"\n",
                        quotedName.c_str(), kAnonymous);
  }
  return RunScript(version, script.c_str(), output, show, debug);
}

// Translates rules such as sub(text) into a property filter, or into a folder list when property
// is null. Returns 1 when no rule had to be left out, else 0 with the remaining rules still in
// out. An empty list gives 1 and an empty out, so callers test for both.
int RulesToShellFilter(const CStringList& rules, CStrBuf& out, const char* property, bool folder) {
  out.Empty();
  int all = 1;
  int expressed = 0;
  CStrBuf joined;
  for (int i = 0; i < rules.count; ++i) {
    const char* rule = rules.GetAt(i);
    if (rule == nullptr) continue;
    const char* open = strchr(rule, '(');
    size_t length = strlen(rule);
    CStrBuf piece;
    if (open == nullptr || length == 0 || rule[length - 1] != ')') {
      // No closing parenthesis: the rule as it is, as one literal.
      if (AppendPowerShellLiteral(piece, rule) < 0) {
        all = 0;
        continue;
      }
    } else {
      std::string form(rule, open);
      // The pattern runs from the first "(" to the closing ")" at the end, so sub(a(b)) has the
      // pattern "a(b)".
      std::string pattern(open + 1, rule + length - 1);
      // Only all-lower and all-upper spellings are recognised; "Sub" counts as a form that cannot
      // be expressed.
      bool sub = form == "sub" || form == "SUB";
      bool cmp = form == "cmp" || form == "CMP";
      bool wild = form == "wild" || form == "WILD";
      if (property != nullptr) {
        std::string value;
        // sub(invoice) becomes (Subject -like '*invoice*') for the property Subject, while cmp
        // compares with the pattern as given. A wild pattern containing "?" is left out and clears
        // the result.
        if (sub) {
          value = "*" + pattern + "*";
        } else if (cmp || (wild && pattern.find('?') == std::string::npos)) {
          value = pattern;
        } else {
          all = 0;
          continue;
        }
        piece.AppendFormat("(%s -like ", property);
        if (AppendPowerShellLiteral(piece, value.c_str()) < 0) {
          all = 0;
          continue;
        }
        piece.Append(")");
      } else {
        if (!sub && !cmp) {
          all = 0;
          continue;
        }
        // Folder paths are written with backslashes and a leading one: sub(Inbox/Old) gives
        // '\Inbox\Old', or '\\Inbox\Old' when folder is set.
        for (char& c : pattern) {
          if (c == '/') c = '\\';
        }
        if (pattern.empty() || pattern[0] != '\\') pattern.insert(0, "\\");
        if (folder) pattern.insert(0, "\\");
        if (AppendPowerShellLiteral(piece, pattern.c_str()) < 0) {
          all = 0;
          continue;
        }
      }
    }
    // Only translated rules are counted, so a skipped one leaves no stray separator.
    if (expressed++ > 0) joined.Append(property != nullptr ? " -or " : ",");
    joined.Append(piece);
  }
  // Several alternatives are grouped so that a caller can put -and or -not beside them without
  // changing their meaning.
  if (property != nullptr && expressed > 1) {
    out.Append("(");
    out.Append(joined);
    out.Append(")");
  } else {
    out.Append(joined);
  }
  return all;
}

// Returns 0 when pwsh is found and 1 otherwise, then with the bitness of this process and the
// places that were searched.
int PowerShellPresentCommand(CStrBuf& out) {
  CStrBuf trace;
  if (IsPowerShellInstalled(&trace)) {
    out.Append("Powershell present\n");
    return 0;
  }
  out.Append("Powershell not present:\n");
  out.Append(sizeof(void*) == 8 ? "64bit\n" : "32bit\n");
  out.Append(trace);
  return 1;
}

// The first word that is not -show or -debug selects the action; those two may stand anywhere and
// are taken out first. Returns 0 or 1, with the script output followed by the shell's message in
// out.
int PowerShellCommand(int count, const char* const* args, CStrBuf& out) {
  bool show = false;
  bool debug = false;
  std::vector<const char*> words;
  for (int i = 0; i < count; ++i) {
    if (strcasecmp(args[i], "-show") == 0) {
      show = true;
    } else if (strcasecmp(args[i], "-debug") == 0) {
      debug = true;
    } else {
      words.push_back(args[i]);
    }
  }
  if (words.empty()) {
    out.Append("Powershell missing argument\n");
    return 1;
  }
  int version = 0;
  if (!IsPowerShellInstalled(nullptr) || DetectExchange(&version, nullptr) == 0) {
    out.Append("Powershell not present\n");
    return 1;
  }
  // An installation detected without a known version is treated as the newer one.
  if (version == 0) version = kExchange14;
  auto option = [&](const char* name, const char* fallback) -> const char* {
    // The search starts behind the action word and stops before the last word, so a name without a
    // value after it falls back to the default.
    for (size_t i = 1; i + 1 < words.size(); ++i) {
      if (strcasecmp(words[i], name) == 0) return words[i + 1];
    }
    return fallback;
  };
  auto flag = [&](const char* name) {
    for (size_t i = 1; i < words.size(); ++i) {
      if (strcasecmp(words[i], name) == 0) return true;
    }
    return false;
  };
  CPowerShell shell;
  CStrBuf output;
  int rc = 0;
  const char* what = words[0];
  if (strcasecmp(what, "anonymous") == 0) {
    rc = shell.SetAnonymousRelay(version, true, words.size() > 1 ? words[1] : "", &output, true, true);
  } else if (strcasecmp(what, "ExportMailbox") == 0) {
    CStringList subjectInclude, subjectExclude, folderInclude, folderExclude;
    SplitRules(option("-subj+", ""), subjectInclude);
    SplitRules(option("-subj-", ""), subjectExclude);
    SplitRules(option("-fldr+", ""), folderInclude);
    SplitRules(option("-fldr-", ""), folderExclude);
    rc = shell.ExportMailbox(
        version, option("-name", ""), strtoll(option("-after", "0"), nullptr, 10),
        strtoll(option("-before", "0"), nullptr, 10), strtol(option("-min", "0"), nullptr, 10),
        strtol(option("-max", "0"), nullptr, 10), &subjectInclude, &subjectExclude, &folderInclude,
        &folderExclude, true, flag("-delete"), option("-pst", ""), &output, show, debug);
  } else if (strcasecmp(what, "recvconnector") == 0) {
    rc = shell.CreateReceiveConnector(version, option("-name", "QuorvantConnector"),
                                      option("-bindings", "127.0.0.1"), atoi(option("-port", "2500")),
                                      option("-acceptips", "127.0.0.1"), option("-fqdn", ""),
                                      option("-server", ""), flag("-bypass"), &output, show, debug);
  } else {
    // Any other first word is itself the script text, so a script containing blanks has to arrive
    // as one argument.
    rc = shell.RunScript(version, what, &output, show, debug);
  }
  out.Append(output);
  if (!output.IsEmpty()) out.Append("\n");
  out.Append(shell.message);
  return rc == 0 ? 0 : 1;
}

}  // namespace vireloft
