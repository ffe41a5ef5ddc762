/*
 * Checks three lookups from socket error codes to strings, each driven by a table of codes and
 * expected results. WinsockErrorText and WinsockErrorName take Winsock numbers, while
 * SocketResultName takes the small negative results of the socket classes. Every table also holds
 * codes outside the known set, which must yield an "unknown" string and not null.
 */
#include "shared/net/socket/socket_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vireloft {
namespace {

// The comparison is byte for byte, so the trailing spaces in texts such as 10024 and 10055 count.
// The known codes differ from those of WinsockErrorName: 0 is "None" here but "Unknown" there, and
// 10062 is "Unknown" here but has a name there.
TEST(WinsockErrorText, EveryTextExactly) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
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
       "The socket's local address is already in use and the socket was not marked to allow address "
       "reuse with SO_REUSEADDR. This error usually occurs during execution of the bind function, but "
       "could be delayed until this function if the bind was to a partially wild-card address (involving "
       "ADDR_ANY) and if a specific address needs to be committed at the time of this function."},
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
       "The connection has been dropped because of a network failure or because the peer system failed "
       "to respond."},
      {10061, "Connection refused."},
      {10065, "Socket operation was attempted to an unreachable host. "},
      {10093, "A successful WSAStartup must occur before using this function."},
      {10062, "Unknown"},
      {-1, "Unknown"},
      {11001, "Unknown"},
  };
  for (const Case& c : cases) {
    // The caller owns the text and releases it with std::free, so it must come from the malloc
    // family. The null check comes first because building a std::string from null is undefined.
    char* text = WinsockErrorText(c.code);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), c.text) << c.code;
    std::free(text);
  }
}

// Some codes give a symbolic name and others, such as 10051 and 10061, a sentence that need not
// match WinsockErrorText. The result is not freed, unlike the text above.
TEST(WinsockErrorName, NamesAndSentences) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {
      {10004, "_WSAEINTR"},
      {10039, "_WSAEDESTADDRREQ"},
      {10047, "_WSAEAFNOSUPPORT"},
      {10049, "_WSAEADDRNOTAVAIL"},
      {10051, "Network is unreachable"},
      {10054, "Connection reset"},
      {10061, "No one listening on the remote address"},
      {10062, "_WSAELOOP"},
      {10071, "_WSAEREMOTE"},
      {10101, "_WSAEDISCON"},
      {10072, "Unknown"},
      {0, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_STREQ(WinsockErrorName(c.code), c.name) << c.code;
  // Every code from 10035 to 10071 needs a name, with no gaps; 10072, in the table above, is the
  // first one past the range.
  for (int code = 10035; code <= 10071; ++code) EXPECT_STRNE(WinsockErrorName(code), "Unknown") << code;
}

// The numbers are fixed as well as the names, so reordering or renumbering the constants fails
// here. The values -8 and -10002 lie in gaps between the constants and must stay unknown.
TEST(SocketResultName, ValuesAndNames) {
  struct Case {
    int result;
    int value;
    const char* name;
  } cases[] = {
      {kSocketOk, 0, "ok"},
      {kSocketFailed, -1, "failed"},
      {kSocketPending, -2, "pending"},
      {kSocketRefused, -3, "refused"},
      {kSocketTimedOut, -4, "timed out"},
      {kSocketTlsFailed, -5, "TLS failed"},
      {kSocketTlsClosed, -6, "TLS closed"},
      {kSocketPeerClosed, -7, "peer closed"},
      {kSocketBadHost, -10001, "bad host"},
      {kSocketNoRoom, -10003, "no room"},
      {kSocketWouldBlock, -10004, "would block"},
      {-8, -8, "unknown"},
      {-10002, -10002, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.value);
    EXPECT_STREQ(SocketResultName(c.result), c.name) << c.value;
  }
}

}  // namespace
}  // namespace vireloft
