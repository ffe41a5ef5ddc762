// Token texts through the statistics manager's tag handler over a small
// registry: values, rings, graphs of any size and kind, with a template that
// takes the inline items.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/template/template.h"
#include "shared/core/stats/statistics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size > 4096) return 0;
  static CStatistics* stats = [] {
    auto* s = new CStatistics();
    CStatisticBase* item = nullptr;
    s->FindOrCreate(kStatSimple, "Plain", &item);
    item->Set(12);
    s->FindOrCreate(kStatWithHistory, "Mail", &item);
    item->Add(3);
    std::vector<int32_t> slots(kStatHourSlots, 5);
    static_cast<CStatistic*>(item)->Hour()->Install(slots, 7);
    s->FindOrCreate(kStatWithHistory, "Spam", &item);
    item->Add(-4);
    return s;
  }();
  std::string token(reinterpret_cast<const char*>(data), size);
  if (token.find('\0') != std::string::npos) return 0;
  // Sizes are bounded by the handler (a unit test covers the bound); here
  // four digits in a row are refused so that every run stays fast.
  int digits = 0;
  for (char c : token) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 3) return 0;
  }
  CTemplate tmpl;
  CStrBuf out;
  const int handled = stats->HandleToken(&tmpl, int(size % 7), ("QVT_STAT_" + token).c_str(), &out);
  if (handled != 1) __builtin_trap();
  for (const auto& item : tmpl.GetInlineItems())
    if (item->data == nullptr) __builtin_trap();
  return 0;
}
