/*
 * Checks the functions that normalise, compare and build paths, and those that create folders or
 * find unused names. Some cases are pure text and run from tables of input and expected output.
 * Those that touch the disk construct TempDir with true, which makes the temporary folder the
 * current one, so relative names such as "a/b/c" resolve inside it. Both separators are accepted
 * as input, while rewritten paths come out with '/'.
 */
#include "shared/base/io/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::TempDir;
using testing::WriteText;

// AddTrailingBackslash edits the buffer in place and, whatever its name suggests, appends '/'.
// Returning a copy keeps the expectations to one line.
std::string Trailing(const char* in) {
  CStrBuf s(in);
  AddTrailingBackslash(s);
  return s.c_str();
}

// An empty path becomes "/", which is the root and not the current folder, so callers must deal
// with empty names beforehand.
TEST(Paths, AddTrailingSeparatorUnifiesAndAppendsOnce) {
  EXPECT_EQ(Trailing("logs/today"), "logs/today/");
  EXPECT_EQ(Trailing("logs\\today"), "logs/today/");
  EXPECT_EQ(Trailing("c:\\"), "c:/");
  EXPECT_EQ(Trailing("a/"), "a/");
  EXPECT_EQ(Trailing(""), "/");
}

// A drive letter with a colon is enough, even without a separator as in "d:x", and so is one
// leading slash of either kind.
TEST(Paths, IsAbsolutePath) {
  struct Case {
    const char* path;
    bool absolute;
  } cases[] = {{"a", false},  {"", false},      {"./x", false}, {"\\\\server\\share", true},
               {"d:x", true}, {"\\temp", true}, {"/x", true}};
  for (const auto& c : cases) EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
  EXPECT_FALSE(IsAbsolutePath(nullptr));
}

