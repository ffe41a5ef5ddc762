/*
 * Builds small folder trees in temporary directories, lists them with CDirWalker or CXmlDirLister,
 * and compares the XML, or attribute values cut out of it, with what the tree should give.
 * MakeFile prepares the files, Setup names the folder, patterns and flags, SetRoot adds a second
 * folder for a merge, and Listing then asks for the result. A plain walk promises no order among
 * files, so such values are sorted or paired by name before comparing. The merging lister sorts
 * its entries itself, so there the order is part of the expectation.
 */
#include "shared/base/xml/dir_lister.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::TempDir;
using testing::WriteText;

// Writes a file with the given content and modification time.
void MakeFile(const std::string& path, const std::string& text, long mtime = 1000000000) {
  // The parent folders are made first, so a test can name a deep file directly; the path needs a
  // folder part, as an empty parent cannot be created.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteText(path, text);
  // Access and modification time are set alike, and after the write, which would otherwise stamp
  // the current time and make mutc unpredictable.
  struct utimbuf times = {mtime, mtime};
  ::utime(path.c_str(), &times);
}

// Passes true to force a fresh walk, so the text reflects the disk at the time of the call. The
// check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::string Listing(CDirWalker& walker) {
  CStrBuf out;
  EXPECT_EQ(0, walker.GetResult(out, true));
  return out.c_str();
}

// The values of one attribute over every item, in order.
std::vector<std::string> Attributes(const std::string& xml, const std::string& name) {
  std::vector<std::string> values;
  // The leading blank ties the match to a whole attribute name. Values come back as written, with
  // no references decoded, and an item lacking the attribute adds nothing, so an index names the
  // same item in two lists only if every item has both attributes.
  std::regex pattern(" " + name + "=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), pattern); it != std::sregex_iterator(); ++it) {
    values.push_back((*it)[1]);
  }
  return values;
}

TEST(DirWalker, SetupChecksTheRoot) {
  TempDir dir;
  MakeFile(dir / "file.txt", "x");
  CDirWalker walker;
  EXPECT_EQ(-1, walker.Setup("", 767, "*", "*", nullptr, 99));
  EXPECT_EQ(-1, walker.Setup(nullptr, 767, "*", "*", nullptr, 99));
  // A missing path and a path naming a file give the same code, -2, while an empty or null one
  // gives -1. The walker is reused after these failures, so a failed Setup must not spoil the next
  // one.
  EXPECT_EQ(-2, walker.Setup((dir / "none").c_str(), 767, "*", "*", nullptr, 99));
  EXPECT_EQ(-2, walker.Setup((dir / "file.txt").c_str(), 767, "*", "*", nullptr, 99));
  EXPECT_EQ(0, walker.Setup(dir.path().c_str(), 767, "*", "*", nullptr, 99));
  CXmlDirLister lister;
  EXPECT_EQ(-1, lister.SetRoot(""));
  EXPECT_EQ(-2, lister.SetRoot((dir / "none").c_str()));
  EXPECT_EQ(0, lister.SetRoot(dir.path().c_str()));
}

TEST(DirWalker, ItemAttributesInOrder) {
  TempDir dir;
  MakeFile(dir / "index.html", "hello", 1234567890);
  std::filesystem::create_directory(dir / "sub");
  CDirWalker walker;
  // The empty folder pattern keeps both the root and "sub" out of the result, leaving the file as
  // the sole item.
  ASSERT_EQ(0, walker.Setup(dir.path().c_str(), CDirWalker::kUsualFlags, "", "*", nullptr, 99));
  std::string root = dir.path();
  EXPECT_EQ("<item type=\"file\" size=\"5\" ext=\"html\" path=\"" + root +
                "/index.html\" part=\"index.html\" "
                "name=\"index.html\" mutc=\"1234567890\"/>",
            Listing(walker));

  // Folders: size 0, no ext; the root itself first, with an empty part.
  ASSERT_EQ(0, walker.Setup(dir.path().c_str(), CDirWalker::kUsualFlags, "*", "", nullptr, 99));
  std::string xml = Listing(walker);
  // Position 0 proves that the root comes first. The text stops inside the name value, which is
  // left unchecked.
  EXPECT_EQ(0u, xml.find("<item type=\"dir\" size=\"0\" path=\"" + root + "\" part=\"\" name=\""));
  EXPECT_EQ((std::vector<std::string>{"", "sub"}), Attributes(xml, "part"));
  EXPECT_TRUE(Attributes(xml, "ext").empty());

  // Only the type without further flags; absolute paths with 0x180.
  ASSERT_EQ(0, walker.Setup(dir.path().c_str(), CDirWalker::kReportFiles, "", "*", nullptr, 99));
  EXPECT_EQ("<item type=\"file\"/>", Listing(walker));
}

