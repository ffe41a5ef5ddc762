/*
 * Tests of the application's main loop and control actions, run one pass or one call at a time.
 * The fixture installs a clock that moves when a test changes g_now and an environment that notes
 * wait times instead of spending them, then builds an application in a temporary folder. Fake
 * sockets, servers and components supply the loop with work, and a test compares what they
 * recorded with the application's fields, its log text and the files on disk. The start-up tests
 * go back to the real environment and put an encrypted descriptor in place first. Setup and
 * teardown order matters, because the clock, the environment and the wake-up are shared by the
 * whole process.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/time/date.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/encrypted_file.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "shared/net/server/server_multiplexer.h"
#include "shared/platform/env/env.h"
#include "shared/platform/service/service_host.h"
#include "shared/platform/threads/wake_event.h"
#include "shared/platform/time/clock.h"
#include "shared/service/app/application.h"
#include "tests/core/service_testutil.h"
#include "tests/testutil/fault_env.h"

namespace vireloft {
namespace {

using namespace std::string_literals;

// The wall clock of the tests.
int64_t g_now = 1700000000;
// Tests move time by assigning g_now. The fixture does not reset it, so a test should work from
// the current value and not from the initial one.
int64_t TestClock() { return g_now; }

// Records sleeps instead of sleeping, and the time-outs of the waits, which
// it never waits out.
class LoopEnv : public platform::EnvWrapper {
 public:
  LoopEnv() : EnvWrapper(platform::Env::Default()) {}
  void SleepMs(uint32_t ms) override { sleeps.push_back(int(ms)); }
  // The requested time-out is noted, but the real poll gets 0. Readiness is therefore genuine
  // while a pass that asks for 1000 ms returns at once.
  int Poll(pollfd* fds, size_t count, int timeoutMs) override {
    waits.push_back(timeoutMs);
    return target()->Poll(fds, count, 0);
  }
  std::vector<int> sleeps;
  std::vector<int> waits;
};

// A network object whose one socket is readable while the test wants it.
class FakeObject : public CMultiplexer {
 public:
  // The loop watches end 0 of the pair; the test writes to end 1 to make end 0 readable.
  FakeObject() : CMultiplexer("Fake", 0) { socketpair(AF_UNIX, SOCK_STREAM, 0, fds_); }
  ~FakeObject() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // readable_ mirrors whether a byte is in the pair, so at most one is there. Setting the same
  // state twice does nothing; without that check a second SetReadable(false) would block in read,
  // since the socket is a blocking one.
  void SetReadable(bool readable) {
    char c = 'x';
    if (readable && !readable_) (void)!write(fds_[1], &c, 1);
    if (!readable && readable_) (void)!read(fds_[0], &c, 1);
    readable_ = readable;
  }
  void PrepareSelect(CSelectSet& set) override { set.Add(fds_[0], true); }
  bool OnConnectionError(CConnection*, int, const char*) override { return true; }
  int StopConnections(const CStringList&) override { return 0; }
  CConnection* CreateConnection() override { return nullptr; }
  // The byte is not read here, so the socket stays ready and the next pass finds it ready again.
  // The pacing test depends on this.
  bool ActivateConnection(CConnection*, CSelectSet*) override { return false; }

 private:
  int fds_[2] = {-1, -1};
  bool readable_ = false;
};

// A server whose listen answers what the test says.
class FakeServer : public CServerMultiplexer {
 public:
  FakeServer() : CServerMultiplexer("Fake", 0, 8080) {}
  // The outcome travels through *plain, while the return value is 0 whatever happens. Names in
  // users are appended to owners as if they were the programs already holding the port.
  int Listen(int* plain, int* /*tls*/, CStringList* owners, const char*) override {
    ++listenCalls;
    if (plain != nullptr) *plain = result;
    // Code -6 counts as listening as well: the port was bound although another process is bound to
    // it too. The other codes leave listening as it was.
    if (result == 0 || result == -6) listening = 1;
    if (owners != nullptr) {
      for (const std::string& user : users) owners->AddCopy(user.c_str());
    }
    return 0;
  }
  CConnection* CreateConnection() override { return nullptr; }
  // A new server fails to bind until the test sets another result, which is what the retry test
  // starts from.
  int result = -3;
  int listenCalls = 0;
  std::vector<std::string> users;
};

// Writes each configure, stop, resume and idle call as "name:event" into a list that belongs to
// the test, so one list shared by several components also shows the order between them. The
// component keeps just a pointer to that list.
class IdleComponent : public CServiceComponent {
 public:
  IdleComponent(const char* name, std::vector<std::string>* calls)
      : CServiceComponent(name, name), calls_(calls) {}
  int Configure(CConfigFile*, CXmlNode*, const char*) override {
    calls_->push_back(std::string(DisplayName()) + ":configure");
    return 1;
  }
  void Stop() override { calls_->push_back(std::string(DisplayName()) + ":stop"); }
  void OnResume() override { calls_->push_back(std::string(DisplayName()) + ":resume"); }
  // The pass count becomes part of the entry, as in "first:idle 6". A nonzero answer tells the
  // loop that work was done, and the components after this one are then not asked in that pass.
  int OnIdle(int passes) override {
    calls_->push_back(std::string(DisplayName()) + ":idle " + std::to_string(passes));
    return answer;
  }
  long MemoryUsage(CStrBuf&) override { return 2048; }
  int answer = 0;

 private:
  std::vector<std::string>* calls_;
};

// The smallest concrete application: its own configuration step reports success without reading
// anything, so the tests see the behaviour of the base classes.
class TestApp : public CServiceApp {
 public:
  TestApp() : CServiceApp(0, "Maker", "https://example.invalid", "Vireloft", "News", "2.4.1", nullptr) {}
  int Configure(CConfigFile*, CXmlNode*, const char*) override { return 1; }
};

// Reads the clock until the cached time has caught up with it.
int64_t FreshCachedTime() {
  // The cached time may lag behind the clock, so it is read again until both agree. After 40
  // further reads the last value is returned as it is, which keeps a cache that does not move from
  // hanging the test.
  int64_t now = CachedTime();
  for (int i = 0; i < 40 && now != g_now; ++i) now = CachedTime();
  return now;
}

