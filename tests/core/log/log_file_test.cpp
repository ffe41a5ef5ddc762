#include "shared/core/log/log_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform/env/env.h"
#include "shared/platform/thread_annotations.h"
#include "tests/base/time/time_testutil.h"
#include "tests/core/service_testutil.h"
#include "tests/testutil/fault_env.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::ScopedClock;
using testing::ScopedZone;
using testing::UtcTime;

std::string Take(char* text) {
  if (text == nullptr) return "(null)";
  std::string out(text);
  std::free(text);
  return out;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class LogFileTest : public testing::InTempFolder {
 protected:
  void SetUp() override {
    InTempFolder::SetUp();
    fs::create_directory("logs");
  }
  ScopedZone zone_{"UTC"};
  ScopedClock clock_{UtcTime(2025, 12, 31, 23, 59, 58)};
};

TEST_F(LogFileTest, LinesCarryStampAndTypeAndPassTheFilter) {
  struct Case {
    int type;
    int level;
    bool written;
  } cases[] = {
      {kLogError, kLogGeneral, true},    {kLogMessage, kLogFull, true},
      {kLogMessage, kLogDebug, false},   {kLogWarning, kLogGeneral, false},  // type bit 2 cleared below
      {kLogWarning, kLogCritical, true},                                     // level 1 passes any mask
      {kLogConfig, kLogOff, true},  // level 0 is below the log's level
  };
  {
    CLogFile log("app", 1, 0, 1);
    log.typeMask = 0xffff & ~(1 << kLogWarning);
    for (const Case& c : cases) log.LogF(c.type, c.level, "line %d/%d", c.type, c.level);
  }
  std::string text = ReadText("app.log");
  for (const Case& c : cases) {
    std::string line = std::string("31/12/2025 23:59:58 ") + LogTypeName(c.type) + ": line " +
                       std::to_string(c.type) + "/" + std::to_string(c.level) + "\r\n";
    EXPECT_EQ(text.find(line) != std::string::npos, c.written) << line;
  }
}

TEST_F(LogFileTest, BannersOpenAndCloseTheLog) {
  {
    CLockedLogFile log("svc", 0, 1);
    log.Log(kLogMessage, kLogGeneral, "hello");
  }
  EXPECT_EQ(ReadText("logs/svc.log"),
            "31/12/2025 23:59:58 svc Log started.\r\n"
            "31/12/2025 23:59:58 Message: hello\r\n"
            "31/12/2025 23:59:58 svc Log ended.\r\n");
}

// A held log writes nothing, critical lines neither; let go it writes
// what waited, silenced it writes nothing at all, no closing banner either.
TEST_F(LogFileTest, AHeldLogWritesOnlyOnceLetGoAndASilencedOneNever) {
  {
    CLockedLogFile log("service", 0, 1);
    log.Hold(true);
    log.Log(kLogService, kLogCritical, "waits");
    log.Flush(1);
    EXPECT_FALSE(fs::exists("logs/service.log"));
    log.Hold(false);
    log.Flush(1);
    EXPECT_NE(ReadText("logs/service.log").find("Service: waits\r\n"), std::string::npos);
  }
  EXPECT_EQ(CountOf(ReadText("logs/service.log"), "Log ended."), 1);
  {
    CLockedLogFile log("client", 0, 1);
    log.Hold(true);
    log.Log(kLogService, kLogCritical, "an option ran");
    log.Silence();
    log.Log(kLogService, kLogCritical, "Exiting");
    log.Flush(1);
  }
  EXPECT_FALSE(fs::exists("logs/client.log"));
}

TEST_F(LogFileTest, ALogWithoutALineLeavesNoFileAndOneFilteredOutNeither) {
  {
    CLogFile quiet("quiet", 1, 0, 0);
    CLogFile filtered("filtered", 1, 0, 0);
    filtered.level = kLogGeneral;
    filtered.LogF(kLogMessage, kLogDebug, "not kept");
    CLogFile kept("kept", 1, 0, 0);
    kept.LogF(kLogMessage, kLogGeneral, "kept");
  }
  EXPECT_FALSE(fs::exists("quiet.log"));
  EXPECT_FALSE(fs::exists("filtered.log"));
  EXPECT_NE(ReadText("kept.log").find(" kept\r\n"), std::string::npos);
}

TEST_F(LogFileTest, LinesWaitForTheNextSecondUnlessCritical) {
  CLogFile log("app", 1, 0, 0);
  log.Log(kLogMessage, kLogGeneral, "same second");
  EXPECT_EQ(ReadText("app.log"), "");
  log.Log(kLogError, kLogCritical, "critical");
  // On disk when the call returns, with the line that waited before it.
  EXPECT_EQ(ReadText("app.log"), "31/12/2025 23:59:58 same second\r\n31/12/2025 23:59:58 critical\r\n");
  log.Log(kLogMessage, kLogGeneral, "waits");
  EXPECT_EQ(CountOf(ReadText("app.log"), "waits"), 0);
  ScopedClock::Now() += 1;
  log.Log(kLogMessage, kLogGeneral, "next second");
  EXPECT_EQ(CountOf(ReadText("app.log"), "\r\n"), 4);
}

TEST_F(LogFileTest, FlushWaitingWritesLinesThatWaitedLongEnough) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked);
    fs::remove("q.log");
    std::unique_ptr<CLogFile> log =
        locked ? std::make_unique<CLockedLogFile>("q", 1, 0) : std::make_unique<CLogFile>("q", 1, 0, 0);
    EXPECT_FALSE(log->FlushWaiting(0));  // nothing waits
    log->Log(kLogMessage, kLogGeneral, "quiet line");
    ASSERT_EQ(CountOf(ReadText("q.log"), "quiet line"), 0);  // same second: it waits
    // No later line comes; the owner's loop writes it once it waited long
    // enough, and not before.
    EXPECT_TRUE(log->FlushWaiting(60000));
    EXPECT_EQ(CountOf(ReadText("q.log"), "quiet line"), 0);
    EXPECT_FALSE(log->FlushWaiting(0));
    EXPECT_EQ(CountOf(ReadText("q.log"), "quiet line"), 1);
    EXPECT_FALSE(log->FlushWaiting(0));
    EXPECT_EQ(CountOf(ReadText("q.log"), "quiet line"), 1);
  }
}

