/*
 * Answers mail-side DNS questions through a lookup cache whose workers call Resolve, and holds the
 * callers' entry points, the status texts and the MX counters. A cached lookup builds a key, polls
 * through CachedLookup and gets kDnsWaiting until an answer is there; Resolve then asks the
 * configured servers in turn or, for MX without any, walks down from the root list. The walk first
 * finds the name servers closest to the domain, then asks them for MX records, with one Iteration
 * bounding both phases. Init has to run before that walk, because it writes the root list that the
 * walk reads back from disk. MX answers travel as host names joined by newlines, best preference
 * first, and the readers split them again.
 */
#include "shared/net/dns/dns_resolver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "shared/base/io/files.h"
#include "shared/net/dns/dns_setup.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/random/random_bytes.h"

namespace vireloft {
namespace {

// In seconds. It caps the TTL taken from an iterative MX answer, and it is the lifetime that
// Resolve and the blocking LookupMx start from before a reply supplies one.
constexpr int kMxLifetimeCap = 1800;

const std::vector<DnsRootServer> kRootServers = {
#include "shared/net/dns/root_servers.inc"
#include "shared/platform/thread_annotations.h"
};

// Process-wide totals that CountMxLookup raises; atomic, so that they can be counted and read from
// different threads without a lock.
std::atomic<int> g_mxSuccesses{0};
std::atomic<int> g_mxFailures{0};

const char* KindLabel(int kind) {
  switch (kind) {
    case kDnsKindMx:
      return "MX:";
    case kDnsKindDkim:
      return "DKEY:";
    case kDnsKindPtr:
      return "PTR:";
    case kDnsKindA:
      return "A:";
    case kDnsKindSpf:
      return "SPF:";
    case kDnsKindTxt:
      return "TXT:";
    default:
      return "None";
  }
}

// Undoes the kind prefix of a cache key: "__a__.example.com" without "__a__." gives "example.com".
// A name that does not start with the prefix comes back whole.
std::string WithoutPrefix(const char* name, const char* prefix) {
  size_t size = std::strlen(prefix);
  return std::strncmp(name, prefix, size) == 0 ? std::string(name + size) : std::string(name);
}

// Keeps empty items: "a,,b" gives three items and an empty text gives one empty item, so the
// result is never empty. Callers that want no blanks have to skip them.
std::vector<std::string> SplitText(const std::string& text, char separator) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    items.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return items;
}

// The reverse of SplitText: separators go between items only, so an empty list gives an empty text
// and no separator trails.
std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

// "pref:host" items of an MX text to host names in preference order,
// leaving out loopback and null exchangers.
void MakeMxList(const std::string& text, std::vector<std::string>& list) {
  // The list should come in empty, as names already stripped of their preference would be sorted
  // again as if it were 0. Dots are trimmed at both ends, so "10:mail.example.com." becomes
  // "10:mail.example.com"; an item of nothing but dots, or an empty one, is skipped.
  for (std::string item : SplitText(text, ',')) {
    size_t first = item.find_first_not_of('.');
    if (first == std::string::npos) continue;
    size_t last = item.find_last_not_of('.');
    item = item.substr(first, last - first + 1);
    // The colon ties the match to the start of the host, so a name that merely contains "127."
    // further on is kept.
    if (item.find(":127.") != std::string::npos || item.find(":0.0.0.0") != std::string::npos) continue;
    list.push_back(item);
  }
  // Sorting has to happen while the preference is still in front. atoi stops at the colon, so
  // "5:b" comes before "10:a", which a plain text comparison would reverse. Hosts of equal
  // preference end up in no particular order.
  std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    return std::atoi(a.c_str()) < std::atoi(b.c_str());
  });
  for (std::string& item : list) {
    // Only the part up to the first colon goes, which leaves the bare host name.
    size_t colon = item.find(':');
    if (colon != std::string::npos) item.erase(0, colon + 1);
  }
}

// A name-server file: one server name a line, created owner-only under a
// random name in the resolver's temporary folder and deleted with the object.
class ServerFile {
 public:
  ServerFile() = default;
  ~ServerFile() {
    if (!path_.empty()) platform::Env::Current()->Unlink(path_.c_str());
  }
  // A copy would hold the same path, and the first of the two to be destroyed would delete the
  // file under the other.
  ServerFile(const ServerFile&) = delete;
  ServerFile& operator=(const ServerFile&) = delete;

