#pragma once

namespace vireloft {

// Where a line goes when the code that writes it lies below the log files
// (the configuration's warnings about settings it repairs). CLogFile is one.
// Log takes a message type and level of log_codes.h; the implementation says
// which threads may call it.
class CLogTarget {
 public:
  CLogTarget() = default;
  CLogTarget(const CLogTarget&) = delete;
  CLogTarget& operator=(const CLogTarget&) = delete;
  virtual ~CLogTarget() = default;

  virtual void Log(int type, int level, const char* text) = 0;
};

}  // namespace vireloft
