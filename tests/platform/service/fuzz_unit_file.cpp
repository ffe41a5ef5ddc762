// Unit files and "systemctl show" output as the service-manager wrapper
// reads and rewrites them. The first byte chooses the reader; the rest is
// the text. A rewritten unit must name the new program and interactive flag.
#include <cstdint>
#include <string>

#include "shared/platform/service/scm_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft::platform;
  if (size < 1 || size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const int state = StateOfManagerShow(ParseManagerShow(text));
      if (state < kScmStarting || state > kScmUnknown) __builtin_trap();
      WindowsErrorOfManagerOutput(text);
      break;
    }
    case 1: {
      const std::string updated = UpdateUnitFile(text, "Vireloft", "/opt/vire loft/vireloft");
      if (updated.find("\nExecStart=\"/opt/vire loft/vireloft\"\n") == std::string::npos &&
          updated.rfind("ExecStart=\"/opt/vire loft/vireloft\"\n", 0) != 0)
        __builtin_trap();
      if (updated.find("X-Vireloft-Interactive=no\n") == std::string::npos) __builtin_trap();
      UnitExecPath(updated);
      UnitIsInteractive(SetUnitInteractive(updated, true));
      break;
    }
    default:
      UnitExecPath(text);
      UnitIsInteractive(text);
      SetUnitInteractive(text, data[0] % 2 == 0);
      break;
  }
  return 0;
}