// Dots in folder names must not count: searching the whole path for the last dot would give
// "2/NEWS" for v1.2/NEWS and "/w/f" for ./w/f. A file without an extension still gets an empty
// ext, hence three values for three names.
TEST(DirWalker, ExtensionComesFromTheNameOnly) {
  TempDir dir(true);
  MakeFile("w/v1.2/NEWS", "x");
  MakeFile("w/f", "x");
  MakeFile("w/v1.2/a.txt", "x");
  CDirWalker walker;
  ASSERT_EQ(0, walker.Setup("./w", CDirWalker::kReportFiles | CDirWalker::kExtension | CDirWalker::kName, "",
                            "*", nullptr, 99));
  std::string xml = Listing(walker);
  std::vector<std::string> names = Attributes(xml, "name");
  std::vector<std::string> extensions = Attributes(xml, "ext");
  ASSERT_EQ(3u, names.size());
  ASSERT_EQ(3u, extensions.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i] == "a.txt" ? "txt" : "", extensions[i]) << names[i];
  }
}

TEST(DirWalker, AbsolutePaths) {
  TempDir dir(true);
  MakeFile("site/a.txt", "x");
  CDirWalker walker;
  ASSERT_EQ(0, walker.Setup("./site", CDirWalker::kReportFiles | CDirWalker::kPath, "", "*", nullptr, 99));
  EXPECT_EQ((std::vector<std::string>{"./site/a.txt"}), Attributes(Listing(walker), "path"));
  ASSERT_EQ(
      0, walker.Setup("./site", CDirWalker::kReportFiles | CDirWalker::kPath | CDirWalker::kAbsolutePath, "",
                      "*", nullptr, 99));
  // The temporary folder may itself lie behind a symbolic link, so its resolved form is expected;
  // the "./" of the given root disappears.
  std::string expected = std::filesystem::canonical(dir.path()).string() + "/site/a.txt";
  EXPECT_EQ((std::vector<std::string>{expected}), Attributes(Listing(walker), "path"));
}

