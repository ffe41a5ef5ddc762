#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "shared/base/io/io_results.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/handles/handles.h"

namespace vireloft {

// Windowed reading and buffered writing of large texts. The window holds
// the bytes read last and covers stream positions (position - window
// length) up to position. Readers ask MapWindow for a byte range and get a
// pointer into a window of at least 16 KB. Writers append; WriteNumberAt
// patches a ten-character decimal field in place. A stream belongs to one
// owner, which locks around it where needed.
// Results: the StreamResult list of io_results.h.
class CStream {
 public:
  static constexpr int kMinWindow = 0x4000;
  static constexpr int64_t kMaxWindow = 0x7FFF0000;

  CStream() = default;
  virtual ~CStream() = default;
  CStream(const CStream&) = delete;
  CStream& operator=(const CStream&) = delete;

  virtual int Open(int mode) = 0;
  virtual bool IsOpen() = 0;
  virtual int Close() = 0;
  virtual int Delete() = 0;
  // A pointer to stream position p inside the window (loading one when the
  // range is not there), null when nothing is there; *available gets the
  // bytes usable from it (at most length).
  virtual const char* MapWindow(int64_t p, int length, int* available);
  // The stream position of a pointer into the window, -1 for other pointers.
  virtual int64_t WindowOffset(const char* pointer);
  virtual int Clear() = 0;
  virtual int ReadChunk(int count, const CStrBuf** window) = 0;
  virtual int ReadChunkData(int count, const char** data, int* length) = 0;
  virtual int Seek(int64_t p) = 0;
  virtual int SeekToPointer(const char* pointer) = 0;
  virtual int64_t GetPosition() { return position_; }
  virtual int ReadAllInto(CStrBuf& out) = 0;
  virtual int64_t Size() = 0;
  virtual int WriteNumberAt(int64_t offset, long value) = 0;
  // Appends the text converted by CStrBuf::AppendEncoded's mode.
  virtual int WriteEscaped(int length, const char* text, int mode) = 0;
  virtual int Write(int count, const char* bytes) = 0;
  // Appends the text with every occurrence of find replaced.
  virtual int WriteReplacing(const char* text, int findLength, const char* find, int replacementLength,
                             const char* replacement) = 0;
  virtual int Truncate(int64_t length) = 0;
  virtual int64_t Tell() { return position_; }
  virtual void SetPosition(int64_t p) { position_ = p; }
  virtual void Advance(int64_t count) { position_ += count; }

  void SetStartOffset(int64_t offset) { startOffset_ = offset; }
  int64_t StartOffset() const { return startOffset_; }
  const CStrBuf& Window() const { return window_; }

 protected:
  CStrBuf window_;
  int64_t position_ = 0;
  int64_t startOffset_ = 0;
};

// The stream interface over a text in memory.
class CMemoryStream : public CStream {
 public:
  CMemoryStream() = default;
  explicit CMemoryStream(const CStrBuf& text) : text_(text) {}

  int Open(int) override { return 0; }
  bool IsOpen() override { return true; }
  int Close() override;
  int Delete() override { return 0; }
  int Clear() override;
  int ReadChunk(int count, const CStrBuf** window) override;
  int ReadChunkData(int count, const char** data, int* length) override;
  int Seek(int64_t p) override;
  int SeekToPointer(const char* pointer) override;
  int ReadAllInto(CStrBuf& out) override;
  int64_t Size() override { return text_.length - startOffset_; }
  int WriteNumberAt(int64_t offset, long value) override;
  int WriteEscaped(int length, const char* text, int mode) override;
  int Write(int count, const char* bytes) override;
  int WriteReplacing(const char* text, int findLength, const char* find, int replacementLength,
                     const char* replacement) override;
  int Truncate(int64_t length) override;

  CStrBuf& Text() { return text_; }

 private:
  CStrBuf text_;
  int64_t readOffset_ = 0;
};

// The stream interface over a file, with a 128 KB write buffer. Pending
// output is written before every read and seek, so reads see it.
class CFileStream : public CStream {
 public:
  static constexpr int kBufferLimit = 0x20000;

  CFileStream() = default;
  ~CFileStream() override;

  int Open(int mode) override;
  bool IsOpen() override { return file_ != nullptr; }
  int Close() override;
  int Delete() override;
  int Clear() override;
  int ReadChunk(int count, const CStrBuf** window) override;
  int ReadChunkData(int count, const char** data, int* length) override;
  int Seek(int64_t p) override;
  int SeekToPointer(const char* pointer) override;
  int ReadAllInto(CStrBuf& out) override;
  int64_t Size() override { return fileSize_ - startOffset_; }
  int WriteNumberAt(int64_t offset, long value) override;
  int WriteEscaped(int length, const char* text, int mode) override;
  int Write(int count, const char* bytes) override;
  int WriteReplacing(const char* text, int findLength, const char* find, int replacementLength,
                     const char* replacement) override;
  int Truncate(int64_t length) override;

  int OpenPath(const char* path, int mode);
  // Writes the buffer out when forced or when it holds more than the limit.
  int FlushBuffer(bool force);
  // Writes everything out and makes it durable (fsync); 0 or kStreamFailed.
  int Sync();
  // Writes pending output through to the file (no sync); 0 or kStreamFailed.
  int Flush();
  // Appends count bytes of source from its position offset, copied by the
  // kernel (copy_file_range) without passing through memory; 0 or
  // kStreamFailed.
  int AppendFrom(CFileStream& source, int64_t offset, int64_t count);
  // The descriptor under the open file, -1 when closed.
  int Descriptor() const;
  const std::string& Path() const { return path_; }
  // The open file was renamed: later opens use the new name.
  void SetPathAfterRename(const char* path) { path_ = path != nullptr ? path : ""; }

 private:
  int FlushForRead();

  CStrBuf buffer_;
  int64_t fileSize_ = 0;
  std::string path_;
  int mode_ = 3;
  platform::UniqueFile file_;
  bool dirty_ = false;
};

}  // namespace vireloft
