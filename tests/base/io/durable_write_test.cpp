#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "tests/testutil/fault_env.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::FaultEnv;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

int ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The process's umask, read before any thread starts.
mode_t CurrentUmask() {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Every single failed write, fsync, rename or close of a whole-file save
// is reported, and the file keeps its old content with no stray file beside it.
TEST(DurableWrite, EverySingleFaultKeepsTheOldContent) {
  TempDir dir;
  std::string path = dir / "state.dat";
  const std::string old = "old content\n";
  const std::string fresh(100000, 'n');
  FaultEnv env;
  platform::ScopedEnv scoped(&env);
  WriteText(path, old);
  int calls[FaultEnv::kOpCount];
  for (FaultEnv::Op op : FaultEnv::kOps) calls[op] = env.Count(op);
  ASSERT_EQ(WriteWholeFile(path.c_str(), long(fresh.size()), fresh.data(), "wb", 1, 0), long(fresh.size()));
  for (FaultEnv::Op op : FaultEnv::kOps) calls[op] = env.Count(op) - calls[op];
  ASSERT_GT(calls[FaultEnv::kWrite], 0);
  ASSERT_GT(calls[FaultEnv::kSync], 0);
  ASSERT_GT(calls[FaultEnv::kRename], 0);
  ASSERT_GT(calls[FaultEnv::kClose], 0);
  for (FaultEnv::Op op : FaultEnv::kOps) {
    for (int n = 1; n <= calls[op]; ++n) {
      for (int error : {EIO, ENOSPC}) {
        SCOPED_TRACE(std::string(FaultEnv::OpName(op)) + " #" + std::to_string(n) + " errno " +
                     std::to_string(error));
        WriteText(path, old);
        env.FailNth(op, n, error);
        EXPECT_EQ(WriteWholeFile(path.c_str(), long(fresh.size()), fresh.data(), "wb", 1, 0), 0);
        env.FailNth(op, 0, 0);
        EXPECT_EQ(ReadText(path), old);
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.dat"});
      }
    }
  }
}

// What a save reported as done survives a power cut; what was only
// written does not, which is what the save's sync is for.
// The writes of one large file: each call's size.
class WriteSizes : public platform::EnvWrapper {
 public:
  WriteSizes() : EnvWrapper(platform::Env::Default()) {}
  ssize_t Write(int fd, const void* bytes, size_t count) override {
    sizes.push_back(count);
    return target()->Write(fd, bytes, count);
  }
  std::vector<size_t> sizes;
};

// A large buffer is written whole, in pieces of at most a mebibyte.
TEST(DurableWrite, ALargeFileIsWrittenWholeInPieces) {
  TempDir dir(true);
  std::string text;
  for (int i = 0; text.size() < 3 * 1024 * 1024 + 7; ++i) text += std::to_string(i) + ' ';
  WriteSizes env;
  {
    platform::ScopedEnv scoped(&env);
    ASSERT_TRUE(platform::ReplaceFileAtomically("big.html", text.data(), text.size()));
  }
  EXPECT_EQ(ReadText("big.html"), text);
  ASSERT_EQ(env.sizes.size(), 4u);
  for (const size_t size : env.sizes) EXPECT_LE(size, size_t{1} << 20);
}

// A replacement given in pieces (empty ones and ones over a mebibyte among
// them) holds them one after the other; a write that fails in any piece
// leaves nothing beside the target.
TEST(DurableWrite, AReplacementInPiecesHoldsThemInOrder) {
  TempDir dir;
  const std::string path = dir / "page.html";
  const std::string big(1536 * 1024, 'b');
  const std::string texts[] = {"<html>", "", big, "middle", "", "</html>"};
  std::vector<platform::BytePiece> pieces;
  std::string whole;
  for (const std::string& text : texts) {
    pieces.push_back(platform::BytePiece{text.data(), text.size()});
    whole += text;
  }
  FaultEnv env;
  platform::ScopedEnv scoped(&env);
  platform::PendingReplacement file;
  ASSERT_TRUE(platform::WriteReplacement(path.c_str(), pieces, 0644, platform::Durability::kUnsynced, &file));
  ASSERT_TRUE(platform::CommitReplacement(file));
  EXPECT_EQ(ReadText(path), whole);
  for (const int nth : {1, 2, 3}) {
    SCOPED_TRACE(nth);
    env.FailNth(FaultEnv::kWrite, nth, ENOSPC);
    platform::PendingReplacement failed;
    EXPECT_FALSE(
        platform::WriteReplacement(path.c_str(), pieces, 0644, platform::Durability::kUnsynced, &failed));
    EXPECT_EQ(errno, ENOSPC);
    env.FailNth(FaultEnv::kWrite, 0, 0);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"page.html"});
    EXPECT_EQ(ReadText(path), whole);
  }
}

