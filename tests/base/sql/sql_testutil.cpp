/*
 * Provides the database tests with an in-memory database, checked SQL helpers and a recorder for
 * trace output. RecordingTrace installs a log factory whose logs append to one shared list,
 * TraceLines; its query methods read that list, and it is emptied when a recorder starts and ends.
 */
#include "tests/base/sql/sql_testutil.h"

#include <gtest/gtest.h>

namespace vireloft::testing {

namespace {

class RecordingLog : public CSqlTraceLog {
 public:
  explicit RecordingLog(std::string name) : name_(std::move(name)) {}
  void Write(int type, int level, const char* line) override {
    (void)level;
    TraceLines().push_back({name_, type, line});
  }

 private:
  std::string name_;
};

std::unique_ptr<CSqlTraceLog> MakeRecordingLog(const char* name, int historyFiles, long maxSizeKb) {
  (void)historyFiles;
  (void)maxSizeKb;
  return std::make_unique<RecordingLog>(name);
}

}  // namespace

// The list is shared by the whole process, so two recorders alive together would mix and clear
// each other's lines.
std::vector<TraceLine>& TraceLines() {
  static std::vector<TraceLine> lines;
  return lines;
}

RecordingTrace::RecordingTrace() {
  TraceLines().clear();
  SetSqlTraceLogFactory(MakeRecordingLog);
}

RecordingTrace::~RecordingTrace() {
  SetSqlTraceLogFactory(nullptr);
  TraceLines().clear();
}

std::vector<std::string> RecordingTrace::Of(const std::string& log) const {
  std::vector<std::string> out;
  for (const TraceLine& line : TraceLines()) {
    if (line.log == log) out.push_back(line.text);
  }
  return out;
}

bool RecordingTrace::AnyContains(const std::string& text) const {
  for (const TraceLine& line : TraceLines()) {
    if (line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

void OpenMemory(CSqlDatabase& db) {
  // A failed ASSERT leaves only this function; the calling test is marked failed but goes on.
  ASSERT_EQ(0,
            db.Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000, "MEMORY", false, nullptr));
  ASSERT_TRUE(db.IsOpen());
}

void Exec(CSqlDatabase& db, const char* sql) {
  int code = db.ExecuteSql(-1, sql, nullptr);
  ASSERT_TRUE(SqlSucceeded(code)) << sql << ": " << db.LastError().c_str();
}

std::string Scalar(CSqlDatabase& db, const char* sql) {
  // A separate query object leaves the one returned by db.Query() undisturbed.
  CSqlQuery q(sql);
  // An SQL error also gives "", the same as no row.
  if (q.Execute(&db) != SQLITE_ROW) return "";
  const char* text = q.GetTextAt(0);
  return text != nullptr ? text : "";
}

}  // namespace vireloft::testing
