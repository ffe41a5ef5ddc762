/*
 * Looks up host names without holding up the caller, caches the answers, and learns the machine's
 * own public name. CHostResolver answers dotted and blocking requests itself and sends the rest to
 * one of its lookup threads, chosen by a hash of the name. There a name not yet known is queued
 * and the call returns kHostPending, so callers ask again until the thread has stored a result.
 * Start must come before such lookups, while the threads are made only when first needed. Each
 * thread guards its cache with its own lock, which it lets go during DNS calls.
 */
#include "shared/net/resolve/host_resolver.h"

#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/text/hashes.h"
#include "shared/core/log/log_file.h"
#include "shared/net/resolve/host_names.h"
#include "shared/platform/net/sockets.h"
#include "shared/platform/random/random_bytes.h"
#include "shared/platform/threads/sync.h"
#include "shared/platform/threads/wake_event.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

constexpr int kLookupBuckets = 1024;
constexpr uint32_t kIdleSleepMs = 100;
constexpr int64_t kOwnNameRetrySeconds = 300;
constexpr int kOwnNameConnectSeconds = 5;
constexpr int kOwnNameReceiveSeconds = 15;
constexpr char kOwnNamePath[] = "/gethostname.php";

constexpr const char* kPublicSuffixes[] = {
#include "shared/net/resolve/public_suffixes.inc"
};

std::atomic<CHostResolver::FetchHook> g_fetchHook{nullptr};

std::string Folded(const char* name) {
  std::string text(name);
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A uniform pick below count from the kernel's generator (0 if it fails).
int RandomBelow(int count) {
  uint32_t value = 0;
  if (count <= 1 || !platform::RandomBytes(&value, sizeof(value))) return 0;
  return int(value % uint32_t(count));
}

}  // namespace

// --- CHostLookupThread ---

CHostLookupThread::CHostLookupThread(CHostResolver* owner, int buckets)
    : CNameCacheWorker<CHostEntry>(buckets, "CDNS",
                                   {.purgeDelay = kHostPurgeDelay,
                                    .endOfPassWaitMs = kIdleSleepMs,
                                    .idlePauseMs = 1,
                                    .capacity = kHostCacheCapacity}),
      owner_(owner) {}

// The running thread uses owner_ and this class's methods, so it must have ended before this part
// of the object goes.
CHostLookupThread::~CHostLookupThread() { StopAndWait(); }

int CHostLookupThread::Resolve(const char* name, int port, sockaddr_in* address, int blocking) {
  if (name == nullptr || *name == '\0') return kHostBadName;
  address->sin_family = AF_INET;
  address->sin_port = htons(uint16_t(port));
  if (ParseDottedIp(name, &address->sin_addr)) return kHostResolved;
  if (!blocking) return Lookup(name, address);
  return GetHostByNameBlocking(name, address) == 0 ? kHostResolved : kHostBadName;
}

CHostEntry* CHostLookupThread::FindLocked(const char* foldedName) { return Find(foldedName); }

void CHostLookupThread::AppendLocked(CHostEntry* entry) { Append(entry); }

bool CHostLookupThread::Queue(const char* foldedName) {
  auto entry = std::make_unique<CHostEntry>(foldedName);
  // Ownership passes to the cache only on success; if the entry is refused, unique_ptr deletes it.
  if (!QueueLocked(entry.get())) return false;
  entry.release();
  return true;
}

void CHostLookupThread::SetExpiry(CHostEntry* entry, int64_t lifetime, int64_t now) {
  // GetOptions takes optionsLock_ while the caller holds this thread's lock, so nothing may take
  // the two in the opposite order.
  std::string shortLived = owner_->GetOptions().shortLivedDomain;
  // The text may occur anywhere in the name. A match cuts the lifetime to a quarter, so 400
  // seconds would become 100.
  if (!shortLived.empty() && std::strstr(entry->name, Folded(shortLived.c_str()).c_str()) != nullptr)
    lifetime /= 4;
  DoneLocked(entry, now + lifetime);
}

