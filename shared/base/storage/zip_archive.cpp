/*
 * Writes, reads and extracts zip archives through minizip, and joins a finished archive to a stub
 * file. Open sets either writer_ or reader_, and the methods check the handle they need, so one
 * object serves one archive in one direction until Close. New entries are added whole by AddFile
 * and AddBuffer, or streamed by OpenEntry, WriteEntryData and CloseEntry, with a nonzero
 * entryDosDate_ marking a streamed entry as open. Extraction follows minizip's current-entry
 * position and charges what it writes to a budget kept for the open archive. JoinWithStub and
 * WriteWithStub work on files by path and need the object closed.
 */
#include "shared/base/storage/zip_archive.h"

#include <sys/stat.h>
#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/fs/stream.h"
#include "shared/platform/handles/handles.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

namespace {

using FilePtr = platform::UniqueFile;

// minizip's file calls, on streams of the platform seam.
voidpf ZipOpen(voidpf, const void* filename, int mode) {
  // Order matters, since minizip combines the flags. Reading has only the read bit within the
  // filter; adding sets read, write and existing, and must get "r+b" because "wb" would empty the
  // archive; creating sets read, write and create.
  const char* how = nullptr;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    how = "rb";
  } else if ((mode & ZLIB_FILEFUNC_MODE_EXISTING) != 0) {
    how = "r+b";
  } else if ((mode & ZLIB_FILEFUNC_MODE_CREATE) != 0) {
    how = "wb";
  }
  if (filename == nullptr || how == nullptr) return nullptr;
  return platform::OpenStream(static_cast<const char*>(filename), how);
}
uLong ZipRead(voidpf, voidpf stream, void* buffer, uLong size) {
  return uLong(std::fread(buffer, 1, size, static_cast<FILE*>(stream)));
}
uLong ZipWrite(voidpf, voidpf stream, const void* buffer, uLong size) {
  return uLong(std::fwrite(buffer, 1, size, static_cast<FILE*>(stream)));
}
// ftello and fseeko work with off_t instead of long, so offsets are not tied to the width of long.
ZPOS64_T ZipTell(voidpf, voidpf stream) { return ZPOS64_T(::ftello(static_cast<FILE*>(stream))); }
long ZipSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
               : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                  : SEEK_SET;
  return ::fseeko(static_cast<FILE*>(stream), off_t(offset), whence) == 0 ? 0 : -1;
}
int ZipClose(voidpf, voidpf stream) { return std::fclose(static_cast<FILE*>(stream)); }
int ZipError(voidpf, voidpf stream) { return std::ferror(static_cast<FILE*>(stream)); }

// The initializers follow the field order of minizip's struct; the last one is the opaque pointer,
// which the callbacks above ignore. Being static, the table outlives the archives opened with it.
zlib_filefunc64_def* ZipFileFunctions() {
  static zlib_filefunc64_def functions = {ZipOpen, ZipRead,  ZipWrite, ZipTell,
                                          ZipSeek, ZipClose, ZipError, nullptr};
  return &functions;
}

zipFile Writer(void* handle) { return static_cast<zipFile>(handle); }
unzFile Reader(void* handle) { return static_cast<unzFile>(handle); }

// Reads a whole file; false when it cannot be opened or read.
bool ReadFileBytes(const char* path, std::string* out) {
  // fread returns 0 at the end of the file and on an error alike, so ferror decides the result.
  // After a failed read, out may hold the part read so far.
  if (path == nullptr) return false;
  FilePtr file(platform::OpenStream(path, "rb"));
  if (file == nullptr) return false;
  out->clear();
  char chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) out->append(chunk, n);
  return std::ferror(file.get()) == 0;
}