// A replacement found again by its new file's name (after a stop): the same
// files, through a link too; a name the writer never gives is refused.
TEST(DurableWrite, AReplacementIsFoundAgainByItsName) {
  TempDir dir;
  fs::create_directory(dir / "real");
  WriteText(dir / "real/cache", "old");
  fs::create_symlink("real/cache", dir / "cache");
  const std::string link = dir / "cache";
  platform::PendingReplacement file;
  ASSERT_TRUE(platform::WriteReplacement(link.c_str(), "new", 3, 0644, platform::Durability::kSynced, &file));
  const std::string name = platform::PendingReplacementName(file);
  platform::PendingReplacement found;
  ASSERT_TRUE(platform::PendingReplacementNamed(link.c_str(), name, &found));
  EXPECT_EQ(found.temp, file.temp);
  EXPECT_EQ(found.target, file.target);
  ASSERT_TRUE(platform::CommitReplacement(found));
  EXPECT_EQ(ReadText(dir / "real/cache"), "new");
  EXPECT_TRUE(fs::is_symlink(link));
  for (const std::string bad : {"", ".tmp", ".tmp0123456789a", ".tmp0123456789abc", ".tmp0123456789AB",
                                "../tmp0123456789", ".tmp01234/6789ab", "x.tmp0123456789a", "cache"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(platform::PendingReplacementNamed(link.c_str(), bad, &found));
  }
}

TEST(DurableWrite, PowerCutKeepsWhatWasSynced) {
  TempDir dir;
  std::string path = dir / "state.dat";
  FaultEnv env;
  platform::ScopedEnv scoped(&env);
  ASSERT_EQ(WriteWholeFile(path.c_str(), 3, "new", "wb", 1, 0), 3);
  env.DropUnsyncedData();
  EXPECT_EQ(ReadText(path), "new");
  ASSERT_EQ(WriteWholeFile(path.c_str(), 5, "added", "ab", 1, 0), 5);
  EXPECT_EQ(ReadText(path), "newadded");
  env.DropUnsyncedData();
  EXPECT_EQ(ReadText(path), "new");
}

// A cache replaced without a sync is still written whole and renamed into
// place: no fsync, and a failed step keeps the old content with no stray
// file beside it.
TEST(DurableWrite, UnsyncedReplaceIsWholeWithoutASync) {
  TempDir dir;
  std::string path = dir / "cache.xml";
  const std::string old = "old content\n";
  const std::string fresh(100000, 'n');
  FaultEnv env;
  platform::ScopedEnv scoped(&env);
  WriteText(path, old);
  ASSERT_TRUE(platform::ReplaceFileAtomically(path.c_str(), fresh.data(), fresh.size(), platform::kKeepMode,
                                              platform::Durability::kUnsynced));
  EXPECT_EQ(env.Count(FaultEnv::kSync), 0);
  EXPECT_EQ(ReadText(path), fresh);
  for (FaultEnv::Op op : {FaultEnv::kWrite, FaultEnv::kRename, FaultEnv::kClose}) {
    SCOPED_TRACE(FaultEnv::OpName(op));
    WriteText(path, old);
    env.FailNth(op, 1, EIO);
    EXPECT_FALSE(platform::ReplaceFileAtomically(path.c_str(), fresh.data(), fresh.size(),
                                                 platform::kKeepMode, platform::Durability::kUnsynced));
    env.FailNth(op, 0, 0);
    EXPECT_EQ(ReadText(path), old);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"cache.xml"});
  }
  EXPECT_EQ(env.Count(FaultEnv::kSync), 0);
}

