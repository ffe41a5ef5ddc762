/*
 * Keeps named counters in memory and stores them in four binary period files and a text index. The
 * index ties each name to a kind and to byte offsets; Load reads it to create the statistics and
 * size the records, and LoadPeriods then fills them from the files, so the two calls must come in
 * that order. Counting changes only memory, AdvanceTo moves the rings as time passes, and Save
 * copies values into the period buffers and writes them out. The manager's lock is taken again by
 * nested calls, so it has to be recursive.
 */
#include "shared/core/stats/statistics.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "shared/base/containers/string_list.h"
#include "shared/base/html/html_text.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/text/hashes.h"
#include "shared/core/stats/statistics_file.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// Bytes are put together by shifts, so the files read the same on any byte order. A field that
// does not lie wholly inside the buffer reads as 0.
int32_t ReadLe32(const CStrBuf& buffer, int offset) {
  if (offset < 0 || offset + 4 > buffer.length) return 0;
  auto* p = reinterpret_cast<const unsigned char*>(buffer.data + offset);
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void WriteLe32(CStrBuf& buffer, int offset, int32_t value) {
  if (offset < 0 || offset + 4 > buffer.length) return;
  auto* p = reinterpret_cast<unsigned char*>(buffer.data + offset);
  uint32_t v = uint32_t(value);
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Grows (zero-filled) or cuts the buffer to size bytes.
void ResizeBuffer(CStrBuf& buffer, int size) {
  if (buffer.length < size) {
    int old = buffer.length;
    if (buffer.capacity < size + 1) buffer.SetCapacity(size + 1);
    if (buffer.capacity < size + 1) return;
    std::memset(buffer.data + old, 0, size_t(size - old));
    buffer.length = size;
    buffer.data[size] = '\0';
  } else if (buffer.length > size) {
    buffer.KeepMid(0, size);
  }
}

void AppendXmlAttribute(CStrBuf& out, const char* name, const char* value) {
  out.Append(name);
  out.Append("=\"");
  EscapeMarkup(out, int(std::strlen(value)), value, kQuoteEscaped);
  out.Append("\"");
}

const char* PeriodName(int slotLength) {
  switch (slotLength) {
    case kStatMinuteSlot:
      return "minute";
    case kStatHourSlot:
      return "hour";
    case kStatDaySlot:
      return "day";
    default:
      return "total";
  }
}

class CScopedStatLock {
 public:
  explicit CScopedStatLock(CSyncObject* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->Lock();
  }
  ~CScopedStatLock() {
    if (lock_ != nullptr) lock_->Unlock();
  }
  CScopedStatLock(const CScopedStatLock&) = delete;
  CScopedStatLock& operator=(const CScopedStatLock&) = delete;

 private:
  CSyncObject* lock_;
};

}  // namespace

// --- Statistics ---

CStatisticBase::CStatisticBase(int kind, const char* name)
    : name_(name != nullptr ? name : ""), kind_(kind) {}

CStatisticBase::~CStatisticBase() = default;

void CStatisticBase::LowerName() {
  for (char& c : name_) c = char(std::tolower(static_cast<unsigned char>(c)));
}

int CStatisticBase::GetValue() {
  CScopedStatLock lock(lock_);
  return value_;
}

void CStatisticBase::Add(int n) {
  CScopedStatLock lock(lock_);
  value_ += n;
  changed_ = true;
}

void CStatisticBase::Subtract(int n) {
  CScopedStatLock lock(lock_);
  value_ -= n;
  changed_ = true;
}

void CStatisticBase::SetStorage(CStatPeriod* period, int offset) {
  period_ = period;
  offset_ = offset;
}

void CSimpleStatistic::Add(int n) {
  CScopedStatLock lock(lock_);
  value_ += n;
  changed_ = true;
  // The period is marked as well, so the regular save keeps the total and a
  // crash loses at most one save interval.
  if (period_ != nullptr) period_->MarkChanged();
}

void CSimpleStatistic::Subtract(int n) {
  CScopedStatLock lock(lock_);
  value_ -= n;
  changed_ = true;
  if (period_ != nullptr) period_->MarkChanged();
}

void CSimpleStatistic::Set(int n) {
  value_ = n;
  changed_ = true;
  if (period_ != nullptr) period_->MarkChanged();
}

void CSimpleStatistic::SaveTo(CStrBuf& buffer) { WriteLe32(buffer, offset_, value_); }

void CSimpleStatistic::LoadFrom(const CStrBuf& buffer) { value_ = ReadLe32(buffer, offset_); }

void CSimpleStatistic::WriteXml(CStrBuf& out) {
  out.Append("<stat ");
  AppendXmlAttribute(out, "name", Name());
  out.AppendFormat(" value=\"%ld\"/>\n", long(value_));
}

int CStatHistory::GetValue() {
  CScopedStatLock lock(lock_);
  return ring_.empty() ? 0 : ring_[size_t(index_)];
}

// Marks the ring but not its period, so an unforced save writes this count only once the period is
// marked, as a slot step does.
void CStatHistory::Add(int n) {
  CScopedStatLock lock(lock_);
  if (ring_.empty()) return;
  ring_[size_t(index_)] += n;
  changed_ = true;
}

void CStatHistory::Subtract(int n) {
  CScopedStatLock lock(lock_);
  if (ring_.empty()) return;
  ring_[size_t(index_)] -= n;
  changed_ = true;
}

void CStatHistory::Set(int n) {
  if (ring_.empty()) return;
  ring_[size_t(index_)] = n;
  changed_ = true;
  if (period_ != nullptr) period_->MarkChanged();
}

// The ring takes its length from the period and starts at zero. StorageSize depends on that
// length, so AddMember calls this first: with 288 slots the record is 4 + 4 * 288 = 1156 bytes.
void CStatHistory::SetStorage(CStatPeriod* period, int offset) {
  CStatisticBase::SetStorage(period, offset);
  ring_.assign(size_t(std::max(period != nullptr ? period->slotCount : 0, 0)), 0);
  index_ = 0;
}

// The slot after the current one is the oldest, so clearing it for new counts drops the oldest
// value. With 288 slots, index 287 wraps to 0.
void CStatHistory::Advance() {
  if (ring_.empty()) return;
  index_ = (index_ + 1) % int(ring_.size());
  ring_[size_t(index_)] = 0;
  changed_ = true;
}

void CStatHistory::Install(const std::vector<int32_t>& slots, int index) {
  ring_ = slots;
  index_ = ring_.empty() ? 0 : std::clamp(index, 0, int(ring_.size()) - 1);
  changed_ = true;
}

// The index comes first and the slots follow in ring order, not by age: for offset 12, the index
// is at 12, slot 0 at 16 and slot 287 at 1164.
void CStatHistory::SaveTo(CStrBuf& buffer) {
  if (!changed_) return;
  WriteLe32(buffer, offset_, index_);
  for (size_t i = 0; i < ring_.size(); ++i) WriteLe32(buffer, offset_ + 4 + 4 * int(i), ring_[i]);
  changed_ = false;
}

// A ring that has counted already keeps its values in memory instead of taking the file's.
void CStatHistory::LoadFrom(const CStrBuf& buffer) {
  if (changed_ || ring_.empty()) return;
  int index = ReadLe32(buffer, offset_);
  // A damaged index would point outside the ring: start it over.
  if (index < 0 || index >= int(ring_.size())) {
    std::fill(ring_.begin(), ring_.end(), 0);
    index_ = 0;
    return;
  }
  index_ = index;
  for (size_t i = 0; i < ring_.size(); ++i) ring_[i] = ReadLe32(buffer, offset_ + 4 + 4 * int(i));
}

void CStatHistory::WriteData(CStrBuf& out) const {
  out.AppendFormat("<data name=\"%s\" length=\"%ld\" period=\"%ld\">",
                   PeriodName(period_ != nullptr ? period_->slotLength : 0), long(ring_.size()),
                   long(period_ != nullptr ? period_->slotLength : 0));
  // Starting one past the index gives the oldest slot first and the current one last: with 4 slots
  // and index 1 the order is 2, 3, 0, 1. A comma follows every value, the last one too.
  for (size_t k = 1; k <= ring_.size(); ++k) {
    out.AppendFormat("%ld,", long(ring_[(size_t(index_) + k) % ring_.size()]));
  }
  out.Append("</data>");
}

void CStatHistory::WriteXml(CStrBuf& out) {
  out.Append("<stat ");
  AppendXmlAttribute(out, "name", Name());
  out.Append(">");
  WriteData(out);
  out.Append("</stat>\n");
}

CStatistic::CStatistic(const char* name) : CSimpleStatistic(name, kStatWithHistory) {
  for (auto& h : histories_) h = std::make_unique<CStatHistory>(name);
}

CStatistic::~CStatistic() = default;

// The lock is held around all four updates, so a save on another thread cannot catch the total
// without its rings; each inner call takes it again.
void CStatistic::Add(int n) {
  CScopedStatLock lock(lock_);
  CSimpleStatistic::Add(n);
  for (auto& h : histories_) h->Add(n);
}

void CStatistic::Subtract(int n) {
  CScopedStatLock lock(lock_);
  CSimpleStatistic::Subtract(n);
  for (auto& h : histories_) h->Subtract(n);
}

void CStatistic::Advance() {
  for (auto& h : histories_) h->Advance();
}

void CStatistic::SetLock(CSyncObject* lock) {
  CSimpleStatistic::SetLock(lock);
  for (auto& h : histories_) h->SetLock(lock);
}

void CStatistic::WriteXml(CStrBuf& out) {
  out.Append("<stat ");
  AppendXmlAttribute(out, "name", Name());
  out.AppendFormat(" value=\"%ld\">\n\t", long(value_));
  for (int i = 0; i < 3; ++i) {
    histories_[i]->WriteData(out);
    out.Append(i < 2 ? "\n\t" : "\n");
  }
  out.Append("</stat>\n");
}

// --- Periods ---

void CStatPeriod::Configure(const char* filePath, int length, int count, int64_t now) {
  path = filePath != nullptr ? filePath : "";
  slotLength = length;
  slotCount = count;
  start = now;
}

void CStatPeriod::AddMember(CStatisticBase* member, int offset) {
  member->SetStorage(this, offset);
  members.push_back(member);
  // Offsets from the index may come in any order, so the size is the furthest end seen, not a sum:
  // a 4-byte total at 12 gives 16.
  recordSize = std::max(recordSize, offset + member->StorageSize());
  if (buffer != nullptr) ResizeBuffer(*buffer, recordSize);
}

void CStatPeriod::AdvanceTo(int64_t time) {
  // The total has no slots: only its start moves. Stepping its members would move the rings of a
  // CStatistic here and again in their own periods.
  if (slotLength <= 0) {
    start = time;
    return;
  }
  if (time - start < slotLength) return;
  int64_t slots = (time - start) / slotLength;
  // A gap longer than a ring clears it whole; stepping further changes nothing.
  int64_t steps = std::min<int64_t>(slots, int64_t(std::max(slotCount, 1)) + 1);
  for (int64_t i = 0; i < steps; ++i)
    for (CStatisticBase* m : members) m->Advance();
  changed = true;
  // Dropping the remainder keeps the start on the slot grid: start 1000, time 1700 and slots of
  // 300 s give two steps and a start of 1600.
  start = time - (time - start) % slotLength;
}

void CStatPeriod::AlignTo(int64_t time) {
  // The start goes back over the weekday, the hour and the minute of local
  // time, each kept when it is the first or the last of its range (Sunday or
  // Saturday, hour 0 or 23, minute 0 or 59): the files of earlier versions
  // start where this puts them. Within the last minute of an hour the
  // minute slot therefore starts at that minute, off the 5-minute grid.
  struct tm local {};
  if (!platform::LocalBrokenDown(time, &local)) local = tm{};
  auto inner = [](int value, int last) { return value != 0 && value != last; };
  start = time;
  if (slotLength == kStatDaySlot && inner(local.tm_wday, 6)) start -= int64_t(local.tm_wday) * 86400;
  if ((slotLength == kStatDaySlot || slotLength == kStatHourSlot) && inner(local.tm_hour, 23))
    start -= int64_t(local.tm_hour) * 3600;
  if (slotLength > 0 && inner(local.tm_min, 59)) start -= int64_t(local.tm_min) * 60;
  // One slot more is taken off, so that a period with slots takes at least one step in AdvanceTo
  // and is marked changed. For hour slots at 10:25:30 the start goes to 23:00:00 of the day
  // before, and eleven steps bring it to 10:00:00.
  start -= slotLength + local.tm_sec;
  AdvanceTo(time);
}

bool CStatPeriod::Load() {
  bool hadData = false;
  if (buffer == nullptr) {
    long major = 0;
    long minor = 0;
    std::unique_ptr<CStrBuf> bytes =
        PathExists(path.c_str()) ? ReadWholeFile(path.c_str(), &major, &minor, "rb") : nullptr;
    buffer = bytes != nullptr ? std::move(bytes) : std::make_unique<CStrBuf>();
    hadData = buffer->length > 0;
  }
  // A header of another geometry belongs to other rings: such a file is
  // not read into these ones.
  bool fits = hadData && buffer->length >= kStatHeaderSize && ReadLe32(*buffer, 0) == slotLength &&
              ReadLe32(*buffer, 4) == slotCount;
  // This comes after the header check, because zero-filling a short file could give it a header of
  // 0 and 0, which is the total's geometry. It also cuts off records past the last known member,
  // so the index has to be read first.
  ResizeBuffer(*buffer, recordSize);
  if (hadData && !fits) {
    // Bytes of other rings must not reach the new file through a ring that Save skips as
    // unchanged.
    std::memset(buffer->data, 0, size_t(buffer->length));
    return false;
  }
  // Values of a period already marked are not replaced by the file's, nor added to them, so
  // loading belongs before the first count.
  if (hadData && !changed) {
    start = ReadLe32(*buffer, 8);
    for (CStatisticBase* m : members) m->LoadFrom(*buffer);
  }
  return hadData;
}

void CStatPeriod::Save(bool force) {
  // Before Load there is no buffer, so an early save cannot overwrite a file that has not been
  // read.
  if ((!force && !changed) || buffer == nullptr) return;
  ResizeBuffer(*buffer, recordSize);
  WriteLe32(*buffer, 0, slotLength);
  WriteLe32(*buffer, 4, slotCount);
  WriteLe32(*buffer, 8, int32_t(start));
  // A ring that did not change still holds in the buffer what it was read
  // from, so skipping it keeps the file whole.
  for (CStatisticBase* m : members) m->SaveTo(*buffer);
  // The mark stays after a short or failed write, so the next save tries again; the rings' own
  // marks are gone by then, but their values are in the buffer.
  if (WriteWholeFile(path.c_str(), buffer->length, buffer->data, "wb", 1, 0) == buffer->length)
    changed = false;
}

// --- Registry ---

CStatRegistry::CStatRegistry(int buckets) : buckets_(size_t(std::max(buckets, 1))) {}

CStatRegistry::~CStatRegistry() = default;

size_t CStatRegistry::BucketOf(const char* name) const {
  return HashString(name, false, uint32_t(buckets_.size())) % buckets_.size();
}

CStatisticBase* CStatRegistry::Find(const char* name) const {
  if (name == nullptr || *name == '\0') return nullptr;
  const auto& bucket = buckets_[BucketOf(name)];
  for (auto it = bucket.rbegin(); it != bucket.rend(); ++it)
    if (strcasecmp((*it)->Name(), name) == 0) return it->get();
  return nullptr;
}

// Does not look for a duplicate; Load and FindOrCreate call Find first. The pointer stays valid
// while the bucket grows, as only the owning unique_ptr is moved.
CStatisticBase* CStatRegistry::Add(std::unique_ptr<CStatisticBase> statistic) {
  statistic->LowerName();
  auto& bucket = buckets_[BucketOf(statistic->Name())];
  bucket.push_back(std::move(statistic));
  return bucket.back().get();
}

// The periods' member lists are left as they are, so the caller has to keep the returned statistic
// alive as long as a period may still step or save it.
std::unique_ptr<CStatisticBase> CStatRegistry::Remove(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  auto& bucket = buckets_[BucketOf(name)];
  for (auto it = bucket.rbegin(); it != bucket.rend(); ++it) {
    if (strcasecmp((*it)->Name(), name) == 0) {
      std::unique_ptr<CStatisticBase> out = std::move(*it);
      bucket.erase(std::next(it).base());
      return out;
    }
  }
  return nullptr;
}

void CStatRegistry::DeleteAll() {
  for (auto& bucket : buckets_) bucket.clear();
}

// --- Manager ---

CStatistics::CStatistics() = default;

CStatistics::~CStatistics() {
  // Statistics point into the periods; drop them first.
  registry_.DeleteAll();
}

std::string CStatistics::FilePath(const char* suffix) const { return std::string(path_.c_str()) + suffix; }

void CStatistics::Load(const char* folder, const char* setName) {
  CSingleLock lock(&lock_, true);
  if (loaded_) return;
  loaded_ = true;

  std::string base = folder != nullptr ? folder : "";
  if (!base.empty() && !IsFolder(base.c_str())) CreateFolderPath(base.c_str(), 0700);
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '/';
  base += setName != nullptr ? setName : "";
  path_.Set(base.c_str());

  int64_t now = platform::WallClockNow();
  periods_[0].Configure(FilePath(".dat").c_str(), 0, 0, now);
  periods_[1].Configure(FilePath("min.dat").c_str(), kStatMinuteSlot, kStatMinuteSlots, now);
  periods_[2].Configure(FilePath("hour.dat").c_str(), kStatHourSlot, kStatHourSlots, now);
  periods_[3].Configure(FilePath("day.dat").c_str(), kStatDaySlot, kStatDaySlots, now);

  std::string indexPath = FilePath("meta.dat");
  std::unique_ptr<CStrBuf> index =
      PathExists(indexPath.c_str()) ? ReadWholeFile(indexPath.c_str(), nullptr, nullptr, "rb") : nullptr;
  namesChanged_ = false;
  if (index == nullptr) return;

  // Each line is name:kind:offsets, such as hits:4:12,12,12,12 for a counter with rings or
  // errors:0:16 for a plain total.
  std::string_view text(index->c_str(), size_t(index->length));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    std::vector<std::string> fields;
    size_t f = 0;
    while (true) {
      size_t colon = line.find(':', f);
      fields.push_back(line.substr(f, colon == std::string::npos ? std::string::npos : colon - f));
      if (colon == std::string::npos) break;
      f = colon + 1;
    }
    while (fields.size() < 3) fields.emplace_back();
    if (fields[0].empty() || registry_.Find(fields[0].c_str()) != nullptr) continue;
    long kind = ParseIntWithCommas(fields[1].c_str());
    long offsets[4] = {0, 0, 0, 0};
    std::string_view list(fields[2]);
    for (int i = 0; i < 4 && !list.empty(); ++i) {
      size_t comma = list.find(',');
      offsets[i] = ParseIntWithCommas(std::string(list.substr(0, comma)).c_str());
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    // Offsets come from a file: a record must lie behind the header and
    // within a sane size, or the statistic is skipped.
    constexpr long kMaxOffset = 64L << 20;
    // A plain total uses the first offset only. An offset missing from the line is still 0, which
    // fails the check against the header size.
    int needed = kind == kStatSimple ? 1 : 4;
    bool valid = true;
    for (int i = 0; i < needed; ++i)
      valid = valid && offsets[i] >= kStatHeaderSize && offsets[i] <= kMaxOffset;
    if (!valid) continue;
    if (kind == kStatSimple) {
      CStatisticBase* s = registry_.Add(std::make_unique<CSimpleStatistic>(fields[0].c_str()));
      s->SetLock(&lock_);
      periods_[0].AddMember(s, int(offsets[0]));
    } else if (kind == kStatWithHistory) {
      CStatisticBase* s = registry_.Add(std::make_unique<CStatistic>(fields[0].c_str()));
      s->SetLock(&lock_);
      AddToPeriods(s, offsets);
    }
  }
}

void CStatistics::AddToPeriods(CStatisticBase* statistic, const long* offsets) {
  periods_[0].AddMember(statistic, int(offsets[0]));
  if (statistic->Kind() != kStatWithHistory) return;
  auto* s = static_cast<CStatistic*>(statistic);
  periods_[1].AddMember(s->Minute(), int(offsets[1]));
  periods_[2].AddMember(s->Hour(), int(offsets[2]));
  periods_[3].AddMember(s->Day(), int(offsets[3]));
}

int CStatistics::FindOrCreate(int kind, const char* name, CStatisticBase** out) {
  CSingleLock lock(&lock_, true);
  if (out != nullptr) *out = nullptr;
  if (name == nullptr || *name == '\0') return -2;
  // The kind asked for is not compared: a name stored as a plain total comes back as one even for
  // kind 4, so a caller must look at Kind() before it casts.
  if (CStatisticBase* found = registry_.Find(name)) {
    if (out != nullptr) *out = found;
    return 0;
  }
  std::unique_ptr<CStatisticBase> fresh;
  if (kind == kStatSimple) {
    fresh = std::make_unique<CSimpleStatistic>(name);
  } else if (kind == kStatWithHistory) {
    fresh = std::make_unique<CStatistic>(name);
  } else {
    return -2;
  }
  namesChanged_ = true;
  CStatisticBase* created = registry_.Add(std::move(fresh));
  // Sizes are taken before AddToPeriods grows them, so the new records go at the end of each file.
  // In an empty set, a kind 4 statistic gets 12 in all four, and the sizes become 16, 1168, 688
  // and 496.
  long offsets[4] = {periods_[0].recordSize, periods_[1].recordSize, periods_[2].recordSize,
                     periods_[3].recordSize};
  AddToPeriods(created, offsets);
  created->SetLock(&lock_);
  if (out != nullptr) *out = created;
  return 0;
}

void CStatistics::LoadPeriods() {
  CSingleLock lock(&lock_, true);
  int64_t now = platform::WallClockNow();
  if (periodsLoaded_) {
    // Later calls (each reconfiguration or refreshed data file) keep what is
    // counted in memory: the files and the old single file were read once.
    for (CStatPeriod& p : periods_) p.AdvanceTo(now);
    return;
  }
  periodsLoaded_ = true;
  bool anyLoaded = false;
  for (CStatPeriod& p : periods_) {
    // A loaded period goes on from its saved start, so the time the service was down becomes empty
    // slots; one without usable data is put on the grid of local time.
    if (p.Load()) {
      anyLoaded = true;
      p.AdvanceTo(now);
    } else {
      p.AlignTo(now);
    }
  }
  if (!anyLoaded) ImportOldFile(now);
}

void CStatistics::ImportOldFile(int64_t now) {
  std::string folder(path_.c_str());
  size_t slash = folder.find_last_of("/\\");
  folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
  std::string oldPath = folder + programName_ + ".stats";
  // Without an old file that reads, the periods stay aligned to now.
  CStatisticsFile file;
  if (!PathExists(oldPath.c_str()) || file.LoadFrom(oldPath.c_str()) != 0) return;
  int64_t modified = GetFileModifiedTime(oldPath.c_str());
  // The old samples are taken to end when that file was last written, so the rings are first
  // aligned to that time; the steps to now below then age them.
  for (CStatPeriod& p : periods_) p.AlignTo(modified);

  registry_.ForEach([&](CStatisticBase* s) {
    int total = 0;
    if (file.GetInt("STATISTICS", s->Name(), total, 0) != 0) return;
    s->Set(total);
    if (s->Kind() != kStatWithHistory) return;
    CStrBuf perHour;
    std::string key = std::string(s->Name()) + "PerHour";
    file.GetString("STATISTICS", key.c_str(), perHour, nullptr);
    if (perHour.length == 0) return;
    std::vector<long> v;
    std::string_view rest(perHour.c_str(), size_t(perHour.length));
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      v.push_back(ParseIntWithCommas(std::string(rest.substr(0, comma)).c_str()));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    auto* stat = static_cast<CStatistic*>(s);

    // Minute slots of 300 s: each 600-s sample of a per-hour rate covers two.
    std::vector<int32_t> minute(kStatMinuteSlots, 0);
    int slot = kStatMinuteSlots - 1;
    double sum = 0.0;
    // Samples run from oldest to newest, so both the samples and the ring are walked from the end.
    // Testing i before it is lowered lets sample 0 be used without the body seeing a wrapped
    // unsigned index.
    for (size_t i = v.size(); i-- > 0 && slot >= 0;) {
      for (int use = 0; use < 600 / kStatMinuteSlot && slot >= 0; ++use) {
        sum += double(kStatMinuteSlot) * double(v[i]) / 3600.0;
        if (sum > 1.0) {
          minute[size_t(slot--)] = int32_t(sum);
          sum = 0.0;
        }
      }
    }
    // Six 10-minute samples make an hour, so the sum of hourly rates divided by 6 is the count:
    // rates 12, 12, 12, 18, 18, 18 add up to 90 and give 15. Slots are filled from the newest
    // back; those older than the samples stay 0, and the oldest one used may cover fewer samples.
    auto fold = [&](int slots, int perSlot) {
      std::vector<int32_t> ring(size_t(slots), 0);
      size_t next = v.size();
      for (int k = slots - 1; k >= 0 && next > 0; --k) {
        long total6 = 0;
        for (int j = 0; j < perSlot && next > 0; ++j) total6 += v[--next];
        ring[size_t(k)] = int32_t(total6 / 6);
      }
      return ring;
    };
    stat->Minute()->Install(minute, kStatMinuteSlots - 1);
    stat->Hour()->Install(fold(kStatHourSlots, kStatHourSlot / 600), kStatHourSlots - 1);
    stat->Day()->Install(fold(kStatDaySlots, kStatDaySlot / 600), kStatDaySlots - 1);
  });
  for (int i = 1; i < 4; ++i) periods_[i].AdvanceTo(now);
  // Writing the new files at once makes the next start load them instead of importing again.
  // AlignTo has marked the ring periods, so an unforced save is enough.
  Save(false);
}

// The total is left out: it has no slots, and its start keeps the time that Load or LoadPeriods
// gave it.
void CStatistics::Advance(int64_t time) {
  CSingleLock lock(&lock_, true);
  for (int i = 1; i < 4; ++i) periods_[i].AdvanceTo(time);
}

void CStatistics::Save(bool force) {
  CSingleLock lock(&lock_, true);
  for (CStatPeriod& p : periods_) p.Save(force);
  // Offsets of known statistics do not change, so the index is written only when a name was added
  // or the save is forced.
  if (!force && !namesChanged_) return;
  CStrBuf index;
  registry_.ForEach([&](CStatisticBase* s) {
    index.AppendFormat("%s:%ld:", s->Name(), long(s->Kind()));
    if (s->Kind() == kStatWithHistory) {
      auto* stat = static_cast<CStatistic*>(s);
      index.AppendFormat("%ld,%ld,%ld,%ld\n", long(s->Offset()), long(stat->Minute()->Offset()),
                         long(stat->Hour()->Offset()), long(stat->Day()->Offset()));
    } else {
      index.AppendFormat("%ld\n", long(s->Offset()));
    }
  });
  std::string indexPath = FilePath("meta.dat");
  // An empty registry writes no index. After a failed write the flag stays set, so the next save
  // tries again.
  if (index.length == 0 ||
      WriteWholeFile(indexPath.c_str(), index.length, index.data, "wb", 1, 0) == index.length)
    namesChanged_ = false;
}

int CStatistics::WriteXml(const CStringList* names, CStrBuf& out) {
  CSingleLock lock(&lock_, true);
  out.AppendFormat("<statistics  time=\"%ld\" minute=\"%ld\" hour=\"%ld\" day=\"%ld\">\n",
                   long(periods_[0].start), long(periods_[1].start), long(periods_[2].start),
                   long(periods_[3].start));
  if (names != nullptr) {
    for (int i = 0; i < names->count; ++i) {
      if (CStatisticBase* s = registry_.Find(names->GetAt(i))) s->WriteXml(out);
    }
  } else {
    // Order is by hash bucket, then by insertion, not by name.
    registry_.ForEach([&](CStatisticBase* s) { s->WriteXml(out); });
  }
  out.Append("</statistics>");
  return -1;
}

}  // namespace vireloft
