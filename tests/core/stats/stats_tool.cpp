// Writes a small statistics set at a fixed time into the given folder, for
// the layout check in stats_layout.py.
#include <cstdlib>

#include "shared/core/stats/statistics.h"
#include "shared/platform/time/clock.h"

namespace {
int64_t g_now = 0;
int64_t Now() { return g_now; }
}  // namespace

int main(int argc, char** argv) {
  using namespace vireloft;
  if (argc != 3) return 2;
  setenv("TZ", "UTC", 1);
  platform::ReloadTimeZone();
  g_now = std::atoll(argv[2]);
  platform::SetWallClockSource(&Now);

  CStatistics stats;
  stats.Load(argv[1], "email");
  CStatisticBase* single = nullptr;
  CStatisticBase* combo = nullptr;
  CStatisticBase* second = nullptr;
  stats.FindOrCreate(kStatSimple, "Single", &single);
  stats.FindOrCreate(kStatWithHistory, "Combo", &combo);
  stats.FindOrCreate(kStatWithHistory, "Second", &second);
  stats.LoadPeriods();
  single->Add(41);
  combo->Add(5);
  g_now += 300;
  stats.Advance(g_now);
  combo->Add(7);
  second->Add(2);
  stats.Save(true);
  return 0;
}
