#pragma once

#include <string>

namespace vireloft {

class CDnsResolver;
class CStrBuf;
class CStrList;
class CStringList;

// The process's DNS resolver: made by InitDnsResolver (at the network start,
// or when the SMTP relay sets its own servers), deleted by the network
// clean-up. Start-up, configuration and exit belong to one thread; the
// lookups below belong to the main-loop thread.

// The application's program name, the stem of the root list file. The run
// sequence fills the hook; without it the stem is "DLL".
using DnsProgramNameHook = std::string (*)();
void SetDnsProgramNameHook(DnsProgramNameHook hook);
DnsProgramNameHook GetDnsProgramNameHook();

// Builds or keeps the resolver. *servers (taken over when it holds at least
// one entry, the pointer cleared) or, without one, the "nameserver" lines of
// the system's resolver configuration; the bind address may be null.
void InitDnsResolver(const char* bindAddress, CStrList** servers);
// Deletes the resolver (its workers stop first).
void DeleteDnsResolver();
CDnsResolver* TheDnsResolver();

// The resolver's cached lookups; each makes a resolver first when there is
// none and answers -1 when there still is none.
int DnsLookupMx(const char* domain, CStringList** list);
int DnsLookupA(const char* name, CStrBuf& text);
void DnsDemoteMxHost(const char* domain, const char* host);
int DnsLookupPtr(const char* name, CStrBuf& text);
int DnsLookupPtrForIp(const char* address, CStrBuf& text);
int DnsLookupTxt(const char* name, CStrBuf& text);
int DnsLookupSpf(const char* name, CStrBuf& text);
int DnsLookupDkimKey(const char* selector, const char* domain, CStrBuf& text);

}  // namespace vireloft
