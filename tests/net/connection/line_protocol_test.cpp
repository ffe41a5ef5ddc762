// The connection framework end to end: a toy line protocol against real
// peers on 127.0.0.1 that the tests start and stop.
#include "tests/net/connection/line_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "shared/net/startup/network.h"
#include "shared/platform/net/sockets.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::CLineConnection;
using testing::CLineMultiplexer;
using testing::ConnectionPump;
using testing::LineJob;

// A python3 line server of tests/fixtures/net/line_peer.py in the mode.
struct LinePeer {
  testing::TempDir dir;
  std::unique_ptr<testing::PythonPeer> peer;
  int port = -1;
  // The script gets the path of a port file and the constructor waits for a port to appear in it,
  // so tests check that the port is positive before using it.
  explicit LinePeer(const char* mode) {
    std::string portFile = dir / "port";
    peer = std::make_unique<testing::PythonPeer>(
        std::vector<std::string>{std::string(VIRELOFT_FIXTURES) + "/net/line_peer.py", portFile, mode});
    port = testing::WaitForPortFile(portFile, 20);
  }
};

// Runs four jobs of 200 lines twice over one pool. The second round must be served by the very
// objects the first one used.
TEST(LineProtocol, EchoesEveryLineOverFourConnectionsAndReusesThePool) {
  LinePeer echo("echo");
  ASSERT_GT(echo.port, 0);
  CLineMultiplexer pool(4);
  pool.SetBandwidth(1048576, 1048576);
  ConnectionPump pump({&pool});
  std::set<CConnection*> firstObjects;
  for (int round = 0; round < 2; ++round) {
    std::vector<LineJob> jobs(4);
    for (size_t j = 0; j < jobs.size(); ++j) {
      jobs[j].host = "127.0.0.1";
      jobs[j].port = echo.port;
      // Round, job and line number make each line unique, so a reply delivered to the wrong job or
      // out of order shows up. The 0 to 36 dots vary the length, so line ends fall at changing
      // places in the received data.
      for (int i = 0; i < 200; ++i)
        jobs[j].commands.push_back("round " + std::to_string(round) + " job " + std::to_string(j) + " line " +
                                   std::to_string(i) + std::string(size_t(i % 37), '.') + "\r\n");
      pool.queue.push_back(&jobs[j]);
    }
    ASSERT_TRUE(pump.Until([&] { return pool.AllIdle(); }, 60)) << "round " << round;
    for (const LineJob& job : jobs) {
      EXPECT_TRUE(job.finished);
      EXPECT_EQ(job.errors, 0) << job.errorText;
      // The comparison is exact down to the line ends, since ReadResponse keeps everything up to
      // and including the line feed.
      EXPECT_EQ(job.replies, job.commands);
    }
    std::set<CConnection*> objects;
    for (int i = 0; i < pool.ConnectionCount(); ++i) objects.insert(pool.ConnectionAt(i));
    // In round 0 the comparison below holds trivially; it has force in round 1, when the set is
    // compared with the stored one.
    if (round == 0) firstObjects = objects;
    EXPECT_EQ(objects, firstObjects);
    EXPECT_EQ(pool.created, 4);  // the second round constructed nothing
  }
}

