#pragma once

namespace vireloft {

// Fills the SQL wrapper's trace hook (shared/base/sql) with locked log files
// in the logs folder. The start-up sequence calls it once, before the first
// database is made; calling it again changes nothing.
void InstallSqlTraceLog();

}  // namespace vireloft