TEST_F(LogFileTest, AFilteredCallStillRunsTheWriteTestExceptUnlockedLogF) {
  struct Case {
    bool locked;
    bool formatted;
    bool writes;
  } cases[] = {{false, false, true}, {false, true, false}, {true, false, true}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.locked) + "/" + std::to_string(c.formatted));
    fs::remove("w.log");
    std::unique_ptr<CLogFile> log =
        c.locked ? std::make_unique<CLockedLogFile>("w", 1, 0) : std::make_unique<CLogFile>("w", 1, 0, 0);
    log->level = kLogGeneral;
    log->Log(kLogMessage, kLogGeneral, "waiting");
    ASSERT_EQ(CountOf(ReadText("w.log"), "waiting"), 0);
    ScopedClock::Now() += 1;
    if (c.formatted) {
      log->LogF(kLogMessage, kLogDebug, "%s", "filtered");
    } else {
      log->Log(kLogMessage, kLogDebug, "filtered");
    }
    std::string text = ReadText("w.log");
    EXPECT_EQ(CountOf(text, "waiting"), c.writes ? 1 : 0);
    EXPECT_EQ(CountOf(text, "filtered"), 0);
  }
}

TEST_F(LogFileTest, RotationKeepsTheConfiguredHistory) {
  CLogFile log("rot", 0, 0, 0);
  log.maxSize = 1;
  log.history = 3;
  std::string filler(100, 'x');
  for (int i = 0; i < 200; ++i) log.LogF(kLogError, kLogCritical, "%03d %s", i, filler.c_str());
  log.WaitForRotation();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("logs")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"rot.log", "rot0.log", "rot1.log", "rot2.log"}));
  // Newest lines in the live file, the ones before them in history 0; the
  // lines written while the last rotation was being done end history 0.
  std::string live = ReadText("logs/rot.log");
  std::string history0 = ReadText("logs/rot0.log");
  EXPECT_EQ(live.empty() ? history0.substr(history0.size() - 106) : live.substr(live.size() - 106),
            "199 " + filler + "\r\n");
  // Rotation comes once the count passes the limit in whole KB.
  EXPECT_LT(live.size(), 2048u + 130u);
  EXPECT_GT(history0.size(), 1024u);
  EXPECT_EQ(ReadText("logs/rot1.log").find("199 x"), std::string::npos);
}

