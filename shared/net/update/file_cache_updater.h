#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/threads/thread_base.h"
#include "shared/net/http/sync_client.h"
#include "shared/platform/threads/sync.h"

namespace vireloft {

class CLogFile;
class CHTTPFileCacheEntry;

// Told after an entry installed a new file. The owner takes its own lock
// inside the call; the update thread makes it.
class IFileCacheOwner {
 public:
  virtual ~IFileCacheOwner() = default;
  virtual void OnFileUpdated(CHTTPFileCacheEntry* entry) = 0;
};

// Checks a downloaded body before it is installed: true when it may be
// installed, else false with the reason.
using FileContentCheck = std::function<bool(const char* data, size_t length, std::string* why)>;

// The body of an entry's download, its trailer checked and cut off: true
// when the last bytes are "CRC0x" and four hex digits of the CRC-16/XMODEM
// of the rest, or "CRC1x" and four to eight hex digits of its Crc32.
bool CheckChecksumTrailer(std::string& body, std::string* why);

// Largest body an entry takes.
inline constexpr int64_t kFileCacheMaxBody = 32LL * 1024 * 1024;
// A local or download file younger than this postpones the entry.
inline constexpr int64_t kFileCacheFreshSeconds = 60;

// One file kept current from a URL: fetched with a conditional GET, checked
// (trailer, unpacking, content check) and installed over the local file
// with a temporary name, sync and rename, so a failure leaves the old file
// whole; a rejected body goes to "<download path>.chkfail". Check runs on
// the update thread; TakeUpdatedFlag may be called from any thread (lock_).
class CHTTPFileCacheEntry {
 public:
  CHTTPFileCacheEntry();
  virtual ~CHTTPFileCacheEntry();
  CHTTPFileCacheEntry(const CHTTPFileCacheEntry&) = delete;
  CHTTPFileCacheEntry& operator=(const CHTTPFileCacheEntry&) = delete;

  // Stores the paths, the URL (http or https), the interval and the flags;
  // creates the folder of the download path. 0, or -1 for an unusable URL.
  int Set(IFileCacheOwner* owner, const char* localPath, const char* downloadPath, const char* url,
          int interval, int unpack, int checksumTrailer);
  void SetProxy(int type, const char* host, int port, const char* user, const char* password);
  void SetContentCheck(FileContentCheck check) { contentCheck_ = std::move(check); }
  void SetLog(CLogFile* log) { log_ = log; }
  void SetAbortTest(std::function<bool()> test) { client_.SetAbortTest(std::move(test)); }
  // One update attempt: 0, or -1 for a status other than 200 and 304.
  int Check();
  // The report value when the entry was updated since the last call, else 0.
  int TakeUpdatedFlag();
  size_t GetMemorySize() const;
  bool IsDue(int64_t now) const { return !downloadPath_.empty() && lastCheck + interval < now; }
  bool UsesPlainHttp() const { return !client_.tls; }
  const std::string& LocalPath() const { return localPath_; }

  int interval = 3600;
  int64_t lastCheck = 0;
  int reportValue = 1;
  int64_t maxBodyBytes = kFileCacheMaxBody;

 private:
  bool Install(const std::string& data);
  void Reject(const std::string& body, const std::string& why);

  IFileCacheOwner* owner_ = nullptr;
  std::string localPath_;
  std::string downloadPath_;
  CMutex lock_;  // held around the install
  CHttpClient client_;
  int updated_ GUARDED_BY(lock_) = 0;
  int unpack_ = 0;
  int checksumTrailer_ = 0;
  CLogFile* log_ = nullptr;
  FileContentCheck contentCheck_;
  int proxyType_ = -1;
  std::string proxyHost_;
  int proxyPort_ = 0;
  std::string proxyUser_;
  std::string proxyPassword_;
};

// The update thread: every period it checks each due entry in turn. Owns
// its entries; deleting it stops the thread first. AddEntry, SetProxy and
// TakeUpdatedFlag may be called from any thread (entriesLock_).
class CHTTPFileCacheUpdater : public CThreadBase {
 public:
  static constexpr uint32_t kDefaultStartDelayMs = 240000;
  static constexpr uint32_t kDefaultPeriodMs = 60000;
  static constexpr uint32_t kDefaultSettleMs = 1000;

  CHTTPFileCacheUpdater();
  ~CHTTPFileCacheUpdater() override;

  // Stored for every due entry; type 0 (direct) is handed down too.
  void SetProxy(int type, const char* host, int port, const char* user, const char* password);
  bool TakeUpdatedFlag();
  // Takes the entry over (the holder is left empty).
  void AddEntry(std::unique_ptr<CHTTPFileCacheEntry>& entry);
  // Before Start: the pause between passes and the pause before each pass.
  void SetTiming(uint32_t periodMs, uint32_t settleMs);
  int Run() override;
  size_t EntryCount();

 private:
  CMutex entriesLock_;
  std::vector<std::unique_ptr<CHTTPFileCacheEntry>> entries_ GUARDED_BY(entriesLock_);
  int proxyType_ GUARDED_BY(entriesLock_) = -1;
  std::string proxyHost_ GUARDED_BY(entriesLock_);
  int proxyPort_ GUARDED_BY(entriesLock_) = 0;
  std::string proxyUser_ GUARDED_BY(entriesLock_);
  std::string proxyPassword_ GUARDED_BY(entriesLock_);
  uint32_t settleMs_ = kDefaultSettleMs;
};

}  // namespace vireloft
