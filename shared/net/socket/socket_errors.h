#pragma once

namespace vireloft {

// Result codes of the socket operations (0 is success). The Windows socket
// error behind a -1 is in platform::LastSocketError.
enum SocketResult : int {
  kSocketOk = 0,
  kSocketFailed = -1,
  kSocketPending = -2,         // close or name resolution still pending
  kSocketRefused = -3,         // the accepted peer was refused by the IP filter
  kSocketTimedOut = -4,        // a blocking receive saw no data for too long
  kSocketTlsFailed = -5,       // the TLS session failed (or TLS is not available)
  kSocketTlsClosed = -6,       // the TLS session is closed
  kSocketPeerClosed = -7,      // a receive returned 0 bytes on a plain socket
  kSocketBadHost = -10001,     // empty host, or its resolution failed without a code
  kSocketNoRoom = -10003,      // a buffer failed to grow or a text does not fit
  kSocketWouldBlock = -10004,  // Windows socket error 10035
};

// The name of a result code ("kSocketRefused" -> "refused"), for logs.
const char* SocketResultName(int result);

// A malloc'ed copy of the text of a Windows socket error number ("None" for
// 0, "Unknown" for numbers without a text); the caller frees it.
char* WinsockErrorText(int code);
// The static name or short sentence of a Windows socket error number.
const char* WinsockErrorName(int code);

}  // namespace vireloft
