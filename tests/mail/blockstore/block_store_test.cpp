/*
 * Exercises the block store from the bottom up: single block files, the record types written into
 * them, the list of free runs, then whole stores with their header and cache. The lower tests
 * write at a block, seek back and read, while the store tests go through AddEntry, Flush and a
 * later LoadEntry. Stores live in temporary folders, so a second store opened on the same folder
 * shows what really reached the disk. Expected block numbers come from record sizes: 21 bytes of
 * message framing plus body and sender, rounded up to 512-byte blocks. An entry handed to AddEntry
 * no longer belongs to the test.
 */
#include "shared/mail/blockstore/block_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "shared/mail/blockstore/block_file.h"
#include "shared/mail/blockstore/free_space_list.h"
#include "shared/mail/blockstore/message_entry.h"
#include "shared/mail/blockstore/store_entry.h"
#include "shared/platform/env/env.h"
#include "tests/testutil/fault_env.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Shared by the stores opened here and by the hand-built header. It is not zero, so a test can
// pass 0 to Open and still tell that the marker came from the header.
constexpr uint32_t kMarker = 0xABFABFAB;

// The pattern repeats after 23 characters, which is no divisor of 512, so text read from a wrong
// block offset does not match by chance. No byte is zero for the seeds used here, which lets tests
// compare through c_str().
std::string Bytes(size_t n, char seed) {
  std::string text(n, ' ');
  for (size_t i = 0; i < n; ++i) text[i] = char(seed + int(i % 23));
  return text;
}

CBlockStore::EntryFactory MessageFactory() {
  return [] { return static_cast<CStoreEntry*>(new CMessageEntry); };
}

// The caller owns the result until it passes it to AddEntry. Set is checked with EXPECT because
// the ASSERT macros return without a value and so cannot be used in a function that returns a
// pointer.
CMessageEntry* NewMessage(const std::string& body, const std::string& sender, uint32_t stamp = 7) {
  auto* entry = new CMessageEntry;
  EXPECT_TRUE(entry->Set(uint32_t(body.size()), body.data(), sender.c_str(), stamp, 0));
  return entry;
}

// Opens a small mail-like store: 512-byte blocks, blocksPerFile decided by total.
int OpenStore(CBlockStore& store, const std::string& folder, uint64_t total = 1073741824,
              uint32_t count = 512, uint64_t memory = 1048576) {
  return store.Open(folder.c_str(), "email", 1024, total, kMarker, count, memory, 32768, true);
}

TEST(BlockFileTest, BlocksMapToFileAndOffset) {
  // Blocks count from 1, so the arithmetic starts with block - 1. Block 250 with 100 blocks per
  // file gives 249, which is file 2 and position 49, or byte 49 * 512. Blocks 100 and 101 are the
  // two sides of a file end.
  struct Case {
    uint64_t block;
    uint64_t file;
    uint64_t offset;
  } cases[] = {{1, 0, 0}, {2, 0, 512}, {100, 0, 99 * 512}, {101, 1, 0}, {250, 2, 49 * 512}};
  // Nothing is created on disk under this name; the offset follows from the block size and the
  // blocks per file alone.
  CBlockFile file("unused", 512, 100);
  for (const Case& c : cases) {
    EXPECT_EQ(file.BlockOffset(c.block), c.offset) << c.block;
    EXPECT_EQ((c.block - 1) / 100, c.file) << c.block;
  }
}

TEST(BlockFileTest, FullBufferStaysBufferedAndTheNextWriteGoesStraight) {
  TempDir dir;
  std::string path = dir / "f.bid";
  CBlockFile file(path.c_str(), 512, 1000);
  ASSERT_EQ(file.Create(), 0);
  ASSERT_TRUE(file.OpenDescriptor());
  ASSERT_TRUE(file.SeekBlockForWrite(1));
  // The fill starts at a small 'a' so that it differs from the capital 'A' that pre-sizing leaves
  // in the file; otherwise the search for buffered bytes would find that one.
  std::string big = Bytes(CBlockFile::kBufferSize, 'a');
  ASSERT_EQ(file.Write(big.data(), 1, big.size()), big.size());
  // Everything is still in the buffer: the pre-sized file holds no 'a'.
  EXPECT_EQ(ReadText(path).find('a'), std::string::npos);
  // The buffer has no room left, so these three bytes force it out, and they must land right
  // behind it. The file is read before Close to show that neither part is still waiting in memory.
  ASSERT_EQ(file.Write("xyz", 1, 3), 3u);
  std::string text = ReadText(path);
  // The file may be longer than what was written because Create pre-sized it, so the length is a
  // lower bound and the two pieces are compared by position.
  ASSERT_GE(text.size(), big.size() + 3);
  EXPECT_EQ(text.substr(0, big.size()), big);
  EXPECT_EQ(text.substr(big.size(), 3), "xyz");
  EXPECT_TRUE(file.Close());
}

