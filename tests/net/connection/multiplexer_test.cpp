/*
 * Checks how a connection pool sizes itself, shares bandwidth, waits on sockets, reports errors,
 * stops connections and describes its status. Most tests drive the phases by hand:
 * AdjustConnections creates the connections, a record and SetState make one active, PrepareSelect
 * fills the set, and ServiceSockets acts on what became ready. Stub connections take their step
 * function from the test, while loopback sockets give real readiness. The line pool is used where
 * whole jobs or printable labels matter, and a fake clock where rates or durations are compared
 * with exact numbers.
 */
#include "shared/net/connection/multiplexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/socket/socket.h"
#include "shared/platform/process/spawn.h"
#include "tests/net/connection/fake_clock.h"
#include "tests/net/connection/line_protocol.h"
#include "tests/net/connection/stub_connection.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::FakeClock;
using testing::StubMultiplexer;

TEST(Multiplexer, ActiveConnectionsShareTheTotalsInTheNextPreparation) {
  StubMultiplexer pool(8);
  pool.AdjustConnections();
  ASSERT_EQ(pool.ConnectionCount(), 8);
  EXPECT_EQ(pool.At(0)->sendMaximum, 16 * 1024);  // made with the wanted count as divisor
  // SetState is what makes a connection active; the record merely gives state 0 an entry that
  // leads back to itself.
  for (int i = 0; i < 4; ++i) {
    pool.At(i)->Add(0, 0, 0);
    pool.At(i)->SetState(0);
  }
  CSelectSet set;
  pool.PrepareSelect(set);  // no active count yet: the pool size divides
  // The first preparation applies the limits before it has counted the active connections, so the
  // second is the first to use the 4. The send total of 131,072 bytes gives 16,384 each over eight
  // and 32,768 over four.
  EXPECT_EQ(pool.activeCount, 4);
  EXPECT_EQ(pool.At(0)->sendMaximum, 16 * 1024);
  pool.PrepareSelect(set);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pool.At(i)->sendMaximum, 32768) << i;
    EXPECT_EQ(pool.At(i)->receiveMaximum, 25600 * 1024) << i;
  }
  EXPECT_EQ(pool.At(4)->sendMaximum, 16 * 1024);  // idle ones are left alone
}

// With three busy connections a wanted count of 1 removes none. Once the third is idle one can go,
// which leaves two, still above the wanted count. The send total of 131,072 bytes over two gives
// 65,536 each.
TEST(Multiplexer, ShrinkingKeepsBusyConnectionsUntilTheyAreIdle) {
  StubMultiplexer pool(3);
  pool.AdjustConnections();
  for (int i = 0; i < 3; ++i) {
    pool.At(i)->Add(0, 0, 0);
    pool.At(i)->SetState(0);
  }
  pool.SetConnectionCount(1);
  pool.AdjustConnections();
  EXPECT_EQ(pool.ConnectionCount(), 3);
  pool.At(2)->SetIdle();
  pool.AdjustConnections();
  EXPECT_EQ(pool.ConnectionCount(), 2);
  EXPECT_EQ(pool.At(0)->sendMaximum, 64 * 1024);  // the pool size divides after a shrink
}

// The text is the same in both directions, but the code differs: a sending connection reports a
// time-out and a receiving one a failure.
TEST(Multiplexer, ASocketWithoutAHandleIsReportedAsNotASocket) {
  struct Case {
    bool sending;
    int code;
  };
  for (const Case& c : {Case{true, kSocketTimedOut}, Case{false, kSocketFailed}}) {
    StubMultiplexer pool(1);
    pool.AdjustConnections();
    testing::StubConnection& connection = *pool.At(0);
    connection.Add(0, 0, 0);
    connection.SetState(0);
    connection.AttachSocket(new CSocket());  // never created: no handle
    if (c.sending)
      connection.SetSending(1);
    else
      connection.SetReceiving(1);
    CSelectSet set;
    // The missing handle is noticed while the set is filled, so no wait or service call follows.
    pool.PrepareSelect(set);
    EXPECT_EQ(pool.errors, 1);
    EXPECT_EQ(pool.lastCode, c.code);
    EXPECT_EQ(pool.lastText, "The descriptor is not a socket.");
    EXPECT_EQ(connection.sending + connection.receiving, 0);  // closed
    EXPECT_EQ(connection.IsActive(), 0);
  }
}

// A line pool that counts the offers of idle connections.
class OfferCounter : public testing::CLineMultiplexer {
 public:
  OfferCounter() : CLineMultiplexer(3) {}
  bool ActivateConnection(CConnection* connection, CSelectSet* set) override {
    // Counted before the queue is looked at, so offers that find no job count as well.
    ++offers;
    return CLineMultiplexer::ActivateConnection(connection, set);
  }
  int offers = 0;
};

