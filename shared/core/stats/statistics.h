#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/template/template.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/threads/sync.h"

namespace vireloft {

class CStatPeriod;
class CStringList;

// Kinds of statistics: a total only, a total with minute, hour and day rings,
// and one ring by itself.
inline constexpr int kStatSimple = 0;
inline constexpr int kStatWithHistory = 4;
inline constexpr int kStatHistory = 5;

// Periods: slot length in seconds and slot count.
inline constexpr int kStatMinuteSlot = 300;
inline constexpr int kStatMinuteSlots = 288;
inline constexpr int kStatHourSlot = 3600;
inline constexpr int kStatHourSlots = 168;
inline constexpr int kStatDaySlot = 86400;
inline constexpr int kStatDaySlots = 120;
// Every period file starts with slot length, slot count and start time.
inline constexpr int kStatHeaderSize = 12;
inline constexpr int kStatRegistryBuckets = 1024;

// A named counter. Values live in memory and are written into their period's
// file buffer at a fixed offset when the manager saves. Add, Subtract and
// GetValue take the manager's lock (when one is set); everything else is
// called with it held.
class CStatisticBase {
 public:
  CStatisticBase(int kind, const char* name);
  CStatisticBase(const CStatisticBase&) = delete;
  CStatisticBase& operator=(const CStatisticBase&) = delete;
  virtual ~CStatisticBase();

  virtual int GetValue();
  virtual void Add(int n);
  virtual void Subtract(int n);
  // The record into / out of the period's buffer at the own offset.
  virtual void SaveTo(CStrBuf& buffer) = 0;
  virtual void LoadFrom(const CStrBuf& buffer) = 0;
  virtual void WriteXml(CStrBuf& out) = 0;
  // Bytes of the record.
  virtual int StorageSize() const = 0;
  virtual void SetStorage(CStatPeriod* period, int offset);
  virtual void Advance() {}
  virtual void SetLock(CSyncObject* lock) { lock_ = lock; }
  virtual void Set(int n) = 0;
  virtual int RawValue() const { return value_; }

  const char* Name() const { return name_.c_str(); }
  // Lower-cases the name; the registry keeps names in lower case.
  void LowerName();
  int Kind() const { return kind_; }
  int Offset() const { return offset_; }
  CStatPeriod* Period() const { return period_; }
  bool Changed() const { return changed_; }

 protected:
  CSyncObject* lock_ = nullptr;  // the manager's, not owned
  CStatPeriod* period_ = nullptr;
  int offset_ = 0;
  std::string name_;
  int kind_;
  bool changed_ = false;
  int32_t value_ = 0;
};

// A total: one 4-byte value in the total file.
class CSimpleStatistic : public CStatisticBase {
 public:
  explicit CSimpleStatistic(const char* name, int kind = kStatSimple) : CStatisticBase(kind, name) {}

  void Add(int n) override;
  void Subtract(int n) override;
  void SaveTo(CStrBuf& buffer) override;
  void LoadFrom(const CStrBuf& buffer) override;
  void WriteXml(CStrBuf& out) override;
  int StorageSize() const override { return 4; }
  void Set(int n) override;
};

// One ring of per-slot values: the current index, then the slots. The slot at
// the index is being filled; the one after it (wrapping) is the oldest.
class CStatHistory : public CStatisticBase {
 public:
  explicit CStatHistory(const char* name) : CStatisticBase(kStatHistory, name) {}

  int GetValue() override;
  void Add(int n) override;
  void Subtract(int n) override;
  void SaveTo(CStrBuf& buffer) override;
  void LoadFrom(const CStrBuf& buffer) override;
  // A stat element holding this ring's data element.
  void WriteXml(CStrBuf& out) override;
  int StorageSize() const override { return 4 + 4 * int(ring_.size()); }
  void SetStorage(CStatPeriod* period, int offset) override;
  void Advance() override;
  void Set(int n) override;

  // The data element with the ring, oldest first.
  void WriteData(CStrBuf& out) const;
  // Installs a ring (oldest first is not implied: values by slot) and index.
  void Install(const std::vector<int32_t>& slots, int index);
  const std::vector<int32_t>& Slots() const { return ring_; }
  int Index() const { return index_; }

 private:
  std::vector<int32_t> ring_;
  int index_ = 0;
};

// A total with minute, hour and day rings; Add and Subtract reach all four,
// Set only the total.
class CStatistic : public CSimpleStatistic {
 public:
  explicit CStatistic(const char* name);
  ~CStatistic() override;

  void Add(int n) override;
  void Subtract(int n) override;
  void WriteXml(CStrBuf& out) override;
  void Advance() override;
  void SetLock(CSyncObject* lock) override;

  CStatHistory* Minute() const { return histories_[0].get(); }
  CStatHistory* Hour() const { return histories_[1].get(); }
  CStatHistory* Day() const { return histories_[2].get(); }