TEST(DirWalker, PatternsAndDepth) {
  TempDir dir;
  MakeFile(dir / "index.html", "1");
  MakeFile(dir / "private-secret.html", "2");
  MakeFile(dir / "style.css", "3");
  MakeFile(dir / "sub/deep.html", "4");
  MakeFile(dir / "sub/more/deeper.HTML", "5");
  struct Case {
    const char* name;
    const char* folderPattern;
    // An empty include lists no files, and matching ignores case, as "*.html" also takes
    // "deeper.HTML". A null exclude leaves nothing out.
    const char* include;
    const char* exclude;
    // The root counts as level 1, and a folder is reported at its own level: depth 1 gives the
    // root and its files but not "sub", depth 2 adds sub/deep.html but not sub/more/deeper.HTML,
    // and depth 0 gives nothing, not even the root.
    int depth;
    std::vector<std::string> parts;  // sorted
  } cases[] = {
      {"include and exclude",
       "",
       "*.html",
       "*secret*",
       99,
       {"index.html", "sub/deep.html", "sub/more/deeper.HTML"}},
      {"quoted list", "", "\"*.css\",*deep.html", nullptr, 99, {"style.css", "sub/deep.html"}},
      {"no include", "*", "", nullptr, 99, {"", "sub", "sub/more"}},
      {"exclude all", "", "*", "*", 99, {}},
      {"depth 1", "*", "*", nullptr, 1, {"", "index.html", "private-secret.html", "style.css"}},
      {"depth 2", "", "*.html", nullptr, 2, {"index.html", "private-secret.html", "sub/deep.html"}},
      {"folder pattern", "*/more", "*deeper*", nullptr, 99, {"sub/more", "sub/more/deeper.HTML"}},
      {"depth 0", "*", "*", nullptr, 0, {}},
  };
  for (const Case& c : cases) {
    CDirWalker walker;
    ASSERT_EQ(0, walker.Setup(dir.path().c_str(), CDirWalker::kUsualFlags, c.folderPattern, c.include,
                              c.exclude, c.depth));
    std::vector<std::string> parts = Attributes(Listing(walker), "part");
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(c.parts, parts) << c.name;
  }
}

TEST(DirWalker, NestedFoldersEncloseTheirEntries) {
  TempDir dir;
  MakeFile(dir / "sub/a.txt", "1");
  CDirWalker walker;
  ASSERT_EQ(0, walker.Setup(dir.path().c_str(),
                            CDirWalker::kReportFiles | CDirWalker::kReportFolders | CDirWalker::kPart |
                                CDirWalker::kNested,
                            "*", "*", nullptr, 99));
  // A folder's item stays open until its entries are written, and its end tag is followed by CR
  // LF; a file's item closes itself without a line break.
  EXPECT_EQ(
      "<item type=\"dir\" part=\"\"><item type=\"dir\" part=\"sub\"><item type=\"file\" part=\"sub/a.txt\"/>"
      "</item>\r\n</item>\r\n",
      Listing(walker));
}

TEST(DirWalker, ResultIsKeptUntilAskedToWalkAgain) {
  TempDir dir;
  MakeFile(dir / "a.txt", "1");
  CDirWalker walker;
  ASSERT_EQ(0, walker.Setup(dir.path().c_str(), CDirWalker::kReportFiles | CDirWalker::kName, "", "*",
                            nullptr, 99));
  CStrBuf out;
  walker.GetResult(out, false);
  MakeFile(dir / "b.txt", "2");
  // GetResult appends, and false repeats the kept result, so a.txt appears twice and the new b.txt
  // not at all.
  walker.GetResult(out, false);
  EXPECT_STREQ("<item type=\"file\" name=\"a.txt\"/><item type=\"file\" name=\"a.txt\"/>", out.c_str());
  // Without emptying the buffer the count below would be 4: two old items plus the two of the new
  // walk.
  out.Empty();
  walker.GetResult(out, true);
  EXPECT_EQ(2u, Attributes(out.c_str(), "name").size());
}