// Gives each test its own folder, the fake clock, the recording environment and an application
// with an open log. The main loop's methods are called directly; no loop runs by itself.
class MainLoopTest : public testing::InTempFolder {
 protected:
  void SetUp() override {
    InTempFolder::SetUp();
    std::filesystem::create_directory("logs");
    platform::SetWallClockSource(TestClock);
    MainLoopWake().Drain();  // a wake-up left by another test
    // SetCurrent returns the environment it replaces, and TearDown needs that pointer to put it
    // back.
    previous_ = platform::Env::SetCurrent(&env_);
    app_ = std::make_unique<TestApp>();
    // The log is written below logs, so this comes after the folder was made and after clock and
    // environment were replaced.
    app_->OpenLog();
  }
  // The application goes first, while the clock and environment it ran with are still in place.
  // Wake-ups left by the test are drained next, and then the process-wide settings are restored,
  // since env_ is destroyed with the fixture.
  void TearDown() override {
    app_.reset();
    MainLoopWake().Drain();
    platform::Env::SetCurrent(previous_);
    platform::SetWallClockSource(nullptr);
    InTempFolder::TearDown();
  }
  std::string AppLog() {
    // Lines logged within one second can still be waiting in memory, so they are forced out before
    // the file is read.
    app_->log->Flush(1);
    return ReadText("logs/Vireloft.log");
  }

  LoopEnv env_;
  platform::Env* previous_ = nullptr;
  std::unique_ptr<TestApp> app_;
};

// A ready socket that nobody takes paces the passes: the pass then waits on
// the other sockets for the adaptive time, which grows by 4 ms up to 501.
TEST_F(MainLoopTest, AdaptiveSleepGrowsByFourUpTo501AndResetsOnAnIdlePass) {
  FakeObject object;
  app_->AddSocketObject(&object);
  object.SetReadable(true);
  std::vector<int> paces;
  for (int i = 0; i < 130; ++i) {
    app_->PollMultiplexer(0);
    // The wait noted last in a busy pass is the pacing one, so it must equal the adaptive time.
    ASSERT_EQ(env_.waits.back(), app_->adaptiveSleep);
    paces.push_back(app_->adaptiveSleep);
  }
  EXPECT_EQ(paces[0], 5);
  EXPECT_EQ(paces[1], 9);
  EXPECT_EQ(paces[2], 13);
  // The time starts at 1 and grows before it is used, so pass n, counted from 0, waits 5 + 4n ms:
  // 5 + 4 * 124 = 501. The five passes after that show that the value stays at the limit.
  EXPECT_EQ(paces[124], 501);
  EXPECT_EQ(paces[129], 501);
  object.SetReadable(false);
  env_.waits.clear();
  app_->PollMultiplexer(0);  // idle: the one wait of the pass, no pause
  EXPECT_EQ(env_.waits, (std::vector<int>{1000}));
  object.SetReadable(true);
  app_->PollMultiplexer(0);
  // The idle pass reset the adaptive time, so the first busy pass after it starts again at 1 + 4 =
  // 5.
  EXPECT_EQ(app_->adaptiveSleep, 5);
  EXPECT_TRUE(env_.sleeps.empty());
}

// Another thread's wake-up ends the wait and is work: no idle pass, no pause.
TEST_F(MainLoopTest, WakeUpEndsTheWaitWithoutAnIdlePassOrAPause) {
  FakeObject object;
  app_->AddSocketObject(&object);
  // Joining the thread before the pass guarantees that the wake-up is already pending when the
  // loop begins to wait.
  std::thread([] { WakeMainLoop(); }).join();
  app_->PollMultiplexer(0);
  EXPECT_EQ(app_->idlePasses, 0);
  EXPECT_TRUE(app_->woken);
  // 1 is the starting value: the wake-up counted as work but did not start any pacing.
  EXPECT_EQ(app_->adaptiveSleep, 1);
  app_->PollMultiplexer(0);  // taken: the next pass is idle again
  EXPECT_EQ(app_->idlePasses, 1);
  EXPECT_FALSE(app_->woken);
}

// Work handed over by other threads reaches a loop that is waiting.
TEST_F(MainLoopTest, ReconfigurationAndControlsWakeTheLoop) {
  app_->ScheduleReconfigure(std::make_unique<CStrBuf>());
  // Drain tells whether a wake-up was pending and takes it away, so each later check can only be
  // met by the call just before it.
  EXPECT_TRUE(MainLoopWake().Drain());
  app_->OnControlRequest(platform::kServiceControlPause);
  EXPECT_TRUE(MainLoopWake().Drain());
  app_->OnControlRequest(platform::kServiceControlContinue);
  EXPECT_TRUE(MainLoopWake().Drain());
  app_->Stop("test");
  EXPECT_TRUE(MainLoopWake().Drain());
}

// The wait ends no later than the soonest time an object asked for.
TEST_F(MainLoopTest, WaitEndsAtTheEarliestTimeAnObjectAskedFor) {
  class DueObject : public FakeObject {
   public:
    void PrepareSelect(CSelectSet& set) override {
      FakeObject::PrepareSelect(set);
      // Without this limit an idle pass would wait 1000 ms; the request for 250 ms shortens it.
      set.LimitWait(250);
    }
  } object;
  app_->AddSocketObject(&object);
  app_->PollMultiplexer(0);
  EXPECT_EQ(env_.waits, (std::vector<int>{250}));
}

// Nothing is ready here, so the idle count rises with each pass. Passes 1 to 5 ask no component
// and pass 6 asks both. In pass 7 the first one reports work, so the second is not asked and the
// last entry is "first:idle 7".
TEST_F(MainLoopTest, ComponentsIdleFromTheSixthIdlePassUntilOneDidWork) {
  std::vector<std::string> calls;
  auto* first = new IdleComponent("first", &calls);
  app_->AddServiceComponent(first);
  app_->AddServiceComponent(new IdleComponent("second", &calls));
  for (int i = 0; i < 6; ++i) app_->PollMultiplexer(0);
  EXPECT_EQ(calls, (std::vector<std::string>{"first:idle 6", "second:idle 6"}));
  first->answer = 1;
  app_->PollMultiplexer(0);
  EXPECT_EQ(calls.back(), "first:idle 7");
  EXPECT_TRUE(env_.sleeps.empty());
}

