#include "app/news_service.h"
#include "shared/platform/process/memory.h"
#include "shared/platform/service/service_host.h"

namespace vireloft {
// Defined by the web administration library, which the executable links
// beside the product; the product leaves web administration off.
void InstallWebUiModuleHooks();
}  // namespace vireloft

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // service's controls arrive only where it waits for them.
  vireloft::platform::BlockServiceSignals();
  vireloft::platform::TuneAllocator();
  vireloft::InstallWebUiModuleHooks();
  vireloft::CNewsService service;
  service.Run(argc, argv);
  service.ExitInstance();
  service.ExitSteps();
  return service.exitStatus;
}
