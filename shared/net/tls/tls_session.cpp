/*
 * Runs TLS for a socket while keeping OpenSSL away from the descriptor. Receive feeds socket bytes
 * into a memory BIO and lets OpenSSL continue the handshake or decrypt; DrainOutput collects what
 * OpenSSL wants sent, and FlushOnce passes it to the socket. The state moves from handshake to
 * established to closed, or to failed, while wantsRead and wantsWrite tell the owner what to wait
 * for. Start must come first, since it creates the SSL and the receive area. Client sessions take
 * their context from the process-wide CSspiInterface, server sessions from their credentials.
 */
#include "shared/net/tls/tls_session.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/base/log/log_codes.h"
#include "shared/core/model/log_target.h"
#include "shared/net/tls/server_credentials.h"
#include "shared/platform/net/sockets.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

std::atomic<TlsLogHook> g_logHook{nullptr};
std::atomic<CSspiInterface*> g_sspi{nullptr};

constexpr int kRecordPlaintext = 16384;
// How long a server's pending close keeps trying to send its last bytes.
constexpr int kCloseFlushSeconds = 10;

void LogLine(const char* line) {
  // Loaded once, so that the test and the call see the same hook even if another thread replaces
  // it in between.
  TlsLogHook hook = g_logHook.load();
  if (hook != nullptr)
    hook(line);
  else
    std::fprintf(stderr, "%s\n", line);
}

bool IsIpLiteral(const char* host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// The texts of the failures a peer can cause, by cause.
const char* VerifyFailureText(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return "SSPI Wrong Principal - incorrect host specified";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    // Expired and not yet valid certificates share the text of an untrusted root; the reason that
    // FailFromSsl adds in parentheses tells them apart.
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "SSPI Untrusted root certificate on server";
    default:
      return "SSPI error";
  }
}

bool IsMalformedHandshake(int reason) {
  // These reasons point at bytes that do not form a proper TLS exchange, such as a plain HTTP
  // request sent to a TLS port. FailFromSsl gives them a prefix of their own.
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNEXPECTED_MESSAGE:
    case SSL_R_UNEXPECTED_RECORD:
    case SSL_R_BAD_PACKET_LENGTH:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_LENGTH_MISMATCH:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_BAD_RECORD_TYPE:
    case SSL_R_LENGTH_TOO_SHORT:
    case SSL_R_BAD_LENGTH:
    case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
      return true;
    default:
      return false;
  }
}

}  // namespace

void SetTlsLogHook(TlsLogHook hook) { g_logHook.store(hook); }

CSspiInterface* TheSspiInterface() { return g_sspi.load(); }
void SetTheSspiInterface(CSspiInterface* sspi) { g_sspi.store(sspi); }

// --- CSspiInterface ---

CSspiInterface::~CSspiInterface() { SSL_CTX_free(clientContext_); }

int CSspiInterface::Load() {
  // A context that exists is kept, so ClientContext can call this again after the start-up thread
  // has done so.
  if (clientContext_ != nullptr) return 0;
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    return -3;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return -3;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Stored only when fully configured; after a failure the pointer stays null, which is how
  // ClientContext recognises it.
  clientContext_ = context;
  return 0;
}

SSL_CTX* CSspiInterface::ClientContext() {
  // The flag is spent even when Load fails, so later calls return null without trying again.
  std::call_once(loaded_, [this] { Load(); });
  if (clientContext_ == nullptr) return nullptr;
  // Without the store every peer fails verification, which each session
  // reports; untrusted-accepting sessions still work.
  std::call_once(trustStoreRead_, [this] {
    if (SSL_CTX_set_default_verify_paths(clientContext_) != 1) ERR_clear_error();
  });
  return clientContext_;
}

// --- CTlsSession ---

int CTlsSession::Start(CSocket* socket, CServerCredentials* serverCredentials, void*, const char* host) {
  if (clientRole != 0) {
    wantsWrite = 1;
    wantsRead = 0;
    hostName.Set(host != nullptr ? host : "");
  } else {
    wantsWrite = 0;
    wantsRead = 1;
  }
  state = kHandshake;
  owner = socket;
  credentials = serverCredentials;
  return 0;
}

