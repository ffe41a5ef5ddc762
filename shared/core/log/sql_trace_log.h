#pragma once

#include <memory>

#include "shared/base/sql/sql_database.h"

namespace vireloft {

// A trace log named name in logs/ (a locked log file, shared safely by
// databases on several threads): the factory InstallSqlTraceLog installs.
std::unique_ptr<CSqlTraceLog> MakeSqlTraceLog(const char* name, int historyFiles, long maxSizeKb);

// Fills the SQL wrapper's trace hook (shared/base/sql) with locked log files
// in the logs folder. The start-up sequence calls it once, before the first
// database is made; calling it again changes nothing.
void InstallSqlTraceLog();

}  // namespace vireloft
