#include "shared/webui/ui/file_reply.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "shared/net/connection/send_buffer.h"

namespace vireloft {

CFileReply::~CFileReply() {
  if (open_) file_.Close();
}

bool CFileReply::Open(const char* path) {
  open_ = file_.OpenPath(path, OpenRead);
  return open_;
}

int CFileReply::Poll(CSendBuffer& buffer) {
  if (!open_) return 0;
  const int read = file_.ReadAppend(CDiskFile::kMaxTransfer, &buffer);
  if (read > 0) return 1;
  file_.Close();
  open_ = false;
  return 0;
}

void AppendDownloadName(CStrBuf& out, const char* name, const char* contentType) {
  std::string clean;
  bool inBlank = false;
  for (const char* p = name != nullptr ? name : ""; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!inBlank) clean += ' ';
      inBlank = true;
      continue;
    }
    inBlank = false;
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) continue;
    clean += char(c);
  }
  if (contentType != nullptr && std::strcmp(contentType, "application/x-zip-compressed") == 0 &&
      (clean.size() < 4 || strcasecmp(clean.c_str() + clean.size() - 4, ".zip") != 0))
    clean += ".zip";
  out.AppendBytes(int(clean.size()), clean.data());
}

}  // namespace vireloft