 private:
  std::unique_ptr<CStatHistory> histories_[3];
};

// One period: its slot geometry, the start of its current slot and the file
// that holds its members' records. Members are not owned.
class CStatPeriod {
 public:
  void Configure(const char* path, int slotLength, int slotCount, int64_t now);
  // Appends the member at the offset and grows the record (and the buffer).
  void AddMember(CStatisticBase* member, int offset);
  void AdvanceTo(int64_t time);
  // Puts the start on the slot grid of local time and advances to time.
  void AlignTo(int64_t time);
  // Reads the file into the buffer unless it has one; true when the file
  // held data. Then takes the header and members' records when the file
  // fits this period.
  bool Load();
  // Writes header and records and the file when forced or changed.
  void Save(bool force);
  void MarkChanged() { changed = true; }

  int slotLength = 0;
  int slotCount = 0;
  int64_t start = 0;
  bool changed = false;
  int recordSize = kStatHeaderSize;
  std::unique_ptr<CStrBuf> buffer;
  std::vector<CStatisticBase*> members;
  std::string path;
};

// Name to statistic, ignoring case; owns the statistics. Buckets keep
// insertion order.
class CStatRegistry {
 public:
  explicit CStatRegistry(int buckets);
  CStatRegistry(const CStatRegistry&) = delete;
  CStatRegistry& operator=(const CStatRegistry&) = delete;
  virtual ~CStatRegistry();

  virtual CStatisticBase* Find(const char* name) const;
  // Takes ownership and lower-cases the name; the stored statistic.
  virtual CStatisticBase* Add(std::unique_ptr<CStatisticBase> statistic);
  // The removed statistic, handed to the caller; null when absent.
  virtual std::unique_ptr<CStatisticBase> Remove(const char* name);
  virtual void DeleteAll();

  template <class Visit>
  void ForEach(Visit visit) const {
    for (const auto& bucket : buckets_)
      for (const auto& s : bucket) visit(s.get());
  }

 private:
  size_t BucketOf(const char* name) const;
  std::vector<std::vector<std::unique_ptr<CStatisticBase>>> buckets_;
};

// The service's statistics: named counters with totals and rings, kept in
// "<folder>/<set>.dat", "min.dat", "hour.dat", "day.dat" and the text index
// "meta.dat". The one lock guards every statistic, period and the registry;
// statistics may be added to from any thread while the main loop advances,
// saves or renders. It joins the template engine's handler chain, so that
// rendered pages can show its statistics.
class CStatistics : public CTemplateHandler {
 public:
  // Graph tags draw at most this many pixels wide and high.
  static constexpr int kMaxGraphSide = 4096;

  CStatistics();
  CStatistics(const CStatistics&) = delete;
  CStatistics& operator=(const CStatistics&) = delete;
  ~CStatistics() override;

  // Once per manager: configures the periods and reads the index file.
  void Load(const char* folder, const char* setName);
  // Reads the period files and brings them to now; imports the old
  // single-file form ("<folder>/<program>.stats") when none was there.
  // Later calls only bring the periods to now.
  void LoadPeriods();
  void Advance(int64_t time);
  void Save(bool force);
  // 0 with the statistic in *out (created when absent); -2 and null for a
  // kind other than 0 or 4 or an empty name.
  int FindOrCreate(int kind, const char* name, CStatisticBase** out);
  // The XML dump of the named statistics (all for null); -1.
  int WriteXml(const CStringList* names, CStrBuf& out);
  // "QVT_STAT_<name>[options]": the value, a ring's values, or a chart
  // handed to tmpl as an inline PNG item whose name replaces the tag. 1 for
  // every QVT_STAT_ token, 0 for others. Takes the lock for the whole tag.
  int HandleToken(CTemplate* tmpl, int index, const char* token, CStrBuf* output) override;

  // The old single-file form is named after the program; "vireloft" unless set.
  void SetProgramName(const char* name) { programName_ = name != nullptr ? name : ""; }

  CSyncObject* Lock() { return &lock_; }
  const CStatPeriod& Period(int i) const { return periods_[i]; }
  CStatRegistry& Registry() { return registry_; }

  int span = 0;          // seconds of the report issue last rendered
  int graphCounter = 0;  // charts drawn since start

 private:
  void ImportOldFile(int64_t now);
  void AddToPeriods(CStatisticBase* statistic, const long* offsets);
  std::string FilePath(const char* suffix) const;

  CCriticalSection lock_;   // guards everything below and every statistic
  CStatPeriod periods_[4];  // total, minute, hour, day
  bool loaded_ = false;
  bool periodsLoaded_ = false;
  bool namesChanged_ = false;
  CStatRegistry registry_{kStatRegistryBuckets};
  CStr path_;  // folder and set name
  std::string programName_ = "vireloft";
};

}  // namespace vireloft