TEST(BlockFileTest, CreatePresizesAndKeepsAnExistingFile) {
  TempDir dir;
  std::string path = dir / "f.bid";
  CBlockFile file(path.c_str(), 512, 100);
  // 32768 bytes are 64 blocks of 512. The file is extended to the first byte of the last one, 63 *
  // 512 + 1 = 32257 bytes, and that byte is the 'A' checked below.
  file.SetInitialSize(32768);
  ASSERT_EQ(file.Create(), 0);
  std::string text = ReadText(path);
  ASSERT_EQ(text.size(), 63u * 512 + 1);
  EXPECT_EQ(text.back(), 'A');
  // A text shorter than the pre-size shows both risks at once: Create must neither empty a file
  // that exists nor extend it.
  WriteText(path, "keep");
  CBlockFile again(path.c_str(), 512, 100);
  EXPECT_EQ(again.Create(), 0);
  EXPECT_EQ(ReadText(path), "keep");
  // The parent folder does not exist, so creation has to fail. Created() answers true even then,
  // so a caller learns about success from the result of Create and not from Created().
  CBlockFile missing((dir / "no/such/folder.bid").c_str(), 512, 100);
  EXPECT_EQ(missing.Create(), kStoreFileNotCreated);
  EXPECT_TRUE(missing.Created());
}

TEST(BlockFileTest, ReadString32RefusesLengthsPastTheLimitOrTheFile) {
  TempDir dir;
  std::string path = dir / "s.bid";
  // The explicit size of 13 is needed because the length field holds zero bytes, which would end a
  // plain C string. The layout is a little-endian 5, "hello", and then a second length of
  // 0x7FFFFFFF with no text behind it.
  std::string bytes("\x05\x00\x00\x00hello\xff\xff\xff\x7f", 13);
  WriteText(path, bytes);
  CBlockFile file(path.c_str(), 512, 4);
  ASSERT_TRUE(file.OpenDescriptor());
  ASSERT_TRUE(file.SeekBlock(1));
  CStrBuf out("old");
  EXPECT_EQ(file.ReadString32(out), 5u);
  EXPECT_STREQ(out.c_str(), "hello");
  // A refused length answers 0 and leaves the output as it was, so the earlier "hello" is still
  // there. The result, not the string, tells whether something was read.
  EXPECT_EQ(file.ReadString32(out), 0u);
  EXPECT_STREQ(out.c_str(), "hello");
}

// Writes the same entry in both forms over block 1 and reads it back. The short form costs 21
// bytes plus at most 255 of text, the long form 22 plus the whole text: 300 characters count as
// 276 and 322. The lengths 255 and 300 stand on both sides of the cut.
TEST(StoreEntryTest, StringEntryShortFormCutsAt255) {
  TempDir dir;
  std::string path = dir / "e.bid";
  CBlockFile file(path.c_str(), 512, 10);
  ASSERT_EQ(file.Create(), 0);
  ASSERT_TRUE(file.OpenDescriptor());
  struct Case {
    size_t length;
    uint32_t stored;
  } cases[] = {{0, 0}, {10, 10}, {255, 255}, {300, 255}};
  for (const Case& c : cases) {
    CStringEntry entry;
    std::string text = Bytes(c.length, 'a');
    entry.SetText(text.c_str());
    // Set to zero before each write so that the expected value is the size of that one record.
    uint32_t counter = 0;
    ASSERT_TRUE(file.SeekBlockForWrite(1));
    ASSERT_TRUE(entry.WriteShort(file, counter));
    EXPECT_EQ(counter, 21 + c.stored);
    ASSERT_TRUE(file.Flush());
    CStringEntry back;
    ASSERT_TRUE(file.SeekBlock(1));
    ASSERT_TRUE(back.ReadShort(file));
    EXPECT_EQ(std::string(back.GetText()), text.substr(0, c.stored)) << c.length;
    // The long form keeps the whole text.
    counter = 0;
    ASSERT_TRUE(file.SeekBlockForWrite(1));
    ASSERT_TRUE(entry.Write(file, counter));
    EXPECT_EQ(counter, 22 + c.length);
    // No Flush comes between this write and the read, unlike for the short form, so SeekBlock
    // itself has to make the buffered bytes readable.
    ASSERT_TRUE(file.SeekBlock(1));
    ASSERT_TRUE(back.Read(file));
    EXPECT_EQ(std::string(back.GetText()), text);
  }
}

