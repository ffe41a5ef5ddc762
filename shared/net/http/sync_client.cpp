/*
 * Runs an HTTP request to its final answer on the calling thread, through proxies, redirects and
 * logins. The setters fill in target, headers and credentials; Execute saves the target, lets
 * ExecuteSockets work on the live fields and puts them back. Inside, an outer loop takes one
 * target per turn and an inner loop sends the request again while a challenge can be answered.
 * Each exchange refills the shared reader and reply body, from which status, challenges and
 * Location are then read. Results are a status or a negative code, with the reason in errorText_.
 */
#include "shared/net/http/sync_client.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "shared/net/http/http_job.h"
#include "shared/net/http/ntlm_auth.h"
#include "shared/net/http/web_session.h"
#include "shared/net/resolve/host_names.h"
#include "shared/platform/random/random_bytes.h"

namespace vireloft {
namespace {

constexpr int kDefaultHttpPort = 80;
constexpr int kDefaultHttpsPort = 443;

bool HasControlBytes(const char* text, size_t length) {
  return HasWireControl(std::string_view(text, length), false);
}

// Brackets, ':' and '@' are left out, so ParseTarget refuses IPv6 literals and URLs that carry a
// user name.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  const char* blanks = " \t\r\n";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// An absolute http or https URL (no scheme: http) split into its target.
bool ParseTarget(const char* url, bool* tls, std::string* host, int* port, std::string* path) {
  // The output values may be partly written when the answer is false, so callers pass locals and
  // copy them only on success.
  if (url == nullptr || HasControlBytes(url, std::strlen(url))) return false;
  const char* p = url;
  *tls = false;
  if (strncasecmp(p, "http://", 7) == 0) {
    p += 7;
  } else if (strncasecmp(p, "https://", 8) == 0) {
    p += 8;
    *tls = true;
  } else {
    // Without a scheme the text is read as host and path over http; a "://" after anything but
    // http or https is refused.
    const char* colon = std::strstr(p, "://");
    if (colon != nullptr) return false;
  }
  const char* hostEnd = p;
  while (*hostEnd != '\0' && *hostEnd != '/' && *hostEnd != '?' && *hostEnd != '#') ++hostEnd;
  std::string authority(p, size_t(hostEnd - p));
  *port = *tls ? kDefaultHttpsPort : kDefaultHttpPort;
  const size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    const std::string digits = authority.substr(colon + 1);
    // Five digits at most keep atoi in range. 99999 passes here and is stopped by the range test
    // that follows.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *port = std::atoi(digits.c_str());
    authority.resize(colon);
  }
  if (authority.empty() || *port < 1 || *port > 65535) return false;
  for (char c : authority)
    if (!IsHostChar(c)) return false;
  *host = authority;
  // The fragment is for the client alone and is not sent. A bare query gets a slash, so "?q=1"
  // becomes "/?q=1", and an empty rest becomes "/".
  std::string rest(hostEnd);
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  if (rest.empty() || rest[0] != '/') rest.insert(0, "/");
  // A blank would end the target early in the request line, where blanks separate method, target
  // and version.
  for (char c : rest)
    if (c == ' ') return false;
  *path = rest;
  return true;
}

// Every value of the head lines of the name.
std::vector<std::string> HeaderValues(const CStrBuf& head, const char* name) {
  std::vector<std::string> values;
  const size_t n = std::strlen(name);
  // Starting at the first line break skips the status line. Names match without regard to case and
  // must be followed directly by the colon.
  const char* p = std::strchr(head.c_str(), '\n');
  while (p != nullptr && *p != '\0') {
    ++p;
    const char* end = std::strchr(p, '\n');
    const size_t lineLength = end != nullptr ? size_t(end - p) : std::strlen(p);
    if (lineLength > n && strncasecmp(p, name, n) == 0 && p[n] == ':') {
      std::string v(p + n + 1, lineLength - n - 1);
      const size_t first = v.find_first_not_of(" \t");
      const size_t last = v.find_last_not_of(" \t\r");
      values.push_back(first == std::string::npos ? std::string() : v.substr(first, last - first + 1));
    }
    p = end;
  }
  return values;
}

// The scheme has to open a header value and be followed by a blank or the end, so a longer scheme
// name with the same start does not match.
bool OffersScheme(const CStrBuf& head, const char* header, const char* scheme) {
  const size_t n = std::strlen(scheme);
  for (const std::string& v : HeaderValues(head, header))
    if (strncasecmp(v.c_str(), scheme, n) == 0 && (v.size() == n || v[n] == ' ')) return true;
  return false;
}

std::string Base64(const std::string& text) {
  CStrBuf b;
  b.Assign(int(text.size()), text.data());
  b.EncodeBase64(false);
  return std::string(b.c_str(), size_t(b.length));
}

std::string StatusLine(const CStrBuf& head) {
  const char* p = head.c_str();
  const char* end = std::strpbrk(p, "\r\n");
  return end != nullptr ? std::string(p, size_t(end - p)) : std::string(p);
}

// RFC 3986 section 5.2.4: "." and ".." segments resolved.
std::string RemoveDotSegments(const std::string& path) {
  // The query is split off first, so dots in it stay: "/a/b/../c/./d?x=../y" becomes
  // "/a/c/d?x=../y". A ".." above the root is dropped.
  const size_t query = path.find('?');
  const std::string tail = query == std::string::npos ? "" : path.substr(query);
  std::string in = path.substr(0, query);
  std::vector<std::string> out;
  size_t start = 1;
  // The test is <= so that a trailing slash yields one last empty segment and survives: "/a/"
  // gives the segments "a" and "", joined again as "/a/".
  while (start <= in.size()) {
    size_t slash = in.find('/', start);
    if (slash == std::string::npos) slash = in.size();
    const std::string segment = in.substr(start, slash - start);
    const bool last = slash == in.size();
    if (segment == "..") {
      if (!out.empty()) out.pop_back();
      // A closing ".." or "." names a directory, so an empty segment is added to keep the slash:
      // "/a/b/.." becomes "/a/".
      if (last) out.emplace_back();
    } else if (segment == ".") {
      if (last) out.emplace_back();
    } else {
      out.push_back(segment);
    }
    start = slash + 1;
  }
  std::string result;
  for (const std::string& s : out) result += "/" + s;
  if (result.empty()) result = "/";
  return result + tail;
}

}  // namespace

