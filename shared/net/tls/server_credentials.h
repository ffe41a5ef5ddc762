#pragma once

#include "shared/net/tls/cert_store.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vireloft {

// Credential results beside 0.
enum CredentialResult : int {
  kCredentialNoName = -2,
  kCredentialNoCertificate = -6,
  kCredentialStoreUnreadable = -7,
  kCredentialNoKey = -8,
  kCredentialKeyMismatch = -9,
  kCredentialRefused = -13,  // OpenSSL refused; its error code is the status
};

// The server side of TLS: one server context made from a certificate of
// the store and its key, shared by every session its listening socket
// accepts. Owned by the listener; main-loop thread only.
class CServerCredentials {
 public:
  CServerCredentials() = default;
  virtual ~CServerCredentials();
  CServerCredentials(const CServerCredentials&) = delete;
  CServerCredentials& operator=(const CServerCredentials&) = delete;

  // Looks the certificate up by friendly name (ignoring case) in the store:
  // 0, -2, -6, -7, -8, -9 or -13 (OpenSSL's error in *status). The key file
  // name is not used: the key lies beside the certificate.
  int Acquire(const char* certificateName, unsigned long* status, const char* keyFileName);
  // The same from a certificate PEM file (the certificate and its chain)
  // and a key PEM file.
  int AcquireFromFiles(const char* certificatePath, const char* keyPath, unsigned long* status);

  SSL_CTX* Context() const { return context_; }

  CCertStore store;

 private:
  SSL_CTX* context_ = nullptr;
};

}  // namespace vireloft
