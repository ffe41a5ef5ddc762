/*
 * Reads long texts through a sliding window and appends to them, over a text in memory or over a
 * file. MapWindow refills the window with Seek and ReadChunk when a range is missing; WindowOffset
 * and SeekToPointer turn pointers into it back into positions. That arithmetic needs the window to
 * end at position_. In the file stream, output passes through buffer_, then stdio's buffer, then
 * the kernel, and has to be pushed down before a read, a seek or a cut.
 */
#include "shared/base/io/streams.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>

#include "shared/base/io/files.h"
#include "shared/base/io/io_results.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/fs/stream.h"

namespace vireloft {

// ---- CStream ----

const char* CStream::MapWindow(int64_t p, int length, int* available) {
  // WindowOffset returns -1 for a foreign pointer, so passing a failed lookup on to here ends in
  // null.
  if (p == -1 || length < 0) return nullptr;
  int64_t windowStart = position_ - window_.length;
  if (p >= windowStart && p + length <= position_ && window_.length > 0) {
    if (available != nullptr) *available = length;
  } else {
    // In 64 bits: a length near INT_MAX must not wrap. The window never
    // reaches past the end of the stream.
    int64_t size = Size();
    if (p < 0 || p >= size) return nullptr;
    // Reading more than asked lets nearby requests hit the window. In a long stream, 100 bytes at
    // 50000 load 16384, so a later request for 1000 bytes at 60000 needs no read.
    int64_t want = std::max<int64_t>(int64_t(length) + 4096, kMinWindow);
    want = std::min({want, std::max<int64_t>(size - p, kMinWindow), kMaxWindow});
    Seek(p);
    ReadChunk(int(want), nullptr);
    if (available != nullptr) *available = std::min(length, window_.length);
    windowStart = position_ - window_.length;
  }
  if (window_.length == 0 || p < windowStart || p >= position_) return nullptr;
  return window_.data + (p - windowStart);
}

// The pointer just past the last byte is accepted too and gives position_ itself. With position_
// 20000 and a window of 16384 bytes, data + 100 gives 3616 + 100 = 3716.
int64_t CStream::WindowOffset(const char* pointer) {
  if (pointer == nullptr || window_.data == nullptr || pointer < window_.data ||
      pointer > window_.data + window_.length)
    return -1;
  return position_ - window_.length + (pointer - window_.data);
}

// ---- CMemoryStream ----

int CMemoryStream::Close() {
  position_ = 0;
  readOffset_ = 0;
  window_.Empty();
  return 0;
}

int CMemoryStream::Clear() {
  readOffset_ = 0;
  position_ = startOffset_;
  window_.Empty();
  return 0;
}

// The old window is dropped before any check, so a read that finds nothing leaves an empty window
// instead of stale bytes.
int CMemoryStream::ReadChunk(int count, const CStrBuf** window) {
  window_.Empty();
  if (window != nullptr) *window = &window_;
  int64_t left = text_.length - readOffset_;
  if (left <= 0 || readOffset_ < 0 || count <= 0) return kStreamNothingToRead;
  int n = int(std::min<int64_t>(count, left));
  window_.Assign(n, text_.data + readOffset_);
  readOffset_ += n;
  position_ += n;
  return 0;
}

int CMemoryStream::ReadChunkData(int count, const char** data, int* length) {
  count = int(std::min<int64_t>(count, text_.length - position_));
  int rc = ReadChunk(count, nullptr);
  *data = window_.data;
  *length = window_.length;
  return rc;
}

// There is no range check: a position beyond the text is accepted, and the next ReadChunk reports
// kStreamNothingToRead. With a start offset of 10, Seek(5) reads from byte 15 of text_.
int CMemoryStream::Seek(int64_t p) {
  readOffset_ = p + startOffset_;
  position_ = p;
  window_.Empty();
  return 0;
}

int CMemoryStream::SeekToPointer(const char* pointer) {
  // This has to come first, because Seek empties the window the pointer is measured against.
  int64_t p = WindowOffset(pointer);
  return p < 0 ? -2 : Seek(p);
}

int CMemoryStream::ReadAllInto(CStrBuf& out) {
  if (readOffset_ < 0 || readOffset_ >= text_.length) return 0;
  int n = int(text_.length - readOffset_);
  out.AppendBytes(n, text_.data + readOffset_);
  readOffset_ += n;
  position_ += n;
  return 0;
}

// A value of -1 stands for the current size. The number is padded on the left with blanks, so 1234
// becomes six blanks and four digits; one that needs more than ten characters is refused before
// text_ is touched. The offset counts from the start of text_, without the start offset.
int CMemoryStream::WriteNumberAt(int64_t offset, long value) {
  if (value == -1) value = long(Size());
  char field[32];
  std::snprintf(field, sizeof(field), "%10ld", value);
  if (std::strlen(field) != 10 || offset < 0 || offset + 10 > text_.length) return kStreamFailed;
  std::memcpy(text_.data + offset, field, 10);
  return 0;
}

int CMemoryStream::WriteEscaped(int length, const char* text, int mode) {
  text_.AppendEncoded(length, text, mode);
  return 0;
}

int CMemoryStream::Write(int count, const char* bytes) {
  text_.AppendBytes(count, bytes);
  return 0;
}

int CMemoryStream::WriteReplacing(const char* text, int findLength, const char* find, int replacementLength,
                                  const char* replacement) {
  text_.AppendReplacingN(text, findLength, find, replacementLength, replacement);
  return 0;
}

// Can only shorten: a negative length, or one at or beyond the end, changes nothing and still
// returns 0.
int CMemoryStream::Truncate(int64_t length) {
  if (length >= 0 && length < text_.length) text_.KeepMid(0, int(length));
  return 0;
}

// ---- CFileStream ----

CFileStream::~CFileStream() { Close(); }

int CFileStream::Open(int mode) {
  if (file_ != nullptr) Close();
  fileSize_ = GetFileLength(path_.c_str());
  mode_ = mode;
  position_ = 0;
  file_.reset(OpenFileByModeIndex(path_.c_str(), mode));
  if (file_ == nullptr) return kStreamCannotOpen;
  if (mode == OpenCreate) fileSize_ = 0;
  return 0;
}

int CFileStream::OpenPath(const char* path, int mode) {
  if (path == nullptr || *path == '\0') return kStreamFailed;
  // The path changes before Open closes a file still open, but Close writes through file_, so
  // pending output still goes to the old file.
  path_ = path;
  return Open(mode);
}

int CFileStream::FlushBuffer(bool force) {
  if (file_ == nullptr || buffer_.length == 0) return 0;
  // Exactly 131072 bytes still wait; 131073 are written.
  if (!force && buffer_.length <= kBufferLimit) return 0;
  size_t n = std::fwrite(buffer_.data, 1, size_t(buffer_.length), file_.get());
  bool whole = n == size_t(buffer_.length);
  buffer_.Empty();
  dirty_ = true;
  return whole ? kStreamOk : kStreamFailed;
}

int CFileStream::FlushForRead() {
  int rc = FlushBuffer(true);
  // C streams need a flush or a reposition between writing and reading. dirty_ records that fwrite
  // ran since the last fflush, so repeated reads cost no further flush.
  if (dirty_ && file_ != nullptr) {
    dirty_ = false;
    if (std::fflush(file_.get()) != 0) rc = kStreamFailed;
  }
  return rc;
}

int CFileStream::Flush() {
  if (file_ == nullptr) return kStreamFailed;
  dirty_ = true;
  if (FlushForRead() != 0 || std::ferror(file_.get()) != 0) return kStreamFailed;
  return kStreamOk;
}

int CFileStream::Sync() {
  // a write that failed earlier leaves the error indicator set
  if (Flush() != 0) return kStreamFailed;
  // fsync covers only what the kernel already holds, so the flush above has to come first.
  int fd = platform::StreamDescriptor(file_.get());
  if (fd < 0 || platform::Env::Current()->Sync(fd) != 0) return kStreamFailed;
  return kStreamOk;
}

int CFileStream::Descriptor() const {
  return file_ != nullptr ? platform::StreamDescriptor(file_.get()) : -1;
}

int CFileStream::AppendFrom(CFileStream& source, int64_t offset, int64_t count) {
  // The copy works on descriptors and cannot see bytes still in user memory, so both streams are
  // flushed before it.
  if (file_ == nullptr || offset < 0 || count < 0 || source.Flush() != 0) return kStreamFailed;
  int fd = source.Descriptor();
  offset += source.StartOffset();
  if (fd < 0 || Flush() != 0) return kStreamFailed;
  int own = platform::StreamDescriptor(file_.get());
  off_t at = ::ftello(file_.get());
  if (own < 0 || at < 0) return kStreamFailed;
  int64_t target = int64_t(at);
  if (!platform::CopyFileRange(fd, offset, own, &target, count)) return kStreamFailed;
  // stdio does not notice a copy made through the descriptor. Without this seek the next write
  // would land on the copied bytes.
  if (::fseeko(file_.get(), off_t(target), SEEK_SET) != 0) return kStreamFailed;
  fileSize_ += count;
  return kStreamOk;
}

// Fails when either the last write or the closing fails. path_ is kept, so Delete and a later Open
// can still use it.
int CFileStream::Close() {
  int rc = 0;
  if (file_ != nullptr) {
    rc = FlushBuffer(true);
    if (!platform::CloseFile(file_)) rc = kStreamFailed;
  }
  dirty_ = false;
  position_ = 0;
  window_.Empty();
  buffer_.Empty();
  return rc;
}

int CFileStream::Delete() {
  Close();
  return RemoveFile(path_.c_str(), false) ? kStreamOk : kStreamFailed;
}

int CFileStream::Clear() {
  int rc = Seek(0);
  window_.Empty();
  buffer_.Empty();
  return rc;
}

int CFileStream::ReadChunk(int count, const CStrBuf** window) {
  window_.Empty();
  if (window != nullptr) *window = &window_;
  if (file_ == nullptr) return kStreamNothingToRead;
  FlushForRead();
  if (count <= 0) return kStreamNothingToRead;
  window_.Reserve(count, false);
  // The closing zero needs a byte of its own, so a capacity equal to count is too small.
  if (window_.capacity <= count) return kStreamNothingToRead;
  size_t n = std::fread(window_.data, 1, size_t(count), file_.get());
  window_.length = int(n);
  window_.data[n] = '\0';
  position_ += int64_t(n);
  return n > 0 ? kStreamOk : kStreamNothingToRead;
}

int CFileStream::ReadChunkData(int count, const char** data, int* length) {
  int rc = ReadChunk(count, nullptr);
  *data = window_.data;
  *length = window_.length;
  return rc;
}

int CFileStream::Seek(int64_t p) {
  if (file_ == nullptr) return kStreamFailed;
  // Pending bytes belong at the place before the seek; written later, they would land at p.
  FlushForRead();
  window_.Empty();
  if (::fseeko(file_.get(), off_t(p + startOffset_), SEEK_SET) != 0) return kStreamFailed;
  position_ = p;
  return 0;
}

int CFileStream::SeekToPointer(const char* pointer) {
  int64_t p = WindowOffset(pointer);
  if (file_ == nullptr || p < 0) return kStreamFailed;
  // The file stands at the end of the window, so a relative seek is enough and the start offset
  // cancels out: from 20000 to 3716 it goes back 16284 bytes.
  int64_t back = position_ - p;
  if (::fseeko(file_.get(), off_t(-back), SEEK_CUR) != 0) return kStreamFailed;
  position_ = p;
  window_.Empty();
  return 0;
}

int CFileStream::ReadAllInto(CStrBuf& out) {
  if (file_ == nullptr) return kStreamNothingToRead;
  while (ReadChunk(kBufferLimit, nullptr) == 0) out.Append(window_);
  return 0;
}

int CFileStream::WriteNumberAt(int64_t offset, long value) {
  if (file_ == nullptr) return kStreamFailed;
  if (value == -1) value = long(Size());
  char field[32];
  std::snprintf(field, sizeof(field), "%10ld", value);
  // Buffered output belongs at the end of the file, so it leaves before the seek to the field. The
  // seek to SEEK_END below restores the place for appending.
  int rc = FlushBuffer(true);
  if (::fseeko(file_.get(), off_t(offset), SEEK_SET) != 0) return kStreamFailed;
  if (std::fwrite(field, 1, std::strlen(field), file_.get()) != std::strlen(field)) rc = kStreamFailed;
  dirty_ = true;
  if (::fseeko(file_.get(), 0, SEEK_END) != 0) rc = kStreamFailed;
  return rc;
}

int CFileStream::WriteEscaped(int length, const char* text, int mode) {
  if (length <= 0 || text == nullptr) return 0;
  int before = buffer_.length;
  buffer_.AppendEncoded(length, text, mode);
  // Encoding can change the length, so the size grows by what the buffer gained.
  fileSize_ += buffer_.length - before;
  return FlushBuffer(false);
}

int CFileStream::Write(int count, const char* bytes) {
  if (count <= 0 || bytes == nullptr) return 0;
  buffer_.AppendBytes(count, bytes);
  // Counted as soon as it is buffered, so Size() includes bytes that have not reached the file.
  fileSize_ += count;
  return FlushBuffer(false);
}

int CFileStream::WriteReplacing(const char* text, int findLength, const char* find, int replacementLength,
                                const char* replacement) {
  if (text == nullptr) return 0;
  fileSize_ += buffer_.AppendReplacingN(text, findLength, find, replacementLength, replacement);
  return FlushBuffer(false);
}

int CFileStream::Truncate(int64_t length) {
  if (file_ == nullptr) return kStreamFailed;
  if (length == -1) {
    FlushBuffer(true);
    return TruncateStream(file_.get(), -1);
  }
  // Bytes still buffered would otherwise be written after the cut and lengthen the file again.
  FlushBuffer(true);
  int rc = TruncateStream(file_.get(), length);
  if (rc == 0) fileSize_ = length;
  return rc;
}

}  // namespace vireloft