// False for names that would leave the folder they are extracted into: an
// absolute path, a drive ("c:"), or a ".." component, with either separator.
bool IsSafeEntryName(std::string_view name) {
  // Whole components are compared, so "a/../b" is refused while "a..b" passes. The colon test
  // refuses a colon as second character whatever comes before it. With a trailing separator the
  // loop looks at one last empty component and then ends.
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The current entry's details and its name; false when minizip fails or the
// name is longer than we take.
bool ReadEntryInfo(unzFile reader, unz_file_info64* info, char (&name)[CZipArchive::kMaxNameLength + 1]) {
  // minizip ends the name with a zero byte only when it is shorter than the buffer. The buffer is
  // one byte larger than the limit, so a name that passes the length check is terminated.
  return unzGetCurrentFileInfo64(reader, info, name, sizeof(name), nullptr, 0, nullptr, 0) == UNZ_OK &&
         info->size_filename <= uLong(CZipArchive::kMaxNameLength);
}

}  // namespace

const char* ZipResultText(int result) {
  switch (result) {
    case kZipOk:
      return "OK";
    case kZipNotOpen:
      return "no archive open for this";
    case kZipNoEntry:
      return "no entry, an empty entry or a failed source file";
    case kZipCannotCreate:
      return "target file cannot be created";
    case kZipRefused:
      return "archive or entry refused";
    case kZipBusy:
      return "archive open already or bad output argument";
    case kZipNoStub:
      return "stub file cannot be read";
    case kZipShortWrite:
      return "fewer bytes written than expected";
    case kZipCannotRead:
      return "archive cannot be opened for reading";
    case kZipTargetExists:
      return "target exists";
    case kZipUnsafeName:
      return "entry name leaves the target folder";
    case kZipTooLarge:
      return "extracted data would pass the size limits";
    default:
      return "unknown result";
  }
}

uint32_t TimeToDosDateTime(int64_t time) {
  std::time_t t = std::time_t(time);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  // Fields are packed as year since 1980, month, day, hour, minute and half seconds. Local time
  // 2024-03-05 14:30:20 gives 44, 3, 5, 14, 30 and 10, which is 0x586573CA. Earlier years become 1
  // January 1980, midnight; later ones keep month, day and time under the year 2107.
  int year = local.tm_year + 1900;
  // zip dates run from 1980 to 2107
  if (year < 1980) return (1u << 21) | (1u << 16);
  if (year > 2107) year = 2107;
  return uint32_t(year - 1980) << 25 | uint32_t(local.tm_mon + 1) << 21 | uint32_t(local.tm_mday) << 16 |
         uint32_t(local.tm_hour) << 11 | uint32_t(local.tm_min) << 5 | uint32_t(local.tm_sec / 2);
}

CZipArchive::CZipArchive() = default;

CZipArchive::~CZipArchive() { Close(); }

int CZipArchive::Open(const char* path, int mode) {
  // An archive that is already open stays as it is, and path and mode are not looked at. Call
  // Close first to switch archives or direction.
  if (writer_ != nullptr || reader_ != nullptr) return kZipOk;
  if (path == nullptr) return mode == kRead ? kZipCannotRead : kZipRefused;
  switch (mode) {
    case kRead:
      reader_ = unzOpen2_64(path, ZipFileFunctions());
      // The archive's size on disk sets how much may be extracted, and the count starts again at
      // zero, so the budget belongs to one opening of the archive.
      archiveBytes_ = GetFileLength(path);
      extractedBytes_ = 0;
      return reader_ != nullptr ? kZipOk : kZipCannotRead;
    case kCreate:
      writer_ = zipOpen2_64(path, APPEND_STATUS_CREATE, nullptr, ZipFileFunctions());
      break;
    case kAddTo:
      writer_ = zipOpen2_64(path, APPEND_STATUS_ADDINZIP, nullptr, ZipFileFunctions());
      break;
    default:
      return kZipRefused;
  }
  return writer_ != nullptr ? kZipOk : kZipRefused;
}

bool CZipArchive::Close() {
  bool ok = true;
  if (writer_ != nullptr) {
    // zipClose finishes an entry left open and writes the central directory
    ok = zipClose(Writer(writer_), comment_.length > 0 ? comment_.c_str() : nullptr) == ZIP_OK;
    writer_ = nullptr;
  }
  if (reader_ != nullptr) {
    unzClose(Reader(reader_));
    reader_ = nullptr;
  }
  // The streamed entry mark and the comment belong to the closed archive; left in place, they
  // would carry over to the next one opened with this object.
  entryDosDate_ = 0;
  comment_.Empty();
  return ok;
}

