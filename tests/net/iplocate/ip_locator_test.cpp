// The IP locator: its data file (round trip, a file Python writes and
// reads), CSV import, look-ups and the refusals of damaged files.
#include "shared/net/iplocate/ip_locator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared/base/storage/compressed_buffer.h"
#include "shared/platform/process/spawn.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// Appends the value low byte first, so 0x01020300 becomes the bytes 00 03 02 01. This is the order
// that the Python script below unpacks with '<III'.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// A data file image from a plain text.
std::string DataFile(const std::string& plain) {
  // The image is the 13-byte version line followed directly by the compressed blob, so tests can
  // swap the version with substr(13). EXPECT is used because gtest's ASSERT macros need a function
  // that returns void; a failed compression is reported but the function still returns an image.
  CCompressedBuffer blob;
  blob.Assign(int(plain.size()), plain.data());
  EXPECT_EQ(blob.Compress(1, -1, 0, nullptr), 0);
  return std::string("Version01.00\n") + std::string(blob.data, size_t(blob.length));
}

// Packs each range as three 32-bit words, 12 bytes with no separator or count. The reader can only
// tell the number of records from the length of the section, which is why leftover bytes matter in
// the damage tests.
std::string Records(std::initializer_list<IpRange> ranges) {
  std::string out;
  for (const IpRange& r : ranges) {
    Put32(out, r.first);
    Put32(out, r.last);
    Put32(out, r.slot);
  }
  return out;
}

// A slot is the two-letter code read as a base-26 number: DE is 3 * 26 + 4 = 82 and US is 20 * 26
// + 18 = 538. Two capital letters therefore cover 0 (AA) to 675 (ZZ).
constexpr uint32_t kSlotDe = ('D' - 'A') * 26 + ('E' - 'A');
constexpr uint32_t kSlotUs = ('U' - 'A') * 26 + ('S' - 'A');

TEST(IpLocator, BuiltInCountriesStandAsListed) {
  CIpLocator locator;
  int count = 0;
  // Slots without a country hold null, so only the filled ones are counted. Adding or dropping a
  // built-in country has to change the number below.
  for (const auto& c : locator.countries) count += c != nullptr ? 1 : 0;
  EXPECT_EQ(count, 89);
  struct Row {
    const char* code;
    const char* name;
    double latitude, longitude;
  };
  const Row rows[] = {{"ET", "Ethiopia", 90.0333, 38.75},
                      {"RU", "Russia", 0, 0},
                      {"AQ", "Antarctica", 0, 0},
                      {"GB", "United Kingdom", 54.6, -5.9167},
                      {"UK", "United Kingdom", 54.6, -5.9167},
                      {"CS", "Czechoslovakia", 50.0833, 14.4167},
                      {"YU", "Yugoslavia", 44.8, 20.4667},
                      {"US", "United States", 45.6, -105.9167},
                      {"AA", "Missing", 0, 0},
                      {"ZA", "South Africa", -33.4833, 18.4833}};
  for (const Row& row : rows) {
    // An unknown code yields slot 0, which is also the slot of AA, "Missing". A lost country would
    // therefore still pass the null check, and it is the code comparison below that exposes it.
    const CIpCountry* c = locator.Country(locator.FindSlotByCode(row.code));
    ASSERT_NE(c, nullptr) << row.code;
    EXPECT_EQ(c->code, row.code);
    EXPECT_EQ(c->name, row.name);
    EXPECT_DOUBLE_EQ(c->latitude, row.latitude) << row.code;
    EXPECT_DOUBLE_EQ(c->longitude, row.longitude) << row.code;
  }
  // The name search ignores case and returns the code, while an empty name matches nothing and
  // gives null.
  EXPECT_STREQ(locator.FindCodeByName("united states"), "US");
  EXPECT_EQ(locator.FindCodeByName(""), nullptr);
}

