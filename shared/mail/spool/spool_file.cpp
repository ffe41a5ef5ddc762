/*
 * Gives spool files a temporary name until their content is complete. Create makes the file
 * exclusively, records its path in the process-wide set g_tempFiles and opens the stream; after
 * the caller has written, Commit syncs, renames and drops the path from the set. A stream
 * destroyed before that removes its file. The other functions hold the shared log target, write
 * the header start and take paths and names apart.
 */
#include "shared/mail/spool/spool_file.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

#include "shared/base/log/log_codes.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/random/random_bytes.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {

namespace {

std::atomic<CLogTarget*> g_log{nullptr};

// Live temporary files of this process.
CMutex g_tempLock;
// Holds the paths exactly as Create builds them, folder + "/" + name. IsSpoolTempInUse compares
// whole strings, so a caller must spell the folder the same way.
std::set<std::string> g_tempFiles GUARDED_BY(g_tempLock);

constexpr char kTempPrefix[] = ".spool-";
constexpr char kTempSuffix[] = ".tmp";

}  // namespace

const char* StoreResultText(int result) {
  switch (result) {
    case kStoreOk:
      return "OK";
    case kStoreNoFolder:
      return "the folder cannot be scanned or created";
    case kStoreNoItem:
      return "no item or no destination";
    case kStoreWriteFailed:
      return "the item file cannot be written or moved";
    case kStoreReopenFailed:
      return "the item moved but its new file cannot be opened";
    case kStoreNotSpool:
      return "not an e-mail spool file";
    case kStoreUnnamed:
      return "no folder or no store name set";
    case kStoreUnreadable:
      return "the item file cannot be read";
    case kStoreFull:
      return "the store has no room";
    case kStoreTooLarge:
      return "the item passes the spool file's size limits";
    // Codes defined elsewhere end here too, such as the e-mail store's -12.
    default:
      return "unknown result";
  }
}

void SetSpoolLog(CLogTarget* log) { g_log.store(log); }

void SpoolLog(int type, const char* format, ...) {
  // Read once, so that a concurrent SetSpoolLog cannot turn the pointer null between the test and
  // the call. Lines over 1023 characters are cut.
  CLogTarget* log = g_log.load();
  if (log == nullptr) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  log->Log(type, kLogGeneral, line);
}

void WriteSpoolHeader(CStream* stream, const char* type) {
  if (stream == nullptr) return;
  stream->Write(8, "QVTML100");
  if (type != nullptr) stream->Write(int(std::strlen(type)), type);
  // The total is 8 + type length + 10 bytes, so only a type of eight characters gives the 26 of
  // kHeaderBytes.
  stream->Write(10, "LLLLLLLLLL");
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsSpoolTempName(const char* name) {
  if (name == nullptr) return false;
  size_t n = std::strlen(name);
  size_t p = sizeof kTempPrefix - 1;
  size_t s = sizeof kTempSuffix - 1;
  // The length test comes first, so that name + n - s stays inside the string. It also refuses
  // ".spool-.tmp", whose 11 characters leave nothing between prefix and suffix.
  return n > p + s && std::strncmp(name, kTempPrefix, p) == 0 && std::strcmp(name + n - s, kTempSuffix) == 0;
}

bool IsSpoolTempInUse(const std::string& path) {
  CMutexLock lock(g_tempLock);
  return g_tempFiles.count(path) != 0;
}

std::unique_ptr<CSpoolFileStream> CSpoolFileStream::Create(const std::string& folder,
                                                           const std::string& target) {
  platform::Env* env = platform::Env::Current();
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t random = 0;
    if (!platform::RandomBytes(&random, sizeof random)) return nullptr;
    char name[64];
    std::snprintf(name, sizeof name, "%s%016llx%s", kTempPrefix, static_cast<unsigned long long>(random),
                  kTempSuffix);
    std::string path = folder + "/" + name;
    int fd = env->Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a name collision is worth another random name; other errors would recur.
      if (errno == EEXIST) continue;
      return nullptr;
    }
    env->Close(fd);
    std::unique_ptr<CSpoolFileStream> stream(new CSpoolFileStream());
    stream->tempPath_ = path;
    stream->target_ = target;
    {
      CMutexLock lock(g_tempLock);
      g_tempFiles.insert(path);
    }
    if (stream->OpenPath(path.c_str(), 1) != 0) return nullptr;  // the destructor removes the file
    return stream;
  }
  return nullptr;
}

CSpoolFileStream::~CSpoolFileStream() {
  if (tempPath_.empty()) return;
  if (!target_.empty()) {
    Close();
    platform::Env::Current()->Unlink(tempPath_.c_str());
  }
  // The path leaves the set after the unlink, so the file counts as in use for as long as it
  // exists.
  CMutexLock lock(g_tempLock);
  g_tempFiles.erase(tempPath_);
}

bool CSpoolFileStream::Commit(bool replace) {
  if (target_.empty() || !IsOpen()) return false;
  // The content must reach the disk before the target name points to it.
  if (Sync() != 0) return false;
  if (platform::Env::Current()->Rename(tempPath_.c_str(), target_.c_str(), replace) != 0) return false;
  // the name is the message's from here on, even if the folder sync fails
  SetPathAfterRename(target_.c_str());
  std::string target = std::move(target_);
  target_.clear();
  {
    CMutexLock lock(g_tempLock);
    g_tempFiles.erase(tempPath_);
  }
  // An empty tempPath_ tells the destructor that nothing is left to remove.
  tempPath_.clear();
  return platform::SyncPath(FolderOf(target).c_str());
}

}  // namespace vireloft
