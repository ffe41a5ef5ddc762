#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/net/http/http_response_reader.h"
#include "shared/net/http/proxy_tunnel.h"

namespace vireloft {

// Results of CHttpClient::Execute besides an HTTP status.
enum HttpClientResult : int {
  kHttpClientNoConnection = -1,  // no connection, refused tunnel, bad proxy setting
  kHttpClientNotSent = -2,
  kHttpClientNoResponse = -3,  // no status line came
  kHttpClientIncomplete = -4,  // the body ended short, or a bad chunk line
  kHttpClientTooLarge = -5,
};
const char* HttpClientResultText(int result);

// The blocking client's limits: a 64 KiB head, a 64 MiB body, 1 KiB chunk
// lines, redirects followed while the depth is below 3, 300 s per Execute.
HttpClientLimits SyncHttpClientDefaultLimits();
inline constexpr int kMaxDigestAnswers = 3;

// Parts of an "http://" or "https://" URL (answer: true for https). The host
// starts after the scheme and ends at "/", "\", "?" or ":"; *hostLength
// counts only letters, digits, "-", "." and "_"; a ":" sets the port (80 or
// 443 by default). Another scheme gives false, a null host and port 0.
bool ParseHttpUrl(const char* url, const char** hostStart, int* hostLength, int* port);
// Host and path ("/" when none) of an http or https URL.
bool SplitHttpUrl(const char* url, CStrBuf& host, CStrBuf& path);

// A plain GET of url with a new client: 0 with the status and the body, or
// the client's negative result. The HTTP client's fill of the host
// resolver's fetch hook.
int FetchWithHttpClient(const char* url, int connectSeconds, int receiveSeconds, int* status, CStrBuf* body);

// Performs one HTTP or HTTPS request at a time and blocks the calling thread
// until the whole reply is in, over our own sockets: proxies (direct, the
// environment, an HTTP proxy, SOCKS5, NTLM), TLS with certificate and host
// name checks, redirects, Digest and NTLM authentication, chunked bodies,
// all under named limits and a deadline. Waits run in slices that test the
// abort callback. A client belongs to one thread; it holds no lock.
class CHttpClient {
 public:
  // The Internet-session flag is accepted and ignored; agent becomes the
  // User-Agent unless a header sets one.
  CHttpClient(bool withInternetSession, const char* agent);
  virtual ~CHttpClient();
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;

  // 0, or -1 (nothing changes) for another scheme, a bad host or port, or
  // control bytes.
  int SetUrl(const char* url);
  // 0, or -1 for a port outside 1-65535 or a host with control bytes.
  int SetHost(const char* hostName, int portNumber);
  void SetPath(const char* text);
  // A non-empty body is taken over (the caller's string is left empty) and
  // the verb becomes POST.
  void SetPostBody(CStrBuf& text);
  void ClearHeaders();
  // Replaces the header of the name; -1 for control bytes in either part.
  int SetHeader(int nameLength, const char* name, int valueLength, const char* value);
  int SetHeader(const char* name, const char* value);
  void SetBrowserHeaders();
  // 0 counts as 1: "If-Modified-Since" with the RFC 1123 date in GMT.
  void SetIfModifiedSince(int64_t time);
  void SetUser(const char* text);
  void SetPassword(const char* text);
  // Type -1 does nothing; 0-4 as kProxyDirect..kProxyNtlm. 0, or -1 for an
  // unknown type.
  int SetProxy(int type, const char* proxyHost, int proxyPort, const char* proxyUser,
               const char* proxyPassword);
  void SetAbortTest(std::function<bool()> test) { abortTest_ = std::move(test); }
  // Removes every header of the name (case ignored).
  void RemoveHeader(const char* name);

  // The HTTP status (every 2xx as 200) or a negative HttpClientResult. Head
  // and body go to the caller (null when none).
  virtual int Execute(std::unique_ptr<CStrBuf>* head, std::unique_ptr<CStrBuf>* body, int connectSeconds,
                      int receiveSeconds);
  virtual void BuildRequest(CStrBuf& out);
  // What stops the request from being written: a control byte (a tab only
  // inside a header value) in the method, target, version, host or a
  // header, as the failure's text naming the field; empty when none.
  // ExecuteSockets asks it before every write and sends nothing then.
  std::string FindRequestFault() const;
  virtual int ExecuteSockets(int connectSeconds, int receiveSeconds);

  // The detail of the last failure (proxy reply, TLS error, refused
  // redirect); never a credential.
  const char* GetErrorText() const { return errorText_.c_str(); }
  size_t GetMemorySize() const;
  // A redirect from one target to another is followed only between http and
  // https (never https to http) and never from a host that is not loopback
  // to a loopback address, judged on the resolved addresses.
  static bool IsRedirectAllowed(bool fromTls, const char* fromHost, bool toTls, const char* toHost,
                                std::string* why);

  std::string host;
  std::string path;
  int port = 80;
  bool tls = false;
  std::string verb;     // empty: GET
  std::string version;  // empty: HTTP/1.0
  int useDigest = 0;    // answer a 401 with Digest and speak HTTP/1.1
  int useNtlm = 0;      // set by SetProxy type 4
  std::string user;
  std::string password;
  std::unique_ptr<CStrBuf> body;
  std::vector<std::string> headers;  // "Name: value"
  int connectTimeout = 60;
  int receiveTimeout = 60;
  int redirectDepth = 0;
  bool acceptUntrusted = false;  // accept a server certificate that fails verification
  HttpClientLimits limits;

 private:
  struct Target {
    bool tls;
    std::string host;
    int port;
    std::string path;
    std::vector<std::string> headers;
  };
  struct DigestChallenge {
    std::string realm, nonce, opaque, qop, algorithm;
    bool named = false;  // the challenge named its algorithm
    unsigned nc = 0;
  };
  enum class Route { kDirect, kHttpProxy, kSocks };

  int Fail(int result, const std::string& text);
  int ChooseRoute(Route* route, ProxyAddress* proxy);
  int OpenConnection(Route route, const ProxyAddress& proxy);
  int OpenConnectTunnel(const ProxyAddress& proxy);
  // Sends request bytes and reads one reply into reader_/replyBody_.
  int Exchange(const CStrBuf& request);
  bool ConnectionReusable() const;
  bool AnswerDigest();
  bool WriteDigestAuthorization();
  int FollowRedirect(const char* location, bool* followed);
  const char* FindHeader(const char* name) const;
  std::string HostHeaderValue() const;

  std::string agent_;
  std::function<bool()> abortTest_;
  int proxyType_ = -1;
  ProxyAddress proxySetting_;
  std::string errorText_;
  std::unique_ptr<CBlockingConnection> connection_;
  CHttpResponseReader reader_;
  std::unique_ptr<CStrBuf> replyBody_;
  std::unique_ptr<DigestChallenge> digest_;  // kept for the next request
  std::string proxyAuthorization_;           // sent only to a proxy
  bool absoluteForm_ = false;
  CBlockingConnection::Clock::time_point deadline_{};
};

}  // namespace vireloft