TEST(StoreEntryTest, BlobAndValueTextRoundTripAndRefuseHugeLengths) {
  TempDir dir;
  std::string path = dir / "e.bid";
  CBlockFile file(path.c_str(), 512, 10);
  ASSERT_EQ(file.Create(), 0);
  ASSERT_TRUE(file.OpenDescriptor());
  CBlobEntry empty;
  uint32_t counter = 0;
  ASSERT_TRUE(file.SeekBlockForWrite(1));
  // A blob without data reports failure although its 24 bytes of framing have been counted. A
  // caller that looks only at the counter would take the record for written.
  EXPECT_FALSE(empty.Write(file, counter));
  EXPECT_EQ(counter, 24u);

  CBlobEntry blob;
  blob.Key = 3;
  blob.Link = 9;
  ASSERT_TRUE(blob.SetData("payload", 7));
  counter = 0;
  ASSERT_TRUE(file.SeekBlockForWrite(1));
  ASSERT_TRUE(blob.Write(file, counter));
  // 24 bytes of framing and the 7 of "payload".
  EXPECT_EQ(counter, 31u);
  CBlobEntry back;
  ASSERT_TRUE(file.SeekBlock(1));
  ASSERT_TRUE(back.Read(file));
  EXPECT_EQ(back.Key, 3u);
  EXPECT_EQ(back.Link, 9u);
  EXPECT_EQ(std::string(back.Data(), back.Length()), "payload");

  CValueTextEntry value;
  value.Set(4, 5, "text");
  counter = 0;
  ASSERT_TRUE(file.SeekBlockForWrite(2));
  ASSERT_TRUE(value.Write(file, counter));
  // 12 bytes beside the 4 of "text".
  EXPECT_EQ(counter, 16u);
  ASSERT_TRUE(file.Flush());
  CValueTextEntry valueBack;
  ASSERT_TRUE(file.SeekBlock(2));
  ASSERT_TRUE(valueBack.Read(file));
  EXPECT_EQ(valueBack.ValueA(), 4u);
  EXPECT_STREQ(valueBack.GetText(), "text");

  // Lengths of 4 GiB - 1 are refused before any allocation.
  unsigned char lie[4];
  PutU32(lie, 0xFFFFFFFFu);
  ASSERT_TRUE(file.SeekBlockForWrite(3));
  counter = 0;
  ASSERT_TRUE(WriteU32(file, 0xFFFFFFFFu, counter));
  ASSERT_TRUE(file.Flush());
  ASSERT_TRUE(file.SeekBlock(3));
  EXPECT_FALSE(valueBack.Read(file));
  ASSERT_TRUE(file.SeekBlockForWrite(1));
  blob.Link = 0;
  ASSERT_TRUE(blob.Write(file, counter));
  ASSERT_TRUE(file.SeekBlockForWrite(1));
  counter = 0;
  // Builds the 24 bytes that stand before a blob's data by hand, 8 + 8 + 4 + 4. The last field
  // claims nearly 4 GiB, so Read has to fail on it even though the fields before it are plausible.
  ASSERT_TRUE(WriteU64(file, 1, counter) && WriteU64(file, 2, counter) && WriteU32(file, 1, counter));
  ASSERT_TRUE(WriteU32(file, 0xFFFFFFF0u, counter));
  ASSERT_TRUE(file.Flush());
  ASSERT_TRUE(file.SeekBlock(1));
  EXPECT_FALSE(back.Read(file));
}

TEST(StoreEntryTest, SortByHitsPutsMostFirst) {
  std::vector<CKeyedEntry> entries(6);
  uint32_t hits[] = {3, 9, 0, 9, 1, 5};
  std::vector<CStoreEntry*> pointers;
  // The sort works on pointers into this vector. It has its full size from the start, because
  // growing it would move the entries and leave the pointers dangling.
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].Hits = hits[i];
    pointers.push_back(&entries[i]);
  }
  SortEntriesByHits(pointers.data(), pointers.size());
  // Only neighbours are compared, so the two entries with 9 hits may come out in either order.
  for (size_t i = 1; i < pointers.size(); ++i) EXPECT_GE(pointers[i - 1]->Hits, pointers[i]->Hits);
  // Blocks 2^32 apart are different blocks.
  CKeyedEntry a, b;
  a.Block = 1;
  // The low 32 bits of both block numbers are 1. A comparison cut down to 32 bits would call them
  // equal, and the first check would fail.
  b.Block = (uint64_t(1) << 32) + 1;
  EXPECT_TRUE(EntryBlockLess(&a, &b));
  EXPECT_FALSE(EntryBlockLess(&b, &a));
}

// One request against a prepared list. The expected first block counts only when ok is true; the
// list afterwards is compared in every case, with runs in their order.
struct AllocateCase {
  std::vector<std::pair<uint32_t, uint64_t>> extents;  // count, first
  uint32_t want;
  bool ok;
  uint64_t first;
  std::vector<std::pair<uint32_t, uint64_t>> after;
};

