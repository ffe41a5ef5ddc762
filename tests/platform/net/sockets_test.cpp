/*
 * Checks that the socket wrappers report failures as Windows socket error numbers, whether they
 * come from errno or from a host lookup. The first two tests run the mapping functions over
 * tables; the others make real calls fail and read the number back with LastSocketError. The
 * lookup function is shared by the process, so the test that replaces it also restores it.
 */
#include "shared/platform/net/sockets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vireloft::platform {
namespace {

TEST(SocketErrors, ErrnoMapsToTheWindowsNumbers) {
  struct Case {
    int error;
    int expected;
  } cases[] = {
      {0, 0},
      {EAGAIN, 10035},
      {EWOULDBLOCK, 10035},
      {EINPROGRESS, 10035},
      {EALREADY, 10037},
      {ENOTSOCK, 10038},
      {EMSGSIZE, 10040},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},
      {ENETUNREACH, 10051},
      {ECONNABORTED, 10053},
      {ECONNRESET, 10054},
      {EPIPE, 10054},
      {ENOBUFS, 10055},
      {EISCONN, 10056},
      {ENOTCONN, 10057},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {EHOSTUNREACH, 10065},
      {EMFILE, 10024},
      {EINVAL, 10022},
      {EINTR, 10004},
  };
  for (const Case& c : cases) EXPECT_EQ(SocketErrorFromErrno(c.error), c.expected) << std::strerror(c.error);
}

// EAI_SYSTEM means that the reason is in errno, so there the second value decides the result. If
// errno is 0 as well, the answer falls back to 11003, the same as for EAI_FAIL.
TEST(SocketErrors, LookupResultsMapToTheWindowsNumbers) {
  struct Case {
    int eai;
    int errnoValue;
    int expected;
  } cases[] = {
      {0, 0, 0},
      {EAI_NONAME, 0, 11001},
      {EAI_AGAIN, 0, 11002},
      {EAI_FAIL, 0, 11003},
      {EAI_NODATA, 0, 11004},
      {EAI_SYSTEM, ECONNREFUSED, 10061},
      {EAI_SYSTEM, ENETDOWN, 10050},
      {EAI_SYSTEM, 0, 11003},
  };
  for (const Case& c : cases) EXPECT_EQ(SocketErrorFromLookup(c.eai, c.errnoValue), c.expected) << c.eai;
}

TEST(SocketErrors, EachCallLeavesItsErrorWithTheCallingThread) {
  EXPECT_EQ(SocketSend(-1, "x", 1), -1);
  EXPECT_EQ(LastSocketError(), 10009);
  int fd = SocketOpen(kStreamSocket);
  ASSERT_GE(fd, 0);
  // Success resets the stored error to 0, whereas errno normally keeps its old value after a
  // successful call.
  EXPECT_EQ(LastSocketError(), 0);
  char byte = 0;
  ASSERT_EQ(SocketSetNonBlocking(fd, true), 0);
  EXPECT_EQ(SocketReceive(fd, &byte, 1), -1);
  EXPECT_EQ(LastSocketError(), 10057);  // not connected
  EXPECT_EQ(SocketClose(fd), 0);
}

TEST(SocketErrors, SendToAResetPeerReportsInsteadOfRaisingSigpipe) {
  int fds[2];
  ASSERT_EQ(SocketPair(fds), 0);
  SocketClose(fds[1]);
  // The peer is closed, so the send fails with EPIPE, which maps to 10054 like a reset. A raised
  // SIGPIPE would by default end the whole test process.
  EXPECT_EQ(SocketSend(fds[0], "x", 1), -1);
  EXPECT_EQ(LastSocketError(), 10054);
  SocketClose(fds[0]);
}

int g_lookups = 0;

// Fails the way a resolver does when the network is down: EAI_SYSTEM with ENETDOWN, which
// LookupHost turns into 10050. The counter proves that this function was the one called.
int FailingLookup(const char*, const char*, const addrinfo*, addrinfo** result, int* errnoOut) {
  ++g_lookups;
  *result = nullptr;
  *errnoOut = ENETDOWN;
  return EAI_SYSTEM;
}

TEST(SocketErrors, TheLookupCanBeReplacedAndRestored) {
  SetHostLookupFunction(&FailingLookup);
  addrinfo* list = nullptr;
  EXPECT_EQ(LookupHost("anything", "80", nullptr, &list), 10050);
  EXPECT_EQ(LastSocketError(), 10050);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(g_lookups, 1);
  SetHostLookupFunction(nullptr);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // A numeric address needs no name server, so the restored lookup can be checked on a machine
  // without a network.
  ASSERT_EQ(LookupHost("127.0.0.1", "80", &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  FreeAddressList(list);
}

TEST(SocketErrors, LocalHostNameReportsABufferThatIsTooSmall) {
  char name[256];
  ASSERT_EQ(LocalHostName(name, sizeof(name)), 0);
  size_t length = std::strlen(name);
  ASSERT_GT(length, 0u);
  // A buffer of exactly the name's length has no room for the terminating zero.
  EXPECT_EQ(LocalHostName(name, length), -1);
  EXPECT_EQ(LastSocketError(), 10014);
}

}  // namespace
}  // namespace vireloft::platform
