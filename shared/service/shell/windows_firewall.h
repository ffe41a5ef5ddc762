#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

// The text every firewall operation reports here: there is no firewall
// interface to program, so the administrator opens the port by hand.
inline constexpr char kFirewallNotAvailable[] = "not available";

// Access to the system firewall's list of authorised programs. None is
// reachable on this platform: Initialize fails with kFirewallNotAvailable
// and every other operation answers -1 with the same text until it has
// succeeded. Results are 0 or -1 with the error text. One thread at a time.
class CWindowsFirewall {
 public:
  CWindowsFirewall() = default;
  CWindowsFirewall(const CWindowsFirewall&) = delete;
  CWindowsFirewall& operator=(const CWindowsFirewall&) = delete;

  int Initialize(CStrBuf& errorText);
  int IsAppEnabled(const char* imagePath, int* enabled, CStrBuf& errorText);
  // 0 at once when the program is already enabled.
  int AddApp(const char* name, const char* imagePath, CStrBuf& errorText);
  int IsFirewallOn(int* on);
  // AddApp with the product name and the program's path in its folder.
  int AddThisProgram(CStrBuf& errorText);

 private:
  bool initialized_ = false;
};

// Initialize, IsFirewallOn, AddThisProgram and IsAppEnabled in turn, each
// only after the previous one succeeded.
void TestWindowsFirewall();

}  // namespace vireloft
