#pragma once

#include <climits>
#include <cstdint>

namespace vireloft {

class CLogFile;
class CXmlNode;

// A whole-number setting counted in hours or days: the range a value may
// take and the seconds in one unit. The range is the descriptor's
// (<allowed min max>, DescribedSettingRange), never a copy of it here.
struct SettingRange {
  const char* name;  // named in the warning
  int64_t low;
  int64_t high;
  int64_t unitSeconds;
};

// A setting read through the typed getters of the configuration, which
// already hold the value to the descriptor's range and warn about it: only
// its unit, and the bound that keeps its seconds within an int (no count of
// hours or days is negative).
constexpr SettingRange GetterHeldSetting(const char* name, int64_t unitSeconds) {
  return {name, 0, INT_MAX / unitSeconds, unitSeconds};
}

// The range of a descriptor's setting (reference "section:parameter"), named
// by name (the reference when null). Without a descriptor or a stated range
// it is GetterHeldSetting's bound.
SettingRange DescribedSettingRange(CXmlNode* descriptor, const char* reference, int64_t unitSeconds,
                                   const char* name);

// Cycles in hours (0 means 24) and cache ages in days (0 means none), as the
// getters read them.
inline constexpr SettingRange kFeedCycleSetting = GetterHeldSetting("feeds:feed:cycle", 3600);
inline constexpr SettingRange kDefaultCycleSetting = GetterHeldSetting("feeds:defaultcycle", 3600);
inline constexpr SettingRange kPageCycleSetting = GetterHeldSetting("pages:page:cycle", 3600);
inline constexpr SettingRange kPageCacheDaysSetting = GetterHeldSetting("pages:page:cacheurldays", 86400);

// The value within the range; a value outside is logged as a warning that
// names the setting and its owner (a feed or page name).
int64_t ClampSetting(const SettingRange& range, int64_t value, const char* owner, CLogFile* log);

// A cycle setting in seconds: clamped, 0 taken as 24 hours.
int CycleSeconds(const SettingRange& range, int64_t hours, const char* owner, CLogFile* log);

}  // namespace vireloft