// Works on the text alone. A leading ".." is kept in a relative path but cannot climb above the
// root, so "/a/../../b" gives "/b". A path that cancels out becomes "." rather than empty, and
// dots that belong to a longer name, as in "x./y", are left alone.
TEST(Paths, CollapseDotSegments) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a/b/../c", "a/c"},  {"a\\b\\..\\c\\", "a/c/"}, {"./a/./b", "a/b"},
               {"/a/../../b", "/b"}, {"../x", "../x"},          {"a/..", "."},
               {"x./y", "x./y"},     {"a../b", "a../b"}};
  for (const auto& c : cases) {
    CStrBuf s(c.in);
    CollapseDotSegments(s);
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

TEST(Paths, MakeAbsolutePathJoinsCurrentFolder) {
  TempDir dir(true);
  std::string cwd = std::filesystem::current_path().string();
  // The result is allocated for the caller, who releases it with std::free.
  char* abs = MakeAbsolutePath("x\\y/../z");
  ASSERT_NE(abs, nullptr);
  EXPECT_EQ(std::string(abs), cwd + "/x/z");
  std::free(abs);
  abs = MakeAbsolutePath("/etc/../usr");
  EXPECT_STREQ(abs, "/usr");
  std::free(abs);
  EXPECT_EQ(MakeAbsolutePath(nullptr), nullptr);
}

TEST(Paths, PathsEqual) {
  EXPECT_TRUE(PathsEqual(".\\.\\data/x", "data\\x\\"));
  // Linux file names are case-sensitive.
  EXPECT_FALSE(PathsEqual(".\\.\\data/x", "DATA\\X\\"));
  EXPECT_FALSE(PathsEqual("a/B", "a/b"));
  EXPECT_TRUE(PathsEqual("a/b", "a\\b\\"));
  EXPECT_FALSE(PathsEqual("a/b", "a/bc"));
  EXPECT_FALSE(PathsEqual("", "a"));
  EXPECT_FALSE(PathsEqual("a", ""));
  EXPECT_FALSE(PathsEqual(nullptr, "a"));
}

TEST(Paths, PathHasPrefixComparesResolvedPaths) {
  TempDir dir(true);
  ASSERT_TRUE(CreateFolderPath("data/feeds", 0700));
  ASSERT_TRUE(CreateFolderPath("etc", 0700));
  // The link target is relative to the folder holding the link, so data/link leads to the etc
  // folder beside data.
  ASSERT_EQ(::symlink("../etc", "data/link"), 0);
  struct Case {
    const char* path;
    const char* folder;
    // Number of bytes of the folder that must match. One more than its length also demands a
    // separator, so "datafile" is refused for "data" with 5 but accepted with 4. The folder itself
    // passes with 5.
    int n;
    bool inside;
  } cases[] = {
      {"./data/feeds/a.xml", "data", 4, true},
      {"datafile", "data", 5, false},
      {"datafile", "data", 4, true},  // a 4-byte prefix does not ask for the separator
      {"data\\feeds\\a.xml", "./data", 7, true},
      {"data/feeds/../../etc/passwd", "data", 5, false},
      {"data/link/passwd", "data", 5, false},  // leaves through a symbolic link
      {"data/feeds/./x/../y", "data", 5, true},
      {"data", "data", 5, true},
      {"DATA/feeds/a.xml", "data", 5, false},  // names differ by case
      {"data/feeds/a.xml", "Data", 5, false},
      {"", "data", 4, false},
      {"data/x", "", 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PathHasPrefix(c.path, c.folder, c.n), c.inside) << c.path << " in " << c.folder;
}

// Covers bare roots, drive roots and Windows system folders, regardless of drive or letter case.
// Ordinary folders below a root are not protected.
TEST(Paths, IsProtectedFolder) {
  for (const char* p : {"\\", "/", "C:\\", "c:/", "c:\\WINDOWS\\x", "d:\\Program Files\\y", "\\system32"})
    EXPECT_TRUE(IsProtectedFolder(p)) << p;
  for (const char* p : {"logs", "c:\\data", "/var/tmp"}) EXPECT_FALSE(IsProtectedFolder(p)) << p;
}

TEST(Paths, CreateFolderPathMakesTheChain) {
  TempDir dir(true);
  EXPECT_TRUE(CreateFolderPath("./a/b/c", 0700));
  EXPECT_TRUE(std::filesystem::is_directory("a/b/c"));
  EXPECT_TRUE(CreateFolderPath(".\\a\\b\\d\\", 0700));
  EXPECT_TRUE(std::filesystem::is_directory("a/b/d"));
  EXPECT_TRUE(CreateFolderPath("a/b/c", 0700));  // already there
  // The absolute form must create the same folder that the relative check on the next line sees.
  EXPECT_TRUE(CreateFolderPath((dir.path() + "/abs/x").c_str(), 0700));
  EXPECT_TRUE(std::filesystem::is_directory("abs/x"));
  // A drive segment is never created (so nothing below it can be here).
  CreateFolderPath("c:/x", 0700);
  EXPECT_FALSE(std::filesystem::exists("c:"));
  EXPECT_FALSE(CreateFolderPath(nullptr, 0700));
}

TEST(Paths, CreateFolderPathFailsBelowAFile) {
  TempDir dir(true);
  WriteText("file", "x");
  EXPECT_FALSE(CreateFolderPath("file/sub", 0700));
  ASSERT_TRUE(CreateFolderPath("ro", 0700));
  // Without the write bit no entry can be created in ro, so the chain has to fail at its first
  // missing folder. Root ignores the bit, hence the guard.
  ASSERT_EQ(::chmod("ro", 0500), 0);
  if (::geteuid() != 0) {
    EXPECT_FALSE(CreateFolderPath("ro/a/b", 0700));
  }
  EXPECT_TRUE(CreateFolderPath("ok/a", 0700));
}

TEST(Paths, GetFileNameOfPath) {
  struct Case {
    const char* path;
    const char* name;
    // The return value tells whether a trailing separator was removed to find the name: "a\\b\\"
    // gives "b" and true.
    bool cut;
  } cases[] = {
      {"a\\b\\", "b", true}, {"a/b/c.txt", "c.txt", false}, {"name", "name", false}, {"", "", false}};
  for (const auto& c : cases) {
    CStrBuf name;
    EXPECT_EQ(GetFileNameOfPath(c.path, name), c.cut) << c.path;
    EXPECT_STREQ(name.c_str(), c.name) << c.path;
  }
}

TEST(Paths, MakeSafeFileName) {
  struct Case {
    const char* in;
    // Also replaces dots, which removes the extension: "a b.txt" becomes "a_b_txt".
    bool dots;
    // Replaces spaces, '-', '+' and non-ASCII bytes too, so "caf\xE9-1+2" gives "caf__1_2". A
    // control byte such as 0x01 turns into '0' here.
    bool strict;
    const char* out;
  } cases[] = {
      {"a:b?.txt", false, false, "a_b_.txt"},
      {"a b.txt", true, true, "a_b_txt"},
      {"a b.txt", false, true, "a_b.txt"},
      {"x/y\\z|w", false, false, "x_y_z_w"},
      {"caf\xE9-1+2", false, true, "caf__1_2"},
      {"caf\xE9", false, false, "caf\xE9"},
      {"a\x01"
       "b",
       false, true, "a0b"},
      {"a\tb\r\n", false, false, "a_b__"},
  };
  for (const auto& c : cases) {
    CStrBuf name(c.in);
    MakeSafeFileName(name, c.dots, c.strict);
    EXPECT_STREQ(name.c_str(), c.out) << c.in;
    CStrBuf buf(c.in);
    MakeSafeFileNameBuf(buf, c.dots, c.strict);
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
}

TEST(Paths, MakeUniqueFileName) {
  TempDir dir(true);
  CStrBuf missing("nothing.txt");
  MakeUniqueFileName(missing, false);
  EXPECT_STREQ(missing.c_str(), "nothing.txt");

  WriteText("x.txt", "");
  WriteText("x(0).txt", "");
  // x.txt and x(0).txt both exist, so the counter moves on to 1. A name that is not taken is
  // returned unchanged.
  CStrBuf x("x.txt");
  MakeUniqueFileName(x, false);
  EXPECT_STREQ(x.c_str(), "x(1).txt");

  WriteText("report(3).txt", "");
  WriteText("report.txt", "");
  WriteText("report7.txt", "");
  // An old counter or trailing digits are dropped before counting restarts at 0, so three
  // different names lead to the same result instead of growing to "report(3)(0).txt".
  for (const char* start : {"report(3).txt", "report.txt", "report7.txt"}) {
    CStrBuf r(start);
    MakeUniqueFileName(r, false);
    EXPECT_STREQ(r.c_str(), "report(0).txt") << start;
  }

  WriteText("page_2.htm", "");
  // With true the counter follows an underscore: the 2 is dropped from "page_2", and "_0" is added
  // to "page_".
  CStrBuf page("page_2.htm");
  MakeUniqueFileName(page, true);
  EXPECT_STREQ(page.c_str(), "page__0.htm");

  CreateFolderPath("sub.d", 0700);
  WriteText("sub.d/noext", "");
  // The dot belongs to the folder, so it must not be taken for an extension; the counter goes at
  // the very end.
  CStrBuf noext("sub.d/noext");
  MakeUniqueFileName(noext, false);
  EXPECT_STREQ(noext.c_str(), "sub.d/noext(0)");

  CStrBuf folder("sub.d");
  // Folder names have no extension to keep, so "_0" follows the whole of "sub.d".
  MakeUniqueFolderName(folder, true);
  EXPECT_STREQ(folder.c_str(), "sub.d_0");
}

TEST(Paths, FileExistsAndCreateFolder) {
  TempDir dir(true);
  EXPECT_FALSE(FileExists(nullptr));
  EXPECT_FALSE(FileExists("nope"));
  EXPECT_TRUE(CreateFolder("f"));
  // Unlike CreateFolderPath, this returns false when the folder already exists.
  EXPECT_FALSE(CreateFolder("f"));
  EXPECT_TRUE(FileExists("f"));
  WriteText("f/x", "1");
  EXPECT_TRUE(FileExists("f\\x"));
}

}  // namespace
}  // namespace vireloft