// The queue stays empty, so each offer is declined and Poll reports no work. Three connections
// give 3 offers after the first poll and 6 after the second.
TEST(Multiplexer, EveryPollOffersEachIdleConnectionWork) {
  OfferCounter pool;
  EXPECT_FALSE(pool.Poll(nullptr));
  EXPECT_EQ(pool.ConnectionCount(), 3);  // the first poll fills the pool
  EXPECT_EQ(pool.offers, 3);
  EXPECT_FALSE(pool.Poll(nullptr));
  EXPECT_EQ(pool.offers, 6);
}

TEST(Multiplexer, AConnectionGivenWorkIsWorkForTheNextPass) {
  OfferCounter pool;
  testing::LineJob job;
  job.host = "127.0.0.1";
  // The test ends before the pass that would connect, so nothing has to listen on this port.
  job.port = 9;
  pool.queue.push_back(&job);
  // no byte moved yet, but the next pass must not wait: it connects
  EXPECT_TRUE(pool.Poll(nullptr));
  EXPECT_FALSE(pool.AllIdle());
  // The job was declared after the pool and is destroyed first, so the connections are made idle
  // while the job they point to still exists.
  for (int i = 0; i < pool.ConnectionCount(); ++i) pool.ConnectionAt(i)->SetIdle();
}

// A connect that completes moves no byte, but the step it allows (state 0 to
// 1 here) is work: the next pass must not wait; so is a step that queues a
// request in the state it is in. A step that stays put and queues nothing
// is not.
TEST(Multiplexer, AStepIntoANewStateIsWorkForTheNextPass) {
  enum class Step { kAdvances, kQueues, kStaysPut };
  // Each kind gets its own server and pool, so no step count or state carries over. The first two
  // must report work, the last must not.
  for (const Step kind : {Step::kAdvances, Step::kQueues, Step::kStaysPut}) {
    const bool advances = kind == Step::kAdvances;
    const bool work = kind != Step::kStaysPut;
    CServerSocket server;
    int port = 0;
    ASSERT_TRUE(testing::ListenOnLoopback(server, &port));
    StubMultiplexer pool(1);
    pool.AdjustConnections();
    testing::StubConnection& connection = *pool.At(0);
    connection.Add(0, 1, 0);
    connection.Add(1, 1, 1);
    connection.SetState(0);
    auto* socket = new CSocket();
    connection.AttachSocket(socket);
    ASSERT_EQ(socket->Create(kSocketAllOptions, kSocketStream), 0);
    // The result is not checked, because a connect that does not wait may still be in progress
    // when it returns.
    socket->Connect("127.0.0.1", port, 0);
    connection.SetSending(1);  // the connect in progress
    // Returning 1 moves to the second record, while returning the record's own id stays in state
    // 0. The queueing kind also stays, so just its filled send buffer sets it apart from the idle
    // step.
    connection.machine->step = [&](CStateRecord* record) {
      if (kind == Step::kQueues) {
        connection.sendBuffer->Assign(4, "GET ");
        connection.SetSending(1);
      }
      return advances ? 1 : record->id;
    };
    CSelectSet set;
    pool.PrepareSelect(set);
    // A pending connect shows its completion by the socket becoming writable, so the wait ends
    // without any byte from the server.
    ASSERT_TRUE(set.WaitAny(5000));
    EXPECT_EQ(pool.ServiceSockets(set), work) << int(kind);
    // One step in all, over preparation and service together: the connection was not stepped while
    // its connect was still pending.
    EXPECT_EQ(connection.machine->steps, 1);
    EXPECT_EQ(connection.GetStateMachine()->currentState, advances ? 1 : 0);
  }
}

