/*
 * Runs services under systemd behind an interface of Windows service calls and error numbers. Unit
 * files are edited as text and written back whole; control commands and state queries go through
 * the manager program, whose status and output RunServiceManager collects. A failure travels from
 * that output to a Windows error and then to a result code. CScmManager must be opened before it
 * installs, removes or opens a service; OpenService hands out a CScmService, which remembers its
 * last state and failure text.
 */
#include "shared/platform/service/scm_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "shared/platform/fs/file_system.h"
#include "shared/platform/process/program.h"

extern char** environ;

namespace vireloft::platform {

namespace {

constexpr char kDefaultUnitFolder[] = "/etc/systemd/system";
constexpr char kDefaultManager[] = "systemctl";
// systemd ignores keys that begin with X-, so the marker can live in the unit without a warning.
constexpr char kInteractiveKey[] = "X-Vireloft-Interactive";
constexpr size_t kMaxManagerOutput = 1 << 20;
constexpr size_t kMaxUnitFile = 1 << 20;

void SleepFor(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ManagerProgram() {
  const char* value = std::getenv("VIRELOFT_SYSTEMCTL");
  return value != nullptr && *value != '\0' ? value : kDefaultManager;
}

std::string ExecutablePath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return std::string();
  return cut == 0 ? std::string("/") : path.substr(0, cut);
}

bool Contains(const std::string& text, const char* part) { return strcasestr(text.c_str(), part) != nullptr; }

// A unit-file value on one line: line breaks would start new keys.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// Specifiers ("%") and variables ("$") are doubled so the path is taken as it is.
std::string EscapeUnitValue(const std::string& text) {
  std::string out;
  for (char c : OneLine(text)) {
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out;
}

// Percent and dollar signs are doubled first, then quotes go around the whole when a blank, quote
// or backslash needs them: /opt/my app/50%/run becomes "/opt/my app/50%%/run", while /opt/run
// stays bare. ExecValueToPath undoes both steps in reverse order.
std::string ExecStartValue(const std::string& imagePath) {
  const std::string escaped = EscapeUnitValue(imagePath);
  if (escaped.find_first_of(" \t\"'\\") == std::string::npos) return escaped;
  std::string quoted = "\"";
  for (char c : escaped) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The key must be followed by "=", with blanks allowed between: "ExecStart = /x" matches
// ExecStart, "ExecStartPre=/x" and "#ExecStart=/x" do not.
bool IsKeyLine(const std::string& line, const char* key) {
  const size_t length = std::strlen(key);
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line.compare(start, length, key) != 0) return false;
  start += length;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  return start < line.size() && line[start] == '=';
}

// Expects a line IsKeyLine has accepted, and so one with a "="; later "=" signs belong to the
// value.
std::string ValueOf(const std::string& line) {
  const size_t eq = line.find('=');
  std::string value = line.substr(eq + 1);
  const size_t start = value.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : value.substr(start);
}

// Sets key in section: the first such line is replaced, later ones
// dropped; a missing key goes at the end of the section (which is made when
// missing).
void SetKey(std::vector<std::string>& lines, const char* section, const char* key, const std::string& value) {
  const std::string header = std::string("[") + section + "]";
  std::string current;
  bool done = false;
  int sectionEnd = -1;
  // i moves on only past lines that stay, since an erased line brings the next one to the same
  // index.
  for (size_t i = 0; i < lines.size();) {
    const std::string& line = lines[i];
    if (!line.empty() && line[0] == '[') {
      // The first section of that name ends where the next header stands; a missing key goes there
      // even when the section appears again later.
      if (current == header && sectionEnd < 0) sectionEnd = int(i);
      current = line.substr(0, line.find(']') + 1);
      ++i;
      continue;
    }
    if (current == header && IsKeyLine(line, key)) {
      if (done) {
        lines.erase(lines.begin() + long(i));
        continue;
      }
      lines[i] = std::string(key) + "=" + value;
      done = true;
    }
    ++i;
  }
  if (done) return;
  if (current == header && sectionEnd < 0) sectionEnd = int(lines.size());
  if (sectionEnd < 0) {
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back(header);
    lines.push_back(std::string(key) + "=" + value);
    return;
  }
  // Before the blank lines that close the section.
  int at = sectionEnd;
  while (at > 0 && lines[size_t(at - 1)].empty()) --at;
  // For [Unit], Description=x, a blank line and [Service], sectionEnd is 3 and at is 2, so the key
  // lands right after Description.
  lines.insert(lines.begin() + at, std::string(key) + "=" + value);
}

bool ReadUnit(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > kMaxUnitFile) return false;
  *text = std::move(bytes);
  return true;
}

bool WriteUnit(const std::string& path, const std::string& text) {
  return ReplaceFileAtomically(path.c_str(), text.data(), text.size(), 0644);
}

// Takes the first word of the command only: "/opt/my app/50%%/run" -x, quotes included, gives
// /opt/my app/50%/run. Quotes and backslashes are resolved first, doubled signs after that.
std::string ExecValueToPath(const std::string& value) {
  std::string path;
  size_t i = 0;
  // Prefixes of the command ("-", "@", "+", "!", ":") are not part of it.
  while (i < value.size() && std::strchr("-@+!:", value[i]) != nullptr) ++i;
  if (i < value.size() && value[i] == '"') {
    for (++i; i < value.size() && value[i] != '"'; ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      path += value[i];
    }
  } else {
    while (i < value.size() && value[i] != ' ' && value[i] != '\t') path += value[i++];
  }
  std::string out;
  for (size_t j = 0; j < path.size(); ++j) {
    out += path[j];
    if ((path[j] == '%' || path[j] == '$') && j + 1 < path.size() && path[j + 1] == path[j]) ++j;
  }
  return out;
}

}  // namespace

// Several errors share a result, such as 6 and 87 with 7; an error not listed gives 17.
int ServiceResultOfWindowsError(uint32_t error) {
  switch (error) {
    case 2:
      return 10;
    case 5:
      return 16;
    case 6:
    case 87:
      return 7;
    case 1051:
    case 1075:
      return 22;
    case 1052:
      return 11;
    case 1053:
      return 23;
    case 1058:
      return 21;
    case 1061:
    case 1115:
      return 24;
    case 1072:
      return 2;
    default:
      return 17;
  }
}

// Searches for known phrases without regard to case, and the first group that matches wins: a text
// with both "permission denied" and "no such" counts as denied access. Empty output, as from a
// program that could not be run, gives kWinGeneralFailure.
uint32_t WindowsErrorOfManagerOutput(const std::string& output) {
  if (Contains(output, "access denied") || Contains(output, "permission denied") ||
      Contains(output, "not permitted") || Contains(output, "authentication required"))
    return kWinAccessDenied;
  if (Contains(output, "masked")) return kWinServiceDisabled;
  if (Contains(output, "not found") || Contains(output, "not loaded") || Contains(output, "does not exist") ||
      Contains(output, "no such"))
    return kWinNoSuchService;
  if (Contains(output, "timed out") || Contains(output, "timeout")) return kWinRequestTimeout;
  if (Contains(output, "no main process") || Contains(output, "not active")) return kWinCannotAcceptControl;
  return kWinGeneralFailure;
}

ManagerShow ParseManagerShow(const std::string& output) {
  ManagerShow show;
  for (const std::string& line : SplitLines(output)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "ActiveState") {
      show.activeState = value;
    } else if (key == "SubState") {
      show.subState = value;
    } else if (key == "StatusText") {
      show.statusText = value;
    }
  }
  return show;
}