  // Creates the file with lines in folder; false when it cannot be made.
  bool Create(const std::string& folder, const std::string& lines) {
    platform::Env* env = platform::Env::Current();
    // "temp/dns" gives "temp". Without a slash rfind finds nothing and the parent equals the
    // folder, so only the folder itself is made. The results of MakeFolder are ignored because the
    // folders usually exist already; if one is really lacking, creating the file below fails.
    std::string parent = folder.substr(0, folder.rfind('/'));
    if (parent != folder) env->MakeFolder(parent.c_str(), 0700);
    env->MakeFolder(folder.c_str(), 0700);
    // A new random name is drawn only when the last one was taken; any other error would meet the
    // next name too, so it ends the attempts. errno has to be read before another call can change
    // it.
    for (int attempt = 0; attempt < 8; ++attempt) {
      uint8_t random[6];
      if (!platform::RandomBytes(random, sizeof(random))) return false;
      // "qv" and twelve hex digits make 14 characters, 15 with the final zero, so the name fits.
      char name[16];
      std::snprintf(name, sizeof(name), "qv%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                    random[3], random[4], random[5]);
      std::string path = folder + "/" + name;
      if (platform::CreateFileWithMode(path.c_str(), lines.data(), lines.size(), 0600)) {
        // Set only once the file exists, so the destructor never deletes a file that this object
        // did not create.
        path_ = path;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }
  // The file's lines (server names); false when it cannot be read.
  bool ReadLines(std::vector<std::string>& lines) const { return ReadServerLines(path_, lines); }

  // Static, so that the root list, which no ServerFile owns and which must not be deleted after
  // use, is read by the same rules. The lines are cleared first, so a failed read leaves the
  // caller an empty list.
  static bool ReadServerLines(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    std::unique_ptr<CStrBuf> text = CDiskFile(path.c_str()).ReadAll(OpenRead);
    if (text == nullptr) return false;
    // Cutting at the newline leaves the carriage return of the root list's "\r\n" on each line,
    // hence the trimming. The empty piece after the last newline and names over 254 characters are
    // dropped.
    for (std::string line : SplitText(std::string(text->c_str(), size_t(text->length)), '\n')) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty() && line.size() <= 254) lines.push_back(line);
    }
    return true;
  }

 private:
  std::string path_;
};

// The list is flat: server, zone, server, zone, and so on, hence the step of two. Both halves must
// match, as a server already asked about one zone may still be asked about another.
bool ContainsPair(const std::vector<std::string>& asked, const std::string& server, const std::string& zone) {
  for (size_t i = 0; i + 1 < asked.size(); i += 2) {
    if (SameDnsName(asked[i], server) && SameDnsName(asked[i + 1], zone)) return true;
  }
  return false;
}

}  // namespace

// Counters of one iterative lookup, shared by its recursion.
struct CDnsResolver::Iteration {
  // Null for a blocking lookup on the caller's own thread, which no stop request can end.
  CLookupWorker* worker = nullptr;
  int queries = 0;
  bool exhausted = false;

  // False (and exhausted from then on) when one more query at depth would
  // pass the bounds.
  bool Allow(int depth) {
    // Depths 0 to 8 and 32 queries pass; depth 9 or the 33rd query is refused. The refusal sticks,
    // so one chain of referrals that goes too deep ends the whole lookup and not just its own
    // branch.
    if (exhausted || depth > kDnsMaxReferralDepth || queries >= kDnsMaxIterationQueries) {
      exhausted = true;
      return false;
    }
    // Counted before the query is sent, so servers that fail to reply use up the allowance too.
    ++queries;
    return true;
  }
};

const std::vector<DnsRootServer>& BuiltInRootServers() { return kRootServers; }

// The built-in roots are copied, so SetRootServers changes them for this resolver alone.
CDnsResolver::CDnsResolver(int workerCount) : CLookupEngine(workerCount, 0), roots_(kRootServers) {}

CDnsResolver::~CDnsResolver() {
  // The workers have to end first: they run Resolve on this object, which uses its members and
  // writes to the log descriptor closed next.
  StopWorkers();
  if (logFd_ >= 0) platform::Env::Current()->Close(logFd_);
}