// A file made whole under a new name is what a replacement of a missing
// file makes (content, bits, nothing beside it) with no rename; a name that
// is taken stays as it was; a failed step leaves no file; a link that fails
// for another reason goes the named way.
TEST(DurableWrite, AFileMadeWholeIsAReplacementOfAMissingOne) {
  TempDir dir;
  const std::string fresh(100000, 'n');
  FaultEnv env;
  platform::ScopedEnv scoped(&env);
  for (const char* name : {"plain.xml", "sub/nested.xml"}) {
    SCOPED_TRACE(name);
    const std::string made = dir / (std::string("made-") + name);
    const std::string replaced = dir / (std::string("replaced-") + name);
    fs::create_directories(fs::path(made).parent_path());
    fs::create_directories(fs::path(replaced).parent_path());
    const int renames = env.Count(FaultEnv::kRename);
    ASSERT_TRUE(platform::CreateFileWhole(made.c_str(), fresh.data(), fresh.size()));
    // The naming link is the one step that counts as a rename.
    EXPECT_EQ(env.Count(FaultEnv::kRename), renames + 1);
    ASSERT_TRUE(platform::ReplaceFileAtomically(replaced.c_str(), fresh.data(), fresh.size(),
                                                platform::kKeepMode, platform::Durability::kUnsynced));
    EXPECT_EQ(ReadText(made), ReadText(replaced));
    EXPECT_EQ(ModeOf(made), ModeOf(replaced));
    EXPECT_EQ(Names(fs::path(made).parent_path()).size(), Names(fs::path(replaced).parent_path()).size());
  }
  EXPECT_EQ(env.Count(FaultEnv::kSync), 0);

  const std::string path = dir / "cache.xml";
  WriteText(path, "old content\n");
  errno = 0;
  EXPECT_FALSE(platform::CreateFileWhole(path.c_str(), fresh.data(), fresh.size()));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadText(path), "old content\n");
  const std::string missing = dir / "no folder/cache.xml";
  EXPECT_FALSE(platform::CreateFileWhole(missing.c_str(), fresh.data(), fresh.size()));
  EXPECT_EQ(errno, ENOENT);

  const std::string target = dir / "new.xml";
  // Each fault met by the one call and by its two steps, a look at the
  // folder between them: nothing shows before the link.
  for (bool steps : {false, true}) {
    SCOPED_TRACE(steps ? "two steps" : "one call");
    auto make = [&](bool* written) {
      if (!steps) return platform::CreateFileWhole(target.c_str(), fresh.data(), fresh.size());
      platform::UnlinkedFile file;
      const std::vector<std::string> before = Names(dir.path());
      *written = platform::WriteUnlinkedFile(target.c_str(), fresh.data(), fresh.size(), &file);
      const int writeError = errno;
      EXPECT_EQ(Names(dir.path()), before);
      const bool linked = platform::LinkUnlinkedFile(file);
      if (!*written) {
        EXPECT_EQ(errno, writeError);
      }
      return linked;
    };
    struct Fault {
      FaultEnv::Op op;
      bool made;     // a failed link goes the named way, whose rename succeeds
      bool written;  // the two steps' write succeeds
    };
    for (const Fault& fault : {Fault{FaultEnv::kWrite, false, false}, Fault{FaultEnv::kClose, false, true},
                               Fault{FaultEnv::kRename, true, true}}) {
      SCOPED_TRACE(FaultEnv::OpName(fault.op));
      fs::remove(target);
      const auto before = Names(dir.path());
      env.FailNth(fault.op, 1, EIO);
      bool written = true;
      EXPECT_EQ(make(&written), fault.made);
      env.FailNth(fault.op, 0, 0);
      if (steps) {
        EXPECT_EQ(written, fault.written);
      }
      if (fault.made) {
        EXPECT_EQ(ReadText(target), fresh);
      } else {
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(Names(dir.path()), before);
      }
    }
    // The link fails and so does the named way's write: no file, nothing
    // left beside.
    fs::remove(target);
    const auto before = Names(dir.path());
    env.FailNth(FaultEnv::kRename, 1, EIO);
    env.FailNth(FaultEnv::kWrite, 2, EIO);
    bool written = true;
    EXPECT_FALSE(make(&written));
    env.FailNth(FaultEnv::kRename, 0, 0);
    env.FailNth(FaultEnv::kWrite, 0, 0);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(Names(dir.path()), before);
  }

  // The two steps: a name taken between them stays as it was; a file never
  // linked, given up or dropped, leaves nothing.
  fs::remove(target);
  const auto before = Names(dir.path());
  {
    platform::UnlinkedFile file;
    ASSERT_TRUE(platform::WriteUnlinkedFile(target.c_str(), fresh.data(), fresh.size(), &file));
    WriteText(target, "taken meanwhile\n");
    errno = 0;
    EXPECT_FALSE(platform::LinkUnlinkedFile(file));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadText(target), "taken meanwhile\n");
    fs::remove(target);
    // Spent: a second link makes nothing.
    EXPECT_FALSE(platform::LinkUnlinkedFile(file));
    EXPECT_FALSE(fs::exists(target));
  }
  {
    platform::UnlinkedFile given;
    ASSERT_TRUE(platform::WriteUnlinkedFile(target.c_str(), fresh.data(), fresh.size(), &given));
    given.Discard();
    EXPECT_FALSE(platform::LinkUnlinkedFile(given));
    platform::UnlinkedFile dropped;
    ASSERT_TRUE(platform::WriteUnlinkedFile(target.c_str(), fresh.data(), fresh.size(), &dropped));
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(Names(dir.path()), before);
}

