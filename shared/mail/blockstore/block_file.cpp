/*
 * Moves bytes between one data file and memory at offsets computed from block numbers. A seek sets
 * position_, small writes gather in a buffer that belongs at that position, and a flush writes
 * them there and moves position_ past them. Reads flush first, so they see bytes just written. The
 * descriptor must be open before a seek or transfer can succeed, and closing also syncs what was
 * written.
 */
#include "shared/mail/blockstore/block_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"

namespace vireloft {

const char* BlockStoreResultText(int result) {
  switch (result) {
    case kStoreOk:
      return "ok";
    case kStoreFailed:
      return "failed";
    case kStorePastCapacity:
      return "block past the store's capacity";
    case kStoreNotFound:
      return "not found";
    case kStoreHeaderRewritten:
      return "header rewritten or store already open";
    case kStoreFileNotCreated:
      return "data file not created";
    case kStoreMissingArgument:
      return "missing argument";
    case kStoreFull:
      return "store full";
    case kStorePresizeFailed:
      return "data file pre-sizing failed";
    default:
      return "unknown result";
  }
}

// The size check precedes the append, so out holds at most maxBytes. A failed open leaves out
// untouched; a later failure leaves the part read so far.
bool ReadSmallFile(const char* path, std::string& out, uint64_t maxBytes) {
  platform::Env* env = platform::Env::Current();
  int fd = env->Open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  out.clear();
  char chunk[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = env->Read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > maxBytes) {
      errno = EFBIG;
      ok = false;
      break;
    }
    out.append(chunk, size_t(n));
  }
  // Close can overwrite errno, so the reason for a failed read is put back after it.
  int error = errno;
  env->Close(fd);
  errno = error;
  return ok;
}

CBlockFile::CBlockFile(const char* path, uint32_t blockSize, uint32_t blocksPerFile)
    : path_(path != nullptr ? path : ""), blockSize_(blockSize), blocksPerFile_(blocksPerFile) {}

CBlockFile::~CBlockFile() {
  if (descriptor_ >= 0) platform::Env::Current()->Close(descriptor_);
}

// Replaces a zero errno with EIO, so a recorded failure is distinguishable from none, and returns
// false so callers can return it directly.
bool CBlockFile::Fail(int error) {
  lastError_ = error != 0 ? error : EIO;
  failed_ = true;
  return false;
}

int CBlockFile::Create() {
  if (created_) return kStoreOk;
  created_ = true;
  platform::Env* env = platform::Env::Current();
  platform::FsStat st;
  if (env->Stat(path_.c_str(), &st, true) == 0) return kStoreOk;
  descriptor_ = env->Open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (descriptor_ < 0) {
    lastError_ = errno;
    return kStoreFileNotCreated;
  }
  // With 16384 initial bytes and 512-byte blocks this gives 31, so the byte goes to block 32 at
  // offset 15872. An initial size below one block gives 0 and block 1.
  uint32_t blocks =
      std::min<uint32_t>(blocksPerFile_ - 1, std::max<uint32_t>(initialSize_ / blockSize_, 1) - 1);
  // The byte sits at the start of the last pre-sized block, so the file
  // reaches into it and a fresh file always holds whole first blocks.
  bool ok = SeekBlockForWrite(uint64_t(blocks) + 1) && Write("A", 1, 1) == 1;
  // Close comes first in the expression so the descriptor is released even after a failed write.
  // The new file is left closed; OpenDescriptor must follow.
  ok = Close() && ok;
  return ok ? kStoreOk : kStorePresizeFailed;
}

