/*
 * Reports that the firewall cannot be reached and carries that result to the callers. Initialize
 * answers -1 with kFirewallNotAvailable, so TestWindowsFirewall ends at its first condition and
 * AddFirewallException logs the text and returns. AddThisProgram builds the program's path for
 * AddApp, which asks IsAppEnabled first and hands on its failure.
 */
#include "shared/service/shell/windows_firewall.h"

#include <string>

#include "shared/base/log/log_codes.h"
#include "shared/core/log/log_file.h"
#include "shared/service/app/application.h"

namespace vireloft {

int CWindowsFirewall::Initialize(CStrBuf& errorText) {
  initialized_ = false;
  errorText.Set(kFirewallNotAvailable);
  return -1;
}

int CWindowsFirewall::IsAppEnabled(const char* /*imagePath*/, int* enabled, CStrBuf& errorText) {
  // Set although the call fails, so a caller that reads it finds "not enabled" and not a leftover
  // value.
  if (enabled != nullptr) *enabled = 0;
  errorText.Set(kFirewallNotAvailable);
  return -1;
}

int CWindowsFirewall::AddApp(const char* name, const char* imagePath, CStrBuf& errorText) {
  int enabled = 0;
  if (IsAppEnabled(imagePath, &enabled, errorText) != 0) return -1;
  if (enabled != 0) return 0;
  (void)name;
  errorText.Set(kFirewallNotAvailable);
  return -1;
}

int CWindowsFirewall::IsFirewallOn(int* on) {
  if (on != nullptr) *on = 0;
  // Takes no error text, so the caller has only the -1 to go by.
  return initialized_ ? 0 : -1;
}

int CWindowsFirewall::AddThisProgram(CStrBuf& errorText) {
  CApplication* app = CApplication::Instance;
  if (app == nullptr) {
    errorText.Set(kFirewallNotAvailable);
    return -1;
  }
  // Folder "/opt/x" and program "prog" give "/opt/x/prog".
  const std::string path = app->folder + "/" + app->programName;
  return AddApp(app->productName.c_str(), path.c_str(), errorText);
}

void TestWindowsFirewall() {
  CWindowsFirewall firewall;
  CStrBuf error;
  int on = 0;
  int enabled = 0;
  if (firewall.Initialize(error) != 0 || firewall.IsFirewallOn(&on) != 0 ||
      firewall.AddThisProgram(error) != 0)
    return;
  CApplication* app = CApplication::Instance;
  if (app != nullptr) firewall.IsAppEnabled((app->folder + "/" + app->programName).c_str(), &enabled, error);
}

void CServiceApp::AddFirewallException(CLogFile* target) {
  if (target == nullptr) return;
  CWindowsFirewall firewall;
  CStrBuf error;
  // Nothing is returned to the caller, so the log line is the only sign that the port must be
  // opened by hand.
  if (firewall.Initialize(error) != 0) {
    target->LogF(
        kLogService, kLogCritical,
        "Couldn't initialize access to windows firewall (%s). You may need to manually allow Quorvant "
        "service",
        error.c_str());
    return;
  }
  if (firewall.AddThisProgram(error) != 0) {
    target->LogF(
        kLogService, kLogCritical,
        "Couldn't add exception to windows firewall (%s). You may need to manually allow Quorvant service",
        error.c_str());
    return;
  }
  target->LogF(kLogService, kLogGeneral, "Added exception to windows firewall");
}

}  // namespace vireloft
