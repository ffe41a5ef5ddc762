/*
 * Drives the store through its public calls on temporary folders and then looks at the disk, so
 * both the answers and the file layout are pinned. The plain tests cover checksums, folder names
 * and result texts. The fixture tests typically add a file, keep the reference it got and resolve
 * it again after a delete, a purge, a restart or an injected fault. An add answers 0 for a new
 * entry and 1 for a further instance of stored bytes, and a value below zero counts as a failure,
 * so contents are made new or repeated on purpose.
 */
#include "shared/webui/filestore/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "shared/base/text/hashes.h"
#include "shared/webui/filestore/file_reference.h"
#include "tests/testutil/fault_env.h"
#include "tests/webui/filestore/file_store_test.h"

namespace vireloft::testing {
namespace {

namespace fs = std::filesystem;

// The checksum keeps all 32 bits of the register, and its low half is the ordinary 16-bit CRC: for
// abc that is 0x9dd6 out of 0x7c749dd6. Stored names contain the wide value, so changing it would
// stop new adds from matching entries already on disk.
TEST(FileStoreChecksum, AbcHasTheWideRegisterAndXmodemLowBits) {
  TempDir dir;
  WriteText(dir / "abc", "abc");
  int32_t crc = 0;
  ASSERT_EQ(GetFileCrc((dir / "abc").c_str(), &crc), 0);
  EXPECT_EQ(uint32_t(crc), 0x7c749dd6u);
  EXPECT_EQ(uint32_t(crc) & 0xFFFF, Crc16Ccitt(3, "abc"));
}

TEST(FileStoreChecksum, ReadOnlySourceWorksAndNonFilesAnswerMissing) {
  TempDir dir;
  WriteText(dir / "ro", "abc");
  ::chmod((dir / "ro").c_str(), 0400);
  int32_t crc = 0;
  EXPECT_EQ(GetFileCrc((dir / "ro").c_str(), &crc), 0);  // mended: opened read-only
  EXPECT_EQ(uint32_t(crc), 0x7c749dd6u);
  // A folder and a missing path get the same answer, so callers cannot tell the two apart by the
  // code.
  EXPECT_EQ(GetFileCrc(dir.path().c_str(), &crc), kFileStoreNotFound);
  EXPECT_EQ(GetFileCrc((dir / "missing").c_str(), &crc), kFileStoreNotFound);
}

// Both folder levels are remainders by 1024, in hex: size 3 gives 3, and 0x7c749dd6 leaves 0x1d6.
// The checksum is taken as signed, so 0xfffff123 is -3805, leaves -733 and prints as fffffd23. The
// stored name carries the full values, so size 2048 shows as 800 there while its folder is 0.
// Another divisor or an unsigned remainder would look for existing entries in the wrong folders.
TEST(FileStoreLayout, FoldersAndStoredNames) {
  struct Case {
    int64_t size;
    uint32_t checksum;
    const char* ext;
    const char* folder;
    const char* stored;
  } cases[] = {
      {3, 0x7c749dd6, "txt", "r/3/1d6/", "3_7c749dd6_txt"},
      {3, 0xfffff123, "", "r/3/fffffd23/", "3_fffff123"},       // negative: eight digits, five of them f
      {2048, 0xfffffc00, "bin", "r/0/0/", "800_fffffc00_bin"},  // negative multiple of 1024
      {5000000000LL, 0x400, "zip", "r/200/0/", "12a05f200_400_zip"},  // sizes past 4 GiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(MakeEntryFolder("r/", c.size, int32_t(c.checksum)), c.folder);
    EXPECT_EQ(MakeStoredName(c.size, int32_t(c.checksum), c.ext), c.stored);
  }
}

TEST_F(FileStoreFixture, AbcTxtIsFiledByItsChecksum) {
  Added a = Add("abc.txt", "abc");
  ASSERT_EQ(a.result, 0);
  EXPECT_EQ(a.name, "abc.txt");
  EXPECT_EQ(a.size, 3);
  // Data file and .meta share one stem. Later tests go from one to the other by replacing the last
  // four characters, which holds as long as the data suffix is a dot and three letters.
  EXPECT_TRUE(fs::is_regular_file(root_ + "/3/1d6/3_7c749dd6_txt.txt"));
  EXPECT_TRUE(fs::is_regular_file(root_ + "/3/1d6/3_7c749dd6_txt.meta"));
  EXPECT_EQ(PathOf(a.reference), root_ + "/3/1d6/3_7c749dd6_txt.txt");
  EXPECT_EQ(ReadText(PathOf(a.reference)), "abc");
  EXPECT_EQ(fs::status(root_ + "/3").permissions() & fs::perms::all, fs::perms::owner_all);
  // Mode 0600 keeps the key to the owner, since whoever holds it can make references that decode.
  EXPECT_EQ(fs::status(root_ + "/binstore.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(root_ + "/binstore.key"), kReferenceKeyBytes);
}

// The counters count instances, not entries: two adds of one content give files 2 and live 2 with
// a single data file on disk. Both references lead to the same path, yet each one gives back its
// own name and data text.
TEST_F(FileStoreFixture, SameContentTwiceIsOneEntryWithTwoInstances) {
  Added a = Add("one.txt", "same bytes", "<d n=\"1\"/>");
  Added b = Add("two.txt", "same bytes", "<d n=\"2\"/>");
  ASSERT_EQ(a.result, 0);
  ASSERT_EQ(b.result, 1);
  EXPECT_EQ(store_->files, 2);
  EXPECT_EQ(store_->live, 2);
  EXPECT_EQ(store_->sizeKb, 0);  // under 1 KB adds nothing
  EXPECT_EQ(PathOf(a.reference), PathOf(b.reference));
  CStrBuf name, data;
  ASSERT_EQ(
      store_->GetFileInfo(b.reference.c_str(), &name, nullptr, nullptr, nullptr, nullptr, &data, nullptr), 0);
  EXPECT_STREQ(name.c_str(), "two.txt");
  EXPECT_STREQ(data.c_str(), "<d n=\"2\"/>");
  ASSERT_EQ(
      store_->GetFileInfo(a.reference.c_str(), &name, nullptr, nullptr, nullptr, nullptr, &data, nullptr), 0);
  EXPECT_STREQ(name.c_str(), "one.txt");
  int dataFiles = 0;
  // The sources are called src.bin and lie outside root_, so this walk counts just what the store
  // wrote.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_regular_file() && e.path().extension() == ".txt") ++dataFiles;
  }
  EXPECT_EQ(dataFiles, 1);
}

TEST_F(FileStoreFixture, ReferencesAreCheckedAndFaultyOnesAnswerMalformed) {
  Added a = Add("abc.txt", "abc");
  ASSERT_EQ(a.result, 0);
  std::string tampered = a.reference;
  // Swapping between A and B guarantees a real change that is still valid base64, so it is the
  // check behind the decoding that has to refuse it.
  tampered[4] = tampered[4] == 'A' ? 'B' : 'A';
  // AAAA is a complete base64 group, so the lengthened reference still looks well formed as text.
  // The 600 characters stand for input far longer than a real reference.
  for (const std::string& bad :
       {std::string(), tampered, std::string("not base64 !"), a.reference + "AAAA", std::string(600, 'A')}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(store_->GetFilePath(bad.c_str(), nullptr), kFileStoreBadReference);
  }
  // Another store's key does not make references this one accepts.
  TempDir other;
  CFileStore second;
  ASSERT_EQ(second.Open((other / "s").c_str(), nullptr), 0);
  WriteText(other / "abc", "abc");
  CStrBuf ref;
  // Name, bytes and position match the first store's entry, so the key is what makes this
  // reference differ.
  ASSERT_EQ(second.AddFile("abc.txt", (other / "abc").c_str(), "", "", &ref, nullptr, nullptr, false), 0);
  EXPECT_EQ(store_->GetFilePath(ref.c_str(), nullptr), kFileStoreBadReference);
  // The key survives a restart, so do the references.
  Reopen();
  EXPECT_EQ(PathOf(a.reference), root_ + "/3/1d6/3_7c749dd6_txt.txt");
}

// An extension with an underscore or angle brackets, an overlong one, and a dot that belongs to a
// folder are all left out of the entry, but the instance keeps its name. Folders in front of the
// name are dropped: dir.d/noext comes back as noext.
TEST_F(FileStoreFixture, NamesWithoutUsableExtensionStillResolve) {
  // Mended: such entries used to answer -6 on every lookup.
  struct Case {
    const char* name;
    const char* content;
    const char* instanceName;
  } cases[] = {
      {"README", "plain", "README"},
      {"x.tar_gz", "tarball", "x.tar_gz"},
      {"x.<b>", "angle", "x.<b>"},
      {"dir.d/noext", "folder dot", "noext"},
      {"a.waytoolongextension", "long", "a.waytoolongextension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Added a = Add(c.name, c.content);
    ASSERT_EQ(a.result, 0);
    CStrBuf name, ext, path;
    ASSERT_EQ(
        store_->GetFileInfo(a.reference.c_str(), &name, nullptr, nullptr, nullptr, &ext, nullptr, &path), 0);
    EXPECT_STREQ(name.c_str(), c.instanceName);
    EXPECT_STREQ(ext.c_str(), "");
    EXPECT_EQ(ReadText(path.c_str()), c.content);
  }
}

TEST_F(FileStoreFixture, PackedEntryIsAZipThatUnzipReads) {
  std::string text;
  // Stops at the first line that reaches 102400 bytes. The text is repetitive and far above the
  // sizes that stay unpacked.
  for (int i = 0; text.size() < 100 * 1024; ++i)
    text += "line " + std::to_string(i) + " of the packed text\n";
  Added a = Add("big.txt", text, "", true);
  ASSERT_EQ(a.result, 0);
  CStrBuf ctype, ext, path;
  ASSERT_EQ(store_->GetFileInfo(a.reference.c_str(), nullptr, &ctype, nullptr, nullptr, &ext, nullptr, &path),
            0);
  // The add passed text/plain. Packing replaces the content type, while the extension still tells
  // what the member was.
  EXPECT_STREQ(ctype.c_str(), "application/x-zip-compressed");
  EXPECT_STREQ(ext.c_str(), "txt");
  ASSERT_TRUE(std::string(path.c_str()).ends_with(".zip"));
  // The size is taken from the source bytes and not from the zip, so the total does not depend on
  // how well a file compresses.
  EXPECT_EQ(store_->sizeKb, int64_t(text.size() / 1024));
  EXPECT_EQ(Shell("unzip -tq '" + std::string(path.c_str()) + "' >/dev/null"), 0);
  // Source writes its file while the command string is being built, so cmp finds it when the shell
  // starts.
  EXPECT_EQ(
      Shell("unzip -p '" + std::string(path.c_str()) + "' | cmp -s - '" + Source(text, "copy.txt") + "'"), 0);
  // A further instance is compared with the member, byte for byte.
  EXPECT_EQ(Add("again.txt", text, "", true).result, 1);
}

TEST_F(FileStoreFixture, SmallAndBinaryFilesAreNeverPacked) {
  std::string kb(2048, 'x');
  struct Case {
    const char* name;
    std::string content;
    const char* ctype;
  } cases[] = {
      {"small.txt", "tiny", "text/plain"},
      {"pic.png", kb, "image/png"},
      {"clip.wmv", kb + "w", "text/plain"},
      {"box.rar", kb + "r", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Added a = Add(c.name, c.content, "", true, c.ctype);
    ASSERT_EQ(a.result, 0);
    EXPECT_FALSE(PathOf(a.reference).ends_with(".zip"));
    EXPECT_EQ(ReadText(PathOf(a.reference)), c.content);
  }
}

TEST_F(FileStoreFixture, CollidingContentIsRefusedAndTheFirstStaysServed) {
  // Same size, same checksum 0xd3c0d106, other bytes.
  std::string first = "PAY ALICE 100 EUR\n";
  // The literal is split after \xb0 because a hex escape swallows all hex digits that follow, and
  // the A of ALICE is one. Both texts are 18 bytes long and differ in the first four.
  std::string forged =
      "XYC\xb0"
      "ALICE 100 EUR\n";
  int32_t a = int32_t(Crc16CcittWide(0, int(first.size()), first.data()));
  int32_t b = int32_t(Crc16CcittWide(0, int(forged.size()), forged.data()));
  ASSERT_EQ(a, b);
  EXPECT_EQ(uint32_t(a), 0xd3c0d106u);
  Added one = Add("pay.txt", first);
  ASSERT_EQ(one.result, 0);
  std::string source = Source(forged, "forged.txt");
  CStrBuf ref;
  // Size, checksum and extension agree, so both texts map to the same stored name and a comparison
  // of the bytes is needed to tell them apart. Mode 1 removes the source after a successful add,
  // so a refusal must leave it alone or the second text would be lost.
  EXPECT_EQ(store_->AddFileEx("pay.txt", source.c_str(), "", "", &ref, nullptr, nullptr, 1, nullptr),
            kFileStoreContentDiffers);
  EXPECT_EQ(ref.length, 0);
  EXPECT_EQ(ReadText(source), forged);  // kept
  EXPECT_EQ(ReadText(PathOf(one.reference)), first);
  EXPECT_EQ(store_->files, 1);
}

TEST_F(FileStoreFixture, DataTextMustBeOneElement) {
  // The data text ends up as XML inside the .meta, so two elements, a declaration or a doctype are
  // refused. The last case is the reason for strictness: it would close the instance around it and
  // open another, which shifts the indexes that references rely on.
  struct Case {
    const char* data;
    int result;
  } cases[] = {
      {"", 0},
      {"<note a=\"1\">text &amp; more<b/></note>", 0},
      {"plain text", kFileStoreBadData},
      {"<a/><b/>", kFileStoreBadData},
      {"<a>", kFileStoreBadData},
      {"<?xml version=\"1.0\"?><a/>", kFileStoreBadData},
      {"<!DOCTYPE a><a/>", kFileStoreBadData},
      {"</inst><inst name=\"x\">", kFileStoreBadData},
  };
  // A running number gives each case new content, so an accepted add answers 0 and not 1. Two
  // cases are accepted, which is why files is 2 at the end.
  int content = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Added a = Add("d.txt", "data case " + std::to_string(content++), c.data);
    EXPECT_EQ(a.result, c.result);
    if (c.result != 0) {
      EXPECT_TRUE(a.reference.empty());
      continue;
    }
    CStrBuf data;
    ASSERT_EQ(
        store_->GetFileInfo(a.reference.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &data, nullptr),
        0);
    EXPECT_STREQ(data.c_str(), c.data);
  }
  EXPECT_EQ(Add("long.txt", "long", std::string(kMaxDataTextBytes + 1, 'a').c_str()).result,
            kFileStoreBadData);
  EXPECT_EQ(store_->files, 2);
}

TEST_F(FileStoreFixture, NameLimitAndMissingSource) {
  std::string longName(kMaxFileNameBytes + 1, 'n');
  EXPECT_EQ(Add(longName, "x").result, kFileStoreBadInput);
  CStrBuf ref;
  // No source path at all is bad input, whereas a path that is missing or names a folder answers
  // not found.
  EXPECT_EQ(store_->AddFile("a.txt", nullptr, "", "", &ref, nullptr, nullptr, false), kFileStoreBadInput);
  EXPECT_EQ(store_->AddFile("a.txt", (dir_ / "none").c_str(), "", "", &ref, nullptr, nullptr, false),
            kFileStoreNotFound);
  EXPECT_EQ(store_->AddFile("a.txt", dir_.path().c_str(), "", "", &ref, nullptr, nullptr, false),
            kFileStoreNotFound);
}

TEST_F(FileStoreFixture, OversizedMetaIsRefusedUnread) {
  Added a = Add("a.txt", "big meta");
  std::string path = PathOf(a.reference);
  std::string meta = path.substr(0, path.size() - 4) + ".meta";
  std::string text = ReadText(meta);
  // The padding alone is as long as the limit, so the rest of the text takes the .meta over it.
  // Spaces before the closing tag leave the XML well formed, so the size is what gets refused.
  text.insert(text.find("</file>"), std::string(size_t(kMaxMetaFileBytes), ' '));
  WriteText(meta, text);
  EXPECT_EQ(store_->GetFilePath(a.reference.c_str(), nullptr), kFileStoreBadMeta);
  EXPECT_EQ(Add("b.txt", "big meta").result, kFileStoreBadMeta);
  // The add must not replace a .meta it refused to read, because the instances listed there would
  // be gone.
  EXPECT_EQ(ReadText(meta).size(), text.size());  // left as it is
}

// References carry the position of their instance, here 0, 1 and 2. If deleting b closed the gap,
// c would move to 1 and its reference would point past the end.
TEST_F(FileStoreFixture, DeletingKeepsEveryOtherIndex) {
  Added a = Add("a.txt", "shared", "<i n=\"0\"/>");
  Added b = Add("b.txt", "shared", "<i n=\"1\"/>");
  Added c = Add("c.txt", "shared", "<i n=\"2\"/>");
  ASSERT_EQ(c.result, 1);
  // Mended: the slot stays, so c's reference still names c.
  ASSERT_EQ(store_->DeleteFile(b.reference.c_str(), nullptr, true), 0);
  CStrBuf name, data;
  ASSERT_EQ(
      store_->GetFileInfo(c.reference.c_str(), &name, nullptr, nullptr, nullptr, nullptr, &data, nullptr), 0);
  EXPECT_STREQ(name.c_str(), "c.txt");
  EXPECT_STREQ(data.c_str(), "<i n=\"2\"/>");
  ASSERT_EQ(
      store_->GetFileInfo(b.reference.c_str(), &name, nullptr, nullptr, nullptr, nullptr, &data, nullptr), 0);
  EXPECT_STREQ(name.c_str(), "");
  EXPECT_STREQ(data.c_str(), "");
  // Deleting an emptied slot again is accepted and answers 0.
  EXPECT_EQ(store_->DeleteFile(b.reference.c_str(), nullptr, true), 0);
  ASSERT_EQ(store_->DeleteFile(a.reference.c_str(), nullptr, true), 0);
  // The path has to be taken before the last delete: once the entry is gone the reference no
  // longer resolves and PathOf gives nothing.
  std::string path = PathOf(c.reference);
  ASSERT_EQ(store_->DeleteFile(c.reference.c_str(), nullptr, true), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.substr(0, path.size() - 4) + ".meta"));
  EXPECT_EQ(store_->GetFilePath(c.reference.c_str(), nullptr), kFileStoreNotFound);
  EXPECT_EQ(store_->files, 3);  // deletes leave the counters
}

// Without remove, the data file stays and the deletion is recorded as a flag on the instance and,
// with no live instance left, on the entry too. The name also stays, unlike after a delete with
// remove.
TEST_F(FileStoreFixture, DeletingTheOnlyInstanceWithoutRemoveMarksEntryAndInstance) {
  Added a = Add("a.txt", "only");
  std::string path = PathOf(a.reference);
  std::string meta = path.substr(0, path.size() - 4) + ".meta";
  ASSERT_EQ(store_->DeleteFile(a.reference.c_str(), nullptr, false), 0);
  EXPECT_TRUE(fs::exists(path));
  CFileStoreItem item;
  int limit = -1;
  ASSERT_EQ(item.LoadFromMeta(root_ + "/", meta, &limit), 0);
  EXPECT_EQ(item.flags, kFileFlagDeleted | kFileFlagNeverPack);
  ASSERT_EQ(item.instances.size(), 1u);
  EXPECT_EQ(item.instances[0]->flags, kFileFlagDeleted);
  EXPECT_EQ(item.instances[0]->name, "a.txt");
}

TEST_F(FileStoreFixture, DeleteWithMoveToAndRemoveKeepsTheMeta) {
  Added a = Add("a.txt", "moving");
  std::string path = PathOf(a.reference);
  fs::create_directories(dir_ / "out");
  EXPECT_EQ(store_->DeleteFile(a.reference.c_str(), (dir_ / "out").c_str(), true), kFileStoreWriteFailed);
  EXPECT_TRUE(fs::exists(dir_ / ("out/" + fs::path(path).filename().string())));
  EXPECT_TRUE(fs::exists(path.substr(0, path.size() - 4) + ".meta"));
  // The next add of the same bytes stores the data again.
  EXPECT_EQ(Add("b.txt", "moving").result, 1);
  EXPECT_EQ(ReadText(path), "moving");
}

TEST_F(FileStoreFixture, FurtherInstanceRestoresAMissingDataFile) {
  Added a = Add("a.txt", "restored");
  // Taking away just the data file leaves the .meta in place. The next add therefore goes the way
  // of a further instance and must notice that the bytes to compare with are missing.
  fs::remove(PathOf(a.reference));
  ASSERT_EQ(Add("b.txt", "restored").result, 1);
  EXPECT_EQ(ReadText(PathOf(a.reference)), "restored");
}

TEST_F(FileStoreFixture, AddFileExMovesOrCopiesAndRemovesTheSource) {
  std::string big(3000, 'm');
  // Mode 0 stores the file as it is, and mode 1 packs where the content allows it: the 3001 bytes
  // of the second case become a zip. The contents differ, so the first add of each case answers 0.
  struct Case {
    int mode;
    std::string content;
    bool packed;
  } cases[] = {{0, big + "0", false}, {1, big + "1", true}, {0, "small", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string source = Source(c.content, "ex.src");
    CStrBuf ref;
    std::unique_ptr<CFileStoreItem> item;
    ASSERT_EQ(store_->AddFileEx("ex.txt", source.c_str(), "", "", &ref, nullptr, nullptr, c.mode, &item), 0);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(fs::exists(source));
    std::string path = PathOf(ref.c_str());
    EXPECT_EQ(path.ends_with(".zip"), c.packed);
    if (c.packed) {
      EXPECT_EQ(Shell("unzip -p '" + path + "' | cmp -s - '" + Source(c.content, "cmp") + "'"), 0);
    } else {
      EXPECT_EQ(ReadText(path), c.content);
    }
    // A further instance removes its source too.
    source = Source(c.content, "ex.src");
    ASSERT_EQ(store_->AddFileEx("ex2.txt", source.c_str(), "", "", &ref, nullptr, nullptr, c.mode, nullptr),
              1);
    EXPECT_FALSE(fs::exists(source));
  }
}

TEST_F(FileStoreFixture, FailedMetaWriteMovesTheSourceBackAndHandsOutNothing) {
  std::string source = Source("durable bytes", "move.src");
  FaultEnv env;
  CStrBuf ref;
  {
    platform::ScopedEnv scoped(&env);
    env.FailNth(FaultEnv::kRename, 2, EIO);  // the move succeeds, the .meta rename fails
    EXPECT_EQ(store_->AddFileEx("m.txt", source.c_str(), "", "", &ref, nullptr, nullptr, 0, nullptr),
              kFileStoreWriteFailed);
  }
  EXPECT_EQ(ref.length, 0);
  EXPECT_EQ(ReadText(source), "durable bytes");
  EXPECT_EQ(store_->files, 0);
  // Twelve runs, with the first to fourth sync, write or rename set to fail. When an add makes
  // fewer such calls than n, nothing fails, so success is a valid outcome and both branches are
  // needed.
  for (FaultEnv::Op op : {FaultEnv::kSync, FaultEnv::kWrite, FaultEnv::kRename}) {
    for (int n = 1; n <= 4; ++n) {
      SCOPED_TRACE(std::string(FaultEnv::OpName(op)) + " " + std::to_string(n));
      // The operation and n are part of the text, so no run meets an entry that an earlier run
      // left behind.
      std::string copy = Source("copied bytes " + std::to_string(op) + std::to_string(n), "copy.src");
      FaultEnv faults;
      int result;
      {
        // The faults end with this block, so the checks below read the store undisturbed.
        platform::ScopedEnv scoped(&faults);
        faults.FailNth(op, n, EIO);
        result = store_->AddFileEx("c.txt", copy.c_str(), "", "", &ref, nullptr, nullptr, 1, nullptr);
      }
      // Acknowledged or not, the bytes are somewhere: in the store or at the source.
      if (result == 0) {
        EXPECT_EQ(ReadText(PathOf(ref.c_str())), "copied bytes " + std::to_string(op) + std::to_string(n));
      } else {
        EXPECT_TRUE(fs::exists(copy));
      }
    }
  }
}

TEST_F(FileStoreFixture, ConcurrentAddsOfOneContentGetDistinctIndexes) {
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread appends to its own inner list and the outer vector
  // never moves, so no lock is needed.
  std::vector<std::vector<std::string>> refs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    std::string source = Source("shared content", "thread" + std::to_string(t));
    threads.emplace_back([this, t, source, &refs] {
      for (int i = 0; i < kEach; ++i) {
        CStrBuf ref;
        int r = store_->AddFile(("t" + std::to_string(t) + ".txt").c_str(), source.c_str(), "", "", &ref,
                                nullptr, nullptr, false);
        // The first add to get through answers 0 and the later ones 1, so both count as success.
        if (r >= 0) refs[size_t(t)].push_back(ref.c_str());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> indexes;
  int total = 0;
  for (const auto& list : refs) {
    for (const auto& ref : list) {
      std::string text(ref);
      CStrBuf decoded;
      FileReferenceParts parts;
      std::string key = ReadText(root_ + "/binstore.key");
      ASSERT_EQ(DecodeFileReference(key, text, &parts), 0);
      // The set drops duplicates, so reaching 800 from 8 threads with 100 adds each proves that no
      // two adds got the same index.
      indexes.insert(parts.index);
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kEach);
  EXPECT_EQ(indexes.size(), size_t(kThreads * kEach));
  EXPECT_EQ(store_->files, kThreads * kEach);
  EXPECT_EQ(store_->live, kThreads * kEach);
  std::string path = PathOf(refs[0][0]);
  std::string meta = ReadText(path.substr(0, path.rfind('.')) + ".meta");
  size_t count = 0;
  // The space after the tag name keeps closing tags out of the count. An update lost between
  // threads would show here as fewer than 800.
  for (size_t at = meta.find("<inst "); at != std::string::npos; at = meta.find("<inst ", at + 1)) ++count;
  EXPECT_EQ(count, size_t(kThreads * kEach));
}

TEST_F(FileStoreFixture, PurgeByAgeGoesPerEntryAndKeepsTheStoreFiles) {
  Added old1 = Add("old.txt", "old entry");
  Added fresh = Add("new.txt", "new entry aa");      // another size folder
  Added sameFolderNew = Add("n2.txt", "old entrz");  // same size folder as old1
  std::string oldPath = PathOf(old1.reference);
  std::string oldMeta = oldPath.substr(0, oldPath.size() - 4) + ".meta";
  // The .meta and both folders above it are set back three days. The text of sameFolderNew also
  // has 9 bytes and shares the aged size folder, so a purge that went by folder time would wrongly
  // take it along.
  ASSERT_EQ(Shell("touch -d '3 days ago' '" + oldMeta + "' '" + fs::path(oldMeta).parent_path().string() +
                  "' '" + fs::path(oldMeta).parent_path().parent_path().string() + "'"),
            0);
  EXPECT_EQ(store_->PurgeFiles(86400, true), kFileStoreRefused);
  EXPECT_TRUE(fs::exists(oldMeta));
  // The limit is in seconds, here one day, which lies between the aged entry and the fresh ones.
  EXPECT_EQ(store_->PurgeFiles(86400, false), 0);
  EXPECT_FALSE(fs::exists(oldMeta));
  EXPECT_FALSE(fs::exists(oldPath));
  EXPECT_EQ(ReadText(PathOf(fresh.reference)), "new entry aa");
  EXPECT_EQ(ReadText(PathOf(sameFolderNew.reference)), "old entrz");
  EXPECT_TRUE(fs::exists(root_ + "/binstore.dat"));
  EXPECT_TRUE(fs::exists(root_ + "/binstore.key"));
  // An age of -1 also takes entries added a moment ago, but the key file stays.
  EXPECT_EQ(store_->PurgeFiles(-1, false), 0);
  EXPECT_EQ(store_->GetFilePath(fresh.reference.c_str(), nullptr), kFileStoreNotFound);
  EXPECT_TRUE(fs::exists(root_ + "/binstore.key"));
}

TEST_F(FileStoreFixture, ResetRefusesATextWithoutChangingAnything) {
  Added a = Add("a.txt", "kept");
  EXPECT_EQ(store_->Reset("yes"), kFileStoreRefused);  // mended: nothing changes
  EXPECT_EQ(store_->files, 1);
  EXPECT_EQ(ReadText(PathOf(a.reference)), "kept");
  EXPECT_EQ(store_->Reset(""), 0);
  // An accepted reset clears entries and counters, while the key and totals files remain in the
  // root.
  EXPECT_EQ(store_->files, 0);
  EXPECT_EQ(store_->GetFilePath(a.reference.c_str(), nullptr), kFileStoreNotFound);
  EXPECT_TRUE(fs::exists(root_ + "/binstore.key"));
  EXPECT_TRUE(fs::exists(root_ + "/binstore.dat"));
}

TEST_F(FileStoreFixture, TotalsSurviveARestartWithTheLastAddTime) {
  Add("a.txt", std::string(4096, 'a'));
  Add("b.txt", "b");
  int64_t last = store_->lastAddTime;
  ASSERT_GT(last, 0);
  // The store is destroyed before its totals file is read, so whatever it writes on closing is
  // already there.
  store_.reset();
  std::string totals = ReadText(root_ + "/binstore.dat");
  EXPECT_EQ(totals.find("<meta ver=\"1\" start=\""), 0u);
  EXPECT_TRUE(totals.ends_with("\"/>"));
  Reopen();
  EXPECT_EQ(store_->files, 2);
  EXPECT_EQ(store_->live, 2);
  // The 4096 bytes count as 4, and the single byte adds nothing because part of a KB is dropped.
  EXPECT_EQ(store_->sizeKb, 4);
  EXPECT_EQ(store_->lastAddTime, last);
}

TEST_F(FileStoreFixture, OpenMakesTheRootAndRefusesAnUnreadableKey) {
  TempDir other;
  CFileStore deep;
  EXPECT_EQ(deep.Open((other / "a/b/c").c_str(), nullptr), 0);
  EXPECT_TRUE(fs::is_directory(other / "a/b/c"));
  WriteText(other / "bad/binstore.key", "short");
  fs::create_directories(other / "bad");
  WriteText(other / "bad/binstore.key", "short");
  CFileStore bad;
  // A key of the wrong length is an error and no reason to make a new one: under a new key,
  // references handed out earlier would stop decoding.
  EXPECT_EQ(bad.Open((other / "bad").c_str(), nullptr), kFileStoreWriteFailed);
  EXPECT_EQ(ReadText(other / "bad/binstore.key"), "short");  // never replaced
  WriteText(other / "file", "x");
  CFileStore onFile;
  EXPECT_EQ(onFile.Open((other / "file").c_str(), nullptr), kFileStoreWriteFailed);
}

// Adds nothing to the fixture but gives the test below a suite name of its own.
class FileStorePowerCut : public FileStoreFixture {};

TEST_F(FileStorePowerCut, AcknowledgedAddsSurviveDroppingUnsyncedBytes) {
  FaultEnv env;
  platform::ScopedEnv scoped(&env);
  std::vector<std::pair<std::string, std::string>> acked;
  for (int i = 0; i < 24; ++i) {
    // The 24 rounds give 16 different contents, so further instances are cut as well: rounds 1 and
    // 17 both make the text cut 1, while round 9 makes 4000 letters and a 1.
    std::string content = (i % 3 == 0 ? std::string(4000, 'p') : std::string("cut ")) + std::to_string(i % 8);
    std::string source = Source(content, "cut" + std::to_string(i));
    CStrBuf ref;
    int mode = i % 4;
    int result =
        mode == 3 ? store_->AddFile("c.txt", source.c_str(), "", "", &ref, nullptr, nullptr, true)
                  : store_->AddFileEx("c.txt", source.c_str(), "", "", &ref, nullptr, nullptr, mode, nullptr);
    ASSERT_GE(result, 0);
    acked.emplace_back(ref.c_str(), content);
    env.DropUnsyncedData();  // the power goes right after the answer
    // Goes through all earlier references again, because a later add rewrites a shared .meta and
    // could damage what was acknowledged before.
    for (const auto& [reference, bytes] : acked) {
      std::string path = PathOf(reference);
      ASSERT_FALSE(path.empty()) << i;
      if (path.ends_with(".zip")) {
        EXPECT_EQ(Shell("unzip -p '" + path + "' | cmp -s - '" + Source(bytes, "expect") + "'"), 0) << i;
      } else {
        EXPECT_EQ(ReadText(path), bytes) << i;
      }
    }
  }
}

TEST(FileStoreResults, EveryCodeHasAText) {
  // Relies on the codes being consecutive, with kFileStoreBadData the lowest and
  // kFileStoreAlreadyStored the highest. A new code outside that span would go unchecked.
  for (int code = kFileStoreBadData; code <= kFileStoreAlreadyStored; ++code) {
    EXPECT_STRNE(FileStoreResultText(code), "unknown") << code;
  }
  EXPECT_STREQ(FileStoreResultText(-8), "content differs from the stored entry");
}

}  // namespace
}  // namespace vireloft::testing