// The readable socket would otherwise count as work. With a configuration waiting, all three
// passes are counted as idle despite it, so the idle count can build up on a busy server too.
TEST_F(MainLoopTest, PendingReconfigurationMakesEveryPassIdle) {
  FakeObject object;
  app_->AddSocketObject(&object);
  object.SetReadable(true);
  app_->ScheduleReconfigure(std::make_unique<CStrBuf>());
  for (int i = 0; i < 3; ++i) app_->PollMultiplexer(0);
  EXPECT_EQ(app_->idlePasses, 3);
}

// The turn counter is still at its start, so one tick does the slow work at once. The file is 90 s
// newer than the configuration in use, far beyond the 5 s grace, and so a reconfiguration is
// scheduled in the same tick.
TEST_F(MainLoopTest, FirstTurnRunsTheSlowWorkAndTheConfigurationCheck) {
  WriteText("vireloft.cfg", "[Application]\nA=1\n");
  app_->configuration->LoadFrom("vireloft.cfg");
  app_->configurationTime = g_now - 100;
  SetFileModifiedTime("vireloft.cfg", g_now - 10);
  // The tick works with the cached time, so the cache has to catch up with g_now before
  // lastSlowWork can be compared with it.
  FreshCachedTime();
  app_->HousekeepingTick();
  EXPECT_EQ(app_->IsReconfigurePending(), 1);
  EXPECT_EQ(app_->lastSlowWork, g_now);
  EXPECT_EQ(app_->turn, 1);
}

// Checks that looking at the configuration file does not depend on the slow work. The first tick
// finds the file unchanged; after the edit at most two ticks, one second apart, may pass before
// the change is scheduled.
TEST_F(MainLoopTest, EditedFileIsNoticedWithinSecondsBetweenSlowWork) {
  WriteText("vireloft.cfg", "[Application]\nA=1\n");
  app_->configuration->LoadFrom("vireloft.cfg");
  app_->configurationTime = g_now;
  app_->configurationChecksum = GetFileCrc32("vireloft.cfg");
  app_->lastSlowWork = g_now;  // the slow work is two minutes away
  // A nonzero turn keeps this from being the first turn, which would run the slow work and hide
  // what is tested.
  app_->turn = 1;
  FreshCachedTime();
  app_->HousekeepingTick();
  EXPECT_EQ(app_->IsReconfigurePending(), 0);
  // Edited 10 s after the load; whatever turn the loop is on, a look at the
  // file comes within 2 s.
  g_now += 10;
  WriteText("vireloft.cfg", "[Application]\nA=2\n");
  SetFileModifiedTime("vireloft.cfg", g_now);
  for (int step = 0; step < 2 && app_->IsReconfigurePending() == 0; ++step) {
    ++g_now;
    FreshCachedTime();
    app_->HousekeepingTick();
  }
  EXPECT_EQ(app_->IsReconfigurePending(), 1);
  // At most 12 s have gone by since the recorded slow work, so the check inside it cannot have
  // found the edit.
  EXPECT_LT(g_now - app_->lastSlowWork, 120);
}

TEST_F(MainLoopTest, WaitingLogLinesReachTheFileWithoutALaterLine) {
  // This flush falls in the current second, and the clock stands still, so the next line is held
  // back in memory and not written directly.
  app_->log->Flush(1);
  app_->log->Log(kLogConfig, kLogGeneral, "Complete.");  // the same second: the line waits
  ASSERT_EQ(ReadText("logs/Vireloft.log").find("Complete."), std::string::npos);
  // With 60000 the fresh line stays where it is and the answer is true, meaning lines still wait.
  // The later call with 0 writes it out and answers false.
  EXPECT_TRUE(app_->FlushWaitingLogs(60000));
  // While lines wait, the loop wakes well within a second however idle.
  app_->logLinesWaiting = true;
  env_.waits.clear();
  app_->PollMultiplexer(0);
  ASSERT_FALSE(env_.waits.empty());
  // An idle pass would otherwise ask for 1000 ms; waiting lines bring that down to 250 ms or less.
  EXPECT_LE(env_.waits.front(), 250);
  EXPECT_FALSE(app_->FlushWaitingLogs(0));
  EXPECT_NE(ReadText("logs/Vireloft.log").find("Complete."), std::string::npos);
}

// Two conditions must both hold: the file time is more than 5 s after the configuration time, and
// the checksum differs. The three checks break first the checksum condition, then the time
// condition, and then neither.
TEST_F(MainLoopTest, ChangedFileReconfiguresOnlyWhenItsChecksumChanged) {
  WriteText("vireloft.cfg", "[Application]\nA=1\n");
  app_->configuration->LoadFrom("vireloft.cfg");
  app_->configurationTime = g_now;
  app_->configurationChecksum = GetFileCrc32("vireloft.cfg");
  // Six seconds is past the grace, so the unchanged checksum is the one thing that prevents a
  // reconfiguration here.
  SetFileModifiedTime("vireloft.cfg", g_now + 6);
  EXPECT_EQ(app_->CheckConfigFileChanged(), 0);
  EXPECT_EQ(app_->IsReconfigurePending(), 0);
  WriteText("vireloft.cfg", "[Application]\nA=2\n");
  SetFileModifiedTime("vireloft.cfg", g_now + 5);
  EXPECT_EQ(app_->CheckConfigFileChanged(), 0);  // within the grace of 5 s
  SetFileModifiedTime("vireloft.cfg", g_now + 6);
  EXPECT_EQ(app_->CheckConfigFileChanged(), 1);
  EXPECT_EQ(app_->IsReconfigurePending(), 1);
  // What is scheduled is the full text of the file, not merely a note that it changed.
  EXPECT_EQ(std::string(app_->pendingConfiguration->c_str()), "[Application]\nA=2\n");
}

