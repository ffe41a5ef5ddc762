/*
 * Exercises whole-file reads and writes, the CDiskFile and CFileHandle objects, and the free
 * functions that copy, move, rename, stat and time-stamp files. A typical case builds its own
 * TempDir, prepares content with WriteText, calls the function under test and reads the disk back
 * with ReadText, so the outcome does not rest on the return value alone. Cases that need a size
 * limit, another user id or a second process fork a child, which reports through its exit status
 * or a pipe byte because a gtest failure inside the child would not reach the parent. Line counts,
 * result codes and exact bytes are all part of what callers may rely on.
 */
#include "shared/base/io/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "shared/base/text/hashes.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The kernel checks permissions against the effective id, and root passes mode bits such as 0500
// or 0. Expectations that an operation is refused would therefore fail for root and are guarded by
// this.
bool IsRoot() { return ::geteuid() == 0; }

// Version 1.0 is the default and is stored without a header; other versions put a "VerM.N" line
// before the content. The return value counts content only: "body" at version 2.3 returns 4
// although 7 + 4 = 11 bytes reach the disk.
TEST(WholeFile, VersionHeaderRoundTrip) {
  TempDir dir;
  std::string path = dir / "v.txt";
  struct Case {
    long major, minor;
    const char* content;
    const char* onDisk;
  } cases[] = {
      {1, 0, "plain", "plain"},
      {2, 3, "body", "Ver2.3\nbody"},
      {2, 3, "12 starts with digits", "Ver2.3\n12 starts with digits"},
      {4, 0, "\nblank line first", "Ver4.0\n\nblank line first"},
  };
  for (const auto& c : cases) {
    long n = long(std::strlen(c.content));
    EXPECT_EQ(WriteWholeFile(path.c_str(), n, c.content, "wb", c.major, c.minor), n);
    EXPECT_EQ(ReadText(path), c.onDisk);
    // Starting at -1 shows that the reader sets both numbers even for a file without a header,
    // where 1 and 0 are expected.
    long major = -1, minor = -1;
    auto text = ReadWholeFile(path.c_str(), &major, &minor, "rb");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text->c_str(), c.content);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    // Without asking for the version the header line stays in the content.
    EXPECT_STREQ(ReadWholeFile(path.c_str(), nullptr, nullptr, "rb")->c_str(), c.onDisk);
  }
}

// A header is "Ver", digits, a dot, digits and a line end, with nothing else on the line.
// "Ver3.1\r\nx" yields version 3.1 and "x", while "Ver3.1" without a line end stays content and
// reports 1.0. A near miss must come back unchanged, or user text would lose its first line.
TEST(WholeFile, OnlyARealHeaderLineIsTaken) {
  TempDir dir;
  std::string path = dir / "h.txt";
  struct Case {
    const char* onDisk;
    long major, minor;
    const char* content;
  } cases[] = {
      {"Version 7\nrest", 1, 0, "Version 7\nrest"},
      {"Ver3.1\r\nx", 3, 1, "x"},
      {"Ver3.1", 1, 0, "Ver3.1"},
      {"Ver3.x\n", 1, 0, "Ver3.x\n"},
      {"Ver.1\n", 1, 0, "Ver.1\n"},
      {"Ver12.34 trailing\n", 1, 0, "Ver12.34 trailing\n"},
      {"", 1, 0, ""},
  };
  for (const auto& c : cases) {
    WriteText(path, c.onDisk);
    long major = -1, minor = -1;
    auto text = ReadWholeFile(path.c_str(), &major, &minor, "rb");
    EXPECT_STREQ(text->c_str(), c.content) << c.onDisk;
    EXPECT_EQ(major, c.major) << c.onDisk;
    EXPECT_EQ(minor, c.minor) << c.onDisk;
  }
}