// With runs of 5, 3 and 7 blocks, a request for 3 takes the exact fit at 30 although larger runs
// stand on both sides. Without an exact fit both 5 and 7 would do, and the later one is used:
// blocks 50 to 52 go, leaving 4 blocks from 53. A request for 8 fits nowhere and must leave the
// list unchanged.
TEST(FreeSpaceListTest, AllocateTakesExactFitOrSplitsTheLastLarger) {
  AllocateCase cases[] = {
      {{{5, 10}, {3, 30}, {7, 50}}, 3, true, 30, {{5, 10}, {7, 50}}},
      {{{5, 10}, {7, 50}}, 3, true, 50, {{5, 10}, {4, 53}}},
      {{{5, 10}, {7, 50}}, 8, false, 0, {{5, 10}, {7, 50}}},
      {{}, 1, false, 0, {}},
  };
  for (const AllocateCase& c : cases) {
    CFreeSpaceList list;
    // The runs in the table do not touch, so each Release adds a separate run and the list starts
    // out exactly as written.
    for (auto [count, first] : c.extents) list.Release(first, count);
    uint64_t first = 0;
    // Allocate takes the count by reference, so it gets a copy that it may change without touching
    // the table.
    uint32_t count = c.want;
    EXPECT_EQ(list.Allocate(first, count), c.ok);
    if (c.ok) {
      EXPECT_EQ(first, c.first);
    }
    ASSERT_EQ(list.Extents().Count(), c.after.size());
    for (size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(list.Extents()[i].count, c.after[i].first);
      EXPECT_EQ(list.Extents()[i].first, c.after[i].second);
    }
  }
}

TEST(FreeSpaceListTest, ReleaseJoinsOnlyAtTheEndAndLargerThanEverFailsAtOnce) {
  CFreeSpaceList list;
  list.Release(10, 5);
  list.Release(15, 5);  // starts where the last ends: joined
  ASSERT_EQ(list.Extents().Count(), 1u);
  EXPECT_EQ(list.Extents()[0].count, 10u);
  // The list now holds 10 to 19 and then 5 to 9. Together they are 15 neighbouring blocks, but
  // Release compares only with the end of the last run and leaves them apart.
  list.Release(5, 5);  // ends where the last starts: appended
  EXPECT_EQ(list.Extents().Count(), 2u);
  // 15 blocks in a row exist only after a merge; the request fails first.
  uint64_t first;
  uint32_t count = 15;
  EXPECT_FALSE(list.Allocate(first, count));
  // IsFree goes by the first block of a run. Block 6 lies inside the run from 5 to 9 and still
  // answers false.
  EXPECT_TRUE(list.IsFree(5));
  EXPECT_FALSE(list.IsFree(6));
}