// The file time stays at 3 s after the load, inside the grace, so comparing file times alone would
// miss this edit for good. It has to be picked up by the clock: not at 3 s or 5 s, but at 6 s, the
// first moment beyond the grace.
TEST_F(MainLoopTest, AnEditWithinTheGraceIsAppliedOnceTheGraceEnds) {
  const int64_t start = g_now;
  WriteText("vireloft.cfg", "[Application]\nA=1\n");
  app_->configuration->LoadFrom("vireloft.cfg");
  SetFileModifiedTime("vireloft.cfg", start);
  app_->configurationTime = start;
  app_->configurationChecksum = GetFileCrc32("vireloft.cfg");
  // Edited 3 s after the configuration was applied, and never again.
  WriteText("vireloft.cfg", "[Application]\nA=2\n");
  SetFileModifiedTime("vireloft.cfg", start + 3);
  g_now = start + 3;
  EXPECT_EQ(app_->CheckConfigFileChanged(), 0);
  g_now = start + 5;
  EXPECT_EQ(app_->CheckConfigFileChanged(), 0);
  g_now = start + 6;
  EXPECT_EQ(app_->CheckConfigFileChanged(), 1);
  ASSERT_EQ(app_->IsReconfigurePending(), 1);
  EXPECT_EQ(std::string(app_->pendingConfiguration->c_str()), "[Application]\nA=2\n");
  // Taken once: the next look finds nothing new.
  app_->pendingConfiguration.reset();
  g_now = start + 8;
  EXPECT_EQ(app_->CheckConfigFileChanged(), 0);
  // The clock is shared by all tests in the program, so its starting value is put back.
  g_now = start;
}

// The interval starts at 30 s. After 31 s a retry fails and the interval becomes 35; at exactly 35
// s nothing is tried, at 36 s the retry succeeds. That makes four listen calls: two from
// StartServer, one failed retry and one successful retry.
TEST_F(MainLoopTest, RetryIntervalGrowsByFivePerFailedRetry) {
  FakeServer server;
  EXPECT_EQ(app_->StartServer(&server), 0);
  EXPECT_EQ(app_->StartServer(&server), 0);
  // The second failed start must not enter the server twice, or it would be tried twice per
  // interval.
  EXPECT_EQ(app_->serverRetryList.size(), 1u);
  app_->lastServerRetry = g_now;
  g_now += 31;
  FreshCachedTime();
  app_->OnIdle(1);
  EXPECT_EQ(app_->serverRetryInterval, 35);
  g_now += 35;
  FreshCachedTime();
  app_->OnIdle(1);
  EXPECT_EQ(app_->serverRetryInterval, 35);  // not yet past the interval
  g_now += 1;
  FreshCachedTime();
  server.result = 0;
  app_->OnIdle(1);
  EXPECT_TRUE(app_->serverRetryList.empty());
  // Success empties the list but leaves the interval as it had grown.
  EXPECT_EQ(app_->serverRetryInterval, 35);
  EXPECT_EQ(server.listenCalls, 4);
}

