#include "shared/platform/net/proc_net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace vireloft::platform {
namespace {

// A socket closed when the test ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Listens on a free loopback port of the family; the port, or 0.
uint16_t ListenOnLoopback(Fd& socket, int family) {
  socket.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket.fd < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(*v4);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(*v6);
  }
  if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(socket.fd, 4) != 0)
    return 0;
  length = sizeof(address);
  if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// What the kernel's tables say about the port.
bool TablesListListener(uint16_t port) {
  std::vector<ProcSocketRow> rows;
  EXPECT_TRUE(ReadProcSocketTable("tcp", &rows));
  EXPECT_TRUE(ReadProcSocketTable("tcp6", &rows));
  for (const ProcSocketRow& row : rows)
    if (row.localPort == port && row.state == 0x0A) return true;
  return false;
}

// The diagnostics answer what the tables say: listeners of either family,
// not a connected socket's port, nothing once the listener is closed.
TEST(TcpListenerOnPort, AgreesWithTheKernelTables) {
  Fd v4;
  const uint16_t port4 = ListenOnLoopback(v4, AF_INET);
  ASSERT_NE(port4, 0);
  EXPECT_EQ(TcpListenerOnPort(port4), 1);
  EXPECT_TRUE(TablesListListener(port4));

  Fd client;
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port4);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  ASSERT_EQ(::getsockname(client.fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_EQ(TcpListenerOnPort(ntohs(local.sin_port)), 0);
  EXPECT_FALSE(TablesListListener(ntohs(local.sin_port)));

  Fd v6;
  const uint16_t port6 = ListenOnLoopback(v6, AF_INET6);
  if (port6 != 0) {  // hosts without IPv6 have no loopback for it
    EXPECT_EQ(TcpListenerOnPort(port6), 1);
    EXPECT_TRUE(TablesListListener(port6));
  }

  ::close(v4.fd);
  v4.fd = -1;
  EXPECT_EQ(TcpListenerOnPort(port4), 0);
  EXPECT_FALSE(TablesListListener(port4));
}

}  // namespace
}  // namespace vireloft::platform
