/*
 * Maps IPv4 addresses to countries. Each country sits in a slot computed from its two-letter code,
 * and each address range carries such a slot number, so Lookup finds a slot and Country turns it
 * into a record. The constructor fills the countries from a built-in table; Load replaces
 * countries and ranges from a compressed file, Save writes that same format, and ImportCsv adds
 * ranges to what is there. Separate helpers at the end test country codes and domain endings
 * against fixed lists.
 */
#include "shared/net/iplocate/ip_locator.h"

#include <strings.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "shared/base/io/files.h"
#include "shared/base/storage/compressed_buffer.h"
#include "shared/base/text/cleanup.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// A row of the built-in table, with south and west as negative degrees. The code must be two
// capital letters, because the constructor uses the result of SlotOf as an index without testing
// for -1.
struct BuiltInCountry {
  const char* code;
  const char* name;
  double latitude;
  double longitude;
};

// The built-in table, as it stands (GB and UK, CS and YU included).
constexpr BuiltInCountry kBuiltInCountries[] = {
    {"AA", "Missing", 0, 0},
    {"ZZ", "Reserved", 0, 0},
    {"UU", "Unknown", 0, 0},
    {"AF", "Afghanistan", 34.5833, 69.2},
    {"AQ", "Antarctica", 0, 0},
    {"AR", "Argentina", -34.4833, -58.4833},
    {"AT", "Austria", 48.25, 16.3667},
    {"AU", "Australia", -34.5833, 138.5833},
    {"BD", "Bangladesh", 22.35, 91.8333},
    {"BE", "Belgium", 50.8, 4.35},
    {"BG", "Bulgaria", 42.7, 23.3333},
    {"BM", "Bermuda", 33.3667, -64.6833},
    {"BO", "Bolivia", -16.15, -68.15},
    {"BR", "Brazil", -1.4833, -48.4833},
    {"BS", "Bahamas", 25.0833, -77.35},
    {"BZ", "Belize", 17.5167, -88.1833},
    {"CH", "Switzerland", 47.3833, 8.55},
    {"CL", "Chile", -53.9, -70.9},
    {"CN", "China", 29.55, 106.55},
    {"CO", "Colombia", 10.9833, -74.8},
    {"CS", "Czechoslovakia", 50.0833, 14.4167},
    {"CU", "Cuba", 19.9, -75.15},
    {"DE", "Germany", 52.45, 13.3},
    {"DK", "Denmark", 55.6833, 12.55},
    {"DO", "Dominican Republic", 18.4833, -69.9},
    {"DZ", "Algeria", 36.7667, 30.05},
    {"EG", "Egypt", 29.8667, 31.3333},
    {"ES", "Spain", 41.4, 2.15},
    {"ET", "Ethiopia", 90.0333, 38.75},
    {"FI", "Finland", 60.1667, 24.95},
    {"FR", "France", 45.7, 4.7833},
    {"GB", "United Kingdom", 54.6, -5.9167},
    {"GH", "Ghana", 5.55, -0.2},
    {"GI", "Gibraltar", 36.15, -5.3667},
    {"GL", "Greenland", 61.1833, -45.4167},
    {"GR", "Greece", 37.9667, 23.7167},
    {"GT", "Guatemala", 14.6167, -90.5167},
    {"HK", "Hong Kong", 22.3, 114.1667},
    {"HN", "Honduras", 14.1, -87.2167},
    {"HT", "Haiti", 18.55, -72.3333},
    {"HU", "Hungary", 47.5167, 19.0333},
    {"ID", "Indonesia", -6.8333, 106.8333},
    {"IE", "Ireland", 53.3667, -6.35},
    {"IL", "Israel", 31.7833, 35.2167},
    {"IN", "India", 23.0333, 72.5833},
    {"IR", "Iran", 30.35, 48.2667},
    {"IS", "Iceland", 64.1333, 21.9333},
    {"IT", "Italy", 45.45, 9.2833},
    {"JO", "Jordan", 31.95, 35.95},
    {"JP", "Japan", 33.5833, 130.45},
    {"KE", "Kenya", -1.8, 36.8},
    {"KH", "Cambodia", 11.55, 104.85},
    {"LB", "Lebanon", 33.9, 35.4667},
    {"LK", "Sri Lanka", 6.9, 79.8667},
    {"LY", "Libya", 32.1, 20.0667},
    {"MA", "Morocco", 33.5833, -7.65},
    {"MG", "Madagascar", -18.55, 47.55},
    {"MX", "Mexico", 20.6833, -103.3333},
    {"MY", "Malaysia", 3.1167, 101.7},
    {"NG", "Nigeria", 6.45, 3.4},
    {"NI", "Nicaragua", 12.1667, -86.25},
    {"NL", "Netherlands", 52.3833, 4.9167},
    {"NO", "Norway", 60.4, 5.3167},
    {"NP", "Nepal", 27.7, 85.2},
    {"NZ", "New Zealand", -36.7667, 174.7667},
    {"PA", "Panama", 8.9667, -79.55},
    {"PE", "Peru", -12.05, -77.05},
    {"PH", "Philippines", 14.5833, 120.9833},
    {"PK", "Pakistan", 24.8, 66.9833},
    {"PL", "Poland", 50.0667, 19.95},
    {"PR", "Puerto Rico", 18.4833, -66.1167},
    {"PT", "Portugal", 38.7167, -9.1333},
    {"PY", "Paraguay", -25.5, -57.5},
    {"RU", "Russia", 0, 0},
    {"SA", "Saudi Arabia", 26.2833, 50.15},
    {"SD", "Sudan", 15.6167, 32.55},
    {"SE", "Sweden", 59.35, 18.0667},
    {"SG", "Singapore", 1.3, 103.8333},
    {"SN", "Senegal", 14.7, -17.4833},
    {"SV", "El Salvador", 13.7, -89.2167},
    {"TH", "Thailand", 13.7333, 100.5},
    {"TN", "Tunisia", 36.7833, 10.2},
    {"TR", "Turkey", 36.9833, 35.3},
    {"UK", "United Kingdom", 54.6, -5.9167},
    {"US", "United States", 45.6, -105.9167},
    {"UY", "Uruguay", -34.2167, -56.2167},
    {"VE", "Venezuela", 10.5, -66.9333},
    {"YU", "Yugoslavia", 44.8, 20.4667},
    {"ZA", "South Africa", -33.4833, 18.4833},
};

