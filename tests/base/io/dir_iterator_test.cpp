/*
 * Runs the directory iterator and the folder functions beside it on real temporary trees, then
 * checks the names returned, the counts, the file contents read back or, for clean-up by age, the
 * output of find. A walk starts with First, goes on with Next until null, and hands entries back
 * through RecycleEntry. Pattern and kind mask stay set on an iterator between walks, so the order
 * of the setter calls decides what later checks expect. Results are gathered in sets because
 * directory order is not fixed.
 */
#include "shared/base/io/dir_iterator.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Starts again from First, so one iterator can be walked repeatedly under changed filters. The
// path is copied into a string before the entry is recycled, since the next step may reuse that
// object.
std::set<std::string> Walk(CDirIterator& it) {
  std::set<std::string> names;
  for (CDiskItem* e = it.First(); e != nullptr; e = it.Next()) {
    std::string path = e->GetPath();
    // filename() of a path ending in a slash is empty, so "/x/sub/" must become "/x/sub" first;
    // the slash is put back on the name to tell folders from files.
    if (e->kind == CDiskItem::kFolder) path.pop_back();  // folders carry a trailing '/'
    names.insert(std::filesystem::path(path).filename().string() +
                 (e->kind == CDiskItem::kFolder ? "/" : ""));
    it.RecycleEntry(e);
  }
  return names;
}

TEST(DirIterator, FilterAndKindMask) {
  TempDir dir;
  WriteText(dir / "a.txt", "a");
  WriteText(dir / "b.log", "b");
  std::filesystem::create_directory(dir / "sub");
  // A trailing backslash is accepted and comes back from GetPath as a single '/'.
  CDirIterator it((dir.path() + "\\").c_str());
  EXPECT_EQ(std::string(it.GetPath()), dir.path() + "/");
  EXPECT_EQ(Walk(it), (std::set<std::string>{"a.txt", "b.log", "sub/"}));
  // Matching ignores case, and the pattern applies to files only: "sub/" is still returned
  // although it does not match.
  it.SetPattern("*.TXT");
  EXPECT_EQ(Walk(it), (std::set<std::string>{"a.txt", "sub/"}));
  it.SetKindMask(CDirIterator::kWantFiles);
  EXPECT_EQ(Walk(it), (std::set<std::string>{"a.txt"}));
  // The count covers the latest walk alone; the earlier walks returned 3 and 2 entries.
  EXPECT_EQ(it.ReturnedCount(), 1);
  it.SetPattern("*.*");
  // The files-only mask is still in force, so the two are a.txt and b.log, without the folder.
  EXPECT_EQ(Walk(it).size(), 2u);
  it.SetPattern("nothing?");
  EXPECT_TRUE(it.IsEmpty());
}

TEST(DirIterator, FilterIsTheProjectWildcard) {
  // Brackets are plain bytes and "*.*" needs a dot, as in every other
  // wildcard of the configuration.
  TempDir dir;
  WriteText(dir / "[a].txt", "");
  WriteText(dir / "a.txt", "");
  WriteText(dir / "README", "");
  CDirIterator it(dir.path().c_str());
  it.SetKindMask(CDirIterator::kWantFiles);
  // A shell-style glob would read [a] as a character class and pick a.txt instead.
  it.SetPattern("[a].TXT");
  EXPECT_EQ(Walk(it), (std::set<std::string>{"[a].txt"}));
  it.SetPattern("*.*");
  EXPECT_EQ(Walk(it), (std::set<std::string>{"[a].txt", "a.txt"}));
  // '?' stands for exactly one character, so "[a].txt", with three before the dot, is left out.
  it.SetPattern("?.txt");
  EXPECT_EQ(Walk(it), (std::set<std::string>{"a.txt"}));
}

TEST(DirIterator, RootsAndMissingFoldersYieldNothing) {
  // A root yields no entries even though it exists and has some, just like an empty path.
  for (const char* p : {"\\", "/", ""}) {
    CDirIterator it(p);
    EXPECT_EQ(it.First(), nullptr) << p;
  }
  CDirIterator none;
  EXPECT_EQ(none.First(), nullptr);
  CDirIterator missing("/nonexistent/vireloft/folder");
  EXPECT_EQ(missing.First(), nullptr);
  EXPECT_FALSE(none.SetPathChecked(""));
}

