#include "shared/service/control/login_throttle.h"

namespace vireloft {

int64_t CLoginThrottle::RetryAfter(const char* address, int64_t now) const {
  auto found = entries_.find(address != nullptr ? address : "");
  if (found == entries_.end() || found->second.failures < kMaxFailures) return 0;
  const int64_t left = found->second.windowStart + kWindowSeconds - now;
  return left > 0 ? left : 0;
}

void CLoginThrottle::AddFailure(const char* address, int64_t now) {
  const std::string key = address != nullptr ? address : "";
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (int(entries_.size()) >= kMaxKeys) DropOldest();
    found = entries_.emplace(key, Entry{}).first;
    found->second.windowStart = now;
  }
  Entry& entry = found->second;
  if (now - entry.windowStart >= kWindowSeconds || now < entry.windowStart) {
    entry = Entry{};
    entry.windowStart = now;
  }
  ++entry.failures;
}

bool CLoginThrottle::TakeWarning(const char* address) {
  auto found = entries_.find(address != nullptr ? address : "");
  if (found == entries_.end() || found->second.warned) return false;
  found->second.warned = true;
  return true;
}

void CLoginThrottle::DropOldest() {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (oldest == entries_.end() || it->second.windowStart < oldest->second.windowStart) oldest = it;
  if (oldest != entries_.end()) entries_.erase(oldest);
}

}  // namespace vireloft
