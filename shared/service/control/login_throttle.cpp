/*
 * Counts failed log-ins per address in fixed time windows. RetryAfter and AddFailure both go
 * through EntryOf, which picks the address's own entry or, when the table is full, the shared
 * group entry. Ended windows are cleared out only when the table is full; otherwise the next
 * failure restarts them in place.
 */
#include "shared/service/control/login_throttle.h"

#include "shared/platform/time/clock.h"

namespace vireloft {

int64_t CLoginThrottle::Now() { return platform::MonotonicTicks() / platform::MonotonicTicksPerSecond(); }

bool CLoginThrottle::WindowOver(const Entry& entry, int64_t now) {
  return now - entry.windowStart >= kWindowSeconds;
}

void CLoginThrottle::DropEnded(int64_t now) {
  // No window can end before the earliest one found last time.
  if (now < earliestEnd_) return;
  // With windows running since 100 and 250, the earliest end is 700, so calls before then skip the
  // walk.
  int64_t earliest = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (WindowOver(it->second, now)) {
      it = entries_.erase(it);
    } else {
      if (it->second.windowStart < earliest) earliest = it->second.windowStart;
      ++it;
    }
  }
  earliestEnd_ = earliest + kWindowSeconds;
}

CLoginThrottle::Entry* CLoginThrottle::EntryOf(const char* address, int64_t now, bool add) {
  const std::string key = address != nullptr ? address : "";
  auto found = entries_.find(key);
  if (found != entries_.end()) return &found->second;
  if (int(entries_.size()) >= kMaxKeys) DropEnded(now);
  // Tested again because the cleanup may have freed places.
  if (int(entries_.size()) >= kMaxKeys) return &group_;
  if (!add) return nullptr;
  Entry& entry = entries_[key];
  entry.windowStart = now;
  return &entry;
}

int64_t CLoginThrottle::RetryAfter(const char* address, int64_t now) {
  const Entry* entry = EntryOf(address, now, false);
  if (entry == nullptr || entry->failures < kMaxFailures || WindowOver(*entry, now)) return 0;
  // Ten failures in a window begun at 100 give 300 seconds at time 400.
  return entry->windowStart + kWindowSeconds - now;
}

void CLoginThrottle::AddFailure(const char* address, int64_t now) {
  Entry& entry = *EntryOf(address, now, true);
  if (WindowOver(entry, now)) {
    // This also clears the warned flag, so TakeWarning can answer true again in the new window.
    entry = Entry{};
    entry.windowStart = now;
  }
  ++entry.failures;
}

bool CLoginThrottle::TakeWarning(const char* address) {
  auto found = entries_.find(address != nullptr ? address : "");
  Entry* entry = found != entries_.end()            ? &found->second
                 : int(entries_.size()) >= kMaxKeys ? &group_
                                                    : nullptr;
  if (entry == nullptr || entry->warned) return false;
  entry->warned = true;
  return true;
}

void CLoginThrottle::Clear() {
  entries_.clear();
  earliestEnd_ = 0;
  group_ = Entry{};
}

}  // namespace vireloft