// A folder that takes no unnamed file.
class NoUnnamedFiles : public platform::EnvWrapper {
 public:
  explicit NoUnnamedFiles(platform::Env* target) : EnvWrapper(target) {}
  int Open(const char* path, int flags, uint32_t mode) override {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return EnvWrapper::Open(path, flags, mode);
  }
};

// Where the folder takes no unnamed file, the one call and the two steps
// make the file under a temporary name renamed without replacing: the same
// file, a taken name refused, nothing left by a fault or a file given up.
TEST(DurableWrite, AFileMadeWholeWithoutUnnamedFilesGoesTheNamedWay) {
  TempDir dir;
  const std::string fresh(100000, 'n');
  FaultEnv faults;
  NoUnnamedFiles env(&faults);
  platform::ScopedEnv scoped(&env);
  const std::string target = dir / "new.xml";
  for (bool steps : {false, true}) {
    SCOPED_TRACE(steps ? "two steps" : "one call");
    auto make = [&] {
      if (!steps) return platform::CreateFileWhole(target.c_str(), fresh.data(), fresh.size());
      platform::UnlinkedFile file;
      platform::WriteUnlinkedFile(target.c_str(), fresh.data(), fresh.size(), &file);
      return platform::LinkUnlinkedFile(file);
    };
    fs::remove(target);
    const auto before = Names(dir.path());
    const int renames = faults.Count(FaultEnv::kRename);
    ASSERT_TRUE(make());
    EXPECT_EQ(faults.Count(FaultEnv::kRename), renames + 1);
    EXPECT_EQ(ReadText(target), fresh);
    EXPECT_EQ(Names(dir.path()).size(), before.size() + 1);

    WriteText(target, "old content\n");
    errno = 0;
    EXPECT_FALSE(make());
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadText(target), "old content\n");
    EXPECT_EQ(Names(dir.path()).size(), before.size() + 1);

    for (FaultEnv::Op op : {FaultEnv::kWrite, FaultEnv::kClose, FaultEnv::kRename}) {
      SCOPED_TRACE(FaultEnv::OpName(op));
      fs::remove(target);
      faults.FailNth(op, 1, EIO);
      EXPECT_FALSE(make());
      faults.FailNth(op, 0, 0);
      EXPECT_EQ(Names(dir.path()), before);
    }
  }
  fs::remove(target);
  const auto before = Names(dir.path());
  {
    platform::UnlinkedFile dropped;
    ASSERT_TRUE(platform::WriteUnlinkedFile(target.c_str(), fresh.data(), fresh.size(), &dropped));
  }
  EXPECT_EQ(Names(dir.path()), before);
}

// Files written with their writeback started are not durable until each
// is synced; synced, they survive a power cut, and a failed sync leaves the
// new file for its caller to remove, the target untouched.
TEST(DurableWrite, StartedReplacementsAreDurableOnlyOnceSynced) {
  TempDir dir;
  FaultEnv env;
  platform::ScopedEnv scoped(&env);
  std::vector<platform::PendingReplacement> files(3);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string path = dir / ("cache" + std::to_string(i));
    WriteText(path, "old");
    const std::string fresh = "new " + std::to_string(i);
    ASSERT_TRUE(platform::WriteReplacement(path.c_str(), fresh.data(), fresh.size(), platform::kKeepMode,
                                           platform::Durability::kStarted, &files[i]));
  }
  EXPECT_EQ(env.Count(FaultEnv::kSync), 0);
  ASSERT_TRUE(platform::SyncReplacement(files[0]));
  ASSERT_TRUE(platform::SyncReplacement(files[1]));
  env.FailNth(FaultEnv::kSync, 1, EIO);
  EXPECT_FALSE(platform::SyncReplacement(files[2]));
  EXPECT_EQ(errno, EIO);
  env.FailNth(FaultEnv::kSync, 0, 0);
  EXPECT_EQ(ReadText(files[2].target), "old");
  platform::DiscardReplacement(files[2]);
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(platform::CommitReplacement(files[i]));
  env.DropUnsyncedData();
  EXPECT_EQ(ReadText(files[0].target), "new 0");
  EXPECT_EQ(ReadText(files[1].target), "new 1");
  EXPECT_EQ(ReadText(files[2].target), "old");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"cache0", "cache1", "cache2"}));
}