TEST_F(LogFileTest, HistoryOfZeroKeepsOneFile) {
  CLogFile log("one", 1, 0, 0);
  log.maxSize = 1;
  log.history = 0;
  for (int i = 0; i < 60; ++i) log.LogF(kLogError, kLogCritical, "%s", std::string(100, 'y').c_str());
  log.WaitForRotation();
  EXPECT_TRUE(fs::exists("one0.log"));
  EXPECT_FALSE(fs::exists("one1.log"));
}

// The numbers of the "line N" lines of a log's files read oldest first
// (history history-1 down to 0, then the live file), and the banner words
// in the same order.
struct LogContent {
  std::vector<int> numbers;
  std::vector<std::string> banners;
};

LogContent ReadLogInOrder(const std::string& stem, int history) {
  LogContent out;
  std::vector<std::string> files;
  for (int n = history - 1; n >= 0; --n) files.push_back(stem + std::to_string(n) + ".log");
  files.push_back(stem + ".log");
  for (const std::string& file : files) {
    std::string text = testing::ReadText(file);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 2;
      size_t at = line.find("line ");
      if (at != std::string::npos) {
        out.numbers.push_back(std::atoi(line.c_str() + at + 5));
      } else if (line.find("Log started.") != std::string::npos) {
        out.banners.push_back("started");
      } else if (line.find("Log ended.") != std::string::npos) {
        out.banners.push_back("ended");
      }
    }
  }
  return out;
}

