#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/containers/ptr_array.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/io/files.h"
#include "shared/base/io/streams.h"
#include "shared/net/jobs/job.h"

namespace vireloft {

// Whether text holds a byte that may not go onto the wire from outside
// text: a C0 control or DEL; a tab passes where tabAllowed (a header value).
bool HasWireControl(std::string_view text, bool tabAllowed);

// Parameter types of the body builder.
inline constexpr int kHttpParamInteger = 0;
inline constexpr int kHttpParamBoolean = 1;
inline constexpr int kHttpParamString = 2;
inline constexpr int kHttpParamReal = 3;
inline constexpr int kHttpParamDateTime = 4;
inline constexpr int kHttpParamBase64 = 5;

// Body kinds.
inline constexpr int kHttpBodyNone = 0;
inline constexpr int kHttpBodyForm = 1;
inline constexpr int kHttpBodyXmlRpc = 2;
inline constexpr int kHttpBodySoap = 3;

// GetResponseBody reads at most this much of the spool file.
inline constexpr int kHttpResponseBodyReadLimit = 8388608;
// Bytes of an upload file sent per send step.
inline constexpr int kHttpUploadPiece = 65536;

// One input of the body builder; all copied.
class CHttpParam {
 public:
  CHttpParam(int paramType, const char* paramName, const char* paramValue);

  int type;
  CStrBuf name;
  CStrBuf value;
};

// An operation of a multipart upload: one local file, read and sent, never
// deleted.
class CHttpUploadFile : public CJob {
 public:
  explicit CHttpUploadFile(const char* filePath) : path(filePath != nullptr ? filePath : "") {}
  CStrBuf path;
};

// One asynchronous HTTP request run by CHttpClientMultiplexer: a URL split
// into host, port, TLS flag and path, request headers, a body built from
// parameters or a multipart upload of files, and, once run, the response
// status, head and spool file. Derived jobs learn the outcome through
// OnComplete or OnFailure; every job gets exactly one of the two. The job
// owns its spool file; a spool file without an explicit path is removed
// with the job. A job without a spool path may let its body be held in
// memory (heldBodyLimit): a body that stays within the limit arrives in
// responseBody instead of a file, a longer one is spooled as any other.
// Main-loop thread only, no locks.
class CHttpJob : public CNetJob {
 public:
  CHttpJob(void* jobOwner, const char* url, const char* jobName, const char* spool);
  CHttpJob();
  ~CHttpJob() override;

  // Splits the URL into host, port, TLS flag, "Host" and path. A URL holding
  // control bytes, DEL, or a port outside 1-65535 is refused: -1 with
  // urlError set and the target emptied; 0 otherwise.
  int SetUrl(const char* url);
  // Blanks become "%20".
  void SetPath(const char* newPath);
  void SetHeader(int nameLength, const char* name, int valueLength, const char* value);
  void SetHeader(const char* name, const char* value);
  // Removes every header of the name (case ignored).
  void RemoveHeader(const char* name);
  // The value of the first header of the name, or null.
  const char* GetHeader(const char* name) const;
  void SetContentType(const char* value);
  // Nothing for a time below 1.
  void SetIfModifiedSince(int64_t time);
  void SetBrowserHeaders();
  void AddParam(int type, const char* paramName, const char* value);
  void AddParamInt(const char* paramName, long number);
  // Drops every body parameter added so far.
  void ClearParams();
  // Adds a local file to a multipart upload.
  void AddUploadFile(const char* filePath);

  // Appends the whole request text (a multipart upload: up to its first
  // file's bytes). Every request the pool sends is written here, so this is
  // where outside text is checked: a path, host or header holding a control
  // byte (CR, LF, NUL, any other below 0x20, DEL; a tab only inside a
  // header value) is refused whoever set it: false, nothing appended and
  // requestFault naming the field.
  bool BuildRequest(CStrBuf& out);
  // The field BuildRequest would refuse, as the text of the job's failure
  // ("Request refused: control character in the path"); empty when the
  // request may be written.
  void FindRequestFault(CStrBuf& fault) const;
  // The send step: the request once per attempt, then the upload files;
  // true while more must follow. A refused request writes nothing and
  // leaves requestFault set.
  bool WriteRequest(CStrBuf& sendBuffer);
  // A new attempt after a redirect: written afresh, status 4.
  void ResetRequest();
  // Clears the request-written state for a new attempt.
  void ClearRequestWritten();
  // Takes the response (the spool file may be null; a held body is taken
  // over) and calls OnComplete.
  void TakeResponse(int responseStatus, const CStrBuf& head, int64_t length,
                    std::unique_ptr<CFileStream>& spool, const char* spoolFilePath,
                    CStrBuf* heldBody = nullptr);
  // OnFailure, the result, and the upload reader closed.
  void Fail(int final, int code, const char* text);
  // Up to 8 MiB of the held body or the spool file; false without either.
  bool GetResponseBody(CStrBuf& out);

