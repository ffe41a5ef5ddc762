#include "shared/net/server/listener.h"

#include <cstdlib>
#include <cstring>

#include "shared/net/socket/socket_errors.h"
#include "shared/platform/net/sockets.h"
#include "shared/service/config/config_file.h"
#include "shared/service/log/log_file.h"

namespace vireloft {

CListener::CListener(int listenPort) : port(listenPort) {}

CListener::~CListener() { StopListening(); }

void CListener::SetPort(int newPort) {
  if (newPort != port) {
    socket.Close();
    listening = 0;
  }
  port = newPort;
}

void CListener::SetBindHost(const char* host) {
  const char* text = host != nullptr ? host : "";
  if (std::strcmp(text, bindHost.c_str()) != 0 || (host != nullptr && bindHost.data == nullptr)) {
    socket.Close();
    listening = 0;
  }
  bindHost.Set(text);
}

void CListener::SetSslPort(int newPort) {
  if (sslSocket == nullptr) sslSocket = std::make_unique<CServerSocket>();
  if (newPort != sslPort) {
    sslSocket->Close();
    sslListening = 0;
  }
  sslPort = newPort;
}

void CListener::SetSslBindHost(const char* host) {
  if (sslSocket == nullptr) sslSocket = std::make_unique<CServerSocket>();
  const char* text = host != nullptr ? host : "";
  if (std::strcmp(text, sslBindHost.c_str()) != 0 || (host != nullptr && sslBindHost.data == nullptr)) {
    sslSocket->Close();
    sslListening = 0;
  }
  sslBindHost.Set(text);
}

void CListener::StopListening() {
  if (listening != 0) socket.Close();
  listening = 0;
  if (sslSocket != nullptr && sslListening != 0) sslSocket->Close();
  sslListening = 0;
}

int CListener::ListenOn(CServerSocket& target, const CStrBuf& host, int onPort, bool plain) {
  if (target.Create(socketOptions, kSocketStream) != 0) return kListenNoSocket;
  if (target.Bind(host.c_str(), onPort) != 0) {
    const int error = platform::LastSocketError();
    if (error != platform::kWsaEisconn) {
      if (plain) {
        if (error == platform::kWsaEaddrinuse) {
          lastBindError.Set(kPortInUseText);
        } else {
          char* text = WinsockErrorText(error);
          if (text != nullptr)
            lastBindError.Set(text);
          else
            lastBindError.Format("Error %ld", long(error));
          std::free(text);
        }
      }
      target.Close();
      return kListenBindFailed;
    }
  }
  if (target.Listen(kListenBacklog) != 0) {
    const int error = platform::LastSocketError();
    if (error != platform::kWsaEisconn) {
      if (plain && error == platform::kWsaEaddrinuse) lastBindError.Set(kPortInUseText);
      target.Close();
      return kListenFailed;
    }
    if (plain) lastBindError.Set(kPortInUseText);
  }
  return kListenOk;
}

int CListener::Listen(int* plainStatus, int* sslStatus, CStringList* /*owners*/,
                      const char* /*programName*/) {
  if (port != 0 && listening == 0) {
    const int status = ListenOn(socket, bindHost, port, true);
    if (status == kListenOk) listening = 1;
    if (plainStatus != nullptr) *plainStatus = status;
  }
  if (sslPort != 0 && sslListening == 0 && sslSocket != nullptr && sslSocket->credentials != nullptr) {
    const int status = ListenOn(*sslSocket, sslBindHost, sslPort, false);
    if (status == kListenOk) sslListening = 1;
    if (sslStatus != nullptr) *sslStatus = status;
  }
  return 0;
}

int CListener::Configure(int defaultPort, int defaultSslPort, CConfigFile* configuration,
                         CXmlNode* descriptor, const char* section, CLogFile* configLog,
                         const char* sectionIdText) {
  log = configLog;
  sectionId.Set(sectionIdText != nullptr ? sectionIdText : "");
  if (configuration == nullptr) return 1;
  int enabled = 1;
  configuration->GetBool(descriptor, "portenable", enabled, section, -1, -1);
  if (enabled != 0) {
    int value = defaultPort;
    configuration->GetInt(descriptor, "port", value, section, -1, -1);
    CStrBuf host;
    configuration->GetString(descriptor, "host", host, section, -1, -1);
    SetPort(value);
    SetBindHost(host.c_str());
  } else {
    SetPort(0);
  }
  CStringList* addresses = nullptr;
  if (configuration->GetStringList(descriptor, "logips", &addresses, section, -1, -1) >= -1 &&
      addresses != nullptr)
    logAddresses.reset(addresses);
  else
    delete addresses;
  int sslEnabled = 0;
  configuration->GetBool(descriptor, "sslportenable", sslEnabled, section, -1, -1);
  if (sslEnabled == 0) {
    if (sslSocket != nullptr) SetSslPort(0);
    return 1;
  }
  // The TLS port needs the credentials of the TLS layer; without them the
  // port stays as it was.
  (void)defaultSslPort;
  if (log != nullptr) ReportSslError(log, -6, 0, nullptr, nullptr);
  return 1;
}

void CListener::ReportSslError(CLogFile* target, int code, int status, const char* certificate,
                               const char* keyFile) {
  if (target == nullptr) return;
  switch (code) {
    case -13:
      target->LogF(1, 1,
                   "AcquireCredentialsHandle failed to get suitable credentials using the specified "
                   "certificate (0x%x) (%s)",
                   unsigned(status), certificate != nullptr ? certificate : "");
      break;
    case -9:
      target->Log(1, 1, "The private key does not match certificate public key");
      break;
    case -8:
      if (keyFile != nullptr && *keyFile != '\0')
        target->LogF(1, 1, "The specified private key PEM file '%s' did not contain a valid private key",
                     keyFile);
      else
        target->Log(1, 1, "The specified certificate PEM file did not contain a valid private key");
      break;
    case -7:
      target->Log(1, 1, "Failed to open the required certificate store");
      break;
    case -6:
      if (certificate != nullptr && *certificate != '\0')
        target->LogF(1, 1, "Failed to find the specified certificate '%s'", certificate);
      else
        target->Log(1, 1, "No certificate specified");
      break;
    default:
      target->Log(1, 1, "Unknown SSL error");
      break;
  }
}

}  // namespace vireloft