std::vector<int> Numbers(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Many rotations, each line forced out alone or lines gathered into KB
// writes, from one thread or several: every line is in exactly one file, the
// files hold them in the order logged, and no history file passes its number.
TEST_F(LogFileTest, RotationsKeepEveryLineOnceAndInOrder) {
  struct Case {
    const char* name;
    int level;  // kLogCritical forces a write a line
    int history;
    int lines;
    int threads;
    int keptAtLeast;  // lines the history must still hold (all of them when it is large)
  } cases[] = {
      {"forced", kLogCritical, 100, 600, 1, 600},
      {"gathered", kLogGeneral, 100, 600, 1, 600},
      {"short history", kLogCritical, 3, 600, 1, 20},
      {"threads", kLogGeneral, 100, 800, 4, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = std::string("logs/order") + std::to_string(&c - cases);
    {
      CLockedLogFile log(stem.substr(5).c_str(), 0, 1);
      log.maxSize = 1;
      log.history = c.history;
      std::string filler(90, 'o');
      std::atomic<int> next{0};
      std::vector<std::thread> threads;
      // Numbers are taken under the log's lock, so that the file order is
      // the numbers' order with several threads too.
      for (int t = 0; t < c.threads; ++t)
        threads.emplace_back([&] {
          for (;;) {
            CSingleLock lock(log.GetLock(), true);
            int i = next++;
            if (i >= c.lines) return;
            log.LogF(kLogMessage, c.level, "line %d %s", i, filler.c_str());
          }
        });
      for (auto& th : threads) th.join();
    }
    for (int n = c.history; n < c.history + 3; ++n)
      EXPECT_FALSE(fs::exists(stem + std::to_string(n) + ".log"));
    LogContent content = ReadLogInOrder(stem, c.history);
    ASSERT_GE(int(content.numbers.size()), c.keptAtLeast);
    // What the history still holds is the last lines, each once, in order.
    EXPECT_EQ(content.numbers, Numbers(c.lines - int(content.numbers.size()), c.lines));
    EXPECT_EQ(content.banners.back(), "ended");
    // A history file holds at most two limits (2 KB each at 1 KB: the
    // count passes it in whole KB): what came before its rotation was handed
    // over, and at most a limit more while it was being done.
    for (int n = 0; n < c.history; ++n) {
      std::string file = stem + std::to_string(n) + ".log";
      if (fs::exists(file)) {
        EXPECT_LT(fs::file_size(file), 2u * 2048u + 2u * 1200u) << file;
      }
    }
  }
}

// A stop and a start between rotations: the second run's log goes on from
// the first's files, its lines after the first's, its history numbered on.
TEST_F(LogFileTest, RotationGoesOnAfterARestart) {
  const int history = 60;
  std::string filler(90, 'r');
  for (int run = 0; run < 3; ++run) {
    CLogFile log("again", 0, 1, 0);
    log.Configure(nullptr, nullptr, nullptr);  // takes the size of the live file
    log.maxSize = 1;
    log.history = history;
    for (int i = run * 150; i < (run + 1) * 150; ++i)
      log.LogF(kLogMessage, kLogCritical, "line %d %s", i, filler.c_str());
  }
  LogContent content = ReadLogInOrder("logs/again", history);
  EXPECT_EQ(content.numbers, Numbers(0, 450));
  EXPECT_EQ(content.banners,
            (std::vector<std::string>{"started", "ended", "started", "ended", "started", "ended"}));
  EXPECT_LT(fs::file_size("logs/again.log"), 2u * 1024u + 200u);
}

// A seam whose rename into one path waits until the test lets it go (at
// most 10 s): a rename done by the thread that logs holds that thread.
class HeldRenameEnv : public platform::EnvWrapper {
 public:
  explicit HeldRenameEnv(std::string target)
      : EnvWrapper(platform::Env::Default()), target_(std::move(target)) {}

  int Rename(const char* from, const char* to, bool replace) override {
    std::string path(to);
    if (path.size() >= target_.size() &&
        path.compare(path.size() - target_.size(), target_.size(), target_) == 0) {
      CMutexLock lock(mutex_);
      if (!held_) {
        held_ = true;
        holder_ = std::this_thread::get_id();
        changed_.NotifyAll();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!released_ && std::chrono::steady_clock::now() < until) changed_.WaitUntil(mutex_, until);
        timedOut_ = !released_;
      }
    }
    return EnvWrapper::Rename(from, to, replace);
  }
  // Whether a held rename began within 10 s, and on which thread.
  bool WaitHeld(std::thread::id* thread) {
    CMutexLock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!held_ && std::chrono::steady_clock::now() < until) changed_.WaitUntil(mutex_, until);
    *thread = holder_;
    return held_;
  }
  void Release() {
    CMutexLock lock(mutex_);
    released_ = true;
    changed_.NotifyAll();
  }
  bool TimedOut() {
    CMutexLock lock(mutex_);
    return timedOut_;
  }

 private:
  const std::string target_;
  CMutex mutex_;
  CCondition changed_;
  bool held_ GUARDED_BY(mutex_) = false;
  bool released_ GUARDED_BY(mutex_) = false;
  bool timedOut_ GUARDED_BY(mutex_) = false;
  std::thread::id holder_ GUARDED_BY(mutex_);
};

// The renames of a rotation do not hold the thread that logs: while the
// live file's move into the history is held, the logging thread goes on
// writing, and its lines land in order around the rotation.
TEST_F(LogFileTest, RotationRenamesOffTheThreadThatLogs) {
  HeldRenameEnv env("/logs/held0.log");
  platform::ScopedEnv scoped(&env);
  std::string filler(90, 'h');
  {
    CLogFile log("held", 0, 0, 0);
    log.maxSize = 1;
    log.history = 2;
    // Lines of about 120 bytes: the count passes 2 KB at the 18th.
    int i = 0;
    for (; i < 20; ++i) log.LogF(kLogMessage, kLogCritical, "line %d %s", i, filler.c_str());
    // Less than a limit more while the move is held.
    for (; i < 30; ++i) log.LogF(kLogMessage, kLogCritical, "line %d %s", i, filler.c_str());
    std::thread::id renamer;
    ASSERT_TRUE(env.WaitHeld(&renamer));
    EXPECT_NE(renamer, std::this_thread::get_id());
    env.Release();
    EXPECT_FALSE(env.TimedOut());
    log.WaitForRotation();
    EXPECT_EQ(ReadLogInOrder("logs/held", 1).numbers, Numbers(0, 30));
    EXPECT_EQ(ReadText("logs/held.log"), "");
    // The next line goes to the new live file; a reader finds the first in
    // history 0.
    log.LogF(kLogMessage, kLogCritical, "line %d %s", i++, filler.c_str());
    EXPECT_EQ(Take(log.ReadLines(100, "*line 0 *")), "31/12/2025 23:59:58 line 0 " + filler + "\r\n");
    for (; i < 40; ++i) log.LogF(kLogMessage, kLogCritical, "line %d %s", i, filler.c_str());
  }
  EXPECT_FALSE(env.TimedOut());
  EXPECT_EQ(ReadLogInOrder("logs/held", 2).numbers, Numbers(0, 40));
  EXPECT_EQ(ReadLogInOrder("logs/held", 0).numbers, Numbers(30, 40));
}