TEST(DirIterator, RecycledEntriesAreReused) {
  TempDir dir;
  for (int i = 0; i < 1000; ++i) WriteText(dir / ("f" + std::to_string(i)), "");
  CDirIterator it(dir.path().c_str());
  std::set<CDiskItem*> objects;
  int count = 0;
  for (CDiskItem* e = it.First(); e != nullptr; e = it.Next()) {
    // Compares object addresses, not names: each entry is recycled before Next runs, so a single
    // object serves all 1000 files.
    objects.insert(e);
    ++count;
    it.RecycleEntry(e);
  }
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(objects.size(), 1u);
  EXPECT_EQ(it.CountFiles(false), 1000);
}

TEST(DirIterator, CountsAndRecursiveWalk) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b/c");
  WriteText(dir / "a/x", "12");
  WriteText(dir / "a/b/y", "345");
  WriteText(dir / "a/b/c/z", "6");
  CDirIterator a((dir / "a").c_str());
  // The starting folder is not counted: recursively there are b and b/c, directly only b.
  EXPECT_EQ(a.CountFolders(true), 2);
  EXPECT_EQ(a.CountFolders(false), 1);
  EXPECT_EQ(a.CountFiles(true), 3);
  EXPECT_EQ(a.CountFiles(false), 1);
  std::vector<std::string> order;
  a.ForEachFile(
      [](CDiskItem* e, void* data) { static_cast<std::vector<std::string>*>(data)->push_back(e->GetPath()); },
      &order, true);
  ASSERT_EQ(order.size(), 6u);  // three files, b/c, b, then a itself
  // Unlike CountFolders, the recursive walk also visits the starting folder, after its contents.
  EXPECT_EQ(order.back(), dir / "a/");
  int64_t newest = 0, items = 0, size = 0;
  // Six is x, y and z plus the folders a, b and c, so the starting folder counts here too.
  EXPECT_EQ(GetFolderStats((dir / "a").c_str(), true, &newest, &items, &size), 6);
  EXPECT_EQ(items, 6);
  EXPECT_GT(newest, 0);
  // The caller owns the returned string and releases it with free. Without the recursive flag the
  // result is null, as z lies two levels further down.
  char* found = FindFirstMatchingFile("z", (dir / "a").c_str(), true);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), dir / "a/b/c/z");
  std::free(found);
  EXPECT_EQ(FindFirstMatchingFile("z", (dir / "a").c_str(), false), nullptr);
  int64_t total = 0, used = 0, free = 0;
  EXPECT_TRUE(GetDiskSpace(dir.path().c_str(), &total, &used, &free));
  EXPECT_GT(total, 0);
}

TEST(DirIterator, CopyAndMoveTrees) {
  TempDir dir;
  std::filesystem::create_directories(dir / "src/sub/deeper");
  std::filesystem::create_directories(dir / "src/empty");
  WriteText(dir / "src/a", "A");
  WriteText(dir / "src/sub/b", "B");
  WriteText(dir / "src/sub/deeper/c", "C");
  CDirIterator src((dir / "src").c_str());
  EXPECT_TRUE(src.CopyTree((dir / "copy").c_str(), true, false, true, 0700));
  EXPECT_EQ(ReadText(dir / "copy/sub/deeper/c"), "C");
  EXPECT_FALSE(std::filesystem::exists(dir / "copy/empty"));  // folders without files are not made
  // Without overwrite, existing targets stay as they are and count as copied.
  WriteText(dir / "copy/sub/b", "kept");
  EXPECT_TRUE(src.CopyTree((dir / "copy").c_str(), true, false, false, 0700));
  EXPECT_EQ(ReadText(dir / "copy/sub/b"), "kept");
  // Without create folders the missing target folders make it fail.
  EXPECT_FALSE(src.CopyTree((dir / "nowhere").c_str(), false, false, true, 0700));
  // Creates the missing target folder itself, and takes only files directly in src, not those in
  // sub.
  EXPECT_TRUE(src.CopyFilesTo("*", (dir / "flat").c_str()));
  EXPECT_EQ(ReadText(dir / "flat/a"), "A");
  EXPECT_FALSE(std::filesystem::exists(dir / "flat/sub"));

  EXPECT_TRUE(src.MoveTree((dir / "moved").c_str(), true, false, true, 0700));
  EXPECT_EQ(ReadText(dir / "moved/sub/deeper/c"), "C");
  EXPECT_FALSE(std::filesystem::exists(dir / "src/sub/deeper/c"));
  EXPECT_TRUE(std::filesystem::exists(dir / "src/sub/deeper"));  // emptied folders stay
  WriteText(dir / "src/sub/b", "B2");
  // Fails only if the move reports success while the source file is still there; a false return is
  // accepted. The && also makes sure the source is looked at after the move. The next check
  // requires the new content at the target either way.
  EXPECT_FALSE(src.MoveTree((dir / "moved").c_str(), false, false, true, 0700) &&
               std::filesystem::exists(dir / "src/sub/b"));
  EXPECT_EQ(ReadText(dir / "moved/sub/b"), "B2");
  EXPECT_TRUE(src.DeleteFiles("*"));
}

