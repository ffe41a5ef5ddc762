/*
 * Drives CZipArchive through its life of Open, work and Close, and checks the results on disk.
 * Archives are written with the class and mostly listed with minizip directly, so a writing fault
 * cannot hide behind a matching reading fault. Extraction tests build archives with awkward names,
 * damaged data or extreme compression and check both the result code and which files remain. One
 * archive object can be opened again after Close, but an Open before that keeps the current
 * handle. The last tests cover joining an archive to a stub and the packing of DOS dates.
 */
#include "shared/base/storage/zip_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The size is what the archive states and data is what was really read, so a test can compare the
// two.
struct EntryInfo {
  std::string data;
  uint64_t size = 0;
  tm_unz date{};
  uLong method = 0;
  std::string comment;
};

// Every entry of an archive read with minizip directly.
std::map<std::string, EntryInfo> ListArchive(const std::string& path) {
  std::map<std::string, EntryInfo> out;
  unzFile file = unzOpen64(path.c_str());
  EXPECT_NE(file, nullptr) << path;
  // EXPECT does not leave the function, and minizip must not go on with a null handle.
  if (file == nullptr) return out;
  for (int z = unzGoToFirstFile(file); z == UNZ_OK; z = unzGoToNextFile(file)) {
    unz_file_info64 info{};
    char name[512];
    char comment[512] = "";
    unzGetCurrentFileInfo64(file, &info, name, sizeof(name), nullptr, 0, comment, sizeof(comment));
    // Keyed by name: two entries of the same name would share this slot and their data would be
    // run together.
    EntryInfo& entry = out[name];
    entry.size = info.uncompressed_size;
    entry.date = info.tmu_date;
    entry.method = info.compression_method;
    entry.comment = comment;
    EXPECT_EQ(unzOpenCurrentFile(file), UNZ_OK);
    char chunk[4096];
    // Reads until nothing is left, since minizip compares the CRC on closing only when the whole
    // entry has been read.
    int n = 0;
    while ((n = unzReadCurrentFile(file, chunk, sizeof(chunk))) > 0) entry.data.append(chunk, size_t(n));
    EXPECT_EQ(unzCloseCurrentFile(file), UNZ_OK) << name;  // the CRC matches
  }
  unzClose(file);
  return out;
}

std::string Pattern(size_t n) {
  std::string out(n, '\0');
  // Steps by 7 modulo 256, which repeats after 256 bytes, and gains one extra at every full
  // thousand: byte 999 is 81 and byte 1000 is 89. The data compresses, but far less than a run of
  // one byte.
  for (size_t i = 0; i < n; ++i) out[i] = char((i * 7 + i / 1000) & 0xFF);
  return out;
}

TEST(ZipArchiveTest, OpenModes) {
  TempDir dir;
  CZipArchive archive;
  EXPECT_EQ(archive.Open((dir / "missing.zip").c_str(), CZipArchive::kRead), kZipCannotRead);
  EXPECT_EQ(archive.Open((dir / "no/such/folder/a.zip").c_str(), CZipArchive::kCreate), kZipRefused);
  // kAddTo needs an existing archive and does not create one.
  EXPECT_EQ(archive.Open((dir / "missing.zip").c_str(), CZipArchive::kAddTo), kZipRefused);
  // The failed opens left no handle behind, and without a handle there is no comment to point to.
  EXPECT_EQ(archive.GetComment(), nullptr);

  ASSERT_EQ(archive.Open((dir / "a.zip").c_str(), CZipArchive::kCreate), kZipOk);
  // a second open keeps the writer that is open
  EXPECT_EQ(archive.Open((dir / "b.zip").c_str(), CZipArchive::kRead), kZipOk);
  EXPECT_TRUE(archive.HasWriter());
  EXPECT_FALSE(archive.HasReader());
  EXPECT_EQ(archive.AddBuffer("one.txt", CStrBuf("one"), nullptr, false), kZipOk);
  // Changes the object's own comment through the pointer; it reaches the archive by the time Close
  // is done.
  archive.GetComment()->Set("made by a test");
  EXPECT_TRUE(archive.Close());
  EXPECT_FALSE(fs::exists(dir / "b.zip"));

  // adding to it later keeps what it had
  ASSERT_EQ(archive.Open((dir / "a.zip").c_str(), CZipArchive::kAddTo), kZipOk);
  EXPECT_EQ(archive.AddBuffer("two.txt", CStrBuf("two"), nullptr, true), kZipOk);
  EXPECT_TRUE(archive.Close());
  auto entries = ListArchive(dir / "a.zip");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["one.txt"].data, "one");
  EXPECT_EQ(entries["two.txt"].data, "two");
  EXPECT_EQ(entries["two.txt"].method, 0u);  // stored
  EXPECT_EQ(entries["one.txt"].method, uLong(Z_DEFLATED));

  ASSERT_EQ(archive.Open((dir / "a.zip").c_str(), CZipArchive::kRead), kZipOk);
  ASSERT_NE(archive.GetComment(), nullptr);
  // The session that added two.txt never set a comment, so this also shows that kAddTo carries the
  // old one over.
  EXPECT_STREQ(archive.GetComment()->c_str(), "made by a test");
}

