#pragma once

namespace vireloft {

class CHostResolver;
class CLogFile;
class CStrBuf;

// What the interface URL is made from: the configured text, the
// integration mode (0 none, 1 IIS, 2 Apache) with its virtual directory,
// the listener and the host resolver (null: none).
struct WebUiUrlInputs {
  const char* configured = "";
  int mode = 0;
  const char* virtualDirectory = "";
  long port = 80;
  const char* listenerHost = "";
  CHostResolver* resolver = nullptr;
};

// The interface URL: the configured one tidied (scheme in front, forward
// slashes), else made from the machine's names and the port; with an
// integration the virtual directory and "/?" are appended, otherwise one
// trailing slash is dropped. Writes the outcome to the log (may be null).
void ResolveWebUiUrl(const WebUiUrlInputs& inputs, CLogFile* log, CStrBuf& url);

}  // namespace vireloft
