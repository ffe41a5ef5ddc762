#pragma once

#include <memory>

#include "shared/base/containers/ptr_array.h"
#include "shared/base/text/str_buf.h"
#include "shared/net/connection/command_state_record.h"
#include "shared/net/connection/connection.h"
#include "shared/net/connection/connection_state_machine.h"

namespace vireloft {

class CServerConnection;

// The machine of a server connection: every step goes to the owner's input
// handler; a time-out runs the owner's OnTimeout. Main-loop thread only.
class CServerStateMachine : public CConnectionStateMachine {
 public:
  CServerStateMachine() = default;
  ~CServerStateMachine() override = default;

  int Step(CStateRecord* record) override;
  int OnTimeout() override;
};

// An accepted connection of a server: a line reader that matches input
// lines of the command state against a table of text commands, and hands
// the input of every other state to the protocol. Owned by its server
// multiplexer. Main-loop thread only, no locks.
class CServerConnection : public CConnection {
 public:
  CServerConnection(int commandState, const char* delimiter);
  ~CServerConnection() override;

  // The next state id for the record's input.
  virtual int ProcessInput(CStateRecord* record);
  virtual int ExecuteCommand(CCommandStateRecord* command) = 0;
  virtual int HandleInput(CStateRecord* record) = 0;
  virtual int UnusedHook() { return -1; }
  virtual bool FindCommandOut(const char* line, CCommandStateRecord** out);
  virtual CCommandStateRecord* FindCommand(const char* line);

  // Becomes the machine's owner and takes it.
  void SetStateMachine(std::unique_ptr<CServerStateMachine> machine);
  // Adds the record to the machine and the command table; the caller's
  // pointer is cleared on success.
  int AddCommand(std::unique_ptr<CCommandStateRecord>& record);

  int commandStateId;
  CStrBuf lineDelimiter;
  int lineEnd = -1;  // offset just after the last delimiter found
  CStrBuf lastLine;
  CPtrArray<CCommandStateRecord> commands;  // not owned: the machine owns them
};

}  // namespace vireloft
