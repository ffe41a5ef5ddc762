/*
 * Drives an accepted connection from buffered bytes to the next state id. Each machine step lands
 * in ProcessInput, which hands every state but the command state to HandleInput. In the command
 * state it waits for a delimiter, cleans the text in place and looks it up in the command table; a
 * match goes to ExecuteCommand, anything else to lastLine and the record's failure state. The
 * table holds raw pointers to records the machine owns, so the machine is set before commands are
 * added.
 */
#include "shared/net/server/server_connection.h"

#include <cstring>

#include "shared/net/server/server_multiplexer.h"

namespace vireloft {

int CServerStateMachine::Step(CStateRecord* record) {
  auto* connection = static_cast<CServerConnection*>(owner);
  return connection != nullptr ? connection->ProcessInput(record) : currentState;
}

int CServerStateMachine::OnTimeout() { return owner != nullptr ? owner->OnTimeout() : 0; }

CServerConnection::CServerConnection(int commandState, const char* delimiter)
    : commandStateId(commandState), lineDelimiter(delimiter != nullptr ? delimiter : "\r\n") {}

CServerConnection::~CServerConnection() = default;

void CServerConnection::SetStateMachine(std::unique_ptr<CServerStateMachine> machine) {
  if (machine != nullptr) machine->owner = this;
  stateMachine = std::move(machine);
}

int CServerConnection::AddCommand(std::unique_ptr<CCommandStateRecord>& record) {
  if (record == nullptr || stateMachine == nullptr) return -3;
  CCommandStateRecord* raw = record.get();
  std::unique_ptr<CStateRecord> base(record.release());
  const int rc = stateMachine->AddRecord(base);
  if (rc != 0) {
    // AddRecord works on the base pointer, so on failure whatever it left there goes back to the
    // caller, who keeps ownership.
    record.reset(static_cast<CCommandStateRecord*>(base.release()));
    return rc;
  }
  commands.InsertAt(-1, raw);
  return rc;
}

CCommandStateRecord* CServerConnection::FindCommand(const char* line) {
  for (int i = 0; i < commands.count; ++i) {
    CCommandStateRecord* command = commands.GetAt(i);
    // Matching is by prefix and case-sensitive, and the first hit in table order wins: with "LIST"
    // ahead of "LISTALL", the longer one is never reached. An empty command is skipped because
    // comparing zero bytes would match every line.
    if (command->command.length > 0 &&
        std::strncmp(line, command->command.c_str(), command->command.length) == 0)
      return command;
  }
  return nullptr;
}

bool CServerConnection::FindCommandOut(const char* line, CCommandStateRecord** out) {
  CCommandStateRecord* found = FindCommand(line);
  if (out != nullptr) *out = found;
  return found != nullptr;
}

int CServerConnection::ProcessInput(CStateRecord* record) {
  if (record == nullptr) {
    auto* machine = static_cast<CConnectionStateMachine*>(stateMachine.get());
    return machine != nullptr ? machine->finishedState : 0;
  }
  if (record->id != commandStateId) return HandleInput(record);
  int maxSize = kDefaultMaxRequestSize;
  if (auto* server = dynamic_cast<CServerMultiplexer*>(owner)) maxSize = server->maxRequestSize;
  // Tested before the delimiter search, so a buffer at the limit is dropped even if it holds a
  // whole line.
  if (receiveBuffer->length >= maxSize) {
    receiveBuffer->Empty();
    SetReceiving(0);
    SetSending(0);
    return record->id;
  }
  const char* scan = GetScanPosition();
  if (scan == nullptr) return record->id;
  // The last delimiter in the new data.
  const char* found = nullptr;
  const char* end = receiveBuffer->data + receiveBuffer->length;
  const int delimiterLength = lineDelimiter.length;
  for (const char* p = scan; delimiterLength > 0 && p + delimiterLength <= end; ++p)
    if (std::memcmp(p, lineDelimiter.data, delimiterLength) == 0) found = p;
  if (found == nullptr) {
    SetReceiving(1);
    SetSending(0);
    return record->id;
  }
  // With "\r\n" and "A\r\nB\r\n" the last delimiter starts at 4, so lineEnd is 6 and the text
  // becomes "A\r\nB".
  lineEnd = int(found - receiveBuffer->data) + delimiterLength;
  receiveBuffer->data[found - receiveBuffer->data] = '\0';
  // Backspaces remove themselves and the byte before them.
  char* text = receiveBuffer->data;
  int write = 0;
  // "ab\bc" becomes "ac". The write index never passes the read index, so one buffer is enough;
  // lineEnd still counts the raw bytes.
  for (int read = 0; text[read] != '\0'; ++read) {
    if (text[read] == '\b') {
      if (write > 0) --write;
    } else {
      text[write++] = text[read];
    }
  }
  text[write] = '\0';
  CCommandStateRecord* command = FindCommand(text);
  if (command != nullptr) return ExecuteCommand(command);
  lastLine.Set(text);
  SetReceiving(0);
  return record->failureState;
}

}  // namespace vireloft