int64_t CZipArchive::ExtractAllowance() const {
  // Comparing with the quotient first keeps the multiplication from overflowing on a huge archive.
  // kMinExtractAllowance then lifts the limit for small archives, kMaxExtractedBytes caps it, and
  // what earlier entries wrote is taken off. At 0, only entries that claim no data still pass.
  int64_t byRatio = archiveBytes_ > kMaxExtractedBytes / kMaxExpansionRatio
                        ? kMaxExtractedBytes
                        : archiveBytes_ * kMaxExpansionRatio;
  int64_t limit = std::min(kMaxExtractedBytes, std::max(byRatio, kMinExtractAllowance));
  return std::max<int64_t>(limit - extractedBytes_, 0);
}

// Returns minizip's own code, so callers compare it with ZIP_OK and translate it. Method 0 stores
// the data unpacked.
int CZipArchive::OpenNewEntry(const char* entryName, const char* comment, bool store, uint32_t dosDate) {
  zip_fileinfo info{};
  info.dosDate = dosDate;
  return zipOpenNewFileInZip(Writer(writer_), entryName, &info, nullptr, 0, nullptr, 0, comment,
                             store ? 0 : Z_DEFLATED, store ? 0 : kDeflateLevel);
}

int CZipArchive::AddFile(const char* entryName, const char* sourcePath, const char* comment, bool store) {
  // Held until the entry is closed, so calls of AddFile and AddBuffer from several threads cannot
  // mix their data within one entry.
  CMutexLock guard(lock_);
  if (writer_ == nullptr) return kZipNotOpen;
  if (entryName == nullptr || sourcePath == nullptr) return kZipNoEntry;
  // The source is only read; a missing or unreadable one adds no entry.
  FilePtr source(platform::OpenStream(sourcePath, "rb"));
  // Asking the open descriptor, not the path, makes size and time belong to the very file that is
  // read. The regular-file test keeps out folders, which can open for reading on Linux.
  platform::FsStat st;
  if (source == nullptr ||
      platform::Env::Current()->StatDescriptor(platform::StreamDescriptor(source.get()), &st) != 0 ||
      !S_ISREG(st.mode))
    return kZipNoEntry;

  entryDosDate_ = 0;  // a streamed entry still open ends here
  zip_fileinfo info{};
  info.dosDate = TimeToDosDateTime(st.writeTime);
  // minizip must know this before the data comes, as it shapes the entry's local header.
  // 0xFFFFFFFF itself counts as too large because the 32-bit size field uses that value to point
  // to the zip64 record.
  int zip64 = st.size >= 0xFFFFFFFFLL ? 1 : 0;
  if (zipOpenNewFileInZip64(Writer(writer_), entryName, &info, nullptr, 0, nullptr, 0, comment,
                            store ? 0 : Z_DEFLATED, store ? 0 : kDeflateLevel, zip64) != ZIP_OK) {
    return kZipRefused;
  }
  int result = kZipOk;
  std::vector<char> chunk(kFileChunk);
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), source.get())) > 0) {
    if (zipWriteInFileInZip(Writer(writer_), chunk.data(), unsigned(n)) != ZIP_OK) {
      result = kZipShortWrite;
      break;
    }
  }
  // A read error halfway gives kZipNoEntry as well, though the entry has been started by then. It
  // is closed in every case so that the archive can take further entries, and the first error is
  // the one reported.
  if (result == kZipOk && std::ferror(source.get()) != 0) result = kZipNoEntry;
  if (zipCloseFileInZip(Writer(writer_)) != ZIP_OK && result == kZipOk) result = kZipShortWrite;
  return result;
}

int CZipArchive::AddBuffer(const char* entryName, const CStrBuf& bytes, const char* comment, bool store) {
  CMutexLock guard(lock_);
  if (writer_ == nullptr) return kZipNotOpen;
  if (entryName == nullptr) return kZipRefused;
  entryDosDate_ = 0;
  if (OpenNewEntry(entryName, comment, store, TimeToDosDateTime(platform::WallClockNow())) != ZIP_OK)
    return kZipRefused;
  int result = kZipOk;
  // An empty buffer skips the write and still makes an entry of length zero.
  if (bytes.length > 0 &&
      zipWriteInFileInZip(Writer(writer_), bytes.data, unsigned(bytes.length)) != ZIP_OK) {
    result = kZipShortWrite;
  }
  if (zipCloseFileInZip(Writer(writer_)) != ZIP_OK && result == kZipOk) result = kZipShortWrite;
  return result;
}

