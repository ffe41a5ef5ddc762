/*
 * Plays scripted text dialogues through the connection framework so that tests can compare what
 * came back. A test owns its jobs and queues raw pointers to them, so a job must outlive its
 * dialogue. An idle connection takes the front job, connects, then sends one command at a time and
 * stores each reply before the next. The job ends either as finished or with an error recorded in
 * it, and the connection object stays in the pool for another job.
 */
#pragma once

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "shared/net/connection/client_connection.h"
#include "shared/net/connection/client_multiplexer.h"
#include "shared/net/connection/client_state_machine.h"

namespace vireloft::testing {

// A toy line protocol over the connection framework: a job is a list of
// commands, each answered by one reply (one line, or an SMTP reply of
// "ddd-" lines ending in a "ddd " line). An empty command only waits.
struct LineJob {
  enum class Replies { kLine, kSmtp };

  std::string host;
  int port = 0;
  void* tls = nullptr;  // the connection's TLS selector
  std::vector<std::string> commands;
  Replies form = Replies::kLine;

  std::vector<std::string> replies;
  std::vector<int> numbers;
  bool finished = false;
  int errors = 0;
  int errorCode = 0;
  std::string errorText;

  // An error ends a job too, so a waiting test stops at once instead of running into its own time
  // limit.
  bool Done() const { return finished || errors > 0; }
};

enum LineState { kLineConnect = 0, kLineTalk = 1, kLineFinished = 2, kLineError = 3 };

class CLineConnection : public CClientConnection {
 public:
  int BuildStates() override {
    auto machine = std::make_unique<CClientStateMachine>();
    machine->initialState = kLineConnect;
    machine->finishedState = kLineFinished;
    machine->errorState = kLineError;
    machine->stateTimeout = 60;
    SetStateMachine(std::move(machine));
    struct Row {
      int id, next, failure;
      const char* name;
    };
    for (const Row& row : {Row{kLineConnect, kLineTalk, kLineError, "LINE_CONNECT"},
                           Row{kLineTalk, kLineFinished, kLineError, "LINE_TALK"},
                           Row{kLineFinished, kLineFinished, kLineFinished, "LINE_FINISHED"},
                           Row{kLineError, kLineFinished, kLineFinished, "LINE_ERROR"}}) {
      // The variable has the base pointer type because AddStateRecord takes it by reference and
      // moves the record out of it.
      std::unique_ptr<CStateRecord> record =
          std::make_unique<CStateRecord>(row.id, row.next, row.failure, row.name);
      AddStateRecord(record);
    }
    return 0;
  }
  int GetProtocolId() override { return 9; }
  const char* GetProtocolName() override { return "LINE"; }
  int RunState() override { return 0; }

  int SendCommand(CStateRecord* record) override {
    // Failing here when no job or command is left keeps the index below from running past the
    // list.
    if (record->id != kLineTalk || job == nullptr || next >= job->commands.size())
      return record->failureState;
    const std::string& command = job->commands[next];
    if (!command.empty()) {
      sendBuffer->Assign(int(command.size()), command.data());
      SetSending(1);
    }
    // The state stays the same while the reply is awaited; HandleResponse decides when to leave
    // it.
    GetStateMachine()->waitingForReply = 1;
    return record->id;
  }

  // Scans the buffer line by line and takes bytes out only once a whole reply is there. After a
  // false return the buffer is unchanged, so the next call scans again from its start with more
  // data.
  bool ReadResponse(CStateRecord*, int* number, CStrBuf& text) override {
    const char* data = receiveBuffer->c_str();
    int length = receiveBuffer->length;
    int start = 0;
    while (start < length) {
      const auto* lf = static_cast<const char*>(std::memchr(data + start, '\n', size_t(length - start)));
      if (lf == nullptr) return false;
      int end = int(lf - data) + 1;
      // In SMTP form "250-SIZE" has a dash at index 3, so the scan goes on, while "250 HELP" has a
      // blank there and ends the reply. A line under four bytes, its line feed included, also ends
      // it, which keeps the index inside the line.
      bool last = job->form == LineJob::Replies::kLine || end - start < 4 || data[start + 3] == ' ';
      if (last) {
        text.Assign(end, data);
        *number = std::atoi(data);
        // Bytes after this reply stay buffered, as they may begin the next one.
        receiveBuffer->KeepMid(end, length - end);
        return true;
      }
      start = end;
    }
    return false;
  }

  int HandleResponse(CStateRecord* record, int number, const CStrBuf& text) override {
    job->replies.emplace_back(text.c_str(), size_t(text.length));
    job->numbers.push_back(number);
    // With three commands the first two replies keep the talk state, and the third makes next
    // equal 3 and moves on to the finished state.
    if (++next < job->commands.size()) return record->id;
    job->finished = true;
    return record->nextState;
  }

  LineJob* job = nullptr;
  size_t next = 0;
};

class CLineMultiplexer : public CClientMultiplexer {
 public:
  explicit CLineMultiplexer(int count) : CClientMultiplexer("LineClient", count) {}

  CConnection* CreateConnection() override {
    ++created;
    return new CLineConnection();
  }
  // Resets the command index because the connection may have served an earlier job, and sets the
  // target before the state that makes it active.
  bool ActivateConnection(CConnection* connection, CSelectSet*) override {
    if (queue.empty()) return false;
    auto* line = static_cast<CLineConnection*>(connection);
    line->job = queue.front();
    queue.pop_front();
    line->next = 0;
    line->SetTarget(line->job->host.c_str(), line->job->port, line->job->tls);
    line->SetState(kLineConnect);
    return true;
  }
  bool OnConnectionError(CConnection* connection, int code, const char* text) override {
    auto* line = static_cast<CLineConnection*>(connection);
    if (line->job != nullptr) {
      ++line->job->errors;
      line->job->errorCode = code;
      line->job->errorText = text;
    }
    line->Disconnect(0);
    return false;
  }

  // The queue must be empty as well: before the first pass no connection is active although jobs
  // are waiting.
  bool AllIdle() const {
    for (int i = 0; i < ConnectionCount(); ++i)
      if (ConnectionAt(i)->IsActive() != 0) return false;
    return queue.empty();
  }

  std::deque<LineJob*> queue;
  int created = 0;
};

}  // namespace vireloft::testing
