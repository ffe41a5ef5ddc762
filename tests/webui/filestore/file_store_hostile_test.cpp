/*
 * Feeds the store file names, links and references meant to lead out of its root folder, and file
 * names that are awkward in XML. The results are checked on disk and with outside tools, not just
 * by the store's own answers: sha256sum, xmllint and Python 3 have to be installed. The fixture
 * places bait files beside the root, and tests compare them afterwards to see that nothing was
 * written there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "shared/webui/filestore/file_store.h"
#include "tests/webui/filestore/file_store_test.h"

namespace vireloft::testing {
namespace {

namespace fs = std::filesystem;

// The macro has to expand to a string literal, as it is joined with the literal after it.
const std::string kFixtures = VIRELOFT_FIXTURES "/filestore/";

// Hashes each regular file and lists every path, so a changed, added or removed file alters the
// result. The -r keeps sha256sum from running without arguments, when it would read standard
// input. The folder name goes into single quotes and must not contain one.
std::string TreeDigest(const std::string& folder) {
  return ShellOutput("cd '" + folder +
                     "' && find . -type f -print0 | sort -z | xargs -0 -r sha256sum; find . | sort");
}

// Every path below the root, resolved; all must lie inside it.
void ExpectAllInside(const std::string& root, const std::string& sandbox) {
  // The trailing slash keeps a sibling such as "store2" from passing as a path inside "store".
  std::string canonicalRoot = fs::canonical(root).string() + "/";
  for (const auto& e : fs::recursive_directory_iterator(sandbox)) {
    std::string p = fs::weakly_canonical(e.path()).string() + "/";
    if (p.rfind(canonicalRoot, 0) == 0) continue;
    // The bait folder lies in the sandbox too, so paths outside the root are accepted if they
    // belong to it.
    EXPECT_TRUE(p.find("/outside") != std::string::npos || p.find("/sources") != std::string::npos) << p;
  }
}

class FileStoreHostile : public FileStoreFixture {
 protected:
  void SetUp() override {
    // The root sits inside a sandbox folder, which leaves room for siblings that a name with ".."
    // could reach. Root path and bait are in place before the base SetUp runs.
    root_ = dir_ / "sandbox/store";
    fs::create_directories(dir_ / "sandbox/outside/deep");
    WriteText(dir_ / "sandbox/outside/deep/keep.txt", "sibling");
    WriteText(dir_ / "sandbox/outside/x.sh", "original");
    FileStoreFixture::SetUp();
  }
};

TEST_F(FileStoreHostile, HostileNamesStayInsideTheRoot) {
  std::string before = TreeDigest(dir_ / "sandbox/outside");
  std::string withNul("x\0.sh", 5);
  const char* names[] = {"../../x.sh",    "a.b/../../c", "x.t\\..\\..\\y", "x.tar_gz", "x.<b>",
                         withNul.c_str(), "..",          "/etc/passwd",    "a.../..",  "a.\\..\\..\\outside"};
  int content = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    for (bool pack : {false, true}) {
      // The counter makes every content different, so each add stores a new entry under its
      // hostile name instead of joining an earlier one.
      Added a = Add(name, std::string(2000, 'h') + std::to_string(content++), "", pack);
      ASSERT_EQ(a.result, 0);
      std::string path = PathOf(a.reference);
      ASSERT_FALSE(path.empty());
      EXPECT_EQ(fs::weakly_canonical(path).string().rfind(fs::canonical(root_).string() + "/", 0), 0u)
          << path;
    }
  }
  EXPECT_EQ(TreeDigest(dir_ / "sandbox/outside"), before);
  fs::create_directories(dir_ / "sources");
  ExpectAllInside(root_, dir_ / "sandbox");
}

TEST_F(FileStoreHostile, LinksPlantedInsideTheRootAreNotFollowedOut) {
  Added a = Add("abc.txt", "abc");
  ASSERT_EQ(a.result, 0);
  std::string data = PathOf(a.reference);
  // The name has to be free first, as create_symlink fails on an existing one.
  fs::remove(data);
  fs::create_symlink(dir_ / "sandbox/outside/x.sh", data);
  EXPECT_EQ(store_->GetFilePath(a.reference.c_str(), nullptr), kFileStoreBadReference);
  // A further add does not write through the link either.
  EXPECT_NE(Add("abc2.txt", "abc").result, 1);
  EXPECT_EQ(ReadText(dir_ / "sandbox/outside/x.sh"), "original");
}

TEST_F(FileStoreHostile, MutatedReferencesAnswerMalformedOrNameAnInstance) {
  std::vector<std::string> refs;
  const char* names[] = {"a.txt", "noext", "b.tar_gz", "c.BIN"};
  int i = 0;
  for (const char* name : names) {
    // Three adds of one content per name give 12 references, to three instances in each of four
    // entries.
    for (int k = 0; k < 3; ++k) refs.push_back(Add(name, "mutation source " + std::to_string(i)).reference);
    ++i;
  }
  // The temporary stream is closed at the end of this statement, so the list is complete on disk
  // before the script reads it.
  std::ofstream(dir_ / "refs.txt") << [&] {
    std::string all;
    for (const auto& r : refs) all += r + "\n";
    return all;
  }();
  std::string out = ShellOutput("/usr/bin/python3 " + kFixtures + "mutate_references.py '" + root_ +
                                "/binstore.key' '" + (dir_ / "refs.txt") + "' 10000 47");
  std::istringstream lines(out);
  std::string line, canonicalRoot = fs::canonical(root_).string() + "/";
  int seen = 0, malformed = 0;
  while (std::getline(lines, line)) {
    ++seen;
    CStrBuf path;
    // Three answers are allowed: malformed, not found, or success with a path that resolves to a
    // place inside the root.
    int result =
        store_->GetFileInfo(line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &path);
    if (result == kFileStoreBadReference) {
      ++malformed;
      continue;
    }
    if (result == kFileStoreNotFound) continue;  // well-formed and signed, but no such entry
    ASSERT_EQ(result, 0) << line;
    EXPECT_EQ(fs::weakly_canonical(path.c_str()).string().rfind(canonicalRoot, 0), 0u) << line;
  }
  // Also shows that the script ran to its end, since a failed one would print fewer lines and the
  // loop would check little or nothing.
  EXPECT_EQ(seen, 10000);
  EXPECT_GT(malformed, 0);
}

TEST_F(FileStoreHostile, MetaAndTotalsPassXmllintAndPythonReadsTheSameInstances) {
  // The names and data carry quotes, markup, control characters that XML 1.0 forbids, and UTF-8;
  // one file is packed and one is deleted.
  Add("plain.txt", "x");
  Add("quote\"amp&lt<gt>.txt", "x", "<d a=\"&amp;\">t&lt;</d>");
  Add(std::string("ctl\x01\x1f name.txt"), "x");
  Add("utf8 \xc3\xa9t\xc3\xa9.txt", std::string(3000, 'p'), "<z/>", true);
  Added deleted = Add("gone.txt", "x");
  ASSERT_EQ(store_->DeleteFile(deleted.reference.c_str(), nullptr, true), 0);
  // xmllint and Python see only what is on disk, so the store saves before they run.
  store_->SaveMeta();
  std::string metas;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.path().extension() == ".meta") metas += " '" + e.path().string() + "'";
  }
  ASSERT_FALSE(metas.empty());
  EXPECT_EQ(Shell("xmllint --noout" + metas + " '" + root_ + "/binstore.dat'"), 0);
  std::string python = ShellOutput("/usr/bin/python3 " + kFixtures + "read_meta.py" + metas);
  std::string ours;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.path().extension() != ".meta") continue;
    CFileStoreItem item;
    int limit = -1;
    // Each entry is loaded afresh from its file, so both sides of the comparison start from the
    // same bytes.
    ASSERT_EQ(item.LoadFromMeta(root_ + "/", e.path().string(), &limit), 0);
    ours += e.path().string() + " " + std::to_string(item.checksum) + " " + std::to_string(item.flags) + " " +
            std::to_string(item.size) + " " + item.extension + "\n";
    for (const auto& inst : item.instances) {
      std::string tag;
      // Takes the element name from the data: "<z/>" gives "z", and "<d a=...>" gives "d".
      if (!inst->data.empty()) tag = inst->data.substr(1, inst->data.find_first_of(" />", 1) - 1);
      ours += "  " + inst->name + "|" + std::to_string(inst->flags) + "|" + tag + "\n";
    }
  }
  // Same files in the same order: both walk the same listing.
  auto sorted = [](const std::string& text) {
    // Instance lines start with two spaces and stay attached to the entry line above them. Sorting
    // whole blocks makes the order of entries irrelevant, while the order of instances within an
    // entry still has to agree.
    std::vector<std::string> blocks;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("  ", 0) == 0 && !blocks.empty()) {
        blocks.back() += "\n" + line;
      } else {
        blocks.push_back(line);
      }
    }
    std::sort(blocks.begin(), blocks.end());
    return blocks;
  };
  EXPECT_EQ(sorted(python), sorted(ours));
}

}  // namespace
}  // namespace vireloft::testing
