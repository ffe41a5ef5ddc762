#pragma once

#include <cstdint>

namespace vireloft {

class CLogFile;

// A whole-number setting counted in hours or days: the range the
// descriptor gives it (<allowed min max>) and the seconds in one unit.
struct SettingRange {
  const char* name;  // named in the warning
  int64_t low;
  int64_t high;
  int64_t unitSeconds;
};

// Cycles in hours (0 means 24) and cache ages in days (0 means none); the
// highest values keep every product of seconds within an int.
inline constexpr SettingRange kFeedCycleSetting{"feeds:feed:cycle", 0, 8760, 3600};
inline constexpr SettingRange kDefaultCycleSetting{"feeds:defaultcycle", 0, 8760, 3600};
inline constexpr SettingRange kOpmlDownloadCycleSetting{"opml downloadcycle", 0, 8760, 3600};
inline constexpr SettingRange kPageCycleSetting{"page:cycle", 0, 8760, 3600};
inline constexpr SettingRange kPageCacheDaysSetting{"page:cacheurldays", 0, 3650, 86400};

// The value within the range; a value outside is logged as a warning that
// names the setting and its owner (a feed or page name).
int64_t ClampSetting(const SettingRange& range, int64_t value, const char* owner, CLogFile* log);

// A cycle setting in seconds: clamped, 0 taken as 24 hours.
int CycleSeconds(const SettingRange& range, int64_t hours, const char* owner, CLogFile* log);

}  // namespace vireloft
