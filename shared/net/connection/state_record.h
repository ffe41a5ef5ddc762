#pragma once

namespace vireloft {

// One state of a protocol's table: where it goes after success and after a
// failure or time-out, and its name for logs and status. The table of a
// state machine owns its records. Main-loop thread only, no locks.
class CStateRecord {
 public:
  CStateRecord(int stateId, int nextStateId, int failureStateId, const char* stateName);
  virtual ~CStateRecord();
  CStateRecord(const CStateRecord&) = delete;
  CStateRecord& operator=(const CStateRecord&) = delete;

  int commandCode = 0;  // 0 for a plain state
  int id;
  int nextState;
  int failureState;
  char* name = nullptr;  // malloc'ed, may be null
};

}  // namespace vireloft
