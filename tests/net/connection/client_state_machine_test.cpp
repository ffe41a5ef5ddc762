/*
 * Runs the client state machine one Step at a time and compares the exact calls it makes on its
 * connection. RecordingClient notes each driver call, and its fields connectCode and replyReady
 * decide the answers; RecordingPool collects the errors reported to the owner. Driven joins the
 * two and returns the calls of a single step, so a test reads as a sequence of steps. The order of
 * calls is part of what is checked, not just the resulting state.
 */
#include "shared/net/connection/client_state_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/net/connection/client_connection.h"
#include "shared/net/connection/client_multiplexer.h"
#include "shared/net/socket/socket_errors.h"

namespace vireloft {
namespace {

enum { kStart = 0, kCommand = 1, kFinished = 2, kError = 3 };

// A client connection that records the driver's calls and answers as told.
class RecordingClient : public CClientConnection {
 public:
  // Three records form the chain kStart, kCommand, kFinished; kFinished leads back to itself, so
  // the machine can rest there. kError is named as the failure state but has no record of its own.
  int BuildStates() override {
    auto machine = std::make_unique<CClientStateMachine>();
    machine->initialState = kStart;
    machine->finishedState = kFinished;
    machine->errorState = kError;
    SetStateMachine(std::move(machine));
    for (auto [id, next, failure] :
         {std::tuple{kStart, kCommand, kError}, std::tuple{kCommand, kFinished, kError},
          std::tuple{kFinished, kFinished, kFinished}}) {
      std::unique_ptr<CStateRecord> record = std::make_unique<CStateRecord>(id, next, failure, nullptr);
      AddStateRecord(record);
    }
    return 0;
  }
  int GetProtocolId() override { return 0; }
  const char* GetProtocolName() override { return "TEST"; }
  int RunState() override { return 0; }
  int Connect(char** errorText) override {
    calls.push_back("Connect");
    // The text is a strdup copy, so whoever receives it must release it with free. It is set for
    // any non-zero code, kSocketPending included.
    if (connectCode != 0 && errorText != nullptr) *errorText = strdup("Couldn't connect socket");
    return connectCode;
  }
  int SendCommand(CStateRecord* record) override {
    calls.push_back("SendCommand");
    // Marks that a reply is due, so the next step reads instead of sending again. Returning the
    // record's own id keeps the machine in kCommand meanwhile.
    GetStateMachine()->waitingForReply = 1;
    return record->id;
  }
  bool ReadResponse(CStateRecord*, int* number, CStrBuf& text) override {
    calls.push_back("ReadResponse");
    // Without a reply, number and text stay untouched; the driver must not use them after false.
    if (!replyReady) return false;
    *number = 250;
    text.Set("250 ok");
    return true;
  }
  int HandleResponse(CStateRecord* record, int number, const CStrBuf& text) override {
    // The number and the text are both noted, which is why the expected entry reads
    // "HandleResponse 250 250 ok".
    calls.push_back("HandleResponse " + std::to_string(number) + " " + text.c_str());
    return record->nextState;
  }
  int Disconnect(int flag) override {
    calls.push_back("Disconnect");
    // The base method still runs after the call is noted, so the tests see real changes of state
    // as well as the call list. Close, SetSending and SetReceiving do the same.
    return CClientConnection::Disconnect(flag);
  }
  int Close() override {
    calls.push_back("Close");
    return CClientConnection::Close();
  }
  void SetSending(int on) override {
    calls.push_back("SetSending " + std::to_string(on));
    CClientConnection::SetSending(on);
  }
  void SetReceiving(int on) override {
    calls.push_back("SetReceiving " + std::to_string(on));
    CClientConnection::SetReceiving(on);
  }

  std::vector<std::string> calls;
  int connectCode = 0;
  bool replyReady = false;
};

class RecordingPool : public CClientMultiplexer {
 public:
  RecordingPool() : CClientMultiplexer("Recording", 1) {}
  bool OnConnectionError(CConnection*, int code, const char* text) override {
    // The text is joined to a std::string, so the driver has to pass a non-null one.
    errors.push_back(std::to_string(code) + " " + text);
    return false;
  }
  bool ActivateConnection(CConnection*, CSelectSet*) override { return false; }
  std::vector<std::string> errors;
};

// The pool is declared before the client, so it is destroyed after it and the client's owner
// pointer stays valid throughout the client's life.
struct Driven {
  RecordingPool pool;
  RecordingClient client;
  Driven() {
    client.Initialise();
    client.owner = &pool;
    client.SetState(kStart);
  }
  std::vector<std::string> Step() {
    client.calls.clear();
    client.Step();
    return client.calls;
  }
};

using Calls = std::vector<std::string>;

TEST(ClientStateMachine, DrivesConnectCommandReplyAndDisconnectInOrder) {
  Driven d;
  EXPECT_EQ(d.Step(), (Calls{"Connect", "SetSending 1", "SetReceiving 0"}));
  EXPECT_EQ(d.client.GetState(), kCommand);
  EXPECT_EQ(d.Step(), (Calls{"SendCommand"}));
  EXPECT_EQ(d.client.GetState(), kCommand);
  // No complete reply yet: receiving goes on, the state stays.
  EXPECT_EQ(d.Step(), (Calls{"ReadResponse", "SetReceiving 1"}));
  EXPECT_EQ(d.client.receiving, 1);
  // Receiving is already on after the previous step, so it is not switched on a second time.
  EXPECT_EQ(d.Step(), (Calls{"ReadResponse"}));
  d.client.replyReady = true;
  EXPECT_EQ(d.Step(), (Calls{"ReadResponse", "HandleResponse 250 250 ok", "SetReceiving 0"}));
  EXPECT_EQ(d.client.GetStateMachine()->waitingForReply, 0);
  EXPECT_EQ(d.client.GetState(), kFinished);
  EXPECT_TRUE(d.client.IsFinished());
  // Disconnect answers the finished state: the machine stays there, idle.
  Calls last = d.Step();
  ASSERT_FALSE(last.empty());
  // Only the first call is fixed; what the base Disconnect triggers after it is left open.
  EXPECT_EQ(last.front(), "Disconnect");
  EXPECT_EQ(d.client.GetState(), kFinished);
  EXPECT_EQ(d.client.IsActive(), 0);
  EXPECT_TRUE(d.pool.errors.empty());
}

TEST(ClientStateMachine, ConnectResultsDecideBetweenRepeatAndReport) {
  struct Case {
    int code;
    Calls calls;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {kSocketPending, {"Connect", "SetSending 0"}, {}},
      {kSocketRefused, {"Connect", "Close"}, {"-3 Couldn't connect socket"}},
      {kSocketBadHost, {"Connect", "Close"}, {"-10001 Couldn't connect socket"}},
  };
  for (const Case& c : cases) {
    Driven d;
    d.client.connectCode = c.code;
    Calls calls = d.Step();
    // Cuts the recorded calls to the expected length, so only the leading ones are compared. The
    // min keeps a shorter list from being padded with empty strings.
    calls.resize(std::min(calls.size(), c.calls.size()));
    EXPECT_EQ(calls, c.calls) << c.code;
    EXPECT_EQ(d.pool.errors, c.errors) << c.code;
    EXPECT_EQ(d.client.GetState(), kStart) << c.code;  // the step is repeated on a later pass
  }
}

}  // namespace
}  // namespace vireloft
