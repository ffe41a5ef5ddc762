#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/net/dns/dns_message.h"
#include "shared/net/dns/lookup_engine.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {

class CSocket;

// A root server of the built-in list: its name (with the final dot) and the
// IPv4 address of the root hints.
struct DnsRootServer {
  std::string name;
  std::string address;
};

// The root servers in the order they are tried (a, h, c, g, f, b, j, k, l,
// m, i, e, d), from Debian's root hints.
const std::vector<DnsRootServer>& BuiltInRootServers();

// The cache entry of the resolver.
class CDnsEntry : public CLookupEntry {};

// Bounds of one iterative MX lookup, so that referrals cannot lead it on
// without end: the depth of referrals followed and the queries sent.
inline constexpr int kDnsMaxReferralDepth = 8;
inline constexpr int kDnsMaxIterationQueries = 32;

// Time-outs (seconds) of the exchanges.
inline constexpr int kDnsMxTimeout = 60;
inline constexpr int kDnsOtherTimeout = 5;
inline constexpr int kDnsTxtUdpTimeout = 30;
inline constexpr int kDnsTxtTcpTimeout = 3;
inline constexpr int kDnsUdpSends = 3;
// Longest blocking wait between two tests of the worker's stop flag.
inline constexpr int kDnsWaitSliceMs = 100;

// The DNS resolver of the mail side: MX, A, PTR, TXT, SPF and DKIM-key
// questions, polled from the main-loop thread through the lookup cache and
// answered by twenty "ThreadLookup" workers, which ask the configured
// servers in turn or, without any, find MX records by iteration from the
// root servers.
//
// Every query carries a fresh ID from the kernel's generator, and a reply is
// taken only when it matches the question; a reply that does not is dropped
// and the wait goes on. Each worker's cache is capped (kLookupCacheCapacity
// entries): the oldest done entry makes room, and a cache full of pending
// requests answers -4 at once.
//
// Settings (servers, port, time-outs, roots, folders) are made before the
// first lookup starts the workers and then read by them without a lock. The
// bind address alone may change while the workers run (a relay
// reconfiguration): it is read and written under bindLock_.
class CDnsResolver : public CLookupEngine {
 public:
  explicit CDnsResolver(int workerCount);
  ~CDnsResolver() override;

  int Resolve(CLookupWorker* worker, int kind, const char* name, CStrBuf& text, int* lifetime) override;
  CLookupEntry* NewEntry(int kind) override;

  // Takes the list over (the pointer is cleared); null or empty: none.
  void SetServers(CStrList** list);
  const CStrList* Servers() const { return servers_.get(); }
  // Any thread, also while lookups run; null or "": no bind.
  void SetBindAddress(const char* address) EXCLUDES(bindLock_);
  std::string BindAddress() const EXCLUDES(bindLock_);
  // Writes "<stem>mxroots" and opens "logs/dnslookup.log" when it exists.
  // The twenty workers start with the first lookup, not here: a service
  // that never asks pays no threads at its start.
  void Init(const char* stem);

  // Cached lookups: 0 with the answer, -3 pending, -4 failure or empty
  // name, -7 empty answer. LookupMx with blocking set asks directly.
  int LookupMx(const char* domain, CStringList** list, bool blocking);
  int LookupA(const char* name, CStrBuf& text);
  int LookupPtrName(const char* name, CStrBuf& text);
  int LookupTxt(const char* name, CStrBuf& text);
  int LookupSpf(const char* name, CStrBuf& text);
  int LookupDkim(const char* selector, const char* domain, CStrBuf& text);
  int LookupPtrForIp(const char* address, CStrBuf& text);
  // Moves host to the end of the domain's cached MX list.
  void DemoteMxHost(const char* domain, const char* host);

  // Messages.
  static int EncodeName(const char* text, uint8_t* out, int room);
  // Zeroes the packet (kQueryPacketSize bytes) and builds a query with a
  // fresh random ID: 0, or -1 when the name cannot be encoded.
  static int BuildQuery(uint8_t* packet, int opcode, int type, const char* name, int* length, bool recursion);
  // Bytes the name at position occupies, or -1 for a bad name; text gets
  // the labels each followed by ".".
  static int ReadName(const uint8_t* message, int length, int position, std::string& text);
  static int SkipQuestion(const uint8_t* message, int length, int position);
  static int ReadRecord(const uint8_t* message, int length, int position, DnsRecord& record);
  // 0, -6, -7, -12 or -13.
  static int ParseAnswers(int kind, const uint8_t* reply, int length, std::string& text, int* ttl);
  // Name servers of zone, one a line: 0, or -6.
  static int ParseNsRecords(const uint8_t* reply, int length, const std::string& zone, std::string& lines,
                            int* answered, int* ttl);
  // MX items of domain into text ("pref:host", comma-separated), else the
  // name servers of the referral into servers: 0 with MX text, 1 with a
  // referral, -6 otherwise.
  static int ParseMxReferral(const uint8_t* reply, int length, const std::string& domain, std::string& text,
                             int* ttl, std::vector<std::string>& servers);