int CZipArchive::OpenEntry(const char* entryName) {
  if (writer_ == nullptr) return kZipNotOpen;
  if (entryName == nullptr) return kZipRefused;
  uint32_t dosDate = TimeToDosDateTime(platform::WallClockNow());
  if (OpenNewEntry(entryName, nullptr, false, dosDate) != ZIP_OK) return kZipRefused;
  // The date doubles as the mark of an open entry; a converted date is nonzero because its month
  // is at least 1. It is set only after minizip accepted the entry.
  entryDosDate_ = dosDate;
  return kZipOk;
}

int CZipArchive::WriteEntryData(const CStrBuf& bytes) {
  if (writer_ == nullptr || entryDosDate_ == 0) return kZipNotOpen;
  if (bytes.length > 0 &&
      zipWriteInFileInZip(Writer(writer_), bytes.data, unsigned(bytes.length)) != ZIP_OK) {
    return kZipNotOpen;
  }
  return kZipOk;
}

int CZipArchive::CloseEntry() {
  if (writer_ == nullptr || entryDosDate_ == 0) return kZipNotOpen;
  // Cleared before closing, so the entry counts as ended even when minizip reports an error.
  entryDosDate_ = 0;
  return zipCloseFileInZip(Writer(writer_)) == ZIP_OK ? kZipOk : kZipShortWrite;
}

// While writing, this is the live comment: what the caller puts in it is written by Close. While
// reading, it is filled from the archive on each call. The object keeps ownership, and Close
// empties it.
CStrBuf* CZipArchive::GetComment() {
  if (writer_ != nullptr) return &comment_;
  if (reader_ == nullptr) return nullptr;
  char text[kMaxCommentLength + 1];
  int n = unzGetGlobalComment(Reader(reader_), text, kMaxCommentLength);
  comment_.Assign(std::max(n, 0), text);
  return &comment_;
}

// On success *name is a strdup copy that the caller releases with free. On failure neither out nor
// *name is changed. The call moves the current entry to the first one, which also affects a
// following ExtractNext.
int CZipArchive::ReadFirstEntry(CStrBuf& out, char** name) {
  if (reader_ == nullptr) return kZipNotOpen;
  if (name == nullptr) return kZipBusy;
  if (unzGoToFirstFile(Reader(reader_)) != UNZ_OK) return kZipNoEntry;
  unz_file_info64 info{};
  char entryName[kMaxNameLength + 1];
  if (!ReadEntryInfo(Reader(reader_), &info, entryName)) return kZipRefused;
  if (info.uncompressed_size == 0) return kZipNoEntry;
  // Checked before the buffer is made, so the size in the header cannot ask for more memory than
  // the limit.
  if (info.uncompressed_size > uint64_t(kMaxMemoryEntry)) return kZipRefused;
  if (unzOpenCurrentFile(Reader(reader_)) != UNZ_OK) return kZipRefused;

  CStrBuf bytes(int(info.uncompressed_size) + 1);
  char chunk[kReadChunk];
  int result = kZipOk;
  for (;;) {
    int n = unzReadCurrentFile(Reader(reader_), chunk, sizeof(chunk));
    if (n == 0) break;
    // never hold more than the entry says it has
    if (n < 0 || uint64_t(bytes.length) + uint64_t(n) > info.uncompressed_size) {
      result = kZipRefused;
      break;
    }
    bytes.AppendBytes(n, chunk);
  }
  // closing checks the CRC once the whole entry was read
  if (unzCloseCurrentFile(Reader(reader_)) != UNZ_OK && result == kZipOk) result = kZipRefused;
  if (result == kZipOk && uint64_t(bytes.length) != info.uncompressed_size) result = kZipRefused;
  if (result != kZipOk) return result;
  // Copied before out is filled, so running out of memory here still leaves out untouched.
  char* copy = strdup(entryName);
  if (copy == nullptr) return kZipRefused;
  out.TakeFrom(bytes);
  *name = copy;
  return kZipOk;
}

