#pragma once

#include <cstdint>
#include <mutex>

#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace vireloft {

class CLogTarget;

class CSocket;
class CServerCredentials;

// Values of a client connection's TLS selector: any non-null value but
// kTlsSelectorUnverified verifies the server's chain and host name.
inline constexpr uintptr_t kTlsSelectorVerify = 1;
inline constexpr uintptr_t kTlsSelectorUnverified = 2;

// Session results beside the byte counts.
enum TlsResult : int {
  kTlsSendFailed = -1,  // the socket's send or receive failed; the error is in *error
  kTlsFailed = -5,      // the session failed; the text is in the socket's tlsError
  kTlsClosed = -6,      // the session is closed
  kTlsPeerClosed = -7,  // the peer ended the stream and every plaintext byte was delivered
};

// Ciphertext waiting to be sent may not grow beyond this; the session fails
// rather than dropping records.
inline constexpr int kTlsMaxPendingCiphertext = 32 * 1024 * 1024;
// Bytes one receive takes from the socket.
inline constexpr int kTlsReceiveArea = 0x10000;

// Where a client session that accepts an unverified peer says so; the
// service start-up points it at its log. Without a hook the line goes to
// standard error.
using TlsLogHook = void (*)(const char* line);
void SetTlsLogHook(TlsLogHook hook);

// The process's OpenSSL state: made by NetworkStartup; OpenSSL is started
// and the client context built over the system's trusted certificates
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured) by Load, or by the first
// client that asks for the context. Load is for the start-up thread only;
// sessions read the client context on the main-loop thread.
class CSspiInterface {
 public:
  CSspiInterface() = default;
  ~CSspiInterface();
  CSspiInterface(const CSspiInterface&) = delete;
  CSspiInterface& operator=(const CSspiInterface&) = delete;

  // 0, or -3 when OpenSSL cannot start or the client context cannot be made.
  int Load();
  // The client context, or null when OpenSSL could not start; the first
  // call loads it when Load did not run, and reads the system's trust store
  // into it (starting OpenSSL and reading the store cost milliseconds that a
  // run without TLS clients never needs). Any thread.
  SSL_CTX* ClientContext();

 private:
  SSL_CTX* clientContext_ = nullptr;
  std::once_flag loaded_;
  std::once_flag trustStoreRead_;
};

// The process's interface (made by NetworkStartup), or null.
CSspiInterface* TheSspiInterface();
void SetTheSspiInterface(CSspiInterface* sspi);

// A TLS session on one socket: it replaces the socket's raw send and
// receive. Owned by its socket; main-loop thread only.
class CTlsSession {
 public:
  enum State : int { kHandshake = 1, kQueryingClient = 2, kEstablished = 3, kFailed = 4, kClosed = 5 };

  explicit CTlsSession(int clientRoleFlag) : clientRole(clientRoleFlag) {}
  virtual ~CTlsSession() = default;
  CTlsSession(const CTlsSession&) = delete;
  CTlsSession& operator=(const CTlsSession&) = delete;

  // Client: wants to write its first flight; server: wants to read.
  virtual int Start(CSocket* socket, CServerCredentials* credentials, void* handle, const char* host);
  virtual int HasBufferedInput() { return 0; }
  virtual int Receive(int handle, char* buffer, int size, int* error) = 0;
  virtual int Send(int handle, const char* data, int length, int* error) = 0;
  // 1 when the socket may be closed now, 0 when the close is pending.
  virtual int Shutdown(int handle) = 0;

  int state = kHandshake;
  int wantsWrite = 0;
  int wantsRead = 0;
  CServerCredentials* credentials = nullptr;  // not owned
  int clientRole;
  CStr hostName;
  CSocket* owner = nullptr;      // not owned
  CStrBuf* errorText = nullptr;  // not owned; receives failure texts
  // The owner's log for the session's warnings; without one they go to the
  // log hook, else standard error.
  CLogTarget* log = nullptr;  // not owned
};

// The OpenSSL session: one SSL between two memory BIOs. Received bytes go
// through the receive area into the read BIO; every complete record is
// decrypted at once into the plaintext buffer, so HasBufferedInput is
// exact. Pending ciphertext is flushed before new plaintext is taken.
class CSspiSession : public CTlsSession {
 public:
  explicit CSspiSession(int clientRoleFlag);
  ~CSspiSession() override;

  int Start(CSocket* socket, CServerCredentials* credentials, void* handle, const char* host) override;
  // An end of stream that arrived with the last data counts too, so that
  // it is read and reported although the socket has nothing more to read.
  int HasBufferedInput() override { return plaintext.length > 0 || peerEnded_ ? 1 : 0; }
  // Plaintext bytes given, 0, -1 (the socket's error in *error), -5, -6 or -7.
  int Receive(int handle, char* buffer, int size, int* error) override;
  // The caller's whole length once encrypted, 0 while nothing was taken,
  // -1 (the socket's error in *error), -5 or -6.
  int Send(int handle, const char* data, int length, int* error) override;
  int Shutdown(int handle) override;

  // Client role: accept a server that does not verify (logged), and the
  // port named in that line.
  void SetVerification(bool acceptUnverified, int port);
  int PendingCiphertext() const { return ciphertext.length - sentOffset; }

  CStrBuf plaintext;
  CStrBuf ciphertext;

 private:
  bool CreateSsl();
  // Runs the handshake as far as the bytes allow; false when it failed.
  bool StepHandshake();
  // Decrypts every complete record; false when the session failed.
  bool DecryptAll();
  // Moves the write BIO's bytes to the ciphertext buffer; false when the
  // bound would be passed.
  bool DrainOutput();
  // One send of the pending ciphertext: bytes sent, or -1.
  int FlushOnce(int handle, int* error);
  void Fail(const char* text);
  void FailFromSsl(int sslResult);
  void AfterHandshake();

  SSL* ssl_ = nullptr;
  BIO* readBio_ = nullptr;   // owned by ssl_
  BIO* writeBio_ = nullptr;  // owned by ssl_
  char* area_ = nullptr;     // kTlsReceiveArea bytes
  int sentOffset = 0;        // bytes of ciphertext already sent
  bool acceptUnverified_ = false;
  int port_ = 0;
  bool peerEnded_ = false;  // close_notify or TCP close seen
  int64_t closeStarted_ = 0;
};

}  // namespace vireloft
