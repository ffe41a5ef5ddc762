/*
 * Swaps the process-wide Env for a subclass that counts, fakes or refuses calls and passes the
 * rest on to the default Env. ScopedEnv installs this double for a block; the clock, sockets,
 * streams and owning handles are then used as ordinary code uses them, and the counters show which
 * calls came through the seam. The double must outlive the ScopedEnv that points at it, so it is
 * declared first. The last test installs nothing and checks return values and errno of the default
 * Env against real files.
 */
#include "shared/platform/env/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shared/platform/fs/dir_search.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/fs/stream.h"
#include "shared/platform/handles/handles.h"
#include "shared/platform/net/sockets.h"
#include "shared/platform/process/spawn.h"
#include "shared/platform/threads/sync.h"
#include "shared/platform/time/clock.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft::platform {
namespace {

using vireloft::testing::ReadText;
using vireloft::testing::TempDir;
using vireloft::testing::WriteText;

// Counts the calls that reach it and can refuse some of them.
class CountingEnv : public EnvWrapper {
 public:
  CountingEnv() : EnvWrapper(Env::Default()) {}

  ssize_t Write(int fd, const void* bytes, size_t count) override {
    ++writes;
    return EnvWrapper::Write(fd, bytes, count);
  }
  int Close(int fd) override {
    ++closes;
    // The real close runs even when a failure is to be reported, so a refused close leaks no
    // descriptor. errno is set after it because the real call may change errno.
    int rc = EnvWrapper::Close(fd);
    if (failClose) {
      errno = EIO;
      return -1;
    }
    return rc;
  }
  int ListFolder(const char* path, std::vector<FolderEntry>* out) override {
    ++listings;
    return EnvWrapper::ListFolder(path, out);
  }
  // A fixed instant long past, so the real clock cannot give the same number once the seam is
  // restored.
  int64_t WallClockNow() override { return 1234567890; }
  // Adds up the requested time instead of waiting, so a sleep costs the test nothing.
  void SleepMs(uint32_t milliseconds) override { slept += int(milliseconds); }
  // Records the program and starts nothing; -1 with errno set is what a caller sees when a spawn
  // fails.
  pid_t SpawnProcess(const std::string& program, const std::vector<std::string>&, char* const*) override {
    spawned = program;
    errno = EACCES;
    return -1;
  }
  // Refuses without touching the network, so the test needs no port that is known to be closed.
  int Connect(int, const sockaddr*, socklen_t) override {
    errno = ECONNREFUSED;
    return -1;
  }

