/*
 * Turns one state record into one action on the owner connection and returns the id of the state
 * to be in next. CConnection::Step reads the record's own id as "stay" and a negative one as
 * failure.
 */
#include "shared/net/connection/client_state_machine.h"

#include <cstdlib>

#include "shared/net/connection/client_connection.h"
#include "shared/net/socket/socket_errors.h"

namespace vireloft {

CClientConnection* CClientStateMachine::Client() const { return static_cast<CClientConnection*>(owner); }

int CClientStateMachine::Step(CStateRecord* record) {
  CClientConnection* client = Client();
  if (client == nullptr || record == nullptr) return record != nullptr ? record->id : -1;
  const int id = record->id;
  int result = id;
  // The initial and finished states are tested before waitingForReply, so a reply still awaited
  // cannot hold up a disconnect.
  if (id == initialState) {
    char* errorText = nullptr;
    int code = client->Connect(&errorText);
    if (code == kSocketOk) {
      client->SetSending(1);
      result = record->nextState;
    } else if (code == kSocketPending) {
      client->SetSending(0);
    } else {
      client->Close();
      client->ReportError("Connect", code, errorText != nullptr ? errorText : "");
    }
    std::free(errorText);
  } else if (id == finishedState) {
    result = client->Disconnect(0);
  } else if (waitingForReply != 0) {
    int number = 0;
    CStrBuf text;
    if (client->ReadResponse(record, &number, text)) {
      // Cleared before the handler runs, so the handler can set it again to wait for a further
      // reply.
      waitingForReply = 0;
      result = client->HandleResponse(record, number, text);
    } else {
      if (client->receiving == 0) client->SetReceiving(1);
    }
  } else {
    result = client->SendCommand(record);
  }
  // Switching off here makes the next SetReceiving(1) a real change, which empties the buffer of
  // the old state's reply.
  if (result != id) client->SetReceiving(0);
  return result;
}

int CClientStateMachine::OnTimeout() { return owner != nullptr ? Client()->OnTimeout() : 0; }

}  // namespace vireloft