TEST(LineProtocol, AnSmtpDialogueReachesTheFinishedStateAndLeavesTheConnectionIdle) {
  int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  testing::PythonPeer smtp({"-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(smtp.Started());
  ASSERT_TRUE(testing::WaitForListener(port, 20)) << "aiosmtpd did not start";
  CLineMultiplexer pool(1);
  ConnectionPump pump({&pool});
  LineJob job;
  job.host = "127.0.0.1";
  job.port = port;
  job.form = LineJob::Replies::kSmtp;
  // An SMTP server speaks first, so the empty command collects the 220 greeting before EHLO is
  // sent. The replies then line up with the commands: 220, 250, 221.
  job.commands = {"", "EHLO client.test\r\n", "QUIT\r\n"};
  pool.queue.push_back(&job);
  ASSERT_TRUE(pump.Until([&] { return job.Done() && pool.AllIdle(); }, 30));
  EXPECT_EQ(job.errors, 0) << job.errorText;
  EXPECT_EQ(job.numbers, (std::vector<int>{220, 250, 221}));
  ASSERT_EQ(job.replies.size(), 3u);
  EXPECT_NE(job.replies[1].find("250-"), std::string::npos) << job.replies[1];  // a multi-line reply
  auto* connection = static_cast<CLineConnection*>(pool.ConnectionAt(0));
  // The finished state, the inactive flag and the released socket are checked apart, because a
  // connection could reach the first without giving up its descriptor.
  EXPECT_TRUE(connection->IsFinished());
  EXPECT_EQ(connection->IsActive(), 0);
  EXPECT_EQ(connection->connected, 0);
  EXPECT_EQ(connection->GetSocket()->handle, -1);
}

// No listener is started on the port. The job must end with exactly one error, so the failure is
// reported once and not again on later passes.
TEST(LineProtocol, AClosedPortIsReportedAsRefused) {
  int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  CLineMultiplexer pool(1);
  ConnectionPump pump({&pool});
  LineJob job;
  job.host = "127.0.0.1";
  job.port = port;
  job.commands = {"hello\r\n"};
  pool.queue.push_back(&job);
  ASSERT_TRUE(pump.Until([&] { return job.Done() && pool.AllIdle(); }, 20));
  EXPECT_FALSE(job.finished);
  EXPECT_EQ(job.errors, 1);
  EXPECT_EQ(job.errorCode, kSocketRefused);
  EXPECT_EQ(job.errorText, "Connection refused.");
}

// No peer is needed: the bad-host code, as opposed to a refusal, shows that the empty name is
// turned down before the port matters.
TEST(LineProtocol, AnEmptyHostFailsAtTheConnectStep) {
  CLineMultiplexer pool(1);
  ConnectionPump pump({&pool});
  LineJob job;
  job.host = "";
  job.port = 25;
  job.commands = {"hello\r\n"};
  pool.queue.push_back(&job);
  ASSERT_TRUE(pump.Until([&] { return job.Done() && pool.AllIdle(); }, 20));
  EXPECT_EQ(job.errorCode, kSocketBadHost);
  EXPECT_EQ(job.errorText, "Couldn't connect socket");
}

// Names of the pending test resolve to loopback through an injected lookup.
int LoopbackLookup(const char*, const char*, const addrinfo*, addrinfo** result, int*) {
  *result = testing::NewIpv4Addrinfo("127.0.0.1");
  // Zero means success, as with getaddrinfo. The address list was made by the test helper, so the
  // matching free function has to be installed along with this lookup.
  return 0;
}

// A connection that counts the connect answers it got.
class CountingConnection : public CLineConnection {
 public:
  // Keeps the result of each attempt, so a test can see the pending answers that came before the
  // final one.
  int Connect(char** errorText) override {
    int rc = CLineConnection::Connect(errorText);
    answers.push_back(rc);
    return rc;
  }
  std::vector<int> answers;
};

class CountingMultiplexer : public CLineMultiplexer {
 public:
  CountingMultiplexer() : CLineMultiplexer(1) {}
  CConnection* CreateConnection() override { return new CountingConnection(); }
};

// The lookup hooks are installed before the network starts and removed after it is cleaned up, so
// that a lookup in progress never finds them gone.
TEST(LineProtocol, AHostStillBeingResolvedIsConnectedOnALaterPass) {
  LinePeer echo("echo");
  ASSERT_GT(echo.port, 0);
  platform::SetHostLookupFunction(&LoopbackLookup);
  platform::SetFreeAddressFunction(&testing::FreeAddrinfoChain);
  ASSERT_EQ(NetworkStartup(0), 0);
  {
    // The inner block destroys the pump and the pool before NetworkCleanup runs.
    CountingMultiplexer pool;
    ConnectionPump pump({&pool});
    LineJob job;
    job.host = "pending-" + std::to_string(::getpid()) + ".line.test";
    job.port = echo.port;
    job.commands = {"after the lookup\r\n"};
    pool.queue.push_back(&job);
    EXPECT_TRUE(pump.Until([&] { return job.Done() && pool.AllIdle(); }, 20));
    EXPECT_TRUE(job.finished);
    EXPECT_EQ(job.errors, 0) << job.errorText;
    EXPECT_EQ(job.replies, job.commands);
    auto* connection = static_cast<CountingConnection*>(pool.ConnectionAt(0));
    // At least two answers are needed: one while the lookup was pending and one when the connect
    // succeeded. The number in between depends on how long the lookup took.
    ASSERT_GE(connection->answers.size(), 2u);
    EXPECT_EQ(connection->answers.front(), kSocketPending);
    EXPECT_EQ(connection->answers.back(), 0);
  }
  NetworkCleanup();
  // The hooks are process-wide, so leaving them set would send the lookups of later tests to
  // loopback.
  platform::SetHostLookupFunction(nullptr);
  platform::SetFreeAddressFunction(nullptr);
}

}  // namespace
}  // namespace vireloft
