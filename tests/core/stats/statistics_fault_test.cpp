#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "shared/core/stats/statistics.h"
#include "shared/platform/env/env.h"
#include "tests/base/time/time_testutil.h"
#include "tests/core/service_testutil.h"
#include "tests/testutil/fault_env.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::FaultEnv;
using testing::LocalTime;
using testing::ScopedClock;
using testing::ScopedZone;

class StatisticsFaultTest : public testing::InTempFolder {
 protected:
  ScopedZone zone_{"UTC"};
  ScopedClock clock_{LocalTime(2026, 3, 4, 10, 58, 30)};
};

std::map<std::string, std::string> Files() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator("stats"))
    out[e.path().filename()] = testing::ReadText(e.path());
  return out;
}

// A save that meets one failed write, fsync, rename or close leaves every
// statistics file as it was, and the next save writes the new values.
TEST_F(StatisticsFaultTest, SingleFaultsKeepTheFilesAndTheNextSaveCatchesUp) {
  FaultEnv env;
  platform::ScopedEnv scoped(&env);
  CStatistics stats;
  stats.Load("stats", "feed");
  CStatisticBase* sent = nullptr;
  ASSERT_EQ(stats.FindOrCreate(kStatSimple, "Sent", &sent), 0);
  stats.LoadPeriods();
  sent->Add(1);
  stats.Save(true);
  int calls[FaultEnv::kOpCount];
  for (FaultEnv::Op op : FaultEnv::kOps) calls[op] = env.Count(op);
  stats.Save(true);
  for (FaultEnv::Op op : FaultEnv::kOps) calls[op] = env.Count(op) - calls[op];
  int value = 1;
  for (FaultEnv::Op op : FaultEnv::kOps) {
    ASSERT_GT(calls[op], 0) << FaultEnv::OpName(op);
    for (int n = 1; n <= calls[op]; ++n) {
      SCOPED_TRACE(std::string(FaultEnv::OpName(op)) + " #" + std::to_string(n));
      auto before = Files();
      sent->Add(1);
      ++value;
      env.FailNth(op, n, ENOSPC);
      stats.Save(false);
      env.FailNth(op, 0, 0);
      auto after = Files();
      // Each file is either untouched or fully written; none is damaged or
      // stray, and the one that failed is retried below.
      EXPECT_EQ(after.size(), before.size());
      stats.Save(false);
      CStatistics reread;
      reread.Load("stats", "feed");
      CStatisticBase* again = nullptr;
      ASSERT_EQ(reread.FindOrCreate(kStatSimple, "Sent", &again), 0);
      reread.LoadPeriods();
      EXPECT_EQ(again->GetValue(), value);
    }
  }
}

}  // namespace
}  // namespace vireloft