int CHostLookupThread::Lookup(const char* name, sockaddr_in* address) {
  if (name == nullptr || *name == '\0') return kHostNotResolved;
  std::string folded = Folded(name);
  CSingleLock lock(GetLock(), true);
  CHostEntry* entry = FindLocked(folded.c_str());
  if (entry == nullptr) return Queue(folded.c_str()) ? kHostPending : kHostNotResolved;
  if (entry->done == 0) return kHostPending;
  // An expired answer is not handed out; the caller has to ask again. An expiry of 0 is exempt
  // from this test.
  if (entry->expiry != 0 && entry->expiry < platform::WallClockNow()) {
    ResetLocked(entry);
    return kHostPending;
  }
  if (entry->result == 0) {
    address->sin_family = AF_INET;
    address->sin_addr = entry->address.sin_addr;
    return kHostResolved;
  }
  // -10001 is the mark ResolveEntry sets when a lookup brought neither an address nor an error
  // code.
  return entry->result == -10001 ? kHostBadName : kHostNotResolved;
}

int CHostLookupThread::Run() {
  return Turn([this](CHostEntry* entry, CSingleLock& lock) { ResolveEntry(entry, lock); });
}

// Is entered and left with the lock held, but releases it for the DNS calls, which can take
// seconds; meanwhile Lookup answers kHostPending as long as done is 0. The name is copied first so
// that the lookup does not read the entry unlocked.
void CHostLookupThread::ResolveEntry(CHostEntry* entry, CSingleLock& lock) {
  std::string name(entry->name);
  lock.Unlock();

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int error = 0;
  int rc = GetAddrInfoPort80(name.c_str(), &hints, &list, &error);
  int count = 0;
  for (addrinfo* p = list; rc == 0 && p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr != nullptr) ++count;
  }
  in_addr picked{};
  if (count > 0) {
    int index = RandomBelow(count);
    for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
      // This filter has to match the counting loop, or index would miss. With three addresses and
      // index 2, two entries are passed and the third is taken.
      if (p->ai_family != AF_INET || p->ai_addr == nullptr) continue;
      if (index-- == 0) {
        picked = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
        break;
      }
    }
  }
  platform::FreeAddressList(list);

  int64_t lifetime = kHostFailedLifetime;
  int result = 0;
  if (count > 0) {
    lifetime = kHostResolvedLifetime;
  } else {
    if (rc == 0 || error == 0) error = -10001;  // no address and no code
    result = error;
    if (error == platform::kWsaEnetdown || error == platform::kWsaNotinitialised ||
        error == platform::kWsaTryAgain) {
      lifetime = kHostTroubleLifetime;
      result = kHostNotResolved;
    } else if (error == platform::kWsaHostNotFound) {
      // Before a missing name is believed, a second name is looked up. If probeHost is not found
      // either, DNS itself is in doubt, and the failure is kept as trouble, not as a fact about
      // the name. This needs a probeHost that normally resolves.
      addrinfo* probeList = nullptr;
      int probeError = 0;
      std::string probe = owner_->GetOptions().probeHost;
      GetAddrInfoPort80(probe.c_str(), nullptr, &probeList, &probeError);
      platform::FreeAddressList(probeList);
      if (probeError == platform::kWsaHostNotFound) {
        lifetime = kHostTroubleLifetime;
        result = kHostNotResolved;
      }
    }
  }

  // Result, address and expiry change under one hold of the lock, so Lookup cannot see a
  // half-written answer.
  lock.Lock();
  entry->result = result;
  entry->address = sockaddr_in{};
  entry->address.sin_family = AF_INET;
  entry->address.sin_addr = picked;
  SetExpiry(entry, lifetime, platform::WallClockNow());
}

// --- CHostResolver ---

CHostResolver::CHostResolver(int threadCount) : threadCount_(threadCount > 0 ? threadCount : 1) {}

CHostResolver::~CHostResolver() {
  // Asking all threads to stop before clear() waits for the first lets them wind down together.
  // They must be gone before the options they read.
  for (auto& thread : threads_) thread->RequestStop();
  threads_.clear();
}

void CHostResolver::FillPublicSuffixes() {
  // The table is filled once and only read afterwards, which is why IsPublicSuffix searches it
  // without a lock.
  std::call_once(suffixesFilled_, [this] {
    for (const char* suffix : kPublicSuffixes) {
      if (suffixes_.AddNamedInt(suffix, 0) >= 0) ++suffixCount_;
    }
  });
}

int CHostResolver::PublicSuffixCount() {
  FillPublicSuffixes();
  return suffixCount_;
}

