#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/base/sql/sql_database.h"

namespace vireloft::testing {

// Trace lines written through the factory, per log name, for the tests.
struct TraceLine {
  std::string log;
  int type;
  std::string text;
};
std::vector<TraceLine>& TraceLines();
// Installs the recording factory for the life of the object.
class RecordingTrace {
 public:
  RecordingTrace();
  ~RecordingTrace();
  // Every recorded text of one log, in order.
  std::vector<std::string> Of(const std::string& log) const;
  // True when any line of any log contains the text.
  bool AnyContains(const std::string& text) const;
};

// Opens an in-memory database read-write; fails the test when it cannot.
void OpenMemory(CSqlDatabase& db);
// Runs SQL and fails the test unless it succeeds.
void Exec(CSqlDatabase& db, const char* sql);
// The first column of the first row of a query, "" for none or NULL.
std::string Scalar(CSqlDatabase& db, const char* sql);

}  // namespace vireloft::testing
