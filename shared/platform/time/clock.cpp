/*
 * Reads wall and monotonic time from a replaceable source or else from Env, detects steps between
 * the two clocks, and converts times to and from calendar fields. The sources are process-wide
 * atomics, while the memo of local breakdowns belongs to each thread. LocalBrokenDown uses the
 * memo only while a LocalTimeMemoScope is open.
 */
#include "shared/platform/time/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include "shared/platform/env/env.h"

namespace vireloft::platform {
namespace {

std::atomic<WallClockSource> g_source{nullptr};
std::atomic<MonotonicSource> g_monotonic{nullptr};

// A thread's remembered local breakdowns (LocalTimeMemoScope).
struct LocalTimeMemo {
  static constexpr int kEntries = 4;
  int scopes = 0;
  int used = 0;
  int next = 0;
  int64_t times[kEntries] = {};
  struct tm fields[kEntries] = {};

  // Leaves scopes alone, so a scope still open starts filling the memo afresh.
  void Forget() { used = next = 0; }
};
thread_local LocalTimeMemo t_localMemo;

}  // namespace

int64_t WallClockNow() {
  WallClockSource source = g_source.load(std::memory_order_acquire);
  if (source != nullptr) return source();
  return Env::Current()->WallClockNow();
}

void SetWallClockSource(WallClockSource source) { g_source.store(source, std::memory_order_release); }

int MillisecondsIntoWallSecond() {
  struct timespec now;
  // Only this read has a fraction. If the second turns before WallClockNow is read, the two
  // seconds differ and the answer is 0.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  // A clock that is not the system's (a test's) has no parts of seconds.
  if (WallClockNow() != int64_t(now.tv_sec)) return 0;
  return int(now.tv_nsec / 1000000);
}

int64_t MonotonicTicks() {
  MonotonicSource source = g_monotonic.load(std::memory_order_acquire);
  if (source != nullptr) return source();
  return Env::Current()->MonotonicNanoseconds();
}

void SetMonotonicSource(MonotonicSource source) { g_monotonic.store(source, std::memory_order_release); }

int64_t CWallClockWatch::Look() {
  const int64_t wall = WallClockNow();
  const int64_t ticks = MonotonicTicks();
  if (!started_) {
    started_ = true;
    wall_ = wall;
    ticks_ = ticks;
    return 0;
  }
  // Each look measures from the one before: a time service's slewing never
  // adds up to a step.
  const int64_t elapsed = (ticks - ticks_) / MonotonicTicksPerSecond();
  // If the wall clock moved 3605 s while 5 s elapsed, the step is 3600; a wall clock set back 60 s
  // in that time moved -55 and gives -60.
  const int64_t step = (wall - wall_) - elapsed;
  wall_ = wall;
  ticks_ = ticks;
  // A difference of 2 counts as no step, and 3 is reported.
  if (step >= -kToleranceSeconds && step <= kToleranceSeconds) return 0;
  return step;
}

int64_t MonotonicTicksPerSecond() { return 1000000000; }

bool UtcBrokenDown(int64_t time, struct tm* out) {
  time_t t = static_cast<time_t>(time);
  return gmtime_r(&t, out) != nullptr;
}

bool LocalBrokenDown(int64_t time, struct tm* out) {
  LocalTimeMemo& memo = t_localMemo;
  if (memo.scopes > 0) {
    for (int i = 0; i < memo.used; ++i) {
      if (memo.times[i] == time) {
        *out = memo.fields[i];
        return true;
      }
    }
  }
  time_t t = static_cast<time_t>(time);
  if (localtime_r(&t, out) == nullptr) return false;
  // Only successful breakdowns are remembered.
  if (memo.scopes > 0) {
    memo.times[memo.next] = time;
    memo.fields[memo.next] = *out;
    // The slots form a ring: the fifth distinct time overwrites slot 0, while used stays at 4.
    memo.next = (memo.next + 1) % LocalTimeMemo::kEntries;
    if (memo.used < LocalTimeMemo::kEntries) ++memo.used;
  }
  return true;
}

int64_t LocalToTime(struct tm* fields) {
  // Cleared because -1 is also the valid time one second before the epoch; a nonzero errno marks
  // the failure.
  errno = 0;
  time_t t = mktime(fields);
  if (t == static_cast<time_t>(-1) && errno != 0) return -1;
  return static_cast<int64_t>(t);
}

int64_t LocalUtcOffsetAt(int64_t time) {
  struct tm local;
  if (!LocalBrokenDown(time, &local)) return 0;
  return local.tm_gmtoff;
}

void ReloadTimeZone() {
  tzset();
  t_localMemo.Forget();
}

LocalTimeMemoScope::LocalTimeMemoScope() { ++t_localMemo.scopes; }

LocalTimeMemoScope::~LocalTimeMemoScope() {
  // An inner scope leaves the memo in place for the outer one.
  if (--t_localMemo.scopes == 0) t_localMemo.Forget();
}

}  // namespace vireloft::platform
