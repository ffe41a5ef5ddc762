#pragma once

#include "shared/net/connection/state_machine.h"

namespace vireloft {

class CConnection;

// A state machine that belongs to a connection: the protocol's initial,
// finished and error states, and the owner the steps call back into (set by
// the connection that takes the machine; not owned). Main-loop thread only,
// no locks.
class CConnectionStateMachine : public CStateMachine {
 public:
  CConnectionStateMachine() = default;
  ~CConnectionStateMachine() override = default;

  int initialState = 0;
  int finishedState = 0;
  int errorState = 0;
  CConnection* owner = nullptr;
};

}  // namespace vireloft
