/*
 * Parses, resolves and classifies host names, addresses and URLs, mostly in functions without
 * state. Host text is tried as a dotted address before DNS is asked, and IsOwnHostText hands what
 * it parsed to the checks against loopback and interface addresses. Two globals are shared between
 * threads, each under its own lock: the set of administrator URLs, which is searched in
 * CanonicalUrl's form, and the path of the resolver configuration, which GetDnsServers reads
 * afresh at each call. The remaining functions read the machine's own name and check names and
 * domains against fixed rules and lists.
 */
#include "shared/net/resolve/host_names.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/containers/packed_text_set.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/net/sockets.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {
namespace {

constexpr int kMaxDnsServers = 255;
constexpr int kMaxHostNameLength = 253;
constexpr int kMaxLabelLength = 63;

CMutex g_administratorUrlsLock;
CPackedTextSet g_administratorUrls GUARDED_BY(g_administratorUrlsLock);

CMutex g_resolvConfLock;
std::string g_resolvConf GUARDED_BY(g_resolvConfLock) = "/etc/resolv.conf";

constexpr const char* kGenericDomains[] = {"COM", "GOV",  "NET",    "ORG",  "AERO", "ARPA", "ASIA",
                                           "BIZ", "CAT",  "COOP",   "EDU",  "INFO", "INT",  "JOBS",
                                           "MIL", "MOBI", "MUSEUM", "NAME", "PRO",  "TEL",  "TRAVEL"};

// The loops step through this text three bytes at a time: two letters and a blank, with the final
// NUL in place of the last blank. Each piece but the last must therefore end in a blank, and the
// order here is the order MakeCountryCodeList gives.
constexpr char kCountryDomains[] =
    "AC AD AE AF AG AI AL AM AN AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS "
    "BT BV BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH "
    "ER ES ET EU FI FJ FK FM FO FR GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT "
    "HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT "
    "LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO "
    "NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW PY QA RE RO RS RU RW SA SB SC SD SE SG SH SI SJ "
    "SK SL SM SN SO SR SS ST SU SV SX SY SZ TC TD TF TG TH TJ TK TL TM TN TO TP TR TT TV TW TZ UA UG UK UM "
    "US UY UZ VA VC VE VG VI VN VU WF WS YE YT ZA ZM ZW";

// Codes of the domain list that the country-code list leaves out.
constexpr const char* kNotCountryCodes[] = {"BL", "BQ", "CW", "EG", "LC", "MF", "SA", "SS", "SX"};

bool IsLoopbackOrEmpty(const char* name) {
  return name == nullptr || *name == '\0' || std::strncmp(name, "127.", 4) == 0 ||
         std::strcmp(name, "localhost") == 0;
}

}  // namespace

bool IsOwnHostAddress(const in_addr& address) {
  const uint32_t first = ntohl(address.s_addr) >> 24;
  if (first == 127 || first == 0) return true;
  std::vector<sockaddr_storage> interfaces;
  if (platform::LocalInterfaceAddresses(&interfaces) != 0) return false;
  for (const sockaddr_storage& entry : interfaces) {
    if (entry.ss_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in&>(entry).sin_addr.s_addr == address.s_addr) return true;
  }
  return false;
}

bool IsOwnHostAddress6(const in6_addr& address) {
  if (IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LOOPBACK(&address)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&address) || IN6_IS_ADDR_V4COMPAT(&address)) {
    in_addr v4{};
    std::memcpy(&v4.s_addr, address.s6_addr + 12, 4);
    return IsOwnHostAddress(v4);
  }
  std::vector<sockaddr_storage> interfaces;
  if (platform::LocalInterfaceAddresses(&interfaces) != 0) return false;
  for (const sockaddr_storage& entry : interfaces) {
    if (entry.ss_family != AF_INET6) continue;
    const in6_addr& own = reinterpret_cast<const sockaddr_in6&>(entry).sin6_addr;
    if (std::memcmp(&own, &address, sizeof(own)) == 0) return true;
  }
  return false;
}

// Compares text and literals only and asks no DNS: a name that resolves to this machine gives
// false here and has to be judged by its resolved address.
bool IsOwnHostText(const char* host) {
  if (host == nullptr) return false;
  if (strcasecmp(host, "localhost") == 0 || strcasecmp(host, "localhost.") == 0) return true;
  in_addr v4{};
  if (ParseDottedIp(host, &v4)) return IsOwnHostAddress(v4);
  std::string text(host);
  // The size test comes first, as front() and back() need a non-empty string.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  return IsOwnHostAddress6(v6);
}

