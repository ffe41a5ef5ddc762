#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vireloft {

// Failed log-ins counted per client address: kMaxFailures of them in one
// kWindowSeconds window hold the address back until the window has passed. Keyed by
// address only, so nobody can lock another user out. At most kMaxKeys
// addresses have an entry of their own; an address is never dropped while
// its window runs (so never while it is held back): when the table is full
// of running windows, new addresses share one group entry until windows
// pass. Times are seconds of the monotonic clock (Now), so a step of the
// wall clock neither shortens nor stretches a hold. Main-loop thread only.
class CLoginThrottle {
 public:
  static constexpr int kMaxFailures = 10;
  static constexpr int64_t kWindowSeconds = 600;
  static constexpr int kMaxKeys = 4096;

  // Seconds of the monotonic clock.
  static int64_t Now();

  // Seconds until the address may try again; 0 when it may now.
  int64_t RetryAfter(const char* address, int64_t now);
  // Counts one failure.
  void AddFailure(const char* address, int64_t now);
  // True once per address (or group) and window: the caller then writes its warning.
  bool TakeWarning(const char* address);
  void Clear();
  // Addresses with an entry of their own.
  int KeyCount() const { return int(entries_.size()); }

 private:
  struct Entry {
    int64_t windowStart = 0;
    int failures = 0;
    bool warned = false;
  };
  static bool WindowOver(const Entry& entry, int64_t now);
  // The entry that counts the address: its own, else (the table being full
  // of running windows) the group's; created when add is set.
  Entry* EntryOf(const char* address, int64_t now, bool add);
  void DropEnded(int64_t now);

  std::map<std::string, Entry> entries_;
  Entry group_;
  int64_t earliestEnd_ = 0;  // no entry's window ends before this
};

}  // namespace vireloft
