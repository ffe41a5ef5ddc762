#pragma once

#include <memory>

#include "shared/base/text/str_buf.h"
#include "shared/net/connection/client_state_machine.h"
#include "shared/net/connection/connection.h"

namespace vireloft {

class CLogTarget;

// The base of every outgoing protocol connection: a target host and port,
// an optional TLS selector, labels for status, and the hooks the client
// state machine calls (connect, send a command, read and handle its reply,
// disconnect). Owned by its client multiplexer and reused from job to job.
// Main-loop thread only, no locks.
class CClientConnection : public CConnection {
 public:
  CClientConnection();
  ~CClientConnection() override;

  int BuildStates() override { return 0; }
  // OnTick, idle, Close, both directions off; the finished state id.
  virtual int Disconnect(int flag);
  // CloseHook, then the socket's close; no protocol log, not idle.
  int Close() override;
  // The owner multiplexer's OnJobAssigned.
  virtual int OnTick(int flag);
  virtual const char* GetProtocolName() = 0;
  // Creates the socket and starts a non-blocking connect: 0, -2 while the
  // host is being resolved, or a failure code with *errorText (malloc'ed,
  // when asked for) saying what failed.
  virtual int Connect(char** errorText);
  // The protocol's own state handler; the framework never calls it.
  virtual int RunState() = 0;
  // True once a complete reply was read; its number and text.
  virtual bool ReadResponse(CStateRecord* record, int* number, CStrBuf& text) = 0;
  virtual int HandleResponse(CStateRecord* record, int number, const CStrBuf& text) = 0;
  virtual int SendCommand(CStateRecord* record) = 0;
  virtual void CloseHook() {}
  // Where the TLS session's warnings go (a certificate accepted unverified).
  virtual CLogTarget* TlsLog() { return nullptr; }
  virtual void SetLabels(const char* first, const char* second);
  // Appends the protocol name, the host, "_", the port and ".log".
  virtual void GetLogFileName(CStrBuf& path);

  // A null host empties the host and changes nothing else; a change of
  // host (ignoring case), port or selector marks the target changed.
  void SetTarget(const char* host, int port, void* tls);
  // Takes the machine (deleting the previous one) and becomes its owner.
  void SetStateMachine(std::unique_ptr<CConnectionStateMachine> machine);
  bool IsFinished() const;
  bool IsAtStart() const;
  CConnectionStateMachine* GetConnectionMachine() const;

  CStrBuf targetHost;
  int targetPort = -1;
  void* tlsSelector = nullptr;  // not null: TLS on the next connect
  CStrBuf firstLabel;
  CStrBuf secondLabel;
  int connected = 0;
  int targetChanged = 0;
  // The target was named by a remote document or peer: the connect refuses
  // this machine's own addresses (CSocket::Connect, kSocketOwnAddress).
  bool refuseOwnHost = false;
};

}  // namespace vireloft
