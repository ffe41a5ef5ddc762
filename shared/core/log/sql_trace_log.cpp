#include "shared/core/log/sql_trace_log.h"

#include <memory>

#include "shared/base/sql/sql_database.h"
#include "shared/core/log/log_file.h"

namespace vireloft {

namespace {

// One SQL trace log: a CLockedLogFile in logs/, so that databases on several
// threads may share it.
class CSqlLockedTraceLog : public CSqlTraceLog {
 public:
  CSqlLockedTraceLog(const char* name, int historyFiles, long maxSizeKb) : log_(name, 0, 0) {
    log_.history = historyFiles;
    log_.maxSize = int(maxSizeKb);
  }
  ~CSqlLockedTraceLog() override { log_.Flush(1); }
  void Write(int type, int level, const char* line) override { log_.Log(type, level, line); }

 private:
  CLockedLogFile log_;
};

}  // namespace

std::unique_ptr<CSqlTraceLog> MakeSqlTraceLog(const char* name, int historyFiles, long maxSizeKb) {
  return std::make_unique<CSqlLockedTraceLog>(name, historyFiles, maxSizeKb);
}

void InstallSqlTraceLog() { SetSqlTraceLogFactory(MakeSqlTraceLog); }

}  // namespace vireloft