// Numbers the codes from AA = 0 to ZZ = 675; US is 20 * 26 + 18 = 538. Only the first two
// characters count, and lower case gives -1. An empty or one-letter text fails at its terminator,
// before anything behind it is read.
int SlotOf(const char* code) {
  if (code == nullptr || code[0] < 'A' || code[0] > 'Z' || code[1] < 'A' || code[1] > 'Z') return -1;
  return (code[0] - 'A') * 26 + (code[1] - 'A');
}

// Reads the lowest byte first whatever the byte order of the machine. The casts come before the
// shifts so that a high top byte does not shift into the sign bit of an int.
uint32_t Read32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The counterpart of Read32: 0x01020304 is written as the bytes 04 03 02 01.
void Append32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

bool ReadNumber(std::string_view text, double* out) {
  // The copy supplies the terminator that strtod needs and a string_view lacks.
  std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  // The number must fill the whole text, so "12.5x" is refused.
  return end != nullptr && *end == '\0';
}

// Lets the parser store a reason and return the error code in one statement; why may be null when
// the caller does not want the reason.
int Refuse(std::string* why, const char* text) {
  if (why != nullptr) *why = text;
  return kIpLocatorBadFile;
}

bool ReadFileLimited(const char* path, int64_t limit, std::string& out) {
  // The size is tested before reading, so an oversized file is never brought into memory.
  const int64_t size = GetFileLength(path);
  if (size < 0 || size > limit) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

// The file is a version line, a compressed-buffer header and a zlib stream. The plain text inside
// is "Locations" with one line per country, then "IPRanges" with binary records of 12 bytes. One
// bad line or record refuses the whole file.
int ParseIpLocationData(const char* bytes, size_t length, IpCountryTable* countries, CIpRangeTable* ranges,
                        std::string* why) {
  if (length < size_t(kIpLocationVersionLength) ||
      std::memcmp(bytes, kIpLocationVersion, size_t(kIpLocationVersionLength)) != 0)
    return Refuse(why, "wrong version line");
  const char* blob = bytes + kIpLocationVersionLength;
  const size_t blobLength = length - size_t(kIpLocationVersionLength);
  if (blobLength < size_t(CCompressedBuffer::kType1HeaderLength) ||
      blobLength > size_t(kIpLocationMaxPlain) || std::memcmp(blob, "191605D2", 8) != 0)
    return Refuse(why, "not a compressed buffer");
  // the announced plain length, checked before anything is allocated
  std::string announced(blob + 8, 10);
  char* end = nullptr;
  const long long plainLength = std::strtoll(announced.c_str(), &end, 10);
  // When strtoll finds no number at all, end stays at the start, and that is refused like a length
  // out of range.
  if (end == announced.c_str() || plainLength < 0 || plainLength > kIpLocationMaxPlain)
    return Refuse(why, "plain text too large");
  // 19 is the length of the two section titles with their line ends, 10 + 9, so nothing shorter
  // can be complete.
  if (plainLength < 19 || blob[CCompressedBuffer::kType1HeaderLength - 1] != '\0')
    return Refuse(why, "not a compressed buffer");
  // the whole zlib stream, its checksum included, and exactly the
  // announced length
  std::string plain(size_t(plainLength), '\0');
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return Refuse(why, "damaged compressed data");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blob + CCompressedBuffer::kType1HeaderLength));
  stream.avail_in = uInt(blobLength - size_t(CCompressedBuffer::kType1HeaderLength));
  stream.next_out = reinterpret_cast<Bytef*>(plain.data());
  stream.avail_out = uInt(plain.size());
  const int inflated = inflate(&stream, Z_FINISH);
  // Z_STREAM_END shows that zlib reached the end and its checksum agreed. The other two tests
  // refuse a plain text shorter than announced and extra bytes behind the stream.
  const bool whole = inflated == Z_STREAM_END && stream.total_out == plain.size() && stream.avail_in == 0;
  // Called before the result is judged, so that zlib's state is released on failure too.
  inflateEnd(&stream);
  if (!whole) return Refuse(why, "damaged compressed data");
  // The view carries its own length, which matters because the binary records may contain zero
  // bytes.
  std::string_view text(plain);
  constexpr std::string_view kLocations = "Locations\n";
  constexpr std::string_view kRanges = "IPRanges\n";
  if (text.substr(0, kLocations.size()) != kLocations) return Refuse(why, "no Locations section");
  const size_t rangesAt = text.find(kRanges);
  if (rangesAt == std::string_view::npos) return Refuse(why, "no IPRanges section");
  IpCountryTable table;
  std::string_view lines = text.substr(kLocations.size(), rangesAt - kLocations.size());
  while (!lines.empty()) {
    const size_t lf = lines.find('\n');
    std::string_view line = lines.substr(0, lf);
    // A last line without a line end takes the rest of the section, so each round removes
    // something and the loop ends.
    lines.remove_prefix(lf == std::string_view::npos ? lines.size() : lf + 1);
    if (line.empty()) continue;
    // code,name,latitude,longitude; the name may hold commas
    const size_t first = line.find(',');
    const size_t last = line.rfind(',');
    // The fields are found from both ends, so the two coordinates are cut off at the last two
    // commas. "KR,Korea, Republic of,37.5,127" gives the name "Korea, Republic of". The test for
    // last == 0 keeps last - 1 from wrapping.
    const size_t middle =
        last == std::string_view::npos || last == 0 ? std::string_view::npos : line.rfind(',', last - 1);
    // first must be 2 because codes have two letters. With only two commas middle falls on first,
    // so "US,United States,45.6" is refused.
    if (first != 2 || middle == std::string_view::npos || middle <= first)
      return Refuse(why, "bad location line");
    auto country = std::make_unique<CIpCountry>();
    country->code.assign(line.substr(0, 2));
    const int slot = SlotOf(country->code.c_str());
    if (slot < 0) return Refuse(why, "bad country code");
    country->name.assign(line.substr(first + 1, middle - first - 1));
    if (!ReadNumber(line.substr(middle + 1, last - middle - 1), &country->latitude) ||
        !ReadNumber(line.substr(last + 1), &country->longitude))
      return Refuse(why, "bad coordinates");
    // When a code occurs twice, the later line replaces the earlier one.
    table[size_t(slot)] = std::move(country);
  }
  std::string_view records = text.substr(rangesAt + kRanges.size());
  if (records.size() % 12 != 0) return Refuse(why, "partial range record");
  CIpRangeTable loaded;
  loaded.Reserve(records.size() / 12);
  for (size_t i = 0; i < records.size(); i += 12) {
    const auto* p = reinterpret_cast<const unsigned char*>(records.data() + i);
    // A record is the first address, the last address and the slot, 4 bytes each.
    const IpRange range{Read32(p), Read32(p + 4), Read32(p + 8)};
    if (range.first > range.last) return Refuse(why, "range with first above last");
    // Checked here so that the slot numbers given out by Lookup are within the table.
    if (range.slot >= uint32_t(kIpCountrySlots)) return Refuse(why, "range slot outside the table");
    loaded.Insert(range);
  }
  // The outputs change only now, after everything has passed, so a refused file leaves them as
  // they were. Either pointer may be null if the caller does not need that part.
  if (countries != nullptr) *countries = std::move(table);
  if (ranges != nullptr) *ranges = std::move(loaded);
  return 0;
}