CLookupEntry* CDnsResolver::NewEntry(int /*kind*/) { return new CDnsEntry(); }

void CDnsResolver::SetServers(CStrList** list) {
  servers_.reset();
  if (list == nullptr || *list == nullptr) return;
  // An empty list is freed and not stored, so a non-null servers_ holds at least one server when
  // it is set. Init and LookupMx rely on this and test only the pointer.
  if ((*list)->count > 0) {
    servers_.reset(*list);
  } else {
    delete *list;
  }
  *list = nullptr;
}

void CDnsResolver::SetBindAddress(const char* address) {
  CMutexLock lock(bindLock_);
  localAddress_ = address != nullptr ? address : "";
}

// Returns a copy, so the caller can go on using the address after the lock is released, even if it
// is changed meanwhile.
std::string CDnsResolver::BindAddress() const {
  CMutexLock lock(bindLock_);
  return localAddress_;
}

void CDnsResolver::SetTimeouts(int mx, int other, int txtUdp, int txtTcp) {
  mxTimeout_ = mx;
  otherTimeout_ = other;
  txtUdpTimeout_ = txtUdp;
  txtTcpTimeout_ = txtTcp;
}

void CDnsResolver::Init(const char* stem) {
  std::string text;
  // Configured servers, when there are any, take the place of the roots in the list. They get a
  // final dot here, while the root names already carry theirs: "ns.example" becomes "ns.example.".
  if (servers_ == nullptr) {
    for (const DnsRootServer& root : roots_) text += root.name + "\r\n";
  } else {
    for (int i = 0; i < servers_->count; ++i) text += std::string(servers_->GetAt(i)) + ".\r\n";
  }
  // A null stem gives "DLLmxroots", the same name the member starts with. FindDomainServers reads
  // the file through this name at every iterative lookup.
  rootListName_ = std::string(stem != nullptr ? stem : "DLL") + "mxroots";
  std::string path = RootListPath();
  // Written anew at every start from the settings: replaced whole, no sync.
  if (!text.empty())
    platform::ReplaceFileAtomically(path.c_str(), text.data(), text.size(), platform::kKeepMode,
                                    platform::Durability::kUnsynced);
  std::string logPath = PathIn("logs/dnslookup.log");
  CMutexLock lock(logLock_);
  // The open has no O_CREAT, so the log is written only if someone has put the file there
  // beforehand. Testing the descriptor keeps a second Init from opening it again and losing the
  // first one.
  if (logFd_ < 0 && IsRegularFile(logPath.c_str()))
    logFd_ = platform::Env::Current()->Open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0);
}

void CDnsResolver::LogQuery(int kind, const char* name) {
  CMutexLock lock(logLock_);
  if (logFd_ < 0) return;
  // The line is built whole and written in one call under the lock, so lines from different
  // workers do not mix. A failed write is ignored, as logging must not fail a lookup.
  std::string line = std::string(KindLabel(kind)) + name + "\n";
  ssize_t ignored = platform::Env::Current()->Write(logFd_, line.data(), line.size());
  (void)ignored;
}

// --- Queries to configured servers ---

int CDnsResolver::QueryRecords(int type, int kind, CLookupWorker* worker, const char* server,
                               const char* name, std::string& text, int* lifetime) {
  LogQuery(kind, name);
  DnsReply reply;
  int rc = Exchange(worker, server, otherTimeout_, 0, type, name, true, reply);
  if (rc != kDnsSuccess) return rc;
  std::string found;
  int ttl = 0;
  int status = ParseAnswers(kind, reply.data(), int(reply.size()), found, &ttl);
  // A reply that reports a name error but still brought text counts as a success. With no text
  // both cases give kDnsNoText, so a name error does not leave here as such. The caller's text and
  // lifetime are set only on success.
  if (status == kDnsSuccess || status == kDnsNameError) {
    if (found.empty()) return kDnsNoText;
    text = found;
    *lifetime = ttl;
    return kDnsSuccess;
  }
  return status;
}

