/*
 * Keeps local files current by fetching them over HTTP on a background thread. Each Run is one
 * pass: it calls Check on the entries that are due, and Check downloads, verifies the checksum,
 * unpacks and tests the content before Install replaces the local file or Reject sets the download
 * aside. TakeUpdatedFlag reports and clears what has been installed since it was last asked. The
 * updater's entriesLock_ guards the list and the proxy settings, while an entry's lock_ covers its
 * flag and the replacement of its file.
 */
#include "shared/net/update/file_cache_updater.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/storage/compressed_buffer.h"
#include "shared/base/text/hashes.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

constexpr int kFetchSeconds = 60;
// Folders made for downloads are open to their owner only.
constexpr int kFolderMode = 0700;

bool ReadHex(const std::string& text, uint32_t* value) {
  // Eight digits fill 32 bits exactly, so this limit keeps the sum below from overflowing. "1F",
  // for example, gives 1 * 16 + 15 = 31.
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    v = v * 16 + uint32_t(d);
  }
  *value = v;
  return true;
}

}  // namespace

// Looks for the tag at each possible distance from the end, longest first, and cuts the trailer
// off when the checksum matches. In "abcCRC1x0000ABCD", 16 bytes long, eight digits make a trailer
// of 13, so the tag is at 3 and the checksum covers "abc". On failure body is unchanged.
bool CheckChecksumTrailer(std::string& body, std::string* why) {
  // "CRC1x" may carry four to eight digits, "CRC0x" exactly four
  for (int digits = 8; digits >= 4; --digits) {
    const size_t trailer = 5 + size_t(digits);
    if (body.size() < trailer) continue;
    const size_t at = body.size() - trailer;
    const bool crc32 = body.compare(at, 5, "CRC1x") == 0;
    const bool crc16 = body.compare(at, 5, "CRC0x") == 0 && digits == 4;
    if (!crc32 && !crc16) continue;
    uint32_t stated = 0;
    // A tag followed by something other than hex digits ends the search and is reported as a
    // missing trailer.
    if (!ReadHex(body.substr(at + 5), &stated)) break;
    const uint32_t actual = crc32 ? Crc32(int(at), body.data()) : (Crc16Ccitt(int(at), body.data()) & 0xFFFF);
    if (actual != stated) {
      if (why != nullptr) *why = "checksum does not match";
      return false;
    }
    body.resize(at);
    return true;
  }
  if (why != nullptr) *why = "no checksum trailer";
  return false;
}

CHTTPFileCacheEntry::CHTTPFileCacheEntry() : client_(true, "Vireloft") {
  client_.limits.maxBodyBytes = maxBodyBytes;
}

CHTTPFileCacheEntry::~CHTTPFileCacheEntry() = default;

int CHTTPFileCacheEntry::Set(IFileCacheOwner* owner, const char* localPath, const char* downloadPath,
                             const char* url, int checkInterval, int unpack, int checksumTrailer) {
  // Checked before anything is stored, so a refused URL leaves the other fields as they were.
  if (client_.SetUrl(url) != 0) return -1;
  owner_ = owner;
  localPath_ = localPath != nullptr ? localPath : "";
  downloadPath_ = downloadPath != nullptr ? downloadPath : "";
  interval = checkInterval;
  unpack_ = unpack;
  checksumTrailer_ = checksumTrailer;
  const size_t slash = downloadPath_.find_last_of("/\\");
  // For "/var/cache/list.dat" the folder is "/var/cache". A slash at position 0 means the root,
  // which needs no creating.
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = downloadPath_.substr(0, slash);
    if (!PathExists(folder.c_str())) CreateFolderPath(folder.c_str(), kFolderMode);
  }
  return 0;
}

void CHTTPFileCacheEntry::SetProxy(int type, const char* host, int port, const char* user,
                                   const char* password) {
  proxyType_ = type;
  proxyHost_ = host != nullptr ? host : "";
  proxyPort_ = port;
  proxyUser_ = user != nullptr ? user : "";
  proxyPassword_ = password != nullptr ? password : "";
}

int CHTTPFileCacheEntry::TakeUpdatedFlag() {
  CMutexLock hold(lock_);
  // The flag is read and cleared under one lock, so each installed update is reported once, as
  // reportValue.
  if (updated_ == 0) return 0;
  updated_ = 0;
  return reportValue;
}