int ParseIPv4(const char* text, uint32_t* address) {
  *address = 0;
  if (text == nullptr) return kIpLocatorBadAddress;
  uint32_t value = 0;
  int parts = 0;
  const char* p = text;
  while (*p != '\0') {
    if (parts == 4) return kIpLocatorBadAddress;
    uint32_t part = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      part = part * 10 + uint32_t(*p - '0');
      // Tested after each digit, so a long run of digits is refused before part can overflow.
      if (part > 255) return kIpLocatorBadAddress;
      ++p;
      ++digits;
    }
    if (digits == 0 || (*p != '.' && *p != '\0')) return kIpLocatorBadAddress;
    value |= part << (8 * (3 - parts));
    ++parts;
    if (*p == '.') {
      ++p;
      // A dot must be followed by another part, so "10.0.0." is refused.
      if (*p == '\0') return kIpLocatorBadAddress;
    }
  }
  *address = value;
  return 0;
}

// Only countries are filled in here; the address ranges come from Load or an import.
CIpLocator::CIpLocator() {
  for (const BuiltInCountry& c : kBuiltInCountries) {
    auto country = std::make_unique<CIpCountry>();
    country->code = c.code;
    country->name = c.name;
    country->latitude = c.latitude;
    country->longitude = c.longitude;
    countries[size_t(SlotOf(c.code))] = std::move(country);
  }
}