int CDnsResolver::QueryMx(CLookupWorker* worker, const char* server, const char* domain, int transport,
                          std::vector<std::string>& list, int* lifetime) {
  LogQuery(kDnsKindMx, domain);
  uint8_t query[DnsLimits::kQueryPacketSize];
  int length = 0;
  if (BuildQuery(query, 0, kDnsTypeMx, domain, &length, true) != 0) return kDnsInvalid;
  DnsReply reply;
  int rc;
  // Transport 1 goes to TCP at once, with its plain failure reported as kDnsUnknownError. Any
  // other value, such as the 2 passed by Resolve and LookupMx, tries UDP first.
  if (transport == 1) {
    rc = ExchangeTcp(worker, server, mxTimeout_, query, length, reply);
    if (rc == kDnsFailure) rc = kDnsUnknownError;
  } else {
    bool truncated = false;
    rc = ExchangeUdp(worker, server, mxTimeout_, query, length, &truncated, reply);
    // Only a truncated reply leads to TCP; a server that stayed silent is not asked again. The
    // same query bytes are sent, and the exchange gets the full time-out anew.
    if (rc != kDnsSuccess && truncated) rc = ExchangeTcp(worker, server, mxTimeout_, query, length, reply);
  }
  if (rc != kDnsSuccess) return rc;
  std::string text;
  int ttl = 0;
  int status = ParseAnswers(kDnsKindMx, reply.data(), int(reply.size()), text, &ttl);
  if (status < 0) return status;
  if (text.empty()) return kDnsNoMx;
  // The list can still be empty after this, when each exchanger was one that MakeMxList leaves
  // out, so callers test it as well as the status.
  MakeMxList(text, list);
  *lifetime = ttl;
  return kDnsSuccess;
}

// --- Iteration ---

int CDnsResolver::ResolveMxIteratively(CLookupWorker* worker, const char* domain,
                                       std::vector<std::string>& list, int* lifetime) {
  Iteration iteration;
  iteration.worker = worker;
  int status = kDnsNoMx;
  std::vector<std::string> servers;
  int found = FindDomainServers(iteration, domain, servers);
  // Running out of the allowance outranks the status found, so that a cut-off search is reported
  // as kDnsNsNotFound.
  if (found != 0) return iteration.exhausted ? kDnsNsNotFound : found;
  for (const std::string& server : servers) {
    if (worker != nullptr && worker->IsStopRequested()) break;
    std::string text;
    // Each starting server gets a fresh record of who was asked, but the query count in the
    // iteration runs on from the search for name servers.
    std::vector<std::string> asked;
    int rc = QueryMxFollowing(iteration, server, domain, text, lifetime, asked, 0);
    if (rc == kDnsSuccess) {
      MakeMxList(text, list);
      return kDnsSuccess;
    }
    if (iteration.exhausted) return kDnsNsNotFound;
  }
  return status;
}

int CDnsResolver::FindDomainServers(Iteration& iteration, const char* domain,
                                    std::vector<std::string>& servers) {
  std::vector<std::string> labels;
  std::string label;
  // Cuts at dots and blanks and skips empty labels, so a final dot or a doubled one does no harm.
  // The terminating zero has to pass through the same branch, or the last label would be lost.
  for (const char* p = domain;; ++p) {
    if (*p == '\0' || *p == '.' || *p == ' ' || *p == '\t') {
      if (!label.empty()) labels.push_back(label);
      label.clear();
      if (*p == '\0') break;
    } else {
      label.push_back(*p);
    }
  }
  if (labels.empty()) return kDnsUnknownError;
  std::vector<std::string> current;
  if (!ServerFile::ReadServerLines(RootListPath(), current)) return kDnsFileOpen;
  std::unique_ptr<ServerFile> currentFile;
  std::string zone;
  // Goes from the rightmost label to the left: "mail.example.com" asks about "com.", then
  // "example.com.", then "mail.example.com.". Each round puts its question to the servers found by
  // the round before, the first round to those in the root list.
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    zone = *it + "." + zone;
    std::vector<std::string> next;
    bool reached = false;
    for (const std::string& server : current) {
      std::vector<std::string> asked;
      if (FindZoneServers(iteration, server, zone, next, asked, 0) == 0) {
        reached = true;
        break;
      }
      // Without this, a search cut short by its bounds would look like a name that has no zone of
      // its own.
      if (iteration.exhausted) return kDnsNsNotFound;
    }
    // Not an error: a host name often has no name servers of its own, and the servers of the last
    // zone reached are then the ones to ask. A stop request ends up here too, as FindZoneServers
    // then fails at once for each server, and the caller's own test ends the lookup.
    if (!reached) break;
    // The names pass through a file and are read back, so they get the same trimming and length
    // limit as the root list. Moving the new file into currentFile deletes that of the level
    // before.
    auto file = std::make_unique<ServerFile>();
    if (!file->Create(TempFolder(), Join(next, "\n") + "\n")) return kDnsFileCreate;
    if (!file->ReadLines(current)) return kDnsFileOpen;
    currentFile = std::move(file);
  }
  servers = current;
  return 0;
}

