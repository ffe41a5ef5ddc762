#pragma once

namespace vireloft {

// Result codes of the socket operations (0 is success): name, value and the
// name logs print. The Windows socket error behind a -1 is in
// platform::LastSocketError.
#define VIRELOFT_SOCKET_RESULTS(X)                                                                      \
  X(kSocketOk, 0, "ok")                                                                                 \
  X(kSocketFailed, -1, "failed")                                                                        \
  X(kSocketPending, -2, "pending")            /* close or name resolution still pending */              \
  X(kSocketRefused, -3, "refused")            /* the accepted peer was refused by the IP filter */      \
  X(kSocketTimedOut, -4, "timed out")         /* a blocking receive saw no data for too long */         \
  X(kSocketTlsFailed, -5, "TLS failed")       /* the TLS session failed (or TLS is not available) */    \
  X(kSocketTlsClosed, -6, "TLS closed")       /* the TLS session is closed */                           \
  X(kSocketPeerClosed, -7, "peer closed")     /* a receive returned 0 bytes on a plain socket */        \
  X(kSocketBadHost, -10001, "bad host")       /* empty host, or its resolution failed without a code */ \
  X(kSocketNoRoom, -10003, "no room")         /* a buffer failed to grow or a text does not fit */      \
  X(kSocketWouldBlock, -10004, "would block") /* Windows socket error 10035 */                          \
  X(kSocketOwnAddress, -10005, "own address") /* a remotely named target is this machine */

enum SocketResult : int {
#define VIRELOFT_SOCKET_RESULT_ENUM(name, value, text) name = value,
  VIRELOFT_SOCKET_RESULTS(VIRELOFT_SOCKET_RESULT_ENUM)
#undef VIRELOFT_SOCKET_RESULT_ENUM
};

// The name of a result code ("kSocketRefused" -> "refused"), for logs;
// "unknown" for any other value.
const char* SocketResultName(int result);

// A malloc'ed copy of the text of a Windows socket error number ("None" for
// 0, "Unknown" for numbers without a text); the caller frees it.
char* WinsockErrorText(int code);
// The static name or short sentence of a Windows socket error number.
const char* WinsockErrorName(int code);

}  // namespace vireloft