  std::atomic<int> writes{0}, closes{0}, listings{0}, slept{0};
  bool failClose = false;
  std::string spawned;
};

TEST(Env, ReplacedAndRestored) {
  Env* system = Env::Current();
  EXPECT_EQ(system, Env::Default());
  CountingEnv counting;
  {
    ScopedEnv scoped(&counting);
    EXPECT_EQ(Env::Current(), &counting);
    EXPECT_EQ(WallClockNow(), 1234567890);
    SleepMs(250);
    EXPECT_EQ(counting.slept, 250);
    EXPECT_EQ(SpawnProcess("/bin/true", {"true"}, nullptr), -1);
    EXPECT_EQ(counting.spawned, "/bin/true");
    TempDir dir;
    DirSearch search;
    EXPECT_TRUE(search.Open(dir.path()));
    EXPECT_EQ(counting.listings, 1);
    // Sockets go through the same seam, errors mapped as usual.
    int fd = SocketOpen(kStreamSocket);
    // A failed ASSERT returns from the test here, and the ScopedEnv's destructor still puts the
    // system Env back.
    ASSERT_GE(fd, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(SocketConnect(fd, loopback), -1);
    EXPECT_EQ(LastSocketError(), kWsaEconnrefused);
    EXPECT_EQ(SocketClose(fd), 0);
    // The socket's close is the only one counted so far, so the folder search above closed nothing
    // through this call.
    EXPECT_EQ(counting.closes, 1);
  }
  EXPECT_EQ(Env::Current(), system);
  EXPECT_NE(WallClockNow(), 1234567890);
  EXPECT_EQ(Env::SetCurrent(nullptr), Env::Default());
}

// Buffered streams reach the file through the seam's descriptor calls.
TEST(Env, StreamsWriteThroughTheSeam) {
  TempDir dir;
  std::string path = dir / "s.txt";
  CountingEnv counting;
  ScopedEnv scoped(&counting);
  FILE* out = OpenStream(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  EXPECT_GE(StreamDescriptor(out), 0);
  // The C standard promises only a non-negative result; 1 is what glibc returns.
  EXPECT_EQ(std::fputs("hello ", out), 1);
  EXPECT_EQ(counting.writes, 0);  // still buffered
  EXPECT_EQ(std::fclose(out), 0);
  // Six bytes fit in the stream's buffer, so fclose flushes them with a single write before the
  // single close.
  EXPECT_EQ(counting.writes, 1);
  EXPECT_EQ(counting.closes, 1);
  EXPECT_EQ(StreamDescriptor(out), -1);

  // Appending starts at the end, as fopen's streams do.
  FILE* append = OpenStream(path.c_str(), "ab");
  ASSERT_NE(append, nullptr);
  EXPECT_EQ(::ftello(append), 6);
  std::fputs("world", append);
  EXPECT_EQ(std::fclose(append), 0);
  EXPECT_EQ(ReadText(path), "hello world");

  FILE* in = OpenStream(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  char buffer[32] = {};
  ASSERT_EQ(::fseeko(in, 6, SEEK_SET), 0);
  // The file holds 11 bytes and reading starts at 6, so 5 of the 32 requested arrive. The zeroed
  // buffer keeps the text terminated for the comparison below.
  EXPECT_EQ(std::fread(buffer, 1, sizeof(buffer), in), 5u);
  EXPECT_STREQ(buffer, "world");
  std::fclose(in);

  // A failed close is the stream's failed close: buffered data may be lost.
  counting.failClose = true;
  FILE* failing = OpenStream(path.c_str(), "wb");
  ASSERT_NE(failing, nullptr);
  std::fputs("x", failing);
  EXPECT_NE(std::fclose(failing), 0);
  counting.failClose = false;

  errno = 0;
  // The "x" asks for exclusive creation, which must fail because the earlier steps left the file
  // in place. The next two calls fail for an unknown mode and for a file that does not exist.
  EXPECT_EQ(OpenStream(path.c_str(), "wbx"), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(OpenStream(path.c_str(), "q"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(OpenStream((dir / "missing").c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Env, OwningHandles) {
  TempDir dir;
  std::string path = dir / "h";
  CountingEnv counting;
  ScopedEnv scoped(&counting);
  {
    UniqueFd fd(Env::Current()->Open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // After the move only the new owner holds the descriptor. Two destructors run at the end of
    // the block, but the count of one shows that the emptied object closes nothing.
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_TRUE(moved.valid());
  }
  EXPECT_EQ(counting.closes, 1);
  UniqueFd fd(Env::Current()->Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  counting.failClose = true;
  // A failed Close still gives up the descriptor. Keeping it would invite a second close of a
  // number the system may already have given to another file.
  EXPECT_FALSE(fd.Close());
  EXPECT_FALSE(fd.valid());
  counting.failClose = false;
  EXPECT_TRUE(fd.Close());  // nothing held

  UniqueFile file(OpenStream(path.c_str(), "wb"));
  ASSERT_NE(file, nullptr);
  std::fputs("data", file.get());
  // Closing explicitly reports whether the buffered data reached the file, which a destructor has
  // no way to return. The owner is emptied, so the stream is not closed again.
  EXPECT_TRUE(CloseFile(file));
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(ReadText(path), "data");

  UniqueMalloc<char> block(static_cast<char*>(std::malloc(16)));
  ASSERT_NE(block, nullptr);
}

TEST(Env, PosixCallsReportErrno) {
  TempDir dir;
  Env* env = Env::Default();
  FsStat st;
  errno = 0;
  EXPECT_EQ(env->Stat((dir / "none").c_str(), &st, true), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(env->Stat("", &st, true), -1);
  WriteText(dir / "a", "1");
  WriteText(dir / "b", "2");
  // The last argument allows replacing an existing target. With false the call fails with EEXIST
  // and leaves b as it was; with true a's text takes its place.
  EXPECT_EQ(env->Rename((dir / "a").c_str(), (dir / "b").c_str(), false), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadText(dir / "b"), "2");
  EXPECT_EQ(env->Rename((dir / "a").c_str(), (dir / "b").c_str(), true), 0);
  EXPECT_EQ(ReadText(dir / "b"), "1");
  ASSERT_EQ(::symlink("b", (dir / "l").c_str()), 0);
  std::string text;
  EXPECT_EQ(env->ReadLink((dir / "l").c_str(), &text), 0);
  EXPECT_EQ(text, "b");
  // The last argument of Stat decides whether a link is followed: false describes the link itself,
  // true the regular file b it leads to.
  EXPECT_EQ(env->Stat((dir / "l").c_str(), &st, false), 0);
  EXPECT_TRUE(S_ISLNK(st.mode));
  EXPECT_EQ(env->Stat((dir / "l").c_str(), &st, true), 0);
  EXPECT_TRUE(S_ISREG(st.mode));
  std::vector<FolderEntry> entries;
  EXPECT_EQ(env->ListFolder(dir.path().c_str(), &entries), 0);
  EXPECT_EQ(entries.size(), 4u);  // ".", "..", "b", "l"
  EXPECT_EQ(env->ListFolder((dir / "none").c_str(), &entries), -1);
}

}  // namespace
}  // namespace vireloft::platform
