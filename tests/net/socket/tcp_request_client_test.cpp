#include "shared/net/socket/tcp_request_client.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/net/net_testutil.h"

namespace vireloft {
namespace {

TEST(TcpRequestClient, ReadsTheGreetingOfARealSmtpServer) {
  int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  testing::PythonPeer smtp({"-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(smtp.Started());
  ASSERT_TRUE(testing::WaitForListener(port, 20)) << "aiosmtpd did not start";
  CTcpRequestClient client;
  client.SetServer("127.0.0.1", port);
  client.SetRequest("NOOP\r\n");
  std::unique_ptr<CStrBuf> reply;
  ASSERT_EQ(client.Execute(&reply, 10, 10), 0);
  ASSERT_NE(reply, nullptr);
  std::string text = reply->c_str();
  EXPECT_EQ(text.compare(0, 4, "220 "), 0) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(client.socket->handle, -1);  // closed at the end
}

TEST(TcpRequestClient, AClosedPortFailsAndLeavesTheReplyAlone) {
  int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  CTcpRequestClient client;
  client.SetServer("127.0.0.1", port);
  client.SetRequest("HELO x\r\n");
  auto reply = std::make_unique<CStrBuf>("untouched");
  CStrBuf* before = reply.get();
  EXPECT_EQ(client.Execute(&reply, 5, 5), kSocketFailed);
  EXPECT_EQ(reply.get(), before);
  EXPECT_STREQ(reply->c_str(), "untouched");
}

}  // namespace
}  // namespace vireloft
