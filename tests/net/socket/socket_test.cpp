/*
 * Runs CSocket and CServerSocket over real loopback traffic. Most tests open a listener, connect a
 * client to its port, take the accepted side with AcceptOne, and then move data with Send and
 * Receive or with the blocking SendAll, ReceiveUntil and ReceiveAll. Writer threads play the peer
 * for the blocking receives, and a Python process does so for the large sends. Create has to come
 * before Connect or Bind, and names resolve only between NetworkStartup and NetworkCleanup, which
 * one test calls in pairs so that the others run without a resolver.
 */
#include "shared/net/socket/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "shared/base/containers/string_list.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/startup/network.h"
#include "shared/platform/net/sockets.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::AcceptOne;
using testing::ListenOnLoopback;
using testing::WaitReadable;

// A connected loopback pair: a blocking client and the accepted socket.
struct LoopbackPair {
  CServerSocket server;
  CSocket client;
  std::unique_ptr<CServerSocket> accepted;
  int port = 0;

  // Stops at the first step that fails. Connect can finish before anything is accepted because the
  // kernel completes the handshake for a listening socket; its last argument, 1, makes it wait for
  // that. With clientOptions 0 the client stays blocking, which the receive tests use.
  bool Open(int clientOptions = 0) {
    if (!ListenOnLoopback(server, &port)) return false;
    if (client.Create(clientOptions, kSocketStream) != 0) return false;
    if (client.Connect("127.0.0.1", port, 1) != 0) return false;
    accepted.reset(AcceptOne(server, 5));
    return accepted != nullptr;
  }
};

TEST(Socket, OneSendTakesAtMostSixteenKilobytes) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  std::string data(20000, 'x');
  int sent = -1;
  // A partial send is still a success, so the caller must look at sent: of 20000 bytes 16384 go
  // out and 3616 are left to send again.
  ASSERT_EQ(pair.client.Send(data.data(), int(data.size()), &sent), 0);
  EXPECT_EQ(sent, 16384);
  EXPECT_TRUE(pair.client.WaitWritable());
  EXPECT_TRUE(pair.accepted->WaitReady());
  EXPECT_EQ(pair.accepted->peerAddress, std::string("127.0.0.1"));
  // Without a configured filter a peer is accepted but not marked trusted; a match in the allow
  // list gives 1 instead.
  EXPECT_EQ(pair.accepted->trusted, 0);
}

TEST(Socket, ReceiveAppendsAndThenReportsThePeersClose) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  int sent = 0;
  ASSERT_EQ(pair.client.Send("hello", 5, &sent), 0);
  // The accepted socket does not block, so without this wait Receive could run before the data
  // arrives and report a would-block.
  ASSERT_TRUE(WaitReadable(pair.accepted->handle, 5));
  // The text already in the buffer shows that Receive appends and does not overwrite.
  CStrBuf buffer(">");
  ASSERT_EQ(pair.accepted->Receive(buffer), 0);
  EXPECT_STREQ(buffer.c_str(), ">hello");
  // Accepted sockets are non-blocking: nothing waiting is a would-block.
  EXPECT_EQ(pair.accepted->Receive(buffer), kSocketWouldBlock);
  pair.client.Close();
  ASSERT_TRUE(WaitReadable(pair.accepted->handle, 5));
  // End of stream has its own result, so a caller can tell a closed peer from one that is merely
  // silent.
  EXPECT_EQ(pair.accepted->Receive(buffer), kSocketPeerClosed);
  EXPECT_EQ(pair.client.handle, -1);
}

TEST(Socket, ConnectToAClosedPortShowsRefusedAsAnException) {
  int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  CSocket client;
  ASSERT_EQ(client.Create(kSocketAllOptions, kSocketStream), 0);
  // On a non-blocking socket 0 means only that the attempt has begun. The refusal shows up later,
  // through the set and GetError.
  ASSERT_EQ(client.Connect("127.0.0.1", port, 0), 0);  // in progress
  CSelectSet set;
  set.Add(client.handle, false);
  ASSERT_GT(set.Select(5000), 0);
  EXPECT_TRUE(set.HasException(client.handle));
  // WaitAny says false for a handle that Select counted, so a failed connect has to be looked for
  // with HasException.
  EXPECT_FALSE(set.WaitAny(0));
  // The code is in Winsock numbering, not the errno value of the platform, which is what lets
  // WinsockErrorText take it.
  EXPECT_EQ(client.GetError(), 10061);
  char* text = WinsockErrorText(10061);
  EXPECT_STREQ(text, "Connection refused.");
  std::free(text);
}