TEST_F(LogFileTest, ReadLinesWithoutFilterReturnsTheLastLines) {
  WriteText("logs/r.log", "first\r\nsecond\r\nthird\r\n");
  CLogFile log("r", 0, 0, 0);
  struct Case {
    int count;
    const char* expected;
  } cases[] = {
      {5, "first\r\nsecond\r\nthird\r\n"},  // the file's first line is included
      {3, "first\r\nsecond\r\nthird\r\n"},  {2, "second\r\nthird\r\n"}, {1, "third\r\n"}, {0, ""},
      {-1, "first\r\nsecond\r\nthird\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Take(log.ReadLines(c.count, nullptr)), c.expected) << c.count;
  EXPECT_EQ(Take(log.ReadLines(2, "")), "second\r\nthird\r\n");
}

TEST_F(LogFileTest, ReadLinesDropsTheLineCutByTheWindow) {
  // A file longer than one window: the line the window cuts is never shown.
  std::string text;
  for (int i = 0; text.size() < size_t(kLogReadWindow) + 5000; ++i)
    text += "line " + std::to_string(i) + " " + std::string(50, 'z') + "\r\n";
  WriteText("big.log", text);
  CLogFile log("big", 1, 0, 0);
  std::string all = Take(log.ReadLines(1000000, nullptr));
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.rfind("line ", 0), 0u);
  EXPECT_EQ(text.compare(text.size() - all.size(), all.size(), all), 0);
  EXPECT_LE(all.size(), size_t(kLogReadWindow));
}

TEST_F(LogFileTest, ReadLinesWithFilterReachesEarlierWindowsAndHistory) {
  std::string live;
  for (int i = 0; live.size() < 3 * size_t(kLogReadWindow); ++i) {
    char line[96];
    std::snprintf(line, sizeof(line), "entry %06d %s\r\n", i, i == 7 ? "needle" : "hay hay hay hay hay hay");
    live += line;
  }
  WriteText("logs/f.log", live);
  WriteText("logs/f0.log", "old error one\r\nquiet\r\nold ERROR two\r\n");
  WriteText("logs/f1.log", "older error\r\n");
  CLogFile log("f", 0, 0, 0);

  EXPECT_EQ(Take(log.ReadLines(5, "*needle*")), "entry 000007 needle\r\n");
  EXPECT_EQ(Take(log.ReadLines(2, "*error*")), "old error one\r\nold ERROR two\r\n");
  EXPECT_EQ(Take(log.ReadLines(50, "*error*")), "older error\r\nold error one\r\nold ERROR two\r\n");
  EXPECT_EQ(Take(log.ReadLines(50, "old* + *two")), "old ERROR two\r\n");
  EXPECT_EQ(Take(log.ReadLines(50, "*absent*")), "No filter matches");
  // An empty live file reads as nothing, with or without a filter.
  WriteText("logs/f.log", "");
  EXPECT_EQ(Take(log.ReadLines(5, "*error*")), "(null)");
  EXPECT_EQ(Take(log.ReadLines(5, nullptr)), "(null)");
  fs::remove("logs/f.log");
  EXPECT_EQ(Take(log.ReadLines(5, "*error*")), "(null)");
}

TEST_F(LogFileTest, ClearEmptiesTheFileAndRestartsTheSizeCount) {
  CLogFile log("c", 1, 0, 0);
  log.maxSize = 2;
  log.history = 1;
  std::string filler(100, 'c');
  for (int i = 0; i < 15; ++i) log.LogF(kLogError, kLogCritical, "%s", filler.c_str());
  ASSERT_FALSE(fs::exists("c0.log"));
  log.Clear();
  EXPECT_EQ(ReadText("c.log"), "");
  EXPECT_EQ(log.currentSize, 0);
  for (int i = 0; i < 15; ++i) log.LogF(kLogError, kLogCritical, "%s", filler.c_str());
  // 1.5 KB since the clear: below the limit, so nothing rotated.
  EXPECT_FALSE(fs::exists("c0.log"));
  EXPECT_EQ(CountOf(ReadText("c.log"), "\r\n"), 15);
}

TEST_F(LogFileTest, PendingLinesAreCappedWhileTheFileCannotOpen) {
  fs::remove("logs");
  CLogFile log("cap", 0, 0, 0);
  log.maxSize = 100000;
  std::string filler(1000, 'p');
  int lines = 2 * kLogMaxPendingBytes / 1000;
  for (int i = 0; i < lines; ++i) log.LogF(kLogError, kLogCritical, "%s", filler.c_str());
  EXPECT_LE(log.MemoryUsage(), 2L * kLogMaxPendingBytes + 200000);
  fs::create_directory("logs");
  log.Flush(1);
  std::string text = ReadText("logs/cap.log");
  int kept = CountOf(text, filler);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, lines);
  EXPECT_NE(text.find(std::to_string(lines - kept) + " log lines were dropped"), std::string::npos);
}

