#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vireloft::platform {

// The service-manager wrapper on systemd: a service is the unit
// "<name>.service" in the unit folder ($VIRELOFT_UNIT_DIR, default
// /etc/systemd/system), driven by the manager program ($VIRELOFT_SYSTEMCTL,
// default systemctl), always started with an argument vector and its output
// captured. Failures become the Windows error numbers the callers map to
// result codes. One thread at a time; no locks.

// Service states as the controller reports them.
enum ScmState {
  kScmStarting = 0,
  kScmStopping = 1,
  kScmPaused = 2,
  kScmRunning = 3,
  kScmStopped = 4,
  kScmUnknown = 5,
};

// Windows errors of the manager calls.
inline constexpr uint32_t kWinFileNotFound = 2;
inline constexpr uint32_t kWinAccessDenied = 5;
inline constexpr uint32_t kWinRequestTimeout = 1053;
inline constexpr uint32_t kWinServiceDisabled = 1058;
inline constexpr uint32_t kWinNoSuchService = 1060;
inline constexpr uint32_t kWinCannotAcceptControl = 1061;
inline constexpr uint32_t kWinGeneralFailure = 1064;

// The result code of a Windows error: 2 → 10, 5 → 16, 6 and 87 → 7, 1051
// and 1075 → 22, 1052 → 11, 1053 → 23, 1058 → 21, 1061 and 1115 → 24, 1072
// → 2, any other → 17.
int ServiceResultOfWindowsError(uint32_t error);

// The Windows error that a failed manager run's output stands for.
uint32_t WindowsErrorOfManagerOutput(const std::string& output);

// "systemctl show" lines "Key=Value".
struct ManagerShow {
  std::string activeState;
  std::string subState;
  std::string statusText;
};
ManagerShow ParseManagerShow(const std::string& output);
// activating 0, deactivating 1, active with a status text starting "Paused"
// 2, active 3, inactive or failed 4, else 5.
int StateOfManagerShow(const ManagerShow& show);

// The whole unit file of a new service.
std::string NewUnitFile(const std::string& displayName, const std::string& imagePath, bool interactive);
// The unit file with the ExecStart, WorkingDirectory, Description and
// X-Vireloft-Interactive lines replaced (added where missing) and every
// other line kept.
std::string UpdateUnitFile(const std::string& unit, const std::string& displayName,
                           const std::string& imagePath);
// The unit file with only the X-Vireloft-Interactive line set.
std::string SetUnitInteractive(const std::string& unit, bool interactive);
// The program path of the unit's ExecStart ("" when there is none).
std::string UnitExecPath(const std::string& unit);
bool UnitIsInteractive(const std::string& unit);

// Runs the manager program with the arguments (its own name first is not
// given); its exit status, -1 when it could not be started. output receives
// standard output and error.
int RunServiceManager(const std::vector<std::string>& arguments, std::string* output);
std::string UnitFolder();
std::string UnitFilePath(const char* serviceName);

// One installed service.
class CScmService {
 public:
  explicit CScmService(const char* name);
  CScmService(const CScmService&) = delete;
  CScmService& operator=(const CScmService&) = delete;

  // The state; with refresh it asks the manager first (error 0, or the
  // result code of the failure).
  int QueryState(int refresh, int* error);
  // Waits while stopping (every 50 ms, at most 30 s: error 23), then starts
  // a stopped service or continues a paused one. 1 on success, else 0.
  int StartOrContinue(int* error);
  // 1 on success (error 0), else 0 with the result code.
  int Stop(int* error);
  int Pause(int* error);
  // 2 for a unit that starts with the system, else 3.
  int GetStartType();
  const char* GetImageFolder();
  // What the manager said when its last start, stop or signal failed
  // (its output, trimmed); empty after a success.
  const std::string& LastFailure() const { return lastFailure_; }

  static constexpr int kPollMs = 50;
  static constexpr int kWaitLimitMs = 30000;

 private:
  int RunControl(const std::vector<std::string>& arguments, int* error);

  std::string name_;
  int lastState_ = kScmUnknown;
  std::string folder_;
  std::string lastFailure_;
};

// The manager itself: Open checks that the manager program and the unit
// folder are there.
class CScmManager {
 public:
  CScmManager() = default;
  ~CScmManager() { Close(); }
  CScmManager(const CScmManager&) = delete;
  CScmManager& operator=(const CScmManager&) = delete;

  // 0 when opened, 1 otherwise; machine and database are ignored.
  int Open(const char* machine, const char* database, uint32_t access);
  int Close();
  bool IsOpen() const { return open_; }
  // 0, 1 (no manager), 3 (the unit could not be written, errno set) or 4
  // (a unit file exists and replace is false: it is left as it is). With
  // replace an existing unit keeps the administrator's settings and takes
  // this executable's path and folder.
  int Install(const char* name, const char* displayName, const char* description, int autoStart,
              int interactive, bool replace = false);
  // 0, 1 (no manager) or 2 (no unit, or it could not be deleted).
  int Remove(const char* name);
  int SetInteractive(const char* name);
  int SetNotInteractive(const char* name);
  int IsInteractive(const char* name);
  // Null when the manager is not open or no unit file exists.
  std::unique_ptr<CScmService> OpenService(const char* name);

  static constexpr int kRemovePauseMs = 500;
  static constexpr int kReinstallPauseMs = 1000;

 private:
  bool open_ = false;
};

// The folder of the unit's ExecStart program; "" when the unit cannot be read.
std::string GetServiceImageFolder(const char* serviceName);

}  // namespace vireloft::platform