TEST(FreeSpaceListTest, LoadOfAShortFileKeepsWholeRecordsAndSaveRoundTrips) {
  TempDir dir;
  // A 4-byte count, then records of 16 bytes: the number of blocks at offset 0 and the first block
  // at offset 8, with the four bytes between them left zero.
  std::string bytes(4 + 7 * 16, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(bytes.data());
  // The count promises ten records while seven follow, and the "junk" added below is a quarter of
  // an eighth. Load reports the damage with false but keeps the seven whole ones.
  PutU32(raw, 10);
  for (int i = 0; i < 7; ++i) {
    PutU32(raw + 4 + 16 * i, uint32_t(i + 1));
    PutU64(raw + 12 + 16 * i, uint64_t(100 * (i + 1)));
  }
  WriteText(dir / "xfree.dat", bytes + "junk");
  CFreeSpaceList list;
  EXPECT_FALSE(list.Load(dir.path().c_str(), "x"));
  ASSERT_EQ(list.Extents().Count(), 7u);
  EXPECT_EQ(list.LargestSize(), 7u);
  uint64_t first;
  uint32_t count = 7;
  // The run of 7 at block 700 is an exact fit, so it leaves the list whole and six runs remain to
  // be saved. Save takes no path; it uses the folder and name given to Load.
  ASSERT_TRUE(list.Allocate(first, count));
  EXPECT_EQ(first, 700u);
  ASSERT_TRUE(list.Save());
  CFreeSpaceList again;
  EXPECT_TRUE(again.Load(dir.path().c_str(), "x"));
  EXPECT_EQ(again.Extents().Count(), 6u);
  EXPECT_EQ(ReadText(dir / "xfree.dat").size(), 4u + 6 * 16);
  // Runs at block 0 or of no blocks are dropped.
  std::string bad(4 + 2 * 16, '\0');
  raw = reinterpret_cast<unsigned char*>(bad.data());
  PutU32(raw, 2);
  PutU32(raw + 4, 5);  // five blocks at block 0
  PutU32(raw + 20, 0);
  PutU64(raw + 28, 40);  // no blocks at block 40
  WriteText(dir / "badfree.dat", bad);
  CFreeSpaceList damaged;
  EXPECT_FALSE(damaged.Load(dir.path().c_str(), "bad"));
  EXPECT_EQ(damaged.Extents().Count(), 0u);
  // A missing file is created empty.
  CFreeSpaceList fresh;
  // Creating the file counts as success, and it stays at zero bytes, without even the count that
  // Save puts in front.
  EXPECT_TRUE(fresh.Load(dir.path().c_str(), "new"));
  EXPECT_EQ(ReadText(dir / "newfree.dat"), "");
}

TEST(BlockStoreTest, FreshStoreHeaderAndRecordPlacement) {
  TempDir dir;
  CBlockStore store(MessageFactory());
  ASSERT_EQ(OpenStore(store, dir.path()), 0);
  EXPECT_EQ(store.BlockSize(), 512u);
  EXPECT_EQ(store.BlocksPerFile(), 393312u);
  std::string header = ReadText(dir / "emaildata.bih");
  ASSERT_EQ(header.size(), 36u);
  // The first 8 bytes of the header hold the next free block. Blocks count from 1, so an empty
  // store says 1.
  EXPECT_EQ(GetU64(reinterpret_cast<const unsigned char*>(header.data())), 1u);

  CStoreEntry* entry = NewMessage(Bytes(1000, 'a'), Bytes(20, 'S'));
  EXPECT_EQ(store.AddEntry(entry, false, true, true), 1u);
  EXPECT_EQ(entry, nullptr);
  entry = NewMessage("x", "s");
  EXPECT_EQ(store.AddEntry(entry, false, true, true), 4u);  // ceil(1041 / 512) = 3 blocks
  // The two records take blocks 1 to 3 and block 4, so the header must say 5. Flush comes before
  // the second store is opened because that store sees only what is in the files.
  ASSERT_TRUE(store.Flush());
  header = ReadText(dir / "emaildata.bih");
  EXPECT_EQ(GetU64(reinterpret_cast<const unsigned char*>(header.data())), 5u);

  CBlockStore again(MessageFactory());
  ASSERT_EQ(OpenStore(again, dir.path()), 0);
  auto* first = static_cast<CMessageEntry*>(again.LoadEntry(1));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first->Body.data, size_t(first->Body.length)), Bytes(1000, 'a'));
  EXPECT_EQ(first->Stamp, 7u);
  CStoreEntry* next = again.NextEntry(first);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Block, 4u);
  // The walk ends at the next free block, here 5, and answers null.
  EXPECT_EQ(again.NextEntry(next), nullptr);
  CStoreEntry* owned = first;
  again.ReleaseEntry(owned);
}

TEST(BlockStoreTest, LongSenderIsStoredWith254Bytes) {
  TempDir dir;
  CBlockStore store(MessageFactory());
  ASSERT_EQ(OpenStore(store, dir.path()), 0);
  CStoreEntry* entry = NewMessage("body", Bytes(300, 'a'));
  // Written at once and not kept in the cache, so the LoadEntry below reads what the file holds
  // and not the entry made here.
  uint64_t block = store.AddEntry(entry, true, false, false);
  ASSERT_EQ(block, 1u);
  ASSERT_TRUE(store.Flush());
  auto* back = static_cast<CMessageEntry*>(store.LoadEntry(block));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Sender.length, 254);
  // The body is checked as well, because a sender cut to a length other than the one recorded
  // would make it read wrongly.
  EXPECT_EQ(std::string(back->Body.c_str()), "body");
  CStoreEntry* owned = back;
  store.ReleaseEntry(owned);
}

// Damages the header in several ways and opens the store again. A missing header in a folder
// without data is simply a new store and answers 0; the other cases answer that the header was
// rewritten. Where data files exist, the next record has to go behind them, since the lost header
// was the record of how far they were filled.
TEST(BlockStoreTest, UnusableHeaderIsRewrittenAndDataFilesAreNotOverwritten) {
  struct Case {
    const char* name;
    std::string header;  // "missing" removes it
    bool withData;
    int result;
  } cases[] = {
      {"all zero", std::string(36, '\0'), false, kStoreHeaderRewritten},
      {"short", std::string(10, '\x01'), false, kStoreHeaderRewritten},
      {"missing, no data", "missing", false, 0},
      {"missing beside data", "missing", true, kStoreHeaderRewritten},
      {"all zero beside data", std::string(36, '\0'), true, kStoreHeaderRewritten},
  };
  for (const Case& c : cases) {
    TempDir dir;
    uint64_t written = 0;
    if (c.withData) {
      // This store is gone at the end of the block, before the header is replaced, so it cannot
      // write its own header over the damaged one.
      CBlockStore store(MessageFactory());
      ASSERT_EQ(OpenStore(store, dir.path()), 0);
      CStoreEntry* entry = NewMessage(Bytes(5000, 'q'), "old@example.com");
      written = store.AddEntry(entry, false, true, true);
      ASSERT_TRUE(store.Flush());
    }
    if (c.header == "missing")
      std::remove((dir / "emaildata.bih").c_str());
    else
      WriteText(dir / "emaildata.bih", c.header);
    CBlockStore store(MessageFactory());
    EXPECT_EQ(OpenStore(store, dir.path()), c.result) << c.name;
    EXPECT_EQ(ReadText(dir / "emaildata.bih").size(), 36u) << c.name;
    CStoreEntry* entry = NewMessage("new", "new@example.com");
    uint64_t block = store.AddEntry(entry, false, true, true);
    if (c.withData) {
      // The old record has 21 + 5000 + 15 = 5036 bytes and fills blocks 1 to 10. The new one must
      // start beyond block 11; starting again at 1 would overwrite mail that is still readable.
      EXPECT_GT(block, written + 10) << c.name;
      ASSERT_TRUE(store.Flush());
      auto* old = static_cast<CMessageEntry*>(store.LoadEntry(written));
      ASSERT_NE(old, nullptr) << c.name;
      EXPECT_EQ(std::string(old->Body.c_str()), Bytes(5000, 'q'));
      CStoreEntry* owned = old;
      store.ReleaseEntry(owned);
    } else {
      EXPECT_EQ(block, 1u) << c.name;
    }
  }
}