// --- CSspiSession ---

CSspiSession::CSspiSession(int clientRoleFlag) : CTlsSession(clientRoleFlag) {}

CSspiSession::~CSspiSession() {
  SSL_free(ssl_);
  std::free(area_);
}

int CSspiSession::Start(CSocket* socket, CServerCredentials* serverCredentials, void* handle,
                        const char* host) {
  // The base call comes first because it stores the host name and credentials that CreateSsl
  // reads.
  CTlsSession::Start(socket, serverCredentials, handle, host);
  // Freeing the SSL frees its two BIOs as well, so a repeated Start does not leak them. The
  // receive area is kept and reused.
  SSL_free(ssl_);
  ssl_ = nullptr;
  plaintext.Empty();
  ciphertext.Empty();
  sentOffset = 0;
  peerEnded_ = false;
  if (area_ == nullptr) area_ = static_cast<char*>(std::malloc(kTlsReceiveArea));
  if (area_ == nullptr || !CreateSsl()) {
    state = kFailed;
    wantsRead = wantsWrite = 0;
    return kTlsFailed;
  }
  return 0;
}

bool CSspiSession::CreateSsl() {
  SSL_CTX* context = nullptr;
  if (clientRole != 0) {
    CSspiInterface* sspi = TheSspiInterface();
    context = sspi != nullptr ? sspi->ClientContext() : nullptr;
  } else if (credentials != nullptr) {
    context = credentials->Context();
  }
  if (context == nullptr) {
    Fail("SSPI error (no TLS context)");
    return false;
  }
  ssl_ = SSL_new(context);
  readBio_ = BIO_new(BIO_s_mem());
  writeBio_ = BIO_new(BIO_s_mem());
  // Until SSL_set_bio hands them over, the BIOs belong to this function and must be freed here. An
  // SSL that was made stays in ssl_ for the destructor or the next Start.
  if (ssl_ == nullptr || readBio_ == nullptr || writeBio_ == nullptr) {
    BIO_free(readBio_);
    BIO_free(writeBio_);
    readBio_ = writeBio_ = nullptr;
    Fail("SSPI error (out of memory)");
    return false;
  }
  // An empty read BIO means "more to come", not end of stream.
  BIO_set_mem_eof_return(readBio_, -1);
  SSL_set_bio(ssl_, readBio_, writeBio_);
  if (clientRole == 0) {
    SSL_set_accept_state(ssl_);
    return true;
  }
  SSL_set_connect_state(ssl_);
  const char* host = hostName.c_str();
  // The name check and SNI are set up only when a host name was given.
  if (*host != '\0') {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // An address is matched against the certificate's IP entries and sent without SNI, because
    // that extension carries DNS names only.
    if (IsIpLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host);
    } else {
      SSL_set_tlsext_host_name(ssl_, host);
      X509_VERIFY_PARAM_set1_host(param, host, 0);
    }
  }
  return true;
}

