/*
 * Keeps a plain server socket and an optional TLS one bound to their configured addresses.
 * Configure reads the settings and passes them to the port and host setters, which close a socket
 * whose address changed and clear its listening flag; Listen then opens each socket that has a
 * nonzero port and a cleared flag. Repeating the two calls therefore leaves an unchanged, already
 * listening socket alone. The TLS socket holds a raw pointer to credentials that the listener
 * owns, so whatever replaces or drops the credentials must also update that pointer, and Listen
 * skips TLS while it is null.
 */
#include "shared/net/server/listener.h"

#include <cstdlib>
#include <cstring>

#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/net/ports/port_table.h"
#include "shared/net/socket/socket_errors.h"
#include "shared/net/tls/cert_store.h"
#include "shared/net/tls/server_credentials.h"
#include "shared/platform/net/sockets.h"

namespace vireloft {

CListener::CListener(int listenPort) : port(listenPort) {}

CListener::~CListener() {
  StopListening();
  // Drops the borrowed pointer before the members are destroyed, so the outcome does not depend on
  // whether the credentials or the socket goes first.
  if (sslSocket != nullptr) sslSocket->credentials = nullptr;
}

// Going from port 80 to 81 closes the socket and clears the flag, so the next Listen binds 81;
// setting 80 again changes nothing. Port 0 keeps the plain side off, because Listen skips it.
void CListener::SetPort(int newPort) {
  if (newPort != port) {
    socket.Close();
    listening = 0;
  }
  port = newPort;
}

void CListener::SetBindHost(const char* host) {
  const char* text = host != nullptr ? host : "";
  // Null counts as the empty host. An empty but non-null host is also taken as a change while
  // bindHost has no buffer, although the two texts compare equal.
  if (std::strcmp(text, bindHost.c_str()) != 0 || (host != nullptr && bindHost.data == nullptr)) {
    socket.Close();
    listening = 0;
  }
  bindHost.Set(text);
}

namespace {

// Gives a separate copy of the list, or null for both a missing and an empty one, so callers need
// to handle only one form of "no addresses".
std::unique_ptr<CStringList> CopyOf(const CStringList* list) {
  if (list == nullptr || list->count == 0) return nullptr;
  auto copy = std::make_unique<CStringList>();
  for (int i = 0; i < list->count; ++i) copy->AddCopy(list->GetAt(i));
  return copy;
}

}  // namespace

// The caller keeps its own lists. The copies stored here also serve a TLS socket that
// MakeSslSocket creates later.
void CListener::SetAddressLists(const CStringList* allow, const CStringList* deny) {
  allowedIps_ = CopyOf(allow);
  disallowedIps_ = CopyOf(deny);
  ApplyAddressLists(socket);
  if (sslSocket != nullptr) ApplyAddressLists(*sslSocket);
}

void CListener::ApplyAddressLists(CServerSocket& target) const {
  // Each socket gets its own fresh copies; after release() this function no longer owns them, and
  // the stored lists stay untouched for the next socket.
  CStringList* allow = CopyOf(allowedIps_.get()).release();
  CStringList* deny = CopyOf(disallowedIps_.get()).release();
  target.filter.Configure(&allow, &deny, nullptr);
}

// Can be called repeatedly: an existing socket is kept, and a new one receives the current address
// filter before anything can listen on it.
void CListener::MakeSslSocket() {
  if (sslSocket != nullptr) return;
  sslSocket = std::make_unique<CServerSocket>();
  ApplyAddressLists(*sslSocket);
}

void CListener::SetSslPort(int newPort) {
  MakeSslSocket();
  if (newPort != sslPort) {
    sslSocket->Close();
    sslListening = 0;
  }
  sslPort = newPort;
}

void CListener::SetSslBindHost(const char* host) {
  MakeSslSocket();
  const char* text = host != nullptr ? host : "";
  if (std::strcmp(text, sslBindHost.c_str()) != 0 || (host != nullptr && sslBindHost.data == nullptr)) {
    sslSocket->Close();
    sslListening = 0;
  }
  sslBindHost.Set(text);
}

// Ports, hosts and credentials survive, so a later Listen opens the same addresses again.
void CListener::StopListening() {
  if (listening != 0) socket.Close();
  listening = 0;
  if (sslSocket != nullptr && sslListening != 0) sslSocket->Close();
  sslListening = 0;
}

// Creates, binds and listens, closing the socket again when the bind or listen fails. The plain
// flag only decides whether lastBindError is written; a TLS failure shows in the return code
// alone.
int CListener::ListenOn(CServerSocket& target, const CStrBuf& host, int onPort, bool plain) {
  if (target.Create(socketOptions, kSocketStream) != 0) return kListenNoSocket;
  if (target.Bind(host.c_str(), onPort) != 0) {
    // Read straight after the failed call, since Close or another socket call could overwrite the
    // last error. The "is connected" error is tolerated here and goes on to Listen.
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
          // The message text is a heap buffer handed over by WinsockErrorText; free accepts the
          // null that led to the numeric form.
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
    // This path still returns kListenOk, so Listen marks the socket as listening while
    // lastBindError carries the notice.
    if (plain) lastBindError.Set(kPortInUseText);
  }
  return kListenOk;
}

namespace {

// Asks the port-owner table which other programs listen on the port: 1 when
// named programs hold it (binding is skipped), 2 when unnamed listeners
// share it, 0 when it is free or the table cannot tell.
int CheckPortOwners(int port, const CStrBuf& host, CStringList* owners, const char* programName) {
  // A caller that passes no owners list or no program name switches the ownership check off, and
  // binding alone decides.
  if (owners == nullptr || programName == nullptr) return 0;
  if (!CPortTable::HasTcpListener(port)) return 0;
  CPortTable table;
  if (table.Load() == -4) return 0;
  CStringList* found = nullptr;
  table.FindPortOwner(0, port, &found, host.c_str(), programName);
  std::unique_ptr<CStringList> names(found);
  if (names == nullptr || names->count == 0) return 0;
  // Returns before the copy loop, so owners gains nothing when the result is 2.
  if (table.extended == 0) return 2;
  for (int i = 0; i < names->count; ++i) owners->AddUnique(names->GetAt(i), nullptr);
  return 1;
}

}  // namespace

// The return value is always 0; outcomes come only through the status pointers. A port that is off
// or already listening leaves its status unwritten, so callers should preset both. With an owned
// port the flag stays 0 and the next call checks again.
int CListener::Listen(int* plainStatus, int* sslStatus, CStringList* owners, const char* programName) {
  if (port != 0 && listening == 0) {
    int status = kListenOwned;
    const int owned = CheckPortOwners(port, bindHost, owners, programName);
    if (owned != 1) {
      status = ListenOn(socket, bindHost, port, true);
      if (status == kListenOk) {
        listening = 1;
        if (owned == 2) {
          // The socket is open and flagged as listening in this case; the status only adds that
          // others listen on the port too.
          status = kListenShared;
          lastBindError.Set(kPortInUseText);
        }
      }
    }
    if (plainStatus != nullptr) *plainStatus = status;
  }
  if (sslPort != 0 && sslListening == 0 && sslSocket != nullptr && sslSocket->credentials != nullptr) {
    int status = kListenOwned;
    const int owned = CheckPortOwners(sslPort, sslBindHost, owners, programName);
    if (owned != 1) {
      status = ListenOn(*sslSocket, sslBindHost, sslPort, false);
      if (status == kListenOk) {
        sslListening = 1;
        if (owned == 2) status = kListenShared;
      }
    }
    if (sslStatus != nullptr) *sslStatus = status;
  }
  return 0;
}

// Returns 1 on every path, including a failed certificate, so callers learn about TLS trouble from
// the log. The plain port starts out enabled and TLS disabled before their settings are read.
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
  // The previous log addresses are replaced only by a list that was really delivered; otherwise
  // they stay as they were.
  if (configuration->GetStringList(descriptor, "logips", &addresses, section, -1, -1) >= -1 &&
      addresses != nullptr)
    logAddresses.reset(addresses);
  else
    delete addresses;
  int sslEnabled = 0;
  configuration->GetBool(descriptor, "sslportenable", sslEnabled, section, -1, -1);
  if (sslEnabled == 0) {
    if (sslSocket != nullptr) {
      SetSslPort(0);
      // The socket's pointer is cleared before the credentials are freed. Clearing the source and
      // setting the retry flag makes a later enabling acquire afresh.
      sslSocket->credentials = nullptr;
    }
    credentials.reset();
    credentialSource_.clear();
    retryCredentials_ = true;
    return 1;
  }
  CStrBuf certificate;
  CStrBuf keyFile;
  configuration->GetString(descriptor, "sslcert", certificate, section, -1, -1);
  configuration->GetString(descriptor, "sslpkey", keyFile, section, -1, -1);
  // The newline keeps the pair unambiguous: "a" with "bc" and "ab" with "c" would otherwise give
  // the same text. Only names are compared, so new file contents under the same names do not cause
  // a new acquisition.
  const std::string source = std::string(certificate.c_str()) + "\n" + keyFile.c_str();
  // Credentials are kept only while they come from the certificate named now.
  if (credentials == nullptr || retryCredentials_ || source != credentialSource_) {
    if (!AcquireCredentials(certificate, keyFile)) return 1;
    credentialSource_ = source;
  }
  int sslPortValue = defaultSslPort;
  configuration->GetInt(descriptor, "sslport", sslPortValue, section, -1, -1);
  CStrBuf sslHost;
  configuration->GetString(descriptor, "sslhost", sslHost, section, -1, -1);
  if (sslPortValue != 0) {
    SetSslBindHost(sslHost.c_str());
    SetSslPort(sslPortValue);
    if (log != nullptr && log->level >= 3 && (log->typeMask & 0x10) != 0) {
      if (sslBindHost.length > 0)
        log->LogF(4, 3, "SSL configured on %s:%ld", sslBindHost.c_str(), long(sslPort));
      else
        log->LogF(4, 3, "SSL configured on port %ld", long(sslPort));
    }
  } else {
    SetSslPort(0);
    if (log != nullptr) log->LogF(2, 1, "SSL configured on port %ld so disabled", 0L);
  }
  return 1;
}

