/*
 * Holds one HTTP exchange as the client sees it: the target, headers, params and upload files
 * going out, and the status, head and body coming back. SetUrl splits the URL into host, port and
 * path and keeps the Host header in step. WriteRequest is called again and again while it returns
 * true; its first call runs BuildRequest, which makes the body, refuses control characters and
 * writes the head, and later calls add upload files piece by piece. The position between calls
 * lives in requestWritten, currentOperation, partOpen and uploadLeft, which ClearRequestWritten
 * rewinds for another attempt. An attempt's end reaches the job through TakeResponse, which calls
 * OnComplete, or Fail, which calls OnFailure.
 */
#include "shared/net/http/http_job.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>

#include "shared/base/io/paths.h"
#include "shared/base/text/hashes.h"
#include "shared/base/xml/xml_string.h"
#include "shared/platform/random/random_bytes.h"

namespace vireloft {
namespace {

// Goes as it stands into the Content-Type header; part lines and the closing line put two more
// dashes in front. MeasureUpload takes its length with strlen, so the announced length follows a
// change here.
constexpr const char kBoundary[] = "-------HTTPBoundary";
constexpr const char kSoapEncoding[] = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr const char kSoapEnvelope[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char kXsd[] = "http://www.w3.org/1999/XMLSchema";
constexpr const char kXsi[] = "http://www.w3.org/1999/XMLSchema-instance";

// The index is the param's type number, and SoapTypeName uses the same numbering, so both tables
// must keep the same order. A number outside 0 to 5 is sent as a string.
const char* XmlRpcTypeName(int type) {
  static const char* const kNames[] = {"i4", "boolean", "string", "double", "dateTime.iso8601", "base64"};
  return type >= 0 && type < 6 ? kNames[type] : "string";
}

const char* SoapTypeName(int type) {
  static const char* const kNames[] = {"xsd:int",   "xsd:boolean",     "xsd:string",
                                       "xsd:float", "xsd:timeInstant", "SOAP-ENC:base64"};
  return type >= 0 && type < 6 ? kNames[type] : "xsd:string";
}

// The failure text naming a header; a name that is itself unprintable is
// not repeated into the log.
void HeaderFault(std::string_view headerName, CStrBuf& fault) {
  if (headerName.empty() || HasWireControl(headerName, false)) {
    fault.Set("Request refused: control character in a header name");
    return;
  }
  fault.Set("Request refused: control character in header ");
  fault.AppendBytes(int(headerName.size()), headerName.data());
}

// The stored header line ("Name: value") is of the header name (case
// ignored): the name and then its colon, so "User" is not "User-Agent".
bool IsHeaderOf(const char* line, std::string_view headerName) {
  // strncasecmp stops at a NUL, so a name with one inside can match a shorter line; the length
  // test keeps the index within the line.
  return line != nullptr && strncasecmp(line, headerName.data(), headerName.size()) == 0 &&
         std::strlen(line) > headerName.size() && line[headerName.size()] == ':';
}

// The size is tested first because strncasecmp would otherwise read past the end of a view shorter
// than the prefix.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The file's name without folders, with bytes that would end the quoted
// parameter or the header line replaced.
std::string UploadName(const char* path) {
  // Both kinds of slash count as separators on every platform, so a path ending in one gives an
  // empty name.
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  std::string name(base);
  // For example a"b.txt is sent as a_b.txt. Bytes from 0x80 up stay, so UTF-8 names pass
  // unchanged.
  for (char& c : name)
    if (c == '"' || c == '\r' || c == '\n' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return name;
}

}  // namespace

// True for a byte below 0x20 or for 0x7f, with tab decided by the caller. CR and LF are among
// them: inside a path or header they would end the line and start another one in the request.
bool HasWireControl(std::string_view text, bool tabAllowed) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\t' ? !tabAllowed : byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

CHttpParam::CHttpParam(int paramType, const char* paramName, const char* paramValue)
    : type(paramType),
      name(paramName != nullptr ? paramName : ""),
      value(paramValue != nullptr ? paramValue : "") {}

CHttpJob::CHttpJob() = default;

CHttpJob::CHttpJob(void* jobOwner, const char* url, const char* jobName, const char* spool)
    : owner(jobOwner) {
  if (jobName != nullptr && *jobName != '\0') {
    name.Set(jobName);
  } else {
    // The random part, 0 to 65534, tells apart unnamed jobs for the same URL, whose hash part is
    // equal.
    uint32_t random = 0;
    platform::RandomBytes(&random, sizeof(random));
    name.Format("tmp_%d_%d", int32_t(HashString(url, true, 4294967295u)), int(random % 65535));
  }
  spoolPath.Set(spool != nullptr ? spool : "");
  // A constructor has no return value, so a refused URL shows only in urlError, which the creator
  // has to check.
  SetUrl(url);
}

CHttpJob::~CHttpJob() {
  if (uploadReader != nullptr) uploadReader->Close();
  if (spoolFile != nullptr) spoolFile->Close();
  // Only a spool file for which no path was given is deleted; one at a path the creator chose
  // stays on disk. The file is closed first.
  if (spoolPath.IsEmpty() && !spoolFilePath.IsEmpty()) DeleteFileIfExists(spoolFilePath.c_str());
  if (params != nullptr) params->DeleteAll();
}

void CHttpJob::GetUrl(CStrBuf& out) const {
  out.Format("%s://%s", tls != 0 ? "https" : "http", host.c_str());
  if (port != DefaultPort()) out.AppendFormat(":%d", port);
  out.Append(path.c_str());
}

// Returns 0, or -1 with the reason in urlError. A refusal also clears the target and its Host
// header, so nothing of an earlier URL is left to connect to; the other headers stay. A null URL
// is refused as one without a host.
int CHttpJob::SetUrl(const char* url) {
  urlError.Empty();
  std::string_view text = url != nullptr ? url : "";
  auto refuse = [&](const char* why) {
    urlError.Set(why);
    host.Empty();
    port = 0;
    tls = 0;
    path.Empty();
    RemoveHeader("Host");
    return -1;
  };
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return refuse("Invalid URL: control character");
  }
  int useTls = 0;
  if (StartsWithNoCase(text, "http://")) {
    text.remove_prefix(7);
  } else if (StartsWithNoCase(text, "webcal://")) {
    text.remove_prefix(9);
  } else if (StartsWithNoCase(text, "https://")) {
    text.remove_prefix(8);
    useTls = 1;
  }
  const size_t slash = text.find('/');
  std::string_view hostPart = text.substr(0, slash);
  std::string_view pathPart = slash == std::string_view::npos ? std::string_view("/") : text.substr(slash);
  int newPort = useTls != 0 ? 443 : 80;
  const size_t colon = hostPart.find(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = hostPart.substr(colon + 1);
    // Five digits at most keep the value within 99999, so the sum below cannot overflow; the range
    // test then refuses what is above 65535.
    if (digits.empty() || digits.size() > 5) return refuse("Invalid URL: bad port");
    long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return refuse("Invalid URL: bad port");
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return refuse("Invalid URL: bad port");
    newPort = int(value);
    hostPart = hostPart.substr(0, colon);
  }
  if (hostPart.empty()) return refuse("Invalid URL: no host");
  host.Assign(int(hostPart.size()), hostPart.data());
  port = newPort;
  tls = useTls;
  CStrBuf hostHeader(host);
  if (port != DefaultPort()) hostHeader.AppendFormat(":%d", port);
  SetHeader("Host", hostHeader.c_str());
  SetPath(std::string(pathPart).c_str());
  return 0;
}

// Only spaces are encoded; other bytes are kept, so an already encoded path is not encoded twice.
// Control characters get through here and are caught by FindRequestFault.
void CHttpJob::SetPath(const char* newPath) {
  path.Empty();
  for (const char* p = newPath != nullptr ? newPath : ""; *p != '\0'; ++p) {
    if (*p == ' ')
      path.Append("%20");
    else
      path.AppendChar(*p);
  }
}

// The pair is stored as one line, "Name: value", in place of the first line with that name in
// either case: setting "accept" after "Accept" leaves one line. Lengths are passed so that text
// with a NUL inside arrives whole.
void CHttpJob::SetHeader(int nameLength, const char* headerName, int valueLength, const char* value) {
  if (headers == nullptr) headers = std::make_unique<CStringList>();
  const std::string_view nameText(headerName, size_t(nameLength));
  // A new value replaces the old one's fault too, so a header once set with a NUL can be put right
  // by setting it again.
  if (!headersWithNul.empty()) ForgetHeaderWithNul(nameText);
  // The line is stored as C text and would end at the NUL, where FindRequestFault could no longer
  // see it. The name is remembered here so that the request is still refused.
  if (nameText.find('\0') != std::string_view::npos ||
      std::string_view(value, size_t(valueLength)).find('\0') != std::string_view::npos)
    headersWithNul.emplace_back(nameText);
  for (int i = 0; i < headers->count; ++i) {
    if (IsHeaderOf(headers->GetAt(i), nameText)) {
      headers->DeleteAt(i);
      break;
    }
  }
  CStrBuf line;
  line.AppendBytes(nameLength, headerName);
  line.Append(": ");
  line.AppendBytes(valueLength, value);
  headers->AddCopy(line.c_str());
}

void CHttpJob::ForgetHeaderWithNul(std::string_view headerName) {
  std::erase_if(headersWithNul, [&](const std::string& item) {
    return item.size() == headerName.size() && strncasecmp(item.c_str(), headerName.data(), item.size()) == 0;
  });
}

void CHttpJob::SetHeader(const char* headerName, const char* value) {
  SetHeader(int(std::strlen(headerName)), headerName, int(std::strlen(value)), value);
}

void CHttpJob::RemoveHeader(const char* headerName) {
  ForgetHeaderWithNul(headerName);
  if (headers == nullptr) return;
  // Walking backwards keeps the indexes of the lines still to be checked valid after a deletion.
  for (int i = headers->count - 1; i >= 0; --i)
    if (IsHeaderOf(headers->GetAt(i), headerName)) headers->DeleteAt(i);
}

// Null when the header is not set. The pointer goes into the stored line, so it must not be used
// after that header is set again or removed.
const char* CHttpJob::GetHeader(const char* headerName) const {
  if (headers == nullptr) return nullptr;
  const size_t n = std::strlen(headerName);
  for (int i = 0; i < headers->count; ++i) {
    const char* line = headers->GetAt(i);
    if (IsHeaderOf(line, headerName)) return line[n + 1] == ' ' ? line + n + 2 : line + n + 1;
  }
  return nullptr;
}

void CHttpJob::SetContentType(const char* value) { SetHeader("Content-Type", value); }

// A time below 1 leaves the header as it was. The seconds are written as a GMT date: 86400 gives
// "Fri, 02 Jan 1970 00:00:00 GMT".
void CHttpJob::SetIfModifiedSince(int64_t time) {
  if (time < 1) return;
  // HTTP dates use English names whatever the locale, hence own tables; they are indexed by
  // tm_wday, where 0 is Sunday, and tm_mon, where 0 is January.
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

// Replaces headers of these names set before the call, so a job's own values must be set after it.
// The Connection line is left out by BuildRequest when closeConnection is set.
void CHttpJob::SetBrowserHeaders() {
  SetHeader("Accept",
            "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
            "application/vnd.ms-excel, application/msword, application/x-shockwave-flash, */*");
  SetHeader("Accept-Language", "en");
  SetHeader("Accept-Charset", "windows-1252, utf-8, utf-16, iso-8859-1;q=0.6, *");
  SetHeader("User-Agent", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
  SetHeader("Pragma", "no-cache");
  SetHeader("Cache-Control", "no-cache");
  SetHeader("Referer", "None");
  SetHeader("Connection", "Keep-Alive");
}

void CHttpJob::AddParam(int type, const char* paramName, const char* value) {
  if (params == nullptr) params = std::make_unique<CPtrArray<CHttpParam>>();
  auto* param = new CHttpParam(type, paramName, value);
  // A negative answer means the array did not take the param, so it is still owned here.
  if (params->InsertAt(-1, param) < 0) delete param;
}

void CHttpJob::AddParamInt(const char* paramName, long number) {
  CStrBuf text;
  text.Format("%ld", number);
  AddParam(kHttpParamInteger, paramName, text.c_str());
}

void CHttpJob::ClearParams() {
  if (params != nullptr) params->DeleteAll();
  // The built body was made from the deleted params and goes with them.
  body.reset();
}

// The upload code casts each entry of operations to CHttpUploadFile without a check, so a job must
// not mix in operations of another type.
void CHttpJob::AddUploadFile(const char* filePath) { AddOperation(new CHttpUploadFile(filePath)); }

// Leaves body alone when there is nothing to encode; BuildRequest resets it beforehand, so no body
// of an earlier attempt remains. The first param has a special part in both XML kinds, so the
// order of the AddParam calls matters.
void CHttpJob::BuildBody() {
  if (params == nullptr || params->count == 0 || bodyKind == kHttpBodyNone) return;
  body = std::make_unique<CStrBuf>();
  if (bodyKind == kHttpBodyForm) {
    for (int i = 0; i < params->count; ++i) {
      CHttpParam* param = params->GetAt(i);
      if (i > 0) body->AppendChar('&');
      body->Append(param->name);
      body->AppendChar('=');
      // Encoding works on a copy: the params are used again when the request is rebuilt, and would
      // otherwise be encoded twice. Names are written as they are, giving for example a=1&b=2.
      CStrBuf value(param->value);
      value.UrlEncode(0);
      body->Append(value);
    }
    return;
  }
  CXmlString xml;
  xml.AppendHeader(5, "UTF-8");
  CHttpParam* first = params->GetAt(0);
  if (bodyKind == kHttpBodyXmlRpc) {
    xml.Append("<methodCall>");
    // The method comes from the value of the first param, which must be named exactly
    // "methodName"; otherwise the call element stays empty. Later params are sent by position,
    // their names unused.
    if (first->name.length == 10 && std::strcmp(first->name.c_str(), "methodName") == 0) {
      xml.AppendElement(10, "methodName", first->value.length, first->value.c_str());
      xml.Append("<params>");
      for (int i = 1; i < params->count; ++i) {
        CHttpParam* param = params->GetAt(i);
        const char* type = XmlRpcTypeName(param->type);
        xml.Append("<param><value>");
        xml.AppendElement(int(std::strlen(type)), type, param->value.length, param->value.c_str());
        xml.Append("</value>\r\n</param>\r\n");
      }
      xml.Append("</params>\r\n");
    }
    xml.Append("</methodCall>\r\n");
  } else if (bodyKind == kHttpBodySoap) {
    // This changes the headers while the body is built, so BuildBody has to run before the headers
    // are checked and written. SetHeader replaces, so a rebuilt request still has one such line.
    SetHeader("SOAPAction", path.c_str());
    xml.Append("<SOAP-ENV:Envelope");
    // The number is the length of the attribute name beside it and must change with that name.
    xml.AppendAttribute(22, "SOAP-ENV:encodingStyle", int(std::strlen(kSoapEncoding)), kSoapEncoding);
    xml.AppendAttribute(14, "xmlns:SOAP-ENC", int(std::strlen(kSoapEncoding)), kSoapEncoding);
    xml.AppendAttribute(14, "xmlns:SOAP-ENV", int(std::strlen(kSoapEnvelope)), kSoapEnvelope);
    xml.AppendAttribute(9, "xmlns:xsd", int(std::strlen(kXsd)), kXsd);
    xml.AppendAttribute(9, "xmlns:xsi", int(std::strlen(kXsi)), kXsi);
    xml.Append("><SOAP-ENV:Body><");
    // The first param's name is the element of the call and its value is not sent; the others
    // become typed child elements.
    xml.Append(first->name);
    xml.Append(">");
    for (int i = 1; i < params->count; ++i) {
      CHttpParam* param = params->GetAt(i);
      const char* type = SoapTypeName(param->type);
      xml.AppendChar('<');
      xml.Append(param->name);
      xml.AppendAttribute(8, "xsi:type", int(std::strlen(type)), type);
      xml.AppendChar('>');
      xml.AppendText(param->value.length, param->value.c_str());
      xml.Append("</");
      xml.Append(param->name);
      xml.Append(">\r\n");
    }
    xml.Append("</");
    xml.Append(first->name);
    xml.Append(">\r\n</SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>\r\n");
  }
  body->Append(xml);
}

// MeasureUpload counts this text and WriteRequest sends it, so both must get it from here or
// Content-Length would be wrong. Index 0 is named file1.
void CHttpJob::AppendPartHeader(CStrBuf& out, int index) const {
  const auto* file = static_cast<const CHttpUploadFile*>(operations->GetAt(index));
  out.AppendFormat("--%s\r\nContent-Disposition: form-data; name=\"file%d\"; filename=\"%s\"\r\n", kBoundary,
                   index + 1, UploadName(file->path.c_str()).c_str());
  out.Append("Content-Type: application/octet-stream\r\n\r\n");
}

// Returns the exact length of the multipart body and records each file's size, which WriteRequest
// then keeps to. A file of 100 bytes whose part header has H bytes adds H + 102, the 2 being the
// CR LF after its data.
int64_t CHttpJob::MeasureUpload() {
  uploadSizes.clear();
  int64_t total = 0;
  for (int i = 0; i < OperationCount(); ++i) {
    const auto* file = static_cast<const CHttpUploadFile*>(operations->GetAt(i));
    // A path that is no regular file, or whose length cannot be read, counts as empty; its part is
    // still sent, without data.
    int64_t size = IsRegularFile(file->path.c_str()) ? GetFileLength(file->path.c_str()) : 0;
    if (size < 0) size = 0;
    uploadSizes.push_back(size);
    CStrBuf header;
    AppendPartHeader(header, i);
    total += header.length + size + 2;
  }
  // The closing line is the boundary with two dashes before it, two after it and CR LF: 6 bytes
  // more.
  return total + int64_t(std::strlen(kBoundary)) + 6;
}

// Leaves fault empty when the request may be sent. It builds nothing and changes nothing in the
// job, so the multiplexer can ask before it gives the job a connection; BuildRequest asks again
// once the body is made. The first fault found is the one reported.
void CHttpJob::FindRequestFault(CStrBuf& fault) const {
  fault.Empty();
  // The view is made with the stored length, so a NUL inside the text is found as well.
  if (HasWireControl(std::string_view(path.c_str(), size_t(path.length)), false)) {
    fault.Set("Request refused: control character in the path");
    return;
  }
  if (HasWireControl(std::string_view(host.c_str(), size_t(host.length)), false)) {
    fault.Set("Request refused: control character in the host");
    return;
  }
  if (!headersWithNul.empty()) {
    HeaderFault(headersWithNul.front(), fault);
    return;
  }
  if (headers == nullptr) return;
  for (int i = 0; i < headers->count; ++i) {
    const char* line = headers->GetAt(i);
    if (line == nullptr) continue;
    const std::string_view text(line);
    const size_t colon = text.find(':');
    const std::string_view headerName = text.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    // A tab is allowed within a header value but not in its name.
    if (HasWireControl(headerName, false) || HasWireControl(value, true)) {
      HeaderFault(headerName, fault);
      return;
    }
  }
}

// Appends the head and a param body to out. When it returns false, out is untouched and the reason
// is in requestFault.
bool CHttpJob::BuildRequest(CStrBuf& out) {
  body.reset();
  BuildBody();
  // Checked after BuildBody, which may have set SOAPAction, and before the first byte is appended.
  FindRequestFault(requestFault);
  if (!requestFault.IsEmpty()) {
    body.reset();
    return false;
  }
  // A param body goes before upload files: with one present the files are not announced.
  const bool withBody = body != nullptr && body->length > 0;
  if (!path.IsEmpty()) {
    if (withBody) {
      out.AppendFormat("POST %s HTTP/1.1\r\nContent-Length: %d\r\n", path.c_str(), body->length);
    } else if (OperationCount() == 0) {
      out.AppendFormat("GET %s HTTP/1.1\r\n", path.c_str());
    } else {
      out.AppendFormat("POST %s HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=%s\r\n", path.c_str(),
                       kBoundary);
      out.AppendFormat("Content-Length: %ld\r\n", long(MeasureUpload()));
    }
  }
  bool hostSent = false;
  if (headers != nullptr) {
    for (int i = 0; i < headers->count; ++i) {
      const char* line = headers->GetAt(i);
      if (line == nullptr) continue;
      if (strncasecmp(line, "Host:", 5) == 0) hostSent = true;
      // The stored line, perhaps Keep-Alive, would contradict the "Connection: close" added below.
      if (closeConnection && IsHeaderOf(line, "Connection")) continue;
      out.Append(line);
      out.Append("\r\n");
    }
  }
  // SetUrl normally has stored a Host line with the port where needed; this covers a job whose
  // line was removed.
  if (!hostSent) out.AppendFormat("Host: %s\r\n", host.c_str());
  if (closeConnection) out.Append("Connection: close\r\n");
  out.Append("\r\n");
  if (withBody) out.Append(*body);
  return true;
}

// Has to match the choice of method in BuildRequest, but can be asked before anything is built. It
// looks at the params, as body may not exist yet or may be from an earlier attempt.
bool CHttpJob::IsGet() const {
  const bool withBody = params != nullptr && params->count > 0 && bodyKind != kHttpBodyNone;
  return !withBody && OperationCount() == 0 && !path.IsEmpty();
}

// With requestWritten at 0 the next WriteRequest builds the whole request anew and starts again at
// the first file.
void CHttpJob::ClearRequestWritten() {
  requestWritten = 0;
  if (uploadReader != nullptr) uploadReader->Close();
  uploadReader.reset();
  partOpen = false;
  uploadLeft = 0;
}

// True means call again for more. False means that the request is complete or, with requestFault
// set, that it was refused; the caller must stop then, as another call on a finished upload would
// add the closing line again. One file of two and a half pieces takes four calls: two full pieces,
// the half one, the closing line.
bool CHttpJob::WriteRequest(CStrBuf& sendBuffer) {
  if (requestWritten == 0) {
    if (!BuildRequest(sendBuffer)) return false;
    requestWritten = 1;
    SetCurrentOperation(0);
    partOpen = false;
    // The sizes are indexed by operation below, so there must be one for each, even if
    // BuildRequest did not measure them.
    if (OperationCount() > 0 && uploadSizes.size() != size_t(OperationCount())) MeasureUpload();
  }
  if (OperationCount() == 0 || bodyKind != kHttpBodyNone) return false;
  if (currentOperation >= OperationCount()) {
    sendBuffer.AppendFormat("--%s--\r\n", kBoundary);
    return false;
  }
  auto* file = static_cast<CHttpUploadFile*>(GetCurrentOperation());
  if (!partOpen) {
    AppendPartHeader(sendBuffer, currentOperation);
    partOpen = true;
    uploadLeft = uploadSizes[size_t(currentOperation)];
    uploadReader = std::make_unique<CDiskFile>();
    // If the file no longer opens, the reader is dropped and the part is filled with zero bytes,
    // because its length has already been announced.
    if (uploadLeft > 0 && !uploadReader->OpenPath(file->path.c_str(), OpenRead)) uploadReader.reset();
  }
  if (uploadLeft > 0) {
    // Reading is bounded by the measured size, so a file that grew since then is cut there.
    const int want = int(uploadLeft < kHttpUploadPiece ? uploadLeft : kHttpUploadPiece);
    const int before = sendBuffer.length;
    if (uploadReader != nullptr) uploadReader->ReadAppend(want, &sendBuffer);
    // A file that shrank meanwhile is padded, so the length sent holds.
    while (sendBuffer.length - before < want) sendBuffer.AppendChar('\0');
    uploadLeft -= want;
    if (uploadLeft > 0) return true;
  }
  // This CR LF ends the part's data and is the 2 that MeasureUpload adds per file.
  sendBuffer.Append("\r\n");
  if (uploadReader != nullptr) uploadReader->Close();
  uploadReader.reset();
  partOpen = false;
  SetCurrentOperation(currentOperation + 1);
  return true;
}

// Only the sending position and the status change; target, headers and params stay, so a
// redirect's new target has to be set through SetUrl.
void CHttpJob::ResetRequest() {
  ClearRequestWritten();
  status = kJobRedirected;
}

// Takes over the spool file, leaving the caller's pointer null, and the held body if there is one.
// OnComplete comes last because its handler may read what is set before it.
void CHttpJob::TakeResponse(int newStatus, const CStrBuf& head, int64_t length,
                            std::unique_ptr<CFileStream>& spool, const char* spoolFilePathText,
                            CStrBuf* heldBody) {
  responseStatus = newStatus;
  // Kept apart from the body's length, so that an empty held body still counts as a body in
  // GetResponseBody.
  bodyHeld = heldBody != nullptr;
  if (heldBody != nullptr)
    responseBody.TakeFrom(*heldBody);
  else
    responseBody.Release();
  responseHead.Assign(head.length, head.data);
  contentLength = length;
  if (spoolFile != nullptr) spoolFile->Close();
  spoolFile = std::move(spool);
  // Closed but not reset: GetResponseBody reads the file by its path, and takes the pointer as the
  // sign that there is one.
  if (spoolFile != nullptr) spoolFile->Close();
  spoolFilePath.Set(spoolFilePathText != nullptr ? spoolFilePathText : "");
  OnComplete();
}

void CHttpJob::Fail(int final, int code, const char* text) {
  OnFailure(final, code, text);
  // Set after OnFailure, so this result stands whatever the handler did to it.
  SetResult(code, text, kJobResultSet);
  if (uploadReader != nullptr) uploadReader->Close();
  uploadReader.reset();
}

// Appends to out without clearing it. A body longer than kHttpResponseBodyReadLimit is cut there
// and still returns true, so a caller that needs all of it must compare lengths.
bool CHttpJob::GetResponseBody(CStrBuf& out) {
  if (bodyHeld) {
    out.AppendBytes(int(std::min<int64_t>(responseBody.length, kHttpResponseBodyReadLimit)),
                    responseBody.data);
    return true;
  }
  if (spoolFile == nullptr || spoolFilePath.IsEmpty()) return false;
  // A reader of its own starts at the beginning of the file on each call, so the body can be read
  // more than once.
  CDiskFile file;
  if (!file.OpenPath(spoolFilePath.c_str(), OpenRead)) return false;
  file.ReadAppend(kHttpResponseBodyReadLimit, &out);
  return file.Close();
}

}  // namespace vireloft
