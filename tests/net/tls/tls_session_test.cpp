// A client and a server session of our own on 127.0.0.1, driven by hand:
// the close rules of each role and the end of the stream a peer's
// close_notify gives.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "shared/net/socket/socket.h"
#include "shared/net/tls/cert_store.h"
#include "shared/net/tls/server_credentials.h"
#include "shared/net/tls/tls_session.h"
#include "tests/net/tls/tls_testutil.h"

namespace vireloft {
namespace {

class TlsSessionPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.Make());
    sspi_ = std::make_unique<testing::ScopedSspi>(pki_.File("ca.pem").c_str());
    ASSERT_EQ(sspi_->loaded(), 0);
    ASSERT_EQ(
        credentials_.AcquireFromFiles(pki_.File("good.pem").c_str(), pki_.File("good.key").c_str(), nullptr),
        0);
    listener_.tlsOnAccept = 1;
    listener_.credentials = &credentials_;
    int port = 0;
    ASSERT_TRUE(testing::ListenOnLoopback(listener_, &port));
    ASSERT_EQ(client_.Create(kSocketNonBlocking, kSocketStream), 0);
    ASSERT_EQ(client_.StartTls(nullptr, 1, "localhost"), 0);
    ASSERT_EQ(client_.Connect("127.0.0.1", port, 1), 0);
    server_.reset(testing::AcceptOne(listener_, 10));
    ASSERT_NE(server_, nullptr);
    // Both sides move bytes until a line crossed each way.
    ASSERT_TRUE(Exchange(client_, *server_, "from client\n"));
    ASSERT_TRUE(Exchange(*server_, client_, "from server\n"));
  }

  // Sends text from one side and pumps both until the other received it.
  bool Exchange(CSocket& from, CSocket& to, const std::string& text) {
    size_t offset = 0;
    CStrBuf got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int sent = 0;
      int rc = from.Send(text.data() + offset, int(text.size() - offset), &sent);
      if (rc != 0 && rc != kSocketWouldBlock) return false;
      offset += size_t(sent);
      CStrBuf ignored;
      rc = from.Receive(ignored);
      if (rc != 0 && rc != kSocketWouldBlock) return false;
      rc = to.Receive(got);
      if (rc != 0 && rc != kSocketWouldBlock) return false;
      to.Send("", 0, &sent);
      if (std::string(got.c_str(), size_t(got.length)) == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Receives until the socket answers something other than "nothing yet".
  int ReceiveUntilEnd(CSocket& socket) {
    CStrBuf got;
    for (int i = 0; i < 2000; ++i) {
      int rc = socket.Receive(got);
      if (rc != 0 && rc != kSocketWouldBlock) return rc;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  }

  testing::TestPki pki_;
  std::unique_ptr<testing::ScopedSspi> sspi_;
  CServerCredentials credentials_;
  CServerSocket listener_;
  CSocket client_;
  std::unique_ptr<CServerSocket> server_;
};

TEST_F(TlsSessionPairTest, AServerCloseIsPendingOnceThenSendsCloseNotify) {
  EXPECT_EQ(server_->Close(), kSocketPending);
  EXPECT_GE(server_->handle, 0);
  EXPECT_TRUE(server_->TlsWantsWrite());
  EXPECT_EQ(server_->Close(), kSocketOk);
  EXPECT_LT(server_->handle, 0);
  // The client sees the end of the stream as on a plain socket.
  EXPECT_EQ(ReceiveUntilEnd(client_), kSocketPeerClosed);
  EXPECT_EQ(ReceiveUntilEnd(client_), kSocketPeerClosed);
}

TEST_F(TlsSessionPairTest, AClientCloseIsImmediateAndTheServerSeesTheEnd) {
  EXPECT_EQ(client_.Close(), kSocketOk);
  EXPECT_LT(client_.handle, 0);
  EXPECT_EQ(client_.GetTlsSession(), nullptr);
  EXPECT_EQ(ReceiveUntilEnd(*server_), kSocketPeerClosed);
}

TEST_F(TlsSessionPairTest, PlaintextBufferedBeforeTheCloseIsDeliveredFirst) {
  // Several records and then the close, all before the client reads.
  std::string text(40000, 'p');
  size_t offset = 0;
  while (offset < text.size()) {
    int sent = 0;
    ASSERT_EQ(server_->Send(text.data() + offset, int(text.size() - offset), &sent), kSocketOk);
    offset += size_t(sent);
    server_->Send("", 0, &sent);
  }
  while (server_->Close() == kSocketPending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CStrBuf got;
  int rc = 0;
  for (int i = 0; i < 2000 && (rc == 0 || rc == kSocketWouldBlock); ++i) {
    rc = client_.Receive(got);
    if (rc == kSocketWouldBlock) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(rc, kSocketPeerClosed);
  EXPECT_EQ(std::string(got.c_str(), size_t(got.length)), text);
}

}  // namespace
}  // namespace vireloft