const char* HttpClientResultText(int result) {
  switch (result) {
    case kHttpClientNoConnection:
      return "Connect failed";
    case kHttpClientNotSent:
      return "Request not sent";
    case kHttpClientNoResponse:
      return "No response";
    case kHttpClientIncomplete:
      return "Response incomplete";
    case kHttpClientTooLarge:
      return "Response too large";
    default:
      return "Unknown";
  }
}

HttpClientLimits SyncHttpClientDefaultLimits() {
  HttpClientLimits limits;
  limits.maxHeadBytes = 64 * 1024;
  limits.maxBodyBytes = 64LL * 1024 * 1024;
  limits.maxChunkLineBytes = 1024;
  // Bounds a whole Execute, with its redirects and login rounds, since the deadline is computed
  // once from it.
  limits.attemptSeconds = 300;
  // Counts targets and not hops: ExecuteSockets follows while redirectDepth is below 3, which
  // allows two redirects and returns the status of the third.
  limits.maxRedirects = 3;
  return limits;
}

bool ParseHttpUrl(const char* url, const char** hostStart, int* hostLength, int* port) {
  *hostStart = nullptr;
  *hostLength = 0;
  *port = 0;
  if (url == nullptr) return false;
  bool tls = false;
  const char* p = nullptr;
  if (strncasecmp(url, "http://", 7) == 0) {
    p = url + 7;
    *port = kDefaultHttpPort;
  } else if (strncasecmp(url, "https://", 8) == 0) {
    p = url + 8;
    *port = kDefaultHttpsPort;
    tls = true;
  } else {
    return false;
  }
  *hostStart = p;
  const char* end = p;
  while (*end != '\0' && *end != '/' && *end != '\\' && *end != '?' && *end != ':') ++end;
  int n = 0;
  for (const char* q = p; q < end && IsHostChar(*q); ++q) ++n;
  *hostLength = n;
  if (*end == ':') *port = std::atoi(end + 1);
  return tls;
}

// False stands for plain http as well as for an unusable URL. In the latter case hostOut is empty
// and pathOut is "/".
bool SplitHttpUrl(const char* url, CStrBuf& hostOut, CStrBuf& pathOut) {
  const char* start = nullptr;
  int length = 0;
  int port = 0;
  const bool tls = ParseHttpUrl(url, &start, &length, &port);
  hostOut.Empty();
  pathOut.Set("/");
  if (start == nullptr) return false;
  hostOut.Assign(length, start);
  const char* slash = std::strchr(start, '/');
  if (slash != nullptr) pathOut.Set(slash);
  return tls;
}

// Returns 0 for any HTTP answer, a 404 included, so callers must look at *status too. Execute
// reports each 2xx as 200, and *status shows that value. A URL that cannot be parsed counts as no
// connection.
int FetchWithHttpClient(const char* url, int connectSeconds, int receiveSeconds, int* status, CStrBuf* body) {
  CHttpClient client(false, "Vireloft");
  if (client.SetUrl(url) != 0) return kHttpClientNoConnection;
  std::unique_ptr<CStrBuf> head, reply;
  const int rc = client.Execute(&head, &reply, connectSeconds, receiveSeconds);
  if (rc < 0) return rc;
  if (status != nullptr) *status = rc;
  if (body != nullptr) {
    body->Empty();
    if (reply != nullptr) body->TakeFrom(*reply);
  }
  return 0;
}

// The reader is built from limits, so limits has to be declared before reader_ in the class. The
// first argument has no effect.
CHttpClient::CHttpClient(bool /*withInternetSession*/, const char* agent)
    : limits(SyncHttpClientDefaultLimits()), agent_(agent != nullptr ? agent : ""), reader_(limits) {}

CHttpClient::~CHttpClient() = default;

// Keeps the first text, because the innermost failure is reported first and knows the most. Code
// that tries again after a failure must clear errorText_, or the old reason would hide a later
// one.
int CHttpClient::Fail(int result, const std::string& text) {
  if (errorText_.empty()) errorText_ = text;
  return result;
}

// Parses into locals, so a refused URL leaves the former target whole. The Host header comes last
// because its value depends on the new scheme, host and port.
int CHttpClient::SetUrl(const char* url) {
  bool secure = false;
  std::string newHost, newPath;
  int newPort = 0;
  if (!ParseTarget(Trimmed(url).c_str(), &secure, &newHost, &newPort, &newPath)) return -1;
  tls = secure;
  host = newHost;
  port = newPort;
  path = newPath;
  SetHeader("Host", HostHeaderValue().c_str());
  return 0;
}

