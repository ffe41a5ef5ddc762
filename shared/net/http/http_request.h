#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CUserAgentInfo;

// Limits on what one request may hold, named and settable per server.
struct CHttpLimits {
  int maxRequestLine = 8 * 1024;        // 414 beyond
  int maxHead = 64 * 1024;              // 400 beyond
  int64_t maxBody = 16 * 1024 * 1024;   // plain or chunked body in memory, 413 beyond
  int64_t maxSpool = 64 * 1024 * 1024;  // multipart body on disk, 413 beyond
  int maxFormParts = 64;                // later parts are dropped
  int maxBoundary = 70;                 // RFC 2046
  int maxChunkLine = 1024;              // chunk-size and trailer lines, 400 beyond
  int headTimeout = 30;                 // seconds from the head's first byte
  int bodyTimeout = 60;                 // seconds without body progress
  int minSpoolRate = 1024;              // bytes/s a multipart body averages after bodyTimeout
  // Every body, whatever its length, must bring minBodyRate bytes/s over
  // each window of bodyRateWindow seconds from the end of its head, or the
  // connection closes: a client trickling a body holds a slot a window at most.
  int bodyRateWindow = 10;
  int minBodyRate = 500;
  // A spooled body is due within bodyTimeout plus its declared length at
  // minSpoolRate (the largest spool size when none is declared), and never
  // later than maxBodySeconds from the end of its head.
  int maxBodySeconds = 3600;
  // With every connection busy and a peer waiting, the body expected to
  // take longest still closes for it, if that is more than these seconds.
  int bodyYieldSeconds = 5;
  // A new connection's head counts as a newcomer's this long (its request
  // may follow it over a network): with the pool full it yields to a new
  // peer only when every other connection waiting for a head is a newcomer too.
  int headGraceMs = 1000;
};

// A temporary file made with a unique name (O_EXCL, mode 0600) through the
// platform seam; removed from the disk by Remove or the destructor unless
// kept. One thread at a time.
class CSpoolFile {
 public:
  CSpoolFile() = default;
  ~CSpoolFile();
  CSpoolFile(const CSpoolFile&) = delete;
  CSpoolFile& operator=(const CSpoolFile&) = delete;

  // A new empty file in the folder; 0 or -1.
  int Create(const char* folder);
  // Every byte or -1.
  int Write(const char* bytes, int count);
  void Close();
  void Remove();
  // Forgets the file without removing it.
  void Keep() { path_.clear(); }
  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }

 private:
  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
};

// One file part of a multipart/form-data body; its temporary file is
// removed when the request is cleared.
class CUploadedFile {
 public:
  void Set(const char* tempPath, const char* clientName, const char* type);
  CStrBuf path;
  CStrBuf fileName;
  CStrBuf contentType;
};

// The parsed form of one request read by a server connection, reused for
// each request on it. Accessors parse lazily; texts they return live until
// the next request. Uploads are reached only through GetUploadedFiles: no
// form field names a temporary file. Main-loop thread only.
class CHttpRequest {
 public:
  CHttpRequest();
  virtual ~CHttpRequest();
  CHttpRequest(const CHttpRequest&) = delete;
  CHttpRequest& operator=(const CHttpRequest&) = delete;

  // Starts a request over text (head, then the body from bodyOffset); takes
  // the spool file.
  void Init(int secure, const char* peer, int bodyOffset, CStrBuf* text, std::unique_ptr<CSpoolFile>& spool);
  void Clear();

  // The first header value whose name (given with its colon) matches.
  const char* GetHeader(int nameLength, const char* name);
  // The value of the occurrence-th header line (from 0) whose name matches.
  const char* GetHeaderAt(int nameLength, const char* name, int occurrence);
  void ParsePath();
  const char* GetPath();
  // The request target as the request line gives it.
  const char* GetTarget();
  const char* GetQueryString();
  void ParseQuery();
  char* GetQueryParam(int nameLength, const char* name, bool decode);
  int QueryParamCount();
  const char* GetQueryParamAt(int index);
  void ParseFormFields();
  char* GetFormField(int nameLength, const char* name, bool decode);
  std::unique_ptr<CStringList> GetFormFieldValues(int nameLength, const char* name);
  const char* FindFormFieldValue(int nameLength, const char* name);
  int IsImageButton(int nameLength, const char* name);
  int FormFieldCount();
  // The text "name=value" of the form field at a position, as the body gave
  // it (or as decoded by an earlier GetFormField); null outside.
  const char* GetFormFieldAt(int index);
  CUserAgentInfo* GetUserAgentInfo();
  const std::vector<std::unique_ptr<CUploadedFile>>& GetUploadedFiles();
  const char* GetBody() const;
  int GetBodyLength() const;
  // Builds the form fields and uploads from the spool file.
  void ParseMultipart();
  int DetectBrowser(CStrBuf& family, int* familyMajor, int* familyMinor, CStrBuf& product, int* productMajor,
                    int* productMinor, int* system);
  int GetBrowser();

  int httpMinorVersion = 0;
  CStrBuf method;
  int secure = 0;
  CStrBuf peerAddress;
  // Set by the server's dispatch: the credentials were right but their
  // Digest nonce is unknown or expired (the client asks again, nothing
  // failed).
  bool authStale = false;
  int closeAfterReply = 0;
  // Set by the server or its handler when the request proved who sent it.
  int authenticated = 0;
  CStrBuf boundary;
  CStrBuf tempFolder;  // where uploads go
  CHttpLimits limits;

 private:
  struct Field {
    std::string text;  // name=value
    bool decoded = false;
  };
  char* FindField(std::vector<Field>& fields, int nameLength, const char* name, bool decode);
  void AddFormText(const char* text, int length);

  CStrBuf* text_ = nullptr;  // not owned
  int bodyOffset_ = 0;
  bool headersParsed_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool pathParsed_ = false;
  CStrBuf path_;
  CStrBuf target_;
  std::unique_ptr<CStrBuf> query_;
  bool queryParsed_ = false;
  std::vector<Field> queryFields_;
  bool formParsed_ = false;
  std::vector<Field> formFields_;
  std::unique_ptr<CUserAgentInfo> userAgent_;
  std::unique_ptr<CSpoolFile> spool_;
  std::vector<std::unique_ptr<CUploadedFile>> uploads_;
};

// Cuts text at its "?" and appends the decoded names and values of the
// query; the number of strings in *out (made on first use), 0 without "?".
int SplitUrlQuery(int length, char* text, std::unique_ptr<CStringList>& out);
// True when the Content-Type value is multipart/form-data with a boundary
// of 1 to maxBoundary bytes, which goes to boundary.
bool ReadMultipartBoundary(const char* contentType, int maxBoundary, CStrBuf& boundary);

}  // namespace vireloft