bool CHostResolver::IsPublicSuffix(const char* suffix) {
  if (suffix == nullptr || *suffix == '\0') return false;
  FillPublicSuffixes();
  std::string folded = Folded(suffix);
  return suffixes_.Find(folded.c_str()) != nullptr;
}

void CHostResolver::Start() { started = 1; }

void CHostResolver::MakeThreads() {
  std::call_once(threadsOnce_, [this] {
    for (int i = 0; i < threadCount_; ++i) {
      threads_.push_back(std::make_unique<CHostLookupThread>(this, kLookupBuckets));
      threads_.back()->Start(0, 2);
    }
    // Set after the last push_back, so whoever sees it set finds threads_ complete.
    threadsMade_.store(true, std::memory_order_release);
  });
}

CHostLookupThread* CHostResolver::Thread(int index) {
  MakeThreads();
  return threads_[size_t(index)].get();
}

void CHostResolver::SetOptions(const Options& options) {
  CMutexLock lock(optionsLock_);
  options_ = options;
}

CHostResolver::Options CHostResolver::GetOptions() {
  CMutexLock lock(optionsLock_);
  return options_;
}

void CHostResolver::SetFetchHook(FetchHook hook) { g_fetchHook.store(hook); }

CHostResolver::FetchHook CHostResolver::GetFetchHook() { return g_fetchHook.load(); }

void CHostResolver::Trace(const char* label, const char* name) {
  CMutexLock lock(traceLock_);
  if (trace_ == nullptr) return;
  std::string line = std::string(label) + (name != nullptr ? name : "") + "\n";
  trace_->Write(int(line.size()), line.data(), true);
}

int CHostResolver::GetHostByName(const char* name, int port, sockaddr_in* address, int blocking) {
  Trace("GetHostByName:", name);
  if (name == nullptr || *name == '\0') return kHostBadName;
  // Dotted addresses and blocking lookups need no lookup thread (as in
  // CHostLookupThread::Resolve); without Start no name is looked up.
  address->sin_family = AF_INET;
  address->sin_port = htons(uint16_t(port));
  if (ParseDottedIp(name, &address->sin_addr)) return kHostResolved;
  if (blocking) return GetHostByNameBlocking(name, address) == 0 ? kHostResolved : kHostBadName;
  if (started == 0) return kHostNotResolved;
  MakeThreads();
  // The same text gives the same thread, so a repeated call finds the entry that the first one
  // queued. threads_ is never empty, since the constructor raises the count to at least 1.
  uint32_t index = HashString(name, false, uint32_t(threads_.size()));
  return threads_[index]->Resolve(name, port, address, blocking);
}

int CHostResolver::FetchOwnNames() {
  const int64_t now = platform::WallClockNow();
  // The time is noted before the attempt, so failures wait too: after a query at 1000, calls up to
  // 1299 give kHostNotResolved and 1300 tries again.
  if (lastHostNameQuery != 0 && lastHostNameQuery + kOwnNameRetrySeconds > now) return kHostNotResolved;
  lastHostNameQuery = now;
  Options options = GetOptions();
  CStrBuf host, domain;
  if (!options.publicHostName.empty()) {
    if (ParseOwnNameReply(options.publicHostName.data(), int(options.publicHostName.size()), host, domain)) {
      ownHostName = host;
      ownDomainName = domain;
      return 0;
    }
    if (log_ != nullptr)
      log_->LogF(kLogWarning, kLogGeneral, "Public host name setting \"%s\" is not a valid host name.",
                 options.publicHostName.c_str());
  }
  FetchHook hook = g_fetchHook.load();
  if (hook == nullptr || options.hostNameService.empty()) return kHostNotResolved;
  std::string url = options.hostNameService;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += kOwnNamePath;
  int status = 0;
  CStrBuf body;
  int rc = hook(url.c_str(), kOwnNameConnectSeconds, kOwnNameReceiveSeconds, &status, &body);
  if (rc != 0 || status != 200 || body.length < 1) return kHostNotResolved;
  if (!ParseOwnNameReply(body.data, body.length, host, domain)) {
    if (log_ != nullptr)
      log_->LogF(kLogWarning, kLogGeneral, "Host-name service %s gave an unusable reply; ignored.",
                 url.c_str());
    return kHostNotResolved;
  }
  ownHostName = host;
  ownDomainName = domain;
  if (log_ != nullptr)
    log_->LogF(kLogMessage, kLogGeneral, "Own host name from %s: \"%s\", domain \"%s\".", url.c_str(),
               host.c_str(), domain.c_str());
  return 0;
}