TEST(Socket, ConnectChecksItsHostFirst) {
  CSocket socket;
  EXPECT_EQ(socket.Connect("127.0.0.1", 80, 1), kSocketFailed);  // no handle
  ASSERT_EQ(socket.Create(kSocketAllOptions, kSocketStream), 0);
  int handle = socket.handle;
  EXPECT_EQ(socket.Connect("", 80, 1), kSocketBadHost);
  // A bad host leaves the socket open under the same handle, so the next Connect can use it
  // without another Create.
  EXPECT_EQ(socket.handle, handle);
  // Without a host resolver a name cannot be resolved.
  EXPECT_EQ(socket.Connect("name.invalid", 80, 0), kSocketFailed);
}

TEST(Socket, NamesAreResolvedOnceTheNetworkIsStarted) {
  CServerSocket server;
  int port = 0;
  ASSERT_TRUE(ListenOnLoopback(server, &port));
  ASSERT_EQ(NetworkStartup(0), 0);
  CHostResolver* resolver = TheHostResolver();
  ASSERT_NE(resolver, nullptr);
  EXPECT_EQ(NetworkStartup(0), 0);
  EXPECT_EQ(TheHostResolver(), resolver);  // a second start makes nothing new
  EXPECT_EQ(resolver->ThreadCount(), 4);

  CSocket blocking;
  ASSERT_EQ(blocking.Create(0, kSocketStream), 0);
  // The blank before the name and the line break after it must not keep it from resolving.
  EXPECT_EQ(blocking.Connect(" localhost\r\n", port, 1), 0);
  std::unique_ptr<CServerSocket> first(AcceptOne(server, 5));
  EXPECT_NE(first, nullptr);

  // Without waiting, the first answer is "still resolving".
  CSocket waiting;
  ASSERT_EQ(waiting.Create(kSocketAllOptions, kSocketStream), 0);
  int rc = waiting.Connect("localhost", port, 0);
  EXPECT_EQ(rc, kSocketPending);
  // Connect is repeated on the same socket until the resolver has an answer. With 1000 rounds of
  // 10 ms the loop gives up after about ten seconds, and rc then still holds kSocketPending.
  for (int i = 0; i < 1000 && rc == kSocketPending; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rc = waiting.Connect("localhost", port, 0);
  }
  EXPECT_EQ(rc, 0);
  std::unique_ptr<CServerSocket> second(AcceptOne(server, 5));
  EXPECT_NE(second, nullptr);
  // Cleanup removes the resolver again. The test that expects a name to fail without one depends
  // on this if it runs later in the same process.
  EXPECT_EQ(NetworkCleanup(), 0);
  EXPECT_EQ(TheHostResolver(), nullptr);
}

TEST(Socket, TheFilterRefusesAPeerAndClosesItsConnection) {
  CServerSocket server;
  int port = 0;
  ASSERT_TRUE(ListenOnLoopback(server, &port));
  auto* allow = new CStringList();
  allow->AddCopy("10.*.*.*");
  // Configure takes the list over and sets the caller's pointer to null, so the test must not
  // delete it.
  server.filter.Configure(&allow, nullptr, nullptr);
  EXPECT_EQ(allow, nullptr);
  CSocket client;
  ASSERT_EQ(client.Create(0, kSocketStream), 0);
  // The connect succeeds even for a peer that will be refused, because the kernel finishes the
  // handshake before the filter sees the address in Accept.
  ASSERT_EQ(client.Connect("127.0.0.1", port, 1), 0);
  ASSERT_TRUE(WaitReadable(server.handle, 5));
  CServerSocket* accepted = nullptr;
  CStrBuf peer;
  // On a refusal the peer's address is still filled in, while accepted stays null and there is
  // nothing to delete.
  EXPECT_EQ(server.Accept(&accepted, &peer, nullptr), kSocketRefused);
  EXPECT_EQ(accepted, nullptr);
  EXPECT_STREQ(peer.c_str(), "127.0.0.1");
  CStrBuf buffer;
  // The blocking client reads the end of the stream, which shows that the server closed the
  // refused connection and did not just leave it waiting.
  EXPECT_EQ(client.Receive(buffer), kSocketPeerClosed);
}