int CDnsResolver::FindZoneServers(Iteration& iteration, const std::string& server, const std::string& zone,
                                  std::vector<std::string>& servers, std::vector<std::string>& asked,
                                  int depth) {
  if (iteration.worker != nullptr && iteration.worker->IsStopRequested()) return kDnsUnknownError;
  if (!iteration.Allow(depth)) return kDnsNsNotFound;
  DnsReply reply;
  // Recursion is not requested, since this code follows the referrals itself.
  if (Exchange(iteration.worker, server.c_str(), mxTimeout_, 0, kDnsTypeNs, zone.c_str(), false, reply) != 0)
    return kDnsUnknownError;
  std::string lines;
  int answered = 0;
  int ttl = 0;
  if (ParseNsRecords(reply.data(), int(reply.size()), zone, lines, &answered, &ttl) != 0)
    return kDnsUnknownError;
  // Belongs to this one call: each level of the recursion has its own file, deleted when that
  // level returns.
  ServerFile file;
  std::vector<std::string> named;
  if (!file.Create(TempFolder(), lines)) return kDnsFileCreate;
  if (!file.ReadLines(named)) return kDnsFileOpen;
  // A non-zero count makes the names the final result. With zero they are only a referral, and
  // each is asked about the same zone until one gives a final result.
  if (answered != 0) {
    servers = named;
    return 0;
  }
  // Noted before the recursion, in a list shared by all its levels, so two servers that refer to
  // each other are not asked in a circle.
  asked.push_back(server);
  asked.push_back(zone);
  for (const std::string& next : named) {
    if (ContainsPair(asked, next, zone)) continue;
    if (FindZoneServers(iteration, next, zone, servers, asked, depth + 1) == 0) return 0;
    if (iteration.exhausted) break;
  }
  return kDnsNsNotFound;
}

int CDnsResolver::QueryMxFollowing(Iteration& iteration, const std::string& server, const std::string& domain,
                                   std::string& text, int* lifetime, std::vector<std::string>& asked,
                                   int depth) {
  if (iteration.worker != nullptr && iteration.worker->IsStopRequested()) return kDnsUnknownError;
  if (!iteration.Allow(depth)) return kDnsNsNotFound;
  DnsReply reply;
  if (Exchange(iteration.worker, server.c_str(), mxTimeout_, 0, kDnsTypeMx, domain.c_str(), false, reply) !=
      0)
    return kDnsUnknownError;
  asked.push_back(server);
  asked.push_back(domain);
  std::vector<std::string> referred;
  // Starts at the cap, so a parser that sets no TTL leaves the cap in force. The smaller value
  // wins: a TTL of 86400 becomes 1800, while 300 stays 300.
  int ttl = kMxLifetimeCap;
  int rc = ParseMxReferral(reply.data(), int(reply.size()), domain, text, &ttl, referred);
  if (rc == kDnsSuccess) {
    *lifetime = std::min(ttl, kMxLifetimeCap);
    return kDnsSuccess;
  }
  // A positive result is a referral and goes on to the loop; only negative ones are bad replies.
  if (rc < 0) return kDnsBadResponse;
  for (const std::string& next : referred) {
    if (ContainsPair(asked, next, domain)) continue;
    if (QueryMxFollowing(iteration, next, domain, text, lifetime, asked, depth + 1) == kDnsSuccess)
      return kDnsSuccess;
    if (iteration.exhausted) break;
  }
  return iteration.exhausted ? kDnsNsNotFound : kDnsBadResponse;
}

// --- The worker's query ---

