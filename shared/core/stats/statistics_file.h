#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/core/config/ini_file.h"

namespace vireloft {

class CStatisticsFile;

// Counters of the old single-file statistics form, kept as INI keys of the
// section "STATISTICS". The importer reads that file without counters.
class CStatCounter {
 public:
  explicit CStatCounter(const char* name) : name_(name != nullptr ? name : "") {}
  CStatCounter(const CStatCounter&) = delete;
  CStatCounter& operator=(const CStatCounter&) = delete;
  virtual ~CStatCounter() = default;

  virtual void Add(long n) { value_ += n; }
  virtual void Set(long n) { value_ = n; }
  virtual long GetValue() const { return value_; }
  virtual void Save(CStatisticsFile& file) const;
  virtual void Load(const CStatisticsFile& file);

  const char* Name() const { return name_.c_str(); }

 protected:
  std::string name_;
  long value_ = 0;
};

// A counter that samples its value into a ring of N slots at most once per
// minimum interval (every call without one).
class CSampledCounter : public CStatCounter {
 public:
  CSampledCounter(const char* name, int samples, int minimumInterval);

  void Add(long n) override;
  void Set(long n) override;
  void Save(CStatisticsFile& file) const override;
  void Load(const CStatisticsFile& file) override;

  const std::vector<long>& Samples() const { return ring_; }

 protected:
  void Sample();

  std::vector<long> ring_;
  int next_ = 0;
  int minimumInterval_;
  int64_t lastSample_ = 0;
};

// A sampled counter whose value becomes a rate (multiplier x value per
// elapsed second) once per rate period; GetValue answers the rate.
class CRateCounter : public CSampledCounter {
 public:
  CRateCounter(const char* name, int samples, int minimumInterval, long multiplier, int ratePeriod);

  void Add(long n) override;
  long GetValue() const override { return rate_; }

 private:
  long rate_ = 0;
  long multiplier_;
  int ratePeriod_;
  int64_t lastRate_ = 0;
};

// An INI file with a list of counters: loading reads the file and lets every
// counter read itself; saving lets every counter write itself and writes the
// file. Owns its counters.
class CStatisticsFile : public CIniFile {
 public:
  CStatisticsFile() = default;
  ~CStatisticsFile() override;

  void AddCounter(std::unique_ptr<CStatCounter> counter) { counters_.push_back(std::move(counter)); }
  int Load() override;
  int Save(const char* path) override;

 private:
  std::vector<std::unique_ptr<CStatCounter>> counters_;
};

}  // namespace vireloft