TEST(ZipArchiveTest, NothingWorksWithoutTheRightHandle) {
  TempDir dir;
  CZipArchive archive;
  CStrBuf out;
  char* name = nullptr;
  // The missing handle decides before the source matters, so the result does not depend on whether
  // this path exists.
  EXPECT_EQ(archive.AddFile("a", "/etc/hostname", nullptr, false), kZipNotOpen);
  EXPECT_EQ(archive.AddBuffer("a", CStrBuf("x"), nullptr, false), kZipNotOpen);
  EXPECT_EQ(archive.OpenEntry("a"), kZipNotOpen);
  EXPECT_EQ(archive.WriteEntryData(CStrBuf("x")), kZipNotOpen);
  EXPECT_EQ(archive.CloseEntry(), kZipNotOpen);
  EXPECT_EQ(archive.ReadFirstEntry(out, &name), kZipNotOpen);
  EXPECT_EQ(archive.ExtractFirst(dir.path().c_str(), nullptr, true), kZipNotOpen);
  EXPECT_EQ(archive.ExtractNext(dir.path().c_str(), nullptr, true), kZipNotOpen);
  EXPECT_EQ(archive.ExtractAll(dir.path().c_str()), kZipNotOpen);
  // Closing with nothing open counts as success.
  EXPECT_TRUE(archive.Close());

  ASSERT_EQ(archive.Open((dir / "w.zip").c_str(), CZipArchive::kCreate), kZipOk);
  EXPECT_EQ(archive.WriteEntryData(CStrBuf("x")), kZipNotOpen);  // no entry open
  // An open writer is no help to the reading calls; they need an archive opened with kRead.
  EXPECT_EQ(archive.ExtractAll(dir.path().c_str()), kZipNotOpen);
}

TEST(ZipArchiveTest, AddFileKeepsSizeAndModificationTime) {
  TempDir dir;
  std::string content = Pattern(600 * 1024);
  WriteText(dir / "big.bin", content);
  // an even second: DOS times count in steps of two
  std::time_t when = 1700000000;
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "big.bin").c_str(), times, 0), 0);
  // the source is only read: a read-only file is fine
  ASSERT_EQ(::chmod((dir / "big.bin").c_str(), 0444), 0);

  CZipArchive archive;
  ASSERT_EQ(archive.Open((dir / "a.zip").c_str(), CZipArchive::kCreate), kZipOk);
  EXPECT_EQ(archive.AddFile("big.bin", (dir / "big.bin").c_str(), "entry comment", false), kZipOk);
  // a missing source or a folder adds nothing
  EXPECT_EQ(archive.AddFile("missing.bin", (dir / "missing.bin").c_str(), nullptr, false), kZipNoEntry);
  EXPECT_EQ(archive.AddFile("folder", dir.path().c_str(), nullptr, false), kZipNoEntry);
  EXPECT_TRUE(archive.Close());

  auto entries = ListArchive(dir / "a.zip");
  // The two refused sources must not leave an empty entry behind.
  ASSERT_EQ(entries.size(), 1u);
  const EntryInfo& entry = entries["big.bin"];
  EXPECT_EQ(entry.size, 600u * 1024);
  // A plain comparison, so that a failure does not print 600 KB of binary data.
  EXPECT_TRUE(entry.data == content);
  EXPECT_EQ(entry.comment, "entry comment");
  struct tm local {};
  localtime_r(&when, &local);
  // Zip dates are local time without a zone, hence localtime_r. minizip gives the full year but
  // counts months from 0 like struct tm, so only the year is adjusted.
  EXPECT_EQ(entry.date.tm_year, uInt(local.tm_year + 1900));
  EXPECT_EQ(entry.date.tm_mon, uInt(local.tm_mon));
  EXPECT_EQ(entry.date.tm_mday, uInt(local.tm_mday));
  EXPECT_EQ(entry.date.tm_hour, uInt(local.tm_hour));
  EXPECT_EQ(entry.date.tm_min, uInt(local.tm_min));
  EXPECT_EQ(entry.date.tm_sec, uInt(local.tm_sec));
  EXPECT_EQ(ReadText(dir / "big.bin"), content);  // the source is untouched
}