void CanonicalUrl(const char* url, CStrBuf& out) {
  std::string text(url != nullptr ? url : "");
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos) {
    out.Set(text.c_str());
    return;
  }
  // Only the part before the first '/', '?' or '#' is folded, since paths and queries can depend
  // on case. After an HTTP scheme, "Host:80?x=Y" ends as "host/?x=Y".
  size_t hostEnd = text.find_first_of("/?#", scheme + 3);
  if (hostEnd == std::string::npos) hostEnd = text.size();
  std::string head = text.substr(0, hostEnd);
  for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = text.substr(hostEnd);
  const std::string schemeName = head.substr(0, scheme);
  const char* defaultPort = schemeName == "http" ? ":80" : schemeName == "https" ? ":443" : nullptr;
  // The colon is part of the compared text, so a port of 8080 does not lose its end to ":80"; the
  // size test keeps the subtraction from wrapping.
  if (defaultPort != nullptr && head.size() > std::strlen(defaultPort) &&
      head.compare(head.size() - std::strlen(defaultPort), std::string::npos, defaultPort) == 0)
    head.erase(head.size() - std::strlen(defaultPort));
  if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
  out.Set((head + rest).c_str());
}

void SetAdministratorUrls(const CStringList* urls) {
  std::vector<std::string> canonical;
  for (int i = 0; urls != nullptr && i < urls->count; ++i) {
    CStrBuf one;
    CanonicalUrl(urls->GetAt(i), one);
    canonical.emplace_back(one.c_str());
  }
  SetCanonicalAdministratorUrls(std::move(canonical));
}

void SetCanonicalAdministratorUrls(std::vector<std::string> canonical) {
  // The set is built before the lock is taken, so readers wait just for the move. An empty vector,
  // as from a null list, clears the set.
  CPackedTextSet packed(std::move(canonical));
  CMutexLock lock(g_administratorUrlsLock);
  g_administratorUrls = std::move(packed);
}

bool IsAdministratorUrl(const char* url) {
  if (url == nullptr || *url == '\0') return false;
  CStrBuf one;
  CanonicalUrl(url, one);
  CMutexLock lock(g_administratorUrlsLock);
  return g_administratorUrls.Contains(one.c_str());
}

bool ParseDottedIp(const char* text, in_addr* address) {
  if (text == nullptr || *text == '\0') return false;
  // Parsing into a local leaves *address alone on failure; a null address is allowed for a mere
  // test. "127.1" gives 127.0.0.1.
  in_addr parsed{};
  if (inet_aton(text, &parsed) == 0 || parsed.s_addr == INADDR_NONE) return false;
  if (address != nullptr) *address = parsed;
  return true;
}

int GetAddrInfoPort80(const char* name, const addrinfo* hints, addrinfo** result, int* error) {
  int code = platform::LookupHost(name, "80", hints, result);
  if (error != nullptr) *error = code;
  return code == 0 ? 0 : -1;
}

int GetHostByNameBlocking(const char* name, sockaddr_in* address) {
  if (name == nullptr || *name == '\0') return -5;
  address->sin_family = AF_INET;
  if (ParseDottedIp(name, &address->sin_addr)) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int error = 0;
  int rc = -5;
  if (GetAddrInfoPort80(name, &hints, &list, &error) == 0) {
    for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
      if (p->ai_family == AF_INET && p->ai_addr != nullptr) {
        address->sin_addr = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
        rc = 0;
        break;
      }
    }
  }
  platform::FreeAddressList(list);
  return rc;
}

void SetResolvConfPath(const char* path) {
  CMutexLock lock(g_resolvConfLock);
  g_resolvConf = path != nullptr ? path : "/etc/resolv.conf";
}

CStrList* GetDnsServers() {
  std::string path;
  {
    // The path is copied so that the lock is not held while the file is read.
    CMutexLock lock(g_resolvConfLock);
    path = g_resolvConf;
  }
  std::ifstream in(path);
  if (!in) return nullptr;
  auto* list = new CStrList(4);
  std::string line;
  while (list->count < kMaxDnsServers && std::getline(in, line)) {
    size_t comment = line.find_first_of("#;");
    if (comment != std::string::npos) line.resize(comment);
    std::istringstream words(line);
    std::string keyword, value;
    if (!(words >> keyword >> value) || keyword != "nameserver") continue;
    in_addr address{};
    // inet_pton takes just the full four-number form, so the short forms ParseDottedIp accepts are
    // skipped here, as is IPv6.
    if (value.find(':') != std::string::npos || inet_pton(AF_INET, value.c_str(), &address) != 1) continue;
    list->AddCopy(value.c_str());
  }
  // Callers get null, never an empty list; a list returned is theirs to delete.
  if (list->count == 0) {
    delete list;
    return nullptr;
  }
  return list;
}

