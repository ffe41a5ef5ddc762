/*
 * Checks that a folder watch offers a pollable handle that turns readable when a file arrives and
 * stays so until Drain empties it. Drain also tells whether anything was waiting, so a second call
 * in a row returns false.
 */
#include "shared/platform/fs/folder_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/testutil/temp_dir.h"

namespace vireloft::platform {
namespace {

// A wait of 0 asks for the present state and returns at once; 5000 is only an upper limit, as poll
// returns when the event comes.
bool Readable(int handle, int waitMs) {
  pollfd entry{handle, POLLIN, 0};
  return ::poll(&entry, 1, waitMs) == 1 && (entry.revents & POLLIN) != 0;
}

// The temporary stream is destroyed at the end of the statement, so the file is written and closed
// on return.
void Write(const std::string& path) { std::ofstream(path) << "text"; }

TEST(FolderWatch, AFileMovedOrWrittenIntoTheFolderMakesItReadableUntilDrained) {
  testing::TempDir dir;
  const std::string folder = dir / "watched";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  CFolderWatch watch;
  ASSERT_TRUE(watch.Watch(folder.c_str()));
  ASSERT_GE(watch.Handle(), 0);
  EXPECT_FALSE(Readable(watch.Handle(), 0));
  EXPECT_FALSE(watch.Drain());

  // written beside it, renamed in: what the queue's writers do
  Write(dir / "aside.tmp");
  EXPECT_FALSE(Readable(watch.Handle(), 0));
  ASSERT_EQ(std::rename((dir / "aside.tmp").c_str(), (folder + "/one.qvtl").c_str()), 0);
  EXPECT_TRUE(Readable(watch.Handle(), 5000));
  EXPECT_TRUE(watch.Drain());
  EXPECT_FALSE(Readable(watch.Handle(), 0));

  // written in place
  Write(folder + "/two.eml");
  EXPECT_TRUE(Readable(watch.Handle(), 5000));
  EXPECT_TRUE(watch.Drain());
  EXPECT_FALSE(watch.Drain());
}

TEST(FolderWatch, AFolderThatCannotBeWatchedGivesNoHandle) {
  testing::TempDir dir;
  CFolderWatch watch;
  // An empty path, a name with nothing behind it, and a regular file, which the loop creates
  // before trying to watch it.
  for (const std::string& folder : {std::string(), dir / "missing", dir / "file"}) {
    SCOPED_TRACE(folder);
    if (!folder.empty() && folder.find("file") != std::string::npos) Write(folder);
    EXPECT_FALSE(watch.Watch(folder.c_str()));
    EXPECT_EQ(watch.Handle(), -1);
    EXPECT_FALSE(watch.Drain());
  }
}

}  // namespace
}  // namespace vireloft::platform
