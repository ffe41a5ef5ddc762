#pragma once

namespace vireloft {

// Message types: the first argument of every logging call. They live in the
// foundation so that code below the log files (templates, SQL trace) names
// them the same way.
enum LogType : int {
  kLogNone = 0,
  kLogError = 1,
  kLogWarning = 2,
  kLogMessage = 3,
  kLogConfig = 4,
  kLogService = 5,
};
// Levels: the second argument. Level-1 lines pass every filter.
enum LogLevel : int {
  kLogOff = 0,
  kLogCritical = 1,
  kLogGeneral = 2,
  kLogVerbose = 3,
  kLogFull = 4,
  kLogDebug = 5,
};
inline constexpr int kLogTypeCount = 6;
inline constexpr int kLogLevelCount = 6;

}  // namespace vireloft