TEST(IpLocator, LookupCases) {
  CIpLocator locator;
  int slot = -1;
  EXPECT_EQ(locator.Lookup("1.2.3.4", &slot), kIpLocatorNotFound);  // empty table
  // The higher range goes in first, so look-ups must not depend on the order of insertion. Its
  // start has the top bit set, which would make it negative in a signed comparison and sort it
  // below 1.2.3.0.
  locator.ranges.Insert({0x80000000u, 0x800000FFu, kSlotDe});
  locator.ranges.Insert({0x01020300u, 0x010203FFu, kSlotUs});
  struct Row {
    const char* address;
    int result;
    int slot;
  };
  const Row rows[] = {{"128.0.0.7", 0, int(kSlotDe)},         {"1.2.3.9", 0, int(kSlotUs)},
                      {"0.0.0.0", kIpLocatorBadAddress, 0},   {"1.2.3.256", kIpLocatorBadAddress, 0},
                      {"1.2.x.4", kIpLocatorBadAddress, 0},   {"9.9.9.9", kIpLocatorNotFound, 0},
                      {"1.2.3.4.5", kIpLocatorBadAddress, 0}, {"128", 0, int(kSlotDe)}};
  for (const Row& row : rows) {
    // The slot starts at -1 so that the expected 0 on failed rows proves that Lookup itself writes
    // the output even when it returns an error.
    slot = -1;
    EXPECT_EQ(locator.Lookup(row.address, &slot), row.result) << row.address;
    EXPECT_EQ(slot, row.slot) << row.address;
  }
}

TEST(IpLocator, SaveLoadRoundTripAndPythonReadsIt) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/iplocation.dat";
  CIpLocator source;
  source.ranges.Insert({0x01020300u, 0x010203FFu, kSlotUs});
  source.ranges.Insert({0xC0000200u, 0xC00002FFu, kSlotDe});
  ASSERT_EQ(source.Save(path.c_str()), 0);
  CIpLocator copy;
  // Emptying the built-in countries first means that the Germany found after the load can only
  // have come from the file.
  copy.countries = IpCountryTable();
  {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;
    // Both output tables may be null, in which case the data is only checked. The bytes are read
    // here separately so that a refusal prints its reason, which Load does not hand out.
    EXPECT_EQ(ParseIpLocationData(bytes.data(), bytes.size(), nullptr, nullptr, &why), 0) << why;
  }
  ASSERT_EQ(copy.Load(path.c_str()), 0);
  ASSERT_EQ(copy.ranges.Count(), 2u);
  EXPECT_EQ(copy.ranges.At(1).first, 0xC0000200u);
  EXPECT_EQ(copy.Country(int(kSlotDe))->name, "Germany");
  // Coordinates are stored as decimal text with six places, such as 52.450000, so the comparison
  // allows for that rounding instead of asking for the identical double.
  EXPECT_NEAR(copy.Country(int(kSlotDe))->latitude, 52.45, 1e-6);
  int slot = 0;
  EXPECT_EQ(copy.Lookup("192.0.2.7", &slot), 0);
  EXPECT_EQ(slot, int(kSlotDe));

  // Python reads our file and writes one of its own that we load
  const std::string script = dir.path() + "/convert.py";
  std::ofstream(script)
      << "import struct, sys, zlib\n"
         "data = open(sys.argv[1], 'rb').read()\n"
         "assert data[:13] == b'Version01.00\\n'\n"
         "blob = data[13:]\n"
         "assert blob[:8] == b'191605D2'\n"
         "plain = zlib.decompress(blob[19:])\n"
         "assert len(plain) == int(blob[8:18])\n"
         "loc, ranges = plain.split(b'IPRanges\\n', 1)\n"
         "recs = [struct.unpack('<III', ranges[i:i + 12]) for i in range(0, len(ranges), 12)]\n"
         "assert recs[0] == (0x01020300, 0x010203FF, 20 * 26 + 18), recs\n"
         "assert b'DE,Germany,52.450000,13.300000\\n' in loc\n"
         "text = b'Locations\\nFR,France,45.7,4.7833\\nIPRanges\\n' + "
         "struct.pack('<III', 0x05000000, 0x050000FF, 5 * 26 + 17)\n"
         "out = b'191605D2' + b'%10d' % len(text) + b'\\0' + zlib.compress(text)\n"
         "open(sys.argv[2], 'wb').write(b'Version01.00\\n' + out)\n";
  const std::string theirs = dir.path() + "/theirs.dat";
  const std::vector<std::string> argv = {"/usr/bin/python3", script, path, theirs};
  // A failed assert in the script makes Python exit with a non-zero status, so this one check
  // covers all the script's assertions about our file.
  ASSERT_EQ(platform::WaitProcess(platform::SpawnProcess(argv[0], argv, nullptr)), 0);
  CIpLocator fromPython;
  ASSERT_EQ(fromPython.Load(theirs.c_str()), 0);
  EXPECT_EQ(fromPython.Lookup("5.0.0.1", &slot), 0);
  EXPECT_EQ(fromPython.Country(slot)->name, "France");
  EXPECT_EQ(fromPython.FindSlotByCode("DE"), 0);  // the load replaced the whole table
}

