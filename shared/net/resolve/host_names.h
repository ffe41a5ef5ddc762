#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace vireloft {

class CStrBuf;
class CStrList;
class CStringList;

// Host-name helpers of the resolver. Thread-safe unless noted.

// True when text is a dotted IPv4 address in any form inet_addr takes
// ("10.1", "0x7f.1" too); the broadcast address 255.255.255.255 is refused,
// as inet_addr cannot tell it from an error.
bool ParseDottedIp(const char* text, in_addr* address);

// The outgoing-address rule. A connection whose target a remote document
// or peer named (a redirect, a hub or rssCloud link, a pushed feed's URL)
// may not reach this machine's own services: its address, judged after
// resolution, must not be one of these, unless an administrator configured
// that exact URL (IsAdministratorUrl).

// True for an address that reaches this machine's own services from
// here: 0.0.0.0/8, 127.0.0.0/8 and the addresses of its interfaces (read
// through the platform seam at each call, so a new address counts at once).
bool IsOwnHostAddress(const in_addr& address);
// The same for IPv6: ::, ::1, the IPv4-mapped or -compatible form of an own
// IPv4 address, and the interfaces' IPv6 addresses.
bool IsOwnHostAddress6(const in6_addr& address);

// The same for a host as a URL writes it: "localhost" (any case, a final
// dot allowed), an IPv4 address in any form ParseDottedIp takes, or an
// IPv6 literal (brackets allowed) that is an own address.
bool IsOwnHostText(const char* host);

// The URLs the administrator configured (feed URLs and the like): a target
// named by a remote document may reach this machine only at one of these.
// Compared after CanonicalUrl. Thread-safe; the set replaces the last one.
void SetAdministratorUrls(const CStringList* urls);
// The same for URLs already in CanonicalUrl's form.
void SetCanonicalAdministratorUrls(std::vector<std::string> canonical);
bool IsAdministratorUrl(const char* url);
// The URL with its scheme and host in lower case, the scheme's default port
// dropped and an empty path written "/"; other text as it is.
void CanonicalUrl(const char* url, CStrBuf& out);

// getaddrinfo of name with the service "80": 0, or -1 with the Windows error
// in *error (also the thread's last socket error). The list goes to
// platform::FreeAddressList.
int GetAddrInfoPort80(const char* name, const addrinfo* hints, addrinfo** result, int* error);

// Blocking resolution of name (a dotted address or a host name) to the
// first IPv4 address of the answer, without any cache: 0 (the address in
// address->sin_addr, family set, port untouched) or -5.
int GetHostByNameBlocking(const char* name, sockaddr_in* address);

// The name servers of the resolver configuration (IPv4 "nameserver" lines in
// file order, at most 255), or null when there are none. The path defaults
// to /etc/resolv.conf; SetResolvConfPath (null: the default) is for tests.
CStrList* GetDnsServers();
void SetResolvConfPath(const char* path);

// The computer's name in a malloc'ed block (2048 bytes, 4096 when that was
// too small) that the caller frees; 0, or -1 when it cannot be read.
int GetLocalHostName(char** name);
// The computer's full name: its name when that holds a dot, else the
// canonical name the resolver gives it (/etc/hosts, DNS) when that does;
// else empty.
std::string GetLocalFullHostName();
// A malloc'ed copy of USERDOMAIN from the environment, or null; 0.
int GetUserDomain(char** domain);

// ".com", ".org", ... and, with countryCodes, the two-letter domains.
bool IsTopLevelDomain(const char* text, bool countryCodes);
// Adds the country codes in lower case, in alphabetical order.
void MakeCountryCodeList(CStringList& list);
// 0 when both are null, equal ignoring case, or both loopback or empty.
int CompareHostNames(const char* a, const char* b);

// True when text is a usable host name: letters, digits, '-' and '.',
// non-empty labels of at most 63 bytes, at most 253 bytes in all.
bool IsValidHostName(const char* text, int length);
// Checks a host-name service reply: "host" or "host domain" (split at the
// first blank; trailing line ends and blanks ignored). Both words must be
// valid host names (the domain may be empty); false leaves the outputs empty.
bool ParseOwnNameReply(const char* body, int length, CStrBuf& host, CStrBuf& domain);

}  // namespace vireloft