int CIpLocator::Load(const char* path) {
  const int64_t modified = GetFileModifiedTime(path);
  // A file older than the last load is not read again, and the result is 0 as after a real load.
  // Equal times do read it again, since the file may have changed in that same moment.
  if (loaded != 0 && modified < loaded) return 0;
  std::string bytes;
  if (!ReadFileLimited(path, kIpLocationMaxPlain + kIpLocationVersionLength, bytes))
    return kIpLocatorUnreadable;
  // Parsing into temporaries keeps the present tables in use when the file is bad. On success they
  // are replaced as a whole, the built-in countries and imported ranges included.
  IpCountryTable table;
  CIpRangeTable newRanges;
  std::string why;
  const int rc = ParseIpLocationData(bytes.data(), bytes.size(), &table, &newRanges, &why);
  if (rc != 0) return rc;
  countries = std::move(table);
  ranges = std::move(newRanges);
  loaded = platform::WallClockNow();
  return 0;
}

// Writes what ParseIpLocationData reads, so a change to the layout has to be made in both.
// Coordinates are written with six decimals.
int CIpLocator::Save(const char* path) {
  CCompressedBuffer text;
  text.Append("Locations\n");
  for (const auto& country : countries) {
    if (country == nullptr || country->code.empty()) continue;
    text.Append(country->code.c_str());
    text.Append(",");
    text.Append(country->name.c_str());
    char numbers[96];
    std::snprintf(numbers, sizeof(numbers), ",%f,%f\n", country->latitude, country->longitude);
    text.Append(numbers);
  }
  text.Append("IPRanges\n");
  std::string records;
  records.reserve(ranges.Count() * 12);
  for (const IpRange& r : ranges.Records()) {
    Append32(records, r.first);
    Append32(records, r.last);
    Append32(records, r.slot);
  }
  // AppendBytes takes a length, which the records need because their numbers can contain zero
  // bytes.
  text.AppendBytes(int(records.size()), records.data());
  if (text.Compress(1, -1, 0, nullptr) != kCompressOk) return kIpLocatorUnreadable;
  std::string file(kIpLocationVersion);
  file.append(text.data, size_t(text.length));
  // A short write counts as failure, and it returns the same code as a failed compression.
  if (WriteWholeFile(path, long(file.size()), file.data(), "wb", 1, 0) != long(file.size()))
    return kIpLocatorUnreadable;
  return 0;
}

