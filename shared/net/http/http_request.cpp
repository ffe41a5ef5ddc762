/*
 * Turns the text of one HTTP request, plus a multipart body spooled to disk, into a method,
 * headers, path, query, form fields and uploads. Init reads just the method and version from the
 * request line; the rest is parsed when an accessor first asks for it and kept behind a flag until
 * Clear. Query and form data share one shape, a list of raw "name=value" texts that FindField
 * decodes in place, so returned pointers reach into that storage. A multipart body is rewritten as
 * url-encoded form text and goes through the same splitter as a plain one, while its files land in
 * temporary files that Clear deletes. CSpoolFile owns such a file until Keep hands it over.
 */
#include "shared/net/http/http_request.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "shared/base/text/encodings.h"
#include "shared/net/http/user_agent.h"
#include "shared/platform/env/env.h"
#include "shared/platform/random/random_bytes.h"

namespace vireloft {
namespace {

// Bytes of a multipart part head.
constexpr int kMaxPartHead = 8192;
// The read buffer of this size sits on the stack inside ParseMultipart, so raising it costs stack
// as well as memory for the window.
constexpr int kSpoolReadWindow = 65536;

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // The length test comes first because the subtraction would otherwise point before the start of
  // a text shorter than the suffix.
  return text.size() >= n && strncasecmp(text.c_str() + text.size() - n, suffix, n) == 0;
}

// A client field that would pose as an upload's temporary path.
bool IsReservedFieldName(const std::string& name) { return EndsWithNoCase(name, "tempfile"); }

// The value of name= inside a part head (quoted or up to blank, ";" or the end).
bool ReadHeadParameter(const std::string& head, const char* name, std::string& out) {
  const size_t n = std::strlen(name);
  size_t at = 0;
  // Searching for "name=" also hits the tail of "filename=": in `form-data; filename="a";
  // name="b"` the first hit follows an "e" and is passed over, and the second follows a blank and
  // yields b.
  while ((at = head.find(name, at)) != std::string::npos) {
    // A whole parameter name: preceded by a separator.
    if (at > 0 && head[at - 1] != ' ' && head[at - 1] != ';' && head[at - 1] != '\t') {
      at += n;
      continue;
    }
    size_t p = at + n;
    if (p < head.size() && head[p] == '"') {
      const size_t close = head.find('"', p + 1);
      // An opening quote without its partner fails the whole lookup and leaves out as it was.
      if (close == std::string::npos) return false;
      out = head.substr(p + 1, close - p - 1);
    } else {
      size_t end = head.find_first_of(" ;\r\n\t", p);
      out = head.substr(p, end == std::string::npos ? std::string::npos : end - p);
    }
    return true;
  }
  return false;
}

// The name is given with its colon and compared without case at each line start. Blanks before the
// value are dropped. An empty result stands both for a missing line and for an empty value, so
// callers can't tell the two apart.
std::string HeadValue(const std::string& head, const char* name) {
  const size_t n = std::strlen(name);
  size_t lineStart = 0;
  while (lineStart < head.size()) {
    size_t lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string::npos) lineEnd = head.size();
    if (lineEnd - lineStart >= n && strncasecmp(head.c_str() + lineStart, name, n) == 0) {
      size_t p = lineStart + n;
      while (p < lineEnd && (head[p] == ' ' || head[p] == '\t')) ++p;
      return head.substr(p, lineEnd - p);
    }
    lineStart = lineEnd + 2;
  }
  return std::string();
}

// Part values pass through AddFormText, which splits at "&", so they are encoded first. The
// encoder's buffer comes from the C heap and is freed here; a null one counts as empty text.
std::string UrlEncoded(const char* bytes, size_t length) {
  char* encoded = UrlEncode(int(length), bytes, 0);
  std::string result = encoded != nullptr ? encoded : "";
  std::free(encoded);
  return result;
}

}  // namespace

CSpoolFile::~CSpoolFile() { Remove(); }

// Drops a file this object already holds, then tries up to eight names of 24 hex digits made from
// 12 random bytes. Only a name that is already taken leads to another try; other errors end at
// once with -1, and the object then holds no file.
int CSpoolFile::Create(const char* folder) {
  Remove();
  platform::Env* env = platform::Env::Current();
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[12];
    // Without random bytes no name is made up from anything weaker; the call fails.
    if (!platform::RandomBytes(random, sizeof(random))) return -1;
    std::string name = std::string(folder != nullptr ? folder : ".") + "/";
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char byte : random) {
      name += kHex[byte >> 4];
      name += kHex[byte & 15];
    }
    name += ".tmp";
    const int fd = env->Open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      path_ = name;
      size_ = 0;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Loops because one write may take only part of the bytes: with 100 asked and 60 taken, the next
