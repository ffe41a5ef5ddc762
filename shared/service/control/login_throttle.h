#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vireloft {

// Failed log-ins counted per client address: kMaxFailures of them in one
// kWindowSeconds window hold the address back until the window has passed. Keyed by
// address only, so nobody can lock another user out. At most kMaxKeys
// addresses are kept; the oldest window goes first. Main-loop thread only.
class CLoginThrottle {
 public:
  static constexpr int kMaxFailures = 10;
  static constexpr int64_t kWindowSeconds = 600;
  static constexpr int kMaxKeys = 4096;

  // Seconds until the address may try again; 0 when it may now.
  int64_t RetryAfter(const char* address, int64_t now) const;
  // Counts one failure.
  void AddFailure(const char* address, int64_t now);
  // True once per address and window: the caller then writes its warning.
  bool TakeWarning(const char* address);
  void Clear() { entries_.clear(); }
  int KeyCount() const { return int(entries_.size()); }

 private:
  struct Entry {
    int64_t windowStart = 0;
    int failures = 0;
    bool warned = false;
  };
  void DropOldest();

  std::map<std::string, Entry> entries_;
};

}  // namespace vireloft