size_t CHTTPFileCacheEntry::GetMemorySize() const {
  return client_.GetMemorySize() + proxyHost_.capacity() + proxyUser_.capacity() + proxyPassword_.capacity() +
         131336;
}

// Stores the body as it was received, with its trailer and still packed, beside the download path.
// The first log line has the same text for every cause, including a failed unpack or content
// check; the second gives the real reason.
void CHTTPFileCacheEntry::Reject(const std::string& body, const std::string& why) {
  const std::string path = downloadPath_ + ".chkfail";
  WriteWholeFile(path.c_str(), long(body.size()), body.data(), "wb", 1, 0);
  if (log_ != nullptr) {
    log_->LogF(kLogMessage, kLogFull, "File %s from Internet Update failed checksum, not updated",
               localPath_.c_str());
    log_->LogF(kLogMessage, kLogFull, "Rejected download of %s: %s", localPath_.c_str(), why.c_str());
  }
}

bool CHTTPFileCacheEntry::Install(const std::string& data) {
  const long length = long(data.size());
  // The download copy goes first, so if it cannot be written the local file is not touched. Check
  // later reads the times of both files.
  if (WriteWholeFile(downloadPath_.c_str(), length, data.data(), "wb", 1, 0) != length) return false;
  {
    // The file and its flag change under the same lock, so TakeUpdatedFlag cannot run between the
    // two.
    CMutexLock hold(lock_);
    // written to a temporary name, synced and renamed: the old file stays
    // whole until the new one is complete
    if (WriteWholeFile(localPath_.c_str(), length, data.data(), "wb", 1, 0) != length) return false;
    updated_ = 1;
  }
  // Called after lock_ is released, so the owner may call TakeUpdatedFlag from its callback.
  if (owner_ != nullptr) owner_->OnFileUpdated(this);
  return true;
}

int CHTTPFileCacheEntry::Check() {
  if (localPath_.empty() || downloadPath_.empty()) return 0;
  if (proxyType_ != -1)
    client_.SetProxy(proxyType_, proxyHost_.c_str(), proxyPort_, proxyUser_.c_str(), proxyPassword_.c_str());
  // Copied on every check, so a maxBodyBytes changed since construction takes effect.
  client_.limits.maxBodyBytes = maxBodyBytes;
  const int64_t now = platform::WallClockNow();
  const int64_t localTime = GetFileModifiedTime(localPath_.c_str());
  const int64_t downloadTime = GetFileModifiedTime(downloadPath_.c_str());
  // a file that has just changed is left alone until the next pass
  for (int64_t t : {localTime, downloadTime})
    if (t > 0 && now - t < kFileCacheFreshSeconds) return 0;
  // The older of the two times counts, and a missing file gives 0, which forces a full download.
  // With times 1000000 and 1000600 the request asks for changes since 996395. The header is
  // removed otherwise, because the client keeps it from the previous check.
  const int64_t base = localTime > 0 && downloadTime > 0 ? std::min(localTime, downloadTime) : 0;
  if (base != 0)
    client_.SetIfModifiedSince(base - 3605);
  else
    client_.RemoveHeader("If-Modified-Since");
  std::unique_ptr<CStrBuf> head, body;
  const int status = client_.Execute(&head, &body, kFetchSeconds, kFetchSeconds);
  // Recorded whatever the status, so a failed fetch counts as a check too.
  lastCheck = platform::WallClockNow();
  bool failed = false;
  if (status == 200 && body != nullptr && body->length > 0) {
    // Kept untouched for Reject, because data loses its trailer and is unpacked in the steps
    // below.
    const std::string received(body->data, size_t(body->length));
    std::string data = received;
    std::string why;
    // The checksum covers the bytes as sent, so it is tested before unpacking; the content check
    // further down sees the unpacked data.
    bool ok = checksumTrailer_ == 0 || CheckChecksumTrailer(data, &why);
    if (ok && unpack_ != 0) {
      CCompressedBuffer packed;
      packed.Assign(int(data.size()), data.data());
      const int rc = packed.Decompress(0, nullptr);
      ok = rc == kCompressOk;
      if (ok)
        data.assign(packed.data, size_t(packed.length));
      else
        why = CompressResultText(rc);
    }
    if (ok && contentCheck_) ok = contentCheck_(data.data(), data.size(), &why);
    if (!ok) {
      failed = true;
      Reject(received, why);
    } else if (!Install(data) && log_ != nullptr) {
      log_->LogF(kLogError, kLogGeneral, "File %s from Internet Update could not be written",
                 localPath_.c_str());
    }
  }
  if (log_ != nullptr && !failed) {
    // Under this condition a 304 or an error is logged as well; otherwise only a 200 gets a line.
    // A rejected download has already been logged by Reject.
    if (log_->level > 4 && (log_->typeMask & 0x8) != 0) {
      if (status == 200)
        log_->LogF(kLogMessage, kLogDebug, "Updating file %s: Success", localPath_.c_str());
      else if (status == 304)
        log_->LogF(kLogMessage, kLogDebug, "Updating file %s: Not Modified", localPath_.c_str());
      else
        log_->LogF(kLogMessage, kLogDebug, "Updating file %s: Error (%ld) %s", localPath_.c_str(),
                   long(status), client_.GetErrorText());
    } else if (status == 200) {
      log_->LogF(kLogMessage, kLogFull, "Updated file %s from Internet Update", localPath_.c_str());
    }
  }
  // A download that was rejected or could not be written still returns 0. Only another status
  // gives -1, which Run takes as a reason to end its pass.
  return status == 200 || status == 304 ? 0 : -1;
}

