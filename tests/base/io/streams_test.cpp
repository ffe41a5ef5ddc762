/*
 * Runs CFileStream and CMemoryStream through the operations they share as CStream, often with the
 * same assertions for both. Reads go through a window that is loaded once and serves nearby
 * ranges, while file writes collect in a buffer and go out in blocks. The tests therefore check
 * that sizes, seeks and reads account for bytes not yet on disk, and that closing or syncing
 * delivers them. Results are 0 for success and negative codes otherwise.
 */
#include "shared/base/io/streams.h"

#include <climits>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "shared/base/io/files.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Each row of 26 letters is shifted by one against the previous row: index 0 gives 'a' and index
// 26 gives 'b'. The text repeats only after 676 bytes, so data taken from a slightly wrong offset
// does not compare equal.
std::string Pattern(size_t size) {
  std::string s(size, ' ');
  for (size_t i = 0; i < size; ++i) s[i] = char('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Both stream kinds serve the same windows over the same bytes.
TEST(Stream, MapWindowServesRangesFromOneWindow) {
  TempDir dir;
  std::string content = Pattern(100000);
  std::string path = dir / "data";
  WriteText(path, content);
  CFileStream file;
  ASSERT_EQ(file.OpenPath(path.c_str(), OpenRead), 0);
  CMemoryStream memory{CStrBuf(int(content.size()), content.data())};
  for (CStream* s : {static_cast<CStream*>(&file), static_cast<CStream*>(&memory)}) {
    int available = 0;
    const char* p = s->MapWindow(50000, 10, &available);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(available, 10);
    EXPECT_EQ(std::string(p, 10), content.substr(50000, 10));
    // Asking for 10 bytes loads a window of 16384, and the stream position ends up behind the
    // window, not behind the requested range.
    EXPECT_EQ(s->Window().length, 16384);
    EXPECT_EQ(s->Tell(), 50000 + 16384);
    // 50100 to 50300 lies inside the loaded range of 50000 to 66384.
    const char* q = s->MapWindow(50100, 200, &available);
    EXPECT_EQ(q, p + 100);  // same window, nothing read
    EXPECT_EQ(s->WindowOffset(q), 50100);
    EXPECT_EQ(s->WindowOffset(nullptr), -1);
    // A range past the end yields fewer bytes than asked.
    const char* tail = s->MapWindow(99990, 100, &available);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(available, 10);
    EXPECT_EQ(std::string(tail, 10), content.substr(99990));
    EXPECT_EQ(s->Size(), 100000);
    // Converts a pointer into the window back to a stream offset, 99990 + 4 = 99994. That leaves
    // the last 6 bytes for ReadAllInto. Such a pointer is meaningful only while its window is
    // loaded.
    EXPECT_EQ(s->SeekToPointer(tail + 4), 0);
    EXPECT_EQ(s->GetPosition(), 99994);
    CStrBuf rest;
    EXPECT_EQ(s->ReadAllInto(rest), 0);
    EXPECT_STREQ(rest.c_str(), content.substr(99994).c_str());
    EXPECT_EQ(s->MapWindow(-1, 5, &available), nullptr);
    EXPECT_EQ(s->MapWindow(200000, 5, &available), nullptr);
  }
}

// Lengths near INT_MAX are computed in 64 bits and the window stops at the
// end of the stream.
TEST(Stream, MapWindowWithHugeLengthStopsAtTheEnd) {
  TempDir dir;
  std::string content = Pattern(100000);
  std::string path = dir / "data";
  WriteText(path, content);
  CFileStream file;
  ASSERT_EQ(file.OpenPath(path.c_str(), OpenRead), 0);
  CMemoryStream memory{CStrBuf(int(content.size()), content.data())};
  for (CStream* s : {static_cast<CStream*>(&file), static_cast<CStream*>(&memory)}) {
    // Adding the offset 10 to INT_MAX would overflow an int. The two smaller lengths lie on either
    // side of the point where adding 4096 overflows.
    for (int length : {INT_MAX, INT_MAX - 4096, INT_MAX - 4095}) {
      int available = 0;
      const char* p = s->MapWindow(10, length, &available);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(available, 100000 - 10);
      EXPECT_EQ(std::string(p, size_t(available)), content.substr(10));
      // An offset equal to the size has no byte to serve, so the result is null and not a pointer
      // with zero available.
      EXPECT_EQ(s->MapWindow(100000, length, &available), nullptr);
    }
  }
}

TEST(Stream, StartOffsetShiftsPositions) {
  CMemoryStream memory{CStrBuf("headerBODY")};
  // Hides the 6 bytes of "header": the size becomes 10 - 6 = 4, and position 0 is the 'B'.
  memory.SetStartOffset(6);
  EXPECT_EQ(memory.Size(), 4);
  memory.Seek(0);
  const char* data = nullptr;
  int length = 0;
  EXPECT_EQ(memory.ReadChunkData(100, &data, &length), 0);
  EXPECT_EQ(std::string(data, size_t(length)), "BODY");
  // -3 means nothing is left to read, which is how a reading loop recognises the end.
  EXPECT_EQ(memory.ReadChunk(10, nullptr), -3);
}

TEST(FileStream, LargeWritesGoOutInBlocks) {
  TempDir dir;
  std::string path = dir / "out";
  CFileStream s;
  ASSERT_EQ(s.OpenPath(path.c_str(), OpenCreate), 0);
  std::string chunk = Pattern(1000);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(s.Write(int(chunk.size()), chunk.data()), 0);
  // Empties the stdio buffers, so that the length on disk shows what the stream has handed over.
  // Whatever is still missing sits in the stream's own buffer.
  std::fflush(nullptr);
  int64_t before = GetFileLength(path.c_str());
  // Two blocks of 131072 bytes, 262144 together, must have gone out, but not yet the full 300000.
  // Size counts the pending rest as well.
  EXPECT_GT(before, 2 * 0x20000);
  EXPECT_LT(before, 300000);
  EXPECT_EQ(s.Size(), 300000);
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(GetFileLength(path.c_str()), 300000);
}

TEST(FileStream, ModesAndWrittenDataReachTheFile) {
  TempDir dir;
  std::string path = dir / "f";
  struct Case {
    int mode;
    const char* before;  // null: no file
    int openResult;
    const char* after;
  } cases[] = {
      {OpenReadWrite, "0123456789", 0, "abc3456789"},  // rb+ writes in place
      {OpenReadWrite, nullptr, -4, nullptr},
      {OpenReadWriteCreate, nullptr, 0, "abc"},
      {OpenCreate, "0123456789", 0, "abc"},  // wb+ starts empty
      {OpenAppend, "01", 0, "01abc"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.before != nullptr) WriteText(path, c.before);
    CFileStream s;
    EXPECT_EQ(s.OpenPath(path.c_str(), c.mode), c.openResult) << c.mode;
    // A stream that did not open has nothing to write, and no file exists to compare.
    if (c.openResult != 0) continue;
    EXPECT_EQ(s.Write(3, "abc"), 0);
    EXPECT_EQ(s.Close(), 0);
    EXPECT_EQ(ReadText(path), c.after) << c.mode;
  }
  CFileStream none;
  EXPECT_EQ(none.OpenPath("", OpenRead), -2);
  EXPECT_EQ(none.ReadChunk(10, nullptr), -3);
  EXPECT_EQ(none.Seek(0), -2);
}

// The number fills a field of ten characters, right-aligned and padded with spaces. The position
// returns to the end afterwards, which is why "!" lands behind ";body". With -1 the size is
// written instead: 4 + 10 + 5 + 1 = 20.
TEST(FileStream, WriteNumberAtPatchesAField) {
  TempDir dir;
  std::string path = dir / "n";
  CFileStream s;
  ASSERT_EQ(s.OpenPath(path.c_str(), OpenCreate), 0);
  s.Write(4, "len=");
  s.Write(10, "??????????");
  s.Write(5, ";body");
  EXPECT_EQ(s.WriteNumberAt(4, 1234), 0);
  s.Write(1, "!");
  EXPECT_EQ(s.WriteNumberAt(4, -1), 0);  // the stream's size
  s.Close();
  EXPECT_EQ(ReadText(path), "len=        20;body!");

  CMemoryStream m{CStrBuf("x??????????y")};
  EXPECT_EQ(m.WriteNumberAt(1, 1234), 0);
  EXPECT_STREQ(m.Text().c_str(), "x      1234y");
  // A field starting at 5 would end at 15, but the text has 12 characters. The call is refused
  // instead of growing the text.
  EXPECT_EQ(m.WriteNumberAt(5, 1), -2);  // field would leave the text
}

TEST(Stream, WriteEscapedCountsWhatWasWritten) {
  TempDir dir;
  std::string path = dir / "x";
  CFileStream s;
  ASSERT_EQ(s.OpenPath(path.c_str(), OpenCreate), 0);
  EXPECT_EQ(s.WriteEscaped(5, "a<b&c", 1), 0);
  // 'a', "&lt;", 'b', "&amp;" and 'c' make 1 + 4 + 1 + 5 + 1 = 12. Counting the 5 input bytes
  // would misplace later seeks and patches.
  EXPECT_EQ(s.Size(), 12);  // the escaped length, not the input length
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(ReadText(path), "a&lt;b&amp;c");
  CMemoryStream m;
  m.WriteEscaped(3, "<x>", 1);
  EXPECT_STREQ(m.Text().c_str(), "&lt;x&gt;");
}

TEST(Stream, WriteReplacingCountsWhatWasAppended) {
  TempDir dir;
  std::string path = dir / "r";
  CFileStream s;
  ASSERT_EQ(s.OpenPath(path.c_str(), OpenCreate), 0);
  // Each length comes before its text: 1 for the searched ".", 3 for "---". Three letters and two
  // replacements give 9 bytes.
  EXPECT_EQ(s.WriteReplacing("a.b.c", 1, ".", 3, "---"), 0);
  EXPECT_EQ(s.Size(), 9);  // the replaced length, not the input length
  EXPECT_EQ(s.WriteReplacing("xyz", 1, ".", 0, ""), 0);
  EXPECT_EQ(s.Size(), 12);
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(ReadText(path), "a---b---cxyz");
  CMemoryStream m;
  m.WriteReplacing("one\ntwo\n", 1, "\n", 2, "\r\n");
  EXPECT_STREQ(m.Text().c_str(), "one\r\ntwo\r\n");
}

TEST(FileStream, ReadSeesWrittenDataAndTruncate) {
  TempDir dir;
  std::string path = dir / "t";
  CFileStream s;
  ASSERT_EQ(s.OpenPath(path.c_str(), OpenReadWriteCreate), 0);
  s.Write(11, "hello world");
  // Seeking back right after a write must make the written bytes readable, even though they may
  // still be pending.
  EXPECT_EQ(s.Seek(6), 0);
  const char* data = nullptr;
  int length = 0;
  EXPECT_EQ(s.ReadChunkData(100, &data, &length), 0);
  EXPECT_EQ(std::string(data, size_t(length)), "world");
  EXPECT_EQ(s.ReadChunk(10, nullptr), -3);
  EXPECT_EQ(s.Seek(5), 0);
  // -1 cuts at the current position, here 5, and keeps "hello".
  EXPECT_EQ(s.Truncate(-1), 0);
  s.Close();
  EXPECT_EQ(ReadText(path), "hello");
  CMemoryStream m{CStrBuf("abcdef")};
  m.Truncate(3);
  m.Truncate(-1);
  EXPECT_STREQ(m.Text().c_str(), "abc");
  CFileStream d;
  ASSERT_EQ(d.OpenPath(path.c_str(), OpenRead), 0);
  // Deletes through a stream that is still open, without a Close by the caller.
  EXPECT_EQ(d.Delete(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CFileStreamTest, AppendFromCopiesARangeAfterPendingWrites) {
  TempDir dir;
  std::string source = Pattern(300000);
  WriteText(dir / "source", source);
  CFileStream in;
  ASSERT_EQ(in.OpenPath((dir / "source").c_str(), OpenRead), 0);
  CFileStream out;
  ASSERT_EQ(out.OpenPath((dir / "target").c_str(), OpenCreate), 0);
  out.Write(4, "head");
  // "head" may still be buffered at this point and must go out before the copied range, or the
  // pieces would land in the wrong order. The total is 4 + 200000 + 4 = 200008.
  ASSERT_EQ(out.AppendFrom(in, 1000, 200000), 0);
  out.Write(4, "tail");
  EXPECT_EQ(out.Size(), 200008);
  ASSERT_EQ(out.Sync(), 0);
  ASSERT_EQ(out.Close(), 0);
  EXPECT_EQ(ReadText(dir / "target"), "head" + source.substr(1000, 200000) + "tail");
  // a source shorter than the range is a failure, not a short copy
  CFileStream again;
  ASSERT_EQ(again.OpenPath((dir / "again").c_str(), OpenCreate), 0);
  // Only 1000 of the 5000 requested bytes exist after offset 299000.
  EXPECT_NE(again.AppendFrom(in, 299000, 5000), 0);
}

TEST(CFileStreamTest, SyncReportsAnEarlierFailedWrite) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP();
  CFileStream full;
  ASSERT_EQ(full.OpenPath("/dev/full", OpenReadWrite), 0);
  // Larger than the buffer limit, so the first Write has to reach the device, which fails with
  // ENOSPC. The test ignores both write results, so Sync must still remember that failure after
  // the small write.
  std::string bytes = Pattern(CFileStream::kBufferLimit + 10);
  full.Write(int(bytes.size()), bytes.data());
  full.Write(3, "end");
  EXPECT_NE(full.Sync(), 0);
}

}  // namespace
}  // namespace vireloft