TEST(IpLocator, DamagedFilesAreRefusedAndTheOldTableStays) {
  testing::TempDir dir;
  const std::string good = DataFile("Locations\nDE,Germany,1,2\nIPRanges\n" + Records({{1, 2, kSlotDe}}));
  std::string badZlib = good;
  // Changes a single byte near the end, leaving the version line and the blob's header intact, so
  // the refusal has to come from unpacking the data.
  badZlib[badZlib.size() - 3] ^= 0x55;
  struct Row {
    const char* what;
    std::string bytes;
  };
  // Each row departs from a valid file in one respect. The partial record leaves 12 + 3 = 15
  // bytes, not a multiple of 12; slot 700 lies above 675, the highest that two letters can form;
  // and the reversed range runs from 5 to 2.
  const Row rows[] = {
      {"truncated", good.substr(0, good.size() - 4)},
      {"wrong version line", "Version02.00\n" + good.substr(13)},
      {"damaged zlib", badZlib},
      {"partial record", DataFile("Locations\nIPRanges\n" + Records({{1, 2, kSlotDe}}) + "abc")},
      {"slot 700", DataFile("Locations\nIPRanges\n" + Records({{1, 2, 700}}))},
      {"first above last", DataFile("Locations\nIPRanges\n" + Records({{5, 2, 1}}))},
      {"code of three letters", DataFile("Locations\nDEU,Germany,1,2\nIPRanges\n")},
      {"lower-case code", DataFile("Locations\nde,Germany,1,2\nIPRanges\n")},
      {"no IPRanges", DataFile("Locations\nDE,Germany,1,2\n")},
      {"IPRanges first", DataFile("IPRanges\nLocations\n")},
      {"empty", ""},
  };
  const std::string path = dir.path() + "/iplocation.dat";
  for (const Row& row : rows) {
    CIpLocator locator;
    // The temporary stream flushes and closes at the semicolon. With a named stream still open,
    // Load could see an empty or partial file.
    std::ofstream(path, std::ios::binary) << good;
    ASSERT_EQ(locator.Load(path.c_str()), 0);
    locator.loaded = 1;  // so the next load reads the file again
    std::ofstream(path, std::ios::binary | std::ios::trunc) << row.bytes;
    EXPECT_NE(locator.Load(path.c_str()), 0) << row.what;
    // A refused file must leave both the ranges and the countries of the earlier load in place, so
    // a failed load cannot leave a half-filled table behind.
    EXPECT_EQ(locator.ranges.Count(), 1u) << row.what;
    EXPECT_NE(locator.Country(int(kSlotDe)), nullptr) << row.what;
    // The load time must not advance on failure. If it did, the repaired file could look older
    // than the last load and be skipped.
    EXPECT_EQ(locator.loaded, 1) << row.what;
    // the next initialisation tries again and succeeds once the file is good
    std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
    EXPECT_EQ(locator.Load(path.c_str()), 0) << row.what;
    EXPECT_GT(locator.loaded, 1) << row.what;
  }
  CIpLocator missing;
  // A missing data file reports kIpLocatorUnreadable, whereas a missing CSV reports
  // kIpLocatorNoFile in the import test.
  EXPECT_EQ(missing.Load((dir.path() + "/none.dat").c_str()), kIpLocatorUnreadable);
  EXPECT_EQ(missing.FindSlotByCode("US"), int(kSlotUs));  // the built-in table stays
}

TEST(IpLocator, UnchangedFileIsReadOnce) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/iplocation.dat";
  std::ofstream(path, std::ios::binary) << DataFile("Locations\nIPRanges\n" + Records({{1, 2, kSlotDe}}));
  CIpLocator locator;
  ASSERT_EQ(locator.Load(path.c_str()), 0);
  // This range exists only in memory and acts as a marker: reading the file again would replace
  // the table and bring the count back to 1.
  locator.ranges.Insert({7, 8, 1});
  // the file is older than the load: nothing is read
  locator.loaded += 10;
  EXPECT_EQ(locator.Load(path.c_str()), 0);
  EXPECT_EQ(locator.ranges.Count(), 2u);
}