// The accepted peer never reads, and the connection must not be stepped while part of its buffer
// is unsent, since a step could queue the next request over the rest.
TEST(Multiplexer, AConnectionInTheMiddleOfASendIsNotStepped) {
  CServerSocket server;
  int port = 0;
  ASSERT_TRUE(testing::ListenOnLoopback(server, &port));
  StubMultiplexer pool(1);
  pool.AdjustConnections();
  testing::StubConnection& connection = *pool.At(0);
  connection.Add(0, 0, 0);
  connection.SetState(0);
  auto* socket = new CSocket();
  connection.AttachSocket(socket);
  ASSERT_EQ(socket->Create(kSocketAllOptions, kSocketStream), 0);
  ASSERT_EQ(socket->Connect("127.0.0.1", port, 1), 0);
  std::unique_ptr<CServerSocket> peer(testing::AcceptOne(server, 5));
  ASSERT_NE(peer, nullptr);
  // This is 1,048,576 bytes, enough that three passes leave some unsent. The two byte checks below
  // confirm that the send was really under way; without them a step count of 0 would prove little.
  std::string data(1 << 20, 'd');
  connection.sendBuffer->Assign(int(data.size()), data.data());
  connection.SetSending(1);
  for (int pass = 0; pass < 3; ++pass) {
    CSelectSet set;
    pool.PrepareSelect(set);
    set.Select(1000);
    pool.ServiceSockets(set);
  }
  EXPECT_GT(connection.GetBytesSent(), 0);
  EXPECT_LT(connection.GetBytesSent(), int64_t(data.size()));
  EXPECT_EQ(connection.machine->steps, 0);
}

// A connection that its step opens while the set is prepared waits in that
// same set (for writing while its connect is in progress), not a pass later.
TEST(Multiplexer, ASocketOpenedWhilePreparingIsInTheSameSet) {
  CServerSocket server;
  int port = 0;
  ASSERT_TRUE(testing::ListenOnLoopback(server, &port));
  StubMultiplexer pool(1);
  pool.AdjustConnections();
  testing::StubConnection& connection = *pool.At(0);
  connection.Add(0, 1, 0);
  connection.Add(1, 1, 1);
  connection.SetState(0);
  CSocket* opened = nullptr;
  connection.machine->step = [&](CStateRecord* record) {
    // In state 1 the step does nothing, so a further call cannot open a second socket over the
    // first.
    if (record->id != 0) return record->id;
    opened = new CSocket();
    connection.AttachSocket(opened);
    if (opened->Create(kSocketAllOptions, kSocketStream) != 0) return -1;
    opened->Connect("127.0.0.1", port, 0);
    // Marking the connection as sending is what gets the new socket watched for writing, the event
    // that ends its connect.
    connection.SetSending(1);
    return 1;
  };
  CSelectSet set;
  pool.PrepareSelect(set);
  ASSERT_NE(opened, nullptr);
  const std::vector<int>& handles = set.Handles();
  // The handle did not exist when PrepareSelect was called, so finding it here shows that the
  // connection was stepped before its sockets were collected.
  EXPECT_NE(std::find(handles.begin(), handles.end(), opened->handle), handles.end());
  ASSERT_TRUE(set.WaitAny(5000));
  EXPECT_TRUE(set.IsWritable(opened->handle));
}

TEST(Multiplexer, StopConnectionsDisconnectsTheNamedActiveOnes) {
  testing::CLineMultiplexer pool(3);
  pool.AdjustConnections();
  // Setting a state is enough to count as active; no job or socket is needed to be stopped.
  for (int i = 0; i < 3; ++i) pool.ConnectionAt(i)->SetState(testing::kLineTalk);
  CStringList names;
  std::string second = pool.ConnectionAt(1)->name.c_str();
  // The name is passed in upper case, so a match shows that letter case is ignored. The unknown
  // name below must neither fail the call nor add to the count of 1.
  for (char& ch : second) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  names.AddCopy(second.c_str());
  names.AddCopy("no-such-connection");
  EXPECT_EQ(pool.StopConnections(names), 1);
  EXPECT_EQ(pool.ConnectionAt(0)->IsActive(), 1);
  EXPECT_EQ(pool.ConnectionAt(1)->IsActive(), 0);
  EXPECT_EQ(pool.ConnectionAt(2)->IsActive(), 1);
}