// round starts at offset 60. An interrupted call is repeated, while a write of zero bytes counts
// as failure so that the loop can't spin.
int CSpoolFile::Write(const char* bytes, int count) {
  if (fd_ < 0) return -1;
  platform::Env* env = platform::Env::Current();
  int done = 0;
  while (done < count) {
    const ssize_t n = env->Write(fd_, bytes + done, size_t(count - done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return -1;
    }
    done += int(n);
  }
  // Reached only when all bytes went out, so a failed call adds nothing to the size even if some
  // of its bytes were written.
  size_ += count;
  return count;
}

// Keeps the path, so the file can still be opened by name or removed later. ParseMultipart relies
// on this; further writes return -1.
void CSpoolFile::Close() {
  if (fd_ >= 0) platform::Env::Current()->Close(fd_);
  fd_ = -1;
}

// Can be called repeatedly: the path is emptied after the unlink, and after Keep it is already
// empty, so nothing is deleted.
void CSpoolFile::Remove() {
  Close();
  if (!path_.empty()) platform::Env::Current()->Unlink(path_.c_str());
  path_.clear();
  size_ = 0;
}

void CUploadedFile::Set(const char* tempPath, const char* clientName, const char* type) {
  path.Set(tempPath != nullptr ? tempPath : "");
  fileName.Set(clientName != nullptr ? clientName : "");
  contentType.Set(type != nullptr ? type : "");
}

bool ReadMultipartBoundary(const char* contentType, int maxBoundary, CStrBuf& boundary) {
  // Emptied before the first check, so a false result leaves no boundary from an earlier call.
  boundary.Empty();
  if (contentType == nullptr) return false;
  static const char kType[] = "multipart/form-data";
  const char* p = contentType;
  while (*p == ' ') ++p;
  if (strncasecmp(p, kType, sizeof(kType) - 1) != 0) return false;
  p += sizeof(kType) - 1;
  while (*p == ' ' || *p == ';' || *p == ':' || *p == ',') ++p;
  if (strncasecmp(p, "boundary=", 9) != 0) return false;
  p += 9;
  std::string value;
  if (*p == '"') {
    const char* close = std::strchr(p + 1, '"');
    if (close == nullptr) return false;
    value.assign(p + 1, close);
  } else {
    const char* end = p;
    while (*end != '\0' && *end != '\r' && *end != '\n' && *end != ';' && *end != ' ') ++end;
    // For `multipart/form-data; boundary=AB; x=1` the scan stops at the second semicolon and the
    // value is AB. A quoted value runs to its closing quote instead and may hold blanks and
    // semicolons.
    value.assign(p, end);
  }
  if (value.empty() || int(value.size()) > maxBoundary) return false;
  boundary.Assign(int(value.size()), value.data());
  return true;
}

CHttpRequest::CHttpRequest() = default;

CHttpRequest::~CHttpRequest() { Clear(); }

// Ends the current request: its spool and upload files leave the disk, and pointers handed out by
// the accessors become invalid. The text itself belongs to the caller and is not touched.
void CHttpRequest::Clear() {
  closeAfterReply = 0;
  authenticated = 0;
  path_.Empty();
  target_.Empty();
  // Each flag goes back together with the data it guards. If one stayed set, the next request
  // would look as if it had no path, fields or headers.
  pathParsed_ = false;
  userAgent_.reset();
  if (spool_ != nullptr) spool_->Remove();
  spool_.reset();
  for (auto& upload : uploads_)
    if (upload->path.length > 0) platform::Env::Current()->Unlink(upload->path.c_str());
  // CUploadedFile doesn't delete its file itself, so the unlinking above has to happen while the
  // paths are still in the list.
  uploads_.clear();
  query_.reset();
  queryParsed_ = false;
  queryFields_.clear();
  formParsed_ = false;
  formFields_.clear();
  headersParsed_ = false;
  headers_.clear();
}

// The text is borrowed, not copied: it must stay alive and unchanged while accessors may still
// parse it. The spool is moved out of the caller's pointer, and its presence is what later marks
// the body as multipart.
void CHttpRequest::Init(int isSecure, const char* peer, int bodyOffset, CStrBuf* text,
                        std::unique_ptr<CSpoolFile>& spool) {
  Clear();
  secure = isSecure;
  peerAddress.Set(peer != nullptr ? peer : "");
  text_ = text;
  // Keeps the offset within the text, so GetBodyLength can't go negative: an offset of 900 in 500
  // bytes becomes 500 and gives an empty body.
  bodyOffset_ = text != nullptr ? std::clamp(bodyOffset, 0, text->length) : 0;
  method.Empty();
  httpMinorVersion = 0;
  if (text != nullptr && text->length > 0) {
    const char* data = text->c_str();
    const char* blank = std::strchr(data, ' ');
    const char* lineEnd = std::strchr(data, '\n');
    // A blank found only on a later line doesn't count, so a request line without one leaves the
    // method empty.
    if (blank != nullptr && (lineEnd == nullptr || blank < lineEnd)) method.Assign(int(blank - data), data);
    if (lineEnd != nullptr) {
      // The digit after "HTTP/1." at the end of the request line.
      const char* end = lineEnd;
      if (end > data && end[-1] == '\r') --end;
      // For "GET / HTTP/1.1" the last eight bytes are "HTTP/1.1" and the result is 1. When the
      // line ends in anything else, the minor version stays 0.
      if (end - data >= 8 && std::strncmp(end - 8, "HTTP/1.", 7) == 0 && end[-1] >= '0' && end[-1] <= '9')
        httpMinorVersion = end[-1] - '0';
    }
  }
  spool_ = std::move(spool);
}

// Never null. Use it with GetBodyLength, since a body may contain zero bytes.
const char* CHttpRequest::GetBody() const { return text_ != nullptr ? text_->c_str() + bodyOffset_ : ""; }

int CHttpRequest::GetBodyLength() const { return text_ != nullptr ? text_->length - bodyOffset_ : 0; }

// The first call splits the head into pairs, the name stored with its colon. Matching compares
// just the first nameLength bytes without case, so the colon in the argument is what makes it a
// whole name: "Host" alone would also match "Host-Id:". A negative length means the name's own
// length, and a null name only triggers the parsing.
const char* CHttpRequest::GetHeader(int nameLength, const char* name) {
  if (!headersParsed_) {
    headersParsed_ = true;
    if (text_ != nullptr) {
      const char* data = text_->c_str();
      const char* end = data + bodyOffset_;
      const char* line = std::strchr(data, '\n');
      // The first line is the request line and holds no header. If no line break comes before the
      // body, there are no headers.
      line = line != nullptr && line < end ? line + 1 : end;
      while (line < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
        if (lineEnd == nullptr) lineEnd = end;
        const char* stop = lineEnd;
        while (stop > line && (stop[-1] == '\r' || stop[-1] == '\n')) --stop;
        const char* colon = static_cast<const char*>(std::memchr(line, ':', size_t(stop - line)));
        // Lines without a colon are dropped, among them the blank line that closes the head.
        if (colon != nullptr) {
          const char* value = colon;
          while (value < stop && (*value == ':' || *value == ' ' || *value == '\t')) ++value;
          headers_.emplace_back(std::string(line, colon + 1), std::string(value, stop));
        }
        line = lineEnd + 1;
      }
    }
  }
  if (name == nullptr) return nullptr;
  if (nameLength < 0) nameLength = int(std::strlen(name));
  for (const auto& header : headers_)
    if (int(header.first.size()) >= nameLength &&
        strncasecmp(header.first.c_str(), name, size_t(nameLength)) == 0)
      return header.second.c_str();
  return nullptr;
}

const char* CHttpRequest::GetHeaderAt(int nameLength, const char* name, int occurrence) {
  // With a null name this only makes sure the headers are split.
  GetHeader(0, nullptr);
  if (name == nullptr) return nullptr;
  if (nameLength < 0) nameLength = int(std::strlen(name));
  // The counter is tested last, so it drops only on lines whose name matches. For occurrence 1 and
  // two Cookie lines, the first compares 1 with 0 and lowers it, and the second is returned.
  for (const auto& header : headers_)
    if (int(header.first.size()) >= nameLength &&
        strncasecmp(header.first.c_str(), name, size_t(nameLength)) == 0 && occurrence-- == 0)
      return header.second.c_str();
  return nullptr;
}

// Splits the request line once. "GET /a/b?x=1&y=2 HTTP/1.1" gives the target "/a/b?x=1&y=2", the
// path "/a/b" and the query "x=1&y=2", all still encoded.
void CHttpRequest::ParsePath() {
  if (pathParsed_) return;
  pathParsed_ = true;
  if (text_ == nullptr) return;
  const char* data = text_->c_str();
  const char* lineEnd = std::strstr(data, "\r\n");
  if (lineEnd == nullptr) lineEnd = std::strchr(data, '\n');
  if (lineEnd == nullptr) lineEnd = data + text_->length;
  const char* firstBlank = static_cast<const char*>(std::memchr(data, ' ', size_t(lineEnd - data)));
  if (firstBlank == nullptr) return;
  const char* start = firstBlank + 1;
  // Stays at the line end when the line has only one blank, as in "GET /a". Cutting at the last
  // blank keeps blanks inside the target: "GET /a b HTTP/1.1" gives "/a b".
  const char* stop = lineEnd;
  // The last blank of the line cuts off the version.
  for (const char* p = lineEnd - 1; p > firstBlank; --p) {
    if (*p == ' ') {
      stop = p;
      break;
    }
  }
  target_.Assign(int(stop - start), start);
  const char* slash = start;
  while (slash < stop && *slash != '/' && *slash != '\\') ++slash;
  // A target without a slash, such as "*", is still returned by GetTarget but has an empty path
  // and no query.
  if (slash >= stop) return;
  path_.Assign(int(stop - slash), slash);
  const char* question = path_.Find("?");
  // Without a "?" the first "&" opens the query, so "/a&x=1" splits into "/a" and "x=1".
  const char* cut = question != nullptr ? question : path_.Find("&");
  if (cut != nullptr) {
    const int at = int(cut - path_.data);
    // The query must be taken before the path is shortened, since cut points into the path's own
    // buffer. In "/a?x=1" at is 2 and 6 - 2 - 1 = 3 bytes follow.
    query_ = std::make_unique<CStrBuf>(path_.length - at - 1, cut + 1);
    path_.KeepMid(0, at);
  }
}

const char* CHttpRequest::GetPath() {
  ParsePath();
  return path_.c_str();
}

const char* CHttpRequest::GetTarget() {
  ParsePath();
  return target_.c_str();
}

const char* CHttpRequest::GetQueryString() {
  ParsePath();
  return query_ != nullptr ? query_->c_str() : nullptr;
}

void CHttpRequest::ParseQuery() {
  if (queryParsed_) return;
  queryParsed_ = true;
  ParsePath();
  if (query_ == nullptr) return;
  const char* p = query_->c_str();
  while (*p != '\0') {
    const char* amp = std::strchr(p, '&');
    const size_t n = amp != nullptr ? size_t(amp - p) : std::strlen(p);
    // Empty items are skipped: "a=1&&b=2" makes two fields. An item without "=" is kept and
    // counted, though lookup by name won't find it.
    if (n > 0) queryFields_.push_back(Field{std::string(p, n), false});
    if (amp == nullptr) break;
    p = amp + 1;
  }
}

// Finds the first field whose whole name matches without case. For "id=7" and the name "id", byte
// 2 has to be "=", and the result points at the "7" inside the stored text. The size test before
// it keeps that index within the field.
char* CHttpRequest::FindField(std::vector<Field>& fields, int nameLength, const char* name, bool decode) {
  if (name == nullptr) return nullptr;
  if (nameLength < 0) nameLength = int(std::strlen(name));
  for (Field& field : fields) {
    if (int(field.text.size()) <= nameLength || field.text[size_t(nameLength)] != '=') continue;
    if (strncasecmp(field.text.c_str(), name, size_t(nameLength)) != 0) continue;
    // A value is decoded once at most: a second pass would turn "%2541", already reduced to "%41",
    // into "A". The change is made in the stored text, so later calls with decode off see the
    // decoded value too.
    if (decode && !field.decoded) {
      const int length = UrlDecode(field.text.data() + nameLength + 1, true);
      field.text.resize(size_t(nameLength + 1 + length));
      field.decoded = true;
    }
    return field.text.data() + nameLength + 1;
  }
  return nullptr;
}

char* CHttpRequest::GetQueryParam(int nameLength, const char* name, bool decode) {
  ParseQuery();
  return FindField(queryFields_, nameLength, name, decode);
}

int CHttpRequest::QueryParamCount() {
  ParseQuery();
  return int(queryFields_.size());
}

const char* CHttpRequest::GetQueryParamAt(int index) {
  ParseQuery();
  return index >= 0 && index < int(queryFields_.size()) ? queryFields_[size_t(index)].text.c_str() : nullptr;
}

// Both plain and multipart bodies arrive here, so names reserved for upload paths are kept out of
// the form fields in one place.
void CHttpRequest::AddFormText(const char* text, int length) {
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* amp = static_cast<const char*>(std::memchr(p, '&', size_t(end - p)));
    const char* stop = amp != nullptr ? amp : end;
    if (stop > p) {
      std::string field(p, stop);
      const size_t equals = field.find('=');
      // Without an "=" the position is npos and the whole item counts as the name.
      const std::string name = field.substr(0, equals);
      if (!IsReservedFieldName(name)) formFields_.push_back(Field{std::move(field), false});
    }
    p = stop + 1;
  }
}

