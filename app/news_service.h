#pragma once

#include "shared/service/app/application.h"

namespace vireloft {

// The product's application object: the framework's service with the
// product's identity and main loop. One per process, made by the process
// entry; main-loop thread only.
class CNewsService : public CServiceApp {
 public:
  CNewsService();

  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) override;
  int CreateComponents() override { return 0; }
  // "Starting...", "Starting processing", the turns of the loop until Tick
  // ends it, "Terminating". 0.
  int RunLoop() override;
  void OnStop() override {}
  void OnContinue() override {}
  void OnPause() override {}
};

}  // namespace vireloft