int CZipArchive::ExtractFirst(const char* folder, const char* name, bool overwrite) {
  if (reader_ == nullptr) return kZipNotOpen;
  if (unzGoToFirstFile(Reader(reader_)) != UNZ_OK) return kZipNoEntry;
  return ExtractCurrent(folder, name, overwrite);
}

int CZipArchive::ExtractNext(const char* folder, const char* name, bool overwrite) {
  if (reader_ == nullptr) return kZipNotOpen;
  int z = unzGoToNextFile(Reader(reader_));
  if (z == UNZ_END_OF_LIST_OF_FILE) return kZipNoEntry;
  if (z != UNZ_OK) return kZipRefused;
  return ExtractCurrent(folder, name, overwrite);
}

int CZipArchive::ExtractAll(const char* folder) {
  int result = ExtractFirst(folder, nullptr, true);
  while (result == kZipOk) result = ExtractNext(folder, nullptr, true);
  // kZipNoEntry is how the walk ends, so it turns into success, also for an archive without a
  // first entry. Another failure stops the walk, and files extracted before it stay.
  return result == kZipNoEntry ? kZipOk : result;
}

int CZipArchive::ExtractCurrent(const char* folder, const char* name, bool overwrite) {
  if (reader_ == nullptr) return kZipNotOpen;
  unz_file_info64 info{};
  char entryName[kMaxNameLength + 1];
  if (!ReadEntryInfo(Reader(reader_), &info, entryName)) return kZipRefused;
  // A name given by the caller replaces the stored one and passes the same checks.
  std::string relative = name != nullptr ? name : entryName;
  if (!IsSafeEntryName(relative)) return kZipUnsafeName;
  std::replace(relative.begin(), relative.end(), '\\', '/');

  std::string base = folder != nullptr && *folder != '\0' ? folder : ".";
  std::replace(base.begin(), base.end(), '\\', '/');
  // The closing slash makes the prefix test below stop at a folder boundary: "out/" does not match
  // "outside/x". It also means that find_last_of finds a slash.
  if (base.back() != '/') base += '/';
  std::string target = base + relative;
  // links already in the tree must not lead the target out of it either
  if (!PathHasPrefix(target.c_str(), base.c_str(), int(base.size()))) return kZipUnsafeName;

  // For the entry "docs/" in "out" this cuts "out/docs/" to "out/docs", so the folder itself is
  // created and nothing is left to write. For a file it creates the parent folders.
  size_t slash = target.find_last_of('/');
  if (!CreateFolderPath(target.substr(0, slash).c_str(), 0700)) {
    return kZipCannotCreate;
  }
  if (target.back() == '/') return kZipOk;  // a folder entry

  // The link itself is tested, so a link pointing nowhere counts as an existing target too.
  if (!overwrite && platform::LstatExists(target.c_str())) return kZipTargetExists;
  // What the entry claims is checked first, what it really yields as it comes.
  int64_t allowance = ExtractAllowance();
  if (info.uncompressed_size > uint64_t(allowance)) return kZipTooLarge;
  // The entry is opened before the target, because "wb+" empties an existing file; an entry that
  // minizip will not open leaves that file alone.
  if (unzOpenCurrentFile(Reader(reader_)) != UNZ_OK) return kZipRefused;
  FilePtr out(platform::OpenStream(target.c_str(), "wb+"));
  if (out == nullptr) {
    unzCloseCurrentFile(Reader(reader_));
    return kZipCannotCreate;
  }
  int result = kZipOk;
  uint64_t written = 0;
  char chunk[kReadChunk];
  for (;;) {
    int n = unzReadCurrentFile(Reader(reader_), chunk, sizeof(chunk));
    if (n == 0) break;
    if (n < 0) {
      result = kZipRefused;
      break;
    }
    // never write more than the entry says it has
    if (written + uint64_t(n) > info.uncompressed_size) {
      result = kZipShortWrite;
      break;
    }
    // Flushing each chunk brings up a write error, such as a full disk, at the chunk that caused
    // it instead of at the close.
    if (std::fwrite(chunk, 1, size_t(n), out.get()) != size_t(n) || std::fflush(out.get()) != 0) {
      result = kZipShortWrite;
      break;
    }
    written += uint64_t(n);
    if (written > uint64_t(allowance)) {
      result = kZipTooLarge;
      break;
    }
  }
  // Failed entries are charged as well, so the budget also covers bytes that are deleted again
  // below.
  extractedBytes_ += int64_t(written);
  if (unzCloseCurrentFile(Reader(reader_)) != UNZ_OK && result == kZipOk) result = kZipRefused;
  if (!platform::CloseFile(out) && result == kZipOk) result = kZipShortWrite;
  if (result == kZipOk && written != info.uncompressed_size) result = kZipShortWrite;
  // With overwrite this removes the target even if an older file stood there, since opening it had
  // already emptied that file.
  if (result != kZipOk) platform::Env::Current()->Unlink(target.c_str());  // no half-written file stays
  return result;
}