CHTTPFileCacheUpdater::CHTTPFileCacheUpdater() : CThreadBase("CHTTPFileCacheUpdater") {
  startDelayMs_ = kDefaultStartDelayMs;
  periodMs_ = kDefaultPeriodMs;
}

// The thread must have ended before the members go, since Run uses the entries and the lock.
CHTTPFileCacheUpdater::~CHTTPFileCacheUpdater() { StopAndWait(); }

void CHTTPFileCacheUpdater::SetProxy(int type, const char* host, int port, const char* user,
                                     const char* password) {
  CMutexLock hold(entriesLock_);
  proxyType_ = type;
  proxyHost_ = host != nullptr ? host : "";
  proxyPort_ = port;
  proxyUser_ = user != nullptr ? user : "";
  proxyPassword_ = password != nullptr ? password : "";
}

bool CHTTPFileCacheUpdater::TakeUpdatedFlag() {
  CMutexLock hold(entriesLock_);
  bool any = false;
  // Every entry is asked, with no early exit, so that all flags are cleared by one call.
  for (auto& entry : entries_)
    if (entry->TakeUpdatedFlag() != 0) any = true;
  return any;
}

void CHTTPFileCacheUpdater::AddEntry(std::unique_ptr<CHTTPFileCacheEntry>& entry) {
  if (entry == nullptr) return;
  // The test points back at this updater, which owns the entry from here on; the caller's pointer
  // is left null.
  entry->SetAbortTest([this] { return IsStopRequested(); });
  CMutexLock hold(entriesLock_);
  entries_.push_back(std::move(entry));
}

size_t CHTTPFileCacheUpdater::EntryCount() {
  CMutexLock hold(entriesLock_);
  return entries_.size();
}

void CHTTPFileCacheUpdater::SetTiming(uint32_t periodMs, uint32_t settleMs) {
  periodMs_ = periodMs;
  settleMs_ = settleMs;
}

int CHTTPFileCacheUpdater::Run() {
  // the pause comes before the lock, so TakeUpdatedFlag never waits on it
  SleepUnlessStopped(settleMs_);
  const int64_t now = platform::WallClockNow();
  CMutexLock hold(entriesLock_);
  // Uses an index and reads the size anew each time, because AddEntry may grow the list while the
  // lock is released below. The entry pointer stays good, as the vector moves only the owning
  // pointers.
  for (size_t i = 0; i < entries_.size() && !IsStopRequested(); ++i) {
    CHTTPFileCacheEntry* entry = entries_[i].get();
    if (!entry->IsDue(now)) continue;
    // Type -1 means the updater has no proxy to impose, so the entry keeps its own settings.
    if (proxyType_ != -1)
      entry->SetProxy(proxyType_, proxyHost_.c_str(), proxyPort_, proxyUser_.c_str(), proxyPassword_.c_str());
    // A download can last many seconds; holding the lock would block TakeUpdatedFlag and AddEntry
    // for that long.
    hold.Unlock();
    const int rc = entry->Check();
    SleepUnlessStopped(10);
    hold.Lock();
    // The first failed request ends the pass, and the remaining entries are left for a later one.
    if (rc == -1) break;
  }
  return 1;
}

}  // namespace vireloft
