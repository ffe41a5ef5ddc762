// Control actions of the application: an action name, a query string and a
// request body (three parts separated by newlines) through HandleAction on
// an application without network or log. CERTENUM, which writes a
// certificate store, is asked as GETSTATUS. The state the actions change
// (stop, pause, pending configuration) is put back after each input.
#include <strings.h>

#include <cstdint>
#include <memory>
#include <string>

#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "shared/service/app/application.h"

namespace {

class FuzzApp : public vireloft::CServiceApp {
 public:
  FuzzApp() : CServiceApp(0, "Maker", "https://example.invalid", "Vireloft", "News", "1.0.0", nullptr) {}
  int Configure(vireloft::CConfigFile*, vireloft::CXmlNode*, const char*) override { return 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size > 65536) return 0;
  static FuzzApp* app = new FuzzApp();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  std::string action = input.substr(0, first);
  std::string query;
  std::string body;
  if (first != std::string::npos) {
    const size_t second = input.find('\n', first + 1);
    query = input.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) body = input.substr(second + 1);
  }
  if (action.find('\0') != std::string::npos) return 0;
  for (char& c : query)
    if (c == ' ' || c == '\r' || c == '\0') c = '_';
  if (strcasecmp(action.c_str(), "CERTENUM") == 0) action = "GETSTATUS";

  const std::string head = "POST /service?" + query + " HTTP/1.0\r\n\r\n";
  const std::string text = head + body;
  CStrBuf requestText;
  requestText.Assign(int(text.size()), text.data());
  CHttpRequest request;
  std::unique_ptr<CSpoolFile> none;
  request.Init(0, "127.0.0.1", int(head.size()), &requestText, none);
  CSendBuffer reply(256);
  app->HandleAction(action.c_str(), 1, &request, &reply);

  {
    CMutexLock state(app->stateLock);
    app->stopRequested = 0;
    app->paused = 0;
    app->pauseRequested = 0;
    app->continueRequested = 0;
  }
  app->componentsShutDown = 0;
  {
    CCriticalSectionLock reconfiguration(app->reconfigurationLock);
    app->pendingConfiguration.reset();
  }
  return 0;
}