// Each case fixes the listen result and the owners of the port and looks for one piece of text in
// the log. For -6 and -2 known owners are named, joined by a comma; without owners a general text
// appears. For -3 the text carries the server's last bind error.
TEST_F(MainLoopTest, BindResultTexts) {
  struct Case {
    int result;
    std::vector<std::string> users;
    const char* line;
  };
  const Case cases[] = {
      {0, {}, "Message: Server (Feeds) listening on port 8080"},
      {-6,
       {},
       "Server (Feeds) listening on port 8080, but another process is also bound to this port. If you "
       "experience difficulties identify and stop the other process bound to this port"},
      {-6,
       {"nginx"},
       "The following applications/services are already using port 8080 on this machine: nginx. "},
      {-3, {}, "Error: Feeds could not bind: Port and bind host combination already in use"},
      {-2,
       {"nginx", "apache2"},
       "The following applications/services are already using port 8080 on this machine: "
       "nginx, apache2. If you only have one network device"},
      {-2, {}, "Could not bind/listen on network interface 127.0.0.1:8080.\nCheck your settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Without clearing, a line from an earlier case could satisfy the search of this one.
    app_->log->Clear();
    FakeServer server;
    server.displayName.Set("Feeds");
    server.SetBindHost("127.0.0.1");
    server.lastBindError.Set("Port and bind host combination already in use");
    server.result = c.result;
    server.users = c.users;
    app_->TryStartServer(&server);
    EXPECT_NE(AppLog().find(c.line), std::string::npos) << AppLog();
  }
}

TEST_F(MainLoopTest, StatusRecordCheckPointsGrowAcrossPendingStates) {
  ServiceStatus status;
  // The check point is static and keeps growing through the life of the process, so the expected
  // values are counted from where it stands now.
  const uint32_t first = CServiceApp::checkPoint;
  CServiceApp::UpdateStatusRecord(status, platform::kServiceStartPending, 0, 3000);
  EXPECT_EQ(status.checkPoint, first);
  EXPECT_EQ(status.controlsAccepted, 0u);
  // Running and stopped report check point 0 and use up no number, which is why the paused state
  // below gets first + 1 and the stop that follows first + 2.
  CServiceApp::UpdateStatusRecord(status, platform::kServiceRunning, 0, 0);
  EXPECT_EQ(status.checkPoint, 0u);
  EXPECT_EQ(status.controlsAccepted, 7u);
  CServiceApp::UpdateStatusRecord(status, platform::kServicePaused, 0, 0);
  EXPECT_EQ(status.checkPoint, first + 1);
  CServiceApp::UpdateStatusRecord(status, platform::kServiceStopPending, 0, 15000);
  EXPECT_EQ(status.checkPoint, first + 2);
  EXPECT_EQ(status.waitHint, 15000u);
  CServiceApp::UpdateStatusRecord(status, platform::kServiceStopped, 0, 0);
  EXPECT_EQ(status.checkPoint, 0u);
}

// The texts follow the notification protocol of systemd. The wait hint is in milliseconds and the
// protocol wants microseconds, so 3000 becomes 3000000. The last argument adds READY=1 in the
// running state; the paused state shows no trace of it.
TEST_F(MainLoopTest, NotifyMessagesOfEachState) {
  EXPECT_EQ(platform::ServiceStatusMessage(platform::kServiceStartPending, 3000, false),
            "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000");
  EXPECT_EQ(platform::ServiceStatusMessage(platform::kServiceRunning, 0, false), "STATUS=Running");
  EXPECT_EQ(platform::ServiceStatusMessage(platform::kServiceRunning, 0, true), "READY=1\nSTATUS=Running");
  EXPECT_EQ(platform::ServiceStatusMessage(platform::kServicePaused, 0, true), "STATUS=Paused");
  EXPECT_EQ(platform::ServiceStatusMessage(platform::kServiceStopPending, 15000, true),
            "STOPPING=1\nEXTEND_TIMEOUT_USEC=15000000");
}

// The first request for a change answers with the transition, PAUSING or STARTING, and a repeat
// answers with the state reached. Action names match in either case, and these actions work
// without a request object.
TEST_F(MainLoopTest, PauseAndContinueActions) {
  CSendBuffer reply(64);
  const std::vector<std::pair<const char*, const char*>> steps = {
      {"GETSTATUS", "<STATUS>RUNNING</STATUS>"}, {"pause", "<STATUS>PAUSING</STATUS>"},
      {"PAUSE", "<STATUS>PAUSED</STATUS>"},      {"GETSTATUS", "<STATUS>PAUSED</STATUS>"},
      {"CONTINUE", "<STATUS>STARTING</STATUS>"}, {"CONTINUE", "<STATUS>RUNNING</STATUS>"},
  };
  for (const auto& [action, answer] : steps) {
    // Answers are appended to the buffer, so it is emptied before each step to allow an exact
    // comparison.
    reply.Empty();
    EXPECT_EQ(app_->HandleAction(action, 1, nullptr, &reply), kServiceSuccess);
    EXPECT_STREQ(reply.c_str(), answer) << action;
  }
}

// STOP already stops the components, and the later Shutdown must not do it again; the list
// therefore holds a single stop entry. A status request after that still gets an answer.
TEST_F(MainLoopTest, StopOnADesktopRunStopsTheComponentsOnce) {
  std::vector<std::string> calls;
  app_->AddServiceComponent(new IdleComponent("first", &calls));
  CSendBuffer reply(64);
  EXPECT_EQ(app_->HandleAction("STOP", 1, nullptr, &reply), kServiceSuccess);
  EXPECT_STREQ(reply.c_str(), "<STATUS>STOPPED</STATUS>");
  EXPECT_FALSE(app_->IsRunning());
  app_->Shutdown();
  EXPECT_EQ(calls, (std::vector<std::string>{"first:stop"}));
  reply.Empty();
  app_->HandleAction("GETSTATUS", 1, nullptr, &reply);
  EXPECT_STREQ(reply.c_str(), "<STATUS>STOPPING</STATUS>");
}

TEST_F(MainLoopTest, StopAndCrashRefusedWhereTheyMustBe) {
  CSendBuffer reply(64);
  app_->serviceFlag = 1;
  EXPECT_EQ(app_->HandleAction("STOP", 1, nullptr, &reply), kServiceSuccess);
  // The refusal is told in the text while the result code remains success. rfind with position 0
  // tests for a prefix, because the hint that follows can vary.
  EXPECT_EQ(std::string(reply.c_str()).rfind("<STATUS>FUNCTION DISABLED</STATUS><HINT>", 0), 0u)
      << reply.c_str();
  EXPECT_TRUE(app_->IsRunning());
  // Cleared so that the refusal of CRASH does not come from running as a service.
  app_->serviceFlag = 0;
  // No control server, so no administrator password: the process lives on.
  EXPECT_EQ(app_->HandleAction("CRASH", 1, nullptr, &reply), kServiceDisabled);
}

// Display name and host contain quotes, angle brackets and an ampersand. If one of them reached
// the answer unescaped, the XML parser would not return 0.
TEST_F(MainLoopTest, ServerStatusIsWellFormedForAnyHost) {
  FakeServer server;
  server.displayName.Set("Odd \"<name>\" & co");
  server.SetBindHost("h\"<&>");
  server.result = 0;
  app_->TryStartServer(&server);
  app_->AddSocketObject(&server);
  for (const char* action : {"GETSERVERSTATUS", "GETMEMUSAGE"}) {
    CSendBuffer reply(64);
    EXPECT_EQ(app_->HandleAction(action, 1, nullptr, &reply), kServiceSuccess);
    CXmlDocument document;
    EXPECT_EQ(document.Parse(reply.length, reply.data), 0) << reply.c_str();
  }
  CSendBuffer reply(64);
  app_->HandleAction("GETSERVERSTATUS", 1, nullptr, &reply);
  EXPECT_NE(std::string(reply.c_str()).find("number=\"8080\""), std::string::npos) << reply.c_str();
  EXPECT_NE(std::string(reply.c_str()).find("status=\"listen\" />\r\n"), std::string::npos) << reply.c_str();
}

// Compares the port elements literally, line ends included, since a client may read them as text.
// The parse at the end confirms that the surrounding document is closed properly.
TEST_F(MainLoopTest, MuxStatusOfAServerHasItsPortElements) {
  FakeServer server;
  server.SetBindHost("127.0.0.1");
  server.result = 0;
  app_->TryStartServer(&server);
  app_->AddSocketObject(&server);
  CSendBuffer reply(64);
  ASSERT_EQ(app_->HandleAction("GETMUXSTATUS", 1, nullptr, &reply), kServiceSuccess);
  const std::string text = reply.c_str();
  EXPECT_NE(text.find("<multiplexer type=\"server\" name=\"Fake\""), std::string::npos) << text;
  EXPECT_NE(
      text.find(">\r\n<port type=\"standard\" number=\"8080\" host=\"127.0.0.1\" status=\"listen\"/>\r\n"
                "<port type=\"ssl\" status=\"disabled\"/>\r\n</connections>"),
      std::string::npos)
      << text;
  CXmlDocument document;
  EXPECT_EQ(document.Parse(reply.length, reply.data), 0) << text;
}

TEST_F(MainLoopTest, ReconfigureRefusesATextWithoutASection) {
  WriteText("vireloft.cfg", "[Application]\nA=1\n");
  app_->configuration->LoadFrom("vireloft.cfg");
  CConfigFile* before = app_->configuration.get();
  auto text = std::make_unique<CStrBuf>();
  text->Set("no section at all");
  app_->ScheduleReconfigure(std::move(text));
  app_->Reconfigure();
  // An unchanged pointer shows that the configuration object in use was not replaced. The refused
  // text is dropped all the same, so the loop does not try it again.
  EXPECT_EQ(app_->configuration.get(), before);
  EXPECT_EQ(app_->IsReconfigurePending(), 0);
  EXPECT_EQ(ReadText("vireloft.cfg"), "[Application]\nA=1\n");
  EXPECT_FALSE(std::filesystem::exists("vireloft.cfg.backup"));
}

// The check schedules an edited file without judging its content; the refusal comes in
// Reconfigure. Afterwards the old settings stay in force, while the edited file remains on disk as
// the user left it, neither overwritten nor backed up.
TEST_F(MainLoopTest, EditedFileThatDoesNotLoadIsRefusedAndKept) {
  const std::string good = "[Service]\nPort=1\n[Proxy]\nProxyHost=p\n[Administrator]\nPassword=x\n";
  // The s suffix keeps the part after the NUL byte; a plain literal would end there, and the case
  // would test a shorter, valid text.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"NUL byte", "[Service]\nPort=2\n\0[Proxy]\nProxyHost=q\n[Administrator]\nPassword=y\n"s},
      {"no section", "Port=2\n"},
      {"one byte", "["},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    WriteText("vireloft.cfg", good);
    app_->configuration = std::make_unique<CConfigFile>();
    ASSERT_EQ(app_->configuration->LoadFrom("vireloft.cfg"), 0);
    CConfigFile* before = app_->configuration.get();
    app_->configurationTime = g_now;
    app_->configurationChecksum = GetFileCrc32("vireloft.cfg");
    WriteText("vireloft.cfg", content);
    // Six seconds after the configuration time lies beyond the 5 s grace, so the check may act at
    // once.
    SetFileModifiedTime("vireloft.cfg", g_now + 6);
    ASSERT_EQ(app_->CheckConfigFileChanged(), 1);
    app_->Reconfigure();
    EXPECT_EQ(app_->IsReconfigurePending(), 0);
    EXPECT_EQ(app_->configuration.get(), before);
    CStrBuf host;
    // The host would be q if the part behind the NUL byte had been taken over; p shows that the
    // old values still answer.
    EXPECT_EQ(app_->configuration->GetString("Proxy", "ProxyHost", host, nullptr), 0);
    EXPECT_STREQ(host.c_str(), "p");
    EXPECT_EQ(ReadText("vireloft.cfg"), content);
    EXPECT_FALSE(std::filesystem::exists("vireloft.cfg.backup"));
    const std::string logText = AppLog();
    EXPECT_NE(logText.find("New configuration refused ("), std::string::npos) << logText;
    EXPECT_EQ(logText.find("Wrote new config file"), std::string::npos) << logText;
    app_->log->Clear();
  }
}