void CHttpRequest::ParseFormFields() {
  if (formParsed_) return;
  // Set before parsing, so a body that can't be parsed isn't tried again on each access.
  formParsed_ = true;
  if (spool_ != nullptr) {
    ParseMultipart();
    return;
  }
  // Line breaks at the end of the body are not part of the last value: "a=1\r\n" counts as 3
  // bytes.
  int length = GetBodyLength();
  const char* body = GetBody();
  while (length > 0 && (body[length - 1] == '\r' || body[length - 1] == '\n')) --length;
  if (length > 0) AddFormText(body, length);
}

char* CHttpRequest::GetFormField(int nameLength, const char* name, bool decode) {
  ParseFormFields();
  return FindField(formFields_, nameLength, name, decode);
}

int CHttpRequest::FormFieldCount() {
  ParseFormFields();
  return int(formFields_.size());
}

const char* CHttpRequest::GetFormFieldAt(int index) {
  ParseFormFields();
  return index >= 0 && index < int(formFields_.size()) ? formFields_[size_t(index)].text.c_str() : nullptr;
}

// Collects a repeated field, such as a group of checkboxes, in body order and decodes each match
// in place as FindField does. The result is null, not an empty list, when nothing matches.
std::unique_ptr<CStringList> CHttpRequest::GetFormFieldValues(int nameLength, const char* name) {
  ParseFormFields();
  if (name == nullptr) return nullptr;
  if (nameLength < 0) nameLength = int(std::strlen(name));
  std::unique_ptr<CStringList> values;
  for (Field& field : formFields_) {
    if (int(field.text.size()) <= nameLength || field.text[size_t(nameLength)] != '=') continue;
    if (strncasecmp(field.text.c_str(), name, size_t(nameLength)) != 0) continue;
    if (!field.decoded) {
      const int length = UrlDecode(field.text.data() + nameLength + 1, true);
      field.text.resize(size_t(nameLength + 1 + length));
      field.decoded = true;
    }
    if (values == nullptr) values = std::make_unique<CStringList>();
    values->AddCopy(field.text.c_str() + nameLength + 1);
  }
  return values;
}

