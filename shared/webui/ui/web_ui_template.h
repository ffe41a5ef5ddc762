#pragma once

#include "shared/base/template/template.h"

namespace vireloft {

class CHttpInterface;

// A template of the web interface: remembers the server that made it, so a
// page can reach the interface while rendering. The server's template cache
// owns it and clears the pointer before deleting it. Main-loop thread only.
class CWebUiTemplate : public CTemplate {
 public:
  CWebUiTemplate(CHttpInterface* owner, bool customisable) : CTemplate(customisable), server(owner) {}

  CHttpInterface* server;
};

}  // namespace vireloft