TEST(XmlDirLister, MergesRootsSortedSecondRootWinning) {
  TempDir dir;
  std::string first = dir / "webui", second = dir / "mywebui";
  MakeFile(first + "/index.html", "first", 1000000000);
  MakeFile(first + "/Zeta.css", "z");
  MakeFile(first + "/b/page.html", "p");
  MakeFile(first + "/challenge/x.html", "x");
  MakeFile(second + "/index.html", "second!", 1100000000);
  MakeFile(second + "/a.js", "a");
  MakeFile(second + "/B/extra.html", "e");
  CXmlDirLister lister;
  ASSERT_EQ(0, lister.Setup(first.c_str(), CDirWalker::kUsualFlags, "*", "*", nullptr, 99));
  ASSERT_EQ(0, lister.SetRoot(second.c_str()));
  CStringList disabled;
  // Backslashes, a trailing separator and, below, different case must still match the entries.
  // Disabling the folder marks the folder's own item, not challenge/x.html, so "off" occurs twice
  // in all.
  disabled.AddCopy((first + "\\challenge\\").c_str());
  disabled.AddCopy((second + "/A.JS").c_str());
  lister.SetDisabledFiles(&disabled);
  std::string xml = Listing(lister);
  // Byte order of the lower-cased relative paths; the root itself is dropped;
  // the folder b of the first root and B of the second are one entry.
  EXPECT_EQ((std::vector<std::string>{"a.js", "B", "B/extra.html", "b/page.html", "challenge",
                                      "challenge/x.html", "index.html", "Zeta.css"}),
            Attributes(xml, "part"));
  std::vector<std::string> sizes = Attributes(xml, "size");
  std::vector<std::string> times = Attributes(xml, "mutc");
  ASSERT_EQ(8u, sizes.size());
  // Index 6 is index.html in the order above. Its 7 bytes are "second!" from the second root,
  // where the first root's "first" would give 5.
  EXPECT_EQ("7", sizes[6]);
  EXPECT_EQ("1100000000", times[6]);
  EXPECT_EQ(second + "/index.html", Attributes(xml, "path")[6]);
  EXPECT_EQ((std::vector<std::string>{"off", "off"}), Attributes(xml, "enable"));
  EXPECT_NE(std::string::npos, xml.find("part=\"challenge\" name=\"challenge\" mutc="));
  EXPECT_NE(std::string::npos, xml.find("name=\"a.js\" mutc=\"" + times[0] + "\" enable=\"off\"/>"));
}

TEST(XmlDirLister, SingleRootAndVanishedEntries) {
  TempDir dir;
  MakeFile(dir / "one.txt", "1");
  MakeFile(dir / "two.txt", "2");
  // Deletes the victim as WriteItems begins, then lets the base class write, so an entry that
  // existed at Setup is gone from disk when its item is due.
  struct RemovingLister : CXmlDirLister {
    std::string victim;
    void WriteItems() override {
      std::filesystem::remove(victim);
      CXmlDirLister::WriteItems();
    }
  } lister;
  lister.victim = dir / "two.txt";
  ASSERT_EQ(0, lister.Setup(dir.path().c_str(), CDirWalker::kUsualFlags, "*", "*", nullptr, 99));
  std::string xml = Listing(lister);
  // The vanished file is left out without failing the listing, and the root has no item even
  // though the folder pattern is "*".
  EXPECT_EQ((std::vector<std::string>{"one.txt"}), Attributes(xml, "part"));
}

TEST(DirListing, WebUiListingFiles) {
  TempDir dir(true);
  MakeFile("webui/index.html", "<html/>");
  MakeFile("webui/challenge/c.html", "c");
  MakeFile("mywebui/index.html", "mine");
  ASSERT_EQ(0, ListWebUiFiles());
  std::string plain = testing::ReadText("temp/xmldirlist.xml");
  // The plain listing includes the root, with an empty part, and is sorted here; the merged one
  // below drops the root and is compared as it stands.
  EXPECT_EQ((std::vector<std::string>{"", "challenge", "challenge/c.html", "index.html"}), [&] {
    auto parts = Attributes(plain, "part");
    std::sort(parts.begin(), parts.end());
    return parts;
  }());
  ASSERT_EQ(0, ListMergedWebUiFiles());
  std::string merged = testing::ReadText("temp/xmldirlistmerged.xml");
  EXPECT_EQ((std::vector<std::string>{"challenge", "challenge/c.html", "index.html"}),
            Attributes(merged, "part"));
  EXPECT_EQ((std::vector<std::string>{"off"}), Attributes(merged, "enable"));
  EXPECT_NE(std::string::npos, merged.find("path=\"./mywebui/index.html\""));
  // A missing second folder fails with the same -2 that SetRoot gives.
  EXPECT_EQ(-2, ListMergedWebUiFiles("./webui", "./absent"));
}

}  // namespace
}  // namespace vireloft