// Compares only the start of the field, with case and without asking for "=" or decoding. The name
// "tab_" on the field "tab_3=Open" returns "3=Open", so a caller can read a number out of the
// field name; to get just a value, the name has to include its "=".
const char* CHttpRequest::FindFormFieldValue(int nameLength, const char* name) {
  ParseFormFields();
  if (name == nullptr) return nullptr;
  if (nameLength < 0) nameLength = int(std::strlen(name));
  for (const Field& field : formFields_)
    if (int(field.text.size()) >= nameLength &&
        std::strncmp(field.text.c_str(), name, size_t(nameLength)) == 0)
      return field.text.c_str() + nameLength;
  return nullptr;
}

// Browsers send an image button as its click position, "go.x=12&go.y=7", and not under its plain
// name. Either coordinate is enough for the name "go".
int CHttpRequest::IsImageButton(int nameLength, const char* name) {
  ParseFormFields();
  if (name == nullptr) return 0;
  if (nameLength < 0) nameLength = int(std::strlen(name));
  for (const Field& field : formFields_) {
    const std::string& t = field.text;
    if (int(t.size()) < nameLength + 2 || strncasecmp(t.c_str(), name, size_t(nameLength)) != 0) continue;
    const char dot = t[size_t(nameLength)];
    const char axis = char(std::tolower(static_cast<unsigned char>(t[size_t(nameLength) + 1])));
    // A field that ends right after the axis letter, as "go.x", is treated as if "=" followed.
    const char after = t.size() > size_t(nameLength) + 2 ? t[size_t(nameLength) + 2] : '=';
    if (dot == '.' && (axis == 'x' || axis == 'y') && after == '=') return 1;
  }
  return 0;
}

