#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/base/containers/bucket_table.h"
#include "shared/base/containers/named_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/threads/thread_base.h"
#include "shared/net/resolve/name_cache_worker.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {

class CDiskFile;
class CHostResolver;
class CLogFile;

// Results of GetHostByName.
enum HostLookupResult : int {
  kHostResolved = 0,
  kHostPending = -3,      // queued; ask again on a later pass
  kHostNotResolved = -4,  // network trouble, or the lookup failed with an error code
  kHostBadName = -5,      // empty name, failure without a code, or no address (blocking)
};

// Cache lifetimes (seconds) by outcome, and how long a done entry outlives
// its expiry before its thread purges it.
inline constexpr int64_t kHostResolvedLifetime = 7200;
inline constexpr int64_t kHostTroubleLifetime = 60;
inline constexpr int64_t kHostFailedLifetime = 3600;
inline constexpr int64_t kHostPurgeDelay = 172800;
// Most entries one lookup thread caches. When full, a new name evicts the
// oldest done entry; when only pending entries remain it is answered -4
// without being queued.
inline constexpr int kHostCacheCapacity = 4096;

// One cached name: pending until its thread resolved it, then done with a
// result (0, -4, -10001 or a Windows error number) and an expiry.
class CHostEntry : public CNamedItem {
 public:
  explicit CHostEntry(const char* hostName) : CNamedItem(hostName, 0) { address.sin_family = AF_INET; }

  int result = 0;
  int done = 0;
  int64_t expiry = 0;
  sockaddr_in address{};  // port always 0 here
};

// One lookup thread ("CDNS") with its cache of the names that hash to it.
// The callers' Lookup and the thread's Run meet under the thread's lock;
// getaddrinfo runs with it released.
class CHostLookupThread : public CNameCacheWorker<CHostEntry> {
 public:
  CHostLookupThread(CHostResolver* owner, int buckets);
  ~CHostLookupThread() override;

  // name -> address: 0, -3, -4 or -5 as CHostResolver::GetHostByName.
  int Resolve(const char* name, int port, sockaddr_in* address, int blocking);
  // The cache path: 0, -3, -4 or -5.
  int Lookup(const char* name, sockaddr_in* address);
  int Run() override;

  // Under the lock: the entry of a folded name; appending one.
  CHostEntry* FindLocked(const char* foldedName);
  void AppendLocked(CHostEntry* entry);

 private:
  // Queues a new entry (the lock held); false when the cache is full of
  // pending entries.
  bool Queue(const char* foldedName);
  void SetExpiry(CHostEntry* entry, int64_t lifetime, int64_t now);
  // Resolves a pending entry's name with the lock released and records it.
  void ResolveEntry(CHostEntry* entry, CSingleLock& lock);

  CHostResolver* owner_;
};

// The process's host resolver: asynchronous name-to-address lookups through
// a few lookup threads and their caches, the machine's own public names, and
// the public-suffix set. GetHostByName, the own-name calls and SetOptions
// belong to the main-loop thread (blocking lookups may come from any
// thread); the lookup threads only resolve.
class CHostResolver {
 public:
  // Fetches url with a plain GET (connect and receive time-outs in seconds):
  // 0 with the HTTP status and the body, or a negative client result. Filled
  // by the HTTP client when it is linked in.
  using FetchHook = int (*)(const char* url, int connectSeconds, int receiveSeconds, int* status,
                            CStrBuf* body);
  struct Options {
    std::string hostNameService;  // URL of the host-name service; empty: never asked
    std::string publicHostName;   // "host[ domain]" given by the administrator
    std::string probeHost = "a.root-servers.net";
    std::string shortLivedDomain;  // names containing it keep a quarter of the lifetime
  };

  explicit CHostResolver(int threadCount);
  ~CHostResolver();
  CHostResolver(const CHostResolver&) = delete;
  CHostResolver& operator=(const CHostResolver&) = delete;

  // Lets names be looked up in the background. The lookup threads come
  // with the first name that needs one: dotted addresses and blocking
  // lookups never do, and a start with no such name makes no threads.
  void Start();
  // Whether the lookup threads run.
  bool ThreadsMade() const { return threadsMade_.load(std::memory_order_acquire); }
  void SetOptions(const Options& options);
  Options GetOptions();
  static void SetFetchHook(FetchHook hook);
  static FetchHook GetFetchHook();
  void SetLog(CLogFile* log) { log_ = log; }

  // 0 with family, port (network order) and address filled in; -3 pending;
  // -4 not resolved; -5 empty name, failure without a code, or (blocking)
  // no address.
  int GetHostByName(const char* name, int port, sockaddr_in* address, int blocking);

  int GetOwnHostName(CStrBuf& text);
  int GetOwnDomainName(CStrBuf& text);
  int GetOwnHostLabel(CStrBuf& text);
  // Asks the host-name service (or takes the administrator's name): 0, or
  // -4 when nothing usable came, when asked less than 300 s ago, or when
  // there is no service or fetch hook.
  int FetchOwnNames();

  // The registrable domain of host: 0, -1 (no domain) or -15 (no output or
  // it does not fit size bytes).
  int GetDomainFromHost(int length, const char* host, int size, char* text);
  bool IsPublicSuffix(const char* suffix);
  int PublicSuffixCount();

  void OpenTraceLog(const char* path);
  long GetMemorySize();
  int ThreadCount() const { return threadCount_; }
  // Makes the lookup threads when there are none yet.
  CHostLookupThread* Thread(int index);

  int started = 0;
  CStrBuf ownHostName;
  CStrBuf ownDomainName;
  int hostNameTransport = 0;  // one transport here
  int64_t lastHostNameQuery = 0;

 private:
  // Builds the suffix table once, on its first use from any thread: most
  // runs never ask, and the table costs milliseconds at the start.
  void FillPublicSuffixes();
  void MakeThreads();
  void Trace(const char* label, const char* name);

  CMutex traceLock_;
  std::unique_ptr<CDiskFile> trace_ GUARDED_BY(traceLock_);
  std::once_flag suffixesFilled_;
  CNamedNumberTable suffixes_{1024};  // written once under suffixesFilled_
  int suffixCount_ = 0;
  int threadCount_;
  std::once_flag threadsOnce_;
  std::atomic<bool> threadsMade_{false};
  // Built once under threadsOnce_, then read without a lock.
  std::vector<std::unique_ptr<CHostLookupThread>> threads_;
  CMutex optionsLock_;
  Options options_ GUARDED_BY(optionsLock_);
  CLogFile* log_ = nullptr;
};

// The self-test hook; there is nothing to test.
void TestHostResolver();

// The process's host resolver, or null before StartTheHostResolver. Start
// and delete belong to the start-up and exit path (one thread); any thread
// may read it.
CHostResolver* TheHostResolver();
// Makes and starts it with threadCount lookup threads unless there is one;
// true when it was made now.
bool StartTheHostResolver(int threadCount);
void DeleteTheHostResolver();

}  // namespace vireloft