TEST(WholeFile, LargeContentAfterHeader) {
  TempDir dir;
  std::string path = dir / "big";
  std::string content(200000, 'x');
  // Changes every 97th byte so that a shifted or repeated block shows up in the comparison. At i =
  // 97 the value is 97 % 26 = 19, which gives 't'. A plain run of 'x' would hide such an error.
  for (size_t i = 0; i < content.size(); i += 97) content[i] = char('a' + i % 26);
  ASSERT_EQ(WriteWholeFile(path.c_str(), long(content.size()), content.data(), "wb", 5, 6),
            long(content.size()));
  char* block = nullptr;
  long major = 0, minor = 0;
  // The returned length excludes the header. The block becomes the caller's and is released with
  // std::free below.
  long n = ReadFileData(path.c_str(), &block, &major, &minor, "rb");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(n, long(content.size()));
  EXPECT_EQ(std::string(block, size_t(n)), content);
  // Two zero bytes follow the content, so the block must hold at least n + 2 bytes. Readers of the
  // text may depend on both.
  EXPECT_EQ(block[n], '\0');
  EXPECT_EQ(block[n + 1], '\0');
  std::free(block);
}

TEST(WholeFile, ErrorsAndEmptyArguments) {
  TempDir dir;
  std::string path = dir / "f";
  // A failed read returns an empty buffer rather than null, which is why callers can use the
  // result without a null check.
  auto missing = ReadWholeFile((dir / "missing").c_str(), nullptr, nullptr, "rb");
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(missing->IsEmpty());
  EXPECT_TRUE(ReadWholeFile("", nullptr, nullptr, "rb")->IsEmpty());
  // A junk pointer that is never dereferenced proves that the failure path resets the output to
  // null instead of leaving it alone.
  char* block = reinterpret_cast<char*>(1);
  EXPECT_EQ(ReadFileData((dir / "missing").c_str(), &block, nullptr, nullptr, "rb"), 0);
  EXPECT_EQ(block, nullptr);

  WriteText(path, "old");
  // A zero length counts as nothing to write: the result is 0 and the old content survives, even
  // though "wb" would normally truncate.
  EXPECT_EQ(WriteWholeFile(path.c_str(), 0, "new", "wb", 1, 0), 0);
  EXPECT_EQ(ReadText(path), "old");
  EXPECT_EQ(WriteWholeFile(path.c_str(), 3, nullptr, "wb", 1, 0), 0);
  EXPECT_EQ(WriteWholeFile("", 3, "new", "wb", 1, 0), 0);
  EXPECT_EQ(WriteWholeFile((dir / "no/such/folder/f").c_str(), 3, "new", "wb", 1, 0), 0);
  // Append mode adds to the existing file and returns only the 3 bytes added, not the total of 6.
  EXPECT_EQ(WriteWholeFile(path.c_str(), 3, "new", "ab", 1, 0), 3);
  EXPECT_EQ(ReadText(path), "oldnew");
  if (!IsRoot()) {
    ::chmod(dir.path().c_str(), 0500);
    // The folder has lost its write bit while the file keeps its own mode. The expected 0 means
    // that "wb" needs to create an entry in the folder instead of writing into the old file.
    EXPECT_EQ(WriteWholeFile(path.c_str(), 3, "xyz", "wb", 1, 0), 0);
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(ReadText(path), "oldnew");
  }
}