// Quotes are removed and hold blanks together, so "two words" is one argument. A quoted empty
// string gives an empty argument, while blanks at either end give none.
TEST_F(MainLoopTest, RunAfterCommandSplitsAtBlanksWithQuotesGrouping) {
  EXPECT_EQ(CApplication::SplitRunAfterCommand("/opt/tool -a \"two words\""),
            (std::vector<std::string>{"/opt/tool", "-a", "two words"}));
  EXPECT_EQ(CApplication::SplitRunAfterCommand("  prog  "), (std::vector<std::string>{"prog"}));
  EXPECT_EQ(CApplication::SplitRunAfterCommand("prog \"\""), (std::vector<std::string>{"prog", ""}));
  EXPECT_TRUE(CApplication::SplitRunAfterCommand("").empty());
}

}  // namespace
}  // namespace vireloft

namespace vireloft {
namespace {

// A request as the control server hands it over; it reads from its text.
struct TestRequest {
  // The head is passed without its closing blank line, which is added here; the header length is
  // therefore the head plus 4. For "POST /service?action=SETCONFIG HTTP/1.0" that is 39 + 4 = 43,
  // and the body starts at offset 43. The text must be filled before Init, which gets a pointer to
  // it.
  TestRequest(const std::string& head, const std::string& body) {
    const std::string all = head + "\r\n\r\n" + body;
    text.Assign(int(all.size()), all.data());
    // A null spool file means that the body is found entirely in the text.
    std::unique_ptr<CSpoolFile> spool;
    request.Init(0, "127.0.0.1", int(head.size() + 4), &text, spool);
  }
  CStrBuf text;
  CHttpRequest request;
};

TEST_F(MainLoopTest, SetConfigTakesTheTextBetweenTheTags) {
  struct Case {
    std::string body;
    int result;
    const char* pending;  // null: nothing scheduled
    const char* reason;   // the refusal's text starts so; null: no refusal
  };
  // The text runs from the first opening tag to the last closing tag, so in the second case the
  // inner pair of tags becomes part of the configuration. A NUL byte leads to refusal even if a
  // section stands before or after it.
  const Case cases[] = {
      {"<CONFIG>[A]\nx=1\n</CONFIG>", kServiceSuccess, "[A]\nx=1\n", nullptr},
      {"<CONFIG>[A]\n</CONFIG><CONFIG>[B]\n</CONFIG>", kServiceSuccess, "[A]\n</CONFIG><CONFIG>[B]\n",
       nullptr},
      {"<CONFIG></CONFIG>", kServiceBadParameter, nullptr, "no configuration: <CONFIG> holds nothing"},
      {"[A]\nx=1\n", kServiceBadParameter, nullptr, "no configuration: the body is not enclosed"},
      {"", kServiceBadParameter, nullptr, "no configuration: the request has no body"},
      {"<CONFIG>no section</CONFIG>", kServiceBadParameter, nullptr, "Configuration refused"},
      {"<CONFIG>[Feeds]\nFeed0Name=Ne\0ws\n[Pages]\nA=1\n</CONFIG>"s, kServiceBadParameter, nullptr,
       "Configuration refused"},
      {"<CONFIG>\0[Feeds]\n</CONFIG>"s, kServiceBadParameter, nullptr, "Configuration refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A text scheduled by an earlier case would otherwise look like the result of this one.
    app_->pendingConfiguration.reset();
    TestRequest request("POST /service?action=SETCONFIG HTTP/1.0", c.body);
    CSendBuffer reply(64);
    EXPECT_EQ(app_->HandleAction("SETCONFIG", 1, &request.request, &reply), c.result);
    if (c.reason != nullptr) {
      EXPECT_EQ(std::string(reply.c_str()).rfind(c.reason, 0), 0u) << reply.c_str();
      // Marks the reply text as the reason of the refusal, so that whoever sends the reply can
      // tell it from an ordinary answer.
      EXPECT_EQ(reply.textIsRefusalReason, 1);
    }
    if (c.pending == nullptr) {
      EXPECT_EQ(app_->IsReconfigurePending(), 0);
    } else {
      ASSERT_EQ(app_->IsReconfigurePending(), 1);
      EXPECT_STREQ(app_->pendingConfiguration->c_str(), c.pending);
    }
  }
  EXPECT_NE(AppLog().find("SETCONFIG refused: no configuration: the body is not enclosed"),
            std::string::npos);
}

TEST_F(MainLoopTest, StopUnderTheServiceManagerSaysHowToStop) {
  // The program name is inserted into the hint, giving the exact command that stops the service.
  app_->programName = "vireloft";
  app_->serviceFlag = 1;
  TestRequest request("GET /service?action=STOP HTTP/1.0", "");
  CSendBuffer reply(64);
  EXPECT_EQ(app_->HandleAction("STOP", 1, &request.request, &reply), kServiceSuccess);
  EXPECT_STREQ(reply.c_str(),
               "<STATUS>FUNCTION DISABLED</STATUS><HINT>the service manager runs this service: use systemctl "
               "stop vireloft</HINT>");
  EXPECT_TRUE(app_->IsRunning());
  app_->serviceFlag = 0;
}

// A missing or empty log parameter is accepted, and so is the application's own section name. A
// name that matches no log is refused, with the name quoted both in the reply and in the
// application log.
TEST_F(MainLoopTest, GetLogOfAnUnknownNameIsRefused) {
  struct Case {
    const char* query;
    int result;
  };
  const std::string own = app_->Section();
  const Case cases[] = {
      {"action=GETLOG&log=Nope", kServiceBadParameter},
      {"action=GETLOG", kServiceSuccess},
      {"action=GETLOG&log=", kServiceSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    TestRequest request(std::string("GET /service?") + c.query + " HTTP/1.0", "");
    CSendBuffer reply(64);
    EXPECT_EQ(app_->HandleAction("GETLOG", 1, &request.request, &reply), c.result);
    if (c.result != kServiceSuccess) {
      EXPECT_STREQ(reply.c_str(), "no log is called 'Nope'");
      EXPECT_EQ(reply.textIsRefusalReason, 1);
    }
  }
  TestRequest named("GET /service?action=GETLOG&log=" + own + " HTTP/1.0", "");
  CSendBuffer reply(64);
  EXPECT_EQ(app_->HandleAction("GETLOG", 1, &named.request, &reply), kServiceSuccess);
  EXPECT_NE(AppLog().find("GETLOG refused: no log is called 'Nope'"), std::string::npos);
}

// An unknown name is refused and clears nothing: it used to find the
// application's own log and empty it.
TEST_F(MainLoopTest, ClearLogOfAnUnknownNameIsRefusedAndClearsNothing) {
  app_->log->LogF(kLogMessage, kLogCritical, "a line worth keeping");
  // Proves that the line is in the file to begin with; otherwise its absence later would say
  // nothing about clearing.
  ASSERT_NE(AppLog().find("a line worth keeping"), std::string::npos);
  struct Case {
    const char* query;
    int result;
    bool cleared;
  };
  const std::string own = "action=CLEARLOG&log=" + std::string(app_->Section());
  // A missing or empty name succeeds yet clears nothing; the log has to be named. The clearing
  // case stands last because the line is gone after it and the cases before it need the line.
  const Case cases[] = {
      {"action=CLEARLOG&log=Nope", kServiceBadParameter, false},
      {"action=CLEARLOG", kServiceSuccess, false},
      {"action=CLEARLOG&log=", kServiceSuccess, false},
      {own.c_str(), kServiceSuccess, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    TestRequest request(std::string("GET /service?") + c.query + " HTTP/1.0", "");
    CSendBuffer reply(64);
    EXPECT_EQ(app_->HandleAction("CLEARLOG", 1, &request.request, &reply), c.result);
    if (c.result != kServiceSuccess) {
      EXPECT_STREQ(reply.c_str(), "no log is called 'Nope'");
      EXPECT_EQ(reply.textIsRefusalReason, 1);
    }
    EXPECT_EQ(AppLog().find("a line worth keeping") == std::string::npos, c.cleared);
  }
}

// Start-up against a real descriptor in the working folder.
class StartUpTest : public MainLoopTest {
 protected:
  // Takes the readable descriptor from the source folder and stores it encrypted, the form that
  // start-up accepts. The base set-up runs first, since it creates the folder and the application
  // used here.
  void SetUp() override {
    MainLoopTest::SetUp();
    platform::Env::SetCurrent(previous_);  // real sleeps and polls here
    std::filesystem::create_directory("cfgml");
    std::unique_ptr<CStrBuf> plain = ReadWholeFile(
        (std::string(VIRELOFT_SOURCE_DIR) + "/cfgml/vireloft.cfgml.xml").c_str(), nullptr, nullptr, "rb");
    ASSERT_NE(plain, nullptr);
    CEncryptedFile file("cfgml/vireloft.cfgml", std::make_unique<CXorCipher>());
    ASSERT_GT(file.Write(*plain, "wb"), 0);
    app_->programName = "vireloft";
    app_->AddServiceComponent(new IdleComponent("feeds", &calls_));
  }
  // The recording environment is put back first, so that the base teardown finds the state its own
  // set-up left.
  void TearDown() override {
    platform::Env::SetCurrent(&env_);
    MainLoopTest::TearDown();
  }
  std::vector<std::string> calls_;
};

TEST_F(StartUpTest, UncleanStartResumesOnceAfterConfiguration) {
  // A status file left behind from an earlier run means that run did not end in order, because an
  // orderly exit removes the file.
  WriteText("vireloftrun.status", "Running");
  // The qualified name calls the version of CApplication directly, without virtual dispatch.
  ASSERT_EQ(app_->CApplication::StartApplication(), 1);
  // The order matters: a component has to be configured before it can resume its work, and each
  // happens once.
  EXPECT_EQ(calls_, (std::vector<std::string>{"feeds:configure", "feeds:resume"}));
  EXPECT_EQ(app_->uncleanStart, 1);
  EXPECT_EQ(ReadText("vireloftrun.status"), "Running");
}

TEST_F(StartUpTest, RunStateFileFollowsPauseAndContinue) {
  ASSERT_EQ(app_->CApplication::StartApplication(), 1);
  EXPECT_EQ(ReadText("vireloftrun.status"), "Running");
  app_->Pause();
  EXPECT_EQ(ReadText("vireloftrun.status"), "Paused");
  app_->Continue();
  EXPECT_EQ(ReadText("vireloftrun.status"), "Running");
  // Once the run ended, nothing writes the file again.
  app_->ExitSteps();
  app_->Pause();
  // The exit steps removed the file. If the late Pause wrote it again, the next start would take
  // this run for an unclean one.
  EXPECT_FALSE(PathExists("vireloftrun.status"));
}

TEST_F(StartUpTest, CleanStartGeneratesTheConfigurationWithItsDefaults) {
  // These settings are merged into the generated file, so the section must show up there next to
  // the default ones.
  WriteText("vireloft.cfgdefault", "[Feeds]\nLogLevel=Debug\n");
  ASSERT_EQ(app_->CApplication::StartApplication(), 1);
  // No status file existed, so this start is a clean one and no resume follows the configuration.
  EXPECT_EQ(calls_, (std::vector<std::string>{"feeds:configure"}));
  const std::string text = ReadText("vireloft.cfg");
  EXPECT_EQ(text.rfind("[Application]\n// This configuration file was automatically generated on ", 0), 0u)
      << text;
  EXPECT_NE(text.find("[Feeds]\nLogLevel=Debug"), std::string::npos) << text;
  // The file just made is no failure: the log says what was made.
  const std::string log = AppLog();
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
  EXPECT_NE(log.find("No configuration file: vireloft.cfg written with the default settings and those of the "
                     ".cfgdefault file"),
            std::string::npos)
      << log;
}

TEST_F(StartUpTest, ExistingFileThatDoesNotLoadIsKept) {
  // The length 9 is given so that the string goes past its NUL byte: 7 characters, the NUL and a
  // line end. Without it the text would stop after x=1 and be a valid configuration.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""}, {"no section", "Port=1\nmore text\n"}, {"NUL byte", std::string("[A]\nx=1\0\n", 9)}};
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    WriteText("vireloft.cfg", content);
    EXPECT_EQ(app_->ReadConfigFile("vireloft"), 0);
    // A file that exists but cannot be loaded is kept byte for byte; defaults are generated just
    // where no file exists, so a damaged file can still be repaired by hand.
    EXPECT_EQ(ReadText("vireloft.cfg"), content);
    EXPECT_NE(AppLog().find("Reading configuration file vireloft.cfg failed ("), std::string::npos);
  }
  EXPECT_TRUE(calls_.empty());
}

// Overwrites the encrypted descriptor of the set-up with the readable one. Reading stops at the
// descriptor, before the configuration file is dealt with, so no default file is generated either.
TEST_F(StartUpTest, PlainDescriptorIsRefused) {
  std::filesystem::copy_file(std::string(VIRELOFT_SOURCE_DIR) + "/cfgml/vireloft.cfgml.xml",
                             "cfgml/vireloft.cfgml", std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(app_->ReadConfigFile("vireloft"), 0);
  EXPECT_NE(AppLog().find("Error initializing configuration descriptor file, exiting"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("vireloft.cfg"));
}

}  // namespace
}  // namespace vireloft

namespace vireloft {
namespace {

// Lets saving fail in turn while writing, syncing and renaming. In each round the old file must
// survive complete, which rules out writing the new text straight over it.
TEST_F(MainLoopTest, ReconfigurationSaveThatFailsLeavesTheFileWhole) {
  for (testing::FaultEnv::Op op :
       {testing::FaultEnv::kWrite, testing::FaultEnv::kSync, testing::FaultEnv::kRename}) {
    SCOPED_TRACE(testing::FaultEnv::OpName(op));
    WriteText("vireloft.cfg", "[Application]\nA=1\n");
    app_->configuration = std::make_unique<CConfigFile>();
    app_->configuration->LoadFrom("vireloft.cfg");
    auto text = std::make_unique<CStrBuf>();
    text->Set("[Application]\nA=2\n");
    app_->ScheduleReconfigure(std::move(text));
    testing::FaultEnv faults;
    // The count is per operation: the first write, sync or rename belongs to the backup and
    // succeeds, the second belongs to the new file and fails as if the disk were full.
    faults.FailNth(op, 2, ENOSPC);  // the backup is written, the new file is not
    platform::Env* loopEnv = platform::Env::SetCurrent(&faults);
    app_->Reconfigure();
    // The failing environment is in place for Reconfigure alone, so reading the file and flushing
    // the log afterwards are not affected by it.
    platform::Env::SetCurrent(loopEnv);
    EXPECT_EQ(ReadText("vireloft.cfg"), "[Application]\nA=1\n");
    EXPECT_NE(AppLog().find("Failed to write new config file, is the file read-only?"), std::string::npos);
    // Each round has to produce its own message; without clearing, the one from the round before
    // would be found.
    app_->log->Clear();
  }
}

}  // namespace
}  // namespace vireloft