bool CBlockFile::OpenDescriptor() {
  if (descriptor_ >= 0) return true;
  descriptor_ = platform::Env::Current()->Open(path_.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (descriptor_ < 0) return Fail(errno);
  position_ = 0;
  buffered_ = 0;
  return true;
}

// Block numbers run across all files. With 100 blocks per file of 512 bytes, block 101 is at
// offset 0 of its file and block 103 at 1024.
uint64_t CBlockFile::BlockOffset(uint64_t block) const {
  return block == 0 ? 0 : ((block - 1) % blocksPerFile_) * uint64_t(blockSize_);
}

uint64_t CBlockFile::RoomLeft() const {
  // A record that starts in a file's last blocks runs on in the same file.
  uint64_t end = BlockStoreLimits::kMaxFileBytes;
  uint64_t at = position_ + buffered_;
  return at >= end ? 0 : end - at;
}

// The flush must precede the move, since the buffered bytes belong at the old position.
bool CBlockFile::SeekBlock(uint64_t block) {
  bool ok = Flush();
  position_ = BlockOffset(block);
  return ok && descriptor_ >= 0;
}

bool CBlockFile::SeekBlockForWrite(uint64_t block) {
  uint64_t offset = BlockOffset(block);
  if (buffered_ > 0 && offset == position_ + buffered_) return descriptor_ >= 0;
  return SeekBlock(block);
}

size_t CBlockFile::Write(const void* source, size_t size, size_t count) {
  if (size == 0 || count == 0) return count;
  size_t bytes = size * count;
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
  // Success here means buffered, not written; a disk error shows up at the next flush.
  if (bytes <= kBufferSize - buffered_) {
    std::memcpy(buffer_.get() + buffered_, source, bytes);
    buffered_ += uint32_t(bytes);
    return count;
  }
  // Too large for the room left: with 60000 bytes buffered, a 10000-byte write first flushes
  // those, then goes straight to the file, which keeps the bytes in order.
  if (!Flush()) return 0;
  if (descriptor_ < 0) {
    Fail(EBADF);
    return 0;
  }
  if (!platform::WriteFullyAt(descriptor_, source, bytes, int64_t(position_))) {
    Fail(errno);
    return 0;
  }
  unsynced_ = true;
  position_ += bytes;
  return count;
}

// The position advances by whole items: with 3 bytes left, reading one 4-byte item returns 0 and
// stays put. End of file and a read error both just shorten the result.
size_t CBlockFile::Read(void* destination, size_t size, size_t count) {
  if (!Flush() || descriptor_ < 0 || size == 0) return 0;
  size_t want = size * count;
  size_t got = 0;
  auto* out = static_cast<char*>(destination);
  platform::Env* env = platform::Env::Current();
  while (got < want) {
    ssize_t n = env->ReadAt(descriptor_, out + got, want - got, int64_t(position_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  size_t items = got / size;
  position_ += items * size;
  return items;
}

bool CBlockFile::Flush() {
  if (buffered_ == 0) return true;
  if (descriptor_ < 0) {
    buffered_ = 0;
    return Fail(EBADF);
  }
  bool ok = platform::WriteFullyAt(descriptor_, buffer_.get(), buffered_, int64_t(position_));
  int error = errno;
  // The buffer is emptied even after a failed write, so callers must keep their own copy of the
  // data until a flush succeeds.
  position_ += buffered_;
  buffered_ = 0;
  if (!ok) return Fail(error);
  unsynced_ = true;
  return true;
}

// A failed fsync leaves unsynced_ set, so the next call tries again.
bool CBlockFile::Sync() {
  bool ok = Flush();
  if (descriptor_ >= 0 && unsynced_) {
    if (!platform::SyncDescriptor(descriptor_)) return Fail(errno);
    unsynced_ = false;
  }
  return ok;
}

bool CBlockFile::Close() {
  bool ok = Sync();
  if (descriptor_ >= 0) {
    if (platform::Env::Current()->Close(descriptor_) != 0) ok = Fail(errno);
    descriptor_ = -1;
  }
  position_ = 0;
  buffered_ = 0;
  unsynced_ = false;
  return ok;
}

// The length is little-endian. An empty text also returns 0, but then the position has moved past
// the length, whereas a failure leaves it where it was.
uint32_t CBlockFile::ReadString32(CStrBuf& out, uint32_t maxLength) {
  unsigned char raw[4];
  uint64_t at = position_;
  if (Read(raw, 4, 1) != 1) return 0;
  uint32_t length =
      uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 | uint32_t(raw[3]) << 24;
  // Checked before allocating; the last bound keeps length + 1 within int.
  if (length > maxLength || length > RoomLeft() || length >= 0x7FFFFFFF) {
    position_ = at;
    return 0;
  }
  CStrBuf text(int(length) + 1);
  if (length > 0 && Read(text.data, 1, length) != length) {
    position_ = at;
    return 0;
  }
  text.data[length] = '\0';
  text.length = int(length);
  out.TakeFrom(text);
  return length;
}

uint32_t CBlockFile::ReadString16(CStrBuf& out) {
  unsigned char raw[2];
  uint64_t at = position_;
  if (Read(raw, 2, 1) != 1) return 0;
  uint32_t length = uint32_t(raw[0]) | uint32_t(raw[1]) << 8;
  if (length > RoomLeft()) {
    position_ = at;
    return 0;
  }
  CStrBuf text(int(length) + 1);
  if (length > 0 && Read(text.data, 1, length) != length) {
    position_ = at;
    return 0;
  }
  text.data[length] = '\0';
  text.length = int(length);
  out.TakeFrom(text);
  return length;
}

// A buffer of capacity 4096 asked for 100 bytes may receive up to 4095, one being kept for the
// NUL, so callers must use the returned size.
CStrBuf& CBlockFile::ReadChunk(uint32_t& size, CStrBuf& buffer) {
  if (size == 0) return buffer;
  size = std::min<uint32_t>(size, uint32_t(std::min<uint64_t>(RoomLeft(), BlockStoreLimits::kMaxTextLength)));
  if (buffer.capacity < int(size) + 1) buffer.SetCapacity(int(size) + 1);
  size_t got = Read(buffer.data, 1, size_t(buffer.capacity - 1));
  buffer.length = int(got);
  buffer.data[got] = '\0';
  size = uint32_t(got);
  return buffer;
}

}  // namespace vireloft
