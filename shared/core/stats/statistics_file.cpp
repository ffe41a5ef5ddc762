/*
 * Stores counters as text values of an INI section and adds two refinements: a ring of past values
 * and a rate worked out from what was added. Loading reads the INI data first and then lets the
 * counters pull their keys from it; saving goes the other way, counters first and file last. The
 * ring survives a restart, while its timestamps start again from zero.
 */
#include "shared/core/stats/statistics_file.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "shared/base/text/cleanup.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

void CStatCounter::Save(CStatisticsFile& file) const { file.SetLong("STATISTICS", name_.c_str(), value_); }

void CStatCounter::Load(const CStatisticsFile& file) {
  long value = 0;
  if (file.GetLong("Statistics", name_.c_str(), value, 0) == 0) value_ = value;
}

CSampledCounter::CSampledCounter(const char* name, int samples, int minimumInterval)
    : CStatCounter(name), ring_(size_t(std::max(samples, 0)), 0), minimumInterval_(minimumInterval) {}

void CSampledCounter::Sample() {
  if (ring_.empty()) return;
  int64_t now = platform::WallClockNow();
  // With an interval of 60, a call exactly 60 after the last sample is dropped and one at 61 is
  // taken.
  if (minimumInterval_ > 0 && now - lastSample_ <= minimumInterval_) return;
  ring_[size_t(next_)] = value_;
  next_ = (next_ + 1) % int(ring_.size());
  lastSample_ = now;
}

void CSampledCounter::Add(long n) {
  value_ += n;
  Sample();
}

void CSampledCounter::Set(long n) {
  value_ = n;
  Sample();
}

void CSampledCounter::Save(CStatisticsFile& file) const {
  CStrBuf text;
  // Starts at next_, the oldest slot: with three slots and next_ 1 the order is 1, 2, 0, newest
  // last.
  for (size_t k = 0; k < ring_.size(); ++k)
    text.AppendFormat("%ld,", ring_[(size_t(next_) + k) % ring_.size()]);
  file.SetString("STATISTICS", name_.c_str(), text.c_str());
}

void CSampledCounter::Load(const CStatisticsFile& file) {
  CStrBuf text;
  if (file.GetString("Statistics", name_.c_str(), text, nullptr) != 0) return;
  std::string_view rest(text.c_str(), size_t(text.length));
  size_t i = 0;
  while (!rest.empty() && i < ring_.size()) {
    size_t comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    ring_[i++] = ParseIntWithCommas(item.c_str());
    value_ = ring_[i - 1];
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
}

CRateCounter::CRateCounter(const char* name, int samples, int minimumInterval, long multiplier,
                           int ratePeriod)
    : CSampledCounter(name, samples, minimumInterval), multiplier_(multiplier), ratePeriod_(ratePeriod) {}

void CRateCounter::Add(long n) {
  // Samples the running sum before the reset below, so the ring holds amounts, not rates.
  CSampledCounter::Add(n);
  int64_t now = platform::WallClockNow();
  int64_t elapsed = now - lastRate_;
  if (elapsed <= ratePeriod_) return;
  // Multiplier 60, value 50 and 100 elapsed give 3000 / 100 = 30; dividing first would give 0.
  rate_ = elapsed > 0 ? long(multiplier_ * value_ / elapsed) : multiplier_ * value_;
  value_ = 0;
  lastRate_ = now;
}

CStatisticsFile::~CStatisticsFile() = default;

int CStatisticsFile::Load() {
  int result = CIniFile::Load();
  if (result != 0) return result;
  for (auto& c : counters_) c->Load(*this);
  return 0;
}

int CStatisticsFile::Save(const char* path) {
  for (auto& c : counters_) c->Save(*this);
  return CIniFile::Save(path);
}

}  // namespace vireloft
