/*
 * Tests a connection's sending and receiving, its rate limits, deferred replies and the masked
 * protocol log. Wired supplies a real loopback socket pair, so bytes pass from the send buffer
 * through the kernel to the peer and back into the receive buffer. Where a result depends on time,
 * FakeClock fixes it, and window counters are set directly instead of moving that much data. The
 * log tests read the file back only after Close, because an unfinished line is written then.
 */
#include "shared/net/connection/connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "shared/net/socket/select_set.h"
#include "shared/net/socket/socket.h"
#include "tests/net/connection/fake_clock.h"
#include "tests/net/connection/stub_connection.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::FakeClock;
using testing::StubConnection;

// A stub connection whose socket is connected to a peer accepted on
// 127.0.0.1.
struct Wired {
  CServerSocket server;
  std::unique_ptr<CServerSocket> peer;
  StubConnection connection;

  // Call it once, before any other member: Handle and the peer methods need both sockets. The
  // connect can succeed before the accept because the kernel completes the handshake for a
  // listening socket, so one thread is enough.
  bool Open() {
    int port = 0;
    if (!testing::ListenOnLoopback(server, &port)) return false;
    auto* socket = new CSocket();
    connection.Initialise();
    connection.Add(0, 0, 0);
    connection.AttachSocket(socket);
    if (socket->Create(kSocketAllOptions, kSocketStream) != 0 || socket->Connect("127.0.0.1", port, 1) != 0)
      return false;
    peer.reset(testing::AcceptOne(server, 5));
    return peer != nullptr;
  }
  int Handle() const { return connection.GetSocket()->handle; }
  void PeerSend(const std::string& bytes) const { ::send(peer->handle, bytes.data(), bytes.size(), 0); }
  // Everything the peer can read within a short wait.
  std::string PeerRead(size_t expected, int waitMs = 5000) const {
    std::string got;
    pollfd entry{peer->handle, POLLIN, 0};
    // The wait starts again after each read, so the total can exceed waitMs. The loop ends when
    // enough bytes have come, on a quiet wait, or when the peer socket closes or fails. The result
    // may be longer than expected, since a read takes whatever is there.
    while (got.size() < expected && ::poll(&entry, 1, waitMs) > 0) {
      char buffer[65536];
      long n = ::recv(peer->handle, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got.append(buffer, size_t(n));
    }
    return got;
  }
  // One receive of whatever arrived.
  int Receive() {
    // Waiting first keeps the single Receive from running before the loopback has delivered the
    // bytes.
    EXPECT_TRUE(testing::WaitReadable(Handle(), 5));
    int received = 0;
    EXPECT_EQ(connection.Receive(&received), 0);
    return received;
  }
  // Fills the buffer while sending is off, then makes exactly one Send and returns what that call
  // wrote, which may be less than the text.
  int SendText(const std::string& text) {
    connection.SetSending(0);
    connection.sendBuffer->Assign(int(text.size()), text.data());
    connection.SetSending(1);
    int sent = 0;
    EXPECT_EQ(connection.Send(&sent), 0);
    return sent;
  }
};

TEST(Connection, NamesCountUpInHexadecimal) {
  StubConnection first;
  unsigned base = unsigned(std::strtoul(first.name.c_str(), nullptr, 16));
  std::unique_ptr<StubConnection> later[10];
  // Ten more connections follow the first, so the last is numbered base + 10 in hexadecimal: after
  // "1a" comes "24". Creating another connection in between would break the count.
  for (auto& connection : later) connection = std::make_unique<StubConnection>();
  char expected[16];
  std::snprintf(expected, sizeof(expected), "%x", base + 10);
  EXPECT_STREQ(later[9]->name.c_str(), expected);
  EXPECT_EQ(std::string(first.name.c_str()).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Connection, WouldBlocksSlowTheSendRateAndSendsRecoverIt) {
  Wired w;
  ASSERT_TRUE(w.Open());
  // Small kernel buffers on both sides, against 8 MiB of data with a peer that does not read, make
  // the socket refuse more bytes soon.
  int small = 16384;
  ::setsockopt(w.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  ::setsockopt(w.peer->handle, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  w.connection.SetLimits(100000, 100000);
  ASSERT_EQ(w.connection.currentSendRate, 100000);
  std::string data(8 << 20, 'x');
  w.connection.sendBuffer->Assign(int(data.size()), data.data());
  w.connection.SetSending(1);
  int sent = 0;
  // Sends until the first would-block lowers the rate; the bound only keeps a failure from looping
  // forever. A would-block is not an error: Send still returns 0, with sent at 0.
  for (int i = 0; i < 100000 && w.connection.currentSendRate == 100000; ++i) {
    ASSERT_EQ(w.connection.Send(&sent), 0);
  }
  ASSERT_EQ(w.connection.currentSendRate, 90000);
  EXPECT_EQ(sent, 0);
  ASSERT_EQ(w.connection.Send(&sent), 0);
  // Each would-block takes off a tenth: 100000, 90000, 81000. The later successful send adds a
  // thousandth: 81000 + 81 = 81081.
  EXPECT_EQ(w.connection.currentSendRate, 81000);
  // The peer reads; once the socket is writable the next send succeeds.
  w.PeerRead(1 << 20, 200);
  pollfd entry{w.Handle(), POLLOUT, 0};
  ASSERT_EQ(::poll(&entry, 1, 5000), 1);
  ASSERT_EQ(w.connection.Send(&sent), 0);
  EXPECT_GT(sent, 0);
  EXPECT_EQ(w.connection.currentSendRate, 81081);
}

TEST(Connection, ASendThatEmptiesTheBufferEndsSendingAtOnce) {
  Wired w;
  ASSERT_TRUE(w.Open());
  EXPECT_EQ(w.SendText("MAIL FROM:<a@example.org>\r\n"), 27);
  // nothing left: the socket is not polled for writing again
  EXPECT_FALSE(w.connection.WantsSend());
  EXPECT_EQ(w.PeerRead(27), "MAIL FROM:<a@example.org>\r\n");
  // a reply that asks to close after sending marks the close with it
  w.connection.SetSending(0);
  w.connection.sendBuffer->Set("221 bye\r\n");
  // The mark travels with the buffer, and the Send that writes the last of the 9 bytes turns it
  // into closePending.
  w.connection.sendBuffer->closeAfterSend = 1;
  w.connection.SetSending(1);
  int sent = 0;
  ASSERT_EQ(w.connection.Send(&sent), 0);
  EXPECT_EQ(sent, 9);
  EXPECT_FALSE(w.connection.WantsSend());
  EXPECT_EQ(w.connection.closePending, 1);
}

TEST(Connection, ASendRateAtItsLimitIsRefusedWithoutTimingOut) {
  FakeClock clock(1000);
  Wired w;
  ASSERT_TRUE(w.Open());
  w.connection.SetState(0);
  // The limit is 32768 bits per second. 4095 bytes are 32760 bits, just below it; 8192 bytes are
  // 65536 bits and are refused. The window starts at the current time, and an elapsed time of zero
  // counts as one second.
  w.connection.SetLimits(0x8000, 0x8000);
  w.connection.sendWindowStart = 1000;
  w.connection.sendWindowBytes = 4095;
  EXPECT_TRUE(w.connection.CanSendNow());  // 32,760 bits per second
  w.connection.sendWindowBytes = 8192;
  EXPECT_EQ(w.connection.GetSendRate(), 65536);
  // If the rate used the new time, 65536 bits over 200 seconds would be far below the limit and
  // the send would be allowed.
  clock.Set(1200);  // the cheap clock has not seen it yet: still the first second
  EXPECT_FALSE(w.connection.CanSendNow());
  // The refusal stamps the state, so its time-out does not fire.
  EXPECT_EQ(w.connection.GetStateMachine()->entryTime, 1200);
  EXPECT_EQ(w.connection.CheckTimeout(-1), kStateWithinTimeout);
}

TEST(Connection, TheReceiveRateIsBitsPerSecondOverTheWindow) {
  FakeClock clock(5000);
  StubConnection connection;
  connection.Initialise();
  connection.receiveMaximum = 4000;
  connection.receiveWindowStart = 4998;
  connection.receiveWindowBytes = 999;  // 3,996 bits per second over two seconds
  EXPECT_EQ(connection.GetReceiveRate(), 3996);
  EXPECT_TRUE(connection.CanReceiveNow());
  // 1000 bytes are 8000 bits, or 4000 per second over the two seconds. Reaching the maximum
  // exactly is already refused.
  connection.receiveWindowBytes = 1000;
  EXPECT_FALSE(connection.CanReceiveNow());
}

TEST(Connection, SwitchingReceivingOffAndOnEmptiesTheReceiveBuffer) {
  Wired w;
  ASSERT_TRUE(w.Open());
  w.connection.SetReceiving(1);
  w.PeerSend("hello\r\n");
  EXPECT_EQ(w.Receive(), 7);
  EXPECT_STREQ(w.connection.receiveBuffer->c_str(), "hello\r\n");
  EXPECT_EQ(w.connection.GetScanPosition(), w.connection.receiveBuffer->data);
  w.connection.SetReceiving(1);  // no change
  EXPECT_EQ(w.connection.receiveBuffer->length, 7);
  // Only a real change from off to on empties the buffer and drops the scan position. The total of
  // received bytes is kept, so it still answers 7 below.
  w.connection.SetReceiving(0);
  w.connection.SetReceiving(1);
  EXPECT_EQ(w.connection.receiveBuffer->length, 0);
  EXPECT_EQ(w.connection.GetScanPosition(), nullptr);
  EXPECT_EQ(w.connection.GetBytesReceived(), 7);
}

TEST(Connection, AReceivePointsTheScanAtTheNewBytesInALargeBuffer) {
  Wired w;
  ASSERT_TRUE(w.Open());
  w.connection.SetReceiving(1);
  w.PeerSend(std::string(2000, 'a'));
  // TCP may deliver the 2000 bytes in several parts, so they are collected before the ten bytes
  // whose scan position is measured.
  int got = 0;
  while (got < 2000) got += w.Receive();
  w.PeerSend("0123456789");
  EXPECT_EQ(w.Receive(), 10);
  // the 10 new bytes, the 32 before them, at least the last 256
  EXPECT_EQ(w.connection.GetScanPosition(), w.connection.receiveBuffer->data + 2010 - 256);
}

// A producer that hands out its pieces once it is ready.
class Producer : public CDeferredReply {
 public:
  // Appends one piece per call and answers 1, then 0 once none is left. It does not look at ready
  // itself; the buffer has to ask IsComplete first.
  int Poll(CSendBuffer& buffer) override {
    if (pieces == 0) return 0;
    --pieces;
    buffer.Append("piece\r\n");
    return 1;
  }
  // Answers whether the pieces may be fetched, not whether they have all been handed out.
  int IsComplete() override { return ready ? 1 : 0; }
  bool ready = false;
  int pieces = 2;
};

TEST(Connection, AProducerThatIsNotReadyKeepsTheConnectionFromSendingAndStepping) {
  Wired w;
  ASSERT_TRUE(w.Open());
  testing::StubMultiplexer pool(1);
  w.connection.owner = &pool;
  auto producer = std::make_unique<Producer>();
  // The buffer takes ownership below; this pointer is good only until the buffer drops the
  // producer.
  Producer* p = producer.get();
  w.connection.sendBuffer->producer = std::move(producer);
  w.connection.SetState(0);
  w.connection.SetSending(1);
  EXPECT_FALSE(w.connection.WantsSend());
  EXPECT_FALSE(w.connection.SendSourceReady());
  // The stub pool never holds this connection; drive the pass by hand.
  pool.pool.InsertAt(-1, &w.connection);
  // With the producer not ready, the connection enters no select set and its state machine takes
  // no step, however often the pool passes.
  for (int i = 0; i < 5; ++i) {
    CSelectSet set;
    pool.PrepareSelect(set);
    EXPECT_EQ(set.Count(), 0);
    set.Select(0);
    pool.ServiceSockets(set);
  }
  EXPECT_EQ(w.connection.machine->steps, 0);
  p->ready = true;
  // Each pass may move only part of the reply, so passes repeat until sending switches itself off,
  // at most 20 times.
  for (int i = 0; i < 20 && w.connection.sending != 0; ++i) {
    CSelectSet set;
    pool.PrepareSelect(set);
    set.Select(100);
    pool.ServiceSockets(set);
  }
  // The connection belongs to w, so it is taken out of the pool's list by hand before either is
  // destroyed.
  pool.pool.Clear();
  EXPECT_EQ(w.connection.sending, 0);
  EXPECT_EQ(w.connection.sendBuffer->producer, nullptr);
  EXPECT_EQ(w.PeerRead(14), "piece\r\npiece\r\n");
  EXPECT_GT(w.connection.machine->steps, 0);
}

TEST(SendBuffer, RefillAnswersWhetherEverythingIsSent) {
  CSendBuffer buffer(64);
  EXPECT_EQ(buffer.Refill(), 1);  // nothing, no producer
  buffer.Set("abc");
  EXPECT_EQ(buffer.Refill(), 0);  // unsent text
  // Position 3 is the length of "abc", so the text counts as sent. It still stays in the buffer
  // until the producer has something to replace it.
  buffer.readPosition = 3;
  auto producer = std::make_unique<Producer>();
  Producer* p = producer.get();
  buffer.producer = std::move(producer);
  EXPECT_EQ(buffer.Refill(), 0);  // the producer is not ready
  EXPECT_STREQ(buffer.c_str(), "abc");
  p->ready = true;
  // One piece gives two answers: the first Refill loads it and returns 0, and the second, after it
  // is read, finds nothing more and returns 1. The producer is destroyed then, so p must not be
  // used afterwards.
  p->pieces = 1;
  EXPECT_EQ(buffer.Refill(), 0);
  EXPECT_STREQ(buffer.c_str(), "piece\r\n");
  EXPECT_EQ(buffer.readPosition, 0);
  buffer.readPosition = buffer.length;
  EXPECT_EQ(buffer.Refill(), 1);  // the producer has nothing more and is gone
  EXPECT_EQ(buffer.producer, nullptr);
}

// Builds one log entry, such as "1700000000:1a<-HELLO" and its line end. The arrow "<-" marks
// bytes this connection sent, "->" bytes it received.
std::string Entry(const std::string& when, const std::string& name, const char* arrow,
                  const std::string& bytes) {
  return when + ":" + name + arrow + bytes;
}

TEST(ProtocolLog, ASessionIsLoggedByteForByte) {
  testing::TempDir dir(true);
  ASSERT_EQ(::mkdir("logs", 0700), 0);
  FakeClock clock(1700000000);
  Wired w;
  ASSERT_TRUE(w.Open());
  const std::string name = w.connection.name.c_str();
  w.connection.OpenProtocolLog("127.0.0.1");
  w.connection.SetReceiving(1);
  EXPECT_EQ(w.SendText("HELLO\r\n"), 7);
  EXPECT_EQ(w.PeerRead(7), "HELLO\r\n");
  w.PeerSend("7\r\n");
  w.Receive();
  // 16 + 8982 + 2 bytes make 9000. The log keeps the first 16, the total in brackets and the line
  // end, while the peer still receives every byte.
  std::string big = "0123456789ABCDEF" + std::string(8982, 'z') + "\r\n";
  ASSERT_EQ(big.size(), 9000u);
  EXPECT_EQ(w.SendText(big), 9000);
  EXPECT_EQ(w.PeerRead(9000).size(), 9000u);
  w.PeerSend("9000\r\n");
  w.Receive();
  EXPECT_EQ(w.connection.Close(), 0);

  const std::string when = "1700000000";
  std::string expected = "\r\n--\r\nNew connection 1700000000\r\n--\r\n";
  expected += Entry(when, name, "<-", "HELLO\r\n");
  expected += Entry(when, name, "->", "7\r\n");
  expected += Entry(when, name, "<-", "0123456789ABCDEF...[9000]...\r\n");
  expected += Entry(when, name, "->", "9000\r\n");
  expected += "\r\n" + name + "Closed\r\n";
  const std::string path = "logs/127.0.0.1." + name + ".dat";
  EXPECT_EQ(testing::ReadText(path), expected);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask removes the file type bits; the rest must allow reading and writing to the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ProtocolLog, SecretsNeverReachTheFile) {
  testing::TempDir dir(true);
  ASSERT_EQ(::mkdir("logs", 0700), 0);
  Wired w;
  ASSERT_TRUE(w.Open());
  const std::string name = w.connection.name.c_str();
  w.connection.OpenProtocolLog("127.0.0.1");
  w.connection.SetReceiving(1);
  EXPECT_EQ(w.SendText("USER joe\r\npass secret\r\n"), 23);
  w.PeerSend("Authorization: Digest username=\"joe\", response=\"secret\"\r\n");
  w.Receive();
  // The next input line is an AUTH continuation, and it comes in two pieces.
  w.connection.maskNextInputLine = 1;
  w.PeerSend("c2Vj");
  w.Receive();
  w.PeerSend("cmV0\r\n");
  w.Receive();
  w.PeerSend("250 fine\r\nCookie: id=secret");
  w.Receive();
  // The Cookie line has no line end yet, so it reaches the file only through this call, masked
  // like a finished one.
  w.connection.Close();
  std::string log = testing::ReadText("logs/127.0.0.1." + name + ".dat");
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("c2Vj"), std::string::npos) << log;
  EXPECT_EQ(log.find("cmV0"), std::string::npos) << log;
  EXPECT_NE(log.find("USER joe\r\npass ***\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("->Authorization: ***\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("->***\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("250 fine\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Cookie: ***"), std::string::npos) << log;  // unfinished at the close
}

TEST(ProtocolLog, TheMaskTableCoversEachPrefixInAnyCase) {
  struct Case {
    const char* line;
    const char* logged;
  };
  // A prefix counts only at the start of the line and with its separator, so "AUTHOR:", "250-AUTH"
  // and "PASSWORD" pass unchanged. The matched prefix keeps its own letter case and spacing, and
  // everything after it is replaced.
  const Case cases[] = {
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: ***"},
      {"proxy-authorization:Basic abc", "proxy-authorization:***"},
      {"Cookie: a=b", "Cookie: ***"},
      {"SET-COOKIE: a=b; path=/", "SET-COOKIE: ***"},
      {"PASS hunter2", "PASS ***"},
      {"auth plain AGpvZQBzZWNyZXQ=", "auth ***"},
      {"AUTHOR: nobody", "AUTHOR: nobody"},
      {"250-AUTH LOGIN PLAIN", "250-AUTH LOGIN PLAIN"},
      {"PASSWORD", "PASSWORD"},
  };
  for (const Case& c : cases) {
    CStrBuf line(c.line);
    MaskSecretLogLine(line);
    EXPECT_STREQ(line.c_str(), c.logged) << c.line;
  }
}

TEST(ProtocolLog, ALongSecretLineIsDecidedByItsStart) {
  std::string out;
  CLogLineMasker masker([](CStrBuf& line) { MaskSecretLogLine(line); });
  std::string secret = "PASS " + std::string(3000, 's') + "\r\nnext\r\n";
  CStrBuf logged;
  // The 3013 bytes go in as four parts of 700 and one of 213, so the secret line spans several
  // calls. Its later parts hold no prefix and must be dropped because of how the line began.
  for (size_t i = 0; i < secret.size(); i += 700)
    masker.Feed(secret.data() + i, int(std::min<size_t>(700, secret.size() - i)), logged);
  EXPECT_STREQ(logged.c_str(), "PASS ***\r\nnext\r\n");
  std::string plain = std::string(3000, 'p') + "\n";
  CStrBuf passed;
  // The same masker is used again; its last line was complete, so nothing is carried over. A plain
  // line of this length must come out whole, not shortened.
  masker.Feed(plain.data(), int(plain.size()), passed);
  EXPECT_EQ(std::string(passed.c_str()), plain);
}

}  // namespace
}  // namespace vireloft
