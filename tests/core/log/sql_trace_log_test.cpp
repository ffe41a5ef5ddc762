/*
 * Runs an insert on a real database with SQL tracing on, then checks that the general log and the
 * log named at Open both show the statement and its result, with the text values masked.
 */
#include "shared/core/log/sql_trace_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shared/base/sql/sql_database.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ReadText;
using testing::TempDir;

TEST(SqlTraceLog, LinesGoToLogFilesWithoutValues) {
  TempDir dir(true);
  std::filesystem::create_directory("logs");
  testing::WriteText("logs/db.log", "");
  InstallSqlTraceLog();
  {
    CSqlDatabase db;
    ASSERT_EQ(
        0, db.Open("t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000, "DELETE", false, "mailindex"));
    ASSERT_EQ(SQLITE_DONE, db.ExecuteSql(-1, "CREATE TABLE u (name TEXT, password TEXT)", nullptr));
    CSqlQuery& q = db.Query();
    q.BeginInsert("u");
    q.AddText("name", "bob");
    q.AddText("password", "correct horse");
    q.BuildInsert();
    ASSERT_EQ(SQLITE_DONE, q.Execute(&db));
  }
  // The inner block has already closed the database, so no open connection is left when the
  // factory is cleared, and later tests start without this one.
  SetSqlTraceLogFactory(nullptr);
  for (const char* log : {"logs/db.log", "logs/mailindex.log"}) {
    std::string text = ReadText(log);
    EXPECT_NE(std::string::npos, text.find("INSERT INTO u (name,password) VALUES('?','?');")) << log;
    EXPECT_NE(std::string::npos, text.find(":DONE[1])")) << log;
    EXPECT_EQ(std::string::npos, text.find("correct horse")) << log;
    EXPECT_EQ(std::string::npos, text.find("bob")) << log;
  }
}

}  // namespace
}  // namespace vireloft