TEST(Multiplexer, StatusXmlIsWellFormedAndCarriesBitsPerSecond) {
  FakeClock clock(1'000'000);
  testing::CLineMultiplexer pool(2);
  // The pool name, label and host each hold characters that XML reserves, so the output parses
  // only if all three are escaped.
  pool.name.Set("Line<&\"pool");
  pool.AdjustConnections();
  auto* connection = static_cast<testing::CLineConnection*>(pool.ConnectionAt(0));
  connection->SetLabels("<&\"label", "second");
  connection->SetTarget("<&\"host", 2525, nullptr);
  connection->SetState(testing::kLineTalk);
  connection->startTime = 999'990;
  connection->sendWindowStart = 999'997;
  connection->sendWindowBytes = 3001;  // 1,000 bytes a second over three seconds
  connection->receiveWindowStart = 999'998;
  connection->receiveWindowBytes = 500;
  // Larger than a 32-bit integer can hold, so a narrowed counter would print another number.
  connection->bytesSent = 123456789012;
  CStrBuf xml;
  pool.WriteStatusXml(false, false, xml, true);
  std::string text = xml.c_str();
  EXPECT_EQ(text.rfind("<multiplexer type=\"client\"", 0), 0u) << text;
  // The count is 0 although one connection has a state, because PrepareSelect, which does the
  // counting, has not run.
  EXPECT_NE(text.find("sockets=\"2\" created=\"2\" active=\"0\">\r\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find("uid=\"" + std::string(connection->name.c_str()) + "\" port=\"2525\" protocol=\"LINE\""),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("recvkbps=\"" + std::to_string(connection->GetReceiveRate()) + "\""),
            std::string::npos);
  // Whole bytes a second are turned into bits: 3001 / 3 is 1000, times 8 is 8000 for sending, and
  // 500 / 2 is 250, times 8 is 2000 for receiving.
  EXPECT_NE(text.find("recvkbps=\"2000\" sendkbps=\"8000\""), std::string::npos) << text;
  EXPECT_NE(text.find("send=\"123456789012\" at=\"999990\" time=\"10\">"), std::string::npos) << text;
  // The second connection was never activated, so it is left out of the list.
  EXPECT_EQ(text.find("uid=\"" + std::string(pool.ConnectionAt(1)->name.c_str()) + "\""), std::string::npos);
  // The two closing tags of 14 characters, each with its line end, make up the 32.
  EXPECT_EQ(text.substr(text.size() - 32), "</connections>\r\n</multiplexer>\r\n");

  testing::TempDir dir;
  testing::WriteText(dir / "status.xml", text);
  pid_t lint =
      platform::SpawnProcess("/usr/bin/xmllint", {"xmllint", "--noout", dir / "status.xml"}, nullptr);
  EXPECT_EQ(platform::WaitProcess(lint), 0) << text;
}

TEST(Multiplexer, ALimitedTransferKeepsToItsRateAndItsStateDoesNotTimeOut) {
  testing::TempDir dir;
  const std::string portFile = dir / "port";
  const std::string outFile = dir / "received";
  testing::PythonPeer sink({std::string(VIRELOFT_FIXTURES) + "/net/tcp_peer.py", portFile, "sink", outFile});
  int port = testing::WaitForPortFile(portFile, 20);
  ASSERT_GT(port, 0);

  const int64_t start = 1'000'000;
  FakeClock clock(start);
  testing::CLineMultiplexer pool(1);
  // The limit counts units of 1,024 bits: 64 * 1024 / 8 is 8,192 bytes.
  pool.SetBandwidth(102400, 64);  // 8,192 bytes a second for the one connection
  testing::LineJob job;
  job.host = "127.0.0.1";
  job.port = port;
  // 524,288 bytes at 8,192 a second take about 64 seconds, just over the 60-second state time-out,
  // so the transfer would fail if moving bytes did not keep the state alive.
  const std::string bulk = std::string(512 * 1024 - 2, 'b') + "\r\n";
  job.commands = {bulk};
  pool.queue.push_back(&job);
  testing::ConnectionPump pump({&pool}, 0, 0);
  CConnection* connection = nullptr;
  for (int64_t second = 0; second < 200; ++second) {
    // The clock stands still during these passes, so however often the pool runs it may not send
    // more than the current second allows.
    for (int pass = 0; pass < 300; ++pass) pump.Pass();
    connection = pool.ConnectionAt(0);
    ASSERT_NE(connection, nullptr);
    // The 16,384 extra bytes leave room for a burst. Seconds 0 and 1 both allow 24,576 bytes, and
    // second 10 allows 98,304.
    int64_t allowed = 8192 * std::max<int64_t>(second, 1) + 16384;
    ASSERT_LE(connection->GetBytesSent(), allowed) << "second " << second;
    if (connection->GetBytesSent() == int64_t(bulk.size())) break;
    clock.Advance(1);
  }
  EXPECT_EQ(connection->GetBytesSent(), int64_t(bulk.size()));
  EXPECT_GT(clock.Now() - start, 60);  // longer than the state time-out
  EXPECT_EQ(job.errors, 0) << job.errorText;
  // The sink sends no reply, so the connection still waits in the talk state after the last byte.
  EXPECT_EQ(connection->IsActive(), 1);
  EXPECT_EQ(connection->GetState(), testing::kLineTalk);
  // Closing ends the stream for the sink; its exit is awaited before the file is read, so the data
  // is complete by then.
  connection->Close();
  EXPECT_EQ(sink.Wait(), 0);
  EXPECT_EQ(testing::ReadText(outFile), bulk);
}

}  // namespace
}  // namespace vireloft
