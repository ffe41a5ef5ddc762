#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "shared/base/io/io_results.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// Open modes shared by every open call of the file layer and the streams.
enum OpenMode {
  OpenRead = 0,             // "rb"
  OpenReadWrite = 1,        // "rb+"
  OpenReadWriteCreate = 2,  // "rb+", "wb+" when the file cannot be opened
  OpenCreate = 3,           // "wb+"
  OpenAppend = 4,           // "ab"
};

// The stat record with the file system's own times (seconds since 1970).
struct FileStat {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;  // 0x4000 folder, 0x8000 regular file, low bits permissions
  uint64_t links = 0;
  uint32_t user = 0;
  uint32_t group = 0;
  uint64_t rdev = 0;
  int64_t size = 0;
  int64_t accessTime = 0;
  int64_t writeTime = 0;
  int64_t creationTime = 0;
};

constexpr uint32_t kFileStatFolder = 0x4000;
constexpr uint32_t kFileStatRegular = 0x8000;

// Opens path with the stream mode of an OpenMode index; null on failure.
FILE* OpenFileByModeIndex(const char* path, int mode);

// A C stream or a descriptor with a dirty flag (set by writes, cleared by
// flushes). Owns what it holds; one thread at a time.
class CFileHandle {
 public:
  CFileHandle() = default;
  ~CFileHandle() { Close(); }
  CFileHandle(const CFileHandle&) = delete;
  CFileHandle& operator=(const CFileHandle&) = delete;

  bool OpenStream(const char* path, const char* mode);
  bool OpenStreamByIndex(const char* path, int mode);
  bool OpenDescriptor(const char* path, int mode);
  // Finds the mode word among "rb", "rb+", "rb+", "wb+", "ab" (any other
  // word means OpenReadWrite) and opens a descriptor with it.
  bool Open(const char* path, const char* modeWord);
  // Reads itemSize * count bytes from the descriptor; the number of whole items.
  int ReadItems(void* buffer, int itemSize, int count);
  // Closes the stream and the descriptor; false when a close failed.
  bool Close();

  FILE* stream = nullptr;
  int descriptor = -1;
  bool dirty = false;
};

// Base of the file-system items: a file (kind 1) or a folder (kind 2).
class CDiskItem {
 public:
  static constexpr int kNone = -1;
  static constexpr int kFile = 1;
  static constexpr int kFolder = 2;

  explicit CDiskItem(int itemKind) : kind(itemKind) {}
  virtual ~CDiskItem() = default;
  CDiskItem(const CDiskItem&) = delete;
  CDiskItem& operator=(const CDiskItem&) = delete;

  // Stores a copy of the path (null clears it); an open file stays open.
  virtual void SetPath(const char* path);
  // Seconds since 1970; entryCount may be null.
  virtual int64_t GetModifiedTime(bool scan, int* entryCount) = 0;
  virtual void Reset() = 0;
  virtual bool Delete(bool renameFirst) = 0;
  virtual bool Exists() = 0;

  const char* GetPath() const { return path_ ? path_->c_str() : nullptr; }

  int kind;

 protected:
  std::optional<std::string> path_;
};

// A file with buffered reading and writing through a C stream. Large (the
// transfer buffer lives inside), so callers create it on the heap. Every
// read and seek first flushes pending writes. One thread at a time.
class CDiskFile : public CDiskItem {
 public:
  static constexpr int kBufferSize = 65536;
  static constexpr int kMaxTransfer = 0xFFFF;

  CDiskFile() : CDiskItem(kFile) {}
  explicit CDiskFile(const char* path) : CDiskItem(kFile) { SetPath(path); }
  ~CDiskFile() override;

  void SetPath(const char* path) override;
  int64_t GetModifiedTime(bool scan, int* entryCount) override;
  void Reset() override;
  bool Delete(bool renameFirst) override;
  bool Exists() override;

  bool Open(int mode);
  bool OpenPath(const char* path, int mode);
  bool Close();
  bool Flush();
  int64_t GetSize();
  // Reads one line ending in "\n", "\r\n" or a lone "\r"; false at the end
  // of the file (the bytes read stay in line) or when not open.
  bool ReadLine(CStrBuf& line);
  // The rest of the file (from the start when it was open already); opens
  // with mode when closed. Null when the file cannot be opened.
  std::unique_ptr<CStrBuf> ReadAll(int mode);
  // fseek's result; -1 when not open.
  int Seek(int64_t offset, int origin);
  int ReadAppend(int count, CStrBuf* out);
  std::unique_ptr<CStrBuf> ReadAt(int64_t offset, int count);
  std::unique_ptr<CStrBuf> Read(int count);
  // True when all bytes (and the flush, when asked) went out.
  bool Write(int count, const char* bytes, bool flush);
  // Writes at an offset from the start; 0 included.
  bool WriteAt(int64_t offset, const CStrBuf& bytes, bool flush);
  bool WriteString(const char* text, bool flush);
  bool WriteBuffer(const CStrBuf& bytes, bool flush);
  bool Rename(const char* newPath);
  bool MoveTo(const char* newPath);
  bool MoveWithOptions(const char* newPath, bool createFolders, bool clearReadOnly, bool overwrite);
  bool CopyWithOptions(const char* newPath, bool createFolders, bool clearReadOnly, bool overwrite,
                       int folderMode);
  bool SetReadOnly(bool on);
  bool IsReadOnly();