TEST(ZipArchiveTest, StreamedEntries) {
  TempDir dir;
  CZipArchive archive;
  ASSERT_EQ(archive.Open((dir / "s.zip").c_str(), CZipArchive::kCreate), kZipOk);
  ASSERT_EQ(archive.OpenEntry("log.txt"), kZipOk);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    expected += line;
    EXPECT_EQ(archive.WriteEntryData(CStrBuf(line.c_str())), kZipOk);
  }
  EXPECT_EQ(archive.CloseEntry(), kZipOk);
  // CloseEntry ends the entry but not the archive: more data or a second close is refused, while
  // Close still succeeds.
  EXPECT_EQ(archive.WriteEntryData(CStrBuf("late")), kZipNotOpen);
  EXPECT_EQ(archive.CloseEntry(), kZipNotOpen);
  EXPECT_TRUE(archive.Close());
  auto entries = ListArchive(dir / "s.zip");
  EXPECT_EQ(entries["log.txt"].data, expected);
}

TEST(ZipArchiveTest, ReadFirstEntry) {
  TempDir dir;
  CZipArchive archive;
  ASSERT_EQ(archive.Open((dir / "r.zip").c_str(), CZipArchive::kCreate), kZipOk);
  ASSERT_EQ(archive.AddBuffer("first.txt", CStrBuf("the first entry"), nullptr, false), kZipOk);
  ASSERT_EQ(archive.AddBuffer("second.txt", CStrBuf("the second"), nullptr, false), kZipOk);
  ASSERT_TRUE(archive.Close());

  ASSERT_EQ(archive.Open((dir / "r.zip").c_str(), CZipArchive::kRead), kZipOk);
  CStrBuf out;
  char* name = nullptr;
  ASSERT_EQ(archive.ReadFirstEntry(out, &name), kZipOk);
  EXPECT_STREQ(out.c_str(), "the first entry");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "first.txt");
  // The name is a block handed over to the caller, who releases it with free.
  std::free(name);
  // A second read from the same open archive is refused; the archive is closed and another opened
  // before the next one.
  EXPECT_EQ(archive.ReadFirstEntry(out, nullptr), kZipBusy);
  archive.Close();

  // minizip reads no archive without entries; an empty first entry has nothing to give
  ASSERT_EQ(archive.Open((dir / "empty.zip").c_str(), CZipArchive::kCreate), kZipOk);
  ASSERT_TRUE(archive.Close());
  EXPECT_EQ(archive.Open((dir / "empty.zip").c_str(), CZipArchive::kRead), kZipCannotRead);
  // Still holds the freed address, so it is cleared to let the last check show that a failed read
  // leaves it null.
  name = nullptr;
  ASSERT_EQ(archive.Open((dir / "zero.zip").c_str(), CZipArchive::kCreate), kZipOk);
  ASSERT_EQ(archive.AddBuffer("zero.txt", CStrBuf(), nullptr, false), kZipOk);
  ASSERT_TRUE(archive.Close());
  ASSERT_EQ(archive.Open((dir / "zero.zip").c_str(), CZipArchive::kRead), kZipOk);
  EXPECT_EQ(archive.ReadFirstEntry(out, &name), kZipNoEntry);
  EXPECT_EQ(name, nullptr);
}

