/*
 * Checks how a connection's state table is filled, how a step moves through it and when a state
 * expires. Stub connections take a step function from the test and count steps and time-outs;
 * Initialise must come before records are added. Time comes from the fake clock, which has to
 * exist before a state is entered, because the entry time is the base for every time-out. The
 * cached clock read is tested as well, since it decides how soon an expiry is noticed.
 */
#include "shared/net/connection/state_machine.h"

#include <gtest/gtest.h>

#include "shared/net/connection/command_state_record.h"
#include "shared/net/socket/socket_errors.h"
#include "tests/net/connection/fake_clock.h"
#include "tests/net/connection/stub_connection.h"

namespace vireloft {
namespace {

using testing::FakeClock;
using testing::StubConnection;

// Records sit at the index of their id, so a first id of 5 makes six slots, 0 to 5, and leaves no
// current state. Being current is not being active: that takes SetState.
TEST(StateMachine, OnlyAFirstRecordWithIdZeroBecomesCurrent) {
  struct Case {
    int firstId;
    int current;
    int slots;
  };
  for (const Case& c : {Case{0, 0, 1}, Case{5, -1, 6}}) {
    StubConnection connection;
    connection.Initialise();
    connection.Add(c.firstId, c.firstId, c.firstId);
    EXPECT_EQ(connection.GetState(), c.current) << c.firstId;
    EXPECT_EQ(connection.GetStateMachine()->GetRecordCount(), c.slots);
    EXPECT_EQ(connection.IsActive(), 0);
    EXPECT_EQ(connection.SetState(c.firstId), 0);
    EXPECT_EQ(connection.GetState(), c.firstId);
    EXPECT_EQ(connection.IsActive(), 1);
  }
}

// The second record with id 2 takes the slot of the first, and the caller's pointer is emptied
// because the table now owns the record.
TEST(StateMachine, ARecordReplacesTheOneWithItsIdAndIsTakenFromTheCaller) {
  StubConnection connection;
  connection.Initialise();
  connection.Add(2, 0, 0, "OLD");
  std::unique_ptr<CStateRecord> record =
      std::make_unique<CCommandStateRecord>(2, 3, 4, "NOOP", "250", "noop");
  EXPECT_EQ(connection.AddStateRecord(record), 0);
  EXPECT_EQ(record, nullptr);
  CStateRecord* stored = connection.GetStateMachine()->GetRecord(2);
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored->name, "NOOP");
  EXPECT_EQ(stored->commandCode, 2);
  EXPECT_EQ(stored->nextState, 3);
  EXPECT_EQ(stored->failureState, 4);
  EXPECT_EQ(connection.GetStateMachine()->GetRecord(1), nullptr);  // the gap is empty
}

// Entered at 1000 with a 60-second limit, the state is still within it at 1060, as exactly 60
// seconds have passed. At 1061 it expires and moves to its failure state, 9.
TEST(StateMachine, AStateTimesOutOnlyWhenMoreSecondsThanItsTimeoutHavePassed) {
  struct Case {
    int64_t at;
    int result;
    int timeouts;
    int state;
  };
  for (const Case& c : {Case{1060, kStateWithinTimeout, 0, 1}, Case{1061, kStateTimedOut, 1, 9}}) {
    FakeClock clock(1000);
    StubConnection connection;
    connection.Initialise();
    connection.Add(1, 2, 9);
    connection.SetState(1);
    EXPECT_EQ(connection.CheckTimeout(c.at), c.result) << c.at;
    EXPECT_EQ(connection.machine->timeouts, c.timeouts);
    EXPECT_EQ(connection.GetState(), c.state);
  }
}

// With no current record there is no failure state to go to. The single record with id 3 makes
// four slots, so the state becomes 4, one past the last slot.
TEST(StateMachine, ATimeoutWithoutACurrentStateGoesToTheSlotCount) {
  FakeClock clock(1000);
  StubConnection connection;
  connection.Initialise();
  connection.Add(3, 3, 3);
  connection.SetState(-1);
  EXPECT_EQ(connection.CheckTimeout(2000), kStateTimedOut);
  EXPECT_EQ(connection.GetState(), 4);
}

TEST(StateMachine, AStepMovesByItsAnswer) {
  struct Case {
    const char* what;
    int answer;  // -100: the same id
    int64_t at;
    int result;
    int state;
    int timeouts;
  };
  const Case cases[] = {
      {"another state", 2, 1010, 0, 2, 0},
      {"a negative answer goes to the failure state", -1, 1010, 0, 9, 0},
      {"the same id checks the time-out, within", -100, 1060, kStateWithinTimeout, 1, 0},
      {"the same id checks the time-out, expired", -100, 1061, kStateTimedOut, 9, 1},
  };
  for (const Case& c : cases) {
    FakeClock clock(1000);
    StubConnection connection;
    connection.Initialise();
    connection.Add(1, 2, 9);
    connection.Add(2, 2, 9);
    connection.Add(9, 9, 9);
    connection.SetState(1);
    // The value -100 never reaches the machine; it is swapped for the current id, the answer that
    // means staying put.
    connection.machine->step = [&](CStateRecord* record) { return c.answer == -100 ? record->id : c.answer; };
    clock.Set(c.at);
    EXPECT_EQ(connection.Step(), c.result) << c.what;
    EXPECT_EQ(connection.GetState(), c.state) << c.what;
    EXPECT_EQ(connection.machine->timeouts, c.timeouts) << c.what;
    if (c.result == 0) {
      // A move stamps the entry time with the moment of the step, so the new state gets its full
      // time-out.
      EXPECT_EQ(connection.GetStateMachine()->entryTime, c.at) << c.what;
    }
  }
}

// The first connection is active but has no records, the second has a record but was never
// activated. Either lack is enough to keep the step function from running.
TEST(StateMachine, NothingStepsWithoutATableOrWhileInactive) {
  StubConnection empty;
  empty.Initialise();
  empty.SetState(0);
  EXPECT_EQ(empty.Step(), kSocketPending);

  StubConnection idle;
  idle.Initialise();
  idle.Add(0, 0, 0);
  EXPECT_EQ(idle.Step(), kSocketPending);
  EXPECT_EQ(idle.machine->steps, 0);
}

TEST(StateMachine, AStateWithoutARecordStillTimesOut) {
  FakeClock clock(1000);
  StubConnection connection;
  connection.Initialise();
  connection.Add(0, 0, 7);  // the failure state 7 has no record
  connection.SetState(0);
  connection.machine->step = [](CStateRecord*) { return -1; };
  EXPECT_EQ(connection.Step(), 0);
  EXPECT_EQ(connection.GetState(), 7);
  // Within the time-out nothing happens.
  clock.Set(1060);
  // 200 calls are more than the 101 reads that refresh the cached time, so 1060 is certainly seen
  // and still does not expire the state.
  for (int i = 0; i < 200; ++i) connection.Step();
  EXPECT_EQ(connection.machine->timeouts, 0);
  EXPECT_EQ(connection.IsActive(), 1);
  // Past it the connection's time-out closes it; the cheap clock sees the
  // new time within 101 reads.
  clock.Set(1061);
  for (int i = 0; i < 101 && connection.IsActive() != 0; ++i) connection.Step();
  EXPECT_EQ(connection.machine->timeouts, 1);
  EXPECT_EQ(connection.IsActive(), 0);
  // Once closed, the connection answers like any inactive one.
  EXPECT_EQ(connection.Step(), kSocketPending);
  EXPECT_EQ(connection.machine->steps, 1);  // the machine's own step never ran without a record
}

TEST(StateMachine, TheCheapClockReadsTheWallClockOnEvery101stCall) {
  FakeClock clock(1000);
  StubConnection connection;
  connection.Initialise();
  CStateMachine* machine = connection.GetStateMachine();
  clock.Set(2000);
  // These 100 calls return the time cached at 1000 although the clock already says 2000. The next
  // one refreshes it, and the count starts over, so 3000 is not seen by the call after that.
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(machine->GetTime(), 1000) << i;
  EXPECT_EQ(machine->GetTime(), 2000);
  clock.Set(3000);
  EXPECT_EQ(machine->GetTime(), 2000);
}

}  // namespace
}  // namespace vireloft