int CIpLocator::ImportCsv(const char* path) {
  std::string bytes;
  if (!ReadFileLimited(path, kIpLocationMaxPlain, bytes) || bytes.empty()) return kIpLocatorNoFile;
  return ImportCsvText(bytes);
}

int CIpLocator::ImportCsvText(std::string_view text) {
  int imported = 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    // Either character ends a line; the empty line between CR and LF is skipped below.
    const size_t eol = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (line.empty() || line.front() != '"') continue;
    std::vector<std::string> columns;
    size_t i = 0;
    while (i < line.size()) {
      if (line[i] != '"') break;
      // A column runs to the next quote, so commas inside it are kept, but a quote cannot be part
      // of it.
      const size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) break;
      columns.emplace_back(line.substr(i + 1, close - i - 1));
      i = close + 1;
      if (i < line.size() && line[i] == ',') ++i;
    }
    if (columns.size() < 7) continue;
    auto number = [](const std::string& s, uint32_t* out) {
      // 4294967295 has 10 digits, so longer texts cannot fit. The value is read in 64 bits, which
      // lets the next test catch ten-digit numbers above that limit.
      if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
      const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
      if (v > 0xFFFFFFFFull) return false;
      *out = uint32_t(v);
      return true;
    };
    uint32_t first = 0, last = 0;
    if (!number(columns[0], &first) || !number(columns[1], &last) || first == 0 || last == 0 || first > last)
      continue;
    const std::string& code = columns[4];
    const int slot = code.size() >= 2 ? SlotOf(code.c_str()) : -1;
    // This drops bad codes, which give -1, and also AA, whose slot 0 is what Lookup and
    // FindSlotByCode give when they find nothing.
    if (slot < 1 || slot >= kIpCountrySlots) continue;
    ranges.Insert(IpRange{first, last, uint32_t(slot)});
    auto& country = countries[size_t(slot)];
    if (country != nullptr) {
      // A country already in the table keeps its name and coordinates; only a missing code is
      // filled in.
      if (country->code.empty()) country->code = code.substr(0, 2);
    } else {
      country = std::make_unique<CIpCountry>();
      country->code = code.substr(0, 2);
      std::string name = columns[6];
      Capitalise(name.data(), true);
      country->name = name;
    }
    ++imported;
  }
  // One accepted line is enough for success.
  return imported > 0 ? 0 : -1;
}