// The block is the stub, the archive, value in four bytes and a text field of kStubTextField
// bytes. *out must be null on entry; on success the caller owns the block and releases it with
// free. The archive is deleted only after the block is complete.
int CZipArchive::JoinWithStub(const char* archivePath, char** out, int* length, bool deleteArchive,
                              uint32_t value, const char* stubPath, const char* text) {
  if (writer_ != nullptr || reader_ != nullptr || out == nullptr || *out != nullptr || length == nullptr) {
    return kZipBusy;
  }
  std::string archive;
  if (!ReadFileBytes(archivePath, &archive) || archive.empty()) return kZipBusy;
  std::string stub;
  if (!ReadFileBytes(stubPath, &stub)) return kZipNoStub;

  size_t total = stub.size() + archive.size() + 4 + size_t(kStubTextField);
  // The length is handed back as an int, so a larger total is refused before memory is taken.
  if (total > size_t(INT32_MAX)) return kZipBusy;
  char* block = static_cast<char*>(std::calloc(total, 1));
  if (block == nullptr) return kZipBusy;
  std::memcpy(block, stub.data(), stub.size());
  std::memcpy(block + stub.size(), archive.data(), archive.size());
  char* tail = block + stub.size() + archive.size();
  // Lowest byte first, whatever the machine's byte order: 0x11223344 is stored as 44 33 22 11. The
  // text after it is cut to leave at least one of the zero bytes from calloc at its end.
  for (int i = 0; i < 4; ++i) tail[i] = char((value >> (8 * i)) & 0xFF);
  if (text != nullptr) std::memcpy(tail + 4, text, std::min(std::strlen(text), size_t(kStubTextField - 1)));
  if (deleteArchive) platform::Env::Current()->Unlink(archivePath);
  *out = block;
  *length = int(total);
  return kZipOk;
}

int CZipArchive::WriteWithStub(const char* archivePath, const char* outputPath, bool deleteArchive,
                               uint32_t value, const char* stubPath, const char* text) {
  char* block = nullptr;
  int length = 0;
  // Passes false for deleteArchive, as the joined block exists only in memory at this point and
  // the archive must outlast a failed write.
  int result = JoinWithStub(archivePath, &block, &length, false, value, stubPath, text);
  if (result != kZipOk) return result;
  std::unique_ptr<char, decltype(&std::free)> joined(block, &std::free);
  if (outputPath == nullptr) return kZipCannotCreate;
  FilePtr file(platform::OpenStream(outputPath, "wb"));
  if (file == nullptr) return kZipCannotCreate;
  bool ok = std::fwrite(joined.get(), 1, size_t(length), file.get()) == size_t(length);
  // CloseFile stands first so that it runs even after a short write; its result counts because
  // buffered data may fail only at the close.
  ok = platform::CloseFile(file) && ok;
  if (!ok) return kZipShortWrite;
  // the archive goes only once its copy is safely written
  if (deleteArchive) platform::Env::Current()->Unlink(archivePath);
  return kZipOk;
}

}  // namespace vireloft