// Changes only where to connect. The scheme, the path and a Host header written by an earlier
// SetUrl stay as they are.
int CHttpClient::SetHost(const char* hostName, int portNumber) {
  if (hostName == nullptr || HasControlBytes(hostName, std::strlen(hostName)) || portNumber < 1 ||
      portNumber > 65535)
    return -1;
  host = hostName;
  port = portNumber;
  return 0;
}

// Unusable text is ignored without a sign to the caller, and the old path stays. Empty text is
// accepted and sent as "/".
void CHttpClient::SetPath(const char* text) {
  std::string trimmed = Trimmed(text);
  if (HasControlBytes(trimmed.data(), trimmed.size()) || trimmed.find(' ') != std::string::npos) return;
  path = trimmed;
}

// An empty text removes the body but leaves verb alone, so a POST set by an earlier body remains a
// POST.
void CHttpClient::SetPostBody(CStrBuf& text) {
  body.reset();
  if (text.length <= 0) return;
  body = std::make_unique<CStrBuf>();
  body->TakeFrom(text);
  verb = "POST";
}

void CHttpClient::ClearHeaders() { headers.clear(); }

void CHttpClient::RemoveHeader(const char* name) {
  const size_t n = std::strlen(name);
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const std::string& line) {
                                 // Testing for the colon right after the name keeps "Accept" from
                                 // removing "Accept-Language" as well.
                                 return line.size() > n && strncasecmp(line.c_str(), name, n) == 0 &&
                                        line[n] == ':';
                               }),
                headers.end());
}

// Skips the colon and the blank that SetHeader writes, hence n + 2. The pointer leads into the
// stored line and is good only until headers changes.
const char* CHttpClient::FindHeader(const char* name) const {
  const size_t n = std::strlen(name);
  for (const std::string& line : headers)
    if (line.size() > n && strncasecmp(line.c_str(), name, n) == 0 && line[n] == ':')
      return line.c_str() + n + 2;
  return nullptr;
}

// Replaces a header of the same name and puts the new line last. All checks come before the
// removal, so a refused value leaves the old header in place. A null value is allowed with length
// 0.
int CHttpClient::SetHeader(int nameLength, const char* name, int valueLength, const char* value) {
  if (name == nullptr || nameLength <= 0 || valueLength < 0 || (valueLength > 0 && value == nullptr))
    return -1;
  if (HasControlBytes(name, size_t(nameLength)) ||
      HasControlBytes(value != nullptr ? value : "", size_t(valueLength)))
    return -1;
  // A ':' or blank inside the name would make RemoveHeader and FindHeader split the line elsewhere
  // than intended.
  for (int i = 0; i < nameLength; ++i)
    if (name[i] == ':' || name[i] == ' ') return -1;
  std::string n(name, size_t(nameLength));
  RemoveHeader(n.c_str());
  headers.push_back(n + ": " + std::string(value != nullptr ? value : "", size_t(valueLength)));
  return 0;
}

int CHttpClient::SetHeader(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return -1;
  return SetHeader(int(std::strlen(name)), name, int(std::strlen(value)), value);
}