// The replaced file must carry over the mode of its predecessor. With the common umask 022 a newly
// created file would be 0644, so 0640 shows that the bits were copied. The 0777 mask drops the
// file-type bits from st_mode.
TEST(WholeFile, WriteKeepsPermissionsOfTheOldFile) {
  TempDir dir;
  std::string path = dir / "p";
  WriteText(path, "a");
  ::chmod(path.c_str(), 0640);
  ASSERT_EQ(WriteWholeFile(path.c_str(), 1, "b", "wb", 1, 0), 1);
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A write that runs into the file-size limit fails and leaves the previous
// content in place. Runs in a child so the limit does not touch other tests.
TEST(WholeFile, FailedWriteLeavesPreviousFileIntact) {
  TempDir dir;
  std::string path = dir / "limited";
  WriteText(path, "previous");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it runs no destructors or exit handlers and does not flush
  // stdio buffers duplicated by fork.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Both limits are 4096 bytes, so the 100000-byte write cannot complete. SIGXFSZ is ignored
    // beforehand because its default action would kill the child before it could report; the write
    // then fails with EFBIG instead.
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string big(100000, 'z');
    long n = WriteWholeFile(path.c_str(), long(big.size()), big.data(), "wb", 2, 0);
    // Appending works on the file itself, so part of the data may land: 8 old bytes leave room for
    // 4088 more. Only a result below the full size is required, unlike the 0 demanded of "wb".
    long appended = WriteWholeFile(path.c_str(), long(big.size()), big.data(), "ab", 1, 0);
    ::_exit(n == 0 && appended < long(big.size()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Compares just the first 8 bytes because the append may have left some 'z' bytes behind them.
  EXPECT_EQ(ReadText(path).substr(0, 8), "previous");
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// On Linux /dev/full opens normally and fails writes with ENOSPC, which gives a disk-full error
// without filling a disk.
TEST(DiskFile, WriteToFullDeviceIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP();
  CDiskFile file("/dev/full");
  ASSERT_TRUE(file.Open(OpenReadWrite));
  // Four bytes could sit in a buffer unnoticed, so the true argument has to bring the device's
  // error into this very call.
  EXPECT_FALSE(file.WriteString("data", true));
  std::string big(200000, 'q');
  // Either call may be the one that notices the error, depending on how much is buffered. What
  // must not happen is both reporting success.
  EXPECT_FALSE(file.Write(int(big.size()), big.data(), false) && file.Flush());
}

// "\r\n" and a lone "\r" both end a line. The last line has no end mark, so ReadLine returns false
// for it but still stores "c"; a loop that stops at false has to handle that remaining text.
TEST(DiskFile, ReadLineEnds) {
  TempDir dir;
  std::string path = dir / "lines";
  WriteText(path, "a\r\nb\rc");
  auto file = std::make_unique<CDiskFile>(path.c_str());
  CStrBuf line;
  EXPECT_FALSE(file->ReadLine(line));  // not open
  ASSERT_TRUE(file->Open(OpenRead));
  EXPECT_TRUE(file->ReadLine(line));
  EXPECT_STREQ(line.c_str(), "a");
  EXPECT_TRUE(file->ReadLine(line));
  EXPECT_STREQ(line.c_str(), "b");
  EXPECT_FALSE(file->ReadLine(line));
  EXPECT_STREQ(line.c_str(), "c");
}

TEST(DiskFile, WriteAtOffsetZeroAndReadBack) {
  TempDir dir;
  std::string path = dir / "w";
  auto file = std::make_unique<CDiskFile>(path.c_str());
  ASSERT_TRUE(file->Open(OpenCreate));
  EXPECT_TRUE(file->WriteString("hello world", false));
  // Offset 0 is a valid target and the write replaces bytes in place: "J" covers 'h' and the
  // length stays 11. Only a negative offset is refused.
  EXPECT_TRUE(file->WriteAt(0, CStrBuf("J"), false));
  EXPECT_TRUE(file->WriteAt(6, CStrBuf("W"), true));
  EXPECT_FALSE(file->WriteAt(-1, CStrBuf("x"), true));
  auto all = file->ReadAll(OpenRead);  // reads see pending writes
  ASSERT_NE(all, nullptr);
  EXPECT_STREQ(all->c_str(), "Jello World");
  // Counts from the start of the file: index 6 is the 'W' written above, and three bytes from
  // there are "Wor".
  auto part = file->ReadAt(6, 3);
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part->c_str(), "Wor");
  EXPECT_EQ(file->ReadAt(-1, 3), nullptr);
  EXPECT_EQ(file->GetSize(), 11);
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(ReadText(path), "Jello World");
}

// Without a path or an open file, calls that have nothing to do succeed, such as Close or a
// zero-length write with null data. Calls that need a file report failure in their own style:
// false, null, -1 or a negative code.
TEST(DiskFile, ClosedFileOperations) {
  CDiskFile file;
  EXPECT_FALSE(file.Open(OpenRead));  // no path
  EXPECT_TRUE(file.Close());
  EXPECT_TRUE(file.Write(0, nullptr, true));
  EXPECT_FALSE(file.WriteString("x", true));
  EXPECT_EQ(file.Read(5), nullptr);
  EXPECT_EQ(file.Seek(0, SEEK_SET), -1);
  // -4 is the code for a file that is open here or has no path; this object has no path.
  EXPECT_EQ(file.CheckAccess(), -4);
  EXPECT_FALSE(file.OpenPath(nullptr, OpenRead));
  EXPECT_EQ(file.ReadAll(OpenRead), nullptr);
}

TEST(DiskFile, ReadAllOpensLargeFile) {
  TempDir dir;
  std::string path = dir / "large";
  std::string content(65535 * 2 + 7, 'r');
  // One odd byte in 131077 equal ones, placed at index 65535, exposes a misplaced piece near the
  // 64K boundary that a uniform file would hide.
  content[65535] = 'X';
  WriteText(path, content);
  auto file = std::make_unique<CDiskFile>(path.c_str());
  // The object was never opened, so ReadAll opens it itself and leaves it open afterwards, as the
  // IsOpen check below requires.
  auto all = file->ReadAll(OpenRead);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(std::string(all->data, size_t(all->length)), content);
  EXPECT_TRUE(file->IsOpen());
  // EXPECT_STREQ accepts two null pointers as equal, so this asks for null and not for an empty
  // string when there is no extension.
  EXPECT_STREQ(file->GetExtension(), nullptr);
  file->SetPath("x/y.tar.gz");
  // Only the text after the last dot counts, so "y.tar.gz" gives "gz".
  EXPECT_STREQ(file->GetExtension(), "gz");
}

TEST(DiskFile, WriteZerosAndTruncate) {
  TempDir dir;
  std::string path = dir / "z";
  auto file = std::make_unique<CDiskFile>(path.c_str());
  ASSERT_TRUE(file->Open(OpenCreate));
  EXPECT_TRUE(file->WriteZeros(70000));
  // The length is looked up by path while the file is still open, so WriteZeros must have passed
  // all 70000 bytes on before returning.
  EXPECT_EQ(GetFileLength(path.c_str()), 70000);
  // Truncate reports success as 0, unlike the calls around it that return true.
  EXPECT_EQ(file->Truncate(100), 0);
  file->Close();
  EXPECT_EQ(ReadText(path), std::string(100, '\0'));
}

TEST(FileOps, CopyAndMoveReportTheirResult) {
  TempDir dir;
  std::string a = dir / "a.txt", b = dir / "b.txt";
  WriteText(a, "source");
  struct Case {
    const char* name;
    bool targetExists;
    bool overwrite;
    bool result;
    const char* target;
    // Checked for the move only. In the "existing, no overwrite" row the move returns true and
    // m.txt stays, so a true result alone does not tell a caller that the source is gone.
    bool sourceStays;
  } cases[] = {
      {"new target", false, false, true, "source", false},
      // The existing target is kept untouched, and that counts as done.
      {"existing, no overwrite", true, false, true, "old", true},
      {"existing, overwrite", true, true, true, "source", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(b);
    if (c.targetExists) WriteText(b, "old");
    EXPECT_EQ(CopyFileWithOptions(a.c_str(), b.c_str(), "rb", false, false, c.overwrite, 0700), c.result)
        << c.name;
    EXPECT_EQ(ReadText(b), c.target) << c.name;
    // The copy has just changed the target, so it is rebuilt before the move runs under the same
    // starting conditions.
    std::filesystem::remove(b);
    if (c.targetExists) WriteText(b, "old");
    std::string m = dir / "m.txt";
    WriteText(m, "source");
    EXPECT_EQ(MoveFileWithOptions(m.c_str(), b.c_str(), "rb", false, false, c.overwrite), c.result) << c.name;
    EXPECT_EQ(ReadText(b), c.target) << c.name;
    EXPECT_EQ(std::filesystem::exists(m), c.sourceStays) << c.name;
  }
  EXPECT_FALSE(CopyFileWithOptions((dir / "missing").c_str(), b.c_str(), "rb", false, false, true, 0700));
  EXPECT_FALSE(MoveFileWithOptions((dir / "missing").c_str(), b.c_str(), "rb", false, false, true));
  EXPECT_FALSE(CopyFileWithOptions(a.c_str(), (dir / "x/y/z.txt").c_str(), "rb", false, false, true, 0700));
  // Differs from the call above only in the flag after "rb", which allows the missing folders x
  // and y to be created. Without it the copy fails.
  EXPECT_TRUE(CopyFileWithOptions(a.c_str(), (dir / "x/y/z.txt").c_str(), "rb", true, false, true, 0700));
  EXPECT_EQ(ReadText(dir / "x/y/z.txt"), "source");
  // Backslashes in the target act as separators, so the folders p and q are created and the file
  // is found at p/q/z.txt.
  EXPECT_TRUE(MoveFileWithOptions((dir / "x/y/z.txt").c_str(), (dir / "p\\q\\z.txt").c_str(), "rb", true,
                                  false, false));
  EXPECT_EQ(ReadText(dir / "p/q/z.txt"), "source");
}

TEST(FileOps, CopyIntoUnwritableFolderFails) {
  if (IsRoot()) GTEST_SKIP();
  TempDir dir;
  std::string a = dir / "a", ro = dir / "ro";
  WriteText(a, "1");
  std::filesystem::create_directory(ro);
  ::chmod(ro.c_str(), 0500);
  // Mode 0500 lets the folder be listed and entered but not changed. A move that cannot create its
  // target must also leave the source in place, which the check below confirms.
  EXPECT_FALSE(CopyFileWithOptions(a.c_str(), (ro + "/a").c_str(), "rb", false, false, true, 0700));
  EXPECT_FALSE(MoveFileWithOptions(a.c_str(), (ro + "/a").c_str(), "rb", false, false, true));
  EXPECT_TRUE(std::filesystem::exists(a));
  ::chmod(ro.c_str(), 0700);
}

// Without permission every operation fails and reports it. As root the
// checks run in a child that has dropped to the unprivileged user.
TEST(FileOps, NoPermissionIsReported) {
  TempDir dir;
  std::string a = dir / "a";
  // The modes set next let another user reach the name, since 0711 grants search, but not read the
  // 0600 file or create "b" beside it.
  WriteText(a, "secret");
  ::chmod(a.c_str(), 0600);
  ::chmod(dir.path().c_str(), 0711);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped first, because after giving up the root user id the process may no
    // longer change it. Exit code 2 separates a failed drop from a failed check, which exits with
    // 1.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    // Folds the checks into one exit code and stops at the first that does not hold. -16 is the
    // access-denied code.
    bool ok = CheckFileAccess(a.c_str()) == -16 && WriteWholeFile(a.c_str(), 3, "new", "wb", 1, 0) == 0 &&
              WriteWholeFile(a.c_str(), 3, "new", "ab", 1, 0) == 0 &&
              !CopyFileWithOptions(a.c_str(), (dir / "b").c_str(), "rb", false, false, true, 0700) &&
              !MoveFileWithOptions(a.c_str(), (dir / "b").c_str(), "rb", false, false, true) &&
              ReadWholeFile(a.c_str(), nullptr, nullptr, "rb")->IsEmpty();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(ReadText(a), "secret");
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
}

TEST(FileOps, RenameMoveAndRemove) {
  TempDir dir;
  std::string a = dir / "a", b = dir / "b";
  WriteText(a, "1");
  WriteText(b, "2");
  // Both rename functions refuse an existing target, while MoveFileReplacing overwrites it.
  // Choosing the wrong one either loses b or leaves a where it was.
  EXPECT_FALSE(RenameFile(a.c_str(), b.c_str()));  // no replacing
  EXPECT_FALSE(RenameFileRetrying(a.c_str(), b.c_str()));
  EXPECT_TRUE(MoveFileReplacing(a.c_str(), b.c_str()));
  EXPECT_EQ(ReadText(b), "1");
  EXPECT_TRUE(RenameFileRetrying(b.c_str(), a.c_str()));
  EXPECT_TRUE(RemoveFile(a.c_str(), true));
  EXPECT_FALSE(std::filesystem::exists(a));
  // Deleting a file that is already gone returns false in both functions, so false does not by
  // itself mean that a file was left behind.
  EXPECT_FALSE(RemoveFile(a.c_str(), false));
  EXPECT_FALSE(DeleteFileIfExists(a.c_str()));
  WriteText(a, "1");
  EXPECT_TRUE(DeleteFileIfExists(a.c_str()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);

  auto file = std::make_unique<CDiskFile>(b.c_str());
  WriteText(b, "x");
  // Rename and MoveTo also update the stored path on success. Otherwise the later Exists and
  // Delete calls would look at the old name.
  EXPECT_TRUE(file->Rename(a.c_str()));
  EXPECT_STREQ(file->GetPath(), a.c_str());
  EXPECT_TRUE(file->MoveTo(b.c_str()));
  EXPECT_STREQ(file->GetPath(), b.c_str());
  EXPECT_TRUE(file->Exists());
  EXPECT_TRUE(file->Delete(false));
  EXPECT_FALSE(file->Exists());
}

TEST(FileOps, ReadOnlyAttribute) {
  TempDir dir;
  std::string a = dir / "a", b = dir / "b";
  WriteText(a, "1");
  EXPECT_FALSE(IsReadOnly(a.c_str()));
  EXPECT_TRUE(SetReadOnly(a.c_str(), true));
  EXPECT_TRUE(IsReadOnly(a.c_str()));
  // clear read-only lets a copy replace a read-only target
  WriteText(b, "2");
  SetReadOnly(b.c_str(), true);
  SetReadOnly(a.c_str(), false);
  // The flag before the overwrite flag clears the target's read-only state first. The replaced
  // file must end up writable as well.
  EXPECT_TRUE(CopyFileWithOptions(a.c_str(), b.c_str(), "rb", false, true, true, 0700));
  EXPECT_FALSE(IsReadOnly(b.c_str()));
  EXPECT_FALSE(SetReadOnly((dir / "missing").c_str(), true));
}

TEST(FileOps, CheckFileAccess) {
  TempDir dir;
  std::string a = dir / "a";
  WriteText(a, "1");
  EXPECT_EQ(CheckFileAccess(a.c_str()), 0);
  EXPECT_EQ(CheckFileAccess((dir / "missing").c_str()), -2);
  if (!IsRoot()) {
    ::chmod(a.c_str(), 0);
    EXPECT_EQ(CheckFileAccess(a.c_str()), -16);
    ::chmod(a.c_str(), 0600);
  }
  // Held open for writing by another process.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Append mode opens for writing without truncating, so the file's content is not disturbed.
    FILE* f = std::fopen(a.c_str(), "ab");
    char c = f != nullptr ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(CheckFileAccess(a.c_str()), -14);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // waitpid has returned, so the child is gone and its descriptors are closed; the busy state must
  // vanish with it.
  EXPECT_EQ(CheckFileAccess(a.c_str()), 0);
}

// A name is the folder, "/qv", a hexadecimal number and ".tmp". The number holds a per-thread part
// above bit 32 and a counter below, so names made by different threads do not meet.
TEST(FileOps, TempNamesCarryThreadAndCounter) {
  std::string first = MakeTempFileNameString("some/folder");
  std::string second = MakeTempFileNameString("some\\folder\\");
  ASSERT_EQ(first.rfind("some/folder/qv", 0), 0u) << first;
  // Finds the last "qv", which hexadecimal digits cannot contain, and lets strtoull stop at the
  // dot of ".tmp".
  auto number = [](const std::string& name) {
    size_t qv = name.rfind("qv");
    return std::strtoull(name.c_str() + qv + 2, nullptr, 16);
  };
  EXPECT_EQ(first.substr(first.size() - 4), ".tmp");
  EXPECT_EQ(number(second) - number(first), 1u);
  std::string other;
  std::thread([&] { other = MakeTempFileNameString("f"); }).join();
  EXPECT_NE(number(other) >> 32, number(first) >> 32);
  char buffer[kTempNameSize];
  EXPECT_EQ(MakeTempFileName(buffer, nullptr), buffer);
  EXPECT_NE(std::strstr(buffer, "/qv"), nullptr);
  std::string longFolder(400, 'd');
  MakeTempFileName(buffer, longFolder.c_str());
  // A folder that does not fit the buffer gives an empty string, not a shortened path that could
  // point elsewhere. Callers have to test for it.
  EXPECT_STREQ(buffer, "");
}

TEST(FileOps, TouchAndTimes) {
  TempDir dir;
  std::string a = dir / "a", empty = dir / "e";
  WriteText(a, "xyz");
  WriteText(empty, "");
  // A time far in the past makes the later touch visible, since the current time must then be
  // greater.
  EXPECT_EQ(SetFileModifiedTime(a.c_str(), 1000000000), 0);
  EXPECT_EQ(GetFileModifiedTime(a.c_str()), 1000000000);
  EXPECT_EQ(GetPathModifiedTime(a.c_str()), 1000000000);
  EXPECT_TRUE(TouchFile(a.c_str()));
  EXPECT_GT(GetFileModifiedTime(a.c_str()), 1000000000);
  EXPECT_EQ(ReadText(a), "xyz");
  SetFileModifiedTime(empty.c_str(), 1000000000);
  // An empty file cannot be touched: the call returns false and the old time remains.
  EXPECT_FALSE(TouchFile(empty.c_str()));
  EXPECT_EQ(GetFileModifiedTime(empty.c_str()), 1000000000);
  // An empty path and a missing file both give 0, so 0 cannot be told apart from a file stamped at
  // the Unix epoch.
  EXPECT_EQ(GetFileModifiedTime(""), 0);
  EXPECT_EQ(GetFileModifiedTime((dir / "missing").c_str()), 0);
  EXPECT_EQ(SetFileModifiedTime((dir / "missing").c_str(), 5), -1);
  int64_t t = 0;
  EXPECT_TRUE(GetFileWriteTime(a.c_str(), &t));
  EXPECT_GT(GetPathCreatedTime(a.c_str()), 0);
}

// File times count 100-nanosecond ticks, 10000000 to the second, and kFileTime1970 is the tick
// value of the Unix epoch. Adding 10000000 * 86400 ticks therefore gives 86400 seconds, and one
// tick before the epoch gives -1.
TEST(FileOps, FileTimeConversion) {
  int64_t out = 7;
  EXPECT_EQ(FileTimeToUnix(kFileTime1970, &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(FileTimeToUnix(kFileTime1970 - 1, &out), -1);
  EXPECT_EQ(FileTimeToUnix(kFileTime1970 + 10000000LL * 86400, nullptr), 86400);
  // Returns a status and delivers the seconds only through the pointer, whereas FileTimeToUnix
  // returns the seconds and accepts a null pointer.
  EXPECT_EQ(FileTimeToTime(kFileTime1970 + 10000000LL * 60, &out, false), 0);
  EXPECT_EQ(out, 60);
  EXPECT_TRUE(IsUtcFileSystem("."));
}

TEST(FileOps, StatFolderAndFile) {
  TempDir dir;
  std::string a = dir / "a";
  WriteText(a, "12345");
  EXPECT_TRUE(IsFolder(dir.path().c_str()));
  EXPECT_TRUE(IsFolder((dir.path() + "\\").c_str()));
  EXPECT_FALSE(IsFolder(a.c_str()));
  EXPECT_TRUE(IsRegularFile(a.c_str()));
  EXPECT_FALSE(IsRegularFile(dir.path().c_str()));
  EXPECT_FALSE(IsRegularFile((dir / "missing").c_str()));
  EXPECT_EQ(GetFileLength(a.c_str()), 5);
  // A missing file has length 0, the same as an empty one; PathExists is needed to tell them
  // apart.
  EXPECT_EQ(GetFileLength((dir / "missing").c_str()), 0);
  EXPECT_TRUE(PathExists(a.c_str()));
  FileStat st;
  EXPECT_EQ(StatPath("", &st), -1);
  auto file = std::make_unique<CDiskFile>(a.c_str());
  EXPECT_EQ(file->GetInfo(false).size, 5);
  EXPECT_EQ(file->GetSize(), 5);
  auto missing = std::make_unique<CDiskFile>((dir / "missing").c_str());
  EXPECT_EQ(missing->GetInfo(false).mode, 0u);
}

TEST(FileHandle, OpenModesAndDescriptor) {
  TempDir dir;
  std::string a = dir / "a";
  CFileHandle h;
  // OpenRead and OpenReadWrite need an existing file, so both fail before OpenReadWriteCreate
  // makes it.
  EXPECT_FALSE(h.OpenStreamByIndex(a.c_str(), OpenRead));
  EXPECT_FALSE(h.OpenStreamByIndex(a.c_str(), OpenReadWrite));
  EXPECT_TRUE(h.OpenStreamByIndex(a.c_str(), OpenReadWriteCreate));
  std::fputs("abcdef", h.stream);
  EXPECT_TRUE(h.Close());
  EXPECT_TRUE(h.OpenStreamByIndex(a.c_str(), OpenAppend));
  std::fputs("gh", h.stream);
  h.Close();
  EXPECT_EQ(ReadText(a), "abcdefgh");
  EXPECT_TRUE(h.Open(a.c_str(), "rb"));
  char items[8];
  EXPECT_EQ(h.ReadItems(items, 3, 3), 2);  // 8 bytes hold two whole 3-byte items
  h.Close();
  EXPECT_TRUE(h.OpenStreamByIndex(a.c_str(), OpenCreate));  // truncates
  h.Close();
  EXPECT_EQ(ReadText(a), "");
  EXPECT_FALSE(h.Open((dir / "missing").c_str(), "rb"));
  // Any other word opens for reading and writing without creating.
  EXPECT_FALSE(h.Open((dir / "missing").c_str(), "r+w"));
  EXPECT_TRUE(h.Open(a.c_str(), "r+w"));
  // Writes through the raw descriptor, past any stream buffer, to show that this mode provides a
  // usable descriptor too.
  EXPECT_EQ(::write(h.descriptor, "ok", 2), 2);
  h.Close();
  EXPECT_EQ(ReadText(a), "ok");
}

TEST(WholeFile, Checksums) {
  TempDir dir;
  std::string path = dir / "c";
  WriteText(path, "123456789");
  EXPECT_EQ(GetFileChecksum(path.c_str()), 0x31C3u);  // CRC-16/XMODEM check value
  EXPECT_EQ(GetFileCrc32(path.c_str()), Crc32(9, "123456789"));
  // Rules out the case where both CRC functions agree merely by returning 0, which is also the
  // checksum result for a missing file.
  EXPECT_NE(GetFileCrc32(path.c_str()), 0u);
  EXPECT_EQ(GetFileChecksum((dir / "missing").c_str()), 0u);
}

TEST(FileHandle, StreamHelpers) {
  TempDir dir;
  std::string a = dir / "a";
  WriteText(a, "line one\nline two");
  FILE* f = std::fopen(a.c_str(), "rb+");
  ASSERT_NE(f, nullptr);
  // 8 + 1 + 8 bytes. Measuring must leave the position at the start, or the next read would not
  // return the first line.
  EXPECT_EQ(GetStreamLength(f), 17);
  EXPECT_EQ(GetStreamLength(nullptr), 0);
  char buffer[64];
  EXPECT_STREQ(ReadLineFromStream(buffer, sizeof(buffer), f), "line one");
  // A length of -1 cuts at the current position, which is byte 9 after the first line and its
  // newline. The following read therefore finds nothing and returns null.
  EXPECT_EQ(TruncateStream(f, -1), 0);
  EXPECT_EQ(ReadLineFromStream(buffer, sizeof(buffer), f), nullptr);
  std::fclose(f);
  EXPECT_EQ(ReadText(a), "line one\n");
}

}  // namespace
}  // namespace vireloft
