#pragma once

#include <cstdint>
#include <memory>

#include "shared/base/containers/ptr_array.h"
#include "shared/net/connection/state_record.h"

namespace vireloft {

// Results of CheckTimeout.
inline constexpr int kStateTimedOut = 1;
inline constexpr int kStateWithinTimeout = 2;
// Seconds a state may last without traffic unless the multiplexer says
// otherwise.
inline constexpr int kDefaultStateTimeout = 60;

// The table-driven machine of one protocol connection: records indexed by
// state id (gaps are empty slots), the current state, its entry time and
// time-out, and a cheap clock that reads the wall clock once per 101 calls.
// Owned by its connection. Main-loop thread only, no locks.
class CStateMachine {
 public:
  CStateMachine();
  virtual ~CStateMachine();
  CStateMachine(const CStateMachine&) = delete;
  CStateMachine& operator=(const CStateMachine&) = delete;

  virtual int IsActive() { return active; }
  // Runs the state's work; the next state id (the same id stays).
  virtual int Step(CStateRecord* record) = 0;
  virtual int OnTimeout() = 0;

  // Stores the record at the index of its id (replacing one there) and takes
  // it: 0, or -3 when the table cannot grow (the caller keeps the record).
  int AddRecord(std::unique_ptr<CStateRecord>& record);
  // Enters the state: active, not waiting, entry time and clock now. 0.
  int SetState(int id);
  // now of -1 means the cached clock. 2 while within the time-out, else 1
  // after OnTimeout and the move to the failure state.
  int CheckTimeout(int64_t now);
  int GetRecordCount() const { return records.count; }
  // The record of the id; null for an id outside the table or an empty slot.
  CStateRecord* GetRecord(int id) const;
  // The cached clock, read again on every 101st call.
  int64_t GetTime();

  int clockCounter = 0;
  int64_t cachedClock;
  int stateTimeout = kDefaultStateTimeout;
  int active = 0;
  int64_t entryTime = 0;
  int currentState = -1;
  CPtrArray<CStateRecord> records;  // owned
  int waitingForReply = 0;
};

}  // namespace vireloft