void CSspiSession::SetVerification(bool acceptUnverified, int port) {
  acceptUnverified_ = acceptUnverified;
  port_ = port;
  // This changes the SSL that Start created, so it has to be called after Start and before the
  // handshake begins. Without an SSL only the two fields are stored.
  if (ssl_ != nullptr && clientRole != 0)
    SSL_set_verify(ssl_, acceptUnverified ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
}

// Failure is lasting: from here on Receive and Send return kTlsFailed at once, until Start is
// called again. Both wants are cleared so that the owner does not wait on a dead session.
void CSspiSession::Fail(const char* text) {
  state = kFailed;
  wantsRead = wantsWrite = 0;
  if (errorText != nullptr) errorText->Set(text);
}

void CSspiSession::FailFromSsl(int sslResult) {
  // SSL_get_error also looks at the thread's error queue. That is why the callers empty the queue
  // before their SSL call, and why this method clears it only after the code has been read.
  int kind = SSL_get_error(ssl_, sslResult);
  unsigned long code = ERR_peek_last_error();
  char reason[256] = "";
  const char* prefix = "SSPI error";
  if (code != 0) {
    ERR_error_string_n(code, reason, sizeof(reason));
    // The short reason replaces the long form when OpenSSL has one for this code.
    const char* readable = ERR_reason_error_string(code);
    if (readable != nullptr) std::snprintf(reason, sizeof(reason), "%s", readable);
  } else if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) {
    std::snprintf(reason, sizeof(reason), "connection closed during handshake");
  } else {
    std::snprintf(reason, sizeof(reason), "error %d", kind);
  }
  long verifyResult = SSL_get_verify_result(ssl_);
  // A certificate failure reports the verification result instead of OpenSSL's general reason. An
  // expired certificate, for example, gives "SSPI Untrusted root certificate on server
  // (certificate has expired)".
  if (code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL &&
      ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED && verifyResult != X509_V_OK) {
    prefix = VerifyFailureText(verifyResult);
    std::snprintf(reason, sizeof(reason), "%s", X509_verify_cert_error_string(verifyResult));
  } else if (code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL && IsMalformedHandshake(ERR_GET_REASON(code))) {
    prefix = "SSPI Invalid token error";
  }
  ERR_clear_error();
  // Large enough for the longest case: a prefix of 47 characters, a reason of 255 and 3 for the
  // space and parentheses make 305.
  char text[400];
  std::snprintf(text, sizeof(text), "%s (%s)", prefix, reason);
  Fail(text);
}

bool CSspiSession::DrainOutput() {
  char chunk[kRecordPlaintext];
  for (;;) {
    int pending = int(BIO_ctrl_pending(writeBio_));
    if (pending <= 0) return true;
    // Only unsent bytes count towards the bound of 33554432. With 33554000 waiting, 400 new bytes
    // still fit, but 500 fail the session.
    if (PendingCiphertext() + pending > kTlsMaxPendingCiphertext) {
      Fail("SSPI error (pending ciphertext passed its bound)");
      return false;
    }
    // Bytes already sent are dropped before more are appended, so the buffer does not grow with
    // them. With a length of 5000 and an offset of 2000, the last 3000 bytes move to the front.
    if (sentOffset > 0) {
      ciphertext.KeepMid(sentOffset, ciphertext.length - sentOffset);
      sentOffset = 0;
    }
    int n = BIO_read(writeBio_, chunk, int(sizeof(chunk)));
    if (n <= 0) return true;
    int before = ciphertext.length;
    // A short append would leave a gap in the record stream, which the peer could not decrypt
    // past, so the session ends instead.
    if (ciphertext.AppendBytes(n, chunk) != before + n) {
      Fail("SSPI error (out of memory)");
      return false;
    }
  }
}

int CSspiSession::FlushOnce(int handle, int* error) {
  int pending = PendingCiphertext();
  if (pending <= 0) return 0;
  long n = platform::SocketSend(handle, ciphertext.data + sentOffset, size_t(pending));
  if (n < 0) {
    // The offset and wantsWrite are left alone on an error, so the next call offers the same bytes
    // again.
    if (error != nullptr) *error = platform::LastSocketError();
    return -1;
  }
  // The socket may take only a part: if it takes 3000 of 5000 bytes, the offset becomes 3000, 2000
  // stay pending and wantsWrite stays 1.
  sentOffset += int(n);
  if (sentOffset >= ciphertext.length) {
    ciphertext.Empty();
    sentOffset = 0;
  }
  wantsWrite = PendingCiphertext() > 0 ? 1 : 0;
  return int(n);
}