  // Transport. The worker (or null) is tested for a stop request at least
  // every kDnsWaitSliceMs. The exchanges answer 0 with the reply, -4 when
  // none came (or only a truncated one, with *truncated set), -5 when the
  // query cannot be built, -6 for a bad reply.
  int OpenDnsSocket(const char* server, int type, CSocket& socket);
  int ExchangeUdp(CLookupWorker* worker, const char* server, int timeout, const uint8_t* query, int length,
                  bool* truncated, DnsReply& reply);
  int ExchangeTcp(CLookupWorker* worker, const char* server, int timeout, const uint8_t* query, int length,
                  DnsReply& reply);
  int Exchange(CLookupWorker* worker, const char* server, int timeout, int opcode, int type, const char* name,
               bool recursion, DnsReply& reply);
  // The TXT path: bytes of the reply in answer, or -1.
  int SendTxtQuery(CLookupWorker* worker, const char* name, int queryClass, int type, uint8_t* answer,
                   int size);
  int QueryTxt(CLookupWorker* worker, const char* name, std::string& text);

  // Queries of one kind to one configured server.
  int QueryRecords(int type, int kind, CLookupWorker* worker, const char* server, const char* name,
                   std::string& text, int* lifetime);
  int QueryMx(CLookupWorker* worker, const char* server, const char* domain, int transport,
              std::vector<std::string>& list, int* lifetime);
  // MX by iteration from the root list.
  int ResolveMxIteratively(CLookupWorker* worker, const char* domain, std::vector<std::string>& list,
                           int* lifetime);

  // Settings for tests: the server port (53), the time-outs, the roots, the
  // folder of the root list, the log and the name-server files ("" = the
  // current folder).
  void SetPort(int port) { port_ = port; }
  int Port() const { return port_; }
  void SetTimeouts(int mx, int other, int txtUdp, int txtTcp);
  void SetRootServers(const std::vector<DnsRootServer>& roots) { roots_ = roots; }
  void SetFolder(const std::string& folder) { folder_ = folder; }
  std::string RootListPath() const { return PathIn(rootListName_); }
  std::string TempFolder() const { return PathIn("temp/dns"); }
  // Exchanges started (UDP and TCP), for tests.
  int UdpExchanges() const { return udpExchanges_.load(); }
  int TcpExchanges() const { return tcpExchanges_.load(); }
  int UdpSends() const { return udpSends_.load(); }

 private:
  struct Iteration;

  std::string PathIn(const std::string& name) const { return folder_.empty() ? name : folder_ + "/" + name; }
  int ServerAddress(const char* server, sockaddr_in* address);
  void LogQuery(int kind, const char* name);
  int CachedLookup(int kind, const std::string& key, CStrBuf& text);
  int FindDomainServers(Iteration& iteration, const char* domain, std::vector<std::string>& servers);
  int FindZoneServers(Iteration& iteration, const std::string& server, const std::string& zone,
                      std::vector<std::string>& servers, std::vector<std::string>& asked, int depth);
  int QueryMxFollowing(Iteration& iteration, const std::string& server, const std::string& domain,
                       std::string& text, int* lifetime, std::vector<std::string>& asked, int depth);

  mutable CMutex bindLock_;
  std::string localAddress_ GUARDED_BY(bindLock_);
  std::unique_ptr<CStrList> servers_;
  std::string rootListName_ = "DLLmxroots";
  CMutex logLock_;  // one line per write
  int logFd_ GUARDED_BY(logLock_) = -1;
  int port_ = 53;
  int mxTimeout_ = kDnsMxTimeout;
  int otherTimeout_ = kDnsOtherTimeout;
  int txtUdpTimeout_ = kDnsTxtUdpTimeout;
  int txtTcpTimeout_ = kDnsTxtTcpTimeout;
  std::vector<DnsRootServer> roots_;
  std::string folder_;
  std::atomic<int> udpExchanges_{0};
  std::atomic<int> tcpExchanges_{0};
  std::atomic<int> udpSends_{0};
};

// The text of a status code.
const char* DnsStatusText(int code);
// Runs the blocking MX lookup, then the cached one until it has answered;
// gives nothing (the product does not call it). Without a resolver it polls
// DnsLookupMx and, unless noAddress, resolves the first host: a malloc'ed
// copy of its name, or null.
char* GetFirstMxHost(CDnsResolver* resolver, const char* domain, bool noAddress);
// Counts one MX lookup's success or failure (and lists "domain:host:...").
void CountMxLookup(const char* domain, bool quiet, CStringList* list);
int MxLookupSuccesses();
int MxLookupFailures();
// The self-test hook; there is nothing to test.
void TestDnsResolver();

}  // namespace vireloft