// Saving never touches the process's umask: files other threads create
// meanwhile get exactly their usual bits.
TEST(DurableWrite, SavesLeaveOtherThreadsFileModesAlone) {
  TempDir dir;
  mode_t mask = CurrentUmask();
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; i < 1500; ++i) {
      std::string path = dir / ("s" + std::to_string(i));
      platform::ReplaceFileAtomically(path.c_str(), "x", 1);
    }
    done = true;
  });
  int wrong = 0, made = 0;
  while (!done) {
    std::string path = dir / ("o" + std::to_string(made++));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    if (ModeOf(path) != int(0666 & ~mask)) ++wrong;
    ::unlink(path.c_str());
  }
  saver.join();
  EXPECT_EQ(wrong, 0) << "of " << made;
}

// New files follow the umask, existing files keep their bits, files for
// secrets are owner-only from the moment they exist.
TEST(DurableWrite, PermissionBits) {
  TempDir dir;
  mode_t mask = CurrentUmask();
  struct Case {
    const char* name;
    int existing;  // -1: no file yet
    int permissions;
    int expected;
  } cases[] = {
      {"new file", -1, -1, int(0666 & ~mask)},
      {"existing keeps its bits", 0604, -1, 0604},
      {"existing read-only", 0444, -1, 0444},
      {"new secret", -1, kOwnerOnlyFile, 0600},
      {"existing file becomes secret", 0644, kOwnerOnlyFile, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "f";
    fs::remove(path);
    if (c.existing >= 0) {
      WriteText(path, "old");
      ::chmod(path.c_str(), mode_t(c.existing));
    }
    FaultEnv env;
    platform::ScopedEnv scoped(&env);
    ASSERT_EQ(WriteWholeFile(path.c_str(), 3, "new", "wb", 1, 0, c.permissions), 3);
    EXPECT_EQ(ReadText(path), "new");
    EXPECT_EQ(ModeOf(path), c.expected);
    // The file was never created with wider bits than it ends with.
    for (const auto& [name, mode] : env.CreatedModes())
      EXPECT_EQ(int(mode) & ~c.expected & ~int(mask), 0) << name << " created " << std::oct << mode;
  }
}

// A save through a symbolic link replaces the file the link leads to, in
// that file's folder, and the link stays a link.
TEST(DurableWrite, SavesThroughSymbolicLinks) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "links");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it holds
    const char* real;                                        // the file that must change
  } cases[] = {
      {"absolute", {{"links/a.cfg", dir / "real/a.cfg"}}, "real/a.cfg"},
      {"relative", {{"links/b.cfg", "../real/b.cfg"}}, "real/b.cfg"},
      {"chain", {{"links/c.cfg", "c2.cfg"}, {"links/c2.cfg", "../real/c.cfg"}}, "real/c.cfg"},
      {"dangling", {{"links/d.cfg", "../real/d.cfg"}}, "real/d.cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string real = dir / c.real;
    if (std::string(c.name) != "dangling") {
      WriteText(real, "old");
      ::chmod(real.c_str(), 0640);
    }
    for (const auto& [link, text] : c.links) fs::create_symlink(text, dir / link);
    std::string first = dir / c.links.front().first;
    ASSERT_EQ(WriteWholeFile(first.c_str(), 3, "new", "wb", 1, 0), 3);
    EXPECT_EQ(ReadText(real), "new");
    for (const auto& [link, text] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
      EXPECT_EQ(fs::read_symlink(dir / link).string(), text) << link;
    }
    if (std::string(c.name) != "dangling") {
      EXPECT_EQ(ModeOf(real), 0640);
    }
  }
  // Nothing stray beside either end.
  EXPECT_EQ(Names(dir / "real"), (std::vector<std::string>{"a.cfg", "b.cfg", "c.cfg", "d.cfg"}));
  EXPECT_EQ(Names(dir / "links").size(), 5u);
  // A loop of links is refused.
  fs::create_symlink("loop2", dir / "links/loop1");
  fs::create_symlink("loop1", dir / "links/loop2");
  EXPECT_EQ(WriteWholeFile((dir / "links/loop1").c_str(), 3, "new", "wb", 1, 0), 0);
  EXPECT_TRUE(fs::is_symlink(dir / "links/loop1"));
}

}  // namespace
}  // namespace vireloft