int CDnsResolver::Resolve(CLookupWorker* worker, int kind, const char* name, CStrBuf& text, int* lifetime) {
  *lifetime = kMxLifetimeCap;
  int status = kDnsUnknownError;
  std::string answer;
  auto stopped = [worker]() { return worker != nullptr && worker->IsStopRequested(); };
  // Without configured servers the loop for the text, address and pointer kinds never runs; the
  // status stays kDnsUnknownError and the failure is kept for 60 seconds. Only MX can do without
  // them.
  const int serverCount = servers_ != nullptr ? servers_->count : 0;
  if (kind == kDnsKindDkim || kind == kDnsKindSpf || kind == kDnsKindTxt || kind == kDnsKindPtr ||
      kind == kDnsKindA) {
    // The prefixes keep the kinds apart in the cache, where DemoteMxHost finds an MX entry by the
    // bare domain alone. DKIM keys have no prefix, so they pass through the "__spf__." case
    // unchanged.
    const char* prefix = kind == kDnsKindTxt   ? "__txt__."
                         : kind == kDnsKindPtr ? "__ptr__."
                         : kind == kDnsKindA   ? "__a__."
                                               : "__spf__.";
    int type = kind == kDnsKindPtr ? kDnsTypePtr : kind == kDnsKindA ? kDnsTypeA : kDnsTypeTxt;
    std::string asked = WithoutPrefix(name, prefix);
    for (int i = 0; i < serverCount && !stopped(); ++i) {
      if (kind == kDnsKindTxt) {
        // QueryTxt is given no server, so here the number of servers only sets how often it is
        // tried. It reports no TTL either, hence the fixed lifetime.
        status = QueryTxt(worker, asked.c_str(), answer);
        if (status == kDnsSuccess) *lifetime = kMxLifetimeCap;
      } else {
        status = QueryRecords(type, kind, worker, servers_->GetAt(i), asked.c_str(), answer, lifetime);
      }
      // The next server is tried after a failure and also after an empty answer. When none gives
      // text, the status of the last one asked decides below.
      if (status == kDnsSuccess && !answer.empty()) break;
    }
  } else {
    std::vector<std::string> list;
    if (serverCount > 0) {
      for (int i = 0; i < serverCount && !stopped(); ++i) {
        status = QueryMx(worker, servers_->GetAt(i), name, 2, list, lifetime);
        if (status == kDnsSuccess && !list.empty()) break;
      }
    } else {
      status = ResolveMxIteratively(worker, name, list, lifetime);
    }
    // LookupMx and DemoteMxHost split the cached text at this same newline, so the separator has
    // to change in all of them together.
    answer = Join(list, "\n");
  }
  text.Set(answer.c_str());
  // Any text counts as an answer whatever the status. The rest sets how long an empty result is
  // kept: 1800 seconds for a domain without MX, down to 60 for errors not listed, so that a
  // passing fault is soon tried again.
  if (!answer.empty()) return 0;
  switch (status) {
    case kDnsNoMx:
      *lifetime = 1800;
      return -2;
    // Having no text is itself an answer, so this returns 0 with an empty one; TextAnswer turns
    // such a pair into kDnsEmptyResponse.
    case kDnsNoText:
      *lifetime = 600;
      return 0;
    case kDnsNameError:
      *lifetime = 300;
      return -1;
    case kDnsServerFailure:
    // A success with no text arises for MX when each exchanger was left out of the list.
    case kDnsSuccess:
      *lifetime = 300;
      return -2;
    case kDnsEmptyResponse:
    case kDnsBadResponse:
      *lifetime = 600;
      return -2;
    default:
      *lifetime = 60;
      return -2;
  }
}

// --- Cached lookups ---

int CDnsResolver::CachedLookup(int kind, const std::string& key, CStrBuf& text) {
  // A local buffer, so the caller's text stays as it was while the lookup is pending or when it
  // fails. The reason for a failure is not passed on: codes other than 0 and -1 all become
  // kDnsFailure.
  CStrBuf answer;
  int rc = Lookup(kind, key.c_str(), answer);
  if (rc == -1) return kDnsWaiting;
  if (rc != 0) return kDnsFailure;
  text = answer;
  return 0;
}