int CIpLocator::Lookup(const char* dotted, int* slot) const {
  *slot = 0;
  uint32_t address = 0;
  if (ParseIPv4(dotted, &address) != 0 || address == 0) return kIpLocatorBadAddress;
  // Both ends of a range belong to it. The records are tried one by one, so with overlapping
  // ranges the first in table order wins.
  for (const IpRange& r : ranges.Records()) {
    if (r.first <= address && address <= r.last) {
      *slot = int(r.slot);
      return 0;
    }
  }
  return kIpLocatorNotFound;
}

// Compares without regard to case and goes in slot order, so the lowest slot wins: in the built-in
// table "United Kingdom" gives GB (157) and not UK (530). The pointer belongs to the country
// record and does not survive a successful Load.
const char* CIpLocator::FindCodeByName(const char* name) const {
  if (name == nullptr || *name == '\0') return nullptr;
  for (const auto& country : countries)
    if (country != nullptr && strcasecmp(country->name.c_str(), name) == 0) return country->code.c_str();
  return nullptr;
}

// 0 stands for null or unknown codes, but it is also the slot of AA, so a caller cannot tell these
// apart by the number.
int CIpLocator::FindSlotByCode(const char* code) const {
  if (code == nullptr) return 0;
  for (size_t i = 0; i < countries.size(); ++i)
    if (countries[i] != nullptr && strcasecmp(countries[i]->code.c_str(), code) == 0) return int(i);
  return 0;
}

// Null means either a number outside the table or a slot without a country. The record stays owned
// by the locator.
const CIpCountry* CIpLocator::Country(int slot) const {
  if (slot < 0 || slot >= kIpCountrySlots) return nullptr;
  return countries[size_t(slot)].get();
}

size_t CIpLocator::GetMemorySize() const { return ranges.Count() * 12 + 19660; }

namespace {

template <size_t N>
bool InList(const char* text, const char* const (&list)[N]) {
  // Entries must match in full and in case. The lists below are lower case, while SlotOf wants
  // capitals, so a code from the country table has to be lowered before it is tested.
  if (text == nullptr) return false;
  for (const char* entry : list)
    if (std::strcmp(text, entry) == 0) return true;
  return false;
}

}  // namespace

bool IsEuCountryCode(const char* code) {
  static const char* const kCodes[] = {"be", "bg", "cz", "dk", "de", "ee", "ie", "el", "es", "fr",
                                       "it", "cy", "lv", "lt", "lu", "hu", "mt", "nl", "at", "pl",
                                       "pt", "ro", "si", "sk", "fi", "se", "eu", "gb", "uk"};
  return InList(code, kCodes);
}

bool IsGenericTld(const char* word) {
  // The words stand without a dot: "com" matches, ".com" does not.
  static const char* const kWords[] = {"arpa", "aero", "biz",  "cat", "coop", "com",   "edu",  "cc",
                                       "tv",   "gov",  "info", "int", "jobs", "mil",   "mobi", "museum",
                                       "name", "nato", "net",  "org", "pro",  "travel"};
  return InList(word, kWords);
}

bool IsUkDomain(const char* text) {
  // The text must be the ending alone: "uk.com" matches, while "example.uk.com" does not.
  static const char* const kDomains[] = {"uk", "uk.com", "uk.net", "gb.com"};
  return InList(text, kDomains);
}

bool IsEuDomain(const char* text) {
  static const char* const kDomains[] = {"eu", "eu.com", "eu.net"};
  return InList(text, kDomains);
}

}  // namespace vireloft
