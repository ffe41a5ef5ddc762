/*
 * Takes a client connection from a recorded target to an open socket and back. SetTarget notes
 * where to go, Connect builds a socket for it and passes it to AttachSocket, and Disconnect tells
 * the owner multiplexer, idles the state machine and closes. targetChanged stays set until a
 * connect succeeds. State queries need a machine given through SetStateMachine and answer false
 * without one.
 */
#include "shared/net/connection/client_connection.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "shared/net/connection/client_multiplexer.h"
#include "shared/net/socket/socket.h"
#include "shared/net/tls/tls_session.h"

namespace vireloft {

CClientConnection::CClientConnection() = default;

CClientConnection::~CClientConnection() = default;

int CClientConnection::OnTick(int flag) {
  auto* multiplexer = static_cast<CClientMultiplexer*>(owner);
  return multiplexer != nullptr ? multiplexer->OnJobAssigned(this, flag) : 0;
}

int CClientConnection::Connect(char** errorText) {
  if (errorText != nullptr) *errorText = nullptr;
  const bool tls = tlsSelector != nullptr;
  auto fail = [&](int code, const char* text) {
    if (errorText != nullptr) *errorText = strdup(text);
    return code;
  };
  auto newSocket = std::make_unique<CSocket>();
  if (newSocket->Create(kSocketAllOptions, kSocketStream) != 0)
    return fail(kSocketFailed,
                tls ? "Resource failure: Couldn't create SSL socket" : "Couldn't create socket");
  int rc = kSocketOk;
  // TLS is set up on the socket before it connects. The selector is compared as a number and not
  // dereferenced here; one reserved value means that an unverified certificate is accepted.
  if (tls) {
    const bool acceptUnverified = reinterpret_cast<uintptr_t>(tlsSelector) == kTlsSelectorUnverified;
    rc = newSocket->StartTls(nullptr, 1, targetHost.c_str(), acceptUnverified, targetPort);
    if (rc == kSocketOk && newSocket->GetTlsSession() != nullptr) newSocket->GetTlsSession()->log = TlsLog();
  }
  if (rc == kSocketOk)
    rc = targetHost.IsEmpty() ? kSocketBadHost
                              : newSocket->Connect(targetHost.c_str(), targetPort, 0, refuseOwnHost);
  if (rc == kSocketOwnAddress) return fail(rc, "Connection to an address of this machine refused");
  // A host still being resolved leaves here too: the new socket is deleted, the next call starts
  // with another one, and the caller has an error text to free even then.
  if (rc != kSocketOk) return fail(rc, tls ? "Couldn't connect SSL socket" : "Couldn't connect socket");
  // AttachSocket turns both directions off, so sending must be switched on after Connect returns.
  AttachSocket(newSocket.release());
  connected = 1;
  targetChanged = 0;
  return kSocketOk;
}

// Returning the finished state's own id keeps the machine in that state when Step calls this.
int CClientConnection::Disconnect(int flag) {
  OnTick(flag);
  SetIdle();
  Close();
  SetSending(0);
  SetReceiving(0);
  auto* machine = GetConnectionMachine();
  return machine != nullptr ? machine->finishedState : -1;
}

int CClientConnection::Close() {
  CloseHook();
  connected = 0;
  if (socket == nullptr) return kSocketFailed;
  int rc = socket->Close();
  // A failed or pending close returns before the directions are switched off, which is why
  // Disconnect switches them off itself.
  if (rc != 0) return rc;
  closePending = 0;
  SetReceiving(0);
  SetSending(0);
  return 0;
}

void CClientConnection::SetLabels(const char* first, const char* second) {
  firstLabel.Set(first != nullptr ? first : "");
  secondLabel.Set(second != nullptr ? second : "");
}

void CClientConnection::GetLogFileName(CStrBuf& path) {
  path.Append(GetProtocolName());
  // Nothing separates protocol and host: "smtp", "a.example" and 25 append "smtpa.example_25.log".
  path.Append(targetHost);
  path.AppendFormat("_%d.log", targetPort);
}

void CClientConnection::SetTarget(const char* host, int port, void* tls) {
  if (host == nullptr) {
    targetHost.Empty();
    return;
  }
  if (targetHost.IsEmpty() || strcasecmp(targetHost.c_str(), host) != 0) {
    targetHost.Set(host);
    targetChanged = 1;
  }
  if (port != targetPort) {
    targetPort = port;
    targetChanged = 1;
  }
  if (tls != tlsSelector) {
    tlsSelector = tls;
    targetChanged = 1;
  }
}

void CClientConnection::SetStateMachine(std::unique_ptr<CConnectionStateMachine> machine) {
  // The owner is set first because the move leaves the parameter null.
  if (machine != nullptr) machine->owner = this;
  stateMachine = std::move(machine);
}

CConnectionStateMachine* CClientConnection::GetConnectionMachine() const {
  return static_cast<CConnectionStateMachine*>(stateMachine.get());
}

bool CClientConnection::IsFinished() const {
  auto* machine = GetConnectionMachine();
  return machine != nullptr && machine->currentState == machine->finishedState;
}

bool CClientConnection::IsAtStart() const {
  auto* machine = GetConnectionMachine();
  return machine != nullptr && machine->currentState == machine->initialState;
}

}  // namespace vireloft