int CHostResolver::GetOwnHostName(CStrBuf& text) {
  int rc = 0;
  // A known name is not fetched again; a failed fetch leaves text empty and its code is returned.
  if (ownHostName.IsEmpty() && ownDomainName.IsEmpty()) rc = FetchOwnNames();
  text = ownHostName.IsEmpty() ? ownDomainName : ownHostName;
  return rc;
}

int CHostResolver::GetOwnDomainName(CStrBuf& text) {
  int rc = 0;
  if (ownHostName.IsEmpty() && ownDomainName.IsEmpty()) rc = FetchOwnNames();
  text = ownDomainName;
  return rc;
}

int CHostResolver::GetOwnHostLabel(CStrBuf& text) {
  int rc = 0;
  if (ownHostName.IsEmpty() && ownDomainName.IsEmpty()) rc = FetchOwnNames();
  text = ownHostName;
  return rc;
}

int CHostResolver::GetDomainFromHost(int length, const char* host, int size, char* text) {
  Trace("GetDomainFromHost:", host);
  if (text == nullptr) return -15;
  if (host == nullptr || length <= 0) return -1;
  std::string name(host, size_t(length));
  size_t last = name.rfind('.');
  if (last == std::string::npos) return -1;
  std::string candidate;
  // With the dot at 0, last - 1 would wrap and rfind would search from the end again.
  size_t second = last == 0 ? std::string::npos : name.rfind('.', last - 1);
  if (second == std::string::npos) {
    if (name[0] == '.') return -1;
    candidate = name;
  } else {
    candidate = name.substr(second + 1);
    if (IsPublicSuffix(candidate.c_str())) {
      size_t third = second == 0 ? std::string::npos : name.rfind('.', second - 1);
      size_t begin = third == std::string::npos ? 0 : third + 1;
      // "a..co.uk" has second at 2 and third at 1, so begin is 2 as well.
      if (begin == second) return -1;  // empty label before the suffix
      candidate = name.substr(begin);
    }
  }
  if (int(candidate.size()) >= size) return -15;
  std::memcpy(text, candidate.c_str(), candidate.size() + 1);
  return 0;
}

void CHostResolver::OpenTraceLog(const char* path) {
  if (path == nullptr || *path == '\0') return;
  // An earlier log is moved to a free name, so opening does not overwrite it.
  if (FileExists(path)) {
    CStrBuf moved(path);
    MakeUniqueFileName(moved, false);
    MoveFileReplacing(path, moved.c_str());
  }
  auto file = std::make_unique<CDiskFile>(path);
  if (!file->Open(OpenCreate)) return;
  CMutexLock lock(traceLock_);
  trace_ = std::move(file);
}

long CHostResolver::GetMemorySize() {
  long total = 100 + ownHostName.capacity + ownDomainName.capacity + 4L * threadCount_;
  FillPublicSuffixes();
  total += suffixes_.MemoryUsedSmall();
  // Measuring must not create the threads.
  if (!ThreadsMade()) return total;
  for (auto& thread : threads_) {
    CSingleLock lock(thread->GetLock(), true);
    total += 32 + 28L * thread->bucketCount;
    for (CHostEntry* entry = thread->First(); entry != nullptr;
         entry = static_cast<CHostEntry*>(entry->Next()))
      total += 54 + long(entry->name != nullptr ? std::strlen(entry->name) : 0);
  }
  return total;
}

void TestHostResolver() {}

namespace {
std::atomic<CHostResolver*> g_hostResolver{nullptr};
}  // namespace

CHostResolver* TheHostResolver() { return g_hostResolver.load(); }

bool StartTheHostResolver(int threadCount) {
  if (g_hostResolver.load() != nullptr) return false;
  auto resolver = std::make_unique<CHostResolver>(threadCount);
  // Started before it is published, so TheHostResolver never returns one that still refuses
  // lookups.
  resolver->Start();
  g_hostResolver.store(resolver.release());
  return true;
}

// The pointer is cleared before the destructor waits for the threads, so new callers get null.
// Pointers fetched earlier die here; their users must be done.
void DeleteTheHostResolver() { delete g_hostResolver.exchange(nullptr); }

}  // namespace vireloft
