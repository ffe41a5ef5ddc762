// The status XML of a server multiplexer: its two port elements and a
// connect element per active connection naming the peer, with a real peer
// on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "shared/base/xml/xml_document.h"
#include "shared/net/connection/connection.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// A client socket connected to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Status(CServerMultiplexer& server, bool paused, bool stopped, bool wrapper) {
  CStrBuf out;
  server.WriteStatusXml(paused, stopped, out, wrapper);
  return out.c_str();
}

TEST(ServerStatus, PortElementsAndTheClientOfEachConnection) {
  testing::TempDir dir(true);  // the server spools under temp/ here
  const int port = testing::FreeLoopbackPort();
  testing::TestHttpServer server("StatusServer", 2, port);
  server.SetBindHost("127.0.0.1");
  int plain = 1, ssl = 1;
  server.Listen(&plain, &ssl, nullptr, nullptr);
  ASSERT_EQ(plain, kListenOk);

  // Half a request keeps the accepted connection active.
  int peer = ConnectLoopback(port);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::send(peer, "GET /slow HTTP/1.1\r\n", 20, 0), 20);
  testing::ConnectionPump pump({&server}, 10);
  ASSERT_TRUE(pump.Until([&] { return server.activeCount == 1; }, 20));

  const std::string number = std::to_string(port);
  const std::string full = Status(server, false, false, true);
  const std::regex shape(
      "<multiplexer type=\"server\" name=\"StatusServer\" mem=\"[0-9]+\"><connections sockets=\"2\" "
      "created=\"2\" active=\"1\">\r\n"
      "<port type=\"standard\" number=\"" +
      number +
      "\" host=\"127.0.0.1\" status=\"listen\"/>\r\n"
      "<port type=\"ssl\" status=\"disabled\"/>\r\n"
      "<connect active=\"true\" uid=\"[^\"]+\" client=\"127.0.0.1\" recvkbps=\"-?[0-9]+\" "
      "sendkbps=\"-?[0-9]+\" recv=\"20\" send=\"0\" at=\"[0-9]+\" time=\"-?[0-9]+\">[^\r\n]*</connect>\r\n"
      "</connections>\r\n</multiplexer>\r\n");
  EXPECT_TRUE(std::regex_match(full, shape)) << full;
  CXmlDocument document;
  EXPECT_EQ(document.Parse(int(full.size()), full.c_str()), 0) << full;

  // The port status: stopped before paused before the socket's own state.
  struct Case {
    bool paused;
    bool stopped;
    const char* status;
  } cases[] = {{true, false, "paused"}, {false, true, "stopped"}, {true, true, "stopped"}};
  for (const Case& c : cases) {
    const std::string text = Status(server, c.paused, c.stopped, false);
    EXPECT_EQ(text.rfind("<port type=\"standard\" number=\"" + number + "\" host=\"127.0.0.1\" status=\"" +
                             c.status + "\"/>\r\n<port type=\"ssl\" status=\"disabled\"/>\r\n<connect ",
                         0),
              0u)
        << text;
  }

  // A port that does not listen is in error; a port of 0 is disabled.
  server.StopListening();
  server.SetSslBindHost("127.0.0.1");
  server.SetSslPort(port + 1);
  const std::string closed = Status(server, false, false, false);
  EXPECT_EQ(closed.rfind("<port type=\"standard\" number=\"" + number +
                             "\" host=\"127.0.0.1\" status=\"error\"/>\r\n<port type=\"ssl\" number=\"" +
                             std::to_string(port + 1) + "\" host=\"127.0.0.1\" status=\"error\"/>\r\n",
                         0),
            0u)
      << closed;
  ::close(peer);
}

}  // namespace
}  // namespace vireloft