void CHttpClient::SetBrowserHeaders() {
  SetHeader("Accept",
            "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
            "application/vnd.ms-excel, application/msword, application/x-shockwave-flash, */*");
  SetHeader("Accept-Language", "en");
  SetHeader("Accept-Charset", "windows-1252, utf-8, utf-16, iso-8859-1;q=0.6, *");
  // With this header present, BuildRequest no longer writes agent_.
  SetHeader("User-Agent", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
  SetHeader("Pragma", "no-cache");
  SetHeader("Cache-Control", "no-cache");
  SetHeader("Referer", "None");
  SetHeader("Connection", "Keep-Alive");
}

void CHttpClient::SetIfModifiedSince(int64_t time) {
  // Times before 1 are raised to 1, which gives "Thu, 01 Jan 1970 00:00:01 GMT". The name tables
  // keep the date in English whatever the locale is.
  if (time < 1) time = 1;
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = time_t(time);
  struct tm fields {};
  if (gmtime_r(&t, &fields) == nullptr) return;
  CStrBuf date;
  date.Format("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[fields.tm_wday], fields.tm_mday,
              kMonths[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
  SetHeader("If-Modified-Since", date.c_str());
}

void CHttpClient::SetUser(const char* text) { user = text != nullptr ? text : ""; }
void CHttpClient::SetPassword(const char* text) { password = text != nullptr ? text : ""; }

int CHttpClient::SetProxy(int type, const char* proxyHost, int proxyPort, const char* proxyUser,
                          const char* proxyPassword) {
  // kProxyNone keeps the current proxy settings, whereas kProxyDirect goes on and resets them.
  if (type == kProxyNone) return 0;
  if (type < kProxyDirect || type > kProxyNtlm) return -1;
  proxyType_ = type;
  proxySetting_ = ProxyAddress();
  useNtlm = 0;
  // The login becomes the client's own user and password, which answer server and proxy challenges
  // alike. Host and port are not used here, since ChooseRoute takes this proxy from the
  // environment.
  if (type == kProxyNtlm) {
    SetUser(proxyUser);
    SetPassword(proxyPassword);
    useNtlm = 1;
    return 0;
  }
  proxySetting_.host = proxyHost != nullptr ? proxyHost : "";
  proxySetting_.port = proxyPort;
  proxySetting_.user = proxyUser != nullptr ? proxyUser : "";
  proxySetting_.password = proxyPassword != nullptr ? proxyPassword : "";
  return 0;
}

// Leaves out the port that belongs to the scheme: 443 is dropped for https but written for http.
std::string CHttpClient::HostHeaderValue() const {
  if (port == (tls ? kDefaultHttpsPort : kDefaultHttpPort)) return host;
  return host + ":" + std::to_string(port);
}

// Writes the fields as they stand, without escaping, so FindRequestFault has to run first.
// Content-Length comes from the body itself. Host and User-Agent are filled in only when the
// caller set none.
void CHttpClient::BuildRequest(CStrBuf& out) {
  out.Empty();
  const std::string target =
      absoluteForm_ ? "http://" + host + ":" + std::to_string(port) + (path.empty() ? "/" : path) : path;
  out.Append(verb.empty() ? "GET" : verb.c_str());
  out.Append(" ");
  out.Append(target.empty() ? "/" : target.c_str());
  out.Append(" ");
  out.Append(version.empty() ? "HTTP/1.0" : version.c_str());
  out.Append("\r\n");
  if (body != nullptr) out.AppendFormat("Content-Length: %d\r\n", body->length);
  for (const std::string& line : headers) {
    out.AppendBytes(int(line.size()), line.data());
    out.Append("\r\n");
  }
  if (FindHeader("Host") == nullptr) out.AppendFormat("Host: %s\r\n", HostHeaderValue().c_str());
  if (FindHeader("User-Agent") == nullptr && !agent_.empty())
    out.AppendFormat("User-Agent: %s\r\n", agent_.c_str());
  // Restricted to the absolute form, where the proxy reads this head. Through a tunnel the target
  // server would receive it; there the login travels in the CONNECT request.
  if (absoluteForm_ && !proxyAuthorization_.empty())
    out.AppendFormat("Proxy-Authorization: %s\r\n", proxyAuthorization_.c_str());
  out.Append("\r\n");
  if (body != nullptr) out.Append(*body);
}

// Looks at the finished fields just before they are sent, since agent_, verb and version reach the
// request without passing a checking setter. An empty string means no fault. Texts name the header
// but not its value.
std::string CHttpClient::FindRequestFault() const {
  const auto control = HasWireControl;
  if (control(verb, false)) return "Request refused: control character in the method";
  if (control(path, false)) return "Request refused: control character in the path";
  if (control(version, false)) return "Request refused: control character in the version";
  if (control(host, false)) return "Request refused: control character in the host";
  if (control(agent_, true)) return "Request refused: control character in header User-Agent";
  if (control(proxyAuthorization_, true))
    return "Request refused: control character in header Proxy-Authorization";
  for (const std::string& line : headers) {
    const std::string_view text(line);
    const size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    // An empty line would end the head early and turn the headers after it into body, so an empty
    // name is refused. A line without a colon is tested as a name.
    if (name.empty() || control(name, false)) return "Request refused: control character in a header name";
    if (control(value, true)) return "Request refused: control character in header " + std::string(name);
  }
  return std::string();
}

// An estimate by capacity and not by length. Heap memory held by the reader, the connection, the
// proxy settings and the Digest challenge is not counted.
size_t CHttpClient::GetMemorySize() const {
  size_t size = sizeof(*this) + host.capacity() + path.capacity() + verb.capacity() + version.capacity() +
                user.capacity() + password.capacity() + agent_.capacity() + errorText_.capacity();
  for (const std::string& line : headers) size += line.capacity() + sizeof(line);
  if (body != nullptr) size += size_t(body->capacity);
  if (replyBody_ != nullptr) size += size_t(replyBody_->capacity);
  return size;
}

// Two rules: https never leads to http, and a target on this machine is accepted only from a
// source on this machine. Host texts are tested before a lookup, so a name is resolved only when
// its text does not settle it. The lookup can block.
bool CHttpClient::IsRedirectAllowed(bool fromTls, const char* fromHost, bool toTls, const char* toHost,
                                    std::string* why) {
  if (fromTls && !toTls) {
    if (why != nullptr) *why = "redirect from https to http refused";
    return false;
  }
  in_addr to{};
  const bool toOwn = IsOwnHostText(toHost) || (ResolveHostIpv4(toHost, &to) && IsOwnHostAddress(to));
  if (!toOwn) return true;
  in_addr from{};
  if (IsOwnHostText(fromHost) || (ResolveHostIpv4(fromHost, &from) && IsOwnHostAddress(from))) return true;
  if (why != nullptr) *why = "redirect to a loopback address refused";
  return false;
}

int CHttpClient::Execute(std::unique_ptr<CStrBuf>* headOut, std::unique_ptr<CStrBuf>* bodyOut,
                         int connectSeconds, int receiveSeconds) {
  if (headOut != nullptr) headOut->reset();
  if (bodyOut != nullptr) bodyOut->reset();
  errorText_.clear();
  redirectDepth = 0;
  reader_.Reset(limits);
  replyBody_.reset();
  // Set once, so login rounds and redirects share one time budget instead of starting a new one
  // each.
  deadline_ = CBlockingConnection::Clock::now() + std::chrono::seconds(limits.attemptSeconds);
  // The run changes these fields through redirects and adds headers such as Authorization. digest_
  // is not saved, so a challenge learned now can serve the next Execute without a new 401.
  const Target saved{tls, host, port, path, headers};
  const int result = host.empty() ? Fail(kHttpClientNoConnection, "no host set")
                                  : ExecuteSockets(connectSeconds, receiveSeconds);
  if (connection_ != nullptr) connection_->Close();
  connection_.reset();
  // the next Execute goes to the first target again
  tls = saved.tls;
  host = saved.host;
  port = saved.port;
  path = saved.path;
  headers = saved.headers;
  absoluteForm_ = false;
  proxyAuthorization_.clear();
  // The head is that of the last reply read, even when the result is negative: a broken body still
  // yields its head and the part that came. After a failed tunnel it can be the proxy's reply.
  if (reader_.HeadComplete()) {
    if (headOut != nullptr) *headOut = std::make_unique<CStrBuf>(reader_.Head());
    if (bodyOut != nullptr && replyBody_ != nullptr) *bodyOut = std::move(replyBody_);
  }
  replyBody_.reset();
  return result;
}

// Asked again for each target, as a redirect may change the scheme and host and thereby the
// environment variable and the no_proxy match. When the environment names no proxy the request
// goes direct, without an error. A proxy set by hand is checked here, not in SetProxy.
int CHttpClient::ChooseRoute(Route* route, ProxyAddress* proxy) {
  *route = Route::kDirect;
  switch (proxyType_) {
    case kProxyPreconfig:
    case kProxyNtlm: {
      bool found = false;
      std::string error;
      if (ReadEnvironmentProxy(tls, host.c_str(), &found, proxy, error) != 0)
        return Fail(kHttpClientNoConnection, error);
      if (found) *route = Route::kHttpProxy;
      return 0;
    }
    case kProxyCern:
    case kProxySocks:
      if (proxySetting_.host.empty() || proxySetting_.port < 1 || proxySetting_.port > 65535)
        return Fail(kHttpClientNoConnection, "proxy host or port not set");
      *proxy = proxySetting_;
      *route = proxyType_ == kProxyCern ? Route::kHttpProxy : Route::kSocks;
      return 0;
    default:
      return 0;
  }
}

// Layers go on from the outside in: TCP to the first hop, then the SOCKS or CONNECT tunnel, then
// TLS with the target's name, so the proxy relays only encrypted bytes. Plain http through an HTTP
// proxy needs no tunnel. A failure leaves the connection for Execute to close.
int CHttpClient::OpenConnection(Route route, const ProxyAddress& proxy) {
  connection_ = std::make_unique<CBlockingConnection>();
  connection_->SetAbortTest(abortTest_);
  connection_->SetDeadline(deadline_);
  if (route == Route::kDirect) {
    if (connection_->Connect(host.c_str(), port, connectTimeout) != 0)
      return Fail(kHttpClientNoConnection, connection_->Error());
  } else {
    if (connection_->Connect(proxy.host.c_str(), proxy.port, connectTimeout) != 0)
      return Fail(kHttpClientNoConnection, "proxy: " + connection_->Error());
    if (route == Route::kSocks) {
      std::string error;
      if (Socks5Connect(*connection_, host.c_str(), port, proxy.user, proxy.password, receiveTimeout,
                        error) != 0)
        return Fail(kHttpClientNoConnection, error);
    } else if (tls && OpenConnectTunnel(proxy) != 0) {
      return kHttpClientNoConnection;
    }
  }
  if (tls && connection_->StartTls(host.c_str(), acceptUntrusted, port, receiveTimeout) != 0)
    return Fail(kHttpClientNoConnection, connection_->Error());
  return 0;
}

// Repeats CONNECT until the proxy opens the tunnel or no further answer to its challenge is left.
// NTLM takes three rounds: without a login, with the negotiate message, with the authenticate
// message. Basic takes two. It uses the same reader_ and replyBody_ as the request itself.
int CHttpClient::OpenConnectTunnel(const ProxyAddress& proxy) {
  const std::string authority = host + ":" + std::to_string(port);
  std::unique_ptr<CNtlmAuth> ntlm;
  std::string authorization;
  bool basicSent = false;
  for (int round = 0; round < 4; ++round) {
    // The first round finds the connection open. Later rounds reconnect when the proxy closed it
    // after its 407, which Basic survives.
    if (!connection_->IsOpen() && connection_->Connect(proxy.host.c_str(), proxy.port, connectTimeout) != 0)
      return Fail(kHttpClientNoConnection, "proxy: " + connection_->Error());
    CStrBuf request;
    request.AppendFormat("CONNECT %s HTTP/1.1\r\nHost: %s\r\n", authority.c_str(), authority.c_str());
    if (!authorization.empty()) request.AppendFormat("Proxy-Authorization: %s\r\n", authorization.c_str());
    if (useNtlm != 0) request.Append("Proxy-Connection: Keep-Alive\r\n");
    request.Append("\r\n");
    const int rc = Exchange(request);
    if (rc == 1) return 0;  // the tunnel is open
    if (rc < 0) return Fail(kHttpClientNoConnection, "proxy tunnel: " + errorText_);
    const int status = reader_.Status();
    const bool reusable = ConnectionReusable();
    if (!reusable) connection_->Close();
    // NTLM logs in a connection and not a request, so a closed one cannot carry the next message.
    if (status == 407 && useNtlm != 0 && !user.empty() && reusable) {
      if (ntlm == nullptr) {
        const size_t slash = user.find('\\');
        ntlm = std::make_unique<CNtlmAuth>(
            slash == std::string::npos ? user.c_str() : user.c_str() + slash + 1, password.c_str(), true);
        if (slash != std::string::npos) ntlm->SetDomain(user.substr(0, slash).c_str());
        ntlm->SetChallengeHeader("Proxy-Authenticate");
        // Moves the state from 0 to 1 without output, so that the Step below writes the negotiate
        // message.
        ntlm->Step(nullptr, nullptr, nullptr);
      }
      CStrBuf token, message;
      if (ntlm->Step(reader_.Head().c_str(), &token, &message) == kNtlmMessage && token.length > 0) {
        authorization = std::string("NTLM ") + token.c_str();
        continue;
      }
      // Fail keeps this text when it is not empty, so the NTLM reason wins over the status line.
      errorText_ = message.c_str();
    } else if (status == 407 && !basicSent && !proxy.user.empty() &&
               OffersScheme(reader_.Head(), "Proxy-Authenticate", "Basic")) {
      authorization = "Basic " + Base64(proxy.user + ":" + proxy.password);
      basicSent = true;
      continue;
    }
    return Fail(kHttpClientNoConnection, "proxy refused the tunnel: " + StatusLine(reader_.Head()));
  }
  return Fail(kHttpClientNoConnection, "proxy refused the tunnel: " + StatusLine(reader_.Head()));
}

// 0 a whole reply, 1 the head of a tunnel's 2xx reply, or a negative result.
int CHttpClient::Exchange(const CStrBuf& request) {
  const bool tunnel = std::strncmp(request.c_str(), "CONNECT ", 8) == 0;
  if (connection_->SendAll(request.data, request.length, receiveTimeout) != 0)
    return Fail(kHttpClientNotSent, "request not sent: " + connection_->Error());
  reader_.Reset(limits);
  reader_.SetReadEveryBody(true);
  // A new buffer for each exchange keeps the page of a 401 or 407 out of the final body.
  replyBody_ = std::make_unique<CStrBuf>();
  bool reserved = false;
  auto sink = [this, &reserved](const char* data, int length) {
    if (!reserved) {
      reserved = true;
      // Room is reserved once, at the first body bytes, when the length is known. The cap keeps a
      // false announcement from claiming memory: with the default limits, 10 GiB announced
      // reserves 64 MiB.
      const int64_t announced = reader_.ContentLength();
      if (announced > 0) replyBody_->Reserve(int(std::min<int64_t>(announced, limits.maxBodyBytes)), false);
    }
    const int before = replyBody_->length;
    return replyBody_->AppendBytes(length, data) == before + length;
  };
  auto failure = [this]() {
    // Tested first because an oversized head is also an incomplete one and would otherwise be
    // reported as no response.
    if (reader_.TooLarge()) return Fail(kHttpClientTooLarge, reader_.ErrorText());
    if (!reader_.HeadComplete()) return Fail(kHttpClientNoResponse, "no response head");
    return Fail(kHttpClientIncomplete, std::string("response incomplete: ") + reader_.ErrorText());
  };
  CStrBuf piece;
  for (;;) {
    piece.Empty();
    const int rc = connection_->ReceiveSome(piece, receiveTimeout);
    if (rc > 0) {
      const int r = reader_.Feed(piece.data, piece.length, sink);
      if (r == kHttpReadComplete) return 0;
      if (r == kHttpReadFailed) return failure();
      // A 2xx reply to CONNECT has no body and the connection stays open, so waiting for an end
      // would run into the time-out.
      if (tunnel && reader_.HeadComplete() && reader_.Status() >= 200 && reader_.Status() <= 299) return 1;
      continue;
    }
    if (rc == 0) {
      connection_->Close();
      // A reply without a length ends when the peer closes, so the reader decides whether this is
      // the end or a break.
      if (reader_.OnClose() == kHttpReadComplete) return 0;
      return failure();
    }
    // A time-out, an abort or a socket error can leave a half-read reply, so the connection is
    // given up. The result depends on whether the head had come.
    const std::string why = connection_->Error();
    connection_->Close();
    if (!reader_.HeadComplete()) return Fail(kHttpClientNoResponse, "no response head: " + why);
    return Fail(kHttpClientIncomplete, "response incomplete: " + why);
  }
}

// Needs a whole reply first, or its remaining bytes would be read as the next one. "Connection:
// close" rules reuse out; HTTP/1.0 needs an explicit keep-alive, later versions do not. The look
// at the socket comes last and catches a peer that has closed meanwhile.
bool CHttpClient::ConnectionReusable() const {
  if (connection_ == nullptr || !connection_->IsOpen() || !reader_.Complete()) return false;
  CStrBuf value;
  const bool named = reader_.HeaderValue("Connection", value);
  if (named && value.FindNoCase("close") != nullptr) return false;
  const bool http10 = std::strncmp(reader_.Head().c_str(), "HTTP/1.0", 8) == 0;
  if (http10 && !(named && value.FindNoCase("keep-alive") != nullptr)) return false;
  return !connection_->PeerClosed();
}

// Takes the first Digest challenge for MD5, where a missing algorithm counts as MD5, and skips the
// others. On false errorText_ may say why, and the caller returns the 401 itself.
bool CHttpClient::AnswerDigest() {
  for (const std::string& value : HeaderValues(reader_.Head(), "WWW-Authenticate")) {
    if (strncasecmp(value.c_str(), "Digest ", 7) != 0) continue;
    CHttpHeaderParams params(value.c_str() + 7);
    const char* algorithm = params.Get("algorithm");
    if (algorithm != nullptr && strcasecmp(algorithm, "MD5") != 0) continue;
    const char* realm = params.Get("realm");
    const char* nonce = params.Get("nonce");
    if (user.empty() || password.empty()) {
      errorText_ = "no user or password for Digest";
      return false;
    }
    if (realm == nullptr || nonce == nullptr) {
      errorText_ = "Digest challenge without realm or nonce";
      return false;
    }
    auto challenge = std::make_unique<DigestChallenge>();
    challenge->realm = realm;
    challenge->nonce = nonce;
    if (const char* opaque = params.Get("opaque")) challenge->opaque = opaque;
    if (const char* qop = params.Get("qop")) challenge->qop = qop;
    challenge->named = algorithm != nullptr;
    // The request count lives in the challenge, so a new nonce gets its own count.
    digest_ = std::move(challenge);
    return WriteDigestAuthorization();
  }
  if (errorText_.empty()) errorText_ = "no Digest challenge with MD5";
  return false;
}

bool CHttpClient::WriteDigestAuthorization() {
  DigestChallenge& d = *digest_;
  // Raised before use because a nonce and count pair must not repeat. Eight hex digits are
  // written, so 1 becomes "00000001".
  ++d.nc;
  char nc[16];
  std::snprintf(nc, sizeof(nc), "%08x", d.nc);
  uint8_t random[16];
  if (!platform::RandomBytes(random, sizeof(random))) return false;
  char cnonce[33];
  // Each call writes two digits and a terminator that the next one overwrites; the last terminator
  // lands at index 32, which is why 33 bytes are needed.
  for (int i = 0; i < 16; ++i) std::snprintf(cnonce + 2 * i, 3, "%02x", random[i]);
  const bool qopOffered = !d.qop.empty();
  const std::string qop = d.qop.find("auth") != std::string::npos ? "auth" : "";
  // Path and method take the same fallbacks as in BuildRequest, because the server computes its
  // hash from the request line it received.
  const std::string uri = path.empty() ? "/" : path;
  const char* method = verb.empty() ? "GET" : verb.c_str();
  char* response = ComputeDigestResponse(user.c_str(), d.realm.c_str(), password.c_str(), method, uri.c_str(),
                                         d.nonce.c_str(), nc, cnonce, qopOffered ? 1 : 0, qop.c_str());
  if (response == nullptr) return false;
  std::string value = "Digest username=\"" + user + "\",realm=\"" + d.realm + "\",nonce=\"" + d.nonce +
                      "\",uri=\"" + uri + "\"";
  if (qopOffered) value += ",cnonce=\"" + std::string(cnonce) + "\",qop=" + qop + ",nc=" + nc;
  value += ",response=\"" + std::string(response) + "\"";
  // The response text is heap memory owned here and is released once copied into the value.
  std::free(response);
  if (!d.opaque.empty()) value += ",opaque=\"" + d.opaque + "\"";
  // The algorithm is sent back only when the challenge named one.
  if (d.named) value += ",algorithm=MD5";
  return SetHeader("Authorization", value.c_str()) == 0;
}

// Returns 0 in each case; *followed tells whether the target changed. Otherwise the caller returns
// the redirect's own status, with the reason in errorText_ if it was refused. Verb and body are
// not touched, so a POST is repeated as a POST.
int CHttpClient::FollowRedirect(const char* location, bool* followed) {
  *followed = false;
  std::string text = location != nullptr ? location : "";
  if (text.empty() || HasControlBytes(text.data(), text.size())) {
    errorText_ = "redirect without a usable Location";
    return 0;
  }
  std::string absolute;
  if (strncasecmp(text.c_str(), "http://", 7) == 0 || strncasecmp(text.c_str(), "https://", 8) == 0) {
    absolute = text;
  } else if (text.compare(0, 2, "//") == 0) {
    absolute = (tls ? "https:" : "http:") + text;
  } else {
    const size_t colon = text.find(':');
    const size_t slash = text.find('/');
    // A colon before the first slash marks a scheme, as in "mailto:x"; in "a/b:c" it is part of
    // the path.
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
      errorText_ = "redirect to another scheme refused";
      return 0;
    }
    std::string newPath = text;
    if (text[0] != '/') {
      // A relative path replaces what follows the last slash of the current one, query excluded:
      // from "/a/b/c?q=1", "d" leads to "/a/b/d".
      std::string base = path.substr(0, path.find('?'));
      base.resize(base.rfind('/') + 1);
      newPath = base + text;
    }
    newPath = RemoveDotSegments(newPath);
    absolute = std::string(tls ? "https://" : "http://") + HostHeaderValue() + newPath;
  }
  bool newTls = false;
  std::string newHost, newPath;
  int newPort = 0;
  if (!ParseTarget(absolute.c_str(), &newTls, &newHost, &newPort, &newPath)) {
    errorText_ = "redirect to an unusable URL refused";
    return 0;
  }
  // A redirect to the very same target would only repeat the request, so it ends here without an
  // error text.
  if (newTls == tls && newHost == host && newPort == port && newPath == path) return 0;
  std::string why;
  if (!IsRedirectAllowed(tls, host.c_str(), newTls, newHost.c_str(), &why)) {
    errorText_ = why;
    return 0;
  }
  // A login made for one server must not reach another; a changed port or scheme counts as another
  // server too.
  if (strcasecmp(newHost.c_str(), host.c_str()) != 0 || newPort != port || newTls != tls) {
    RemoveHeader("Authorization");
    digest_.reset();
  }
  tls = newTls;
  host = newHost;
  port = newPort;
  path = newPath;
  SetHeader("Host", HostHeaderValue().c_str());
  *followed = true;
  return 0;
}

// Each turn of the outer loop serves one target with its own route, connection and login state.
// The inner loop ends with a result or with redirected set, and only the latter starts another
// turn.
int CHttpClient::ExecuteSockets(int connectSeconds, int receiveSeconds) {
  connectTimeout = connectSeconds;
  receiveTimeout = receiveSeconds;
  for (;;) {
    ++redirectDepth;
    Route route = Route::kDirect;
    ProxyAddress proxy;
    if (ChooseRoute(&route, &proxy) != 0) return kHttpClientNoConnection;
    std::unique_ptr<CNtlmAuth> ntlm;
    if (useNtlm == 0 && useDigest != 0) version = "HTTP/1.1";
    // The NTLM messages must share one connection, so the server is asked to keep it open.
    if (useNtlm != 0) SetHeader("Connection", "Keep-Alive");
    absoluteForm_ = route == Route::kHttpProxy && !tls;
    proxyAuthorization_.clear();
    // Reusing a known challenge saves a 401 round. It has to be written anew for each target
    // because the path is part of the hash. If that fails the challenge is dropped.
    if (digest_ != nullptr && useDigest != 0 && !WriteDigestAuthorization()) digest_.reset();
    connection_.reset();
    int digestAnswers = 0;
    bool basicSent = false;
    int result = 0;
    bool redirected = false;
    bool retried = false;
    for (;;) {
      // checked before every write, and before a connection is opened for it
      const std::string fault = FindRequestFault();
      if (!fault.empty()) {
        result = Fail(kHttpClientNotSent, fault);
        break;
      }
      const bool reused = connection_ != nullptr && connection_->IsOpen();
      if (!reused && OpenConnection(route, proxy) != 0) {
        result = kHttpClientNoConnection;
        break;
      }
      CStrBuf request;
      BuildRequest(request);
      const int rc = Exchange(request);
      if (rc < 0 && reused && !retried && reader_.Head().length == 0 &&
          (rc == kHttpClientNotSent || rc == kHttpClientNoResponse)) {
        // the server closed the kept connection meanwhile: once more on a
        // new one
        retried = true;
        // Without this the text of the lost connection would stay, as Fail does not overwrite.
        errorText_.clear();
        connection_->Close();
        continue;
      }
      if (rc < 0) {
        result = rc;
        break;
      }
      // A whole reply arrived, so the next reuse may be retried again.
      retried = false;
      const int status = reader_.Status();
      const bool reusable = ConnectionReusable();
      if (!reusable) connection_->Close();
      result = status;
      if (status >= 200 && status <= 299) {
        // Each 2xx status is reported as 200, so a 204 or 206 looks the same to the caller.
        result = 200;
        break;
      }
      if ((status == 301 || status == 302) && redirectDepth < limits.maxRedirects) {
        CStrBuf location;
        reader_.HeaderValue("Location", location);
        FollowRedirect(location.c_str(), &redirected);
        break;
      }
      // A 407 counts only in the absolute form; for https, OpenConnectTunnel has dealt with the
      // proxy's login before.
      const bool proxyChallenge = status == 407 && absoluteForm_;
      if ((status == 401 || proxyChallenge) && useNtlm != 0 && !user.empty()) {
        if (!reusable) break;
        if (ntlm == nullptr) {
          const size_t slash = user.find('\\');
          ntlm = std::make_unique<CNtlmAuth>(
              slash == std::string::npos ? user.c_str() : user.c_str() + slash + 1, password.c_str(), true);
          if (slash != std::string::npos) ntlm->SetDomain(user.substr(0, slash).c_str());
          if (proxyChallenge) ntlm->SetChallengeHeader("Proxy-Authenticate");
          ntlm->Step(nullptr, nullptr, nullptr);
        }
        CStrBuf token, message;
        if (ntlm->Step(reader_.Head().c_str(), &token, &message) != kNtlmMessage || token.length == 0) {
          errorText_ = message.c_str();
          break;
        }
        const std::string value = std::string("NTLM ") + token.c_str();
        if (proxyChallenge)
          proxyAuthorization_ = value;
        else
          SetHeader("Authorization", value.c_str());
        continue;
      }
      if (proxyChallenge && !basicSent && !proxy.user.empty() &&
          OffersScheme(reader_.Head(), "Proxy-Authenticate", "Basic")) {
        // Sent once, as a second 407 means that the proxy refused it. A closed connection does no
        // harm here, since the next turn opens a new one.
        proxyAuthorization_ = "Basic " + Base64(proxy.user + ":" + proxy.password);
        basicSent = true;
        continue;
      }
      // The limit keeps a wrong password from looping on fresh challenges. It is tested before
      // AnswerDigest, which already rewrites the Authorization header.
      if (status == 401 && useDigest != 0 && digestAnswers < kMaxDigestAnswers && AnswerDigest()) {
        ++digestAnswers;
        continue;
      }
      break;
    }
    if (connection_ != nullptr) connection_->Close();
    if (!redirected) return result;
  }
}

}  // namespace vireloft