int CDnsResolver::LookupMx(const char* domain, CStringList** list, bool blocking) {
  if (domain == nullptr || *domain == '\0') return kDnsFailure;
  // Asks on the calling thread with no worker, so it may take as long as the time-outs allow. The
  // hosts go straight to the caller and are not read from the cache.
  if (blocking) {
    int lifetime = kMxLifetimeCap;
    std::vector<std::string> hosts;
    int status = kDnsUnknownError;
    if (servers_ == nullptr) {
      status = ResolveMxIteratively(nullptr, domain, hosts, &lifetime);
    } else {
      for (int i = 0; i < servers_->count; ++i) {
        hosts.clear();
        status = QueryMx(nullptr, servers_->GetAt(i), domain, 2, hosts, &lifetime);
        if (status == kDnsSuccess) {
          // A server that answers with nothing usable ends the search; the remaining servers are
          // asked only after an error.
          if (hosts.empty()) return kDnsInvalid;
          break;
        }
      }
    }
    // The caller's pointer is set only on success, and the list then belongs to the caller, who
    // deletes it.
    if (status != kDnsSuccess) return status;
    auto made = std::make_unique<CStringList>();
    for (const std::string& host : hosts) made->AddCopy(host.c_str());
    *list = made.release();
    return 0;
  }
  CStrBuf text;
  int rc = CachedLookup(kDnsKindMx, domain, text);
  if (rc != 0) return rc;
  auto made = std::make_unique<CStringList>();
  // An empty answer splits into one empty item, which is skipped, so the caller gets an empty list
  // and not a null one.
  for (const std::string& host : SplitText(text.c_str(), '\n')) {
    if (!host.empty()) made->AddCopy(host.c_str());
  }
  *list = made.release();
  return 0;
}

namespace {

// Shared ending of the text lookups: the caller's text is replaced only by a non-empty answer.
int TextAnswer(int rc, CStrBuf& answer, CStrBuf& text) {
  if (rc != 0) return rc;
  if (answer.IsEmpty()) return kDnsEmptyResponse;
  text = answer;
  return 0;
}

}  // namespace

int CDnsResolver::LookupA(const char* name, CStrBuf& text) {
  if (name == nullptr || *name == '\0') return kDnsFailure;
  CStrBuf answer;
  return TextAnswer(CachedLookup(kDnsKindA, std::string("__a__.") + name, answer), answer, text);
}

int CDnsResolver::LookupPtrName(const char* name, CStrBuf& text) {
  if (name == nullptr || *name == '\0') return kDnsFailure;
  CStrBuf answer;
  int rc = CachedLookup(kDnsKindPtr, std::string("__ptr__.") + name, answer);
  // Drops the final dot, so "mail.example.com." is handed out as "mail.example.com". An answer of
  // a single dot becomes empty and is reported as kDnsEmptyResponse.
  if (rc == 0 && answer.length > 0 && answer.LastChar() == '.') answer.Assign(answer.length - 1, answer.data);
  return TextAnswer(rc, answer, text);
}

int CDnsResolver::LookupTxt(const char* name, CStrBuf& text) {
  if (name == nullptr || *name == '\0') return kDnsFailure;
  CStrBuf answer;
  return TextAnswer(CachedLookup(kDnsKindTxt, std::string("__txt__.") + name, answer), answer, text);
}

int CDnsResolver::LookupSpf(const char* name, CStrBuf& text) {
  if (name == nullptr || *name == '\0') return kDnsFailure;
  CStrBuf answer;
  return TextAnswer(CachedLookup(kDnsKindSpf, std::string("__spf__.") + name, answer), answer, text);
}

int CDnsResolver::LookupDkim(const char* selector, const char* domain, CStrBuf& text) {
  if (domain == nullptr || *domain == '\0') return kDnsFailure;
  // Selector "s1" and "example.com" give "s1._domainkey.example.com"; without a selector the name
  // starts at "_domainkey.". This is both the cache key and the name asked.
  std::string key = selector != nullptr && *selector != '\0' ? std::string(selector) + "._domainkey." + domain
                                                             : std::string("_domainkey.") + domain;
  CStrBuf answer;
  return TextAnswer(CachedLookup(kDnsKindDkim, key, answer), answer, text);
}

int CDnsResolver::LookupPtrForIp(const char* address, CStrBuf& text) {
  if (address == nullptr || *address == '\0') return kDnsFailure;
  // Reverse lookups name the address back to front: "a.b.c.d" is asked as "d.c.b.a.in-addr.arpa".
  // The text is expected to be dotted IPv4 and is not checked.
  std::vector<std::string> parts = SplitText(address, '.');
  std::reverse(parts.begin(), parts.end());
  return LookupPtrName((Join(parts, ".") + ".in-addr.arpa").c_str(), text);
}