// An archive holding the given entries (name -> data).
void MakeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // A failing ASSERT here only leaves this helper, not the test that called it. Names go in as
  // given, even "../x", which is how the extraction tests get their bad archives.
  CZipArchive archive;
  ASSERT_EQ(archive.Open(path.c_str(), CZipArchive::kCreate), kZipOk);
  for (const auto& [name, data] : entries) {
    ASSERT_EQ(archive.AddBuffer(name.c_str(), CStrBuf(int(data.size()), data.data()), nullptr, false),
              kZipOk);
  }
  ASSERT_TRUE(archive.Close());
}

TEST(ZipArchiveTest, ExtractAllBuildsTheTree) {
  TempDir dir;
  // Names ending in a slash are folders. "deep\c.txt" has no folder entry of its own and uses a
  // backslash, so extraction must accept that separator and create the missing parent.
  MakeArchive(
      dir / "t.zip",
      {{"a.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "beta"}, {"empty/", ""}, {"deep\\c.txt", "gamma"}});
  CZipArchive archive;
  ASSERT_EQ(archive.Open((dir / "t.zip").c_str(), CZipArchive::kRead), kZipOk);
  ASSERT_EQ(archive.ExtractAll((dir / "out").c_str()), kZipOk);
  EXPECT_EQ(ReadText(dir / "out/a.txt"), "alpha");
  EXPECT_EQ(ReadText(dir / "out/sub/b.txt"), "beta");
  EXPECT_EQ(ReadText(dir / "out/deep/c.txt"), "gamma");
  EXPECT_TRUE(fs::is_directory(dir / "out/empty"));
  EXPECT_TRUE(fs::is_empty(dir / "out/empty"));

  // the files are there now: without overwriting they stay
  WriteText(dir / "out/a.txt", "changed");
  // ExtractFirst goes back to the first entry, even after ExtractAll has run through the archive.
  EXPECT_EQ(archive.ExtractFirst((dir / "out").c_str(), nullptr, false), kZipTargetExists);
  EXPECT_EQ(ReadText(dir / "out/a.txt"), "changed");
  EXPECT_EQ(archive.ExtractFirst((dir / "out").c_str(), nullptr, true), kZipOk);
  EXPECT_EQ(ReadText(dir / "out/a.txt"), "alpha");
  // under another name
  EXPECT_EQ(archive.ExtractFirst((dir / "out").c_str(), "renamed/a2.txt", false), kZipOk);
  EXPECT_EQ(ReadText(dir / "out/renamed/a2.txt"), "alpha");
  EXPECT_EQ(archive.ExtractNext((dir / "out").c_str(), nullptr, false), kZipOk);  // the folder entry "sub/"
  // The next entry is sub/b.txt, which exists. An existing folder is no obstacle without
  // overwriting, an existing file is.
  EXPECT_EQ(archive.ExtractNext((dir / "out").c_str(), nullptr, false), kZipTargetExists);
}

TEST(ZipArchiveTest, ExtractionStaysInsideItsFolder) {
  // Covers steps upward with either separator, absolute paths, drive letters and a bare "..".
  // "sub/../../x" goes down one level and up two, so looking only at the start of a name would
  // miss it.
  const char* names[] = {"../x", "sub/../../x", "/abs/x", "..\\x", "sub\\..\\..\\x", "c:/x", "C:\\x", ".."};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    // The good entry comes first, to show that extraction stops at the bad one and keeps what it
    // had already written.
    MakeArchive(dir / "bad.zip", {{"good.txt", "fine"}, {name, "escaped"}});
    CZipArchive archive;
    ASSERT_EQ(archive.Open((dir / "bad.zip").c_str(), CZipArchive::kRead), kZipOk);
    EXPECT_EQ(archive.ExtractAll((dir / "out").c_str()), kZipUnsafeName);
    EXPECT_EQ(ReadText(dir / "out/good.txt"), "fine");
    // nothing but the good file was written anywhere in the test's folder
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 2);  // bad.zip and out/good.txt
    EXPECT_FALSE(fs::exists("/abs/x"));
    // a caller's name is held to the same rule
    EXPECT_EQ(archive.ExtractFirst((dir / "out").c_str(), "../y", true), kZipUnsafeName);
  }
}

TEST(ZipArchiveTest, LinksInTheTreeDoNotLeadOut) {
  TempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  // out/link points to elsewhere. The name "link/x.txt" has nothing suspicious in it, so the
  // refusal has to come from looking at the folders on disk.
  fs::create_directory_symlink(dir / "elsewhere", dir / "out/link");
  MakeArchive(dir / "l.zip", {{"link/x.txt", "through the link"}});
  CZipArchive archive;
  ASSERT_EQ(archive.Open((dir / "l.zip").c_str(), CZipArchive::kRead), kZipOk);
  EXPECT_EQ(archive.ExtractAll((dir / "out").c_str()), kZipUnsafeName);
  EXPECT_FALSE(fs::exists(dir / "elsewhere/x.txt"));
}

TEST(ZipArchiveTest, DamagedEntryLeavesNoFile) {
  TempDir dir;
  std::string content = Pattern(50000);
  MakeArchive(dir / "d.zip", {{"data.bin", content}});
  std::string bytes = ReadText(dir / "d.zip");
  // flip bytes in the middle of the deflated data
  for (size_t i = 200; i < 260; ++i) bytes[i] = char(bytes[i] ^ 0xA5);
  WriteText(dir / "d.zip", bytes);
  CZipArchive archive;
  ASSERT_EQ(archive.Open((dir / "d.zip").c_str(), CZipArchive::kRead), kZipOk);
  int result = archive.ExtractAll((dir / "out").c_str());
  // Flipped bytes can break the stream or merely decode to wrong data, so either code is accepted.
  // What matters is that no partial file stays.
  EXPECT_TRUE(result == kZipRefused || result == kZipShortWrite) << result;
  EXPECT_FALSE(fs::exists(dir / "out/data.bin"));
}

// A small archive cannot write without bound: the bytes one opened archive
// extracts are limited against its size, and the file that passes the limit
// is removed.
TEST(ZipArchiveTest, ExtractionIsLimitedAgainstTheArchiveSize) {
  const std::string zeros5m(5 << 20, '\0');
  const std::string zeros700k(700 << 10, '\0');
  const std::string mixed = Pattern(300000);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    int result;
    std::vector<std::string> kept;  // files left in out/
  } cases[] = {
      {"one bomb entry", {{"big.bin", zeros5m}}, kZipTooLarge, {}},
      {"small entries adding up", {{"a.bin", zeros700k}, {"b.bin", zeros700k}}, kZipTooLarge, {"a.bin"}},
      {"ordinary data", {{"m.bin", mixed}, {"n.txt", "text"}}, kZipOk, {"m.bin", "n.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeArchive(dir / "a.zip", c.entries);
    CZipArchive archive;
    ASSERT_EQ(archive.Open((dir / "a.zip").c_str(), CZipArchive::kRead), kZipOk);
    EXPECT_EQ(archive.ExtractAll((dir / "out").c_str()), c.result);
    std::vector<std::string> found;
    // The iterator throws if out/ is missing, so the folder must exist even when its only entry
    // was refused.
    for (const auto& entry : fs::directory_iterator(dir / "out")) found.push_back(entry.path().filename());
    // Directory order is unspecified, so the names are sorted before the comparison.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.kept);
  }
  EXPECT_STREQ(ZipResultText(kZipTooLarge), "extracted data would pass the size limits");
}

TEST(ZipArchiveTest, ThreadsAddToOneArchive) {
  TempDir dir;
  CZipArchive archive;
  ASSERT_EQ(archive.Open((dir / "m.zip").c_str(), CZipArchive::kCreate), kZipOk);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The archive is shared by reference, but t is copied because the loop changes it while the
    // threads run. Whole entries must not mix, so AddBuffer has to keep the threads apart.
    threads.emplace_back([&archive, t] {
      for (int i = 0; i < 25; ++i) {
        std::string name = "t" + std::to_string(t) + "/" + std::to_string(i) + ".txt";
        std::string data(size_t(1000 + i), char('a' + t));
        EXPECT_EQ(archive.AddBuffer(name.c_str(), CStrBuf(int(data.size()), data.data()), nullptr, false),
                  kZipOk);
      }
    });
  }
  // All threads must be done before Close takes the writer away.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(archive.Close());
  auto entries = ListArchive(dir / "m.zip");
  ASSERT_EQ(entries.size(), 100u);
  // Thread 2 writes 'a' + 2, which is 'c', and its entry 24 has 1000 + 24 bytes.
  EXPECT_EQ(entries["t2/24.txt"].data, std::string(1024, 'c'));
}

TEST(ZipArchiveTest, JoinWithStub) {
  TempDir dir;
  WriteText(dir / "a.zip", "ARCHIVE");
  WriteText(dir / "stub.bin", "STUB");
  CZipArchive archive;
  char* block = nullptr;
  int length = 0;
  // A missing archive is reported as kZipBusy, a missing stub as kZipNoStub.
  EXPECT_EQ(archive.JoinWithStub((dir / "none.zip").c_str(), &block, &length, false, 1,
                                 (dir / "stub.bin").c_str(), "t"),
            kZipBusy);
  EXPECT_EQ(archive.JoinWithStub((dir / "a.zip").c_str(), &block, &length, false, 1,
                                 (dir / "none.bin").c_str(), "t"),
            kZipNoStub);
  std::string longText(3000, 'L');
  ASSERT_EQ(archive.JoinWithStub((dir / "a.zip").c_str(), &block, &length, false, 0x01020304,
                                 (dir / "stub.bin").c_str(), longText.c_str()),
            kZipOk);
  std::string joined(block, size_t(length));
  EXPECT_EQ(archive.JoinWithStub((dir / "a.zip").c_str(), &block, &length, false, 1,
                                 (dir / "stub.bin").c_str(), "t"),
            kZipBusy);  // the output still holds a block
  std::free(block);
  // The layout is the stub (4), the archive (7), the number (4) and a text field of fixed size
  // (2048), 2063 bytes in all. The 3000 characters are cut to 2047 so that the closing zero fits.
  ASSERT_EQ(joined.size(), 4 + 7 + 4 + 2048u);
  EXPECT_EQ(joined.substr(0, 11), "STUBARCHIVE");
  // The number is stored with its lowest byte first.
  EXPECT_EQ(joined.substr(11, 4), "\x04\x03\x02\x01");
  EXPECT_EQ(joined.substr(15, 2047), std::string(2047, 'L'));
  EXPECT_EQ(joined.back(), '\0');

  // The true flag removes the source archive after writing; the calls with false above left a.zip
  // in place for the next one.
  ASSERT_EQ(archive.WriteWithStub((dir / "a.zip").c_str(), (dir / "joined.bin").c_str(), true, 7,
                                  (dir / "stub.bin").c_str(), "short"),
            kZipOk);
  std::string written = ReadText(dir / "joined.bin");
  EXPECT_EQ(written.size(), 11 + 4 + 2048u);
  EXPECT_EQ(written.substr(15, 6), std::string("short\0", 6));
  EXPECT_FALSE(fs::exists(dir / "a.zip"));

  // not while the object holds an archive
  ASSERT_EQ(archive.Open((dir / "new.zip").c_str(), CZipArchive::kCreate), kZipOk);
  // Cleared because a block that is not null would be refused by itself; now only the open archive
  // can be the reason.
  block = nullptr;
  EXPECT_EQ(archive.JoinWithStub((dir / "joined.bin").c_str(), &block, &length, false, 1,
                                 (dir / "stub.bin").c_str(), "t"),
            kZipBusy);
}

TEST(ZipArchiveTest, DosDates) {
  // Year 0 stands for 1980, with month 1 in the bits from 21 and day 1 in the bits from 16. The
  // time bits are zero.
  EXPECT_EQ(TimeToDosDateTime(0), (1u << 21) | (1u << 16));  // before 1980: the first day of 1980
  std::time_t when = 1700000000;
  struct tm local {};
  localtime_r(&when, &local);
  uint32_t dos = TimeToDosDateTime(when);
  EXPECT_EQ(int(dos >> 25) + 1980, local.tm_year + 1900);
  // DOS months start at 1 and those of struct tm at 0.
  EXPECT_EQ(int((dos >> 21) & 15), local.tm_mon + 1);
  EXPECT_EQ(int((dos >> 16) & 31), local.tm_mday);
  EXPECT_EQ(int((dos >> 11) & 31), local.tm_hour);
  EXPECT_EQ(int((dos >> 5) & 63), local.tm_min);
  // Five bits cannot hold 59, so seconds are stored halved: 20 is kept as 10, and an odd second
  // would lose one.
  EXPECT_EQ(int(dos & 31) * 2, local.tm_sec - local.tm_sec % 2);
}

}  // namespace
}  // namespace vireloft