// Tries the configured certificate first and falls back to a self-signed one when no name is
// given, or when the certificate or its key is missing or they do not match. Other failures end
// without a fallback. The new credentials are built aside, so failure leaves the current ones in
// use.
bool CListener::AcquireCredentials(const CStrBuf& certificate, const CStrBuf& keyFile) {
  auto fresh = std::make_unique<CServerCredentials>();
  unsigned long status = 0;
  int rc = kCredentialNoCertificate;
  bool acquired = false;
  bool standIn = false;
  if (certificate.length > 0) {
    rc = fresh->Acquire(certificate.c_str(), &status, keyFile.c_str());
    if (rc == 0)
      acquired = true;
    else
      ReportSslError(log, rc, int(status), certificate.c_str(), keyFile.c_str());
  } else if (log != nullptr) {
    log->Log(2, 1, "Your configuration must specify the name of a certificate to use SSL");
  }
  if (!acquired && (rc == kCredentialKeyMismatch || rc == kCredentialNoKey ||
                    rc == kCredentialNoCertificate || certificate.length == 0)) {
    CCertStore store;
    CStrBuf name;
    const int found = store.FindOrCreateServerCertificate(&name);
    if (found == 0 || found == -14) {
      rc = fresh->Acquire(name.c_str(), &status, nullptr);
      if (rc == 0) {
        acquired = true;
        // True only when a certificate was named but could not be used. It then sets
        // retryCredentials_, so each later Configure tries the named one again; with no name
        // given, the self-signed one is kept.
        standIn = certificate.length > 0;
        if (log != nullptr)
          log->LogF(4, 1, "Suitable certificate not found, using autocreated self-signed certificate '%s'",
                    name.c_str());
      } else {
        ReportSslError(log, rc, int(status), name.c_str(), nullptr);
      }
    } else if (found == -11) {
      if (log != nullptr) log->Log(1, 1, "Certificate auto-creation not available");
    } else {
      ReportSslError(log, found, 0, certificate.c_str(), keyFile.c_str());
    }
  }
  if (!acquired) {
    // The TLS port stays as it was; the next pass tries again.
    retryCredentials_ = true;
    return false;
  }
  // Sessions hold their own reference to the old context.
  credentials = std::move(fresh);
  retryCredentials_ = standIn;
  MakeSslSocket();
  // The move above freed the old credentials object, so the socket must be pointed at the new one
  // here.
  sslSocket->credentials = credentials.get();
  sslSocket->tlsOnAccept = 1;
  return true;
}

// Unlike AcquireCredentials, this replaces the current credentials even when acquiring fails, and
// has no fallback.
int CListener::LoadCredentials(const char* certificateName, const char* keyFileName) {
  auto fresh = std::make_unique<CServerCredentials>();
  unsigned long status = 0;
  const int rc = fresh->Acquire(certificateName, &status, keyFileName);
  // Sessions hold their own reference to the old context.
  credentials = std::move(fresh);
  if (sslSocket == nullptr) sslSocket = std::make_unique<CServerSocket>();
  sslSocket->credentials = rc == 0 ? credentials.get() : nullptr;
  sslSocket->tlsOnAccept = 1;
  // Listen opens no TLS socket without credentials, so one that is already listening is closed to
  // match.
  if (rc != 0 && sslListening != 0) {
    sslSocket->Close();
    sslListening = 0;
  }
  // A later configuration pass acquires its own certificate again unless
  // these were acquired.
  retryCredentials_ = rc != 0;
  return rc;
}

// Takes codes from both the credential and the certificate store calls. Certificate and key names
// may be null, hence the checks before they reach a %s.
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
