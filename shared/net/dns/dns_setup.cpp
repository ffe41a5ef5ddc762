/*
 * Holds the process-wide resolver in an atomic pointer and passes the free lookup functions on to
 * it. InitDnsResolver keeps the current object when the server list is unchanged; otherwise it
 * deletes that object and stores a replacement. The lookup functions go through Ensure, which
 * builds a resolver from the default server list when there is none, so they need no earlier
 * set-up call.
 */
#include "shared/net/dns/dns_setup.h"

#include <atomic>

#include "shared/base/containers/string_list.h"
#include "shared/net/dns/dns_resolver.h"
#include "shared/net/resolve/host_names.h"

namespace vireloft {
namespace {

constexpr int kDnsWorkers = 20;

std::atomic<DnsProgramNameHook> g_programName{nullptr};
std::atomic<CDnsResolver*> g_dnsResolver{nullptr};

bool SameServers(const CStrList* a, const CStrList* b) {
  // Two null lists count as equal, so a resolver without servers is kept when a new call finds no
  // servers either.
  if (a == nullptr || b == nullptr) return a == b;
  return a->EqualsOrdered(*b);
}

CDnsResolver* Ensure() {
  if (g_dnsResolver.load() == nullptr) InitDnsResolver(nullptr, nullptr);
  return g_dnsResolver.load();
}

}  // namespace

void SetDnsProgramNameHook(DnsProgramNameHook hook) { g_programName.store(hook); }

DnsProgramNameHook GetDnsProgramNameHook() { return g_programName.load(); }

void InitDnsResolver(const char* bindAddress, CStrList** servers) {
  CStrList* list = nullptr;
  if (servers != nullptr && *servers != nullptr) {
    if ((*servers)->count > 0) {
      list = *servers;
    } else {
      delete *servers;
    }
    *servers = nullptr;
  }
  if (list == nullptr) list = GetDnsServers();
  // An empty list becomes null here, so that SameServers sees one form of "no servers".
  if (list != nullptr && list->count == 0) {
    delete list;
    list = nullptr;
  }
  CDnsResolver* current = g_dnsResolver.load();
  if (current != nullptr && SameServers(current->Servers(), list)) {
    // The new list was not handed over on this path, so it is freed here; the kept resolver takes
    // just the bind address.
    delete list;
    current->SetBindAddress(bindAddress);
    return;
  }
  // The pointer reads null from here until the final store, which comes after the servers, the
  // stem and the bind address are set, so TheDnsResolver does not return a half-prepared object.
  delete g_dnsResolver.exchange(nullptr);
  auto* resolver = new CDnsResolver(kDnsWorkers);
  resolver->SetServers(&list);
  DnsProgramNameHook hook = g_programName.load();
  std::string stem = hook != nullptr ? hook() : std::string("DLL");
  resolver->Init(stem.c_str());
  resolver->SetBindAddress(bindAddress);
  g_dnsResolver.store(resolver);
}

void DeleteDnsResolver() { delete g_dnsResolver.exchange(nullptr); }

CDnsResolver* TheDnsResolver() { return g_dnsResolver.load(); }

int DnsLookupMx(const char* domain, CStringList** list) {
  CDnsResolver* resolver = Ensure();
  return resolver != nullptr ? resolver->LookupMx(domain, list, false) : -1;
}

int DnsLookupA(const char* name, CStrBuf& text) {
  CDnsResolver* resolver = Ensure();
  return resolver != nullptr ? resolver->LookupA(name, text) : -1;
}

void DnsDemoteMxHost(const char* domain, const char* host) {
  CDnsResolver* resolver = Ensure();
  if (resolver != nullptr) resolver->DemoteMxHost(domain, host);
}

int DnsLookupPtr(const char* name, CStrBuf& text) {
  CDnsResolver* resolver = Ensure();
  return resolver != nullptr ? resolver->LookupPtrName(name, text) : -1;
}

int DnsLookupPtrForIp(const char* address, CStrBuf& text) {
  CDnsResolver* resolver = Ensure();
  return resolver != nullptr ? resolver->LookupPtrForIp(address, text) : -1;
}

int DnsLookupTxt(const char* name, CStrBuf& text) {
  CDnsResolver* resolver = Ensure();
  return resolver != nullptr ? resolver->LookupTxt(name, text) : -1;
}

int DnsLookupSpf(const char* name, CStrBuf& text) {
  CDnsResolver* resolver = Ensure();
  return resolver != nullptr ? resolver->LookupSpf(name, text) : -1;
}

int DnsLookupDkimKey(const char* selector, const char* domain, CStrBuf& text) {
  CDnsResolver* resolver = Ensure();
  return resolver != nullptr ? resolver->LookupDkim(selector, domain, text) : -1;
}

}  // namespace vireloft