TEST(BlockStoreTest, AddPastTheCapacityAnswersZero) {
  TempDir dir;
  CBlockStore store(MessageFactory());
  // Room for three blocks in all. The first record takes 1 and 2; the second would need 3 and 4
  // and is refused.
  ASSERT_EQ(store.Open(dir.path().c_str(), "small", 1024, 3, kMarker, 16, 1 << 20, 4096, true), 0);
  CStoreEntry* entry = NewMessage(Bytes(1000, 'a'), "");  // 1021 bytes: 2 blocks
  EXPECT_EQ(store.AddEntry(entry, false, true, true), 1u);
  entry = NewMessage(Bytes(1000, 'b'), "");
  EXPECT_EQ(store.AddEntry(entry, false, true, true), 0u);
  // The pointer is cleared on a refusal too, so the caller must not use or free the entry after a
  // result of 0.
  EXPECT_EQ(entry, nullptr);
  entry = NewMessage("c", "");
  // The refused record used up nothing: a record of one block still gets block 3.
  EXPECT_EQ(store.AddEntry(entry, false, true, true), 3u);
}

// A header with 4 blocks per file, so that records cross file ends.
void WriteSmallHeader(const std::string& path, uint64_t nextFree, uint64_t total) {
  // Starts as zeros, and bytes 8 to 15 stay that way. The fields are the next free block at 0, the
  // block size at 16, the blocks per file at 20, the total at 24 and the marker at 32.
  unsigned char header[36] = {};
  PutU64(header, nextFree);
  PutU32(header + 16, 512);
  PutU32(header + 20, 4);
  PutU64(header + 24, total);
  PutU32(header + 32, kMarker);
  WriteText(path, std::string(reinterpret_cast<char*>(header), 36));
}

TEST(BlockStoreTest, FindEntryFromCrossesFilesAndSkipsFalseMarkers) {
  TempDir dir;
  WriteSmallHeader(dir / "tdata.bih", 1, 100);
  CBlockStore store(MessageFactory());
  // Open is given a total of 1000 and a marker of 0, but the header on disk wins, as the two
  // checks below show. That is how the test gets files of only four blocks.
  ASSERT_EQ(store.Open(dir.path().c_str(), "t", 1024, 1000, 0, 64, 1 << 20, 4096, true), 0);
  ASSERT_EQ(store.BlocksPerFile(), 4u);
  ASSERT_EQ(store.Marker(), kMarker);
  // A body holding the marker where block 2 starts (21 bytes of framing
  // before the body).
  std::string fake(1100, 'z');
  unsigned char mark[4];
  PutU32(mark, kMarker);
  // The body starts at byte 21 of the record, so its byte 491 is byte 512, the first of block 2.
  // The record has 1121 bytes and fills blocks 1 to 3, so the scan meets this marker before it
  // reaches the next real record.
  std::memcpy(fake.data() + 491, mark, 4);
  CStoreEntry* entry = NewMessage(fake, "");
  ASSERT_EQ(store.AddEntry(entry, false, true, true), 1u);
  // This one (2 blocks) runs past the end of the first file.
  std::string second = Bytes(1000, 'a');
  entry = NewMessage(second, "");
  // Takes blocks 4 and 5. With four blocks per file, block 5 is the first of the second file, so
  // reading this record has to carry on there.
  ASSERT_EQ(store.AddEntry(entry, false, true, true), 4u);
  entry = NewMessage("third", "");
  ASSERT_EQ(store.AddEntry(entry, false, true, true), 6u);
  ASSERT_TRUE(store.Flush());
  // The search begins behind the given block: from 1 it passes the false marker in block 2 and
  // finds 4, from 4 it finds 6, and from 6 nothing is left.
  CStoreEntry* found = store.FindEntryFrom(1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Block, 4u);
  EXPECT_EQ(std::string(static_cast<CMessageEntry*>(found)->Body.c_str()), second);
  EXPECT_EQ(found->Dirty, 0);
  CStoreEntry* next = store.FindEntryFrom(4);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Block, 6u);
  EXPECT_EQ(store.FindEntryFrom(6), nullptr);
  store.ReleaseEntry(found);
  store.ReleaseEntry(next);
}