// A full disk: the file opens but every write fails. The lines waiting for
// it are capped the same way, and counted once writing works again.
TEST_F(LogFileTest, PendingLinesAreCappedWhileWritesFail) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::create_symlink("/dev/full", "full.log");
  CLogFile log("full", 1, 0, 0);
  log.maxSize = 100000;
  std::string filler(1000, 'f');
  int lines = 3 * kLogMaxPendingBytes / 1000;
  for (int i = 0; i < lines; ++i) log.LogF(kLogError, kLogCritical, "%s", filler.c_str());
  EXPECT_LE(log.MemoryUsage(), 2L * kLogMaxPendingBytes + 200000);
  fs::remove("full.log");
  log.Flush(1);
  log.Flush(1);
  std::string text = ReadText("full.log");
  int kept = CountOf(text, filler);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, lines);
  EXPECT_NE(text.find(std::to_string(lines - kept) +
                      " log lines were dropped while the log file could not be written"),
            std::string::npos);
}

// A write that fails leaves the lines already in the file as they were;
// the lines it carried go out with the next write, none lost.
TEST_F(LogFileTest, FailedWriteKeepsTheFileAndRetriesTheLines) {
  testing::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  CLogFile log("w", 1, 0, 0);
  log.Log(kLogError, kLogCritical, "one");
  log.Log(kLogError, kLogCritical, "two");
  std::string before = ReadText("w.log");
  ASSERT_EQ(CountOf(before, "\r\n"), 2);
  for (int error : {ENOSPC, EIO}) {
    env.FailNth(testing::FaultEnv::kWrite, 1, error);
    log.Log(kLogError, kLogCritical, error == ENOSPC ? "three" : "four");
    EXPECT_EQ(ReadText("w.log"), before);
    before = ReadText("w.log");
  }
  log.Log(kLogError, kLogCritical, "five");
  std::string text = ReadText("w.log");
  EXPECT_EQ(CountOf(text, "\r\n"), 5);
  size_t at = 0;
  for (const char* word : {"one", "two", "three", "four", "five"}) {
    size_t found = text.find(word, at);
    EXPECT_NE(found, std::string::npos) << word;
    at = found;
  }
}

TEST_F(LogFileTest, LockedLogKeepsEveryLineFromSeveralThreads) {
  {
    CLockedLogFile log("mt", 1, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 500; ++i) log.LogF(kLogMessage, kLogGeneral, "thread %d line %d", t, i);
      });
    for (auto& th : threads) th.join();
  }
  std::string text = ReadText("mt.log");
  EXPECT_EQ(CountOf(text, "\r\n"), 2000);
  EXPECT_NE(text.find("thread 3 line 499\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vireloft
