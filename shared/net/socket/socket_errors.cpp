#include "shared/net/socket/socket_errors.h"

#include <cstdlib>
#include <cstring>

namespace vireloft {
namespace {

struct CodeText {
  int code;
  const char* text;
};

// The texts are what logs and replies have always shown; several keep their
// trailing blank.
constexpr CodeText kErrorTexts[] = {
    {0, "None"},
    {10004, "The (blocking) call was canceled using WSACancelBlockingCall."},
    {10014, "The buf parameter is not totally contained in a valid part of the user address space."},
    {10022, "The socket has not been bound with bind."},
    {10024, "No more socket descriptors are available. "},
    {10035, "The socket is marked as nonblocking and the receive operation would block."},
    {10036, "A blocking Windows Sockets operation is in progress."},
    {10038, "The descriptor is not a socket."},
    {10040, "The datagram was too large to fit into the specified buffer and was truncated."},
    {10045, "MSG_OOB was specified, but the socket is not of type SOCK_STREAM."},
    {10048,
     "The socket's local address is already in use and the socket was not marked to allow address reuse "
     "with SO_REUSEADDR. This error usually occurs during execution of the bind function, but could be "
     "delayed until this function if the bind was to a partially wild-card address (involving ADDR_ANY) "
     "and if a specific address needs to be committed at the time of this function."},
    {10049,
     "Cannot contact/assign requested address. Host does not exist (client), or Host binding IP is "
     "incorrect (server)"},
    {10050, "The Windows Sockets implementation has detected that the network subsystem has failed."},
    {10052, "The connection has been broken due to the remote host resetting."},
    {10053, "The virtual circuit was aborted due to timeout or other failure."},
    {10054, "Connection reset"},
    {10055, "No buffer space is available. "},
    {10056, "The socket is already connected. "},
    {10057, "The socket is not connected."},
    {10058,
     "The socket has been shut down; it is not possible to recv on a socket after shutdown has been "
     "invoked with how set to 0 or 2."},
    {10060,
     "The connection has been dropped because of a network failure or because the peer system failed to "
     "respond."},
    {10061, "Connection refused."},
    {10065, "Socket operation was attempted to an unreachable host. "},
    {10093, "A successful WSAStartup must occur before using this function."},
};

constexpr CodeText kErrorNames[] = {
    {10004, "_WSAEINTR"},
    {10009, "Bad file descriptor"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open sockets"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on a non-socket"},
    {10039, "_WSAEDESTADDRREQ"},
    {10040, "Message too long"},
    {10041, "_WSAEPROTOTYPE"},
    {10042, "_WSAENOPROTOOPT"},
    {10043, "_WSAEPROTONOSUPPORT"},
    {10044, "_WSAESOCKTNOSUPPORT"},
    {10045, "_WSAEOPNOTSUPP"},
    {10046, "_WSAEPFNOSUPPORT"},
    {10047, "_WSAEAFNOSUPPORT"},
    {10048, "Address already in use"},
    {10049, "_WSAEADDRNOTAVAIL"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped the connection on reset"},
    {10053, "Software caused the connection to abort"},
    {10054, "Connection reset"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Cannot send after the socket was shut down"},
    {10059, "_WSAETOOMANYREFS"},
    {10060, "Connection timed out"},
    {10061, "No one listening on the remote address"},
    {10062, "_WSAELOOP"},
    {10063, "_WSAENAMETOOLONG"},
    {10064, "_WSAEHOSTDOWN"},
    {10065, "No route to host"},
    {10066, "_WSAENOTEMPTY"},
    {10067, "_WSAEPROCLIM"},
    {10068, "_WSAEUSERS"},
    {10069, "_WSAEDQUOT"},
    {10070, "_WSAESTALE"},
    {10071, "_WSAEREMOTE"},
    {10093, "Windows Sockets not initialised"},
    {10101, "_WSAEDISCON"},
};

template <size_t N>
const char* Lookup(const CodeText (&table)[N], int code) {
  for (const CodeText& entry : table) {
    if (entry.code == code) return entry.text;
  }
  return "Unknown";
}

}  // namespace

const char* SocketResultName(int result) {
  switch (result) {
#define VIRELOFT_SOCKET_RESULT_NAME(name, value, text) \
  case name:                                           \
    return text;
    VIRELOFT_SOCKET_RESULTS(VIRELOFT_SOCKET_RESULT_NAME)
#undef VIRELOFT_SOCKET_RESULT_NAME
    default:
      return "unknown";
  }
}

char* WinsockErrorText(int code) { return strdup(Lookup(kErrorTexts, code)); }

const char* WinsockErrorName(int code) { return Lookup(kErrorNames, code); }

}  // namespace vireloft