TEST(BlockStoreTest, TrimNeverEvictsPinnedAndWritesBackInBlockOrder) {
  TempDir dir;
  CBlockStore store(MessageFactory());
  ASSERT_EQ(OpenStore(store, dir.path(), 1073741824, 8, 1 << 20), 0);
  std::vector<uint64_t> blocks;
  CStoreEntry* pinned = nullptr;
  for (int i = 0; i < 7; ++i) {
    CStoreEntry* entry = NewMessage("m" + std::to_string(i), "");
    // AddEntry clears the pointer it is given. The entry itself stays alive in the cache because
    // it is added as kept, so this copy remains usable.
    CStoreEntry* keep = entry;
    blocks.push_back(store.AddEntry(entry, false, true, true));
    if (i == 2) pinned = keep;
  }
  pinned->Pins = 1;
  // Without hits, the pin is all that speaks for keeping this entry.
  pinned->Hits = 0;
  store.MergeRecent(true);
  ASSERT_TRUE(store.Trim(nullptr, 4, false));
  EXPECT_EQ(store.Cache()->Find(blocks[2]), pinned);
  // Proves that Trim evicted something; without it, the check on the pinned entry would pass even
  // if Trim did nothing.
  EXPECT_LT(store.Cache()->MainCount(), 7u);
  // The main list must be in strictly rising block order, which also rules out the same block
  // being listed twice.
  for (size_t i = 1; i < store.Cache()->Main().size(); ++i)
    EXPECT_LT(store.Cache()->Main()[i - 1]->Block, store.Cache()->Main()[i]->Block);
  ASSERT_TRUE(store.Flush());
  // Flush empties the cache except for the pinned entry. The loads that follow therefore show that
  // the evicted records were written before they were dropped.
  EXPECT_EQ(store.Cache()->MainCount(), 1u);
  pinned->Pins = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto* back = static_cast<CMessageEntry*>(store.LoadEntry(blocks[i]));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back->Body.c_str()), "m" + std::to_string(i));
    CStoreEntry* owned = back;
    store.ReleaseEntry(owned);
  }
}