int GetLocalHostName(char** name) {
  *name = nullptr;
  for (size_t size : {size_t(2048), size_t(4096)}) {
    char* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr) return -1;
    if (platform::LocalHostName(block, size) == 0) {
      *name = block;
      return 0;
    }
    std::free(block);
    // The larger block is tried only after the error for a buffer that was too small; any other
    // error ends the search.
    if (platform::LastSocketError() != platform::kWsaEfault) return -1;
  }
  return -1;
}

std::string GetLocalFullHostName() {
  char* name = nullptr;
  if (GetLocalHostName(&name) != 0 || name == nullptr) return std::string();
  std::string own = name;
  std::free(name);
  if (own.empty()) return own;
  if (own.find('.') != std::string::npos) return own;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  std::string full;
  // getaddrinfo puts the canonical name in the first entry of the list. One without a dot is no
  // full name, so the result stays empty.
  if (platform::LookupHost(own.c_str(), nullptr, &hints, &list) == 0 && list != nullptr &&
      list->ai_canonname != nullptr && std::strchr(list->ai_canonname, '.') != nullptr)
    full = list->ai_canonname;
  platform::FreeAddressList(list);
  return full;
}

int GetUserDomain(char** domain) {
  const char* value = std::getenv("USERDOMAIN");
  *domain = value != nullptr ? strdup(value) : nullptr;
  return 0;
}

bool IsTopLevelDomain(const char* text, bool countryCodes) {
  if (text == nullptr || text[0] != '.') return false;
  const char* rest = text + 1;
  for (const char* domain : kGenericDomains) {
    if (strcasecmp(rest, domain) == 0) return true;
  }
  // The length test keeps strncasecmp from matching the first two letters of a longer label.
  if (!countryCodes || std::strlen(rest) != 2) return false;
  for (const char* p = kCountryDomains; *p != '\0'; p += 3) {
    if (strncasecmp(p, rest, 2) == 0) return true;
    if (p[2] == '\0') break;
  }
  return false;
}

void MakeCountryCodeList(CStringList& list) {
  for (const char* p = kCountryDomains;; p += 3) {
    std::string code(p, 2);
    bool skip = false;
    // The skip test runs before the lower-casing because kNotCountryCodes is in capitals.
    for (const char* left : kNotCountryCodes) skip = skip || code == left;
    if (!skip) {
      for (char& c : code) c = char(std::tolower(static_cast<unsigned char>(c)));
      list.AddCopy(code.c_str());
    }
    // "yu" is missing from the text and goes in straight after "yt" to keep the order; the test
    // relies on the code being in lower case by now.
    if (code == "yt") list.AddCopy("yu");
    if (p[2] == '\0') break;
  }
}

int CompareHostNames(const char* a, const char* b) {
  if (a == nullptr && b == nullptr) return 0;
  if (IsLoopbackOrEmpty(a) && IsLoopbackOrEmpty(b)) return 0;
  // One null name beside a real one gives 1 on either side, so with nulls the result tells equal
  // from different but gives no order.
  if (a == nullptr || b == nullptr) return 1;
  return strcasecmp(a, b);
}

bool IsValidHostName(const char* text, int length) {
  if (text == nullptr || length <= 0 || length > kMaxHostNameLength) return false;
  int label = 0;
  for (int i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '.') {
      // An empty label fails here for ".a" or "a..b", and for a final dot at the return below.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(c) && c != '-') return false;
    if (++label > kMaxLabelLength) return false;
  }
  return label > 0;
}

bool ParseOwnNameReply(const char* body, int length, CStrBuf& host, CStrBuf& domain) {
  host.Empty();
  domain.Empty();
  if (body == nullptr || length <= 0) return false;
  while (length > 0 && (body[length - 1] == '\n' || body[length - 1] == '\r' || body[length - 1] == ' '))
    --length;
  // "box example.net" with CR LF is 17 bytes, trimmed to 15; the blank at 3 gives a 3-byte host
  // and an 11-byte domain. A second blank lands in the domain and makes it invalid.
  const char* space = static_cast<const char*>(std::memchr(body, ' ', size_t(length)));
  int hostLength = space != nullptr ? int(space - body) : length;
  const char* rest = space != nullptr ? space + 1 : body + length;
  int restLength = int(body + length - rest);
  if (!IsValidHostName(body, hostLength)) return false;
  if (restLength > 0 && !IsValidHostName(rest, restLength)) return false;
  host.Assign(hostLength, body);
  domain.Assign(restLength, rest);
  return true;
}

}  // namespace vireloft
