#pragma once

#include <memory>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/net/socket/socket.h"

namespace vireloft {

class CConfigFile;
class CLogFile;
class CServerCredentials;
class CXmlNode;

// Listen statuses.
inline constexpr int kListenOk = 0;
inline constexpr int kListenOwned = -2;       // another program holds the port
inline constexpr int kListenBindFailed = -3;  // bind failed (in use or other error)
inline constexpr int kListenFailed = -4;      // listen failed
inline constexpr int kListenNoSocket = -5;    // the socket could not be made
inline constexpr int kListenShared = -6;      // listening, but the port is shared

inline constexpr char kPortInUseText[] = "Port and bind host combination already in use";
inline constexpr int kListenBacklog = 256;

// The listening side of a server: a plain port and (later) a TLS port, their
// bind hosts, the protocol-log address list and the last bind error. Owns
// its sockets. Main-loop thread only, no locks.
class CListener {
 public:
  explicit CListener(int port);
  virtual ~CListener();
  CListener(const CListener&) = delete;
  CListener& operator=(const CListener&) = delete;

  // One bind attempt per port and call, never a wait: a port in use answers
  // -3 at once, so the framework's retry list brings it up later. A status
  // is left untouched for a port that is off or already listening.
  virtual int Listen(int* plainStatus, int* sslStatus, CStringList* owners, const char* programName);
  virtual void OnPeerRefused(const char* /*peer*/) {}

  // Changing a value closes the matching listening socket.
  void SetPort(int newPort);
  void SetBindHost(const char* host);
  void SetSslPort(int newPort);
  void SetSslBindHost(const char* host);
  void StopListening();
  // Gives both listening sockets the same allow and deny lists (copied; a
  // TLS socket made later gets them too); null leaves a list empty.
  void SetAddressLists(const CStringList* allow, const CStringList* deny);
  // Reads the listener keys of the section; always 1.
  int Configure(int defaultPort, int defaultSslPort, CConfigFile* configuration, CXmlNode* descriptor,
                const char* section, CLogFile* configLog, const char* sectionIdText = nullptr);
  // Replaces the credentials with new ones acquired from the store's
  // certificate of that name; the credentials' result. Only acquired
  // credentials are served: a failure closes the TLS port until the next
  // credentials are acquired.
  int LoadCredentials(const char* certificateName, const char* keyFileName);
  // Logs the text of a credential failure (type 1, level 1).
  static void ReportSslError(CLogFile* target, int code, int status, const char* certificate,
                             const char* keyFile);

  int socketOptions = kSocketAllOptions;
  CStrBuf bindHost;
  int port;
  int listening = 0;
  CServerSocket socket;
  CStrBuf sslBindHost;
  int sslPort = 0;
  int sslListening = 0;
  std::unique_ptr<CServerSocket> sslSocket;
  CStrBuf displayName;
  CLogFile* log = nullptr;
  std::unique_ptr<CStringList> logAddresses;
  CStrBuf lastBindError;
  CStrBuf sectionId;
  std::unique_ptr<CServerCredentials> credentials;

 private:
  // Makes the TLS socket when missing, with the address lists.
  void MakeSslSocket();
  void ApplyAddressLists(CServerSocket& target) const;
  int ListenOn(CServerSocket& target, const CStrBuf& host, int onPort, bool plain);
  // Runs the credential steps; false when nothing could be acquired.
  bool AcquireCredentials(const CStrBuf& certificate, const CStrBuf& keyFile);

  // What the credentials were acquired from ("sslcert" and "sslpkey"), and
  // whether they must be tried again at the next pass (a failure, or the
  // auto-created certificate standing in for a named one).
  std::string credentialSource_;
  bool retryCredentials_ = true;
  std::unique_ptr<CStringList> allowedIps_;
  std::unique_ptr<CStringList> disallowedIps_;
};

}  // namespace vireloft
