/*
 * Opens, reads, writes, copies, moves and dates files by path on top of the platform layer.
 * CFileHandle owns a stream and a descriptor, and CDiskFile adds a path, a cached stat and a
 * transfer buffer. Written data is marked dirty, and CDiskFile flushes it before it reads, seeks
 * or measures the stream. CDiskFile methods that rename, copy, delete or date the file close the
 * stream first and then call the free functions, which convert paths with DiskPath before they
 * reach the platform. Several retry or forgiving paths depend on errno as the platform call left
 * it.
 */
#include "shared/base/io/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "shared/base/io/io_results.h"
#include "shared/base/io/paths.h"
#include "shared/base/text/hashes.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/fs/stream.h"
#include "shared/platform/threads/native_thread.h"
#include "shared/platform/threads/sync.h"

namespace vireloft {
namespace {

// Indexed by open mode 0 to 4, in step with kFlags in OpenDescriptor. Open takes the first match
// for a word, so "rb+" gives index 1.
const char* const kStreamModes[] = {"rb", "rb+", "rb+", "wb+", "ab"};

// Streams go through the platform seam and are close-on-exec, so spawned
// programs do not inherit them.
FILE* OpenStreamText(const std::string& path, const char* mode) {
  return platform::OpenStream(path.c_str(), mode);
}

void SleepMilliseconds(int ms) { SleepMs(uint32_t(ms)); }

void CopyStat(const platform::FsStat& in, FileStat* out) {
  out->device = in.device;
  out->inode = in.inode;
  out->mode = in.mode;
  out->links = in.links;
  out->user = in.user;
  out->group = in.group;
  out->rdev = in.rdev;
  out->size = in.size;
  out->accessTime = in.accessTime;
  out->writeTime = in.writeTime;
  out->creationTime = in.creationTime;
}

std::string FolderOfPath(const std::string& path) {
  // Both separators count. "a/b.txt" gives "a", and a name without a separator gives an empty
  // string.
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// Options shared by copy and move: the target's folder, a read-only target.
void PrepareTarget(const std::string& target, bool createFolders, bool clearReadOnly, int folderMode) {
  // Results are not checked here; the copy or move that follows decides the outcome.
  if (createFolders) {
    std::string folder = FolderOfPath(target);
    if (!folder.empty() && !FileExists(folder.c_str())) CreateFolderPath(folder.c_str(), folderMode);
  }
  if (clearReadOnly && IsReadOnly(target.c_str())) SetReadOnly(target.c_str(), false);
}

// Length of a "Ver<major>.<minor>" line ending in "\n" or "\r\n" at the
// start of head, or 0 when head does not start with such a line.
size_t ParseVersionHeader(const char* head, size_t count, long* major, long* minor) {
  // Reads from a byte block that need not be terminated, so each index is tested against count
  // first. "Ver2.15\nabc" sets 2 and 15 and returns 8; when 0 is returned, the outputs are
  // untouched.
  if (count < 3 || std::memcmp(head, "Ver", 3) != 0) return 0;
  size_t i = 3;
  // Stops after 18 digits so that a 64-bit value cannot overflow. A longer number then fails the
  // test for the dot or line end, and the header is rejected.
  auto number = [&](long* value) {
    size_t start = i;
    long v = 0;
    while (i < count && head[i] >= '0' && head[i] <= '9' && i - start < 18) v = v * 10 + (head[i++] - '0');
    *value = v;
    return i > start;
  };
  long a = 0, b = 0;
  if (!number(&a) || i >= count || head[i] != '.') return 0;
  ++i;
  if (!number(&b)) return 0;
  if (i < count && head[i] == '\n') {
    ++i;
  } else if (i + 1 < count && head[i] == '\r' && head[i + 1] == '\n') {
    i += 2;
  } else {
    return 0;
  }
  *major = a;
  *minor = b;
  return i;
}

// Shared by all threads, and atomic so that no two calls draw the same number until it wraps.
std::atomic<uint32_t> g_tempCounter{0};

}  // namespace

FILE* OpenFileByModeIndex(const char* path, int mode) {
  if (path == nullptr || *path == '\0' || mode < 0 || mode > 4) return nullptr;
  std::string disk = DiskPath(path);
  FILE* f = OpenStreamText(disk, kStreamModes[mode]);
  // "rb+" fails on a missing file and "wb+" would empty an existing one, so creation is tried only
  // after the plain open has failed.
  if (f == nullptr && mode == OpenReadWriteCreate) f = OpenStreamText(disk, "wb+");
  return f;
}

// ---- CFileHandle ----

bool CFileHandle::OpenStream(const char* path, const char* mode) {
  // The old file is closed even when the new arguments turn out to be unusable.
  Close();
  dirty = false;
  if (path == nullptr || mode == nullptr) return false;
  stream = OpenStreamText(DiskPath(path), mode);
  return stream != nullptr;
}

bool CFileHandle::OpenStreamByIndex(const char* path, int mode) {
  Close();
  dirty = false;
  stream = OpenFileByModeIndex(path, mode);
  return stream != nullptr;
}

bool CFileHandle::OpenDescriptor(const char* path, int mode) {
  // Modes 2 to 4 may create the file, which is why the open call carries permissions. O_CLOEXEC
  // keeps the descriptor out of spawned programs, as with streams.
  static const int kFlags[] = {O_RDONLY, O_RDWR, O_RDWR | O_CREAT, O_WRONLY | O_CREAT,
                               O_WRONLY | O_CREAT | O_APPEND};
  Close();
  if (path == nullptr || mode < 0 || mode > 4) return false;
  descriptor = platform::Env::Current()->Open(DiskPath(path).c_str(), kFlags[mode] | O_CLOEXEC, 0666);
  return descriptor != -1;
}

bool CFileHandle::Open(const char* path, const char* modeWord) {
  // A null or unknown word falls back to this mode: "rb" selects index 0, but "r" matches nothing
  // and opens for reading and writing.
  int index = OpenReadWrite;
  if (modeWord != nullptr) {
    for (int i = 0; i < 5; ++i) {
      if (std::strcmp(modeWord, kStreamModes[i]) == 0) {
        index = i;
        break;
      }
    }
  }
  return OpenDescriptor(path, index);
}

int CFileHandle::ReadItems(void* buffer, int itemSize, int count) {
  if (descriptor < 0 || buffer == nullptr || itemSize <= 0 || count <= 0) return 0;
  size_t want = size_t(itemSize) * size_t(count);
  size_t got = 0;
  char* p = static_cast<char*>(buffer);
  // One read may deliver less than was asked, so the loop goes on until the buffer is full, the
  // file ends or an error other than an interrupted call occurs.
  while (got < want) {
    ssize_t n = platform::Env::Current()->Read(descriptor, p + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  // Whole items only: 20 bytes read with an item size of 8 give 2. The 4 odd bytes are in the
  // buffer and have been consumed from the file.
  return int(got / size_t(itemSize));
}

bool CFileHandle::Close() {
  bool ok = true;
  if (stream != nullptr) {
    // Closing flushes buffered data, so this result may be the first sign of a failed write. Both
    // members are cleared even on failure, which makes a second Close harmless.
    ok = std::fclose(stream) == 0;
    stream = nullptr;
  }
  if (descriptor >= 0) {
    ok = platform::Env::Current()->Close(descriptor) == 0 && ok;
    descriptor = -1;
  }
  dirty = false;
  return ok;
}

// ---- CDiskItem / CDiskFile ----

void CDiskItem::SetPath(const char* path) {
  if (path == nullptr) {
    path_.reset();
  } else {
    path_ = path;
  }
}

CDiskFile::~CDiskFile() { handle_.Close(); }

void CDiskFile::SetPath(const char* path) {
  // extension_ points into the path string and would dangle once that string changes.
  extension_ = nullptr;
  CDiskItem::SetPath(path);
}

int64_t CDiskFile::GetModifiedTime(bool, int*) { return GetFileModifiedTime(GetPath()); }

// The path is kept. The stat has to go because GetSize believes it before looking at the file.
void CDiskFile::Reset() {
  handle_.Close();
  stat_.reset();
  extension_ = nullptr;
}

bool CDiskFile::Delete(bool renameFirst) {
  Close();
  return RemoveFile(GetPath(), renameFirst);
}

bool CDiskFile::Exists() { return PathExists(GetPath()); }

bool CDiskFile::Open(int mode) {
  Close();
  if (!path_) return false;
  return handle_.OpenStreamByIndex(path_->c_str(), mode);
}

bool CDiskFile::OpenPath(const char* path, int mode) {
  Close();
  // A null path closes the current file but leaves the stored path alone.
  if (path == nullptr) return false;
  SetPath(path);
  return Open(mode);
}

bool CDiskFile::Close() {
  if (handle_.stream == nullptr) return true;
  return handle_.Close();
}

bool CDiskFile::FlushIfDirty() {
  if (!handle_.dirty || handle_.stream == nullptr) return true;
  // Standard C requires a flush or a seek between writing and reading on the same stream, so the
  // reading methods call this first. The flag is cleared before the flush, so a failure is
  // reported once and not tried again.
  handle_.dirty = false;
  return std::fflush(handle_.stream) == 0;
}

bool CDiskFile::Flush() { return FlushIfDirty(); }

int64_t CDiskFile::GetSize() {
  // A cached stat wins over the open stream, so after GetInfo the size stays as recorded until a
  // refresh or Reset. The last branch fills that cache itself.
  if (stat_) return stat_->size;
  if (handle_.stream != nullptr) {
    FlushIfDirty();
    return GetStreamLength(handle_.stream);
  }
  return GetInfo(true).size;
}

bool CDiskFile::ReadLine(CStrBuf& line) {
  line.Empty();
  if (handle_.stream == nullptr) return false;
  FlushIfDirty();
  for (;;) {
    int c = std::fgetc(handle_.stream);
    // A last line without a line end also returns false, yet its text is in line; false does not
    // mean that nothing was read.
    if (c == EOF) return false;
    if (c == '\n') return true;
    if (c == '\r') {
      int next = std::fgetc(handle_.stream);
      // A lone '\r' ends a line as well, so the character after it belongs to the next line and is
      // pushed back: "a\rb" gives "a", then "b".
      if (next != '\n' && next != EOF) std::ungetc(next, handle_.stream);
      return true;
    }
    line.AppendChar(char(c));
  }
}

std::unique_ptr<CStrBuf> CDiskFile::ReadAll(int mode) {
  // An open stream is rewound, so the result starts at the beginning of the file wherever the
  // position was. A stream opened here stays open afterwards.
  if (handle_.stream != nullptr) {
    FlushIfDirty();
    std::rewind(handle_.stream);
  } else if (!Open(mode)) {
    return nullptr;
  }
  auto out = std::make_unique<CStrBuf>();
  for (;;) {
    size_t n = std::fread(buffer_.data(), 1, kMaxTransfer, handle_.stream);
    if (n > 0) out->AppendBytes(int(n), buffer_.data());
    // A short read means the end or an error; either way the bytes gathered so far are returned.
    if (n < size_t(kMaxTransfer)) break;
  }
  return out;
}

int CDiskFile::Seek(int64_t offset, int origin) {
  if (handle_.stream == nullptr) return -1;
  FlushIfDirty();
  return ::fseeko(handle_.stream, off_t(offset), origin);
}

int CDiskFile::ReadAppend(int count, CStrBuf* out) {
  if (handle_.stream == nullptr || out == nullptr || count <= 0) return 0;
  FlushIfDirty();
  int total = 0;
  while (total < count) {
    // Each piece is limited to what buffer_ is filled with at once, and a short piece ends the
    // loop. The result is the number of bytes appended.
    size_t step = size_t(std::min(count - total, kMaxTransfer));
    size_t n = std::fread(buffer_.data(), 1, step, handle_.stream);
    if (n > 0) out->AppendBytes(int(n), buffer_.data());
    total += int(n);
    if (n < step) break;
  }
  return total;
}

std::unique_ptr<CStrBuf> CDiskFile::ReadAt(int64_t offset, int count) {
  if (offset < 0 || handle_.stream == nullptr) return nullptr;
  // Seeking beyond the end succeeds on a regular file, so such an offset gives an empty buffer and
  // not null.
  if (Seek(offset, SEEK_SET) != 0) return nullptr;
  return Read(count);
}

std::unique_ptr<CStrBuf> CDiskFile::Read(int count) {
  // Null means that no stream is open; at the end of the file the caller gets an empty buffer.
  if (handle_.stream == nullptr) return nullptr;
  auto out = std::make_unique<CStrBuf>();
  ReadAppend(count, out.get());
  return out;
}

bool CDiskFile::Write(int count, const char* bytes, bool flush) {
  // Writing nothing succeeds even without an open stream, which is also how WriteString treats
  // null text.
  if (count <= 0) return true;
  if (handle_.stream == nullptr || bytes == nullptr) return false;
  int done = 0;
  while (done < count) {
    size_t step = size_t(std::min(count - done, kMaxTransfer));
    size_t n = std::fwrite(bytes + done, 1, step, handle_.stream);
    // Set after a partial write too, since those bytes are also waiting in the stream.
    if (n > 0) handle_.dirty = true;
    done += int(n);
    if (n < step) break;
  }
  if (done < count) return false;
  return !flush || FlushIfDirty();
}

bool CDiskFile::WriteAt(int64_t offset, const CStrBuf& bytes, bool flush) {
  if (offset < 0 || handle_.stream == nullptr) return false;
  if (Seek(offset, SEEK_SET) != 0) return false;
  return WriteBuffer(bytes, flush);
}

bool CDiskFile::WriteString(const char* text, bool flush) {
  return Write(text != nullptr ? int(std::strlen(text)) : 0, text, flush);
}

bool CDiskFile::WriteBuffer(const CStrBuf& bytes, bool flush) {
  return Write(bytes.length, bytes.data, flush);
}

bool CDiskFile::Rename(const char* newPath) {
  Close();
  // Passes through RenameFile, which does not ask to overwrite, whereas MoveTo replaces an
  // existing target. In both, the stored path changes only after success.
  if (!RenameFile(GetPath(), newPath)) return false;
  SetPath(newPath);
  return true;
}

bool CDiskFile::MoveTo(const char* newPath) {
  Close();
  if (!MoveFileReplacing(GetPath(), newPath)) return false;
  SetPath(newPath);
  return true;
}

bool CDiskFile::MoveWithOptions(const char* newPath, bool createFolders, bool clearReadOnly, bool overwrite) {
  Close();
  return MoveFileWithOptions(GetPath(), newPath, nullptr, createFolders, clearReadOnly, overwrite);
}

bool CDiskFile::CopyWithOptions(const char* newPath, bool createFolders, bool clearReadOnly, bool overwrite,
                                int folderMode) {
  Close();
  return CopyFileWithOptions(GetPath(), newPath, nullptr, createFolders, clearReadOnly, overwrite,
                             folderMode);
}

bool CDiskFile::SetReadOnly(bool on) { return vireloft::SetReadOnly(GetPath(), on); }

bool CDiskFile::IsReadOnly() { return vireloft::IsReadOnly(GetPath()); }

int CDiskFile::CheckAccess() {
  if (handle_.stream != nullptr || !path_) return kFileOpenHere;
  return CheckFileAccess(path_->c_str());
}

const FileStat& CDiskFile::GetInfo(bool refresh) {
  if (!stat_ || refresh) {
    // A refresh replaces the object, so a reference from an earlier call dies here, as it does on
    // Reset. If the file cannot be examined, the caller gets a default FileStat.
    stat_ = std::make_unique<FileStat>();
    if (GetFileInfo(GetPath(), stat_.get()) != 0) *stat_ = FileStat();
  }
  return *stat_;
}

const char* CDiskFile::GetExtension() {
  if (extension_ == nullptr && path_) {
    size_t dot = path_->rfind('.');
    // Points into path_ and is cached until the path changes or Reset. "x.tar.gz" gives "gz"; a
    // path without a dot gives null.
    if (dot != std::string::npos) extension_ = path_->c_str() + dot + 1;
  }
  return extension_;
}

bool CDiskFile::WriteZeros(int64_t count) {
  if (handle_.stream == nullptr) return false;
  char zeros[4096] = {};
  while (count > 0) {
    // Writes from the current position in blocks of at most 4096: a count of 10000 goes out as
    // 4096, 4096 and 1808.
    int step = int(std::min<int64_t>(count, sizeof(zeros)));
    if (!Write(step, zeros, false)) return false;
    count -= step;
  }
  // rewind returns no result and clears the stream's error state, so the flush is checked before
  // it.
  if (!FlushIfDirty()) return false;
  std::rewind(handle_.stream);
  return true;
}

int CDiskFile::SetModifiedTime(int64_t time) {
  // Closing later could still write buffered data and so replace the time set here.
  Close();
  return SetFileModifiedTime(GetPath(), time);
}

int CDiskFile::Truncate(int64_t size) {
  if (handle_.stream == nullptr) return -1;
  return TruncateStream(handle_.stream, size);
}

// ---- Whole files ----

long ReadFileData(const char* path, char** buffer, long* major, long* minor, const char* modeWord) {
  *buffer = nullptr;
  // Each early return leaves *buffer null. An empty file also returns 0 but with an allocated
  // block, so the pointer tells the two apart.
  if (path == nullptr || *path == '\0') return 0;
  CFileHandle handle;
  if (!handle.OpenStream(path, modeWord != nullptr ? modeWord : "rb")) return 0;
  FILE* f = handle.stream;
  char head[64];
  size_t headCount = 0;
  size_t headerLength = 0;
  if (major != nullptr) {
    headCount = std::fread(head, 1, sizeof(head), f);
    long a = 1, b = 0;
    headerLength = ParseVersionHeader(head, headCount, &a, &b);
    // A file without a header counts as version 1.0, which matches WriteWholeFile leaving the
    // header out for 1.0. When major is null no header is looked for, and one that exists stays
    // part of the data.
    if (headerLength == 0) {
      a = 1;
      b = 0;
    }
    *major = a;
    if (minor != nullptr) *minor = b;
  } else if (minor != nullptr) {
    *minor = 0;
  }
  if (::fseeko(f, 0, SEEK_END) != 0) return 0;
  off_t fileLength = ::ftello(f);
  // The limit keeps the length plus its two spare bytes within an int, as ReadWholeFile needs.
  if (fileLength < 0 || fileLength - off_t(headerLength) > off_t(0x7FFFFFF0)) return 0;
  size_t length = size_t(fileLength) - headerLength;
  // The zeroed spare bytes leave room for a terminator after the content, so text can be used as a
  // string.
  char* block = static_cast<char*>(std::calloc(length + 2, 1));
  if (block == nullptr) return 0;
  // Bytes read along with the header are reused. For a 100-byte file with an 8-byte header, length
  // is 92, the 56 bytes left in head are copied, and the remaining 36 are read from offset 64.
  size_t fromHead = std::min(headCount - headerLength, length);
  std::memcpy(block, head + headerLength, fromHead);
  size_t got = fromHead;
  // Measuring the length moved the position to the end, so it has to be set again before reading
  // on.
  if (::fseeko(f, off_t(headerLength + fromHead), SEEK_SET) == 0) {
    while (got < length) {
      size_t n = std::fread(block + got, 1, length - got, f);
      if (n == 0) break;
      got += n;
    }
  }
  block[got] = '\0';
  *buffer = block;
  return long(got);
}

std::unique_ptr<CStrBuf> ReadWholeFile(const char* path, long* major, long* minor, const char* modeWord) {
  auto out = std::make_unique<CStrBuf>();
  char* block = nullptr;
  long count = ReadFileData(path, &block, major, minor, modeWord);
  // The result is never null: a failed read gives an empty buffer. The block is not freed here
  // because it is handed to the buffer.
  if (block != nullptr) {
    out->AttachBuffer(int(count + 2), int(count), &block);
  } else {
    out->Assign(0, nullptr);
  }
  return out;
}

long WriteWholeFile(const char* path, long length, const char* bytes, const char* modeWord, long major,
                    long minor, int permissions) {
  // An empty content is refused, so this cannot be used to create or empty a file. The result
  // counts content bytes without the header.
  if (path == nullptr || *path == '\0' || bytes == nullptr || length <= 0) return 0;
  std::string header;
  // Version 2.5 writes "Ver2.5\n" ahead of the content, the form ParseVersionHeader accepts.
  if (!(major == 1 && minor == 0))
    header = "Ver" + std::to_string(major) + "." + std::to_string(minor) + "\n";
  const char* mode = modeWord != nullptr ? modeWord : "wb";
  std::string disk = DiskPath(path);
  // Modes that start the file afresh join header and content, so that one call replaces the whole
  // file. Other modes, such as "ab", go through a stream below.
  if (mode[0] == 'w') {
    std::string all = header;
    all.append(bytes, size_t(length));
    return platform::ReplaceFileAtomically(disk.c_str(), all.data(), all.size(), permissions) ? length : 0;
  }
  CFileHandle handle;
  if (!handle.OpenStream(path, mode)) return 0;
  if (permissions != platform::kKeepMode &&
      platform::Env::Current()->ChangeDescriptorMode(platform::StreamDescriptor(handle.stream),
                                                     uint32_t(permissions)) != 0)
    return 0;
  if (!header.empty() && std::fwrite(header.data(), 1, header.size(), handle.stream) != header.size())
    return 0;
  size_t written = std::fwrite(bytes, 1, size_t(length), handle.stream);
  // The close is checked before success is reported, because buffered bytes may fail to reach the
  // file only then.
  if (!handle.Close()) return 0;
  return long(written);
}

uint32_t GetFileChecksum(const char* path) {
  auto content = ReadWholeFile(path, nullptr, nullptr, "rb");
  // There is no separate error value: a file that cannot be read is summed like one with no
  // content.
  return Crc16Ccitt(content->length, content->data);
}

uint32_t GetFileCrc32(const char* path) {
  auto content = ReadWholeFile(path, nullptr, nullptr, "rb");
  return Crc32(content->length, content->data);
}

// ---- Tests and sizes ----

bool PathExists(const char* path) {
  platform::FsStat st;
  return path != nullptr && platform::StatFile(DiskPath(path).c_str(), &st);
}

bool IsRegularFile(const char* path) {
  FileStat st;
  return GetFileInfo(path, &st) == 0 && (st.mode & kFileStatRegular) != 0;
}

int64_t GetFileLength(const char* path) {
  platform::FsStat st;
  // A missing file and an empty one both give 0.
  if (path == nullptr || !platform::StatFile(DiskPath(path).c_str(), &st)) return 0;
  return st.size;
}

int64_t GetStreamLength(FILE* stream) {
  if (stream == nullptr) return 0;
  // The position is saved and put back, so a caller halfway through the stream can go on reading.
  // A stream that cannot seek gives 0.
  off_t here = ::ftello(stream);
  if (here < 0 || ::fseeko(stream, 0, SEEK_END) != 0) return 0;
  off_t end = ::ftello(stream);
  ::fseeko(stream, here, SEEK_SET);
  return end < 0 ? 0 : int64_t(end);
}

// ---- Removal and names ----

bool DeleteFileIfExists(const char* path) {
  if (!PathExists(path)) return false;
  return platform::Env::Current()->Unlink(DiskPath(path).c_str()) == 0;
}

bool RemoveFile(const char* path, bool renameFirst) {
  if (path == nullptr || *path == '\0') return false;
  std::string disk = DiskPath(path);
  if (renameFirst) {
    std::string temp = MakeTempFileNameString(FolderOfPath(disk).empty() ? "." : FolderOfPath(disk).c_str());
    // Moves "a/b.txt" to a fresh temp name in "a" and unlinks it there, which frees the old name
    // first. If the move fails, the file is unlinked under its own name below.
    if (!temp.empty() && platform::MoveFile(disk.c_str(), temp.c_str(), false))
      return platform::Env::Current()->Unlink(temp.c_str()) == 0;
  }
  return platform::Env::Current()->Unlink(disk.c_str()) == 0;
}

std::string MakeTempFileNameString(const char* folder) {
  std::string base = folder != nullptr ? std::string(folder) : platform::TempFolder();
  base = paths_detail::WithTrailingSeparator(base);
  // The thread id fills the upper half and the counter the lower: thread 5 with counter 3 gives
  // "qv500000003.tmp". The file is not created here.
  uint64_t number = (uint64_t(platform::CurrentThreadId()) << 32) | uint64_t(++g_tempCounter);
  char hex[32];
  std::snprintf(hex, sizeof(hex), "qv%llx.tmp", static_cast<unsigned long long>(number));
  return base + hex;
}

char* MakeTempFileName(char* buffer, const char* folder) {
  if (buffer == nullptr) return nullptr;
  std::string name = MakeTempFileNameString(folder);
  // A name that does not fit becomes an empty string, since a cut-off name would point to another
  // file. The buffer must hold kTempNameSize bytes.
  if (name.size() >= size_t(kTempNameSize)) name.clear();
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return buffer;
}

// ---- Copy, move, rename, attributes ----

bool CopyFileWithOptions(const char* source, const char* target, const char*, bool createFolders,
                         bool clearReadOnly, bool overwrite, int folderMode) {
  if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
  std::string to = DiskPath(target);
  PrepareTarget(to, createFolders, clearReadOnly, folderMode);
  if (platform::CopyFile(DiskPath(source).c_str(), to.c_str(), overwrite)) return true;
  // errno must still be that of the copy, so no other call may come between.
  return !overwrite && errno == EEXIST;  // an existing target is kept and counts as done
}

bool MoveFileWithOptions(const char* source, const char* target, const char*, bool createFolders,
                         bool clearReadOnly, bool overwrite) {
  if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
  std::string to = DiskPath(target);
  PrepareTarget(to, createFolders, clearReadOnly, 0700);
  if (platform::MoveFile(DiskPath(source).c_str(), to.c_str(), overwrite)) return true;
  return !overwrite && errno == EEXIST;  // an existing target is kept and counts as done
}

bool RenameFile(const char* oldPath, const char* newPath) {
  if (oldPath == nullptr || newPath == nullptr) return false;
  return platform::MoveFile(DiskPath(oldPath).c_str(), DiskPath(newPath).c_str(), false);
}

bool RenameFileRetrying(const char* oldPath, const char* newPath) {
  // Makes at most 26 tries with 25 waits of 10 ms, about a quarter of a second in all.
  for (int attempt = 0; attempt <= 25; ++attempt) {
    if (attempt > 0) SleepMilliseconds(10);
    if (RenameFile(oldPath, newPath)) return true;
    // Waiting does not help when the source is missing or the target exists, so these end the loop
    // at once.
    if (errno == ENOENT || errno == EEXIST) return false;
  }
  return false;
}

bool MoveFileReplacing(const char* oldPath, const char* newPath) {
  if (oldPath == nullptr || newPath == nullptr) return false;
  std::string from = DiskPath(oldPath), to = DiskPath(newPath);
  for (int attempt = 0; attempt <= 6; ++attempt) {
    if (attempt > 0) SleepMilliseconds(2);
    if (platform::MoveFile(from.c_str(), to.c_str(), true)) return true;
    // Only a busy file is worth another try. With 7 tries and 6 waits of 2 ms, the waiting adds up
    // to about 12 ms.
    if (errno != EBUSY && errno != ETXTBSY) return false;
  }
  return false;
}

bool SetReadOnly(const char* path, bool on) {
  return path != nullptr && platform::SetWritable(DiskPath(path).c_str(), !on);
}

bool IsReadOnly(const char* path) {
  platform::FsStat st;
  if (path == nullptr || !platform::StatFile(DiskPath(path).c_str(), &st)) return false;
  // Looks at the owner's write bit alone. A missing file counts as not read-only, so PrepareTarget
  // leaves a new target alone.
  return (st.mode & S_IWUSR) == 0;
}

int CheckFileAccess(const char* path) {
  if (path == nullptr || *path == '\0') return kFileMissing;
  switch (platform::ProbeReadAccess(DiskPath(path).c_str())) {
    case 0:
      return kFileOk;
    case ENOENT:
    // A parent in the path that is not a folder means the file cannot exist, so this counts as
    // missing.
    case ENOTDIR:
      return kFileMissing;
    case EACCES:
    case EPERM:
      return kFileAccessDenied;
    case EBUSY:
      return kFileBusy;
    default:
      return kFileFailed;
  }
}

bool TouchFile(const char* path) {
  CFileHandle handle;
  if (!handle.OpenStream(path, "rb+")) return false;
  int c = std::fgetc(handle.stream);
  if (c == EOF) return false;
  // Writes the first byte back over itself, which renews the write time and keeps the content. The
  // seek is also required between a read and a write on one stream. An empty file has no byte to
  // rewrite and returns false above.
  if (std::fseek(handle.stream, 0, SEEK_SET) != 0 || std::fputc(c, handle.stream) == EOF) return false;
  return handle.Close();
}

int TruncateStream(FILE* stream, int64_t size) {
  if (stream == nullptr) return -1;
  // Buffered bytes must reach the file before the cut, or a later flush could write them beyond
  // the new end.
  if (std::fflush(stream) != 0) return -1;
  // A size of -1 means the current position: at offset 120 the file is cut to 120 bytes. Other
  // negative sizes are refused.
  if (size == -1) {
    off_t here = ::ftello(stream);
    if (here < 0) return -1;
    size = here;
  }
  if (size < 0) return -1;
  int fd = platform::StreamDescriptor(stream);
  if (fd < 0) fd = fileno(stream);
  return platform::Env::Current()->Truncate(fd, size);
}

char* ReadLineFromStream(char* buffer, int size, FILE* stream) {
  if (buffer == nullptr || size <= 0 || stream == nullptr) return nullptr;
  if (std::fgets(buffer, size, stream) == nullptr) return nullptr;
  size_t n = std::strlen(buffer);
  // Removes the '\n' but keeps a '\r' before it. A line longer than size - 1 arrives in pieces
  // over several calls, with nothing to mark a piece as unfinished.
  if (n > 0 && buffer[n - 1] == '\n') buffer[n - 1] = '\0';
  return buffer;
}

// ---- File times ----

// Every Linux file system keeps its times in UTC.
bool IsUtcFileSystem(const char*) { return true; }

int FileTimeToTime(int64_t fileTime, int64_t* out, bool local) {
  if (out == nullptr) return -1;
  if (!local) {
    *out = (fileTime - kFileTime1970) / 10000000;
    return 0;
  }
  // The file time is taken as local wall-clock time and converted back.
  int64_t seconds = (fileTime - kFileTime1970) / 10000000;
  time_t t = time_t(seconds);
  struct tm parts {};
  // Splitting as UTC and joining as local time shifts the value by the zone's offset: a file time
  // reading 12:00 in a zone two hours ahead of UTC becomes 10:00 UTC. A tm_isdst of -1 lets mktime
  // work out daylight saving for that date.
  if (::gmtime_r(&t, &parts) == nullptr) return -1;
  parts.tm_isdst = -1;
  time_t converted = std::mktime(&parts);
  if (converted == time_t(-1)) return -1;
  *out = converted;
  return 0;
}

bool GetFileWriteTime(const char* path, int64_t* out) {
  platform::FsStat st;
  if (path == nullptr || out == nullptr || !platform::StatFile(DiskPath(path).c_str(), &st)) return false;
  *out = st.writeTime;
  return true;
}

int GetFileInfo(const char* path, FileStat* out) {
  platform::FsStat st;
  // On failure out keeps its old content, so callers must test the result before using it.
  if (path == nullptr || out == nullptr || !platform::StatFile(DiskPath(path).c_str(), &st)) return -1;
  CopyStat(st, out);
  return 0;
}

int StatWithFileTimes(const char* path, FileStat* out) { return GetFileInfo(path, out); }

int64_t FileTimeToUnix(int64_t fileTime, int64_t* out) {
  // There are 10000000 ticks to a second and fractions are dropped: 25000000 ticks after the 1970
  // mark give 2. Times before the mark give -1.
  int64_t value = fileTime >= kFileTime1970 ? (fileTime - kFileTime1970) / 10000000 : -1;
  if (out != nullptr) *out = value;
  return value;
}

int64_t GetFileModifiedTime(const char* path) {
  FileStat st;
  if (path == nullptr || *path == '\0' || StatWithFileTimes(path, &st) != 0) return 0;
  return st.writeTime;
}

int StatPath(const char* path, FileStat* out) {
  if (path == nullptr || *path == '\0') return -1;
  std::string p(path);
  // CDirIterator keeps its folder as "/a/", which is looked up here as "/a". The size test leaves
  // "/" whole.
  if (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return GetFileInfo(p.c_str(), out);
}

bool IsFolder(const char* path) {
  FileStat st;
  return StatPath(path, &st) == 0 && (st.mode & kFileStatFolder) != 0;
}

int64_t GetPathModifiedTime(const char* path) {
  FileStat st;
  // 0 stands for a path that cannot be examined, so to an age comparison it looks very old.
  return StatPath(path, &st) == 0 ? st.writeTime : 0;
}

int64_t GetPathCreatedTime(const char* path) {
  FileStat st;
  return StatPath(path, &st) == 0 ? st.creationTime : 0;
}

int SetFileModifiedTime(const char* path, int64_t time) {
  if (path == nullptr) return -1;
  return platform::SetFileTimes(DiskPath(path).c_str(), time, time) ? 0 : -1;
}

}  // namespace vireloft
