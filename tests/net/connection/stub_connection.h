#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shared/net/connection/connection.h"
#include "shared/net/connection/connection_state_machine.h"
#include "shared/net/connection/multiplexer.h"

namespace vireloft::testing {

// A machine whose steps answer what the test says and whose time-outs
// reach the owner connection, counted.
class ScriptedMachine : public CConnectionStateMachine {
 public:
  int Step(CStateRecord* record) override {
    ++steps;
    return step ? step(record) : record->id;
  }
  int OnTimeout() override {
    ++timeouts;
    return owner != nullptr ? owner->OnTimeout() : 0;
  }

  std::function<int(CStateRecord*)> step;
  int steps = 0;
  int timeouts = 0;
};

// A connection with a scripted machine and the records the test adds.
class StubConnection : public CConnection {
 public:
  int BuildStates() override {
    auto made = std::make_unique<ScriptedMachine>();
    made->owner = this;
    machine = made.get();
    stateMachine = std::move(made);
    return 0;
  }
  int GetProtocolId() override { return 0; }
  void Add(int id, int next, int failure, const char* stateName = nullptr) {
    std::unique_ptr<CStateRecord> record = std::make_unique<CStateRecord>(id, next, failure, stateName);
    AddStateRecord(record);
  }

  ScriptedMachine* machine = nullptr;
};

// A pool of stub connections; errors are recorded, nothing is activated.
class StubMultiplexer : public CMultiplexer {
 public:
  explicit StubMultiplexer(int count) : CMultiplexer("Stub", count) {}
  bool OnConnectionError(CConnection*, int code, const char* text) override {
    lastCode = code;
    lastText = text;
    ++errors;
    return true;
  }
  int StopConnections(const CStringList&) override { return 0; }
  CConnection* CreateConnection() override {
    auto* connection = new StubConnection();
    return connection;
  }
  bool ActivateConnection(CConnection*, CSelectSet*) override { return false; }
  StubConnection* At(int i) { return static_cast<StubConnection*>(ConnectionAt(i)); }

  int lastCode = 0;
  std::string lastText;
  int errors = 0;
};

}  // namespace vireloft::testing