TEST(IpLocator, ImportCsv) {
  testing::TempDir dir;
  const std::string csv = dir.path() + "/ranges.csv";
  std::ofstream(csv) << "# a comment line\r\n"
                        "\"16777216\",\"16777471\",\"apnic\",\"1313020800\",\"AU\",\"AUS\",\"AUSTRALIA\"\r\n"
                        "\"16777472\",\"16778239\",\"apnic\",\"1313020800\",\"XQ\",\"XQQ\",\"NEW LAND\"\n"
                        "\"16778240\",\"16779263\",\"apnic\",\"1313020800\",\"AA\",\"AAA\",\"MISSING\"\n"
                        "\"99999999999\",\"99999999999\",\"x\",\"1\",\"DE\",\"DEU\",\"GERMANY\"\n"
                        "\"4294967295\",\"4294967296\",\"x\",\"1\",\"DE\",\"DEU\",\"GERMANY\"\n"
                        "\"200\",\"100\",\"x\",\"1\",\"DE\",\"DEU\",\"GERMANY\"\n"
                        "\"1\",\"2\",\"x\",\"1\",\"DE\"\n";
  CIpLocator locator;
  // Unusable rows are skipped without failing the import; the result is 0 as long as some row was
  // taken.
  EXPECT_EQ(locator.ImportCsv(csv.c_str()), 0);
  ASSERT_EQ(locator.ranges.Count(), 2u);
  int slot = 0;
  ASSERT_EQ(locator.Lookup("1.0.1.5", &slot), 0);
  // The name comes from the CSV's "NEW LAND", with all but its first letter turned to lower case.
  EXPECT_EQ(locator.Country(slot)->name, "New land");
  EXPECT_EQ(locator.Country(slot)->code, "XQ");
  ASSERT_EQ(locator.Lookup("1.0.0.1", &slot), 0);
  EXPECT_EQ(locator.Country(slot)->name, "Australia");
  const std::string none = dir.path() + "/none.csv";
  std::ofstream(none) << "# nothing\n";
  // A file that opens but holds no usable row gives -1, so callers can tell it from a file that is
  // missing.
  EXPECT_EQ(locator.ImportCsv(none.c_str()), -1);
  EXPECT_EQ(locator.ImportCsv((dir.path() + "/missing.csv").c_str()), kIpLocatorNoFile);
}

TEST(IpLocator, CodeAndDomainClassifiers) {
  // The list is wider than the ISO codes of member states: it also takes "el", "eu", "gb" and
  // "uk". Greece is matched as "el" only, and "gr" is expected to fail below.
  const std::vector<std::string> eu = {"be", "bg", "cz", "dk", "de", "ee", "ie", "el", "es", "fr",
                                       "it", "cy", "lv", "lt", "lu", "hu", "mt", "nl", "at", "pl",
                                       "pt", "ro", "si", "sk", "fi", "se", "eu", "gb", "uk"};
  for (const std::string& code : eu) EXPECT_TRUE(IsEuCountryCode(code.c_str())) << code;
  const std::vector<std::string> generic = {"arpa", "aero", "biz",  "cat", "coop", "com",   "edu",  "cc",
                                            "tv",   "gov",  "info", "int", "jobs", "mil",   "mobi", "museum",
                                            "name", "nato", "net",  "org", "pro",  "travel"};
  for (const std::string& word : generic) EXPECT_TRUE(IsGenericTld(word.c_str())) << word;
  for (const char* text : {"uk", "uk.com", "uk.net", "gb.com"}) EXPECT_TRUE(IsUkDomain(text)) << text;
  for (const char* text : {"eu", "eu.com", "eu.net"}) EXPECT_TRUE(IsEuDomain(text)) << text;

  // Exact and lower case only; no neighbours of the lists.
  for (const char* text : {"DE", "gr", "ch", "no", "hr", "", "de ", "d"})
    EXPECT_FALSE(IsEuCountryCode(text)) << text;
  for (const char* text : {"COM", "co", "us", "de", "shop", "comm"}) EXPECT_FALSE(IsGenericTld(text)) << text;
  // The UK and EU checks compare the whole text against a short list and do not look at suffixes,
  // so "co.uk" and "europa.eu" are refused. "gb" alone is no match either, although "gb.com" is.
  for (const char* text : {"co.uk", "UK", "gb", "uk.org", "eu"}) EXPECT_FALSE(IsUkDomain(text)) << text;
  for (const char* text : {"EU", "eu.org", "europa.eu", "uk"}) EXPECT_FALSE(IsEuDomain(text)) << text;
  // A null text is answered with false by all four classifiers, so callers need no check of their
  // own.
  EXPECT_FALSE(IsEuCountryCode(nullptr));
  EXPECT_FALSE(IsGenericTld(nullptr));
  EXPECT_FALSE(IsUkDomain(nullptr));
  EXPECT_FALSE(IsEuDomain(nullptr));
}

}  // namespace
}  // namespace vireloft
