#pragma once

#include <cstdint>
#include <memory>

#include "shared/base/text/str_buf.h"
#include "shared/platform/threads/sync.h"

namespace vireloft {

// Result codes of the zip archive.
enum ZipResult {
  kZipOk = 0,
  kZipNotOpen = -1,        // no archive open in the needed mode
  kZipNoEntry = -2,        // no (further) entry, an empty entry or a failed source file
  kZipCannotCreate = -4,   // the target file cannot be created
  kZipRefused = -5,        // minizip refused the archive or an entry, or its data is damaged
  kZipBusy = -6,           // an archive is open already, or a bad output argument
  kZipNoStub = -7,         // the stub file cannot be read
  kZipShortWrite = -8,     // fewer bytes written than expected
  kZipCannotRead = -9,     // the archive cannot be opened for reading
  kZipTargetExists = -10,  // the target exists and overwriting is off
  kZipUnsafeName = -11,    // an entry name that would leave the target folder
  kZipTooLarge = -12,      // extraction would pass its limits on bytes written
};
const char* ZipResultText(int result);

// A zip archive on minizip: created and filled with files, buffers or
// streamed entries, or opened for reading and extracted into a folder tree.
// Entries are deflated at level 8, or stored when asked, with the local time
// of their source's last change (the current time for buffers and streams).
// Extraction writes only inside its folder: entry names that are absolute or
// hold a ".." component are refused, and the bytes written are limited in
// total and against the archive's size (kZipTooLarge). AddFile and AddBuffer take the object's
// lock, so several threads may add to one archive; every other operation
// expects one user at a time. The object owns its minizip handles.
class CZipArchive {
 public:
  enum OpenMode { kRead = 0, kCreate = 1, kAddTo = 2 };

  static constexpr int kDeflateLevel = 8;
  static constexpr int kFileChunk = 256 * 1024;
  static constexpr int kReadChunk = 8 * 1024;
  static constexpr int kMaxNameLength = 259;
  static constexpr int kMaxCommentLength = 4095;
  static constexpr int kStubTextField = 2048;
  // ReadFirstEntry keeps an entry in memory: no larger than this.
  static constexpr int64_t kMaxMemoryEntry = 256LL * 1024 * 1024;
  // Extraction from one opened archive writes at most this many bytes in
  // all, and at most kMaxExpansionRatio times the archive's size (but always
  // kMinExtractAllowance), so a small archive cannot fill the disk.
  static constexpr int64_t kMaxExtractedBytes = 1LL << 30;
  static constexpr int64_t kMaxExpansionRatio = 100;
  static constexpr int64_t kMinExtractAllowance = 1LL << 20;

  CZipArchive();
  virtual ~CZipArchive();
  CZipArchive(const CZipArchive&) = delete;
  CZipArchive& operator=(const CZipArchive&) = delete;

  // 0 when an archive is open afterwards, also when one was open already (it
  // stays open); kZipCannotRead when reading fails, kZipRefused otherwise.
  int Open(const char* path, int mode);
  // Closes the writer, writing the comment, and the reader; false when the
  // archive could not be completed on disk.
  bool Close();

  int AddFile(const char* entryName, const char* sourcePath, const char* comment, bool store);
  int AddBuffer(const char* entryName, const CStrBuf& bytes, const char* comment, bool store);
  // A deflated entry written piece by piece.
  int OpenEntry(const char* entryName);
  int WriteEntryData(const CStrBuf& bytes);
  int CloseEntry();

  // With a writer, the comment closing will write; with a reader, the
  // archive's comment; null otherwise.
  CStrBuf* GetComment();

  // The first entry's data and a malloc'ed copy of its name (caller frees).
  int ReadFirstEntry(CStrBuf& out, char** name);
  // Extraction into folder ("." when null) under name, or the entry's own
  // name when name is null.
  int ExtractFirst(const char* folder, const char* name, bool overwrite);
  int ExtractNext(const char* folder, const char* name, bool overwrite);
  int ExtractCurrent(const char* folder, const char* name, bool overwrite);
  // Every entry, overwriting; 0 when the end was reached, else the first error.
  int ExtractAll(const char* folder);

  // The stub, the archive, the value as 4 bytes little-endian and the text
  // in a zero-filled field of kStubTextField bytes, as a new malloc'ed block.
  int JoinWithStub(const char* archivePath, char** out, int* length, bool deleteArchive, uint32_t value,
                   const char* stubPath, const char* text);
  int WriteWithStub(const char* archivePath, const char* outputPath, bool deleteArchive, uint32_t value,
                    const char* stubPath, const char* text);

  bool HasWriter() const { return writer_ != nullptr; }
  bool HasReader() const { return reader_ != nullptr; }

 private:
  // Starts an entry dated dosDate; minizip's result.
  int OpenNewEntry(const char* entryName, const char* comment, bool store, uint32_t dosDate);

  // Bytes extraction from the open reader may still write.
  int64_t ExtractAllowance() const;

  void* writer_ = nullptr;      // zipFile
  void* reader_ = nullptr;      // unzFile
  int64_t archiveBytes_ = 0;    // size of the archive open for reading
  int64_t extractedBytes_ = 0;  // written by extraction since it was opened
  uint32_t entryDosDate_ = 0;   // non-zero while a streamed entry is open
  CStrBuf comment_;
  CMutex lock_;  // taken by AddFile and AddBuffer
};

// A DOS date and time (zip's form) of a time value in local time; 0 for a
// time before 1980 or one that cannot be broken down.
uint32_t TimeToDosDateTime(int64_t time);

}  // namespace vireloft