void CDnsResolver::DemoteMxHost(const char* domain, const char* host) {
  if (domain == nullptr || *domain == '\0' || host == nullptr) return;
  CLookupWorker* worker = WorkerFor(domain);
  // Held from the search to the new answer, since the entry belongs to the worker and could change
  // between reading and writing it.
  CSingleLock lock(worker->GetLock(), true);
  CLookupEntry* entry = worker->FindLocked(domain);
  if (entry == nullptr || entry->Answer() == nullptr) return;
  std::vector<std::string> hosts = SplitText(entry->Answer(), '\n');
  if (hosts.size() < 2) return;
  // The last host is left out of the search, as moving it would change nothing. The comparison is
  // exact, upper and lower case included. With a, b, c, demoting a gives b, c, a.
  auto found = std::find(hosts.begin(), hosts.end() - 1, std::string(host));
  if (found == hosts.end() - 1) return;
  // Copied first, because erasing makes the iterator invalid.
  std::string moved = *found;
  hosts.erase(found);
  hosts.push_back(moved);
  entry->SetAnswer(Join(hosts, "\n").c_str());
}

// --- Texts and helpers ---

const char* DnsStatusText(int code) {
  // The texts are literals, so the caller must not free them. Codes without a case of their own
  // give "Unknown".
  switch (code) {
    case kDnsSuccess:
      return "Success";
    case kDnsUnknownError:
      return "Unknown DNS Lookup Error";
    case kDnsWaiting:
      return "Waiting for response";
    case kDnsFailure:
      return "Failure";
    case kDnsInvalid:
      return "Invalid";
    case kDnsBadResponse:
      return "Bad DNS Response";
    case kDnsEmptyResponse:
      return "Empty DNS Response";
    case kDnsNoMx:
      return "MX not defined for domain";
    case kDnsNsNotFound:
      return "NS not found";
    case kDnsFileCreate:
      return "Failed to create file";
    case kDnsFileOpen:
      return "Failed to open file";
    default:
      return "Unknown";
  }
}

char* GetFirstMxHost(CDnsResolver* resolver, const char* domain, bool noAddress) {
  CStringList* list = nullptr;
  if (resolver != nullptr) {
    resolver->LookupMx(domain, &list, true);
    delete list;
    list = nullptr;
    // Polls every half second and holds up the calling thread until the cached lookup is no longer
    // pending.
    while (resolver->LookupMx(domain, &list, false) == kDnsWaiting)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    delete list;
    return nullptr;
  }
  while (DnsLookupMx(domain, &list) == kDnsWaiting)
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  char* copy = nullptr;
  // The name is given out only if it also resolves. The caller releases the copy with free.
  if (!noAddress && list != nullptr && list->count > 0) {
    CHostResolver* hosts = TheHostResolver();
    sockaddr_in address{};
    if (hosts != nullptr && hosts->GetHostByName(list->GetAt(0), 25, &address, 1) == kHostResolved)
      copy = ::strdup(list->GetAt(0));
  }
  delete list;
  return copy;
}

void CountMxLookup(const char* domain, bool quiet, CStringList* list) {
  CStringList* hosts = nullptr;
  // Polls once and does not wait. A pending lookup counts as neither success nor failure, so the
  // caller has to come back for the result; with quiet set, the call asks but counts and lists
  // nothing.
  int rc = DnsLookupMx(domain, &hosts);
  if (!quiet) {
    if (rc == 0) {
      ++g_mxSuccesses;
      if (list != nullptr) {
        std::string item = domain;
        // Builds one item for the domain, such as "example.com:mx1.example.com:mx2.example.com",
        // with the hosts in preference order.
        for (int i = 0; hosts != nullptr && i < hosts->count; ++i) item += std::string(":") + hosts->GetAt(i);
        list->AddCopy(item.c_str());
      }
    } else if (rc != kDnsWaiting) {
      ++g_mxFailures;
    }
  }
  delete hosts;
}

int MxLookupSuccesses() { return g_mxSuccesses.load(); }
int MxLookupFailures() { return g_mxFailures.load(); }

void TestDnsResolver() {}

}  // namespace vireloft
