#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/mail/spool/store_codes.h"

namespace vireloft {

// Named limits of the fixed-block stores, checked before anything is
// allocated from a length read off disk.
struct BlockStoreLimits {
  static constexpr uint32_t kMinBlockSize = 4;
  static constexpr uint32_t kMaxBlockSize = 65536;
  // Offsets inside a data file are 32-bit.
  static constexpr uint64_t kMaxFileBytes = 0xFFFFFFFFULL;
  // Texts and blobs of the generic record types.
  static constexpr uint32_t kMaxTextLength = 16 * 1024 * 1024;
};

// Result codes shared by the storage primitives, the block store and the
// mail folder, besides kStoreOk and kStoreFull.
enum BlockStoreResult {
  kStoreFailed = -1,
  kStorePastCapacity = -2,
  kStoreNotFound = -3,
  kStoreHeaderRewritten = -5,
  kStoreFileNotCreated = -7,
  kStoreMissingArgument = -8,
  kStorePresizeFailed = -12,
};
const char* BlockStoreResultText(int result);

// Reads a whole small file (header, index, list) through the platform seam:
// false with errno set when it cannot be opened or read, or (EFBIG) when it
// is longer than maxBytes.
bool ReadSmallFile(const char* path, std::string& out, uint64_t maxBytes);

// One data file of a block store: a descriptor with a 64 KB write buffer, so
// that records written field by field leave in few system calls. Block n
// (from 1) lies at ((n - 1) mod blocks per file) x block size. Every transfer
// is positioned (pread/pwrite through the platform seam), so the descriptor's
// own offset is never used. Flush and Close report whether every byte
// reached the file; the destructor closes without writing buffered bytes.
// Owned by one store, which serialises all calls.
class CBlockFile {
 public:
  static constexpr uint32_t kBufferSize = 65536;
  static constexpr uint32_t kDefaultInitialSize = 16384;
  // Data files are private to the service account.
  static constexpr uint32_t kFileMode = 0600;

  CBlockFile(const char* path, uint32_t blockSize, uint32_t blocksPerFile);
  ~CBlockFile();
  CBlockFile(const CBlockFile&) = delete;
  CBlockFile& operator=(const CBlockFile&) = delete;

  // Creates and pre-sizes the file once per object: 0 (also when it exists),
  // -7 when it cannot be created, -12 when the pre-sizing write fails.
  int Create();
  // Opens the existing file for reading and writing; true when open.
  bool OpenDescriptor();
  bool IsOpen() const { return descriptor_ >= 0; }
  int Descriptor() const { return descriptor_; }

  bool SeekBlock(uint64_t block);
  // As SeekBlock, but keeps the buffer when the block starts where the
  // buffered bytes end.
  bool SeekBlockForWrite(uint64_t block);
  // Items written (size x count bytes through the buffer or straight).
  size_t Write(const void* source, size_t size, size_t count);
  // Whole items read; flushes first.
  size_t Read(void* destination, size_t size, size_t count);
  // Writes the buffered bytes; false when one did not reach the file.
  bool Flush();
  // Flush and fsync of everything written since the last sync.
  bool Sync();
  // Flush, sync of unsynced writes, close; false when a byte did not
  // reach the disk.
  bool Close();

  // A 32-bit or 16-bit length and that many bytes into out (NUL after);
  // the length, or 0 with out untouched when the length cannot be read or
  // breaks maxLength or the file's room.
  uint32_t ReadString32(CStrBuf& out, uint32_t maxLength = BlockStoreLimits::kMaxTextLength);
  uint32_t ReadString16(CStrBuf& out);
  // Reads up to the buffer's whole capacity (grown to at least size);
  // size becomes the number of bytes read.
  CStrBuf& ReadChunk(uint32_t& size, CStrBuf& buffer);

  // Bytes from the position to the largest offset a data file may reach:
  // the most any record read here can hold (a record that starts in the
  // file's last blocks runs on past its block range).
  uint64_t RoomLeft() const;
  uint64_t Position() const { return position_; }
  uint64_t BlockOffset(uint64_t block) const;
  const std::string& Path() const { return path_; }
  bool Created() const { return created_; }
  void SetInitialSize(uint32_t bytes) { initialSize_ = bytes; }
  // errno of the last failed call (0 when none failed).
  int LastError() const { return lastError_; }
  // True once a write, flush or sync failed since the last ClearFailure.
  bool Failed() const { return failed_; }
  void ClearFailure() { failed_ = false; }

 private:
  bool Fail(int error);

  std::string path_;
  bool created_ = false;
  uint32_t blockSize_;
  uint32_t blocksPerFile_;
  uint32_t initialSize_ = kDefaultInitialSize;
  int descriptor_ = -1;
  uint64_t position_ = 0;
  uint32_t buffered_ = 0;
  std::unique_ptr<char[]> buffer_;
  bool unsynced_ = false;
  bool failed_ = false;
  int lastError_ = 0;
};

}  // namespace vireloft
