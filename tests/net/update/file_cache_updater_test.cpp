// The data-file updater: installs only a whole, checked download with an
// atomic replace, rejects damaged ones into ".chkfail", keeps a fresh local
// file, and stops promptly while a server trickles.
#include "shared/net/update/file_cache_updater.h"
#include "shared/net/update/ip_location_entry.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "shared/base/storage/compressed_buffer.h"
#include "shared/net/iplocate/ip_locator.h"
#include "shared/net/startup/network.h"
#include "shared/platform/time/clock.h"
#include "tests/net/http/sync_http_testutil.h"

namespace vireloft {
namespace {

// Tests move the wall clock with this while the updater's thread may be reading it, hence the
// atomic. It is a global because ShiftedClock is installed as a plain function and has no object
// to read from.
std::atomic<int64_t> g_clockOffset{0};
int64_t ShiftedClock() { return int64_t(time(nullptr)) + g_clockOffset.load(); }

// A file that can't be opened reads as an empty string, which differs from the good files compared
// here.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The age counts from the real clock, so g_clockOffset has no part in it. Access and modification
// time are both set.
void SetAge(const std::string& path, int64_t seconds) {
  const time_t t = time(nullptr) - time_t(seconds);
  utimbuf times{t, t};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// A good data file with one range for the slot.
std::string GoodDataFile(uint32_t first) {
  // The directory belongs to this call alone, so the bytes are returned and not a path.
  testing::TempDir dir;
  CIpLocator locator;
  // The range takes 256 addresses, first to first + 255. Each test passes another first, so the
  // old and the new file differ in their bytes.
  locator.ranges.Insert({first, first + 255, 3});
  const std::string path = dir.path() + "/f.dat";
  EXPECT_EQ(locator.Save(path.c_str()), 0);
  return ReadAll(path);
}

// Runs the parser for its verdict only: both outputs are null, and a result of 0 means the data is
// good.
FileContentCheck LocatorCheck() {
  return [](const char* data, size_t length, std::string* why) {
    return ParseIpLocationData(data, length, nullptr, nullptr, why) == 0;
  };
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(NetworkStartup(0), 0);
    // The offset outlives a test, so a shift left by an earlier one is cleared before the clock is
    // installed.
    g_clockOffset = 0;
    platform::SetWallClockSource(ShiftedClock);
    local_ = dir_.path() + "/data/iplocation.dat";
    download_ = dir_.path() + "/dl/iplocation.dat";
  }
  void TearDown() override {
    // The test body's locals, the updater among them, are gone before this runs, so the clock
    // source changes with no updater object left.
    platform::SetWallClockSource(nullptr);
    NetworkCleanup();
  }
  // An entry over the URL with an installed, hour-old local file.
  std::unique_ptr<CHTTPFileCacheEntry> MakeEntry(const std::string& url) {
    auto entry = std::make_unique<CHTTPFileCacheEntry>();
    EXPECT_EQ(entry->Set(nullptr, local_.c_str(), download_.c_str(), url.c_str(), 1, 0, 0), 0);
    entry->SetContentCheck(LocatorCheck());
    std::filesystem::create_directories(dir_.path() + "/data");
    // The temporary stream closes at the end of this statement. Only then can the age be set, as a
    // later write would bring the modification time back to now.
    std::ofstream(local_, std::ios::binary) << old_;
    SetAge(local_, 3600);
    return entry;
  }

  testing::TempDir dir_;
  std::string local_, download_;
  const std::string old_ = GoodDataFile(0x01000000);
};

TEST_F(Updater, RejectedDownloadsKeepTheLocalFile) {
  testing::RawHttpServer server;
  const std::string good = GoodDataFile(0x02000000);
  std::string badZlib = good;
  // Changes one byte near the end and keeps the length, so only the damaged content can give this
  // file away.
  badZlib[badZlib.size() - 3] ^= 0x55;
  CCompressedBuffer slot700;
  std::string plain = "Locations\nIPRanges\n";
  // Three little-endian 32-bit numbers: 1, 2 and 700 (0xbc + 0x02 * 256 = 188 + 512). The explicit
  // length 12 is needed because the literal holds zero bytes. The file compresses correctly, so it
  // has to be refused for what it contains.
  plain += std::string("\x01\0\0\0\x02\0\0\0\xbc\x02\0\0", 12);
  slot700.Assign(int(plain.size()), plain.data());
  ASSERT_EQ(slot700.Compress(1, -1, 0, nullptr), 0);
  // "Version09.00\n" is 13 bytes long, as is the header it replaces through substr(13). "partial"
  // is a whole good file with three bytes too many, and "big" is twice the 50000 byte limit set
  // below.
  std::map<std::string, std::string> files = {
      {"truncated", good.substr(0, good.size() - 5)},
      {"version", "Version09.00\n" + good.substr(13)},
      {"zlib", badZlib},
      {"partial", good + "abc"},
      {"slot700", "Version01.00\n" + std::string(slot700.data, size_t(slot700.length))},
      {"big", std::string(100000, 'b')}};
  for (const auto& [name, bytes] : files) server.PutFile(name, bytes);
  struct Row {
    const char* path;
    bool chkfail;  // a whole 200 that failed its checks
  };
  const Row rows[] = {{"/file/truncated", true}, {"/file/version", true}, {"/file/zlib", true},
                      {"/file/partial", true},   {"/file/slot700", true}, {"/half/big", false},
                      {"/status/500", false},    {"/file/big", false}};
  for (const Row& row : rows) {
    // A file left by the row before would spoil the existence check: "/half/big" would find the
    // one from "/file/slot700". Removing a file that isn't there is no error.
    std::filesystem::remove(download_ + ".chkfail");
    // Each row gets a new entry and a rewritten, hour-old local file, so no row depends on the one
    // before.
    auto entry = MakeEntry(server.Url(row.path));
    entry->maxBodyBytes = 50000;
    entry->Check();
    EXPECT_EQ(ReadAll(local_), old_) << row.path;
    EXPECT_EQ(entry->TakeUpdatedFlag(), 0) << row.path;
    EXPECT_EQ(std::filesystem::exists(download_ + ".chkfail"), row.chkfail) << row.path;
    if (row.chkfail) {
      // substr(6) drops "/file/", so "/file/zlib" looks up "zlib". The rejected bytes must be kept
      // exactly as they were served.
      EXPECT_EQ(ReadAll(download_ + ".chkfail"), files[std::string(row.path).substr(6)]);
    }
  }
  // a good file is installed
  server.PutFile("good", good);
  auto entry = MakeEntry(server.Url("/file/good"));
  EXPECT_EQ(entry->Check(), 0);
  EXPECT_EQ(ReadAll(local_), good);
  EXPECT_EQ(entry->TakeUpdatedFlag(), 1);
  // Taking the flag clears it, so one install is reported once.
  EXPECT_EQ(entry->TakeUpdatedFlag(), 0);
}

TEST_F(Updater, FreshLocalFilePostponesTheRequest) {
  testing::RawHttpServer server;
  server.PutFile("good", GoodDataFile(0x03000000));
  auto entry = MakeEntry(server.Url("/file/good"));
  // Replaces the hour that MakeEntry set. At 30 seconds the file is still fresh for this entry, at
  // 120 it no longer is.
  SetAge(local_, 30);
  EXPECT_EQ(entry->Check(), 0);
  EXPECT_EQ(server.RequestLines().size(), 0u);
  // A postponed check doesn't count as a check. The same entry can therefore send its request as
  // soon as the file is old enough.
  EXPECT_EQ(entry->lastCheck, 0);
  SetAge(local_, 120);
  EXPECT_EQ(entry->Check(), 0);
  EXPECT_EQ(server.RequestLines().size(), 1u);
  EXPECT_EQ(entry->TakeUpdatedFlag(), 1);
}

TEST(ChecksumTrailer, Table) {
  struct Row {
    const char* body;
    bool ok;
  };
  // expected values from Python's binascii.crc_hqx and a CRC-32 without
  // inversion over "hello world"
  const Row rows[] = {{"hello worldCRC0x3be4", true},
                      {"hello worldCRC0x3be5", false},
                      {"hello worldCRC1x66cda069", true},
                      {"hello worldCRC1x66cda06a", false},
                      {"hello world", false},
                      {"hello worldCRC0x3BE4", true}};
  // CRC0 rows carry four hex digits and CRC1 rows eight. The wrong sums differ in the last digit
  // only, a body without a trailer fails, and capital digits are accepted.
  for (const Row& row : rows) {
    // The check takes a string it can change: on success it cuts the trailer off and leaves "hello
    // world".
    std::string body = row.body;
    std::string why;
    EXPECT_EQ(CheckChecksumTrailer(body, &why), row.ok) << row.body;
    if (row.ok) {
      EXPECT_EQ(body, "hello world");
    }
  }
}

TEST_F(Updater, ThreadInstallsThenGetsNotModifiedAndStopsPromptly) {
  testing::TempDir served;
  const std::string fresh = GoodDataFile(0x04000000);
  std::ofstream(served.path() + "/iplocation.dat", std::ios::binary) << fresh;
  // Python's http.server takes Last-Modified from this time and compares If-Modified-Since with
  // it, which the "not modified" answer below rests on.
  SetAge(served.path() + "/iplocation.dat", 3 * 86400);
  const int port = testing::FreeLoopbackPort();
  testing::PythonPeer http(
      {"-m", "http.server", "--bind", "127.0.0.1", "--directory", served.path(), std::to_string(port)});
  ASSERT_TRUE(testing::WaitForListener(port, 20));
  auto entry = MakeEntry("http://127.0.0.1:" + std::to_string(port) + "/iplocation.dat");
  // AddEntry takes the entry over and empties the unique_ptr. This pointer is valid only as long
  // as the updater keeps the entry.
  CHTTPFileCacheEntry* watched = entry.get();
  CHTTPFileCacheUpdater updater;
  updater.SetTiming(100, 10);
  updater.SetProxy(0, "", 0, "", "");
  updater.AddEntry(entry);
  EXPECT_EQ(entry, nullptr);
  ASSERT_TRUE(updater.Start(0, 100));
  bool updated = false;
  // Polls for at most 200 * 50 ms, or 10 seconds, and leaves early once an install is reported.
  for (int i = 0; i < 200 && !updated; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    updated = updater.TakeUpdatedFlag();
  }
  ASSERT_TRUE(updated);
  EXPECT_EQ(ReadAll(local_), fresh);
  // two minutes on, the next pass asks again and hears "not modified"
  const int64_t first = watched->lastCheck;
  // Makes the installed file look two minutes older without waiting. lastCheck has to be read
  // before this, or the new pass could be missed.
  g_clockOffset = 120;
  for (int i = 0; i < 200 && watched->lastCheck == first; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(watched->lastCheck, first);
  // "Not modified" counts as a check but installs nothing, so the flag stays down.
  EXPECT_FALSE(updater.TakeUpdatedFlag());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(updater.StopAndWait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(Updater, StopsWithinASecondWhileAServerTrickles) {
  testing::RawHttpServer server;
  auto entry = MakeEntry(server.Url("/trickle"));
  CHTTPFileCacheUpdater updater;
  updater.SetTiming(100, 10);
  updater.AddEntry(entry);
  ASSERT_TRUE(updater.Start(0, 50));
  // The stop must hit a running transfer, so the test first waits for the request to arrive and
  // then gives the trickle 300 ms.
  for (int i = 0; i < 200 && server.RequestLines().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(server.RequestLines().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(updater.StopAndWait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The part received before the stop must not replace the local file.
  EXPECT_EQ(ReadAll(local_), old_);
}

}  // namespace
}  // namespace vireloft

namespace vireloft {
namespace {

TEST(IpLocationEntry, AcceptsHttpAndHttpsOnly) {
  EXPECT_EQ(MakeIpLocationEntry("ftp://example.test/iplocation.dat", nullptr, nullptr), nullptr);
  EXPECT_EQ(MakeIpLocationEntry("", nullptr, nullptr), nullptr);
  auto secure = MakeIpLocationEntry("https://example.test/iplocation.dat", nullptr, nullptr);
  ASSERT_NE(secure, nullptr);
  EXPECT_FALSE(secure->UsesPlainHttp());
  // With the other two arguments null, the entry takes its interval and local path from the
  // constants.
  EXPECT_EQ(secure->interval, kIpLocationInterval);
  EXPECT_EQ(secure->LocalPath(), kIpLocationLocalPath);
  auto plain = MakeIpLocationEntry("http://example.test/iplocation.dat", nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->UsesPlainHttp());
}

}  // namespace
}  // namespace vireloft