// A data-file write that fails (full disk) leaves the records dirty, and
// the header never counts them until a later flush has written them.
TEST(BlockStoreTest, FailedDataWriteLosesNothingOnRetry) {
  struct Case {
    const char* name;
    bool writeNow;
    bool keep;
    int error;
  };
  const Case cases[] = {
      {"cached until flush", false, true, ENOSPC},
      {"written at once", true, false, ENOSPC},
      {"written at once and kept", true, true, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::map<uint64_t, std::string> bodies;
    {
      // The order of these declarations matters: the store is destroyed first, while the fault
      // environment is still in place, and the environment itself goes last.
      testing::FaultEnv env;
      platform::ScopedEnv scoped(&env);
      CBlockStore store(MessageFactory());
      ASSERT_EQ(OpenStore(store, dir.path()), 0);
      CStoreEntry* entry = NewMessage("first", "s");
      bodies[store.AddEntry(entry, false, true, true)] = "first";
      ASSERT_TRUE(store.Flush());
      uint64_t durable = store.NextFreeBlock();

      env.FailNth(testing::FaultEnv::kWrite, 1, c.error);
      for (int i = 0; i < 3; ++i) {
        std::string body = Bytes(700 + size_t(i) * 300, char('a' + i));
        entry = NewMessage(body, "sender");
        uint64_t block = store.AddEntry(entry, c.writeNow, c.keep, true);
        // AddEntry hands out a block number even when the write at once fails. The record is then
        // still owed to the file, and the later Flush has to deliver it.
        ASSERT_NE(block, 0u);
        bodies[block] = body;
      }
      // Only the cached case first meets the failing write in Flush. In the others it already
      // happened during the adds, so the result of a Flush here would not be the same.
      if (!c.writeNow) {
        EXPECT_FALSE(store.Flush());
        std::string header = ReadText(dir / "emaildata.bih");
        ASSERT_EQ(header.size(), 36u);
        // The header still names the next free block from before the failure. Had it moved on, a
        // reader would walk into blocks that hold no record.
        EXPECT_EQ(GetU64(reinterpret_cast<const unsigned char*>(header.data())), durable);
      }
      env.FailNth(testing::FaultEnv::kWrite, 0, 0);
      ASSERT_TRUE(store.Flush());
    }
    CBlockStore again(MessageFactory());
    ASSERT_EQ(OpenStore(again, dir.path()), 0);
    // The first record and the three added while writes were failing.
    EXPECT_EQ(again.RecordCount(), 4u);
    for (const auto& [block, body] : bodies) {
      auto* back = static_cast<CMessageEntry*>(again.LoadEntry(block));
      ASSERT_NE(back, nullptr) << block;
      EXPECT_EQ(std::string(back->Body.data, size_t(back->Body.length)), body);
      CStoreEntry* owned = back;
      again.ReleaseEntry(owned);
    }
  }
}

// Random inserts, finds, pins, trims and ages against a plain map of what
// must be readable: nothing is lost, pinned entries stay cached.
TEST(BlockStoreTest, CacheModelAgainstAReference) {
  TempDir dir;
  CBlockStore store(MessageFactory());
  ASSERT_EQ(OpenStore(store, dir.path(), 1073741824, 16, 4096), 0);
  // A fixed seed makes a failing run repeat exactly.
  std::mt19937 random(12345);
  std::map<uint64_t, std::string> reference;
  std::map<uint64_t, CStoreEntry*> pins;
  for (int step = 0; step < 2000; ++step) {
    // Of ten values, 0 to 3 insert, 4 to 6 look up, 7 unpins, 8 trims and 9 ages. An empty
    // reference turns any step into an insert, and a 7 with nothing pinned falls through to
    // ageing.
    int op = int(random() % 10);
    if (op < 4 || reference.empty()) {
      std::string body = Bytes(1 + random() % 700, char('a' + random() % 20));
      CStoreEntry* entry = NewMessage(body, "s");
      uint64_t block = store.AddEntry(entry, false, true, random() % 2 == 0);
      ASSERT_NE(block, 0u);
      reference[block] = body;
    } else if (op < 7) {
      auto it = reference.begin();
      std::advance(it, random() % reference.size());
      auto* entry = static_cast<CMessageEntry*>(store.GetEntry(it->first, false));
      ASSERT_NE(entry, nullptr) << it->first;
      EXPECT_EQ(std::string(entry->Body.c_str()), it->second);
      // At most four entries are pinned, each once, so that most of the 16 cache places stay open
      // to eviction.
      if (random() % 4 == 0 && pins.size() < 4 && pins.count(it->first) == 0) {
        ++entry->Pins;
        // The raw pointer is valid only as long as the pin holds the entry in the cache, so the
        // pin count is raised before the pointer is kept.
        pins[it->first] = entry;
      }
    } else if (op == 7 && !pins.empty()) {
      auto it = pins.begin();
      --it->second->Pins;
      pins.erase(it);
    } else if (op == 8) {
      store.MergeRecent(true);
      ASSERT_TRUE(store.Trim(nullptr, uint32_t(random() % 4), random() % 2 == 0));
    } else {
      ASSERT_TRUE(store.Age(uint32_t(random() % 3), uint32_t(random() % 3), random() % 2 == 0));
    }
    // Compares the address after every step, so an entry that was evicted and loaded again would
    // not pass for the pinned one.
    for (auto [block, entry] : pins) ASSERT_EQ(store.Cache()->Find(block), entry);
  }
  for (auto& [block, entry] : pins) --entry->Pins;
  ASSERT_TRUE(store.Flush());
  CBlockStore again(MessageFactory());
  ASSERT_EQ(OpenStore(again, dir.path()), 0);
  for (const auto& [block, body] : reference) {
    auto* entry = static_cast<CMessageEntry*>(again.LoadEntry(block));
    ASSERT_NE(entry, nullptr) << block;
    EXPECT_EQ(std::string(entry->Body.c_str()), body);
    CStoreEntry* owned = entry;
    again.ReleaseEntry(owned);
  }
}

TEST(MessageEntryTest, SetRefusesBodiesFillCannotMake) {
  CMessageEntry entry;
  // One byte over the limit, the smallest body that Set has to refuse.
  std::string big(CMessageEntry::kMaxStoredBody + 1, 'x');
  EXPECT_FALSE(entry.Set(uint32_t(big.size()), big.data(), "", 0, 0));
  std::string piece(CMessageEntry::kMaxPiece, 'x');
  EXPECT_TRUE(entry.Set(uint32_t(piece.size()), piece.data(), "", 0, 1));
  CCompressedBuffer plain;
  EXPECT_TRUE(entry.GetBody(plain));
  EXPECT_EQ(plain.length, int(piece.size()));
  EXPECT_TRUE(entry.Check());
  // Changes four bits of one byte near the end of the stored body. The length stays right, so
  // Check can notice it only from the content.
  entry.Body.data[entry.Body.length - 3] ^= 0x55;
  EXPECT_FALSE(entry.Check());
}

}  // namespace
}  // namespace vireloft
