#include "shared/core/stats/statistics_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/base/time/time_testutil.h"
#include "tests/core/service_testutil.h"

namespace vireloft {
namespace {

using testing::ScopedClock;
using testing::UtcTime;

class StatisticsFileTest : public testing::InTempFolder {
 protected:
  ScopedClock clock_{UtcTime(2026, 3, 4, 10, 0, 0)};
};

TEST_F(StatisticsFileTest, CountersSaveAndLoadThemselves) {
  {
    CStatisticsFile file;
    auto total = std::make_unique<CStatCounter>("sent");
    total->Add(40);
    total->Add(2);
    auto sampled = std::make_unique<CSampledCounter>("hits", 3, 0);
    // No interval: every change is sampled; the ring wraps after three.
    for (int n : {1, 2, 3, 4}) sampled->Add(n);
    EXPECT_EQ(sampled->Samples(), (std::vector<long>{10, 3, 6}));
    file.AddCounter(std::move(total));
    file.AddCounter(std::move(sampled));
    ASSERT_EQ(file.Save("old.stats"), 0);
  }
  std::string text = ReadText("old.stats");
  EXPECT_NE(text.find("sent=42"), std::string::npos) << text;
  EXPECT_NE(text.find("hits=3,6,10,"), std::string::npos) << text;  // oldest sample first

  CStatisticsFile file;
  auto* total = new CStatCounter("sent");
  auto* sampled = new CSampledCounter("hits", 2, 0);
  file.AddCounter(std::unique_ptr<CStatCounter>(total));
  file.AddCounter(std::unique_ptr<CStatCounter>(sampled));
  ASSERT_EQ(file.LoadFrom("old.stats"), 0);
  EXPECT_EQ(total->GetValue(), 42);
  // At most as many samples as the ring holds; the value is the last one read.
  EXPECT_EQ(sampled->Samples(), (std::vector<long>{3, 6}));
  EXPECT_EQ(sampled->GetValue(), 6);
}

TEST_F(StatisticsFileTest, SamplesKeepTheirIntervalAndRatesTheirPeriod) {
  CSampledCounter sampled("s", 4, 60);
  sampled.Add(1);  // the first change is sampled
  ScopedClock::Now() += 30;
  sampled.Add(1);  // too soon
  ScopedClock::Now() += 31;
  sampled.Set(7);  // 61 s after the last sample
  EXPECT_EQ(sampled.Samples(), (std::vector<long>{1, 7, 0, 0}));

  CRateCounter rate("r", 0, 0, 3600, 60);
  rate.Add(5);  // starts the first rate period
  EXPECT_EQ(rate.GetValue(), 0);
  int64_t start = ScopedClock::Now();
  ScopedClock::Now() = start + 30;
  rate.Add(10);
  EXPECT_EQ(rate.GetValue(), 0);  // the period has not passed
  ScopedClock::Now() = start + 120;
  rate.Add(20);
  EXPECT_EQ(rate.GetValue(), 3600 * 30 / 120);
  ScopedClock::Now() = start + 240;
  rate.Add(6);  // the value started again after the last rate
  EXPECT_EQ(rate.GetValue(), 3600 * 6 / 120);
}

}  // namespace
}  // namespace vireloft