TEST(Socket, AnAllowedPeerIsAcceptedAsTrusted) {
  CServerSocket server;
  int port = 0;
  ASSERT_TRUE(ListenOnLoopback(server, &port));
  auto* allow = new CStringList();
  allow->AddCopy("127.0.0.*");
  server.filter.Configure(&allow, nullptr, nullptr);
  CSocket client;
  ASSERT_EQ(client.Create(0, kSocketStream), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", port, 1), 0);
  std::unique_ptr<CServerSocket> accepted(AcceptOne(server, 5));
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->trusted, 1);
}

TEST(Socket, AcceptWaitReturnsAPeerOrStops) {
  CServerSocket server;
  int port = 0;
  ASSERT_TRUE(ListenOnLoopback(server, &port));
  volatile int stop = 1;
  CServerSocket* accepted = nullptr;
  // The stop flag is already set and no peer is waiting, so the call gives up with a failure.
  EXPECT_EQ(server.AcceptWait(1, &accepted, &stop), kSocketFailed);
  stop = 0;
  CSocket client;
  ASSERT_EQ(client.Create(0, kSocketStream), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", port, 1), 0);
  ASSERT_EQ(server.AcceptWait(1, &accepted, &stop), 0);
  ASSERT_NE(accepted, nullptr);
  // The accepted socket belongs to the caller, here as a plain pointer and elsewhere held in a
  // unique_ptr.
  delete accepted;
}

TEST(Socket, LocalAddressReportsTextAndPortOrNoRoom) {
  CServerSocket server;
  int port = 0;
  ASSERT_TRUE(ListenOnLoopback(server, &port));
  EXPECT_GT(port, 0);
  char small[9];
  EXPECT_EQ(server.GetLocalAddress(sizeof(small), small, &port), kSocketNoRoom);  // "127.0.0.1" needs 10
  char text[10];
  // Ten bytes are exactly enough: nine characters and the terminating null.
  EXPECT_EQ(server.GetLocalAddress(sizeof(text), text, &port), 0);
  EXPECT_STREQ(text, "127.0.0.1");
}

TEST(Socket, SocketsAreNotInheritedByPrograms) {
  CSocket socket;
  ASSERT_EQ(socket.Create(kSocketAllOptions, kSocketStream), 0);
  int flags = 0;
  ASSERT_EQ(platform::SocketGetOption(socket.handle, SOL_SOCKET, SO_KEEPALIVE, &flags), 0);
  EXPECT_EQ(flags, 1);
  EXPECT_NE(fcntl(socket.handle, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(socket.handle, F_GETFL) & O_NONBLOCK, 0);
}

// The option bits each reach the socket they ask for, whichever others are
// set: blocking mode, keep-alive, linger off and Nagle off from the start,
// address reuse by the time the socket is bound (a listener on a port whose
// last connection lingers needs it at its bind).
TEST(Socket, EveryOptionBitReachesTheSocket) {
  struct Case {
    int options;
    bool nonBlocking, keepAlive, reuse;
  } const cases[] = {
      {0, false, false, false},
      {kSocketNonBlocking, true, false, false},
      {kSocketKeepAlive, false, true, false},
      {kSocketDontLinger, false, false, false},
      {kSocketReuseAddress, false, false, true},
      {kSocketAllOptions, true, true, true},
      {kSocketNonBlocking | kSocketKeepAlive | kSocketDontLinger, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    CServerSocket socket;
    ASSERT_EQ(socket.Create(c.options, kSocketStream), 0);
    // Address reuse is only promised once the socket is bound, so the options are read after Bind.
    // Port 0 lets the kernel pick a free one.
    ASSERT_EQ(socket.Bind("127.0.0.1", 0), 0);
    EXPECT_EQ((fcntl(socket.handle, F_GETFL) & O_NONBLOCK) != 0, c.nonBlocking);
    int value = -1;
    ASSERT_EQ(platform::SocketGetOption(socket.handle, SOL_SOCKET, SO_KEEPALIVE, &value), 0);
    EXPECT_EQ(value != 0, c.keepAlive);
    ASSERT_EQ(platform::SocketGetOption(socket.handle, SOL_SOCKET, SO_REUSEADDR, &value), 0);
    EXPECT_EQ(value != 0, c.reuse);
    ASSERT_EQ(platform::SocketGetOption(socket.handle, IPPROTO_TCP, TCP_NODELAY, &value), 0);
    // Nagle is off in every row, even with options 0, so the table has no column for it.
    EXPECT_NE(value, 0);
    // Linger starts out as on, so the check below passes only if getsockopt really wrote an "off"
    // into it.
    linger lingering{1, 1};
    socklen_t size = sizeof(lingering);
    ASSERT_EQ(getsockopt(socket.handle, SOL_SOCKET, SO_LINGER, &lingering, &size), 0);
    EXPECT_EQ(lingering.l_onoff, 0);
  }
}

TEST(Socket, DatagramsArriveWithTheirSender) {
  CServerSocket receiver;
  ASSERT_EQ(receiver.Create(0, kSocketDatagram), 0);
  ASSERT_EQ(receiver.Bind("127.0.0.1", 0), 0);
  sockaddr_in address{};
  // Bind was given port 0, so the sender has to learn the chosen port from here.
  ASSERT_EQ(receiver.GetLocalSockaddr(&address), 0);
  char buffer[64];
  int received = 0;
  sockaddr_in from{};
  int fromLength = 0;
  // With a wait of 0 and no datagram the result is a plain failure, and the call returns although
  // the socket was created as blocking.
  EXPECT_EQ(receiver.ReceiveFrom(&from, &fromLength, buffer, sizeof(buffer), 0, &received), kSocketFailed);
  CSocket sender;
  ASSERT_EQ(sender.Create(0, kSocketDatagram), 0);
  ASSERT_EQ(platform::SocketSendTo(sender.handle, "ping", 4, address), 4);
  ASSERT_EQ(receiver.ReceiveFrom(&from, &fromLength, buffer, sizeof(buffer), 5, &received), 0);
  EXPECT_EQ(received, 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  // The address in from is in network byte order, hence htonl on the expected side.
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// --- blocking send ---

TEST(SocketSendAll, ACutOffSendIsAFailure) {
  testing::TempDir dir;
  const std::string portFile = dir / "port";
  testing::PythonPeer peer(
      {std::string(VIRELOFT_FIXTURES) + "/net/tcp_peer.py", portFile, "stall", std::to_string(64 * 1024)});
  ASSERT_TRUE(peer.Started());
  // The peer picks its own port and passes it on through the file, so the test must wait for the
  // file before it can connect.
  int port = testing::WaitForPortFile(portFile, 20);
  ASSERT_GT(port, 0);
  CSocket client;
  ASSERT_EQ(client.Create(kSocketAllOptions, kSocketStream), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", port, 1), 0);
  // 8 << 20 is 8388608 bytes, 128 times the 65536 passed to the peer, so that much is left over
  // when it stalls.
  std::string data(8 << 20, 'a');
  // Part of the data goes out before the peer stops reading; that is not a
  // success.
  EXPECT_EQ(client.SendAll(1, 1, data.data(), int(data.size())), kSocketFailed);
}

TEST(SocketSendAll, EveryByteArrivesIntact) {
  testing::TempDir dir;
  const std::string portFile = dir / "port";
  const std::string outFile = dir / "received";
  const std::string inFile = dir / "sent";
  testing::PythonPeer peer({std::string(VIRELOFT_FIXTURES) + "/net/tcp_peer.py", portFile, "sink", outFile});
  ASSERT_TRUE(peer.Started());
  int port = testing::WaitForPortFile(portFile, 20);
  ASSERT_GT(port, 0);
  std::string data(8 << 20, '\0');
  std::mt19937 random(7);
  // Random bytes make a lost, doubled or swapped piece visible, which a run of equal bytes would
  // hide.
  for (char& c : data) c = char(random());
  testing::WriteText(inFile, data);
  CSocket client;
  ASSERT_EQ(client.Create(kSocketAllOptions, kSocketStream), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", port, 1), 0);
  EXPECT_EQ(client.SendAll(30, 30, data.data(), int(data.size())), 0);
  // The close gives the peer its end of stream. Waiting for its exit before the comparison means
  // cmp reads a finished file.
  client.Close();
  EXPECT_EQ(peer.Wait(), 0);
  pid_t cmp = platform::SpawnProcess("/usr/bin/cmp", {"cmp", inFile, outFile}, nullptr);
  EXPECT_EQ(platform::WaitProcess(cmp), 0);
}

TEST(SocketSendAll, NothingToSendIsAFailure) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  // A null pointer with a length and a valid pointer with length 0 are both refused, so SendAll is
  // no harmless no-op for empty data.
  EXPECT_EQ(pair.client.SendAll(1, 1, nullptr, 5), kSocketFailed);
  EXPECT_EQ(pair.client.SendAll(1, 1, "x", 0), kSocketFailed);
}

// --- blocking receive ---

TEST(SocketReceiveUntil, StopsAfterThePieceWithALineFeed) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  // The pauses keep the three pieces apart. Without them one receive could take "later\n" together
  // with the line feed before it, and nothing would be left for the second reader.
  std::thread writer([&] {
    int sent = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair.accepted->Send("no line feed yet ", 17, &sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pair.accepted->Send("here\nand more", 13, &sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pair.accepted->Send("later\n", 6, &sent);
  });
  char* buffer = nullptr;
  int length = 0;
  // The line feed ends the reading but not the text: the whole piece holding it is kept, so the
  // result has 17 + 13 = 30 bytes and ends in "and more". A maximum of 0 means no limit.
  EXPECT_EQ(pair.client.ReceiveUntil(10, 10, &buffer, &length, true, 0), 0);
  // The join comes before the ASSERT, because leaving the test with a joinable thread would
  // terminate the program.
  writer.join();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::string(buffer, size_t(length)), "no line feed yet here\nand more");
  std::free(buffer);
  // The later piece is still waiting for the next reader.
  CStrBuf rest;
  EXPECT_EQ(pair.client.ReceiveAll(5, 5, rest, true, 0), 0);
  EXPECT_STREQ(rest.c_str(), "later\n");
}

TEST(SocketReceiveUntil, TimesOutWhenNothingComes) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  char* buffer = nullptr;
  int length = -1;
  // Even a timeout hands back an allocated, terminated buffer that the caller must free, and
  // length is set to 0 from its starting -1.
  EXPECT_EQ(pair.client.ReceiveUntil(1, 10, &buffer, &length, true, 0), kSocketTimedOut);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(buffer, "");
  std::free(buffer);
}

TEST(SocketReceiveUntil, StopsAtTheMaximum) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  std::string data(100000, 'q');
  std::thread writer([&] { pair.accepted->SendAll(5, 5, data.data(), int(data.size())); });
  char* buffer = nullptr;
  int length = 0;
  // The limit is exact: 1000 bytes are returned and the other 99000 stay in the stream for the
  // next call.
  EXPECT_EQ(pair.client.ReceiveUntil(5, 5, &buffer, &length, false, 1000), 0);
  EXPECT_EQ(length, 1000);
  CStrBuf rest;
  // Reading the remaining 99000 bytes also lets the writer finish its SendAll, so this has to come
  // before the join.
  pair.client.ReceiveAll(5, 5, rest, false, int(data.size()) - 1000);
  writer.join();
  EXPECT_EQ(rest.length, int(data.size()) - 1000);
  std::free(buffer);
}

TEST(SocketReceiveUntil, GathersEverythingUntilThePeerCloses) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  std::string data(200000, '\0');
  // The repeating alphabet makes a piece that is missing or out of place show up in the
  // comparison, unless it is shifted by a multiple of 26.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
  std::thread writer([&] {
    pair.accepted->SendAll(5, 5, data.data(), int(data.size()));
    pair.accepted->Close();
  });
  char* buffer = nullptr;
  int length = 0;
  // Here the peer's close is the normal end and gives 0, unlike Receive, which reports
  // kSocketPeerClosed.
  EXPECT_EQ(pair.client.ReceiveUntil(5, 10, &buffer, &length, false, 0), 0);
  writer.join();
  EXPECT_EQ(std::string(buffer, size_t(length)), data);
  std::free(buffer);
}

TEST(Socket, TlsIsNotAvailableHere) {
  CSocket socket;
  EXPECT_EQ(socket.StartTls(nullptr, 1, "example.org"), kSocketTlsFailed);
  EXPECT_FALSE(socket.HasBufferedTlsInput());
  EXPECT_FALSE(socket.TlsWantsRead());
  EXPECT_FALSE(socket.TlsWantsWrite());
}

TEST(Socket, DottedAddressesAreRecognised) {
  struct Case {
    const char* text;
    bool dotted;
  } cases[] = {{"127.0.0.1", true},        {"10.1", true},      {"", false}, {"a.b.c.d", false},
               {"255.255.255.255", false}, {"1.2.3.256", false}};
  for (const Case& c : cases) EXPECT_EQ(IsDottedIpAddress(CStrBuf(c.text)), c.dotted) << c.text;
}

}  // namespace
}  // namespace vireloft
