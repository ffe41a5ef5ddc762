#pragma once

#include "shared/net/connection/connection_state_machine.h"

namespace vireloft {

class CClientConnection;

// The driver of outgoing protocols: connect in the initial state, then send
// a command, read and handle its reply, and disconnect in the finished
// state, through the owner client connection's hooks. Main-loop thread only,
// no locks.
class CClientStateMachine : public CConnectionStateMachine {
 public:
  CClientStateMachine() = default;
  ~CClientStateMachine() override = default;

  int Step(CStateRecord* record) override;
  // The owner's OnTimeout.
  int OnTimeout() override;

 private:
  CClientConnection* Client() const;
};

}  // namespace vireloft