void CSspiSession::AfterHandshake() {
  state = kEstablished;
  wantsRead = 0;
  // Only a client told to accept unverified peers has anything to log; with verification on, a bad
  // certificate has already failed the handshake.
  if (clientRole == 0 || !acceptUnverified_) return;
  long verifyResult = SSL_get_verify_result(ssl_);
  // OpenSSL also reports X509_V_OK when the peer sent no certificate, so its presence is tested
  // separately.
  if (verifyResult == X509_V_OK && SSL_get0_peer_certificate(ssl_) != nullptr) return;
  char line[512];
  std::snprintf(line, sizeof(line), "accepting unverified certificate of %s:%d (%s)", hostName.c_str(), port_,
                verifyResult != X509_V_OK ? X509_verify_cert_error_string(verifyResult) : "no certificate");
  if (log != nullptr)
    log->Log(kLogWarning, kLogGeneral, line);
  else
    LogLine(line);
}

bool CSspiSession::StepHandshake() {
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    AfterHandshake();
  } else {
    int kind = SSL_get_error(ssl_, r);
    // With memory BIOs this is the normal pause: OpenSSL has used up its input and the next step
    // needs bytes from the peer.
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      wantsRead = 1;
    } else {
      // The alert that tells the peer why goes out if the socket takes it.
      DrainOutput();
      FailFromSsl(r);
      return false;
    }
  }
  // Needed after success too, because a finished handshake can leave a last message in the write
  // BIO, such as the client's Finished.
  return DrainOutput();
}

bool CSspiSession::DecryptAll() {
  char chunk[kRecordPlaintext];
  // Reads until OpenSSL asks for more input. A record left inside it would go unnoticed, because
  // the socket does not become readable again for bytes that were already taken.
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, chunk, int(sizeof(chunk)));
    if (n > 0) {
      int before = plaintext.length;
      if (plaintext.AppendBytes(n, chunk) != before + n) {
        Fail("SSPI error (out of memory)");
        return false;
      }
      continue;
    }
    int kind = SSL_get_error(ssl_, n);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) break;
    // The peer's close_notify ends the loop without failing, so plaintext gathered before it can
    // still be delivered.
    if (kind == SSL_ERROR_ZERO_RETURN) {
      peerEnded_ = true;
      break;
    }
    FailFromSsl(n);
    return false;
  }
  // Reading can produce output as well, for example the answer to a TLS 1.3 key update.
  return DrainOutput();
}

int CSspiSession::Receive(int handle, char* buffer, int size, int* error) {
  if (state == kFailed) return kTlsFailed;
  if (state == kClosed) {
    wantsRead = wantsWrite = 0;
    return kTlsClosed;
  }
  auto deliver = [&]() {
    int n = std::min(size, plaintext.length);
    if (n <= 0) return 0;
    std::memcpy(buffer, plaintext.data, size_t(n));
    plaintext.KeepMid(n, plaintext.length - n);
    return n;
  };
  // Buffered plaintext is served without touching the socket. If a record of 16384 bytes arrives
  // whole and the caller reads 4096 at a time, the first call receives it and the next three come
  // from here.
  if (plaintext.length > 0) return deliver();
  if (peerEnded_) return kTlsPeerClosed;

  long got = platform::SocketReceive(handle, area_, kTlsReceiveArea);
  if (got < 0) {
    if (error != nullptr) *error = platform::LastSocketError();
    return kTlsSendFailed;
  }
  // A TCP close during the handshake is a failure; after it, it is reported as the peer's end of
  // stream.
  if (got == 0) {
    peerEnded_ = true;
    if (state == kHandshake) {
      Fail("SSPI error (connection closed during handshake)");
      return kTlsFailed;
    }
    return kTlsPeerClosed;
  }
  if (BIO_write(readBio_, area_, int(got)) != int(got)) {
    Fail("SSPI error (out of memory)");
    return kTlsFailed;
  }
  if (state == kHandshake && !StepHandshake()) return kTlsFailed;
  // Deliberately not an else: the bytes that complete the handshake may be followed by application
  // data, and StepHandshake has just moved the state on.
  if (state == kEstablished && !DecryptAll()) return kTlsFailed;
  wantsWrite = PendingCiphertext() > 0 ? 1 : 0;
  int n = deliver();
  // A plain 0 means that bytes were consumed but gave no plaintext yet, as with half a record; the
  // caller simply tries again later.
  if (n == 0 && peerEnded_) return kTlsPeerClosed;
  return n;
}