CUserAgentInfo* CHttpRequest::GetUserAgentInfo() {
  if (userAgent_ == nullptr) {
    userAgent_ = std::make_unique<CUserAgentInfo>();
    userAgent_->Parse(GetHeader(11, "User-Agent:"));
  }
  return userAgent_.get();
}

const std::vector<std::unique_ptr<CUploadedFile>>& CHttpRequest::GetUploadedFiles() {
  ParseFormFields();
  return uploads_;
}

// Streams the spool file through a sliding window, so uploads never sit in memory whole. Each
// usable part adds "&name=value" to one form text, which is split at the end; a file part adds its
// client file name there and puts its data in a file of its own.
void CHttpRequest::ParseMultipart() {
  // Held locally, the spool file is deleted on each early return as well, and a second call finds
  // none.
  std::unique_ptr<CSpoolFile> spool = std::move(spool_);
  if (spool == nullptr) return;
  spool->Close();
  const std::string spoolPath = spool->Path();
  if (boundary.length == 0) {
    CStrBuf found;
    if (!ReadMultipartBoundary(GetHeader(13, "Content-type:"), limits.maxBoundary, found)) return;
    boundary.Set(found.c_str());
  }
  platform::Env* env = platform::Env::Current();
  const int fd = env->Open(spoolPath.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return;
  // The stream starts with a virtual CRLF so that every delimiter, the first
  // included, reads "\r\n--boundary".
  std::string window = "\r\n";
  bool eof = false;
  auto refill = [&]() {
    if (eof) return false;
    char buffer[kSpoolReadWindow];
    const ssize_t n = env->Read(fd, buffer, sizeof(buffer));
    if (n <= 0) {
      // A read error is handled like the end of the file, and no further read is tried after
      // either.
      eof = true;
      return false;
    }
    window.append(buffer, size_t(n));
    return true;
  };
  const std::string delimiter = std::string("\r\n--") + boundary.c_str();
  std::string form;
  int parts = 0;
  // Skip the preamble up to the first delimiter.
  size_t at;
  while ((at = window.find(delimiter)) == std::string::npos) {
    // A delimiter may be split between two reads, so the window's tail stays. With the boundary AB
    // the delimiter has 6 bytes, and the last 6 are kept.
    if (window.size() > delimiter.size()) window.erase(0, window.size() - delimiter.size());
    if (!refill()) break;
  }
  while (at != std::string::npos) {
    window.erase(0, at + delimiter.size());
    // Two bytes are needed to tell the closing "--" from the line break before a part head.
    while (window.size() < 2 && refill()) {
    }
    if (window.compare(0, 2, "--") == 0) break;  // the closing delimiter
    // The part head.
    size_t headEnd;
    while ((headEnd = window.find("\r\n\r\n")) == std::string::npos && window.size() < kMaxPartHead &&
           refill()) {
    }
    // No blank line within the allowed window or before the end of the file stops the parsing;
    // parts taken so far remain.
    if (headEnd == std::string::npos) break;
    // Includes the line break of the last head line, so the search for "\r\n" below always finds
    // one. That first break ends the delimiter's own line, and the headers start after it.
    const std::string head = window.substr(0, headEnd + 2);
    window.erase(0, headEnd + 4);
    std::string name;
    std::string fileName;
    const std::string disposition = HeadValue(head.substr(head.find("\r\n") + 2), "Content-Disposition:");
    bool use = strncasecmp(disposition.c_str(), "form-data", 9) == 0 &&
               ReadHeadParameter(disposition, "name=", name);
    // A file input left empty sends an empty file name; such a part is taken as an ordinary field.
    const bool hasFile = use && ReadHeadParameter(disposition, "filename=", fileName) && !fileName.empty();
    // A name that would add fields of its own, or pose as an upload path.
    if (name.find_first_of("&=") != std::string::npos || IsReservedFieldName(name)) use = false;
    // Only parts that passed the checks count. Those over the limit are still read through below
    // to reach the next delimiter.
    if (use && ++parts > limits.maxFormParts) use = false;
    std::unique_ptr<CSpoolFile> upload;
    std::string value;
    if (use && hasFile) {
      upload = std::make_unique<CSpoolFile>();
      // If no file can be made, the form still gets the client's file name but no upload is
      // listed, and the data is dropped instead of collected in memory.
      if (upload->Create(tempFolder.length > 0 ? tempFolder.c_str() : ".") != 0) upload.reset();
    }
    bool failed = false;
    // The part's data runs to the next delimiter.
    for (;;) {
      at = window.find(delimiter);
      // Only bytes that can't belong to a delimiter are handed on: of a 100-byte window without a
      // 6-byte delimiter, 94 are ready and 6 wait for the next read.
      const size_t ready = at != std::string::npos
                               ? at
                               : (window.size() > delimiter.size() ? window.size() - delimiter.size() : 0);
      if (use) {
        if (upload != nullptr) {
          if (upload->Write(window.data(), int(ready)) < 0) failed = true;
        } else if (!hasFile) {
          // The limit covers all values collected so far, not each one alone. A part that would
          // exceed it is left out entirely.
          if (int64_t(form.size() + value.size() + ready) > limits.maxBody)
            failed = true;
          else
            value.append(window, 0, ready);
        }
      }
      // Leaves before the erase, because the outer loop removes the data and the delimiter
      // together using at.
      if (at != std::string::npos) break;
      window.erase(0, ready);
      if (!refill()) break;
    }
    if (use && !failed) {
      form += "&" + name + "=";
      if (hasFile) {
        form += UrlEncoded(fileName.data(), fileName.size());
        if (upload != nullptr) {
          upload->Close();
          auto file = std::make_unique<CUploadedFile>();
          const std::string type = HeadValue(head, "Content-Type:");
          file->Set(upload->Path().c_str(), fileName.c_str(), type.c_str());
          // Hands the file over to the upload list. Without it the destructor would unlink the
          // file at the end of this round, which is what happens to an upload whose write failed.
          // Keep clears the path, so Set has to read it first.
          upload->Keep();
          uploads_.push_back(std::move(file));
        }
      } else {
        form += UrlEncoded(value.data(), value.size());
      }
    }
  }
  env->Close(fd);
  spool->Remove();
  // Skips the leading "&" that each part puts before its name: "&a=1&b=2" is passed on as the 7
  // bytes "a=1&b=2".
  if (!form.empty()) AddFormText(form.data() + 1, int(form.size()) - 1);
}

// Adds strings in pairs: "/p?a=1&b" cuts text to "/p" and adds "a", "1", "b" and an empty value.
// The result counts the whole list, including strings it held before the call.
int SplitUrlQuery(int length, char* text, std::unique_ptr<CStringList>& out) {
  if (text == nullptr) return 0;
  char* question = static_cast<char*>(std::memchr(text, '?', size_t(std::max(length, 0))));
  if (question == nullptr) return 0;
  // Copied before the terminator is written, as the decoding below works in place and must not
  // alter the caller's text.
  std::string query(question + 1, text + length);
  *question = '\0';
  // Lets the caller pass the rest of a request line: "x=1 HTTP/1.1" is reduced to "x=1".
  const size_t version = query.find(" HTTP/");
  if (version != std::string::npos) query.resize(version);
  if (out == nullptr) out = std::make_unique<CStringList>();
  size_t p = 0;
  while (p <= query.size()) {
    size_t end = query.find_first_of("?&", p);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(p, end - p);
    if (!item.empty()) {
      const size_t equals = item.find('=');
      std::string name = item.substr(0, equals);
      std::string value = equals != std::string::npos ? item.substr(equals + 1) : std::string();
      name.resize(size_t(UrlDecode(name.data(), true)));
      value.resize(size_t(UrlDecode(value.data(), true)));
      out->AddCopy(name.c_str());
      out->AddCopy(value.c_str());
    }
    p = end + 1;
  }
  return out->count;
}

}  // namespace vireloft