  virtual void OnStart() {}
  virtual void OnComplete() {}
  // final: 1 for time-outs, 0 for connection errors.
  virtual void OnFailure(int final, int code, const char* text) {
    (void) final;
    (void)code;
    (void)text;
  }
  // The attempt failed and the job waits for another (OnFailure comes only
  // once no retry is left): the code and text of the failure, and the
  // second the next attempt may start.
  virtual void OnRetry(int code, const char* text, int64_t nextAttempt) {
    (void)code;
    (void)text;
    (void)nextAttempt;
  }

  const char* GetPath() const { return path.c_str(); }
  // The URL the job goes to now: scheme, host, a port other than the
  // scheme's default, and the path.
  void GetUrl(CStrBuf& out) const;
  const CStringList* GetHeaders() const { return headers.get(); }
  // The scheme's default port for the job's TLS flag.
  int DefaultPort() const { return tls != 0 ? 443 : 80; }
  // The request is a GET (no body, no upload): sending it again is harmless.
  bool IsGet() const;

  CStrBuf name;
  void* owner = nullptr;
  CStrBuf spoolPath;
  int requestWritten = 0;
  int redirectCount = 0;
  int redirectStatus = 0;  // the status of the last redirect followed
  int bodyKind = kHttpBodyNone;
  int responseStatus = -4;
  CStrBuf responseHead;
  int64_t contentLength = -1;
  // Response bytes (head and body) the last attempt that failed had
  // received.
  int64_t attemptBytes = 0;
  // The job failed for good on an answer past the pool's body limit
  // (contentLength is the declared length then, -1 for none).
  bool responseTooLarge = false;
  std::unique_ptr<CFileStream> spoolFile;
  CStrBuf spoolFilePath;  // where the spool file lies, empty without one
  // Bytes of body held in memory at most; 0: every body is spooled.
  int64_t heldBodyLimit = 0;
  bool bodyHeld = false;  // the response's body is responseBody, not a file
  CStrBuf responseBody;
  CStrBuf urlError;      // why SetUrl refused the URL, empty when it did not
  CStrBuf requestFault;  // why BuildRequest refused the request, empty when it did not
  // The target was named by a remote document or peer (a redirect from a
  // host that is not this machine as the administrator wrote it, a hub or
  // rssCloud link, a feed of a downloaded OPML list): this machine's own
  // addresses are refused unless the URL is an administrator's
  // (IsAdministratorUrl). Redirects keep it set.
  int namedByRemote = 0;
  // The last attempt went out on a kept connection the server had closed:
  // the next one connects anew and is not a new start (no OnStart, no retry
  // counted).
  bool staleRetry = false;
  // This attempt asks the server to close the connection after its answer
  // ("Connection: close" in place of any Connection header set).
  bool closeConnection = false;

 private:
  void BuildBody();
  void ForgetHeaderWithNul(std::string_view headerName);
  void AppendPartHeader(CStrBuf& out, int index) const;
  // Counts the files' sizes; the whole multipart body's length.
  int64_t MeasureUpload();

  CStrBuf path;
  std::unique_ptr<CStringList> headers;
  // The list holds C strings: a header given with a NUL byte cannot be kept
  // whole, so its name is remembered here (until the header is set again or
  // removed) and the writer refuses the request rather than send a value
  // cut short.
  std::vector<std::string> headersWithNul;
  std::unique_ptr<CStrBuf> body;
  std::unique_ptr<CDiskFile> uploadReader;
  int64_t uploadLeft = 0;            // bytes of the current file still owed
  bool partOpen = false;             // the current file's part header is written
  std::vector<int64_t> uploadSizes;  // as counted into the Content-Length
  std::unique_ptr<CPtrArray<CHttpParam>> params;
};

}  // namespace vireloft