int CSspiSession::Send(int handle, const char* data, int length, int* error) {
  if (state == kFailed) return kTlsFailed;
  if (state == kClosed) {
    wantsRead = wantsWrite = 0;
    return kTlsClosed;
  }
  // While older ciphertext waits, this call only flushes. The 0 tells the caller that none of its
  // data was taken and must be offered again, even if the flush emptied the buffer.
  if (PendingCiphertext() > 0) {
    int n = FlushOnce(handle, error);
    return n < 0 ? kTlsSendFailed : 0;
  }
  // During the handshake a send only drives it forward. This is how a client's first flight
  // leaves, and the caller's data is again not taken.
  if (state == kHandshake) {
    if (!StepHandshake()) return kTlsFailed;
    wantsWrite = PendingCiphertext() > 0 ? 1 : 0;
    if (PendingCiphertext() > 0 && FlushOnce(handle, error) < 0) return kTlsSendFailed;
    return 0;
  }
  if (length <= 0 || data == nullptr) return 0;
  int offset = 0;
  while (offset < length) {
    ERR_clear_error();
    int n = SSL_write(ssl_, data + offset, length - offset);
    // The write BIO is memory that grows, so OpenSSL has no full socket to wait for and a result
    // of 0 or less is treated as final.
    if (n <= 0) {
      FailFromSsl(n);
      return kTlsFailed;
    }
    offset += n;
  }
  if (!DrainOutput()) return kTlsFailed;
  // Set before the flush, because FlushOnce returns early on an error and would leave the old
  // value behind.
  wantsWrite = PendingCiphertext() > 0 ? 1 : 0;
  // A full socket still counts as success: the data is already encrypted and held in ciphertext,
  // and an error would make the caller send it twice. Without an error pointer the cause cannot be
  // told, so failure is reported.
  if (FlushOnce(handle, error) < 0 && (error == nullptr || *error != platform::kWsaEwouldblock))
    return kTlsSendFailed;
  return length;
}

int CSspiSession::Shutdown(int handle) {
  // The first call on an established session queues close_notify and moves to kClosed; a server's
  // owner then keeps calling, and those calls land here.
  if (state == kClosed) {
    // A server's close_notify (and whatever was still pending) goes out now.
    int error = 0;
    while (PendingCiphertext() > 0) {
      int n = FlushOnce(handle, &error);
      if (n < 0 && error != platform::kWsaEwouldblock) return 1;
      if (n <= 0) break;
    }
    if (PendingCiphertext() == 0) return 1;
    // The clock starts at the first call that finds the socket full, not when the shutdown began.
    // Whole seconds are compared, so 9.9 seconds counts as 9 and keeps waiting, while 10 lets the
    // socket close.
    if (closeStarted_ == 0) closeStarted_ = platform::MonotonicTicks();
    int64_t waited = (platform::MonotonicTicks() - closeStarted_) / platform::MonotonicTicksPerSecond();
    return waited >= kCloseFlushSeconds ? 1 : 0;
  }
  // Without an established session there is no close_notify to send, so the socket can be closed
  // at once.
  if (state != kEstablished || ssl_ == nullptr) {
    state = kClosed;
    wantsRead = wantsWrite = 0;
    return 1;
  }
  ERR_clear_error();
  // One call only writes this side's close_notify to the write BIO; the peer's answer is not
  // awaited.
  SSL_shutdown(ssl_);
  ERR_clear_error();
  DrainOutput();
  state = kClosed;
  wantsRead = 0;
  wantsWrite = PendingCiphertext() > 0 ? 1 : 0;
  // A client makes one attempt to send and closes whatever the outcome; only a server waits for
  // its last bytes.
  if (clientRole != 0) {
    int error = 0;
    FlushOnce(handle, &error);
    return 1;
  }
  return 0;
}

}  // namespace vireloft