TEST(DirIterator, DeleteTreeStaysInside) {
  TempDir dir;
  std::filesystem::create_directories(dir / "t/a/b/c");
  std::filesystem::create_directories(dir / "outside");
  WriteText(dir / "t/a/b/c/f", "x");
  WriteText(dir / "outside/keep", "k");
  // The link inside the tree leads to a folder outside it: deletion has to remove the link without
  // following it, or "keep" would be lost.
  std::filesystem::create_directory_symlink(dir / "outside", dir / "t/a/link");
  EXPECT_TRUE(DeleteFolderTree((dir / "t").c_str()));
  EXPECT_FALSE(std::filesystem::exists(dir / "t"));
  EXPECT_EQ(ReadText(dir / "outside/keep"), "k");
  EXPECT_FALSE(DeleteFolderTree(""));
}

// Returns the distinct output lines without their newlines, in sorted order. If the command cannot
// be started the set is empty, the same as for no output.
std::set<std::string> CommandLines(const std::string& command) {
  std::set<std::string> lines;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return lines;
  char line[4096];
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.insert(s);
  }
  ::pclose(p);
  return lines;
}

// Clean-up by age removes exactly what find reports as older than an hour.
TEST(DirIterator, AgeBasedCleanUpMatchesFind) {
  TempDir dir;
  std::string d = dir.path();
  std::filesystem::create_directories(d + "/oldsub/inner");
  std::filesystem::create_directories(d + "/newsub");
  for (const char* name : {"old1", "old2", "new1", "new2", "oldsub/inner/x", "newsub/old-inside"})
    WriteText(d + "/" + name, name);
  // Times are set after all files exist, because creating an entry renews its folder's time.
  // Changing the time of newsub/old-inside leaves newsub itself young.
  ASSERT_EQ(std::system(("touch -d '2 hours ago' " + d + "/old1 " + d + "/old2 " + d + "/oldsub " + d +
                         "/newsub/old-inside")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("touch -d '1 minute ago' " + d + "/new1").c_str()), 0);
  // The depth limits leave out the folder itself and anything deeper than its direct entries.
  // Sixty minutes equals the 3600 seconds passed to the clean-up below.
  std::set<std::string> expected =
      CommandLines("find " + d + " -mindepth 1 -maxdepth 1 -mmin +60 -printf '%f\\n'");
  ASSERT_EQ(expected, (std::set<std::string>{"old1", "old2", "oldsub"}));
  std::set<std::string> before = CommandLines("ls -A " + d);
  EXPECT_TRUE(DeleteFolderFiles(d.c_str(), 3600));
  std::set<std::string> after = CommandLines("ls -A " + d);
  std::set<std::string> removed;
  for (const auto& name : before)
    if (!after.count(name)) removed.insert(name);
  EXPECT_EQ(removed, expected);
  // A young folder keeps its old contents; only its own time counts.
  EXPECT_TRUE(std::filesystem::exists(d + "/newsub/old-inside"));
  // With -1 even entries made a moment ago are removed, including newsub with its file.
  EXPECT_TRUE(DeleteFolderFiles(d.c_str(), -1));
  EXPECT_TRUE(CommandLines("ls -A " + d).empty());
}

TEST(DirIterator, ModifiedTimeWithScan) {
  TempDir dir;
  WriteText(dir / "f", "x");
  // The folder is dated after f is created, since creating f would renew its time; dating f
  // afterwards does not.
  ASSERT_EQ(std::system(("touch -d '2020-01-01' " + dir.path()).c_str()), 0);
  ASSERT_EQ(std::system(("touch -d '2021-01-01 00:00:00 UTC' " + (dir / "f")).c_str()), 0);
  CDirIterator it(dir.path().c_str());
  int count = 0;
  // 1609459200 is 2021-01-01 00:00:00 UTC, the time of f: the scan reports the newer entry rather
  // than the folder's own 2020 time, which the call without a scan returns.
  EXPECT_EQ(it.GetModifiedTime(true, &count), 1609459200);
  EXPECT_EQ(count, 3);  // ".", ".." and f
  EXPECT_LT(it.GetModifiedTime(false, nullptr), 1609459200);
}

}  // namespace
}  // namespace vireloft
