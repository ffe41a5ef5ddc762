/*
 * Checks reads and writes at explicit offsets, syncing, and the exchange of two paths in one step.
 * The first and last tests work on real files; the middle one installs FaultEnv, arms one failure
 * at a time and expects the helper to return false.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "tests/testutil/fault_env.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft::platform {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(PositionedIoTest, WritesAndReadsAtOffsetsWithoutMovingThePosition) {
  TempDir dir;
  std::string path = dir / "f";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Writing at 10 first and at 0 afterwards leaves a gap at offsets 2 to 9. It reads back as eight
  // zero bytes, so the file is 2 + 8 + 3 = 13 bytes long.
  ASSERT_TRUE(WriteFullyAt(fd, "abc", 3, 10));
  ASSERT_TRUE(WriteFullyAt(fd, "xy", 2, 0));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  char buffer[4] = {};
  ASSERT_TRUE(ReadFullyAt(fd, buffer, 3, 10));
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // Only two bytes remain from offset 11, fewer than the four requested. A zero errno lets a
  // caller tell a short file from a failed read.
  EXPECT_FALSE(ReadFullyAt(fd, buffer, 4, 11));
  EXPECT_EQ(errno, 0);  // the end of the file, not an error
  EXPECT_TRUE(SyncDescriptor(fd));
  ::close(fd);
  EXPECT_EQ(ReadText(path), std::string("xy\0\0\0\0\0\0\0\0abc", 13));
}

TEST(PositionedIoTest, FaultSeamFailsPositionedWritesAndExchanges) {
  TempDir dir;
  std::string path = dir / "f";
  testing::FaultEnv env;
  ScopedEnv scoped(&env);
  int fd = Env::Current()->Open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Armed after the open, so that only the write under test meets the fault.
  env.FailNth(testing::FaultEnv::kWrite, 1, ENOSPC);
  EXPECT_FALSE(WriteFullyAt(fd, "abc", 3, 0));
  EXPECT_EQ(errno, ENOSPC);
  Env::Current()->Close(fd);
  WriteText(dir / "a", "A");
  WriteText(dir / "b", "B");
  env.FailNth(testing::FaultEnv::kRename, 1, EIO);
  EXPECT_FALSE(ExchangePaths((dir / "a").c_str(), (dir / "b").c_str()));
  EXPECT_EQ(ReadText(dir / "a"), "A");
}

TEST(PositionedIoTest, ExchangeSwapsFoldersInOneStep) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "one").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "two").c_str(), 0700), 0);
  WriteText(dir / "one/x", "1");
  WriteText(dir / "two/x", "2");
  ASSERT_TRUE(ExchangePaths((dir / "one").c_str(), (dir / "two").c_str()));
  EXPECT_EQ(ReadText(dir / "one/x"), "2");
  EXPECT_EQ(ReadText(dir / "two/x"), "1");
  EXPECT_TRUE(SyncParentFolder((dir / "one").c_str()));
  // Unlike a plain rename, an exchange needs both paths to exist.
  EXPECT_FALSE(ExchangePaths((dir / "one").c_str(), (dir / "missing").c_str()));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace vireloft::platform
