/*
 * Turns socket result codes and Windows error numbers into text for logs and replies. Windows
 * numbers are looked up in two separate tables, one of long explanations and one of short names,
 * while the program's own result codes go through a switch generated from the shared result list.
 * A code that is not found gives a fixed fallback text and never null from the lookup, so the
 * number itself must be logged separately if it matters.
 */
#include "shared/net/socket/socket_errors.h"

#include <cstdlib>
#include <cstring>

#include "shared/platform/net/sockets.h"

namespace vireloft {
namespace {

// One row of a table. The text points at a string literal, which lives as long as the program, so
// a looked-up pointer stays valid and must not be freed.
struct CodeText {
  int code;
  const char* text;
};

// The texts are what logs and replies have always shown; several keep their
// trailing blank.
constexpr CodeText kErrorTexts[] = {
    {0, "None"},
    {platform::kWsaEintr, "The (blocking) call was canceled using WSACancelBlockingCall."},
    {platform::kWsaEfault,
     "The buf parameter is not totally contained in a valid part of the user address space."},
    {platform::kWsaEinval, "The socket has not been bound with bind."},
    {platform::kWsaEmfile, "No more socket descriptors are available. "},
    {platform::kWsaEwouldblock, "The socket is marked as nonblocking and the receive operation would block."},
    {platform::kWsaEinprogress, "A blocking Windows Sockets operation is in progress."},
    {platform::kWsaEnotsock, "The descriptor is not a socket."},
    {platform::kWsaEmsgsize,
     "The datagram was too large to fit into the specified buffer and was truncated."},
    {platform::kWsaEopnotsupp, "MSG_OOB was specified, but the socket is not of type SOCK_STREAM."},
    {platform::kWsaEaddrinuse,
     "The socket's local address is already in use and the socket was not marked to allow address reuse "
     "with SO_REUSEADDR. This error usually occurs during execution of the bind function, but could be "
     "delayed until this function if the bind was to a partially wild-card address (involving ADDR_ANY) "
     "and if a specific address needs to be committed at the time of this function."},
    {platform::kWsaEaddrnotavail,
     "Cannot contact/assign requested address. Host does not exist (client), or Host binding IP is "
     "incorrect (server)"},
    {platform::kWsaEnetdown,
     "The Windows Sockets implementation has detected that the network subsystem has failed."},
    {platform::kWsaEnetreset, "The connection has been broken due to the remote host resetting."},
    {platform::kWsaEconnaborted, "The virtual circuit was aborted due to timeout or other failure."},
    {platform::kWsaEconnreset, "Connection reset"},
    {platform::kWsaEnobufs, "No buffer space is available. "},
    {platform::kWsaEisconn, "The socket is already connected. "},
    {platform::kWsaEnotconn, "The socket is not connected."},
    {platform::kWsaEshutdown,
     "The socket has been shut down; it is not possible to recv on a socket after shutdown has been "
     "invoked with how set to 0 or 2."},
    {platform::kWsaEtimedout,
     "The connection has been dropped because of a network failure or because the peer system failed to "
     "respond."},
    {platform::kWsaEconnrefused, "Connection refused."},
    {platform::kWsaEhostunreach, "Socket operation was attempted to an unreachable host. "},
    {platform::kWsaNotinitialised, "A successful WSAStartup must occur before using this function."},
};

// The numbers the socket mapping never produces have no platform name.
constexpr CodeText kErrorNames[] = {
    {platform::kWsaEintr, "_WSAEINTR"},
    {platform::kWsaEbadf, "Bad file descriptor"},
    {platform::kWsaEacces, "Permission denied"},
    {platform::kWsaEfault, "Bad address"},
    {platform::kWsaEinval, "Invalid argument"},
    {platform::kWsaEmfile, "Too many open sockets"},
    {platform::kWsaEwouldblock, "Operation would block"},
    {platform::kWsaEinprogress, "Operation now in progress"},
    {platform::kWsaEalready, "Operation already in progress"},
    {platform::kWsaEnotsock, "Socket operation on a non-socket"},
    {platform::kWsaEdestaddrreq, "_WSAEDESTADDRREQ"},
    {platform::kWsaEmsgsize, "Message too long"},
    {platform::kWsaEprototype, "_WSAEPROTOTYPE"},
    {platform::kWsaEnoprotoopt, "_WSAENOPROTOOPT"},
    {platform::kWsaEprotonosupport, "_WSAEPROTONOSUPPORT"},
    {platform::kWsaEsocktnosupport, "_WSAESOCKTNOSUPPORT"},
    {platform::kWsaEopnotsupp, "_WSAEOPNOTSUPP"},
    {10046, "_WSAEPFNOSUPPORT"},
    {platform::kWsaEafnosupport, "_WSAEAFNOSUPPORT"},
    {platform::kWsaEaddrinuse, "Address already in use"},
    {platform::kWsaEaddrnotavail, "_WSAEADDRNOTAVAIL"},
    {platform::kWsaEnetdown, "Network is down"},
    {platform::kWsaEnetunreach, "Network is unreachable"},
    {platform::kWsaEnetreset, "Network dropped the connection on reset"},
    {platform::kWsaEconnaborted, "Software caused the connection to abort"},
    {platform::kWsaEconnreset, "Connection reset"},
    {platform::kWsaEnobufs, "No buffer space available"},
    {platform::kWsaEisconn, "Socket is already connected"},
    {platform::kWsaEnotconn, "Socket is not connected"},
    {platform::kWsaEshutdown, "Cannot send after the socket was shut down"},
    {10059, "_WSAETOOMANYREFS"},
    {platform::kWsaEtimedout, "Connection timed out"},
    {platform::kWsaEconnrefused, "No one listening on the remote address"},
    {10062, "_WSAELOOP"},
    {10063, "_WSAENAMETOOLONG"},
    {platform::kWsaEhostdown, "_WSAEHOSTDOWN"},
    {platform::kWsaEhostunreach, "No route to host"},
    {10066, "_WSAENOTEMPTY"},
    {10067, "_WSAEPROCLIM"},
    {10068, "_WSAEUSERS"},
    {10069, "_WSAEDQUOT"},
    {10070, "_WSAESTALE"},
    {10071, "_WSAEREMOTE"},
    {platform::kWsaNotinitialised, "Windows Sockets not initialised"},
    {10101, "_WSAEDISCON"},
};

// Takes the table by reference so that N is deduced from it; rows can be added without keeping a
// count anywhere. The search runs from the top and stops at the first match, so a second row with
// the same code would never be reached. The order of the rows has no other effect.
template <size_t N>
const char* Lookup(const CodeText (&table)[N], int code) {
  for (const CodeText& entry : table) {
    if (entry.code == code) return entry.text;
  }
  // The tables do not cover the same codes, so one number can be known to one and not to the
  // other. Code 0 gives "None" from kErrorTexts but "Unknown" from kErrorNames; 10062 gives
  // "_WSAELOOP" from kErrorNames but "Unknown" from kErrorTexts.
  return "Unknown";
}

}  // namespace

// Takes the results of the socket methods, such as kSocketWouldBlock, and not Windows error
// numbers; those belong to the two functions below.
const char* SocketResultName(int result) {
  switch (result) {
// Makes one case from each entry of the result list. The value goes unused, as the case label is
// the name itself. Two entries with equal values would give duplicate case labels, which the
// compiler rejects.
#define VIRELOFT_SOCKET_RESULT_NAME(name, value, text) \
  case name:                                           \
    return text;
    // Expands to all the cases, so a result added to the list gets its text here without a change
    // to this switch.
    VIRELOFT_SOCKET_RESULTS(VIRELOFT_SOCKET_RESULT_NAME)
#undef VIRELOFT_SOCKET_RESULT_NAME
    default:
      // Reached for a number outside the list. This fallback is in lower case, unlike the
      // "Unknown" of the table lookups, so code that compares the texts must tell them apart.
      return "unknown";
  }
}

// Returns a malloc'ed copy that the caller must release with free, also for an unknown code. The
// result is null when memory runs out.
char* WinsockErrorText(int code) { return strdup(Lookup(kErrorTexts, code)); }

// Returns the table's own text, unlike WinsockErrorText: no memory is allocated and the caller
// must not free it.
const char* WinsockErrorName(int code) { return Lookup(kErrorNames, code); }

}  // namespace vireloft
