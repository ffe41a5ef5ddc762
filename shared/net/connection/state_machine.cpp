/*
 * Runs the table side of a connection's state machine: storing records, entering states and timing
 * them out. SetState stamps the entry time, CheckTimeout measures from it and moves to the
 * record's failure state, and all time-keeping shares cachedClock, so a time-out check can work
 * without reading the wall clock.
 */
#include "shared/net/connection/state_machine.h"

#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// GetTime reads the wall clock when its counter passes this value.
constexpr int kClockReadEvery = 100;

}  // namespace

CStateMachine::CStateMachine() : cachedClock(platform::WallClockNow()) {}

CStateMachine::~CStateMachine() { records.DeleteAll(); }

int CStateMachine::AddRecord(std::unique_ptr<CStateRecord>& record) {
  if (record == nullptr || record->id < 0) return -3;
  int id = record->id;
  if (id < records.count) {
    delete records.GetAt(id);
    records.items[id] = record.release();
  } else if (records.InsertAt(id, record.get()) < 0) {
    return -3;
  } else {
    record.release();
  }
  if (records.count == 1) currentState = 0;
  return 0;
}

int CStateMachine::SetState(int id) {
  currentState = id;
  active = 1;
  waitingForReply = 0;
  entryTime = cachedClock = platform::WallClockNow();
  return 0;
}

int CStateMachine::CheckTimeout(int64_t now) {
  if (now == -1) now = cachedClock;
  cachedClock = now;
  // The limit itself still counts as within: with a time-out of 60, 60 seconds pass and 61 do not.
  if (now - entryTime <= stateTimeout) return kStateWithinTimeout;
  OnTimeout();
  CStateRecord* record = GetRecord(currentState);
  // Without a record the state becomes records.count, an id for which GetRecord returns null.
  currentState = record != nullptr ? record->failureState : records.count;
  entryTime = now;
  return kStateTimedOut;
}

CStateRecord* CStateMachine::GetRecord(int id) const {
  if (id < 0 || id >= records.count) return nullptr;
  return records.GetAt(id);
}

int64_t CStateMachine::GetTime() {
  if (++clockCounter > kClockReadEvery) {
    clockCounter = 0;
    cachedClock = platform::WallClockNow();
  }
  return cachedClock;
}

}  // namespace vireloft
