/*
 * Builds the range a setting may take, holds values to it and turns the held hours into seconds;
 * the range's upper bound is what lets that last multiplication fit an int.
 */
#include "app/feeds/setting_range.h"

#include <algorithm>

#include "shared/base/log/log_codes.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/core/log/log_file.h"

namespace vireloft {

SettingRange DescribedSettingRange(CXmlNode* descriptor, const char* reference, int64_t unitSeconds,
                                   const char* name) {
  SettingRange range = GetterHeldSetting(name != nullptr ? name : reference, unitSeconds);
  // Kept apart because the descriptor's numbers overwrite range. A stated range can narrow this
  // bound but not widen it: -5 to 1000000 hours becomes 0 to 596523.
  const SettingRange bound = range;
  if (descriptor != nullptr && GetConfigNumberRange(descriptor, reference, range.low, range.high)) {
    range.low = std::max(range.low, bound.low);
    range.high = std::min(range.high, bound.high);
  }
  return range;
}

int64_t ClampSetting(const SettingRange& range, int64_t value, const char* owner, CLogFile* log) {
  if (value >= range.low && value <= range.high) return value;
  const int64_t kept = value < range.low ? range.low : range.high;
  if (log != nullptr)
    log->LogF(kLogWarning, kLogGeneral, "'%s': setting %s = %lld is outside %lld to %lld; %lld is used",
              owner != nullptr ? owner : "", range.name, static_cast<long long>(value),
              static_cast<long long>(range.low), static_cast<long long>(range.high),
              static_cast<long long>(kept));
  return kept;
}

int CycleSeconds(const SettingRange& range, int64_t hours, const char* owner, CLogFile* log) {
  int64_t kept = ClampSetting(range, hours, owner, log);
  // Comes after the clamp, so where range.low is above 0 a 0 has already become range.low;
  // otherwise it gives 24 * 3600 = 86400 seconds.
  if (kept == 0) kept = 24;
  return static_cast<int>(kept * range.unitSeconds);
}

}  // namespace vireloft