// systemd has no paused state, so an active service counts as paused when the status text it
// reports begins with "Paused". States not listed, such as "reloading", give kScmUnknown.
int StateOfManagerShow(const ManagerShow& show) {
  if (show.activeState == "activating") return kScmStarting;
  if (show.activeState == "deactivating") return kScmStopping;
  if (show.activeState == "active") return show.statusText.rfind("Paused", 0) == 0 ? kScmPaused : kScmRunning;
  if (show.activeState == "inactive" || show.activeState == "failed") return kScmStopped;
  return kScmUnknown;
}

std::string NewUnitFile(const std::string& displayName, const std::string& imagePath, bool interactive) {
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + EscapeUnitValue(displayName) + "\n";
  unit += "StartLimitIntervalSec=600\n";
  unit += "StartLimitBurst=3\n";
  unit += "\n[Service]\n";
  // systemd counts the service as started only once it reports readiness, so the start command
  // waits for that.
  unit += "Type=notify\n";
  unit += "ExecStart=" + ExecStartValue(imagePath) + "\n";
  unit += "WorkingDirectory=" + EscapeUnitValue(FolderOf(imagePath)) + "\n";
  // A crash by signal or a timeout brings a restart after five seconds; an ordinary exit, even
  // with an error code, does not.
  unit += "Restart=on-abnormal\n";
  unit += "RestartSec=5\n";
  unit += std::string(kInteractiveKey) + (interactive ? "=yes\n" : "=no\n");
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

std::string UpdateUnitFile(const std::string& unit, const std::string& displayName,
                           const std::string& imagePath) {
  std::vector<std::string> lines = SplitLines(unit);
  SetKey(lines, "Unit", "Description", EscapeUnitValue(displayName));
  SetKey(lines, "Service", "ExecStart", ExecStartValue(imagePath));
  SetKey(lines, "Service", "WorkingDirectory", EscapeUnitValue(FolderOf(imagePath)));
  SetKey(lines, "Service", kInteractiveKey, "no");
  return JoinLines(lines);
}

std::string SetUnitInteractive(const std::string& unit, bool interactive) {
  std::vector<std::string> lines = SplitLines(unit);
  SetKey(lines, "Service", kInteractiveKey, interactive ? "yes" : "no");
  return JoinLines(lines);
}

std::string UnitExecPath(const std::string& unit) {
  for (const std::string& line : SplitLines(unit)) {
    if (IsKeyLine(line, "ExecStart")) return ExecValueToPath(ValueOf(line));
  }
  return std::string();
}

bool UnitIsInteractive(const std::string& unit) {
  for (const std::string& line : SplitLines(unit)) {
    if (IsKeyLine(line, kInteractiveKey)) return strcasecmp(ValueOf(line).c_str(), "yes") == 0;
  }
  return false;
}

// Gives the exit code, 128 + signal when the manager was killed, or -1 when it could not be run or
// waited for; output is written only when the result is not -1. Standard output and error share
// one pipe, so error messages reach WindowsErrorOfManagerOutput too.
int RunServiceManager(const std::vector<std::string>& arguments, std::string* output) {
  const std::string program = ManagerProgram();
  int pipeFds[2];
  // Closed on exec, so that no child holds the pipe by accident; the copies made by dup2 as 1 and
  // 2 stay open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // A child inherits blocked and ignored signals; both are reset, so the manager can be
  // interrupted as usual.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into words, which must not change from here until the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Must be closed before reading: while this process holds a writing end, read would never see
  // the end of the output.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return -1;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the limit is read and dropped, since a child with a full pipe would block and
    // never end.
    if (text.size() < kMaxManagerOutput) text.append(buffer, size_t(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (output != nullptr) *output = std::move(text);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string UnitFolder() {
  const char* value = std::getenv("VIRELOFT_UNIT_DIR");
  return value != nullptr && *value != '\0' ? value : kDefaultUnitFolder;
}

std::string UnitFilePath(const char* serviceName) {
  return UnitFolder() + "/" + (serviceName != nullptr ? serviceName : "") + ".service";
}

CScmService::CScmService(const char* name) : name_(name != nullptr ? name : "") {}

// Gives 1 when the manager succeeded and 0 otherwise. lastFailure_ describes this call alone and
// is empty after a success.
int CScmService::RunControl(const std::vector<std::string>& arguments, int* error) {
  std::string output;
  const int status = RunServiceManager(arguments, &output);
  int code = 0;
  if (status != 0) code = ServiceResultOfWindowsError(WindowsErrorOfManagerOutput(output));
  if (error != nullptr) *error = code;
  lastFailure_.clear();
  if (status != 0) {
    // One line of at most a few hundred bytes, for a message.
    for (char c : output) {
      if (lastFailure_.size() >= 400) break;
      lastFailure_ += c == '\n' || c == '\r' || c == '\t' ? ' ' : c;
    }
    while (!lastFailure_.empty() && lastFailure_.back() == ' ') lastFailure_.pop_back();
    if (lastFailure_.empty())
      lastFailure_ = status < 0 ? "the manager program could not be run" : "no output";
  }
  return status == 0 ? 1 : 0;
}

int CScmService::QueryState(int refresh, int* error) {
  if (refresh == 0) {
    if (error != nullptr) *error = 0;
    return lastState_;
  }
  std::string output;
  const int status = RunServiceManager(
      {"show", "-p", "ActiveState", "-p", "SubState", "-p", "StatusText", name_ + ".service"}, &output);
  if (status != 0) {
    if (error != nullptr) *error = ServiceResultOfWindowsError(WindowsErrorOfManagerOutput(output));
    // A failed query replaces the remembered state as well, so a later call without refresh does
    // not repeat an outdated one.
    lastState_ = kScmUnknown;
    return lastState_;
  }
  if (error != nullptr) *error = 0;
  lastState_ = StateOfManagerShow(ParseManagerShow(output));
  return lastState_;
}

// Waits out a stop in progress, then starts a stopped service or resumes a paused one. A result of
// 0 with error 0 means that no command was sent, for instance because the service already runs.
int CScmService::StartOrContinue(int* error) {
  int code = 0;
  int state = QueryState(1, &code);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
  while (state == kScmStopping && code == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (error != nullptr) *error = ServiceResultOfWindowsError(kWinRequestTimeout);
      return 0;
    }
    SleepFor(kPollMs);
    state = QueryState(1, &code);
  }
  if (code != 0) {
    if (error != nullptr) *error = code;
    return 0;
  }
  if (state == kScmStopped) return RunControl({"start", name_ + ".service"}, error);
  if (state == kScmPaused) {
    // Only the main process gets the signal, and the service has to handle it: by default SIGUSR2
    // ends a process.
    return RunControl({"kill", "--kill-whom=main", "-s", "SIGUSR2", name_ + ".service"}, error);
  }
  if (error != nullptr) *error = 0;
  return 0;
}

int CScmService::Stop(int* error) { return RunControl({"stop", name_ + ".service"}, error); }

int CScmService::Pause(int* error) {
  return RunControl({"kill", "--kill-whom=main", "-s", "SIGUSR1", name_ + ".service"}, error);
}

int CScmService::GetStartType() {
  std::string output;
  // The exit status is ignored, since is-enabled reports failure for a disabled unit; the word it
  // prints decides. "enabled" gives 2, and the rest, such as "static" or "enabled-runtime", gives
  // 3.
  RunServiceManager({"is-enabled", name_ + ".service"}, &output);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output == "enabled" ? 2 : 3;
}

// The pointer leads into folder_ and holds until the next call or the end of the object.
const char* CScmService::GetImageFolder() {
  folder_ = GetServiceImageFolder(name_.c_str());
  return folder_.c_str();
}

// There is no connection to make: opening checks that the manager program can be found and the
// unit folder exists.
int CScmManager::Open(const char* /*machine*/, const char* /*database*/, uint32_t /*access*/) {
  struct stat info;
  open_ = !FindProgramOnPath(ManagerProgram().c_str()).empty() && stat(UnitFolder().c_str(), &info) == 0 &&
          S_ISDIR(info.st_mode);
  return open_ ? 0 : 1;
}

int CScmManager::Close() {
  open_ = false;
  return 0;
}

// Gives 1 when not open, 4 when a unit exists and replace is false, 3 when the file could not be
// written, and 0 otherwise, whatever the manager's own commands return.
int CScmManager::Install(const char* name, const char* displayName, const char* /*description*/,
                         int autoStart, int interactive, bool replace) {
  if (!open_) return 1;
  const std::string path = UnitFilePath(name);
  const std::string image = ExecutablePath();
  const std::string display = displayName != nullptr ? displayName : "";
  std::string unit;
  struct stat existing;
  // lstat sees a link itself, so a unit masked by a link counts as existing wherever the link
  // leads.
  if (!replace && lstat(path.c_str(), &existing) == 0) return 4;
  if (ReadUnit(path, &unit)) {
    // Start type and restart settings stay as the administrator left them.
    if (!WriteUnit(path, UpdateUnitFile(unit, display, image))) return 3;
    // The manager works from the units it has loaded and sees the new text only after a reload.
    RunServiceManager({"daemon-reload"}, nullptr);
    SleepFor(kReinstallPauseMs);
    return 0;
  }
  if (!WriteUnit(path, NewUnitFile(display, image, interactive != 0))) return 3;
  RunServiceManager({"daemon-reload"}, nullptr);
  if (autoStart != 0) RunServiceManager({"enable", std::string(name) + ".service"}, nullptr);
  return 0;
}

// The order matters: stop and disable run while the unit file is still there, so the manager knows
// what to end and which links to remove; the reload after the unlink makes it forget the unit.
int CScmManager::Remove(const char* name) {
  if (!open_) return 1;
  const std::string path = UnitFilePath(name);
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 2;
  const std::string unitName = std::string(name) + ".service";
  if (RunServiceManager({"stop", unitName}, nullptr) == 0) SleepFor(kRemovePauseMs);
  RunServiceManager({"disable", unitName}, nullptr);
  if (unlink(path.c_str()) != 0) return 2;
  RunServiceManager({"daemon-reload"}, nullptr);
  return 0;
}

// No reload follows, since the manager ignores this key and IsInteractive reads it from the file.
// The result is 1 in every case.
int CScmManager::SetInteractive(const char* name) {
  std::string unit;
  const std::string path = UnitFilePath(name);
  if (open_ && ReadUnit(path, &unit)) WriteUnit(path, SetUnitInteractive(unit, true));
  return 1;
}

int CScmManager::SetNotInteractive(const char* name) {
  std::string unit;
  const std::string path = UnitFilePath(name);
  if (open_ && ReadUnit(path, &unit)) WriteUnit(path, SetUnitInteractive(unit, false));
  return 1;
}

int CScmManager::IsInteractive(const char* name) {
  std::string unit;
  return ReadUnit(UnitFilePath(name), &unit) && UnitIsInteractive(unit) ? 1 : 0;
}

std::unique_ptr<CScmService> CScmManager::OpenService(const char* name) {
  struct stat info;
  if (!open_ || name == nullptr || *name == '\0' || stat(UnitFilePath(name).c_str(), &info) != 0)
    return nullptr;
  return std::make_unique<CScmService>(name);
}

// Takes the folder of the ExecStart path and cuts it at the first "\Release", so
// C:\svc\Release\x.exe gives C:\svc; a path with forward slashes keeps its whole folder. Empty
// when the unit cannot be read.
std::string GetServiceImageFolder(const char* serviceName) {
  std::string unit;
  if (serviceName == nullptr || !ReadUnit(UnitFilePath(serviceName), &unit)) return std::string();
  std::string path = UnitExecPath(unit);
  const size_t cut = path.find_last_of("/\\");
  path = cut == std::string::npos ? std::string() : path.substr(0, cut);
  const size_t release = path.find("\\Release");
  if (release != std::string::npos) path.resize(release);
  return path;
}

}  // namespace vireloft::platform