  // CheckFileAccess of the path; kFileOpenHere when the file is open or has no path.
  int CheckAccess();
  // The cached stat record, read on first use or when refresh is asked
  // (zeroed when the path cannot be examined).
  const FileStat& GetInfo(bool refresh);
  // The text after the last '.' of the path; null when there is none.
  const char* GetExtension();
  bool WriteZeros(int64_t count);
  int SetModifiedTime(int64_t time);
  int Truncate(int64_t size);

  bool IsOpen() const { return handle_.stream != nullptr; }
  FILE* Stream() const { return handle_.stream; }

 private:
  bool FlushIfDirty();

  CFileHandle handle_;
  std::unique_ptr<FileStat> stat_;
  const char* extension_ = nullptr;  // points into path_
  std::array<char, kBufferSize> buffer_;
};

// Whole files with an optional first line "Ver%ld.%ld\n"; a file without
// it is version 1.0, which is written without one.
std::unique_ptr<CStrBuf> ReadWholeFile(const char* path, long* major, long* minor, const char* modeWord);
// The content length; *buffer is a zeroed malloc'ed block of length + 2
// (caller frees), null and 0 on failure.
long ReadFileData(const char* path, char** buffer, long* major, long* minor, const char* modeWord);
// Bytes of content written; 0 on any failure. A "w" mode writes to a new
// file that replaces the old one only once it is complete and synced, so a
// failed write leaves the previous content in place; through a symbolic link
// the file it leads to is replaced. permissions -1 keeps an existing file's
// bits (a new one gets 0666 less the umask); kOwnerOnlyFile (files holding
// secrets) or any other value sets exactly those bits.
inline constexpr int kOwnerOnlyFile = 0600;
long WriteWholeFile(const char* path, long length, const char* bytes, const char* modeWord, long major,
                    long minor, int permissions = -1);

// CRC-16 (Crc16Ccitt) and CRC-32 (Crc32) of the whole content; 0 for a
// file that cannot be read.
uint32_t GetFileChecksum(const char* path);
uint32_t GetFileCrc32(const char* path);

bool PathExists(const char* path);
bool IsRegularFile(const char* path);
int64_t GetFileLength(const char* path);
int64_t GetStreamLength(FILE* stream);

bool DeleteFileIfExists(const char* path);
bool RemoveFile(const char* path, bool renameFirst);
constexpr int kTempNameSize = 292;
// "<folder>/qv<hex>.tmp" (thread id in the high 32 bits, a process-wide
// counter in the low 32); the system's temporary folder when folder is null.
// buffer holds kTempNameSize bytes; an empty text when the name would not fit.
char* MakeTempFileName(char* buffer, const char* folder);
std::string MakeTempFileNameString(const char* folder);
template <class Str>
void MakeTempFileNameIn(Str& out, const char* folder) {
  std::string s = MakeTempFileNameString(folder);
  out.Assign(int(s.size()), s.data());
}

// Without overwrite an existing target stays untouched (and a moved source
// stays where it is); that counts as done and the result is true, so tree
// copies go on past files that are already there.
bool CopyFileWithOptions(const char* source, const char* target, const char* modeWord, bool createFolders,
                         bool clearReadOnly, bool overwrite, int folderMode);
bool MoveFileWithOptions(const char* source, const char* target, const char* modeWord, bool createFolders,
                         bool clearReadOnly, bool overwrite);
bool RenameFile(const char* oldPath, const char* newPath);
bool RenameFileRetrying(const char* oldPath, const char* newPath);
bool MoveFileReplacing(const char* oldPath, const char* newPath);
bool SetReadOnly(const char* path, bool on);
bool IsReadOnly(const char* path);
// kFileOk readable, kFileMissing, kFileAccessDenied, kFileBusy (open for
// writing elsewhere), kFileFailed for anything else.
int CheckFileAccess(const char* path);
bool TouchFile(const char* path);
int TruncateStream(FILE* stream, int64_t size);
char* ReadLineFromStream(char* buffer, int size, FILE* stream);

// File times. A file time counts 100 ns ticks since 1601-01-01 UTC.
constexpr int64_t kFileTime1970 = 116444736000000000LL;
bool IsUtcFileSystem(const char* path);
int FileTimeToTime(int64_t fileTime, int64_t* out, bool local);
bool GetFileWriteTime(const char* path, int64_t* out);
int GetFileInfo(const char* path, FileStat* out);
int StatWithFileTimes(const char* path, FileStat* out);
// Seconds since 1970, or -1 for a file time before 1970.
int64_t FileTimeToUnix(int64_t fileTime, int64_t* out);
int64_t GetFileModifiedTime(const char* path);
int StatPath(const char* path, FileStat* out);
bool IsFolder(const char* path);
int64_t GetPathModifiedTime(const char* path);
int64_t GetPathCreatedTime(const char* path);
int SetFileModifiedTime(const char* path, int64_t time);

}  // namespace vireloft
