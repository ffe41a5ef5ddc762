#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vireloft {

// A country record of the locator.
struct CIpCountry {
  std::string name;
  std::string code;  // two upper-case letters
  double latitude = 0;
  double longitude = 0;
};

// One range record: 12 bytes on disk, each field little-endian.
struct IpRange {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t slot = 0;
};

// The ranges in load order.
class CIpRangeTable {
 public:
  void Reserve(size_t count) { records_.reserve(count); }
  void Insert(const IpRange& range) {
    records_.push_back(range);
    sorted_ = false;
  }
  void Clear() { records_.clear(); }
  size_t Count() const { return records_.size(); }
  const IpRange& At(size_t i) const { return records_[i]; }
  const std::vector<IpRange>& Records() const { return records_; }

 private:
  std::vector<IpRange> records_;
  bool sorted_ = false;  // cleared by every insertion, never used
};

// Slots of the country table: (first letter - 'A') x 26 + (second - 'A').
inline constexpr int kIpCountrySlots = 700;
using IpCountryTable = std::array<std::unique_ptr<CIpCountry>, kIpCountrySlots>;

// Limits of the data file reader.
inline constexpr int64_t kIpLocationMaxPlain = 64LL * 1024 * 1024;
inline constexpr char kIpLocationVersion[] = "Version01.00\n";
inline constexpr int kIpLocationVersionLength = 13;

// Locator results.
inline constexpr int kIpLocatorBadAddress = -2;
inline constexpr int kIpLocatorNotFound = -4;
inline constexpr int kIpLocatorNoFile = -5;
inline constexpr int kIpLocatorUnreadable = -6;
inline constexpr int kIpLocatorBadFile = -7;

// Reads a whole "data/iplocation.dat" image: the version line, a type 1
// compressed buffer of at most kIpLocationMaxPlain plain bytes holding
// "Locations\n" (lines "code,name,latitude,longitude") then "IPRanges\n"
// and whole 12-byte records with first <= last and a slot below 700. 0 with
// the countries and ranges filled, or kIpLocatorBadFile with the reason.
// Serves Load, the updater's content check and the fuzz target.
int ParseIpLocationData(const char* bytes, size_t length, IpCountryTable* countries, CIpRangeTable* ranges,
                        std::string* why);

// Up to four dot-separated decimal parts into bytes 3, 2, 1, 0 (missing
// parts 0); kIpLocatorBadAddress for a part above 255 or a non-digit.
int ParseIPv4(const char* text, uint32_t* address);

// Maps IPv4 addresses to countries from a range table. Loaded and used on
// the main loop's thread; no lock.
class CIpLocator {
 public:
  CIpLocator();
  virtual ~CIpLocator() = default;
  CIpLocator(const CIpLocator&) = delete;
  CIpLocator& operator=(const CIpLocator&) = delete;

  // 0 (also when the file is older than the last load), kIpLocatorUnreadable
  // or kIpLocatorBadFile. A failed load keeps the previous table and the
  // loaded time, so the next one tries again.
  int Load(const char* path);
  // 0 or kIpLocatorUnreadable; written to a temporary name and renamed.
  int Save(const char* path);
  // Adds the ranges of a CSV file: 0, -1 when no line was imported,
  // kIpLocatorNoFile for a missing or empty file.
  int ImportCsv(const char* path);
  // The same over the text of such a file.
  int ImportCsvText(std::string_view text);
  // 0 with the slot, kIpLocatorBadAddress or kIpLocatorNotFound (slot 0).
  int Lookup(const char* dotted, int* slot) const;
  const char* FindCodeByName(const char* name) const;
  int FindSlotByCode(const char* code) const;
  const CIpCountry* Country(int slot) const;
  size_t GetMemorySize() const;

  int64_t loaded = 0;
  CIpRangeTable ranges;
  IpCountryTable countries;
};

// Code and domain classifiers; exact comparison with the lower-case lists,
// false for null.
// A country code of the European Union as a domain knows it ("el" for
// Greece, "gb" and "uk" for the United Kingdom, "eu" itself).
bool IsEuCountryCode(const char* code);
// A generic top-level domain of the list ("com", "org", ... with "cc" and "tv").
bool IsGenericTld(const char* word);
// "uk", "uk.com", "uk.net" or "gb.com".
bool IsUkDomain(const char* text);
// "eu", "eu.com" or "eu.net".
bool IsEuDomain(const char* text);

}  // namespace vireloft
